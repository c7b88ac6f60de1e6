#pragma once
// Small helpers for the engine and base-table tests: connections and queries that
// fail the test on an SQLite error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "store/db.hpp"
#include "store/schema/engine.hpp"
#include "store/sqlite.hpp"
#include "test_support.hpp"

namespace tarvend::test::store_engine {

namespace sqlite = store::sqlite;
using test::file_contents;

// A read-write connection with foreign keys on, as every command opens it.
inline sqlite::Connection open_file(const std::filesystem::path& path) {
  auto db = sqlite::Connection::open(path.string(), store::kReadWriteOpenFlags, store::kBusyTimeoutMs);
  EXPECT_TRUE(db) << db.error().message;
  auto on = db->exec("PRAGMA foreign_keys = ON;");
  EXPECT_TRUE(on) << on.error().message;
  return std::move(*db);
}

inline sqlite::Connection open_memory() { return open_file(":memory:"); }

// A command's refusal where the database file at `database`, or its folder, is gone.
inline std::string refused_as_gone(const std::filesystem::path& database) {
  return "code=DB_INITIALIZATION_FAILED stage=open version=61 table=none retryable=false database_path=" +
         database.string() + " message=unable to open database file: the database file " + database.string() +
         " is gone: it was moved or removed while the program ran; start the program again";
}

inline void exec(sqlite::Connection& db, const std::string& sql) {
  auto r = db.exec(sql);
  ASSERT_TRUE(r) << r.error().message << "\n" << sql;
}

// Every row of `sql`, each column as text ("NULL" for NULL), columns joined by '|'.
inline std::vector<std::string> rows(sqlite::Connection& db, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().message << "\n" << sql;
  if (!stmt) return out;
  while (true) {
    auto more = stmt->step();
    EXPECT_TRUE(more) << more.error().message;
    if (!more || !*more) break;
    std::string row;
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (i > 0) row += '|';
      row += stmt->column_is_null(i) ? std::string("NULL") : stmt->column_text(i);
    }
    out.push_back(row);
  }
  return out;
}

inline std::int64_t count(sqlite::Connection& db, const std::string& sql) {
  auto v = sqlite::query_int(db, sql);
  EXPECT_TRUE(v) << v.error().message << "\n" << sql;
  return v ? *v : -1;
}

// Takes an empty file to an admitted version (58, 59 or 60) the way the ladder and
// the planning install leave it.
inline void build_to_version(sqlite::Connection& db, const store::schema::OwnerSteps& owners, int version) {
  if (version == 58) {
    auto built = store::schema::run_ladder_through(db, owners, 58);  // through the standard-results step
    EXPECT_TRUE(built) << built.error().display();
    exec(db, "PRAGMA user_version = 58;");
    return;
  }
  auto built = store::schema::run_ladder_through(db, owners, store::schema::kLadderStepCount);
  EXPECT_TRUE(built) << built.error().display();
  if (version == 60) {
    exec(db, "BEGIN IMMEDIATE;");
    auto installed = owners.planning_install_schema(db);
    EXPECT_TRUE(installed) << installed.error();
    exec(db, "PRAGMA user_version = 60; COMMIT;");
  }
}

}  // namespace tarvend::test::store_engine

#include "app/runtime_paths.hpp"
#include "invoke_driver.hpp"
#include "test_support.hpp"

namespace tarvend::test::store_engine {

// What the set-up step does before the database: resolve, create and register the
// runtime paths.
inline app::RuntimePaths select_runtime_paths(TestApp& t) {
  auto paths = app::RuntimePaths::resolve(t.app());
  EXPECT_TRUE(paths) << paths.error();
  auto prepared = app::RuntimePaths::prepare(*paths);
  EXPECT_TRUE(prepared) << prepared.error();
  auto selected = app::runtime_paths::select(t.app(), *paths);
  EXPECT_TRUE(selected) << selected.error();
  return *paths;
}

}  // namespace tarvend::test::store_engine
