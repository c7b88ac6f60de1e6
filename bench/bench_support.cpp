/*
 * Drives the benchmark program and supplies what the benchmarks share: scratch folders, a
 * workspace that answers commands over a real database, and SQLite and file calls made by hand as
 * baselines. Pairs, floors and probes are collected in lists at registration; after the benchmarks
 * have run, bench_main looks up their medians by benchmark name and prints the tables. For peak
 * memory, and for pairs repeated without huge pages, the program starts itself again with internal
 * flags and reads the results from the child's output or from a file in the scratch folder.
 */
#include "bench_support.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/runtime_paths.hpp"
#include "platform/heap_policy.hpp"
#include "shell/commands.hpp"
#include "shell/schema_owners.hpp"
#include "store/db.hpp"

// Handed to posix_spawn, so a child sees the scratch variable that was set in this process.
extern char** environ;

namespace tarvend::bench {

namespace {

constexpr const char* kScratchVariable = "TARVEND_BENCH_SCRATCH";
// Followed by a probe's index and a side, as in "--peak-child 2 sqlite".
constexpr const char* kPeakChildFlag = "--peak-child";
// The process declines transparent huge pages from its start (its children too).
constexpr std::string_view kDeclinedFlag = "--huge-pages-declined";
// A child that runs pairs for its parent writes every median to this file and prints
// no summary of its own.
constexpr std::string_view kMediansFlag = "--medians-to=";

// The scratch folder: made by the first process, inherited by the peak children
// through the environment, removed when the process that made it ends.
struct Scratch {
  std::filesystem::path root;
  // True only in the process that made the folder. A child that ended would otherwise delete it
  // while its parent still works there.
  bool owned = false;
  Scratch() {
    // An empty variable counts as unset and leads to a new folder.
    if (const char* inherited = std::getenv(kScratchVariable); inherited != nullptr && *inherited != '\0') {
      root = inherited;
      return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvend-bench-XXXXXX").string();
    // mkdtemp writes the real name over the X characters in place, so pattern holds the finished
    // path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) die("cannot make a scratch folder");
    root = pattern;
    owned = true;
    ::setenv(kScratchVariable, root.c_str(), 1);
  }
  ~Scratch() {
    if (!owned) return;
    // With an error code remove_all reports a failure instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Scratch& scratch() {
  static Scratch instance;
  return instance;
}

}  // namespace

// std::exit still runs the destructors of static objects, so a scratch folder that this process
// made is removed on this path too.
void die(const std::string& text) {
  std::cerr << "benchmark setup failed: " << text << std::endl;
  std::exit(1);
}

// DONE and ROW are normal results of a step and pass as success. Without a state a failure ends
// the program, which suits setup code; with one it marks the benchmark as failed and returns to
// the caller. The connection's own message is preferred, and the general text for the code is used
// when there is no connection.
void check(int rc, sqlite3* db, benchmark::State* state) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  const std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (state == nullptr) die(text);
  state->SkipWithError(text.c_str());
}

sqlite3* open_direct(const std::string& path, benchmark::State* state) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, store::kReadWriteOpenFlags, nullptr), db, state);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, store::kBusyTimeoutMs);
  check(sqlite3_exec(db, store::kWritingConnectionPragmas, nullptr, nullptr, nullptr), db, state);
  return db;
}

void exec_on(sqlite3* db, const char* sql, benchmark::State& state) {
  check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, &state);
}

// Runs a script on a connection of its own, for preparing data. The flags lack SQLITE_OPEN_CREATE,
// so a missing database ends the program instead of being made empty.
void exec_direct(const std::string& database, const std::string& sql) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
  sqlite3_busy_timeout(db, store::kBusyTimeoutMs);
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // Copied before sqlite3_free releases the message, because the text is still needed for die.
    const std::string text = message != nullptr ? message : "?";
    sqlite3_free(message);
    sqlite3_close_v2(db);
    die(text + " in " + sql.substr(0, 200));
  }
  sqlite3_close_v2(db);
}

