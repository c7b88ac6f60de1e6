#pragma once
// The planning repository's tables (schema version 60): one record table per planning
// collection, the envelope metadata singleton and the import completion singleton;
// the shape check run at every start and before every planning read; and the rebuild
// that moves the task relations of research outputs and output gaps from `tasks` to
// `planning_tasks` when the planning data is imported. All three work on the caller's
// connection and transaction; none begins or commits anything.
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::planning {

// The statement that creates record table `table`.
std::string record_table_sql(std::string_view table);

// The two singletons and the row 60, run as one batch after the record tables.
inline constexpr std::string_view kSingletonsSql =
    "CREATE TABLE planning_repository(id INTEGER PRIMARY KEY CHECK(id=1), envelope_metadata TEXT NOT NULL "
    "CHECK(json_valid(envelope_metadata)));"
    "CREATE TABLE planning_import_completion(id INTEGER PRIMARY KEY CHECK(id=1), record_json TEXT NOT NULL "
    "CHECK(json_valid(record_json)));"
    "INSERT INTO schema_migrations(version,name) VALUES(60,'planning_sqlite_canonical_authority');";

inline constexpr std::string_view kRelationUnsupported = "PLANNING_RELATION_SCHEMA_UNSUPPORTED";

// Creates the fourteen tables and writes the row 60; the text of the first failing
// statement's error. The task relations of `outputs` and `output_gaps` stay on `tasks`.
Result<void> install_schema(store::sqlite::Connection& db);

// The shape check: version 60 or 61, exactly one row 60, the record tables and the
// singletons with their columns, and the two task relations on `planning_tasks` once
// imported, on `tasks` before. Fails with the database's text, "Query is not
// read-only" for a wrong value, or "Query returned no rows" for a relation without a
// foreign key. Reads only.
Result<void> validate_schema(store::sqlite::Connection& db);

// Rebuilds `outputs` and `output_gaps` with their task relations on `planning_tasks`,
// keeping every row (the feedback cards of output gaps included), index and trigger,
// then proves integrity. Fails with "PLANNING_RELATION_SCHEMA_UNSUPPORTED" or
// "PLANNING_SQLITE: " and the database's text; the caller's transaction rolls back.
Result<void> rewire_relations(store::sqlite::Connection& db);

}  // namespace tarvend::planning
