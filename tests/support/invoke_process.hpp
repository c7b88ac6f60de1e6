#pragma once
// One running tarvend-invoke program on a data directory, answering one request line
// at a time, for end-to-end tests that need an answer before they send the next
// request (a session, a revision, an action record).
#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "child_process.hpp"

namespace tarvend::test {

class InvokeProcess {
 public:
  // Starts `program` with XDG_DATA_HOME set to `data_home`, TARVEND_FAULT_POINTS
  // removed, and `env` applied on top.
  InvokeProcess(const std::filesystem::path& program, const std::filesystem::path& data_home,
                const EnvChanges& env = {});
  ~InvokeProcess();
  InvokeProcess(const InvokeProcess&) = delete;
  InvokeProcess& operator=(const InvokeProcess&) = delete;

  // Sends one request and returns its answer line ({"id", "ok"} or {"id", "err"}),
  // or null when the program ended first.
  nlohmann::json call(const std::string& command, const nlohmann::json& args, const std::string& window = "main");
  // The answer's value; a rejection fails the test.
  nlohmann::json ok(const std::string& command, const nlohmann::json& args, const std::string& window = "main");
  // The rejection value as a text (a rejection value that is not a text as its JSON).
  std::string err(const std::string& command, const nlohmann::json& args, const std::string& window = "main");
  // Writes one request without waiting for an answer (for a program that ends on it).
  void send(const std::string& command, const nlohmann::json& args, const std::string& window = "main");

  // Ends the input and waits; the program's exit status (-1 when a signal ended it).
  int finish();

 private:
  pid_t pid_ = 0;
  int to_child_ = -1;
  FILE* from_child_ = nullptr;
  int next_id_ = 1;
  int status_ = -1;
};

}  // namespace tarvend::test
