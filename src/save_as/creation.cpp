/*
 * Inserts the first row of a Save As operation, unless it would collide with work the journal
 * already holds. The record is checked for the one accepted starting state and stamped with the
 * clock's time. Then, inside one immediate transaction, it is tested against two source guards,
 * inserted and read back before the commit. Guards and insert share the write lock, so no other
 * connection can add a conflicting row between them. The caller gets the row as stored, not the
 * record it handed in.
 */
#include "save_as/creation.hpp"

#include <sqlite3.h>

#include <type_traits>

#include "save_as/input_fields.hpp"
#include "save_as/transitions.hpp"

namespace tarvend::save_as {

namespace sqlite = store::sqlite;
using sqlite::Null;
using sqlite::Value;

namespace {

// An absent value does not count as zero: the counters tested with this must be present in a new
// record.
bool is_zero(const std::optional<std::int64_t>& v) { return v.has_value() && *v == 0; }

// An unresolved bare D2 of the same owner channel and source file reference.
constexpr const char* kUnresolvedSourceSql =
    "SELECT operation_id FROM manuscript_save_as_operations "
    "WHERE owner_type = ?1 AND owner_id = ?2 AND channel = ?3 AND source_file_ref_id = ?4 "
    "AND stage IN ('d2_commit_unknown', 'd2_reconciliation_contained', 'd2_reconciliation_conflict') "
    "ORDER BY updated_at, operation_id COLLATE BINARY LIMIT 1";

// Counts 2 only when both tables exist, which the interrupted-source query below needs.
constexpr const char* kContainmentTablesSql =
    "SELECT count(*) FROM sqlite_master WHERE type='table' "
    "AND name IN ('manuscript_save_as_finalizations', 'manuscript_save_as_candidate_custody')";

// An interrupted operation that the recovery contained and that still waits for its
// explicit reconciliation freezes its source.
constexpr const char* kInterruptedSourceSql =
    "SELECT o.operation_id FROM manuscript_save_as_operations o "
    "JOIN manuscript_save_as_candidate_custody c ON c.operation_id = o.operation_id "
    "LEFT JOIN manuscript_save_as_finalizations f ON f.operation_id = o.operation_id "
    "WHERE o.owner_type = ?1 AND o.owner_id = ?2 AND o.channel = ?3 "
    "AND ((?4 IS NOT NULL AND o.source_file_ref_id = ?4) OR o.source_path_identity_key = ?5) "
    "AND o.stage = 'reconciliation_blocked' AND o.reconciliation_state = 'blocked' "
    "AND c.current_custody_authority = 'resolved' AND c.custody_state = 'process_generation_retired' "
    "AND ((o.blocking_code = 'SAVE_AS_OPERATION_STALE' AND f.finalization_state = 'presentation_completed') "
    "OR (o.blocking_code IN ('SAVE_AS_RUNTIME_GENERATION_STALE', 'SAVE_AS_SOURCE_SNAPSHOT_INVALID') "
    "AND f.operation_id IS NULL)) "
    "ORDER BY o.updated_at, o.operation_id COLLATE BINARY LIMIT 1";

// Built once, on the first call. The 45 placeholders must equal the number of columns in
// journal_select_list(), so a new journal column means raising the bound too; otherwise SQLite
// refuses the statement.
const std::string& insert_sql() {
  static const std::string sql = [] {
    std::string placeholders;
    // Yields "?1, ?2, ..., ?45"; only the first goes without a comma.
    for (int i = 1; i <= 45; ++i) placeholders += (i > 1 ? ", ?" : "?") + std::to_string(i);
    return "INSERT INTO manuscript_save_as_operations (" + journal_select_list() + ") VALUES (" + placeholders + ")";
  }();
  return sql;
}

// An empty optional becomes NULL and a filled one is unwrapped and passed through again, so an
// optional enum ends up as its stored text.
template <class T>
Value bind_value(const T& field) {
  if constexpr (IsOptionalField<T>::value) {
    if (!field) return Null{};
    return bind_value(*field);
  } else if constexpr (std::is_enum_v<T>) {
    return std::string(as_str(field));
  } else {
    return field;
  }
}

// Values are bound by position, so visit_fields must walk the record in the column order of
// journal_select_list().
std::vector<Value> insert_params(const SaveAsOperationRecord& record) {
  std::vector<Value> params;
  visit_fields(record, [&](std::string_view column, const auto& field) {
    // Revision and commit fence revision are always written as 0.
    if (column == "revision" || column == "commit_fence_revision") {
      params.emplace_back(std::int64_t{0});
    } else {
      params.push_back(bind_value(field));
    }
  });
  return params;
}

// The operation id found by a guard query, none, or the query's failure.
sqlite::Result<std::optional<std::string>> guard_hit(sqlite::Connection& db, std::string_view sql,
                                                     const std::vector<Value>& params) {
  auto value = sqlite::query_value(db, sql, params);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<std::string>();
  if (const auto* text = std::get_if<std::string>(&**value)) return std::optional<std::string>(*text);
  // An id that is not text is a failure and not "no hit"; otherwise a malformed row would let the
  // guard pass.
  return std::unexpected(sqlite::Error{SQLITE_MISMATCH, "operation id is not text"});
}

}  // namespace

// A record may enter the journal only with its claim present, its counters at 0, both commits not
// started and no proof, result, block or end time set. A filled d1_byte_length alone is enough for
// a refusal. The creation and update times are not tested, because creation overwrites them.
bool is_canonical_create_state(const SaveAsOperationRecord& r) {
  using Stage = SaveAsOperationStage;
  return is_operation_id(r.operation_id) && r.operation_generation >= 1 && r.revision == 0 &&
         r.commit_fence_revision == 0 && !r.producer_process_generation.empty() && r.claim_token.has_value() &&
         r.claim_process_generation.has_value() && is_zero(r.claim_revision) && is_zero(r.observation_generation) &&
         is_zero(r.observation_revision) && r.stage == Stage::PreD1Claimed &&
         r.d1_commit_state == SaveAsCommitState::NotStarted && r.d2_commit_state == SaveAsCommitState::NotStarted &&
         r.reconciliation_state == SaveAsReconciliationState::NotRequired && !r.blocking_code &&
         !r.d1_physical_identity_hash && !r.d1_readback_sha256 && !r.d1_readback_revision && !r.d1_byte_length &&
         !r.d1_proof_generation && !r.target_file_ref_id && !r.d2_readback_revision && !r.containment_fence_token &&
         !r.reconciliation_result_code && !r.reconciliation_resolved_at && !r.terminal_at &&
         is_lower_hex_sha256(r.snapshot_sha256);
}

// Begins its own transaction, so the connection must not already be inside one.
JournalResult<SaveAsOperationRecord> create_in_connection(sqlite::Connection& db, const time::RepositoryUtcClock& clock,
                                                          SaveAsOperationRecord record) {
  // The state test below covers the id as well; testing it first gives a malformed id its own
  // error.
  if (!is_operation_id(record.operation_id)) return std::unexpected(operation_id_error());
  if (!is_canonical_create_state(record)) {
    auto error = authority_error("validation", code::kInputInvalid,
                                 "create intent is not the exact canonical pre_d1_claimed composite state", "state",
                                 std::string(kCanonicalCreateLabel), state_label(record), false);
    // The refusal rests on the input alone and no stored row was consulted, so the caller is not
    // told to reread.
    error.must_reread = false;
    return std::unexpected(error);
  }
  // One clock sample serves both columns, so a new row has equal creation and update times.
  record.created_at = save_as_time_text(clock.sample_epoch_ms());
  record.updated_at = record.created_at;

  // An immediate transaction takes the write lock before the guards read, not at the insert. With
  // a later lock, two creates could both find the source free.
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(storage_error("could not begin J0 create transaction"));
  const Value source_ref = record.source_file_ref_id ? Value(*record.source_file_ref_id) : Value(Null{});
  // In SQL a comparison with NULL matches nothing, so without a reference this guard could find no
  // row and is skipped.
  if (record.source_file_ref_id) {
    auto hit = guard_hit(db, kUnresolvedSourceSql, {record.owner_type, record.owner_id, record.channel, source_ref});
    if (!hit) return std::unexpected(storage_error("could not inspect unresolved D2 source guard"));
    if (*hit) {
      return std::unexpected(conflict_error(SaveAsFailureCode::D2UnknownSourceUnresolved,
                                            "source FileRef already has an unresolved bare D2 operation", "identity",
                                            std::nullopt, **hit));
    }
  }
  auto tables = sqlite::query_int(db, kContainmentTablesSql);
  if (!tables) return std::unexpected(storage_error("could not inspect containment authority"));
  // The query names both tables and would fail to prepare if either were absent, which would turn
  // every create into a storage error.
  if (*tables == 2) {
    // Matches on the file reference or on the path key, so a source given under another reference
    // but with the same path key is still frozen. Without a reference, the path key alone decides.
    auto hit = guard_hit(db, kInterruptedSourceSql,
                         {record.owner_type, record.owner_id, record.channel, source_ref,
                          record.source_path_identity_key});
    if (!hit) return std::unexpected(storage_error("could not inspect interrupted source guard"));
    if (*hit) {
      return std::unexpected(conflict_error(
          SaveAsFailureCode::J0ClaimConflict,
          "source FileRef is frozen by an interrupted Save As operation pending explicit reconciliation", "identity",
          std::nullopt, **hit));
    }
  }
  if (auto inserted = sqlite::execute(db, insert_sql(), insert_params(record)); !inserted) {
    // The low byte of an extended SQLite code is its primary code: SQLITE_CONSTRAINT_UNIQUE is
    // 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
    const auto& error = inserted.error();
    // Only the store's refusal of the row decides between a claim conflict and a
    // rejected input; a failure of the store itself (I/O, a full disk, a busy file)
    // wrote nothing and may succeed when retried.
    if ((error.code & 0xff) != SQLITE_CONSTRAINT) return std::unexpected(storage_error("J0 create insert failed"));
    // SQLite names the columns in the message of a uniqueness failure, so a duplicate operation or
    // target is recognised by its column name. A refusal that mentions neither is reported as
    // rejected input.
    if (error.message.find("target_path_identity_key") != std::string::npos ||
        error.message.find("operation_id") != std::string::npos) {
      return std::unexpected(conflict_error(SaveAsFailureCode::J0ClaimConflict,
                                            "operation or target identity is already durably claimed", "identity"));
    }
    return std::unexpected(input_error("durable create rejected the proposed canonical record"));
  }
  if (db.changes() != 1) return std::unexpected(storage_error("J0 create did not affect exactly one row"));
  // Read before the commit, while the write lock is still held, so no other writer can change the
  // row between the insert and this read.
  auto row = readback_in_connection(db, record.operation_id);
  if (!row) return std::unexpected(storage_error("J0 create readback failed"));
  if (!*row) return std::unexpected(storage_error("J0 create readback returned no row"));
  // The row is handed out only after the commit succeeded; a failed commit returns its own error
  // even though the readback worked.
  if (auto committed = commit_or_lost(*tx, "J0 create commit response was lost"); !committed) {
    return std::unexpected(committed.error());
  }
  return std::move(**row);
}

// Opens a connection for this one call. The environment's clock is dereferenced here, so it must
// be set.
JournalResult<SaveAsOperationRecord> create_save_as_operation(const JournalEnv& env, SaveAsOperationRecord record) {
  auto db = open_journal(env, "could not open J0");
  if (!db) return std::unexpected(db.error());
  return create_in_connection(*db, *env.clock, std::move(record));
}

}  // namespace tarvend::save_as
