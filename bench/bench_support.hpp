#pragma once
// What the benchmarks share: a workspace made by the real database start-up, a
// request line served the way tarvend-invoke serves it (line in, answer line out),
// a stream that only counts what is written to it, pairs of benchmarks whose medians
// are printed side by side with their ratio, and peak-memory probes run in a child
// process of their own.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/app.hpp"
#include "app/async_runtime.hpp"
#include "app/registry.hpp"
#include "platform/headless_shell.hpp"

namespace tarvend::bench {

// An output stream that throws away what it is given and counts the bytes; `last`
// keeps the tail of what was written (for a value the benchmark reads back).
class CountingStream : public std::ostream {
 public:
  CountingStream() : std::ostream(&buffer_) {}
  std::uint64_t bytes() const { return buffer_.bytes; }
  const std::string& tail() const { return buffer_.tail; }
  void reset() {
    buffer_.bytes = 0;
    buffer_.tail.clear();
  }

 private:
  struct Buffer : std::streambuf {
    std::uint64_t bytes = 0;
    std::string tail;
    static constexpr std::size_t kTail = 512;
    void keep(const char* s, std::size_t n) {
      if (n >= kTail) {
        tail.assign(s + n - kTail, kTail);
      } else {
        tail.append(s, n);
        if (tail.size() > kTail) tail.erase(0, tail.size() - kTail);
      }
    }
    int_type overflow(int_type c) override {
      if (!traits_type::eq_int_type(c, traits_type::eof())) {
        const char ch = traits_type::to_char_type(c);
        ++bytes;
        keep(&ch, 1);
      }
      return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      bytes += static_cast<std::uint64_t>(n);
      keep(s, static_cast<std::size_t>(n));
      return n;
    }
  };
  Buffer buffer_;
};

// A data home with the database made by the real start-up initialisation, and the
// command table of the program.
class Workspace {
 public:
  // `home` is created when missing; an existing database is opened as it is.
  explicit Workspace(std::filesystem::path home);
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  app::AppHandle& app() { return *app_; }
  const app::CommandRegistry& registry() const { return *registry_; }
  const std::filesystem::path& home() const { return home_; }
  const std::string& database_path() const { return database_path_; }

  // Serves one request line as tarvend-invoke does and writes the answer line to `out`.
  void serve_line(const std::string& line, std::ostream& out);

  // Runs one command in process; its answer. A refusal stops the whole run (`call`) or
  // fails the benchmark (`run`).
  nlohmann::json call(const std::string& name, const nlohmann::json& args);
  nlohmann::json run(const std::string& name, const nlohmann::json& args, benchmark::State& state);

 private:
  std::filesystem::path home_;
  std::istringstream in_;
  std::ostringstream out_;
  std::unique_ptr<platform::HeadlessShell> shell_;
  std::unique_ptr<app::AsyncRuntime> runtime_;
  std::unique_ptr<app::AppHandle> app_;
  std::unique_ptr<app::CommandRegistry> registry_;
  std::string database_path_;
};

// A fresh directory under the system's temporary folder, removed at exit.
std::filesystem::path scratch_directory(const std::string& name);

// Pairs: the benchmark named `tarvend` against each named baseline; the medians of
// all are printed side by side at the end of the run, with the ratio tarvend/baseline.
// A baseline that keeps what the program may not (a kept connection) is shown for
// information only.
//
// Work whose cost lies in the fresh pages it touches (a long answer) costs what the
// kernel's transparent huge pages let it cost: such a pair runs as the machine allows
// and again, in the same run, in a child process that declines huge pages (prctl
// PR_SET_THP_DISABLE), as a machine with them turned off runs it; both are printed.
// A goal is the most the ratio may be in that mode (0: none).
struct PairOptions {
  bool huge_pages_declined_too = false;
  double goal = 0;
  double declined_goal = 0;
};
void register_pair(const std::string& title, const std::string& tarvend, const std::vector<std::string>& baselines,
                   PairOptions options = {});

// A durable path against its floor: the same SQL and file calls written by hand, each
// command on a fresh connection opened as open_direct opens it, under the rollback
// journal. The summary lists these first, each ratio beside its goal.
void register_floor(const std::string& title, const std::string& tarvend, const std::string& floor, double goal);

// A peak-memory probe: the same work measured in two fresh child processes. Each side
// runs once after `prepare` and reports the answer's size; the parent prints both
// peaks, their ratio and the peak of the tarvend side against the answer's size.
struct PeakSide {
  // Returns the number of answer bytes written.
  std::function<std::uint64_t()> run;
};
struct PeakProbe {
  std::string title;
  // Runs in the parent before the children start (builds the data).
  std::function<void()> prepare;
  // Runs in the child: sets up what the side needs (outside the measured peak).
  std::function<PeakSide(const std::string& side)> side;
  // Measured again in children that decline huge pages, as a pair's options say.
  bool huge_pages_declined_too = false;
  // The most the tarvend side's peak / answer may be in each mode (0: none).
  double answer_goal = 0;
  double declined_answer_goal = 0;
};
void register_peak_probe(PeakProbe probe);

// A resident-memory probe: a program run apart (tarvend-invoke) measured for what it
// keeps after some work against its level before, printed beside its goal after the
// peak probes. `run` returns the resident bytes before and after, or nothing when the
// run failed.
struct ResidentProbe {
  std::string title;
  std::uint64_t goal_bytes = 0;  // the most it may keep above its level before
  std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>()> run;
};
void register_resident_probe(ResidentProbe probe);

// The durable replace a careful program writes by hand, the baseline of file writes:
// a temporary sibling, write, fsync, rename over `target`, fsync of the folder.
void replace_by_hand(const std::filesystem::path& target, const std::string& content, benchmark::State& state);

// A database statement or SQLite call failed: stop the whole run with the text.
[[noreturn]] void die(const std::string& text);

// A SQLite result code that is no success fails `state` (or, without one, stops the run).
void check(int rc, sqlite3* db, benchmark::State* state = nullptr);

// A command's own connection written by hand, as every floor opens one per command:
// open read-write, extended result codes, the 5000 ms busy wait, foreign keys on and
// synchronous EXTRA, the program's pragmas in the program's one exec.
sqlite3* open_direct(const std::string& path, benchmark::State* state = nullptr);

// Runs `sql` (one or more statements without results) on `db`; a failure fails `state`.
void exec_on(sqlite3* db, const char* sql, benchmark::State& state);

// Runs `sql` on a connection of its own without foreign keys, as a fixture writes.
void exec_direct(const std::string& database, const std::string& sql);

}  // namespace tarvend::bench
