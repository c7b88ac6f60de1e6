#pragma once
// The one writer of a shell's output lines (replies, events, channel messages). It
// owns the output and its lock: each line goes out whole, in one locked write, and
// nothing else writes to that output or flushes it. A line from one thread can thus
// be neither torn by nor sent twice with a line from another.
#include <initializer_list>
#include <iosfwd>
#include <mutex>
#include <string_view>

namespace tarvend::platform {

class LineOutput {
 public:
  // A file descriptor, written with write(2) and no buffer of ours in between: the
  // program's standard output. What the descriptor is stays the caller's to close. A
  // pipe is asked to hold a megabyte, so that a long line (a whole manuscript) goes
  // out in few writes.
  explicit LineOutput(int fd);
  // A stream, written and flushed under the lock (tests read one in memory).
  explicit LineOutput(std::ostream& out) : out_(&out) {}
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // Writes `parts` in order followed by a newline, as one line. False when the output
  // refused it (the reader has gone); the line is then dropped whole.
  bool write_line(std::initializer_list<std::string_view> parts);

 private:
  bool write_fd(std::initializer_list<std::string_view> parts);

  std::mutex mutex_;
  int fd_ = -1;
  std::ostream* out_ = nullptr;
};

}  // namespace tarvend::platform
