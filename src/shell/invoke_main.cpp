// tarvend-invoke: the real start-up without a window; requests as JSON lines.
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "common/fault_point.hpp"
#include "platform/headless_shell.hpp"
#include "platform/heap_policy.hpp"
#include "shell/startup.hpp"

int main() {
  tarvend::platform::keep_freed_memory_for_reuse();
  std::ios::sync_with_stdio(false);
  // A request line can carry a whole manuscript (a megabyte): it is read from the
  // pipe in large blocks, not a few kilobytes at a time. Set before the first read.
  static char input_buffer[1 << 20];
  std::cin.rdbuf()->pubsetbuf(input_buffer, sizeof input_buffer);
  // A reader that stops reading must not end the program half-way through its exit:
  // the exit hooks still run, and what cannot be written is dropped.
  std::signal(SIGPIPE, SIG_IGN);
  // Tests arm fault points in this process through TARVEND_FAULT_POINTS; the desktop
  // program never reads it.
  if (auto error = tarvend::fault::arm_from_environment()) {
    std::cerr << *error << '\n';
    return 2;
  }
  // Test seams: in-memory key-chain slots and a loopback provider endpoint; the
  // desktop program never reads them.
  auto seams = tarvend::shell::test_seams_from_environment();
  if (!seams) {
    std::cerr << seams.error() << '\n';
    return 2;
  }
  // Standard output is the shell's alone, written line by line on its descriptor;
  // nothing in this program writes to std::cout.
  tarvend::platform::HeadlessShell shell(std::cin, STDOUT_FILENO, tarvend::shell::kIdentifier);
  return tarvend::shell::run(shell, *seams);
}
