// Every command name the page may call, registered once, with the adapter that
// serves it and where it runs.
#include "shell/commands.hpp"

namespace tarvend::shell {

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {"app_health", RunMode::AtOnce, &app_health},
  };
  return table;
}

}  // namespace tarvend::shell
