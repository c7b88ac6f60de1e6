#pragma once
// Runs a program as a child of the test with its own environment, feeding it a text
// on standard input and collecting what it writes, and waits for it to end.
// (tarvend-invoke has its own driver: invoke_driver.hpp.)
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvend::test {

struct ChildRun {
  int exit_status = -1;  // -1 when a signal ended the program
  int signal = 0;        // the signal that ended it, else 0
  std::string out;
  std::string err;
};

// Changes to the test's own environment: a value sets the variable, nullopt unsets it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The test's environment with the changes applied, as NAME=VALUE texts. The share of
// the tests that CTest gave this run (GoogleTest's sharding) is left out: a test
// binary started again as a child runs the tests its arguments name, all of them.
std::vector<std::string> child_environment(const EnvChanges& env);

// `argv[0]` is looked up on PATH when it has no "/". `scratch` holds the files that
// carry the three streams.
ChildRun run_child(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& input,
                   const std::filesystem::path& scratch);

// The path of the program this process runs (a test binary running itself again).
std::string own_program_path();

// Whether a program of this name is on PATH.
bool program_on_path(const std::string& name);

// Locks on the machine that concern none of the program's files, for a process that
// holds them: `count` read locks of the calling process, on every other byte of scratch
// files it makes in `folder`, a thousand to a file (the kernel checks each new lock
// against every lock on its file). Their descriptors stay open for the process's life:
// a close would drop its locks. Whether all were taken.
bool hold_unrelated_locks(const std::filesystem::path& folder, int count);

// The wrapper that runs a program as process 1 of a pid namespace of its own, as a
// sandbox or a container starts it; nullopt where this machine refuses one. Killed,
// the wrapper takes the whole namespace with it.
std::optional<std::vector<std::string>> own_pid_namespace();

// The same, with a /proc of that namespace of its own (`unshare --mount-proc`), as a
// container has: a program there reads its own namespace's processes.
std::optional<std::vector<std::string>> own_pid_namespace_with_proc();

// The same, with an empty file system over /proc in a mount namespace of its own, as a
// sandbox that mounts no /proc gives: a program there cannot read its own pid
// namespace, boot or start. nullopt where this machine refuses one (only root mounts).
std::optional<std::vector<std::string>> own_pid_namespace_without_proc();

// A pid namespace below the test's own that stays while this lives (its process 1
// waits), with a /proc of its own in a mount namespace of its own, a copy of the test's
// mounts at its making: a container in which several programs run one after another.
// Only root can make one.
class ChildPidNamespace {
 public:
  ChildPidNamespace();
  // Ends its process 1, and every process of the namespace with it.
  ~ChildPidNamespace();
  ChildPidNamespace(const ChildPidNamespace&) = delete;
  ChildPidNamespace& operator=(const ChildPidNamespace&) = delete;

  // Why it could not be made; empty once it stands.
  const std::string& why_not() const { return why_not_; }
  // The wrapper that runs a program in it.
  std::vector<std::string> wrapper() const;
  // The inode of the namespace, as /proc/PID/ns/pid names it.
  std::uint64_t inode() const;

 private:
  pid_t pid_ = -1;  // the unshare that made it
  std::string why_not_;
};

}  // namespace tarvend::test
