// The identity record's writer writes only into a file it has just made: whatever
// stands at its temporary's name (a second name of the database or of any file,
// another user's file, anything but a file, a live writer's temporary) is left as it
// is, and only the program's own leftover goes. Run by root, the record is the database
// file's owner's. A write that fails names the file that failed and its cause, once,
// in SQLite's words true to that cause. The record is written where a save goes into a
// log (another program holds the file in write-ahead logging), and where a log is left
// to a live SQLite of this very file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "journal_fixtures.hpp"
#include "sqlite_peer.hpp"

namespace tarvend::test::journal_guard {
namespace {

constexpr std::string_view kRandom = "0123456789abcdef";

std::string named_random_part() { return std::string(guard::kFaultRecordTemporaryName) + "=fail:" + std::string(kRandom); }

// Whether the record beside `database` names that file and was written into the very
// file it is: "DEVICE INODE BIRTH RECORD_DEVICE RECORD_INODE RECORD_BIRTH".
bool record_names(const fs::path& database) {
  std::istringstream in(file_contents(record_of(database)));
  unsigned long long device = 0, inode = 0, record_device = 0, record_inode = 0;
  std::string birth, record_birth;
  if (!(in >> device >> inode >> birth >> record_device >> record_inode >> record_birth)) return false;
  struct stat file {};
  struct stat record {};
  return ::stat(database.c_str(), &file) == 0 && ::lstat(record_of(database).c_str(), &record) == 0 &&
         file.st_dev == device && file.st_ino == inode && record.st_dev == record_device &&
         record.st_ino == record_inode;
}

// Whether `said` says that a record, or its temporary, could not be written.
bool says_record_failed(const std::string& said) {
  return said.find(guard::kRefusalPrefix) != std::string::npos ||
         said.find(guard::kTemporaryRefusalPrefix) != std::string::npos;
}

// The temporaries of the record beside `database` that lie there.
std::vector<fs::path> record_temporaries(const fs::path& database) {
  const std::string prefix = record_of(database).filename().string() + ".";
  std::vector<fs::path> out;
  for (const auto& found : fs::directory_iterator(database.parent_path())) {
    const std::string name = found.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".tmp")) out.push_back(found.path());
  }
  return out;
}

// What stands at a path, as a test tells it was left untouched: the entry itself (a
// link is one), its owner, and the bytes of the file it is or a link leads to.
struct Standing {
  bool there = false;
  ino_t inode = 0;
  uid_t owner = 0;
  mode_t type = 0;
  nlink_t names = 0;
  std::string bytes;
  bool operator==(const Standing&) const = default;
};

Standing standing_at(const fs::path& path) {
  Standing out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return out;
  out = {true, st.st_ino, st.st_uid, static_cast<mode_t>(st.st_mode & S_IFMT), st.st_nlink, {}};
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) out.bytes = file_contents(path);
  return out;
}

enum class AtTheName {
  SecondNameOfTheDatabase,
  SecondNameOfAFile,  // a file of the user's beside the data folder
  OtherUsersFile,     // of one name
  Folder,
  Fifo,
  Link,           // a symbolic link to a file of the user's
  HeldTemporary,  // a live writer's temporary (of the same process number in another namespace)
  OwnLeftover,    // the program's own, of one name, that no program holds
};

