// Where the guard cannot judge what lies beside the file, or cannot finish setting it
// aside, it refuses by name and moves nothing: not the record, not the journal or the
// log, not the file. Once the cause is gone, the same start goes through. What it sets
// aside belongs to the file's owner, and its work never outlives the program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "journal_fixtures.hpp"
#include "store/guard/journal_format.hpp"

namespace tarvend::test::journal_guard {
namespace {

// The processes whose parent is `pid`, as /proc tells them.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "PID (COMMAND) STATE PPID …": the command may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == pid) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Whether `pid` has ended: gone, or a zombie that its new parent has yet to reap.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

// Kills the program `killed` while its set-aside's work waits on `release`: held there,
// the work can end only with the program, and must. Then lets the hold go, so that a
// work left behind would go on at once, and reaps the program: the driver's kill reads
// the program's output to its end, which comes once every process that holds it open,
// such a work included, has ended.
void kill_with_held_work(test::InvokeDriver& killed, const fs::path& release) {
  const std::vector<pid_t> work = children_of(killed.pid());
  ASSERT_FALSE(work.empty()) << "the set-aside's work was not found";
  ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
  for (const pid_t pid : work) {
    EXPECT_TRUE(eventually([&] { return process_ended(pid); })) << "the work " << pid << " outlived the program";
  }
  std::ofstream(release).flush();
  killed.kill();
}

// A live SQLite's hold of the log, for a holder process: read locks of the kind
// SQLite's connections take, in the log's shared-memory file (one byte, a reader's
// mark) and in the database file (its shared range), through the process. Whether
// they were taken; the descriptors stay open, as a close would drop them.
bool read_lock_as_sqlite_takes(const fs::path& database) {
  return hold_range(shm_of(database), F_SETLK, F_RDLCK, 123, 1) && hold_file_as_sqlite(database);
}

// What must not change while a start is refused.
struct Unmoved {
  std::string database;
  std::string entry;
  std::string record;
};

Unmoved bytes_of(const PutBack& put) {
  return {file_contents(put.database), file_contents(put.entry), file_contents(record_of(put.database))};
}

void expect_unmoved(const PutBack& put, const Unmoved& before) {
  EXPECT_TRUE(file_contents(put.database) == before.database) << "the backup changed";
  EXPECT_TRUE(file_contents(put.entry) == before.entry) << "the journal or the log changed";
  EXPECT_TRUE(file_contents(record_of(put.database)) == before.record) << "the identity record changed";
  EXPECT_TRUE(set_aside_folders(put.database).empty());
}

// Once the cause is gone, the other file's journal or log is set aside and the backup
// served as it stands.
void expect_set_aside_on_next_start(const fs::path& home, const PutBack& put,
                                    const std::vector<std::string>& wrapper = {}) {
  test::InvokeDriver program(home, {}, wrapper);
  EXPECT_EQ(literatures_answered(program), 4);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_TRUE(nothing_left_in_place(put.entry));
  EXPECT_EQ(set_aside_folders(put.database).size(), 1u);
  expect_sound(put.database);
}

}  // namespace

// A hot journal the guard cannot open or read is one SQLite will play, as SQLite takes
// one it cannot open: nothing beside the file is moved or written, and the lock SQLite
// takes to play it refuses by name. Made readable, the journal is judged by its content,
// which tells it another file's, and set aside.
struct UnreadableJournal {
  const char* name;
  bool needs_permissions;  // the journal's mode is 000, for a user without the override
  std::vector<std::string> faults;
  std::string_view step;
  int error;
  // A row is told by its name.
  friend void PrintTo(const UnreadableJournal& row, std::ostream* out) { *out << row.name; }
};

class UnreadableJournals : public ::testing::TestWithParam<UnreadableJournal> {};

TEST_P(UnreadableJournals, MoveNoRecordAndAreJudgedOnceReadable) {
  const UnreadableJournal& c = GetParam();
  const OtherUser user = row_user(c.needs_permissions);
  if (!user.usable) TARVEND_SKIP_UNLESS_EVERY_ROAD(user.why_not);
  const auto wrapper = row_wrapper(user, c.needs_permissions);
  test::TempDir home;
  test::TempDir backups;
  if (c.needs_permissions) {
    ASSERT_EQ(::chown(home.path().c_str(), user.uid, user.gid), 0);
  }
  const auto put = backup_beside_other_files_neighbour(home.path(), backups.path(), false, wrapper, user);
  if (c.needs_permissions) fs::permissions(put.entry, fs::perms::none);
  const Unmoved before = bytes_of(put);

  const auto refused = test::run_invoke(home.path(), "", {{"TARVEND_FAULT_POINTS", faults(c.faults)}}, wrapper);
  EXPECT_NE(refused.status, 0);
  const std::string named = std::string(guard::kJournalRefusalPrefix) + put.entry.string() + std::string(c.step) +
                            std::strerror(c.error);
  EXPECT_NE(refused.err.find(named), std::string::npos) << refused.err;
  expect_unmoved(put, before);

  fs::permissions(put.entry, fs::perms(0644));
  expect_set_aside_on_next_start(home.path(), put, wrapper);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnreadableJournals,
    ::testing::Values(UnreadableJournal{"mode 000", true, {}, guard::kJournalRefusalCause, EACCES},
                      UnreadableJournal{"the guard's reads fail",
                                        false,
                                        {std::string(guard::kFaultJournalFirstByte) + "=fail",
                                         std::string(store::guard::journal_format::kFaultJournalRead) + "=fail"},
                                        guard::kJournalCannotBeRead,
                                        EIO}),
    row_test_name<UnreadableJournal>);

// A log of another file that cannot be set aside for want of a descriptor or of the
// work's process, or whose holders cannot be asked of the file, is refused by name, the
// log and the file left as they are; only a file system that answers no question of a
// lock leaves it to SQLite, with one line.
TEST(LogsThatCannotBeSetAside, AreRefusedByNameUnlessTheFileSystemCannotBeAsked) {
  struct Case {
    const char* name;
    std::string fault;
    int error;
    bool left_to_sqlite;
  };
  const std::string lock = std::string(guard::kFaultSetAsideIndexLock) + "=fail";
  const Case cases[] = {
      {"no descriptor left for the shared-memory file", std::string(guard::kFaultSetAsideIndexOpen) + "=fail",
       EMFILE, false},
      {"the work's process cannot be made", std::string(guard::kFaultSetAsideProcess) + "=fail", EAGAIN, false},
      {"no open-file-description locks", lock, EOPNOTSUPP, true},
      // Refusals the kernel names no holder for (a security module's, a sandbox's, a
      // disk's): at once, with their cause, never waited for as another program.
      {"the lock refused, no holder found", lock + ":EACCES", EACCES, false},
      {"the lock not permitted", lock + ":EPERM", EPERM, false},
      {"the lock failing on the disk", lock + ":EIO", EIO, false},
      // The program's own question of who else holds the database file.
      {"the question of the file's holders failing", std::string(guard::kFaultSetAsideDatabaseQuestion) + "=fail:EIO",
       EIO, false},
      {"the question of the file's holders out of memory",
       std::string(guard::kFaultSetAsideDatabaseQuestion) + "=fail:ENOMEM", ENOMEM, false},
      {"no question of the file's locks answered", std::string(guard::kFaultSetAsideDatabaseQuestion) + "=fail:EINVAL",
       EINVAL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    test::TempDir backups;
    const auto put = backup_beside_other_files_neighbour(home.path(), backups.path(), true);
    const Unmoved before = bytes_of(put);

    const auto run = test::run_invoke(home.path(), "", {{"TARVEND_FAULT_POINTS", c.fault}});
    if (c.left_to_sqlite) {
      const std::string line = std::string(guard::kLogLeftPrefix) + put.entry.string() +
                               std::string(guard::kLogLeftReason) + std::strerror(c.error) + "\n";
      EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
      EXPECT_TRUE(set_aside_folders(put.database).empty());
      continue;
    }
    EXPECT_NE(run.status, 0);
    const std::string named = std::string(guard::kWalRefusalPrefix) + put.entry.string() +
                              std::string(guard::kJournalCannotBeSetAside) + std::strerror(c.error);
    EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
    expect_unmoved(put, before);
    expect_set_aside_on_next_start(home.path(), put);
  }
}

// Another program's set-aside holds the log's shared-memory file whole, as no SQLite
// does: a second program that meets it waits, and judges the log again once it is let
// go. Here the first one's copy fails: the log is still there, and the second sets it
// aside itself; the other file's rows are never served nor put in the file.
TEST(LogsThatCannotBeSetAside, AnotherProgramsSetAsideIsWaitedForNotTakenForAUser) {
  HeldSetAside road(true);
  const auto& home = road.home;
  const auto& put = road.put;
  const auto& release = road.release;
  test::InvokeDriver first(
      home.path(), {{"TARVEND_FAULT_POINTS", faults({std::string(guard::kFaultSetAsideHoldBeforeCopy) +
                                                         "=fail:" + release.string(),
                                                     std::string(guard::kFaultSetAsideCopy) + "=fail"})}});
  // The first holds the shared-memory file whole once it is in its set-aside.
  ASSERT_TRUE(eventually([&] { return log_index_held_whole(put.database); })) << first.err_so_far();

  const fs::path met = road.control.path() / "met";
  test::InvokeDriver second(home.path(),
                            {{"TARVEND_FAULT_POINTS", fail_with_path(guard::kFaultSetAsideMetHolder, met)}});
  const int count = second.request("db_count_records", {{"tableName", "literatures"}});
  // The second has met the held file and waits for it.
  ASSERT_TRUE(eventually([&] { return fs::exists(met); })) << second.err_so_far();
  std::ofstream(release).flush();

  EXPECT_NE(first.finish(), 0);
  const std::string named = std::string(guard::kWalRefusalPrefix) + put.entry.string() +
                            std::string(guard::kJournalCannotBeSetAside) + std::strerror(ENOSPC);
  EXPECT_NE(first.result().err.find(named), std::string::npos) << first.result().err;
  EXPECT_EQ(second.ok(count), 4);
  EXPECT_EQ(second.finish(), 0);
  const auto folders = set_aside_folders(put.database);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_NE(second.result().err.find(set_aside_line(put.entry, folders[0], put.database)), std::string::npos)
      << second.result().err;
  for (const auto& row : plain_rows(put.database)) EXPECT_EQ(row.find("in the log"), std::string::npos) << row;
  expect_sound(put.database);
}

// The set-aside's work ends with the program: killed once the work has named its
// folder, and before the work removes the journal, the program leaves no work behind
// that would remove it later, without the program's locks, whatever start then uses
// it. A second start sets the journal aside again, and its own hot journal stays
// beside the file and is rolled back by the next.
TEST(SetAsideWork, EndsWithTheProgram) {
  HeldSetAside road(false);
  const auto& home = road.home;
  const auto& put = road.put;
  const auto& release = road.release;
  const std::string left = file_contents(put.entry);
  {
    test::InvokeDriver killed(
        home.path(), {{"TARVEND_FAULT_POINTS",
                       std::string(guard::kFaultSetAsideHoldOnceNamed) + "=fail:" + release.string()}});
    ASSERT_TRUE(holds(release)) << killed.err_so_far();
    kill_with_held_work(killed, release);
  }
  EXPECT_TRUE(file_contents(put.entry) == left) << "the killed program's work removed the journal";

  // The killed program's folder is whole; the journal it was to remove is still in its
  // place, and the next start sets it aside again before its own save is killed.
  kill_program_mid_commit(home.path());
  ASSERT_TRUE(fs::exists(put.entry));

  test::InvokeDriver next(home.path());
  EXPECT_EQ(literatures_answered(next), 4);
  EXPECT_EQ(next.finish(), 0);
  EXPECT_FALSE(fs::exists(put.entry));
  EXPECT_EQ(set_aside_folders(put.database).size(), 2u);
  expect_sound(put.database);
}

// Where the rename takes no flag, a program killed while its work links the files into
// the folder it made under the folder's name (its work ends with it) leaves that folder
// half-filled beside the filled one, and the journal in its place. The next start's
// housekeeping removes both, and the journal is set aside anew: one folder, whole.
TEST(SetAsideWork, AFolderHalfFilledByLinksWhenTheProgramWasKilledGoesAtTheNextStart) {
  HeldSetAside road(false);
  const auto& put = road.put;
  const Unmoved before = bytes_of(put);
  fs::path filled;
  {
    test::InvokeDriver killed(
        road.home.path(), {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultSetAsideRenameFlag) + "=fail;" +
                                                        fail_with_path(guard::kFaultSetAsideHoldWhileLinking,
                                                                       road.release)}});
    ASSERT_TRUE(holds(road.release))
        << killed.err_so_far();
    const auto folders = set_aside_folders(put.database);
    ASSERT_EQ(folders.size(), 1u);
    filled = folders[0].string() + "." + std::to_string(killed.pid()) + ".tmp";
    kill_with_held_work(killed, road.release);
  }
  ASSERT_EQ(set_aside_folders(put.database).size(), 1u);
  EXPECT_TRUE(fs::exists(filled));
  EXPECT_TRUE(file_contents(put.entry) == before.entry);

