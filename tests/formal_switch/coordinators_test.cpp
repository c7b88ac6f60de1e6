// The coordinators on a small database file after migration 53, with a tiny owner
// table behind a test applier: the database step and its classification, the
// settlement on a real file, the phase steps, and the activation convergence through
// a scripted runtime port.
#include "formal_switch/coordinators.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/digest.hpp"
#include "common/fault_point.hpp"
#include "envelope_fixture.hpp"
#include "files/markdown_file.hpp"
#include "files/markdown_file_explicit.hpp"
#include "formal_switch/phase_cas.hpp"
#include "schema_fixture.hpp"
#include "test_support.hpp"

using namespace tarvend;
using namespace tarvend::formal_switch;
namespace hand = tarvend::test::canonical;
namespace sqlite = tarvend::store::sqlite;
using DbKind = FormalSwitchDbTransactionOutcome::Kind;

namespace {

// The seeded row matches `sample_envelope()`: owner `e1`, type `experiment`, channel `primary`,
// current file `fr-old`, default `fr-default`. The prepared switch turns `summary` from 'old' into
// 'new' and leaves `other` NULL, so a change to either the seed or the sample has to be made on
// both sides.
constexpr const char* kOwnerTables = R"(
CREATE TABLE owners (id TEXT PRIMARY KEY, summary TEXT, other TEXT, note TEXT, updated_at TEXT, deleted_at TEXT);
CREATE TABLE manuscript_bindings (id TEXT PRIMARY KEY, owner_type TEXT NOT NULL, owner_id TEXT NOT NULL,
  manuscript_channel TEXT NOT NULL, default_folder_file_ref_id TEXT, default_manuscript_file_ref_id TEXT,
  current_file_ref_id TEXT, schema_version INTEGER NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  deleted_at TEXT);
INSERT INTO owners VALUES ('e1', 'old', NULL, 'kept', 'u0', NULL);
INSERT INTO manuscript_bindings VALUES ('b1', 'experiment', 'e1', 'primary', NULL, 'fr-default', 'fr-old', 2,
  'c-time', 'u-time', NULL);
)";

// The owner table's applier: `summary` and `other` are the owned fields, `note` and
// the deletion are what a switch must leave alone.
class TableApplier final : public FormalSwitchOwnerApplierV1 {
 public:
  // Makes the update also change `note`, which feeds `unowned_state_digest`, so the applier leaves
  // a trace outside the owned fields.
  bool write_note_too = false;
  // While set, `read_owner_state` fails with this text before it touches the database. The
  // lifecycle read and the update do not look at it.
  std::optional<std::string> state_error;

  // Splits the row in two. `summary` and `other` become protected fields, in the order of the
  // envelope's `replacement_dto`; `note` and `deleted_at` go into `unowned_state_digest` alone, so
  // a change to them shows up as a changed digest and not as a changed field.
  Result<OwnerProtectedStateV1> read_owner_state(sqlite::Connection& db,
                                                 const FormalSwitchImmutableEnvelopeV1& e) const override {
    if (state_error) return fail(*state_error);
    auto stmt = db.prepare("SELECT summary, other, note, deleted_at FROM owners WHERE id=?1");
    if (!stmt || !stmt->bind_text(1, e.owner_id)) return fail("prepare");
    auto row = stmt->step();
    if (!row || !*row) return fail("OWNER_READ_FAILED");
    OwnerProtectedStateV1 s;
    s.protected_fields = {{"summary", stmt->column_optional_text(0)}, {"other", stmt->column_optional_text(1)}};
    s.project_id = "p1";
    s.context_summary_input_digest = digest::sha256(stmt->column_text(0) + "|" + stmt->column_text(1));
    s.unowned_state_digest = digest::sha256(stmt->column_text(2) + "|" + stmt->column_text(3));
    return s;
  }
  // Reads `deleted_at` separately from the owner state, because `prepare` needs the lifecycle
  // digest before it can compute the digest of the protected row.
  Result<OwnerLifecycleV1> read_owner_lifecycle(sqlite::Connection& db,
                                                const FormalSwitchImmutableEnvelopeV1& e) const override {
    auto stmt = db.prepare("SELECT deleted_at FROM owners WHERE id=?1");
    if (!stmt || !stmt->bind_text(1, e.owner_id)) return fail("prepare");
    auto row = stmt->step();
    if (!row || !*row) return fail("LIFECYCLE_READ_FAILED");
    return OwnerLifecycleV1{{}, stmt->column_optional_text(0)};
  }
  // Binds the replacement values by position, not by field name: entry 0 goes to `summary` and
  // entry 1 to `other`. The envelope must therefore carry at least two entries in that order.
  Result<void> apply_owned_fields(sqlite::Connection& db, const FormalSwitchImmutableEnvelopeV1& e) const override {
    const char* sql = write_note_too
                          ? "UPDATE owners SET summary=?1, other=?2, note='changed', updated_at='t' WHERE id=?3 AND "
                            "deleted_at IS NULL"
                          : "UPDATE owners SET summary=?1, other=?2, updated_at='t' WHERE id=?3 AND deleted_at IS NULL";
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt.error().message);
    // SQLite parameters count from 1 and the entries from 0. With the sample values, i=0 binds
    // 'new' to ?1, and i=1 has no value and binds NULL to ?2, which clears the column instead of
    // skipping it.
    for (int i = 0; i < 2; ++i) {
      const auto& value = e.replacement_dto[static_cast<std::size_t>(i)].value;
      (void)(value ? stmt->bind_text(i + 1, *value) : stmt->bind_null(i + 1));
    }
    (void)stmt->bind_text(3, e.owner_id);
    if (auto done = stmt->run(); !done) return fail(done.error().message);
    // The WHERE clause excludes a soft-deleted owner, so a missing or deleted row gives zero
    // changes without an SQL error. The count turns that into a failure.
    if (db.changes() != 1) return fail("APPLIER_CAS_FAILED");
    return {};
  }
};

