// The two save locks: the in-process lock serialises threads, the lock file
// serialises processes, and a lock file left by an ended process no longer blocks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "common/fault_point.hpp"
#include "files/codes.hpp"
#include "files/markdown_file.hpp"
#include "files/markdown_file_explicit.hpp"
#include "file_system_limit.hpp"
#include "files_fixture.hpp"
#include "test_support.hpp"

using namespace tarvend;
using namespace tarvend::files;
namespace fs = std::filesystem;

namespace {

class SaveLock : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::canonical(temp.path());
    manuscript = dir / "Plan.md";
    test::write_file(manuscript, "x");
    lock = dir / ".Plan.md.morvik-manuscript-save.lock";
  }
  void set_age(const fs::path& path, int seconds_ago) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds_ago;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  test::TempDir temp;
  fs::path dir, manuscript, lock;
  test::FaultyOps ops;
};

}  // namespace

TEST_F(SaveLock, ProcessLockMakesASecondHolderWait) {
  auto first = acquire_explicit_process_save_lock(manuscript);
  ASSERT_TRUE(first);
  std::atomic<bool> second_acquired = false;
  std::thread other([&] {
    // The same file named with extra slashes has the same explicit identity.
    auto second = acquire_explicit_process_save_lock(dir.native() + "//Plan.md");
    second_acquired = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_acquired.load());
  { auto released = std::move(*first); }
  other.join();
  EXPECT_TRUE(second_acquired.load());
  // A different manuscript is never blocked.
  auto a = acquire_explicit_process_save_lock(manuscript);
  auto b = acquire_explicit_process_save_lock(dir / "Other.md");
  EXPECT_TRUE(a && b);
}

TEST_F(SaveLock, LockFileHoldsTheOwnerAndIsRemovedOnRelease) {
  EXPECT_EQ(explicit_save_lock_path(manuscript), lock);
  {
    auto held = acquire_explicit_save_lock(manuscript);
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(held->path(), lock);
    EXPECT_EQ(test::read_file(lock), std::to_string(::getpid()) + "\n");
  }
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(SaveLock, ALiveOwnerBlocksForAllAttempts) {
  test::write_file(lock, std::to_string(::getppid()) + "\n");
  EXPECT_EQ(acquire_explicit_save_lock(manuscript, ops).error(), code::kAtomicWriteFailed);
  EXPECT_EQ(ops.sleeps.load(), kSaveLockAttempts);
  EXPECT_EQ(test::read_file(lock), std::to_string(::getppid()) + "\n");
}

TEST_F(SaveLock, ALockOfThisProcessIsNeverTakenOver) {
  test::write_file(lock, std::to_string(::getpid()) + "\n");
  EXPECT_EQ(acquire_explicit_save_lock(manuscript, ops).error(), code::kAtomicWriteFailed);
  EXPECT_TRUE(fs::exists(lock));
}

TEST_F(SaveLock, ALockLeftByAnEndedProcessIsTakenOver) {
  test::write_file(lock, std::to_string(test::ended_process_id()) + "\n");
  {
    auto held = acquire_explicit_save_lock(manuscript, ops);
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(test::read_file(lock), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(ops.sleeps.load(), 0);
  }
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_TRUE(test::hidden_entries(dir).empty());  // nothing set aside is left over
}

// The stale lock is replaced by a live owner's fresh one right after it was judged: the
// fresh lock, moved aside by mistake, is put back whatever step names files there.
TEST_F(SaveLock, ALiveOwnersLockMovedAsideByMistakeIsPutBack) {
  for (const auto limit : test::kEveryFileSystemLimit) {
    SCOPED_TRACE(std::string(file_system_limit_name(limit)));
    const test::ScopedFileSystemLimit limited(limit);
    const std::string fresh = std::to_string(::getppid()) + "\n";
    test::write_file(lock, std::to_string(test::ended_process_id()) + "\n");
    test::FaultyOps racing;
    bool replaced = false;
    racing.after_read = [&](int) {
      if (std::exchange(replaced, true)) return;
      fs::remove(lock);
      test::write_file(lock, fresh);
    };
    EXPECT_EQ(acquire_explicit_save_lock(manuscript, racing).error(), code::kAtomicWriteFailed);
    EXPECT_EQ(test::read_file(lock), fresh);
    EXPECT_EQ(test::hidden_entries(dir), std::vector<std::string>{lock.filename()});
    fs::remove(lock);
  }
}

TEST_F(SaveLock, ALockWithoutAReadableOwnerIsStaleOnlyWhenOld) {
  test::write_file(lock, "");
  EXPECT_EQ(acquire_explicit_save_lock(manuscript, ops).error(), code::kAtomicWriteFailed);
  set_age(lock, 60);
  EXPECT_TRUE(acquire_explicit_save_lock(manuscript, ops));
  test::write_file(lock, "not a pid\n");
  set_age(lock, 60);
  EXPECT_TRUE(acquire_explicit_save_lock(manuscript, ops));
}

TEST_F(SaveLock, ReleaseLeavesALockThatIsNotOurs) {
  auto held = acquire_explicit_save_lock(manuscript);
  ASSERT_TRUE(held);
  fs::remove(lock);
  test::write_file(lock, "123\n");
  { auto released = std::move(*held); }
  EXPECT_EQ(test::read_file(lock), "123\n");
}

TEST_F(SaveLock, UnusablePathsFail) {
  EXPECT_EQ(acquire_explicit_save_lock("Plan.md").error(), code::kAtomicWriteFailed);
  EXPECT_EQ(acquire_explicit_save_lock(dir / "missing" / "Plan.md").error(), code::kAtomicWriteFailed);
  EXPECT_EQ(acquire_explicit_save_lock(dir / "\xff.md").error(), code::kAtomicWriteFailed);
}

// A take-over killed after it set the stale lock aside and before it removed it: the
// set-aside name belongs to an ended process, and the next read or save of the
// manuscript removes it; the save goes through.
TEST_F(SaveLock, ALockSetAsideByAKilledTakeOverIsRemovedByTheNextReadOrSave) {
  const ExplicitManuscriptTarget target{manuscript.native(), manuscript.native(), "Plan.md", "external", std::nullopt};
  for (const bool save : {false, true}) {
    SCOPED_TRACE(save ? "save" : "read");
    test::write_file(lock, std::to_string(test::ended_process_id()) + "\n");
    const auto before = read_explicit_manuscript_file(target);
    ASSERT_TRUE(before.ok());
    const pid_t child = ::fork();
    if (child == 0) {
      fault::arm(kFaultDropStaleLock, fault::Action::Exit);
      (void)save_explicit_manuscript_file_atomic(target, *before.revision, "never written");
      ::_exit(3);  // the point was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), fault::kDefaultExitStatus);
    const std::string aside = ".Plan.md.morvik-manuscript-save.lock.stale-" + std::to_string(child) + "-";
    const auto left = test::hidden_entries(dir);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(aside)) << left[0];

    if (save) {
      const auto saved = save_explicit_manuscript_file_atomic(target, *before.revision, "saved after the kill");
      ASSERT_TRUE(saved.ok()) << saved.error_code.value_or("");
      EXPECT_EQ(test::read_file(manuscript), "saved after the kill");
    } else {
      EXPECT_TRUE(read_explicit_manuscript_file(target).ok());
    }
    EXPECT_TRUE(test::hidden_entries(dir).empty());
  }
}
