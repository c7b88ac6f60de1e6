#pragma once
// What the tests of the journal guard share: the program's saves and counts, the
// crashes of the program and of another writer, what is set aside beside the file, and
// a user other than root to run the program as.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fault_point.hpp"
#include "disk_image.hpp"
#include "engine_fixtures.hpp"
#include "file_holder.hpp"
#include "invoke_driver.hpp"
#include "records_fixture.hpp"
#include "store/guard/guard.hpp"
#include "test_connections.hpp"
#include "test_support.hpp"

namespace tarvend::test::journal_guard {

namespace fs = std::filesystem;
namespace guard = store::guard;
using nlohmann::json;
using namespace tarvend::test::store_engine;
// Shared with the other subsystems' tests (tests/support); named here too for the
// tests that take this namespace in.
using test::FileHolder;

inline json literature(const std::string& id) { return test::records::sample_record("literatures", id); }

inline void save_literatures(test::InvokeDriver& program, int from, int to) {
  for (int i = from; i < to; ++i) {
    program.ok("db_save_record", {{"tableName", "literatures"}, {"record", literature("lit-" + std::to_string(i))}});
  }
}

inline std::int64_t literatures_answered(test::InvokeDriver& program) {
  return program.ok("db_count_records", {{"tableName", "literatures"}}).get<std::int64_t>();
}

// A run of the program on `home` (under `wrapper`) that saves rows [0, rows) and ends.
inline void saved_by_program(const fs::path& home, int rows, const std::vector<std::string>& wrapper = {}) {
  test::InvokeDriver program(home, {}, wrapper);
  save_literatures(program, 0, rows);
  EXPECT_EQ(program.finish(), 0);
}

// Integrity and foreign keys of the file, checked the way a user's tool would.
inline void expect_sound(const fs::path& database) {
  auto db = open_file(database);
  EXPECT_EQ(rows(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(rows(db, "PRAGMA foreign_key_check").empty());
  EXPECT_EQ(rows(db, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
}

inline fs::path journal_of(const fs::path& database) { return database.string() + "-journal"; }

// The folders a journal or a log of `database` was set aside in, each with a copy of
// the file as it stood.
inline std::vector<fs::path> set_aside_folders(const fs::path& database) {
  const std::string prefix = database.filename().string() + std::string(guard::kSetAsideMarker);
  std::vector<fs::path> out;
  for (const auto& found : fs::directory_iterator(database.parent_path())) {
    const std::string name = found.path().filename().string();
    if (name.starts_with(prefix) && !name.ends_with(".tmp") && found.is_directory()) out.push_back(found.path());
  }
  return out;
}

// What was set aside of `entry` (the journal or the log of a database): its copies in
// the set-aside folders beside.
inline std::vector<fs::path> set_aside_of(const fs::path& entry) {
  const std::string name = entry.filename().string();
  std::vector<fs::path> out;
  for (const auto& folder : set_aside_folders(entry.parent_path() / name.substr(0, name.rfind('-')))) {
    if (fs::exists(folder / name)) out.push_back(folder / name);
  }
  return out;
}

// The journals set aside beside the database.
inline std::vector<fs::path> set_aside_journals(const fs::path& database) { return set_aside_of(journal_of(database)); }

// Whether nothing of `entry` (a journal or a log) is left in its place: a journal set
// aside is gone, a log is emptied where it lies, which SQLite takes for none.
inline bool nothing_left_in_place(const fs::path& entry) {
  std::error_code ec;
  const auto size = fs::file_size(entry, ec);
  return ec ? !fs::exists(entry) : size == 0;
}

// The copy of the database file in a set-aside folder.
inline fs::path set_aside_database(const fs::path& folder) {
  const std::string name = folder.filename().string();
  return folder / name.substr(0, name.find(guard::kSetAsideMarker));
}

// The line that says `entry` (a journal or a log) was set aside in `folder`, for
// `reason` (where none is given, that the record names another file).
inline std::string set_aside_line(const fs::path& entry, const fs::path& folder, const fs::path& database,
                                  std::string_view reason = {}) {
  const bool log = entry.string().ends_with(guard::kWalSuffix);
  if (reason.empty()) reason = log ? guard::kLogRollbackSetAsideReason : guard::kSetAsideReason;
  return std::string(log ? guard::kLogSetAsidePrefix : guard::kSetAsidePrefix) + entry.string() +
         std::string(guard::kSetAsideIn) + folder.string() + std::string(guard::kSetAsideWithCopy) +
         std::string(reason) + database.string() + "\n";
}

// The write-ahead logs set aside beside the database.
inline std::vector<fs::path> set_aside_logs(const fs::path& database) {
  return set_aside_of(database.string() + std::string(guard::kWalSuffix));
}

// The identity record beside `database`.
inline fs::path record_of(const fs::path& database) { return database.string() + std::string(guard::kIdentitySuffix); }

// An identity record as an earlier build wrote it at every open, beside `database`:
// naming the file `named` (its device and inode, no birth time), written into the very
// file it is, keeping no log.
inline void write_earlier_builds_record(const fs::path& database, const fs::path& named) {
  const fs::path record = record_of(database);
  fs::remove(record);
  std::ofstream(record, std::ios::binary) << "made";
  struct stat file {};
  struct stat own {};
  ASSERT_EQ(::stat(named.c_str(), &file), 0) << named;
  ASSERT_EQ(::stat(record.c_str(), &own), 0) << record;
  std::ofstream(record, std::ios::binary | std::ios::trunc)
      << file.st_dev << ' ' << file.st_ino << " - " << own.st_dev << ' ' << own.st_ino << " -\n";
}

// The name the program of process `pid` gives the record's temporary at a try whose
// random part is `random` (sixteen lower-case hexadecimal digits).
inline fs::path record_temporary_named(const fs::path& database, std::string_view random, pid_t pid) {
  return record_of(database).string() + "." + std::string(random) + "." + std::to_string(pid) + ".tmp";
}

// How many times `said` names a temporary of `database`'s record, whatever its name's
// random part and process number, followed by `step` and `cause`: "the database file's
// identity record's temporary RECORD.RANDOM.PID.tmp cannot be made: Permission denied".
inline std::size_t times_temporary_named(const std::string& said, const fs::path& database, std::string_view step,
                                         std::string_view cause) {
  const std::string prefix = std::string(guard::kTemporaryRefusalPrefix) + record_of(database).string() + ".";
  const std::string after = std::string(step) + std::string(cause);
  std::size_t count = 0;
  for (auto at = said.find(prefix); at != std::string::npos; at = said.find(prefix, at + 1)) {
    std::size_t end = at + prefix.size();
    while (end < said.size() && (std::isxdigit(static_cast<unsigned char>(said[end])) || said[end] == '.')) ++end;
    if (said.compare(end - 1, 4, ".tmp") == 0 && said.compare(end + 3, after.size(), after) == 0) ++count;
  }
  return count;
}

// Holds the temporary at `path` by a write lock of an open file description on the
// whole file, as the program holds its own while it writes it; with `type` F_RDLCK, by
// a read lock, as a set-aside's work holds its folder.
class HeldTemporary {
 public:
  explicit HeldTemporary(const fs::path& path, short type = F_WRLCK)
      : fd_(::open(path.c_str(), (type == F_RDLCK ? O_RDONLY : O_RDWR) | O_CLOEXEC)) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    held_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
  }
  ~HeldTemporary() { let_go(); }
  HeldTemporary(const HeldTemporary&) = delete;
  HeldTemporary& operator=(const HeldTemporary&) = delete;
  bool held() const { return held_; }
  void let_go() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool held_ = false;
};

// How many times `text` occurs in `said`: one line per journal or log set aside.
inline std::size_t times_said(const std::string& said, std::string_view text) {
  std::size_t count = 0;
  for (auto at = said.find(text); at != std::string::npos; at = said.find(text, at + text.size())) ++count;
  return count;
}

// Makes the journal of a transaction over several files name `super` as its
// super-journal, as SQLite ends it: the name, its length, its checksum (the sum of its
// bytes, each a signed byte) and the journal's magic, in place of the name it had.
inline void name_super_journal(const fs::path& journal, const std::string& super) {
  std::string bytes = file_contents(journal);
  ASSERT_GE(bytes.size(), 16u);
  const auto be32 = [](const std::string& at, std::size_t from) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(at[from + i]);
    return v;
  };
  const auto put32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  const std::size_t length = be32(bytes, bytes.size() - 16);
  ASSERT_LE(length + 16, bytes.size()) << "the journal names no super-journal";
  const std::string magic = bytes.substr(bytes.size() - 8);
  bytes.resize(bytes.size() - 16 - length);
  std::uint32_t sum = 0;
  for (const char c : super) sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
  bytes += super + put32(static_cast<std::uint32_t>(super.size())) + put32(sum) + magic;
  std::ofstream(journal, std::ios::binary | std::ios::trunc) << bytes;
}

// A save of the program that ends between writing the file's pages and flushing them:
// the file half-written, its journal beside it, holding page 1.
inline void kill_program_mid_commit(const fs::path& home, const std::vector<std::string>& wrapper = {}) {
  test::InvokeDriver dying(home, {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultDatabaseSync) + "=exit"}},
                           wrapper);
  EXPECT_TRUE(dying.call("db_save_record", {{"tableName", "literatures"}, {"record", literature("lit-killed")}})
                  .is_null());
  EXPECT_EQ(dying.finish(), fault::kDefaultExitStatus);
}

// Another program on plain SQLite (its default file layer) that ends inside a
// transaction after its cache spilled into the file; `failing`, when given, is a last
// statement that fails and is undone before the end.
inline void kill_other_writer_mid_commit(const fs::path& database, const std::string& change,
                                         const std::string& failing = "") {
  const int status = test::run_in_child([&] {
    sqlite3* db = nullptr;
    const auto run = [&](const std::string& sql) {
      return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    const bool made = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                      run("PRAGMA cache_size = 10; BEGIN; " + change) && (failing.empty() || !run(failing));
    std::_Exit(made ? 0 : 1);
  });
  EXPECT_EQ(status, 0);
}

// A UNIX socket bound at `path`, its descriptor closed: the entry stays. Bound through
// its folder's descriptor, so that a path longer than a socket's address holds can
// have one too.
inline bool make_socket_at(const fs::path& path) {
  const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  const std::string through = "/proc/self/fd/" + std::to_string(folder) + "/" + path.filename().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int fd = through.size() < sizeof address.sun_path ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  through.copy(address.sun_path, sizeof address.sun_path - 1);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  ::close(folder);
  return bound;
}

// How the tests run the program as a user other than root, where permissions hold: as
// root, `setpriv` as nobody; as any other user, as that user. Empty, with the reason in
// `why_not`, where that cannot be done.
struct OtherUser {
  bool usable = false;
  std::string why_not;
  std::vector<std::string> wrapper;
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
};

inline OtherUser user_without_root() {
  OtherUser user;
  if (::geteuid() != 0) {
    user.usable = true;
    return user;
  }
  user.uid = 65534;
  user.gid = 65534;
  user.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  if (!test::program_on_path("setpriv")) {
    user.why_not = "the tests run as root and setpriv is not installed";
    return user;
  }
  // The program runs from a copy every user reaches, wherever the checkout lies.
  test::TempDir home;
  if (::chown(home.path().c_str(), user.uid, user.gid) != 0) {
    user.why_not = "the test's folder cannot be given to nobody";
    return user;
  }
  const auto run = test::run_invoke(home.path(), R"({"id":1,"cmd":"app_health","args":{}})" "\n", {}, user.wrapper);
  if (run.status != 0) {
    user.why_not = "the program cannot be run as nobody here: " + run.err;
    return user;
  }
  user.usable = true;
  return user;
}

// The user a row of a table runs the program as: the other user where the row needs
// permissions to hold, else the tests' own. Where it cannot be had (not `usable`), the
// row skips, for `why_not`.
inline OtherUser row_user(bool needs_permissions) {
  if (needs_permissions) return user_without_root();
  OtherUser own;
  own.usable = true;
  return own;
}

// The wrapper a row of a table runs the program under, as `user` (row_user): a deadline,
// and the other user where the row needs permissions to hold.
inline std::vector<std::string> row_wrapper(const OtherUser& user, bool needs_permissions) {
  std::vector<std::string> wrapper = {"timeout", "-s", "KILL", "60"};
  if (needs_permissions) wrapper.insert(wrapper.end(), user.wrapper.begin(), user.wrapper.end());
  return wrapper;
}

// Each row of a table is a test of its own, so that a row the machine cannot run skips
// by itself, with its reason. Its name is the row's: letters and digits kept, every
// other run of characters one underscore.
inline std::string test_name_of(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (kept) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

template <class Row>
std::string row_test_name(const ::testing::TestParamInfo<Row>& info) {
  return test_name_of(info.param.name);
}

// Another program, through the program's own file layer, that had attached the file to
// its database `main_file` and is killed in their common commit: the file's journal
// names the super-journal beside `main_file`, which is left, and the file is half
// written.
inline void kill_writer_over_two_files(const fs::path& database, const fs::path& main_file) {
  const int status = test::run_in_child([&] {
    // The second flush of a database file is the attached file's, once its journal
    // names the super-journal and its pages are written.
    sqlite3* db = nullptr;
    const std::string attach = "ATTACH '" + database.string() + "' AS ours; CREATE TABLE main.t(v);";
    const bool ready = sqlite3_open_v2(main_file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                       guard::vfs_name()) == SQLITE_OK &&
                       sqlite3_exec(db, attach.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    fault::arm(guard::kFaultDatabaseSync, fault::Action::Exit, 2, {}, 0);
    (void)sqlite3_exec(db,
                       "BEGIN; INSERT INTO main.t VALUES (1); UPDATE ours.literatures SET title = 'Half written'; "
                       "COMMIT;",
                       nullptr, nullptr, nullptr);
    std::_Exit(ready ? 1 : 2);
  });
  ASSERT_EQ(status, 0) << "the writer was not stopped in its commit";
}

// --- Write-ahead logs.

inline fs::path wal_of(const fs::path& database) { return database.string() + std::string(guard::kWalSuffix); }
inline fs::path shm_of(const fs::path& database) { return database.string() + std::string(guard::kShmSuffix); }

// The rows as plain SQLite (its default file layer) serves them.
inline std::vector<std::string> plain_rows(const fs::path& database) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT id, title FROM literatures ORDER BY id", -1, &stmt, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    out.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + "|" +
                  reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return out;
}

// Another program on plain SQLite that takes the file into write-ahead logging, commits
// `sql` there and is killed: its log and the log's shared-memory file stay behind.
// With `checkpointed`, every frame was copied into the file before the kill. With
// `keeps_its_log` (SQLITE_FCNTL_PERSIST_WAL), a switch back to the rollback journal in
// `sql` leaves the log, and the commits after it still go into it.
inline void kill_log_writer(const fs::path& database, const std::string& sql, bool checkpointed = false,
                            bool keeps_its_log = false) {
  const int status = test::run_in_child([&] {
    sqlite3* db = nullptr;
    const auto run = [&](const std::string& statement) {
      return sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    int keep = keeps_its_log ? 1 : 0;
    const bool made = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                      sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep) == SQLITE_OK &&
                      run("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;") && run(sql) &&
                      (!checkpointed || run("PRAGMA wal_checkpoint(FULL);"));
    std::_Exit(made ? 0 : 1);
  });
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(fs::exists(wal_of(database)));
  ASSERT_GT(fs::file_size(wal_of(database)), 0u);
}

inline const std::string kRetitle = "UPDATE literatures SET title = 'Retitled in the log';";
// Rows enough to grow the file, so that the log holds its first page too.
inline constexpr int kManyLogRows = 300;
inline const std::string kAddManyInLog =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kManyLogRows) +
    ") INSERT INTO literatures (id, title, reading_status, created_at, updated_at) "
    "SELECT 'lit-log-' || i, 'Added in the log', 'unread', 't', 't' FROM n;";
inline const std::string kAddInLog =
    "INSERT INTO literatures (id, title, reading_status, created_at, updated_at) "
    "SELECT 'lit-log-' || id, 'Added in the log', 'unread', 't', 't' FROM literatures;";
// Commits that another program leaves in its log on a later state of the file than a
// backup of it: the first grows the file, so that it writes page 1, with the change
// counter of the file it was written on, which the backup, of fewer saves, is behind.
// Beside that backup, what the pair shows tells the log for another file's.
inline const std::string kLaterStatesLog = kAddManyInLog + kRetitle + kAddInLog;
// The rows a file of `rows` rows holds once kLaterStatesLog is folded into it.
inline constexpr std::size_t rows_with_later_states_log(std::size_t rows) { return 2 * (rows + kManyLogRows); }

// A fault point's arming that fails it with `path` as its message: the path a hold
// waits for, or the one a point makes once reached.
inline std::string fail_with_path(std::string_view point, const fs::path& path) {
  return std::string(point) + "=fail:" + path.string();
}

// The faults `entries` armed at once, as TARVEND_FAULT_POINTS takes them.
inline std::string faults(const std::vector<std::string>& entries) {
  std::string text;
  for (const auto& entry : entries) text += (text.empty() ? "" : ";") + entry;
  return text;
}

// Polls `done` every 20 ms for at most a minute: a generous bound for a step another
// process takes, never a measure of its speed.
inline bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether the hold armed with `release` holds: the point made its path with the held
// suffix added.
inline bool holds(const fs::path& release) {
  return eventually([&] { return fs::exists(release.string() + std::string(guard::kHeldSuffix)); });
}

// Whether a set-aside holds the log's shared-memory file of `database` whole, as a
// program does while it sets the log aside (an open-file-description write lock on the
// whole file, which no SQLite takes).
inline bool log_index_held_whole(const fs::path& database) {
  const int fd = ::open(shm_of(database).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_WRLCK && lock.l_pid == -1;
  ::close(fd);
  return held;
}

// Takes a record lock by `command` (F_SETLK, the process's; F_OFD_SETLK, the open file
// description's) on `path`, for a holder process, and keeps its descriptor open for the
// holder's life: a close would drop the process's locks on the file.
inline bool hold_range(const fs::path& path, int command, short type, off_t start, off_t length) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return fd >= 0 && ::fcntl(fd, command, &lock) == 0;
}

// The lock the kernel names as standing in the way of a write lock on byte 128 of the
// shared-memory file `shm` (SQLite's sign that the file is in use), asked through a
// descriptor of its own: its type (F_UNLCK for none) and holder's pid; nullopt where it
// cannot be asked.
inline std::optional<struct flock> lock_on_shm_in_use_byte(const fs::path& shm) {
  const int fd = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC);
  struct flock question {};
  question.l_type = F_WRLCK;
  question.l_whence = SEEK_SET;
  question.l_start = 128;
  question.l_len = 1;
  const bool asked = fd >= 0 && ::fcntl(fd, F_GETLK, &question) == 0;
  if (fd >= 0) ::close(fd);
  if (!asked) return std::nullopt;
  return question;
}

// The database file held as a connection of SQLite holds it, in write-ahead logging
// while it idles: a read lock of the process on the whole shared range.
inline bool hold_file_as_sqlite(const fs::path& database) {
  return hold_range(database, F_SETLK, F_RDLCK, 0x40000002, 510);
}

// How a start or a command refuses once its wait for a holder of the log's
// shared-memory file that is no live SQLite of the file, and holds nothing of it, runs
// out.
inline std::string log_in_use_elsewhere(const fs::path& database) {
  return "database is locked: " + std::string(guard::kWalRefusalPrefix) + wal_of(database).string() +
         std::string(guard::kLogInUseElsewhere);
}
// The same, where the holder holds this very file but is no live SQLite of it through
// the shared-memory file its path names: `said` holds this text, and not as the start of
// the text above.
inline bool says_log_in_use(const std::string& said, const fs::path& database) {
  const std::string text = "database is locked: " + std::string(guard::kWalRefusalPrefix) +
                           wal_of(database).string() + std::string(guard::kLogInUse);
  return said.find(text) != std::string::npos && said.find(log_in_use_elsewhere(database)) == std::string::npos;
}
// The same, where the holder is a process the program cannot see.
inline std::string log_held_unseen(const fs::path& database) {
  return "database is locked: " + std::string(guard::kWalRefusalPrefix) + wal_of(database).string() +
         std::string(guard::kLogHeldUnseen);
}

// Puts `from` in the place of `database`, by a rename or by copying its bytes into the
// file itself.
inline void put_back(const fs::path& from, const fs::path& database, bool in_place) {
  if (!in_place) {
    fs::rename(from, database);
    return;
  }
  const std::string bytes = file_contents(from);
  std::ofstream(database, std::ios::binary | std::ios::trunc) << bytes;
}

// The program's saves of rows [0, before), a copy of its file as `backup`, then its
// saves of rows [before, after).
inline void save_with_backup(const fs::path& home, const fs::path& backup, int before, int after) {
  test::InvokeDriver program(home);
  save_literatures(program, 0, before);
  fs::copy_file(test::database_in_home(home), backup);
  save_literatures(program, before, after);
  EXPECT_EQ(program.finish(), 0);
}

// Takes `database` into write-ahead logging with plain SQLite and closes it: its header
// says so, and no log is left.
inline void into_write_ahead_logging(const fs::path& database) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(db);
  ASSERT_FALSE(fs::exists(wal_of(database)));
}