// The durable replacement done with bare system calls: write a temporary file, sync it, rename it
// over the target, then sync the folder. The temporary sits beside the target because rename
// cannot cross file systems; "a/b.json" is written as "a/.b.json.bench.tmp" first.
void replace_by_hand(const std::filesystem::path& target, const std::string& content, benchmark::State& state) {
  const auto folder = target.parent_path();
  std::string name = ".";
  name += target.filename().string();
  name += ".bench.tmp";
  const auto temporary = folder / name;
  // O_EXCL makes the open fail when the temporary already exists, so two writers cannot share one.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    state.SkipWithError(std::strerror(errno));
    return;
  }
  std::size_t written = 0;
  // write may take fewer bytes than it was given, so each round goes on from the count reached so
  // far.
  while (written < content.size()) {
    const auto n = ::write(fd, content.data() + written, content.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(temporary.c_str(), target.c_str());
  // The rename changes the folder, not the file, so the folder needs a sync of its own for the new
  // name to survive a power loss.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(dir);
  ::close(dir);
}

// The same name gives the same folder, and an existing one is kept with its contents, so callers
// that need a fresh start must choose different names.
std::filesystem::path scratch_directory(const std::string& name) {
  auto path = scratch().root / name;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) die("cannot make " + path.string() + ": " + ec.message());
  return path;
}

// Brings up the application in the order its parts depend on each other: the handle refers to the
// shell and the runtime, the paths are resolved through the handle, and the database is
// initialised last, once those paths are selected. Any failure ends the program, so a constructed
// workspace has a usable database path.
Workspace::Workspace(std::filesystem::path home) : home_(std::move(home)) {
  std::error_code ec;
  std::filesystem::create_directories(home_, ec);
  // Read once, when the runtime paths are resolved below.
  ::setenv("XDG_DATA_HOME", home_.c_str(), 1);
  shell_ = std::make_unique<platform::HeadlessShell>(in_, out_, "local.morvik.desktop");
  runtime_ = std::make_unique<app::AsyncRuntime>(2, 2);
  app_ = std::make_unique<app::AppHandle>(*shell_, *runtime_);
  registry_ = std::make_unique<app::CommandRegistry>(shell::command_table());
  auto paths = app::RuntimePaths::resolve(*app_);
  // Evaluated left to right and stopped at the first failure: the paths are dereferenced only if
  // they resolved, and selected only once they are prepared.
  if (!paths || !app::RuntimePaths::prepare(*paths) || !app::runtime_paths::select(*app_, *paths)) {
    die("runtime paths unavailable under " + home_.string());
  }
  // Start-up messages are collected here and dropped, which keeps them out of the benchmark
  // output.
  std::ostringstream diagnostics;
  auto path = store::initialize_database(*app_, shell::all_owner_steps(), diagnostics);
  if (!path) die("database initialisation failed: " + path.error());
  database_path_ = path->string();
}

// The body runs before the members are destroyed, so the runtime is shut down while the handle,
// the registry and the shell still exist.
Workspace::~Workspace() { runtime_->shutdown(); }

// Feeds one request line through a shell of its own, so reading the line and writing the answer
// are part of the work, while the command itself goes to this workspace's registry and application
// handle.
void Workspace::serve_line(const std::string& line, std::ostream& out) {
  std::istringstream in(line);
  platform::HeadlessShell shell(in, out, "local.morvik.desktop");
  platform::ShellCallbacks callbacks;
  callbacks.on_invoke = [this](const std::string& command, const nlohmann::json& args,
                               const platform::RequestText& text, const std::string& window,
                               platform::Responder responder) {
    return registry_->handle(*app_, command, args, text, window, std::move(responder));
  };
  shell.run(std::move(callbacks));
}

// For setup steps that must succeed. Both locals are captured by reference and read as soon as
// handle returns, so the command has to answer before then.
nlohmann::json Workspace::call(const std::string& name, const nlohmann::json& args) {
  nlohmann::json out;
  bool ok = false;
  registry_->handle(*app_, name, args, "main", [&](bool answered_ok, const nlohmann::ordered_json& value) {
    ok = answered_ok;
    out = nlohmann::json(value);
  });
  // ok starts as false, so a command that gave no answer is treated like a refused one.
  if (!ok) die(name + " was refused: " + out.dump().substr(0, 400));
  return out;
}

// The counterpart of call for use inside a benchmark: a refusal marks the benchmark as failed, and
// the error value is returned instead of ending the program.
nlohmann::json Workspace::run(const std::string& name, const nlohmann::json& args, benchmark::State& state) {
  nlohmann::json out;
  registry_->handle(*app_, name, args, "main", [&](bool answered_ok, const nlohmann::ordered_json& value) {
    out = nlohmann::json(value);
    if (!answered_ok) state.SkipWithError(out.dump().substr(0, 400).c_str());
  });
  return out;
}

