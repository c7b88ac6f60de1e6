// The version-37 legacy reconciliation on files that still hold legacy switch entries
// in the operation log: each entry's phase is decided only from evidence it can prove.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "formal_switch/legacy_recovery_migration.hpp"
#include "schema_fixture.hpp"
#include "store/schema/steps_24_39.hpp"
#include "store/sqlite.hpp"
#include "test_support.hpp"

using namespace tarvend;
using namespace tarvend::formal_switch;
namespace sqlite = tarvend::store::sqlite;
using nlohmann::json;

namespace {

// The fixture fills these tables with INSERT statements that name no columns, so the column order
// here must match the order of the values there.
constexpr const char* kTables = R"(
CREATE TABLE manuscript_bindings (id TEXT PRIMARY KEY, current_file_ref_id TEXT, default_manuscript_file_ref_id TEXT,
  updated_at TEXT NOT NULL, deleted_at TEXT);
CREATE TABLE file_refs (id TEXT PRIMARY KEY, updated_at TEXT NOT NULL, path_identity_key TEXT NOT NULL,
  location_mode TEXT NOT NULL, path TEXT NOT NULL, deleted_at TEXT);
)";

// Purpose and question share one column here, and so do conclusion and next steps. The migration
// has to accept this shape and the older one below.
constexpr const char* kNewExperiments = R"(
CREATE TABLE experiments (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, updated_at TEXT NOT NULL,
  purpose_and_question TEXT, condition_summary TEXT, method_summary TEXT, result_summary TEXT NOT NULL,
  conclusion_and_next_steps TEXT, other TEXT, title TEXT, rating TEXT, tags TEXT, deleted_at TEXT);
)";

// Purpose, research question and hypothesis are separate columns here, so the migration must join
// them to fill the single purpose field of a recovery row.
constexpr const char* kOlderExperiments = R"(
CREATE TABLE experiments (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, updated_at TEXT NOT NULL,
  purpose TEXT, research_question TEXT, hypothesis TEXT, condition_summary TEXT, method_summary TEXT,
  result_summary TEXT NOT NULL, conclusion TEXT, summary_other TEXT, title TEXT, rating TEXT, tags TEXT,
  deleted_at TEXT);
)";

// An in-memory database holding one experiment, one binding and three file references, ready for
// the migration. A test adds log entries, adjusts rows if needed, calls migrate() and then reads
// the outcome as text through recovery(), audit() or text().
class LegacyFile {
 public:
  explicit LegacyFile(bool older_experiments = false) {
    auto db = sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // The fatal ASSERT macros return from the function and cannot be used in a constructor, hence
    // EXPECT here.
    EXPECT_TRUE(db);
    db_ = std::move(*db);
    run(test::formal_switch::kMigrationsAndLogTables);
    run(kTables);
    run(older_experiments ? kOlderExperiments : kNewExperiments);
    // The recovery table and its indexes come from the program's own schema constants, so the
    // tests meet its real constraints; the duplicate operation test depends on that.
    run(std::string(store::schema::kExperimentSwitchRecoveriesTableSql) + ";");
    run(std::string(store::schema::kExperimentSwitchRecoveriesIndexesSql));
    if (older_experiments) {
      // The blank research question and the NULL tags are deliberate inputs for the older shape
      // test: the first must vanish from the joined purpose, and the second must become an empty
      // JSON array.
      run("INSERT INTO experiments (id, project_id, updated_at, purpose, research_question, hypothesis, "
          "result_summary, conclusion, summary_other, title, tags) VALUES ('e1', 'p1', 'u', 'A', ' ', 'C', 'r', "
          "'concluded', 'misc', 'Title', NULL);");
    } else {
      run("INSERT INTO experiments (id, project_id, updated_at, purpose_and_question, condition_summary, "
          "result_summary, conclusion_and_next_steps, other, title, rating, tags) VALUES ('e1', 'p1', 'u', "
          "'why', 'cond', 'r', 'concluded', 'misc', 'Title', 'good', '[\"t\"]');");
    }
    // The binding still points at 'old', so by itself it does not show that a switch to 'target'
    // was committed. Its updated_at is a marker text that can be recognised in the recovery row.
    run("INSERT INTO manuscript_bindings VALUES ('b1', 'old', 'def', 'binding-time', NULL);");
    old_path_ = (dir_.path() / "old.md").string();
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the migration can read it. One phase case hashes this same text.
    std::ofstream(old_path_) << "post content";
    // Only 'old' gets a path to an existing file. The marker values are built from the id, such as
    // 'fr-old' and 'key-old', so an assertion can tell which row a value came from.
    for (const char* id : {"old", "def", "target"}) {
      run(std::string("INSERT INTO file_refs VALUES ('") + id + "', 'fr-" + id + "', 'key-" + id + "', 'managed', '" +
          (std::string(id) == "old" ? old_path_ : std::string("/nonexistent/") + id + ".md") + "', NULL);");
    }
  }

