/*
 * Reads the bridge request from a command invocation, runs the switch bridge on it and turns the
 * outcome into the command's reply.
 */
#include "switch_bridge/commands.hpp"

#include <nlohmann/json.hpp>

#include "switch_bridge/actions.hpp"
#include "switch_bridge/request.hpp"

namespace tarvend::switch_bridge {

namespace {
constexpr std::string_view kRequestArgument = "request";
}  // namespace

app::Reply reference_owner_formal_switch_bridge_command(app::Invocation& invocation) {
  TARVEND_ARG(request,
              invocation.record<ReferenceOwnerFormalSwitchBridgeRequest>(kRequestArgument, read_bridge_request));
  auto result = reference_owner_formal_switch_bridge(invocation.app(), request);
  // The error is moved out because the result is not used again.
  if (!result) return app::reject_text(std::move(result.error()));
  return app::ok(result_json(*result));
}

}  // namespace tarvend::switch_bridge
