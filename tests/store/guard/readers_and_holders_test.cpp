// Connections that only read are judged like the rest, a log that a live process uses
// is never set aside whatever namespace the program runs in, an entry SQLite must not
// open at a super-journal's path is refused, and an I/O error names its cause.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "journal_fixtures.hpp"
#include "sqlite_peer.hpp"
#include "shell/schema_owners.hpp"
#include "store/guard/parts.hpp"
#include "store/guard/journal_format.hpp"

using namespace tarvend;
using namespace tarvend::test::journal_guard;

namespace {

const std::string kBindingInLog =
    "INSERT INTO manuscript_bindings (id, owner_type, owner_id, current_file_ref_id, created_at, updated_at) "
    "VALUES ('binding-elsewhere', 'literature', 'lit-0', 'ref-elsewhere', 't', 't');";

// Rows enough to grow the file by many pages, committed.
const std::string kGrowingRows =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
    "INSERT INTO literatures (id, title, reading_status, created_at, updated_at) "
    "SELECT 'grown-' || i, printf('%05000d', i), 'unread', 't', 't' FROM n;";

// Enough rows to spill the writer's cache into the file: its journal is then hot.
const std::string kSpillingRows =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
    "INSERT INTO literatures (id, title, reading_status, created_at, updated_at) "
    "SELECT 'spilled-' || i, printf('%05000d', i), 'unread', 't', 't' FROM n;";

// A change to every row that is a change each time it is made again.
const std::string kLengthenTitles = "UPDATE literatures SET title = title || '+';";

bool referenced_elsewhere(test::InvokeDriver& program) {
  return program.ok("db_is_file_ref_referenced_by_binding", {{"fileRefId", "ref-elsewhere"}}).get<bool>();
}

// The wrapper that starts the program in a pid namespace of its own, with its own /proc,
// as a sandboxed desktop program runs; empty, with the reason, where that is refused.
std::vector<std::string> own_pid_namespace(std::string& why_not) {
  const std::vector<std::string> wrapper = {"unshare", "--pid", "--fork", "--mount-proc"};
  if (!test::program_on_path("unshare")) {
    why_not = "unshare (util-linux) is not installed";
    return {};
  }
  std::vector<std::string> probe = wrapper;
  probe.push_back("true");
  test::TempDir scratch;
  if (test::run_child(probe, {}, "", scratch.path()).exit_status != 0) {
    why_not = "this machine refuses a pid namespace to the tests";
    return {};
  }
  return wrapper;
}

// The super-journal a journal names ("" for none).
std::string super_journal_of(const fs::path& journal) {
  const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
  const auto read = store::guard::journal_format::read(fd, store::guard::journal_format::Player{});
  ::close(fd);
  return read.facts ? read.facts->super_journal : std::string();
}

// Whether another process finds byte 0 of `path` locked.
bool locked_seen_from_outside(const fs::path& path) {
  return test::run_in_child([&] {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    std::_Exit(fd >= 0 && ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK ? 0 : 1);
  }) == 0;
}

// A read of the database file or of its log that the disk refuses: above SQLite's file
// layer, or at the system's read below it, with the error `armed` names (SQLite's
// layer takes EIO, ENXIO and ERANGE there for a damaged file).
struct RefusedRead {
  const char* point;
  const char* armed;
  int error;
  bool log;
};
const RefusedRead kRefusedReads[] = {
    {guard::kFaultDatabaseRead, "", EIO, false},
    {guard::kFaultDatabaseSystemRead, "EIO", EIO, false},
    {guard::kFaultDatabaseSystemRead, "ENXIO", ENXIO, false},
    {guard::kFaultDatabaseSystemRead, "ERANGE", ERANGE, false},
    {guard::kFaultLogReadBySqlite, "", EIO, true},
    {guard::kFaultLogSystemRead, "EIO", EIO, true},
    {guard::kFaultLogSystemRead, "ENXIO", ENXIO, true},
    {guard::kFaultLogSystemRead, "ERANGE", ERANGE, true},
};

// "disk I/O error (Input/output error): the database file DATABASE cannot be read", or
// "… the database file's write-ahead log WAL cannot be read", as `refused` fails it.
std::string refused_read(const fs::path& database, const RefusedRead& refused) {
  return std::string("disk I/O error (") + std::strerror(refused.error) + "): " +
         std::string(refused.log ? guard::kWalRefusalPrefix : guard::kDatabaseRefusalPrefix) +
         (refused.log ? wal_of(database) : database).string() + std::string(guard::kReadRefused);
}

}  // namespace

