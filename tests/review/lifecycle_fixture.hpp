#pragma once
// The review lifecycle tests run on a database file made by the real start-up,
// copied from one template per test binary into the test's own data directory.
// Commands go through the real command table; the operations are also called on the
// fixture's connection with a clock the test sets.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/registry.hpp"
#include "review/lifecycle_action.hpp"
#include "store/sqlite.hpp"
#include "test_support.hpp"

namespace tarvend::test::review_lifecycle {

namespace sqlite = store::sqlite;
using nlohmann::json;

inline constexpr const char* kEpoch = "c56a4180-65aa-42ec-a945-5fd21dec0538";

// A consistent soft-delete plan of `review` at planning revision `revision`.
json soft_delete_plan(const std::string& action, const std::string& review, const std::string& revision = "7");
// A consistent restore plan of `review` naming the entry the soft delete `source` made.
json restore_plan(const std::string& action, const std::string& review, const std::string& source,
                  const std::string& revision = "8");
// The committed planning revision a plan expects.
std::string planned_revision(const json& plan);

// The outline sections of a review type in their order, each content `fill` and its
// key ("" when `fill` is empty).
json sections_of(const std::string& type, const std::string& fill = "");
// A structured state of `review` to provision, of type `type`.
json provision_input(const std::string& review, const std::string& type = "stage", const std::string& fill = "x");
// The replacement of the stored `state` by sections of type `type`.
json replace_input(const json& state, const std::string& type = "stage", const std::string& fill = "y");

class LifecycleTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  app::Reply call(const std::string& name, const json& args);
  json ok(const std::string& name, const json& args);
  // The rejection value (the lifecycle error object, or a text).
  json err(const std::string& name, const json& args);
  // The reply's JSON text with its keys in the order the command wrote them.
  std::string ok_text(const std::string& name, const json& args);

  sqlite::Connection& db() const;
  void exec(const std::string& sql) const;
  std::int64_t count(const std::string& sql) const;
  // The first column of the first row as text ("" when NULL, "<none>" without row).
  std::string text(const std::string& sql) const;
  // The whole content of a table ordered by its first column, as JSON text.
  std::string dump_table(const std::string& table) const;

  // The stage commands with the arguments the page's driver passes; each returns the
  // action the command answered with.
  json prepare(const json& plan);
  json planning(const json& action);
  json log(const json& action, const std::string& title = "Bearing review");
  json recycle_create(const json& action, const std::string& title = "Bearing review");
  json recycle_restore(const json& action);
  json complete(const json& action);
  // Drives a prepared action through every stage to completed.
  json drive(json action);
  // A pending permanent-delete action of `review` (its commands are not built here).
  void add_permanent_delete_action(const std::string& action, const std::string& review) const;
  // A soft delete of `review` by `action`, completed.
  json soft_deleted(const std::string& action, const std::string& review);

  // The arguments of each stage command for `action` at its current revision and stage.
  static json planning_input(const json& action);
  static json log_input(const json& action, const std::string& title = "Bearing review");
  static json recycle_create_input(const json& action, const std::string& title = "Bearing review");
  json recycle_restore_input(const json& action) const;
  static json complete_input(const json& action);

  app::AppHandle& app() { return app_.app(); }

  TestApp app_;
  std::filesystem::path database_path_;
  mutable std::optional<sqlite::Connection> connection_;
};

// The lifecycle error object the page receives.
inline json error_object(const std::string& code, const std::string& message, bool retryable = false) {
  return {{"code", code}, {"message", message}, {"retryable", retryable}};
}

// A clock standing at one text.
inline review::NowText fixed_now(std::string text) {
  return [text = std::move(text)] { return text; };
}

}  // namespace tarvend::test::review_lifecycle
