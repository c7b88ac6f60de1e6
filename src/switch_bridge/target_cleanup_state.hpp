#pragma once
// What this process remembers for the clean-up of switch targets: the operations its
// begin action prepared, and those whose clean-up it has started. Never stored: a new
// process starts with both sets empty, so an operation begun by an earlier process is
// never cleaned. One mutex guards both sets; it is held only for the set operations,
// never across a file or database access, and a failure while it is held makes the
// state unusable for the rest of the process.
#include <set>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "files/authority_state.hpp"

namespace tarvend::switch_bridge {

// Fault point inside the state's lock: a Fail there poisons the state for good.
inline constexpr std::string_view kFaultTargetCleanupLocked = "switch_bridge.target_cleanup.locked";

inline constexpr std::string_view kTargetCleanupPoisoned = "FORMAL_SWITCH_TARGET_CLEANUP_PROCESS_STATE_POISONED";

struct TargetCleanupSets {
  std::set<std::string, std::less<>> begun_operations;
  std::set<std::string, std::less<>> cleanup_attempted_operations;
};

class TargetCleanupProcessState {
 public:
  TargetCleanupProcessState() : sets_(kFaultTargetCleanupLocked) {}

  // An operation this process's begin has prepared: begun, and not yet cleaned up
  // (a new preparation of the same id makes its one clean-up available again).
  Result<void> record_begun(std::string_view operation_id);

  // Uses up the operation's one clean-up in this process: true when it was begun here,
  // not yet cleaned up, and `waits_for_activation`; the operation is then marked as
  // attempted. Not eligible leaves both sets as they were.
  Result<bool> take_cleanup(std::string_view operation_id, bool waits_for_activation);

  // A copy of both sets, for inspection.
  Result<TargetCleanupSets> sets();

 private:
  files::PoisoningLock<TargetCleanupSets> sets_;
};

// The process-wide state, made empty on first use.
TargetCleanupProcessState& target_cleanup_process_state();

}  // namespace tarvend::switch_bridge
