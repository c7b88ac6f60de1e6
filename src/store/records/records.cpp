/*
 * Holds the table and column whitelist and turns values between JSON and SQLite for the generic
 * reads and writes. A query is prepared and bound in one place, then stepped either into JSON row
 * objects or straight into JSON text; the two forms must agree on key order, duplicate column
 * names and error texts. A lack of memory is answered as a read error in both, whether it is
 * thrown while copying or reported by the text buffer. For writes, the columns a record carries
 * are picked in whitelist order, and the insert statement is built from that same list so that
 * placeholders and values line up.
 */
#include "store/records/records.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include <nlohmann/json.hpp>

#include "common/fault_point.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"

namespace tarvend::store::records {

namespace {

// The front end's storage vocabulary. Each list is the order of the columns in every
// INSERT and UPDATE the generic writes build.
const std::vector<Table>& whitelist() {
  // Built on the first call and kept for the life of the program, which is why the lookups below
  // can hand out plain pointers to its entries. A column missing from its list is silently left
  // out by `present_columns`, so a new schema column has to be added here before generic writes
  // store it.
  static const std::vector<Table> tables = {
      {"milestones",
       {"id", "project_id", "title", "description", "time_scale", "start_date", "end_date", "expected_output",
        "status", "progress", "created_at", "updated_at", "deleted_at"}},
      {"tasks",
       {"id", "project_id", "milestone_id", "title", "description", "task_type", "priority", "status",
        "start_date", "due_date", "estimated_hours", "actual_hours", "acceptance_criteria", "blocker", "review",
        "created_at", "updated_at", "deleted_at"}},
      {"experiments",
       {"id",
        "project_id",
        "route_id",
        "task_id",
        "title",
        "purpose_and_question",
        "condition_summary",
        "method_summary",
        "conclusion_and_next_steps",
        "other",
        "status",
        "rating",
        "tags",
        "usable_for_paper",
        "usable_for_report",
        "usable_for_patent",
        "schema_version",
        "source",
        "condition_items",
        "method_steps",
        "variables",
        "materials",
        "custom_fields",
        "legacy",
        "migrated_from_legacy",
        "experiment_name",
        "machine_object",
        "fault_type",
        "speed",
        "load",
        "sensor_config",
        "data_path",
        "sampling_rate",
        "duration",
        "result_summary",
        "problem_notes",
        "next_action",
        "created_local_date",
        "created_local_time",
        "workspace_title_identity",
        "created_at",
        "updated_at",
        "deleted_at"}},
      {"experiment_runs",
       {"id",
        "experiment_id",
        "project_id",
        "route_id",
        "task_id",
        "title",
        "run_label",
        "status",
        "started_at",
        "completed_at",
        "condition_summary",
        "variable_parameter_summary",
        "method_summary",
        "result_summary",
        "conclusion",
        "summary_other",
        "rating",
        "tags",
        "schema_version",
        "source",
        "condition_items",
        "method_steps",
        "variables",
        "materials",
        "custom_fields",
        "legacy",
        "created_local_date",
        "created_local_time",
        "workspace_title_identity",
        "created_at",
        "updated_at",
        "deleted_at"}},
      {"result_metrics",
       {"id", "run_id", "experiment_id", "name", "value", "unit", "description", "metric_group",
        "higher_is_better", "value_type", "baseline_value", "target_value", "order_index", "tags",
        "schema_version", "source", "custom_fields", "created_at", "updated_at", "deleted_at"}},
      {"result_items",
       {"id",          "project_id",      "route_id",     "task_id",       "experiment_id", "experiment_run_id",
        "source_type", "source_id",       "title",        "result_type",   "status",        "structured_summary",
        "summary",     "value_json",      "unit",         "file_ref_id",   "tags",          "is_asset",
        "asset_marked_at", "asset_reason", "asset_quality", "usable_for",  "schema_version", "custom_fields",
        "created_at",  "updated_at",      "deleted_at"}},
      {"findings",
       {"id", "project_id", "route_id", "task_id", "experiment_id", "title", "summary", "status",
        "structured_summary", "finding_type", "confidence", "maturity", "tags", "schema_version", "custom_fields",
        "created_at", "updated_at", "deleted_at"}},
      {"output_candidates",
       {"id", "project_id", "route_id", "task_id", "title", "description", "candidate_type", "status",
        "structured_summary", "maturity", "priority", "tags", "schema_version", "custom_fields", "created_at",
        "updated_at", "deleted_at"}},
      {"outputs",
       {"id", "project_id", "task_id", "experiment_id", "output_name", "output_type", "status",
        "structured_summary", "usable_for_paper", "description", "provenance", "created_at", "updated_at",
        "deleted_at"}},
      {"output_conversion_relations",
       {"id", "project_id", "source_type", "source_id", "target_type", "target_id", "relation_type", "note",
        "schema_version", "created_at", "updated_at", "deleted_at"}},
      {"output_gaps",
       {"id", "project_id", "title", "description", "gap_type", "status", "structured_summary", "priority",
        "related_task_id", "related_route_node_id", "resolved_at", "schema_version", "custom_fields", "created_at",
        "updated_at", "deleted_at"}},
      {"output_gap_feedback_cards",
       {"id", "project_id", "output_gap_id", "card_type", "title", "description", "status", "priority",
        "archived_at", "created_at", "updated_at", "deleted_at"}},
      {"output_source_links",
       {"id", "project_id", "owner_type", "owner_id", "source_type", "source_id", "source_title_snapshot",
        "source_summary_snapshot", "source_note", "relation_type", "order_index", "schema_version", "created_at",
        "updated_at", "deleted_at"}},
      {"literatures",
       {"id", "title", "authors", "year", "venue", "publication_type", "abstract", "keywords", "doi", "url",
        "pdf_path", "local_file_path", "bibtex_key", "citation_key", "external_ids", "reading_status",
        "importance", "primary_project_id", "tags", "is_archived", "archived_at", "schema_version", "source",
        "custom_fields", "ai_metadata", "created_at", "updated_at", "deleted_at"}},
      {"literature_links",
       {"id", "literature_id", "target_type", "target_id", "project_id", "relation_type", "role", "description",
        "note", "strength", "confidence", "schema_version", "tags", "custom_fields", "ai_metadata", "created_at",
        "updated_at", "deleted_at"}},
      {"research_trace_event_preferences",
       {"id", "project_id", "target_type", "target_id", "visibility", "note", "created_at", "updated_at",
        "deleted_at"}},
      {"file_refs",
       {"id", "owner_type", "owner_id", "manuscript_channel", "resource_kind", "file_role", "location_mode",
        "file_type", "path", "path_identity_key", "title", "description", "candidate_request_id",
        "candidate_occurred_at", "schema_version", "source", "custom_fields", "created_at", "updated_at",
        "deleted_at", "revision", "permanent_delete_status", "permanent_delete_lifecycle_action_id",
        "permanently_deleted_at"}},
      {"manuscript_bindings",
       {"id", "owner_type", "owner_id", "manuscript_channel", "default_folder_file_ref_id",
        "default_manuscript_file_ref_id", "current_file_ref_id", "schema_version", "created_at", "updated_at",
        "deleted_at", "revision"}},
      {"operation_logs",
       {"id", "operation_type", "source", "module", "status", "risk_level", "target", "summary",
        "related_entities", "impact_summary", "confirmation", "feedback", "warnings", "errors", "skipped",
        "is_recoverable", "recycle_entry_id", "actor_id", "actor_label", "refresh_keys", "schema_version",
        "created_at", "updated_at", "deleted_at", "lifecycle_action_id", "effect_type"}},
      {"recycle_entries",
       {"id", "entity_type", "entity_id", "title", "summary", "module", "entity_deleted_at", "deleted_by",
        "operation_log_id", "can_restore", "cannot_restore_reason", "known_impact_summary", "restore_status",
        "refresh_keys", "schema_version", "created_at", "updated_at", "deleted_at",
        "created_by_lifecycle_action_id", "terminal_lifecycle_action_id", "revision", "terminal_at"}},
  };
  return tables;
}

// SQLite gives a null pointer for a zero-length blob; that becomes an empty view, and the size is
// ignored.
std::string_view column_bytes(const char* bytes, int size) {
  return {bytes != nullptr ? bytes : "", bytes != nullptr ? static_cast<std::size_t>(size) : 0};
}

// A copy that may find no memory (std::bad_alloc): the readers that build values
// answer that lack by name (guarded_read).
std::string lossy_text(const char* bytes, int size) {
  // Valid text is copied byte for byte; the replacing conversion runs just for invalid bytes.
  const std::string_view view = column_bytes(bytes, size);
  if (unicode::is_valid_utf8(view)) return std::string(view);
  // A test hook that raises the same exception a failed allocation would, so the callers' handling
  // of it can be exercised.
  if (fault::hit(kFaultLossyCopy)) throw std::bad_alloc();
  return unicode::to_utf8_lossy(view);
}

// A TEXT or BLOB column as a JSON string, invalid UTF-8 replaced as lossy_text does,
// with no copy in between: a lack of memory is the text's own to say.
void append_lossy_text(LongText& out, std::string_view bytes) { json::append_lossy_utf8_string(out, bytes); }

// The JSON text of column_to_json's value.
void append_column(LongText& out, sqlite3_stmt* stmt, int index) {
  // Chooses by the type of the stored value, not by the column's declared type, so one column may
  // give a number in one row and a string in the next. Any change here needs its twin in
  // `column_to_json`, or the text and value reads will differ.
  switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_NULL: out += "null"; return;
    case SQLITE_INTEGER: {
      // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion
      // always fits and `error` needs no test.
      char buffer[24];
      const auto [end, error] =
          std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(sqlite3_column_int64(stmt, index)));
      out.append(buffer, static_cast<std::size_t>(end - buffer));
      return;
    }
    case SQLITE_FLOAT: json::append_number(out, sqlite3_column_double(stmt, index)); return;
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, index));
      append_lossy_text(out, column_bytes(bytes, sqlite3_column_bytes(stmt, index)));
      return;
    }
    default: {
      // The text is fetched before its length: the first call may convert the value to UTF-8, and
      // the byte count must be that of the converted text. The pointer is good until the next step
      // of the statement, so the bytes are used at once.
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
      append_lossy_text(out, column_bytes(bytes, sqlite3_column_bytes(stmt, index)));
      return;
    }
  }
}

