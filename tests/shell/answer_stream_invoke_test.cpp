// What tarvend-invoke does when its answers can no longer be written, and when it was
// started with standard error (or standard input) closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "invoke_driver.hpp"
#include "test_connections.hpp"
#include "test_support.hpp"

namespace tarvend::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kLostPrefix = "the answers cannot be written any more: ";

// Waits until `done` holds, checking every 20 ms; false after a minute without (a guard
// against a hung program, not a measure of speed).
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Whether the program has ended; it is left for the driver to reap.
bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

std::uintmax_t size_of(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

bool set_file_size_limit(pid_t pid, rlim_t soft) {
  const rlimit limit{soft, RLIM_INFINITY};
  return ::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) == 0;
}

// The lines of standard error that tell the answers were lost.
std::vector<std::string> lost_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(kLostPrefix)) lines.push_back(line);
  }
  return lines;
}

// Once an answer cannot be written whole, the program writes no further line, reads
// and starts no further request (a save sent after the failure is never applied) and
// ends on its own, its input still open, with status 3 and one line on standard error
// that names the cause. Every line it wrote is whole JSON: a long answer cut short by a
// full disk is taken back, and one that would follow it once the disk has room again
// is never written.
TEST(AnswerStream, OnceAnAnswerCannotBeWrittenWholeTheProgramStopsAndSaysWhy) {
  // Whatever the test's own starter did with it: the program gets SIGXFSZ at its default.
  (void)std::signal(SIGXFSZ, SIG_DFL);
  const auto health = json::object();
  struct Case {
    const char* name;
    const char* cause;
    // Runs the program, its answers going where the case says (a file of `files`
    // named `answers_file`, else the driver's pipe).
    std::vector<std::string> wrapper;
    const char* answers_file;
    // Sends requests until one of their answers cannot be written.
    std::function<void(test::InvokeDriver&, const fs::path& home, const fs::path& files)> fail;
  };
  const Case cases[] = {
      {"standard output on /dev/full", "No space left on device", {"sh", "-c", "exec \"$@\" >/dev/full", "sh"}, "",
       [&](test::InvokeDriver& run, const fs::path&, const fs::path&) { run.request("app_health", health); }},
      {"a reader that closes the pipe after the first answer", "Broken pipe", {}, "",
       [&](test::InvokeDriver& run, const fs::path&, const fs::path&) {
         EXPECT_EQ(run.ok("app_health", health), "Tarvend is running");
         run.close_output();
         run.request("app_health", health);
       }},
      // The write that crosses the file size limit writes what fits and the next fails
      // (SIGXFSZ, at its default here as a shell leaves it, ends nothing), as on a disk
      // that fills; raising the limit gives room again.
      {"a file size limit crossed part-way through a long answer, then raised", "File too large",
       {"sh", "-c", "exec \"$@\" >\"$ANSWERS\"", "sh"}, "answers",
       [&](test::InvokeDriver& run, const fs::path& home, const fs::path& files) {
         const fs::path answers = files / "answers";
         run.request("app_health", health);
         ASSERT_TRUE(eventually([&] { return size_of(answers) > 0; }));
         // Room for the database as it is and 2.5 MB more: one of the reads of a
         // megabyte's manuscript below crosses it in the middle of its line.
         const std::uintmax_t limit = size_of(home / "local.morvik.desktop" / "morvik.sqlite3") + 2'500'000;
         ASSERT_TRUE(set_file_size_limit(run.pid(), static_cast<rlim_t>(limit)));
         const fs::path manuscript = files / "long.md";
         std::ofstream(manuscript) << std::string(1'000'000, 'm');
         for (std::uintmax_t sent = 0; sent <= limit; sent += 1'000'000) {
           run.request("read_markdown_file", {{"filePath", manuscript.string()}});
         }
         ASSERT_TRUE(eventually([&] { return ended(run.pid()) || size_of(answers) >= limit; }));
         (void)set_file_size_limit(run.pid(), RLIM_INFINITY);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    test::TempDir files;
    const fs::path answers = files.path() / c.answers_file;
    test::InvokeDriver run(home.path(), {{"ANSWERS", answers.string()}}, c.wrapper);
    ASSERT_TRUE(run.started());
    c.fail(run, home.path(), files.path());
    const fs::path saved = files.path() / "after.md";
    run.request("save_markdown_file", {{"filePath", saved.string()}, {"content", "x"}, {"overwriteConfirmed", false}});
    run.request("app_health", health);
    EXPECT_TRUE(eventually([&] { return ended(run.pid()); })) << "the program still runs with its input open";
    EXPECT_EQ(run.finish(), 3);
    EXPECT_FALSE(fs::exists(saved));
    const auto lost = lost_lines(run.result().err);
    EXPECT_EQ(lost, std::vector<std::string>{std::string(kLostPrefix) + c.cause + "; no further request is read"})
        << run.result().err;

    const std::string written = *c.answers_file == '\0' ? run.result().out : test::file_contents(answers);
    if (written.empty()) continue;
    EXPECT_EQ(written.back(), '\n') << "a line cut short was left at the end";
    std::istringstream lines(written);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(json::accept(line) && json::parse(line).is_object()) << line.substr(0, 200);
    }
  }
}

// A database write that would grow the file past the file size limit fails like any
// write the disk refuses: the request is answered with an error, nothing of it is
// stored, the database is left whole with no journal to replay, and once the limit is
// raised the same save goes through. SIGXFSZ is at its default, as a shell leaves it.
TEST(FileSizeLimit, ADatabaseWritePastItIsAnsweredWithAnErrorAndLeavesTheFileWhole) {
  (void)std::signal(SIGXFSZ, SIG_DFL);
  test::TempDir home;
  test::InvokeDriver run(home.path());
  ASSERT_TRUE(run.started());
  auto save = [&](const std::string& id, std::size_t title_bytes) {
    return run.request("db_save_record", {{"tableName", "literatures"},
                                          {"record",
                                           {{"id", id}, {"title", std::string(title_bytes, 't')},
                                            {"reading_status", "unread"}, {"created_at", "t0"}, {"updated_at", "t0"}}}});
  };
  EXPECT_EQ(run.ok(save("before", 10)), nullptr);
  const fs::path database = test::database_in_home(home.path());
  const std::uintmax_t before = size_of(database);
  ASSERT_GT(before, 0u);
  ASSERT_TRUE(set_file_size_limit(run.pid(), static_cast<rlim_t>(before + 100'000)));
  const json refused = run.answer(save("past", 1'000'000));
  EXPECT_TRUE(refused.contains("err")) << refused.dump().substr(0, 300);
  EXPECT_EQ(run.ok("db_get_record", {{"tableName", "literatures"}, {"id", "past"}}), nullptr);
  EXPECT_EQ(size_of(database), before);
  EXPECT_FALSE(fs::exists(database.string() + "-journal"));
  ASSERT_TRUE(set_file_size_limit(run.pid(), RLIM_INFINITY));
  EXPECT_EQ(run.ok(save("past", 1'000'000)), nullptr);
  EXPECT_EQ(run.ok("db_get_record", {{"tableName", "literatures"}, {"id", "before"}})["title"], "tttttttttt");
  EXPECT_EQ(run.finish(), 0) << run.result().err;

  auto db = test::TestConnections(database).must_open();
  auto check = db.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check) << check.error().message;
  auto row = check->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(check->column_text(0), "ok");
}

// Started with standard error closed, the program puts /dev/null at its number before
// it opens anything, for the whole run: no file it opens takes that number and gets its
// error lines. (SQLite fills a free standard number with /dev/null too, but read-only
// and only when it opens the database; this one is standard error, open for writing.)
TEST(StandardError, ClosedAtStartItIsDevNullForTheWholeRun) {
  test::TempDir home;
  test::TempDir files;
  test::InvokeDriver run(home.path(), {}, {"sh", "-c", "exec \"$@\" 2>&-", "sh"});
  ASSERT_TRUE(run.started());
  const std::string fd = "/proc/" + std::to_string(run.pid()) + "/fd/2";
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    std::error_code error;
    EXPECT_EQ(fs::read_symlink(fd, error), "/dev/null") << error.message();
    std::ifstream info("/proc/" + std::to_string(run.pid()) + "/fdinfo/2");
    int flags = -1;
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("flags:")) flags = std::stoi(line.substr(6), nullptr, 8);
    }
    EXPECT_EQ(flags & O_ACCMODE, O_WRONLY);
  };
  EXPECT_EQ(run.ok("app_health", json::object()), "Tarvend is running");
  check("after start-up");
  const fs::path note = files.path() / "note.md";
  EXPECT_TRUE(run.ok("save_markdown_file", {{"filePath", note.string()}, {"content", "# Note\n"},
                                            {"overwriteConfirmed", false}})
                  .is_object());
  check("after a save");
  EXPECT_EQ(test::file_contents(note), "# Note\n");
  EXPECT_EQ(run.finish(), 0);
}

// Started with standard input and standard error closed, the program has no request to
// read and ends at once: /dev/null stands at the input's number, never a file or a
// descriptor the program made for itself.
TEST(StandardError, ClosedAtStartWithStandardInputTheProgramEndsAtOnce) {
  test::TempDir home;
  test::InvokeDriver run(home.path(), {}, {"sh", "-c", "exec \"$@\" 0<&- 2>&-", "sh"});
  ASSERT_TRUE(run.started());
  const bool ended_alone = eventually([&] { return ended(run.pid()); });
  EXPECT_TRUE(ended_alone) << "the program waits on something at its input's number";
  EXPECT_EQ(ended_alone ? run.finish() : run.kill(), 0);
}

}  // namespace
}  // namespace tarvend::test
