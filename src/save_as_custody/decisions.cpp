/*
 * Applies lifecycle decisions to a Save As finalization row and closes that row together with its
 * operation's journal row. Each command reads the row inside finalization_command, returns it as
 * it stands if the work was already done, tests the preconditions, then writes with an UPDATE
 * guarded by revision and claim token. The usual path is a prepared decision, an installed
 * decision, then finalizing. A rejected or revoked row ends in compensation once custody is
 * resolved, while blocking closes an operation whose custody is still unresolved.
 */
#include "save_as_custody/decisions.hpp"

#include <array>

#include "save_as_custody/codes.hpp"
#include "save_as_custody/inputs.hpp"

namespace tarvend::save_as_custody {

namespace {

using save_as::SaveAsOperationStage;
using Written = FinalizationWritten;

// The order is part of the contract: decision_receipt_from_json pairs these names with struct
// members by position, so a reordered key would fill the wrong member.
constexpr std::array<std::string_view, 18> kReceiptKeys{
    "decisionVersion",    "lifecycleDecisionId", "finalizationRequestId", "acknowledgementNonce", "operationId",
    "receiptId",          "ownerType",           "ownerId",               "channel",              "candidateFileRefId",
    "ownerInstanceToken", "mountToken",          "leaseToken",            "mountGeneration",      "replacementGeneration",
    "provisionalInstallId", "decision",          "decisionCreatedAt"};
// The receipt has to stay third, because decision_input_from_json fetches it by index 2.
constexpr std::array<std::string_view, 3> kDecisionKeys{"expectedFinalizationRevision", "claimToken", "receipt"};
constexpr std::array<std::string_view, 5> kFinalizeKeys{"operationId", "expectedFinalizationRevision", "claimToken",
                                                        "lifecycleDecisionId", "provisionalInstallId"};
constexpr std::array<std::string_view, 3> kCompensationKeys{"operationId", "expectedFinalizationRevision",
                                                            "claimToken"};

constexpr std::string_view kPrepared = "prepared";
constexpr std::string_view kInstalled = "installed";
constexpr std::string_view kRevokedDecision = "revoked";
// The rejecting decisions, all treated alike.
constexpr std::array<std::string_view, 5> kRejecting{"rejected", "stale", "owner_unavailable", "identity_mismatch",
                                                     "install_failed"};

// These five share one target state, but the exact word is still stored as the row's
// lifecycle_decision, so a repeat has to carry the same word.
bool is_rejecting(std::string_view decision) {
  for (auto r : kRejecting) {
    if (r == decision) return true;
  }
  return false;
}

// Used by receipt_matches, so an unknown word is refused as an identity mismatch before any state
// is looked at.
bool is_known_decision(std::string_view decision) {
  return decision == kPrepared || decision == kInstalled || decision == kRevokedDecision || is_rejecting(decision);
}

// An unset column matches nothing, not even an empty string. Required identities use this test;
// agrees_if_stored is for values the decision may be the first to write.
bool stored_equals(const std::optional<std::string>& stored, std::string_view value) {
  return stored && *stored == value;
}

// A stored value, when there is one, must be the receipt's.
bool agrees_if_stored(const std::optional<std::string>& stored, std::string_view value) {
  // Lets the first decision set its ids and holds later ones to them: with nothing stored any id
  // passes, with "a" stored only "a" does.
  return !stored || *stored == value;
}

// Reads the finalization row a decision or closing command acts on.
Outcome<SaveAsFinalizationRecord> row_to_decide(sqlite::Connection& db, std::string_view operation_id) {
  // Two layers are unwrapped here: the outer one is a failed read, the inner one an operation that
  // has no finalization row, which gets its own refusal code.
  auto stored = readback_finalization_in_connection(db, operation_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return refuse(code::kFinalizationNotFound);
  return std::move(**stored);
}

// The row a decision receipt names, once the receipt proves a decision on its request.
Outcome<SaveAsFinalizationRecord> row_for_receipt(sqlite::Connection& db, const LifecycleDecisionReceipt& receipt);

// The compare-and-set of a decision and the row it leaves.
Outcome<Written> write_decision(sqlite::Connection& db, std::string_view sql, const std::vector<sqlite::Value>& params,
                                std::string_view operation_id) {
  // The row is read again after the UPDATE, so the caller gets the new revision it needs for its
  // next command.
  auto written = finalization_cas(db, sql, params, code::kFinalizationRevisionConflict);
  if (!written) return std::unexpected(written.error());
  return finalization_after_write(db, operation_id);
}

// The journal row a closing command closes with the finalization row.
Outcome<save_as::SaveAsOperationRecord> row_to_close(sqlite::Connection& db, std::string_view operation_id) {
  auto journal = journal_row(db, operation_id, code::kFinalizationResponseUnknown);
  if (!journal) return std::unexpected(journal.error());
  // A finalization row without its journal row cannot be closed, since both have to move together.
  if (!*journal) return refuse(code::kOperationNotFound);
  return std::move(**journal);
}

// The custody state of the operation's receipt; a missing receipt or any failure is
// the custody conflict.
Outcome<std::string> custody_state_of(sqlite::Connection& db, std::string_view operation_id) {
  auto value = sqlite::query_value(db, "SELECT custody_state FROM manuscript_save_as_candidate_custody "
                                       "WHERE operation_id=?1",
                                   {std::string(operation_id)});
  // Covers three cases in turn: the query failed, there is no receipt, or the value is not text.
  // The std::get below depends on the last test.
  if (!value || !*value || !std::holds_alternative<std::string>(**value)) {
    return refuse(code::kFinalizationCustodyConflict);
  }
  return std::get<std::string>(**value);
}

// The two updates of a closing command, journal first, under one write time. An SQL
// failure ends the command; a changed-row count other than one in either is the
// revision conflict once both have run.
struct ClosingMove {
  std::string journal_sql;  // ?1 operation id, ?2 journal revision, ?3 now
  std::string finalization_sql;  // ?1 operation id, ?2 expected revision, ?3 claim token, ?4 now
};

Outcome<Written> close_both(sqlite::Connection& db, const save_as::SaveAsOperationRecord& journal,
                            const SaveAsFinalizationRecord& row, std::string_view claim_token,
                            std::int64_t expected_revision, const ClosingMove& move,
                            const time::RepositoryUtcClock& clock) {
  // One timestamp is taken for both updates, so the two rows carry the same updated_at and
  // terminal_at. It is derived from the finalization row's previous updated_at and the clock.
  const std::string now = now_after(row.updated_at, clock);
  bool conflict = false;
  // The journal is guarded by the revision read earlier in this same command, whereas the
  // finalization row is guarded by the revision the caller expected.
  auto journal_written =
      sqlite::execute_exactly_one(db, move.journal_sql, {journal.operation_id, journal.revision, now});
  if (!journal_written) {
    // Code -1 marks a changed-row count other than one; any other code is an SQL failure. A miss
    // is only remembered, so a failure in the second update outranks it: if the journal update
    // hits 0 rows and the next statement then fails, the answer is "response unknown", not the
    // conflict.
    if (journal_written.error().code != -1) return refuse(code::kFinalizationResponseUnknown);
    conflict = true;
  }
  auto row_written = sqlite::execute_exactly_one(
      db, move.finalization_sql, {row.operation_id, expected_revision, std::string(claim_token), now});
  if (!row_written) {
    if (row_written.error().code != -1) return refuse(code::kFinalizationResponseUnknown);
    conflict = true;
  }
  if (conflict) return refuse(code::kFinalizationRevisionConflict);
  return finalization_after_write(db, row.operation_id);
}

// The two states that the custody table pairs with authority 'resolved' and a cleared runtime
// handle.
bool is_resolved_custody(std::string_view state) {
  return state == text::kProcessGenerationRetired || state == text::kCleanupResolved;
}

// Shared body of both unhappy endings. With block set it closes an operation whose custody is
// unresolved; without it, one whose custody is resolved. A given custody state therefore admits at
// most one of the two.
Outcome<SaveAsFinalizationRecord> complete_compensation(const save_as::JournalEnv& env,
                                                        const CompleteCompensationInput& input, bool block) {
  return finalization_command(env, [&](sqlite::Connection& db) -> Outcome<Written> {
    auto row = row_to_decide(db, input.operation_id);
    if (!row) return std::unexpected(row.error());
    // Tested before revision and claim token, so a retry that still carries the old revision gets
    // the stored row. Only the same ending counts as a repeat: blocking a compensated row goes on
    // and is refused below, because its journal has left the pending stage.
    if (row->finalization_state == (block ? text::kFinalizationBlocked : text::kCompensated)) {
      return Written{std::move(*row), false};
    }
    auto journal = row_to_close(db, input.operation_id);
    if (!journal) return std::unexpected(journal.error());
    auto custody = custody_state_of(db, input.operation_id);
    if (!custody) return std::unexpected(custody.error());
    const bool resolved = is_resolved_custody(*custody);
    // Revision, claim token and journal stage are required for both endings. For example, a
    // rejected row with custody 'cleanup_retryable' can be blocked but not compensated; once
    // custody is 'cleanup_resolved' it is the other way round.
    bool fits = row->revision == input.expected_finalization_revision &&
                stored_equals(row->claim_token, input.claim_token) &&
                journal->stage == SaveAsOperationStage::P4PresentationPending;
    if (block) {
      fits = fits && !resolved;
    } else {
      // Compensation also needs a decision against the install, either rejected or revoked.
      // Blocking makes no such demand on the finalization state.
      fits = fits && resolved &&
             (row->finalization_state == text::kLifecycleRejected || row->finalization_state == text::kRevoked);
    }
    // A stale revision or claim token seen here is also reported as the custody conflict. The
    // revision conflict comes from close_both, when an UPDATE misses its row.
    if (!fits) return refuse(code::kFinalizationCustodyConflict);
    ClosingMove move;
    if (block) {
      // Blocking leaves a blocking code on the journal and marks its reconciliation blocked, yet
      // still sets terminal_at, so the operation counts as ended.
      move.journal_sql =
          "UPDATE manuscript_save_as_operations SET revision = revision + 1, stage = 'reconciliation_blocked', "
          "reconciliation_state = 'blocked', blocking_code = 'SAVE_AS_OPERATION_STALE', updated_at = ?3, "
          "terminal_at = ?3 WHERE operation_id = ?1 AND revision = ?2 AND stage = 'p4_presentation_pending'";
      move.finalization_sql =
          "UPDATE manuscript_save_as_finalizations SET revision = revision + 1, "
          "finalization_state = 'finalization_blocked', updated_at = ?4, terminal_at = ?4 "
          "WHERE operation_id = ?1 AND revision = ?2 AND claim_token = ?3";
    } else {
      // Clears any earlier blocking code, since a resolved reconciliation should not keep one. The
      // stage in the WHERE clause repeats the test made above.
      move.journal_sql =
          "UPDATE manuscript_save_as_operations SET revision = revision + 1, stage = 'finalization_compensated', "
          "reconciliation_state = 'resolved', blocking_code = NULL, updated_at = ?3, terminal_at = ?3 "
          "WHERE operation_id = ?1 AND revision = ?2 AND stage = 'p4_presentation_pending'";
      move.finalization_sql =
          "UPDATE manuscript_save_as_finalizations SET revision = revision + 1, finalization_state = 'compensated', "
          "updated_at = ?4, terminal_at = ?4 WHERE operation_id = ?1 AND revision = ?2 AND claim_token = ?3";
    }
    return close_both(db, *journal, *row, input.claim_token, input.expected_finalization_revision, move, *env.clock);
  });
}

Outcome<SaveAsFinalizationRecord> row_for_receipt(sqlite::Connection& db, const LifecycleDecisionReceipt& receipt) {
  auto row = row_to_decide(db, receipt.operation_id);
  if (!row) return std::unexpected(row.error());
  // Runs before the callers look for a repeat, so a receipt for another request, mount or lease
  // does not get the stored row back as if it had succeeded.
  if (!receipt_matches(*row, receipt)) return refuse(code::kDecisionIdentityMismatch);
  return row;
}

}  // namespace

Result<LifecycleDecisionReceipt> decision_receipt_from_json(const nlohmann::json& value) {
  using T = LifecycleDecisionReceipt;
  // Keys and members are matched by position, so a new field has to go into the same place in
  // kReceiptKeys and in this list.
  return read_input<T>(value, "struct LifecycleDecisionReceipt", kReceiptKeys, &T::decision_version,
                       &T::lifecycle_decision_id, &T::finalization_request_id, &T::acknowledgement_nonce,
                       &T::operation_id, &T::receipt_id, &T::owner_type, &T::owner_id, &T::channel,
                       &T::candidate_file_ref_id, &T::owner_instance_token, &T::mount_token, &T::lease_token,
                       &T::mount_generation, &T::replacement_generation, &T::provisional_install_id, &T::decision,
                       &T::decision_created_at);
}

Result<RecordLifecycleDecisionInput> decision_input_from_json(const nlohmann::json& value) {
  auto fields = save_as::InputFields::read(value, "struct RecordLifecycleDecisionInput", kDecisionKeys);
  if (!fields) return fail(fields.error());
  RecordLifecycleDecisionInput input;
  // Fills the first two keys of kDecisionKeys in order. The nested receipt is an object with its
  // own key list and is read separately below.
  if (auto read = save_as::read_fields(*fields, input.expected_finalization_revision, input.claim_token); !read) {
    return fail(read.error());
  }
  auto receipt_value = fields->member(2);
  if (!receipt_value) return fail(receipt_value.error());
  auto receipt = decision_receipt_from_json(**receipt_value);
  if (!receipt) return fail(receipt.error());
  input.receipt = std::move(*receipt);
  return input;
}

Result<FinalizeOperationInput> finalize_input_from_json(const nlohmann::json& value) {
  using T = FinalizeOperationInput;
  return read_input<T>(value, "struct FinalizeOperationInput", kFinalizeKeys, &T::operation_id,
                       &T::expected_finalization_revision, &T::claim_token, &T::lifecycle_decision_id,
                       &T::provisional_install_id);
}

Result<CompleteCompensationInput> compensation_input_from_json(const nlohmann::json& value) {
  using T = CompleteCompensationInput;
  return read_input<T>(value, "struct CompleteCompensationInput", kCompensationKeys, &T::operation_id,
                       &T::expected_finalization_revision, &T::claim_token);
}

// Gives the state a decision leads to, or nothing if it is not allowed from here. From
// 'lifecycle_install_pending' with no stored decision, "prepared" gives 'lifecycle_prepared'; from
// there "installed" gives 'lifecycle_installed'. "installed" straight from pending gives nothing,
// and so does "revoked", which has its own command.
std::optional<std::string_view> decision_target_state(std::string_view decision, std::string_view state,
                                                      const std::optional<std::string>& stored_decision) {
  if (decision == kPrepared) {
    if (state == text::kLifecycleInstallPending && !stored_decision) return text::kLifecyclePrepared;
    return std::nullopt;
  }
  if (decision == kInstalled) {
    if (state == text::kLifecyclePrepared && stored_decision == kPrepared) return text::kLifecycleInstalled;
    return std::nullopt;
  }
  // Rejection is possible before or after preparing, but not once installed; from then on the way
  // back is a revoked decision.
  if (is_rejecting(decision) && (state == text::kLifecycleInstallPending || state == text::kLifecyclePrepared)) {
    return text::kLifecycleRejected;
  }
  return std::nullopt;
}

// Every identity has to be equal, and the request id, nonce and three tokens also have to be
// stored already, so a row that lacks one of them matches no receipt. Revision and claim token are
// left to the callers, which test them after the repeat check. The two ids must be non-empty
// because they are written to the row and compared by later commands.
bool receipt_matches(const SaveAsFinalizationRecord& row, const LifecycleDecisionReceipt& r) {
  return is_known_decision(r.decision) && r.decision_version == 1 &&
         stored_equals(row.finalization_request_id, r.finalization_request_id) &&
         stored_equals(row.acknowledgement_nonce, r.acknowledgement_nonce) && row.operation_id == r.operation_id &&
         row.receipt_id == r.receipt_id && row.owner_type == r.owner_type && row.owner_id == r.owner_id &&
         row.channel == r.channel && row.candidate_file_ref_id == r.candidate_file_ref_id &&
         stored_equals(row.owner_instance_token, r.owner_instance_token) &&
         stored_equals(row.mount_token, r.mount_token) && stored_equals(row.lease_token, r.lease_token) &&
         row.mount_generation == r.mount_generation && row.replacement_generation == r.replacement_generation &&
         !r.lifecycle_decision_id.empty() && !r.provisional_install_id.empty();
}

Outcome<SaveAsFinalizationRecord> record_save_as_lifecycle_decision(const save_as::JournalEnv& env,
                                                                    const RecordLifecycleDecisionInput& input) {
  const auto& receipt = input.receipt;
  return finalization_command(env, [&](sqlite::Connection& db) -> Outcome<Written> {
    auto row = row_for_receipt(db, receipt);
    if (!row) return std::unexpected(row.error());
    // A repeat is the same decision id, install id and decision word. If "prepared" moved the row
    // from revision 4 to 5, resending it with expected revision 4 returns the row at 5 without a
    // write. Resending "prepared" after "installed" is no repeat and ends in the conflict below.
    if (stored_equals(row->lifecycle_decision_id, receipt.lifecycle_decision_id) &&
        stored_equals(row->provisional_install_id, receipt.provisional_install_id) &&
        stored_equals(row->lifecycle_decision, receipt.decision)) {
      return Written{std::move(*row), false};
    }
    const auto& state = row->finalization_state;
    const auto target = decision_target_state(receipt.decision, state, row->lifecycle_decision);
    // The stored ids, once set, have to agree, so "installed" must carry the same decision id and
    // install id as the "prepared" before it. target is part of the test because it is
    // dereferenced for the UPDATE.
    const bool fits = stored_equals(row->claim_token, input.claim_token) &&
                      row->revision == input.expected_finalization_revision &&
                      state != text::kFinalizationBlocked && state != text::kCompensated &&
                      state != text::kFinalized &&
                      agrees_if_stored(row->lifecycle_decision_id, receipt.lifecycle_decision_id) &&
                      agrees_if_stored(row->provisional_install_id, receipt.provisional_install_id) && target;
    if (!fits) return refuse(code::kDecisionConflict);
    const std::string now = now_after(row->updated_at, *env.clock);
    // The WHERE clause does not name the state. It relies on the revision, which the finalization
    // updates here raise by one, so an unchanged revision stands for the state just checked.
    return write_decision(
        db,
        "UPDATE manuscript_save_as_finalizations SET revision = revision + 1, finalization_state = ?4, "
        "provisional_install_id = ?5, lifecycle_decision_id = ?6, lifecycle_decision = ?7, "
        "lifecycle_decision_created_at = ?8, updated_at = ?9 WHERE operation_id = ?1 AND revision = ?2 "
        "AND claim_token = ?3",
        {receipt.operation_id, input.expected_finalization_revision, input.claim_token, std::string(*target),
         receipt.provisional_install_id, receipt.lifecycle_decision_id, receipt.decision,
         receipt.decision_created_at, now},
        receipt.operation_id);
  });
}

Outcome<SaveAsFinalizationRecord> record_save_as_revoked_decision(const save_as::JournalEnv& env,
                                                                  const RecordLifecycleDecisionInput& input) {
  const auto& receipt = input.receipt;
  return finalization_command(env, [&](sqlite::Connection& db) -> Outcome<Written> {
    auto row = row_for_receipt(db, receipt);
    if (!row) return std::unexpected(row.error());
    // The revoking id is kept in its own column, so the lifecycle decision it overrides stays on
    // the row. A repeat needs both that id and the revoked state.
    if (stored_equals(row->revoke_decision_id, receipt.lifecycle_decision_id) &&
        row->finalization_state == text::kRevoked) {
      return Written{std::move(*row), false};
    }
    // The install id has to be stored already, so a revocation can only follow a recorded decision
    // about that same install.
    const bool fits = receipt.decision == kRevokedDecision && row->revision == input.expected_finalization_revision &&
                      stored_equals(row->claim_token, input.claim_token) &&
                      stored_equals(row->provisional_install_id, receipt.provisional_install_id) &&
                      row->finalization_state != text::kFinalized;
    if (!fits) return refuse(code::kDecisionConflict);
    const std::string now = now_after(row->updated_at, *env.clock);
    // The state list in the WHERE clause is narrower than the test above, which rules out only a
    // finalized row. A compensated row, for instance, is stopped here, as a write that changes
    // nothing.
    return write_decision(
        db,
        "UPDATE manuscript_save_as_finalizations SET revision = revision + 1, finalization_state = 'revoked', "
        "revoke_decision_id = ?4, revoke_decision_created_at = ?5, updated_at = ?6 WHERE operation_id = ?1 "
        "AND revision = ?2 AND claim_token = ?3 AND finalization_state IN ('lifecycle_prepared', "
        "'lifecycle_installed', 'lifecycle_rejected', 'revoke_pending')",
        {receipt.operation_id, input.expected_finalization_revision, input.claim_token, receipt.lifecycle_decision_id,
         receipt.decision_created_at, now},
        receipt.operation_id);
  });
}

Outcome<SaveAsFinalizationRecord> finalize_save_as_operation(const save_as::JournalEnv& env,
                                                             const FinalizeOperationInput& input) {
  return finalization_command(env, [&](sqlite::Connection& db) -> Outcome<Written> {
    auto row = row_to_decide(db, input.operation_id);
    if (!row) return std::unexpected(row.error());
    // A finalized row is returned before the journal and custody are read, so a retry does not
    // depend on where custody has gone since.
    if (row->finalization_state == text::kFinalized) return Written{std::move(*row), false};
    auto journal = row_to_close(db, input.operation_id);
    if (!journal) return std::unexpected(journal.error());
    auto custody = custody_identity(db, input.operation_id);
    if (!custody) return std::unexpected(custody.error());
    // Finalizing needs three records to agree: the finalization row is installed under the very
    // ids the caller names, the journal is still pending presentation, and custody has reached the
    // outputs lifecycle. If custody is still with 'outputs_adapter', the command is refused and
    // nothing is written.
    const bool fits = row->revision == input.expected_finalization_revision &&
                      stored_equals(row->claim_token, input.claim_token) &&
                      row->finalization_state == text::kLifecycleInstalled &&
                      stored_equals(row->lifecycle_decision, kInstalled) &&
                      stored_equals(row->lifecycle_decision_id, input.lifecycle_decision_id) &&
                      stored_equals(row->provisional_install_id, input.provisional_install_id) &&
                      journal->stage == SaveAsOperationStage::P4PresentationPending &&
                      custody->current_custody_authority == text::kOutputsLifecycle;
    if (!fits) return refuse(code::kFinalizationCustodyConflict);
    ClosingMove move;
    // Unlike the two compensation endings, this leaves reconciliation_state and blocking_code as
    // they were.
    move.journal_sql =
        "UPDATE manuscript_save_as_operations SET revision = revision + 1, stage = 'completed', updated_at = ?3, "
        "terminal_at = ?3 WHERE operation_id = ?1 AND revision = ?2 AND stage = 'p4_presentation_pending'";
    // The custody authority is written as a literal; it is true because the test above has just
    // required that same authority.
    move.finalization_sql =
        "UPDATE manuscript_save_as_finalizations SET revision = revision + 1, finalization_state = 'finalized', "
        "custody_at_finalization = 'outputs_lifecycle', updated_at = ?4, terminal_at = ?4 WHERE operation_id = ?1 "
        "AND revision = ?2 AND claim_token = ?3 AND finalization_state = 'lifecycle_installed'";
    return close_both(db, *journal, *row, input.claim_token, input.expected_finalization_revision, move, *env.clock);
  });
}

// To be called after the clean-up has resolved custody; before that it is refused with the custody
// conflict.
Outcome<SaveAsFinalizationRecord> complete_save_as_finalization_compensation(const save_as::JournalEnv& env,
                                                                             const CompleteCompensationInput& input) {
  return complete_compensation(env, input, false);
}

// Takes the same input as compensation. It ends the operation as blocked, and a later compensation
// is then refused because the journal has left its pending stage.
Outcome<SaveAsFinalizationRecord> block_save_as_finalization(const save_as::JournalEnv& env,
                                                             const CompleteCompensationInput& input) {
  return complete_compensation(env, input, true);
}

}  // namespace tarvend::save_as_custody
