// tarvend-invoke: the real start-up without a window; requests as JSON lines.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <new>
#include <optional>
#include <string_view>

#include "common/fault_point.hpp"
#include "platform/headless_shell.hpp"
#include "platform/heap_policy.hpp"
#include "platform/process.hpp"
#include "platform/line_input.hpp"
#include "shell/startup.hpp"

namespace {

// A standard stream closed by whoever started this program: /dev/null takes its number
// for the whole run. Left free, the next file opened would get it: every error line
// would be written into that file, or that file read as requests.
tarvend::Result<void> keep_standard_stream_open(int stream, int flags) {
  if (::fcntl(stream, F_GETFD) >= 0) return {};
  const int null = ::open("/dev/null", flags);
  if (null < 0) return tarvend::fail(std::strerror(errno));
  if (null == stream) return {};
  const bool moved = ::dup2(null, stream) == stream;
  const int error = errno;
  ::close(null);
  if (!moved) return tarvend::fail(std::strerror(error));
  return {};
}

// The answers get a descriptor of their own, kept from every program this one starts,
// and standard output becomes standard error: a program that open_folder or
// reveal_in_folder starts (a viewer may run for hours) writes there, not among the
// answers, and the answer stream ends when this program does. The answers'
// descriptor, or the system's error when standard output is not open.
tarvend::Result<int> set_answers_apart() {
  if (auto kept = keep_standard_stream_open(STDIN_FILENO, O_RDONLY); !kept) return tarvend::fail(kept.error());
  const int answers = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (answers < 0) return tarvend::fail(std::strerror(errno));
  if (auto kept = keep_standard_stream_open(STDERR_FILENO, O_WRONLY); !kept) return tarvend::fail(kept.error());
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return tarvend::fail(std::strerror(errno));
  return answers;
}

// The line of a start that found no memory before the start proper: the streams' buffers,
// the test seams, the shell.
constexpr std::string_view kSetupLacksMemory = "Tarvend cannot start: process-setup: out of memory\n";

// Writes `line` to `fd` through no buffer of the program's.
void write_line_as_is(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t written = ::write(fd, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

int main() {
  // First, before anything is opened that could take a free standard stream's number.
  auto answers = set_answers_apart();
  if (!answers) {
    std::cerr << "standard output cannot carry the answers: " << answers.error() << '\n';
    return 2;
  }
  tarvend::platform::keep_freed_memory_for_reuse();
  tarvend::platform::keep_exit_statuses_of_started_programs();
  tarvend::platform::raise_open_files_limit();
  // What the start needs before it runs (the streams' buffers among them) may find no
  // memory too: refused as every lack of memory in the start is, with its one line and
  // status 1. The line is written without the streams, which may be what lacked it.
  std::optional<tarvend::platform::LineInputBuffer> input_buffer;
  std::optional<std::istream> input;
  std::optional<tarvend::platform::HeadlessShell> shell;
  std::optional<tarvend::shell::StartupSeams> seams;
  try {
    std::ios::sync_with_stdio(false);
    // A request line can carry a whole manuscript (a megabyte): standard input is read
    // in blocks of up to a megabyte by a reader of our own (std::cin's buffer keeps its
    // few kilobytes whatever it is offered once the stream is open).
    input_buffer.emplace(STDIN_FILENO, std::size_t{1} << 20);
    input.emplace(&*input_buffer);
    // A reader that stops reading must not end the program half-way through its exit:
    // the exit hooks still run, and what cannot be written is dropped.
    std::signal(SIGPIPE, SIG_IGN);
    // Nor must a write past the file size limit (ulimit -f): the write fails with "File
    // too large" instead, as on a full disk. An answer that crosses it loses the answer
    // stream the ordinary way, and a database write that crosses it is rolled back and
    // answered as failed, where the signal would leave a half-done commit's journal.
    std::signal(SIGXFSZ, SIG_IGN);
    // Tests arm fault points in this process through TARVEND_FAULT_POINTS; the desktop
    // program never reads it.
    if (auto error = tarvend::fault::arm_from_environment()) {
      std::cerr << *error << '\n';
      return 2;
    }
    // Test seams: in-memory key-chain slots, a loopback provider endpoint, file systems
    // that refuse what a USB stick's does; the desktop program never reads them.
    auto read = tarvend::shell::test_seams_from_environment();
    if (!read) {
      std::cerr << read.error() << '\n';
      return 2;
    }
    seams.emplace(std::move(*read));
    // The answers are the shell's alone, written line by line on their descriptor. Once
    // one cannot be written whole, a read waiting for the next request ends.
    shell.emplace(*input, *answers, tarvend::shell::kIdentifier, [&input_buffer] { input_buffer->stop(); });
  } catch (const std::bad_alloc&) {
    write_line_as_is(STDERR_FILENO, kSetupLacksMemory);
    return 1;
  }
  return tarvend::shell::run(*shell, *seams);
}
