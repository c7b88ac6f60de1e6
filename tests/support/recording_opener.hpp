#pragma once
// A stand-in for the desktop's opener: records each path it is handed and answers as
// the test scripts it, so no real program starts.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/opener.hpp"

namespace tarvend::test {

class RecordingOpener final : public platform::Opener {
 public:
  struct Call {
    std::string kind;  // "open", "open_and_wait" or "reveal"
    std::string path;
    bool operator==(const Call&) const = default;
  };

  // Scripted answers: a start failure (the system's text) and the exit of a waited run
  // (nullopt: ended by a signal).
  std::optional<std::string> start_error;
  std::optional<int> exit_code = 0;

  Result<void> open_path(const std::filesystem::path& path) override;
  Result<std::optional<int>> open_path_and_wait(const std::filesystem::path& path) override;
  Result<void> reveal_item_in_dir(const std::filesystem::path& path) override;

  std::vector<Call> calls() const;

 private:
  Result<void> record(std::string kind, const std::filesystem::path& path);

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace tarvend::test
