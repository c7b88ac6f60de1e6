#pragma once
// The generic record tests run every command through the real command table on an
// app whose runtime paths are selected, against a database file in a temporary data
// directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/commands.hpp"
#include "shell/core/runtime_paths.hpp"
#include "store/db.hpp"
#include "store/records/records.hpp"
#include "store/sqlite.hpp"
#include "test_support.hpp"

namespace tarvend::test::records {

namespace sqlite = store::sqlite;
using nlohmann::json;

inline const std::vector<std::string>& record_tables() {
  static const std::vector<std::string> tables = {
      "milestones",        "tasks",           "experiments",       "experiment_runs",
      "result_metrics",    "result_items",    "findings",          "output_candidates",
      "outputs",           "output_conversion_relations",          "output_gaps",
      "output_gap_feedback_cards",            "output_source_links", "literatures",
      "literature_links",  "research_trace_event_preferences",     "file_refs",
      "manuscript_bindings", "operation_logs", "recycle_entries"};
  return tables;
}

// Interim schema until the whole ladder lands: the twenty tables with their
// whitelisted columns, and the run switch-recovery columns the file-reference
// deletion reads.
inline void create_interim_schema(sqlite::Connection& db) {
  std::string ddl;
  for (const auto& table : record_tables()) {
    ddl += "CREATE TABLE " + table + " (id TEXT PRIMARY KEY";
    for (const auto column : *store::records::allowed_columns(table)) {
      if (column != "id") ddl += ", " + std::string(column);
    }
    ddl += ");\n";
  }
  ddl +=
      "CREATE TABLE experiment_run_manuscript_switch_recoveries (recovery_id TEXT PRIMARY KEY, phase TEXT NOT NULL, "
      "old_current_file_ref_id TEXT NOT NULL, default_file_ref_id TEXT NOT NULL, target_file_ref_id TEXT NOT NULL);";
  auto created = db.exec(ddl);
  ASSERT_TRUE(created) << created.error().message;
}

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto paths = shell::RuntimePaths::resolve(app());
    ASSERT_TRUE(paths) << paths.error();
    ASSERT_TRUE(shell::RuntimePaths::prepare(*paths));
    ASSERT_TRUE(shell::runtime_paths::select(app(), *paths));
    auto path = store::database_path(app());
    ASSERT_TRUE(path) << path.error();
    database_path_ = path->string();
    auto conn = db();
    create_interim_schema(conn);
  }

  // Runs one command through the registry.
  shell::Reply call(const std::string& name, const json& args) {
    return app_.invoke(shell::command_table(), name, args);
  }
  // The answer of a command that must succeed.
  json ok(const std::string& name, const json& args) {
    auto reply = call(name, args);
    EXPECT_TRUE(reply) << name << " " << args.dump() << " rejected: " << reply.error().dump();
    return reply ? json::parse(reply->dump()) : json();
  }
  // The rejection text of a command that must fail.
  std::string err(const std::string& name, const json& args) {
    auto reply = call(name, args);
    EXPECT_FALSE(reply) << name << " " << args.dump() << " answered " << reply->dump();
    if (reply) return "";
    EXPECT_TRUE(reply.error().is_string()) << reply.error().dump();
    return reply.error().is_string() ? reply.error().get<std::string>() : reply.error().dump();
  }

  // A connection on the same file, foreign keys on.
  sqlite::Connection db() {
    auto conn = sqlite::Connection::open(database_path_, store::kReadWriteOpenFlags, store::kBusyTimeoutMs);
    EXPECT_TRUE(conn) << conn.error().message;
    EXPECT_TRUE(conn->exec("PRAGMA foreign_keys = ON;"));
    return std::move(*conn);
  }
  void exec(const std::string& sql) {
    auto conn = db();
    auto done = conn.exec(sql);
    ASSERT_TRUE(done) << done.error().message << "\n" << sql;
  }
  std::int64_t count(const std::string& sql) {
    auto conn = db();
    auto value = sqlite::query_int(conn, sql);
    EXPECT_TRUE(value) << value.error().message << "\n" << sql;
    return value ? *value : -1;
  }

  // Valid records, overridden by `fields`.
  static json experiment(const std::string& id, const std::string& project, const json& fields = json::object()) {
    json record = {{"id", id},
                   {"project_id", project},
                   {"title", "Bearing " + id},
                   {"experiment_name", "Bearing " + id},
                   {"machine_object", "rig"},
                   {"fault_type", "none"},
                   {"sensor_config", "[]"},
                   {"data_path", ""},
                   {"result_summary", ""},
                   {"created_local_date", "2024-02-29"},
                   {"created_local_time", "0930"},
                   {"workspace_title_identity", "bearing-" + id},
                   {"created_at", "2024-02-29T09:30:00Z"},
                   {"updated_at", "2024-02-29T09:30:00Z"}};
    if (!fields.is_null()) record.update(fields);
    return record;
  }
  static json run(const std::string& id, const std::string& experiment_id, const std::string& project,
                  const json& fields = json::object()) {
    json record = {{"id", id},
                   {"experiment_id", experiment_id},
                   {"project_id", project},
                   {"title", "Run " + id},
                   {"status", "planned"},
                   {"created_local_date", "2024-03-01"},
                   {"created_local_time", "1405"},
                   {"workspace_title_identity", "run-" + id},
                   {"created_at", "2024-03-01T14:05:00Z"},
                   {"updated_at", "2024-03-01T14:05:00Z"}};
    if (!fields.is_null()) record.update(fields);
    return record;
  }
  void save(const std::string& table, const json& record) {
    auto reply = call("db_save_record", {{"tableName", table}, {"record", record}});
    ASSERT_TRUE(reply) << table << " " << record.dump() << ": " << reply.error().dump();
  }

  shell::AppHandle& app() { return app_.app(); }

  TestApp app_;
  std::string database_path_;
};

}  // namespace tarvend::test::records
