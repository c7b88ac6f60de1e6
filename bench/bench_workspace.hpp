#pragma once
// What the benchmarks share: a data directory with a database made by the real
// start-up initialisation, the command registry to run commands through, and the
// least a command's own SQLite connection costs, for the direct baselines.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/registry.hpp"
#include "app/runtime_paths.hpp"
#include "shell/commands.hpp"
#include "shell/schema_owners.hpp"
#include "store/db.hpp"
#include "test_support.hpp"

namespace tarvend::bench {

struct Workspace {
  test::TestApp app;
  app::CommandRegistry registry{shell::command_table()};
  std::string database_path;

  Workspace() {
    auto paths = app::RuntimePaths::resolve(app.app());
    if (!paths || !app::RuntimePaths::prepare(*paths) || !app::runtime_paths::select(app.app(), *paths)) {
      std::cerr << "runtime paths unavailable" << std::endl;
      std::abort();
    }
    std::ostringstream diagnostics;
    auto path = store::initialize_database(app.app(), shell::all_owner_steps(), diagnostics);
    if (!path) {
      std::cerr << "database initialisation failed: " << path.error() << std::endl;
      std::abort();
    }
    database_path = path->string();
  }

  // Runs one command and fails the benchmark on a rejection; the reply.
  nlohmann::ordered_json run(const std::string& name, const nlohmann::json& args, benchmark::State& state) {
    nlohmann::ordered_json reply;
    registry.handle(app.app(), name, args, "main", [&](bool answered_ok, const nlohmann::ordered_json& value) {
      if (!answered_ok) state.SkipWithError(value.dump().c_str());
      reply = value;
    });
    return reply;
  }
};

inline void check(int rc, sqlite3* db, benchmark::State& state) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) state.SkipWithError(sqlite3_errmsg(db));
}

// What a command's own connection costs at the least: open, foreign keys on.
inline sqlite3* open_direct(const std::string& path, benchmark::State& state) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, 0x8046, nullptr), db, state);
  sqlite3_busy_timeout(db, 5000);
  check(sqlite3_exec(db, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr), db, state);
  return db;
}

}  // namespace tarvend::bench
