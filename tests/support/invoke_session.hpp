#pragma once
// Drives the program exactly as tarvend-invoke does: the real start-up on a headless
// shell that reads the page's requests as JSON lines, on a data home of the session's
// own that outlives each run, so that a later run plays a restart on the same files.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace tarvend::test {

class InvokeSession {
 public:
  // Queues one request from the window `window` (a new label opens that window); its id.
  int request(const std::string& command, const nlohmann::json& args, const std::string& window = "main");
  // Queues the destruction of a window; its id.
  int destroy_window(const std::string& label);
  // Queues the answer of a native dialog (null: the user cancels); its id.
  int dialog(const nlohmann::json& answer);

  // Runs the program once over the queued lines and collects the answers by id.
  void run();

  nlohmann::json ok(int id) const;
  std::string err(int id) const;
  const std::filesystem::path& data_home() const { return data_.path(); }

 private:
  TempDir data_;
  int next_id_ = 1;
  std::vector<nlohmann::json> queued_;
  std::map<int, nlohmann::json> requests_;
  std::map<int, nlohmann::json> answers_;
};

}  // namespace tarvend::test
