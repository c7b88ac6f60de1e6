#include "invoke_process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

extern char** environ;

namespace tarvend::test {

using nlohmann::json;

InvokeProcess::InvokeProcess(const std::filesystem::path& program, const std::filesystem::path& data_home,
                             const EnvChanges& changes) {
  // The child's environment is made here: after the fork only async-signal-safe calls
  // run.
  std::vector<std::string> env = {"XDG_DATA_HOME=" + data_home.string()};
  const auto changed = [&](std::string_view entry) {
    for (const auto& [name, value] : changes) {
      if (entry.starts_with(name + "=")) return true;
    }
    return false;
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with("XDG_DATA_HOME=") && !text.starts_with("TARVEND_FAULT_POINTS=") && !changed(text)) {
      env.emplace_back(text);
    }
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string path = program.string();
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::execve(path.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_child_ = in[1];
  from_child_ = ::fdopen(out[0], "r");
}

InvokeProcess::~InvokeProcess() { finish(); }

void InvokeProcess::send(const std::string& command, const json& args, const std::string& window) {
  const int id = next_id_++;
  const std::string line = json{{"id", id}, {"cmd", command}, {"args", args}, {"window", window}}.dump() + "\n";
  (void)!::write(to_child_, line.data(), line.size());
}

json InvokeProcess::call(const std::string& command, const json& args, const std::string& window) {
  const int id = next_id_;
  send(command, args, window);
  char* buffer = nullptr;
  std::size_t size = 0;
  json answer;
  while (::getline(&buffer, &size, from_child_) > 0) {
    const json parsed = json::parse(buffer, nullptr, false);
    if (parsed.is_object() && parsed.value("id", -1) == id) {
      answer = parsed;
      break;
    }
  }
  std::free(buffer);
  return answer;
}

json InvokeProcess::ok(const std::string& command, const json& args, const std::string& window) {
  const json answer = call(command, args, window);
  EXPECT_TRUE(answer.contains("ok")) << command << " " << args.dump() << " -> " << answer.dump();
  return answer.value("ok", json());
}

std::string InvokeProcess::err(const std::string& command, const json& args, const std::string& window) {
  const json answer = call(command, args, window);
  EXPECT_TRUE(answer.contains("err")) << command << " " << args.dump() << " -> " << answer.dump();
  return answer.contains("err") && answer["err"].is_string() ? answer["err"].get<std::string>()
                                                             : answer.value("err", json()).dump();
}

int InvokeProcess::finish() {
  if (pid_ <= 0) return status_;
  ::close(to_child_);
  ::fclose(from_child_);
  int raw = 0;
  ::waitpid(pid_, &raw, 0);
  pid_ = 0;
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return status_;
}

}  // namespace tarvend::test