// The guard opens and closes the database file and the log's shared-memory file while
// SQLite holds record locks on them in this process. A descriptor closed in a process
// whose descriptor table is its own drops none of them; one closed here drops them
// all, which the same check sees.
TEST(OwnDescriptors, ClosingADescriptorThereDropsNoLockOfTheProcess) {
  test::TempDir folder;
  const fs::path path = folder.path() / "locked";
  std::ofstream(path) << "x";
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
  const auto open_and_close = [](void* path) {
    ::close(::open(static_cast<const char*>(path), O_RDONLY | O_CLOEXEC));
  };
  ASSERT_EQ(store::guard::with_own_descriptors(open_and_close, const_cast<char*>(path.c_str())), 0);
  EXPECT_TRUE(locked_seen_from_outside(path));
  open_and_close(const_cast<char*>(path.c_str()));
  EXPECT_FALSE(locked_seen_from_outside(path));
  ::close(fd);
}

// A connection that only reads (the manuscript binding reads) is the first to open the
// file after a backup was put back beside another file's log or hot journal, each
// holding a binding the backup lacks: the log or the journal is set aside as a
// connection that writes would, one line names it, and the binding is not answered.
TEST(ReadOnlyConnections, NeverAnswerAnotherFilesLogOrJournal) {
  for (const bool log : {true, false}) {
    SCOPED_TRACE(log ? "a log" : "a hot journal");
    test::TempDir home;
    test::TempDir backups;
    const auto database = test::database_in_home(home.path());
    const fs::path backup = backups.path() / "backup";
    test::InvokeDriver program(home.path());
    save_literatures(program, 0, 4);
    fs::copy_file(database, backup);
    save_literatures(program, 4, 6);

    // Another program writes the binding into the file, and is killed. Its log's first
    // commit grows the file, and its journal was begun on a file grown since the backup:
    // what the pair shows tells either for another file's.
    if (log) {
      kill_log_writer(database, kAddManyInLog + kBindingInLog);
    } else {
      ASSERT_TRUE(plain_sqlite_runs(database, kGrowingRows));
      kill_other_writer_mid_commit(database, kBindingInLog + kSpillingRows);
      ASSERT_NE(file_contents(journal_of(database)).substr(0, 1), std::string(1, '\0')) << "the journal is not hot";
    }
    fs::rename(backup, database);
    const std::string restored = file_contents(database);

    EXPECT_FALSE(referenced_elsewhere(program));
    const fs::path entry = log ? wal_of(database) : journal_of(database);
    EXPECT_TRUE(nothing_left_in_place(entry));
    EXPECT_EQ(set_aside_of(entry).size(), 1u);
    EXPECT_TRUE(file_contents(database) == restored) << "the backup changed";
    EXPECT_EQ(literatures_answered(program), 4);
    EXPECT_EQ(program.finish(), 0);
    const std::string said = std::string(log ? guard::kLogSetAsidePrefix : guard::kSetAsidePrefix) +
                             entry.string();
    EXPECT_NE(program.result().err.find(said), std::string::npos) << program.result().err;
    expect_sound(database);
  }
}

// Another program holds a backup put back in the file's place, in write-ahead logging,
// and has committed rows into its log: the record names the file that stood there
// before, but the file's header says write-ahead logging, so the log is the file's. A
// program beside the holder serves its commits through the log; one in its own pid
// namespace cannot see the holder, so cannot tell it from one whose shared-memory file
// went: its start waits for the holder and is refused by name. A holder in exclusive locking mode holds the file
// itself, so no connection of the program reads it. Nothing is set aside, and once the
// holder is done, every row it committed is served.
struct LiveHolder {
  const char* name;
  bool exclusive;
  bool own_namespace;
  // A row is told by its name.
  friend void PrintTo(const LiveHolder& row, std::ostream* out) { *out << row.name; }
};

class LiveHolders : public ::testing::TestWithParam<LiveHolder> {};

