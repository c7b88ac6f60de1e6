// The generic record commands through the registry against the same upsert and
// select done directly with SQLite (open, statement, close), so that the registry's
// and the store's own overhead show as a ratio of the two.
#include "bench_workspace.hpp"

namespace {

using namespace tarvend;
using tarvend::bench::check;

constexpr int kIds = 256;

tarvend::bench::Workspace& workspace() {
  static tarvend::bench::Workspace instance;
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

sqlite3* open_direct(benchmark::State& state) { return tarvend::bench::open_direct(workspace().database_path, state); }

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
