#include "common/process_start.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

namespace tarvend {
namespace {

// A maker starts before it makes its file: a live process that started more than this
// after the file's time is another one under the same number. Well past the clocks'
// grain (a process's start is told in clock ticks), with room for a small step of the
// system's clock.
constexpr std::int64_t kStartedAfterNs = 1'000'000'000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// Whether /proc shows the program's own pid namespace: only there does /proc/PID name
// the process that the number PID names to the program.
bool proc_shows_own_namespace() {
  char own[32];
  const ssize_t size = ::readlink("/proc/self", own, sizeof own);
  pid_t shown = 0;
  const auto read = std::from_chars(own, own + std::max<ssize_t>(size, 0), shown);
  return size > 0 && read.ec == std::errc{} && read.ptr == own + size && shown == ::getpid();
}

// The first `limit` bytes of a small file of /proc; nullopt where it cannot be read.
std::optional<std::string> read_small(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const ssize_t n = ::read(fd, text.data() + filled, limit - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(filled);
  return filled > 0 ? std::optional(std::move(text)) : std::nullopt;
}

// When the process `pid` started, in nanoseconds of the system's clock: its
// /proc/PID/stat says so in clock ticks since the machine started, the clock that
// counts its suspended time too. nullopt where it cannot be told.
std::optional<std::int64_t> process_start(pid_t pid) {
  if (!proc_shows_own_namespace()) return std::nullopt;
  const auto started = process_started_ticks(pid);
  const long per_second = ::sysconf(_SC_CLK_TCK);
  struct timespec now;
  struct timespec since_boot;
  if (!started || per_second <= 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0 ||
      ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) {
    return std::nullopt;
  }
  const auto ticks = static_cast<std::int64_t>(*started);
  const std::int64_t booted = (now.tv_sec - since_boot.tv_sec) * kNsPerSecond + (now.tv_nsec - since_boot.tv_nsec);
  return booted + ticks / per_second * kNsPerSecond + ticks % per_second * (kNsPerSecond / per_second);
}

}  // namespace

std::optional<unsigned long long> process_started_ticks(long long pid) {
  // The line is well under this; the command's name, in parentheses, may hold spaces
  // and parentheses of its own, so the fields are counted from its last ')'.
  const auto stat = read_small("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  const std::size_t named = stat->rfind(')');
  if (named == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(named + 1);
  constexpr int kStartField = 22 - 3;  // the fields after the name begin at the 3rd
  for (int field = 0;; ++field) {
    const std::size_t from = rest.find_first_not_of(' ');
    if (from == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(from);
    const std::string_view word = rest.substr(0, std::min(rest.find(' '), rest.size()));
    if (field == kStartField) {
      unsigned long long started = 0;
      const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), started);
      if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
      return started;
    }
    rest.remove_prefix(word.size());
  }
}

bool process_started_after(pid_t pid, std::int64_t unix_ns) {
  if (pid <= 0) return false;
  const auto started = process_start(pid);
  return started && *started > unix_ns + kStartedAfterNs;
}

}  // namespace tarvend