// Booleans were stored as integers, so they come back as 0 or 1, and stored arrays and objects
// come back as strings holding their JSON text. Nothing here parses them again.
Json column_to_json(sqlite3_stmt* stmt, int index) {
  switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt, index));
    // Goes through the shared conversion so that an infinite value becomes null.
    case SQLITE_FLOAT: return sqlite_value_to_json(sqlite::Value(sqlite3_column_double(stmt, index)));
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, index));
      return lossy_text(bytes, sqlite3_column_bytes(stmt, index));
    }
    default: {
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
      return lossy_text(bytes, sqlite3_column_bytes(stmt, index));
    }
  }
}

// Lets the owning handle finalize the statement on each early return.
struct StatementDeleter {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

// Parameter positions count from 1. The result is SQLite's own code, left for the caller to turn
// into a message.
int bind_value(sqlite3_stmt* stmt, int index, const sqlite::Value& value) {
  return std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, sqlite::Null>) {
          return sqlite3_bind_null(stmt, index);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return sqlite3_bind_int64(stmt, index, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt, index, v);
        } else {
          // SQLITE_TRANSIENT makes SQLite take its own copy, so the parameter list need not
          // outlive the binding. The explicit length keeps text with embedded zero bytes whole.
          return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
      },
      value);
}

}  // namespace

