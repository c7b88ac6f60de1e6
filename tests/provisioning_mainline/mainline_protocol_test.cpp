// Begin and finish in-process on a database file and real folders: which operation
// begin opens, resumes, chains or refuses; how finish verifies each observed step
// and the exact attempt row each closing path writes.
#include <gtest/gtest.h>

#include "mainline_fixture.hpp"
#include "provisioning_mainline/mainline_custody.hpp"

namespace tarvend::test::mainline {
namespace {

using K = pj::DurableStepKind;

// Wraps an error code so that a whole expected result can be compared in one EXPECT_EQ: a call
// that succeeds, or fails with another code, does not match.
std::unexpected<std::string> refused(const char* text) { return std::unexpected(std::string(text)); }

// Adds to the fixture the readings of the store and the step builder that the tests below share.
// The parameterized closing tests derive from it, so a change here reaches them too.
class Protocol : public MainlineTarget {
 protected:
  // Joins sixteen columns in SELECT order, separated by bars, with a null column spelled NULL. The
  // expected rows of the closing cases are literal strings in this order, so adding or moving a
  // column means editing each of them. An operation without a row gives an empty string, which
  // then shows up as a plain mismatch.
  std::string terminal_row(const std::string& operation) {
    auto r = rows(db,
                  "SELECT phase, operation_status, result_classification, next_action, partial_kind, "
                  "original_cause_code, folder_effect, manuscript_effect, file_ref_effect, binding_effect, "
                  "default_folder_file_ref_id, default_manuscript_file_ref_id, binding_id, "
                  "final_verification_outcome, inspector_version, verifier_version FROM "
                  "manuscript_provisioning_operation_attempts WHERE operation_id='" + operation + "'");
    return r.empty() ? "" : r.front();
  }
  // Counts over the whole table, not per operation, so a claim left by any operation in this
  // database would show.
  std::int64_t claims() { return count(db, "SELECT COUNT(*) FROM manuscript_provisioning_active_claims"); }
  std::int64_t pending_audits() {
    return count(db, "SELECT COUNT(*) FROM manuscript_provisioning_audit_outbox WHERE delivery_status='pending'");
  }
  // A step the page reports with its hash computed over the given identity.
  pm::MainlineObservedStepInput reported(K kind, const std::string& step_scope, const std::string& identity,
                                         std::optional<std::string> record = std::nullopt,
                                         std::optional<std::string> readback = std::nullopt,
                                         const std::string& effect = "created") {
    // The identity that goes into the hash and the readback path are separate arguments. A test
    // can therefore make them disagree, or make them agree on the wrong target, and reach
    // different checks in finish.
    pm::MainlineObservedStepInput s;
    s.step_kind = std::string(pj::as_str(kind));
    s.step_scope = step_scope;
    s.effect_outcome = effect;
    s.resource_record_id = std::move(record);
    s.readback_path = std::move(readback);
    // The record id is read from the step because the parameter has already been moved from. The
    // scope lookup is dereferenced directly, so step_scope has to be the spelling of a real scope;
    // an unknown kind is made by overwriting step_kind afterwards.
    s.observed_identity_hash =
        *pm::step_evidence_hash(scope, kind, *pj::from_str<pj::DurableStepScope>(step_scope), identity,
                                s.resource_record_id);
    return s;
  }
  // Uses EXPECT because the fatal ASSERT macros need a function returning void. A failed begin is
  // recorded as a failure and yields an empty id, so the caller carries on with an id that names
  // no operation.
  std::string begun() {
    auto view = begin(process);
    EXPECT_TRUE(view) << view.error();
    return view ? view->operation_id : "";
  }
};

TEST_F(Protocol, BeginOpensOnceResumesItsOwnAndRefusesOthers) {
  auto first = begin(process);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->resumed);
  EXPECT_EQ(first->operation_id.size(), 69u);
  // The root id is a function of the scope and the resource identity hash alone, which lets the
  // test recompute it. An operation that starts a chain is its own root.
  EXPECT_EQ(first->operation_id, pm::root_operation_id(scope, first->canonical_resource_identity_hash));
  EXPECT_EQ(first->root_operation_id, first->operation_id);
  EXPECT_EQ(first->intent, "create-default");
  EXPECT_EQ(first->steps.size(), 7u);
  // The claim carries the generation of the process that called begin: gen-a for this one, gen-b
  // for the second process started further down.
  EXPECT_EQ(rows(db, "SELECT claim_owner_token FROM manuscript_provisioning_active_claims"),
            std::vector<std::string>{"gen-a"});