  test::InvokeDriver next(road.home.path());
  EXPECT_EQ(literatures_answered(next), 4);
  EXPECT_EQ(next.finish(), 0);
  EXPECT_FALSE(fs::exists(put.entry));
  EXPECT_FALSE(fs::exists(filled));
  const auto folders = set_aside_folders(put.database);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_NE(next.result().err.find(set_aside_line(put.entry, folders[0], put.database)), std::string::npos)
      << next.result().err;
  EXPECT_TRUE(file_contents(folders[0] / put.entry.filename()) == before.entry);
  EXPECT_TRUE(file_contents(set_aside_database(folders[0])) == before.database);
  expect_sound(put.database);
}

// Run by root on another user's file, what the program sets aside is that user's: the
// folder and both copies, so that the user can open and remove them.
TEST(SetAside, RunByRootBelongsToTheFilesOwner) {
  if (::geteuid() != 0) TARVEND_SKIP_UNLESS_EVERY_ROAD("only root can run the program on another user's files");
  constexpr uid_t kOwner = 65534;
  constexpr gid_t kGroup = 65534;
  for (const bool log : {false, true}) {
    SCOPED_TRACE(log ? "a log" : "a journal");
    test::TempDir home;
    test::TempDir backups;
    const auto put = backup_beside_other_files_neighbour(home.path(), backups.path(), log);
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kOwner, kGroup), 0) << entry.path();
    }
    test::InvokeDriver program(home.path());
    EXPECT_EQ(literatures_answered(program), 4);
    EXPECT_EQ(program.finish(), 0);
    const auto folders = set_aside_folders(put.database);
    ASSERT_EQ(folders.size(), 1u);
    for (const fs::path& made : {folders[0], set_aside_database(folders[0]), folders[0] / put.entry.filename()}) {
      struct stat st {};
      ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
      EXPECT_EQ(st.st_uid, kOwner) << made;
      EXPECT_EQ(st.st_gid, kGroup) << made;
    }
  }
}