namespace {
// The match is exact and case-sensitive: `Tasks` does not find `tasks`, although SQLite itself
// would accept either.
const Table* find_table(std::string_view name) {
  for (const Table& table : whitelist()) {
    if (table.name == name) return &table;
  }
  return nullptr;
}
}  // namespace

// The quiet form of the lookup: null for an unknown table, where `checked_table` gives an error
// text.
const Columns* allowed_columns(std::string_view table) {
  const Table* found = find_table(table);
  return found != nullptr ? &found->columns : nullptr;
}

// The gate for table names that go into SQL text. Callers should build their statements from the
// returned entry's name, not from the string they passed in.
Result<const Table*> checked_table(std::string_view table) {
  const Table* found = find_table(table);
  if (found == nullptr) return fail("unsupported SQLite table: " + json::excerpt(table));
  return found;
}

// The target type follows the JSON value, not the column. A string of digits is bound as text, and
// any conversion is left to SQLite's column affinity.
sqlite::Value json_to_sqlite_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return sqlite::Null{};
    case Json::value_t::boolean: return std::int64_t{value.get<bool>() ? 1 : 0};
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // SQLite integers are signed. 9223372036854775807 still fits and stays an integer;
      // 9223372036854775808 is stored as a double, and larger values may lose their low digits
      // that way.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u);
      }
      return static_cast<double>(u);
    }
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::string: return value.get<std::string>();
    // `{"b":1,"a":[2]}` is stored as the text `{"a":[2],"b":1}`, so equal objects give equal
    // column text whatever order their keys arrived in.
    default:
      // Arrays and objects (a binary value cannot come from parsed JSON): compact
      // text, keys in ascending byte order at every depth.
      return json::dump(value);
  }
}

