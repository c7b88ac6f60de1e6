/*
 * Builds the SQL text of migration 53 and runs none of it. One column list feeds the CREATE TABLE
 * body and the SELECT here, and the insert and row reader in the operation store. table_schema_sql
 * fetches three conditions from the state matrix, then appends the table, its indexes and
 * triggers, the change to operation_logs and the version row, in that order because later
 * statements refer to earlier ones. A later change of the matrix does not reach a table already
 * created from this text.
 */
#include "formal_switch/operation_schema.hpp"

#include "formal_switch/state_matrix.hpp"

namespace tarvend::formal_switch {

// The order is a contract: the store's row reader and its numbered placeholders go by position, so
// moving or adding an entry means changing those too. not_null mirrors the definition text, which
// is why operation_id has false: it is declared PRIMARY KEY without NOT NULL.
const std::array<OperationColumn, 30> kOperationColumns{{
    {"operation_id", "operation_id TEXT PRIMARY KEY CHECK (length(operation_id) > 0)", "TEXT", false},
    {"owner_type",
     "owner_type TEXT NOT NULL CHECK (owner_type IN ('experiment','experimentRun','literature','review',"
     "'resultItem','finding','outputCandidate','outputGap','researchOutput'))",
     "TEXT", true},
    {"owner_id", "owner_id TEXT NOT NULL CHECK (length(owner_id) > 0)", "TEXT", true},
    {"manuscript_channel",
     "manuscript_channel TEXT NOT NULL CHECK (manuscript_channel IN ('primary','literature_outline',"
     "'dedicated_notes'))",
     "TEXT", true},
    {"entry_kind",
     "entry_kind TEXT NOT NULL CHECK (entry_kind IN ('USER_CONFIRMED_SWITCH','REPAIR_CONFIRMED_SWITCH'))", "TEXT",
     true},
    {"owner_subtype", "owner_subtype TEXT NOT NULL DEFAULT ''", "TEXT", true},
    {"payload_version", "payload_version INTEGER NOT NULL CHECK (payload_version = 1)", "INTEGER", true},
    {"canonical_encoding_version",
     "canonical_encoding_version TEXT NOT NULL CHECK (canonical_encoding_version = 'CanonicalEnvelopeEncodingV1')",
     "TEXT", true},
    {"engine_contract_version", "engine_contract_version INTEGER NOT NULL CHECK (engine_contract_version = 1)",
     "INTEGER", true},
    {"descriptor_identity", "descriptor_identity TEXT NOT NULL CHECK (length(descriptor_identity) > 0)", "TEXT",
     true},
    {"descriptor_version", "descriptor_version INTEGER NOT NULL CHECK (descriptor_version >= 1)", "INTEGER", true},
    {"descriptor_hash", "descriptor_hash BLOB NOT NULL CHECK (length(descriptor_hash) = 32)", "BLOB", true},
    {"candidate_contract_version",
     "candidate_contract_version INTEGER NOT NULL CHECK (candidate_contract_version = 1)", "INTEGER", true},
    {"settlement_plan_version", "settlement_plan_version INTEGER NOT NULL CHECK (settlement_plan_version = 1)",
     "INTEGER", true},
    {"transaction_payload_version",
     "transaction_payload_version INTEGER NOT NULL CHECK (transaction_payload_version = 1)", "INTEGER", true},
    {"recovery_payload_version", "recovery_payload_version INTEGER NOT NULL CHECK (recovery_payload_version = 1)",
     "INTEGER", true},
    {"immutable_payload", "immutable_payload BLOB NOT NULL", "BLOB", true},
    {"payload_sha256", "payload_sha256 BLOB NOT NULL CHECK (length(payload_sha256) = 32)", "BLOB", true},
    {"phase", "phase TEXT NOT NULL", "TEXT", true},
    {"phase_revision", "phase_revision INTEGER NOT NULL DEFAULT 0 CHECK (phase_revision >= 0)", "INTEGER", true},
    {"settlement_outcome",
     "settlement_outcome TEXT NOT NULL CHECK (settlement_outcome IN ('NOT_REQUIRED','APPLIED','ALREADY_APPLIED',"
     "'UNKNOWN'))",
     "TEXT", true},
    {"db_outcome",
     "db_outcome TEXT NOT NULL CHECK (db_outcome IN ('NOT_APPLIED','COMMITTED','ALREADY_COMMITTED','UNKNOWN'))",
     "TEXT", true},
    {"activation_outcome",
     "activation_outcome TEXT NOT NULL CHECK (activation_outcome IN ('PENDING','APPLIED','ALREADY_ACTIVE',"
     "'UNKNOWN'))",
     "TEXT", true},
    {"terminal_code", "terminal_code TEXT", "TEXT", false},
    {"last_error_code", "last_error_code TEXT CHECK (last_error_code IS NULL OR length(last_error_code) <= 128)",
     "TEXT", false},
    {"last_diagnostic_summary",
     "last_diagnostic_summary TEXT CHECK (last_diagnostic_summary IS NULL OR length(last_diagnostic_summary) <= "
     "1024)",
     "TEXT", false},
    {"attempt_metadata",
     "attempt_metadata BLOB CHECK (attempt_metadata IS NULL OR length(attempt_metadata) <= 512)", "BLOB", false},
    {"created_at_epoch_ms", "created_at_epoch_ms INTEGER NOT NULL", "INTEGER", true},
    {"updated_at_epoch_ms", "updated_at_epoch_ms INTEGER NOT NULL", "INTEGER", true},
    {"resolved_at_epoch_ms", "resolved_at_epoch_ms INTEGER", "INTEGER", false},
}};

namespace {

// Rules that span several columns. resolved_at_epoch_ms is set exactly when the phase is resolved
// or cancelled_safe. The last rule ties channel and subtype to the owner type:
// ('review','primary','stage') is accepted, ('review','primary','') is refused.
constexpr std::string_view kFixedConstraints[] = {
    "CHECK (updated_at_epoch_ms >= created_at_epoch_ms)",
    "CHECK (resolved_at_epoch_ms IS NULL OR resolved_at_epoch_ms >= created_at_epoch_ms)",
    "CHECK (\n    (phase IN ('resolved','cancelled_safe') AND resolved_at_epoch_ms IS NOT NULL)\n"
    "    OR (phase NOT IN ('resolved','cancelled_safe') AND resolved_at_epoch_ms IS NULL)\n  )",
    "CHECK (\n    (owner_type='literature' AND manuscript_channel IN ('literature_outline','dedicated_notes') "
    "AND owner_subtype='')\n"
    "    OR (owner_type='review' AND manuscript_channel='primary' AND owner_subtype IN "
    "('stage','periodic','experiment_comparison','literature_comparison','custom'))\n"
    "    OR (owner_type NOT IN ('literature','review') AND manuscript_channel='primary' AND owner_subtype='')\n  )",
};

// `when` carries everything between the name and BEGIN: event, table and an optional WHEN. The
// message goes between single quotes unescaped, so it must not contain one. RAISE(ABORT) undoes
// the offending statement but leaves the caller's transaction open.
std::string trigger(std::string_view name, std::string_view when, std::string_view message) {
  return "CREATE TRIGGER " + std::string(name) + "\n" + std::string(when) + "\nBEGIN SELECT RAISE(ABORT,'" +
         std::string(message) + "'); END;\n";
}

}  // namespace

const std::string& read_operation_sql() {
  // Built on the first call and then kept; result column i is kOperationColumns[i], which the row
  // reader relies on.
  static const std::string sql = [] {
    std::string s = "SELECT ";
    for (std::size_t i = 0; i < kOperationColumns.size(); ++i) {
      if (i != 0) s += ',';
      s += kOperationColumns[i].name;
    }
    return s + " FROM formal_switch_operations WHERE operation_id=?1";
  }();
  return sql;
}

Result<std::string> table_schema_sql() {
  // The conditions are fetched before any text is built, so a matrix error comes back alone and
  // never with a partial batch.
  auto valid_state = valid_state_sql("");
  if (!valid_state) return valid_state;
  auto valid_transition = valid_transition_sql();
  if (!valid_transition) return valid_transition;
  auto unresolved = unresolved_slot_predicate_sql();
  if (!unresolved) return unresolved;

  std::string sql = "CREATE TABLE formal_switch_operations (\n";
  for (const auto& column : kOperationColumns) {
    sql += "  ";
    sql += column.definition;
    sql += ",\n";
  }
  // Each of these can end in a comma because the state CHECK follows as the last item of the table
  // body.
  for (auto constraint : kFixedConstraints) {
    sql += "  ";
    sql += constraint;
    sql += ",\n";
  }
  sql += "  CHECK (" + *valid_state + ")\n);\n";
  // Among rows that meet the matrix predicate, the five identity columns must be unique. A second
  // operation for the same identity is refused while the first still meets it, and becomes
  // possible once the first has left the predicate.
  sql += "CREATE UNIQUE INDEX uq_formal_switch_operations_unresolved_identity ON "
         "formal_switch_operations(owner_type,owner_id,manuscript_channel,entry_kind,owner_subtype) WHERE " +
         *unresolved + ";\n";
  sql += "CREATE INDEX idx_formal_switch_operations_owner_channel ON "
         "formal_switch_operations(owner_type,owner_id,manuscript_channel,phase);\n";
  sql += "CREATE INDEX idx_formal_switch_operations_phase ON formal_switch_operations(phase,phase_revision);\n";
  // There is no WHEN, so naming one of these columns in SET aborts even if the value stays the
  // same. These 19 columns and the 11 of the state transition trigger together make up the 30; a
  // new column belongs in one of the two lists.
  sql += trigger("trg_formal_switch_operations_immutable_update",
                 "BEFORE UPDATE OF operation_id,owner_type,owner_id,manuscript_channel,entry_kind,owner_subtype,\n"
                 "payload_version,canonical_encoding_version,engine_contract_version,descriptor_identity,\n"
                 "descriptor_version,descriptor_hash,candidate_contract_version,settlement_plan_version,\n"
                 "transaction_payload_version,recovery_payload_version,immutable_payload,payload_sha256,"
                 "created_at_epoch_ms ON formal_switch_operations",
                 "FORMAL_SWITCH_IMMUTABLE_PAYLOAD");
  // The primary key alone would let INSERT OR REPLACE swap out the row with this id, and SQLite
  // fires delete triggers for such a replacement only when recursive triggers are on.
  sql += trigger("trg_formal_switch_operations_duplicate_insert",
                 "BEFORE INSERT ON formal_switch_operations\n"
                 "WHEN EXISTS(SELECT 1 FROM formal_switch_operations WHERE operation_id=NEW.operation_id)",
                 "FORMAL_SWITCH_OPERATION_REPLACEMENT_FORBIDDEN");
  sql += trigger("trg_formal_switch_operations_delete", "BEFORE DELETE ON formal_switch_operations",
                 "FORMAL_SWITCH_OPERATION_DELETE_FORBIDDEN");
  // An update of any of these columns must raise the revision by exactly one, so from revision 3
  // only 4 is accepted. That holds even for an update that only records an error code.
  sql += trigger("trg_formal_switch_operations_state_transition",
                 "BEFORE UPDATE OF phase,phase_revision,settlement_outcome,db_outcome,activation_outcome,"
                 "terminal_code,\nlast_error_code,last_diagnostic_summary,attempt_metadata,updated_at_epoch_ms,"
                 "resolved_at_epoch_ms ON formal_switch_operations\n"
                 "WHEN NEW.phase_revision <> OLD.phase_revision + 1 OR NOT (" +
                     *valid_transition + ")",
                 "FORMAL_SWITCH_INVALID_TRANSITION");
  // Existing log rows get NULL here. The statement fails if the column is already there, so the
  // batch can run only once per database.
  sql += "ALTER TABLE operation_logs ADD COLUMN formal_switch_operation_id TEXT;\n";
  // An operation can have one success entry at most; entries with another status may repeat its
  // id.
  sql += "CREATE UNIQUE INDEX uq_operation_logs_formal_switch_success_operation_id ON "
         "operation_logs(formal_switch_operation_id) WHERE operation_type='formal_switch' AND status='success' AND "
         "formal_switch_operation_id IS NOT NULL;\n";
  sql += trigger("trg_operation_logs_formal_switch_success_identity_insert",
                 "BEFORE INSERT ON operation_logs\n"
                 "WHEN NEW.operation_type='formal_switch' AND NEW.status='success' AND "
                 "NEW.formal_switch_operation_id IS NULL",
                 "FORMAL_SWITCH_SUCCESS_OPERATION_ID_REQUIRED");
  // The first half stops an entry from becoming a success without an id. The second freezes id,
  // type and status once a success carries an id; IS NOT is used so that a change to NULL also
  // counts as a change.
  sql += trigger("trg_operation_logs_formal_switch_success_identity_update",
                 "BEFORE UPDATE OF operation_type,status,formal_switch_operation_id ON operation_logs\n"
                 "WHEN (NEW.operation_type='formal_switch' AND NEW.status='success' AND "
                 "NEW.formal_switch_operation_id IS NULL) OR (OLD.operation_type='formal_switch' AND "
                 "OLD.status='success' AND OLD.formal_switch_operation_id IS NOT NULL AND ( "
                 "NEW.formal_switch_operation_id IS NOT OLD.formal_switch_operation_id OR NEW.operation_type IS NOT "
                 "OLD.operation_type OR NEW.status IS NOT OLD.status))",
                 "FORMAL_SWITCH_SUCCESS_IDENTITY_IMMUTABLE");
  // Success entries without an id, which can only date from before this step, stay deletable.
  sql += trigger("trg_operation_logs_formal_switch_success_identity_delete",
                 "BEFORE DELETE ON operation_logs\n"
                 "WHEN OLD.operation_type='formal_switch' AND OLD.status='success' AND "
                 "OLD.formal_switch_operation_id IS NOT NULL",
                 "FORMAL_SWITCH_SUCCESS_DELETE_FORBIDDEN");
  // The version row comes last, so a run that stops at an earlier statement has not recorded 53.
  // The text opens no transaction itself.
  sql += "INSERT INTO schema_migrations(version,name) VALUES "
         "(53,'formal_switch_shared_durable_persistence_foundation');";
  return sql;
}

}  // namespace tarvend::formal_switch
