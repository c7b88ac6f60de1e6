// Files SQLite could open for reading only where the program asked to write: the log
// at the start, and the database file itself at a save. A write SQLite then refuses as
// read-only names the file and why it could not be opened for writing.
#include "journal_fixtures.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvend::test::journal_guard {
namespace {

const std::string kReadOnlyAnswer = "attempt to write a readonly database: ";

// A file left in write-ahead logging by a killed writer, with its own log and no
// shared-memory file, whose log SQLite opens at the start for reading only: the first
// try, for writing, fails with EIO, ENOSPC or EACCES. The start's turn back to the
// rollback journal, which must fold the log, is refused at its pragma stage in the
// words a save gets, naming the log and the first try's cause (no room as a full
// disk); the log is kept as it was, and the next start, the cause gone, serves every
// row, those in the log too.
TEST(LogOpenedForReadingOnly, RefusesTheStartNamingTheLogAndItsCause) {
  const std::pair<const char*, int> causes[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EACCES", EACCES}};
  test::TempDir saved;
  const auto saved_database = test::database_in_home(saved.path());
  saved_by_program(saved.path(), 3);
  kill_log_writer(saved_database, kAddInLog);
  ASSERT_TRUE(fs::remove(shm_of(saved_database)));
  const std::string health = R"({"id":1,"cmd":"app_health","args":{}})" "\n";
  for (const auto& [armed, error] : causes) {
    SCOPED_TRACE(armed);
    test::TempDir home;
    fs::copy(saved.path(), home.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const auto database = test::database_in_home(home.path());
    const fs::path wal = wal_of(database);
    const std::string log = file_contents(wal);

    const auto refused = test::run_invoke(
        home.path(), health, {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultLogOpenBySqlite) + "=fail:" + armed}});
    EXPECT_NE(refused.status, 0);
    const std::string failure = "Tarvend SQLite initialization failed: code=DB_INITIALIZATION_FAILED stage=pragma "
                                "version=61 table=none retryable=false database_path=" +
                                database.string() + " message=" + kReadOnlyAnswer +
                                std::string(guard::kWalRefusalPrefix) + wal.string() +
                                std::string(guard::kJournalRefusalCause) + std::strerror(error) + "\n";
    EXPECT_NE(refused.err.find(failure), std::string::npos) << refused.err;
    EXPECT_TRUE(file_contents(wal) == log) << "the log changed";

    test::InvokeDriver next(home.path());
    EXPECT_EQ(literatures_answered(next), 6);
    EXPECT_EQ(next.finish(), 0);
    EXPECT_FALSE(fs::exists(wal));
    expect_sound(database);
  }
}

// A database file the program's user can only read (mode 0444, or another user's file
// of mode 0644) is served for reading; a save names the file and why it cannot be
// written. The same save, sent again once the file can be written, goes through.
struct ReadOnlyFile {
  const char* name;
  bool another_users;
  // A row is told by its name.
  friend void PrintTo(const ReadOnlyFile& row, std::ostream* out) { *out << row.name; }
};

class DatabaseOpenedForReadingOnly : public ::testing::TestWithParam<ReadOnlyFile> {};

TEST_P(DatabaseOpenedForReadingOnly, ASaveOnAFileItsUserCanOnlyReadNamesTheFileAndTheCause) {
  const ReadOnlyFile& c = GetParam();
  if (c.another_users && ::geteuid() != 0) TARVEND_SKIP_UNLESS_EVERY_ROAD("only root can make another user's file");
  const OtherUser user = user_without_root();
  if (!user.usable) TARVEND_SKIP_UNLESS_EVERY_ROAD(user.why_not);
  const auto wrapped = row_wrapper(user, true);
  test::TempDir home;
  ASSERT_EQ(::chown(home.path().c_str(), user.uid, user.gid), 0);
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 3, wrapped);
  if (c.another_users) {
    ASSERT_EQ(::chown(database.c_str(), 0, 0), 0);
  } else {
    fs::permissions(database, fs::perms(0444));
  }

  test::InvokeDriver program(home.path(), {}, wrapped);
  EXPECT_EQ(literatures_answered(program), 3);
  const json record = literature("lit-after");
  const std::string refused = program.err_text("db_save_record", {{"tableName", "literatures"}, {"record", record}});
  const std::string named = kReadOnlyAnswer + std::string(guard::kDatabaseRefusalPrefix) + database.string() +
                            std::string(guard::kDatabaseCannotBeWritten) + std::strerror(EACCES);
  EXPECT_NE(refused.find(named), std::string::npos) << refused;

  if (c.another_users) {
    ASSERT_EQ(::chown(database.c_str(), user.uid, user.gid), 0);
  } else {
    fs::permissions(database, fs::perms(0644));
  }
  program.ok("db_save_record", {{"tableName", "literatures"}, {"record", record}});
  EXPECT_EQ(literatures_answered(program), 4);
  EXPECT_EQ(program.finish(), 0);
  expect_sound(database);
}

INSTANTIATE_TEST_SUITE_P(Rows, DatabaseOpenedForReadingOnly,
                         ::testing::Values(ReadOnlyFile{"a file of mode 0444", false},
                                           ReadOnlyFile{"another user's file of mode 0644", true}),
                         row_test_name<ReadOnlyFile>);

// A save whose own connection's open of the database file failed at its first try, the
// second, for reading only, having gone through: the save names the file and the first
// try's cause, which the file's mode does not tell. The same save again goes through.
class DatabaseOpenedOnceForReadingOnly : public test::records::RecordsTest {};

TEST_F(DatabaseOpenedOnceForReadingOnly, ASaveNamesTheFileAndTheFirstTrysCause) {
  const std::pair<const char*, int> causes[] = {{"EIO", EIO}, {"EROFS", EROFS}};
  for (const auto& [armed, error] : causes) {
    SCOPED_TRACE(armed);
    const json record = literature(std::string("lit-") + armed);
    // The save's connection is the first to open the file from here.
    fault::arm(guard::kFaultDatabaseOpenBySqlite, fault::Action::Fail, 1, armed);
    const std::string refused = err("db_save_record", {{"tableName", "literatures"}, {"record", record}});
    EXPECT_EQ(fault::hits(guard::kFaultDatabaseOpenBySqlite), 1u);
    fault::disarm_all();
    const std::string named = kReadOnlyAnswer + std::string(guard::kDatabaseRefusalPrefix) + database_path_ +
                              std::string(guard::kDatabaseCannotBeWritten) + std::strerror(error);
    EXPECT_NE(refused.find(named), std::string::npos) << refused;
    save("literatures", record);
  }
  EXPECT_EQ(count("SELECT count(*) FROM literatures WHERE id IN ('lit-EIO', 'lit-EROFS')"), 2);
}

}  // namespace
}  // namespace tarvend::test::journal_guard
