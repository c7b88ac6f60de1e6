/*
 * Runs the review lifecycle commands against a fresh copy of a template database for each test.
 * The plan builders produce the input for preparing an action, and the input builders take the
 * expected revision and stage from the action they are given. Every step returns the updated
 * action, which has to be passed to the next step because the previous copy is stale by then.
 * Commands go through the app, while the SQL helpers look at the same database file over a
 * separate connection. Helpers that meet an unexpected answer record a test failure and return an
 * empty or marker value, so the test carries on.
 */
#include "lifecycle_fixture.hpp"

#include <cstdlib>

#include "app/runtime_paths.hpp"
#include "common/fault_point.hpp"
#include "review/structured_state.hpp"
#include "template_database.hpp"
#include "shell/commands.hpp"
#include "store/db.hpp"

namespace tarvend::test::review_lifecycle {

namespace {

// Adds one to a number held as digits, so its length is not limited by an integer type. For "199"
// the two nines turn to zeros and the 1 becomes 2, giving "200". The input must hold digits only.
std::string plus_one(const std::string& decimal) {
  std::string out = decimal;
  // Signed on purpose: the index reaches -1 when every digit was a nine, or when the text is
  // empty.
  int i = static_cast<int>(out.size()) - 1;
  while (i >= 0 && out[static_cast<std::size_t>(i)] == '9') out[static_cast<std::size_t>(i--)] = '0';
  // All digits carried over, so the number grows by one place: "99" has become "00" and returns as
  // "100". Empty text gives "1".
  if (i < 0) return "1" + out;
  ++out[static_cast<std::size_t>(i)];
  return out;
}

// Common prefix of every effect id of an action; for a1 the log is
// "review-lifecycle:a1:operation-log". Tests spell these ids out in full, so a change here breaks
// their expected rows.
std::string base_of(const std::string& action) { return "review-lifecycle:" + action; }

}  // namespace

// The target update and deletion times are equal, and restore_plan expects exactly these values,
// so the two plans must be changed together. The recycle entry is named after this action itself,
// and there is no source action.
json soft_delete_plan(const std::string& action, const std::string& review, const std::string& revision) {
  const std::string base = base_of(action);
  return {{"lifecycleActionId", action},
          {"operationType", "review_soft_delete"},
          {"reviewId", review},
          {"projectId", "p1"},
          {"expectedReviewSourceState", "active"},
          {"expectedReviewUpdatedAt", "2025-03-01T08:00:00.000Z"},
          {"expectedReviewDeletedAt", nullptr},
          {"targetReviewUpdatedAt", "2025-03-02T09:00:00.000Z"},
          {"targetReviewDeletedAt", "2025-03-02T09:00:00.000Z"},
          {"expectedPlanningEpoch", kEpoch},
          {"expectedPlanningRevision", revision},
          {"plannedCommittedPlanningRevision", plus_one(revision)},
          {"planningEffectId", base + ":planning"},
          {"sourceDeleteActionId", nullptr},
          {"exactRecycleEntryId", base + ":recycle-entry"},
          {"operationLogEffectId", base + ":operation-log"},
          {"recycleEffectId", base + ":recycle-create"}};
}

// Starts from the state a soft delete leaves behind and clears the deletion time. Source has to be
// the id of the delete being undone, since the entry id is derived from it.
json restore_plan(const std::string& action, const std::string& review, const std::string& source,
                  const std::string& revision) {
  const std::string base = base_of(action);
  // Built from the source, not from this action. The recycle effect id below then contains both:
  // b1 restoring a1 gives
  // "review-lifecycle:b1:recycle-terminal:review-lifecycle:a1:recycle-entry".
  const std::string entry = base_of(source) + ":recycle-entry";
  return {{"lifecycleActionId", action},
          {"operationType", "review_restore"},
          {"reviewId", review},
          {"projectId", "p1"},
          {"expectedReviewSourceState", "deleted"},
          {"expectedReviewUpdatedAt", "2025-03-02T09:00:00.000Z"},
          {"expectedReviewDeletedAt", "2025-03-02T09:00:00.000Z"},
          {"targetReviewUpdatedAt", "2025-03-03T10:00:00.000Z"},
          {"targetReviewDeletedAt", nullptr},
          {"expectedPlanningEpoch", kEpoch},
          {"expectedPlanningRevision", revision},
          {"plannedCommittedPlanningRevision", plus_one(revision)},
          {"planningEffectId", base + ":planning"},
          {"sourceDeleteActionId", source},
          {"exactRecycleEntryId", entry},
          {"operationLogEffectId", base + ":operation-log"},
          {"recycleEffectId", base + ":recycle-terminal:" + entry}};
}

// Takes the keys from the application's own list, so the sections follow that type's definition.
// An empty fill gives empty contents; otherwise the key is appended to the fill, which makes each
// section's text distinct.
json sections_of(const std::string& type, const std::string& fill) {
  json out = json::array();
  for (auto key : review::structured_state::section_keys(type)) {
    out.push_back({{"key", std::string(key)}, {"content", fill.empty() ? "" : fill + " " + std::string(key)}});
  }
  return out;
}

json provision_input(const std::string& review, const std::string& type, const std::string& fill) {
  return {{"reviewId", review}, {"reviewType", type}, {"outlineSections", sections_of(type, fill)}};
}

// The three expected values are copied from the state passed in. Using a state read before another
// change therefore produces a stale request.
json replace_input(const json& state, const std::string& type, const std::string& fill) {
  return {{"reviewId", state["reviewId"]},
          {"expectedStructuredRevision", state["structuredRevision"]},
          {"expectedDescriptorIdentity", state["descriptorIdentity"]},
          {"expectedLifecycleEvidence", state["lifecycleEvidence"]},
          {"reviewType", type},
          {"outlineSections", sections_of(type, fill)}};
}

std::string planned_revision(const json& plan) { return plan["plannedCommittedPlanningRevision"]; }

// The order matters: the data directory is set before the paths are resolved, and the paths are
// selected before the database path is asked for. A failed assertion here makes the framework skip
// the test body.
void LifecycleTest::SetUp() {
  // Called first because building the template may change the environment variable set just below.
  const auto source = template_database();
  // Building the template points XDG_DATA_HOME elsewhere the first time.
  ::setenv("XDG_DATA_HOME", app_.data_home().c_str(), 1);
  auto paths = app::RuntimePaths::resolve(app());
  ASSERT_TRUE(paths) << paths.error();
  ASSERT_TRUE(app::RuntimePaths::prepare(*paths));
  ASSERT_TRUE(app::runtime_paths::select(app(), *paths));
  auto path = store::database_path(app());
  ASSERT_TRUE(path) << path.error();
  database_path_ = *path;
  // copy_file throws if the target already exists, so this has to come before anything opens, and
  // thereby creates, the database.
  std::filesystem::copy_file(source, database_path_);
}

// Disarms faults so that one armed by a test does not reach the next, and closes the SQL
// connection before the fixture is destroyed.
void LifecycleTest::TearDown() {
  fault::disarm_all();
  connection_.reset();
}

app::Reply LifecycleTest::call(const std::string& name, const json& args) {
  return app_.invoke(shell::command_table(), name, args);
}

// Expects success and returns the reply, parsed again from its text into the tests' JSON type. A
// rejection is recorded without stopping the test and gives null. The message reads the error only
// when the check fails, so it is not touched on success.
json LifecycleTest::ok(const std::string& name, const json& args) {
  auto reply = call(name, args);
  EXPECT_TRUE(reply) << name << " " << args.dump() << " rejected: " << reply.error().dump();
  return reply ? json::parse(reply->dump()) : json();
}

// The counterpart of ok: success counts as the failure here, and the whole error object is
// returned so that code and message can be compared together.
json LifecycleTest::err(const std::string& name, const json& args) {
  auto reply = call(name, args);
  EXPECT_FALSE(reply) << name << " " << args.dump() << " answered: " << (reply ? reply->dump() : "");
  return reply ? json() : json::parse(reply.error().dump());
}

// Returns the reply's text without parsing it again, for checks that depend on key order or exact
// bytes.
std::string LifecycleTest::ok_text(const std::string& name, const json& args) {
  auto reply = call(name, args);
  EXPECT_TRUE(reply) << name << " rejected: " << reply.error().dump();
  return reply ? reply->dump() : "";
}

// Opened on first use and then kept for the rest of the test, so SetUp must have copied the
// database by then.
sqlite::Connection& LifecycleTest::db() const {
  if (!connection_) {
    auto conn = sqlite::Connection::open(database_path_.string(), store::kReadWriteOpenFlags, store::kBusyTimeoutMs);
    EXPECT_TRUE(conn) << conn.error().message;
    // SQLite keeps this setting per connection and not in the file, so it has to be switched on
    // here for direct edits to respect foreign keys.
    EXPECT_TRUE(conn->exec("PRAGMA foreign_keys = ON;"));
    connection_.emplace(std::move(*conn));
  }
  return *connection_;
}

// The assertion ends only this function. A test goes on after a failed statement, although it is
// marked as failed.
void LifecycleTest::exec(const std::string& sql) const {
  auto done = db().exec(sql);
  ASSERT_TRUE(done) << done.error().message << "\n" << sql;
}

// Returns -1 on failure, a value no row count can equal, so a comparison in the test fails as
// well.
std::int64_t LifecycleTest::count(const std::string& sql) const {
  auto value = sqlite::query_int(db(), sql);
  EXPECT_TRUE(value) << value.error().message << "\n" << sql;
  return value ? *value : -1;
}

std::string LifecycleTest::text(const std::string& sql) const {
  auto value = sqlite::query_value(db(), sql);
  EXPECT_TRUE(value) << value.error().message << "\n" << sql;
  if (!value || !*value) return "<none>";
  if (const auto* s = std::get_if<std::string>(&**value)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&**value)) return std::to_string(*i);
  return "";
}

