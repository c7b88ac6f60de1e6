#pragma once
// A database file made once per test binary by the real start-up (the first start's
// build and its validation), for tests that copy it instead of building their own.
#include <filesystem>

namespace tarvend::test {

// The path of the file; built on the first call. Like every file the start-up
// makes, it is in write-ahead logging mode.
std::filesystem::path template_database();

// Puts the file at `path` back in rollback-journal mode (no connection may be open
// on it). Only there can a reader that holds the file keep a writer's COMMIT from
// landing, which tests use to play a COMMIT that fails; under write-ahead logging
// nothing but a failing disk makes one fail.
void use_rollback_journal(const std::filesystem::path& path);

}  // namespace tarvend::test
