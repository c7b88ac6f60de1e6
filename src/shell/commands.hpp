#pragma once
#include "shell/core/registry.hpp"

namespace tarvend::shell {

// The one table of every registered command.
const std::vector<CommandSpec>& command_table();

Reply app_health(Invocation& invocation);

}  // namespace tarvend::shell
