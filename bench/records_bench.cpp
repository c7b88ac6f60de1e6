// The generic record commands through the registry against the same upsert and
// select done directly with SQLite (open, statement, close), so that the registry's
// and the store's own overhead show as a ratio of the two.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/commands.hpp"
#include "app/registry.hpp"
#include "app/runtime_paths.hpp"
#include "shell/schema_owners.hpp"
#include "store/db.hpp"
#include "test_support.hpp"

namespace {

using namespace tarvend;

constexpr int kIds = 256;

// One data directory with a database made by the real start-up initialisation.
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

  // Runs one command and fails the benchmark on a rejection.
  void run(const std::string& name, const nlohmann::json& args, benchmark::State& state) {
    bool ok = false;
    registry.handle(app.app(), name, args, "main", [&](bool answered_ok, const nlohmann::ordered_json& value) {
      ok = answered_ok;
      if (!ok) state.SkipWithError(value.dump().c_str());
    });
    benchmark::DoNotOptimize(ok);
  }
};

Workspace& workspace() {
  static Workspace instance;
  return instance;
}

nlohmann::json task_record(int i) {
  return {{"id", "task-" + std::to_string(i % kIds)},
          {"project_id", "project-1"},
          {"title", "Task " + std::to_string(i)},
          {"description", "Benchmark task"},
          {"task_type", "writing"},
          {"priority", "medium"},
          {"status", "todo"},
          {"acceptance_criteria", ""},
          {"created_at", "2024-01-01T00:00:00Z"},
          {"updated_at", "2024-01-01T00:00:00Z"}};
}

void check(int rc, sqlite3* db, benchmark::State& state) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) state.SkipWithError(sqlite3_errmsg(db));
}

// What a command's own connection costs at the least: open, foreign keys on.
sqlite3* open_direct(benchmark::State& state) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(workspace().database_path.c_str(), &db, 0x8046, nullptr), db, state);
  sqlite3_busy_timeout(db, 5000);
  check(sqlite3_exec(db, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr), db, state);
  return db;
}

void BM_SaveRecord_Registry(benchmark::State& state) {
  auto& ws = workspace();
  int i = 0;
  for (auto _ : state) ws.run("db_save_record", {{"tableName", "tasks"}, {"record", task_record(i++)}}, state);
}

void BM_SaveRecord_DirectSqlite(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    const nlohmann::json record = task_record(i++);
    sqlite3* db = open_direct(state);
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO tasks (id, project_id, title, description, task_type, priority, status, "
                             "acceptance_criteria, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                             "ON CONFLICT(id) DO UPDATE SET project_id = excluded.project_id, "
                             "title = excluded.title, description = excluded.description, "
                             "task_type = excluded.task_type, priority = excluded.priority, "
                             "status = excluded.status, acceptance_criteria = excluded.acceptance_criteria, "
                             "created_at = excluded.created_at, updated_at = excluded.updated_at",
                             -1, &stmt, nullptr),
          db, state);
    int index = 1;
    for (const char* key : {"id", "project_id", "title", "description", "task_type", "priority", "status",
                            "acceptance_criteria", "created_at", "updated_at"}) {
      const auto& text = record[key].get_ref<const std::string&>();
      sqlite3_bind_text(stmt, index++, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    check(sqlite3_step(stmt), db, state);
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
  }
}

void BM_GetRecord_Registry(benchmark::State& state) {
  auto& ws = workspace();
  for (int i = 0; i < kIds; ++i) ws.run("db_save_record", {{"tableName", "tasks"}, {"record", task_record(i)}}, state);
  int i = 0;
  for (auto _ : state) {
    ws.run("db_get_record", {{"tableName", "tasks"}, {"id", "task-" + std::to_string(i++ % kIds)}}, state);
  }
}

void BM_GetRecord_DirectSqlite(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    const std::string id = "task-" + std::to_string(i++ % kIds);
    sqlite3* db = open_direct(state);
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT * FROM tasks WHERE id = ?1 AND deleted_at IS NULL LIMIT 1", -1, &stmt,
                             nullptr),
          db, state);
    sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        benchmark::DoNotOptimize(sqlite3_column_name(stmt, c));
        benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
  }
}

BENCHMARK(BM_SaveRecord_Registry);
BENCHMARK(BM_SaveRecord_DirectSqlite);
BENCHMARK(BM_GetRecord_Registry);
BENCHMARK(BM_GetRecord_DirectSqlite);

}  // namespace
