#include "common/process_start.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <expected>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/fault_point.hpp"

namespace tarvend {
namespace {

// A maker starts before it makes its file: a live process that started more than this
// after the file's time is another one under the same number. Well past the clocks'
// grain (a process's start is told in clock ticks), with room for a small step of the
// system's clock.
constexpr std::int64_t kStartedAfterNs = 1'000'000'000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// The inode of the machine's first pid namespace, which the kernel gives it always
// (PROC_PID_INIT_INO): every other namespace is below it.
constexpr std::uint64_t kInitialPidNamespace = 0xEFFFFFFCu;

// Whether /proc shows the program's own pid namespace: only there does /proc/PID name
// the process that the number PID names to the program.
bool proc_shows_own_namespace() {
  char own[32];
  const ssize_t size = ::readlink("/proc/self", own, sizeof own);
  pid_t shown = 0;
  const auto read = std::from_chars(own, own + std::max<ssize_t>(size, 0), shown);
  return size > 0 && read.ec == std::errc{} && read.ptr == own + size && shown == ::getpid();
}

// The first `limit` bytes of a small file of /proc; the errno of the open or read that
// failed (ENOENT or ESRCH: the process has ended), ENODATA for an empty one.
std::expected<std::string, int> read_proc(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  int failure = 0;
  char piece[4096];
  while (text.size() < limit) {
    const ssize_t n = ::read(fd, piece, std::min(sizeof piece, limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = errno;
    if (n <= 0) break;
    text.append(piece, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failure != 0) return std::unexpected(failure);
  if (text.empty()) return std::unexpected(ENODATA);
  return text;
}

bool vanished(int error) { return error == ENOENT || error == ESRCH; }

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The pid namespace the link `path` (a /proc/PID/ns/pid) names, "pid:[INODE]"; the
// errno where it cannot be read.
std::expected<std::uint64_t, int> namespace_at(const std::string& path) {
  char target[64];
  const ssize_t size = ::readlink(path.c_str(), target, sizeof target);
  if (size < 0) return std::unexpected(errno);
  std::string_view text(target, static_cast<std::size_t>(size));
  constexpr std::string_view kPrefix = "pid:[";
  if (!text.starts_with(kPrefix) || !text.ends_with(']')) return std::unexpected(EBADMSG);
  const auto inode = decimal(text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1));
  if (!inode) return std::unexpected(EBADMSG);
  return *inode;
}

// What /proc/PID/stat tells of a process: its state (R, S, D, Z, X, ...) and its start,
// in clock ticks since the boot as the reader's time namespace counts it.
struct ProcStat {
  char state = '?';
  unsigned long long started_ticks = 0;
};

// The state of a process that has ended but is not reaped yet (a zombie, Z), or is
// being reaped (X). A process whose first thread ended (pthread_exit) while another
// runs shows it too: it holds its descriptors and locks until its last thread ends
// (`ended_in_status`).
bool ended_state(char state) { return state == 'Z' || state == 'X'; }

// The /proc/PID/stat at `path`. The line is well under 4 KiB; the command's name, in
// parentheses, may hold spaces and parentheses of its own, so the fields are counted
// from its last ')'.
std::expected<ProcStat, int> proc_stat_at(const std::string& path) {
  const auto stat = read_proc(path, 4096);
  if (!stat) return std::unexpected(stat.error());
  const std::size_t named = stat->rfind(')');
  if (named == std::string::npos) return std::unexpected(EBADMSG);
  std::string_view rest = std::string_view(*stat).substr(named + 1);
  constexpr int kStateField = 3 - 3;   // the fields after the name begin at the 3rd
  constexpr int kStartField = 22 - 3;
  ProcStat read;
  for (int field = 0;; ++field) {
    const std::size_t from = rest.find_first_not_of(' ');
    if (from == std::string_view::npos) return std::unexpected(EBADMSG);
    rest.remove_prefix(from);
    const std::string_view word = rest.substr(0, std::min(rest.find(' '), rest.size()));
    if (field == kStateField) {
      if (word.size() != 1) return std::unexpected(EBADMSG);
      read.state = word.front();
    } else if (field == kStartField) {
      const auto started = decimal(word);
      if (!started) return std::unexpected(EBADMSG);
      read.started_ticks = *started;
      return read;
    }
    rest.remove_prefix(word.size());
  }
}

// The offset of this process's time namespace on the boot clock, which /proc adds to
// every start it shows this process; 0 on a kernel without time namespaces.
std::optional<std::int64_t> boot_clock_offset_ns() {
  const auto offsets = read_proc("/proc/self/timens_offsets", 256);
  if (!offsets) return offsets.error() == ENOENT ? std::optional<std::int64_t>(0) : std::nullopt;
  std::string_view rest = *offsets;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    long long seconds = 0;
    long long nanoseconds = 0;
    char clock[16] = {};
    const std::string text(line);
    if (std::sscanf(text.c_str(), "%15s %lld %lld", clock, &seconds, &nanoseconds) == 3 &&
        std::string_view(clock) == "boottime") {
      return seconds * kNsPerSecond + nanoseconds;
    }
  }
  return std::nullopt;
}

std::int64_t tick_ns() {
  const long per_second = ::sysconf(_SC_CLK_TCK);
  return per_second > 0 ? kNsPerSecond / per_second : kNsPerSecond;
}

// `ticks` of the boot clock as /proc shows them to this process, in nanoseconds since
// the boot with this process's time namespace's offset (`offset`) taken out.
std::expected<std::int64_t, int> ticks_to_ns(unsigned long long ticks, std::int64_t offset) {
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0) return std::unexpected(EINVAL);
  const auto t = static_cast<std::int64_t>(ticks);
  return t / per_second * kNsPerSecond + t % per_second * kNsPerSecond / per_second - offset;
}

// When the process whose /proc folder is `folder` started, as `ticks_to_ns` counts it;
// the errno where it cannot be read.
std::expected<std::int64_t, int> start_ns_at(const std::string& folder, std::int64_t offset) {
  const auto stat = proc_stat_at(folder + "/stat");
  if (!stat) return std::unexpected(stat.error());
  return ticks_to_ns(stat->started_ticks, offset);
}

// Two starts of one process read through two time namespaces may differ by less than
// a tick, each rounded down to its own.
bool same_start(std::int64_t a, std::int64_t b) { return (a > b ? a - b : b - a) <= tick_ns(); }

std::optional<std::string> own_boot() {
  const auto boot = read_proc("/proc/sys/kernel/random/boot_id", 64);
  if (!boot) return std::nullopt;
  std::string text = *boot;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() < kShortBootDigits || text.find_first_not_of("0123456789abcdef-") != std::string::npos) {
    return std::nullopt;
  }
  return text;
}

// Whether `boot` (a whole boot id, or its first digits) is the boot `own`.
bool same_boot(const std::string& own, const std::string& boot) {
  return boot.size() >= kShortBootDigits && own.starts_with(boot);
}

// Whether /proc may leave out or close other users' processes to this one (mounted
// with hidepid): then a namespace with no process in sight may still have some.
bool proc_hides_processes() {
  const auto mounts = read_proc("/proc/self/mountinfo", 1 << 20);
  if (!mounts) return true;
  bool hides = true;  // until the mount of /proc is found
  std::string_view rest = *mounts;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // ID PARENT DEV ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    std::vector<std::string_view> fields;
    for (std::string_view left = line; !left.empty();) {
      const std::size_t space = std::min(left.find(' '), left.size());
      fields.push_back(left.substr(0, space));
      left.remove_prefix(std::min(space + 1, left.size()));
    }
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || fields[4] != "/proc" || fields.end() - dash < 4 || dash[1] != "proc") continue;
    // The last mount there is the one in sight.
    const std::string_view super = dash[3];
    const std::size_t at = super.find("hidepid=");
    hides = false;
    if (at != std::string_view::npos) {
      const std::string_view value = super.substr(at + 8, super.find(',', at) - at - 8);
      hides = value != "0" && value != "off";
    }
  }
  return hides;
}

