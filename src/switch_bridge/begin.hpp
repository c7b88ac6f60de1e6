#pragma once
// The begin of a switch: the begin input is checked alone, then against the file
// references and both files on disk, then against the owner's binding, lifecycle and
// protected state; the immutable envelope and the user's confirmation evidence are
// built from what was checked, and the operation is prepared (one new row in phase
// prepared) behind a final re-read of everything it depends on. Nothing on disk and
// no owner data change here.
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "formal_switch/identities.hpp"
#include "store/sqlite.hpp"
#include "switch_bridge/request.hpp"
#include "switch_bridge/target_cleanup_state.hpp"

namespace tarvend::switch_bridge {

// After a begin prepared its operation, before the drive starts.
inline constexpr std::string_view kFaultAfterPrepare = "switch_bridge.prepare.after";

// The logical identities of a switch's sessions: owner type, owner id and channel
// joined by ":", then ":current:" and the old current file reference, ":independent:"
// and the target, or ":current" for the activation.
struct SwitchSessionIdentities {
  std::string current;
  std::string target;
  std::string activation;
};
SwitchSessionIdentities session_identities(const ReferenceOwnerBeginInput& input);

// The prepared operation; the id is then recorded in `cleanup` as begun by this process.
Result<formal_switch::FormalSwitchPreparedOperationV1> build_and_prepare(
    store::sqlite::Connection& db, const ReferenceOwnerBeginInput& input,
    TargetCleanupProcessState& cleanup = target_cleanup_process_state());

}  // namespace tarvend::switch_bridge