  // Taken once the operation is open. Resuming it, each refused begin and the foreign finish are
  // all measured against this one snapshot.
  const auto before = journal::all_rows(db);
  auto again = begin(process);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->resumed);
  EXPECT_EQ(again->operation_id, first->operation_id);

  // Another folder, a foreign or stale lease.
  const auto other = play_process(file, "b");
  // Directory, manuscript path and placement hash are changed together so that the input is
  // consistent in itself. The refusal then comes from the target differing from the claimed one,
  // not from a hash that fails to match its paths.
  auto elsewhere = begin_input();
  elsewhere.expected_directory_path = (root / "reviews" / "other").string();
  elsewhere.expected_manuscript_paths = {{"primary", (root / "reviews" / "other" / "review.md").string()}};
  elsewhere.canonical_placement_identity_hash = pm::hash(elsewhere.expected_directory_path + "|" +
                                                         elsewhere.expected_manuscript_paths[0].path);
  EXPECT_EQ(pm::provisioning_mainline_begin("main", *registry, process.services, elsewhere),
            refused(pm::kIdentityConflict));
  EXPECT_EQ(pm::provisioning_mainline_begin("second", *registry, process.services, begin_input()),
            refused("AUTHORITY_LEASE_NOT_OWNED"));
  // Two fields are wrong at once; getting the lease code back is what proves the order of the
  // checks.
  auto stale = begin_input();
  stale.authority.token = "no-such-token";
  stale.owner_type = "nobody";  // the lease is checked first
  EXPECT_EQ(pm::provisioning_mainline_begin("main", *registry, process.services, stale),
            refused("AUTHORITY_LEASE_STALE"));
  EXPECT_EQ(journal::all_rows(db), before);

  // Finish refuses another process generation, and writes nothing, not even a move.
  EXPECT_EQ(finish(other, finish_input(first->operation_id, true, all_steps())), refused(pm::kActiveClaimConflict));
  EXPECT_EQ(journal::all_rows(db), before);

  // Its begin takes the claim for an ended process's: it closes the operation as
  // interrupted and retryable, and answers a retry of it under its own claim.
  auto taken = begin(other);
  ASSERT_TRUE(taken) << taken.error();
  // The resumed flag is also set when begin continues a chain with a new operation, so it does not
  // mean that the same operation id came back. The intent and the root id tell the two apart.
  EXPECT_TRUE(taken->resumed);
  EXPECT_EQ(taken->intent, "retry");
  EXPECT_EQ(taken->root_operation_id, first->operation_id);
  EXPECT_EQ(rows(db, "SELECT operation_status || ' ' || original_cause_code FROM manuscript_provisioning_operation_attempts "
                     "WHERE operation_id = '" + first->operation_id + "'"),
            std::vector<std::string>{std::string("terminal-failed ") + pm::kInterrupted});
  EXPECT_EQ(rows(db, "SELECT claim_owner_token FROM manuscript_provisioning_active_claims"),
            std::vector<std::string>{"gen-b"});
  // The first process's finish then answers the closed record and moves nothing.
  const auto after = journal::all_rows(db);
  // While the operation was open, a finish from a process without the claim was refused. Now that
  // it is closed, the claim no longer matters and the stored outcome is returned as a success,
  // even though the input says ready and lists every step.
  auto late = finish(process, finish_input(first->operation_id, true, all_steps()));
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(late->operation_status, "terminal-failed");
  EXPECT_EQ(journal::all_rows(db), after);
}

