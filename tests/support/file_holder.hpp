#pragma once
// A child process of the test that holds a file (a lock of SQLite's, an open-file-
// description lock, an open descriptor) while the test looks at what the program makes
// of it.
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "test_support.hpp"

namespace tarvend::test {

// A child process that does `work` on the file, says whether it went, and holds what it
// opened until it is let go: then it runs `on_release` (nothing: it ends as a killed
// process would, leaving what it wrote beside the file) and ends. The test's own
// process must not hold a file meanwhile whose locks are a process's (SQLite's): any
// descriptor it closed on the file would drop them.
class FileHolder {
 public:
  explicit FileHolder(const std::function<bool()>& work, const std::function<void()>& on_release = nullptr) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const char state = work() ? 'y' : 'n';
      (void)!::write(ready[1], &state, 1);
      char ignored = 0;
      (void)!::read(release[0], &ignored, 1);
      if (on_release) on_release();
      std::_Exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char state = 0;
    ready_ = pid_ > 0 && read_within(ready[0], &state, 1, "the holder's work") == 1 && state == 'y';
    ::close(ready[0]);
  }
  ~FileHolder() { let_go(); }
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  // Whether the work was done and the file is held.
  bool ready() const { return ready_; }
  // The holder's process id, until it is let go.
  pid_t pid() const { return pid_; }

  void let_go() {
    // A byte, not the pipe's end alone: a holder made later holds a copy of this end.
    if (release_ >= 0) {
      (void)!::write(release_, "x", 1);
      ::close(release_);
    }
    release_ = -1;
    if (pid_ <= 0) return;
    (void)reap_within(pid_, "the holder");
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool ready_ = false;
};

}  // namespace tarvend::test
