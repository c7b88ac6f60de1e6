// A command's connection may be one an earlier command gave up: it must then be in
// exactly the state a new open gives, and whatever an earlier command left behind
// must be gone. A connection that came back in any other state is closed.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine_fixtures.hpp"
#include "shell/schema_owners.hpp"
#include "store/connection_pool.hpp"
#include "store/db.hpp"
#include "test_support.hpp"

using namespace tarvend;
using namespace tarvend::test::store_engine;

namespace {

class ConnectionReuse : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = select_runtime_paths(t_);
    auto db = store::open_connection(t_.app());
    ASSERT_TRUE(db) << db.error();
    exec(*db, "CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT)");
  }

  sqlite::Connection open() {
    auto db = store::open_connection(t_.app());
    EXPECT_TRUE(db) << db.error();
    return db ? std::move(*db) : sqlite::Connection();
  }

  // What a new open gives, as one line per setting, so a difference names itself.
  static std::vector<std::string> state_of(sqlite::Connection& db) {
    return {
        "autocommit=" + std::to_string(sqlite3_get_autocommit(db.handle())),
        "foreign_keys=" + std::to_string(count(db, "PRAGMA foreign_keys")),
        "synchronous=" + std::to_string(count(db, "PRAGMA synchronous")),
        "busy_timeout=" + std::to_string(count(db, "PRAGMA busy_timeout")),
        "defer_foreign_keys=" + std::to_string(count(db, "PRAGMA defer_foreign_keys")),
        "query_only=" + std::to_string(count(db, "PRAGMA query_only")),
        "recursive_triggers=" + std::to_string(count(db, "PRAGMA recursive_triggers")),
        "temp_objects=" + std::to_string(count(db, "SELECT count(*) FROM temp.sqlite_schema")),
        "attached=" + std::to_string(count(db, "SELECT count(*) FROM pragma_database_list WHERE name <> 'main' "
                                               "AND name <> 'temp'")),
        "notes=" + std::to_string(count(db, "SELECT count(*) FROM notes")),
    };
  }

  test::TestApp t_;
  app::RuntimePaths paths_;
};

struct Leftover {
  const char* name;
  std::function<void(sqlite::Connection&)> leave;
  bool kept;  // whether the connection may serve the next command
};

TEST_F(ConnectionReuse, WhatACommandLeavesBehindNeverReachesTheNextOne) {
  const std::vector<Leftover> cases = {
      {"nothing", [](sqlite::Connection&) {}, true},
      {"a read", [](sqlite::Connection& db) { count(db, "SELECT count(*) FROM notes"); }, true},
      {"a transaction rolled back by its guard",
       [](sqlite::Connection& db) {
         auto tx = sqlite::Transaction::begin_immediate(db);
         ASSERT_TRUE(tx);
         exec(db, "INSERT INTO notes VALUES ('a', 'rolled back')");
       },
       true},
      {"a transaction left open after a failure",
       [](sqlite::Connection& db) {
         exec(db, "BEGIN IMMEDIATE; INSERT INTO notes VALUES ('b', 'never committed')");
         EXPECT_FALSE(db.exec("INSERT INTO notes VALUES ('b', 'again')"));
       },
       false},
      {"a savepoint left open", [](sqlite::Connection& db) { exec(db, "SAVEPOINT half"); }, false},
      {"foreign keys switched off", [](sqlite::Connection& db) { exec(db, "PRAGMA foreign_keys = OFF"); }, false},
      {"a shorter busy wait", [](sqlite::Connection& db) { exec(db, "PRAGMA busy_timeout = 10"); }, false},
      {"synchronous off", [](sqlite::Connection& db) { exec(db, "PRAGMA synchronous = OFF"); }, false},
      {"read only", [](sqlite::Connection& db) { exec(db, "PRAGMA query_only = 1"); }, false},
      {"recursive triggers", [](sqlite::Connection& db) { exec(db, "PRAGMA recursive_triggers = 1"); }, false},
      {"a temporary table", [](sqlite::Connection& db) { exec(db, "CREATE TEMP TABLE scratch (x)"); }, false},
      {"a temporary trigger",
       [](sqlite::Connection& db) {
         exec(db, "CREATE TEMP TRIGGER stamp AFTER INSERT ON notes BEGIN SELECT 1; END");
       },
       false},
      {"an attached database", [](sqlite::Connection& db) { exec(db, "ATTACH ':memory:' AS other"); }, false},
      {"a statement still stepping",
       [](sqlite::Connection& db) {
         // The statement outlives the command's use of the connection.
         static sqlite::Statement kept_alive;
         auto stmt = db.prepare("SELECT 1 UNION ALL SELECT 2");
         ASSERT_TRUE(stmt);
         ASSERT_TRUE(stmt->step());
         kept_alive = std::move(*stmt);
         db.close();
         kept_alive = sqlite::Statement();
       },
       false},
  };

  std::vector<std::string> fresh;
  {
    auto db = open();
    fresh = state_of(db);
  }
  EXPECT_EQ(fresh[0], "autocommit=1");
  EXPECT_EQ(fresh[1], "foreign_keys=1");
  EXPECT_EQ(fresh[2], "synchronous=2");
  EXPECT_EQ(fresh[3], "busy_timeout=5000");

  const auto pool = store::ConnectionPool::of(t_.app());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto db = open();
      ASSERT_EQ(pool->idle_count(), 0u);
      c.leave(db);
    }
    EXPECT_EQ(pool->idle_count(), c.kept ? 1u : 0u);
    auto next = open();
    EXPECT_EQ(state_of(next), fresh);
  }
}

