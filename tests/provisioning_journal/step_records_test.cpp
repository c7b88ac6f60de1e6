/*
 * Checks that the journal's row decoders refuse stored values the schema would normally keep out,
 * and that they name the column and the reason. Each fixture test changes one row with an UPDATE,
 * selects it again and compares the decoder's answer with a table of cases. A savepoint around
 * each case puts the row back, so cases do not build on one another. After its table each of these
 * tests goes on to repository reads of the same data. The timestamp rule is also tested alone,
 * without a database.
 */
#include <gtest/gtest.h>

#include "journal_fixture.hpp"

namespace tarvend::test::journal {
namespace {

// A file holding one review operation (seven intended steps) and one literature
// aggregate (two assigned children), with CHECK constraints and foreign keys off
// on its connection so that a test can store what the schema would refuse.
class StepRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = file_.open();
    seed_owner(db_, pj::DurablePlanOwnerType::Literature, "lit1");
    create_root(db_, make_process("a"), mainline_request(channel_scope(pj::DurablePlanOwnerType::Review, "rv1"), "op-rv"));
    create_root(db_, make_process("a"), mainline_request(literature_aggregate_scope("lit1"), "op-agg"));
    exec(db_, "PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON;");
  }

  // Runs the reader on the first row of its SELECT list with `where`.
  template <class Row>
  pj::Decoded<Row> read(const std::string& select, const std::string& where,
                        pj::Decoded<Row> (*reader)(const sqlite::Statement&)) {
    // The column numbers in the cases are positions in `select`, counted from zero, so each reader
    // has to be paired with its own SELECT list.
    auto row = pj::position_on_first_row(db_, select + " " + where, {});
    EXPECT_TRUE(row && *row);
    return reader(**row);
  }
  pj::Decoded<pj::DurableStepPlanRow> plan_after(const std::string& set) {
    exec(db_, "UPDATE manuscript_provisioning_step_plans SET " + set + " WHERE operation_id = 'op-rv'");
    return read(pj::step_plan_select(), "WHERE operation_id = 'op-rv'", pj::durable_step_plan_from_row);
  }
  // The row is picked by its lowest rowid, not by its contents, so the same condition finds it
  // again after a case has changed its ordinal, kind or boundary. The update stays until the
  // caller rolls it back.
  pj::Decoded<pj::DurableStepProgressRow> step_after(const std::string& set) {
    const std::string first = "WHERE rowid = (SELECT min(rowid) FROM manuscript_provisioning_step_progress)";
    exec(db_, "UPDATE manuscript_provisioning_step_progress SET " + set + " " + first);
    return read(pj::step_progress_select(), first, pj::durable_step_progress_from_row);
  }
  pj::Decoded<pj::LiteratureChildProgressProjection> child_after(const std::string& set) {
    const std::string first =
        "WHERE rowid = (SELECT min(rowid) FROM manuscript_provisioning_literature_child_states)";
    exec(db_, "UPDATE manuscript_provisioning_literature_child_states SET " + set + " " + first);
    return read(pj::literature_child_select(), first, pj::literature_child_projection_from_row);
  }

  JournalFile file_;
  sqlite::Connection db_;
};

struct RefusalCase {
  const char* set;
  int column;  // -1: the row is read
  const char* reason;
};

// An ASSERT in a void helper returns from the helper only, so after a wrong result the caller's
// loop still rolls back and goes on to the next case.
template <class Decoded>
void expect_case(const RefusalCase& c, const Decoded& read) {
  if (c.column < 0) {
    EXPECT_TRUE(read) << c.set << ": refused at " << read.error().column << " " << read.error().reason;
    return;
  }
  ASSERT_FALSE(read) << c.set;
  EXPECT_EQ(read.error().column, c.column) << c.set;
  EXPECT_EQ(read.error().reason, c.reason) << c.set;
}