  // A failed ASSERT leaves only this helper. The test is marked as failed, but its next statement
  // still runs.
  void run(const std::string& sql) {
    auto r = db_.exec(sql);
    ASSERT_TRUE(r) << r.error().message << "\n" << sql;
  }

  // A legacy log entry carrying `record` at /details/manuscriptSwitchRecovery.
  void log(const std::string& id, const json& record, const std::string& status = "pending",
           const std::string& created_at = "2024-01-01T00:00:00Z") {
    raw_log(id, json{{"details", {{"manuscriptSwitchRecovery", record}}}}.dump(), status, created_at);
  }
  // Stores the feedback text unchanged, which lets a test log malformed JSON. The creation time is
  // also used as the update time.
  void raw_log(const std::string& id, const std::string& feedback, const std::string& status = "pending",
               const std::string& created_at = "2024-01-01T00:00:00Z") {
    auto r = sqlite::execute(db_,
                             "INSERT INTO operation_logs (id, operation_type, source, module, status, risk_level, "
                             "target, summary, feedback, actor_id, actor_label, created_at, updated_at) VALUES (?1, "
                             "'custom', 'user', 'experiment', ?2, 'low', 't', 's', ?3, 'u', 'u', ?4, ?4)",
                             {id, status, feedback, created_at});
    ASSERT_TRUE(r) << r.error().message;
  }

  Result<void> migrate() { return migrate_legacy_experiment_switch_recoveries_in_connection(db_); }

  std::string text(const std::string& sql) {
    auto v = sqlite::query_value(db_, sql);
    EXPECT_TRUE(v) << v.error().message;
    if (!v || !v->has_value()) return "<none>";
    if (auto* s = std::get_if<std::string>(&**v)) return *s;
    if (std::holds_alternative<sqlite::Null>(**v)) return "<null>";
    return std::to_string(std::get<std::int64_t>(**v));
  }

  // The columns argument is spliced in as an SQL expression, so several columns can be joined with
  // ||. One NULL operand makes the whole result NULL, so nullable columns need coalesce.
  std::string recovery(const std::string& columns, const std::string& operation = "op1") {
    return text("SELECT " + columns + " FROM experiment_manuscript_switch_recoveries WHERE operation_id='" +
                operation + "'");
  }

  // The key is the operation id once the entry names both an experiment and an operation. For
  // unreadable JSON or an unusable identity it is the id of the log entry instead.
  std::string audit(const std::string& key) {
    return text("SELECT target || ' ' || feedback FROM operation_logs WHERE id='legacy-experiment-switch-migration-" +
                key + "'");
  }

  const std::string& old_path() const { return old_path_; }
  sqlite::Connection& db() { return db_; }

 private:
  test::TempDir dir_;
  std::string old_path_;
  sqlite::Connection db_;
};

// A legacy switch that wrote its manuscript back (post revision equals the expected
// post digest) from the old file to the target.
json written_back(const std::string& operation = "op1") {
  // A complete record from which tests erase or replace single keys, so the changed key explains
  // the different outcome. The occurredAt time is the reference point for the successor cases.
  return json{{"operationId", operation},
              {"experimentId", "e1"},
              {"phase", "writeback_applied"},
              {"bindingId", "b1"},
              {"oldCurrentFileRefId", "old"},
              {"targetFileRefId", "target"},
              {"defaultFileRefId", "def"},
              {"expectedOwnerUpdatedAt", "owner-time"},
              {"oldCurrentExpectedPostHash", "fnv1a64:post"},
              {"oldCurrentPostRevision", "fnv1a64:post"},
              {"occurredAt", "2024-01-01T10:00:00Z"},
              {"writebackDigest", "wd"},
              {"writebackByteLength", 12},
              {"oldCurrentPreRevision", "pre-rev"},
              {"oldCurrentPreHash", "pre-hash"},
              {"targetRevision", "t-rev"},
              {"targetHash", "t-hash"},
              {"targetByteLength", 7},
              {"correlationId", "corr"}};
}