// ---- pairs ---------------------------------------------------------------------------

namespace {

// The strings tarvend and baselines are benchmark names and must match the registered names
// exactly, since the medians are found by them.
struct Pair {
  std::string title;
  std::string tarvend;
  std::vector<std::string> baselines;
  PairOptions options;
};

// A static inside a function is built on first use. Registrations run from initialisers of globals
// in other source files, whose order is not fixed, so a plain global vector might not exist yet.
// The other registration lists follow the same pattern.
std::vector<Pair>& pairs() {
  static std::vector<Pair> all;
  return all;
}

struct Floor {
  std::string title;
  std::string tarvend;
  std::string floor;
  // The largest accepted ratio of the Tarvend time to the floor's time.
  double goal = 0;
};

std::vector<Floor>& floors() {
  static std::vector<Floor> all;
  return all;
}

std::vector<PeakProbe>& peak_probes() {
  static std::vector<PeakProbe> all;
  return all;
}

// Picks the unit by size: 0.0025 prints as "2.500 ms" and 0.0000125 as "12.50 us".
std::string format_seconds(double seconds) {
  std::ostringstream out;
  out << std::fixed;
  if (seconds >= 1.0) {
    out << std::setprecision(3) << seconds << " s";
  } else if (seconds >= 1e-3) {
    out << std::setprecision(3) << seconds * 1e3 << " ms";
  } else {
    out << std::setprecision(2) << seconds * 1e6 << " us";
  }
  return out.str();
}

std::string format_ratio(double ratio) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(2) << ratio << "x";
  return out.str();
}

// Counts in units of 1024 * 1024 bytes, so 1572864 prints as "1.5 MB".
std::string format_megabytes(double bytes) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(1) << bytes / (1024.0 * 1024.0) << " MB";
  return out.str();
}

// Keeps the median of every benchmark (or the one run when there are no repetitions)
// while the console reporter prints as usual.
class PairReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // A failed benchmark leaves no entry, and the tables later report or skip it for want of a
      // median.
      if (run.error_occurred) continue;
      // The adjusted time is per iteration in the benchmark's own unit, and the multiplier is that
      // unit's count per second: 2500 us / 1000000 = 0.0025 s.
      const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      // This part of the name leaves out suffixes such as "/50" or "/iterations:20", so a
      // benchmark is found under the name it was registered with. Runs that differ only in
      // arguments share one entry, and the last one stays.
      const std::string& name = run.run_name.function_name;
      // Of the aggregates only the median is kept; mean and deviation are passed over.
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") medians_[name] = seconds;
      } else if (!medians_.contains(name)) {
        single_[name] = seconds;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prefers a real median and falls back to the single run. Empty means that the benchmark failed
  // or was not selected.
  std::optional<double> median(const std::string& name) const {
    if (auto it = medians_.find(name); it != medians_.end()) return it->second;
    if (auto it = single_.find(name); it != single_.end()) return it->second;
    return std::nullopt;
  }

  // Every benchmark's median as a line "seconds name", for a parent to read back.
  bool write_medians(const std::string& path) const {
    std::ofstream out(path);
    // Seventeen significant digits bring a double back unchanged when the text is read again.
    out << std::setprecision(17);
    // Single runs are written first and medians after them. The parent reads the lines into a map
    // where a later line replaces an earlier one, so the median wins for a name that has both.
    for (const auto* runs : {&single_, &medians_}) {
      for (const auto& [name, seconds] : *runs) out << seconds << ' ' << name << '\n';
    }
    // Flushed before the stream is tested, so an error that shows only when the buffer reaches the
    // file is reported as well.
    return static_cast<bool>(out.flush());
  }

 private:
  std::map<std::string, double> medians_;
  std::map<std::string, double> single_;
};

