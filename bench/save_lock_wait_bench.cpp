// What a refused explicit save costs where only the maker of its lock file tells whether
// it is held (FUSE, where the lock answers nothing for sure): the save waits about two
// seconds for a live save's lock file and is refused. A maker of a pid namespace below
// the program's own (a container's save, judged from the host) is judged by a walk of
// every /proc/PID; against the same wait for a maker of the program's own namespace,
// judged by its number, the goal is that the walk adds next to nothing: the maker is
// judged once per wait, not at each of the wait's 400 attempts.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "bench_support.hpp"
#include "common/process_start.hpp"
#include "files/durable_write.hpp"
#include "files/markdown_file.hpp"
#include "files_fixture.hpp"

namespace tarvend::bench {
namespace {

namespace fs = std::filesystem;

// A live process that tells who it is and waits until it is ended: with `below`, process
// 1 of a pid namespace below the program's own (in a user namespace of its own where
// the program is not root), as a container's program is.
class LiveMaker {
 public:
  explicit LiveMaker(bool below) {
    int told[2];
    if (::pipe(told) != 0) die("no pipe for a live maker");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(told[0]);
      const int flags = CLONE_NEWPID | (::geteuid() == 0 ? 0 : CLONE_NEWUSER);
      if (below && ::unshare(flags) != 0) std::_Exit(2);
      const pid_t maker = below ? ::fork() : 0;
      if (maker == 0) {
        // Process 1 of its namespace ends with the process that waits for it (set before it
        // tells who it is, so before that one can be ended), and the namespace with it.
        if (below && ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) std::_Exit(3);
        const std::string content = files::lock_file_content(this_process_maker());
        (void)!::write(told[1], content.data(), content.size());
        for (;;) ::pause();
      }
      int status = 0;
      while (maker > 0 && ::waitpid(maker, &status, 0) < 0) {
      }
      std::_Exit(0);
    }
    ::close(told[1]);
    char content[256] = {};
    const ssize_t n = pid_ > 0 ? ::read(told[0], content, sizeof content - 1) : -1;
    ::close(told[0]);
    if (n <= 0) die("a live maker could not be started (a pid namespace of its own is refused here)");
    content_.assign(content, static_cast<std::size_t>(n));
  }
  ~LiveMaker() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);  // the maker itself, or the process process 1 of its namespace ends with
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  LiveMaker(const LiveMaker&) = delete;
  LiveMaker& operator=(const LiveMaker&) = delete;

  // Its lock file's content, as its save writes it.
  const std::string& lock_content() const { return content_; }

 private:
  pid_t pid_ = -1;
  std::string content_;
};

void refused_save(benchmark::State& state, bool below) {
  const LiveMaker maker(below);
  const fs::path folder = scratch_directory(below ? "save-lock-wait-below" : "save-lock-wait-own");
  const fs::path manuscript = folder / "chapter.md";
  test::write_file(manuscript, "# Chapter\n");
  test::write_file(files::explicit_save_lock_path(manuscript), maker.lock_content());
  test::FaultyOps fuse;
  fuse.locks_seen = false;  // as on FUSE: only the maker tells
  fuse.skip_sleep = false;
  for (auto _ : state) {
    const auto refused = files::acquire_explicit_save_lock(manuscript, fuse);
    if (refused || refused.error().cause.find(", which still runs;") == std::string::npos) {
      state.SkipWithError("the save was not refused for its live maker");
      return;
    }
  }
}

void BM_RefusedSaveForAMakerBelow(benchmark::State& state) { refused_save(state, true); }
void BM_RefusedSaveForAMakerOfItsOwnNamespace(benchmark::State& state) { refused_save(state, false); }

const bool kSaveLockWaitRegistered = [] {
  const std::string title = "An explicit save refused after its wait where only the lock file's maker tells";
  const std::string below = title + ":Tarvend, the maker in a pid namespace below";
  const std::string own = title + ":Tarvend, the maker in the program's own pid namespace";
  benchmark::RegisterBenchmark(below.c_str(), BM_RefusedSaveForAMakerBelow)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark(own.c_str(), BM_RefusedSaveForAMakerOfItsOwnNamespace)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  register_pair(title, below, {own}, PairOptions{.goal = 1.1});
  return true;
}();

}  // namespace
}  // namespace tarvend::bench
