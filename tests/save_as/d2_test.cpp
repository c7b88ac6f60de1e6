// The registration commit, the containment of a lost one with its confirmation,
// dismissal and integrity audit, and every journal writer's COMMIT failing for real.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "common/fault_point.hpp"
#include "common/ids.hpp"
#include "journal_fixture.hpp"
#include "template_database.hpp"
#include "save_as/creation.hpp"
#include "save_as/d2_containment.hpp"
#include "save_as/lists.hpp"
#include "test_support.hpp"

namespace tarvend::test::save_as_journal {
namespace {

using sa::SaveAsFailureCode;
namespace fs = std::filesystem;

// Fixture for registration, containment and confirmation. The three wrappers build their
// expectation from the record the caller passes, not from a fresh read, so a test decides which
// revision a call claims to have seen. The default generations follow the roles: the registration
// runs as kProducer, containment and confirmation as kSuccessor. The counters read the tables
// directly, so a test can tell a replayed answer from a second write.
class D2 : public JournalTest {
 protected:
  // A record kept from before a move makes a stale request; the record returned by the move makes
  // a replay. Tests use both forms, so this helper must not re-read the row itself.
  sa::JournalResult<sa::SaveAsD2AuthorityResult> commit(const sa::SaveAsOperationRecord& seen,
                                                        const std::string& generation = kProducer) {
    return sa::atomic_commit_save_as_d2(env(), generation,
                                        sa::SaveAsD2AtomicCommitInput{seen.operation_id, sa::expectation_from_record(seen)});
  }
  // The action id identifies the request: repeated for the same operation it answers "idempotent".
  // The default id may be shared by different operations, as the conflict cases below do.
  sa::JournalResult<sa::SaveAsD2AuthorityResult> contain(const sa::SaveAsOperationRecord& seen,
                                                         const std::string& action = "contain-1",
                                                         const std::string& generation = kSuccessor) {
    return sa::contain_unknown_save_as_d2(
        env(), generation, sa::SaveAsD2ContainmentInput{seen.operation_id, sa::expectation_from_record(seen), action});
  }
  // The fence token is taken from the record that was seen. A record without one sends an empty
  // token, so the refusal comes from the journal call and not from a failed dereference in this
  // helper.
  sa::JournalResult<sa::SaveAsD2AuthorityResult> confirm(const sa::SaveAsOperationRecord& seen,
                                                         const std::string& action = "confirm-1",
                                                         const std::string& generation = kSuccessor) {
    return sa::confirm_contained_save_as_d2(
        env(), generation,
        sa::SaveAsD2ConfirmInput{seen.operation_id, sa::expectation_from_record(seen),
                                 seen.containment_fence_token.value_or(""), action});
  }
  std::int64_t events(const std::string& id) const {
    return count("SELECT count(*) FROM save_as_reconciliation_audit_events WHERE operation_id = '" + id + "'");
  }
  std::int64_t receipts(const std::string& id) const {
    return count("SELECT count(*) FROM save_as_reconciliation_action_receipts WHERE operation_id = '" + id + "'");
  }
  // `extra` is pasted into the statement as the value of deleted_at, so pass NULL for a live row
  // or a quoted SQL literal for a deleted one. Owner, channel and path identity key are copied
  // from the operation, which makes the new row stand for the same target. The fixed updated_at is
  // what a reuse must later report as its readback revision.
  void add_file_ref(const sa::SaveAsOperationRecord& row, const std::string& id, const std::string& extra) const {
    exec("INSERT INTO file_refs (id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, "
         "location_mode, file_type, path, path_identity_key, title, created_at, updated_at, deleted_at) VALUES ('" +
         id + "', '" + row.owner_type + "', '" + row.owner_id + "', '" + row.channel +
         "', 'file', 'manuscript', 'external', 'markdown', 'p', '" + row.target_path_identity_key +
         "', 't', '2025-05-05T00:00:00.000Z', '2025-05-05T00:00:00.000Z', " + extra + ")");
  }
};

TEST_F(D2, TheFileReferenceAndTheJournalMoveCommitTogetherAndAReplayWritesNothing) {
  const auto confirmed = d1_confirmed("op-1");
  // The first commit finds no file reference for the target, so it inserts one under an id derived
  // from the operation id and answers "created". The journal row then points to that reference,
  // and both its id and its updated_at are copied into the row.
  auto result = commit(confirmed);
  ASSERT_TRUE(result) << result.error().code << " " << result.error().reason;
  EXPECT_EQ(result->state, "created");
  ASSERT_TRUE(result->file_ref);
  const auto& ref = *result->file_ref;
  EXPECT_EQ(ref.id, "save-as-d2-op-1");
  EXPECT_EQ(ref.path, confirmed.target_display_path);
  EXPECT_EQ(ref.title, ref.path);
  EXPECT_EQ(ref.path_identity_key, confirmed.target_path_identity_key);
  EXPECT_EQ(ref.candidate_request_id, "op-1:1");
  EXPECT_EQ(ref.schema_version, 2);
  EXPECT_EQ(ref.source, "system");
  EXPECT_EQ(ref.custom_fields, "[]");
  EXPECT_EQ(ref.created_at, result->operation.updated_at);
  const auto& op = result->operation;
  // The number after @ is the row's revision. A row with D1 confirmed stands at 2 and the
  // registration adds one, which gives 3. The stage, the other states and the revision are
  // compared in one string, so a change to any of them shows here.
  EXPECT_EQ(sa::state_label(op), "d2_confirmed/confirmed/confirmed/resolved@3");
  EXPECT_EQ(op.commit_fence_revision, 3);
  EXPECT_EQ(op.target_file_ref_id, ref.id);
  EXPECT_EQ(op.d2_readback_revision, ref.updated_at);
  // The event id is made of the operation id, the 3 the row now carries and the event type, so the
  // event can be found without first reading an id back. The actor must be the generation that
  // made the call.
  EXPECT_EQ(count("SELECT count(*) FROM save_as_reconciliation_audit_events WHERE event_id = "
                  "'save-as:op-1:3:d2_atomic_commit_confirmed' AND actor_process_generation = '" +
                  std::string(kProducer) + "'"),
            1);

  // The expectation now comes from the row after the move. The answer changes from "created" to
  // "reconciled", while the row, the file reference and the event count of 1 stay as they were,
  // which is how the test knows that nothing was written.
  auto replay = commit(op);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->state, "reconciled");
  EXPECT_EQ(replay->operation, op);
  EXPECT_EQ(replay->file_ref, ref);
  EXPECT_EQ(events("op-1"), 1);