void print_floors(const PairReporter& reporter) {
  if (floors().empty()) return;
  std::cout << "\nDurable paths against their floor: the same SQL and file calls by hand, a fresh connection per "
               "command, rollback journal, synchronous EXTRA (ratio = Tarvend / floor)\n";
  for (const auto& row : floors()) {
    const auto ours = reporter.median(row.tarvend);
    const auto floor = reporter.median(row.floor);
    if (!ours && !floor) continue;  // not selected by the filter
    // Both medians missing means the filter left the row out, and it is passed over silently; just
    // one missing is worth a line of its own.
    if (!ours || !floor) {
      std::cout << "  " << std::left << std::setw(44) << row.title << " no median: "
                << (ours ? "the floor" : "Tarvend") << " failed or was left out\n";
      continue;
    }
    // With 3 ms against a floor of 2 ms the ratio is 1.50x, which meets a goal of 1.50x because
    // the limit itself counts as met.
    const double ratio = *ours / *floor;
    std::cout << "  " << std::left << std::setw(44) << row.title << " Tarvend " << std::setw(11)
              << format_seconds(*ours) << " floor " << std::setw(11) << format_seconds(*floor) << " ratio "
              << std::setw(7) << format_ratio(ratio) << " goal " << std::setw(7) << format_ratio(row.goal)
              << (ratio <= row.goal ? "met" : "MISSED") << "\n";
  }
  std::cout.flush();
}

// The medians of the pairs run again with huge pages declined, by benchmark name.
using Medians = std::map<std::string, double>;

std::optional<double> find_median(const Medians& medians, const std::string& name) {
  if (auto it = medians.find(name); it != medians.end()) return it->second;
  return std::nullopt;
}

// " goal 1.50x met", or nothing without a goal.
std::string goal_text(double ratio, double goal) {
  if (goal <= 0) return "";
  return " goal " + format_ratio(goal) + (ratio <= goal ? " met" : " MISSED");
}

// The machine's own transparent huge page setting, as the kernel names it.
std::string machine_huge_pages() {
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text;
  std::getline(setting, text);
  // The kernel lists all the choices and puts brackets around the active one: "always [madvise]
  // never" gives "madvise".
  const auto open = text.find('[');
  const auto close = text.find(']', open);
  if (open == std::string::npos || close == std::string::npos) return "unknown";
  return text.substr(open + 1, close - open - 1);
}

const std::string kDeclinedTitle = ", huge pages declined";

// median_of maps a benchmark name to an optional number of seconds, so one routine prints both
// this run's medians and those read back from the child.
template <class MedianOf>
void print_pair(const Pair& pair, const std::string& title, double goal, const MedianOf& median_of) {
  const auto ours = median_of(pair.tarvend);
  if (!ours) return;
  for (const auto& baseline : pair.baselines) {
    const auto theirs = median_of(baseline);
    if (!theirs) continue;
    const double ratio = *ours / *theirs;
    // Only the part of the baseline's name after its first colon is printed, as the title already
    // stands in front. Without a colon, find gives npos, adding one wraps it to 0, and the whole
    // name is shown.
    std::cout << "  " << std::left << std::setw(48) << title << " Tarvend " << std::setw(11) << format_seconds(*ours)
              << " " << std::setw(40) << baseline.substr(baseline.find(':') + 1) << " " << std::setw(11)
              << format_seconds(*theirs) << " ratio " << format_ratio(ratio) << goal_text(ratio, goal) << "\n";
  }
}

void print_pairs(const PairReporter& reporter, const Medians& declined) {
  std::cout << "\nOther medians side by side, for information (ratio = Tarvend / baseline; transparent huge pages "
            << machine_huge_pages() << " on this machine)\n";
  for (const auto& pair : pairs()) {
    print_pair(pair, pair.title, pair.options.goal, [&](const std::string& name) { return reporter.median(name); });
    // The second row looks up the same benchmark names in the child's medians and has a goal of
    // its own. When that run failed its map is empty and no row is printed.
    if (!pair.options.huge_pages_declined_too) continue;
    print_pair(pair, pair.title + kDeclinedTitle, pair.options.declined_goal,
               [&](const std::string& name) { return find_median(declined, name); });
  }
  std::cout.flush();
}

// ---- peak memory ----------------------------------------------------------------------

std::optional<std::uint64_t> status_kilobytes(const char* field) {
  // The kernel gives the amount in kB and the result is in bytes: "VmRSS:  2048 kB" yields
  // 2097152. The colon in the prefix keeps a longer field name with the same beginning from
  // matching.
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.starts_with(prefix)) return std::stoull(line.substr(prefix.size())) * 1024;
  }
  return std::nullopt;
}

