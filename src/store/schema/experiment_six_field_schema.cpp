/*
 * Defines the six-field `experiments` table and converts the older layout to it. One column list
 * produces both the CREATE statement and the copy from the old table, so the two stay in step; the
 * same generator supplies the text that the version-59 shape check compares against, and a change
 * to the list therefore affects both versions. step_v52 labels the result of
 * apply_schema_migration, which opens a savepoint, does nothing more if the new column is already
 * there, and otherwise runs rebuild. validate_current_schema then checks by column name that the
 * new layout is present and the old one gone.
 */
#include "store/schema/experiment_six_field_schema.hpp"

#include <sqlite3.h>

#include <array>
#include <vector>

#include "store/schema/table_rebuild.hpp"

namespace tarvend::store::schema {
// SQLite did not report this error: the code and the fixed message are set here to mark a shape
// that the checks reject.
sqlite::Error invalid_query_error() { return sqlite::Error{SQLITE_MISUSE, std::string(kInvalidQueryMessage)}; }
}  // namespace tarvend::store::schema

namespace tarvend::store::schema::experiment_six_field_schema {

using sqlite::Connection;

namespace {

struct ColumnDefinition {
  std::string_view name;
  // Everything that follows the name in the CREATE statement, including defaults and CHECK
  // clauses.
  std::string_view definition;
};

// The 43 columns in table order. The copy in version 52 selects every column by this
// name from the older table, except the three listed in `older_source`.
constexpr std::array<ColumnDefinition, 43> kColumns{{
    {"id", "TEXT PRIMARY KEY"},
    {"project_id", "TEXT NOT NULL"},
    {"route_id", "TEXT"},
    {"task_id", "TEXT"},
    {"title", "TEXT"},
    {"purpose_and_question", "TEXT"},
    {"condition_summary", "TEXT"},
    {"method_summary", "TEXT"},
    {"conclusion_and_next_steps", "TEXT"},
    {"other", "TEXT"},
    {"status", "TEXT"},
    {"rating", "TEXT"},
    {"tags", "TEXT NOT NULL DEFAULT '[]'"},
    {"usable_for_paper", "INTEGER NOT NULL DEFAULT 0"},
    {"usable_for_report", "INTEGER NOT NULL DEFAULT 0"},
    {"usable_for_patent", "INTEGER NOT NULL DEFAULT 0"},
    {"schema_version", "INTEGER NOT NULL DEFAULT 2"},
    {"source", "TEXT NOT NULL DEFAULT 'user'"},
    {"condition_items", "TEXT NOT NULL DEFAULT '[]'"},
    {"method_steps", "TEXT NOT NULL DEFAULT '[]'"},
    {"variables", "TEXT NOT NULL DEFAULT '[]'"},
    {"materials", "TEXT NOT NULL DEFAULT '[]'"},
    {"custom_fields", "TEXT NOT NULL DEFAULT '[]'"},
    {"legacy", "TEXT"},
    {"migrated_from_legacy", "INTEGER"},
    {"experiment_name", "TEXT NOT NULL"},
    {"machine_object", "TEXT NOT NULL"},
    {"fault_type", "TEXT NOT NULL"},
    {"speed", "REAL"},
    {"load", "REAL"},
    {"sensor_config", "TEXT NOT NULL"},
    {"data_path", "TEXT NOT NULL"},
    {"sampling_rate", "REAL"},
    {"duration", "REAL"},
    {"result_summary", "TEXT NOT NULL"},
    {"problem_notes", "TEXT"},
    {"next_action", "TEXT"},
    {"created_local_date",
     "TEXT NOT NULL CHECK ( length(created_local_date) = 10 AND created_local_date GLOB "
     "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' AND date(created_local_date) = created_local_date )"},
    {"created_local_time",
     "TEXT NOT NULL CHECK ( length(created_local_time) = 4 AND created_local_time GLOB '[0-9][0-9][0-9][0-9]' "
     "AND CAST(substr(created_local_time, 1, 2) AS INTEGER) BETWEEN 0 AND 23 AND "
     "CAST(substr(created_local_time, 3, 2) AS INTEGER) BETWEEN 0 AND 59 )"},
    {"created_at", "TEXT NOT NULL"},
    {"updated_at", "TEXT NOT NULL"},
    {"deleted_at", "TEXT"},
    {"workspace_title_identity", "TEXT NOT NULL CHECK (length(trim(workspace_title_identity)) > 0)"},
}};

// This is a table constraint, so SQL requires it after the last column.
constexpr std::string_view kTaskForeignKey = "FOREIGN KEY (task_id) REFERENCES tasks(id)";

// The switch-recovery rows of version 52 ask for a review of every unsettled switch.
constexpr std::string_view kOutlineClearAll =
    R"([{"key":"purposeAndQuestion","action":"clear"},{"key":"conditionSummary","action":"clear"},)"
    R"({"key":"methodSummary","action":"clear"},{"key":"resultSummary","action":"clear"},)"
    R"({"key":"conclusionAndNextSteps","action":"clear"},{"key":"other","action":"clear"}])";
constexpr std::string_view kRecoveryReviewCode = "EXPERIMENT_SIX_FIELD_RECOVERY_REVIEW_REQUIRED";
constexpr std::string_view kRecoveryReviewSummary =
    "Blocked during v52 six-field schema migration; no physical manuscript was read or rewritten.";

// The result is true for NULL, for empty text and for text made only of tabs, line feeds, carriage
// returns and spaces. Other Unicode spaces are not trimmed and count as content. The coalesce
// keeps the test from yielding NULL, which would upset the CASE conditions built on it.
std::string blank_sql(std::string_view column) {
  return "trim(coalesce(" + std::string(column) + ",''),char(9,10,13,32))=''";
}

// A column that is not mapped here must exist under the same name in the older table, or the copy
// fails with an unknown column.
std::string older_source(std::string_view column) {
  if (column == "purpose_and_question") return combined_purpose_sql("purpose", "research_question", "hypothesis");
  if (column == "conclusion_and_next_steps") return "conclusion";
  if (column == "other") return "summary_other";
  return std::string(column);
}

// Names and sources grow in the same loop, so the nth source feeds the nth column and the column
// order of the older table does not matter.
std::string copy_batch() {
  std::string names;
  std::string sources;
  for (const auto& c : kColumns) {
    if (!names.empty()) {
      names += ", ";
      sources += ", ";
    }
    names += c.name;
    sources += older_source(c.name);
  }
  const std::string copy(kCopyTable);
  // The old table must be gone before the rename, because the copy takes over its name.
  return "INSERT INTO " + copy + " (" + names + ") SELECT " + sources + " FROM experiments;\n" +
         "DROP TABLE experiments;\n" + "ALTER TABLE " + copy + " RENAME TO experiments;";
}

// The new column is added and filled before the three columns it is computed from are dropped. The
// outline is overwritten in each row, settled ones included, while the blocked phase and its
// diagnostics go only to rows outside the two settled phases. The constants are placed inside
// single-quoted SQL literals, so they must not contain a single quote.
std::string recovery_conversion_batch() {
  return "ALTER TABLE experiment_manuscript_switch_recoveries ADD COLUMN before_purpose_and_question TEXT;\n"
         "UPDATE experiment_manuscript_switch_recoveries SET before_purpose_and_question = " +
         combined_purpose_sql("before_purpose", "before_research_question", "before_hypothesis") +
         ";\n"
         "ALTER TABLE experiment_manuscript_switch_recoveries DROP COLUMN before_purpose;\n"
         "ALTER TABLE experiment_manuscript_switch_recoveries DROP COLUMN before_research_question;\n"
         "ALTER TABLE experiment_manuscript_switch_recoveries DROP COLUMN before_hypothesis;\n"
         "ALTER TABLE experiment_manuscript_switch_recoveries RENAME COLUMN before_conclusion TO "
         "before_conclusion_and_next_steps;\n"
         "ALTER TABLE experiment_manuscript_switch_recoveries RENAME COLUMN before_summary_other TO before_other;\n"
         "UPDATE experiment_manuscript_switch_recoveries SET outline_replacements_json = '" +
         std::string(kOutlineClearAll) +
         "';\n"
         "UPDATE experiment_manuscript_switch_recoveries SET phase = 'blocked', last_error_code = '" +
         std::string(kRecoveryReviewCode) + "', last_diagnostic_summary = '" + std::string(kRecoveryReviewSummary) +
         "' WHERE phase NOT IN ('resolved','cancelled_safe');";
}

}  // namespace

sqlite::Result<std::vector<std::string>> experiment_index_and_trigger_sql(Connection& db) {
  return companion_statements(db, "experiments");
}

namespace {

// Steps 3 to 11 of version 52, on the open savepoint.
sqlite::Result<void> rebuild(Connection& db) {
  // apply_schema_migration has already found the new column missing. If the old one is missing
  // too, the table is of neither layout and is refused before anything is changed.
  auto has_old = has_column(db, "experiments", "purpose");
  if (!has_old) return std::unexpected(std::move(has_old).error());
  if (!*has_old) return std::unexpected(invalid_query_error());
  // The statements are collected first because DROP TABLE removes the indexes and triggers along
  // with the table.
  auto recreate = experiment_index_and_trigger_sql(db);
  if (!recreate) return std::unexpected(std::move(recreate).error());
  // DROP TABLE performs an implicit delete when foreign keys are enforced, and deferring holds
  // violations back until commit. SQLite resets the deferral at the end of the transaction, but
  // the legacy rename mode stays on until it is switched off.
  if (auto r = db.exec("PRAGMA defer_foreign_keys=ON; PRAGMA legacy_alter_table=ON;"); !r) return r;
  // The DROP clears any copy table left in the file, so that the CREATE cannot fail on an existing
  // name.
  if (auto r = db.exec("DROP TABLE IF EXISTS " + std::string(kCopyTable) + ";" + six_field_table_sql()); !r) {
    return r;
  }
  if (auto r = refuse_rebuild_losing_references(db, "experiments", RefusedReferences::Any); !r) return r;
  if (auto r = db.exec(copy_batch()); !r) return r;
  // The collected statements refer to `experiments`, so they wait until the rename is done.
  for (const auto& sql : *recreate) {
    if (auto r = db.exec(sql); !r) return r;
  }
  // When the old column is absent the conversion is skipped, since its UPDATE and DROP COLUMN
  // statements would fail.
  auto has_before_purpose = has_column(db, "experiment_manuscript_switch_recoveries", "before_purpose");
  if (!has_before_purpose) return std::unexpected(std::move(has_before_purpose).error());
  if (*has_before_purpose) {
    if (auto r = db.exec(recovery_conversion_batch()); !r) return r;
  }
  // OR IGNORE lets a database that already records version 52 pass without a uniqueness error.
  if (auto r = db.exec(
          "INSERT OR IGNORE INTO schema_migrations(version,name) VALUES (52,'experiment_six_field_schema_foundation')");
      !r) {
    return r;
  }
  // This covers the successful path; after a failure apply_schema_migration switches the mode off.
  return db.exec("PRAGMA legacy_alter_table=OFF;");
}

}  // namespace

std::string six_field_table_sql_for(std::string_view table, bool with_task_foreign_key) {
  std::string sql = "CREATE TABLE " + std::string(table) + " (\n";
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    sql += "  ";
    sql += kColumns[i].name;
    sql += ' ';
    sql += kColumns[i].definition;
    // With 43 columns, the last one (i = 42) gets a comma only when the foreign key follows it; a
    // trailing comma would be a syntax error.
    if (i + 1 < kColumns.size() || with_task_foreign_key) sql += ',';
    sql += '\n';
  }
  if (with_task_foreign_key) {
    sql += "  ";
    sql += kTaskForeignKey;
    sql += '\n';
  }
  sql += ")";
  return sql;
}