// Must match the stored JSON character for character, so the keys stand in alphabetical order, as
// nlohmann::json writes them. The single space between the two objects is the one audit() puts
// between target and feedback.
std::string audit_text(const std::string& entity, const std::string& classification) {
  return R"({"entityId":")" + entity + R"(","entityType":"experiment"} {"details":{"classification":")" +
         classification + R"(","code":"LEGACY_EXPERIMENT_SWITCH_MIGRATED"},"status":"success"})";
}

}  // namespace

TEST(LegacyRecoveryMigration, RunsOnceAndRecordsVersion37) {
  LegacyFile f;
  f.log("l1", written_back());
  // With version 37 already recorded, the migration must leave l1 alone: no recovery row appears,
  // and the log count of 1 is l1 itself, without an audit.
  f.run("INSERT INTO schema_migrations (version, name) VALUES (37, 'experiment_manuscript_canonical_recovery');");
  ASSERT_TRUE(f.migrate());
  EXPECT_EQ(f.text("SELECT COUNT(*) FROM experiment_manuscript_switch_recoveries"), "0");
  EXPECT_EQ(f.text("SELECT COUNT(*) FROM operation_logs"), "1");

  // A file without legacy entries still gets its version row, so later runs stop early, but no
  // audit is written.
  LegacyFile empty;
  ASSERT_TRUE(empty.migrate());
  EXPECT_EQ(empty.text("SELECT name FROM schema_migrations WHERE version=37"), "experiment_manuscript_canonical_recovery");
  EXPECT_EQ(empty.text("SELECT COUNT(*) FROM operation_logs"), "0");
}

TEST(LegacyRecoveryMigration, EntriesWithoutUsableEvidenceOnlyLeaveAnAudit) {
  LegacyFile f;
  // The text contains the record's name but does not parse, so it is audited with the entity
  // "unknown". The odd creation time shows that the audit copies both of its timestamps from the
  // entry.
  f.raw_log("bad-json", "{manuscriptSwitchRecovery", "pending", "c-bad");
  // The record's name occurs here only as a value and not as a key under details, so the entry is
  // passed over without an audit.
  f.raw_log("no-record", R"({"details":{"other":"manuscriptSwitchRecovery"}})");
  auto no_experiment = written_back("op-a");
  no_experiment.erase("experimentId");
  f.log("no-experiment", no_experiment);
  auto numeric_experiment = written_back("op-b");
  // An id of the wrong type counts as missing: the audit has the same empty entity as the entry
  // without an experimentId.
  numeric_experiment["experimentId"] = 5;
  f.log("numeric-experiment", numeric_experiment);
  // An empty operation id is unusable too, but the experiment is known, so this audit can still
  // name e1.
  auto no_operation = written_back("");
  f.log("no-operation", no_operation);
  auto orphan = written_back("op-orphan");
  orphan["experimentId"] = "gone";
  f.log("orphan", orphan);
  auto deleted_target = written_back("op-deleted");
  f.log("deleted-target", deleted_target);
  // The orphan entry refers to this deleted target as well, yet its expected audit is
  // orphan_skipped, so the missing experiment is decided before the file references.
  f.run("UPDATE file_refs SET deleted_at='x' WHERE id='target';");

  ASSERT_TRUE(f.migrate());
  EXPECT_EQ(f.text("SELECT COUNT(*) FROM experiment_manuscript_switch_recoveries"), "0");
  EXPECT_EQ(f.audit("bad-json"), audit_text("unknown", "invalid_json"));
  EXPECT_EQ(f.text("SELECT created_at || updated_at FROM operation_logs WHERE "
                   "id='legacy-experiment-switch-migration-bad-json'"),
            "c-badc-bad");
  EXPECT_EQ(f.audit("no-record"), "<none>");
  EXPECT_EQ(f.audit("no-experiment"), audit_text("", "invalid_identity"));
  EXPECT_EQ(f.audit("numeric-experiment"), audit_text("", "invalid_identity"));
  EXPECT_EQ(f.audit("no-operation"), audit_text("e1", "invalid_identity"));
  EXPECT_EQ(f.audit("op-orphan"), audit_text("gone", "orphan_skipped"));
  EXPECT_EQ(f.audit("op-deleted"), audit_text("e1", "identity_missing"));
  EXPECT_EQ(f.text("SELECT summary || '|' || actor_label || '|' || confirmation FROM operation_logs WHERE "
                   "id='legacy-experiment-switch-migration-op-orphan'"),
            "Legacy Experiment switch recovery reconciled|MorVik migration|{}");
}

