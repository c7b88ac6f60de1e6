#pragma once
// Command adapters of the managed-file layer.
#include "shell/core/registry.hpp"

namespace tarvend::files {

shell::Reply read_explicit_manuscript_file_command(shell::Invocation& invocation);
shell::Reply save_explicit_manuscript_file_atomic_command(shell::Invocation& invocation);

}  // namespace tarvend::files
