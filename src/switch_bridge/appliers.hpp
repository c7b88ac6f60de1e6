#pragma once
// The per-owner side of a switch: for each owner kind, the applier through which the
// coordinators read the owner's protected state and lifecycle and write its owned
// fields. Appliers are stateless values shared by the whole process.
#include "common/error.hpp"
#include "formal_switch/execution.hpp"
#include "switch_bridge/request.hpp"

namespace tarvend::switch_bridge {

// The applier of an owner kind. A kind whose applier is not there yet is refused with
// "FORMAL_SWITCH_OWNER_APPLIER_NOT_AVAILABLE:" and the kind's text, before anything
// of the owner is read or written.
Result<const formal_switch::FormalSwitchOwnerApplierV1*> applier(ReferenceOwnerKind kind);

// The appliers of experiments and experiment runs: six summary columns of one row.
const formal_switch::FormalSwitchOwnerApplierV1& experiment_applier();
const formal_switch::FormalSwitchOwnerApplierV1& experiment_run_applier();

}  // namespace tarvend::switch_bridge
