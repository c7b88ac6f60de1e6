/*
 * Installs the version-53 schema and decides whether a database already holds it in the expected
 * form. The migration refuses a database that has the table or the log column, requires the old
 * recoveries to be drained, runs the script and then ends with the same shape check that callers
 * can use alone. That check moves from presence, through columns and stored SQL texts, to a
 * compiled read statement and the migration marker, and stops at the first difference. A false
 * result means a difference, while errors carry failed queries, registry or matrix faults and
 * absent SQL texts.
 */
#include "formal_switch/foundation_schema.hpp"

#include <cctype>
#include <string>

#include "formal_switch/operation_schema.hpp"
#include "formal_switch/recovery_drain.hpp"
#include "formal_switch/registry.hpp"
#include "formal_switch/state_matrix.hpp"

namespace tarvend::formal_switch {

using store::sqlite::Connection;

namespace {

Result<bool> exists(Connection& db, const std::string& sql, const std::vector<store::sqlite::Value>& params) {
  auto v = store::sqlite::query_int(db, sql, params);
  if (!v) return fail(v.error().message);
  return *v != 0;
}

Result<bool> table_exists(Connection& db) {
  return exists(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)",
                {std::string(kOperationsTable)});
}

Result<bool> column_exists(Connection& db) {
  return exists(db, "SELECT EXISTS(SELECT 1 FROM pragma_table_info('operation_logs') WHERE name=?1)",
                {std::string("formal_switch_operation_id")});
}

Result<bool> schema_object_exists(Connection& db, std::string_view type, std::string_view name) {
  return exists(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type=?1 AND name=?2)",
                {std::string(type), std::string(name)});
}

// The stored SQL of one object; nothing when there is no row (or the text is NULL).
Result<std::optional<std::string>> schema_object_sql(Connection& db, std::string_view type, std::string_view name) {
  auto v = store::sqlite::query_value(db, "SELECT sql FROM sqlite_master WHERE type=?1 AND name=?2",
                                      {std::string(type), std::string(name)});
  if (!v) return fail(v.error().message);
  if (!v->has_value()) return std::optional<std::string>();
  if (const auto* text = std::get_if<std::string>(&**v)) return std::optional<std::string>(*text);
  return std::optional<std::string>();
}

// Used for declared column types, which SQLite keeps as they were written, so "text" and "TEXT"
// count as equal. The cast matters because std::tolower is undefined for negative char values.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool contains_all(const std::string& text, std::initializer_list<std::string_view> pieces) {
  for (auto piece : pieces) {
    if (text.find(piece) == std::string::npos) return false;
  }
  return true;
}

struct StoredObject {
  const char* type;
  const char* name;
  const char* missing_code;
};

Result<bool> columns_match(Connection& db) {
  auto stmt = db.prepare("PRAGMA table_info(formal_switch_operations)");
  if (!stmt) return fail(stmt.error().message);
  std::size_t position = 0;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error().message);
    if (!*row) break;
    // A row beyond the expected list is an extra column; testing this first also keeps the index
    // below in range.
    if (position >= kOperationColumns.size()) return false;
    const auto& expected = kOperationColumns[position];
    const bool primary = position == 0;
    if (stmt->column_text(1) != expected.name || !equals_ignoring_ascii_case(stmt->column_text(2), expected.type) ||
        stmt->column_int(3) != (expected.not_null ? 1 : 0) || stmt->column_int(5) != (primary ? 1 : 0)) {
      return false;
    }
    ++position;
  }
  // Catches a table that ends early: with one column too few, position stops one short of the
  // expected size.
  return position == kOperationColumns.size();
}

Result<bool> log_column_matches(Connection& db) {
  // The word notnull is an SQLite operator, so the column of that name has to be quoted.
  auto stmt = db.prepare("SELECT type, \"notnull\" FROM pragma_table_info('operation_logs') WHERE name=?1");
  if (!stmt) return fail(stmt.error().message);
  if (auto b = stmt->bind_text(1, "formal_switch_operation_id"); !b) return fail(b.error().message);
  auto row = stmt->step();
  if (!row) return fail(row.error().message);
  if (!*row) return false;
  // The column must stay nullable, because log entries of other operation types have no formal
  // switch to name.
  return equals_ignoring_ascii_case(stmt->column_text(0), "TEXT") && stmt->column_int(1) == 0;
}

// Both entry points run this before they touch the database, so a faulty registry or matrix is
// reported ahead of any schema difference.
Result<void> registry_and_matrix() {
  if (auto r = validate_normative_registry(); !r) return r;
  if (const auto& m = load_matrix(); !m) return fail(m.error());
  return {};
}

}  // namespace