  // The reply as JSON: an unreadable custom_fields text is an empty array.
  exec("UPDATE file_refs SET custom_fields = '{broken' WHERE id = 'save-as-d2-op-1'");
  auto again = commit(op);
  ASSERT_TRUE(again);
  EXPECT_EQ(sa::to_json_value(*again)["fileRef"]["customFields"], nlohmann::ordered_json::array());
}

TEST_F(D2, AnExistingFileReferenceIsReusedOnlyWhenExact) {
  const auto live = d1_confirmed("op-live");
  add_file_ref(live, "existing-live", "NULL");
  // The live reference has the same owner, channel and path identity as the operation, so it is
  // adopted under its own id. The readback revision is the reference's old updated_at, 2025-05-05,
  // and not the time of this call.
  auto reused = commit(live);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->state, "reused");
  EXPECT_EQ(reused->operation.target_file_ref_id, "existing-live");
  EXPECT_EQ(reused->operation.d2_readback_revision, "2025-05-05T00:00:00.000Z");

  const auto deleted = d1_confirmed("op-deleted");
  add_file_ref(deleted, "existing-deleted", "'2025-06-01T00:00:00.000Z'");
  // This reference differs from the reused one by its non-null deleted_at, and that is enough to
  // refuse it. The unchanged journal row and the absent derived id show that the refusal leaves
  // neither half of the registration behind.
  auto refused = commit(deleted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "D2_UNKNOWN_FILE_REF_CONFLICT");
  EXPECT_EQ(refused.error().reason, "target FileRef identity exists with a non-exact contract");
  EXPECT_EQ(refused.error().actual_state, "existing-deleted");
  EXPECT_EQ(row("op-deleted"), deleted);
  EXPECT_EQ(count("SELECT count(*) FROM file_refs WHERE id = 'save-as-d2-op-deleted'"), 0);
}

TEST_F(D2, OnlyTheProducerCommitsAnExactProofAndAContainedProducerIsFencedFirst) {
  const auto confirmed = d1_confirmed("op-p");
  // The record and its expectation are current here; the calling generation alone is wrong. The
  // error names the generation that owns the row as expected and the caller as actual.
  auto other = commit(confirmed, kSuccessor);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "D2_UNKNOWN_STALE_PERMIT");
  EXPECT_EQ(other.error().expected_state, kProducer);
  EXPECT_EQ(other.error().actual_state, kSuccessor);

  // Changes the recorded readback digest behind the journal's back, keeping the 64 characters of a
  // SHA-256 in hex. The row is read again before the commit, so the expectation fits and the
  // refusal is about the proof, not about an old record.
  exec("UPDATE manuscript_save_as_operations SET d1_readback_sha256 = '" + std::string(64, 'e') +
       "' WHERE operation_id = 'op-p'");
  auto mismatch = commit(row("op-p"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code, "D2_UNKNOWN_PHYSICAL_PROOF_MISMATCH");
  EXPECT_EQ(mismatch.error().category, "validation");
  EXPECT_EQ(mismatch.error().expected_state, "d1_confirmed");

  auto contained = contain(bare_d2("op-c"));
  ASSERT_TRUE(contained);
  auto stale = sa::expectation_from_record(contained->operation);
  // The revision is made wrong on purpose. The answer is still the late-writer rejection and not a
  // revision conflict, so the check for a contained row has to stay ahead of the revision
  // comparison. Otherwise a fenced producer would be told to re-read and try again.
  stale.revision = 0;
  auto late = sa::atomic_commit_save_as_d2(env(), kProducer, sa::SaveAsD2AtomicCommitInput{"op-c", stale});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "D2_UNKNOWN_LATE_WRITER_REJECTED");
  EXPECT_EQ(late.error().actual_state, sa::state_label(contained->operation));
}