// A database file with the operation table, the log, the owner and its binding, and
// one switch of the owner prepared against exactly that state.
class CoordinatorTest : public ::testing::Test {
 protected:
  // The order matters: the log and recovery tables exist before the migration runs, and the owner
  // rows exist before `prepare`, which reads them to compute the digests stored in the operation.
  void SetUp() override {
    path_ = (dir_.path() / "switch.sqlite3").string();
    db_ = open();
    ASSERT_TRUE(db_.exec(test::formal_switch::kMigrationsAndLogTables));
    ASSERT_TRUE(db_.exec(test::formal_switch::kRecoveryTables));
    ASSERT_TRUE(apply_schema_migration(db_));
    ASSERT_TRUE(db_.exec(kOwnerTables));
    operation_ = prepare(hand::sample_envelope());
  }
  // Faults are armed through free functions and not through the fixture, so one that a failed test
  // never reached is cleared here before the next test.
  void TearDown() override { fault::disarm_all(); }

  // Serves both the first open and a reopen of the same path, which lets a test check what
  // survives the loss of a connection.
  sqlite::Connection open() {
    auto db = sqlite::Connection::open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(db);
    // A reopened connection must see what was committed; a power loss is not played here.
    EXPECT_TRUE(db->exec("PRAGMA synchronous = OFF;"));
    return std::move(*db);
  }

  // The envelope's digests taken from the owner as it stands, then prepared.
  VerifiedFormalSwitchOperation prepare(FormalSwitchImmutableEnvelopeV1 e) {
    // The reads go through the same functions the tests later use on the changed rows, so the
    // stored digests and the later ones are comparable.
    auto binding = read_binding(db_, e);
    auto lifecycle = applier_.read_owner_lifecycle(db_, e);
    auto state = applier_.read_owner_state(db_, e);
    EXPECT_TRUE(binding && lifecycle && state);
    // The lifecycle digest comes first because it is an input to the protected-row digest two
    // lines below.
    e.lifecycle_coverage_digest = *lifecycle_coverage_digest(e, *lifecycle, *binding);
    e.binding_digest = *binding_digest(*binding);
    e.owner_protected_row_digest = *owner_protected_row_digest(e, *state, e.lifecycle_coverage_digest);
    // The payload, the finalization identity and the confirmation are derived from the envelope
    // here, so the owner digests must already be in place. A field changed after this call would
    // no longer agree with them.
    auto bound = hand::bound_switch(std::move(e));
    EXPECT_TRUE(prepare_immutable_operation(db_, bound.envelope));
    // Hands back the operation as read from the database, not the envelope built above, so the
    // tests work with what a continuation would load.
    return read(bound.envelope.operation_id);
  }

  // Reads the stored row again, which a test needs once a phase step has moved it: an older copy
  // still carries the phase and revision it was read with.
  VerifiedFormalSwitchOperation read(const std::string& id = "op-1") {
    auto operation = read_verified_operation_for_continuation(db_, id);
    EXPECT_TRUE(operation) << operation.error();
    return *operation;
  }

  // The sample operation moved to db_pending by the coordinator's own steps.
  VerifiedFormalSwitchOperation at_db_pending() {
    // Takes three phase advances from `prepared`, so the phase revision is 3 on return. The
    // settlement outcome is simply passed in as Applied; no file is touched.
    const auto& recovery = formal_switch_engine().recovery();
    auto started = recovery.begin_settlement(db_, operation_, 1100);
    EXPECT_TRUE(started) << started.error();
    auto settled = recovery.complete_settlement(db_, *started, SettlementAtomicOutcome::Applied, 1200);
    EXPECT_TRUE(settled) << settled.error();
    auto pending = recovery.begin_db(db_, *settled, 1300);
    EXPECT_TRUE(pending) << pending.error();
    return *pending;
  }

  // Failures become marker strings, so a comparison fails with a readable value instead of a
  // crash. In SQL a NULL operand makes a whole `||` expression NULL, which would end up as "<not
  // text>"; the queries therefore wrap nullable columns in IFNULL.
  std::string text(const std::string& sql) {
    auto value = sqlite::query_value(db_, sql);
    if (!value || !*value) return "<none>";
    const auto* t = std::get_if<std::string>(&**value);
    return t ? *t : "<not text>";
  }
  std::int64_t count(const std::string& sql) { return *sqlite::query_int(db_, sql); }
  // SQLite reports autocommit as nonzero when no transaction is open on the connection, so true
  // here means that the step before it ended its own transaction.
  bool in_autocommit() { return sqlite3_get_autocommit(db_.handle()) != 0; }

  test::TempDir dir_;
  std::string path_;
  sqlite::Connection db_;
  TableApplier applier_;
  VerifiedFormalSwitchOperation operation_;
  const CanonicalFormalSwitchTransactionCoordinatorV1& transaction_ =
      formal_switch_engine().recovery().transaction_coordinator();
};

