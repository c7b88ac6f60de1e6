#pragma once
// Command adapters of the managed-file layer.
#include "app/registry.hpp"

namespace tarvend::files {

app::Reply read_explicit_manuscript_file_command(app::Invocation& invocation);
app::Reply save_explicit_manuscript_file_atomic_command(app::Invocation& invocation);

}  // namespace tarvend::files