// Puts `what` at `at`, beside `database` in the data home `home`; `held` holds what a
// live writer holds.
void put_at(AtTheName what, const fs::path& at, const fs::path& database, const fs::path& home,
            std::optional<HeldTemporary>& held) {
  switch (what) {
    case AtTheName::SecondNameOfTheDatabase:
      fs::create_hard_link(database, at);
      break;
    case AtTheName::SecondNameOfAFile:
      std::ofstream(home / "notes.txt", std::ios::binary) << "the user's notes";
      fs::create_hard_link(home / "notes.txt", at);
      break;
    case AtTheName::OtherUsersFile:
      std::ofstream(at, std::ios::binary) << "theirs";
      ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
      break;
    case AtTheName::Folder:
      ASSERT_TRUE(fs::create_directory(at));
      std::ofstream(at / "inside", std::ios::binary) << "kept";
      break;
    case AtTheName::Fifo:
      ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
      break;
    case AtTheName::Link:
      std::ofstream(home / "notes.txt", std::ios::binary) << "the user's notes";
      fs::create_symlink(home / "notes.txt", at);
      break;
    case AtTheName::HeldTemporary:
      std::ofstream(at, std::ios::binary) << "1 2\n";
      held.emplace(at);
      ASSERT_TRUE(held->held());
      break;
    case AtTheName::OwnLeftover:
      std::ofstream(at, std::ios::binary) << "1 2\n";
      break;
  }
}

// A save into another program's log, whose record is to be written, meets `what` at
// the name its first try gives the record's temporary (put there once the program runs,
// before it writes): the record is written under another name, correct, and what stood
// there is as it was, the program's own leftover alone gone; the database file is whole.
void expect_met_and_left(AtTheName what) {
  test::TempDir home;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 3);
  test::InvokeDriver program(home.path(), {{"TARVEND_FAULT_POINTS", named_random_part()}});
  EXPECT_EQ(literatures_answered(program), 3);
  const fs::path at = record_temporary_named(database, kRandom, program.pid());
  std::optional<HeldTemporary> held;
  put_at(what, at, database, home.path(), held);
  const Standing before = standing_at(at);
  const std::string inside = what == AtTheName::Folder ? file_contents(at / "inside") : "";
  const std::string notes = file_contents(home.path() / "notes.txt");
  {
    SqlitePeer other(database);
    into_write_ahead_logging_by(other);
    save_literatures(program, 3, 4);
  }

  EXPECT_EQ(literatures_answered(program), 5);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_FALSE(says_record_failed(program.result().err)) << program.result().err;
  if (what == AtTheName::OwnLeftover) {
    EXPECT_FALSE(standing_at(at).there) << "the program's own leftover was left";
  } else {
    // A second name of the database holds its bytes as SQLite has written them since.
    Standing expected = before;
    if (what == AtTheName::SecondNameOfTheDatabase) expected.bytes = file_contents(database);
    EXPECT_TRUE(standing_at(at) == expected) << "what stood at the temporary's name was changed";
    EXPECT_EQ(file_contents(home.path() / "notes.txt"), notes);
    if (what == AtTheName::Folder) {
      EXPECT_EQ(file_contents(at / "inside"), inside);
    }
  }
  EXPECT_TRUE(record_names(database)) << file_contents(record_of(database));
  const auto left = record_temporaries(database);
  EXPECT_EQ(left.size(), what == AtTheName::OwnLeftover ? 0u : 1u) << "a temporary of the program was left";
  held.reset();
  // The next start folds the other program's log, the program's save in it.
  EXPECT_EQ(next_start(home.path()).served.size(), 5u);
  expect_sound(database);
}

}  // namespace

TEST(RecordWriter, LeavesWhatStandsAtItsTemporarysNameButItsOwnLeftover) {
  const std::pair<const char*, AtTheName> cases[] = {
      {"a second name of the database", AtTheName::SecondNameOfTheDatabase},
      {"a second name of a file of the user's", AtTheName::SecondNameOfAFile},
      {"a folder", AtTheName::Folder},
      {"a FIFO", AtTheName::Fifo},
      {"a symbolic link to a file of the user's", AtTheName::Link},
      {"a live writer's temporary", AtTheName::HeldTemporary},
      {"the program's own leftover", AtTheName::OwnLeftover},
  };
  for (const auto& [name, what] : cases) {
    SCOPED_TRACE(name);
    expect_met_and_left(what);
  }
}