// The numbers of the process whose status is `status` in every pid namespace from
// that of /proc down to its own (its NSpid line); empty where there is none.
std::vector<pid_t> numbers_in_namespaces(std::string_view status) {
  std::vector<pid_t> numbers;
  constexpr std::string_view kLine = "\nNSpid:";
  const std::size_t at = status.find(kLine);
  if (at == std::string_view::npos) return numbers;
  std::string_view rest = status.substr(at + kLine.size());
  rest = rest.substr(0, std::min(rest.find('\n'), rest.size()));
  while (!rest.empty()) {
    const std::size_t from = rest.find_first_not_of(" \t");
    if (from == std::string_view::npos) break;
    rest.remove_prefix(from);
    const std::size_t to = std::min(rest.find_first_of(" \t"), rest.size());
    const auto number = decimal(rest.substr(0, to));
    if (!number) return {};
    numbers.push_back(static_cast<pid_t>(*number));
    rest.remove_prefix(to);
  }
  return numbers;
}

// The state letter of the process whose status is `status` (its State line); '?'
// where there is none.
char state_in_status(std::string_view status) {
  constexpr std::string_view kLine = "\nState:";
  const std::size_t at = status.find(kLine);
  if (at == std::string_view::npos) return '?';
  const std::size_t letter = status.find_first_not_of(" \t", at + kLine.size());
  return letter == std::string_view::npos ? '?' : status[letter];
}

