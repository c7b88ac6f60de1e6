#include "platform/line_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace tarvend::platform {

namespace {

// The stop's descriptor, never at a standard stream's number: with standard input
// closed at start it would take that number and be waited on as the input.
int make_stop_descriptor() {
  const int made = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made < 0 || made > STDERR_FILENO) return made;
  const int moved = ::fcntl(made, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(made);
  return moved;
}

}  // namespace

LineInputBuffer::LineInputBuffer(int fd, std::size_t block)
    : fd_(fd),
      stop_(make_stop_descriptor()),
      block_(block),
      buffer_(std::make_unique_for_overwrite<char[]>(block)) {
  // Only a pipe takes this; for anything else the call fails and changes nothing.
  if (block <= static_cast<std::size_t>(INT_MAX)) (void)::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(block));
  setg(buffer_.get(), buffer_.get(), buffer_.get());
}

LineInputBuffer::~LineInputBuffer() {
  if (stop_ >= 0) ::close(stop_);
}

void LineInputBuffer::stop() {
  if (stop_ >= 0) (void)::eventfd_write(stop_, 1);
}

bool LineInputBuffer::wait_for_input() {
  // Without a stop descriptor (none could be made) only the input is waited on.
  pollfd ready[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
  const nfds_t count = stop_ >= 0 ? 2 : 1;
  while (::poll(ready, count, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return count == 1 || ready[1].revents == 0;
}

LineInputBuffer::int_type LineInputBuffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  while (true) {
    // A descriptor left non-blocking by whoever handed it over may have nothing yet:
    // it is waited on, as the writer waits for room. Only the end of the input, a
    // failed read or a stop ends it.
    if (!wait_for_input()) return traits_type::eof();
    const ssize_t n = ::read(fd_, buffer_.get(), block_);
    if (n > 0) {
      setg(buffer_.get(), buffer_.get(), buffer_.get() + n);
      return traits_type::to_int_type(*gptr());
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return traits_type::eof();
  }
}

}  // namespace tarvend::platform
