#pragma once
// tarvend-invoke as a child process driven one request at a time, so that a test can
// build each request from the answers before it (a guard's proof, a row read back),
// and can let the program end where a fault point stops it. Two of these on one data
// home, one after the other, are two processes of the program on the same files.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "child_process.hpp"

namespace tarvend::test {

class InvokeProcess {
 public:
  // Starts `program` with XDG_DATA_HOME set to `data_home` and the changes in `env`.
  InvokeProcess(const std::filesystem::path& program, const std::filesystem::path& data_home,
                const EnvChanges& env = {});
  ~InvokeProcess();
  InvokeProcess(const InvokeProcess&) = delete;
  InvokeProcess& operator=(const InvokeProcess&) = delete;

  // Sends one request and waits for its answer line (event and channel lines are
  // skipped); null when the program ended before it answered.
  nlohmann::json call(const std::string& command, const nlohmann::json& args, const std::string& window = "main");
  // The answer's "ok" value (a failed expectation when it has none).
  nlohmann::json ok(const std::string& command, const nlohmann::json& args, const std::string& window = "main");
  // The answer's "err" value.
  nlohmann::json err(const std::string& command, const nlohmann::json& args, const std::string& window = "main");

  // Ends the input and waits; the exit status (-1 when a signal ended it).
  int finish();

 private:
  bool read_line(std::string& line);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int next_id_ = 1;
  int status_ = -1;
  std::string buffer_;
};

}  // namespace tarvend::test
