#pragma once
// The body of the bridge command: one connection per call, then the action. The
// actions here work on operations that already exist (listing, discovering and
// cancelling them) or report the legacy recoveries; every durable change goes through
// the foundation's compare-and-set.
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

}  // namespace tarvend::switch_bridge
