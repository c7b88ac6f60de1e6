// Every command name the page may call, registered once, with the adapter that
// serves it and where it runs.
#include "shell/commands.hpp"
#include "files/commands.hpp"

namespace tarvend::shell {

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {"app_health", RunMode::AtOnce, &app_health},
      {"read_explicit_manuscript_file", RunMode::AtOnce, &files::read_explicit_manuscript_file_command},
      {"save_explicit_manuscript_file_atomic", RunMode::AtOnce, &files::save_explicit_manuscript_file_atomic_command},
  };
  return table;
}

}  // namespace tarvend::shell