// Built once on first use, under the name of the copy table and with the task key, for rebuild to
// execute.
const std::string& six_field_table_sql() {
  static const std::string text = six_field_table_sql_for(kCopyTable, true);
  return text;
}

// Builds an SQL expression, not a value, so the arguments must be column names fit to be placed in
// SQL as they are. Three blank inputs give NULL. Otherwise each filled part gets its heading and a
// line feed, and a blank line separates it from an earlier filled part. With purpose 'A', a blank
// question and hypothesis 'C', the result is '实验目的：', 'A', an empty line, '研究假设：', 'C'. With only
// the question filled, the text starts at its heading.
std::string combined_purpose_sql(std::string_view purpose, std::string_view research_question,
                                 std::string_view hypothesis) {
  const std::string bp = blank_sql(purpose);
  const std::string bq = blank_sql(research_question);
  const std::string bh = blank_sql(hypothesis);
  // In SQL, joining NULL to a string gives NULL, so the coalesce keeps one missing part from
  // wiping out the whole text.
  const auto value = [](std::string_view c) { return "coalesce(" + std::string(c) + ",'')"; };
  return "(CASE WHEN " + bp + " AND " + bq + " AND " + bh + " THEN NULL ELSE " +
         "(CASE WHEN " + bp + " THEN '' ELSE '实验目的：' || char(10) || " + value(purpose) + " END) || " +
         "(CASE WHEN " + bq + " THEN '' ELSE (CASE WHEN " + bp + " THEN '' ELSE char(10,10) END) || '研究问题：' || " +
         "char(10) || " + value(research_question) + " END) || " +
         "(CASE WHEN " + bh + " THEN '' ELSE (CASE WHEN " + bp + " AND " + bq +
         " THEN '' ELSE char(10,10) END) || '研究假设：' || char(10) || " + value(hypothesis) + " END) END)";
}

