#include "shell/commands.hpp"

#include <nlohmann/json.hpp>

namespace tarvend::shell {

Reply app_health(Invocation&) { return ok("Tarvend is running"); }

}  // namespace tarvend::shell