// Run by root, a file of another user's at the name is theirs: never opened, nor
// removed.
TEST(RecordWriter, LeavesAnotherUsersFileAtItsTemporarysName) {
  if (::geteuid() != 0) TARVEND_SKIP_UNLESS_EVERY_ROAD("only root can make another user's files");
  expect_met_and_left(AtTheName::OtherUsersFile);
}

// Where something not the program's stands at every name the writer tries, it gives up
// after a few, naming the last name and why, and leaves what stood there; the next write
// takes a name of its own. In write-ahead logging every save writes into a log.
TEST(RecordWriter, GivesUpByNameWhereEveryNameIsTaken) {
  test::TempDir folder;
  const fs::path database = folder.path() / "taken.sqlite3";
  auto db = store::sqlite::Connection::open(database.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->exec("PRAGMA journal_mode = WAL; CREATE TABLE t(v);"));
  ASSERT_TRUE(fs::remove(record_of(database)));
  const fs::path at = record_temporary_named(database, kRandom, ::getpid());
  ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
  fault::arm(guard::kFaultRecordTemporaryName, fault::Action::Fail, 1, std::string(kRandom),
             fault::kDefaultExitStatus, true);
  const auto refused = db->exec("INSERT INTO t VALUES (1);");
  fault::disarm_all();
  ASSERT_FALSE(refused);
  const std::string named = std::string(guard::kTemporaryRefusalPrefix) + at.string() +
                            std::string(guard::kTemporaryCannotBeMade) + std::strerror(EEXIST);
  EXPECT_NE(refused.error().message.find(named), std::string::npos) << refused.error().message;
  EXPECT_EQ(fs::symlink_status(at).type(), fs::file_type::fifo);
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1);"));
  EXPECT_TRUE(record_names(database));
  db->close();
}

// The writer's look at what stands at its temporary's name, and its lock there, run in
// a process of their own descriptors: the log's shared-memory file, moved to that name
// while a connection of the program reads, is left as the connection's commit writes
// the record, and so are SQLite's locks on it, which any descriptor of the program's own
// process closed on that file would drop.
TEST(RecordWriter, ALookAtTheNameDropsNoLockOfSqlites) {
  test::TempDir folder;
  const fs::path database = folder.path() / "held.sqlite3";
  auto db = store::sqlite::Connection::open(database.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->exec("PRAGMA journal_mode = WAL; CREATE TABLE t(v); INSERT INTO t VALUES (1);"));
  ASSERT_TRUE(db->exec("BEGIN; SELECT count(*) FROM t;"));
  const fs::path at = record_temporary_named(database, kRandom, ::getpid());
  fs::rename(shm_of(database), at);
  ASSERT_TRUE(fs::remove(record_of(database)));
  fault::arm(guard::kFaultRecordTemporaryName, fault::Action::Fail, 1, std::string(kRandom));
  const auto written = db->exec("INSERT INTO t VALUES (2); COMMIT;");
  fault::disarm_all();
  ASSERT_TRUE(written) << written.error().message;
  // SQLite holds the byte that tells the shared-memory file in use for reading, from
  // its open to its close.
  const int status = test::run_in_child([&] {
    const auto lock = lock_on_shm_in_use_byte(at);
    std::_Exit(lock && lock->l_type == F_RDLCK && lock->l_pid == ::getppid() ? 0 : 1);
  });
  EXPECT_EQ(status, 0) << "SQLite's locks on the shared-memory file were dropped";
  EXPECT_TRUE(record_names(database)) << file_contents(record_of(database));
  fs::rename(at, shm_of(database));
  db->close();
}