// Column 2 reports the version and count checks and column 9 the checks across fields. step_count
// meets both: -1 and 33 fall outside the range 0 to 32 and fail at column 2, while 0 is in range
// but fails at column 9 until the intent is 'recover'. The long created_at has 20 characters up to
// the point, 20 zeros and a Z, 41 bytes in all, one over the limit.
TEST_F(StepRecordsTest, PlanRowsAreRecheckedOnEveryRead) {
  const std::string twenty_bytes = "'2026-03-01T10:00:00Z'";
  const std::vector<RefusalCase> cases{
      {"plan_id = upper(plan_id)", 0, "hash-vocabulary-invalid"},
      {"plan_id = substr(plan_id, 2)", 0, "hash-vocabulary-invalid"},
      {"plan_id = plan_id || 'a'", 0, "hash-vocabulary-invalid"},
      {"plan_id = NULL", 0, "column-type-invalid"},
      {"parent_shared_identity_hash = 'xyz'", 14, "hash-vocabulary-invalid"},
      {"created_at = '2026-03-01T10:00:00+01:00'", 17, "timestamp-invalid"},
      {"created_at = '2026-03-01T10:00:00.' || printf('%.020d', 0) || 'Z'", 17, "timestamp-invalid"},
      {"created_at = '2026-02-30T10:00:00Z'", 17, "timestamp-invalid"},
      {"planner_version = ''", 2, "step-progress-facts-invalid"},
      {"plan_version = 2", 2, "step-progress-facts-invalid"},
      {"step_count = -1", 2, "step-progress-facts-invalid"},
      {"step_count = 33", 2, "step-progress-facts-invalid"},
      {"owner_id = x'07'", 8, "column-type-invalid"},
      {"intent = 'Retry'", 11, "enum-decode-invalid"},
      {"owner_type = 'literature'", 9, "step-progress-facts-invalid"},
      {"manuscript_channel = NULL", 9, "step-progress-facts-invalid"},
      {"step_count = 0", 9, "step-progress-facts-invalid"},
      {"fingerprint_profile = 'restricted-jcs-sha256-v2'", 6, "enum-decode-invalid"},
      {"plan_template_kind = 'managed_primary'", 3, "enum-decode-invalid"},
  };
  for (const auto& c : cases) {
    // ROLLBACK TO undoes the update but leaves the savepoint open; RELEASE is what closes it, so
    // that savepoints do not nest from case to case.
    exec(db_, "SAVEPOINT c");
    expect_case(c, plan_after(c.set));
    exec(db_, "ROLLBACK TO c; RELEASE c");
  }
  // Admitted edge values.
  for (const auto& set : {"created_at = " + twenty_bytes, std::string("step_count = 0, intent = 'recover'"),
                          std::string("step_count = 32")}) {
    exec(db_, "SAVEPOINT c");
    expect_case({set.c_str(), -1, ""}, plan_after(set));
    exec(db_, "ROLLBACK TO c; RELEASE c");
  }
  // Through the repository a refused row is a storage failure without its reason.
  exec(db_, "UPDATE manuscript_provisioning_step_plans SET plan_version = 2 WHERE operation_id = 'op-rv'");
  auto plan = pj::read_attempt_plan(db_, "op-rv");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().code, "PROVISIONING_OPERATION_DATABASE_ERROR");
  EXPECT_EQ(plan.error().message, "read Attempt Plan: bounded SQLite operation failure");
  // An unknown operation is not an error. The read succeeds with an empty optional, so a caller
  // has to test the result first and the value second.
  auto none = pj::read_attempt_plan(db_, "no-such-operation");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Boundary, outcomes and timestamps are judged together, and a bad combination is reported at
// column 8. A started row needs started_at, and started_at alone is refused; the converged row is
// refused until converged_at joins the same values. A misspelt boundary is reported at column 8
// too, so the reason tells the two apart. Where a case copies updated_at, SQL takes the value from
// before the update, which is still a valid timestamp.
TEST_F(StepRecordsTest, ProgressRowsMustHoldOneAdmittedBoundaryCombination) {
  const std::vector<RefusalCase> cases{
      {"boundary = 'started', readback_outcome = 'conflict', started_at = '2026-03-01T10:05:00.000Z'", -1, ""},
      {"boundary = 'started', effect_outcome = 'created', started_at = '2026-03-01T10:05:00.000Z'", 8,
       "step-progress-facts-invalid"},
      {"boundary = 'started', effect_outcome = 'no-effect-proven', readback_outcome = 'verified-absent', "
       "started_at = '2026-03-01T10:05:00.000Z'",
       -1, ""},
      {"boundary = 'started', effect_outcome = 'no-effect-proven', readback_outcome = 'conflict', "
       "started_at = '2026-03-01T10:05:00.000Z'",
       8, "step-progress-facts-invalid"},
      {"boundary = 'started'", 8, "step-progress-facts-invalid"},
      {"started_at = '2026-03-01T10:05:00.000Z'", 8, "step-progress-facts-invalid"},
      {"boundary = 'converged', effect_outcome = 'reused', readback_outcome = 'verified', observed_identity_hash = "
       "'cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc', started_at = updated_at, "
       "effect_observed_at = updated_at, readback_verified_at = updated_at",
       8, "step-progress-facts-invalid"},
      {"boundary = 'converged', effect_outcome = 'reused', readback_outcome = 'verified', observed_identity_hash = "
       "'cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc', started_at = updated_at, "
       "effect_observed_at = updated_at, readback_verified_at = updated_at, converged_at = updated_at",
       -1, ""},
      {"is_required = 0", 7, "step-progress-facts-invalid"},
      {"step_ordinal = 32", 7, "step-progress-facts-invalid"},
      {"resource_record_id = ''", 7, "step-progress-facts-invalid"},
      {"progress_revision = -1", 7, "step-progress-facts-invalid"},
      {"observed_identity_hash = upper(step_id)", 11, "hash-vocabulary-invalid"},
      {"updated_at = '2026-03-01T10:05:00.000+00:00'", 16, "timestamp-invalid"},
      {"converged_at = 'yesterday'", 20, "timestamp-invalid"},
      {"boundary = 'Started'", 8, "enum-decode-invalid"},
      {"readback_outcome = 'not-run '", 10, "enum-decode-invalid"},
      {"step_kind = 'ensure-folder'", 4, "enum-decode-invalid"},
  };
  for (const auto& c : cases) {
    exec(db_, "SAVEPOINT c");
    expect_case(c, step_after(c.set));
    exec(db_, "ROLLBACK TO c; RELEASE c");
  }
  // A list read that meets a bad row returns no rows at all.
  exec(db_, "UPDATE manuscript_provisioning_step_progress SET is_required = 0 WHERE operation_id = 'op-rv' AND "
            "step_ordinal = 6");
  // The bad row is one of seven. A list of the other six would look like a complete but shorter
  // attempt.
  auto steps = pj::read_attempt_step_progress(db_, "op-rv");
  ASSERT_FALSE(steps);
  EXPECT_EQ(steps.error().message, "decode Attempt Steps: bounded SQLite operation failure");
}

