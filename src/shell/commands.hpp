#pragma once
#include "app/registry.hpp"

namespace tarvend::shell {
using namespace ::tarvend::app;

// The one table of every registered command.
const std::vector<CommandEntry>& command_table();

Reply app_health(Invocation& invocation);

}  // namespace tarvend::shell
