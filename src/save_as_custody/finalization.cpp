/*
 * Takes the finalization row through its first three steps (recording the presentation outcome,
 * issuing the owner request, claiming it for a process) and reads rows back singly or as a pending
 * list. Each write command runs as a lambda inside finalization_command and reads the stored row
 * first. A request that was already carried out returns that row with the flag false, a mismatch
 * is refused, and otherwise one statement writes the change. The order is enforced by the row
 * itself: issuing needs the state presentation_completed, and claiming needs the request id that
 * issuing stored. Later steps compare the caller's expected revision with the stored one, which
 * each update raises by one.
 */
#include "save_as_custody/finalization.hpp"

#include <algorithm>
#include <array>

#include "save_as_custody/codes.hpp"
#include "save_as_custody/inputs.hpp"

namespace tarvend::save_as_custody {

namespace {

using save_as::SaveAsOperationStage;

// Same order as the member pointers in presentation_input_from_json. Nothing else ties a key to
// its field here, so change both lists together; the same holds for the two key lists below.
constexpr std::array<std::string_view, 9> kPresentationKeys{
    "operationId",      "expectedOperationRevision", "receiptId",         "permitId",
    "operationGeneration", "processGeneration",      "terminalOutcomeId", "terminalOutcomeCode",
    "terminalOutcomeRevision"};
constexpr std::array<std::string_view, 8> kRequestKeys{"operationId", "expectedFinalizationRevision", "receiptId",
                                                       "ownerInstanceToken", "mountToken", "leaseToken",
                                                       "mountGeneration", "replacementGeneration"};
constexpr std::array<std::string_view, 4> kFinalizationClaimKeys{"operationId", "expectedFinalizationRevision",
                                                                 "finalizationRequestId", "claimGeneration"};

// The table's CHECK admits other outcome codes as well, such as TERMINAL_REJECT. It is the
// comparison with this constant that keeps them from creating a row.
constexpr std::string_view kTerminalSuccess = "TERMINAL_SUCCESS";
// Must stay equal to the literal in the table's claim_namespace CHECKs, or the claim update
// violates them.
constexpr std::string_view kClaimNamespace = "save_as_finalization";

using Written = FinalizationWritten;

}  // namespace

Result<RecordPresentationCompletedInput> presentation_input_from_json(const nlohmann::json& value) {
  using T = RecordPresentationCompletedInput;
  return read_input<T>(value, "struct RecordPresentationCompletedInput", kPresentationKeys, &T::operation_id,
                       &T::expected_operation_revision, &T::receipt_id, &T::permit_id, &T::operation_generation,
                       &T::process_generation, &T::terminal_outcome_id, &T::terminal_outcome_code,
                       &T::terminal_outcome_revision);
}

Result<IssueFinalizationRequestInput> request_input_from_json(const nlohmann::json& value) {
  using T = IssueFinalizationRequestInput;
  return read_input<T>(value, "struct IssueFinalizationRequestInput", kRequestKeys, &T::operation_id,
                       &T::expected_finalization_revision, &T::receipt_id, &T::owner_instance_token,
                       &T::mount_token, &T::lease_token, &T::mount_generation, &T::replacement_generation);
}

Result<ClaimFinalizationInput> finalization_claim_input_from_json(const nlohmann::json& value) {
  using T = ClaimFinalizationInput;
  return read_input<T>(value, "struct ClaimFinalizationInput", kFinalizationClaimKeys, &T::operation_id,
                       &T::expected_finalization_revision, &T::finalization_request_id, &T::claim_generation);
}

std::int64_t effective_list_limit(std::uint32_t limit) {
  if (limit == 0) return 1;
  // The explicit 64-bit type gives both arguments one type and keeps large unsigned limits
  // positive: 4294967295 becomes 1000. A negative LIMIT would mean no limit at all in SQLite.
  return std::min<std::int64_t>(limit, 1000);
}

// Creates the row at revision 0, at most once per operation. Owner, channel and candidate are
// copied from the custody identity, not taken from the caller.
Outcome<SaveAsFinalizationRecord> record_save_as_presentation_completed(
    const save_as::JournalEnv& env, const RecordPresentationCompletedInput& input) {
  return finalization_command(env, [&](sqlite::Connection& db) -> Outcome<Written> {
    auto stored = readback_finalization_in_connection(db, input.operation_id);
    if (!stored) return std::unexpected(stored.error());
    // A repeated call ends here without reading the journal. The comparison leaves out
    // expected_operation_revision, so a retry still succeeds after the journal has moved on, while
    // a different outcome for the same operation is a conflict.
    if (*stored) {
      const auto& f = **stored;
      const bool same = f.receipt_id == input.receipt_id && f.p4_permit_id == input.permit_id &&
                        f.p4_operation_generation == input.operation_generation &&
                        f.p4_process_generation == input.process_generation &&
                        f.terminal_outcome_id == input.terminal_outcome_id &&
                        f.terminal_outcome_code == input.terminal_outcome_code &&
                        f.terminal_outcome_revision == input.terminal_outcome_revision;
      if (!same) return refuse(code::kP4OutcomeAcceptanceConflict);
      return Written{f, false};
    }
    auto journal = journal_row(db, input.operation_id, code::kFinalizationResponseUnknown);
    if (!journal) return std::unexpected(journal.error());
    // Two layers are tested: a failed read was returned above, and an empty result here means the
    // operation does not exist.
    if (!*journal) return refuse(code::kOperationNotFound);
    const auto& op = **journal;
    auto custody = custody_identity(db, input.operation_id);
    if (!custody) return std::unexpected(custody.error());
    // The journal revision, stage and generations, the custody receipt and the caller's outcome
    // must all agree. target_file_ref_id is tested for presence before it is dereferenced, so keep
    // that order. A failure of any one condition gives the same revision conflict code.
    const bool accepted = op.revision == input.expected_operation_revision &&
                          op.stage == SaveAsOperationStage::P4PresentationPending &&
                          op.operation_generation == input.operation_generation &&
                          op.producer_process_generation == input.process_generation && op.target_file_ref_id &&
                          *op.target_file_ref_id == custody->candidate_file_ref_id &&
                          custody->receipt_id == input.receipt_id && !is_blank(input.permit_id) &&
                          !is_blank(input.terminal_outcome_id) && input.terminal_outcome_code == kTerminalSuccess &&
                          input.terminal_outcome_revision >= 1;
    if (!accepted) return refuse(code::kFinalizationRevisionConflict);
    // There is no finalization row yet, so the journal's updated_at goes in with the clock. The
    // later commands pass the finalization row's own updated_at.
    const std::string now = now_after(op.updated_at, *env.clock);
    // Thirteen values fill sixteen columns: revision and state are literals, and ?13 serves both
    // created_at and updated_at. The request and claim columns stay null, which the table permits
    // for the request group only in the state presentation_completed.
    auto inserted = sqlite::execute(
        db,
        "INSERT INTO manuscript_save_as_finalizations (operation_id, revision, finalization_state, receipt_id, "
        "owner_type, owner_id, channel, candidate_file_ref_id, p4_permit_id, p4_operation_generation, "
        "p4_process_generation, terminal_outcome_id, terminal_outcome_code, terminal_outcome_revision, created_at, "
        "updated_at) VALUES (?1, 0, 'presentation_completed', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
        "?13)",
        {input.operation_id, custody->receipt_id, custody->owner_type, custody->owner_id, custody->channel,
         custody->candidate_file_ref_id, input.permit_id, input.operation_generation, input.process_generation,
         input.terminal_outcome_id, input.terminal_outcome_code, input.terminal_outcome_revision, now});
    // Constraint failures arrive here too, for example when another operation's row already holds
    // the same permit id and process generation.
    if (!inserted) return refuse(code::kFinalizationResponseUnknown);
    return finalization_after_write(db, input.operation_id);
  });
}

Outcome<SaveAsFinalizationRecord> issue_save_as_finalization_request(const save_as::JournalEnv& env,
                                                                     const IssueFinalizationRequestInput& input) {
  return finalization_command(env, [&](sqlite::Connection& db) -> Outcome<Written> {
    auto stored = readback_finalization_in_connection(db, input.operation_id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return refuse(code::kFinalizationNotFound);
    const auto& f = **stored;
    // A stored request id means the request was already issued. A repeat with the same receipt,
    // mount and lease values gets the same id and nonce back, and its expected revision is not
    // compared because issuing has raised it. Any other binding is refused, so a request cannot be
    // moved to another mount.
    if (f.finalization_request_id) {
      const bool same = f.receipt_id == input.receipt_id && f.owner_instance_token == input.owner_instance_token &&
                        f.mount_token == input.mount_token && f.lease_token == input.lease_token &&
                        f.mount_generation == input.mount_generation &&
                        f.replacement_generation == input.replacement_generation;
      if (!same) return refuse(code::kFinalizationRequestConflict);
      return Written{f, false};
    }
    // The two generation limits mirror the table's CHECKs (above 0, and 0 or more), so an
    // out-of-range value is refused as a conflict before the update could violate them.
    if (f.revision != input.expected_finalization_revision || f.finalization_state != text::kPresentationCompleted ||
        f.receipt_id != input.receipt_id || input.mount_generation < 1 || input.replacement_generation < 0) {
      return refuse(code::kFinalizationRevisionConflict);
    }
    // Tokens are drawn only after the checks, so a replay or refusal uses none. Both columns are
    // UNIQUE across the table.
    const std::string request_id = env.new_token();
    const std::string nonce = env.new_token();
    const std::string now = now_after(f.updated_at, *env.clock);
    // All seven request columns are set in one statement because the table requires them to be all
    // null or all set. The WHERE clause repeats the revision and state tests, so only the row as
    // it was checked can match; a row at revision 0 leaves at revision 1.
    auto written = finalization_cas(
        db,
        "UPDATE manuscript_save_as_finalizations SET revision = revision + 1, "
        "finalization_state = 'lifecycle_install_pending', finalization_request_id = ?3, acknowledgement_nonce = ?4, "
        "owner_instance_token = ?5, mount_token = ?6, lease_token = ?7, mount_generation = ?8, "
        "replacement_generation = ?9, updated_at = ?10 WHERE operation_id = ?1 AND revision = ?2 "
        "AND finalization_state='presentation_completed'",
        {input.operation_id, input.expected_finalization_revision, request_id, nonce, input.owner_instance_token,
         input.mount_token, input.lease_token, input.mount_generation, input.replacement_generation, now},
        code::kFinalizationRevisionConflict);
    if (!written) return std::unexpected(written.error());
    return finalization_after_write(db, input.operation_id);
  });
}

// Gives the row to one running process and leaves finalization_state as it is. For example,
// process A holding claim generation 1 may repeat generation 1 and get the stored token, but is
// refused with generation 2; process B may take over if it names the current revision.
Outcome<SaveAsFinalizationRecord> claim_save_as_finalization(const save_as::JournalEnv& env,
                                                             std::string_view process_generation,
                                                             const ClaimFinalizationInput& input) {
  const std::string generation(process_generation);
  return finalization_command(env, [&](sqlite::Connection& db) -> Outcome<Written> {
    auto stored = readback_finalization_in_connection(db, input.operation_id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return refuse(code::kFinalizationNotFound);
    const auto& f = **stored;
    // An absent request id compares unequal to any string, so a row whose request was not issued
    // cannot be claimed. Finalized and compensated rows are closed to claims.
    if (f.finalization_request_id != input.finalization_request_id || input.claim_generation < 1 ||
        f.finalization_state == text::kFinalized || f.finalization_state == text::kCompensated) {
      return refuse(code::kFinalizationClaimConflict);
    }
    // Tested before the revision, because the first claim raised it and a retry would still carry
    // the old number.
    if (f.claim_process_generation == generation && f.claim_token && f.claim_generation == input.claim_generation) {
      return Written{f, false};
    }
    // A claim of an earlier process is taken over; one of this process only replayed.
    const bool held_here = f.claim_process_generation && f.claim_token && *f.claim_process_generation == generation;
    // held_here can be true here only when the claim generation differs, since an equal one was
    // replayed above.
    if (f.revision != input.expected_finalization_revision || held_here) {
      return refuse(code::kFinalizationClaimConflict);
    }
    // A takeover gets a fresh token that overwrites the previous holder's, so the row carries one
    // claim at a time.
    const std::string token = env.new_token();
    const std::string now = now_after(f.updated_at, *env.clock);
    // SQLite evaluates the right-hand sides against the old row, so claim_revision equals the new
    // revision: from 1, both become 2. The five claim columns change together because the table
    // allows them only all null or all set.
    auto written = finalization_cas(db,
                                    "UPDATE manuscript_save_as_finalizations SET revision = revision + 1, "
                                    "claim_token = ?3, claim_revision = revision + 1, claim_process_generation = ?4, "
                                    "claim_generation = ?5, claim_namespace = ?6, updated_at = ?7 "
                                    "WHERE operation_id = ?1 AND revision = ?2",
                                    {input.operation_id, input.expected_finalization_revision, token, generation,
                                     input.claim_generation, std::string(kClaimNamespace), now},
                                    code::kFinalizationClaimConflict);
    if (!written) return std::unexpected(written.error());
    return finalization_after_write(db, input.operation_id);
  });
}

// Reads on its own connection, outside finalization_command. A missing row is an empty optional
// here, whereas the issue and claim commands refuse it as not found.
Outcome<std::optional<SaveAsFinalizationRecord>> readback_save_as_finalization(const save_as::JournalEnv& env,
                                                                               std::string_view operation_id) {
  auto db = open_connection(env);
  if (!db) return std::unexpected(db.error());
  return readback_finalization_in_connection(*db, operation_id);
}

Outcome<std::vector<SaveAsFinalizationRecord>> list_pending_save_as_finalizations(const save_as::JournalEnv& env,
                                                                                  std::uint32_t limit) {
  auto db = open_connection(env);
  if (!db) return std::unexpected(db.error());
  // Built once and reused. The nine states are those for which the table keeps terminal_at null,
  // so a new open state must be added here as well. The journal is checked separately because its
  // stage can close an operation whose finalization row still looks open. operation_id breaks ties
  // between equal update times, which keeps the order stable.
  static const std::string sql =
      "SELECT " + finalization_select_list() +
      " FROM manuscript_save_as_finalizations f WHERE f.finalization_state IN ('presentation_completed', "
      "'lifecycle_install_pending', 'lifecycle_prepared', 'lifecycle_installed', 'finalization_pending', "
      "'lifecycle_rejected', 'revoke_pending', 'revoked', 'compensation_pending') AND NOT EXISTS (SELECT 1 FROM "
      "manuscript_save_as_operations o WHERE o.operation_id = f.operation_id AND o.stage IN "
      "('reconciliation_blocked', 'finalization_compensated')) ORDER BY f.updated_at ASC, "
      "f.operation_id COLLATE BINARY ASC LIMIT ?1";
  auto rows = query_finalizations(*db, sql, {effective_list_limit(limit)});
  if (!rows) return refuse(code::kFinalizationResponseUnknown);
  return std::move(*rows);
}

}  // namespace tarvend::save_as_custody
