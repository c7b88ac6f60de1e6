/*
 * Counts the rows of the two older recovery tables that are still open, one number per query, and
 * stops at the first query that fails.
 */
#include "formal_switch/recovery_drain.hpp"

#include <string>

namespace tarvend::formal_switch {

Result<LegacyRecoveryDrainSnapshot> read_old_recovery_drain_snapshot(store::sqlite::Connection& db) {
  struct Query {
    const char* sql;
    std::int64_t LegacyRecoveryDrainSnapshot::*count;
    const char* prefix;
  };
  // The unknown phases also pass the NOT IN filter, so the counts overlap and must not be added
  // up: one experiment row at 'prepared' gives experiment_unresolved 1 and experiment_unknown 1.
  static constexpr Query kQueries[] = {
      {"SELECT COUNT(*) FROM experiment_manuscript_switch_recoveries WHERE phase NOT IN ('resolved','cancelled_safe')",
       &LegacyRecoveryDrainSnapshot::experiment_unresolved, "FORMAL_SWITCH_DRAIN_EXPERIMENT_READ_FAILED:"},
      {"SELECT COUNT(*) FROM experiment_manuscript_switch_recoveries WHERE phase IN "
       "('prepared','writeback_unknown','db_commit_unknown')",
       &LegacyRecoveryDrainSnapshot::experiment_unknown, "FORMAL_SWITCH_DRAIN_EXPERIMENT_UNKNOWN_READ_FAILED:"},
      {"SELECT COUNT(*) FROM experiment_run_manuscript_switch_recoveries WHERE phase NOT IN "
       "('resolved','cancelled_safe')",
       &LegacyRecoveryDrainSnapshot::run_unresolved, "FORMAL_SWITCH_DRAIN_RUN_READ_FAILED:"},
      {"SELECT COUNT(*) FROM experiment_run_manuscript_switch_recoveries WHERE phase IN "
       "('prepared','writeback_unknown','db_commit_unknown')",
       &LegacyRecoveryDrainSnapshot::run_unknown, "FORMAL_SWITCH_DRAIN_RUN_UNKNOWN_READ_FAILED:"},
  };
  LegacyRecoveryDrainSnapshot snapshot;
  for (const auto& q : kQueries) {
    auto count = store::sqlite::query_int(db, q.sql);
    if (!count) return fail(std::string(q.prefix) + count.error().message);
    // count is a pointer to member, so each table entry names the field it fills; a further query
    // needs an entry here and a field that drained() tests.
    snapshot.*q.count = *count;
  }
  return snapshot;
}

}  // namespace tarvend::formal_switch