TEST_F(D2, ThePhysicalProofTestReadsNoMoreThanTheProvedLengthPlusOne) {
  // The proved text is 12 bytes long. Each case below starts from its own intact target and then
  // spoils it in one way, so that one case cannot explain the result of another.
  auto row_for = [&](const std::string& id) { return d1_confirmed(id, "proved text\n"); };
  const auto exact = row_for("op-exact");
  EXPECT_EQ(sa::d2_physical_conflict(exact), std::nullopt);
  const auto longer = row_for("op-longer");
  // The first 12 bytes still match the proof; the 13th gives the change away. Reading exactly the
  // proved length would miss it, which is why one byte more is read.
  std::ofstream(target_path("op-longer"), std::ios::app) << "x";
  EXPECT_EQ(sa::d2_physical_conflict(longer), SaveAsFailureCode::D2UnknownPhysicalProofMismatch);
  const auto changed = row_for("op-changed");
  // "proved text!" is also 12 bytes long, so the length agrees and the content alone can tell the
  // difference.
  std::ofstream(target_path("op-changed"), std::ios::trunc) << "proved text!";
  EXPECT_EQ(sa::d2_physical_conflict(changed), SaveAsFailureCode::D2UnknownPhysicalProofMismatch);
  // A target that never ends (links are followed) is told apart after one byte more
  // than the proof, not read until memory runs out.
  const auto endless = row_for("op-endless");
  // The regular file has to go first, because create_symlink does not replace an existing path.
  fs::remove(target_path("op-endless"));
  fs::create_symlink("/dev/zero", target_path("op-endless"));
  EXPECT_EQ(sa::d2_physical_conflict(endless), SaveAsFailureCode::D2UnknownPhysicalProofMismatch);
  auto missing = row_for("op-missing");
  fs::remove(target_path("op-missing"));
  EXPECT_EQ(sa::d2_physical_conflict(missing), SaveAsFailureCode::D2UnknownPhysicalTargetMissing);
  // The target is still missing at this point, yet the answer changes to an incomplete identity.
  // The proof fields of the record are therefore judged before the file is looked at.
  missing.d1_proof_generation.reset();
  EXPECT_EQ(sa::d2_physical_conflict(missing), SaveAsFailureCode::D2UnknownIdentityIncomplete);
}