// A write into a log refused because its record cannot be written answers in SQLite's
// own words true to the cause, before the text that names the temporary and the cause;
// once the cause is gone, the write goes. A write under the rollback journal needs no
// record, and is never refused for one.
TEST(RecordWriter, ARefusedWriteAnswersInSqlitesWordsForItsCause) {
  struct Case {
    const char* armed;
    int error;
    int code;
    const char* words;
  };
  const Case cases[] = {
      {"ENOSPC", ENOSPC, SQLITE_FULL, "database or disk is full"},
      {"EDQUOT", EDQUOT, SQLITE_FULL, "database or disk is full"},
      {"EACCES", EACCES, SQLITE_PERM, "access permission denied"},
      {"EPERM", EPERM, SQLITE_PERM, "access permission denied"},
      {"EROFS", EROFS, SQLITE_READONLY, "attempt to write a readonly database"},
      {"EIO", EIO, SQLITE_IOERR, "disk I/O error"},
  };
  for (const bool log : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(log ? "into a log: " : "into a journal: ") + c.armed);
      test::TempDir folder;
      const fs::path database = folder.path() / "refused.sqlite3";
      auto db = store::sqlite::Connection::open(database.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ASSERT_TRUE(db) << db.error().message;
      ASSERT_TRUE(db->exec(log ? "PRAGMA journal_mode = WAL; CREATE TABLE t(v);" : "CREATE TABLE t(v);"));
      fs::remove(record_of(database));
      fault::arm(guard::kFaultRecordWrite, fault::Action::Fail, 1, c.armed, fault::kDefaultExitStatus, true);
      const auto refused = db->exec("INSERT INTO t VALUES (1);");
      fault::disarm_all();
      if (!log) {
        EXPECT_TRUE(refused) << refused.error().message;
        EXPECT_FALSE(fs::exists(record_of(database)));
        db->close();
        continue;
      }
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code & 0xff, c.code);
      const std::string& message = refused.error().message;
      EXPECT_TRUE(message.starts_with(std::string(c.words) + ": ")) << message;
      EXPECT_EQ(times_temporary_named(message, database, guard::kRefusalCause, std::strerror(c.error)), 1u)
          << message;
      EXPECT_TRUE(record_temporaries(database).empty());
      ASSERT_TRUE(db->exec("INSERT INTO t VALUES (2);"));
      EXPECT_TRUE(record_names(database));
      db->close();
    }
  }
}

namespace {

// Three saves into another program's log (rows [from, from + 3)), the record gone and
// its temporary's write failing each time: each is refused in `words`, naming the
// temporary and `cause`, never as "disk I/O error"; standard error says it once.
void expect_refused_and_said_once(test::InvokeDriver& program, const fs::path& database, int from,
                                  std::string_view words, std::string_view cause) {
  for (int i = from; i < from + 3; ++i) {
    const std::string refused = program.err_text(
        "db_save_record", {{"tableName", "literatures"}, {"record", literature("lit-" + std::to_string(i))}});
    EXPECT_NE(refused.find(std::string(words) + ": " + std::string(guard::kTemporaryRefusalPrefix)),
              std::string::npos)
        << refused;
    EXPECT_EQ(times_temporary_named(refused, database, guard::kRefusalCause, cause), 1u) << refused;
    EXPECT_EQ(refused.find("disk I/O error"), std::string::npos) << refused;
  }
  EXPECT_EQ(times_temporary_named(program.err_so_far(), database, guard::kRefusalCause, cause), 1u)
      << program.err_so_far();
}

}  // namespace