// How many threads of the process whose status is `status` the kernel still counts
// (its Threads line), the ended first one among them until the process is reaped;
// nullopt where there is none.
std::optional<std::uint64_t> threads_in_status(std::string_view status) {
  constexpr std::string_view kLine = "\nThreads:";
  const std::size_t at = status.find(kLine);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + kLine.size());
  rest = rest.substr(0, std::min(rest.find('\n'), rest.size()));
  const std::size_t from = rest.find_first_not_of(" \t");
  return from == std::string_view::npos ? std::nullopt : decimal(rest.substr(from));
}

// Whether the process whose status is `status` has ended and is not reaped yet: in an
// ended state with no thread left but its first (a zombie, which holds no descriptor
// and no lock). One whose first thread ended while another runs shows the same state
// with more threads: it runs. Not ended where the count cannot be read.
bool ended_in_status(std::string_view status) {
  if (!ended_state(state_in_status(status))) return false;
  const auto threads = threads_in_status(status);
  return threads && *threads <= 1;
}

// Whether /proc/PID, of this process's own pid namespace, shows a process that has
// ended and is not reaped yet.
bool shows_ended(pid_t pid) {
  if (!proc_shows_own_namespace()) return false;
  const auto status = read_proc("/proc/" + std::to_string(pid) + "/status", 8192);
  return status && ended_in_status(*status);
}

bool ended(pid_t pid) { return (::kill(pid, 0) != 0 && errno == ESRCH) || shows_ended(pid); }

