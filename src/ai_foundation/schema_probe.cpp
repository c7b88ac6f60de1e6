/*
 * Turns store reads into the plain results that the shape probes work with, reducing each store
 * error to its message.
 */
#include "ai_foundation/schema_probe.hpp"

#include "store/schema/probes.hpp"

namespace tarvend::ai_foundation {

Result<bool> counts_match(store::sqlite::Connection& db, std::span<const CountProbe> probes) {
  bool all = true;
  for (const auto& probe : probes) {
    auto count = store::sqlite::query_int(db, probe.sql);
    if (!count) return fail(count.error().message);
    // A mismatch does not end the loop, so a store error in a later query is still reported.
    all = all && *count == probe.expected;
  }
  return all;
}

Result<std::string> stored_table_sql(store::sqlite::Connection& db, std::string_view table) {
  auto sql = store::schema::table_sql(db, table);
  if (!sql) return fail(sql.error().message);
  return sql->value_or(std::string());
}

}  // namespace tarvend::ai_foundation