// Folds an error, a kind and a commit failure into one string, so a single comparison checks both
// that the call answered and what it answered. An unknown commit also carries its failure text
// after the colon.
std::string kind_name(const Result<FormalSwitchDbTransactionOutcome>& r) {
  if (!r) return r.error();
  switch (r->kind) {
    case DbKind::Committed:
      return "Committed";
    case DbKind::AlreadyCommitted:
      return "AlreadyCommitted";
    case DbKind::CasConflict:
      return "CasConflict";
    case DbKind::Inconsistent:
      return "Inconsistent";
    case DbKind::CommitUnknown:
      return "CommitUnknown:" + r->commit_failure;
  }
  return "?";
}

}  // namespace

// Runs the step twice with different timestamps. The first must leave owner, binding and log entry
// changed together; the second must recognise that work and write nothing.
TEST_F(CoordinatorTest, TheDatabaseStepWritesOwnerBindingAndSuccessEntryTogetherOnce) {
  EXPECT_EQ(kind_name(transaction_.execute(db_, operation_, applier_, "2026-01-02T03:04:05.678Z")), "Committed");
  EXPECT_TRUE(in_autocommit());
  // `other` ends as NULL because the replacement has no value for it, while `note` keeps its
  // seeded text.
  EXPECT_EQ(text("SELECT summary || '|' || IFNULL(other, 'NULL') || '|' || note FROM owners"), "new|NULL|kept");
  EXPECT_EQ(text("SELECT current_file_ref_id || '|' || updated_at FROM manuscript_bindings"),
            "fr-target|2026-01-02T03:04:05.678Z");
  // These reads come after the step on purpose: the confirmation records digests of the state
  // after the switch, and those taken in `prepare` describe the state before it.
  const auto binding = *read_binding(db_, operation_.envelope);
  const auto lifecycle = *applier_.read_owner_lifecycle(db_, operation_.envelope);
  const auto state = *applier_.read_owner_state(db_, operation_.envelope);
  // The confirmation: compact, keys in byte order, evidence of the state after.
  const std::string confirmation =
      R"({"confirmationId":")" + operation_.envelope.operation_custody_identity +
      R"(","confirmedAt":"2026-01-02T03:04:05.678Z","confirmedByUser":true,"exactPostEvidence":{)"
      R"("bindingPostDigest":")" + hex(*binding_digest(binding)) +
      R"(","contractVersion":"FormalSwitchExactPostEvidenceV1","lifecyclePostDigest":")" +
      hex(*lifecycle_coverage_digest(operation_.envelope, lifecycle, binding)) + R"(","ownerUnownedPostDigest":")" +
      hex(state.unowned_state_digest) + R"("},"required":true})";
  EXPECT_EQ(text("SELECT confirmation FROM operation_logs"), confirmation);
  // One string covers the remaining columns of the entry. The log id and the operation id come
  // from the envelope, both timestamps are the argument passed to `execute`, and the four nullable
  // columns at the end must stay NULL.
  EXPECT_EQ(text("SELECT id || '|' || operation_type || '|' || source || '|' || module || '|' || status || '|' || "
                 "risk_level || '|' || target || '|' || summary || '|' || related_entities || '|' || warnings || "
                 "errors || skipped || '|' || is_recoverable || '|' || actor_id || '|' || actor_label || '|' || "
                 "refresh_keys || '|' || schema_version || '|' || created_at || '|' || updated_at || '|' || "
                 "formal_switch_operation_id || '|' || IFNULL(feedback, 'NULL') || IFNULL(impact_summary, 'NULL') "
                 "|| IFNULL(deleted_at, 'NULL') || IFNULL(recycle_entry_id, 'NULL') FROM operation_logs"),
            "log-op-1|formal_switch|user|manuscript|success|high|e1|Canonical Formal Switch|[]|[][][]|0|local_user|"
            "Local user|[]|1|2026-01-02T03:04:05.678Z|2026-01-02T03:04:05.678Z|op-1|NULLNULLNULLNULL");
  EXPECT_EQ(classify_durable_db_state(db_, operation_, applier_), DurableDbState::CommittedExactly);

  // Again: the entry is found, the state classified inside the transaction, nothing
  // written, and the transaction ended.
  EXPECT_EQ(kind_name(transaction_.execute(db_, operation_, applier_, "2027-01-01T00:00:00.000Z")),
            "AlreadyCommitted");
  EXPECT_TRUE(in_autocommit());
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), 1);
  // The second call was given a 2027 timestamp, so the 2026 value shows that the binding was not
  // rewritten.
  EXPECT_EQ(text("SELECT updated_at FROM manuscript_bindings"), "2026-01-02T03:04:05.678Z");
}

