/*
 * Runs programs as children of a test and finds commands that run them in pid namespaces.
 * run_child turns arguments and environment changes into spawn vectors, passes the three streams
 * through files in the scratch folder, waits for the child and reads the files back. The
 * own_pid_namespace functions try a wrapper through run_child before returning it.
 * ChildPidNamespace instead forks one long-lived unshare, whose /proc entries lead later programs
 * into its namespace.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>

#include "test_support.hpp"

extern char** environ;

namespace tarvend::test {

std::vector<std::string> child_environment(const EnvChanges& env) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Dropped before the caller's changes go in, so a test can still set one on purpose.
  for (const char* sharding : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"}) {
    variables.erase(sharding);
  }
  for (const auto& [name, value] : env) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : variables) env_texts.push_back(name + "=" + value);
  return env_texts;
}

namespace {

// The pointers aim into the strings of `texts`, which must outlive them and stay unchanged; the
// closing null ends the list for the spawn call.
std::vector<char*> pointers_of(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// The argument and environment vectors posix_spawn takes, kept alive together.
struct SpawnVectors {
  SpawnVectors(const std::vector<std::string>& argv, const EnvChanges& env)
      : env_texts(child_environment(env)), args(argv), envp(pointers_of(env_texts)), argp(pointers_of(args)) {}
  SpawnVectors(const SpawnVectors&) = delete;
  SpawnVectors& operator=(const SpawnVectors&) = delete;

  // Members are initialised in the order declared here: the texts must stand before the pointers
  // taken from them.
  std::vector<std::string> env_texts;
  std::vector<std::string> args;
  std::vector<char*> envp;
  std::vector<char*> argp;
};

// Starts the program with its streams on the given files and returns at once: the
// child's id, or minus the spawn error.
pid_t start_child(const std::vector<std::string>& argv, const EnvChanges& env, const std::filesystem::path& in_path,
                  const std::filesystem::path& out_path, const std::filesystem::path& err_path) {
  SpawnVectors vectors(argv, env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Opening one file twice would give two offsets, and the streams would overwrite each other; a
  // duplicate shares one offset.
  if (err_path == out_path) {
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = 0;
  // posix_spawnp returns its error number: a missing program gives ENOENT, 2, passed on as -2,
  // which no child's id can equal.
  const int rc = posix_spawnp(&pid, vectors.argp[0], &actions, nullptr, vectors.argp.data(), vectors.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -rc;
}

}  // namespace

// `argv` must not be empty. With files in place of pipes, a child that writes a lot cannot block
// on a full pipe while the test waits. Runs at the same time need different scratch folders.
ChildRun run_child(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& input,
                   const std::filesystem::path& scratch) {
  std::filesystem::create_directories(scratch);
  const auto in_path = scratch / "child.in";
  const auto out_path = scratch / "child.out";
  const auto err_path = scratch / "child.err";
  std::ofstream(in_path, std::ios::binary) << input;

  const pid_t pid = start_child(argv, env, in_path, out_path, err_path);
  ChildRun run;
  if (pid <= 0) {
    run.err = "spawn failed: " + std::to_string(-pid);
    return run;
  }
  int status = 0;
  run.exit_status = reap_within(pid, argv.front(), &status);
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  run.out = file_contents(out_path);
  run.err = file_contents(err_path);
  return run;
}

std::string own_program_path() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

bool program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    // With no colon left, substr(0, npos) takes the whole rest: "/bin:/usr/bin" is tried as /bin,
    // then /usr/bin.
    const std::filesystem::path dir(std::string(rest.substr(0, colon)));
    if (::access((dir / name).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

bool hold_unrelated_locks(const std::filesystem::path& folder, int count) {
  constexpr int kPerFile = 1000;
  // A `count` of 2500 makes three files, with 1000, 1000 and 500 locks.
  for (int file = 0; file * kPerFile < count; ++file) {
    const std::string path = (folder / ("scratch-" + std::to_string(file))).string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    for (int i = 0; i < kPerFile && file * kPerFile + i < count; ++i) {
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      // Bytes 0, 2, 4 and so on: the kernel would merge one process's read locks on adjoining
      // bytes into one.
      lock.l_start = 2 * i;
      lock.l_len = 1;
      if (::fcntl(fd, F_SETLK, &lock) != 0) return false;
    }
  }
  return true;
}

std::optional<std::vector<std::string>> own_pid_namespace() {
  TempDir scratch;
  // The first form needs privilege; the second gets it from a user namespace, and is tried only
  // when the first fails.
  for (std::vector<std::string> wrapper :
       {std::vector<std::string>{"unshare", "--pid", "--fork", "--kill-child", "--"},
        {"unshare", "--user", "--map-root-user", "--pid", "--fork", "--kill-child", "--"}}) {
    std::vector<std::string> probe = wrapper;
    probe.insert(probe.end(), {"sh", "-c", "test $$ = 1"});
    if (run_child(probe, {}, "", scratch.path()).exit_status == 0) return wrapper;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> own_pid_namespace_with_proc() {
  TempDir scratch;
  const std::vector<std::string> wrapper = {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "--"};
  std::vector<std::string> probe = wrapper;
  // A /proc of the outer namespace would show another process 1, whose pid namespace differs from
  // that of the probe.
  probe.insert(probe.end(),
               {"sh", "-c", "test $$ = 1 && test \"$(readlink /proc/1/ns/pid)\" = \"$(readlink /proc/self/ns/pid)\""});
  if (run_child(probe, {}, "", scratch.path()).exit_status == 0) return wrapper;
  return std::nullopt;
}

std::optional<std::vector<std::string>> own_pid_namespace_without_proc() {
  TempDir scratch;
  // The last "sh" becomes $0 of the inner shell, so a program appended after it starts at $1 and
  // "$@" is its whole command. exec keeps it process 1.
  const std::vector<std::string> wrapper = {
      "unshare", "--pid", "--fork", "--mount", "--kill-child", "--", "sh", "-c",
      "mount -t tmpfs -o size=4k,mode=0555 tarvend-no-proc /proc && exec \"$@\"", "sh"};
  std::vector<std::string> probe = wrapper;
  probe.insert(probe.end(), {"sh", "-c", "test $$ = 1 && ! test -e /proc/self"});
  if (run_child(probe, {}, "", scratch.path()).exit_status == 0) return wrapper;
  return std::nullopt;
}

ChildPidNamespace::ChildPidNamespace() {
  if (::geteuid() != 0) {
    why_not_ = "only root can make a pid namespace with a /proc of its own";
    return;
  }
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    why_not_ = "no pipe";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(ready[1], STDOUT_FILENO);
    const char* argv[] = {"unshare", "--pid",           "--fork", "--mount-proc", "--kill-child", "--", "sh", "-c",
                          "echo ready && exec sleep 100000", nullptr};
    ::execvp(argv[0], const_cast<char* const*>(argv));
    std::_Exit(127);
  }
  ::close(ready[1]);
  char said[6] = {};
  // The line comes only after unshare has made the namespace and mounted /proc. If unshare fails,
  // the pipe ends with fewer than 6 bytes; pid_ stays set, so the destructor still reaps the
  // child.
  if (pid_ < 0 || read_within(ready[0], said, sizeof said, "the namespace's process 1") != 6 ||
      std::string_view(said, 6) != "ready\n") {
    why_not_ = "this machine refuses a pid namespace with a /proc of its own";
  }
  ::close(ready[0]);
}

ChildPidNamespace::~ChildPidNamespace() {
  // Guards the kill too: an id of -1 would signal every process within reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  (void)reap_within(pid_, "the namespace's maker");
}

std::vector<std::string> ChildPidNamespace::wrapper() const {
  // unshare stays in its old pid namespace and only its children enter the new one, hence
  // pid_for_children; it enters the mount namespace itself, hence mnt.
  const std::string proc = "/proc/" + std::to_string(pid_) + "/ns/";
  return {"nsenter", "--pid=" + proc + "pid_for_children", "--mount=" + proc + "mnt", "--"};
}

std::uint64_t ChildPidNamespace::inode() const {
  struct stat st {};
  const std::string path = "/proc/" + std::to_string(pid_) + "/ns/pid_for_children";
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

}  // namespace tarvend::test
