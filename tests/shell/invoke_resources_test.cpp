// What tarvend-invoke takes from the system for itself: the open-files limit it runs
// under (and which the programs it starts do not inherit), the process slots the
// programs it starts take (and give back), and the memory a very long request line
// leaves behind once it is served.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "invoke_driver.hpp"
#include "platform/process.hpp"
#include "test_connections.hpp"
#include "test_support.hpp"

using namespace tarvend;

namespace {

// Why a test that limits the program's resources through prlimit cannot run.
constexpr const char* kNoPrlimit = "needs prlimit (util-linux)";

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

// Writes `text` to a control file of the kernel's; false when the kernel refuses it.
bool write_control(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

// A pids cgroup of the test's own, to run a process under a limit on its tasks (its
// processes and threads, those of the programs it starts included): under the "pids"
// hierarchy of cgroup v1, or under cgroup v2 where its pids controller can be given.
// Removed at the end, anything still in it moved back to the parent first.
class PidsCgroup {
 public:
  PidsCgroup() {
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (path_.empty() && std::getline(mounts, line)) {
      std::istringstream fields(line);
      std::string device, folder, type, options;
      fields >> device >> folder >> type >> options;
      if (type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos) {
        try_under(folder);
      } else if (type == "cgroup2" && test::file_contents(folder + "/cgroup.controllers").find("pids") != std::string::npos) {
        (void)write_control(std::filesystem::path(folder) / "cgroup.subtree_control", "+pids");
        try_under(folder);
      }
    }
    if (path_.empty() && why_.empty()) why_ = "no pids cgroup hierarchy is mounted";
  }
  ~PidsCgroup() {
    if (path_.empty()) return;
    (void)limit("max");
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::istringstream procs(test::file_contents(path_ / "cgroup.procs"));
      for (std::string pid; std::getline(procs, pid);) (void)write_control(path_.parent_path() / "cgroup.procs", pid);
      if (::rmdir(path_.c_str()) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  bool ready() const { return !path_.empty(); }
  // Why there is none.
  const std::string& why() const { return why_; }
  bool add(pid_t pid) const { return write_control(path_ / "cgroup.procs", std::to_string(pid)); }
  // How many tasks it holds now.
  long current() const { return std::stol("0" + test::file_contents(path_ / "pids.current")); }
  // The most tasks it may hold: a number, or "max".
  bool limit(const std::string& most) const { return write_control(path_ / "pids.max", most); }

 private:
  void try_under(const std::string& folder) {
    const std::filesystem::path path =
        std::filesystem::path(folder) / ("tarvend-test-" + std::to_string(::getpid()));
    if (::mkdir(path.c_str(), 0755) != 0) {
      why_ = "cannot make a cgroup under " + folder + ": " + std::strerror(errno);
      return;
    }
    if (std::filesystem::exists(path / "pids.max")) {
      path_ = path;
    } else {
      ::rmdir(path.c_str());
      why_ = "the pids controller is not enabled under " + folder;
    }
  }

  std::filesystem::path path_;
  std::string why_;
};

// Whether, within five seconds, `pid` has no child at all: not running, not a zombie.
bool no_children_left(pid_t pid) {
  const std::string parent = std::to_string(pid);
  for (int i = 0; i < 250; ++i) {
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string stat = test::file_contents(entry.path() / "stat");
      const auto name_end = stat.rfind(')');
      if (name_end == std::string::npos) continue;
      std::istringstream fields(stat.substr(name_end + 1));
      std::string state, ppid;
      fields >> state >> ppid;
      found = found || ppid == parent;
    }
    if (!found) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Whether the file at `path` holds `count` lines within five seconds.
bool has_lines(const std::filesystem::path& path, std::size_t count) {
  for (int i = 0; i < 250; ++i) {
    const std::string text = test::file_contents(path);
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

// With one process slot left, a program that open_folder starts takes it and is
// answered as started, and once it ends it is reaped at once (no zombie keeps the
// slot), so the next start finds it free again; with no slot left the start is
// refused as what it is, and nothing runs. The threads of the program, the one that
// reaps started programs among them, are all there once it has started one.
TEST(InvokeResources, WithOneProcessSlotLeftAStartedProgramIsAnsweredAsStartedAndIsReaped) {
  PidsCgroup cgroup;
  if (!cgroup.ready()) TARVEND_SKIP_UNLESS_EVERY_ROAD("needs a pids cgroup: " + cgroup.why());
  test::TempDir home;
  test::TempDir files;
  const auto record = files.path() / "starts";
  const auto opener = files.path() / "fake-open";
  // One line per start, written by the shell itself: it needs no slot beyond its own.
  std::ofstream(opener) << "#!/bin/sh\nprintf 'started\\n' >> '" << record.string() << "'\n";
  ::chmod(opener.c_str(), 0755);
  test::InvokeDriver run(home.path(), {{"TARVEND_TEST_OPEN_PROGRAM", opener.string()}});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(cgroup.add(run.pid()));
  const nlohmann::ordered_json args = {{"folderPath", files.path().string()}};
  EXPECT_EQ(run.ok("open_folder", args), nullptr);
  ASSERT_TRUE(has_lines(record, 1));
  ASSERT_TRUE(no_children_left(run.pid()));

  const long tasks = cgroup.current();
  ASSERT_TRUE(cgroup.limit(std::to_string(tasks + 1)));
  for (std::size_t starts = 2; starts <= 4; ++starts) {
    const int id = run.request("open_folder", args);
    EXPECT_EQ(run.answer(id), nlohmann::json({{"id", id}, {"ok", nullptr}})) << starts;
    EXPECT_TRUE(has_lines(record, starts)) << starts;
    EXPECT_TRUE(no_children_left(run.pid())) << starts;
  }
  ASSERT_TRUE(cgroup.limit(std::to_string(tasks)));
  EXPECT_EQ(run.err_text("open_folder", args),
            "WORKSPACE_FOLDER_OPEN_FAILED: failed to open folder: Resource temporarily unavailable");
  ASSERT_TRUE(cgroup.limit("max"));
  EXPECT_EQ(run.ok("app_health", nlohmann::json::object()), "Tarvend is running");
  EXPECT_TRUE(has_lines(record, 4));
  EXPECT_EQ(run.finish(), 0) << run.result().err;
}

// Started with the usual soft limit below its hard one, the program raises the soft
// limit to the hard one before it serves anything.
TEST(InvokeResources, TheSoftOpenFilesLimitIsRaisedToTheHardOne) {
  if (!test::program_on_path("prlimit")) TARVEND_SKIP_UNLESS_EVERY_ROAD(kNoPrlimit);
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
  if (!test::program_on_path("prlimit")) TARVEND_SKIP_UNLESS_EVERY_ROAD(kNoPrlimit);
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

namespace {

// Whether this build runs with the address sanitizer, whose runtime needs stack of its own.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

std::size_t open_descriptors(pid_t pid) {
  const std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
}

// Kills, at the end of its scope, every process whose id is a line of `record`.
class KillListed {
 public:
  explicit KillListed(std::filesystem::path record) : record_(std::move(record)) {}
  ~KillListed() { kill_all(); }
  KillListed(const KillListed&) = delete;
  KillListed& operator=(const KillListed&) = delete;
  void kill_all() const {
    std::istringstream ids(test::file_contents(record_));
    for (std::string id; std::getline(ids, id);) {
      if (!id.empty()) ::kill(static_cast<pid_t>(std::stol(id)), SIGKILL);
    }
  }

 private:
  std::filesystem::path record_;
};

}  // namespace

// Under an open-files limit of 64 that the program cannot raise, as many programs
// started by open_folder run on at once: they hold no more of its descriptors than
// the bound, so saves and reads of the database and the files still work among them,
// and once they end every one is reaped, those without a descriptor too. The program
// runs without the sanitizers, whose runtime needs descriptors of its own.
TEST(InvokeResources, RunningStartedProgramsLeaveTheDescriptorsTheStoreAndTheFilesNeed) {
  if (!test::program_on_path("prlimit")) TARVEND_SKIP_UNLESS_EVERY_ROAD(kNoPrlimit);
  constexpr std::size_t kLimit = 64;
  test::TempDir home;
  test::TempDir files;
  const auto record = files.path() / "running";
  const auto opener = files.path() / "fake-open";
  std::ofstream(opener) << "#!/bin/sh\necho $$ >> '" << record.string() << "'\nexec sleep 60\n";
  ::chmod(opener.c_str(), 0755);
  const KillListed openers(record);
  const auto note = std::filesystem::canonical(files.path()) / "note.md";
  const nlohmann::json target = {{"filePath", note.string()},
                                 {"expectedPathIdentity", note.string()},
                                 {"expectedFileName", "note.md"},
                                 {"locationMode", "external"}};
  test::InvokeDriver run(home.path(), {{"TARVEND_TEST_OPEN_PROGRAM", opener.string()}},
                         {"prlimit", "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit), "--"},
                         test::unsanitized_invoke_path());
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.ok("app_health", nlohmann::json::object()), "Tarvend is running");
  const std::size_t before = open_descriptors(run.pid());

  const nlohmann::ordered_json folder = {{"folderPath", files.path().string()}};
  for (std::size_t started = 0; started < kLimit; ++started) {
    const int id = run.request("open_folder", folder);
    ASSERT_EQ(run.answer(id), nlohmann::json({{"id", id}, {"ok", nullptr}})) << started;
  }
  ASSERT_TRUE(has_lines(record, kLimit));
  // Beside the bound, the one the reaper is woken through, made by the first start.
  EXPECT_LE(open_descriptors(run.pid()), before + 1 + platform::kWatchedRunningPrograms);

  const nlohmann::json saved = run.ok("save_markdown_file", {{"filePath", note.string()},
                                                             {"content", "# Note\n"},
                                                             {"overwriteConfirmed", false}});
  EXPECT_EQ(saved["overwritten"], false) << saved.dump();
  const nlohmann::json read = run.ok("read_explicit_manuscript_file", target);
  ASSERT_EQ(read["status"], "success") << read.dump();
  EXPECT_EQ(read["content"], "# Note\n");
  nlohmann::json save = target;
  save["expectedRevision"] = read["revision"];
  save["content"] = "# Note, again\n";
  EXPECT_EQ(run.ok("save_explicit_manuscript_file_atomic", save)["status"], "success");
  EXPECT_EQ(test::file_contents(note), "# Note, again\n");
  EXPECT_EQ(run.ok("db_save_record", {{"tableName", "literatures"},
                                      {"record",
                                       {{"id", "saved-among-openers"}, {"title", "T"}, {"reading_status", "unread"},
                                        {"created_at", "t0"}, {"updated_at", "t0"}}}}),
            nullptr);
  EXPECT_EQ(run.ok("db_get_record", {{"tableName", "literatures"}, {"id", "saved-among-openers"}})["title"], "T");

  openers.kill_all();
  EXPECT_TRUE(no_children_left(run.pid()));
  EXPECT_EQ(open_descriptors(run.pid()), before + 1);
  EXPECT_EQ(run.finish(), 0) << run.result().err;
}

namespace {

// A stand-in for xdg-open in `dir` that appends one line per start to `record`, written
// by the shell itself.
std::filesystem::path counting_opener(const std::filesystem::path& dir, const std::filesystem::path& record) {
  const auto opener = dir / "fake-open";
  std::ofstream(opener) << "#!/bin/sh\nprintf 'started\\n' >> '" << record.string() << "'\n";
  ::chmod(opener.c_str(), 0755);
  return opener;
}

}  // namespace

// Every thread's stack follows the stack size limit, the main one's too, and under a
// small one a start runs as under any other: open_folder starts the opener from the
// thread that reads the requests, open_file from a waiting thread, and every request
// before and after is answered. The limit is a little above what the program's own
// start-up needs: the sanitized build's needs more than 64 KB.
TEST(InvokeResources, UnderASmallStackLimitProgramsStartAndEveryRequestIsAnswered) {
  if (!test::program_on_path("prlimit")) TARVEND_SKIP_UNLESS_EVERY_ROAD(kNoPrlimit);
  const std::size_t stack_bytes = (kSanitized ? 96 : 40) * 1024;
  test::TempDir home;
  test::TempDir files;
  const auto record = files.path() / "starts";
  const auto note = files.path() / "note.md";
  std::ofstream(note) << "# Note\n";
  test::InvokeDriver run(home.path(), {{"TARVEND_TEST_OPEN_PROGRAM", counting_opener(files.path(), record).string()}},
                         {"prlimit", "--stack=" + std::to_string(stack_bytes), "--"});
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.ok("app_health", nlohmann::json::object()), "Tarvend is running");
  EXPECT_EQ(run.ok("open_folder", {{"folderPath", files.path().string()}}), nullptr);
  EXPECT_EQ(run.ok("open_file", {{"filePath", note.string()}})["statusCode"], 0);
  EXPECT_EQ(run.ok("app_health", nlohmann::json::object()), "Tarvend is running");
  EXPECT_TRUE(has_lines(record, 2));
  EXPECT_EQ(run.finish(), 0) << run.result().err;
}

// The program may hold far more descriptors than the open-files limit it was started
// with, which the programs it starts get back: holding 1,100 descriptors besides its
// own, every number up to theirs taken, under a soft limit of 1,024 at its start, it
// starts the opener for open_file and open_folder all the same.
TEST(InvokeResources, HoldingMoreDescriptorsThanTheStartedWithLimitItStartsPrograms) {
  constexpr int kHeld = 1100;
  // Descriptor 3 is left for the loader, which opens the program's libraries before
  // the program raises its limit; the program's first own descriptor takes it.
  constexpr int kFirstHeld = 4;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 1200) TARVEND_SKIP_UNLESS_EVERY_ROAD("needs a hard open-files limit of at least 1,200");
  test::TempDir home;
  test::TempDir files;
  const auto record = files.path() / "starts";
  const auto note = files.path() / "note.md";
  std::ofstream(note) << "# Note\n";
  // Descriptor 3 free (this process may have handed one on), 4 to 1,103 on /dev/null,
  // none of them close-on-exec, then the usual soft limit below them.
  const std::string hold = "exec 3<&- && ulimit -Sn 1200 && for ((fd = " + std::to_string(kFirstHeld) + "; fd < " +
                           std::to_string(kFirstHeld + kHeld) +
                           "; fd++)); do eval \"exec $fd</dev/null\" || exit 9; done && ulimit -Sn 1024 && exec \"$@\"";
  test::InvokeDriver run(home.path(), {{"TARVEND_TEST_OPEN_PROGRAM", counting_opener(files.path(), record).string()}},
                         {"bash", "-c", hold, "bash"});
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.ok("app_health", nlohmann::json::object()), "Tarvend is running");
  ASSERT_GE(open_descriptors(run.pid()), static_cast<std::size_t>(kFirstHeld + kHeld));
  EXPECT_EQ(run.ok("open_file", {{"filePath", note.string()}})["statusCode"], 0);
  EXPECT_EQ(run.ok("open_folder", {{"folderPath", files.path().string()}}), nullptr);
  EXPECT_TRUE(has_lines(record, 2));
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

namespace {

// The two data folders a start meets: none yet, or one a start has filled.
enum class DataFolder { Fresh, Existing };

const std::string kHealthLine = R"({"id":1,"cmd":"app_health","args":{}})" "\n";

// One start of the program built without the sanitizers (a sanitized one reserves
// terabytes of address space for its shadow memory) under an address-space limit of
// `kilobytes`, on the data folder under `home`, asked for the health line once.
test::ChildRun start_with_address_space(const std::filesystem::path& home, std::size_t kilobytes) {
  const test::TempDir scratch;
  return test::run_child(
      {"prlimit", "--as=" + std::to_string(kilobytes * 1024), "--", test::unsanitized_invoke_path().string()},
      {{"XDG_DATA_HOME", home.string()}, {"TARVEND_FAULT_POINTS", std::nullopt}}, kHealthLine, scratch.path());
}

bool served(const test::ChildRun& run) {
  return run.exit_status == 0 && run.out.find(R"({"id":1,)") != std::string::npos;
}

// Whether the start was refused as one that found no memory: status 1 and a line that
// names where, the store's record of its stage or the start's own line.
bool refused_for_memory_by_name(const test::ChildRun& run) {
  if (run.exit_status != 1) return false;
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view kStore = "Tarvend SQLite initialization failed: code=";
    constexpr std::string_view kStart = "Tarvend cannot start: ";
    constexpr std::string_view kNoMemory = ": out of memory";
    // The message may carry the check's own code before SQLite's text.
    const auto stage = line.find(" stage=");
    const auto message = line.find(" message=");
    if (line.starts_with(kStore) && stage != std::string::npos && line[stage + 7] != ' ' &&
        message != std::string::npos && line.find("out of memory", message) != std::string::npos) {
      return true;
    }
    if (line.starts_with(kStart) && line.ends_with(kNoMemory) && line.size() > kStart.size() + kNoMemory.size()) {
      return true;
    }
  }
  return false;
}

// The program's own code ran: it was served, said something of its own, or let an
// exception through. Below, the system's loader (status 127) or a library's own
// initialiser (GnuTLS's abort, GLib's fault) ends it before its code runs.
bool the_program_ran(const test::ChildRun& run) {
  return served(run) || run.err.find("Tarvend ") != std::string::npos ||
         run.err.find("terminate called") != std::string::npos;
}

// The start made its threads and went on to its data folder.
bool reached_the_data_folder(const test::ChildRun& run) {
  return run.err.find("SQLite database path: ") != std::string::npos;
}

// The lowest limit in kilobytes, a multiple of `step` in (`low`, `high`], at which
// `holds` holds, halving the range: it is taken to hold at `high` and not at `low`.
std::size_t lowest_limit_where(std::size_t low, std::size_t high, std::size_t step,
                               const std::function<bool(std::size_t)>& holds) {
  while (high - low > step) {
    const std::size_t middle = low + (high - low) / 2 / step * step;
    (holds(middle) ? high : low) = middle;
  }
  return high;
}

// Starts under every limit from `from` to `to` kilobytes in steps of `step`: each must
// be served or refused by name. How many were refused.
std::size_t sweep(const std::function<test::ChildRun(std::size_t)>& start, std::size_t from, std::size_t to,
                  std::size_t step) {
  std::size_t refused = 0;
  for (std::size_t kb = from; kb <= to; kb += step) {
    const test::ChildRun run = start(kb);
    if (!served(run)) ++refused;
    EXPECT_TRUE(served(run) || refused_for_memory_by_name(run))
        << "under " << kb << " KB: status " << run.exit_status << ", signal " << run.signal << "\n" << run.err;
  }
  return refused;
}

// Each data folder a start meets is swept as a test of its own: the sweeps are long, and
// entries that run side by side take one each.
class InvokeResourcesOnEachDataFolder : public ::testing::TestWithParam<DataFolder> {};

}  // namespace

// Swept over address-space limits in small steps around what a start needs (found by
// halving, since it differs by build): from where the program's own code first runs
// (below, the system's loader or a library's own initialiser fails before it does)
// through its first stages, and from where it can make its threads to a little past
// where it is first served. Every start is served, or refused with status 1 and a line
// naming where it found no memory; none ends by a signal. On a data folder a start has
// filled, the refused starts leave it to the next, with its rows.
TEST_P(InvokeResourcesOnEachDataFolder, UnderEveryAddressSpaceLimitAStartIsServedOrRefusedByName) {
  if (!test::program_on_path("prlimit")) TARVEND_SKIP_UNLESS_EVERY_ROAD(kNoPrlimit);
  constexpr std::size_t kStep = 16;         // KB: a few pages, finer than the start's larger allocations
  constexpr std::size_t kFirstStages = 2048;  // KB above where its own code first runs
  constexpr std::size_t kMargin = 512;       // KB on either side of the stages on the data folder
  constexpr std::size_t kUnloadable = 4096;  // KB: below what the program's libraries need to load
  constexpr std::size_t kAmple = 1 << 20;    // KB: far above what a start needs
  if (rlimit held{}; ::getrlimit(RLIMIT_AS, &held) == 0 && held.rlim_max != RLIM_INFINITY &&
                     held.rlim_max / 1024 < kAmple) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD("needs an address-space limit of 1 GiB or more for the tests");
  }
  const DataFolder folder = GetParam();
  const test::TempDir existing;
  if (folder == DataFolder::Existing) {
    test::InvokeDriver seed(existing.path(), {}, {}, test::unsanitized_invoke_path());
    const nlohmann::json record = {{"id", "kept-through-refusals"}, {"title", "T"}, {"reading_status", "unread"},
                                   {"created_at", "t0"}, {"updated_at", "t0"}};
    EXPECT_EQ(seed.ok("db_save_record", {{"tableName", "literatures"}, {"record", record}}), nullptr);
    ASSERT_EQ(seed.finish(), 0) << seed.result().err;
  }
  // Each start on a fresh folder gets its own; on an existing one, all take the same.
  const auto start = [&](std::size_t kilobytes) {
    if (folder == DataFolder::Existing) return start_with_address_space(existing.path(), kilobytes);
    const test::TempDir fresh;
    return start_with_address_space(fresh.path(), kilobytes);
  };
  const test::ChildRun ample = start(kAmple);
  ASSERT_TRUE(served(ample)) << ample.exit_status << " " << ample.signal << "\n" << ample.err;
  const std::size_t first_served =
      lowest_limit_where(kUnloadable, kAmple, kStep, [&](std::size_t kb) { return served(start(kb)); });
  const std::size_t first_reaching = lowest_limit_where(
      kUnloadable, first_served, kStep, [&](std::size_t kb) { return reached_the_data_folder(start(kb)); });
  std::size_t refused = 0;
  if (folder == DataFolder::Fresh) {
    // The first stages meet no data folder: swept once.
    const std::size_t first_running = lowest_limit_where(
        kUnloadable, first_reaching, kStep, [&](std::size_t kb) { return the_program_ran(start(kb)); });
    refused += sweep(start, first_running, first_running + kFirstStages, kStep);
  }
  refused += sweep(start, first_reaching - kMargin, first_served + kMargin, kStep);
  // The sweeps met the refusals they are for.
  EXPECT_GT(refused, 0u);
  if (folder == DataFolder::Existing) {
    test::InvokeDriver after(existing.path(), {}, {}, test::unsanitized_invoke_path());
    const nlohmann::json kept =
        after.ok("db_get_record", {{"tableName", "literatures"}, {"id", "kept-through-refusals"}});
    EXPECT_EQ(kept["title"], "T") << kept.dump();
    EXPECT_EQ(after.finish(), 0) << after.result().err;
  }
}

INSTANTIATE_TEST_SUITE_P(, InvokeResourcesOnEachDataFolder, ::testing::Values(DataFolder::Fresh, DataFolder::Existing),
                         [](const ::testing::TestParamInfo<DataFolder>& info) {
                           return std::string(info.param == DataFolder::Fresh ? "AFreshDataFolder"
                                                                              : "ADataFolderAStartHasFilled");
                         });

namespace {

// The stage a start refused by the store names ("… stage=pragma …"); empty for any
// other end.
std::string refused_stage(const test::ChildRun& run) {
  constexpr std::string_view kStage = " stage=";
  const auto at = run.err.find(kStage);
  if (run.exit_status != 1 || at == std::string::npos) return {};
  const auto from = at + kStage.size();
  return run.err.substr(from, run.err.find(' ', from) - from);
}

// The start got past the stages that meet a log left beside the file (the guard's
// judgement of it, SQLite's index of it, its fold into the file as the start turns
// the file back to the rollback journal): served, or refused at a later stage.
bool past_the_log(const test::ChildRun& run) {
  const std::string stage = refused_stage(run);
  return served(run) || (!stage.empty() && stage != "open" && stage != "pragma");
}

// Another program on plain SQLite that takes the file at `database` into write-ahead
// logging, commits about `megabytes` MB into its log and is killed: the log stays,
// unfolded. Its commits write the same few pages again and again (a value of 64 KB,
// rewritten), so that folding the log writes little. `fresh`: the program makes the
// file and leaves no table in it, so the program's first start there makes its schema
// beside the log.
void leave_a_log(const std::filesystem::path& database, std::size_t megabytes, bool fresh) {
  const int status = test::run_in_child([&] {
    sqlite3* db = nullptr;
    const auto run = [&](const std::string& sql) {
      return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    bool made = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
                    SQLITE_OK &&
                run("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; PRAGMA synchronous = OFF;") &&
                run("CREATE TABLE left_by_another (x); INSERT INTO left_by_another VALUES (randomblob(65536));");
    for (std::uintmax_t written = 0; made && written < megabytes * 1024 * 1024;) {
      made = run("UPDATE left_by_another SET x = randomblob(65536);");
      written = std::filesystem::file_size(database.string() + "-wal");
    }
    if (made && fresh) made = run("DROP TABLE left_by_another;");
    std::_Exit(made ? 0 : 1);
  });
  ASSERT_EQ(status, 0);
  ASSERT_GE(std::filesystem::file_size(database.string() + "-wal"), megabytes * 1024 * 1024);
}

// A log another program left, of `megabytes`, beside the data folder's file.
struct LeftLogRoad {
  std::size_t megabytes;
  // A start filled the data folder before the other program left its log; else that
  // program made the file, and the program's first start meets it with the log.
  bool filled;
  std::size_t step_after;  // KB, past the log's stretch
};

// Each road is swept as a test of its own, for entries that run side by side.
class InvokeResourcesBesideEachLeftLog : public ::testing::TestWithParam<LeftLogRoad> {};

}  // namespace

// A start beside a log another program left, unfolded, of a few MB and of 100 MB, in a
// data folder a start has filled and in one whose file only that program made, swept
// over address-space limits: every start is served, or refused with status 1 and a
// line naming where it found no memory ("out of memory", never "disk I/O error" for a
// map of the log's index the system refused); none ends by a signal. The judgement
// reads the log and SQLite maps its index just past where the start reaches its data
// folder: that stretch is swept in small steps, the rest in larger ones up to where the
// start is served. The limit where a start reaches the folder is the same beside any
// file, found by halving once, on an empty folder. A refused start leaves the file,
// its log and its rows to the next.
TEST_P(InvokeResourcesBesideEachLeftLog, UnderEveryAddressSpaceLimitAStartBesideALeftLogIsServedOrRefusedByName) {
  if (!test::program_on_path("prlimit")) TARVEND_SKIP_UNLESS_EVERY_ROAD(kNoPrlimit);
  constexpr std::size_t kStep = 16;          // KB: fine, where the log is met
  constexpr std::size_t kLogStretch = 256;   // KB past where the data folder is reached
  constexpr std::size_t kUnloadable = 4096;  // KB: below what the program's libraries need to load
  constexpr std::size_t kAmple = 1 << 20;    // KB: far above what a start needs
  constexpr std::size_t kFarthest = 16384;   // KB past the data folder a start is served within
  if (rlimit held{}; ::getrlimit(RLIMIT_AS, &held) == 0 && held.rlim_max != RLIM_INFINITY &&
                     held.rlim_max / 1024 < kAmple) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD("needs an address-space limit of 1 GiB or more for the tests");
  }
  // Found on a folder whose file is a folder: a start that reaches it ends there. Once
  // for every road this process plays.
  static const std::size_t first_reaching = [&] {
    const test::TempDir unopenable;
    std::filesystem::create_directories(test::database_in_home(unopenable.path()));
    return lowest_limit_where(kUnloadable, kAmple, kStep, [&](std::size_t kb) {
      return reached_the_data_folder(start_with_address_space(unopenable.path(), kb));
    });
  }();

  const LeftLogRoad road = GetParam();
  // The folder every start of this road copies, made once.
  const test::TempDir seed;
  const std::filesystem::path database = test::database_in_home(seed.path());
  if (road.filled) {
    test::InvokeDriver filled(seed.path(), {}, {}, test::unsanitized_invoke_path());
    const nlohmann::json record = {{"id", "kept-through-refusals"}, {"title", "T"}, {"reading_status", "unread"},
                                   {"created_at", "t0"}, {"updated_at", "t0"}};
    EXPECT_EQ(filled.ok("db_save_record", {{"tableName", "literatures"}, {"record", record}}), nullptr);
    ASSERT_EQ(filled.finish(), 0) << filled.result().err;
  } else {
    std::filesystem::create_directories(database.parent_path());
  }
  leave_a_log(database, road.megabytes, !road.filled);
  const auto start_in = [&](const std::filesystem::path& home, std::size_t kilobytes) {
    std::filesystem::copy(seed.path(), home, std::filesystem::copy_options::recursive);
    return start_with_address_space(home, kilobytes);
  };
  const auto start = [&](std::size_t kilobytes) {
    const test::TempDir home;
    return start_in(home.path(), kilobytes);
  };
  // Each start served or refused by name; the lowest one refused where it met the log
  // kept. Up to two starts served in a row: the steps grow past the log's stretch.
  std::size_t refused = 0;
  std::optional<std::size_t> refused_at_log;
  std::size_t served_in_a_row = 0;
  for (std::size_t kb = first_reaching - 4 * kStep; served_in_a_row < 2;
       kb += kb < first_reaching + kLogStretch ? kStep : road.step_after) {
    ASSERT_LT(kb, first_reaching + kFarthest) << "no start was served";
    const test::ChildRun run = start(kb);
    served_in_a_row = served(run) ? served_in_a_row + 1 : 0;
    if (served(run)) continue;
    ++refused;
    if (!refused_at_log && reached_the_data_folder(run) && !past_the_log(run)) refused_at_log = kb;
    EXPECT_TRUE(refused_for_memory_by_name(run))
        << "under " << kb << " KB: status " << run.exit_status << ", signal " << run.signal << "\n" << run.err;
  }
  ASSERT_TRUE(refused_at_log) << "no start was refused where it met the log";
  EXPECT_GT(refused, 0u);
  if (road.filled) {
    // A start refused where it met the log leaves the file, the log and the rows to the
    // next.
    const test::TempDir home;
    (void)start_in(home.path(), *refused_at_log);
    test::InvokeDriver after(home.path(), {}, {}, test::unsanitized_invoke_path());
    const nlohmann::json kept =
        after.ok("db_get_record", {{"tableName", "literatures"}, {"id", "kept-through-refusals"}});
    EXPECT_EQ(kept["title"], "T") << kept.dump();
    EXPECT_EQ(after.finish(), 0) << after.result().err;
  }
}

INSTANTIATE_TEST_SUITE_P(, InvokeResourcesBesideEachLeftLog,
                         ::testing::Values(LeftLogRoad{4, true, 64}, LeftLogRoad{4, false, 128},
                                           LeftLogRoad{100, true, 256}, LeftLogRoad{100, false, 256}),
                         [](const ::testing::TestParamInfo<LeftLogRoad>& info) {
                           return std::to_string(info.param.megabytes) + "MBLog" +
                                  (info.param.filled ? "InAFilledDataFolder" : "BesideAFileOnlyAnotherProgramMade");
                         });

namespace {

// Another program on plain SQLite keeps its log past its switch back to the rollback
// journal (SQLITE_FCNTL_PERSIST_WAL) with two connections: one changes the page size
// with VACUUM while the other, open since before, checkpoints and commits, counting the
// file's pages in the old size; it is killed. SQLite reads every row of the pair left,
// but its checkpoint finds it damaged and never folds the log.
void leave_a_log_sqlite_will_not_fold(const std::filesystem::path& database) {
  const int status = test::run_in_child([&] {
    sqlite3* first = nullptr;
    sqlite3* second = nullptr;
    int keep = 1;
    const auto run = [](sqlite3* db, const char* sql) {
      return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    const bool made =
        sqlite3_open_v2(database.c_str(), &first, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_file_control(first, "main", SQLITE_FCNTL_PERSIST_WAL, &keep) == SQLITE_OK &&
        run(first,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
            "INSERT INTO literatures (id, title, reading_status, created_at, updated_at) "
            "SELECT 'many-' || i, hex(randomblob(300)), 'unread', 't', 't' FROM n;") &&
        run(first, "PRAGMA journal_mode = WAL;") &&
        run(first, "INSERT INTO literatures (id, title, reading_status, created_at, updated_at) "
                   "VALUES ('in-the-log', 'T', 'unread', 't', 't');") &&
        run(first, "PRAGMA journal_mode = DELETE;") &&
        sqlite3_open_v2(database.c_str(), &second, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_file_control(second, "main", SQLITE_FCNTL_PERSIST_WAL, &keep) == SQLITE_OK &&
        run(second, "SELECT count(*) FROM literatures;") && run(first, "PRAGMA page_size = 8192; VACUUM;") &&
        run(second, "PRAGMA wal_checkpoint;") &&
        run(second, "INSERT INTO literatures (id, title, reading_status, created_at, updated_at) "
                    "VALUES ('after-the-vacuum', 'T', 'unread', 't', 't');");
    std::_Exit(made ? 0 : 1);
  });
  ASSERT_EQ(status, 0);
}

// The rows of `literatures` plain SQLite reads of the file at `database` (with its log,
// where one lies beside it, read from a copy of the two): their count, or -1 where it
// reads none.
long long rows_plain_sqlite_reads(const std::filesystem::path& database) {
  const test::TempDir copies;
  const std::filesystem::path copy = copies.path() / "pair.sqlite3";
  std::filesystem::copy_file(database, copy);
  if (std::filesystem::exists(database.string() + "-wal")) {
    std::filesystem::copy_file(database.string() + "-wal", copy.string() + "-wal");
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  long long rows = -1;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM literatures", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    rows = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return rows;
}

}  // namespace

// A start beside a pair SQLite reads whole but will not fold, swept over address-space
// limits from where a start reaches its data folder to past where it first serves the
// pair: every start is served, what SQLite reads of the pair made the file, or refused
// with status 1 where it found no memory ("out of memory" and the stage), never with a
// bare "database disk image is malformed", and none ends by a signal. A start refused
// leaves the pair as it stood, or the new log in the log's place with the pair whole in
// a set-aside folder; either way the next start, with memory enough, serves every row
// plain SQLite read of the pair.
TEST(InvokeResources, UnderEveryAddressSpaceLimitAPairSqliteWillNotFoldIsServedWholeOrRefusedByName) {
  if (!test::program_on_path("prlimit")) TARVEND_SKIP_UNLESS_EVERY_ROAD(kNoPrlimit);
  constexpr std::size_t kStep = 32;          // KB
  constexpr std::size_t kUnloadable = 4096;  // KB: below what the program's libraries need to load
  constexpr std::size_t kAmple = 1 << 20;    // KB: far above what a start needs
  constexpr std::size_t kFarthest = 32768;   // KB past the data folder a start serves the pair within
  if (rlimit held{}; ::getrlimit(RLIMIT_AS, &held) == 0 && held.rlim_max != RLIM_INFINITY &&
                     held.rlim_max / 1024 < kAmple) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD("needs an address-space limit of 1 GiB or more for the tests");
  }
  const test::TempDir seed;
  const std::filesystem::path database = test::database_in_home(seed.path());
  {
    test::InvokeDriver filled(seed.path(), {}, {}, test::unsanitized_invoke_path());
    EXPECT_EQ(filled.finish(), 0) << filled.result().err;
  }
  ASSERT_NO_FATAL_FAILURE(leave_a_log_sqlite_will_not_fold(database));
  const std::string file = test::file_contents(database);
  const std::string log = test::file_contents(database.string() + "-wal");
  const long long read = rows_plain_sqlite_reads(database);
  ASSERT_GT(read, 0);
  const auto set_aside_whole = [&](const std::filesystem::path& data) {
    for (const auto& entry : std::filesystem::directory_iterator(data.parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name.find(".set-aside-") != std::string::npos && !name.ends_with(".tmp") &&
          test::file_contents(entry.path() / data.filename()) == file &&
          test::file_contents(entry.path() / (data.filename().string() + "-wal")) == log) {
        return true;
      }
    }
    return false;
  };
  std::optional<std::filesystem::path> refused_home;
  std::vector<std::unique_ptr<test::TempDir>> kept;
  const auto start = [&](std::size_t kilobytes) {
    kept.push_back(std::make_unique<test::TempDir>());
    const auto& home = kept.back()->path();
    std::filesystem::copy(seed.path(), home, std::filesystem::copy_options::recursive);
    test::ChildRun run = start_with_address_space(home, kilobytes);
    const auto data = test::database_in_home(home);
    const bool as_it_stood = test::file_contents(data) == file &&
                             test::file_contents(data.string() + "-wal") == log;
    EXPECT_TRUE(as_it_stood || set_aside_whole(data))
        << "under " << kilobytes << " KB the pair is neither as it stood nor set aside whole";
    if (served(run)) {
      EXPECT_EQ(rows_plain_sqlite_reads(data), read) << "under " << kilobytes << " KB";
      kept.pop_back();
    } else if (reached_the_data_folder(run) && !refused_home) {
      refused_home = home;
    } else {
      kept.pop_back();
    }
    return run;
  };
  const std::size_t first_reaching = lowest_limit_where(
      kUnloadable, kAmple, kStep, [&](std::size_t kb) { return reached_the_data_folder(start(kb)); });
  std::size_t served_in_a_row = 0;
  std::size_t refused = 0;
  for (std::size_t kb = first_reaching - 4 * kStep; served_in_a_row < 2; kb += kStep) {
    ASSERT_LT(kb, first_reaching + kFarthest) << "no start served the pair";
    const test::ChildRun run = start(kb);
    served_in_a_row = served(run) ? served_in_a_row + 1 : 0;
    if (served(run)) continue;
    ++refused;
    EXPECT_TRUE(refused_for_memory_by_name(run))
        << "under " << kb << " KB: status " << run.exit_status << ", signal " << run.signal << "\n" << run.err;
    EXPECT_EQ(run.err.find("message=database disk image is malformed\n"), std::string::npos)
        << "under " << kb << " KB: a bare refusal\n" << run.err;
  }
  EXPECT_GT(refused, 0u);
  // A start refused where it reached its data folder leaves the next to serve the pair.
  ASSERT_TRUE(refused_home);
  test::InvokeDriver after(*refused_home, {}, {}, test::unsanitized_invoke_path());
  EXPECT_EQ(after.ok("db_count_records", {{"tableName", "literatures"}}).get<long long>(), read);
  EXPECT_EQ(after.finish(), 0) << after.result().err;
}
