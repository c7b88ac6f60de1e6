#include "platform/line_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace tarvend::platform {

LineOutput::LineOutput(int fd) : fd_(fd) {
  // Only a pipe takes this; for anything else the call fails and changes nothing.
  (void)::fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
  struct stat st {};
  regular_file_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  const int flags = ::fcntl(fd_, F_GETFL);
  appending_ = flags >= 0 && (flags & O_APPEND) != 0;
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

std::size_t LineOutput::cut_line_left() const { return lost_.load(std::memory_order_acquire) ? cut_left_ : 0; }

void LineOutput::lose(std::string cause, std::size_t cut_left) {
  cause_ = std::move(cause);
  cut_left_ = cut_left;
  lost_.store(true, std::memory_order_release);
}

off_t LineOutput::line_start() const {
  // An append lands at the end of the file, wherever the descriptor's offset stands.
  if (!appending_) return ::lseek(fd_, 0, SEEK_CUR);
  struct stat st {};
  return ::fstat(fd_, &st) == 0 ? st.st_size : -1;
}

bool LineOutput::take_back(off_t start, std::size_t written) {
  // Every other writer must be shut out from the check of the file's end until the
  // cut. A write lease is granted only while no other open file description of the
  // file exists, and another process's open then waits until the lease is given back
  // (the kernel ends a lease that is not given back within lease-break-time seconds,
  // far longer than the few calls below). But a process that shares our own
  // description (the shell that started us with `>>` and writes on, a program started
  // with standard error on this file) does not count against a lease. So the lease is
  // taken on a description opened anew, which nothing else holds, and ours is let go
  // first: while anyone else still holds it, the lease is refused.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  // Non-blocking: an open never waits on a lease another holder would have to give up.
  const int own = ::open(self.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (own < 0) return false;
  bool taken = false;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const bool let_go = null >= 0 && ::dup3(null, fd_, O_CLOEXEC) == fd_;
  if (null >= 0) ::close(null);
  // A lease break is signalled to its holder, with SIGIO unless told otherwise, and
  // SIGIO would end the program: it is told a signal that is discarded by default
  // (out-of-band socket data, which nothing here asks for). A break is looked for
  // with F_GETLEASE instead.
  if (let_go && ::fcntl(own, F_SETSIG, SIGURG) == 0 && ::fcntl(own, F_SETLEASE, F_WRLCK) == 0) {
    const off_t end = start + static_cast<off_t>(written);
    struct stat st {};
    // Nothing wrote after the line, and nothing has tried to open the file since the
    // lease was granted (an open that waits has written nothing yet).
    taken = ::fstat(own, &st) == 0 && st.st_size == end && ::fcntl(own, F_GETLEASE) == F_WRLCK &&
            ::ftruncate(own, start) == 0;
    (void)::fcntl(own, F_SETLEASE, F_UNLCK);
  }
  ::close(own);
  return taken;
}

bool LineOutput::write_fd(std::initializer_list<std::string_view> parts) {
  std::vector<iovec> pieces;
  pieces.reserve(parts.size() + 1);
  for (const auto part : parts) {
    if (!part.empty()) pieces.push_back({const_cast<char*>(part.data()), part.size()});
  }
  static const char kNewline = '\n';
  pieces.push_back({const_cast<char*>(&kNewline), 1});
  const off_t start = regular_file_ ? line_start() : -1;
  // Whether the line's bytes so far are known to lie together from `start`, and to be
  // the file's end when written: each write that leaves some of the line to go must
  // leave the descriptor's offset right after them. Another writer's bytes between
  // the start and a write, or between two writes, move where the line's bytes land, and
  // so the offset after them; a process that shares the descriptor moves it too.
  bool known = start >= 0;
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
      const int error = errno;
      std::size_t cut_left = 0;
      if (regular_file_ && written_total > 0 && !(known && take_back(start, written_total))) {
        cut_left = written_total;
      }
      lose(std::strerror(error), cut_left);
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
    if (known && first < pieces.size()) {
      known = ::lseek(fd_, 0, SEEK_CUR) == start + static_cast<off_t>(written_total);
    }
  }
  return true;
}

}  // namespace tarvend::platform