Json sqlite_value_to_json(const sqlite::Value& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, sqlite::Null>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return v;
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no way to write infinity or NaN, so both become null.
          if (!std::isfinite(v)) return nullptr;
          return v;
        } else {
          return lossy_text(v.data(), static_cast<int>(v.size()));
        }
      },
      value);
}

namespace {

using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Prepares the statement and binds its parameters, with query_records' texts.
Result<StatementHandle> prepare_query(sqlite::Connection& db, std::string_view sql,
                                      const std::vector<sqlite::Value>& params) {
  // The errors keep two prefixes apart: SQL that SQLite cannot compile is a prepare failure, while
  // a wrong parameter count or a failed binding is a query failure.
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    return fail("failed to prepare SQLite query: " + db.last_error());
  }
  // Ownership is taken before the next check, so the failures below release the statement too.
  StatementHandle stmt(raw);
  const int expected = sqlite3_bind_parameter_count(raw);
  // SQLite would treat an unbound parameter as NULL and quietly match nothing, so a difference in
  // count is refused. The count is the highest parameter number: `?1` used three times expects one
  // value.
  if (expected != static_cast<int>(params.size())) {
    return fail("failed to query SQLite records: wrong number of parameters: expected " + std::to_string(expected) +
                ", given " + std::to_string(params.size()));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (bind_value(raw, static_cast<int>(i + 1), params[i]) != SQLITE_OK) {
      return fail("failed to query SQLite records: " + db.last_error());
    }
  }
  return stmt;
}

// A row that cannot be read: SQLite's cause follows.
constexpr std::string_view kRowsUnread = "failed to read SQLite records: ";

// An answer the memory cannot hold is told as a row SQLite has no memory for is, in
// SQLite's own words, so the page meets one text for the one lack.
std::string no_memory_for_answer() { return std::string(kRowsUnread) + sqlite3_errstr(SQLITE_NOMEM); }

// Runs a read whose values (a row's texts, the objects a check or the caller sees) are
// copies that may find no memory: that lack is the read's answer, by name, as any
// other, never an exception that only the command table's last catch would answer.
template <class Read>
auto guarded_read(Read read) -> decltype(read()) {
  // Catches the allocation failure alone; other exceptions pass through. The text buffer reports
  // its own lack through `lacks_memory`, so `text_of_rows` tests for that separately and answers
  // with the same message.
  try {
    return read();
  } catch (const std::bad_alloc&) {
    return fail(no_memory_for_answer());
  }
}

std::string column_name(sqlite3_stmt* stmt, int index) {
  const char* name = sqlite3_column_name(stmt, index);
  return name != nullptr ? name : "";
}

// One member of a row object as the text writer lays it out: the key already written
// as `"name":`, and the column that holds its value.
struct RowMember {
  std::string name;
  std::string key_text;
  int column = 0;
};

