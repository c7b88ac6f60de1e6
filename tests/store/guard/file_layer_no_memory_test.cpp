// A lack of memory in the guard's own work, at any entry of its file layer, is answered
// to SQLite as SQLite answers its own: no exception crosses SQLite's frames, the
// statement fails "out of memory" naming where, nothing it began stands or stays held,
// and the same connection serves the next statement.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "journal_fixtures.hpp"
#include "sqlite_peer.hpp"

namespace tarvend::test::journal_guard {
namespace {

const std::string kAddNote = "INSERT INTO notes (body) VALUES ('added');";

// One entry of the layer, the road that meets it, and what the statement would change.
struct EntryRoad {
  const char* entry;  // as kFaultNoMemory is armed with it
  const char* where;  // as the refusal names it
  // Another program holds the file in write-ahead logging, with a commit in its log.
  bool in_log = false;
  std::string statement = kAddNote;
  bool adds_a_note = true;
};

std::vector<EntryRoad> roads() {
  return {
      {"open", "SQLite's open of a file of the database"},
      {"delete", "SQLite's removal of a journal or a log"},
      {"access", "SQLite's look for a journal or a log"},
      {"lock", "a lock of the database file"},
      {"read", "a read of the database file"},
      {"write", "a write of the database file"},
      // A file under full auto-vacuum is cut as the commit that empties pages ends.
      {"truncate", "a cut of the database file", false, "DELETE FROM filler;", false},
      {"sync", "a flush of the database file"},
      {"control", "a file control of the database file"},
      {"other_write", "a write of a journal or a log"},
      {"other_sync", "a flush of a journal or a log"},
      // A journal kept by truncation is cut as its commit ends.
      {"other_truncate", "a cut of a journal or a log", false, "PRAGMA journal_mode = TRUNCATE; " + kAddNote},
      {"shm_map", "a map of the log's shared-memory file", true},
      {"shm_lock", "a lock in the log's shared-memory file", true},
      {"other_read", "a read of a journal or a log", true, "SELECT count(*) FROM notes;", false},
      {"other_write", "a write of a journal or a log", true},
  };
}

// The notes as plain SQLite serves them (its own file layer, its own connection), and
// the file's integrity.
std::vector<std::string> plain_notes(const fs::path& database) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  for (const char* sql : {"PRAGMA integrity_check", "SELECT body FROM notes ORDER BY id"}) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
  return out;
}

// A write of another process's, on plain SQLite: it goes through only where nothing of
// this process still holds the file.
bool another_process_writes(const fs::path& database) {
  return test::run_in_child([&] {
           sqlite3* db = nullptr;
           const bool done =
               sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
               sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
               sqlite3_exec(db, "INSERT INTO notes (body) VALUES ('another');", nullptr, nullptr, nullptr) ==
                   SQLITE_OK;
           std::_Exit(done ? 0 : 1);
         }) == 0;
}

}  // namespace

TEST(FileLayerNoMemory, EachEntryAnswersALackOfMemoryByNameAndTheConnectionServesOn) {
  for (const EntryRoad& road : roads()) {
    SCOPED_TRACE(std::string(road.entry) + (road.in_log ? " beside another program's log" : ""));
    const TempDir folder;
    const fs::path database = folder.path() / "morvik.sqlite3";
    {
      auto made = open_file(database);
      exec(made, "PRAGMA auto_vacuum = FULL;");
      exec(made,
           "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL);"
           "INSERT INTO notes (body) VALUES ('first'), ('second');"
           "CREATE TABLE filler (x BLOB);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)"
           " INSERT INTO filler SELECT randomblob(3000) FROM n;");
    }
    std::vector<std::string> expected = {"first", "second"};
    SqlitePeer peer(database);
    if (road.in_log) {
      run_all(peer, {"PRAGMA journal_mode = WAL;", "PRAGMA wal_autocheckpoint = 0;",
                     "INSERT INTO notes (body) VALUES ('in the log');"});
      expected.push_back("in the log");
    }
    auto db = open_file(database);

    fault::arm(guard::kFaultNoMemory, fault::Action::Fail, 1, road.entry, fault::kDefaultExitStatus, true);
    const auto refused = db.exec(road.statement);
    const std::uint64_t hits = fault::hits(guard::kFaultNoMemory);
    fault::disarm_all();
    ASSERT_GT(hits, 0u) << "the road did not reach the layer";
    ASSERT_FALSE(refused) << "the statement went through";
    EXPECT_NE(refused.error().message.find(std::string("out of memory (") + guard::kNoMemoryInLayer + road.where +
                                           ")"),
              std::string::npos)
        << refused.error().message;
    // Nothing of the refused statement stands, and nothing of it holds the file.
    EXPECT_EQ(plain_notes(database), [&] {
      auto whole = expected;
      whole.insert(whole.begin(), "ok");
      return whole;
    }());
    EXPECT_TRUE(another_process_writes(database));
    expected.push_back("another");

    // The same connection serves the next statement, the refused one included.
    const auto served = db.exec(road.statement);
    EXPECT_TRUE(served) << served.error().message;
    if (road.adds_a_note) expected.push_back("added");
    db.close();
    peer.kill();
    auto whole = expected;
    whole.insert(whole.begin(), "ok");
    EXPECT_EQ(plain_notes(database), whole);
  }
}

// The system refuses to map the log's index for want of memory (an address-space limit
// reached; a large log's index is mapped a region at a time): SQLite would say "disk I/O
// error"; the statement fails "out of memory", naming the file, and the connection
// serves on once the memory is there.
TEST(FileLayerNoMemory, AMapOfTheLogsIndexRefusedForMemoryIsOutOfMemoryByName) {
  const TempDir folder;
  const fs::path database = folder.path() / "morvik.sqlite3";
  {
    auto made = open_file(database);
    exec(made, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL);");
  }
  SqlitePeer peer(database);
  run_all(peer, {"PRAGMA journal_mode = WAL;", "INSERT INTO notes (body) VALUES ('in the log');"});
  auto db = open_file(database);
  fault::arm(guard::kFaultShmSystemMap, fault::Action::Fail, 1, "ENOMEM", fault::kDefaultExitStatus, true);
  const auto refused = db.exec(kAddNote);
  fault::disarm_all();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("out of memory (" + std::string(guard::kShmRefusalPrefix) +
                                         shm_of(database).string() + std::string(guard::kCannotBeMapped) +
                                         std::strerror(ENOMEM) + ")"),
            std::string::npos)
      << refused.error().message;
  const auto served = db.exec(kAddNote);
  EXPECT_TRUE(served) << served.error().message;
  db.close();
  peer.kill();
  EXPECT_EQ(plain_notes(database), (std::vector<std::string>{"ok", "in the log", "added"}));
}

}  // namespace tarvend::test::journal_guard
