// Two starts on one file at once: the one that finds, under the write lock, that the
// other has already built or upgraded the file takes the path of what it finds, and
// nothing is built twice.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine_fixtures.hpp"
#include "shell/schema_owners.hpp"
#include "store/schema/engine.hpp"

using namespace tarvend;
using namespace tarvend::test::store_engine;

namespace {

// Stands in for SQLite's busy wait on one connection: the first time the connection
// finds the file locked it tells the test and waits there until the test lets it try
// again; later waits retry at once. While it waits it holds no lock of the file.
class FirstLockWait {
 public:
  explicit FirstLockWait(sqlite::Connection& db) { sqlite3_busy_handler(db.handle(), &FirstLockWait::on_busy, this); }

  void wait_until_waiting() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_; });
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  static int on_busy(void* self, int attempts) {
    auto* gate = static_cast<FirstLockWait*>(self);
    std::unique_lock lock(gate->mutex_);
    if (!gate->waiting_) {
      gate->waiting_ = true;
      gate->changed_.notify_all();
      gate->changed_.wait(lock, [gate] { return gate->released_; });
      return 1;
    }
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return attempts < 60000 ? 1 : 0;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false;
  bool released_ = false;
};

}  // namespace

TEST(ConcurrentStart, AStartThatWaitedForTheLockTakesThePathOfTheFileItFindsThen) {
  const auto owners = shell::all_owner_steps();
  // The file as both starts first see it: new and empty, or at 59 or 60.
  for (const int version : {0, 59, 60}) {
    SCOPED_TRACE(version);
    test::TempDir dir;
    const auto path = dir.path() / "morvik.sqlite3";
    {
      auto db = open_file(path);
      if (version != 0) build_to_version(db, owners, version);
    }
    // The other start holds the write lock while this one reads the file and chooses
    // its path; this one then waits for the lock at the first stage that writes.
    auto other = open_file(path);
    exec(other, "BEGIN IMMEDIATE;");
    auto starter = open_file(path);
    FirstLockWait gate(starter);
    store::schema::SchemaResult<void> started;
    std::thread start([&] { started = store::schema::run_migrations(starter, owners); });
    gate.wait_until_waiting();

    // Meanwhile the other start does all the work.
    exec(other, "ROLLBACK;");
    auto finished = store::schema::run_migrations(other, owners);
    EXPECT_TRUE(finished) << finished.error().display();
    gate.let_go();
    start.join();

    EXPECT_TRUE(started) << started.error().display();
    EXPECT_EQ(count(starter, "PRAGMA user_version"), 61);
    EXPECT_EQ(rows(starter, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(count(starter, "SELECT COUNT(*) FROM schema_migrations WHERE version IN (1, 59, 60, 61)"), 4);
  }
}