// Each cause that keeps the record from being written is said once on standard error,
// and each save into another program's log it refuses answers in SQLite's words true to
// it: a directory at the record's path, said once and again once a write went through;
// then a permission refused to the temporary's write (as a security module answers),
// said again as a different cause, each save refused as a permission, never as "disk
// I/O error". (A data folder the program's user cannot write refuses such a save
// before, naming the log, which could not be removed once folded.)
TEST(RecordWriter, SaysAPermissionOnceAndAsOne) {
  test::TempDir home;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 3);
  // The record's writes from the sixth on are refused a permission.
  test::InvokeDriver program(home.path(),
                             {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultRecordWrite) + "@6+=fail:EACCES"}});
  EXPECT_EQ(literatures_answered(program), 3);
  SqlitePeer other(database);
  into_write_ahead_logging_by(other);
  save_literatures(program, 3, 4);

  const std::string directory = std::string(guard::kRefusalPrefix) + record_of(database).string() +
                                std::string(guard::kRefusalCause) + std::string(guard::kDirectoryInPlace);
  const auto refused_by_directory = [&](int row) {
    if (!fs::is_directory(record_of(database))) {
      fs::remove(record_of(database));
      fs::create_directory(record_of(database));
    }
    const std::string refused = program.err_text(
        "db_save_record", {{"tableName", "literatures"}, {"record", literature("lit-" + std::to_string(row))}});
    EXPECT_NE(refused.find(directory), std::string::npos) << refused;
  };
  refused_by_directory(4);
  refused_by_directory(5);
  EXPECT_EQ(times_said(program.err_so_far(), directory), 1u) << program.err_so_far();
  // Once a write went through, the same cause is said again.
  fs::remove(record_of(database));
  save_literatures(program, 6, 7);
  refused_by_directory(7);
  EXPECT_EQ(times_said(program.err_so_far(), directory), 2u) << program.err_so_far();

  fs::remove(record_of(database));
  expect_refused_and_said_once(program, database, 8, "access permission denied", std::strerror(EACCES));
  EXPECT_EQ(literatures_answered(program), 6);
  // The other program first: it holds a copy of the program's input, whose end the
  // program waits for.
  other.kill();
  EXPECT_EQ(program.finish(), 0);
  EXPECT_TRUE(record_temporaries(database).empty());
}

// A disk with no room for the temporary's bytes: said once, each save into another
// program's log refused as a full disk, never as "disk I/O error". A save under the
// rollback journal needs no record, and goes.
TEST(RecordWriter, SaysAFullDiskOnceAndAsOne) {
  test::TempDir home;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 2);
  // Every write of the record fails, from the second: the first keeps the log.
  test::InvokeDriver program(home.path(),
                             {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultRecordWrite) + "@2+=fail"}});
  save_literatures(program, 2, 3);
  EXPECT_FALSE(fs::exists(record_of(database)));
  SqlitePeer other(database);
  into_write_ahead_logging_by(other);
  save_literatures(program, 3, 4);
  ASSERT_TRUE(fs::remove(record_of(database)));
  expect_refused_and_said_once(program, database, 4, "database or disk is full", std::strerror(ENOSPC));
  EXPECT_EQ(literatures_answered(program), 5);
  other.kill();
  EXPECT_EQ(program.finish(), 0);
  EXPECT_TRUE(record_temporaries(database).empty());
}

namespace {

// Whether the file at `made` is `user`'s, and that user can read it.
void expect_belongs_to(const fs::path& made, const OtherUser& user) {
  struct stat st {};
  ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
  EXPECT_EQ(st.st_uid, user.uid) << made;
  EXPECT_EQ(st.st_gid, user.gid) << made;
  EXPECT_NE(st.st_mode & S_IRUSR, 0u) << made;
}

}  // namespace

