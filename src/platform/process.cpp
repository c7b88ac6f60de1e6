#include "platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace tarvend::platform {

namespace {

class SpawnAttributes {
 public:
  explicit SpawnAttributes(bool discard_output) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (discard_output) {
      posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // The child starts with no blocked signals and the default dispositions, whatever
    // the event loop or the sanitizer runtime set up in this process.
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr_, &empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

Result<pid_t> start(const std::vector<std::string>& argv, bool discard_output) {
  if (argv.empty() || argv.front().empty()) return fail("no program to start");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) {
    if (arg.find('\0') != std::string::npos) return fail("an argument contains a NUL byte");
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  SpawnAttributes attributes(discard_output);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], attributes.actions(), attributes.attr(), args.data(), environ);
  if (rc != 0) return fail(std::strerror(rc));
  return pid;
}

std::optional<int> wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

}  // namespace

Result<void> spawn_detached(const std::vector<std::string>& argv) {
  auto pid = start(argv, false);
  if (!pid) return fail(pid.error());
  // Reap the child whenever it ends so it never lingers as a zombie.
  std::thread([child = *pid] { (void)wait_for(child); }).detach();
  return {};
}

Result<std::optional<int>> spawn_and_wait(const std::vector<std::string>& argv) {
  auto pid = start(argv, true);
  if (!pid) return fail(pid.error());
  return wait_for(*pid);
}

void raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tarvend::platform
