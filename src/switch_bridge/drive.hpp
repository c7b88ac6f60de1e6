#pragma once
// The drive of one switch: from wherever its operation stands, one coordinator step
// per pass, each pass re-reading the operation, until the front end has to activate
// the switched manuscript, the switch is already resolved, or it cannot go on and is
// contained or blocked. It writes no phase itself; every change goes through the
// recovery coordinator's compare-and-set.
#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "formal_switch/execution.hpp"
#include "formal_switch/operation_store.hpp"
#include "store/sqlite.hpp"
#include "switch_bridge/readers.hpp"
#include "switch_bridge/request.hpp"

namespace tarvend::switch_bridge {

// New switches wait until every older experiment and run switch recovery is settled:
// "LEGACY_UNRESOLVED_REFERENCE_RECOVERY_NOT_DRAINED" otherwise.
Result<void> require_legacy_drained(store::sqlite::Connection& db);

// The most steps one drive takes; the ordinary path takes three.
inline constexpr int kDriveStepBudget = 10;

// `occurred_at` goes into the success entry; `occurred_at_ms` is the time of every
// phase change of this drive.
Result<ReferenceOwnerFormalSwitchBridgeResult> drive_to_activation(store::sqlite::Connection& db,
                                                                   std::string_view operation_id,
                                                                   std::string_view occurred_at,
                                                                   std::int64_t occurred_at_ms);

// "activationRequired" from the operation's verified finalization; fails unless the
// database step is exactly committed.
Result<ActivationRequiredResult> activation_result(store::sqlite::Connection& db,
                                                   const formal_switch::VerifiedFormalSwitchOperation& operation);

// "resolved" from the envelope alone.
ResolvedResult resolved_result(const formal_switch::VerifiedFormalSwitchOperation& operation);

enum class ContainmentMode { Contain, Block };

// Ends the operation's continuation: contained (continuation blocked) or blocked
// (manual adjudication). From the database step a containment records the database
// outcome as unknown, and from a completed settlement it is a block: the state matrix
// allows no other way to park an operation there.
Result<void> contain_or_block(store::sqlite::Connection& db, const formal_switch::VerifiedFormalSwitchOperation& operation,
                              ContainmentMode mode, std::int64_t now_ms);

formal_switch::ResolvedOldCurrentFileV1 resolved_old_current(const FileRefFacts& facts);

}  // namespace tarvend::switch_bridge
