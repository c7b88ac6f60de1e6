/*
 * Lets named points in the program fail, exit or pause on a chosen hit. Points are armed by direct
 * call or from text such as an environment variable, and land in one table behind a mutex. Code at
 * a point calls hit, which counts the visit and returns a message when the fault is due, or hold,
 * which treats that message as a file path to wait for. An atomic flag lets hit return without
 * locking while nothing is armed.
 */
#include "common/fault_point.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>

namespace tarvend::fault {
namespace {

struct Arming {
  Action action = Action::Fail;
  std::uint64_t nth = 1;
  std::string message;
  int exit_status = kDefaultExitStatus;
  std::uint64_t hits = 0;
  bool onward = false;
};

// Mirrors whether the table holds an entry. It is written under g_mutex and read without it, so it
// serves as a shortcut; hit looks again under the lock.
std::atomic<bool> g_any_armed{false};
std::mutex g_mutex;
std::map<std::string, Arming, std::less<>>& armings() {
  // The table is deliberately not destroyed, so a point reached while static objects are torn down
  // at exit still finds it.
  static auto* table = new std::map<std::string, Arming, std::less<>>();
  return *table;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

void arm(std::string point, Action action, std::uint64_t nth, std::string message, int exit_status, bool onward) {
  std::lock_guard lock(g_mutex);
  // The default text must be built before the next line moves point away. Arming a point again
  // replaces its entry and starts its count from zero.
  if (message.empty()) message = "injected fault at " + point;
  armings()[std::move(point)] = Arming{action, nth == 0 ? 1 : nth, std::move(message), exit_status, 0, onward};
  g_any_armed.store(true, std::memory_order_release);
}

void disarm(std::string_view point) {
  std::lock_guard lock(g_mutex);
  if (auto it = armings().find(point); it != armings().end()) armings().erase(it);
  g_any_armed.store(!armings().empty(), std::memory_order_release);
}

void disarm_all() {
  std::lock_guard lock(g_mutex);
  armings().clear();
  g_any_armed.store(false, std::memory_order_release);
}

std::uint64_t hits(std::string_view point) {
  std::lock_guard lock(g_mutex);
  auto it = armings().find(point);
  return it == armings().end() ? 0 : it->second.hits;
}

std::optional<std::string> hit(std::string_view point) {
  if (!g_any_armed.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(g_mutex);
  auto it = armings().find(point);
  if (it == armings().end()) return std::nullopt;
  Arming& arming = it->second;
  ++arming.hits;
  // With nth 3, hits 1 and 2 pass, hit 3 fires and hit 4 passes again; with onward set, hit 4 and
  // later ones fire too.
  if (arming.hits < arming.nth || (arming.hits > arming.nth && !arming.onward)) return std::nullopt;
  // _exit skips exit handlers and stdio flushing, so the process stops much as in a crash.
  if (arming.action == Action::Exit) ::_exit(arming.exit_status);
  return arming.message;
}

[[gnu::no_sanitize_address]] void hold_until(const char* release, const char* held) {
  if (release == nullptr) return;
  // The marker file tells a watcher that the hold was reached. O_NONBLOCK keeps the open from
  // waiting on a FIFO, and failure to create the marker does not stop the hold.
  const int marker = ::open(held, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (marker >= 0) ::close(marker);
  const struct timespec step {0, 10'000'000};
  // 12,000 steps of 10 ms bound the wait to about two minutes, after which the caller goes on even
  // without the release file.
  for (int i = 0; i < 12'000 && ::access(release, F_OK) != 0; ++i) ::nanosleep(&step, nullptr);
}

void hold(std::string_view point) {
  const auto release = hit(point);
  if (!release) return;
  // An entry "p=fail:/tmp/go" waits for /tmp/go and marks the wait with that path plus
  // kHeldSuffix.
  const std::string held = *release + std::string(kHeldSuffix);
  hold_until(release->c_str(), held.c_str());
}

// Returns nothing on success, or the text of the first bad entry. Entries are armed as they are
// read, so those before the bad one stay armed.
std::optional<std::string> arm_from_text(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find(';');
    std::string_view entry = trim_spaces(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (entry.empty()) continue;
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) return "TARVEND_FAULT_POINTS: entry without an action: " + std::string(entry);
    std::string_view name = trim_spaces(entry.substr(0, eq));
    std::string_view action = trim_spaces(entry.substr(eq + 1));
    std::uint64_t nth = 1;
    bool onward = false;
    // For "save@3+=exit:7" the first '=' leaves the name part "save@3+", which yields point
    // "save", nth 3 and onward true; the action then gives status 7.
    if (const auto at = name.find('@'); at != std::string_view::npos) {
      std::string_view count = name.substr(at + 1);
      if (count.ends_with('+')) {
        onward = true;
        count.remove_suffix(1);
      }
      auto [ptr, ec] = std::from_chars(count.data(), count.data() + count.size(), nth);
      // Checking ptr as well as ec refuses trailing characters, as in "3x", which from_chars alone
      // would accept as 3.
      if (ec != std::errc() || ptr != count.data() + count.size() || nth == 0)
        return "TARVEND_FAULT_POINTS: bad hit number in " + std::string(entry);
      name = name.substr(0, at);
    }
    if (name.empty()) return "TARVEND_FAULT_POINTS: entry without a name: " + std::string(entry);
    const auto colon = action.find(':');
    const std::string_view verb = action.substr(0, colon);
    const std::string_view argument = colon == std::string_view::npos ? std::string_view{} : action.substr(colon + 1);
    if (verb == "exit") {
      int status = kDefaultExitStatus;
      if (!argument.empty()) {
        auto [ptr, ec] = std::from_chars(argument.data(), argument.data() + argument.size(), status);
        if (ec != std::errc() || ptr != argument.data() + argument.size())
          return "TARVEND_FAULT_POINTS: bad exit status in " + std::string(entry);
      }
      arm(std::string(name), Action::Exit, nth, {}, status, onward);
    } else if (verb == "fail") {
      arm(std::string(name), Action::Fail, nth, std::string(argument), kDefaultExitStatus, onward);
    } else {
      return "TARVEND_FAULT_POINTS: unknown action in " + std::string(entry);
    }
  }
  return std::nullopt;
}

std::optional<std::string> arm_from_environment() {
  const char* text = std::getenv("TARVEND_FAULT_POINTS");
  if (text == nullptr || text[0] == '\0') return std::nullopt;
  return arm_from_text(text);
}

}  // namespace tarvend::fault
