#pragma once
// A program the build made, placed where any user can run it. A test run as root that
// runs the program as another user (`setpriv`) cannot count on that user reaching the
// build: the checkout may lie anywhere, in a home folder of mode 0700 say.
#include <expected>
#include <filesystem>
#include <string>

namespace tarvend::test {

// A copy of `program`, with the `resources` folder that lies beside it (what the
// program reads from beside itself), in a folder of the temporary folder that every
// user can reach and read: made once per program for the test process, and removed
// when that process ends. Its path, or why it cannot be had.
std::expected<std::filesystem::path, std::string> program_every_user_runs(const std::filesystem::path& program);

}  // namespace tarvend::test