// The record must keep a log before a write of the program goes into it: at the
// write's first frame, a record that cannot be written refuses the write by name, and
// nothing goes into the log.
TEST(IdentityRecord, AWriteIntoALogWaitsForTheRecord) {
  test::TempDir folder;
  const fs::path database = folder.path() / "logged.sqlite3";
  auto db = store::sqlite::Connection::open(database.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->exec("PRAGMA journal_mode = WAL; CREATE TABLE t(v); INSERT INTO t VALUES (1);"));
  ASSERT_TRUE(db->exec("BEGIN; SELECT count(*) FROM t;"));
  // The record, written as the log's first commit was, is gone again by the write.
  ASSERT_TRUE(fs::remove(record_of(database)));
  const auto log_before = file_contents(wal_of(database));
  fault::arm(guard::kFaultRecordWrite, fault::Action::Fail);
  const auto refused = db->exec("INSERT INTO t VALUES (2); COMMIT;");
  fault::disarm_all();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, SQLITE_FULL);
  EXPECT_EQ(times_temporary_named(refused.error().message, database, guard::kRefusalCause, std::strerror(ENOSPC)), 1u)
      << refused.error().message;
  (void)db->exec("ROLLBACK;");
  EXPECT_TRUE(file_contents(wal_of(database)) == log_before) << "the refused write went into the log";

  ASSERT_TRUE(db->exec("INSERT INTO t VALUES (2);"));
  EXPECT_TRUE(fs::exists(record_of(database)));
  db->close();
}

