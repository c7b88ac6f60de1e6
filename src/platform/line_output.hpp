#pragma once
// The one writer of a shell's output lines (replies, events, channel messages). It
// owns the output and its lock: each line goes out whole, in one locked write, and
// nothing else writes to that output or flushes it. A line from one thread can thus
// be neither torn by nor sent twice with a line from another.
//
// Once a line could not be written whole, the output is lost for good: no later line
// is written, even should the output take writes again (a disk that got room back),
// since it would follow the part of the failed line that went out and neither would
// read as a line. What went out of the failed line is taken back where that is
// certain (a regular file that nothing else wrote since the line began).
#include <sys/types.h>

#include <atomic>
#include <initializer_list>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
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
  // refused it (the reader has gone, the disk is full) or was lost before: the line is
  // then dropped, and so is every later one.
  bool write_line(std::initializer_list<std::string_view> parts);

  // Why the output was lost (the system's text, e.g. "No space left on device"), or
  // nothing while every line went out whole. Never waits for a line being written.
  std::optional<std::string> lost() const;

 private:
  bool write_fd(std::initializer_list<std::string_view> parts);
  // Marks the output lost for `cause`; under the lock.
  void lose(std::string cause);
  // Takes back the `written` bytes of a failed line that began at `start`.
  void take_back(off_t start, std::size_t written);

  std::mutex mutex_;
  int fd_ = -1;
  bool regular_file_ = false;
  std::ostream* out_ = nullptr;
  // Set once, under the lock, before `lost_` is.
  std::string cause_;
  std::atomic<bool> lost_{false};
};

}  // namespace tarvend::platform
