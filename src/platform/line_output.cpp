#include "platform/line_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ostream>
#include <vector>

namespace tarvend::platform {

LineOutput::LineOutput(int fd) : fd_(fd) {
  // Only a pipe takes this; for anything else the call fails and changes nothing.
  (void)::fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
  struct stat st {};
  regular_file_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

bool LineOutput::write_line(std::initializer_list<std::string_view> parts) {
  std::lock_guard lock(mutex_);
  if (lost_.load(std::memory_order_relaxed)) return false;
  if (out_ == nullptr) return write_fd(parts);
  for (const auto part : parts) out_->write(part.data(), static_cast<std::streamsize>(part.size()));
  out_->put('\n');
  out_->flush();
  if (out_->good()) return true;
  lose("the output stream failed");
  return false;
}

std::optional<std::string> LineOutput::lost() const {
  if (!lost_.load(std::memory_order_acquire)) return std::nullopt;
  return cause_;
}

void LineOutput::lose(std::string cause) {
  cause_ = std::move(cause);
  lost_.store(true, std::memory_order_release);
}

void LineOutput::take_back(off_t start, std::size_t written) {
  if (!regular_file_ || start < 0 || written == 0) return;
  // Only what this line wrote: the file must end where the line's bytes do, and the
  // offset must have moved by them alone (nothing else wrote through it meanwhile).
  const off_t end = start + static_cast<off_t>(written);
  struct stat st {};
  if (::lseek(fd_, 0, SEEK_CUR) != end || ::fstat(fd_, &st) != 0 || st.st_size != end) return;
  if (::ftruncate(fd_, start) == 0) (void)::lseek(fd_, start, SEEK_SET);
}

bool LineOutput::write_fd(std::initializer_list<std::string_view> parts) {
  std::vector<iovec> pieces;
  pieces.reserve(parts.size() + 1);
  for (const auto part : parts) {
    if (!part.empty()) pieces.push_back({const_cast<char*>(part.data()), part.size()});
  }
  static const char kNewline = '\n';
  pieces.push_back({const_cast<char*>(&kNewline), 1});
  const off_t start = regular_file_ ? ::lseek(fd_, 0, SEEK_CUR) : -1;
  std::size_t written_total = 0;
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
      lose(std::strerror(errno));
      take_back(start, written_total);
      return false;
    }
    written_total += static_cast<std::size_t>(written);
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
