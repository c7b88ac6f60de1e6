#include "platform/line_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ostream>
#include <vector>

namespace tarvend::platform {

LineOutput::LineOutput(int fd) : fd_(fd) {
  // Only a pipe takes this; for anything else the call fails and changes nothing.
  (void)::fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
}

bool LineOutput::write_line(std::initializer_list<std::string_view> parts) {
  std::lock_guard lock(mutex_);
  if (out_ == nullptr) return write_fd(parts);
  for (const auto part : parts) out_->write(part.data(), static_cast<std::streamsize>(part.size()));
  out_->put('\n');
  out_->flush();
  return out_->good();
}

bool LineOutput::write_fd(std::initializer_list<std::string_view> parts) {
  std::vector<iovec> pieces;
  pieces.reserve(parts.size() + 1);
  for (const auto part : parts) {
    if (!part.empty()) pieces.push_back({const_cast<char*>(part.data()), part.size()});
  }
  static const char kNewline = '\n';
  pieces.push_back({const_cast<char*>(&kNewline), 1});
  // A pipe may take a long line in several goes: the rest follows, still under the
  // lock, so no other line gets in between.
  std::size_t first = 0;
  while (first < pieces.size()) {
    const std::size_t count = std::min<std::size_t>(pieces.size() - first, IOV_MAX);
    const ssize_t written = ::writev(fd_, pieces.data() + first, static_cast<int>(count));
    if (written < 0) {
      if (errno == EINTR) continue;
      // An output left non-blocking by whoever started us: wait until it takes more.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready{fd_, POLLOUT, 0};
        (void)::poll(&ready, 1, -1);
        continue;
      }
      return false;
    }
    auto left = static_cast<std::size_t>(written);
    while (first < pieces.size() && left >= pieces[first].iov_len) {
      left -= pieces[first].iov_len;
      ++first;
    }
    if (left > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  return true;
}

}  // namespace tarvend::platform
