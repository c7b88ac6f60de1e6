/*
 * Answers the app_health command with a fixed reply, ignoring its invocation.
 */
#include "shell/commands.hpp"

#include <nlohmann/json.hpp>

namespace tarvend::shell {
using namespace ::tarvend::app;

Reply app_health(Invocation&) { return ok("Tarvend is running"); }

}  // namespace tarvend::shell