TEST_F(ConnectionReuse, CommandsSideBySideNeverShareAConnection) {
  auto first = open();
  auto second = open();
  EXPECT_NE(first.handle(), second.handle());
  // Each takes the write lock in turn; neither sees the other's open transaction.
  exec(first, "BEGIN IMMEDIATE; INSERT INTO notes VALUES ('x', 'first')");
  EXPECT_EQ(count(second, "SELECT count(*) FROM notes"), 0);
  exec(first, "COMMIT");
  EXPECT_EQ(count(second, "SELECT count(*) FROM notes"), 1);
}

TEST_F(ConnectionReuse, AReplacedOrRemovedFileIsReachedAfreshNotThroughAKeptConnection) {
  const auto file = paths_.database_dir / store::kDatabaseFileName;
  { auto db = open(); }  // kept idle

  // Another file is renamed over the database.
  const auto other = paths_.database_dir / "other.sqlite3";
  {
    auto db = sqlite::Connection::open(other.string(), store::kReadWriteOpenFlags);
    ASSERT_TRUE(db);
    exec(*db, "CREATE TABLE replaced (x)");
  }
  std::filesystem::rename(other, file);
  {
    auto db = open();
    EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'replaced'"), 1);
  }

  // The file is removed: the next open creates an empty one, as a new open does.
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + "-wal");
  std::filesystem::remove(file.string() + "-shm");
  auto db = open();
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_schema"), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