// The status limits the other fields: 'terminal-completed' is refused with 'not-ready', and
// 'terminal-unresolved' takes 'blocked' with 'stop' but not 'repair-required' with 'retry'.
// 'primary' and 'review' are refused as facts at column 7 and not as unknown words, because they
// are known values that a literature child may not carry.
TEST_F(StepRecordsTest, ChildSummariesFollowTheirCombinationTable) {
  const std::vector<RefusalCase> cases{
      {"default_readiness = 'ready', final_verification_outcome = 'passed'", -1, ""},
      {"child_summary_status = 'terminal-completed', result_classification = 'completed', next_action = 'none', "
       "default_readiness = 'ready', final_verification_outcome = 'passed'",
       -1, ""},
      {"child_summary_status = 'terminal-completed', result_classification = 'completed', next_action = 'none', "
       "default_readiness = 'not-ready', final_verification_outcome = 'passed'",
       7, "step-progress-facts-invalid"},
      {"child_summary_status = 'terminal-unresolved', result_classification = 'repair-required', next_action = "
       "'retry'",
       7, "step-progress-facts-invalid"},
      {"child_summary_status = 'terminal-unresolved', result_classification = 'blocked', next_action = 'stop'", -1,
       ""},
      {"child_summary_status = 'assigned', next_action = 'retry'", 7, "step-progress-facts-invalid"},
      {"manuscript_channel = 'primary'", 7, "step-progress-facts-invalid"},
      {"owner_type = 'review'", 7, "step-progress-facts-invalid"},
      {"original_cause_code = ''", 7, "step-progress-facts-invalid"},
      {"current_operation_scope_kind = 'channel'", 5, "enum-decode-invalid"},
      {"next_action = 'Retry'", 9, "enum-decode-invalid"},
      {"updated_at = '2026-03-01 10:00:00'", 13, "timestamp-invalid"},
  };
  for (const auto& c : cases) {
    exec(db_, "SAVEPOINT c");
    expect_case(c, child_after(c.set));
    exec(db_, "ROLLBACK TO c; RELEASE c");
  }
  // The loop has rolled its changes back, so both children are as created, with the aggregate
  // itself as the current operation of the outline child.
  auto children = pj::read_literature_child_projections(db_, "op-agg");
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 2u);
  EXPECT_EQ((*children)[0].manuscript_channel, pj::DurableManuscriptChannel::DedicatedNotes);
  EXPECT_EQ((*children)[1].manuscript_channel, pj::DurableManuscriptChannel::LiteratureOutline);
  EXPECT_EQ((*children)[1].current_operation_id, "op-agg");

  // A scope without steps gives a successful count of zero, not an error.
  auto none = pj::count_scope_steps(db_, "op-agg", pj::DurableStepScope::Primary);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total, 0);
  EXPECT_EQ(none->converged, 0);
  auto outline = pj::count_scope_steps(db_, "op-agg", pj::DurableStepScope::LiteratureOutline);
  ASSERT_TRUE(outline);
  EXPECT_EQ(outline->total, 4);
}

// The text must end in a capital Z; even +00:00 is refused, although it means the same instant.
// The calendar counts as well: 29 February passes in 2024, a leap year, and fails in 2025. The
// good samples run from 20 to 27 bytes; the 41-byte created_at in the plan test covers the upper
// side.
TEST(UtcTimestamps, OnlyUtcTextsOfTwentyToFortyBytes) {
  for (const char* good : {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00.123Z", "2024-02-29T23:59:59.999999Z"})
    EXPECT_TRUE(pj::is_utc_timestamp(good)) << good;
  for (const char* bad : {"2026-03-01T10:00:00", "2026-03-01T10:00:00+00:00", "2026-03-01T10:00:00.000-01:00",
                          "2026-03-01T10:00:0Z", "2025-02-29T10:00:00Z", "2026-03-01T10:00:00z", ""})
    EXPECT_FALSE(pj::is_utc_timestamp(bad)) << bad;
}

}  // namespace
}  // namespace tarvend::test::journal
