// Every writing command stopped at each step of the store's frame: ended there (a
// killed process), the next process finds its rows exactly as before the call or as
// after it, a closing move never shifts one row without the other, and the same call
// drives the operation on or answers as a replay. A COMMIT that really fails is
// answered as a lost response, with the rows unchanged and the repeat succeeding.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "common/fault_point.hpp"
#include "custody_fixture.hpp"
#include "template_database.hpp"
#include "test_support.hpp"

namespace tarvend::test::save_as_custody_flow {
namespace {

namespace fs = std::filesystem;
namespace sqlite = ::tarvend::store::sqlite;
using Failure = std::optional<sc::CustodyFailure>;
using Call = std::function<Failure(const sa::JournalEnv&)>;

// Drops the value and keeps only the failure, so commands with different result types fit one Call
// type. An empty result means the command succeeded.
template <class T>
Failure failure_of(const sc::Outcome<T>& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error();
}

// One bit per row, so that the rows a command writes and the rows found changed can be compared as
// plain numbers: finalize, for example, is 1 | 4 = 5.
enum Rows : unsigned { kJournal = 1, kCustody = 2, kFinalization = 4 };

// Declared early because a Scenario's preparation takes a Stops, while Stops in turn hands out
// Scenarios.
class Stops;

// One command and what a stop may do to it. The test derives its list of stops from the statement
// count and the transaction flag, so both have to match what the command really runs.
struct Scenario {
  const char* name;
  unsigned writes_rows;  // the rows the command writes
  int statements;        // its write statements
  bool transaction;      // BEGIN IMMEDIATE ... COMMIT, or one autocommit UPDATE
  const char* lost;      // the reply of a failed COMMIT
  std::function<Call(Stops&)> prepare;  // brings an operation "op" to the call and returns it
};

// Each command a test of its own, for entries that run side by side: the parameter is
// its place among the scenarios.
class Stops : public CustodyFlow, public ::testing::WithParamInterface<std::size_t> {
 protected:
  // The state of "op" in all three tables. A row that does not exist yet is an empty optional and
  // differs from one that does, so creating a row, as the plan command does with the custody row,
  // counts as a change.
  struct Snapshot {
    sa::SaveAsOperationRecord journal;
    std::optional<sc::CandidateCustodyRecord> custody;
    std::optional<sc::SaveAsFinalizationRecord> finalization;
    bool operator==(const Snapshot&) const = default;
  };
  // Each readback can fail, or succeed and find no row. Only the failure breaks the expectation; a
  // missing row is a normal state early in an operation.
  Snapshot snapshot() {
    auto c = sc::readback_save_as_candidate_custody(env(), "op");
    auto f = sc::readback_save_as_finalization(env(), "op");
    EXPECT_TRUE(c && f);
    return Snapshot{row("op"), c ? *c : std::nullopt, f ? *f : std::nullopt};
  }
  // A fresh database with nothing but "op" as the scenario leaves it.
  Call fresh(const Scenario& s) {
    // Disarming comes first, so that no fault left armed can stop the preparation.
    fault::disarm_all();
    // The template overwrites the whole database, and the target files are removed with it, so
    // that no file from an earlier operation meets a journal that does not know it.
    fs::copy_file(template_database(), db_path_, fs::copy_options::overwrite_existing);
    for (const auto& entry : fs::directory_iterator(folder_)) fs::remove(entry.path());
    return s.prepare(*this);
  }
  // Which of the three rows differ.
  static unsigned moved(const Snapshot& a, const Snapshot& b) {
    // A row counts as moved when any field differs, so a change of revision or time alone is
    // enough to show it.
    return (a.journal != b.journal ? kJournal : 0u) | (a.custody != b.custody ? kCustody : 0u) |
           (a.finalization != b.finalization ? kFinalization : 0u);
  }
  static std::vector<Scenario> scenarios();

