/*
 * Settles Save As operations left open when the process that held the candidate is gone. An
 * operation with a completed finalization row goes through
 * contain_interrupted_save_as_finalization, one without any finalization row through
 * contain_pre_presentation_missing_binding_save_as; both block the journal row and retire the
 * custody receipt in one transaction. list_interrupted_save_as_finalizations then finds the
 * contained operations of the first kind, and reconcile_interrupted_save_as_preserving_target
 * moves their journal row on to 'finalization_compensated'. Each writing command compares the
 * stored rows with the caller's expectations first, and recognises its own earlier result so that
 * a repeated call replies without writing.
 */
#include "save_as_custody/recovery.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "save_as/transitions.hpp"
#include "save_as_custody/codes.hpp"
#include "save_as_custody/finalization.hpp"
#include "save_as_custody/inputs.hpp"

namespace tarvend::save_as_custody {

namespace {

using save_as::SaveAsFailureCode;
using save_as::SaveAsOperationStage;
using save_as::SaveAsReconciliationState;
using sqlite::Null;
using sqlite::Value;

// The order of each key array must be that of the member pointers passed with it to read_input.
// The compiler checks only that the counts agree, so two swapped keys of the same type would put
// values in the wrong members.
constexpr std::array<std::string_view, 5> kContainKeys{"operationId", "expectedOperationRevision",
                                                       "expectedFinalizationRevision", "expectedCustodyRevision",
                                                       "receiptId"};
constexpr std::array<std::string_view, 11> kReconcileKeys{
    "operationId", "expectedOperationRevision", "expectedFinalizationRevision", "expectedCustodyRevision",
    "receiptId",   "ownerType",                 "ownerId",                      "channel",
    "sourceFileRefId", "targetFileRefId",       "targetPathIdentityKey"};
constexpr std::array<std::string_view, 15> kWindowPKeys{
    "operationId",           "expectedOperationRevision", "expectedCustodyRevision",   "receiptId",
    "ownerType",             "ownerId",                   "channel",                   "sourceFileRefId",
    "sourcePathIdentityKey", "targetFileRefId",           "targetPathIdentityKey",     "expectedProcessGeneration",
    "expectedRuntimeHandle", "expectedRuntimeConsumerId", "expectedRuntimeGeneration"};

// The retirement of a receipt whose holder's process is gone: resolved, its runtime
// handle and claim dropped, its counts left alone. ?1 operation id, ?2 expected
// revision, ?3 receipt id, ?4 the write time; callers add their own conditions.
constexpr std::string_view kRetireCustody =
    "UPDATE manuscript_save_as_candidate_custody SET revision = revision + 1, current_custody_authority = 'resolved', "
    "custody_state = 'process_generation_retired', runtime_handle = NULL, cleanup_claim_token = NULL, "
    "last_attempt_at = ?4, final_close_result = 'process_generation_retired', "
    "resolved_reason = 'process_generation_retired', updated_at = ?4, resolved_at = ?4 "
    "WHERE operation_id = ?1 AND revision = ?2 AND receipt_id = ?3";

// The enum form of the code that containment stores as 'SAVE_AS_OPERATION_STALE'; a repeated
// containment is recognised by it.
constexpr auto kStale = SaveAsFailureCode::OperationStale;

// Both columns are needed, since the authority alone does not say how the receipt came to be
// resolved: custody_state also has the value 'cleanup_resolved'.
bool is_retired(const CandidateCustodyRecord& custody) {
  return custody.current_custody_authority == text::kResolved &&
         custody.custody_state == text::kProcessGenerationRetired;
}

// A compare-and-set of recovery: a store failure is `failure_prefix` and the store's
// text (or the bare code when the prefix ends without a colon); a changed-row count
// other than one sets `mismatch`.
Outcome<void> recovery_cas(sqlite::Connection& db, std::string_view sql, const std::vector<Value>& params,
                           std::string_view failure_prefix, bool& mismatch) {
  auto written = sqlite::execute_exactly_one(db, sql, params);
  if (written) return {};
  // A row-count mismatch is returned as success with the flag raised, so the caller must test
  // `mismatch` before it commits. The flag is never lowered here, which lets one flag collect the
  // result of several updates.
  if (written.error().code == -1) {
    mismatch = true;
    return {};
  }
  // With the prefix "CODE:" and the store message "disk I/O error" the refusal reads "CODE:disk
  // I/O error"; with the prefix "CODE" it is just "CODE".
  if (failure_prefix.ends_with(':')) return std::unexpected(store_failure(failure_prefix, written.error()));
  return refuse(failure_prefix);
}

// Turns a missing journal row into a refusal, so callers go on with a plain record. `read_failure`
// is each command's own "response unknown" code and replaces the journal's error text.
Outcome<save_as::SaveAsOperationRecord> recovery_journal(sqlite::Connection& db, std::string_view operation_id,
                                                         std::string_view read_failure) {
  auto journal = journal_row(db, operation_id, read_failure);
  if (!journal) return std::unexpected(journal.error());
  if (!*journal) return refuse(code::kOperationNotFound);
  return std::move(**journal);
}

// A missing row is refused as not found, while a failed read keeps the finalization code from the
// readback, whichever recovery command is running.
Outcome<SaveAsFinalizationRecord> recovery_finalization(sqlite::Connection& db, std::string_view operation_id) {
  auto row = readback_finalization_in_connection(db, operation_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return refuse(code::kFinalizationNotFound);
  return std::move(**row);
}

// As for the finalization row: a missing receipt and a failed read are refused with different
// codes.
Outcome<CandidateCustodyRecord> recovery_custody(sqlite::Connection& db, std::string_view operation_id) {
  auto custody = readback_custody_in_connection(db, operation_id);
  if (!custody) return std::unexpected(custody.error());
  if (!*custody) return refuse(code::kCustodyNotFound);
  return std::move(**custody);
}

// The finalization row after the recovery's write; none is `missing`.
Outcome<SaveAsFinalizationRecord> finalization_after_recovery(sqlite::Connection& db, std::string_view operation_id,
                                                              std::string_view missing) {
  auto row = readback_finalization_in_connection(db, operation_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return refuse(missing);
  return std::move(**row);
}

// Live manuscript file references of the owner and channel at `path_identity_key`,
// with `id` when it is given.
sqlite::Result<std::int64_t> count_live_manuscripts(sqlite::Connection& db, const Value& id,
                                                    const ContainPrePresentationMissingBindingInput& input,
                                                    const std::string& path_identity_key) {
  // A NULL ?1 switches the id condition off, so every live reference at the path counts. Two live
  // references on one path give 2 without an id, but at most 1 with an id if ids are unique.
  // Callers ask for exactly 1, so both a missing and an ambiguous reference fail their test.
  return sqlite::query_int(db,
                           "SELECT COUNT(*) FROM file_refs WHERE (?1 IS NULL OR id=?1) AND owner_type = ?2 "
                           "AND owner_id = ?3 AND manuscript_channel = ?4 AND resource_kind = 'file' "
                           "AND file_role = 'manuscript' AND path_identity_key = ?5 AND deleted_at IS NULL",
                           {id, input.owner_type, input.owner_id, input.channel, path_identity_key});
}

}  // namespace

Result<ContainInterruptedSaveAsInput> contain_interrupted_input_from_json(const nlohmann::json& value) {
  using T = ContainInterruptedSaveAsInput;
  // The members stand in the order of kContainKeys, because the values are assigned by position.
  return read_input<T>(value, "struct ContainInterruptedSaveAsInput", kContainKeys, &T::operation_id,
                       &T::expected_operation_revision, &T::expected_finalization_revision,
                       &T::expected_custody_revision, &T::receipt_id);
}

Result<ReconcileInterruptedSaveAsInput> reconcile_interrupted_input_from_json(const nlohmann::json& value) {
  using T = ReconcileInterruptedSaveAsInput;
  return read_input<T>(value, "struct ReconcileInterruptedSaveAsInput", kReconcileKeys, &T::operation_id,
                       &T::expected_operation_revision, &T::expected_finalization_revision,
                       &T::expected_custody_revision, &T::receipt_id, &T::owner_type, &T::owner_id, &T::channel,
                       &T::source_file_ref_id, &T::target_file_ref_id, &T::target_path_identity_key);
}

Result<ContainPrePresentationMissingBindingInput> window_p_input_from_json(const nlohmann::json& value) {
  using T = ContainPrePresentationMissingBindingInput;
  // This input has no expected finalization revision, since the command it feeds refuses an
  // operation that has a finalization row.
  return read_input<T>(value, "struct ContainPrePresentationMissingBindingInput", kWindowPKeys, &T::operation_id,
                       &T::expected_operation_revision, &T::expected_custody_revision, &T::receipt_id, &T::owner_type,
                       &T::owner_id, &T::channel, &T::source_file_ref_id, &T::source_path_identity_key,
                       &T::target_file_ref_id, &T::target_path_identity_key, &T::expected_process_generation,
                       &T::expected_runtime_handle, &T::expected_runtime_consumer_id,
                       &T::expected_runtime_generation);
}

// Nests the two full records under their own keys and adds the outcome of the source check, so the
// reply shows why the operation was blocked.
nlohmann::ordered_json to_json_value(const PrePresentationContainmentRecord& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["operation"] = save_as::to_json_value(record.operation);
  out["custody"] = to_json_value(record.custody);
  out["blockingCode"] = record.blocking_code;
  out["sourceProofComplete"] = record.source_proof_complete;
  return out;
}

// Collects the ids first and then loads each full row with a second query. No transaction spans
// the two steps, so a row can disappear between them; the whole list is then refused and not
// returned with a gap.
Outcome<std::vector<SaveAsFinalizationRecord>> list_interrupted_save_as_finalizations(const save_as::JournalEnv& env,
                                                                                      std::uint32_t limit) {
  auto db = open_connection(env);
  if (!db) return std::unexpected(db.error());
  // The conditions describe the state that containment leaves behind: journal blocked as stale,
  // finalization completed, receipt retired. The inner joins drop an operation that lacks its
  // journal or custody row. The oldest update comes first, and equal times are ordered by the
  // bytes of the operation id, so the order under the limit is stable.
  auto stmt = db->prepare(
      "SELECT finalization.operation_id FROM manuscript_save_as_finalizations finalization "
      "JOIN manuscript_save_as_operations operation ON operation.operation_id = finalization.operation_id "
      "JOIN manuscript_save_as_candidate_custody custody ON custody.operation_id = finalization.operation_id "
      "WHERE finalization.finalization_state = 'presentation_completed' "
      "AND operation.stage = 'reconciliation_blocked' AND operation.reconciliation_state = 'blocked' "
      "AND operation.blocking_code = 'SAVE_AS_OPERATION_STALE' AND custody.current_custody_authority = 'resolved' "
      "AND custody.custody_state = 'process_generation_retired' "
      "ORDER BY finalization.updated_at ASC, finalization.operation_id COLLATE BINARY ASC LIMIT ?1");
  if (!stmt || !stmt->bind_int(1, effective_list_limit(limit))) return refuse(code::kFinalizationResponseUnknown);
  std::vector<std::string> ids;
  while (true) {
    auto more = stmt->step();
    if (!more) return refuse(code::kFinalizationResponseUnknown);
    if (!*more) break;
    ids.push_back(stmt->column_text(0));
  }
  std::vector<SaveAsFinalizationRecord> out;
  for (const auto& id : ids) {
    // Reads on the same connection as the id query; a row that is gone by now is refused with the
    // "response unknown" code, not as "not found".
    auto row = finalization_after_recovery(*db, id, code::kFinalizationResponseUnknown);
    if (!row) return std::unexpected(row.error());
    out.push_back(std::move(*row));
  }
  return out;
}

// Blocks the journal row and retires the receipt of an operation whose presentation had completed.
// The reply is the finalization row after a containment, the same row without a write when the
// operation was already contained, or no value when the process is still the current one. Any
// refusal leaves both tables as they were.
Outcome<std::optional<SaveAsFinalizationRecord>> contain_interrupted_save_as_finalization(
    const save_as::JournalEnv& env, std::string_view process_generation, const ContainInterruptedSaveAsInput& input) {
  using Reply = std::optional<SaveAsFinalizationRecord>;
  auto db = open_connection(env);
  if (!db) return std::unexpected(db.error());
  return in_immediate_transaction<Reply>(
      *db, code::kContainmentResponseUnknown, code::kContainmentResponseUnknown, [&]() -> Outcome<Settled<Reply>> {
        // All reads happen after BEGIN IMMEDIATE, which already holds SQLite's write lock, so no
        // other connection can change the rows between these checks and the updates below.
        auto journal = recovery_journal(*db, input.operation_id, code::kContainmentResponseUnknown);
        if (!journal) return std::unexpected(journal.error());
        auto finalization = recovery_finalization(*db, input.operation_id);
        if (!finalization) return std::unexpected(finalization.error());
        const auto& op = *journal;
        const auto& f = *finalization;
        // A repeated call finds what its first call left: blocked as stale with the
        // custody retired. A row blocked for any other reason was never contained
        // here and goes on to the checks, which refuse it.
        if (op.stage == SaveAsOperationStage::ReconciliationBlocked && f.finalization_state == text::kPresentationCompleted &&
            op.blocking_code == kStale) {
          // A missing receipt is no refusal at this point; the call falls through to the ordinary
          // checks.
          auto custody = readback_custody_in_connection(*db, input.operation_id);
          if (!custody) return std::unexpected(custody.error());
          // The expected revisions are not compared on this path, because the first call has
          // raised them: a caller that repeats its request with operation revision 4 now meets a
          // row at 5 and still gets its answer.
          if (*custody && is_retired(**custody)) return Settled<Reply>{f, false};
        }
        // Tested before the identity, so a caller with an outdated journal or finalization
        // revision is told of a revision conflict. The custody revision is tested only below, and
        // a difference there is reported as an identity conflict.
        if (op.revision != input.expected_operation_revision || f.revision != input.expected_finalization_revision ||
            f.receipt_id != input.receipt_id) {
          return refuse(code::kContainmentRevisionConflict);
        }
        auto custody = recovery_custody(*db, input.operation_id);
        if (!custody) return std::unexpected(custody.error());
        const auto& c = *custody;
        // Ties the three rows to each other and to the request: same receipt, owner, channel,
        // candidate file and generation. The tests run from left to right, and the check that
        // target_file_ref_id is present has to stay ahead of the places that dereference it.
        const bool identity =
            op.stage == SaveAsOperationStage::P4PresentationPending && op.source_file_ref_id &&
            op.target_file_ref_id && f.finalization_state == text::kPresentationCompleted &&
            f.receipt_id == c.receipt_id && f.owner_type == op.owner_type && f.owner_id == op.owner_id &&
            f.channel == op.channel && f.candidate_file_ref_id == *op.target_file_ref_id &&
            c.revision == input.expected_custody_revision && c.operation_generation == op.operation_generation &&
            c.process_generation == op.producer_process_generation && c.owner_type == op.owner_type &&
            c.owner_id == op.owner_id && c.channel == op.channel && c.candidate_file_ref_id == *op.target_file_ref_id;
        if (!identity) return refuse(code::kContainmentIdentityConflict);
        // Containment is for a process that is gone. If the running generation equals any of the
        // three stored ones, the reply is empty and nothing is written: with "g1" stored, a caller
        // running as "g1" gets no value, while one running as "g2" goes on.
        if (process_generation == op.producer_process_generation || process_generation == f.p4_process_generation ||
            process_generation == c.process_generation) {
          return Settled<Reply>{std::nullopt, false};
        }
        // One timestamp serves both updates, so the journal's terminal_at and the receipt's
        // resolved_at are equal.
        const std::string now = now_after(f.updated_at, *env.clock);
        bool mismatch = false;
        // The WHERE repeats the revision and stage that were checked above, so the statement by
        // itself cannot move an operation that is in another stage.
        auto blocked = recovery_cas(
            *db,
            "UPDATE manuscript_save_as_operations SET revision = revision + 1, stage = 'reconciliation_blocked', "
            "reconciliation_state = 'blocked', blocking_code = 'SAVE_AS_OPERATION_STALE', updated_at = ?3, "
            "terminal_at = ?3 WHERE operation_id = ?1 AND revision = ?2 AND stage = 'p4_presentation_pending'",
            {input.operation_id, input.expected_operation_revision, now}, code::kContainmentOperationFailed,
            mismatch);
        if (!blocked) return std::unexpected(blocked.error());
        // The checks above do not look at custody_state, so this added condition is what keeps an
        // already cleaned-up receipt from being overwritten as retired. Such a receipt changes 0
        // rows and raises `mismatch`.
        auto retired = recovery_cas(
            *db, std::string(kRetireCustody) + " AND custody_state NOT IN ('cleanup_resolved','process_generation_retired')",
            {input.operation_id, input.expected_custody_revision, input.receipt_id, now},
            code::kContainmentCustodyFailed, mismatch);
        if (!retired) return std::unexpected(retired.error());
        // Decided after both updates. If the journal changed one row and the receipt none, this
        // refusal ends the work without a commit and the journal change is rolled back with it.
        if (mismatch) return refuse(code::kContainmentRevisionConflict);
        auto back = finalization_after_recovery(*db, input.operation_id, code::kContainmentResponseUnknown);
        if (!back) return std::unexpected(back.error());
        return Settled<Reply>{std::move(*back), true};
      });
}

// Closes a contained operation by updating the journal row alone. The receipt must already be
// retired, and no statement here touches file_refs, so the target's reference stays as it is.
// There is no test of the running process, because the required state can only follow a
// retirement.
Outcome<SaveAsFinalizationRecord> reconcile_interrupted_save_as_preserving_target(
    const save_as::JournalEnv& env, const ReconcileInterruptedSaveAsInput& input) {
  auto db = open_connection(env);
  if (!db) return std::unexpected(db.error());
  return in_immediate_transaction<SaveAsFinalizationRecord>(
      *db, code::kReconciliationResponseUnknown, code::kReconciliationResponseUnknown,
      [&]() -> Outcome<FinalizationWritten> {
        auto journal = recovery_journal(*db, input.operation_id, code::kReconciliationResponseUnknown);
        if (!journal) return std::unexpected(journal.error());
        auto finalization = recovery_finalization(*db, input.operation_id);
        if (!finalization) return std::unexpected(finalization.error());
        const auto& op = *journal;
        const auto& f = *finalization;
        // Already reconciled: the stored row is the reply, and the caller's expectations are not
        // compared, since the first call raised the operation revision past them.
        if (op.stage == SaveAsOperationStage::FinalizationCompensated &&
            f.finalization_state == text::kPresentationCompleted) {
          return FinalizationWritten{f, false};
        }
        auto custody = recovery_custody(*db, input.operation_id);
        if (!custody) return std::unexpected(custody.error());
        const auto& c = *custody;
        // Unlike containment, this puts revisions, owner, files and state into one test, so an
        // outdated revision is also refused as an identity conflict.
        const bool fits = op.revision == input.expected_operation_revision &&
                          f.revision == input.expected_finalization_revision &&
                          c.revision == input.expected_custody_revision && f.receipt_id == input.receipt_id &&
                          c.receipt_id == input.receipt_id && op.owner_type == input.owner_type &&
                          op.owner_id == input.owner_id && op.channel == input.channel &&
                          op.source_file_ref_id == input.source_file_ref_id &&
                          op.target_file_ref_id == input.target_file_ref_id &&
                          op.target_path_identity_key == input.target_path_identity_key &&
                          op.stage == SaveAsOperationStage::ReconciliationBlocked &&
                          f.finalization_state == text::kPresentationCompleted && is_retired(c);
        if (!fits) return refuse(code::kReconciliationIdentityConflict);
        const std::string now = now_after(f.updated_at, *env.clock);
        bool mismatch = false;
        // Clearing blocking_code goes together with the 'resolved' state; the terminal time from
        // the containment is replaced by the time of this write.
        auto closed = recovery_cas(
            *db,
            "UPDATE manuscript_save_as_operations SET revision = revision + 1, stage = 'finalization_compensated', "
            "reconciliation_state = 'resolved', blocking_code = NULL, updated_at = ?3, terminal_at = ?3 "
            "WHERE operation_id = ?1 AND revision = ?2 AND stage = 'reconciliation_blocked'",
            {input.operation_id, input.expected_operation_revision, now}, code::kReconciliationResponseUnknown,
            mismatch);
        if (!closed) return std::unexpected(closed.error());
        // Since the revision and the stage were compared above, this refusal arises only when the
        // UPDATE itself does not change exactly one row.
        if (mismatch) return refuse(code::kReconciliationRevisionConflict);
        auto back = finalization_after_recovery(*db, input.operation_id, code::kReconciliationResponseUnknown);
        if (!back) return std::unexpected(back.error());
        return FinalizationWritten{std::move(*back), true};
      });
}

// Contains an operation that reached the pending presentation stage but has no finalization row.
// The order of the checks decides the refusal: finalization row, identity, target, source,
// repeated call, state, and last the running process. A missing source reference does not stop the
// containment; it only changes the blocking code that is stored.
Outcome<PrePresentationContainmentRecord> contain_pre_presentation_missing_binding_save_as(
    const save_as::JournalEnv& env, std::string_view process_generation,
    const ContainPrePresentationMissingBindingInput& input) {
  using Contained = PrePresentationContainmentRecord;
  auto db = open_connection(env);
  if (!db) return std::unexpected(db.error());
  return in_immediate_transaction<Contained>(
      *db, code::kWindowPResponseUnknown, code::kWindowPResponseUnknown, [&]() -> Outcome<Settled<Contained>> {
        auto journal = recovery_journal(*db, input.operation_id, code::kWindowPResponseUnknown);
        if (!journal) return std::unexpected(journal.error());
        auto custody = recovery_custody(*db, input.operation_id);
        if (!custody) return std::unexpected(custody.error());
        const auto& op = *journal;
        const auto& c = *custody;
        auto finalizations = sqlite::query_int(
            *db, "SELECT COUNT(*) FROM manuscript_save_as_finalizations WHERE operation_id=?1", {input.operation_id});
        if (!finalizations) return refuse(code::kWindowPResponseUnknown);
        // With a finalization row present this command does not apply;
        // contain_interrupted_save_as_finalization works on such operations.
        if (*finalizations != 0) return refuse(code::kWindowPFinalizationExists);
        // Only values that a containment leaves unchanged are compared here. Revisions, stage and
        // runtime handle are left for the later state test, because a repeated call must get past
        // this point with its old expectations to be recognised.
        const bool identity =
            c.operation_generation == op.operation_generation &&
            input.expected_process_generation == op.producer_process_generation &&
            input.expected_process_generation == c.process_generation && input.owner_type == op.owner_type &&
            input.owner_id == op.owner_id && input.channel == op.channel && input.owner_type == c.owner_type &&
            input.owner_id == c.owner_id && input.channel == c.channel &&
            input.source_file_ref_id == op.source_file_ref_id &&
            input.source_path_identity_key == op.source_path_identity_key &&
            op.target_file_ref_id == input.target_file_ref_id && c.candidate_file_ref_id == input.target_file_ref_id &&
            input.target_path_identity_key == op.target_path_identity_key && input.receipt_id == c.receipt_id;
        if (!identity) return refuse(code::kWindowPIdentityConflict);
        auto target = count_live_manuscripts(*db, input.target_file_ref_id, input, input.target_path_identity_key);
        if (!target) return refuse(code::kWindowPTargetProofFailed);
        // Exactly one live reference must carry the target's id, owner, channel and path. Without
        // it the command refuses and the operation stays unblocked.
        if (*target != 1) return refuse(code::kWindowPTargetIdentityConflict);
        // An operation may have no source file reference; NULL then makes the count go by owner,
        // channel and path alone.
        const Value source_id = input.source_file_ref_id ? Value(*input.source_file_ref_id) : Value(Null{});
        auto source = count_live_manuscripts(*db, source_id, input, input.source_path_identity_key);
        if (!source) return refuse(code::kWindowPSourceProofFailed);
        // A count of 1 gives RuntimeGenerationStale and a complete proof; 0 or 2 gives
        // SourceSnapshotInvalid and an incomplete one. Only a failed query is refused.
        const bool proof_complete = *source == 1;
        const auto blocking = proof_complete ? SaveAsFailureCode::RuntimeGenerationStale
                                             : SaveAsFailureCode::SourceSnapshotInvalid;
        const std::string blocking_text(save_as::as_str(blocking));
        // Recognises the result of an earlier call. The blocking code is computed afresh from the
        // source count, so if that count has changed between 1 and another value since then, the
        // codes differ and the call goes on to the state test, which refuses it because the stage
        // is no longer pending.
        if (op.stage == SaveAsOperationStage::ReconciliationBlocked &&
            op.reconciliation_state == SaveAsReconciliationState::Blocked && op.blocking_code == blocking &&
            is_retired(c) && !c.runtime_handle) {
          return Settled<Contained>{Contained{op, c, blocking_text, proof_complete}, false};
        }
        // The full starting state for a first call: both revisions as expected, the journal
        // pending and not terminal, and the receipt still held under the runtime handle, consumer
        // and generation that the caller saw.
        const bool state = op.revision == input.expected_operation_revision &&
                           op.reconciliation_state == SaveAsReconciliationState::Resolved &&
                           c.revision == input.expected_custody_revision &&
                           op.stage == SaveAsOperationStage::P4PresentationPending && !op.terminal_at &&
                           c.current_custody_authority == text::kR3Authority &&
                           c.custody_state == text::kActivatedHeld && c.runtime_handle == input.expected_runtime_handle &&
                           c.runtime_consumer_id == input.expected_runtime_consumer_id &&
                           c.runtime_generation == input.expected_runtime_generation;
        if (!state) return refuse(code::kWindowPStateConflict);
        // One comparison is enough, because the identity test has already made the expected
        // generation equal to the journal's and the receipt's. A process that is still current is
        // a refusal here, where contain_interrupted_save_as_finalization replies with no value.
        if (input.expected_process_generation == process_generation) return refuse(code::kWindowPProcessStillCurrent);
        // std::max compares the two times as text, which gives the later one as long as both have
        // the same fixed-width UTC form: "12:00:00.200" sorts after "12:00:00.100". The new time
        // then falls before neither row's last update.
        const std::string now = now_after(std::max(op.updated_at, c.updated_at), *env.clock);
        bool mismatch = false;
        // The parameters are numbered differently from the other journal updates: ?1 is the
        // blocking code, ?2 the operation id and ?3 the revision, so the value list follows that
        // order.
        auto blocked = recovery_cas(
            *db,
            "UPDATE manuscript_save_as_operations SET revision = revision + 1, stage = 'reconciliation_blocked', "
            "reconciliation_state = 'blocked', blocking_code=?1, updated_at = ?4, terminal_at = ?4 "
            "WHERE operation_id = ?2 AND revision = ?3 AND stage = 'p4_presentation_pending' "
            "AND reconciliation_state = 'resolved' AND terminal_at IS NULL",
            {blocking_text, input.operation_id, input.expected_operation_revision, now},
            code::kWindowPOperationFailed, mismatch);
        if (!blocked) return std::unexpected(blocked.error());
        // kRetireCustody takes ?1 to ?4, so the added conditions start at ?5 and the value list
        // must keep that order. The statement sets runtime_handle to NULL and also tests it; the
        // WHERE sees the value from before the update.
        auto retired = recovery_cas(
            *db,
            std::string(kRetireCustody) +
                " AND current_custody_authority = 'r3_authority' AND custody_state = 'activated_held' "
                "AND runtime_handle = ?5 AND runtime_consumer_id = ?6 AND runtime_generation = ?7",
            {input.operation_id, input.expected_custody_revision, input.receipt_id, now, input.expected_runtime_handle,
             input.expected_runtime_consumer_id, input.expected_runtime_generation},
            code::kWindowPCustodyFailed, mismatch);
        if (!retired) return std::unexpected(retired.error());
        // Either update may have raised the flag; refusing here undoes both.
        if (mismatch) return refuse(code::kWindowPRevisionConflict);
        // The reply is built from rows read again inside the transaction, so it carries the raised
        // revisions and the new times and not the copies read at the start.
        auto op_back = save_as::readback_in_connection(*db, input.operation_id);
        if (!op_back || !*op_back) return refuse(code::kWindowPResponseUnknown);
        auto custody_back = readback_custody_in_connection(*db, input.operation_id);
        if (!custody_back) return std::unexpected(custody_back.error());
        if (!*custody_back) return refuse(code::kWindowPResponseUnknown);
        return Settled<Contained>{Contained{std::move(**op_back), std::move(**custody_back), blocking_text, proof_complete},
                                  true};
      });
}

}  // namespace tarvend::save_as_custody
