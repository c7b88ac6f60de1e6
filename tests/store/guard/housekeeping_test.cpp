// The start's housekeeping removes only what an ended program of its own left: a
// temporary no live program holds, an entry still the one it looked at, a folder still
// the one it emptied, nothing mounted.
#include "journal_fixtures.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tarvend::test::journal_guard {
namespace {

// A process number that named a process of this test, which has ended.
pid_t ended_process() {
  const pid_t ended = ::fork();
  if (ended == 0) std::_Exit(0);
  EXPECT_GT(ended, 0);
  EXPECT_EQ(::waitpid(ended, nullptr, 0), ended);
  return ended;
}

fs::path record_temporary(const fs::path& database, pid_t pid) {
  return database.string() + std::string(guard::kIdentitySuffix) + "." + std::to_string(pid) + ".tmp";
}

fs::path unfinished_set_aside(const fs::path& database, pid_t pid) {
  return database.string() + std::string(guard::kSetAsideMarker) + "20261215T000000Z-0a0b0c0d." +
         std::to_string(pid) + ".tmp";
}

// A folder as a set-aside leaves it half-filled: mode 0700, holding its copy of the file.
void make_unfinished_set_aside(const fs::path& folder, const fs::path& database) {
  ASSERT_TRUE(fs::create_directory(folder));
  fs::permissions(folder, fs::perms::owner_all);
  std::ofstream(folder / database.filename(), std::ios::binary) << "copy";
}

// A temporary of the identity record at the number of a process that ended here may
// still be a live writer's, in another namespace, where that number names another
// process: it stays while a lock holds it, and goes once that lock is let go. Where the
// file system has no open-file-description locks, whether one holds it cannot be
// asked, and it stays.
TEST(Housekeeping, RemovesARecordsTemporaryOnlyWhereNoProgramHoldsIt) {
  test::TempDir folder;
  const fs::path database = folder.path() / "morvik.sqlite3";
  std::ofstream(database) << "file";
  const fs::path temporary = record_temporary(database, ended_process());
  std::ofstream(temporary) << "1 2\n";
  {
    HeldTemporary holder(temporary);
    ASSERT_TRUE(holder.held());
    guard::remove_ended_temporaries(database);
    EXPECT_TRUE(fs::exists(temporary)) << "a held temporary was removed";
  }
  for (const char* cause : {"EINVAL", "ENOLCK", "EOPNOTSUPP"}) {
    SCOPED_TRACE(cause);
    fault::arm(guard::kFaultHousekeepingTemporaryLock, fault::Action::Fail, 1, cause);
    guard::remove_ended_temporaries(database);
    EXPECT_EQ(fault::hits(guard::kFaultHousekeepingTemporaryLock), 1u);
    fault::disarm_all();
    EXPECT_TRUE(fs::exists(temporary)) << "a temporary whose holders cannot be asked was removed";
  }
  guard::remove_ended_temporaries(database);
  EXPECT_FALSE(fs::exists(temporary));
}

// The program holds its record's temporary from its creation to its rename. Renamed
// meanwhile to the number of a process that ended here (as housekeeping in another
// namespace sees a live writer's), it stays through housekeeping; the program's write,
// which then finds its temporary gone, says so on standard error with the record and
// the cause, and its start goes on; once the program has let the file go, it goes.
TEST(Housekeeping, KeepsTheTemporaryOfARecordBeingWritten) {
  test::TempDir home;
  test::TempDir control;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 3);
  const fs::path record = database.string() + std::string(guard::kIdentitySuffix);
  // The start writes the record anew.
  ASSERT_TRUE(fs::remove(record));
  const fs::path release = control.path() / "release";
  const std::string random = "0123456789abcdef";
  test::InvokeDriver writer(home.path(),
                            {{"TARVEND_FAULT_POINTS", fail_with_path(guard::kFaultRecordHoldBeforeRename, release) +
                                                          ";" + guard::kFaultRecordTemporaryName + "=fail:" + random}});
  ASSERT_TRUE(eventually([&] { return fs::exists(release.string() + std::string(guard::kHeldSuffix)); }))
      << writer.err_so_far();
  const fs::path taken = record_temporary_named(database, random, ended_process());
  fs::rename(record_temporary_named(database, random, writer.pid()), taken);

  guard::remove_ended_temporaries(database);
  EXPECT_TRUE(fs::exists(taken)) << "the temporary of a record being written was removed";
  std::ofstream(release).flush();
  EXPECT_EQ(literatures_answered(writer), 3);
  EXPECT_EQ(writer.finish(), 0);
  const std::string line = std::string(guard::kRefusalPrefix) + record.string() + std::string(guard::kRefusalCause) +
                           std::strerror(ENOENT);
  EXPECT_NE(writer.result().err.find(line + "\n"), std::string::npos) << writer.result().err;
  EXPECT_TRUE(fs::exists(record));