TEST_P(LiveHolders, TheirLogIsNeverSetAside) {
  const LiveHolder& c = GetParam();
  std::string why_not;
  const std::vector<std::string> namespaced = own_pid_namespace(why_not);
  if (c.own_namespace && namespaced.empty()) TARVEND_SKIP_UNLESS_EVERY_ROAD(why_not);
  test::TempDir home;
  test::TempDir backups;
  const auto database = test::database_in_home(home.path());
  const fs::path backup = backups.path() / "backup";
  test::InvokeDriver program(home.path(), {}, c.own_namespace ? namespaced : std::vector<std::string>{});
  save_literatures(program, 0, 4);
  fs::copy_file(database, backup);
  into_write_ahead_logging(backup);
  fs::rename(backup, database);

  sqlite3* db = nullptr;
  const std::string locking = c.exclusive ? "PRAGMA locking_mode = EXCLUSIVE;" : "";
  FileHolder holder(
      [&]() -> bool {
        return sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
               sqlite3_exec(db, (locking + "PRAGMA wal_autocheckpoint = 0;" + kAddInLog).c_str(), nullptr,
                            nullptr, nullptr) == SQLITE_OK;
      },
      [&] { sqlite3_close_v2(db); });
  ASSERT_TRUE(holder.ready());
  ASSERT_GT(fs::file_size(wal_of(database)), 0u);
  EXPECT_EQ(fs::exists(shm_of(database)), !c.exclusive);

  if (c.exclusive) {
    EXPECT_NE(program.err_text("db_count_records", {{"tableName", "literatures"}}).find("database is locked"),
              std::string::npos);
  } else if (c.own_namespace) {
    const auto waited = test::run_invoke(home.path(), "", {{"TARVEND_TEST_STARTUP_BUSY_TIMEOUT_MS", "300"}},
                                         namespaced);
    EXPECT_NE(waited.status, 0);
    EXPECT_NE(waited.err.find(log_held_unseen(database)), std::string::npos) << waited.err;
  } else {
    // The holder's commits, through its log.
    EXPECT_EQ(literatures_answered(program), 8);
  }
  EXPECT_TRUE(set_aside_of(wal_of(database)).empty());
  EXPECT_TRUE(fs::exists(wal_of(database)));

  holder.let_go();
  // Its close folded its log into the file and removed it: the program's next look
  // finds nothing to do.
  EXPECT_FALSE(fs::exists(wal_of(database)));
  EXPECT_EQ(literatures_answered(program), 8);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_EQ(program.result().err.find(guard::kLogSetAsidePrefix), std::string::npos)
      << program.result().err;
  // The next start turns the file back to the rollback journal, every row kept.
  test::InvokeDriver next(home.path());
  EXPECT_EQ(literatures_answered(next), 8);
  EXPECT_EQ(next.finish(), 0);
  EXPECT_TRUE(set_aside_of(wal_of(database)).empty());
  expect_sound(database);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LiveHolders,
    ::testing::Values(
        LiveHolder{"a holder in write-ahead logging", false, false},
        LiveHolder{"a holder in write-ahead logging, the program in its own pid namespace", false, true},
        LiveHolder{"a holder in exclusive locking mode", true, false},
        LiveHolder{"a holder in exclusive locking mode, the program in its own pid namespace", true, true}),
    row_test_name<LiveHolder>);

// A killed write over two files leaves the file's journal naming a super-journal; in
// its place stands what SQLite must not open (its open of a FIFO would wait for good;
// it would remove a device or another file's name, and take a dangling link for gone
// and remove the journal unplayed). The start is refused at once, naming the
// super-journal and what stands there, and nothing is played, removed or opened. Once
// the super-journal is made right, the journal is played: the half-done write is undone.
TEST(SuperJournals, WhatSQLiteMustNotOpenAtTheirPathIsRefused) {
  enum class Entry { Fifo, Socket, Directory, DanglingLink, Link, SecondName };
  struct Case {
    const char* name;
    Entry entry;
    std::string what;
  };
  const std::string in_place(guard::kInItsPlace);
  const Case cases[] = {
      {"a FIFO", Entry::Fifo, "a FIFO" + in_place},
      {"a socket", Entry::Socket, "a socket" + in_place},
      {"a directory", Entry::Directory, std::string(guard::kDirectoryInPlace)},
      {"a dangling symbolic link", Entry::DanglingLink, "a symbolic link" + in_place},
      {"a symbolic link to the super-journal", Entry::Link, "a symbolic link" + in_place},
      {"a second name of the database", Entry::SecondName, std::string(guard::kMoreThanOneName) + in_place},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    test::TempDir other;
    test::TempDir kept;
    const auto database = test::database_in_home(home.path());
    const auto before = saved_then_killed_over_two_files(home.path(), other.path());
    const fs::path journal = journal_of(database);
    const fs::path super = super_journal_of(journal);
    ASSERT_FALSE(super.empty());
    ASSERT_TRUE(fs::is_regular_file(super));
    const fs::path real_super = kept.path() / "super";
    fs::rename(super, real_super);
    switch (c.entry) {
      case Entry::Fifo:
        ASSERT_EQ(::mkfifo(super.c_str(), 0644), 0);
        break;
      case Entry::Socket:
        ASSERT_TRUE(make_socket_at(super));
        break;
      case Entry::Directory:
        fs::create_directory(super);
        break;
      case Entry::DanglingLink:
        fs::create_symlink(kept.path() / "nothing", super);
        break;
      case Entry::Link:
        fs::create_symlink(real_super, super);
        break;
      case Entry::SecondName:
        ASSERT_EQ(::link(database.c_str(), super.c_str()), 0);
        break;
    }
    const std::string left = file_contents(journal);
    const std::string half_written = file_contents(database);

    const auto refused = test::run_invoke(home.path(), "", {}, {"timeout", "-s", "KILL", "60"});
    EXPECT_NE(refused.status, -1) << "killed at its deadline";
    EXPECT_NE(refused.status, 0);
    const std::string named = std::string(guard::kSuperJournalRefusalPrefix) + super.string() +
                              std::string(guard::kJournalRefusalCause) + c.what;
    EXPECT_NE(refused.err.find(named), std::string::npos) << refused.err;
    EXPECT_TRUE(file_contents(journal) == left) << "the journal changed";
    EXPECT_TRUE(file_contents(database) == half_written) << "the file changed";
    std::error_code ec;
    EXPECT_TRUE(fs::exists(fs::symlink_status(super, ec))) << "the entry was removed";
    EXPECT_TRUE(set_aside_journals(database).empty());

    fs::remove(super);
    fs::rename(real_super, super);
    test::InvokeDriver program(home.path());
    EXPECT_EQ(literatures_answered(program), 5);
    EXPECT_EQ(program.finish(), 0);
    EXPECT_EQ(plain_rows(database), before);
    EXPECT_FALSE(fs::exists(journal));
    expect_sound(database);
  }
}