// Produces one text for a whole table, so that two dumps can be compared to show that nothing
// changed. Sorting by the first column keeps the result independent of storage order.
std::string LifecycleTest::dump_table(const std::string& table) const {
  auto stmt = db().prepare("SELECT * FROM " + table + " ORDER BY 1");
  EXPECT_TRUE(stmt);
  json rows = json::array();
  while (stmt && *stmt->step()) {
    json row = json::object();
    for (int i = 0; i < stmt->column_count(); ++i) {
      const auto value = stmt->column_value(i);
      // Text and integers keep their type; a value of another kind is written as null and looks
      // the same as NULL in the dump.
      if (const auto* s = std::get_if<std::string>(&value)) {
        row[stmt->column_name(i)] = *s;
      } else if (const auto* n = std::get_if<std::int64_t>(&value)) {
        row[stmt->column_name(i)] = *n;
      } else {
        row[stmt->column_name(i)] = nullptr;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows.dump();
}

json LifecycleTest::planning_input(const json& action) {
  return {{"lifecycleActionId", action["lifecycleActionId"]},
          {"expectedRevision", action["revision"]},
          {"expectedStage", action["currentStage"]},
          {"committedPlanningEpoch", action["expectedPlanningEpoch"]},
          {"committedPlanningRevision", action["plannedCommittedPlanningRevision"]}};
}

// Only a soft delete gets the "moved" wording; any other operation type gets the "restored" one.
// The log time is the plan's target update time, not the clock, which keeps the rows predictable.
json LifecycleTest::log_input(const json& action, const std::string& title) {
  const bool deleting = action["operationType"] == "review_soft_delete";
  return {{"lifecycleActionId", action["lifecycleActionId"]},
          {"expectedRevision", action["revision"]},
          {"expectedStage", action["currentStage"]},
          {"targetTitle", title},
          {"summary", title + (deleting ? " moved to Review recycle area." : " restored from Review recycle area.")},
          {"impactSummaryJson", nullptr},
          {"confirmationJson", R"({"required":true,"confirmedByUser":true})"},
          {"feedbackJson", nullptr},
          {"createdAt", action["targetReviewUpdatedAt"]}};
}

// deletedAt is null for a restore action, whose plan has no target deletion time.
json LifecycleTest::recycle_create_input(const json& action, const std::string& title) {
  return {{"lifecycleActionId", action["lifecycleActionId"]},
          {"expectedRevision", action["revision"]},
          {"expectedStage", action["currentStage"]},
          {"title", title},
          {"summary", "Review metadata moved to recycle bin."},
          {"knownImpactSummaryJson", nullptr},
          {"deletedAt", action["targetReviewDeletedAt"]}};
}

// The entry's revision is read from the database at the time of the call, while the action's comes
// from the argument. The same action therefore gives a different input once the entry has been
// changed.
json LifecycleTest::recycle_restore_input(const json& action) const {
  const std::string entry = action["exactRecycleEntryId"];
  return {{"lifecycleActionId", action["lifecycleActionId"]},
          {"expectedActionRevision", action["revision"]},
          {"expectedActionStage", action["currentStage"]},
          {"exactRecycleEntryId", entry},
          {"expectedEntryRevision", count("SELECT revision FROM recycle_entries WHERE id = '" + entry + "'")},
          {"sourceDeleteActionId", action["sourceDeleteActionId"]},
          {"restoredAt", action["targetReviewUpdatedAt"]}};
}

json LifecycleTest::complete_input(const json& action) {
  return {{"lifecycleActionId", action["lifecycleActionId"]},
          {"expectedRevision", action["revision"]},
          {"expectedStage", action["currentStage"]}};
}

json LifecycleTest::prepare(const json& plan) { return ok("prepare_review_lifecycle_action", {{"input", plan}}); }
json LifecycleTest::planning(const json& action) {
  return ok("record_review_lifecycle_planning_commit", {{"input", planning_input(action)}});
}
json LifecycleTest::log(const json& action, const std::string& title) {
  return ok("record_review_lifecycle_operation_log", {{"input", log_input(action, title)}});
}
json LifecycleTest::recycle_create(const json& action, const std::string& title) {
  return ok("record_review_lifecycle_recycle_create", {{"input", recycle_create_input(action, title)}});
}
json LifecycleTest::recycle_restore(const json& action) {
  return ok("record_review_lifecycle_recycle_restore", {{"input", recycle_restore_input(action)}});
}
json LifecycleTest::complete(const json& action) {
  return ok("complete_review_lifecycle_action", {{"input", complete_input(action)}});
}

// Carries an action from whatever stage it is at to its end; a freshly prepared one takes four
// steps. The object test comes before the lookup because a refused step returns null, and that
// stops the loop. The limit of six ends the loop if the stage stops moving.
json LifecycleTest::drive(json action) {
  for (int guard = 0; guard < 6 && action.is_object() && action["terminalResult"].is_null(); ++guard) {
    const std::string stage = action["currentStage"];
    if (stage == "prepared") {
      action = planning(action);
    } else if (stage == "planning_committed") {
      action = log(action);
    } else if (stage == "operation_log_recorded") {
      // The only point where the two operations part: a soft delete creates the entry, a restore
      // closes the existing one.
      action = action["operationType"] == "review_soft_delete" ? recycle_create(action) : recycle_restore(action);
    } else {
      action = complete(action);
    }
  }
  return action;
}

// The starting point for restore tests: the action comes back completed, so the review is free for
// the next one.
json LifecycleTest::soft_deleted(const std::string& action, const std::string& review) {
  return drive(prepare(soft_delete_plan(action, review)));
}

// Writes the row directly, so it skips the checks of the prepare command and uses short
// placeholder texts for times and source. No revision is given, which leaves it to the column's
// default. The ids go into the SQL unescaped and must not contain a single quote.
void LifecycleTest::add_permanent_delete_action(const std::string& action, const std::string& review) const {
  const std::string base = "review-lifecycle:" + action;
  exec("INSERT INTO review_lifecycle_actions (lifecycle_action_id, operation_type, review_id, project_id, "
       "expected_review_source_state, expected_review_updated_at, expected_review_deleted_at, target_review_updated_at, "
       "target_review_deleted_at, expected_planning_epoch, expected_planning_revision, "
       "planned_committed_planning_revision, planning_effect_id, source_delete_action_id, exact_recycle_entry_id, "
       "expected_recycle_entry_revision, impact_plan_version, impact_digest, impact_plan_json, confirmed_at, "
       "operation_log_effect_id, recycle_effect_id, binding_cleanup_effect_id, file_ref_cleanup_effect_id, "
       "recycle_terminal_effect_id, current_stage, created_at, updated_at) VALUES ('" + action +
       "', 'review_permanent_delete', '" + review + "', 'p1', 'deleted', 'u', 'd', 'u', 'd', 'e', '1', '2', '" + base +
       ":planning', 's', 'entry', 0, 1, '" + std::string(64, 'a') + "', '{}', 'c', '" + base + ":operation-log', '" +
       base + ":recycle-terminal:entry', '" + base + ":binding-cleanup', '" + base + ":file-ref-terminalize', '" + base +
       ":recycle-terminal:entry', 'prepared', 't', 't')");
}

}  // namespace tarvend::test::review_lifecycle