TEST_F(D2, ASuccessorContainsABareD2AndConfirmsItWithItsFileReference) {
  const auto bare = bare_d2("op-b");
  // The producer may not contain its own row. The counts of one receipt and one event after the
  // next call also show that this refused attempt left neither.
  auto by_producer = contain(bare, "a-0", kProducer);
  ASSERT_FALSE(by_producer);
  EXPECT_EQ(by_producer.error().code, "D2_UNKNOWN_STALE_PERMIT");
  EXPECT_EQ(by_producer.error().actual_state, kProducer);

  auto contained = contain(bare, "a-1");
  ASSERT_TRUE(contained) << contained.error().code;
  EXPECT_EQ(contained->state, "containment");
  const auto& c = contained->operation;
  // Containment raises both the revision and the commit fence by exactly one. The row is not
  // finished: terminal_at is empty and the reconciliation is still pending. The empty blocking
  // code separates it from a recorded conflict, which ends the row.
  EXPECT_EQ(sa::state_label(c), "d2_reconciliation_contained/confirmed/unknown/pending@" +
                                    std::to_string(bare.revision + 1));
  EXPECT_EQ(c.commit_fence_revision, bare.commit_fence_revision + 1);
  EXPECT_TRUE(ids::is_uuid_v4(c.containment_fence_token.value_or("")));
  EXPECT_EQ(c.reconciliation_result_code, "D2_UNKNOWN_CONTAINED");
  EXPECT_FALSE(c.blocking_code);
  EXPECT_FALSE(c.terminal_at);
  EXPECT_EQ(receipts("op-b"), 1);
  EXPECT_EQ(events("op-b"), 1);

  // The same action again is idempotent, whatever happened since.
  auto repeated = contain(bare, "a-1");
  // `bare` is out of date by now, since the row has moved on by one revision. The known action id
  // has to be answered before the expectation is compared, or a caller that lost the first reply
  // would get a revision conflict for its own request.
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->state, "idempotent");
  EXPECT_EQ(repeated->operation, c);

  // Only the containing process confirms, and only with the row's fence token.
  auto stranger = confirm(c, "c-0", "00000000-0000-4000-8000-0000000000c3");
  // The stranger sends the current expectation and the right token, so it is the generation alone
  // that refuses it. Holding the token is not enough to confirm.
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().reason, "confirm actor is not the durable containment owner");
  EXPECT_EQ(stranger.error().expected_state, kSuccessor);
  // Now the owner calls with a current expectation and a wrong token. The field class names the
  // token, so the caller can tell this refusal from the one about the owner, although a stale
  // permit is also the code used for a wrong generation elsewhere.
  auto refused = sa::confirm_contained_save_as_d2(
      env(), kSuccessor, sa::SaveAsD2ConfirmInput{"op-b", sa::expectation_from_record(c), "not-the-token", "c-0"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "D2_UNKNOWN_STALE_PERMIT");
  EXPECT_EQ(refused.error().field_class, "token");

  // A dismissed notice leaves the visible list; the row can still be confirmed.
  auto dismissed = sa::dismiss_contained_save_as_d2_notice(
      env(), kProducer, sa::SaveAsD2DismissInput{"op-b", c.revision, c.commit_fence_revision, *c.containment_fence_token,
                                                 "d-1"});
  // The dismissal is sent by kProducer, so it is not tied to the containing process as a
  // confirmation is. It returns the row unchanged and without a file reference. The confirmation
  // below still uses `c`, which works because a dismissal does not raise the revision.
  ASSERT_TRUE(dismissed);
  EXPECT_EQ(dismissed->state, "dismissed");
  EXPECT_FALSE(dismissed->file_ref);
  EXPECT_EQ(dismissed->operation, c);
  auto visible = sa::list_visible_save_as_d2_containment(env(), 10);
  ASSERT_TRUE(visible);
  EXPECT_TRUE(visible->empty());

  auto reconciled = confirm(c, "c-1");
  ASSERT_TRUE(reconciled) << reconciled.error().code;
  EXPECT_EQ(reconciled->state, "reconciled");
  const auto& t = reconciled->operation;
  // Confirmation adds one more revision and, unlike containment, ends the row: updated_at,
  // reconciliation_resolved_at and terminal_at carry the same time. The file reference is
  // registered in the same call, and its id and updated_at are copied into the row as in an
  // ordinary registration.
  EXPECT_EQ(sa::state_label(t), "d2_reconciled_terminal/confirmed/confirmed/resolved@" +
                                    std::to_string(c.revision + 1));
  ASSERT_TRUE(reconciled->file_ref);
  EXPECT_EQ(t.target_file_ref_id, reconciled->file_ref->id);
  EXPECT_EQ(t.d2_readback_revision, reconciled->file_ref->updated_at);
  EXPECT_EQ(t.reconciliation_result_code, "file_ref_reconciled_non_success");
  EXPECT_EQ(t.reconciliation_resolved_at, t.updated_at);
  EXPECT_EQ(t.terminal_at, t.updated_at);
  // A limit of 0 still returns the one terminal row, so zero does not ask for an empty page.
  auto terminal = sa::list_reconciled_terminal_save_as_d2_operations(env(), 0);
  ASSERT_TRUE(terminal);
  ASSERT_EQ(terminal->size(), 1u);

  // A terminal row releases the target and the source.
  auto next = fresh_record("op-next");
  next.target_path_identity_key = bare.target_path_identity_key;
  next.source_file_ref_id = bare.source_file_ref_id;
  EXPECT_TRUE(sa::create_save_as_operation(env(), next));
}