// A space is written only when a later character follows, which drops white space at both ends: "
// CREATE\n\tTABLE X " becomes "create table x". Spacing around punctuation is otherwise kept, so
// "a, b" and "a,b" stay different, and string literals are lower-cased too. Fragments compared
// with the result must be written in that same form.
std::string normalized_sql(std::string_view sql) {
  std::string out;
  bool pending_space = false;
  for (char c : sql) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) out += ' ';
    pending_space = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

Result<bool> schema_is_current(Connection& db) {
  if (auto r = registry_and_matrix(); !r) return std::unexpected(r.error());
  // A database without the migration leaves here with false. Returning the probe's own result
  // passes on either that false or its error.
  for (auto probe : {table_exists, column_exists}) {
    auto present = probe(db);
    if (!present || !*present) return present;
  }
  static constexpr std::pair<const char*, const char*> kObjects[] = {
      {"index", "uq_formal_switch_operations_unresolved_identity"},
      {"index", "idx_formal_switch_operations_owner_channel"},
      {"index", "idx_formal_switch_operations_phase"},
      {"index", "uq_operation_logs_formal_switch_success_operation_id"},
      {"trigger", "trg_formal_switch_operations_immutable_update"},
      {"trigger", "trg_formal_switch_operations_duplicate_insert"},
      {"trigger", "trg_formal_switch_operations_delete"},
      {"trigger", "trg_formal_switch_operations_state_transition"},
      {"trigger", "trg_operation_logs_formal_switch_success_identity_insert"},
      {"trigger", "trg_operation_logs_formal_switch_success_identity_update"},
      {"trigger", "trg_operation_logs_formal_switch_success_identity_delete"},
  };
  // Looks only at type and name. Six of these objects are also compared by text further down, so
  // an entry added to this list alone has its presence checked and not its body.
  for (const auto& [type, name] : kObjects) {
    auto present = schema_object_exists(db, type, name);
    if (!present || !*present) return present;
  }
  for (auto check : {columns_match, log_column_matches}) {
    auto ok = check(db);
    if (!ok || !*ok) return ok;
  }

  // Stored texts, each compared after normalisation with the fragments it must hold.
  struct Fragments {
    StoredObject object;
    std::initializer_list<std::string_view> required;
  };
  const Fragments table_and_indexes[] = {
      {{"table", "formal_switch_operations", "FORMAL_SWITCH_TABLE_SQL_MISSING"},
       {"length(payload_sha256) = 32", "length(descriptor_hash) = 32", "phase_revision >= 0",
        "owner_type='review' and manuscript_channel='primary'",
        "phase in ('resolved','cancelled_safe') and resolved_at_epoch_ms is not null"}},
      {{"index", "uq_formal_switch_operations_unresolved_identity", "FORMAL_SWITCH_UNRESOLVED_INDEX_SQL_MISSING"},
       {"on formal_switch_operations(owner_type,owner_id,manuscript_channel,entry_kind,owner_subtype)",
        "terminal_code is null or terminal_code not in ('resolved','cancelled_safe')"}},
      {{"index", "uq_operation_logs_formal_switch_success_operation_id", "FORMAL_SWITCH_SUCCESS_INDEX_SQL_MISSING"},
       {"on operation_logs(formal_switch_operation_id)",
        "where operation_type='formal_switch' and status='success' and formal_switch_operation_id is not null"}},
  };
  // An absent object has already given false above, so the missing-text code is for a row whose
  // SQL is NULL or that has gone since. The fragments are searched separately, which means their
  // order and the text between them do not count.
  for (const auto& f : table_and_indexes) {
    auto sql = schema_object_sql(db, f.object.type, f.object.name);
    if (!sql) return std::unexpected(sql.error());
    if (!*sql) return fail(f.object.missing_code);
    if (!contains_all(normalized_sql(**sql), f.required)) return false;
  }
  // All four trigger texts are fetched (a missing one reports its code) before any is compared.
  const Fragments triggers[] = {
      {{"trigger", "trg_formal_switch_operations_immutable_update", "FORMAL_SWITCH_IMMUTABLE_TRIGGER_SQL_MISSING"},
       {"before update of operation_id", "immutable_payload,payload_sha256,created_at_epoch_ms"}},
      {{"trigger", "trg_formal_switch_operations_delete", "FORMAL_SWITCH_DELETE_TRIGGER_SQL_MISSING"},
       {"before delete on formal_switch_operations"}},
      {{"trigger", "trg_formal_switch_operations_duplicate_insert",
        "FORMAL_SWITCH_DUPLICATE_INSERT_TRIGGER_SQL_MISSING"},
       {"before insert on formal_switch_operations", "where operation_id=new.operation_id"}},
      {{"trigger", "trg_formal_switch_operations_state_transition", "FORMAL_SWITCH_STATE_TRIGGER_SQL_MISSING"},
       {"new.phase_revision <> old.phase_revision + 1"}},
  };
  std::vector<std::string> trigger_texts;
  for (const auto& f : triggers) {
    auto sql = schema_object_sql(db, f.object.type, f.object.name);
    if (!sql) return std::unexpected(sql.error());
    if (!*sql) return fail(f.object.missing_code);
    trigger_texts.push_back(normalized_sql(**sql));
  }
  // The two lists share an index because the loop above either stores one text for each trigger or
  // returns.
  for (std::size_t i = 0; i < trigger_texts.size(); ++i) {
    if (!contains_all(trigger_texts[i], triggers[i].required)) return false;
  }
  // Compiling is enough here: SQLite resolves table and column names when it prepares a statement,
  // so no row has to be read to learn that the repository's query fits the schema.
  if (auto stmt = db.prepare(read_operation_sql()); !stmt) {
    return fail("FORMAL_SWITCH_REPOSITORY_CAPABILITY_UNAVAILABLE:" + stmt.error().message);
  }
  // Exactly one marker row must carry both the version and the name. The migration ends with this
  // same check, so the row has to exist by then, written either by the script or before the call.
  auto marker = store::sqlite::query_int(db, "SELECT COUNT(*) FROM schema_migrations WHERE version=53 AND "
                                             "name='formal_switch_shared_durable_persistence_foundation'");
  if (!marker) return fail(marker.error().message);
  return *marker == 1;
}

