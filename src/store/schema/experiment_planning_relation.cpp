#include "store/schema/experiment_planning_relation.hpp"

#include <sqlite3.h>

namespace tarvend::store::schema::experiment_planning_relation {
namespace {
sqlite::Error not_yet() { return sqlite::Error{SQLITE_ERROR, "experiment planning relation is not built yet"}; }
}  // namespace
std::string normalized(std::string_view sql) { return std::string(sql); }
sqlite::Result<void> validate_shape(sqlite::Connection&, bool) { return std::unexpected(not_yet()); }
sqlite::Result<void> validate_target(sqlite::Connection&) { return std::unexpected(not_yet()); }
sqlite::Result<void> apply(sqlite::Connection&) { return std::unexpected(not_yet()); }
sqlite::Result<void> integrity(sqlite::Connection&) { return std::unexpected(not_yet()); }
sqlite::Result<void> preflight(sqlite::Connection&) { return std::unexpected(not_yet()); }
SchemaResult<void> step_v59(sqlite::Connection& db) {
  return run_schema_stage("v59-fresh-relation-contract", 59, "experiments", apply(db));
}
}  // namespace tarvend::store::schema::experiment_planning_relation
