#pragma once
// What the tests of the journal guard share: the program's saves and counts, the
// crashes of the program and of another writer, what is set aside beside the file, and
// a user other than root to run the program as.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fault_point.hpp"
#include "engine_fixtures.hpp"
#include "invoke_driver.hpp"
#include "records_fixture.hpp"
#include "store/journal_owner.hpp"
#include "test_support.hpp"

namespace tarvend::test::journal_guard {

namespace fs = std::filesystem;
namespace journal_owner = store::journal_owner;
using nlohmann::json;
using namespace tarvend::test::store_engine;

inline json literature(const std::string& id) { return test::records::sample_record("literatures", id); }

inline void save_literatures(test::InvokeDriver& program, int from, int to) {
  for (int i = from; i < to; ++i) {
    program.ok("db_save_record", {{"tableName", "literatures"}, {"record", literature("lit-" + std::to_string(i))}});
  }
}

inline std::int64_t literatures_answered(test::InvokeDriver& program) {
  return program.ok("db_count_records", {{"tableName", "literatures"}}).get<std::int64_t>();
}

// Integrity and foreign keys of the file, checked the way a user's tool would.
inline void expect_sound(const fs::path& database) {
  auto db = open_file(database);
  EXPECT_EQ(rows(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(rows(db, "PRAGMA foreign_key_check").empty());
  EXPECT_EQ(rows(db, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
}

inline fs::path journal_of(const fs::path& database) { return database.string() + "-journal"; }

// What was set aside of `entry` (a journal, a log), beside it.
inline std::vector<fs::path> set_aside_of(const fs::path& entry) {
  const std::string prefix = entry.filename().string() + std::string(journal_owner::kSetAsideMarker);
  std::vector<fs::path> out;
  for (const auto& found : fs::directory_iterator(entry.parent_path())) {
    if (found.path().filename().string().starts_with(prefix)) out.push_back(found.path());
  }
  return out;
}

// The journals set aside beside the database.
inline std::vector<fs::path> set_aside_journals(const fs::path& database) { return set_aside_of(journal_of(database)); }

// A save of the program that ends between writing the file's pages and flushing them:
// the file half-written, its journal beside it, holding page 1.
inline void kill_program_mid_commit(const fs::path& home, const std::vector<std::string>& wrapper = {}) {
  test::InvokeDriver dying(home, {{"TARVEND_FAULT_POINTS", std::string(journal_owner::kFaultDatabaseSync) + "=exit"}},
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

// A child process that does `work` on the file, says whether it went, and holds what it
// opened until it is let go: then it runs `on_release` (nothing: it ends as a killed
// process would, leaving what it wrote beside the file) and ends. The test's own
// process must not hold the file meanwhile: any descriptor it closed on the file would
// drop SQLite's locks.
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
    ready_ = pid_ > 0 && ::read(ready[0], &state, 1) == 1 && state == 'y';
    ::close(ready[0]);
  }
  ~FileHolder() { let_go(); }
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  // Whether the work was done and the file is held.
  bool ready() const { return ready_; }

  void let_go() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ <= 0) return;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool ready_ = false;
};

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
  // The checkout may lie where nobody cannot reach the program.
  test::TempDir home;
  if (::chown(home.path().c_str(), user.uid, user.gid) != 0 ||
      test::run_invoke(home.path(), R"({"id":1,"cmd":"app_health","args":{}})" "\n", {}, user.wrapper).status != 0) {
    user.why_not = "the program cannot be run as nobody here";
    return user;
  }
  user.usable = true;
  return user;
}

}  // namespace tarvend::test::journal_guard
