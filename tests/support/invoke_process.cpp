/*
 * Spawns the program with one pipe on its standard input and one on its standard output, then
 * talks to it in lockstep: call writes a request line and reads until the line with that id
 * arrives, so a second request is never written while the first is being waited for. Bytes read
 * past a newline stay in buffer_ for the next read_line. A negative pid_ means the program never
 * started or was already waited for; call then gives null and finish returns the kept status, so
 * the destructor may follow an explicit finish.
 */
#include "invoke_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace tarvend::test {

InvokeProcess::InvokeProcess(const std::filesystem::path& program, const std::filesystem::path& data_home,
                             const EnvChanges& env) {
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  EnvChanges changes = env;
  changes.emplace_back("XDG_DATA_HOME", data_home.string());
  // envp points into these strings, so env_texts has to outlive the spawn.
  auto env_texts = child_environment(changes);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  // If the child kept the write end of its own input, it would not see end of input when finish
  // closes ours, and finish would wait forever.
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  if (rc != 0) {
    ADD_FAILURE() << "spawn failed: " << rc;
    pid_ = -1;
  }
  // A child that ends early must not end the test with SIGPIPE on the next write.
  ::signal(SIGPIPE, SIG_IGN);
}

InvokeProcess::~InvokeProcess() { (void)finish(); }

bool InvokeProcess::read_line(std::string& line) {
  while (true) {
    const auto end = buffer_.find('\n');
    if (end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return true;
    }
    char chunk[4096];
    const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    // Zero is the end of the output. A last line without its newline is not returned.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

nlohmann::json InvokeProcess::call(const std::string& command, const nlohmann::json& args,
                                   const std::string& window) {
  if (pid_ < 0) return nullptr;
  const int id = next_id_++;
  const std::string line =
      nlohmann::json{{"id", id}, {"cmd", command}, {"args", args}, {"window", window}}.dump() + "\n";
  if (::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
  std::string answer;
  while (read_line(answer)) {
    // With exceptions off, a line that is not JSON parses to a discarded value, which is no object
    // and is skipped.
    auto parsed = nlohmann::json::parse(answer, nullptr, false);
    if (parsed.is_object() && parsed.contains("id") && parsed["id"] == id) return parsed;
  }
  return nullptr;
}

nlohmann::json InvokeProcess::ok(const std::string& command, const nlohmann::json& args, const std::string& window) {
  auto answer = call(command, args, window);
  EXPECT_TRUE(answer.is_object() && answer.contains("ok")) << command << " -> " << answer.dump();
  return answer.is_object() ? answer.value("ok", nlohmann::json()) : nlohmann::json();
}

nlohmann::json InvokeProcess::err(const std::string& command, const nlohmann::json& args, const std::string& window) {
  auto answer = call(command, args, window);
  EXPECT_TRUE(answer.is_object() && answer.contains("err")) << command << " -> " << answer.dump();
  return answer.is_object() ? answer.value("err", nlohmann::json()) : nlohmann::json();
}

int InvokeProcess::finish() {
  if (pid_ < 0) return status_;
  ::close(to_child_);
  std::string rest;
  // The output is drained before waitpid, since a child blocked on a full pipe would not exit.
  while (read_line(rest)) {
  }
  ::close(from_child_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
  }
  pid_ = -1;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return status_;
}

}  // namespace tarvend::test
