/*
 * Keeps the two sets of operation ids that limit each prepared operation to one clean-up.
 * Beginning an operation makes it eligible, taking the clean-up uses that up, and each method does
 * its test and change under one hold of the lock, so two callers cannot both win.
 */
#include "switch_bridge/target_cleanup_state.hpp"

namespace tarvend::switch_bridge {

Result<void> TargetCleanupProcessState::record_begun(std::string_view operation_id) {
  return sets_.locked_result(kTargetCleanupPoisoned, [&](TargetCleanupSets& sets) -> Result<void> {
    sets.begun_operations.emplace(operation_id);
    if (const auto it = sets.cleanup_attempted_operations.find(operation_id);
        it != sets.cleanup_attempted_operations.end()) {
      sets.cleanup_attempted_operations.erase(it);
    }
    return {};
  });
}

Result<bool> TargetCleanupProcessState::take_cleanup(std::string_view operation_id, bool waits_for_activation) {
  return sets_.locked_result(kTargetCleanupPoisoned, [&](TargetCleanupSets& sets) -> Result<bool> {
    // A refusal spends nothing: an operation asked for too early can still be taken once it waits
    // for activation.
    if (!waits_for_activation || !sets.begun_operations.contains(operation_id) ||
        sets.cleanup_attempted_operations.contains(operation_id)) {
      return false;
    }
    sets.cleanup_attempted_operations.emplace(operation_id);
    return true;
  });
}

Result<TargetCleanupSets> TargetCleanupProcessState::sets() {
  return sets_.locked_result(kTargetCleanupPoisoned, [](TargetCleanupSets& sets) -> Result<TargetCleanupSets> {
    return sets;
  });
}

TargetCleanupProcessState& target_cleanup_process_state() {
  // Never deleted, so it stays usable while other statics are being destroyed at exit.
  static TargetCleanupProcessState* state = new TargetCleanupProcessState();
  return *state;
}

}  // namespace tarvend::switch_bridge