// The child's half of a peak probe. Exit code 2 stands for an unknown index and 3 for memory
// figures that could not be read; the parent takes any code but 0 as a failed probe.
int run_peak_child(std::size_t index, const std::string& side) {
  auto& probes = peak_probes();
  if (index >= probes.size()) return 2;
  // The side is set up before the first memory reading, so what it already holds resident is not
  // charged to the run.
  PeakSide work = probes[index].side(side);
  ::malloc_trim(0);
  const auto before = status_kilobytes("VmRSS");
  // Resets the high-water mark to what is resident now, so the peak read afterwards
  // is this run's own.
  bool reset = false;
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    reset = static_cast<bool>(clear);
  }
  const std::uint64_t answer = work.run();
  const auto peak = status_kilobytes("VmHWM");
  if (!before || !peak) return 3;
  // With the mark reset, the growth counts: 40 MB before and a peak of 65 MB give 25 MB. If the
  // reset failed or the peak did not rise above the start, the whole peak is reported.
  const std::uint64_t used = reset && *peak > *before ? *peak - *before : *peak;
  // spawn_peak_child parses the first two fields by this exact layout, so both have to change
  // together. The reset field is not read there.
  std::cout << "peak=" << used << " answer=" << answer << " reset=" << (reset ? 1 : 0) << std::endl;
  return 0;
}

// Both amounts are in bytes.
struct ChildReport {
  std::uint64_t peak = 0;
  std::uint64_t answer = 0;
};

// Runs this program again with `args` and waits for it; true when it ended well. With
// `output`, what it prints is read into it; without, it prints where this one does.
bool run_self(const std::vector<std::string>& args, std::string* output) {
  int pipe_fds[2] = {-1, -1};
  if (output != nullptr && ::pipe(pipe_fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    // The child's standard output becomes the writing end of the pipe, and the reading end, which
    // only the parent uses, is closed in the child.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  }
  // This is just the name the child sees as its first argument; the program started is the one
  // behind /proc/self/exe. The other pointers refer to the strings in args, which outlive the
  // spawn.
  std::vector<char*> argv = {const_cast<char*>("tarvend_bench")};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Without the flush, text still buffered here would appear after the child's output.
  std::cout.flush();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its copy of the writing end first, since read reports the end only when no
  // writer is left. Reading comes before the wait, because a child blocked on a full pipe would
  // never finish.
  if (output != nullptr) {
    ::close(pipe_fds[1]);
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
  }
  if (spawned != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal counts as failed, just as one with a nonzero exit code does.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<ChildReport> spawn_peak_child(std::size_t index, const std::string& side, bool declined) {
  std::vector<std::string> args;
  // The flag may stand first because bench_main takes it out before it looks for the peak flag in
  // the first place.
  if (declined) args.emplace_back(kDeclinedFlag);
  args.insert(args.end(), {kPeakChildFlag, std::to_string(index), side});
  std::string output;
  if (!run_self(args, &output)) return std::nullopt;
  ChildReport report;
  // Both fields must be read; output in any other form counts as a failed probe.
  if (std::sscanf(output.c_str(), "peak=%lu answer=%lu", &report.peak, &report.answer) != 2) return std::nullopt;
  return report;
}

void print_peak(std::size_t index, bool declined) {
  const auto& probe = peak_probes()[index];
  const std::string title = declined ? probe.title + kDeclinedTitle : probe.title;
  const auto ours = spawn_peak_child(index, "tarvend", declined);
  const auto theirs = spawn_peak_child(index, "sqlite", declined);
  if (!ours || !theirs) {
    std::cout << "  " << title << ": the probe failed\n";
    return;
  }
  const auto peak = static_cast<double>(ours->peak);
  // The maximum with 1 avoids a division by zero for an empty answer. The goal applies to this
  // ratio, not to the one against SQLite: peaks of 30 MB and 20 MB with a 10 MB answer print 1.50x
  // and 3.00x, and the 3.00x is judged.
  const double per_answer = peak / static_cast<double>(std::max<std::uint64_t>(ours->answer, 1));
  std::cout << "  " << std::left << std::setw(48) << title << " Tarvend " << std::setw(10) << format_megabytes(peak)
            << " SQLite alone " << std::setw(10) << format_megabytes(static_cast<double>(theirs->peak)) << " ratio "
            << format_ratio(peak / static_cast<double>(std::max<std::uint64_t>(theirs->peak, 1))) << "; answer "
            << format_megabytes(static_cast<double>(ours->answer)) << ", Tarvend peak / answer "
            << format_ratio(per_answer)
            << goal_text(per_answer, declined ? probe.declined_answer_goal : probe.answer_goal) << "\n";
}

void run_peak_probes() {
  auto& probes = peak_probes();
  if (probes.empty()) return;
  std::cout << "\nPeak memory of one run in a fresh process (ratio = Tarvend / SQLite alone)\n";
  for (std::size_t i = 0; i < probes.size(); ++i) {
    // Runs once, in the parent, before any child of this probe. The children do not repeat it and
    // share no memory with the parent, so whatever it prepares has to be found outside the
    // process, such as in files.
    probes[i].prepare();
    print_peak(i, false);
    if (probes[i].huge_pages_declined_too) print_peak(i, true);
  }
  std::cout.flush();
}

std::vector<ResidentProbe>& resident_probes() {
  static std::vector<ResidentProbe> probes;
  return probes;
}

// Unlike the peak probes these run in this very process, after the benchmarks, and each takes its
// own readings before and after its work.
void run_resident_probes() {
  auto& probes = resident_probes();
  if (probes.empty()) return;
  std::cout << "\nResident memory kept after the work, against the level before (goal: at most the given amount above)\n";
  for (const auto& probe : probes) {
    const auto measured = probe.run();
    if (!measured) {
      std::cout << "  " << probe.title << ": the probe failed\n";
      continue;
    }
    const auto [before, after] = *measured;
    // Converted before subtracting, as memory can shrink and an unsigned difference would wrap to
    // a huge number. A negative amount is printed with its sign and meets the goal.
    const double kept = static_cast<double>(after) - static_cast<double>(before);
    std::cout << "  " << std::left << std::setw(60) << probe.title << " before " << std::setw(10)
              << format_megabytes(static_cast<double>(before)) << " after " << std::setw(10)
              << format_megabytes(static_cast<double>(after)) << " kept "
              << (kept < 0 ? "-" + format_megabytes(-kept) : format_megabytes(kept)) << " (goal "
              << format_megabytes(static_cast<double>(probe.goal_bytes)) << ": "
              << (kept <= static_cast<double>(probe.goal_bytes) ? "met" : "MISSED") << ")\n";
  }
  std::cout.flush();
}

// Compares beginnings, so "--benchmark_repetitions=3" is found by the name alone. The search
// starts at 1 to pass over the program name.
bool has_flag(const std::vector<char*>& args, std::string_view prefix) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (std::string_view(args[i]).starts_with(prefix)) return true;
  }
  return false;
}

// Declines transparent huge pages for this process and the children it starts.
bool decline_huge_pages() {
  // The setting is read back after it is made, so success means that it is really in force.
  return ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0 && ::prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 1;
}

// A benchmark filter that selects the named benchmarks and no other.
std::string only(const std::vector<std::string>& names) {
  std::string pattern = "^(";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) pattern += '|';
    for (const char c : names[i]) {
      // The filter is a regular expression, so special characters in a name are escaped: "a.b" and
      // "c" give ^(a\\.b|c)$ in source notation, and the dot matches only a dot.
      if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
      pattern += c;
    }
  }
  return pattern + ")$";
}

