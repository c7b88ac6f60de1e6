#pragma once
// Databases at the review lifecycle's schema steps, for the review schema tests.
#include <string>

#include "review/lifecycle_action_schema.hpp"
#include "review/permanent_delete_schema.hpp"
#include "schema_fixture.hpp"

namespace tarvend::test::review_schema {

// The ladder through step 37, then step 50.
inline store::sqlite::Connection v50_db() {
  auto db = schema::open_base_db();
  auto r = review::apply_lifecycle_action_schema_migration(db);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return db;
}

// The ladder through step 37, then steps 50 and 51.
inline store::sqlite::Connection v51_db() {
  auto db = v50_db();
  auto r = review::apply_permanent_delete_schema_migration(db);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return db;
}

// An action row of step 50's shape: a soft delete unless `restore`.
inline std::string insert_action(const std::string& id, const std::string& review_id, bool restore = false,
                                 const std::string& terminal_result = "NULL") {
  return "INSERT INTO review_lifecycle_actions (lifecycle_action_id, operation_type, review_id, project_id, "
         "expected_review_source_state, expected_review_updated_at, expected_review_deleted_at, "
         "target_review_updated_at, target_review_deleted_at, expected_planning_epoch, expected_planning_revision, "
         "planned_committed_planning_revision, planning_effect_id, source_delete_action_id, exact_recycle_entry_id, "
         "operation_log_effect_id, recycle_effect_id, current_stage, terminal_result, created_at, updated_at) "
         "VALUES ('" + id + "', " + (restore ? "'review_restore'" : "'review_soft_delete'") + ", '" + review_id +
         "', 'p', " + (restore ? "'deleted'" : "'active'") + ", 'u0', " + (restore ? "'d0'" : "NULL") + ", 'u1', " +
         (restore ? "NULL" : "'d1'") + ", 'e', '1', '2', 'review-lifecycle:" + id + ":planning', " +
         (restore ? "'src'" : "NULL") + ", 'review-lifecycle:" + id + ":recycle-entry', 'review-lifecycle:" + id +
         ":operation-log', 'review-lifecycle:" + id + ":recycle-create', 'prepared', " + terminal_result +
         ", 't', 't')";
}

}  // namespace tarvend::test::review_schema
