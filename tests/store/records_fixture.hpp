#pragma once
// The generic record tests run every command through the real command table on an
// app whose runtime paths are selected, against a database file in a temporary data
// directory made by the real start-up initialisation (schema version 61).
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/commands.hpp"
#include "app/runtime_paths.hpp"
#include "shell/schema_owners.hpp"
#include "store/db.hpp"
#include "store/records/records.hpp"
#include "store/sqlite.hpp"
#include "template_database.hpp"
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

// A minimal valid record of each ordinary table (every column that is NOT NULL
// without a default). The parents some of them name are made by add_sample_parents.
inline json sample_record(const std::string& table, const std::string& id) {
  static const std::map<std::string, json> fields = {
      {"milestones", {{"project_id", "p1"}, {"title", "M"}, {"description", ""}, {"time_scale", "month"},
                      {"start_date", "2024-01-01"}, {"end_date", "2024-02-01"}, {"expected_output", ""},
                      {"status", "planned"}}},
      {"tasks", {{"project_id", "p1"}, {"title", "T"}, {"description", ""}, {"task_type", "writing"},
                 {"priority", "medium"}, {"status", "todo"}, {"acceptance_criteria", ""}}},
      {"result_metrics", {{"run_id", "run-sample"}, {"name", "rms"}, {"value", "0.2"}}},
      {"result_items", {{"project_id", "p1"}, {"source_type", "manual"}, {"source_id", "s"}, {"title", "R"},
                        {"result_type", "observation"}}},
      {"findings", {{"project_id", "p1"}, {"title", "F"}, {"summary", ""}}},
      {"output_candidates", {{"project_id", "p1"}, {"title", "C"}, {"candidate_type", "paper"}, {"status", "draft"}}},
      {"outputs", {{"project_id", "p1"}, {"output_name", "O"}, {"output_type", "paper"}, {"description", ""}}},
      {"output_conversion_relations", {{"source_type", "finding"}, {"source_id", "f"}, {"target_type", "output"},
                                       {"target_id", "o"}, {"relation_type", "converted_to"}}},
      {"output_gaps", {{"project_id", "p1"}, {"title", "G"}, {"gap_type", "evidence"}, {"status", "open"}}},
      {"output_gap_feedback_cards", {{"project_id", "p1"}, {"output_gap_id", "gap-sample"}, {"card_type", "note"},
                                     {"title", "K"}, {"status", "open"}, {"priority", "low"}}},
      {"output_source_links", {{"project_id", "p1"}, {"owner_type", "output"}, {"owner_id", "o"},
                               {"source_type", "finding"}, {"source_title_snapshot", "F"},
                               {"relation_type", "supports"}}},
      {"literatures", {{"title", "L"}, {"reading_status", "unread"}}},
      {"literature_links", {{"literature_id", "lit-sample"}, {"target_type", "project"}, {"target_id", "p1"},
                            {"relation_type", "cites"}}},
      {"research_trace_event_preferences", {{"project_id", "p1"}, {"target_type", "task"}, {"target_id", "t"},
                                            {"visibility", "pinned"}}},
      {"file_refs", {{"owner_type", "literature"}, {"owner_id", "lit-sample"}, {"file_type", "markdown"},
                     {"path", "/notes.md"}, {"title", "N"}}},
      {"manuscript_bindings", {{"owner_type", "literature"}, {"manuscript_channel", "primary"}}},
      {"operation_logs", {{"operation_type", "edit"}, {"source", "user"}, {"module", "tests"}, {"status", "success"},
                          {"risk_level", "low"}, {"target", "t"}, {"summary", "s"}, {"actor_id", "me"},
                          {"actor_label", "Me"}}},
      {"recycle_entries", {{"entity_type", "finding"}, {"entity_id", "f"}, {"title", "F"}, {"module", "tests"},
                           {"entity_deleted_at", "2024-01-01T00:00:00Z"}, {"deleted_by", "me"},
                           {"restore_status", "not_started"}}},
  };
  json record = fields.at(table);
  record["id"] = id;
  // Rows that must be unique per owner or path get their own.
  if (table == "file_refs") record["path_identity_key"] = "/notes-" + id + ".md";
  if (table == "manuscript_bindings") record["owner_id"] = "owner-" + id;
  record["created_at"] = "2024-01-01T00:00:00Z";
  record["updated_at"] = "2024-01-01T00:00:00Z";
  return record;
}

// Valid records, overridden by `fields`.
inline json experiment(const std::string& id, const std::string& project, const json& fields = json::object()) {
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
inline json run(const std::string& id, const std::string& experiment_id, const std::string& project,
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

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto paths = app::RuntimePaths::resolve(app());
    ASSERT_TRUE(paths) << paths.error();
    ASSERT_TRUE(app::RuntimePaths::prepare(*paths));
    ASSERT_TRUE(app::runtime_paths::select(app(), *paths));
    // Each test on its own copy of the file the real start-up made once for the binary.
    const auto path = paths->database_dir / store::kDatabaseFileName;
    std::filesystem::copy_file(template_database(), path, std::filesystem::copy_options::overwrite_existing);
    database_path_ = path.string();
  }

  // Runs one command through the registry.
  app::Reply call(const std::string& name, const json& args) {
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

  // A connection on the same file, foreign keys on: the program's own, kept between
  // calls as a command's is, so that SQLite does not parse the whole schema for every
  // row a test writes or counts.
  sqlite::Connection db() {
    auto conn = store::open_connection(app());
    EXPECT_TRUE(conn) << conn.error();
    return conn ? std::move(*conn) : sqlite::Connection();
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

  // The experiment, run, output gap and literature that sample records name.
  void add_sample_parents() {
    save("experiments", experiment("e-sample", "p1"));
    save("experiment_runs", run("run-sample", "e-sample", "p1"));
    save("output_gaps", sample_record("output_gaps", "gap-sample"));
    save("literatures", sample_record("literatures", "lit-sample"));
  }
  void save(const std::string& table, const json& record) {
    auto reply = call("db_save_record", {{"tableName", table}, {"record", record}});
    ASSERT_TRUE(reply) << table << " " << record.dump() << ": " << reply.error().dump();
  }

  app::AppHandle& app() { return app_.app(); }

  TestApp app_;
  std::string database_path_;
};

}  // namespace tarvend::test::records
