/*
 * Builds a save-as operation up to a chosen point by running the real store commands in order. The
 * main helpers form a chain in which each calls the one before and adds a step: D2 commit, plan,
 * activation, P4, presentation, request, claim and decision. Each command takes its revision and
 * ids from the record the step before returned, so a record must be used before its row moves on.
 * Ids are derived from the operation's id, so the same call builds the same input again. The
 * set-up moves the database and the targets to a memory file system where there is one.
 */
#include "custody_fixture.hpp"

#include <stdlib.h>

#include "save_as/d2_commit.hpp"

namespace tarvend::test::save_as_custody_flow {

// The base set-up comes first, since it provides the database that is copied here. If /dev/shm is
// missing or no folder can be made in it, the early returns leave the base's paths in use and
// memory_dir_ empty, and the tests run the same from there.
void CustodyFlow::SetUp() {
  JournalTest::SetUp();
  std::error_code ec;
  if (!std::filesystem::is_directory("/dev/shm", ec)) return;
  std::string pattern = "/dev/shm/tarvend-custody-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs the string's own buffer, and
  // pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) return;
  memory_dir_ = pattern;
  const auto db = memory_dir_ / "journal.sqlite3";
  // The copy has to be made while db_path_ still points at the original; the path is switched only
  // after that.
  std::filesystem::copy_file(db_path_, db);
  db_path_ = db;
  folder_ = memory_dir_ / "targets";
  std::filesystem::create_directories(folder_);
}

// An empty memory_dir_ means the set-up stayed with the base's paths and there is nothing more to
// remove. The error code keeps a failed removal from throwing and so from failing a test that has
// passed.
void CustodyFlow::TearDown() {
  JournalTest::TearDown();
  std::error_code ec;
  if (!memory_dir_.empty()) std::filesystem::remove_all(memory_dir_, ec);
}

// Commits D2 as the producer on a confirmed D1 and moves on to the activation stage. The commit
// returns the operation as it then stands, and the move starts from that record, because the
// revision in confirmed is out of date by then.
sa::SaveAsOperationRecord CustodyFlow::r3(const std::string& id) {
  const auto confirmed = d1_confirmed(id);
  auto d2 = sa::atomic_commit_save_as_d2(env(), kProducer,
                                         sa::SaveAsD2AtomicCommitInput{id, sa::expectation_from_record(confirmed)});
  EXPECT_TRUE(d2) << (d2 ? "" : d2.error().code);
  return move(d2->operation, sa::EnterR3ActivationPending{});
}

// The plan is tied to the journal row's current revision and to the target file reference that the
// row holds after the D2 commit.
sc::CandidateCustodyRecord CustodyFlow::planned(const std::string& id) {
  const auto row = r3(id);
  return must(sc::plan_save_as_candidate_custody(
                  env(), sc::PlanCandidateCustodyInput{id, row.revision, *row.target_file_ref_id, "consumer-1"}),
              "plan");
}

// Binds the planned candidate to handle-1 with runtime generation 1. A later recovery activation
// has to name these values and bring a higher generation, as the crash scenarios do with 2.
sc::CandidateCustodyRecord CustodyFlow::activated(const std::string& id) {
  const auto p = planned(id);
  return must(sc::record_save_as_candidate_activation(
                  env(), sc::RecordCandidateActivationInput{id, p.revision, p.receipt_id, "handle-1", 1}),
              "activation");
}

// Returns the custody record from before the journal move. It is still current, because that move
// writes the journal row and leaves custody alone.
sc::CandidateCustodyRecord CustodyFlow::at_p4(const std::string& id) {
  const auto a = activated(id);
  move(row(id), sa::EnterP4PresentationPending{});
  return a;
}

// Reads the journal and custody rows as they are now, so the operation has to be at P4 before this
// is called. Permit and outcome ids follow from the id, such as "permit-op" and "outcome-op".
sc::RecordPresentationCompletedInput CustodyFlow::presentation_of(const std::string& id) {
  const auto op = row(id);
  return sc::RecordPresentationCompletedInput{id,
                                              op.revision,
                                              custody(id).receipt_id,
                                              "permit-" + id,
                                              op.operation_generation,
                                              op.producer_process_generation,
                                              "outcome-" + id,
                                              "TERMINAL_SUCCESS",
                                              1};
}

// The move to P4 is a statement of its own, so that it is finished before the input is read from
// the rows.
sc::SaveAsFinalizationRecord CustodyFlow::presented(const std::string& id) {
  at_p4(id);
  return must(sc::record_save_as_presentation_completed(env(), presentation_of(id)), "presentation");
}

// Takes the finalization row that the presentation created and adds fixed owner, mount and lease
// tokens. The request stores them, and the receipts built later copy them back from the row.
sc::IssueFinalizationRequestInput CustodyFlow::request_of(const sc::SaveAsFinalizationRecord& row) {
  return sc::IssueFinalizationRequestInput{row.operation_id, row.revision, row.receipt_id, "owner-instance-1",
                                           "mount-1",        "lease-1",    1,              0};
}

sc::SaveAsFinalizationRecord CustodyFlow::requested(const std::string& id) {
  return must(sc::issue_save_as_finalization_request(env(), request_of(presented(id))), "request");
}

// The generation is that of the claiming process. The request id is read from the row without a
// check, which holds because the row comes straight from a successful request.
sc::SaveAsFinalizationRecord CustodyFlow::claimed(const std::string& id, const std::string& generation) {
  const auto r = requested(id);
  return must(sc::claim_save_as_finalization(env(), generation,
                                             sc::ClaimFinalizationInput{id, r.revision, *r.finalization_request_id, 1}),
              "claim");
}

// Builds the receipt that the lifecycle owner would return, echoing the tokens and generations of
// the row it answers. Empty ids get defaults such as "decision-op" and "install-op". Fields the
// row does not have become empty or 0, so a receipt can also be built from a row that was never
// claimed.
sc::LifecycleDecisionReceipt CustodyFlow::receipt_for(const sc::SaveAsFinalizationRecord& row,
                                                      const std::string& decision, std::string decision_id,
                                                      std::string install_id) {
  if (decision_id.empty()) decision_id = "decision-" + row.operation_id;
  if (install_id.empty()) install_id = "install-" + row.operation_id;
  // The fields are filled by position and many neighbours are strings, so two swapped lines would
  // still compile and give a wrong receipt.
  return sc::LifecycleDecisionReceipt{1,
                                      decision_id,
                                      row.finalization_request_id.value_or(""),
                                      row.acknowledgement_nonce.value_or(""),
                                      row.operation_id,
                                      row.receipt_id,
                                      row.owner_type,
                                      row.owner_id,
                                      row.channel,
                                      row.candidate_file_ref_id,
                                      row.owner_instance_token.value_or(""),
                                      row.mount_token.value_or(""),
                                      row.lease_token.value_or(""),
                                      row.mount_generation.value_or(0),
                                      row.replacement_generation.value_or(0),
                                      install_id,
                                      decision,
                                      "2026-01-01T00:00:00Z"};
}

// Records one decision and returns the new row, which the next decision must be given. Prepared
// and installed share the id "decision-op", while a revocation gets "revoke-op" and goes through a
// command of its own. The install id is the same for all of them.
sc::SaveAsFinalizationRecord CustodyFlow::decide(const sc::SaveAsFinalizationRecord& row,
                                                 const std::string& decision) {
  const sc::RecordLifecycleDecisionInput input{row.revision, row.claim_token.value_or(""),
                                               receipt_for(row, decision, decision == "revoked" ? "revoke-" + row.operation_id : "")};
  if (decision == "revoked") return must(sc::record_save_as_revoked_decision(env(), input), "revoke");
  return must(sc::record_save_as_lifecycle_decision(env(), input), "decision");
}

// Moves custody on by one holder. The record passed in must be the latest, so two steps are
// chained by handing the result of the first to the second.
sc::CandidateCustodyRecord CustodyFlow::transfer(const sc::CandidateCustodyRecord& receipt, const std::string& next) {
  return must(sc::transfer_save_as_candidate_custody(
                  env(), sc::TransferCandidateCustodyInput{receipt.operation_id, receipt.revision, receipt.receipt_id,
                                                           next}),
              "transfer");
}

// Both decisions are recorded before custody passes through the adapter to the lifecycle. The
// finalization row is returned as it was before the transfers and can still be used, since they
// write only the custody row.
sc::SaveAsFinalizationRecord CustodyFlow::installed(const std::string& id) {
  const auto installed_row = decide(decide(claimed(id), "prepared"), "installed");
  transfer(transfer(custody(id), "outputs_adapter"), "outputs_lifecycle");
  return installed_row;
}

// A failed read and a missing row both break the expectation and give a default record, so the
// caller goes on to its next check without touching an empty optional.
sc::CandidateCustodyRecord CustodyFlow::custody(const std::string& id) {
  auto read = sc::readback_save_as_candidate_custody(env(), id);
  EXPECT_TRUE(read && *read) << id;
  return read && *read ? **read : sc::CandidateCustodyRecord{};
}

// Follows the same rule as custody(), so it is meant for the time after a presentation, when the
// row exists.
sc::SaveAsFinalizationRecord CustodyFlow::finalization(const std::string& id) {
  auto read = sc::readback_save_as_finalization(env(), id);
  EXPECT_TRUE(read && *read) << id;
  return read && *read ? **read : sc::SaveAsFinalizationRecord{};
}

}  // namespace tarvend::test::save_as_custody_flow
