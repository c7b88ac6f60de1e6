#pragma once
// The reader under a shell's input lines when they come on a file descriptor
// (tarvend-invoke's standard input). A request line can carry a whole manuscript (a
// megabyte): it is read from the descriptor in blocks as large as the descriptor
// gives, into one buffer of ours, with no buffer of the C library in between. A
// descriptor that was handed over non-blocking is waited on when it has nothing yet;
// only its end, a failed read, or `stop` ends the input.
#include <cstddef>
#include <memory>
#include <streambuf>

namespace tarvend::platform {

class LineInputBuffer final : public std::streambuf {
 public:
  // Reads `fd` (not closed here) in blocks of up to `block` bytes. A pipe is asked to
  // hold as much, so that a writer can hand over a long line in few goes.
  LineInputBuffer(int fd, std::size_t block);
  ~LineInputBuffer() override;
  LineInputBuffer(const LineInputBuffer&) = delete;
  LineInputBuffer& operator=(const LineInputBuffer&) = delete;

  // Ends the input from any thread: a read waiting for bytes returns at once, and no
  // later read takes any (what is already in the buffer is still there to take).
  void stop();

 protected:
  int_type underflow() override;

 private:
  // Waits until `fd_` has bytes (or its end) to read; false once stopped, or when the
  // input cannot be waited on.
  bool wait_for_input();

  int fd_;
  int stop_ = -1;  // an eventfd, readable once stopped
  std::size_t block_;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace tarvend::platform
