/*
 * Prepares the environment for the probe program, then polls for the record it leaves and parses
 * it.
 */
#include "descriptor_probe.hpp"

#include <sstream>
#include <thread>

#include "test_support.hpp"

namespace tarvend::test {

std::filesystem::path descriptor_probe_program() { return TARVEND_DESCRIPTOR_PROBE_PATH; }

EnvChanges descriptor_probe_environment(const std::filesystem::path& record, std::optional<int> linger_seconds) {
  // Without seconds the variable is unset, so a value in the test's own environment cannot reach
  // the probe.
  return {{"TARVEND_PROBE_RECORD", record.string()},
          {"TARVEND_PROBE_LINGER", linger_seconds ? std::optional(std::to_string(*linger_seconds)) : std::nullopt}};
}

// A record already at the path is taken at once, so each run needs a fresh path.
std::optional<ProbeRecord> wait_probe_record(const std::filesystem::path& record, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!std::filesystem::exists(record)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::istringstream lines(file_contents(record));
  ProbeRecord out;
  std::getline(lines, out.descriptors);
  std::string pid;
  if (std::getline(lines, pid) && !pid.empty()) out.lingering = static_cast<pid_t>(std::stol(pid));
  return out;
}

}  // namespace tarvend::test