// The members of every row in the order a row object keeps them: ascending byte order
// of the names, a name given twice taking its last column, as assigning into the
// object would.
std::vector<RowMember> row_members(sqlite3_stmt* stmt) {
  // For `SELECT b, a, b` the columns are b at 0, a at 1 and b at 2. Sorting gives a1, b0, b2, and
  // merging leaves a from column 1 and b from column 2, the same result as assigning the three in
  // turn to a sorted object.
  std::vector<RowMember> members;
  const int count = sqlite3_column_count(stmt);
  for (int i = 0; i < count; ++i) members.push_back(RowMember{column_name(stmt, i), {}, i});
  // The sort has to be stable: equal names must stay in column order for the merge below to end on
  // the last one.
  std::stable_sort(members.begin(), members.end(),
                   [](const RowMember& a, const RowMember& b) { return a.name < b.name; });
  std::vector<RowMember> unique;
  for (auto& member : members) {
    if (!unique.empty() && unique.back().name == member.name) {
      unique.back().column = member.column;
      continue;
    }
    // The key is escaped and joined with its colon once per query, so writing a row just appends
    // it.
    json::append_string(member.key_text, member.name);
    member.key_text.push_back(':');
    unique.push_back(std::move(member));
  }
  return unique;
}

// The columns a row check looks at, by name, with their positions.
std::vector<std::pair<std::string_view, int>> checked_columns(const std::vector<RowMember>& members,
                                                              const RowCheck& check) {
  // A checked name that the result does not contain gives no entry, so the check sees that member
  // as absent, as it would in a full row object.
  std::vector<std::pair<std::string_view, int>> out;
  for (const std::string_view name : check.checked) {
    for (const auto& member : members) {
      if (member.name == name) out.emplace_back(name, member.column);
    }
  }
  return out;
}

}  // namespace

namespace {

// Steps through the whole result, writing each accepted row as it comes. Three outcomes compete,
// in this order: a row that cannot be read or held in memory, then the first refusal of the check,
// then the finished text.
Result<LongText> text_of_rows(sqlite::Connection& db, std::string_view sql, const std::vector<sqlite::Value>& params,
                              RowsShape shape, const RowCheck* check) {
  auto prepared = prepare_query(db, sql, params);
  if (!prepared) return fail(prepared.error());
  sqlite3_stmt* stmt = prepared->get();
  // The names are taken once the statement has run: SQLite prepares a statement
  // again inside its first step when another connection changed the schema since,
  // and the names (even the number of columns) are then those of the new schema.
  std::vector<RowMember> members;
  std::vector<std::pair<std::string_view, int>> checked;
  LongText out;
  if (shape == RowsShape::List) out.push_back('[');
  std::optional<std::string> refused;
  std::size_t rows = 0;
  // The flag is cleared in the loop header, so the `continue` branches below clear it as well and
  // the names are taken once.
  for (bool first_row = true;; first_row = false) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(std::string(kRowsUnread) + db.last_error());
    if (first_row) {
      members = row_members(stmt);
      if (check != nullptr) checked = checked_columns(members, *check);
    }
    // After a refused row the rest is still read: a row that cannot be read is the
    // answer before any refusal.
    if (refused) continue;
    // Builds a small object from the checked columns alone; the full row goes into the text
    // without becoming a JSON value.
    if (check != nullptr) {
      Json row = Json::object();
      for (const auto& [name, column] : checked) row[std::string(name)] = column_to_json(stmt, column);
      if (auto valid = check->check(row); !valid) {
        // The refusal is remembered, not returned. If row 2 is refused and row 5 cannot be read,
        // the answer is the read error of row 5, just as when all rows are read first and
        // validated afterwards.
        refused = std::move(valid).error();
        continue;
      }
    }
    // Later rows are not written in this shape, but they are still stepped and checked, so a bad
    // one fails the read here too.
    if (shape == RowsShape::First && rows > 0) continue;
    // Counts the rows written, so the comma goes before the second and each later one.
    if (rows++ > 0) out.push_back(',');
    out.push_back('{');
    bool first = true;
    for (const auto& member : members) {
      if (!first) out.push_back(',');
      first = false;
      out += member.key_text;
      append_column(out, stmt, member.column);
    }
    out.push_back('}');
    // The rest is not read: a row the answer has no room for is a row that cannot be
    // read, which comes before any later refusal.
    if (out.lacks_memory()) return fail(no_memory_for_answer());
  }
  // Whatever text was written before the refused row is dropped with the buffer; no partial answer
  // leaves this function.
  if (refused) return fail(std::move(*refused));
  if (shape == RowsShape::List) {
    out.push_back(']');
  } else if (rows == 0) {
    // No row in the `First` shape gives null; in the `List` shape the two brackets already make
    // `[]`.
    out.append("null");
  }
  // The closing bracket or the null may be the very append that found no room, so the buffer is
  // tested once more after the loop.
  if (out.lacks_memory()) return fail(no_memory_for_answer());
  return out;
}

