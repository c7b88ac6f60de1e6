/*
 * Runs the journal's schema batch on ledger databases and checks it from three sides: what the
 * probe answers after a piece is changed, which rows the tables take or refuse, and whether the
 * texts listed in the SQL equal those of the C++ enumerations. Cases that alter or fill a database
 * start from a new one, so no result depends on an earlier case. Where a refusal is a possible
 * outcome, the built INSERT goes through db.exec and its result is compared with the expected one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal_rows.hpp"
#include "save_as/journal_schema.hpp"
#include "save_as/types.hpp"
#include "schema_fixture.hpp"

namespace sa = tarvend::save_as;
namespace fx = tarvend::test::schema;
using tarvend::store::sqlite::Connection;
using tarvend::test::save_as_rows::insert_claimed_row;
using tarvend::test::save_as_rows::insert_journal_row;

namespace {

// EXPECT is used because gtest's ASSERT macros return without a value, which a function returning
// a Connection cannot do. A failed batch is recorded and the test goes on.
Connection journal_db() {
  auto db = fx::open_ledger_db();
  EXPECT_TRUE(sa::apply_journal_schema(db).has_value());
  return db;
}

// An error reads as false to the caller but is also recorded as a failure, so a case that expects
// false cannot pass merely because the probe broke.
bool probe(Connection& db) {
  auto r = sa::schema_is_current(db);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r && *r;
}

TEST(SaveAsJournalSchema, BatchBuildsWhatTheProbeAccepts) {
  auto db = journal_db();
  EXPECT_TRUE(probe(db));
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM schema_migrations WHERE version IN (42, 49)"), 2);
  // Rerunning the batch and migration 45 on the current shape adds only row 45.
  const std::string before = fx::stored_sql(db, "manuscript_save_as_operations");
  ASSERT_TRUE(sa::apply_journal_schema(db).has_value());
  ASSERT_TRUE(sa::apply_deterministic_ordering_migration(db).has_value());
  ASSERT_TRUE(sa::apply_deterministic_ordering_migration(db).has_value());
  // Compares the stored definitions, so a rerun that changed the table's text would show even if
  // the probe still accepted it.
  EXPECT_EQ(fx::stored_sql(db, "manuscript_save_as_operations"), before);
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM schema_migrations WHERE version = 45 AND "
                          "name = 'save_as_j0_invariants_and_deterministic_recovery_order'"),
            1);
  // Rows 42 and 49 from the batch plus row 45 make 3; a row repeated by a rerun would raise the
  // total.
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM schema_migrations"), 3);
  EXPECT_TRUE(probe(db));
}

TEST(SaveAsJournalSchema, ProbeFindsTheMissingPiece) {
  struct Case {
    const char* name;
    const char* sql;
    // What the probe has to answer once sql has run. The last case expects true: it pins that the
    // probe does not notice the loss of that index.
    bool expected;
  };
  const std::vector<Case> cases{
      {"system event index missing", "DROP INDEX uq_save_as_reconciliation_system_event", false},
      {"unresolved-source index missing", "DROP INDEX idx_manuscript_save_as_operations_unresolved_source", false},
      {"row 49 under another name", "UPDATE schema_migrations SET name = 'x' WHERE version = 49", false},
      {"receipt table missing", "DROP TABLE save_as_reconciliation_action_receipts", false},
      {"unprobed receipt index missing", "DROP INDEX idx_save_as_reconciliation_receipts_operation", true},
  };
  // Each case needs its own database, since one dropped index would keep the probe at false for
  // the cases after it.
  for (const auto& c : cases) {
    auto db = journal_db();
    fx::exec(db, c.sql);
    EXPECT_EQ(probe(db), c.expected) << c.name;
  }
  // A journal table whose text lacks the containment fence token.
  auto db = fx::open_ledger_db();
  // Every occurrence is replaced, so a check that names the column finds it under the new name and
  // the batch can still run.
  fx::exec(db, fx::replace_all(std::string(sa::kJournalSchemaSql), "containment_fence_token", "fence_token"));
  EXPECT_FALSE(probe(db));
  // Without a ledger table the probe fails with the SQLite error.
  auto bare = journal_db();
  fx::exec(bare, "DROP TABLE schema_migrations");
  // Called directly because probe would record the expected error as a failure.
  EXPECT_FALSE(sa::schema_is_current(bare).has_value());
}

TEST(SaveAsJournalSchema, TableRefusesRowsOutsideItsContract) {
  struct Case {
    const char* name;
    std::string sql;
    bool accepted;
  };
  const std::string hex64(64, 'c');
  // The loop sees only that a row was refused, not by which check, so a refused row says most when
  // it is one column away from an accepted one. Apart from the id and its paths, op-12, op-13,
  // op-14 and op-16 each differ from the accepted op-15 in one column, and op-20 and op-22 each
  // lack one column of op-19. The accepted op-5 has month 13 and hour 99 because times are checked
  // for shape, not against the calendar.
  const std::vector<Case> cases{
      {"valid completed row", insert_journal_row("op-1"), true},
      {"valid claimed row", insert_claimed_row("op-2"), true},
      {"id with colon, underscore, hyphen", insert_journal_row("a:b_c-D9"), true},
      {"id with a space", insert_journal_row("a b"), false},
      {"id with a slash", insert_journal_row("a/b"), false},
      {"id with a full stop", insert_journal_row("a.b"), false},
      {"empty id", insert_journal_row(""), false},
      {"time without milliseconds", insert_journal_row("op-3", {{"created_at", "'2025-01-01T00:00:00Z'"}}), false},
      {"time with an offset", insert_journal_row("op-4", {{"created_at", "'2025-01-01T00:00:00.000+00:00'"}}),
       false},
      {"month 13 in the right shape", insert_journal_row("op-5", {{"created_at", "'2025-13-01T99:00:00.000Z'"}}),
       true},
      {"upper-case snapshot digest",
       insert_journal_row("op-6", {{"snapshot_sha256", "'" + std::string(64, 'A') + "'"}}), false},
      {"63-digit snapshot digest", insert_journal_row("op-7", {{"snapshot_sha256", "'" + std::string(63, 'a') + "'"}}),
       false},
      {"upper-case readback digest",
       insert_journal_row("op-8", {{"d1_readback_sha256", "'" + std::string(64, 'F') + "'"}}), false},
      {"stage text as a result code", insert_journal_row("op-9", {{"reconciliation_result_code", "'conflict'"}}),
       false},
      {"claim token without revision", insert_claimed_row("op-10", {{"claim_revision", "NULL"}}), false},
      {"claimed stage without claim",
       insert_claimed_row("op-11", {{"claim_token", "NULL"}, {"claim_revision", "NULL"},
                                    {"claim_process_generation", "NULL"}}),
       false},
      {"blocked with D1 blocked and D2 confirmed",
       insert_journal_row("op-12", {{"stage", "'reconciliation_blocked'"}, {"d1_commit_state", "'blocked'"},
                                    {"reconciliation_state", "'blocked'"},
                                    {"blocking_code", "'SAVE_AS_OPERATION_STALE'"}}),
       false},
      {"blocked with D1 confirmed and D2 not started",
       insert_journal_row("op-13", {{"stage", "'reconciliation_blocked'"}, {"d2_commit_state", "'not_started'"},
                                    {"reconciliation_state", "'blocked'"},
                                    {"blocking_code", "'SAVE_AS_OPERATION_STALE'"}}),
       false},
      {"blocked without a code",
       insert_journal_row("op-14", {{"stage", "'reconciliation_blocked'"}, {"reconciliation_state", "'blocked'"}}),
       false},
      {"blocked after D1",
       insert_journal_row("op-15", {{"stage", "'reconciliation_blocked'"}, {"reconciliation_state", "'blocked'"},
                                    {"blocking_code", "'SAVE_AS_OPERATION_STALE'"}}),
       true},
      {"unknown blocking code",
       insert_journal_row("op-16", {{"stage", "'reconciliation_blocked'"}, {"reconciliation_state", "'blocked'"},
                                    {"blocking_code", "'SAVE_AS_SOMETHING'"}}),
       false},
      {"contained with a blocking code",
       insert_journal_row("op-17", {{"stage", "'d2_reconciliation_contained'"}, {"d2_commit_state", "'unknown'"},
                                    {"reconciliation_state", "'pending'"}, {"containment_fence_token", "'f'"},
                                    {"blocking_code", "'SAVE_AS_OPERATION_STALE'"}}),
       false},
      {"contained without a fence token",
       insert_journal_row("op-18", {{"stage", "'d2_reconciliation_contained'"}, {"d2_commit_state", "'unknown'"},
                                    {"reconciliation_state", "'pending'"}}),
       false},
      {"reconciled terminal with all it needs",
       insert_journal_row("op-19", {{"stage", "'d2_reconciled_terminal'"}, {"target_file_ref_id", "'fr'"},
                                    {"reconciliation_resolved_at", "'x'"},
                                    {"reconciliation_result_code", "'file_ref_reconciled_non_success'"},
                                    {"terminal_at", "'2025-01-01T00:00:02.000Z'"}}),
       true},
      {"reconciled terminal without a result code",
       insert_journal_row("op-22", {{"stage", "'d2_reconciled_terminal'"}, {"target_file_ref_id", "'fr'"},
                                    {"reconciliation_resolved_at", "'x'"},
                                    {"terminal_at", "'2025-01-01T00:00:02.000Z'"}}),
       false},
      {"reconciled terminal without terminal time",
       insert_journal_row("op-20", {{"stage", "'d2_reconciled_terminal'"}, {"target_file_ref_id", "'fr'"},
                                    {"reconciliation_resolved_at", "'x'"},
                                    {"reconciliation_result_code", "'file_ref_reconciled_non_success'"}}),
       false},
      {"state in another letter case", insert_journal_row("op-21", {{"stage", "'Completed'"}}), false},
  };
  for (const auto& c : cases) {
    // With an empty journal for each row, a refusal cannot come from a clash with an earlier one.
    auto db = journal_db();
    auto r = db.exec(c.sql);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name << (r ? "" : ": " + r.error().message);
  }
}

TEST(SaveAsJournalSchema, ActiveTargetIsHeldByOneOperation) {
  // Only the identity key is shared; the display paths still follow the ids, so the clash tested
  // is one of keys.
  const auto same_target = tarvend::test::save_as_rows::Overrides{
      {"target_path_identity_key", "'/root/shared.md'"}};
  // Each entry holds the first row's state and whether a second operation may then claim the same
  // target. The d2_confirmed and conflict stages keep the target held; completed, compensated and
  // blocked let it go. The blocked row carries a code because the table refuses it otherwise, as
  // op-14 shows.
  const std::vector<std::pair<tarvend::test::save_as_rows::Overrides, bool>> firsts{
      {{{"stage", "'d2_confirmed'"}}, false},
      {{{"stage", "'d2_reconciliation_conflict'"}, {"d2_commit_state", "'blocked'"},
        {"reconciliation_state", "'blocked'"}, {"containment_fence_token", "'f'"},
        {"blocking_code", "'D2_UNKNOWN_FILE_REF_CONFLICT'"}},
       false},
      {{{"stage", "'completed'"}}, true},
      {{{"stage", "'finalization_compensated'"}}, true},
      {{{"stage", "'reconciliation_blocked'"}, {"reconciliation_state", "'blocked'"},
        {"blocking_code", "'SAVE_AS_OPERATION_STALE'"}},
       true},
  };
  for (const auto& [first, accepted] : firsts) {
    auto db = journal_db();
    auto columns = first;
    // Inserting into a map keeps a key that is already there, so an entry that set its own target
    // key would no longer meet the second row.
    columns.insert(same_target.begin(), same_target.end());
    fx::exec(db, insert_journal_row("first", columns));
    auto r = db.exec(insert_claimed_row("second", same_target));
    EXPECT_EQ(r.has_value(), accepted) << first.at("stage");
  }
}

TEST(SaveAsJournalSchema, ReconciliationRowsFollowTheirOperation) {
  auto db = journal_db();
  fx::exec(db, insert_journal_row("op"));
  fx::exec(db, "INSERT OR IGNORE INTO save_as_reconciliation_audit_events (event_id, operation_id, event_type, "
               "resulting_fence_revision, actor_process_generation, created_at) VALUES ('save-as:op:2:x', 'op', "
               "'x', 2, 'g', 't')");
  // A second system event of the same operation, fence revision and type is dropped.
  fx::exec(db, "INSERT OR IGNORE INTO save_as_reconciliation_audit_events (event_id, operation_id, event_type, "
               "resulting_fence_revision, actor_process_generation, created_at) VALUES ('other-id', 'op', "
               "'x', 2, 'g', 't')");
  // OR IGNORE skips a clashing row without an error, so the count has to show it. The second row
  // has an event_id of its own, which places the clash in the other columns.
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM save_as_reconciliation_audit_events"), 1);
  // Events carrying an action are not limited by that index.
  fx::exec(db, "INSERT INTO save_as_reconciliation_audit_events (event_id, operation_id, event_type, action_type, "
               "action_id, resulting_fence_revision, actor_process_generation, created_at) VALUES ('e2', 'op', 'x', "
               "'confirm', 'a1', 2, 'g', 't'), ('e3', 'op', 'x', 'confirm', 'a2', 2, 'g', 't')");
  const std::string receipt =
      "INSERT INTO save_as_reconciliation_action_receipts (operation_id, action_type, action_id, "
      "expected_operation_revision, expected_fence_revision, actor_process_generation, result_code, "
      "resulting_operation_stage, resulting_operation_revision, resulting_fence_revision, created_at) VALUES "
      "('op', 'confirm', 'a1', 1, 1, 'g', 'ok', 'completed', 2, 2, 't')";
  fx::exec(db, receipt);
  // The same text runs twice, so every value repeats; matching the message tells a duplicate from
  // a refusal for another reason.
  EXPECT_NE(fx::exec_error(db, receipt).find("UNIQUE constraint failed"), std::string::npos);
  // By now the operation has three events (the system event, e2 and e3) and one receipt. Both
  // counts reach 0 only if deleting the operation takes its dependent rows along.
  fx::exec(db, "DELETE FROM manuscript_save_as_operations WHERE operation_id = 'op'");
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM save_as_reconciliation_audit_events"), 0);
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM save_as_reconciliation_action_receipts"), 0);
}

std::vector<std::string> quoted_after(std::string_view sql, std::string_view head) {
  return fx::quoted_list_after(sql, head);
}

TEST(SaveAsJournalSchema, ChecksAdmitExactlyTheEnumerationTexts) {
  const auto sql = sa::kJournalSchemaSql;
  // The lists are compared in order, so the SQL has to name the texts in the sequence of the
  // enumeration. Adding, removing or reordering a value on one side alone fails here.
  EXPECT_EQ(quoted_after(sql, "stage TEXT NOT NULL CHECK (stage IN ("), fx::enum_texts<sa::SaveAsOperationStage>());
  EXPECT_EQ(quoted_after(sql, "d1_commit_state IN ("), fx::enum_texts<sa::SaveAsCommitState>());
  EXPECT_EQ(quoted_after(sql, "d2_commit_state IN ("), fx::enum_texts<sa::SaveAsCommitState>());
  // The search text already contains 'not_required', so the list read after it starts at the
  // second value and only the remaining four are expected.
  EXPECT_EQ(quoted_after(sql, "reconciliation_state IN ('not_required'"),
            std::vector<std::string>({"pending", "claimed", "resolved", "blocked"}));
  EXPECT_EQ(quoted_after(sql, "blocking_code IN ("), fx::enum_texts<sa::SaveAsFailureCode>());
  std::vector<std::string> active;
  for (auto s : sa::kActiveStages) active.emplace_back(sa::as_str(s));
  // The SQL and the code have to agree on which stages are active, since an active stage is what
  // keeps a target held.
  EXPECT_EQ(quoted_after(sql, "WHERE stage IN ("), active);
  EXPECT_EQ(sa::parse<sa::SaveAsFailureCode>("D2_UNKNOWN_SOURCE_UNRESOLVED"),
            sa::SaveAsFailureCode::D2UnknownSourceUnresolved);
  // Parsing is as strict about letter case as the table, which refuses 'Completed' in op-21.
  EXPECT_FALSE(sa::parse<sa::SaveAsOperationStage>("Completed").has_value());
}

}  // namespace
