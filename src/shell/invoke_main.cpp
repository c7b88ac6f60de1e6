// tarvend-invoke: the real start-up without a window; requests as JSON lines.
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "common/fault_point.hpp"
#include "platform/headless_shell.hpp"
#include "platform/heap_policy.hpp"
#include "platform/process.hpp"
#include "platform/line_input.hpp"
#include "shell/startup.hpp"

int main() {
  tarvend::platform::keep_freed_memory_for_reuse();
  tarvend::platform::keep_exit_statuses_of_started_programs();
  tarvend::platform::raise_open_files_limit();
  std::ios::sync_with_stdio(false);
  // A request line can carry a whole manuscript (a megabyte): standard input is read
  // in blocks of up to a megabyte by a reader of our own (std::cin's buffer keeps its
  // few kilobytes whatever it is offered once the stream is open).
  tarvend::platform::LineInputBuffer input_buffer(STDIN_FILENO, std::size_t{1} << 20);
  std::istream input(&input_buffer);
  // A reader that stops reading must not end the program half-way through its exit:
  // the exit hooks still run, and what cannot be written is dropped.
  std::signal(SIGPIPE, SIG_IGN);
  // Tests arm fault points in this process through TARVEND_FAULT_POINTS; the desktop
  // program never reads it.
  if (auto error = tarvend::fault::arm_from_environment()) {
    std::cerr << *error << '\n';
    return 2;
  }
  // Test seams: in-memory key-chain slots, a loopback provider endpoint, file systems
  // that refuse what a USB stick's does; the desktop program never reads them.
  auto seams = tarvend::shell::test_seams_from_environment();
  if (!seams) {
    std::cerr << seams.error() << '\n';
    return 2;
  }
  // Standard output is the shell's alone, written line by line on its descriptor;
  // nothing in this program writes to std::cout.
  tarvend::platform::HeadlessShell shell(input, STDOUT_FILENO, tarvend::shell::kIdentifier);
  return tarvend::shell::run(shell, *seams);
}