 public:
  // The scenario list itself is protected, and the suite is instantiated outside the class, so the
  // count and the names are offered publicly.
  static std::size_t scenario_count() { return scenarios().size(); }
  static std::string scenario_name(std::size_t index) { return scenarios().at(index).name; }
};

// The preparations use the fixture's helpers to bring "op" to the point just before the command,
// then build the input from the rows they got back. That work runs when prepare is called, so
// building the list just to count or name its entries touches no database.
std::vector<Scenario> Stops::scenarios() {
  // Operation and input are captured by value, so the returned call sends the identical input each
  // time, in the child that is stopped and again in the parent. The environment is passed per
  // call, which lets one test vary it.
  auto replay_safe = [](auto operation, auto input) -> Call {
    return [=](const sa::JournalEnv& e) { return failure_of(operation(e, input)); };
  };
  // For commands that also take the calling process's generation. They run as the successor, the
  // process that takes over from the producer.
  auto as_successor = [](auto operation, auto input) -> Call {
    return [=](const sa::JournalEnv& e) { return failure_of(operation(e, kSuccessor, input)); };
  };
  return {
      {"plan", kCustody, 1, true, "SAVE_AS_CUSTODY_RESPONSE_LOSS",
       [=](Stops& t) {
         const auto op = t.r3("op");
         return replay_safe(&sc::plan_save_as_candidate_custody,
                            sc::PlanCandidateCustodyInput{"op", op.revision, *op.target_file_ref_id, "consumer-1"});
       }},
      {"activation", kCustody, 1, false, "",
       [=](Stops& t) {
         // The activation is a single UPDATE without a transaction, so it has no COMMIT reply to
         // lose and its lost text stays empty.
         const auto p = t.planned("op");
         return replay_safe(&sc::record_save_as_candidate_activation,
                            sc::RecordCandidateActivationInput{"op", p.revision, p.receipt_id, "handle-1", 1});
       }},
      {"recovery activation", kCustody, 1, true, "SAVE_AS_CUSTODY_RESPONSE_LOSS",
       [=](Stops& t) {
         const auto a = t.activated("op");
         // The input first repeats the activation as stored, with the old handle, consumer and
         // generation, and then names the new ones: handle-2, consumer-2 and generation 2.
         return replay_safe(&sc::record_save_as_candidate_recovery_activation,
                            sc::RecordCandidateRecoveryActivationInput{
                                "op", a.receipt_id, a.revision, a.owner_type, a.owner_id, a.channel,
                                a.candidate_file_ref_id, a.runtime_handle, a.runtime_consumer_id, a.runtime_generation,
                                "handle-2", "consumer-2", 2});
       }},
      {"transfer", kCustody, 1, false, "",
       [=](Stops& t) {
         const auto a = t.activated("op");
         return replay_safe(&sc::transfer_save_as_candidate_custody,
                            sc::TransferCandidateCustodyInput{"op", a.revision, a.receipt_id, "outputs_adapter"});
       }},
      {"clean-up result", kCustody, 1, false, "",
       [=](Stops& t) {
         const auto p = t.planned("op");
         // The candidate was planned and never activated, so there is no handle to give and the
         // result is recorded as not_activated.
         return replay_safe(&sc::record_save_as_candidate_cleanup,
                            sc::RecordCandidateCleanupInput{"op", p.revision, p.receipt_id, std::nullopt, "automatic",
                                                            "not_activated", std::nullopt});
       }},
      {"presentation", kFinalization, 1, true, "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN",
       [=](Stops& t) {
         // This must run before presentation_of, which reads the journal and custody rows it
         // leaves behind.
         t.at_p4("op");
         return replay_safe(&sc::record_save_as_presentation_completed, t.presentation_of("op"));
       }},
      {"request", kFinalization, 1, true, "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN",
       [=](Stops& t) {
         return replay_safe(&sc::issue_save_as_finalization_request, t.request_of(t.presented("op")));
       }},
      {"claim", kFinalization, 1, true, "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN",
       [=](Stops& t) {
         const auto r = t.requested("op");
         return as_successor(&sc::claim_save_as_finalization,
                             sc::ClaimFinalizationInput{"op", r.revision, *r.finalization_request_id, 1});
       }},
      {"decision", kFinalization, 1, true, "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN",
       [=](Stops& t) {
         const auto c = t.claimed("op");
         return replay_safe(&sc::record_save_as_lifecycle_decision,
                            sc::RecordLifecycleDecisionInput{c.revision, *c.claim_token, t.receipt_for(c, "prepared")});
       }},
      {"revocation", kFinalization, 1, true, "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN",
       [=](Stops& t) {
         // A revocation follows a prepared decision and needs an id of its own, hence "revoke-op"
         // next to the "decision-op" already recorded.
         const auto p = t.decide(t.claimed("op"), "prepared");
         return replay_safe(&sc::record_save_as_revoked_decision,
                            sc::RecordLifecycleDecisionInput{p.revision, *p.claim_token,
                                                             t.receipt_for(p, "revoked", "revoke-op")});
       }},
      {"finalize", kJournal | kFinalization, 2, true, "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN",
       [=](Stops& t) {
         // Finalizing closes the journal row and the finalization row together, which makes it one
         // of the commands where a stop between two statements could split them.
         const auto i = t.installed("op");
         return replay_safe(&sc::finalize_save_as_operation,
                            sc::FinalizeOperationInput{"op", i.revision, *i.claim_token, *i.lifecycle_decision_id,
                                                       *i.provisional_install_id});
       }},
      {"compensate", kJournal | kFinalization, 2, true, "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN",
       [=](Stops& t) {
         const auto r = t.decide(t.claimed("op"), "rejected");
         // The custody has to be through before the compensation: it passes from the adapter to
         // durable clean-up, and the clean-up is recorded as closed. The command under test then
         // writes only the other two rows, so custody is not among its bits.
         const auto cleaning = t.transfer(t.transfer(t.custody("op"), "outputs_adapter"), "durable_cleanup");
         must(sc::record_save_as_candidate_cleanup(
             t.env(), sc::RecordCandidateCleanupInput{"op", cleaning.revision, cleaning.receipt_id, std::nullopt,
                                                      "automatic", "closed", std::nullopt}));
         return replay_safe(&sc::complete_save_as_finalization_compensation,
                            sc::CompleteCompensationInput{"op", r.revision, *r.claim_token});
       }},
      {"block", kJournal | kFinalization, 2, true, "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN",
       [=](Stops& t) {
         const auto c = t.claimed("op");
         return replay_safe(&sc::block_save_as_finalization, sc::CompleteCompensationInput{"op", c.revision,
                                                                                          *c.claim_token});
       }},
      {"interrupted containment", kJournal | kCustody, 2, true, "SAVE_AS_INTERRUPTED_CONTAINMENT_RESPONSE_UNKNOWN",
       [=](Stops& t) {
         const auto f = t.presented("op");
         // The input carries the revisions of all three rows, although only the journal and
         // custody rows are written.
         return as_successor(&sc::contain_interrupted_save_as_finalization,
                             sc::ContainInterruptedSaveAsInput{"op", t.row("op").revision, f.revision,
                                                               t.custody("op").revision, f.receipt_id});
       }},
      {"reconciliation", kJournal, 1, true, "SAVE_AS_INTERRUPTED_RECONCILIATION_RESPONSE_UNKNOWN",
       [=](Stops& t) {
         const auto f = t.presented("op");
         must(sc::contain_interrupted_save_as_finalization(
             t.env(), kSuccessor,
             sc::ContainInterruptedSaveAsInput{"op", t.row("op").revision, f.revision, t.custody("op").revision,
                                               f.receipt_id}));
         // The containment just made has moved the journal and custody rows, so both revisions are
         // read again. The finalization row was not written by it, so the revision in f still
         // holds.
         const auto op = t.row("op");
         return replay_safe(&sc::reconcile_interrupted_save_as_preserving_target,
                            sc::ReconcileInterruptedSaveAsInput{
                                "op", op.revision, f.revision, t.custody("op").revision, f.receipt_id, op.owner_type,
                                op.owner_id, op.channel, *op.source_file_ref_id, *op.target_file_ref_id,
                                op.target_path_identity_key});
       }},
      {"window-P containment", kJournal | kCustody, 2, true, "SAVE_AS_WINDOW_P_CONTAINMENT_RESPONSE_UNKNOWN",
       [=](Stops& t) {
         // The operation stops at P4 with no presentation recorded, so the input names no
         // finalization row. It identifies the candidate by its runtime binding instead, taken
         // from the custody record.
         const auto c = t.at_p4("op");
         const auto op = t.row("op");
         return as_successor(&sc::contain_pre_presentation_missing_binding_save_as,
                             sc::ContainPrePresentationMissingBindingInput{
                                 "op", op.revision, c.revision, c.receipt_id, op.owner_type, op.owner_id, op.channel,
                                 op.source_file_ref_id, op.source_path_identity_key, *op.target_file_ref_id,
                                 op.target_path_identity_key, op.producer_process_generation, *c.runtime_handle,
                                 c.runtime_consumer_id, *c.runtime_generation});
       }},
  };
}

// One preparation per command: the file it leaves is put back before each stop.
TEST_P(Stops, EndedAtAnyStepOrLosingItsCommitAWriteLeavesRowsBeforeOrAfterAndTheCallDrivesThemOn) {
  const fs::path prepared = db_path_.string() + ".prepared";
  const Scenario s = scenarios().at(GetParam());
  // Prepared once, because the call holds receipt ids, tokens and revisions that fit only this
  // database. Running the preparation again could produce different ones, so the file is copied
  // back instead.
  const Call call = fresh(s);
  fs::copy_file(db_path_, prepared, fs::copy_options::overwrite_existing);
  auto restore = [&] {
    fs::copy_file(prepared, db_path_, fs::copy_options::overwrite_existing);
  };

  // A transaction with two writes gives five stops: begin, the first write, the second write,
  // commit and after commit. A single autocommit UPDATE gives just one, at its write.
  std::vector<std::pair<const char*, std::uint64_t>> points;
  if (s.transaction) points.emplace_back(sqlite::kFaultBegin, 1);
  for (int n = 1; n <= s.statements; ++n) points.emplace_back(sqlite::kFaultWrite, n);
  if (s.transaction) {
    points.emplace_back(sqlite::kFaultCommit, 1);
    points.emplace_back(sqlite::kFaultAfterCommit, 1);
  }
  for (const auto& [point, nth] : points) {
    SCOPED_TRACE(std::string(s.name) + " ended at " + point + "@" + std::to_string(nth));
    restore();
    const auto before = snapshot();
    const auto e = env();
    // The child does the interrupted call and the parent plays the next process. The fault is
    // armed only in the child, so the parent's repeat runs freely.
    const pid_t pid = fork();
    if (pid == 0) {
      fault::arm(point, fault::Action::Exit, nth);
      (void)call(e);
      // Reached only if the armed point was never hit, for instance when a scenario claims more
      // statements than its command runs. Leaving with _exit also keeps the child from running the
      // rest of the test.
      _exit(3);
    }
    int status = 0;
    (void)test::reap_within(pid, "the child process", &status);
    // Accepts only an end at the fault point itself. Another status or a signal would mean that
    // the rows below say nothing about this stop.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == fault::kDefaultExitStatus) << status;

    const auto found = snapshot();
    // Only a stop after the COMMIT may show the new rows. The names are compared as text, since
    // equal literals need not share an address.
    const bool landed = std::string(point) == sqlite::kFaultAfterCommit;
    // All the rows the command writes moved, or none did.
    EXPECT_EQ(moved(before, found), landed ? s.writes_rows : 0u);
    // The same call in the next process finishes the move or answers from it.
    const auto repeat = call(env());
    // The value is the failure, so false here means that the repeat succeeded.
    EXPECT_FALSE(repeat) << repeat->text;
    const auto after = snapshot();
    // If the write had landed, the repeat is a replay and must not change a single field, not even
    // a revision or a time. If it had not, the repeat does the whole move, and exactly the listed
    // rows change.
    if (landed) {
      EXPECT_EQ(after, found);
    } else {
      EXPECT_EQ(moved(before, after), s.writes_rows);
    }
  }

  if (!s.transaction) return;
  SCOPED_TRACE(std::string(s.name) + " losing its COMMIT");
  restore();
  const auto before = snapshot();
  // A reader holds the file, so the COMMIT cannot take its lock.
  auto reader = open();
  // BEGIN alone takes no lock in SQLite; the SELECT takes the shared lock, and the open
  // transaction keeps it. The writer can still begin and write beside it, and fails only at the
  // COMMIT.
  ASSERT_TRUE(reader.exec("BEGIN; SELECT count(*) FROM manuscript_save_as_operations;"));
  const auto lost = call(env(20));
  // The reader has to let go before the checks, because the repeat below needs to commit.
  ASSERT_TRUE(reader.exec("COMMIT;"));
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->text, s.lost);
  // The rows did not change, but the caller cannot know that from a failed COMMIT. The answer
  // therefore says that the outcome is unknown and leaves it to the repeat to settle.
  EXPECT_TRUE(lost->commit_outcome_unknown);
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(call(env()));
  EXPECT_EQ(moved(before, snapshot()), s.writes_rows);
}

// One test per index, with the end of the range excluded, so a scenario added to the list gets its
// own test without a change here.
INSTANTIATE_TEST_SUITE_P(, Stops, ::testing::Range<std::size_t>(0, Stops::scenario_count()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           // GoogleTest accepts only letters, digits and underscores in test
                           // names, while the scenario names contain spaces and hyphens, so they
                           // go through test_name_of first.
                           return test::test_name_of(Stops::scenario_name(info.param));
                         });

}  // namespace
}  // namespace tarvend::test::save_as_custody_flow