// Only a set-aside that ran to its own end counts as done. A work killed (by the
// system's out-of-memory killer, a user, a sandbox) or ended before its answer, or one
// that cannot open the database file, refuses the lock by name and cause: the file,
// the journal or the log, and the record are as they were, nothing of the work is left
// beside the file (a folder it was filling by links, where the rename takes no flag,
// included), and no line names a folder. Once the cause is gone, the next start sets
// the journal or the log aside.
TEST(SetAsideWork, AnEndOtherThanItsOwnFinishRefusesByName) {
  enum class End { AtItsStart, KilledHeldBeforeCopy, KilledHeldOnceNamed, KilledHeldWhileLinking, CannotOpenTheFile };
  struct Case {
    const char* name;
    End end;
    std::string fault;  // for AtItsStart and CannotOpenTheFile; armed beside the hold
    std::string cause;
  };
  const std::string signal_9 = std::string(guard::kSetAsideEndedBySignal) + "9";
  const std::string open = std::string(guard::kFaultSetAsideDatabaseOpen) + "=fail:";
  const Case cases[] = {
      {"killed before it locks", End::AtItsStart, std::string(guard::kFaultSetAsideEnd) + "=fail:kill", signal_9},
      {"ended before its answer", End::AtItsStart, std::string(guard::kFaultSetAsideEnd) + "=fail",
       std::string(guard::kSetAsideEndedWithStatus) + "3" + std::string(guard::kSetAsideEndedBeforeFinish)},
      {"killed while it holds its lock", End::KilledHeldBeforeCopy, "", signal_9},
      {"killed once its folder is named", End::KilledHeldOnceNamed, "", signal_9},
      {"killed while it links its folder's files, the rename taking no flag", End::KilledHeldWhileLinking,
       std::string(guard::kFaultSetAsideRenameFlag) + "=fail", signal_9},
      {"no descriptor left for the file", End::CannotOpenTheFile, open + "EMFILE", std::strerror(EMFILE)},
      {"no descriptor left in the system", End::CannotOpenTheFile, open + "ENFILE", std::strerror(ENFILE)},
      {"no memory to open the file", End::CannotOpenTheFile, open + "ENOMEM", std::strerror(ENOMEM)},
      {"the file cannot be opened", End::CannotOpenTheFile, open + "EACCES", std::strerror(EACCES)},
  };
  for (const bool log : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(log ? "a log, " : "a journal, ") + c.name);
      HeldSetAside road(log);
      const auto& put = road.put;
      const Unmoved before = bytes_of(put);
      const char* hold = c.end == End::KilledHeldBeforeCopy     ? guard::kFaultSetAsideHoldBeforeCopy
                         : c.end == End::KilledHeldOnceNamed    ? guard::kFaultSetAsideHoldOnceNamed
                         : c.end == End::KilledHeldWhileLinking ? guard::kFaultSetAsideHoldWhileLinking
                                                                : nullptr;
      std::vector<std::string> armed;
      if (!c.fault.empty()) armed.push_back(c.fault);
      if (hold != nullptr) armed.push_back(fail_with_path(hold, road.release));
      test::InvokeDriver program(road.home.path(), {{"TARVEND_FAULT_POINTS", faults(armed)}});
      if (hold != nullptr) {
        const fs::path held = road.release.string() + std::string(guard::kHeldSuffix);
        ASSERT_TRUE(eventually([&] { return fs::exists(held); })) << program.err_so_far();
        const auto work = children_of(program.pid());
        ASSERT_FALSE(work.empty()) << "the set-aside's work was not found";
        for (const pid_t pid : work) ASSERT_EQ(::kill(pid, SIGKILL), 0);
      }
      EXPECT_NE(program.finish(), 0);
      const std::string& said = program.result().err;
      const std::string named = std::string(log ? guard::kWalRefusalPrefix : guard::kJournalRefusalPrefix) +
                                put.entry.string() + std::string(guard::kJournalCannotBeSetAside) + c.cause;
      EXPECT_NE(said.find(named), std::string::npos) << said;
      EXPECT_EQ(said.find(guard::kSetAsidePrefix), std::string::npos) << said;
      EXPECT_EQ(said.find(guard::kLogSetAsidePrefix), std::string::npos) << said;
      EXPECT_EQ(said.find(guard::kLogLeftPrefix), std::string::npos) << said;
      expect_unmoved(put, before);
      for (const auto& entry : fs::directory_iterator(put.database.parent_path())) {
        EXPECT_EQ(entry.path().filename().string().find(guard::kSetAsideMarker), std::string::npos) << entry.path();
      }
      expect_set_aside_on_next_start(road.home.path(), put);
    }
  }
}