TEST_F(D2, ConflictsFoundAtContainmentAreRecordedNotRefused) {
  // `arrange` runs on a row that is already a bare D2, so the conflict is first met by the
  // containment call. `code` is checked in three places: as the blocking code, as text in the
  // row's result code and as text in the receipt.
  struct Case {
    const char* name;
    std::function<void(const sa::SaveAsOperationRecord&)> arrange;
    SaveAsFailureCode code;
  };
  // The 'd' given as deleted_at is not a date. A non-null value is all it takes to turn a matching
  // reference into a conflict.
  const std::vector<Case> cases = {
      {"target deleted", [&](const auto& r) { fs::remove(r.target_display_path); },
       SaveAsFailureCode::D2UnknownPhysicalTargetMissing},
      {"target changed", [&](const auto& r) { std::ofstream(r.target_display_path) << "changed"; },
       SaveAsFailureCode::D2UnknownPhysicalProofMismatch},
      {"a soft-deleted file reference", [&](const auto& r) { add_file_ref(r, "ref-" + r.operation_id, "'d'"); },
       SaveAsFailureCode::D2UnknownFileRefConflict},
      {"a custody row", [&](const auto& r) {
         insert_required("manuscript_save_as_candidate_custody", {{"operation_id", "'" + r.operation_id + "'"}});
       }, SaveAsFailureCode::D2UnknownUnexpectedCustody},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of earlier cases stay in the database, so each case takes its own id, op-0 to op-3, and
    // the receipt query below is limited to that operation.
    const auto bare = bare_d2("op-" + std::to_string(n++));
    c.arrange(bare);
    auto recorded = contain(bare);
    ASSERT_TRUE(recorded) << recorded.error().code;
    // The call succeeds: the conflict is the outcome that was recorded and not an error. The row
    // moves by one revision to a blocked stage and gets its terminal time at once, so no
    // confirmation follows.
    EXPECT_EQ(recorded->state, "conflict");
    const auto& r = recorded->operation;
    EXPECT_EQ(sa::state_label(r), "d2_reconciliation_conflict/confirmed/blocked/blocked@" +
                                      std::to_string(bare.revision + 1));
    EXPECT_EQ(r.blocking_code, c.code);
    EXPECT_EQ(r.reconciliation_result_code, sa::as_str(c.code));
    EXPECT_EQ(r.terminal_at, r.updated_at);
    EXPECT_EQ(count("SELECT count(*) FROM save_as_reconciliation_action_receipts WHERE operation_id = '" +
                    bare.operation_id + "' AND action_type = 'conflict' AND result_code = '" +
                    std::string(sa::as_str(c.code)) + "'"),
              1);
  }
  // Only a bare D2 enters containment.
  auto confirmed = d1_confirmed("op-not-bare");
  // A row with D1 confirmed has to be moved to d2_commit_unknown before it can be contained. The
  // error names that stage as the expected one.
  auto not_bare = contain(confirmed);
  ASSERT_FALSE(not_bare);
  EXPECT_EQ(not_bare.error().code, "D2_UNKNOWN_TERMINAL_STATE_CONFLICT");
  EXPECT_EQ(not_bare.error().expected_state, "d2_commit_unknown");
}

TEST_F(D2, TheIntegrityAuditRecordsAnIncidentOncePerFenceRevision) {
  const auto bare = bare_d2("op-a");
  auto contained = contain(bare);
  auto terminal = confirm(contained->operation);
  ASSERT_TRUE(terminal);
  // The audit takes just the operation id, with no expectation to go stale, and so judges the row
  // and the file as they are when it runs.
  auto audit = [&](const std::string& id) {
    return sa::audit_terminal_save_as_d2_integrity(env(), kSuccessor, sa::SaveAsD2TerminalIntegrityInput{id});
  };
  auto verified = audit("op-a");
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->integrity_state, "verified");
  EXPECT_TRUE(verified->file_use_allowed);
  // The containment and the confirmation have already left events, so the test compares with this
  // count instead of a fixed number.
  const auto before = events("op-a");
  std::ofstream(target_path("op-a"), std::ios::app) << "tampered";
  // Both rounds report the incident and forbid use of the file, but the total rises by one and not
  // by two. Nothing moves the row between the rounds, so the second finds the same incident
  // already recorded for the same fence revision.
  for (int i = 0; i < 2; ++i) {
    auto incident = audit("op-a");
    ASSERT_TRUE(incident);
    EXPECT_EQ(incident->integrity_state, "incident");
    EXPECT_EQ(incident->incident_code, SaveAsFailureCode::D2UnknownPhysicalProofMismatch);
    EXPECT_FALSE(incident->file_use_allowed);
  }
  EXPECT_EQ(events("op-a"), before + 1);
  auto not_terminal = audit(d1_confirmed("op-open").operation_id);
  ASSERT_FALSE(not_terminal);
  EXPECT_EQ(not_terminal.error().code, "D2_UNKNOWN_TERMINAL_STATE_CONFLICT");
  EXPECT_EQ(not_terminal.error().expected_state, "d2_reconciled_terminal");
}

// A COMMIT that really fails: another connection reads, so the writer cannot take the
// exclusive lock it needs to commit and gives up after its busy wait.
class LostCommit : public D2 {
 protected:
  // Runs `call` while a second connection holds a read transaction. The reader's COMMIT comes
  // after the result is taken, so the lock lasts through the whole attempt and is gone before the
  // test retries.
  template <class Call>
  auto with_reader(Call call) {
    auto reader = open();
    // In SQLite a plain BEGIN takes no lock yet; the SELECT is what takes the shared lock that
    // stands in the writer's way. Without it the writer would commit normally and no loss would be
    // seen.
    EXPECT_TRUE(reader.exec("BEGIN; SELECT count(*) FROM manuscript_save_as_operations;"));
    auto result = call(env(20));
    EXPECT_TRUE(reader.exec("COMMIT;"));
    return result;
  }
  // The journal writers return different value types, so the check is a template over the type.
  // The reason text tells which writer lost its reply. A failed ASSERT here leaves this helper and
  // not the test that called it.
  template <class T>
  void expect_lost(const sa::JournalResult<T>& result, const std::string& reason) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "SAVE_AS_J0_RESPONSE_LOSS");
    EXPECT_EQ(result.error().reason, reason);
    EXPECT_TRUE(result.error().commit_outcome_unknown());
    EXPECT_TRUE(result.error().retryable);
  }
};