// The maker, of a namespace below this process's own, judged by every process /proc
// shows: one of that namespace with its number and start runs, or none does (one that
// has ended and is not reaped yet is none).
MakerState judge_below(const ProcessMaker& maker, std::uint64_t own_namespace, std::int64_t offset) {
  // An armed Fail stands for a listing of /proc that cannot be read.
  if (fault::hit(kFaultMakerWalk)) return MakerState::Unseen;
  DIR* listing = ::opendir("/proc");
  if (listing == nullptr) return MakerState::Unseen;
  bool namespace_seen = false;
  bool every_one_read = true;
  std::optional<MakerState> found;
  while (const dirent* entry = ::readdir(listing)) {
    if (!decimal(entry->d_name)) continue;
    const std::string folder = std::string("/proc/") + entry->d_name;
    // A process whose namespace can be read and is another is passed over at once; of
    // another user's the namespace may not be readable, and only its numbers and start
    // tell.
    const auto in = namespace_at(folder + "/ns/pid");
    if (!in && vanished(in.error())) continue;
    if (in && *in != maker.pid_namespace) continue;
    if (in) namespace_seen = true;
    const auto status = read_proc(folder + "/status", 8192);
    if (!status) {
      if (!vanished(status.error())) every_one_read = false;
      continue;
    }
    const auto numbers = numbers_in_namespaces(*status);
    if (numbers.empty()) {
      // A kernel that does not tell a process's numbers in other namespaces.
      every_one_read = false;
      break;
    }
    // Of this process's own namespace; else its number in its own namespace is the last.
    if (numbers.size() < 2 || numbers.back() != maker.pid) continue;
    if (ended_in_status(*status)) continue;
    const auto start = start_ns_at(folder, offset);
    if (!start && vanished(start.error())) continue;
    if (!start || same_start(*start, maker.start_ns)) {
      found = MakerState::Runs;
      break;
    }
  }
  ::closedir(listing);
  if (found) return *found;
  if (!every_one_read) return MakerState::Unseen;
  // A namespace none of whose processes is left has ended with its maker: seen as one
  // below this process's own where one of its processes was, or where this process's
  // own is the machine's first, below which every namespace is.
  if (namespace_seen || own_namespace == kInitialPidNamespace) return MakerState::Gone;
  return MakerState::Unseen;
}

// This process as a maker, with the offset of its time namespace: what never changes
// while it runs, read once. A process it forks is another maker, and reads its own.
struct OwnMaker {
  ProcessMaker maker;
  std::optional<std::int64_t> offset;
  // The forks the process had gone through when it was read.
  unsigned forks = 0;
  // The one it replaced (in a forked process), kept within reach: never freed, as a
  // reader may still hold it.
  const OwnMaker* earlier = nullptr;
};

OwnMaker read_own_maker() {
  OwnMaker own;
  own.maker.pid = ::getpid();
  const auto pid_namespace = namespace_at("/proc/self/ns/pid");
  own.maker.pid_namespace = pid_namespace ? *pid_namespace : 0;
  own.maker.boot = own_boot().value_or(std::string());
  own.offset = boot_clock_offset_ns();
  // /proc/self is this process in any /proc it shows at all.
  if (own.offset) {
    const auto start = start_ns_at("/proc/self", *own.offset);
    own.maker.start_ns = start ? *start : -1;
  }
  return own;
}

// Kept once read in full; a part that could not be read is asked again next time (a
// /proc mounted since).
std::atomic<const OwnMaker*> kept_own_maker{nullptr};
// How many forks made this process, counted in each child.
std::atomic<unsigned> forks_made{0};

void count_fork_in_child() { forks_made.fetch_add(1, std::memory_order_relaxed); }

OwnMaker own_maker() {
  static const bool forks_counted = ::pthread_atfork(nullptr, nullptr, &count_fork_in_child) == 0;
  const unsigned forks = forks_made.load(std::memory_order_relaxed);
  const OwnMaker* kept = kept_own_maker.load(std::memory_order_acquire);
  // A process forked by a way that passes the handler by (a raw clone) has another number.
  if (kept != nullptr && forks_counted && kept->forks == forks && kept->maker.pid == ::getpid()) return *kept;
  OwnMaker read = read_own_maker();
  if (read.maker.complete() && read.offset) {
    try {
      auto* made = new OwnMaker(read);
      made->forks = forks;
      made->earlier = kept;
      while (!kept_own_maker.compare_exchange_weak(made->earlier, made, std::memory_order_acq_rel)) {
      }
    } catch (const std::bad_alloc&) {
      // Read again next time.
    }
  }
  return read;
}

}  // namespace