sqlite::Result<bool> has_column(Connection& db, std::string_view table, std::string_view column) {
  auto stmt = db.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return false;
    // Column 1 of table_info is the column name; the comparison is case-sensitive.
    if (stmt->column_text(1) == column) return true;
  }
}

sqlite::Result<void> apply_schema_migration(Connection& db) {
  const std::string savepoint(kSavepoint);
  // A savepoint works inside a transaction the caller has open and also starts one when there is
  // none.
  if (auto r = db.exec("SAVEPOINT " + savepoint + ";"); !r) return r;
  auto done = has_column(db, "experiments", "purpose_and_question");
  sqlite::Result<void> result;
  if (!done) {
    result = std::unexpected(std::move(done).error());
  } else if (*done) {
    // If the release fails, control falls through to the rollback below with this error kept in
    // `result`.
    result = db.exec("RELEASE " + savepoint + ";");
    if (result) return result;
  } else {
    result = rebuild(db);
    if (result) return db.exec("RELEASE " + savepoint + ";");
  }
  (void)db.exec("ROLLBACK TO " + savepoint + "; RELEASE " + savepoint + ";");
  (void)db.exec("PRAGMA legacy_alter_table=OFF;");
  // ROLLBACK TO leaves the savepoint on the stack, which is why a RELEASE goes with it. The
  // outcome of the clean-up is ignored so that the caller sees the original error.
  return result;
}

