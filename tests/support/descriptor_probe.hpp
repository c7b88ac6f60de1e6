#pragma once
// The descriptor probe (descriptor_probe_main.cpp): a program to start in place of an
// opener or a viewer, which records the descriptors it got and may leave a process
// behind that holds them.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "child_process.hpp"

namespace tarvend::test {

std::filesystem::path descriptor_probe_program();

// The environment that makes the probe write its record at `record` and, with
// `linger_seconds`, leave a process holding its descriptors for that long.
EnvChanges descriptor_probe_environment(const std::filesystem::path& record,
                                        std::optional<int> linger_seconds = std::nullopt);

struct ProbeRecord {
  std::string descriptors;         // as "0 1 2"
  std::optional<pid_t> lingering;  // the process left behind, when one was asked for
};

// Waits for the probe's record at `record` (nullopt when none came in time).
std::optional<ProbeRecord> wait_probe_record(const std::filesystem::path& record,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace tarvend::test