TEST_F(ConnectionReuse, NoIdleConnectionCrossesAFork) {
  { auto db = open(); }
  const auto pool = store::ConnectionPool::of(t_.app());
  ASSERT_EQ(pool->idle_count(), 1u);
  const int status = test::run_in_child([&] { std::_Exit(pool->idle_count() == 0 ? 0 : 1); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(pool->idle_count(), 0u);
  // And the child's own connection worked beside the parent's file.
  const int wrote = test::run_in_child([&] {
    auto db = store::open_connection(t_.app());
    std::_Exit(db && db->exec("INSERT INTO notes VALUES ('child', 'x')") ? 0 : 1);
  });
  EXPECT_EQ(wrote, 0);
  auto db = open();
  EXPECT_EQ(count(db, "SELECT count(*) FROM notes WHERE id = 'child'"), 1);
}

}  // namespace

namespace {

// The start-up leaves the file in write-ahead logging, and every command's connection
// syncs at each commit: a commit that returned is on disk.
TEST(DatabaseJournal, TheStartedFileLogsAheadAndEveryCommitSyncs) {
  test::TestApp t;
  select_runtime_paths(t);
  std::ostringstream diagnostics;
  auto path = store::initialize_database(t.app(), shell::all_owner_steps(), diagnostics);
  ASSERT_TRUE(path) << path.error();
  auto db = store::open_connection(t.app());
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(rows(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(count(*db, "PRAGMA synchronous"), 2);
}

// The start-up's own connection serves the first command when the file was only
// checked, in the state a new open gives (the start-up's long busy wait gone); after
// a start that built or migrated the file it is closed.
TEST(DatabaseJournal, TheStartUpConnectionServesTheFirstCommandOnlyAfterAStartThatOnlyChecked) {
  test::TestApp t;
  select_runtime_paths(t);
  const auto pool = store::ConnectionPool::of(t.app());
  std::ostringstream diagnostics;
  ASSERT_TRUE(store::initialize_database(t.app(), shell::all_owner_steps(), diagnostics));
  EXPECT_EQ(pool->idle_count(), 0u) << "a start that built the file";
  ASSERT_TRUE(store::initialize_database(t.app(), shell::all_owner_steps(), diagnostics));
  ASSERT_EQ(pool->idle_count(), 1u) << "a start that only checked the file";
  auto db = store::open_connection(t.app());
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(pool->idle_count(), 0u);
  EXPECT_EQ(sqlite3_get_autocommit(db->handle()), 1);
  EXPECT_EQ(sqlite3_next_stmt(db->handle(), nullptr), nullptr);
  EXPECT_EQ(count(*db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(count(*db, "PRAGMA synchronous"), 2);
  EXPECT_EQ(count(*db, "PRAGMA busy_timeout"), store::kBusyTimeoutMs);
}

// While statements are reused, a statement of the same text comes back reset with no
// value bound, one still in use is never handed out twice, and the connection goes
// back to the pool with nothing running.
TEST_F(ConnectionReuse, ReusedStatementsCarryNothingOverAndEndWithTheirScope) {
  {
    auto db = open();
    exec(db, "INSERT INTO notes VALUES ('a', 'x'), ('b', 'y')");
  }
  const auto pool = store::ConnectionPool::of(t_.app());
  {
    auto db = open();
    {
      const sqlite::Connection::ReusedStatements reused(db);
      const std::string text = "SELECT count(*) FROM notes WHERE id = ?1 OR ?2 IS NOT NULL";
      {
        auto first = db.prepare(text);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->bind_text(1, "a"));
        ASSERT_TRUE(first->bind_text(2, "all"));
        ASSERT_TRUE(first->step());
        EXPECT_EQ(first->column_int(0), 2);
        // Another of the same text while the first one is stepping.
        auto second = db.prepare(text);
        ASSERT_TRUE(second);
        ASSERT_TRUE(second->step());
        EXPECT_EQ(second->column_int(0), 0) << "nothing bound";
      }
      auto again = db.prepare(text);
      ASSERT_TRUE(again);
      EXPECT_EQ(sqlite3_stmt_busy(sqlite3_next_stmt(db.handle(), nullptr)), 0);
      ASSERT_TRUE(again->bind_text(1, "b"));
      ASSERT_TRUE(again->step());
      EXPECT_EQ(again->column_int(0), 1) << "the first one's second value is gone";
    }
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s != nullptr; s = sqlite3_next_stmt(db.handle(), s)) {
      EXPECT_EQ(sqlite3_stmt_busy(s), 0);
    }
  }
  EXPECT_EQ(pool->idle_count(), 1u);
}

// A pooled connection keeps the statements its commands prepared: the next command
// gets one of the same text without parsing it again, reset, with nothing bound and
// no read held, so a writer on another connection is not kept waiting by it. A
// statement still held when its command gives the connection up makes the pool
// close the connection rather than keep it.
TEST_F(ConnectionReuse, KeptStatementsServeLaterCommandsAndHoldNothing) {
  const std::string text = "SELECT count(*) FROM notes WHERE id = ?1 OR ?2 IS NOT NULL";
  const auto pool = store::ConnectionPool::of(t_.app());
  sqlite3_stmt* first = nullptr;
  {
    auto db = open();
    exec(db, "INSERT INTO notes VALUES ('a', 'x'), ('b', 'y')");
    auto stmt = db.prepare(text);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_text(2, "all"));
    ASSERT_TRUE(stmt->step());
    EXPECT_EQ(stmt->column_int(0), 2);
    first = sqlite3_next_stmt(db.handle(), nullptr);
  }
  ASSERT_EQ(pool->idle_count(), 1u);
  {
    // Another connection writes while the kept statement waits in the pool.
    auto other = store::open_database_at(paths_.database_dir / store::kDatabaseFileName);
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(sqlite3_busy_timeout(other->handle(), 0) == SQLITE_OK);
    exec(*other, "BEGIN IMMEDIATE; INSERT INTO notes VALUES ('c', 'z'); COMMIT");
  }
  {
    auto db = open();
    auto again = db.prepare(text);
    ASSERT_TRUE(again);
    bool kept = false;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s != nullptr; s = sqlite3_next_stmt(db.handle(), s)) {
      kept = kept || s == first;
    }
    EXPECT_TRUE(kept) << "the statement was prepared again";
    ASSERT_TRUE(again->step());
    EXPECT_EQ(again->column_int(0), 0) << "nothing bound";
  }
  EXPECT_EQ(pool->idle_count(), 1u);
  {
    static sqlite::Statement held;
    auto db = open();
    auto stmt = db.prepare(text);
    ASSERT_TRUE(stmt);
    held = std::move(*stmt);
    db.close();
    EXPECT_EQ(pool->idle_count(), 0u);
    held = sqlite::Statement();
  }
  auto next = open();
  EXPECT_EQ(count(next, "SELECT count(*) FROM notes"), 3);
}

}  // namespace