// Run by root on a user's data folder (root's umask keeping every bit from the group
// and others, or even from the owner), the program gives the record, and its temporary
// while it lies there, to the database file's owner, readable by that user: the user's
// own next start reads it, and folds the log root's save went into (SQLite run by root
// gives the log to the file's owner too), as the record, naming this file, says it is
// the file's own.
TEST(RecordWriter, RunByRootBelongsToTheFilesOwner) {
  if (::geteuid() != 0) TARVEND_SKIP_UNLESS_EVERY_ROAD("only root can run the program on another user's files");
  const OtherUser user = user_without_root();
  if (!user.usable) TARVEND_SKIP_UNLESS_EVERY_ROAD(user.why_not);
  for (const char* umask : {"077", "0777"}) {
    SCOPED_TRACE(std::string("umask ") + umask);
    test::TempDir home;
    test::TempDir control;
    ASSERT_EQ(::chown(home.path().c_str(), user.uid, user.gid), 0);
    const auto database = test::database_in_home(home.path());
    saved_by_program(home.path(), 3, user.wrapper);
    const fs::path release = control.path() / "release";
    {
      test::InvokeDriver by_root(
          home.path(),
          {{"TARVEND_FAULT_POINTS",
            faults({fail_with_path(guard::kFaultRecordHoldBeforeRename, release), named_random_part()})}},
          {"sh", "-c", std::string("umask ") + umask + " && exec \"$@\"", "sh"});
      EXPECT_EQ(literatures_answered(by_root), 3);
      SqlitePeer other(database);
      into_write_ahead_logging_by(other);
      const int saved = by_root.request("db_save_record", save_of("lit-3"));
      ASSERT_TRUE(holds(release)) << by_root.err_so_far();
      expect_belongs_to(record_temporary_named(database, kRandom, by_root.pid()), user);
      std::ofstream(release).flush();
      (void)by_root.ok(saved);
      other.kill();
      EXPECT_EQ(by_root.finish(), 0);
    }
    expect_belongs_to(record_of(database), user);
    expect_belongs_to(wal_of(database), user);

    test::InvokeDriver by_user(home.path(), {}, user.wrapper);
    EXPECT_EQ(literatures_answered(by_user), 5);
    EXPECT_EQ(by_user.finish(), 0);
    EXPECT_FALSE(says_record_failed(by_user.result().err)) << by_user.result().err;
    EXPECT_TRUE(set_aside_folders(database).empty());
    EXPECT_TRUE(has_row(plain_rows(database), "lit-3"));
  }
}

// Two programs of the same process number in two pid namespaces (each process 1 of its
// own, as two containers start them) save into another program's log one after the
// other: the second's save, which comes while the first holds its record's temporary,
// waits for the log, and each writes the record under a temporary of its own; neither
// refuses the other's saves, and nothing of either is left.
TEST(RecordWriter, TwoProgramsOfOnePidInTwoNamespacesNeverMeet) {
  const auto wrapper = own_pid_namespace();
  if (!wrapper) TARVEND_SKIP_UNLESS_EVERY_ROAD("this machine refuses a pid namespace of its own");
  test::TempDir home;
  test::TempDir control;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 3);
  const fs::path first_release = control.path() / "first";
  test::InvokeDriver first(
      home.path(), {{"TARVEND_FAULT_POINTS", fail_with_path(guard::kFaultRecordHoldBeforeRename, first_release)}},
      *wrapper);
  test::InvokeDriver second(home.path(), {}, *wrapper);
  EXPECT_EQ(literatures_answered(first), 3);
  EXPECT_EQ(literatures_answered(second), 3);
  // Each save below goes into a log (the header says write-ahead logging), so each
  // program writes the record first; a program in another pid namespace is a holder
  // neither can read, so the two never write it at once: one after the other, each of
  // process 1, under a temporary of its own.
  into_write_ahead_logging(database);
  const int first_saved = first.request("db_save_record", save_of("lit-3"));
  ASSERT_TRUE(holds(first_release)) << first.err_so_far();
  const auto temporaries = record_temporaries(database);
  ASSERT_EQ(temporaries.size(), 1u);
  EXPECT_TRUE(temporaries[0].string().ends_with(".1.tmp")) << temporaries[0];
  std::ofstream(first_release).flush();
  (void)first.ok(first_saved);
  EXPECT_TRUE(record_temporaries(database).empty());
  into_write_ahead_logging(database);
  ASSERT_TRUE(fs::remove(record_of(database)));
  save_literatures(second, 4, 5);
  EXPECT_TRUE(record_names(database));
  EXPECT_TRUE(record_temporaries(database).empty());

  EXPECT_EQ(literatures_answered(first), 5);
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
  for (const auto* program : {&first, &second}) {
    EXPECT_FALSE(says_record_failed(program->result().err)) << program->result().err;
  }
  EXPECT_TRUE(record_names(database));
  EXPECT_TRUE(record_temporaries(database).empty());
}

}  // namespace tarvend::test::journal_guard