// A work killed once the journal or the log has left its place (the journal removed,
// the log emptied) has set it aside whole: its folder is the only copy, so it stays,
// and the line names it, beside the refusal that says how the work ended. The next
// start finds nothing to judge and serves the backup.
TEST(SetAsideWork, KilledOnceTheJournalOrLogLeftItsPlaceKeepsItsFolder) {
  for (const bool log : {false, true}) {
    SCOPED_TRACE(log ? "a log" : "a journal");
    HeldSetAside road(log);
    const auto& put = road.put;
    const Unmoved before = bytes_of(put);
    test::InvokeDriver program(road.home.path(),
                               {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultSetAsideEndOnceLeft) + "=fail:kill"}});
    EXPECT_NE(program.finish(), 0);
    const std::string& said = program.result().err;
    const std::string named = std::string(log ? guard::kWalRefusalPrefix : guard::kJournalRefusalPrefix) +
                              put.entry.string() + std::string(guard::kJournalCannotBeSetAside) +
                              std::string(guard::kSetAsideEndedBySignal) + "9";
    EXPECT_NE(said.find(named), std::string::npos) << said;
    const auto folders = set_aside_folders(put.database);
    ASSERT_EQ(folders.size(), 1u) << said;
    EXPECT_NE(said.find(set_aside_line(put.entry, folders[0], put.database)), std::string::npos) << said;
    EXPECT_TRUE(file_contents(folders[0] / put.entry.filename()) == before.entry);
    EXPECT_TRUE(file_contents(set_aside_database(folders[0])) == before.database);
    EXPECT_TRUE(nothing_left_in_place(put.entry));

    test::InvokeDriver next(road.home.path());
    EXPECT_EQ(literatures_answered(next), 4);
    EXPECT_EQ(next.finish(), 0);
    EXPECT_EQ(set_aside_folders(put.database).size(), 1u);
    expect_sound(put.database);
  }
}

