#pragma once
// The one writer of a shell's output lines (replies, events, channel messages). It
// owns the output and its lock: each line goes out whole, in one locked write, and
// nothing else writes to that output or flushes it. A line from one thread can thus
// be neither torn by nor sent twice with a line from another.
//
// Once a line could not be written whole, the output is lost for good: no later line
// is written, even should the output take writes again (a disk that got room back),
// since it would follow the part of the failed line that went out and neither would
// read as a line. What a regular file took of the failed line is taken back where it
// is certain that only the line's own bytes go: nothing else wrote to the file since
// the line began, and nothing else can while they are cut off. Elsewhere the cut line
// is left, and its length is told (`cut_line_left`).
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
  // Once the output is lost: how many bytes of the failed line a regular file kept
  // because they could not be taken back with certainty (0 when none went out, they
  // were taken back, or the output is not a regular file). Never waits.
  std::size_t cut_line_left() const;

 private:
  bool write_fd(std::initializer_list<std::string_view> parts);
  // Where the next line's bytes are to land in the regular file (whether they did is
  // checked as they go out), or -1 when unknown.
  off_t line_start() const;
  // Marks the output lost for `cause`, `cut_left` bytes of the failed line left in
  // the file; under the lock.
  void lose(std::string cause, std::size_t cut_left = 0);
  // Takes back the `written` bytes of a failed line that landed at `start`, where it is
  // certain that only they go; whether they were taken back. Once it has tried, the
  // descriptor's number holds /dev/null (the output takes no more lines anyway).
  bool take_back(off_t start, std::size_t written);

  std::mutex mutex_;
  int fd_ = -1;
  bool regular_file_ = false;
  bool appending_ = false;
  std::ostream* out_ = nullptr;
  // Set once each, under the lock, before `lost_` is.
  std::string cause_;
  std::size_t cut_left_ = 0;
  std::atomic<bool> lost_{false};
};

}  // namespace tarvend::platform
