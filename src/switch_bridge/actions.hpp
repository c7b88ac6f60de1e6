#pragma once
// The body of the bridge command: one connection per call, then the action. Begin
// and continue drive a switch (begin.hpp, drive.hpp); the actions here resolve its
// activation, list, discover and cancel operations, or report the legacy recoveries.
// Every durable change goes through the foundation's compare-and-set and coordinators.
#include "app/app.hpp"
#include "common/error.hpp"
#include "store/sqlite.hpp"
#include "switch_bridge/request.hpp"

namespace tarvend::switch_bridge {

// Opens the call's connection, dispatches the action and drops the connection.
Result<ReferenceOwnerFormalSwitchBridgeResult> reference_owner_formal_switch_bridge(
    app::AppHandle& app, const ReferenceOwnerFormalSwitchBridgeRequest& request);

// The dispatch on a connection the caller opened.
Result<ReferenceOwnerFormalSwitchBridgeResult> dispatch_bridge_request(
    store::sqlite::Connection& db, const ReferenceOwnerFormalSwitchBridgeRequest& request);

Result<LegacyDrainResult> inspect_legacy_drain(store::sqlite::Connection& db);
Result<RecoveriesResult> list_recoveries(store::sqlite::Connection& db, const ListRecoveriesRequest& request);
Result<RecoveriesResult> discover_recoveries(store::sqlite::Connection& db);
Result<CanceledResult> cancel_prepared(store::sqlite::Connection& db, const CancelPreparedRequest& request);
// Prepares the switch, then drives it to its activation.
Result<ReferenceOwnerFormalSwitchBridgeResult> begin_switch(store::sqlite::Connection& db, const BeginRequest& request);
// Drives an existing switch on from wherever it stands.
Result<ReferenceOwnerFormalSwitchBridgeResult> continue_switch(store::sqlite::Connection& db,
                                                               const ContinueRequest& request);
// Converges the front end's report of the activated target and resolves the switch.
Result<ResolvedResult> resolve_activation(store::sqlite::Connection& db, const ResolveActivationRequest& request);

}  // namespace tarvend::switch_bridge