// A journal or a log found changed at every round, once the work holds it (another
// program writing it at every look): the judgement has a bound, and the start is
// refused as changed within its busy time and a round, moving nothing, instead of
// judging on without end.
TEST(SetAsideWork, AJournalOrLogChangedAtEveryRoundIsRefusedAsChanged) {
  for (const bool log : {false, true}) {
    SCOPED_TRACE(log ? "a log" : "a journal");
    HeldSetAside road(log);
    const auto& put = road.put;
    const Unmoved before = bytes_of(put);
    // A start that judged without end would be ended by the wrapper, unrefused.
    const auto run = test::run_invoke(
        road.home.path(), R"({"id":1,"cmd":"app_health","args":{}})" "\n",
        {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultSetAsideJudgedAgain) + "@1+=fail"},
         {"TARVEND_TEST_STARTUP_BUSY_TIMEOUT_MS", "300"}},
        {"timeout", "-s", "KILL", "120"});
    const std::string changed = std::string(log ? guard::kWalRefusalPrefix : guard::kJournalRefusalPrefix) +
                                put.entry.string() + std::string(guard::kChangedWhileJudged);
    EXPECT_NE(run.err.find(changed), std::string::npos) << run.err;
    expect_unmoved(put, before);
  }
}

// A journal is removed only while its path names the journal the work copied: one put
// in its place meanwhile is left there, byte for byte, the folder goes, and the lock is
// refused by name. Renamed over it, the journal put there is another inode; written
// over it in place (as `cp` does), it keeps the inode, the birth time and the size,
// and only its header (another nonce) tells it from the one copied.
enum class PutInPlace { RenamedOver, RewrittenInPlace };

class RemovesNoJournal : public ::testing::TestWithParam<PutInPlace> {};

TEST_P(RemovesNoJournal, PutInThePlaceOfTheOneItCopied) {
  const bool in_place = GetParam() == PutInPlace::RewrittenInPlace;
  HeldSetAside road(false);
  const auto& put = road.put;
  std::string journal = file_contents(put.entry);
  // The nonce, bytes 12-15 of the header, seeds the checksums of the journal's records.
  if (in_place) journal[15] = static_cast<char>(journal[15] ^ 0x5a);
  test::InvokeDriver program(
      road.home.path(),
      {{"TARVEND_FAULT_POINTS", fail_with_path(guard::kFaultSetAsideHoldOnceNamed, road.release)}});
  ASSERT_TRUE(holds(road.release))
      << program.err_so_far();
  if (in_place) {
    std::ofstream(put.entry, std::ios::binary | std::ios::trunc) << journal;
  } else {
    const fs::path replacement = road.control.path() / "replacement";
    std::ofstream(replacement, std::ios::binary) << journal;
    fs::rename(replacement, put.entry);
  }
  struct stat put_in {};
  ASSERT_EQ(::stat(put.entry.c_str(), &put_in), 0);
  std::ofstream(road.release).flush();

  EXPECT_NE(program.finish(), 0);
  const std::string named = std::string(guard::kJournalRefusalPrefix) + put.entry.string() +
                            std::string(guard::kJournalCannotBeSetAside) + std::string(guard::kReplacedMeanwhile);
  EXPECT_NE(program.result().err.find(named), std::string::npos) << program.result().err;
  struct stat now {};
  ASSERT_EQ(::stat(put.entry.c_str(), &now), 0) << "the journal put in its place was removed";
  EXPECT_EQ(now.st_ino, put_in.st_ino);
  EXPECT_TRUE(file_contents(put.entry) == journal);
  EXPECT_TRUE(set_aside_folders(put.database).empty());
}

INSTANTIATE_TEST_SUITE_P(SetAsideWork, RemovesNoJournal,
                         ::testing::Values(PutInPlace::RenamedOver, PutInPlace::RewrittenInPlace),
                         [](const ::testing::TestParamInfo<PutInPlace>& info) {
                           return info.param == PutInPlace::RenamedOver ? "RenamedOver" : "RewrittenInPlace";
                         });