TEST_F(LostCommit, EveryJournalWriterAnswersItsLossAndTheRetryAfterAReReadSucceeds) {
  // Create.
  const auto record = fresh_record("op-l");
  expect_lost(with_reader([&](const sa::JournalEnv& e) { return sa::create_save_as_operation(e, record); }),
              "J0 create commit response was lost");
  // The lost create left no row, which is why the same record can be created again on the next
  // line without meeting itself as a duplicate.
  EXPECT_EQ(count("SELECT count(*) FROM manuscript_save_as_operations"), 0);
  const auto created = create(record);

  // Transition.
  const sa::SaveAsOperationTransitionInput enter{"op-l", sa::expectation_from_record(created),
                                                 sa::EnterD1CommitUnknown{}};
  expect_lost(with_reader([&](const sa::JournalEnv& e) { return sa::transition_save_as_operation(e, enter); }),
              "J0 transition commit response was lost");
  EXPECT_EQ(row("op-l"), created);
  // The retry builds its expectation from a fresh read. Here that equals the old record, but a
  // caller cannot know this after an unknown outcome, so the re-read belongs to the pattern
  // repeated for each writer below.
  const auto entered = move(row("op-l"), sa::EnterD1CommitUnknown{});

  // Claim.
  const sa::SaveAsObservationClaimInput claim{"op-l", sa::expectation_from_record(entered), 1};
  expect_lost(with_reader([&](const sa::JournalEnv& e) {
                return sa::claim_save_as_operation_observation(e, kSuccessor, claim);
              }),
              "observation claim commit response was lost");
  EXPECT_EQ(row("op-l"), entered);
  // The same observation generation, 1, is accepted again because the lost claim left no trace in
  // the row.
  EXPECT_TRUE(sa::claim_save_as_operation_observation(env(), kSuccessor,
                                                      sa::SaveAsObservationClaimInput{
                                                          "op-l", sa::expectation_from_record(row("op-l")), 1}));

  // D2.
  const auto confirmed = d1_confirmed("op-d2");
  const sa::SaveAsD2AtomicCommitInput d2{"op-d2", sa::expectation_from_record(confirmed)};
  expect_lost(with_reader([&](const sa::JournalEnv& e) { return sa::atomic_commit_save_as_d2(e, kProducer, d2); }),
              "atomic D2 commit response was lost");
  EXPECT_EQ(row("op-d2"), confirmed);
  // The file reference must be rolled back together with the journal move. A reference left behind
  // would make the retry below answer "reused" instead of "created".
  EXPECT_EQ(count("SELECT count(*) FROM file_refs WHERE id = 'save-as-d2-op-d2'"), 0);
  auto retried = commit(row("op-d2"));
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->state, "created");

  // Containment and confirmation.
  const auto bare = bare_d2("op-c");
  const sa::SaveAsD2ContainmentInput containment{"op-c", sa::expectation_from_record(bare), "a-1"};
  expect_lost(with_reader([&](const sa::JournalEnv& e) {
                return sa::contain_unknown_save_as_d2(e, kSuccessor, containment);
              }),
              "D2 containment commit response was lost");
  EXPECT_EQ(row("op-c"), bare);
  // The retry repeats the action id a-1. Had the receipt outlived the lost commit, the answer
  // would be "idempotent" for a containment that never happened; with no receipt it is a real
  // "containment".
  EXPECT_EQ(receipts("op-c"), 0);
  auto contained = contain(row("op-c"), "a-1");
  ASSERT_TRUE(contained);
  EXPECT_EQ(contained->state, "containment");
  const auto& c = contained->operation;
  const sa::SaveAsD2ConfirmInput confirmation{"op-c", sa::expectation_from_record(c), *c.containment_fence_token,
                                              "c-1"};
  expect_lost(with_reader([&](const sa::JournalEnv& e) {
                return sa::confirm_contained_save_as_d2(e, kSuccessor, confirmation);
              }),
              "D2 confirm commit response was lost");
  // The row still equals `c`, so its fence token and revision remain good and the retry can
  // confirm under the same action id, c-1.
  EXPECT_EQ(row("op-c"), c);
  EXPECT_EQ(count("SELECT count(*) FROM file_refs WHERE id = 'save-as-d2-op-c'"), 0);
  auto reconciled = confirm(row("op-c"), "c-1");
  ASSERT_TRUE(reconciled);
  EXPECT_EQ(reconciled->state, "reconciled");
}

TEST_F(LostCommit, AReplyLostAfterTheCommitLandedIsReadBackAndReplayed) {
  const auto confirmed = d1_confirmed("op-after");
  // Armed once d1_confirmed has finished its own commits, so the next commit to land, the
  // registration's, is the one whose reply is lost.
  fault::arm(sqlite::kFaultAfterCommit, fault::Action::Fail);
  auto lost = commit(confirmed);
  expect_lost(lost, "atomic D2 commit response was lost");
  // The write landed: the row read back says so, and the retry built on it replays.
  const auto landed = row("op-after");
  EXPECT_EQ(landed.stage, sa::SaveAsOperationStage::D2Confirmed);
  // `confirmed` is one revision behind the landed row. Repeating the old request is refused even
  // though it is the one that succeeded, so after an unknown outcome the caller has to re-read
  // before it retries.
  auto stale = commit(confirmed);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "SAVE_AS_OPERATION_REVISION_CONFLICT");
  auto replay = commit(landed);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->state, "reconciled");
}

}  // namespace
}  // namespace tarvend::test::save_as_journal

