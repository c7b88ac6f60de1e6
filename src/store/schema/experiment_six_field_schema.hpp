#pragma once
// Version 52 of the ladder: `experiments` trades its older description columns
// (purpose, research question, hypothesis, conclusion, summary other) for six outline
// fields, and the experiment switch-recovery rows that snapshot them follow. The
// six-field CREATE text lives here once; the step, the shape checks and the version-59
// rebuild all derive from it.
#include <string>
#include <string_view>
#include <vector>

#include "store/schema/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::store::schema {

// A shape check that fails reports this error (its text is copied into start-up error
// records, so it stays exactly "Query is not read-only").
inline constexpr std::string_view kInvalidQueryMessage = "Query is not read-only";
sqlite::Error invalid_query_error();

}  // namespace tarvend::store::schema

namespace tarvend::store::schema::experiment_six_field_schema {

inline constexpr std::string_view kSavepoint = "mv12_4_a1_experiment_six_field";
inline constexpr std::string_view kCopyTable = "experiments_mv12_4_a1_six_field";

// The six-field CREATE TABLE text named after the copy table, with the foreign key to
// `tasks` (the shape of versions 52 to 58).
const std::string& six_field_table_sql();
// The same statement for table `table`; without the task foreign key (and the comma
// before it) when `with_task_foreign_key` is false (the shape from version 59 on).
std::string six_field_table_sql_for(std::string_view table, bool with_task_foreign_key);

// The SQL expression that combines three older columns into `purpose_and_question`:
// NULL when all three are blank, else the labelled blocks separated by blank lines.
std::string combined_purpose_sql(std::string_view purpose, std::string_view research_question,
                                 std::string_view hypothesis);

// The statements that recreate the indexes and triggers of `experiments`, in the
// order a rebuild executes them again.
sqlite::Result<std::vector<std::string>> experiment_index_and_trigger_sql(sqlite::Connection& db);

sqlite::Result<bool> has_column(sqlite::Connection& db, std::string_view table, std::string_view column);

// Performs version 52 inside its own savepoint; nothing or the SQLite error (the
// invalid-query error when `experiments` has neither the old nor the new shape).
sqlite::Result<void> apply_schema_migration(sqlite::Connection& db);

// The six-field check of the start-up validator; nothing or an error.
sqlite::Result<void> validate_current_schema(sqlite::Connection& db);

// Ladder step 52: apply_schema_migration labelled "experiment-six-field-schema-foundation",
// version 52, table experiments.
SchemaResult<void> step_v52(sqlite::Connection& db);

}  // namespace tarvend::store::schema::experiment_six_field_schema