// Each row of the table runs on a fresh fixture and checks five columns of op1's recovery row. A
// resolved_at value is the creation time of the log entry, midnight by default, and not the 10:00
// of occurredAt; blocked rows have none.
TEST(LegacyRecoveryMigration, PhaseFollowsOnlyProvableEvidence) {
  struct Case {
    const char* what;
    std::function<void(LegacyFile&)> setup;
    const char* expected;  // phase|activation|verification|last_error_code|resolved_at
  };
  // Without a post revision and with the phase still "prepared", nothing shows that the old file
  // was changed, so the switch can be cancelled.
  const auto prepared = [] {
    auto r = written_back();
    r["phase"] = "prepared";
    r.erase("oldCurrentPostRevision");
    return r;
  };
  // The empty post revision cannot equal the expected digest, so the record alone no longer proves
  // the write-back. Other evidence has to come from a successor or from the old file.
  const auto not_exact = [] {
    auto r = written_back();
    r["oldCurrentPostRevision"] = "";
    return r;
  };
  // In the success case the log id equals the operation id op1 and the status is success. The same
  // record under the id l1 with status pending stays blocked.
  const std::vector<Case> cases = {
      {"nothing written back yet", [&](LegacyFile& f) { f.log("l1", prepared()); },
       "cancelled_safe|pending|pre-write|<null>|2024-01-01T00:00:00Z"},
      {"its own success entry", [](LegacyFile& f) { f.log("op1", written_back(), "success"); },
       "resolved|complete|exact-post|<null>|2024-01-01T00:00:00Z"},
      {"written back, no proof of commit", [](LegacyFile& f) { f.log("l1", written_back()); },
       "blocked|pending|exact-post|LEGACY_RECOVERY_EVIDENCE_UNCERTAIN|<null>"},
      {"a successor proves the commit",
       [](LegacyFile& f) {
         f.log("l1", written_back());
         // op2 starts from op1's target as its current file, and its expected owner and binding
         // times both equal op1's occurredAt. Together these show that op1's switch took effect.
         f.log("l2", json{{"operationId", "op2"}, {"experimentId", "e1"}, {"oldCurrentFileRefId", "target"},
                          {"expectedOwnerUpdatedAt", "2024-01-01T10:00:00Z"},
                          {"expectedBindingUpdatedAt", "2024-01-01T10:00:00Z"}});
       },
       "resolved|complete|exact-post|<null>|2024-01-01T00:00:00Z"},
      {"a successor at the same instant does not observe",
       [&](LegacyFile& f) {
         f.log("l1", not_exact());
         // The digest matches what op1 should have written, but both entries carry 10:00:00. Equal
         // times give no order, so the observation does not count.
         f.log("l2", json{{"experimentId", "e1"}, {"oldCurrentFileRefId", "old"}, {"oldCurrentPreHash", "fnv1a64:post"},
                          {"occurredAt", "2024-01-01T10:00:00Z"}});
       },
       "blocked|pending|conflict|LEGACY_RECOVERY_EVIDENCE_UNCERTAIN|<null>"},
      {"a later successor observes the write-back",
       [&](LegacyFile& f) {
         f.log("l1", not_exact());
         // One second later, at 10:00:01, the same observation counts and resolves the entry. The
         // verification result remains "conflict", because it describes op1's own record.
         f.log("l2", json{{"experimentId", "e1"}, {"oldCurrentFileRefId", "old"}, {"oldCurrentPreHash", "fnv1a64:post"},
                          {"occurredAt", "2024-01-01T10:00:01Z"}});
       },
       "resolved|complete|conflict|<null>|2024-01-01T00:00:00Z"},
      {"the old file already holds the post content",
       [&](LegacyFile& f) {
         auto r = not_exact();
         // Replaces the expected digest with that of the text in old.md. The file then proves the
         // write-back, giving "exact-post", but not the commit, so the entry stays blocked.
         r["oldCurrentExpectedPostHash"] = "fnv1a64:" + digest::hex16(digest::fnv1a64("post content"));
         f.log("l1", r);
       },
       "blocked|pending|exact-post|LEGACY_RECOVERY_EVIDENCE_UNCERTAIN|<null>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LegacyFile f;
    c.setup(f);
    auto migrated = f.migrate();
    // A failure here ends the whole test, so the remaining cases do not run; the trace names the
    // case that stopped it.
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(f.recovery("phase || '|' || activation_status || '|' || writeback_verification_result || '|' || "
                         "coalesce(last_error_code, '<null>') || '|' || coalesce(resolved_at, '<null>')"),
              c.expected);
  }
}

TEST(LegacyRecoveryMigration, RowCarriesTheEvidenceAndTheExperimentSnapshot) {
  LegacyFile f;
  // The creation time differs from the default and from occurredAt, so the expected recorded_at
  // shows that it comes from the log entry.
  f.log("l1", written_back(), "pending", "2024-02-02T00:00:00Z");
  ASSERT_TRUE(f.migrate());
  // The values come from several sources. The owner time is taken from the record, while the
  // binding time, which the record lacks, comes from the binding row. The project title and old
  // file name are fixed texts, since the fixture has no project table and its file is called
  // old.md.
  EXPECT_EQ(f.recovery("project_id || '|' || expected_owner_updated_at || '|' || expected_binding_updated_at || '|' || "
                       "old_current_file_ref_updated_at || '|' || old_current_path_identity || '|' || "
                       "target_location_mode || '|' || before_purpose_and_question || '|' || before_condition_summary "
                       "|| '|' || before_conclusion_and_next_steps || '|' || before_other || '|' || "
                       "experiment_title_snapshot || '|' || project_title_snapshot || '|' || rating_snapshot || '|' || "
                       "tags_json || '|' || writeback_byte_length || '|' || target_byte_length || '|' || "
                       "old_current_file_name || '|' || recorded_at || '|' || last_diagnostic_summary"),
            "p1|owner-time|binding-time|fr-old|key-old|managed|实验目的：\nwhy|cond|concluded|misc|Title|legacy "
            "migration|good|[\"t\"]|12|7|previous manuscript.md|2024-02-02T00:00:00Z|"
            "evidence_classification:blocked;legacy_log:l1");
  // All six sections are listed as "clear" in a fixed order, including methodSummary, which is
  // NULL in this experiment.
  EXPECT_EQ(f.recovery("outline_replacements_json"),
            R"([{"action":"clear","key":"purposeAndQuestion"},{"action":"clear","key":"conditionSummary"},)"
            R"({"action":"clear","key":"methodSummary"},{"action":"clear","key":"resultSummary"},)"
            R"({"action":"clear","key":"conclusionAndNextSteps"},{"action":"clear","key":"other"}])");
  EXPECT_EQ(f.audit("op1"), audit_text("e1", "blocked"));
}

TEST(LegacyRecoveryMigration, OlderExperimentShapeJoinsThePurposeSections) {
  LegacyFile f(true);
  f.log("l1", written_back());
  ASSERT_TRUE(f.migrate());
  // Purpose 'A' and hypothesis 'C' each get a heading and are separated by an empty line; the
  // blank research question leaves neither a heading nor a gap.
  EXPECT_EQ(f.recovery("before_purpose_and_question || '|' || before_conclusion_and_next_steps || '|' || before_other "
                       "|| '|' || tags_json"),
            "实验目的：\nA\n\n研究假设：\nC|concluded|misc|[]");
}

TEST(LegacyRecoveryMigration, ADuplicateOperationFailsTheStage) {
  LegacyFile f;
  f.log("l1", written_back());
  // The log ids differ, so both inserts succeed. The clash appears only during the migration,
  // where both entries claim op1, and it must surface as an error instead of one entry being
  // dropped.
  f.log("l2", written_back());
  auto migrated = f.migrate();
  ASSERT_FALSE(migrated);
  EXPECT_NE(migrated.error().find("constraint failed"), std::string::npos) << migrated.error();
}

TEST(LegacyRecoveryMigration, NeverReadsAFifoAsTheOldManuscript) {
  LegacyFile f;
  const std::string fifo = f.old_path() + ".fifo";
  // A blocking read of a FIFO without a writer would hang the test. The mode lets the owner open
  // it, so a permission error cannot hide such an attempt.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  f.run("UPDATE file_refs SET path='" + fifo + "' WHERE id='old';");
  f.log("l1", written_back());
  ASSERT_TRUE(f.migrate());
  // The same record with a regular file also ends as blocked, so the FIFO changes neither the
  // phase nor the success of the migration.
  EXPECT_EQ(f.recovery("phase"), "blocked");
}