sqlite::Result<void> validate_current_schema(Connection& db) {
  for (std::string_view column : {"purpose_and_question", "condition_summary", "method_summary", "result_summary",
                                  "conclusion_and_next_steps", "other"}) {
    auto has = has_column(db, "experiments", column);
    if (!has) return std::unexpected(std::move(has).error());
    if (!*has) return std::unexpected(invalid_query_error());
  }
  for (std::string_view column : {"purpose", "research_question", "hypothesis", "conclusion", "summary_other"}) {
    auto has = has_column(db, "experiments", column);
    if (!has) return std::unexpected(std::move(has).error());
    if (*has) return std::unexpected(invalid_query_error());
  }
  // The copy's name must not remain for any kind of schema object, as it would be a trace of an
  // unfinished rebuild.
  auto leftover = sqlite::query_value(db, "SELECT name FROM sqlite_master WHERE name=?1", {std::string(kCopyTable)});
  if (!leftover) return std::unexpected(std::move(leftover).error());
  if (leftover->has_value()) return std::unexpected(invalid_query_error());
  auto old_snapshot = has_column(db, "experiment_manuscript_switch_recoveries", "before_purpose");
  if (!old_snapshot) return std::unexpected(std::move(old_snapshot).error());
  if (*old_snapshot) return std::unexpected(invalid_query_error());
  // This check also catches a missing recoveries table, which passes the check before it because
  // has_column returns false there.
  auto new_snapshot = has_column(db, "experiment_manuscript_switch_recoveries", "before_purpose_and_question");
  if (!new_snapshot) return std::unexpected(std::move(new_snapshot).error());
  if (!*new_snapshot) return std::unexpected(invalid_query_error());
  return {};
}

SchemaResult<void> step_v52(Connection& db) {
  return run_schema_stage("experiment-six-field-schema-foundation", 52, "experiments", apply_schema_migration(db));
}

}  // namespace tarvend::store::schema::experiment_six_field_schema