Result<void> validate_migration_prechecks(Connection& db) {
  auto successes = store::sqlite::query_int(
      db, "SELECT COUNT(*) FROM operation_logs WHERE operation_type='formal_switch' AND status='success'");
  if (!successes) return fail("FORMAL_SWITCH_LOG_PRECHECK_FAILED:" + successes.error().message);
  // When the migration calls this, the log has no formal_switch_operation_id column yet, so an
  // existing success entry could not say which operation it belongs to.
  if (*successes > 0) return fail("FORMAL_SWITCH_OPERATION_LOG_PRECHECK_CONFLICT");
  // Counts ids present in both old recovery tables while at least one side is unfinished. A shared
  // id with phases resolved and cancelled_safe is accepted; with resolved on one side and an
  // unfinished phase on the other it counts as a collision.
  auto collisions = store::sqlite::query_int(
      db,
      "SELECT COUNT(*) FROM experiment_manuscript_switch_recoveries e JOIN "
      "experiment_run_manuscript_switch_recoveries r ON r.operation_id=e.operation_id WHERE e.phase NOT IN "
      "('resolved','cancelled_safe') OR r.phase NOT IN ('resolved','cancelled_safe')");
  if (!collisions) return fail("FORMAL_SWITCH_OPERATION_ID_PRECHECK_FAILED:" + collisions.error().message);
  if (*collisions > 0) return fail("FORMAL_SWITCH_OPERATION_ID_COLLISION");
  return {};
}

Result<void> apply_schema_migration(Connection& db) {
  if (auto r = registry_and_matrix(); !r) return r;
  auto table = table_exists(db);
  if (!table) return std::unexpected(table.error());
  // Running the migration a second time is an error and not a silent success, so callers decide
  // with schema_is_current whether it is needed.
  if (*table) return fail("FORMAL_SWITCH_SECOND_GENERIC_TABLE_OR_PARTIAL_SCHEMA");
  auto column = column_exists(db);
  if (!column) return std::unexpected(column.error());
  if (*column) return fail("FORMAL_SWITCH_OPERATION_LOG_PARTIAL_SCHEMA");
  auto drain = read_old_recovery_drain_snapshot(db);
  if (!drain) return std::unexpected(drain.error());
  if (!drain->drained()) return fail("FORMAL_SWITCH_MIGRATION_DRAIN_INCOMPLETE");
  if (auto r = validate_migration_prechecks(db); !r) return r;
  // The drain state is read again after the prechecks, so the script runs only when both readings
  // were drained; the separate code tells which of them failed.
  auto again = read_old_recovery_drain_snapshot(db);
  if (!again) return std::unexpected(again.error());
  if (!again->drained()) return fail("FORMAL_SWITCH_MIGRATION_SECOND_READBACK_FAILED");
  auto ddl = table_schema_sql();
  if (!ddl) return std::unexpected(ddl.error());
  // Nothing here undoes a script that stops halfway or a read-back that fails afterwards, so on
  // any error the caller has to roll its transaction back.
  if (auto r = db.exec(*ddl); !r) return fail("FORMAL_SWITCH_V53_MIGRATION_FAILED:" + r.error().message);
  auto current = schema_is_current(db);
  if (!current) return std::unexpected(current.error());
  if (!*current) return fail("FORMAL_SWITCH_V53_POST_MIGRATION_READBACK_FAILED");
  return {};
}

}  // namespace tarvend::formal_switch