// Runs the pairs that run both ways, those this run measured, again in a child
// process that declines huge pages from its start, with this run's own arguments; its
// medians, or none when it failed.
Medians run_pairs_with_huge_pages_declined(const PairReporter& reporter, std::vector<std::string> args) {
  std::vector<std::string> names;
  for (const auto& pair : pairs()) {
    // A pair without a Tarvend median here was filtered out or failed, and is not run again.
    if (!pair.options.huge_pages_declined_too || !reporter.median(pair.tarvend)) continue;
    names.push_back(pair.tarvend);
    names.insert(names.end(), pair.baselines.begin(), pair.baselines.end());
  }
  if (names.empty()) return {};
  const std::string path = (scratch().root / "huge-pages-declined.medians").string();
  args.insert(args.begin(), std::string(kDeclinedFlag));
  // The caller's own filter is not among the forwarded arguments, so this is the only one the
  // child receives.
  args.push_back("--benchmark_filter=" + only(names));
  args.push_back(std::string(kMediansFlag) + path);
  std::cout << "\nThe same pairs again in a process that declines transparent huge pages (prctl PR_SET_THP_DISABLE)"
            << std::endl;
  if (!run_self(args, nullptr)) {
    std::cout << "  the run with huge pages declined failed" << std::endl;
    return {};
  }
  Medians medians;
  // Each line holds the seconds, one space and the name. The name is read to the end of the line
  // because it may contain spaces.
  std::ifstream in(path);
  double seconds = 0;
  std::string name;
  while (in >> seconds && in.get() == ' ' && std::getline(in, name)) medians[name] = seconds;
  return medians;
}

}  // namespace