// Five rows saved by the program (run under `wrapper`), then the write over two files
// above, killed, with its other database in `other_folder`: the rows as they were
// before it, as plain SQLite serves them.
inline std::vector<std::string> saved_then_killed_over_two_files(const fs::path& home, const fs::path& other_folder,
                                                                 const std::vector<std::string>& wrapper = {}) {
  const auto database = test::database_in_home(home);
  {
    test::InvokeDriver program(home, {}, wrapper);
    save_literatures(program, 0, 5);
    EXPECT_EQ(program.finish(), 0);
  }
  auto before = plain_rows(database);
  kill_writer_over_two_files(database, other_folder / "main.db");
  return before;
}

// A data folder whose file is a backup put back over the one a write was killed in:
// the program's rows [0, 4) in the backup, [0, 10) in the file it replaced, and that
// file's hot journal (`log` false) or another program's log, killed, beside the backup:
// what the pair shows tells either for another file's.
// The program runs under `wrapper`, and the files are `user`'s.
struct PutBack {
  fs::path database;
  fs::path entry;  // the journal or the log
};

inline PutBack backup_beside_other_files_neighbour(const fs::path& home, const fs::path& backups, bool log,
                                                   const std::vector<std::string>& wrapper = {},
                                                   const OtherUser& user = {}) {
  const auto database = test::database_in_home(home);
  const fs::path backup = backups / "backup";
  {
    test::InvokeDriver program(home, {}, wrapper);
    save_literatures(program, 0, 4);
    fs::copy_file(database, backup);
    save_literatures(program, 4, 10);
    EXPECT_EQ(program.finish(), 0);
  }
  if (log) {
    kill_log_writer(database, kLaterStatesLog);
  } else {
    kill_program_mid_commit(home, wrapper);
  }
  fs::rename(backup, database);
  EXPECT_EQ(::chown(database.c_str(), user.uid, user.gid), 0);
  return {database, log ? wal_of(database) : journal_of(database)};
}

