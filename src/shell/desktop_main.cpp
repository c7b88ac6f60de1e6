// tarvend: the desktop program, one window showing the embedded front end.
#include "platform/assets.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/heap_policy.hpp"
#include "platform/process.hpp"
#include "shell/startup.hpp"

// In builds with the address sanitizer: the font and script engines keep caches
// they never free. Their allocations are not ours; the leak check stays on for ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n";
}

int main() {
  // Before the toolkit starts its threads.
  tarvend::platform::keep_freed_memory_for_reuse();
  tarvend::platform::keep_exit_statuses_of_started_programs();
  tarvend::platform::raise_open_files_limit();
  tarvend::platform::GtkShell shell(tarvend::shell::kIdentifier, tarvend::platform::embedded_asset_table());
  return tarvend::shell::run(shell);
}
