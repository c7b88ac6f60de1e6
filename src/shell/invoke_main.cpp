// tarvend-invoke: the real start-up without a window; requests as JSON lines.
#include <iostream>

#include "platform/headless_shell.hpp"
#include "shell/startup.hpp"

int main() {
  std::ios::sync_with_stdio(false);
  tarvend::platform::HeadlessShell shell(std::cin, std::cout, tarvend::shell::kIdentifier);
  return tarvend::shell::run(shell);
}
