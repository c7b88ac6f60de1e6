#pragma once
// The older experiment and run switch recoveries must be drained (every row resolved
// or cancelled safely) before migration 53 runs and before a new switch begins.
#include <cstdint>

#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::formal_switch {

struct LegacyRecoveryDrainSnapshot {
  std::int64_t experiment_unresolved = 0;
  std::int64_t experiment_unknown = 0;
  std::int64_t run_unresolved = 0;
  std::int64_t run_unknown = 0;

  bool drained() const {
    return experiment_unresolved == 0 && experiment_unknown == 0 && run_unresolved == 0 && run_unknown == 0;
  }
};

// Four counts; a failing query gives its prefix followed by the store's error text.
Result<LegacyRecoveryDrainSnapshot> read_old_recovery_drain_snapshot(store::sqlite::Connection& db);

}  // namespace tarvend::formal_switch