TEST_F(Protocol, FinishTestsTheOperationIdAfterThePlan) {
  auto blank = finish_input("   ", true, {});
  // Nothing has begun yet, so the fixture's finish stops at the missing plan before it looks at
  // the id. Calling finish_operation directly gets past that point and reaches the blank id check.
  EXPECT_EQ(finish(process, blank), refused(pm::kPlanMissing));
  EXPECT_EQ(pm::finish_operation(db, process.services, blank), refused(pm::kOperationIdInvalid));
  const std::string id = begun();
  // Looked up as received: surrounding spaces find nothing.
  EXPECT_EQ(pm::finish_operation(db, process.services, finish_input(" " + id, true, {})), refused(pm::kAttemptMissing));
}

// One closing path: the state before begin, what the page reports, and the row that must result.
// The cases fill it by position, so the field order matters.
struct ClosingCase {
  const char* name;
  bool disk_and_records;
  bool ready;
  bool unknown;
  std::optional<std::string> cause;
  // Which of the seven steps the page reports; a bad hash replaces the step "bad".
  std::vector<int> steps;
  // A position in the steps list above, not in the full seven. With steps {0, 2, 1} and bad 2, the
  // damaged step is the third one reported, which is number 1 of all_steps(). A value of -1
  // damages none.
  int bad = -1;
  std::string row;
  // One where the operation closes asking for recovery, which keeps the target blocked; zero for
  // the other outcomes, so that a later begin can take it.
  std::int64_t claims_left;
};

class ClosingPaths : public Protocol, public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(ClosingPaths, WriteTheirExactTerminalRow) {
  const auto& c = GetParam();
  // The cases that skip this setup also report no steps, since there would be no folder or record
  // to verify them against.
  if (c.disk_and_records) {
    make_on_disk();
    register_all();
  }
  const std::string id = begun();
  const auto every = all_steps();
  std::vector<pm::MainlineObservedStepInput> steps;
  for (int i : c.steps) steps.push_back(every[static_cast<std::size_t>(i)]);
  // Only the hash is replaced. Kind, scope, record and path stay as the fixture built them, so the
  // step can fail on nothing but its evidence.
  if (c.bad >= 0) steps[static_cast<std::size_t>(c.bad)].observed_identity_hash = std::string(64, '0');
  auto input = finish_input(id, c.ready, steps);
  // An unknown effect outranks ready: with all seven steps verified the operation still closes as
  // terminal-recovery-required. A failing step outranks both, as StepFailureAfterAnEffect shows:
  // it sets this flag and still closes as terminal-partial with the identity conflict as its
  // cause.
  input.effect_outcome_unknown = c.unknown;
  // A cause given by the page is stored as it is, such as PAGE_STOPPED. Without one, finish picks
  // the code that fits the path, and a completed operation stores NULL.
  input.cause_code = c.cause;
  auto closed = finish(process, input);
  ASSERT_TRUE(closed) << closed.error();
  // The flag separates the call that closed the operation from a later one that only reads the
  // result, which is checked again below.
  EXPECT_FALSE(closed->resumed);
  EXPECT_EQ(closed->ready, closed->operation_status == "terminal-completed");
  EXPECT_EQ(terminal_row(id), c.row);
  EXPECT_EQ(claims(), c.claims_left);
  // One audit entry is queued per closing, whichever status it ends in.
  EXPECT_EQ(pending_audits(), 1);

  // A second finish changes nothing and answers the stored view.
  const auto before = journal::all_rows(db);
  auto again = finish(process, input);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->resumed);
  EXPECT_EQ(again->operation_status, closed->operation_status);
  EXPECT_EQ(journal::all_rows(db), before);
}