// The same, with a path whose making lets a set-aside held by a fault point go on; its
// folders under `under`, one file system.
struct HeldSetAside {
  explicit HeldSetAside(bool log, const fs::path& under = fs::temp_directory_path())
      : home(under),
        backups(under),
        control(under),
        put(backup_beside_other_files_neighbour(home.path(), backups.path(), log)),
        release(control.path() / "release") {}
  test::TempDir home;
  test::TempDir backups;
  test::TempDir control;
  PutBack put;
  fs::path release;
};


// --- A file system that hands a removed file's inode number to the next new file, as
// ext4 and XFS do: where a journal is written anew at its inode number, only its birth
// time, or its header, tells it from the one removed. A test that needs one gets an
// ext4 image of its own: on a disk the machine shares, another process making a file at
// that moment (a test run beside it) may take the freed number first.

// A file system of the test's own that hands inode numbers on, or why this machine
// cannot give one.
inline std::expected<std::unique_ptr<test::Ext4Image>, std::string> disk_handing_inodes_on() {
  if (auto reason = test::cannot_mount_an_image()) return std::unexpected(*reason);
  auto disk = std::make_unique<test::Ext4Image>();
  if (auto failed = disk->set_up()) return std::unexpected("the disk image cannot be set up here: " + *failed);
  return disk;
}

}  // namespace tarvend::test::journal_guard