// A start that judged a log another file's while a second start acted on it judges it
// again once its work holds it, and sets nothing aside on the old judgement: not the
// log the second start emptied (no second folder, no second copy of the file), not the
// commits a writer put in the file's own log since, and not a log the second start
// left to a live SQLite and so took for the file's own (they are the file's, and it
// serves them). The second start asked who holds the file before the first took it
// (one that finds the other holding it waits), and acts once the first has judged;
// where it takes the log for the file's own, it judges after the first, whose
// judgement rested on the record as it was.
enum class JudgedSince { Emptied, EmptiedByAnother, WriterCommitted, TakenAsOwn };

struct JudgedAgain {
  const char* name;
  JudgedSince since;
  // A row is told by its name.
  friend void PrintTo(const JudgedAgain& row, std::ostream* out) { *out << row.name; }
};

class LogJudgedAgain : public ::testing::TestWithParam<JudgedAgain> {};

TEST_P(LogJudgedAgain, OnceTheSetAsidesWorkHoldsIt) {
  using Since = JudgedSince;
  const Since since = GetParam().since;
  const std::string own_row =
      "INSERT INTO literatures (id, title, reading_status, created_at, updated_at) "
      "VALUES ('lit-own-log', 'In the file''s own log', 'unread', 't', 't');";
  test::TempDir home;
  test::TempDir elsewhere;
  const auto database = test::database_in_home(home.path());
  const fs::path backup = elsewhere.path() / "backup";
  save_with_backup(home.path(), backup, 4, 6);
  // In write-ahead logging, a writer's commits need no lock a start's shared one keeps:
  // beside a file whose header says so, the pair tells another file's log by its page
  // size alone.
  if (since == Since::WriterCommitted) {
    into_write_ahead_logging(backup);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA page_size = 8192; VACUUM;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close_v2(db);
  }
  kill_log_writer(database, kLaterStatesLog);
  fs::rename(backup, database);
  const fs::path record = database.string() + std::string(guard::kIdentitySuffix);
  const std::string record_before = file_contents(record);

  // The other start has asked who holds the file, and holds where it is about to act:
  // in its work, the shared-memory file held and the log still whole; or, where it
  // leaves the log to the live SQLite that holds it (a lock of the kind SQLite takes),
  // before SQLite looks and the record follows. The one held then keeps the file
  // shared, so the other may not get further than its act (its busy time is short).
  std::optional<FileHolder> live;
  std::optional<test::InvokeDriver> ahead;
  const fs::path ahead_release = elsewhere.path() / "ahead-release";
  if (since == Since::TakenAsOwn) {
    live.emplace([&] { return read_lock_as_sqlite_takes(database); });
    ASSERT_TRUE(live->ready());
  }
  const fs::path release = elsewhere.path() / "release";
  std::optional<test::InvokeDriver> judged_first;
  int count = 0;
  const auto judge_first = [&] {
    judged_first.emplace(home.path(), test::EnvChanges{{"TARVEND_FAULT_POINTS",
                                                        fail_with_path(guard::kFaultLogHoldAfterJudgement, release)}});
    count = judged_first->request("db_count_records", {{"tableName", "literatures"}});
    ASSERT_TRUE(holds(release)) << judged_first->err_so_far();
  };
  if (since == Since::TakenAsOwn) {
    ASSERT_NO_FATAL_FAILURE(judge_first());
  }
  if (since != Since::EmptiedByAnother) {
    const char* acts = since == Since::TakenAsOwn ? guard::kFaultHoldBeforeSqliteLooks
                                                  : guard::kFaultSetAsideHoldBeforeCopy;
    ahead.emplace(home.path(), test::EnvChanges{{"TARVEND_FAULT_POINTS", fail_with_path(acts, ahead_release)},
                                                {"TARVEND_TEST_STARTUP_BUSY_TIMEOUT_MS", "200"}});
    ASSERT_TRUE(holds(ahead_release))
        << ahead->err_so_far();
  }
  if (since != Since::TakenAsOwn) {
    ASSERT_NO_FATAL_FAILURE(judge_first());
  }
  test::InvokeDriver& behind = *judged_first;

  std::int64_t served = 4;
  if (since == Since::EmptiedByAnother) {
    fs::resize_file(wal_of(database), 0);
    std::ofstream(release).flush();
    EXPECT_EQ(behind.ok(count), served);
    EXPECT_EQ(behind.finish(), 0) << behind.result().err;
    EXPECT_TRUE(set_aside_logs(database).empty()) << behind.result().err;
    return;
  }
  std::ofstream(ahead_release).flush();
  (void)ahead->finish();
  const std::string& ahead_said = ahead->result().err;
  if (since == Since::TakenAsOwn) {
    ASSERT_NE(file_contents(record), record_before) << ahead_said;
    ASSERT_NE(ahead_said.find(guard::kLogRollbackInUseReason), std::string::npos) << ahead_said;
    live->let_go();
    served = static_cast<std::int64_t>(rows_with_later_states_log(6));
  } else {
    ASSERT_EQ(set_aside_logs(database).size(), 1u) << ahead_said;
    ASSERT_TRUE(nothing_left_in_place(wal_of(database)));
  }
  if (since == Since::WriterCommitted) {
    kill_log_writer(database, own_row);
    served = 5;
  }
  std::ofstream(release).flush();

  EXPECT_EQ(behind.ok(count), served);
  EXPECT_EQ(behind.finish(), 0) << behind.result().err;
  EXPECT_EQ(behind.result().err.find(guard::kLogSetAsidePrefix), std::string::npos) << behind.result().err;
  EXPECT_EQ(set_aside_logs(database).size(), since == Since::TakenAsOwn ? 0u : 1u);
  test::InvokeDriver next(home.path());
  EXPECT_EQ(literatures_answered(next), served);
  EXPECT_EQ(next.finish(), 0);
  if (since != Since::TakenAsOwn) {
    for (const auto& row : plain_rows(database)) EXPECT_EQ(row.find("in the log"), std::string::npos) << row;
  }
  expect_sound(database);
}

