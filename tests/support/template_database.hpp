#pragma once
// A database file made once per test binary by the real start-up (the first start's
// build and its validation), for tests that copy it instead of building their own.
#include <filesystem>

namespace tarvend::test {

// The path of the file; built on the first call.
std::filesystem::path template_database();

}  // namespace tarvend::test
