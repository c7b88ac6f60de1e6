#include "platform/line_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace tarvend::platform {

LineInputBuffer::LineInputBuffer(int fd, std::size_t block)
    : fd_(fd), block_(block), buffer_(std::make_unique_for_overwrite<char[]>(block)) {
  // Only a pipe takes this; for anything else the call fails and changes nothing.
  if (block <= static_cast<std::size_t>(INT_MAX)) (void)::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(block));
  setg(buffer_.get(), buffer_.get(), buffer_.get());
}

LineInputBuffer::int_type LineInputBuffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  while (true) {
    const ssize_t n = ::read(fd_, buffer_.get(), block_);
    if (n > 0) {
      setg(buffer_.get(), buffer_.get(), buffer_.get() + n);
      return traits_type::to_int_type(*gptr());
    }
    if (n < 0 && errno == EINTR) continue;
    // A descriptor left non-blocking by whoever handed it over has simply nothing yet:
    // wait for the next bytes, as the writer waits for room. Only the end of the input
    // (or a failed read) ends it.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return traits_type::eof();
  }
}

}  // namespace tarvend::platform