void register_pair(const std::string& title, const std::string& tarvend, const std::vector<std::string>& baselines,
                   PairOptions options) {
  pairs().push_back(Pair{title, tarvend, baselines, options});
}

void register_floor(const std::string& title, const std::string& tarvend, const std::string& floor, double goal) {
  floors().push_back(Floor{title, tarvend, floor, goal});
}

// A probe's place in this list is the index handed to the child, which is why the registration
// order has to be the same in every start of the program.
void register_peak_probe(PeakProbe probe) { peak_probes().push_back(std::move(probe)); }

void register_resident_probe(ResidentProbe probe) { resident_probes().push_back(std::move(probe)); }

// Sorts the arguments, applies the process-wide memory settings, and then takes one of three ways:
// a single peak probe, a run that only writes its medians, or the full run with its tables and
// probes.
int bench_main(int argc, char** argv) {
  bool peaks = true;
  bool declined = false;
  std::string medians_to;
  std::vector<char*> args;
  // What a child that runs pairs again takes of this run's own arguments.
  std::vector<std::string> forwarded;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    // The program's own flags are kept out of args, because the benchmark library would reject
    // them as unrecognised.
    if (arg == "--no-peak") {
      peaks = false;
    } else if (arg == kDeclinedFlag) {
      declined = true;
    } else if (arg.starts_with(kMediansFlag)) {
      medians_to = arg.substr(kMediansFlag.size());
    } else {
      args.push_back(argv[i]);
      // The filter is left out because the child gets its own, and the output options because the
      // child would write to the same file as this run.
      if (i > 0 && !arg.starts_with("--benchmark_filter") && !arg.starts_with("--benchmark_out")) {
        forwarded.emplace_back(arg);
      }
    }
  }
  // Before any of the work's memory is faulted in.
  if (declined && !decline_huge_pages()) {
    std::cerr << "cannot decline transparent huge pages: " << std::strerror(errno) << std::endl;
    return 4;
  }
  // The benchmarks serve requests in this process: it keeps its heap as the programs do.
  platform::keep_freed_memory_for_reuse();
  // Four entries are needed: program name, flag, index and side. The check comes after the memory
  // settings, so a probe runs under them, and before the scratch folder and the benchmark library
  // are touched.
  if (args.size() >= 4 && std::string_view(args[1]) == kPeakChildFlag) {
    return run_peak_child(std::stoul(args[2]), args[3]);
  }
  // Made now so that its variable is set before any child starts. Workspaces first built inside a
  // benchmark are then destroyed before it, since statics go in reverse order.
  scratch();
  // Unless told otherwise: interleaved repetitions, medians reported.
  std::vector<std::string> defaults;
  if (!has_flag(args, "--benchmark_repetitions")) defaults.emplace_back("--benchmark_repetitions=9");
  if (!has_flag(args, "--benchmark_enable_random_interleaving")) {
    defaults.emplace_back("--benchmark_enable_random_interleaving=true");
  }
  if (!has_flag(args, "--benchmark_report_aggregates_only")) {
    defaults.emplace_back("--benchmark_report_aggregates_only=true");
  }
  // The pointers are taken only once the list is complete; adding another string could move the
  // earlier ones and leave args pointing at freed memory.
  for (auto& flag : defaults) args.push_back(flag.data());
  // Taken before the closing null pointer is added, which must not be counted as an argument.
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  // The library takes out the flags it knows and lowers count, so whatever remains besides the
  // program name is unknown.
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  PairReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A child that runs pairs for its parent stops here, so it prints no tables, runs no probes and
  // starts no further child.
  if (!medians_to.empty()) {
    const bool written = reporter.write_medians(medians_to);
    benchmark::Shutdown();
    return written ? 0 : 1;
  }
  const Medians declined_medians = run_pairs_with_huge_pages_declined(reporter, forwarded);
  print_floors(reporter);
  print_pairs(reporter, declined_medians);
  if (peaks) {
    run_peak_probes();
    run_resident_probes();
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace tarvend::bench

int main(int argc, char** argv) { return tarvend::bench::bench_main(argc, argv); }