namespace tarvend::test::save_as_journal {
namespace {

// Every journal writer stopped at each point of its transaction: failed there, the
// call reports a storage error and nothing is written (unless the COMMIT landed);
// ended there, the next process finds the row before or after the move and never a
// file reference without its journal move or the reverse.
class WriterStops : public D2 {
 protected:
  // One journal writer as a table row. `prepare` brings a row to the stage the writer starts from
  // and returns its id; `write` performs the call and tells whether it succeeded. `write` reads
  // what it expects from the database by itself, so it can run again later or in a forked child.
  struct Scenario {
    const char* name;
    // Must match the writer exactly. Too high a number arms a fault that is never reached, so the
    // call succeeds and the test fails; too low a number leaves the last statements without a
    // test.
    int writes;  // write statements in its transaction
    std::function<std::string(WriterStops&)> prepare;
    std::function<bool(const sa::JournalEnv&, const std::string&)> write;
    sa::SaveAsOperationStage after;
    // Receipts the move itself adds, on top of those `prepare` left behind.
    int receipts_added;
  };

  std::vector<Scenario> scenarios() {
    // Reads the row at the moment of the call through a connection of its own, so the request fits
    // the current revision. The two dereferences unwrap the result and then the row in it, so the
    // id must exist. The writers below capture this lambda by copy because they outlive the
    // function.
    auto expected = [](const sa::JournalEnv& e, const std::string& id) {
      auto db = e.open();
      return sa::expectation_from_record(**sa::readback_in_connection(*db, id));
    };
    return {
        {"transition", 1, [](WriterStops& t) { return t.create("op-t").operation_id; },
         [=](const sa::JournalEnv& e, const std::string& id) {
           return sa::transition_save_as_operation(
                      e, sa::SaveAsOperationTransitionInput{id, expected(e, id), sa::EnterD1CommitUnknown{}})
               .has_value();
         },
         sa::SaveAsOperationStage::D1CommitUnknown, 0},
        {"claim", 1, [](WriterStops& t) { return t.move(t.create("op-o"), sa::EnterD1CommitUnknown{}).operation_id; },
         [=](const sa::JournalEnv& e, const std::string& id) {
           // A claim keeps the stage D1CommitUnknown, so the stage check says little here; the
           // raised revision is what shows the move.
           return sa::claim_save_as_operation_observation(e, kSuccessor,
                                                          sa::SaveAsObservationClaimInput{id, expected(e, id), 1})
               .has_value();
         },
         sa::SaveAsOperationStage::D1CommitUnknown, 0},
        {"atomic D2", 3, [](WriterStops& t) { return t.d1_confirmed("op-d").operation_id; },
         [=](const sa::JournalEnv& e, const std::string& id) {
           return sa::atomic_commit_save_as_d2(e, kProducer, sa::SaveAsD2AtomicCommitInput{id, expected(e, id)})
               .has_value();
         },
         sa::SaveAsOperationStage::D2Confirmed, 0},
        {"containment", 3, [](WriterStops& t) { return t.bare_d2("op-c").operation_id; },
         [=](const sa::JournalEnv& e, const std::string& id) {
           return sa::contain_unknown_save_as_d2(e, kSuccessor, sa::SaveAsD2ContainmentInput{id, expected(e, id), "a"})
               .has_value();
         },
         sa::SaveAsOperationStage::D2ReconciliationContained, 1},
        {"confirmation", 4, [](WriterStops& t) {
           // Containment already leaves one receipt, so this scenario starts at 1 and stands at 2
           // once the confirmation has landed.
           auto contained = t.contain(t.bare_d2("op-f"), "a");
           return contained->operation.operation_id;
         },
         [=](const sa::JournalEnv& e, const std::string& id) {
           // The whole row is read here and not just its expectation, because the confirmation
           // also needs the current fence token.
           auto db = e.open();
           const auto row = **sa::readback_in_connection(*db, id);
           return sa::confirm_contained_save_as_d2(
                      e, kSuccessor,
                      sa::SaveAsD2ConfirmInput{id, sa::expectation_from_record(row), *row.containment_fence_token, "c"})
               .has_value();
         },
         sa::SaveAsOperationStage::D2ReconciledTerminal, 1},
    };
  }