// A file size limit far below the database's size: a save fails where it writes past
// the limit, its rollback too, and every read then meets the journal it cannot play.
// Each answer names the cause after SQLite's own text; once the limit is raised, the
// journal is played and the save goes through.
TEST(IoErrors, NameTheirCause) {
  test::TempDir home;
  test::InvokeDriver program(home.path());
  save_literatures(program, 0, 3);
  const auto database = test::database_in_home(home.path());
  constexpr rlim_t kLimit = 65536;
  ASSERT_GT(fs::file_size(database), 4 * kLimit);
  const rlimit limit{kLimit, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(program.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  const std::string cause = std::string("disk I/O error (") + std::strerror(EFBIG) + ")";
  const json record = literature("lit-past-the-limit");
  EXPECT_NE(program.err_text("db_save_record", {{"tableName", "literatures"}, {"record", record}}).find(cause),
            std::string::npos);
  EXPECT_TRUE(fs::exists(journal_of(database)));
  EXPECT_NE(program.err_text("db_count_records", {{"tableName", "literatures"}}).find(cause), std::string::npos);

  const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(program.pid(), RLIMIT_FSIZE, &none, nullptr), 0);
  EXPECT_EQ(literatures_answered(program), 3);
  program.ok("db_save_record", {{"tableName", "literatures"}, {"record", record}});
  EXPECT_EQ(literatures_answered(program), 4);
  EXPECT_EQ(program.finish(), 0);
  expect_sound(database);
}

// A killed write over two files leaves the file's journal naming a super-journal that
// lists it; in its place the journal is made to name a file that is not its
// super-journal (SQLite would play the journal, then remove that file), or the
// super-journal cannot be read or lists what SQLite must not open. Each start is
// refused, naming the super-journal and why; nothing is played, removed or changed. Once
// the journal names its super-journal again (or the entry is made right), it is played.
enum class SuperJournalNamed { Database, Record, Journal, Document, Unreadable, ListingFifo };

struct SuperJournalRow {
  const char* name;
  SuperJournalNamed named;
  bool needs_permissions;  // only a user other than root is held by them
  // A row is told by its name.
  friend void PrintTo(const SuperJournalRow& row, std::ostream* out) { *out << row.name; }
};

class NamedSuperJournals : public ::testing::TestWithParam<SuperJournalRow> {};

TEST_P(NamedSuperJournals, OnlyOneThatListsTheJournalIsTrusted) {
  using Named = SuperJournalNamed;
  const SuperJournalRow& c = GetParam();
  const OtherUser user = row_user(c.needs_permissions);
  if (!user.usable) TARVEND_SKIP_UNLESS_EVERY_ROAD(user.why_not);
  const auto wrapper = row_wrapper(user, c.needs_permissions);
  test::TempDir home;
  test::TempDir other;
  test::TempDir documents;
  if (c.needs_permissions) {
    ASSERT_EQ(::chown(home.path().c_str(), user.uid, user.gid), 0);
    fs::permissions(other.path(), fs::perms(0755));
  }
  const auto database = test::database_in_home(home.path());
  const auto before = saved_then_killed_over_two_files(home.path(), other.path(), wrapper);
  const fs::path journal = journal_of(database);
  if (c.needs_permissions) {
    ASSERT_EQ(::chown(journal.c_str(), user.uid, user.gid), 0);
  }
  const std::string super = super_journal_of(journal);
  ASSERT_FALSE(super.empty());
  const std::string prefix = std::string(guard::kSuperJournalRefusalPrefix);
  const std::string unusable = std::string(guard::kSuperJournalCannotBeUsed);
  const std::string is = unusable + std::string(guard::kSuperJournalIs);
  const fs::path record = database.string() + std::string(guard::kIdentitySuffix);
  const fs::path document = documents.path() / "notes.txt";
  const fs::path fifo = other.path() / "listed";
  std::ofstream(document) << "notes the journal must not remove\n";
  std::string entry = super;  // what the journal names
  std::string named;
  std::function<void()> make_right = [&] { name_super_journal(journal, super); };
  switch (c.named) {
    case Named::Database:
      entry = database.string();
      named = prefix + entry + is + "the database file";
      break;
    case Named::Record:
      // An earlier build's, where this build keeps no log.
      write_earlier_builds_record(database, database);
      entry = record.string();
      named = prefix + entry + is + "the database file's identity record";
      break;
    case Named::Journal:
      entry = journal.string();
      named = prefix + entry + is + "the database file's rollback journal";
      break;
    case Named::Document:
      entry = document.string();
      named = prefix + entry + unusable + std::string(guard::kSuperJournalOmits) + journal.string();
      break;
    case Named::Unreadable:
      fs::permissions(super, fs::perms::none);
      named = prefix + super + std::string(guard::kJournalCannotBeRead) + std::strerror(EACCES);
      make_right = [&] { fs::permissions(super, fs::perms(0644)); };
      break;
    case Named::ListingFifo: {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
      std::ofstream(super, std::ios::binary | std::ios::app) << fifo.string() << '\0';
      named = prefix + super + unusable + std::string(guard::kSuperJournalLists) + fifo.string() +
              std::string(guard::kSuperJournalListsWhere) + "a FIFO" + std::string(guard::kInItsPlace);
      make_right = [&] { fs::remove(fifo); };
      break;
    }
  }
  if (entry != super) name_super_journal(journal, entry);
  const std::string left = file_contents(journal);
  const std::string half_written = file_contents(database);
  const std::string entry_left = file_contents(entry);

  const auto refused = test::run_invoke(home.path(), "", {}, wrapper);
  EXPECT_NE(refused.status, -1) << "killed at its deadline";
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find(named), std::string::npos) << refused.err;
  EXPECT_TRUE(file_contents(journal) == left) << "the journal changed";
  EXPECT_TRUE(file_contents(database) == half_written) << "the file changed";
  if (c.named != Named::Unreadable) {
    EXPECT_TRUE(fs::exists(entry) && file_contents(entry) == entry_left) << "what the journal names changed";
  }
  EXPECT_TRUE(set_aside_journals(database).empty());

  make_right();
  test::InvokeDriver program(home.path(), {}, wrapper);
  EXPECT_EQ(literatures_answered(program), 5);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_EQ(plain_rows(database), before);
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_TRUE(file_contents(document) == "notes the journal must not remove\n");
  EXPECT_TRUE(set_aside_journals(database).empty());
  expect_sound(database);
}

