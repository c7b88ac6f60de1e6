#pragma once
// Version 59 of the ladder: `experiments` is rebuilt without its foreign key to
// `tasks` (the planning tables of version 60 carry task relations instead), plus the
// checks that admit a version-58 file and prove the version-59 shape at every start.
// Every function returns the SQLite error or the invalid-query error of a wrong shape;
// the engine labels it with the stage of the path that called it.
#include <string>
#include <string_view>

#include "store/schema/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::store::schema::experiment_planning_relation {

inline constexpr std::string_view kCopyTable = "experiments_mv15_d4_relation";

// Text for shape comparison: outside single quotes, white space, double quotes and
// semicolons are dropped and A-Z lower-cased; inside quotes everything is kept.
std::string normalized(std::string_view sql);

// `experiments` has the six-field statement (without the task foreign key when
// `without_task_foreign_key`), and both `experiments` and `experiment_runs` have
// nullable TEXT `route_id` and `task_id` without a default.
sqlite::Result<void> validate_shape(sqlite::Connection& db, bool without_task_foreign_key);
// The version-59 shape and exactly one `schema_migrations` row 59.
sqlite::Result<void> validate_target(sqlite::Connection& db);
// Rebuilds `experiments` on the caller's open transaction; opens no savepoint and
// rolls nothing back (the caller does).
sqlite::Result<void> apply(sqlite::Connection& db);
// quick_check is "ok" and foreign_key_check finds nothing.
sqlite::Result<void> integrity(sqlite::Connection& db);
// Admission of a version-58 file: six-field shape with the task key, integrity, and no
// experiment or run that names a route or a task.
sqlite::Result<void> preflight(sqlite::Connection& db);

// Ladder step 59 of the fresh path: apply labelled "v59-fresh-relation-contract",
// version 59, table experiments.
SchemaResult<void> step_v59(sqlite::Connection& db);

}  // namespace tarvend::store::schema::experiment_planning_relation