std::optional<unsigned long long> process_started_ticks(long long pid) {
  const auto stat = proc_stat_at("/proc/" + std::to_string(pid) + "/stat");
  return stat ? std::optional(stat->started_ticks) : std::nullopt;
}

bool process_ended(pid_t pid) { return pid > 0 && ended(pid); }

bool process_started_after(pid_t pid, std::int64_t unix_ns) {
  if (pid <= 0 || !proc_shows_own_namespace()) return false;
  // When it started, on the system's clock: /proc counts it in clock ticks since the
  // machine started, on the clock that counts its suspended time too.
  const auto started = process_started_ticks(pid);
  const long per_second = ::sysconf(_SC_CLK_TCK);
  struct timespec now;
  struct timespec since_boot;
  if (!started || per_second <= 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0 ||
      ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) {
    return false;
  }
  const auto ticks = static_cast<std::int64_t>(*started);
  const std::int64_t booted = (now.tv_sec - since_boot.tv_sec) * kNsPerSecond + (now.tv_nsec - since_boot.tv_nsec);
  const std::int64_t at = booted + ticks / per_second * kNsPerSecond + ticks % per_second * (kNsPerSecond / per_second);
  return at > unix_ns + kStartedAfterNs;
}

bool ProcessMaker::complete() const {
  return pid > 0 && pid_namespace != 0 && boot.size() >= kShortBootDigits && start_ns >= 0;
}

std::optional<std::uint64_t> this_pid_namespace() {
  const auto own = own_maker().maker.pid_namespace;
  return own != 0 ? std::optional(own) : std::nullopt;
}

ProcessMaker this_process_maker() { return own_maker().maker; }

MakerState judge_maker(const ProcessMaker& maker) {
  if (!maker.complete()) return MakerState::Unseen;
  const OwnMaker own = own_maker();
  if (own.maker.boot.empty()) return MakerState::Unseen;
  // Every process of another boot of this machine has ended; one of another machine
  // sharing the folder is told by nothing here but a lock held across the two.
  if (!same_boot(own.maker.boot, maker.boot)) return MakerState::OtherBoot;
  if (own.maker.pid_namespace == 0 || !own.offset) return MakerState::Unseen;
  if (maker.pid_namespace == own.maker.pid_namespace) {
    if (::kill(maker.pid, 0) != 0 && errno == ESRCH) return MakerState::Gone;
    // Its number names a process: the maker, unless that one started later or has
    // ended and waits to be reaped.
    if (!proc_shows_own_namespace()) return MakerState::Runs;
    const auto stat = proc_stat_at("/proc/" + std::to_string(maker.pid) + "/stat");
    if (!stat) return vanished(stat.error()) && ended(maker.pid) ? MakerState::Gone : MakerState::Runs;
    if (ended_state(stat->state) && shows_ended(maker.pid)) return MakerState::Gone;
    const auto start = ticks_to_ns(stat->started_ticks, *own.offset);
    return !start || same_start(*start, maker.start_ns) ? MakerState::Runs : MakerState::Gone;
  }
  if (!proc_shows_own_namespace() || proc_hides_processes()) return MakerState::Unseen;
  return judge_below(maker, own.maker.pid_namespace, *own.offset);
}

std::string maker_text(const ProcessMaker& maker) {
  std::string text = "process " + std::to_string(maker.pid);
  if (maker.pid_namespace != 0) text += " of pid namespace " + std::to_string(maker.pid_namespace);
  if (maker.start_ns >= 0) {
    char seconds[48];
    std::snprintf(seconds, sizeof seconds, "%lld.%02lld", static_cast<long long>(maker.start_ns / kNsPerSecond),
                  static_cast<long long>(maker.start_ns % kNsPerSecond / 10'000'000));
    text += std::string(", started ") + seconds + " s after boot";
    if (!maker.boot.empty()) text += " " + maker.boot;
  } else if (!maker.boot.empty()) {
    text += ", of boot " + maker.boot;
  }
  return text;
}

}  // namespace tarvend
