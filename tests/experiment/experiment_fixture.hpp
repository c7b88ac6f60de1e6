#pragma once
// The experiment lifecycle tests run on a database file made by the real start-up
// (schema version 61), copied from one template per test binary into the test's own
// data directory, with the runtime paths selected and a token store whose clock and
// process id the test controls. Commands go through the real command table.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/registry.hpp"
#include "experiment/experiment_run_lifecycle.hpp"
#include "store/sqlite.hpp"
#include "template_database.hpp"
#include "test_support.hpp"

namespace tarvend::test::experiment_lifecycle {

namespace sqlite = store::sqlite;
using nlohmann::json;

// A clock that stands where the test puts it.
class FakeLifecycleClock final : public experiment::LifecycleClock {
 public:
  explicit FakeLifecycleClock(std::uint64_t now) : now_(now) {}
  Result<std::uint64_t> unix_time_ms() const override { return now_.load(); }
  void set(std::uint64_t now) { now_.store(now); }

 private:
  std::atomic<std::uint64_t> now_;
};

inline constexpr std::uint64_t kStartMs = 1'735'787'045'000;  // 2025-01-02T03:04:05Z
inline constexpr std::uint64_t kTestProcessId = 4242;

// Valid experiment and run rows (every NOT NULL column), overridden by `fields`.
json experiment_row(const std::string& id, const json& fields = json::object());
json run_row(const std::string& id, const std::string& experiment_id, const json& fields = json::object());
// A managed file reference of an owner: a primary manuscript unless `fields` say
// otherwise.
json file_ref_row(const std::string& id, const std::string& owner_type, const std::string& owner_id,
                  const json& fields = json::object());
json binding_row(const std::string& id, const std::string& owner_type, const std::string& owner_id,
                 const json& fields = json::object());

class ExperimentTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Runs one command through the real command table.
  app::Reply call(const std::string& name, const json& args);
  json ok(const std::string& name, const json& args);
  // The reply's JSON text with its keys in the order the command wrote them.
  std::string ok_text(const std::string& name, const json& args);
  std::string err(const std::string& name, const json& args);

  // The fixture's connection on the test's file (foreign keys on), opened once:
  // every new connection parses the whole schema again.
  sqlite::Connection& db() const;
  // Runs `work` in a forked child (see run_in_child) with the fixture's connection
  // closed, so the child shares no open database handle with the parent.
  int in_child(const std::function<void()>& work) const;
  void exec(const std::string& sql) const;
  std::int64_t count(const std::string& sql) const;
  // The first column of the first row as text ("" when NULL, "<none>" without row).
  std::string text(const std::string& sql) const;

  // Inserts one row; strings, integers and null as given.
  void insert(const std::string& table, const json& row) const;
  // Inserts one row of a wide table: every NOT NULL column without a default that
  // `row` does not name gets a filler value; CHECK constraints are not applied, and
  // foreign keys only when `foreign_keys`.
  void insert_filled(const std::string& table, const json& row, bool foreign_keys = true) const;

  void add_experiment(const std::string& id, const json& fields = json::object()) const {
    insert("experiments", experiment_row(id, fields));
  }
  void add_run(const std::string& id, const std::string& experiment_id, const json& fields = json::object()) const {
    insert("experiment_runs", run_row(id, experiment_id, fields));
  }

  // The whole content of a table, ordered by its first column, as JSON text.
  std::string dump_table(const std::string& table) const;

  // The lifecycle commands with their usual arguments.
  json inspect(const std::string& owner_type, const std::string& owner_id);
  json soft_delete(const std::string& owner_type, const std::string& owner_id, const std::string& operation_id,
                   const std::string& occurred_at = "2025-03-01T00:00:00.000Z");
  // Issues a token for the owner's current digest.
  json issue(const std::string& owner_type, const std::string& owner_id);
  app::Reply confirm(const std::string& token, const std::string& operation_id = "hard-op");

  app::AppHandle& app() { return app_.app(); }

  TestApp app_;
  std::filesystem::path database_path_;
  std::shared_ptr<FakeLifecycleClock> clock_ = std::make_shared<FakeLifecycleClock>(kStartMs);
  std::shared_ptr<experiment::LifecycleTokenStore> tokens_;
  mutable std::optional<sqlite::Connection> connection_;
};


}  // namespace tarvend::test::experiment_lifecycle
