// What tarvend-invoke takes from the system for itself: the open-files limit it runs
// under (and which the programs it starts do not inherit), and the memory a very long
// request line leaves behind once it is served.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "invoke_driver.hpp"
#include "test_support.hpp"

using namespace tarvend;

namespace {

// The line of /proc/PID/FILE that starts with `prefix`, without the prefix ("" when none).
std::string proc_line(pid_t pid, const char* file, const std::string& prefix) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return "";
}

std::optional<std::uint64_t> resident_bytes(pid_t pid) {
  const std::string kilobytes = proc_line(pid, "status", "VmRSS:");
  if (kilobytes.empty()) return std::nullopt;
  return std::stoull(kilobytes) * 1024;
}

bool wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 600; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

// Started with the usual soft limit below its hard one, the program raises the soft
// limit to the hard one before it serves anything.
TEST(InvokeResources, TheSoftOpenFilesLimitIsRaisedToTheHardOne) {
  if (!test::program_on_path("prlimit")) GTEST_SKIP() << "needs prlimit (util-linux)";
  test::TempDir home;
  test::InvokeDriver run(home.path(), {}, {"prlimit", "--nofile=256:2048", "--"});
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.ok("app_health", nlohmann::json::object()), "Tarvend is running");
  const std::string limit = proc_line(run.pid(), "limits", "Max open files");
  EXPECT_NE(limit.find("2048                 2048"), std::string::npos) << limit;
  EXPECT_EQ(run.finish(), 0) << run.result().err;
}

// The program runs under the raised limit, but a program it starts gets the soft limit
// the program was started with, as does whatever that one starts in turn: programs
// built on select() rely on it. Tried through every command that starts the opener,
// waited for or not.
TEST(InvokeResources, ProgramsItStartsGetTheOpenFilesLimitItWasStartedWith) {
  if (!test::program_on_path("prlimit")) GTEST_SKIP() << "needs prlimit (util-linux)";
  test::TempDir home;
  test::TempDir files;
  const auto record = files.path() / "limits";
  const auto opener = files.path() / "fake-open";
  // Its own soft and hard limits, and the soft limit of a program it starts.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s %s %s\\n' \"$(ulimit -Sn)\" \"$(ulimit -Hn)\" \"$(sh -c 'ulimit -Sn')\" > '"
                        << record.string() << ".partial'\nmv '" << record.string() << ".partial' '" << record.string()
                        << "'\n";
  ::chmod(opener.c_str(), 0755);
  const auto note = files.path() / "note.md";
  std::ofstream(note) << "# Note\n";
  test::InvokeDriver run(home.path(), {{"TARVEND_TEST_OPEN_PROGRAM", opener.string()}},
                         {"prlimit", "--nofile=256:2048", "--"});
  ASSERT_TRUE(run.started());
  const std::pair<const char*, nlohmann::ordered_json> commands[] = {
      {"open_file", {{"filePath", note.string()}}},
      {"open_folder", {{"folderPath", files.path().string()}}},
      {"reveal_in_folder", {{"filePath", note.string()}}},
  };
  for (const auto& [command, args] : commands) {
    std::filesystem::remove(record);
    const auto answer = run.answer(run.request(command, args));
    EXPECT_TRUE(answer.contains("ok")) << command << ": " << answer.dump();
    ASSERT_TRUE(wait_for_file(record)) << command;
    EXPECT_EQ(test::file_contents(record), "256 2048 256\n") << command;
  }
  const std::string limit = proc_line(run.pid(), "limits", "Max open files");
  EXPECT_NE(limit.find("2048                 2048"), std::string::npos) << limit;
  EXPECT_EQ(run.finish(), 0) << run.result().err;
}

// A request line of 24 MB, then small ones: resident memory comes back near where it
// stood before the long line (the buffer that held the line is not kept for the next
// one). The sanitizer's quarantine, which would hold every freed block for a while,
// is left out, so that what is measured is what the program keeps.
TEST(InvokeResources, AVeryLongLineLeavesNoBufferOfItsSizeBehind) {
  test::TempDir home;
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  test::InvokeDriver run(home.path(),
                         {{"ASAN_OPTIONS", std::string(sanitizer != nullptr ? sanitizer : "") + ":quarantine_size_mb=0"}});
  ASSERT_TRUE(run.started());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run.ok("app_health", nlohmann::json::object()), "Tarvend is running");
  const auto before = resident_bytes(run.pid());
  ASSERT_TRUE(before);

  constexpr std::size_t kLineBytes = std::size_t{24} << 20;
  const int id = run.next_id();
  run.send_text(R"({"id":)" + std::to_string(id) + R"(,"cmd":"app_health","args":{"pad":")" +
                std::string(kLineBytes, 'x') + "\"}}\n");
  EXPECT_EQ(run.ok(id), "Tarvend is running");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run.ok("app_health", nlohmann::json::object()), "Tarvend is running");
  const auto after = resident_bytes(run.pid());
  ASSERT_TRUE(after);
  // Generous: well under the line's own size, which a kept buffer would add whole.
  EXPECT_LT(*after, *before + kLineBytes / 2) << "before " << *before << ", after " << *after;
  EXPECT_EQ(run.finish(), 0) << run.result().err;
}
