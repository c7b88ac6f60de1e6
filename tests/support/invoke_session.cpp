/*
 * Queues requests under ids counted from 1; run then feeds the whole queue to the program's
 * start-up inside the test process, through string streams, and files the answers by id. A request
 * therefore cannot be built from an answer of the same run. The queue is emptied by each run,
 * while ids and answers carry over, so a second run sends only what was queued since.
 */
#include "invoke_session.hpp"

#include <cstdlib>
#include <sstream>

#include "platform/headless_shell.hpp"
#include "shell/startup.hpp"

namespace tarvend::test {

int InvokeSession::request(const std::string& command, const nlohmann::json& args, const std::string& window) {
  const int id = next_id_++;
  queued_.push_back({{"id", id}, {"cmd", command}, {"args", args}, {"window", window}});
  // Kept after run empties the queue, so that ok and err can quote the request in a failure.
  requests_[id] = queued_.back();
  return id;
}

int InvokeSession::destroy_window(const std::string& label) {
  const int id = next_id_++;
  queued_.push_back({{"id", id}, {"destroyWindow", label}});
  requests_[id] = queued_.back();
  return id;
}

int InvokeSession::dialog(const nlohmann::json& answer) {
  const int id = next_id_++;
  queued_.push_back({{"id", id}, {"dialog", answer}});
  requests_[id] = queued_.back();
  return id;
}

void InvokeSession::run() {
  ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
  std::string input;
  for (const auto& line : queued_) input += line.dump() + "\n";
  queued_.clear();
  std::istringstream in(input);
  std::ostringstream out;
  platform::HeadlessShell shell(in, out, shell::kIdentifier);
  const int code = returns_within([&] { return shell::run(shell); }, "the program's answers to the session's requests");
  // A nonzero exit leaves run here, before any answer of this run is filed.
  ASSERT_EQ(code, 0) << out.str();
  std::istringstream lines(out.str());
  std::string line;
  while (std::getline(lines, line)) {
    const auto answer = nlohmann::json::parse(line);
    // Lines without an integer id are dropped.
    if (answer.contains("id") && answer["id"].is_number_integer()) answers_[answer["id"].get<int>()] = answer;
  }
}

nlohmann::json InvokeSession::ok(int id) const {
  const auto it = answers_.find(id);
  if (it == answers_.end()) {
    ADD_FAILURE() << "no answer to " << requests_.at(id).dump();
    return nullptr;
  }
  EXPECT_TRUE(it->second.contains("ok")) << requests_.at(id).dump() << " -> " << it->second.dump();
  return it->second.value("ok", nlohmann::json());
}

std::string InvokeSession::err(int id) const {
  const auto it = answers_.find(id);
  if (it == answers_.end()) {
    ADD_FAILURE() << "no answer to " << requests_.at(id).dump();
    return "";
  }
  EXPECT_TRUE(it->second.contains("err")) << requests_.at(id).dump() << " -> " << it->second.dump();
  if (!it->second.contains("err")) return "";
  const auto& error = it->second["err"];
  // A string comes back without JSON quotes, any other value as its JSON text.
  return error.is_string() ? error.get<std::string>() : error.dump();
}

}  // namespace tarvend::test