  // Lists the stops of one transaction in the order they are reached. Three writes give six stops:
  // the begin, writes 1 to 3, the commit, and the moment after it. Over the five scenarios that
  // makes 4 + 4 + 6 + 6 + 7 = 27 runs.
  std::vector<std::pair<const char*, std::uint64_t>> points(int writes) const {
    std::vector<std::pair<const char*, std::uint64_t>> out{{sqlite::kFaultBegin, 1}};
    for (int n = 1; n <= writes; ++n) out.emplace_back(sqlite::kFaultWrite, n);
    out.emplace_back(sqlite::kFaultCommit, 1);
    out.emplace_back(sqlite::kFaultAfterCommit, 1);
    return out;
  }

  // The row is before or after the move, and its file reference and receipts agree.
  void expect_consistent(const Scenario& s, const sa::SaveAsOperationRecord& before, std::int64_t receipts_before) {
    const auto after = row(before.operation_id);
    // Whether the move happened is read from the row itself and not from the fault that was armed,
    // so the same check serves failed calls and ended processes.
    const bool moved = after != before;
    if (moved) {
      EXPECT_EQ(after.stage, s.after);
      EXPECT_EQ(after.revision, before.revision + 1);
    }
    const auto refs = count("SELECT count(*) FROM file_refs WHERE id = 'save-as-d2-" + before.operation_id + "'");
    // Holds in both directions: a row that names a target reference needs the reference with the
    // derived id, and a row without one must not have left it behind.
    EXPECT_EQ(refs, after.target_file_ref_id ? 1 : 0);
    EXPECT_EQ(receipts(before.operation_id), receipts_before + (moved ? s.receipts_added : 0));
  }

  // Puts the file back where the scenario started.
  void reset() {
    // Scenario ids repeat at every stop, so rows of the last run would collide with the next.
    // Events and receipts are emptied before the operations whose ids they carry.
    for (const char* table : {"save_as_reconciliation_audit_events", "save_as_reconciliation_action_receipts",
                              "manuscript_save_as_operations", "file_refs"}) {
      exec(std::string("DELETE FROM ") + table);
    }
    // The targets have to go as well, since the next run saves as a new file under the same name.
    for (const auto& entry : fs::directory_iterator(folder_)) fs::remove(entry.path());
  }
};

TEST_F(WriterStops, AFailedStepWritesNothingAndOnlyALandedCommitMoves) {
  for (const auto& s : scenarios()) {
    for (const auto& [point, nth] : points(s.writes)) {
      SCOPED_TRACE(std::string(s.name) + " " + point + "@" + std::to_string(nth));
      reset();
      const auto id = s.prepare(*this);
      const auto before = row(id);
      const auto receipts_before = receipts(id);
      // Armed after `prepare`, whose own transactions would otherwise use up the counted stop. It
      // is disarmed again before the checks read the database.
      fault::arm(point, fault::Action::Fail, nth, "injected");
      EXPECT_FALSE(s.write(env(), id));
      fault::disarm_all();
      expect_consistent(s, before, receipts_before);
      const bool landed = std::string(point) == sqlite::kFaultAfterCommit;
      // A commit that landed still reports failure to its caller. It is the one stop where the
      // call fails and the row has moved.
      EXPECT_EQ(row(id) != before, landed);
    }
  }
}

TEST_F(WriterStops, AProcessEndedAtAnyStepLeavesTheRowBeforeOrAfterItsMove) {
  // The two writers that register a file reference beside their journal move; the
  // other writers change one row in one transaction, which the failed steps above and
  // the D1 crash test already show.
  for (const auto& s : scenarios()) {
    if (s.after != sa::SaveAsOperationStage::D2Confirmed && s.after != sa::SaveAsOperationStage::D2ReconciledTerminal) {
      continue;
    }
    // Each write statement; the ends of the transaction are shown by the D1 crash test.
    for (int nth = 1; nth <= s.writes; ++nth) {
      const char* point = sqlite::kFaultWrite;
      SCOPED_TRACE(std::string(s.name) + " " + point + "@" + std::to_string(nth));
      reset();
      const auto id = s.prepare(*this);
      const auto before = row(id);
      const auto receipts_before = receipts(id);
      const auto journal = env();
      const pid_t pid = fork();
      if (pid == 0) {
        // Armed in the child after the fork, so the parent never carries the fault and can use the
        // same writer below.
        fault::arm(point, fault::Action::Exit, nth);
        (void)s.write(journal, id);
        // Reached if the fault did not end the process. Status 3 is then caught by the check for
        // the fault's own exit status. _exit also keeps the child from running the test program's
        // exit handlers.
        _exit(3);
      }
      int status = 0;
      (void)test::reap_within(pid, "the child process", &status);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == fault::kDefaultExitStatus);
      expect_consistent(s, before, receipts_before);
      // The same call in the next process finishes the move or finds it done.
      const auto now = row(id);
      // An unmoved row has to accept the same call without any repair first, so a half-written
      // reference or receipt of the ended process would show here.
      if (now == before) {
        EXPECT_TRUE(s.write(env(), id));
      }
    }
  }
}

}  // namespace
}  // namespace tarvend::test::save_as_journal