// Positions in all_steps(). The expected rows show that 0 feeds folder_effect, 1 manuscript_effect
// and 2 file_ref_effect: {0, 1} leaves the file ref effect at none, while {0, 2, 1} with the last
// step damaged leaves the manuscript effect at none.
const std::vector<int> kAll{0, 1, 2, 3, 4, 5, 6};

// Folder, manuscript and file ref effects follow the steps that passed before any failure. The
// binding effect does not: it reads updated in each case that registered the records, even in
// StepFailureFirst, where no step passed. That effect alone does not make a closing partial, so
// StepFailureFirst is failed with a NULL partial kind, while one verified step, as in
// StepFailureAfterAnEffect, is enough for partial. The verifier version is filled only for the
// completed row.
INSTANTIATE_TEST_SUITE_P(
    Finish, ClosingPaths,
    ::testing::Values(
        ClosingCase{"Completed", true, true, false, std::nullopt, kAll, -1,
                    "completed|terminal-completed|completed|none|NULL|NULL|created|created|created|updated|fr-folder|"
                    "fr-doc|bind-1|passed|mv12-a3-mainline-v1|mv12-a3-mainline-v1",
                    0},
        ClosingCase{"NotReadyWithoutEffect", false, false, false, std::nullopt, {}, -1,
                    "failed|terminal-failed|retryable|retry|NULL|PROVISIONING_MAINLINE_PARTIAL|none|none|none|none|NULL|"
                    "NULL|NULL|not-run|mv12-a3-mainline-v1|NULL",
                    0},
        ClosingCase{"NotReadyAfterEveryStep", true, false, false, "PAGE_STOPPED", kAll, -1,
                    "partial|terminal-partial|retryable|retry|binding-written-not-verified|PAGE_STOPPED|created|created|"
                    "created|updated|fr-folder|fr-doc|bind-1|not-run|mv12-a3-mainline-v1|NULL",
                    0},
        ClosingCase{"ReadinessNotProven", true, true, false, std::nullopt, {0, 1}, -1,
                    "partial|terminal-partial|retryable|retry|binding-written-not-verified|"
                    "PROVISIONING_MAINLINE_READY_EVIDENCE_INCOMPLETE|created|created|none|updated|NULL|NULL|NULL|"
                    "not-passed|mv12-a3-mainline-v1|NULL",
                    0},
        ClosingCase{"UnknownEffect", true, true, true, std::nullopt, kAll, -1,
                    "partial|terminal-recovery-required|provisioning-recovery-required|recover|"
                    "binding-written-not-verified|PROVISIONING_MAINLINE_EFFECT_OUTCOME_UNKNOWN|created|created|created|"
                    "updated|fr-folder|fr-doc|bind-1|not-verified|mv12-a3-mainline-v1|NULL",
                    1},
        ClosingCase{"UnknownEffectWithoutAnyEffect", false, false, true, "PAGE_LOST", {}, -1,
                    "failed|terminal-recovery-required|provisioning-recovery-required|recover|physical-only|PAGE_LOST|"
                    "none|none|none|none|NULL|NULL|NULL|not-verified|mv12-a3-mainline-v1|NULL",
                    1},
        ClosingCase{"StepFailureAfterAnEffect", true, true, true, std::nullopt, {0, 2, 1}, 2,
                    "partial|terminal-partial|retryable|retry|file-ref-registered|"
                    "PROVISIONING_MAINLINE_OBSERVED_IDENTITY_CONFLICT|created|none|created|updated|fr-folder|fr-doc|"
                    "bind-1|not-passed|mv12-a3-mainline-v1|NULL",
                    0},
        ClosingCase{"StepFailureFirst", true, true, false, std::nullopt, {0, 1}, 0,
                    "failed|terminal-failed|retryable|retry|NULL|PROVISIONING_MAINLINE_OBSERVED_IDENTITY_CONFLICT|none|"
                    "none|none|updated|fr-folder|fr-doc|bind-1|not-passed|mv12-a3-mainline-v1|NULL",
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Protocol, BeginAfterAnEndedOperationChainsOrRefuses) {
  make_on_disk();
  register_all();
  const std::string root_id = begun();
  // Files and records exist, but no step is reported, so the closing counts as failed rather than
  // partial and the target stays retryable.
  auto failed = finish(process, finish_input(root_id, false, {}));
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->operation_status, "terminal-failed");

  // Retry chained with its own id; the same begin again finds it as the leaf.
  auto retry = begin(process);
  ASSERT_TRUE(retry) << retry.error();
  EXPECT_TRUE(retry->resumed);
  EXPECT_EQ(retry->intent, "retry");
  EXPECT_EQ(retry->root_operation_id, root_id);
  // A continuation id is derived from the root, its position in the chain and its intent. Being
  // reproducible, it lets the test name the first retry exactly.
  EXPECT_EQ(retry->operation_id,
            pm::continuation_operation_id(root_id, 1, "retry", retry->canonical_resource_identity_hash));
  // The retry is still open, so begin returns it instead of adding a second link to the chain.
  EXPECT_EQ(begin(process)->operation_id, retry->operation_id);

  // An unknown effect keeps the claim and asks for recovery.
  auto input = finish_input(retry->operation_id, true, all_steps());
  // Ready and the full step list are sent as well, so the flag is the only thing that keeps this
  // retry from completing.
  input.effect_outcome_unknown = true;
  auto unknown = finish(process, input);
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(unknown->operation_status, "terminal-recovery-required");
  const auto before = journal::all_rows(db);
  EXPECT_EQ(begin(process), refused(pm::kRecoveryRequired));
  EXPECT_EQ(journal::all_rows(db), before);
}

TEST_F(Protocol, BeginAnswersACompletedTargetOnlyWhileItsFilesStand) {
  make_on_disk();
  register_all();
  const std::string id = begun();
  ASSERT_TRUE(finish(process, finish_input(id, true, all_steps())));
  auto resumed = begin(process);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_TRUE(resumed->resumed);
  EXPECT_TRUE(resumed->ready);
  // The file goes away after completion, so the store still says completed while the disk
  // disagrees. Both begin and finish look at the disk again before they answer from the stored
  // row.
  fs::remove(manuscript);
  EXPECT_EQ(begin(process), refused(pm::kPhysicalManuscriptMissing));
  EXPECT_EQ(finish(process, finish_input(id, true, {})), refused(pm::kPhysicalManuscriptMissing));
  // The refusals leave the completed row alone, and no retry was chained, since the table still
  // holds a single row.
  EXPECT_EQ(rows(db, "SELECT operation_status FROM manuscript_provisioning_operation_attempts"),
            std::vector<std::string>{"terminal-completed"});
}

TEST_F(Protocol, EachObservedStepIsVerifiedAgainstDiskAndStore) {
  make_on_disk();
  register_all();
  // This reference has the manuscript's own path and differs in how it is registered, so its case
  // shows that a matching path is not enough for a file ref to be accepted.
  add_ref("fr-ext", "primary", "file", "manuscript", "external", manuscript.string());
  const std::string d = dir.string();
  const std::string m = manuscript.string();
  // Built with a real kind first, because the hash needs one, and then given a spelling that does
  // not decode.
  auto unknown_kind = reported(K::EnsureDirectory, "primary", d, std::nullopt, d);
  unknown_kind.step_kind = "ensure-folder";
  struct Case {
    pm::MainlineObservedStepInput step;
    std::string code;
  };
  // Most cases differ from a good step in one respect, so the code names the check that caught it.
  // With d + "/x" the hash disagrees with the readback; with the root folder both agree, but on a
  // folder that is not the target. The last two separate an effect that decodes but is not
  // accepted from one that does not decode at all.
  const std::vector<Case> cases{
      {unknown_kind, "enum-decode-invalid"},
      {reported(K::EnsureDirectory, "primary", ""), pm::kPathInvalid},
      {reported(K::EnsureDirectory, "primary", d, std::nullopt, "\\" + d.substr(1)), pm::kPathInvalid},
      {reported(K::RegisterFolderFileref, "primary", d), pm::kFileRefIdMissing},
      {reported(K::RegisterFolderFileref, "primary", d, "fr-none"), pm::kFileRefMissing},
      {reported(K::EstablishBinding, "primary", ""), pm::kBindingIdMissing},
      {reported(K::EnsureDirectory, "primary", d + "/x", std::nullopt, d), pm::kObservedIdentityConflict},
      {reported(K::EnsureManuscript, "dedicated_notes", m, std::nullopt, m), pm::kManuscriptChannelMissing},
      {reported(K::EnsureDirectory, "primary", root.string(), std::nullopt, root.string()),
       pm::kPhysicalIdentityConflict},
      {reported(K::RegisterManuscriptFileref, "primary", m, "fr-ext"), pm::kFileRefIdentityConflict},
      {reported(K::RegisterFolderFileref, "primary", m, "fr-doc"), pm::kFileRefIdentityConflict},
      {reported(K::EstablishBinding, "primary", "bind-x", "bind-x"), pm::kBindingIdentityConflict},
      {reported(K::EnsureDirectory, "literature-aggregate", d, std::nullopt, d), pm::kStepIdentityConflict},
      {reported(K::EnsureDirectory, "primary", d, std::nullopt, d, "no-effect-proven"), pm::kEffectInvalid},
      {reported(K::EnsureDirectory, "primary", d, std::nullopt, d, "made"), "enum-decode-invalid"},
  };
  // Each pass closes its operation on the first step, which leaves it failed but retryable and
  // releases the claim. The next begun() therefore chains a fresh retry with its own id, and the
  // query by id finds one row.
  for (const auto& c : cases) {
    const std::string id = begun();
    auto closed = finish(process, finish_input(id, true, {c.step}));
    // A step that fails verification is not an error of finish itself: the call succeeds and the
    // reason is stored in the attempt row.
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(rows(db, "SELECT original_cause_code FROM manuscript_provisioning_operation_attempts WHERE "
                       "operation_id='" + id + "'"),
              std::vector<std::string>{c.code})
        << c.step.step_kind << " " << c.step.step_scope;
  }

  // A repeat passes without a write whatever effect it names; other evidence for a
  // converged step is a conflict.
  const std::string id = begun();
  auto repeat = step(K::EnsureDirectory, "reused");
  // Same folder and path as the first step, but the record id is part of the hash, so the evidence
  // differs from what was stored for it.
  auto conflicting = reported(K::EnsureDirectory, "primary", d, "rec-1", d);
  auto closed = finish(process, finish_input(id, true, {step(K::EnsureDirectory), repeat, conflicting}));
  ASSERT_TRUE(closed) << closed.error();
  const std::string row = terminal_row(id);
  // The first step's effect survives the later conflict, which is why the row is partial with the
  // folder created and not failed.
  EXPECT_TRUE(row.starts_with(
      "partial|terminal-partial|retryable|retry|physical-only|PROVISIONING_MAINLINE_STEP_EVIDENCE_CONFLICT|created|"))
      << row;
  // The stored effect is still created although the repeat named reused: the first verified report
  // stands.
  EXPECT_EQ(rows(db, "SELECT effect_outcome || '|' || progress_revision FROM manuscript_provisioning_step_progress "
                     "WHERE operation_id='" + id + "' AND step_kind='ensure-directory'"),
            std::vector<std::string>{"created|4"});
}

}  // namespace
}  // namespace tarvend::test::mainline