TEST_F(CoordinatorTest, AnEarlyExitOfTheDatabaseStepLeavesNoTransactionOpen) {
  // A success entry that no longer describes the owner: the step answers Inconsistent
  // from inside its transaction. Left open, that transaction would take the next phase
  // advance into it and lose it with the connection.
  ASSERT_EQ(kind_name(transaction_.execute(db_, operation_, applier_, "t1")), "Committed");
  // `note` is part of the unowned digest that the confirmation recorded, so after this edit the
  // entry exists but its evidence no longer matches the owner.
  ASSERT_TRUE(db_.exec("UPDATE owners SET note='edited later'"));
  EXPECT_EQ(kind_name(transaction_.execute(db_, operation_, applier_, "t2")), "Inconsistent");
  EXPECT_TRUE(in_autocommit());

  // A refusal after BEGIN (the owner moved) ends the transaction too.
  auto second = hand::sample_envelope("op-2");
  // The second owner has to be in place before `prepare(second)`, which digests its rows. Its
  // binding repeats the file references of the sample envelope, so nothing but the later edit can
  // cause the conflict.
  ASSERT_TRUE(db_.exec("INSERT INTO owners VALUES ('e2','a',NULL,'n','u',NULL);"
                       "INSERT INTO manuscript_bindings VALUES ('b2','experiment','e2','primary',NULL,'fr-default',"
                       "'fr-old',2,'c','u',NULL)"));
  second.owner_id = "e2";
  const auto op2 = prepare(second);
  // Made after `prepare`, so the stored digest still describes 'a' while the row now holds
  // 'moved'.
  ASSERT_TRUE(db_.exec("UPDATE owners SET summary='moved' WHERE id='e2'"));
  EXPECT_EQ(kind_name(transaction_.execute(db_, op2, applier_, "t3")), "CasConflict");
  EXPECT_TRUE(in_autocommit());

  // And so does a failure inside it.
  applier_.state_error = "OWNER_STATE_BROKEN";
  // The applier's own error text comes back unchanged, as a failed result and not as one of the
  // outcome kinds.
  EXPECT_EQ(kind_name(transaction_.execute(db_, op2, applier_, "t3")), "OWNER_STATE_BROKEN");
  EXPECT_TRUE(in_autocommit());
  applier_.state_error.reset();

  // What the connection does next is durable on its own.
  PhaseAdvance cancel;
  // The advance names the phase and payload hash it expects to find, so it applies to the
  // operation exactly as it was prepared.
  cancel.operation_id = "op-2";
  cancel.expected_phase = "prepared";
  cancel.expected_payload_sha256 = *exact_digest(op2.record.payload_sha256);
  cancel.next = {"cancelled_safe", "UNKNOWN", "NOT_APPLIED", "PENDING", "CANCELLED_SAFE"};
  cancel.now_epoch_ms = 5000;
  ASSERT_TRUE(advance_phase_cas(db_, cancel));
  // Closing discards whatever the connection had not committed. Had one of the exits above left a
  // transaction open, the advance would have joined it, and the reopened file would still show
  // `prepared`.
  db_.close();
  db_ = open();
  EXPECT_EQ(text("SELECT phase FROM formal_switch_operations WHERE operation_id='op-2'"), "cancelled_safe");
}

// A read that fails is reported as Unverifiable and not as an error, and the autocommit checks
// show that the classification closes its read transaction on that path too.
TEST_F(CoordinatorTest, AClassificationThatCannotReadEndsItsOwnSnapshot) {
  applier_.state_error = "OWNER_STATE_BROKEN";
  EXPECT_EQ(classify_durable_db_state(db_, operation_, applier_), DurableDbState::Unverifiable);
  EXPECT_TRUE(in_autocommit());
  ASSERT_TRUE(db_.exec("DROP TABLE manuscript_bindings"));
  EXPECT_EQ(classify_durable_db_state(db_, operation_, applier_), DurableDbState::Unverifiable);
  EXPECT_TRUE(in_autocommit());
}

// Each change is made after `prepare`, so the stored digests describe the earlier rows. The cases
// cover owned fields, unowned values, both deletions and the binding's pointer, and the answer is
// the same for all five.
TEST_F(CoordinatorTest, TheStepRefusesAnOwnerOrBindingThatMovedAndWritesNothing) {
  struct Case {
    const char* what;
    const char* change;
  };
  const std::vector<Case> cases = {
      {"an owned field edited", "UPDATE owners SET summary='edited'"},
      {"an unowned value edited", "UPDATE owners SET note='edited'"},
      {"the owner soft-deleted", "UPDATE owners SET deleted_at='gone'"},
      {"the binding soft-deleted", "UPDATE manuscript_bindings SET deleted_at='gone'"},
      {"the binding repointed", "UPDATE manuscript_bindings SET current_file_ref_id='fr-other'"},
  };
  // Includes the binding's `updated_at`, so a write that put the same pointer back would still be
  // noticed.
  const auto owner_and_binding = [&] {
    return text("SELECT summary || IFNULL(other,'-') || note || IFNULL(deleted_at,'-') FROM owners") +
           text("SELECT IFNULL(current_file_ref_id,'-') || updated_at || IFNULL(deleted_at,'-') FROM "
                "manuscript_bindings");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(db_.exec(c.change));
    // Taken after the case's own change, so the later comparison shows what the refused step did
    // and not what the test did.
    const auto before = owner_and_binding();
    EXPECT_EQ(kind_name(transaction_.execute(db_, operation_, applier_, "t")), "CasConflict");
    EXPECT_TRUE(in_autocommit());
    EXPECT_EQ(owner_and_binding(), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), 0);
    // Restores the prepared values. Without this the next case would inherit the change and could
    // conflict for the wrong reason.
    ASSERT_TRUE(db_.exec("UPDATE owners SET summary='old', other=NULL, note='kept', deleted_at=NULL;"
                         "UPDATE manuscript_bindings SET current_file_ref_id='fr-old', deleted_at=NULL"));
  }
}

// The update itself succeeds and changes one row; the extra write is noticed when the state after
// it is checked. Both the owner and the binding must then be back at their old values.
TEST_F(CoordinatorTest, AnApplierThatWritesOutsideItsFieldsIsRolledBack) {
  applier_.write_note_too = true;
  EXPECT_EQ(kind_name(transaction_.execute(db_, operation_, applier_, "t")),
            "FORMAL_SWITCH_TRANSACTION_POST_CONDITION_FAILED");
  EXPECT_TRUE(in_autocommit());
  EXPECT_EQ(text("SELECT summary || note FROM owners"), "oldkept");
  EXPECT_EQ(text("SELECT current_file_ref_id FROM manuscript_bindings"), "fr-old");
}

