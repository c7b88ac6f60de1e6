#pragma once
// Runs a program as a child of the test with its own environment, feeding it a text
// on standard input and collecting what it writes, and waits for it to end; or starts
// it and leaves the waiting (or the killing) to the test.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvend::test {

struct ChildRun {
  int exit_status = -1;  // -1 when a signal ended the program
  std::string out;
  std::string err;
};

// Changes to the test's own environment: a value sets the variable, nullopt unsets it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The test's environment with the changes applied, as NAME=VALUE texts.
std::vector<std::string> child_environment(const EnvChanges& env);

// `argv[0]` is looked up on PATH when it has no "/". `scratch` holds the files that
// carry the three streams.
ChildRun run_child(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& input,
                   const std::filesystem::path& scratch);

// Starts the program with its streams on the given files (standard error joins standard
// output when both paths are equal) and returns at once: the child's id, or minus the
// spawn error. The caller waits for it.
pid_t start_child(const std::vector<std::string>& argv, const EnvChanges& env, const std::filesystem::path& in_path,
                  const std::filesystem::path& out_path, const std::filesystem::path& err_path);

// A program the test talks with line by line: the test writes lines to its standard
// input and reads what it writes on standard output as it comes, so that it can wait
// for a reply or an event before it sends the next line (as a page does). Standard
// error goes to a file in `scratch`.
class InteractiveChild {
 public:
  InteractiveChild(const std::vector<std::string>& argv, const EnvChanges& env, const std::filesystem::path& scratch);
  ~InteractiveChild();
  InteractiveChild(const InteractiveChild&) = delete;
  InteractiveChild& operator=(const InteractiveChild&) = delete;

  bool started() const { return pid_ > 0; }
  void send_line(const std::string& line);
  // The next line of standard output; nullopt at its end, or when nothing came within
  // `timeout_ms` (a guard against a hung program, not a measure of speed: generous,
  // since a start-up scan on a machine loaded by a parallel build can take minutes).
  std::optional<std::string> read_line(int timeout_ms = 600000);
  // Ends standard input, reads everything left on standard output and waits for the
  // program; `out` holds the lines not read before.
  ChildRun finish();

 private:
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  std::filesystem::path err_path_;
};

// Whether a program of this name is on PATH.
bool program_on_path(const std::string& name);

}  // namespace tarvend::test