// The value form of the loop above, without a check or a shape. An empty result is an empty
// vector, and an error part-way discards the rows already built.
Result<std::vector<Json>> values_of_rows(sqlite::Connection& db, std::string_view sql,
                                         const std::vector<sqlite::Value>& params) {
  auto prepared = prepare_query(db, sql, params);
  if (!prepared) return fail(prepared.error());
  sqlite3_stmt* raw = prepared->get();
  // Names taken after the first step, as above.
  std::vector<std::string> names;
  std::vector<Json> rows;
  while (true) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(std::string(kRowsUnread) + db.last_error());
    // True for the first row alone, since each pass ends by storing a row; the names are then
    // reused for the rest.
    if (rows.empty()) {
      const int column_count = sqlite3_column_count(raw);
      names.reserve(static_cast<std::size_t>(column_count));
      for (int i = 0; i < column_count; ++i) names.push_back(column_name(raw, i));
    }
    Json row = Json::object();
    // Assigning by name lets a repeated column name end with its last value, the rule
    // `row_members` reproduces for the text form.
    for (std::size_t i = 0; i < names.size(); ++i) row[names[i]] = column_to_json(raw, static_cast<int>(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// The check may be null for no validation. It is used by pointer during the call and not kept, so
// a local object of the caller is enough.
Result<LongText> query_records_text(sqlite::Connection& db, std::string_view sql,
                                    const std::vector<sqlite::Value>& params, RowsShape shape,
                                    const RowCheck* check) {
  return guarded_read([&] { return text_of_rows(db, sql, params, shape, check); });
}

Result<std::vector<Json>> query_records(sqlite::Connection& db, std::string_view sql,
                                        const std::vector<sqlite::Value>& params) {
  return guarded_read([&] { return values_of_rows(db, sql, params); });
}

// Null covers three cases: the record is no object, the key is absent, or its value is not a
// string. Otherwise the pointer leads into the record itself and holds as long as that member is
// neither changed nor removed.
const std::string* text_member(const Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The two output lists run in parallel, in whitelist order whatever the record's key order. For
// the whitelist id, title, status and a record with status, title and an unlisted key, the columns
// are title and status, and the unlisted key is dropped without an error.
ColumnValues present_columns(const Columns& whitelist, const Json& record, bool include_id) {
  ColumnValues out;
  for (const std::string_view column : whitelist) {
    if (!include_id && column == "id") continue;
    const auto it = record.find(column);
    // An absent key leaves its column out of the statement, while a key holding null is kept and
    // binds NULL. Callers can thus tell "do not touch" from "clear".
    if (it == record.end()) continue;
    out.columns.push_back(column);
    out.values.push_back(json_to_sqlite_value(*it));
  }
  return out;
}

// `tasks` with id and title gives `INSERT INTO tasks (id, title) VALUES (?, ?)`. The values must
// be bound in the order of `columns`. Names go into the SQL unquoted, so the table and columns
// have to come from the whitelist, and at least one column is needed for the statement to be
// valid.
std::string insert_statement(std::string_view table, const std::vector<std::string_view>& columns) {
  std::string names;
  std::string placeholders;
  for (const std::string_view column : columns) {
    if (!names.empty()) {
      names += ", ";
      placeholders += ", ";
    }
    names += column;
    placeholders += "?";
  }
  return "INSERT INTO " + std::string(table) + " (" + names + ") VALUES (" + placeholders + ")";
}

}  // namespace tarvend::store::records