TEST_F(CoordinatorTest, ATamperedTransactionPayloadIsRefusedBeforeBegin) {
  // A copy is altered, so `operation_` and the stored row keep the valid payload. One appended
  // byte is enough for the refusal.
  auto tampered = operation_;
  tampered.envelope.transaction_payload.push_back(0);
  EXPECT_EQ(kind_name(transaction_.execute(db_, tampered, applier_, "t")),
            "FORMAL_SWITCH_TRANSACTION_PAYLOAD_INVALID");
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), 0);
}

// Without a log entry, the rows decide: the prepared state is NotApplied, a half-switched one is
// Diverged, and one matching neither shape is Unverifiable. With an entry, unusable evidence means
// Diverged even if the rows look switched.
TEST_F(CoordinatorTest, ClassificationTellsPreparedSwitchedAndForeignStatesApart) {
  struct Case {
    const char* what;
    std::string change;
    DurableDbState expected;
  };
  // The statement stops just before the confirmation value. A case adds that value and then
  // `entry_tail`, so the confirmation is the one column that differs between the entries.
  const std::string entry =
      "INSERT INTO operation_logs(id,operation_type,source,module,status,risk_level,target,summary,confirmation,"
      "actor_id,actor_label,created_at,updated_at,formal_switch_operation_id) VALUES('log-op-1','formal_switch',"
      "'user','manuscript','success','high','e1','s',";
  const std::string entry_tail = ",'local_user','Local user','t','t','op-1');";
  // Puts owner and binding in the shape the switch would leave, so in the cases with an entry the
  // confirmation alone is at issue.
  const std::string switched =
      "UPDATE owners SET summary='new', other=NULL; UPDATE manuscript_bindings SET current_file_ref_id='fr-target';";
  const std::vector<Case> cases = {
      {"as prepared", "", DurableDbState::NotApplied},
      {"no entry, binding at the target", "UPDATE manuscript_bindings SET current_file_ref_id='fr-target'",
       DurableDbState::Diverged},
      {"no entry, fields already replaced", "UPDATE owners SET summary='new', other=NULL", DurableDbState::Diverged},
      {"no entry, neither shape", "UPDATE owners SET summary='elsewhere'", DurableDbState::Unverifiable},
      {"an entry whose confirmation is not JSON", switched + entry + "'{not json'" + entry_tail,
       DurableDbState::Diverged},
      {"an entry without exact post evidence", switched + entry + "'{\"required\":true}'" + entry_tail,
       DurableDbState::Diverged},
      {"an entry with a NULL confirmation", switched + entry + "NULL" + entry_tail, DurableDbState::Diverged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The savepoint undoes each change without repair statements. It also means that the
    // classification runs inside a transaction it did not open and must leave it open, or the
    // rollback below would find no savepoint.
    ASSERT_TRUE(db_.exec("SAVEPOINT s;" + c.change));
    EXPECT_EQ(classify_durable_db_state(db_, operation_, applier_), c.expected);
    // ROLLBACK TO undoes the changes but keeps the savepoint on the stack; RELEASE removes it, so
    // the next case starts outside a transaction.
    ASSERT_TRUE(db_.exec("ROLLBACK TO s; RELEASE s;"));
  }
}

// Plays the two ways a commit can go unanswered. Both give the same outcome kind, so the caller
// cannot tell them apart until a continuation looks at the database.
TEST_F(CoordinatorTest, ACommitWhoseAnswerIsLostIsRecognisedAndRecordedOnce) {
  const auto& recovery = formal_switch_engine().recovery();
  const auto pending = at_db_pending();

  // The COMMIT fails: nothing landed, the operation stays in db_pending.
  fault::arm(sqlite::kFaultCommit, fault::Action::Fail, 1, "disk gone");
  auto lost = recovery.continue_db_only(db_, pending, applier_, "t1");
  EXPECT_EQ(kind_name(lost), "CommitUnknown:FORMAL_SWITCH_TRANSACTION_COMMIT_FAILED:disk gone");
  EXPECT_TRUE(in_autocommit());
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), 0);
  // An unknown commit does not advance the phase; its failure text is returned as the error.
  EXPECT_EQ(recovery.complete_db(db_, pending, *lost, 1400).error(),
            "FORMAL_SWITCH_TRANSACTION_COMMIT_FAILED:disk gone");

  // The COMMIT lands but its answer is lost: the next continuation finds it.
  fault::arm(sqlite::kFaultAfterCommit, fault::Action::Fail, 1, "answer lost");
  // `pending` can be used again because the first attempt left the operation in the same phase and
  // revision.
  EXPECT_EQ(kind_name(recovery.continue_db_only(db_, pending, applier_, "t1")),
            "CommitUnknown:FORMAL_SWITCH_TRANSACTION_COMMIT_FAILED:answer lost");
  // Passes a new timestamp, so a repeated write would be visible as 't2' in the log entry.
  auto again = recovery.continue_db_only(db_, read(), applier_, "t2");
  EXPECT_EQ(kind_name(again), "AlreadyCommitted");
  auto complete = recovery.complete_db(db_, read(), *again, 1500);
  ASSERT_TRUE(complete) << complete.error();
  EXPECT_EQ(complete->record.state.db_outcome, "ALREADY_COMMITTED");
  // Two advances for the settlement and two for the database step give 4; the failed attempts in
  // between added none.
  EXPECT_EQ(complete->record.phase_revision, 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), 1);
  EXPECT_EQ(text("SELECT created_at FROM operation_logs"), "t1");
}

