// What tarvend-invoke does when its answers can no longer be written, and when it was
// started with standard error (or standard input) closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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

// Another process that appends lines "<other N>" to the answers' file while the
// program writes its answers there: through a descriptor of its own (the test's own
// thread), or through the program's own descriptor, shared (a shell loop started
// beside the program with the same `>>`). `stop` ends it; how many lines it wrote,
// numbered from 0, is then known.
class OtherWriter {
 public:
  virtual ~OtherWriter() = default;
  virtual std::size_t stop() = 0;
};

class OwnDescriptorWriter final : public OtherWriter {
 public:
  explicit OwnDescriptorWriter(const fs::path& file)
      : fd_(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    write_next();
    thread_ = std::thread([this] {
      while (!stopping_.load()) {
        write_next();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~OwnDescriptorWriter() override { (void)stop(); }
  std::size_t stop() override {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return written_;
  }

 private:
  void write_next() {
    const std::string line = "<other " + std::to_string(written_) + ">\n";
    if (::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size())) ++written_;
  }

  int fd_;
  std::size_t written_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The shell loop runs until `stop_file` exists, then writes its count to `count_file`.
class SharedDescriptorWriter final : public OtherWriter {
 public:
  SharedDescriptorWriter(fs::path stop_file, fs::path count_file)
      : stop_file_(std::move(stop_file)), count_file_(std::move(count_file)) {}
  ~SharedDescriptorWriter() override { (void)stop(); }
  std::size_t stop() override {
    std::ofstream(stop_file_).put('\n');
    if (!eventually([&] { return size_of(count_file_) > 0; })) return 0;
    return std::stoul(test::file_contents(count_file_));
  }
  static constexpr const char* kLoop =
      "i=0; while [ ! -e \"$STOP\" ]; do printf '<other %d>\\n' $i; i=$((i+1)); sleep 0.002; done; "
      "echo $i >\"$COUNT.partial\"; mv \"$COUNT.partial\" \"$COUNT\"";

 private:
  fs::path stop_file_;
  fs::path count_file_;
};

// Checks what the answers' output holds: whole answers, none of them the answer to
// `held` (it came after the loss), and no line cut short but for one of `cut` bytes
// when `cut` is not 0. Where another process wrote `other_lines` lines "<other N>" to
// it as well, each of them is there whole, once (the first after a cut line goes on
// the same line).
void expect_lines(const std::string& written, int held, std::size_t cut, std::size_t other_lines) {
  std::vector<int> seen(other_lines, 0);
  std::size_t cut_lines = 0;
  std::istringstream lines(written);
  for (std::string line; std::getline(lines, line);) {
    std::string_view rest = line;
    if (const auto other = line.find("<other "); other != std::string::npos && line.back() == '>') {
      const std::size_t n = std::stoul(line.substr(other + 7));
      if (n < other_lines) {
        ++seen[n];
      } else {
        ADD_FAILURE() << "a line the other process never wrote: " << line.substr(other);
      }
      rest = rest.substr(0, other);
    }
    if (rest.empty()) continue;
    // Parsed once: under the sanitizers a megabyte's answer takes a while.
    const json answer = json::parse(rest, nullptr, false);
    if (answer.is_object()) {
      EXPECT_NE(answer.value("id", json()), held) << "an answer written after the loss";
      continue;
    }
    ++cut_lines;
    EXPECT_EQ(rest.size(), cut) << "a line cut short: " << rest.substr(0, 100);
  }
  EXPECT_EQ(cut_lines, cut > 0 ? 1u : 0u);
  // Not even the newline of the last answer is missing.
  if (cut == 0 && !written.empty()) {
    EXPECT_EQ(written.back(), '\n') << "a line cut short was left at the end";
  }
  for (std::size_t n = 0; n < other_lines; ++n) EXPECT_EQ(seen[n], 1) << "the other process's line " << n;
}

// The lost-stream line of standard error, for `cause` and a cut line of `cut` bytes
// left in the file (0: none).
std::string expected_lost_line(const std::string& cause, std::size_t cut) {
  std::string line = std::string(kLostPrefix) + cause + "; no further request is read";
  if (cut > 0) line += "; the answers end in a cut line of " + std::to_string(cut) + " bytes, left in the file";
  return line;
}

// The length the lost-stream line gives for a cut line left in the file (0: none).
std::size_t cut_line_told(const std::vector<std::string>& lost) {
  constexpr std::string_view kCut = "; the answers end in a cut line of ";
  if (lost.size() != 1) return 0;
  const auto at = lost[0].find(kCut);
  return at == std::string::npos ? 0 : std::stoul(lost[0].substr(at + kCut.size()));
}

// Whether this machine lets a program mount a small file system of its own (a tmpfs in
// a mount namespace of its own, as an unprivileged user in a user namespace of its own).
bool private_file_systems_can_be_mounted() {
  if (!test::program_on_path("unshare")) return false;
  test::TempDir scratch;
  const test::TempDir disk;
  const auto probe = test::run_child({"unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                                      "mount -t tmpfs -o size=64k tmpfs \"$1\"", "sh", disk.path().string()},
                                     {}, "", scratch.path());
  return probe.exit_status == 0;
}

// Whether the system grants a write lease on a file nothing else holds open (a system
// may have them turned off).
bool file_leases_are_granted() {
  test::TempDir scratch;
  const fs::path file = scratch.path() / "leased";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool granted = ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
  (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  ::close(fd);
  return granted;
}

// Once an answer cannot be written whole, the program writes no further line, reads
// and starts no further request (a save sent after the failure is never applied) and
// ends on its own, its input still open, with status 3 and one line on standard error
// that names the cause. A request already running when it happened is answered after
// the output has room again (a raised limit, a freed disk): that answer is not written
// either. A long answer cut short in the file is taken back where only the program
// writes the file, and exactly: the bytes the file held before are kept, whether they
// were written by an earlier run of the program or by another process, and so is
// every byte another process writes beside the program. Where another process might
// still write to the file, the cut line is left and standard error tells its length.
TEST(AnswerStream, OnceAnAnswerCannotBeWrittenWholeTheProgramStopsAndSaysWhy) {
  // Whatever the test's own starter did with it: the program gets SIGXFSZ at its default.
  (void)std::signal(SIGXFSZ, SIG_DFL);
  const auto health = json::object();
  const bool private_disks = private_file_systems_can_be_mounted();
  const bool leases = file_leases_are_granted();
  std::vector<std::string> skipped;
  // What a case has to hand: the program's data home, a folder for the files around it,
  // and the answers' file when they go to one.
  struct Setting {
    fs::path home;
    fs::path files;
    fs::path answers;
  };
  // Sends the program, after it has been started, requests whose answers fill the file
  // past its size limit part-way through a long line.
  auto cross_file_size_limit = [&](test::InvokeDriver& run, const Setting& at) {
    run.request("app_health", health);
    ASSERT_TRUE(eventually([&] {
      return test::file_contents(at.answers).find("\"ok\":\"Tarvend is running\"") != std::string::npos;
    }));
    // Room for the database as it is and 2.5 MB more: one of the reads of a megabyte's
    // manuscript below crosses it in the middle of its line.
    const std::uintmax_t limit =
        std::max(size_of(at.home / "local.morvik.desktop" / "morvik.sqlite3"), size_of(at.answers)) + 2'500'000;
    ASSERT_TRUE(set_file_size_limit(run.pid(), static_cast<rlim_t>(limit)));
    const fs::path manuscript = at.files / "long.md";
    std::ofstream(manuscript) << std::string(1'000'000, 'm');
    for (std::uintmax_t sent = 0; sent <= limit; sent += 1'000'000) {
      run.request("read_markdown_file", {{"filePath", manuscript.string()}});
    }
  };
  auto raise_file_size_limit = [](test::InvokeDriver& run, const Setting&) {
    EXPECT_TRUE(set_file_size_limit(run.pid(), RLIM_INFINITY));
  };
  const std::string earlier_run = "{\"id\":0,\"ok\":\"an earlier run\"}\n";
  std::string earlier_runs;
  for (int i = 0; i < 300; ++i) earlier_runs += earlier_run;
  enum class CutLine {
    None,       // nothing of it went to a file
    TakenBack,  // it went to a file that only the program writes
    Left,       // another process may write to the file
  };
  struct Case {
    const char* name;
    const char* cause;
    // Runs the program, its answers going where the case says (the file `answers` of
    // the folder for files when the case names one, else the driver's pipe).
    std::vector<std::string> wrapper;
    bool to_file;
    // The answers' file is on a small file system of the program's own: the wrapper
    // copies `answers` there before the program starts, and back once it has ended.
    bool private_disk;
    // Before the program starts: another process that writes to the file, if any.
    std::function<std::unique_ptr<OtherWriter>(const Setting&)> other;
    // Sends requests until one of their answers cannot be written.
    std::function<void(test::InvokeDriver&, const Setting&)> fail;
    // Gives the output room again once the loss is told (nothing: it never has room).
    std::function<void(test::InvokeDriver&, const Setting&)> give_room;
    // What becomes of the part of the failed answer that went out.
    CutLine cut_line;
    // What the answers' file holds before the program starts, and in the end where
    // the case knows it to the byte ("": the case does not).
    std::string before;
    std::string holds;
  };
  const Case cases[] = {
      {"standard output on /dev/full", "No space left on device", {"sh", "-c", "exec \"$@\" >/dev/full", "sh"},
       false, false, {}, [&](test::InvokeDriver& run, const Setting&) { run.request("app_health", health); }, {},
       CutLine::None, "", ""},
      {"a reader that closes the pipe after the first answer", "Broken pipe", {}, false, false, {},
       [&](test::InvokeDriver& run, const Setting&) {
         EXPECT_EQ(run.ok("app_health", health), "Tarvend is running");
         run.close_output();
         run.request("app_health", health);
       },
       {}, CutLine::None, "", ""},
      // The write that crosses the file size limit writes what fits and the next fails
      // (SIGXFSZ, at its default here as a shell leaves it, ends nothing), as on a disk
      // that fills; raising the limit gives room again.
      {"a file size limit crossed part-way through a long answer, then raised", "File too large",
       {"sh", "-c", "exec \"$@\" >\"$ANSWERS\"", "sh"}, true, false, {}, cross_file_size_limit,
       raise_file_size_limit, CutLine::TakenBack, "", ""},
      // Nothing of the answer goes out, and there is nothing to take back: the file
      // keeps the answers before it, and nothing after it even once it has room. (The
      // earlier answers make room under the limit for the lines of standard error.)
      {"a file size limit reached at the end of an answer, then raised", "File too large",
       {"sh", "-c", "exec \"$@\" >>\"$ANSWERS\"", "sh"}, true, false, {},
       [&](test::InvokeDriver& run, const Setting& at) {
         const std::uintmax_t before = size_of(at.answers);
         run.request("app_health", health);
         ASSERT_TRUE(eventually([&] { return size_of(at.answers) > before; }));
         ASSERT_TRUE(set_file_size_limit(run.pid(), static_cast<rlim_t>(size_of(at.answers))));
         run.request("app_health", health);
       },
       raise_file_size_limit, CutLine::None, earlier_runs, earlier_runs + "{\"id\":2,\"ok\":\"Tarvend is running\"}\n"},
      // An append lands at the end of the file, not at the descriptor's offset (0 before
      // the first write): the cut line begins after the bytes the file held.
      {"answers appended to a file that holds bytes, on a disk full at the first answer", "No space left on device",
       {"unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
        "mount -t tmpfs -o size=64k tmpfs \"$DISK\" || exit 125\n"
        "cp \"$ANSWERS\" \"$DISK/answers\"\n"
        "dd if=/dev/zero of=\"$DISK/filler\" bs=4096 2>/dev/null\n"
        // Frees the disk when the test says so, and says when it has.
        "(i=0; while [ ! -e \"$ROOM\" ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done\n"
        " rm -f \"$DISK/filler\"; touch \"$ROOM.given\") >/dev/null 2>&1 &\n"
        // In a subshell of its own: a shell that runs a command with a redirection
        // may hold the file open itself until the command ends.
        "(exec \"$@\" >>\"$DISK/answers\")\n"
        "status=$?\n"
        "cp \"$DISK/answers\" \"$ANSWERS\"\n"
        "exit $status",
        "sh"},
       true, true, {},
       [&](test::InvokeDriver& run, const Setting& at) {
         // Longer than the room left in the file's last page: part of it goes in.
         const fs::path manuscript = at.files / "long.md";
         std::ofstream(manuscript) << std::string(100'000, 'm');
         run.request("read_markdown_file", {{"filePath", manuscript.string()}});
       },
       [](test::InvokeDriver&, const Setting& at) {
         std::ofstream(at.files / "room").put('\n');
         EXPECT_TRUE(eventually([&] { return fs::exists(at.files / "room.given"); }));
       },
       CutLine::TakenBack, earlier_run, earlier_run},
      {"another process appending to the file through a descriptor of its own", "File too large",
       {"sh", "-c", "exec \"$@\" >>\"$ANSWERS\"", "sh"}, true, false,
       [](const Setting& at) { return std::make_unique<OwnDescriptorWriter>(at.answers); }, cross_file_size_limit,
       raise_file_size_limit, CutLine::Left, "", ""},
      {"another process appending to the file through the program's own descriptor", "File too large",
       {"sh", "-c",
        std::string("exec >>\"$ANSWERS\"; (") + SharedDescriptorWriter::kLoop + ") 2>/dev/null & exec \"$@\"", "sh"},
       true, false,
       [](const Setting& at) {
         return std::make_unique<SharedDescriptorWriter>(at.files / "stop", at.files / "count");
       },
       cross_file_size_limit, raise_file_size_limit, CutLine::Left, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.private_disk && !private_disks) {
      skipped.push_back(std::string(c.name) + " (this machine lets no program mount a file system of its own)");
      continue;
    }
    if (c.cut_line == CutLine::TakenBack && !leases) {
      skipped.push_back(std::string(c.name) + " (this machine grants no file leases)");
      continue;
    }
    test::TempDir home;
    test::TempDir files;
    const test::TempDir disk;
    const Setting at{home.path(), files.path(), files.path() / "answers"};
    // The program that opens a file runs until the test lets it end.
    const fs::path release = files.path() / "release";
    const fs::path running = files.path() / "opener-running";
    const fs::path opener = files.path() / "held-open";
    std::ofstream(opener) << "#!/bin/sh\n: >'" << running.string() << "'\ni=0\nwhile [ ! -e '" << release.string()
                          << "' ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done\n";
    ::chmod(opener.c_str(), 0755);
    const fs::path note = files.path() / "note.md";
    std::ofstream(note) << "# Note\n";
    if (!c.before.empty()) std::ofstream(at.answers) << c.before;
    std::unique_ptr<OtherWriter> other = c.other ? c.other(at) : nullptr;
    const test::EnvChanges env = {{"ANSWERS", at.answers.string()},
                                  {"DISK", disk.path().string()},
                                  {"ROOM", (files.path() / "room").string()},
                                  {"STOP", (files.path() / "stop").string()},
                                  {"COUNT", (files.path() / "count").string()},
                                  {"TARVEND_TEST_OPEN_PROGRAM", opener.string()}};
    test::InvokeDriver run(home.path(), env, c.wrapper);
    ASSERT_TRUE(run.started());
    // Lets the opener end however the case ends, before the driver waits for the program.
    struct Release {
      fs::path file;
      ~Release() { std::ofstream(file).put('\n'); }
    } const released_at_the_end{release};
    const int held = run.request("open_file", {{"filePath", note.string()}});
    // Started before the failure: a program being started holds a copy of the
    // program's descriptors for a moment, the answers' among them.
    ASSERT_TRUE(eventually([&] { return fs::exists(running); }));
    c.fail(run, at);
    ASSERT_TRUE(eventually([&] { return run.err_so_far().find(kLostPrefix) != std::string::npos; }))
        << run.err_so_far();
    if (c.give_room) c.give_room(run, at);
    std::ofstream(release).put('\n');
    const fs::path saved = files.path() / "after.md";
    run.request("save_markdown_file", {{"filePath", saved.string()}, {"content", "x"}, {"overwriteConfirmed", false}});
    run.request("app_health", health);
    EXPECT_TRUE(eventually([&] { return ended(run.pid()); })) << "the program still runs with its input open";
    EXPECT_EQ(run.finish(), 3);
    EXPECT_FALSE(fs::exists(saved));
    const std::size_t other_lines = other ? other->stop() : 0;
    const auto lost = lost_lines(run.result().err);
    const std::size_t cut = cut_line_told(lost);
    EXPECT_EQ(lost, std::vector<std::string>{expected_lost_line(c.cause, cut)}) << run.result().err;
    EXPECT_EQ(cut > 0, c.cut_line == CutLine::Left) << run.result().err;

    const std::string written = c.to_file ? test::file_contents(at.answers) : run.result().out;
    if (!c.holds.empty()) {
      EXPECT_EQ(written, c.holds);
    }
    if (other) {
      EXPECT_GT(other_lines, 0u);
    }
    expect_lines(written, held, cut, other_lines);
  }
  if (!skipped.empty()) {
    std::string not_run = "not run: ";
    for (std::size_t i = 0; i < skipped.size(); ++i) not_run += (i == 0 ? "" : "; ") + skipped[i];
    TARVEND_SKIP_UNLESS_EVERY_ROAD(not_run);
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
    const nlohmann::ordered_json record = {{"id", id},           {"title", std::string(title_bytes, 't')},
                                           {"reading_status", "unread"}, {"created_at", "t0"},
                                           {"updated_at", "t0"}};
    return run.request("db_save_record", {{"tableName", "literatures"}, {"record", record}});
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