INSTANTIATE_TEST_SUITE_P(
    LogSetAside, LogJudgedAgain,
    ::testing::Values(
        JudgedAgain{"the log set aside and emptied since", JudgedSince::Emptied},
        JudgedAgain{"the log emptied by another program since, the record as it was", JudgedSince::EmptiedByAnother},
        JudgedAgain{"a writer's commits in the emptied log since", JudgedSince::WriterCommitted},
        JudgedAgain{"the log left to a live SQLite and taken as the file's own since", JudgedSince::TakenAsOwn}),
    row_test_name<JudgedAgain>);

// A program that is no SQLite (a backup tool, a script) holding the whole of the log's
// shared-memory file for reading is no live user: the start waits for it and then sets
// the other file's log aside; it never leaves it to SQLite to fold.
TEST(LogSetAside, AWholeFileReadLockIsWaitedForNotTakenForAUser) {
  HeldSetAside road(true);
  const auto& put = road.put;
  const int fd = ::open(shm_of(put.database).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
  const fs::path met = road.control.path() / "met";
  test::InvokeDriver program(road.home.path(),
                             {{"TARVEND_FAULT_POINTS", fail_with_path(guard::kFaultSetAsideMetHolder, met)}});
  const int count = program.request("db_count_records", {{"tableName", "literatures"}});
  ASSERT_TRUE(eventually([&] { return fs::exists(met); })) << program.err_so_far();
  ::close(fd);

  EXPECT_EQ(program.ok(count), 4);
  EXPECT_EQ(program.finish(), 0);
  const auto folders = set_aside_folders(put.database);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_NE(program.result().err.find(set_aside_line(put.entry, folders[0], put.database)), std::string::npos)
      << program.result().err;
  EXPECT_EQ(program.result().err.find(guard::kLogLeftPrefix), std::string::npos) << program.result().err;
  for (const auto& row : plain_rows(put.database)) EXPECT_EQ(row.find("in the log"), std::string::npos) << row;
  expect_sound(put.database);
}

// A log that a live SQLite holds is that process's: it is left to SQLite, with one line
// naming it, never in silence.
TEST(LogSetAside, ALogALiveSqliteHoldsIsLeftWithALine) {
  HeldSetAside road(true);
  const auto& put = road.put;
  FileHolder reader([&] { return read_lock_as_sqlite_takes(put.database); });
  ASSERT_TRUE(reader.ready());
  const auto run = test::run_invoke(road.home.path(), R"({"id":1,"cmd":"app_health","args":{}})" "\n",
                                    {{"TARVEND_TEST_STARTUP_BUSY_TIMEOUT_MS", "300"}});
  const std::string line =
      std::string(guard::kLogLeftPrefix) + put.entry.string() + std::string(guard::kLogRollbackInUseReason) + "\n";
  EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
  EXPECT_TRUE(set_aside_folders(put.database).empty());
}

}  // namespace tarvend::test::journal_guard