TEST_F(CoordinatorTest, PhaseStepsCompareAndSetAndRefuseWhatTheMatrixCannotRecord) {
  const auto& recovery = formal_switch_engine().recovery();
  // Two drivers read the operation prepared; the second loses on the moved phase.
  const auto first_read = read();
  const auto second_read = read();
  auto started = recovery.begin_settlement(db_, first_read, 1100);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->record.phase_revision, 1);
  // `second_read` still expects `prepared` at revision 0, while the row is now at revision 1, so
  // the slower driver is refused.
  EXPECT_EQ(recovery.begin_settlement(db_, second_read, 1101).error(), "FORMAL_SWITCH_PHASE_CAS_FAILED:PhaseConflict");
  // Holding the newest record does not help, because this step starts from `prepared` and the
  // operation has left that phase.
  EXPECT_EQ(recovery.begin_settlement(db_, *started, 1102).error(), "FORMAL_SWITCH_PHASE_CAS_FAILED:PhaseConflict");

  // Conflict and Unknown come back as errors and are not recorded as a phase. The revision check
  // below confirms that the row stayed at 1.
  EXPECT_EQ(recovery.complete_settlement(db_, *started, SettlementAtomicOutcome::Conflict, 1200).error(),
            "FORMAL_SWITCH_SETTLEMENT_CONFLICT");
  EXPECT_EQ(recovery.complete_settlement(db_, *started, SettlementAtomicOutcome::Unknown, 1200).error(),
            "FORMAL_SWITCH_SETTLEMENT_UNKNOWN");
  // The database step may not run yet: the settlement has begun but has no recorded outcome.
  EXPECT_EQ(recovery.continue_db_only(db_, *started, applier_, "t").error(),
            "FORMAL_SWITCH_DB_ONLY_CONTINUATION_NOT_ADMISSIBLE");
  EXPECT_EQ(read().record.phase_revision, 1);

  // `started` is still valid here because none of the refusals above moved the row.
  auto settled = recovery.complete_settlement(db_, *started, SettlementAtomicOutcome::AlreadyApplied, 1200);
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ(settled->record.state.settlement_outcome, "ALREADY_APPLIED");
  auto pending = recovery.begin_db(db_, *settled, 1300);
  ASSERT_TRUE(pending);
  // These two outcomes are refused without an advance as well, so the same `pending` can be
  // completed further down.
  EXPECT_EQ(recovery.complete_db(db_, *pending, {DbKind::CasConflict, {}}, 1400).error(),
            "FORMAL_SWITCH_DB_CAS_CONFLICT");
  EXPECT_EQ(recovery.complete_db(db_, *pending, {DbKind::Inconsistent, {}}, 1400).error(),
            "FORMAL_SWITCH_DB_INCONSISTENT");
  auto done = recovery.complete_db(db_, *pending, *recovery.continue_db_only(db_, *pending, applier_, "t"), 1400);
  ASSERT_TRUE(done) << done.error();
  auto activation = recovery.begin_activation(db_, *done, 1500);
  ASSERT_TRUE(activation);
  // The values are the phase, then the settlement, database, activation and terminal outcomes. The
  // last stays empty until the operation is resolved or contained.
  EXPECT_EQ(activation->record.state, (FormalSwitchOperationState{"activation_pending", "ALREADY_APPLIED",
                                                                  "COMMITTED", "PENDING", std::nullopt}));
  EXPECT_EQ(activation->record.phase_revision, 5);

  // Not converged: contained, the activation outcome unknown, the slot still held.
  auto contained = recovery.resolve(db_, *activation, ActivationConvergence::NotConverged, 1600);
  ASSERT_TRUE(contained) << contained.error();
  EXPECT_EQ(contained->record.state, (FormalSwitchOperationState{"contained", "ALREADY_APPLIED", "COMMITTED",
                                                                 "UNKNOWN", "CONTAINED_CONTINUATION_BLOCKED"}));
  // A contained operation still counts as unresolved, although its phase is terminal.
  EXPECT_EQ(read_unresolved_operation_summaries(db_)->size(), 1u);
  // Even a successful activation reported later cannot move the operation out of `contained`.
  EXPECT_EQ(recovery.resolve(db_, *contained, ActivationConvergence::Activated, 1700).error(),
            "FORMAL_SWITCH_PHASE_CAS_FAILED:TerminalConflict");
}

TEST_F(CoordinatorTest, AResolvedSwitchRecordsHowItWasActivated) {
  const auto& recovery = formal_switch_engine().recovery();
  auto pending = at_db_pending();
  auto done = recovery.complete_db(db_, pending, *recovery.continue_db_only(db_, pending, applier_, "t"), 1400);
  ASSERT_TRUE(done);
  auto activation = recovery.begin_activation(db_, *done, 1500);
  ASSERT_TRUE(activation);
  // The convergence result is recorded as it is: AlreadyActive becomes ALREADY_ACTIVE and is not
  // folded into a plain activation.
  auto resolved = recovery.resolve(db_, *activation, ActivationConvergence::AlreadyActive, 1600);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->record.state,
            (FormalSwitchOperationState{"resolved", "APPLIED", "COMMITTED", "ALREADY_ACTIVE", "RESOLVED"}));
  EXPECT_EQ(resolved->record.resolved_at_epoch_ms, 1600);
  // In contrast to a contained switch, a resolved one leaves the list of unresolved operations.
  EXPECT_TRUE(read_unresolved_operation_summaries(db_)->empty());
}