INSTANTIATE_TEST_SUITE_P(
    SuperJournals, NamedSuperJournals,
    ::testing::Values(
        SuperJournalRow{"the database file", SuperJournalNamed::Database, false},
        SuperJournalRow{"the identity record", SuperJournalNamed::Record, false},
        SuperJournalRow{"the journal itself", SuperJournalNamed::Journal, false},
        SuperJournalRow{"a document outside the folder that does not list the journal", SuperJournalNamed::Document,
                        false},
        SuperJournalRow{"a super-journal of mode 000", SuperJournalNamed::Unreadable, true},
        SuperJournalRow{"a super-journal that lists a FIFO", SuperJournalNamed::ListingFifo, false}),
    row_test_name<SuperJournalRow>);

// The data folder copied elsewhere while a journal of a write over two files waits in
// it: the copy's journal names the super-journal, which lists the journal at the old
// place. The copy's start is refused, showing the path the super-journal lists; opened
// once with plain SQLite (the `sqlite3` shell), the copy's journal is played and the
// program goes on.
TEST(SuperJournals, AFolderCopiedSinceTheWriteIsToldWhereTheJournalWas) {
  test::TempDir home;
  test::TempDir other;
  test::TempDir copy;
  const auto database = test::database_in_home(home.path());
  const auto before = saved_then_killed_over_two_files(home.path(), other.path());
  fs::copy(home.path(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const auto copied = test::database_in_home(copy.path());
  const std::string super = super_journal_of(journal_of(copied));

  const auto refused = test::run_invoke(copy.path(), "");
  EXPECT_NE(refused.status, 0);
  const std::string named = std::string(guard::kSuperJournalRefusalPrefix) + super +
                            std::string(guard::kSuperJournalCannotBeUsed) +
                            std::string(guard::kSuperJournalOmits) + journal_of(copied).string() +
                            std::string(guard::kSuperJournalListsOnly) + journal_of(database).string();
  EXPECT_NE(refused.err.find(named), std::string::npos) << refused.err;
  EXPECT_TRUE(fs::exists(journal_of(copied)));

  EXPECT_EQ(plain_rows(copied), before);
  test::InvokeDriver program(copy.path());
  EXPECT_EQ(literatures_answered(program), 5);
  EXPECT_EQ(program.finish(), 0);
  expect_sound(copied);
}

// The first read of the database file, or of the file's own log left beside it, fails
// as a disk that refuses it: the start's answer gives the system's text after SQLite's
// own, and the file, never that the file is damaged; so does a command's, for a log
// left once the program started. Once the disk reads again, the file is served with
// every row.
TEST(IoErrors, AFailedReadOfTheFileOrItsLogNamesItsCause) {
  for (const auto& refused_read_of : kRefusedReads) {
    SCOPED_TRACE(std::string(refused_read_of.point) + " " + refused_read_of.armed);
    const bool log = refused_read_of.log;
    const test::EnvChanges armed = {
        {"TARVEND_FAULT_POINTS", std::string(refused_read_of.point) + "=fail:" + refused_read_of.armed}};
    test::TempDir home;
    const auto database = test::database_in_home(home.path());
    {
      test::InvokeDriver program(home.path());
      save_literatures(program, 0, 3);
      EXPECT_EQ(program.finish(), 0);
    }
    if (log) kill_log_writer(database, kAddInLog);
    const auto refused = test::run_invoke(home.path(), "", armed);
    EXPECT_NE(refused.status, 0);
    const std::string named = refused_read(database, refused_read_of);
    EXPECT_NE(refused.err.find(named), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("malformed"), std::string::npos) << refused.err;
    {
      test::InvokeDriver program(home.path());
      EXPECT_EQ(literatures_answered(program), log ? 6 : 3);
      EXPECT_EQ(program.finish(), 0);
    }
    if (log) {
      // Started with no log beside the file: the first read of a log is a command's.
      test::InvokeDriver program(home.path(), armed);
      EXPECT_EQ(literatures_answered(program), 6);
      kill_log_writer(database, kRetitle);
      const std::string answer = program.err_text("db_count_records", {{"tableName", "literatures"}});
      EXPECT_NE(answer.find(named), std::string::npos) << answer;
      EXPECT_EQ(answer.find("malformed"), std::string::npos) << answer;
      EXPECT_EQ(literatures_answered(program), 6);
      EXPECT_EQ(program.ok("db_get_record", {{"tableName", "literatures"}, {"id", "lit-0"}})["title"],
                "Retitled in the log");
      EXPECT_EQ(program.finish(), 0);
      // The next start turns the file back to the rollback journal.
      test::InvokeDriver next(home.path());
      EXPECT_EQ(literatures_answered(next), 6);
      EXPECT_EQ(next.finish(), 0);
    }
    expect_sound(database);
  }
}

// SQLite's open of the journal (at a save), of the log or of its shared-memory file (at
// the first command after another program left the file in write-ahead logging) fails
// at its first try; SQLite then tries once more for reading only. Where there was none,
// that finds no file. Where another program killed in its write left one, it goes
// through, and SQLite can neither play the journal (a hot one, which it opens for
// reading first, to look at its first byte, then to play it) nor write into the log or
// its shared-memory file. Either way the answer names the file and the first try's
// cause: no room as a full disk where the open fails, and in its own words where SQLite
// answers "attempt to write a readonly database". The same save, sent again once the
// cause is gone, goes through, and nothing is lost.
TEST(IoErrors, AFailedOpenOfAJournalALogOrASharedMemoryFileNamesItsFirstCause) {
  struct Neighbour {
    const char* point;
    fs::path (*path_beside)(const fs::path&);
    std::string_view named_as;
    bool made_by_a_write;  // SQLite makes it for a write, and a folder that refuses it is read-only
  };
  const Neighbour neighbours[] = {
      {guard::kFaultJournalOpenBySqlite, journal_of, guard::kJournalRefusalPrefix, true},
      {guard::kFaultLogOpenBySqlite, wal_of, guard::kWalRefusalPrefix, true},
      {guard::kFaultShmOpenBySqlite, shm_of, guard::kShmRefusalPrefix, false},
  };
  const std::pair<const char*, int> causes[] = {
      {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EMFILE", EMFILE}, {"EACCES", EACCES}};
  // Each case on a copy of one data folder of three saved rows.
  test::TempDir saved;
  {
    test::InvokeDriver first(saved.path());
    save_literatures(first, 0, 3);
    EXPECT_EQ(first.finish(), 0);
  }
  for (const bool left_there : {false, true}) {
    for (const auto& neighbour : neighbours) {
      const bool journal = neighbour.point == guard::kFaultJournalOpenBySqlite;
      for (const auto& [armed, error] : causes) {
        SCOPED_TRACE(std::string(neighbour.point) + " " + armed + (left_there ? ", left there" : ""));
        test::TempDir home;
        fs::copy(saved.path(), home.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        const auto database = test::database_in_home(home.path());
        const int failing_open = left_there && journal ? 2 : 1;
        const std::string fault = std::string(neighbour.point) + "@" + std::to_string(failing_open) + "=fail:" + armed;
        test::InvokeDriver program(home.path(), {{"TARVEND_FAULT_POINTS", fault}});
        // Started (a start opens none of them on this file) before the file is changed.
        EXPECT_EQ(literatures_answered(program), 3);
        std::int64_t rows = 3;
        if (left_there && journal) {
          kill_other_writer_mid_commit(database, kSpillingRows);
          ASSERT_TRUE(fs::exists(journal_of(database)));
        } else if (left_there) {
          kill_log_writer(database, kAddInLog);
          ASSERT_TRUE(fs::exists(shm_of(database)));
          rows = 6;
        } else if (!journal) {
          into_write_ahead_logging(database);
        }
        // SQLite's text: of the open where it fails, else of the write refused.
        std::string answer = "unable to open database file";
        if (!left_there && error == ENOSPC) {
          answer = "database or disk is full";
        } else if (left_there ? !journal : error == EACCES && neighbour.made_by_a_write) {
          answer = "attempt to write a readonly database";
        }
        const std::string named = answer + ": " + std::string(neighbour.named_as) +
                                  neighbour.path_beside(database).string() +
                                  std::string(guard::kJournalRefusalCause) + std::strerror(error);
        const json record = literature("lit-after");
        const std::string refused =
            program.err_text("db_save_record", {{"tableName", "literatures"}, {"record", record}});
        EXPECT_NE(refused.find(named), std::string::npos) << refused;

        program.ok("db_save_record", {{"tableName", "literatures"}, {"record", record}});
        EXPECT_EQ(literatures_answered(program), rows + 1);
        EXPECT_EQ(program.finish(), 0);
        if (!journal) {
          // The next start turns the file back to the rollback journal.
          test::InvokeDriver next(home.path());
          EXPECT_EQ(literatures_answered(next), rows + 1);
          EXPECT_EQ(next.finish(), 0);
        }
        expect_sound(database);
      }
    }
  }
}

// Reads refused by the disk in turn, in one piece of work after another; the parameter
// is the read refused, each a test of its own, for entries that run side by side.
class RefusedReads : public test::records::RecordsTest, public ::testing::WithParamInterface<RefusedRead> {
 protected:
  std::string start() {
    std::ostringstream said;
    auto started = store::initialize_database(app(), shell::all_owner_steps(), said);
    return started ? std::string() : started.error();
  }
  std::string answer_error(const std::string& command, const json& args) {
    const app::Reply reply = call(command, args);
    return reply ? std::string() : reply.error().is_string() ? reply.error().get<std::string>() : reply.error().dump();
  }

  // Runs `work` with each of its reads that `refused_read_of` names refused in turn (every
  // read of the first few, then a few further on, until the work reads no more), after
  // `before` each time: each answer that fails names the cause and the file as `named`
  // says, never that the file is damaged, and more than one does.
  void expect_each_refusal_named(const RefusedRead& refused_read_of, const std::function<std::string()>& work,
                                 const std::string& named, const std::function<void()>& before = nullptr) {
    int refused = 0;
    bool fired = true;
    for (std::uint64_t nth = 1; fired; nth += nth < 8 ? 1 : nth / 2) {
      SCOPED_TRACE(nth);
      if (before) before();
      fault::arm(refused_read_of.point, fault::Action::Fail, nth, refused_read_of.armed);
      const std::string error = work();
      fired = fault::hits(refused_read_of.point) >= nth;
      fault::disarm_all();
      if (error.empty()) continue;
      ++refused;
      EXPECT_NE(error.find(named), std::string::npos) << error;
      EXPECT_EQ(error.find("malformed"), std::string::npos) << error;
    }
    EXPECT_GT(refused, 1);
  }
};

// Each read of the database file after a connection's first, or of a log that another
// program left beside it (a new one before each try, each changing every row), refused
// by the disk in turn (the first read of a start, of a count and of a save, then the
// next ones, until the work goes through), above SQLite's file layer or at the system's
// read below it: what fails says "disk I/O error (Input/output error)" ("… (No such
// device or address)", "… (Numerical result out of range)") and names the file, at the
// start as at a command, never that the file is damaged; and nothing is lost.
TEST_P(RefusedReads, AreAnsweredAsIOErrorsNeverAsDamage) {
  for (int i = 0; i < 3; ++i) save("literatures", literature("lit-" + std::to_string(i)));
  const std::pair<const char*, std::function<std::string()>> works[] = {
      {"the start", [&] { return start(); }},
      {"a count", [&] { return answer_error("db_count_records", {{"tableName", "literatures"}}); }},
      {"a save",
       [&] {
         return answer_error("db_save_record", {{"tableName", "literatures"}, {"record", literature("lit-3")}});
       }},
  };
  const auto leave_log = [&] { kill_log_writer(database_path_, kLengthenTitles); };
  const RefusedRead& refused_read_of = GetParam();
  for (const auto& [name, work] : works) {
    SCOPED_TRACE(name);
    expect_each_refusal_named(refused_read_of, work, refused_read(database_path_, refused_read_of),
                              refused_read_of.log ? std::function<void()>(leave_log) : nullptr);
  }
  EXPECT_EQ(count("SELECT count(*) FROM literatures"), 4);
  if (refused_read_of.log) {
    // Every row but the one the saves wrote last holds the logs' change.
    EXPECT_EQ(count("SELECT count(*) FROM literatures WHERE id <> 'lit-3' AND title NOT LIKE '%+'"), 0);
  }
  EXPECT_EQ(count("SELECT count(*) FROM pragma_integrity_check WHERE integrity_check != 'ok'"), 0);
}

INSTANTIATE_TEST_SUITE_P(, RefusedReads, ::testing::ValuesIn(kRefusedReads),
                         [](const ::testing::TestParamInfo<RefusedRead>& info) {
                           return test::test_name_of(std::string(info.param.point) + " " + info.param.armed);
                         });

// A log that SQLite opened for reading only, its first try having failed, explains a
// write refused to a connection that writes, and nothing else: neither a connection
// that only reads, which goes on with it as it should, nor a command that fails for
// another cause is told of it.
class LogsOpenedForReadingOnly : public test::records::RecordsTest {};

TEST_F(LogsOpenedForReadingOnly, AreNamedOnlyWhereTheyRefusedAWrite) {
  for (int i = 0; i < 3; ++i) save("literatures", literature("lit-" + std::to_string(i)));
  const fs::path database = database_path_;
  kill_log_writer(database, kAddInLog);
  const std::string log_named = std::string(guard::kWalRefusalPrefix) + wal_of(database).string();
  const std::string insert =
      "INSERT INTO literatures (id, title, reading_status, created_at, updated_at) "
      "VALUES ('lit-refused', 'T', 'unread', 't', 't');";
  // Each connection's open of the log fails at its first try.
  const auto opened_with_log_read_only = [&](int flags) {
    fault::arm(guard::kFaultLogOpenBySqlite, fault::Action::Fail, 1, "EACCES");
    auto db = store::sqlite::Connection::open(database.string(), flags, store::kBusyTimeoutMs);
    if (db) {
      EXPECT_EQ(test::store_engine::count(*db, "SELECT count(*) FROM literatures"), 6);
    }
    EXPECT_EQ(fault::hits(guard::kFaultLogOpenBySqlite), 1u);
    fault::disarm_all();
    return db;
  };
  {
    auto reader = opened_with_log_read_only(store::kReadOnlyOpenFlags);
    ASSERT_TRUE(reader) << reader.error().message;
    const auto refused = reader->exec(insert);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code & 0xff, SQLITE_READONLY);
    EXPECT_EQ(refused.error().message.find(log_named), std::string::npos) << refused.error().message;
  }
  {
    auto writer = opened_with_log_read_only(store::kReadWriteOpenFlags);
    ASSERT_TRUE(writer) << writer.error().message;
    const auto failed = writer->exec("SELECT * FROM no_such_table;");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message.find(log_named), std::string::npos) << failed.error().message;
    const auto refused = writer->exec(insert);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find(log_named), std::string::npos) << refused.error().message;
  }
}
