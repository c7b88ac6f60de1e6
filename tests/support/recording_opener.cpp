/*
 * Notes every call under the mutex before start_error is looked at, so a scripted failure still
 * appears in calls.
 */
#include "recording_opener.hpp"

namespace tarvend::test {

Result<void> RecordingOpener::record(std::string kind, const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  calls_.push_back({std::move(kind), path.native()});
  if (start_error) return fail(*start_error);
  return {};
}

Result<void> RecordingOpener::open_path(const std::filesystem::path& path) { return record("open", path); }

Result<std::optional<int>> RecordingOpener::open_path_and_wait(const std::filesystem::path& path) {
  if (auto started = record("open_and_wait", path); !started) return fail(started.error());
  // Reached only when no start failure is scripted; nothing is waited for.
  return exit_code;
}

Result<void> RecordingOpener::reveal_item_in_dir(const std::filesystem::path& path) { return record("reveal", path); }

std::vector<RecordingOpener::Call> RecordingOpener::calls() const {
  std::lock_guard lock(mutex_);
  // A copy made under the lock, unaffected by later calls.
  return calls_;
}

}  // namespace tarvend::test