// ---- Settlement on a real file ----

class SettlementTest : public ::testing::Test {
 protected:
  // Replaces the sample's placeholder hashes with values taken from a real file, so that the
  // settlement's checks can succeed. Binary mode keeps the newline a single byte on every
  // platform.
  void SetUp() override {
    path_ = dir_.path() / "old.md";
    std::ofstream(path_, std::ios::binary) << "old text\n";
    const auto read = files::read_explicit_manuscript_file({path_.string(), path_.string(), "old.md", std::nullopt,
                                                            std::nullopt});
    ASSERT_TRUE(read.ok());
    envelope_ = hand::sample_envelope();
    envelope_.old_current_expected_physical_revision = *read.revision;
    auto& plan = envelope_.settlement_plan;
    // The region runs from byte 0 to the file size, here 9 bytes for "old text\n". It covers the
    // whole file, so the region hash equals the file hash, and the hash after the switch is that
    // of the replacement bytes alone.
    plan.byte_end = read.content->size();
    plan.expected_whole_file_hash = digest::sha256(*read.content);
    plan.expected_controlled_region_preimage_hash = plan.expected_whole_file_hash;
    plan.replacement_bytes = hand::raw("post text\n");
    plan.expected_whole_file_post_hash = digest::sha256("post text\n");
    // The reference id must equal the envelope's `old_current_file_ref_identity`, or the
    // settlement refuses the file.
    old_ = {"fr-old", path_.string(), path_.string(), "old.md", "external", std::nullopt};
  }
  std::string content() {
    return test::file_contents(path_);
  }

  test::TempDir dir_;
  std::filesystem::path path_;
  FormalSwitchImmutableEnvelopeV1 envelope_;
  ResolvedOldCurrentFileV1 old_;
};

// The second call gets the same envelope although the file no longer has the expected old content.
// It must recognise the result and not report a conflict, which is what makes a settlement
// repeatable.
TEST_F(SettlementTest, RewritesTheOldFileOnceAndRecognisesItsOwnWork) {
  EXPECT_EQ(*execute_settlement_atomic(envelope_, old_), SettlementAtomicOutcome::Applied);
  EXPECT_EQ(content(), "post text\n");
  EXPECT_EQ(*execute_settlement_atomic(envelope_, old_), SettlementAtomicOutcome::AlreadyApplied);
  EXPECT_EQ(content(), "post text\n");
}

// The new text matches neither the old content nor the replacement, so it is nobody's expected
// state and must not be overwritten.
TEST_F(SettlementTest, AnEditedFileIsAConflictAndStaysAsItIs) {
  std::ofstream(path_, std::ios::binary) << "edited meanwhile\n";
  EXPECT_EQ(*execute_settlement_atomic(envelope_, old_), SettlementAtomicOutcome::Conflict);
  EXPECT_EQ(content(), "edited meanwhile\n");
}

TEST_F(SettlementTest, NeverWritesTheTargetOrAnotherFile) {
  auto same_ids = envelope_;
  // Old and target are now the same file, so rewriting the old one would also write the target.
  same_ids.target_file_ref_identity = "fr-old";
  EXPECT_EQ(execute_settlement_atomic(same_ids, old_).error(), "FORMAL_SWITCH_SETTLEMENT_MUTATION_IDENTITY_REJECTED");
  auto other = old_;
  // The envelope is unchanged here, but the resolved file is not the old one it names.
  other.file_ref_id = "fr-target";
  EXPECT_EQ(execute_settlement_atomic(envelope_, other).error(), "FORMAL_SWITCH_SETTLEMENT_MUTATION_IDENTITY_REJECTED");
  EXPECT_EQ(content(), "old text\n");
}

// ---- Activation convergence ----

namespace {

// A runtime that reports what the test scripts, counting the calls.
class ScriptedRuntimePort final : public CanonicalRuntimeReacquisitionPortV1 {
 public:
  // The defaults match `expected_activation("act-1")` in identity and target file, and the target
  // starts out inactive. A script changes just what its case is about.
  RuntimeActivationSnapshotV1 reported{{"handle", 1, "editor", "act-1", "fr-target"}, false};
  bool activation_works = false;    // activate makes the target active
  bool active_after_failure = false;  // a failed activate is followed by an active read
  // Called before `mutex_` is taken, so a test can block inside an activation without blocking
  // reads of the state.
  std::function<void()> inside_activate;
  // Atomic because a test polls it from its own thread while a convergence is running on another.
  std::atomic<int> activate_calls{0};

  Result<RuntimeActivationSnapshotV1> fresh_reacquire(const CanonicalFormalSwitchFinalizationResultV1&) override {
    return snapshot();
  }
  Result<RuntimeActivationSnapshotV1> read_actual_state(const RuntimeActivationSnapshotV1&) override {
    return snapshot();
  }
  // Success marks the target active, so the next read shows it. With `active_after_failure` the
  // call still returns an error but the state becomes active, as if the activation had worked and
  // its answer had not.
  Result<void> activate_idempotently(const RuntimeActivationSnapshotV1&,
                                     const CanonicalFormalSwitchFinalizationResultV1&) override {
    ++activate_calls;
    if (inside_activate) inside_activate();
    std::lock_guard lock(mutex_);
    if (activation_works) {
      reported.exact_active = true;
      return {};
    }
    if (active_after_failure) reported.exact_active = true;
    return fail("NOT_ACTIVE");
  }