  guard::remove_ended_temporaries(database);
  EXPECT_FALSE(fs::exists(taken));
}

// Housekeeping looks at each entry again right before it removes it, and at the
// folder's name before it removes the folder: what was put at a name meanwhile stays.
TEST(Housekeeping, RemovesOnlyWhatItLookedAt) {
  enum class Meanwhile {
    TemporaryReplaced,  // a second name of the database renamed over the record's temporary
    CopyReplaced,       // another file renamed over the unfinished set-aside's copy
    FolderReplaced,     // the emptied folder renamed away, another made at its name
  };
  const std::pair<const char*, Meanwhile> cases[] = {
      {"the record's temporary replaced", Meanwhile::TemporaryReplaced},
      {"the set-aside's copy replaced", Meanwhile::CopyReplaced},
      {"the set-aside's folder replaced", Meanwhile::FolderReplaced},
  };
  for (const auto& [name, meanwhile] : cases) {
    SCOPED_TRACE(name);
    test::TempDir folder;
    test::TempDir control;
    const fs::path database = folder.path() / "morvik.sqlite3";
    std::ofstream(database) << "file";
    const pid_t ended = ended_process();
    const fs::path temporary = record_temporary(database, ended);
    const fs::path unfinished = unfinished_set_aside(database, ended);
    const fs::path copy = unfinished / database.filename();
    if (meanwhile == Meanwhile::TemporaryReplaced) {
      std::ofstream(temporary) << "1 2\n";
    } else {
      make_unfinished_set_aside(unfinished, database);
    }
    const fs::path release = control.path() / "release";
    fault::arm(meanwhile == Meanwhile::FolderReplaced ? guard::kFaultHousekeepingHoldBeforeFolderRemoval
                                                      : guard::kFaultHousekeepingHoldBeforeRemoval,
               fault::Action::Fail, 1, release.string());
    std::thread housekeeping([&] { guard::remove_ended_temporaries(database); });
    const bool held = eventually([&] { return fs::exists(release.string() + std::string(guard::kHeldSuffix)); });
    fs::path put;
    if (held && meanwhile == Meanwhile::TemporaryReplaced) {
      put = temporary;
      fs::create_hard_link(database, folder.path() / "second-name");
      fs::rename(folder.path() / "second-name", temporary);
    } else if (held && meanwhile == Meanwhile::CopyReplaced) {
      put = copy;
      std::ofstream(unfinished / "other") << "other";
      fs::rename(unfinished / "other", copy);
    } else if (held) {
      put = unfinished;
      fs::rename(unfinished, control.path() / "emptied");
      ASSERT_TRUE(fs::create_directory(unfinished));
      fs::permissions(unfinished, fs::perms::owner_all);
    }
    std::ofstream(release).flush();
    housekeeping.join();
    fault::disarm_all();
    ASSERT_TRUE(held) << "housekeeping did not reach its hold";
    EXPECT_TRUE(fs::exists(put)) << "what was put at the name meanwhile was removed";
    EXPECT_EQ(file_contents(database), "file");
  }
}

// A folder mounted at the name of a set-aside's unfinished folder (a bind mount, in a
// mount namespace of its own) is another folder, whatever it holds: nothing in it is
// removed.
TEST(Housekeeping, LeavesAFolderMountedAtAnUnfinishedSetAsidesName) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can mount a folder";
  test::TempDir folder;
  test::TempDir theirs;
  const fs::path database = folder.path() / "morvik.sqlite3";
  std::ofstream(database) << "file";
  // Just as a set-aside leaves one: a folder of mode 0700 holding a copy of the file.
  fs::permissions(theirs.path(), fs::perms::owner_all);
  std::ofstream(theirs.path() / database.filename()) << "theirs";
  const fs::path unfinished = unfinished_set_aside(database, ended_process());
  ASSERT_TRUE(fs::create_directory(unfinished));
  fs::permissions(unfinished, fs::perms::owner_all);
  constexpr int kNoMount = 2;
  const int status = test::run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(theirs.path().c_str(), unfinished.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      std::_Exit(kNoMount);
    }
    guard::remove_ended_temporaries(database);
    const std::string kept = (unfinished / database.filename()).string();
    std::_Exit(::access(kept.c_str(), F_OK) == 0 ? 0 : 1);
  });
  if (status == kNoMount) GTEST_SKIP() << "this machine refuses a bind mount in a mount namespace of its own";
  EXPECT_EQ(status, 0) << "a file in the mounted folder was removed";
  EXPECT_EQ(file_contents(theirs.path() / database.filename()), "theirs");
}

}  // namespace
}  // namespace tarvend::test::journal_guard