 private:
  // Returns a copy made under the lock, so a caller never holds a reference to state that an
  // activation may change.
  RuntimeActivationSnapshotV1 snapshot() {
    std::lock_guard lock(mutex_);
    return reported;
  }
  std::mutex mutex_;
};

CanonicalFormalSwitchFinalizationResultV1 expected_activation(const std::string& identity) {
  return {"op-1", "experiment", "e1", "primary", "fr-target", identity, "finalization", {}};
}

}  // namespace

// The call count separates the two kinds of failure: a mismatched or blank mount is turned down
// without an activation (0 calls), whereas a matching but inactive one is tried once.
TEST(LocalActivation, ConvergesOnlyAnExactlyActiveTargetOfTheExpectedIdentity) {
  using enum ActivationConvergence;
  struct Case {
    const char* what;
    std::function<void(ScriptedRuntimePort&)> script;
    ActivationConvergence expected;
    int activate_calls;
  };
  const std::vector<Case> cases = {
      {"already active", [](auto& p) { p.reported.exact_active = true; }, AlreadyActive, 0},
      {"activated now", [](auto& p) { p.activation_works = true; }, Activated, 1},
      {"activation fails but the target turns out active", [](auto& p) { p.active_after_failure = true; },
       AlreadyActive, 1},
      {"never active", [](auto&) {}, NotConverged, 1},
      {"a blank runtime handle",
       [](auto& p) {
         p.reported.exact_active = true;
         p.reported.mounted.actual_runtime_handle = "  ";
       },
       NotConverged, 0},
      {"a blank consumer", [](auto& p) { p.reported.mounted.runtime_consumer_id = "\t"; }, NotConverged, 0},
      {"another logical identity",
       [](auto& p) {
         p.reported.exact_active = true;
         p.reported.mounted.logical_identity = "act-2";
       },
       NotConverged, 0},
      {"another file", [](auto& p) { p.reported.mounted.file_ref_id = "fr-old"; }, NotConverged, 0},
  };
  // One coordinator serves all cases while the port is new for each. They share the identity
  // `act-1`, so a single identity is counted at the end.
  CanonicalLocalActivationCoordinatorV1 coordinator;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRuntimePort port;
    c.script(port);
    EXPECT_EQ(coordinator.converge(expected_activation("act-1"), port), c.expected);
    EXPECT_EQ(port.activate_calls, c.activate_calls);
  }
  EXPECT_EQ(coordinator.identity_count(), 1u);
}

TEST(LocalActivation, ConvergencesOfOneIdentityRunOneAfterTheOther) {
  CanonicalLocalActivationCoordinatorV1 coordinator;
  ScriptedRuntimePort port;
  port.activation_works = true;
  std::mutex m;
  std::condition_variable cv;
  bool second_started = false;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  // Holds the first activation open until the second thread has started, so the two convergences
  // overlap in time.
  port.inside_activate = [&] {
    // Keeps the highest number of simultaneous activations. The first entry raises `inside` to 1;
    // a second one before the decrement would make it 2 and fail the check at the end.
    most_inside = std::max(most_inside.load(), ++inside);
    std::unique_lock lock(m);
    // The predicate is checked before waiting, so a notification sent earlier is not missed.
    cv.wait(lock, [&] { return second_started; });
    --inside;
  };
  // Written by the second thread without a lock and read after the join, which orders the two
  // accesses.
  ActivationConvergence second = ActivationConvergence::NotConverged;
  std::thread first_thread([&] { EXPECT_EQ(coordinator.converge(expected_activation("act-1"), port),
                                           ActivationConvergence::Activated); });
  while (port.activate_calls == 0) std::this_thread::yield();
  // The flag is raised just before `converge`, so the second thread may reach the coordinator
  // before or after the first one finishes. Both orders must end in AlreadyActive without another
  // activation.
  std::thread second_thread([&] {
    {
      std::lock_guard lock(m);
      second_started = true;
    }
    cv.notify_all();
    second = coordinator.converge(expected_activation("act-1"), port);
  });
  first_thread.join();
  second_thread.join();
  // The second waited for the first and found the target active.
  EXPECT_EQ(second, ActivationConvergence::AlreadyActive);
  EXPECT_EQ(port.activate_calls, 1);
  EXPECT_EQ(most_inside, 1);
}

TEST(LocalActivation, AnIdentityWhoseLockBrokeNeverConvergesAgain) {
  CanonicalLocalActivationCoordinatorV1 coordinator;
  // Armed before the first convergence, so the failure strikes while the lock of `act-1` is held.
  fault::arm(std::string(kFaultActivationLocked), fault::Action::Fail);
  ScriptedRuntimePort port;
  // The target is active from the start, so the fault is the one thing that can keep this identity
  // from converging.
  port.reported.exact_active = true;
  EXPECT_EQ(coordinator.converge(expected_activation("act-1"), port), ActivationConvergence::NotConverged);
  fault::disarm_all();
  // The fault is gone and the target still reports active, yet the answer does not change: the
  // coordinator remembers the broken identity.
  EXPECT_EQ(coordinator.converge(expected_activation("act-1"), port), ActivationConvergence::NotConverged);
  // Other identities are not affected.
  port.reported.mounted.logical_identity = "act-2";
  EXPECT_EQ(coordinator.converge(expected_activation("act-2"), port), ActivationConvergence::AlreadyActive);
  // The broken identity is kept and counted beside the working one; dropping it would let a later
  // call start afresh.
  EXPECT_EQ(coordinator.identity_count(), 2u);
}
