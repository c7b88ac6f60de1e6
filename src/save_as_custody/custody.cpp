/*
 * Keeps the custody receipt of a Save As candidate: who holds it, which runtime it is open in and
 * how its clean-up went. JSON inputs are turned into structs, and each write then updates the
 * receipt row only if it still has the revision the caller expects, raises that revision by one
 * and returns the row as read back. Planning must come first, then activation or recovery
 * activation, then hand-overs and clean-up. Planning and recovery activation also depend on the
 * journal row, so they read and write inside one immediate transaction; the other writes rely on
 * the conditions in their UPDATE.
 */
#include "save_as_custody/custody.hpp"

#include <array>
#include <utility>

#include "save_as_custody/codes.hpp"
#include "save_as_custody/inputs.hpp"

namespace tarvend::save_as_custody {

namespace {

using save_as::SaveAsOperationStage;
using sqlite::Null;
using sqlite::Value;

// The keys of this and the following tables stand in the same order as the member pointers that
// the matching reader passes to `read_input`. Change both lists together.
constexpr std::array<std::string_view, 4> kPlanKeys{"operationId", "expectedOperationRevision", "candidateFileRefId",
                                                    "runtimeConsumerId"};
constexpr std::array<std::string_view, 5> kActivationKeys{"operationId", "expectedCustodyRevision", "receiptId",
                                                          "runtimeHandle", "runtimeGeneration"};
// The three `expectedRuntime...` keys describe what the receipt holds before the recovery;
// `runtimeHandle`, `runtimeConsumerId` and `runtimeGeneration` are the values that replace it.
constexpr std::array<std::string_view, 13> kRecoveryKeys{
    "operationId",      "receiptId",          "expectedCustodyRevision",   "ownerType",
    "ownerId",          "channel",            "candidateFileRefId",        "expectedRuntimeHandle",
    "expectedRuntimeConsumerId", "expectedRuntimeGeneration", "runtimeHandle", "runtimeConsumerId",
    "runtimeGeneration"};
constexpr std::array<std::string_view, 4> kTransferKeys{"operationId", "expectedCustodyRevision", "receiptId",
                                                        "nextAuthority"};
constexpr std::array<std::string_view, 2> kClaimKeys{"operationId", "expectedCustodyRevision"};
// `cleanupClaimToken` and `errorCode` may be absent from a result: an automatic cycle must carry
// no token, and a missing error code is stored as NULL.
constexpr std::array<std::string_view, 7> kCleanupKeys{"operationId", "expectedCustodyRevision", "receiptId",
                                                       "cleanupClaimToken", "cycle", "result", "errorCode"};

// The five authorities a transfer may name; "r3_authority" only plans and
// "resolved" only follows a clean-up or a retirement.
constexpr std::array<std::string_view, 5> kTransferTargets{text::kSharedRecovery, text::kOutputsAdapter,
                                                           text::kDurableCleanup, text::kOutputsLifecycle,
                                                           text::kInstalledSession};

// Who may hand the candidate to whom. The final holders hand it to nobody.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTransfers{{
    {text::kR3Authority, text::kSharedRecovery},
    {text::kR3Authority, text::kOutputsAdapter},
    {text::kR3Authority, text::kOutputsLifecycle},
    {text::kSharedRecovery, text::kOutputsAdapter},
    {text::kSharedRecovery, text::kOutputsLifecycle},
    {text::kOutputsAdapter, text::kDurableCleanup},
    {text::kOutputsAdapter, text::kOutputsLifecycle},
    {text::kOutputsLifecycle, text::kDurableCleanup},
    {text::kOutputsLifecycle, text::kInstalledSession},
}};

// The states and holders from which a recovery run may reopen the candidate.
constexpr std::array<std::string_view, 4> kReopenableStates{text::kActivationPlanned, text::kActivatedHeld,
                                                            text::kTransferPending, text::kTransferred};
// A candidate held by durable clean-up or an installed session is not in this list and so cannot
// be reopened. The UPDATE in recovery activation spells out the states again but not the holders,
// so the holder is checked only against this array, under the transaction's write lock. A change
// to the states must be made in the SQL as well.
constexpr std::array<std::string_view, 4> kReopenableAuthorities{text::kR3Authority, text::kSharedRecovery,
                                                                 text::kOutputsAdapter, text::kOutputsLifecycle};

// The size is deduced from the array, so the same search serves the five transfer targets and the
// four-entry recovery sets. Text is compared by content and case.
template <std::size_t N>
bool custody_one_of(std::string_view value, const std::array<std::string_view, N>& set) {
  for (auto v : set) {
    if (v == value) return true;
  }
  return false;
}

// An empty optional must reach SQLite as NULL and not as an empty text or zero, because recovery
// activation compares these values with `IS`, which matches NULL with NULL.
Value optional_value(const std::optional<std::string>& v) { return v ? Value(*v) : Value(Null{}); }
Value optional_value(const std::optional<std::int64_t>& v) { return v ? Value(*v) : Value(Null{}); }

// A compare-and-set write of a receipt: a failing statement is the storage failure,
// a changed-row count other than one is `conflict`.
Outcome<void> custody_cas(sqlite::Connection& db, std::string_view sql, const std::vector<Value>& params,
                          std::string_view conflict) {
  // The conditions in the WHERE clause do the comparing. If the caller expects revision 3 and the
  // row is already at 4, the statement runs without error but changes 0 rows. That arrives here as
  // error code -1 and becomes `conflict`; other codes become the storage failure.
  auto written = sqlite::execute_exactly_one(db, sql, params);
  if (written) return {};
  return refuse(written.error().code == -1 ? conflict : code::kCustodyStorageFailed);
}

// The receipt as stored after a write; a failure or no row is the read-back failure.
Outcome<CandidateCustodyRecord> custody_after_write(sqlite::Connection& db, std::string_view operation_id) {
  // Outside `custody_transaction` the UPDATE has already been made when this read fails, so a
  // read-back refusal does not tell the caller that nothing changed. Reading the receipt again
  // shows what is stored.
  auto back = readback_custody_in_connection(db, operation_id);
  if (!back || !*back) return refuse(code::kCustodyReadbackFailed);
  return std::move(**back);
}

// The same, as the end of a transaction that wrote.
Outcome<Settled<CandidateCustodyRecord>> custody_written(sqlite::Connection& db, std::string_view operation_id) {
  // The `true` marks a transaction that wrote. The replay paths return `false` with the receipt
  // they found.
  auto back = custody_after_write(db, operation_id);
  if (!back) return std::unexpected(back.error());
  return Settled<CandidateCustodyRecord>{std::move(*back), true};
}

// Planning and recovery activation: their connection, one BEGIN IMMEDIATE transaction
// (a failed BEGIN is a storage failure, a failed COMMIT a lost response) and the
// journal row they decide by.
template <class Work>
Outcome<CandidateCustodyRecord> custody_transaction(const save_as::JournalEnv& env, std::string_view operation_id,
                                                    Work&& work) {
  // The connection is opened before the transaction and outlives it, since the lambda works on it
  // by reference.
  auto db = open_connection(env);
  if (!db) return std::unexpected(db.error());
  return in_immediate_transaction<CandidateCustodyRecord>(
      *db, code::kCustodyStorageFailed, code::kCustodyResponseLoss,
      [&]() -> Outcome<Settled<CandidateCustodyRecord>> {
        // The journal row is read inside the transaction on purpose. BEGIN IMMEDIATE takes
        // SQLite's write lock at the start, so no other connection can change the row or the
        // receipt between the checks in `work` and its write.
        auto read = journal_row(*db, operation_id, std::nullopt);
        if (!read) return std::unexpected(read.error());
        // A missing journal row is refused before `work` runs, so `work` can take the row by
        // reference without testing for it.
        if (!*read) return refuse(code::kOperationNotFound);
        return work(*db, **read);
      });
}

// The receipt before a write; no row is SAVE_AS_CUSTODY_NOT_FOUND.
Outcome<CandidateCustodyRecord> existing_custody(sqlite::Connection& db, std::string_view operation_id) {
  // Here a failed read keeps its own error and a missing row has its own code, unlike
  // `custody_after_write`, where both become the read-back failure because a row is known to have
  // been written.
  auto read = readback_custody_in_connection(db, operation_id);
  if (!read) return std::unexpected(read.error());
  if (!*read) return refuse(code::kCustodyNotFound);
  return std::move(**read);
}

}  // namespace

// This only converts the JSON. Whether the revision, candidate and consumer fit the operation is
// decided later against the journal row.
Result<PlanCandidateCustodyInput> plan_input_from_json(const nlohmann::json& value) {
  using T = PlanCandidateCustodyInput;
  return read_input<T>(value, "struct PlanCandidateCustodyInput", kPlanKeys, &T::operation_id,
                       &T::expected_operation_revision, &T::candidate_file_ref_id, &T::runtime_consumer_id);
}

Result<RecordCandidateActivationInput> activation_input_from_json(const nlohmann::json& value) {
  using T = RecordCandidateActivationInput;
  return read_input<T>(value, "struct RecordCandidateActivationInput", kActivationKeys, &T::operation_id,
                       &T::expected_custody_revision, &T::receipt_id, &T::runtime_handle, &T::runtime_generation);
}

// The expected handle and generation can be empty, which describes a receipt that was planned but
// never activated.
Result<RecordCandidateRecoveryActivationInput> recovery_activation_input_from_json(const nlohmann::json& value) {
  using T = RecordCandidateRecoveryActivationInput;
  return read_input<T>(value, "struct RecordCandidateRecoveryActivationInput", kRecoveryKeys, &T::operation_id,
                       &T::receipt_id, &T::expected_custody_revision, &T::owner_type, &T::owner_id, &T::channel,
                       &T::candidate_file_ref_id, &T::expected_runtime_handle, &T::expected_runtime_consumer_id,
                       &T::expected_runtime_generation, &T::runtime_handle, &T::runtime_consumer_id,
                       &T::runtime_generation);
}

// `next_authority` is still free text after this step; the transfer itself checks it against the
// permitted targets.
Result<TransferCandidateCustodyInput> transfer_input_from_json(const nlohmann::json& value) {
  using T = TransferCandidateCustodyInput;
  return read_input<T>(value, "struct TransferCandidateCustodyInput", kTransferKeys, &T::operation_id,
                       &T::expected_custody_revision, &T::receipt_id, &T::next_authority);
}

Result<ClaimCandidateCleanupInput> cleanup_claim_input_from_json(const nlohmann::json& value) {
  using T = ClaimCandidateCleanupInput;
  return read_input<T>(value, "struct ClaimCandidateCleanupInput", kClaimKeys, &T::operation_id,
                       &T::expected_custody_revision);
}

// `cycle` and `result` are likewise plain text here. Unknown words are refused by
// `record_save_as_candidate_cleanup`, with a different code for each of the two.
Result<RecordCandidateCleanupInput> cleanup_input_from_json(const nlohmann::json& value) {
  using T = RecordCandidateCleanupInput;
  return read_input<T>(value, "struct RecordCandidateCleanupInput", kCleanupKeys, &T::operation_id,
                       &T::expected_custody_revision, &T::receipt_id, &T::cleanup_claim_token, &T::cycle, &T::result,
                       &T::error_code);
}

// Pairs have a direction: shared recovery may hand over to the outputs adapter, but not the
// reverse. A holder paired with itself is not in the table either, so the transfer must deal with
// a repeated hand-over before it asks here.
bool transfer_allowed(std::string_view current, std::string_view next) {
  for (const auto& [from, to] : kTransfers) {
    if (from == current && to == next) return true;
  }
  return false;
}

// Maps a reported result to the next state, the next holder, whether custody ends and whether a
// close attempt is counted. `closed` and `already_absent` end custody and count one attempt.
std::optional<CleanupEffect> cleanup_effect(std::string_view result) {
  if (result == "closed" || result == "already_absent") {
    return CleanupEffect{text::kCleanupResolved, text::kResolved, true, true};
  }
  // Without an activation there was nothing to close, so custody ends but the attempt counters
  // stay as they are. A retired process generation is treated the same way under its own state.
  if (result == "not_activated") return CleanupEffect{text::kCleanupResolved, text::kResolved, true, false};
  if (result == "process_generation_retired") {
    return CleanupEffect{text::kProcessGenerationRetired, text::kResolved, true, false};
  }
  // Both failures count an attempt and leave the candidate with durable clean-up, in a state from
  // which `claim_save_as_candidate_cleanup` can grant a claim.
  if (result == "retryable_failure") return CleanupEffect{text::kCleanupRetryable, text::kDurableCleanup, false, true};
  if (result == "cleanup_blocked") return CleanupEffect{text::kCleanupBlocked, text::kDurableCleanup, false, true};
  // The caller must test for the empty value; it means an unknown result word, which is refused
  // before the receipt is read.
  return std::nullopt;
}

// Creates the receipt for an operation whose activation is still pending, or returns the existing
// one when the request is a repeat.
Outcome<CandidateCustodyRecord> plan_save_as_candidate_custody(const save_as::JournalEnv& env,
                                                               const PlanCandidateCustodyInput& input) {
  return custody_transaction(
      env, input.operation_id,
      [&](sqlite::Connection& db, const save_as::SaveAsOperationRecord& op) -> Outcome<Settled<CandidateCustodyRecord>> {
        // The optional target is tested before it is dereferenced, so the order of these
        // conditions matters. They also apply to a repeat: once the journal row has moved to
        // another revision or stage, even an identical plan is refused as an identity mismatch.
        if (op.revision != input.expected_operation_revision || !op.target_file_ref_id ||
            *op.target_file_ref_id != input.candidate_file_ref_id ||
            op.stage != SaveAsOperationStage::R3ActivationPending || is_blank(input.runtime_consumer_id)) {
          return refuse(code::kCustodyIdentityMismatch);
        }
        auto existing = readback_custody_in_connection(db, input.operation_id);
        if (!existing) return std::unexpected(existing.error());
        if (*existing) {
          // A repeat is judged by both generations, the candidate and the consumer. The receipt is
          // returned as it stands now, so a caller repeating its plan after the activation gets
          // revision 1 and not the original 0.
          const auto& r = **existing;
          const bool replay = r.operation_generation == op.operation_generation &&
                              r.process_generation == op.producer_process_generation &&
                              r.candidate_file_ref_id == input.candidate_file_ref_id &&
                              r.runtime_consumer_id == input.runtime_consumer_id;
          if (!replay) return refuse(code::kCustodyAlreadyExists);
          return Settled<CandidateCustodyRecord>{r, false};
        }
        const std::string now = custody_now(*env.clock);
        // Owner, channel and both generations are copied from the journal row, so the input cannot
        // contradict them. The runtime handle and runtime generation start as NULL until an
        // activation is recorded, and ?10 gives creation and update the same time. Revision 0 is
        // what the first activation must quote.
        auto inserted = sqlite::execute(
            db,
            "INSERT INTO manuscript_save_as_candidate_custody (operation_id, revision, receipt_version, receipt_id, "
            "operation_generation, process_generation, owner_type, owner_id, channel, candidate_file_ref_id, "
            "candidate_role, runtime_handle, runtime_consumer_id, runtime_generation, activation_authority, "
            "current_custody_authority, custody_state, cleanup_claim_token, initial_automatic_attempt_count, "
            "explicit_cleanup_cycle_count, total_close_attempt_count, last_attempt_at, last_error_code, "
            "final_close_result, resolved_reason, created_at, updated_at, resolved_at) VALUES (?1, 0, 1, ?2, ?3, ?4, "
            "?5, ?6, ?7, ?8, 'save_as_target', NULL, ?9, NULL, 'r3_authority', 'r3_authority', 'activation_planned', "
            "NULL, 0, 0, 0, NULL, NULL, NULL, NULL, ?10, ?10, NULL)",
            {input.operation_id, env.new_token(), op.operation_generation, op.producer_process_generation,
             op.owner_type, op.owner_id, op.channel, input.candidate_file_ref_id, input.runtime_consumer_id, now});
        if (!inserted) return refuse(code::kCustodyStorageFailed);
        return custody_written(db, input.operation_id);
      });
}

// Stores the runtime in which the planned candidate was opened. The holder does not change; only
// the state moves from `activation_planned` to `activated_held`, for example from revision 0 to 1.
Outcome<CandidateCustodyRecord> record_save_as_candidate_activation(const save_as::JournalEnv& env,
                                                                    const RecordCandidateActivationInput& input) {
  auto db = open_connection(env);
  if (!db) return std::unexpected(db.error());
  const std::string now = custody_now(*env.clock);
  // No receipt is read beforehand, so the WHERE clause carries the whole check. A missing receipt,
  // another receipt id, an outdated revision and a state other than `activation_planned` all
  // change no row and give the same revision conflict.
  auto written = custody_cas(*db,
                             "UPDATE manuscript_save_as_candidate_custody SET revision = revision + 1, "
                             "runtime_handle = ?4, runtime_generation = ?5, custody_state = 'activated_held', "
                             "updated_at = ?6 WHERE operation_id = ?1 AND revision = ?2 AND receipt_id = ?3 "
                             "AND custody_state = 'activation_planned'",
                             {input.operation_id, input.expected_custody_revision, input.receipt_id,
                              input.runtime_handle, input.runtime_generation, now},
                             code::kCustodyRevisionConflict);
  if (!written) return std::unexpected(written.error());
  return custody_after_write(*db, input.operation_id);
}

// Rebinds the candidate to a new runtime after a recovery run and makes shared recovery its
// holder, provided the caller described the old binding exactly.
Outcome<CandidateCustodyRecord> record_save_as_candidate_recovery_activation(
    const save_as::JournalEnv& env, const RecordCandidateRecoveryActivationInput& input) {
  // Refused before anything is opened or read.
  if (is_blank(input.runtime_handle) || is_blank(input.runtime_consumer_id) || input.runtime_generation < 0) {
    // A generation of 0 is accepted; only negative ones are refused.
    return refuse(code::kCustodyIdentityMismatch);
  }
  return custody_transaction(
      env, input.operation_id,
      [&](sqlite::Connection& db, const save_as::SaveAsOperationRecord& op) -> Outcome<Settled<CandidateCustodyRecord>> {
        // Read within the same transaction as the journal row, so the two are compared as they
        // stood at one moment.
        auto receipt = existing_custody(db, input.operation_id);
        if (!receipt) return std::unexpected(receipt.error());
        const auto& r = *receipt;
        // The caller's owner, channel and candidate must match the journal row and the receipt
        // alike. Checking only one would let a receipt be rebound for an operation that has since
        // moved on.
        const bool identity = op.stage == SaveAsOperationStage::R3ActivationPending && op.owner_type == input.owner_type &&
                              op.owner_id == input.owner_id && op.channel == input.channel &&
                              op.target_file_ref_id && *op.target_file_ref_id == input.candidate_file_ref_id &&
                              r.receipt_id == input.receipt_id && r.owner_type == input.owner_type &&
                              r.owner_id == input.owner_id && r.channel == input.channel &&
                              r.candidate_file_ref_id == input.candidate_file_ref_id;
        if (!identity) return refuse(code::kCustodyIdentityMismatch);
        // Recognises a recovery that was already stored. With an expected revision of 2 the first
        // run leaves the receipt at 3; the repeat still says 2, finds 3 together with the new
        // runtime values and the recovery holder, and gets the receipt back.
        const bool replay = r.runtime_handle == input.runtime_handle &&
                            r.runtime_consumer_id == input.runtime_consumer_id &&
                            r.runtime_generation == input.runtime_generation &&
                            r.revision == input.expected_custody_revision + 1 &&
                            r.current_custody_authority == text::kSharedRecovery &&
                            r.custody_state == text::kTransferred;
        // This must come before the `expected` test, which would refuse the repeat because the
        // revision and the old runtime values no longer match.
        if (replay) return Settled<CandidateCustodyRecord>{r, false};
        // Two empty optionals compare equal, so a receipt that was never activated can be reopened
        // when the caller expects no handle and no generation.
        const bool expected = r.runtime_handle == input.expected_runtime_handle &&
                              r.revision == input.expected_custody_revision &&
                              r.runtime_consumer_id == input.expected_runtime_consumer_id &&
                              r.runtime_generation == input.expected_runtime_generation &&
                              custody_one_of(r.custody_state, kReopenableStates) &&
                              custody_one_of(r.current_custody_authority, kReopenableAuthorities);
        if (!expected) return refuse(code::kCustodyRevisionConflict);
        const std::string now = custody_now(*env.clock);
        // Handle and generation are compared with `IS` because `= NULL` is never true in SQL, and
        // a planned receipt holds NULL in both. The consumer is set from the start, so plain `=`
        // is enough for it. Parameters ?1 to ?10 are conditions, ?11 to ?14 the new values.
        auto written = custody_cas(
            db,
            "UPDATE manuscript_save_as_candidate_custody SET revision = revision + 1, runtime_handle = ?11, "
            "runtime_generation = ?12, runtime_consumer_id = ?13, current_custody_authority = 'shared_recovery', "
            "custody_state = 'transferred', updated_at = ?14 WHERE operation_id = ?1 AND receipt_id = ?2 "
            "AND owner_type = ?3 AND owner_id = ?4 AND channel = ?5 AND candidate_file_ref_id = ?6 AND revision = ?7 "
            "AND runtime_handle IS ?8 AND runtime_generation IS ?9 AND runtime_consumer_id = ?10 AND custody_state IN "
            "('activation_planned', 'activated_held', 'transfer_pending', 'transferred')",
            {input.operation_id, input.receipt_id, input.owner_type, input.owner_id, input.channel,
             input.candidate_file_ref_id, input.expected_custody_revision, optional_value(input.expected_runtime_handle),
             optional_value(input.expected_runtime_generation), input.expected_runtime_consumer_id,
             input.runtime_handle, input.runtime_generation, input.runtime_consumer_id, now},
            code::kCustodyRevisionConflict);
        if (!written) return std::unexpected(written.error());
        return custody_written(db, input.operation_id);
      });
}

// Hands an activated candidate to another holder along the pairs in `kTransfers`; the runtime
// binding stays untouched.
Outcome<CandidateCustodyRecord> transfer_save_as_candidate_custody(const save_as::JournalEnv& env,
                                                                   const TransferCandidateCustodyInput& input) {
  auto db = open_connection(env);
  if (!db) return std::unexpected(db.error());
  // An unknown holder name, or one that no transfer may name, gets its own refusal before the
  // receipt is read. A known name that the present holder may not hand over to is refused further
  // down with another code.
  if (!custody_one_of(input.next_authority, kTransferTargets)) return refuse(code::kCustodyAuthorityInvalid);
  auto receipt = existing_custody(*db, input.operation_id);
  if (!receipt) return std::unexpected(receipt.error());
  // The receipt id is compared even for a repeat, so a caller with another receipt's id does not
  // get this one as a success.
  if (receipt->receipt_id != input.receipt_id) return refuse(code::kCustodyRevisionConflict);
  // A repeated hand-over to the holder it already reached answers from the receipt.
  if (receipt->current_custody_authority == input.next_authority) return std::move(*receipt);
  // The revision is tested only after the repeat has been answered. A hand-over made at revision 1
  // leaves the receipt at 2, and its repeat still quotes 1; with the two tests swapped it would be
  // refused instead of answered.
  if (receipt->revision != input.expected_custody_revision) return refuse(code::kCustodyRevisionConflict);
  if (!transfer_allowed(receipt->current_custody_authority, input.next_authority)) {
    return refuse(code::kCustodyTransferInvalid);
  }
  const std::string now = custody_now(*env.clock);
  // The table of pairs says nothing about activation, so the UPDATE also demands a runtime handle
  // and one of three held states. A candidate that is only planned therefore cannot be handed
  // over, although its holder has permitted targets; the caller sees a revision conflict. Quoting
  // the revision again catches a writer that came between the read and this statement.
  auto written = custody_cas(*db,
                             "UPDATE manuscript_save_as_candidate_custody SET revision = revision + 1, "
                             "current_custody_authority = ?4, custody_state = 'transferred', updated_at = ?5 "
                             "WHERE operation_id = ?1 AND revision = ?2 AND receipt_id = ?3 AND runtime_handle IS NOT "
                             "NULL AND custody_state IN ('activated_held', 'transfer_pending', 'transferred')",
                             {input.operation_id, input.expected_custody_revision, input.receipt_id,
                              input.next_authority, now},
                             code::kCustodyRevisionConflict);
  if (!written) return std::unexpected(written.error());
  return custody_after_write(*db, input.operation_id);
}

// Grants one caller the right to run an explicit clean-up cycle. The token in the returned receipt
// is the proof of that right.
Outcome<CandidateCustodyRecord> claim_save_as_candidate_cleanup(const save_as::JournalEnv& env,
                                                                const ClaimCandidateCleanupInput& input) {
  auto db = open_connection(env);
  if (!db) return std::unexpected(db.error());
  // Made before the write and stored only if the claim succeeds; on a conflict it is simply
  // dropped.
  const std::string token = env.new_token();
  const std::string now = custody_now(*env.clock);
  // The condition that the stored token is NULL lets only one claim stand at a time: of two
  // callers quoting the same revision, the second changes no row. The cycle counter rises here,
  // when the claim is granted, and not when a result is recorded. No receipt is read first, so a
  // missing one is also reported as a claim conflict.
  auto written = custody_cas(*db,
                             "UPDATE manuscript_save_as_candidate_custody SET revision = revision + 1, "
                             "current_custody_authority = 'durable_cleanup', custody_state = 'cleanup_claimed', "
                             "cleanup_claim_token = ?3, explicit_cleanup_cycle_count = explicit_cleanup_cycle_count "
                             "+ 1, updated_at = ?4 WHERE operation_id = ?1 AND revision = ?2 AND cleanup_claim_token "
                             "IS NULL AND custody_state IN ('residual_unclaimed', 'cleanup_retryable', "
                             "'cleanup_blocked')",
                             {input.operation_id, input.expected_custody_revision, token, now},
                             code::kCleanupClaimConflict);
  if (!written) return std::unexpected(written.error());
  return custody_after_write(*db, input.operation_id);
}

// Records how a clean-up attempt ended and either closes custody or leaves the candidate with
// durable clean-up for a further cycle.
Outcome<CandidateCustodyRecord> record_save_as_candidate_cleanup(const save_as::JournalEnv& env,
                                                                 const RecordCandidateCleanupInput& input) {
  auto db = open_connection(env);
  if (!db) return std::unexpected(db.error());
  // Cycle and result words are checked before the receipt is read, so a malformed request is
  // refused the same way whether or not a receipt exists.
  const bool automatic = input.cycle == "automatic";
  if (!automatic && input.cycle != "explicit") return refuse(code::kCleanupCycleInvalid);
  const auto effect = cleanup_effect(input.result);
  if (!effect) return refuse(code::kCleanupResultInvalid);
  auto receipt = existing_custody(*db, input.operation_id);
  if (!receipt) return std::unexpected(receipt.error());
  // Revision and receipt id are compared here and again in the UPDATE, because the read and the
  // write do not share a transaction and another writer may come between them.
  if (receipt->revision != input.expected_custody_revision || receipt->receipt_id != input.receipt_id) {
    return refuse(code::kCustodyRevisionConflict);
  }
  // An explicit cycle presents the claim it was granted; an automatic one holds no
  // claim and gets at most two counted attempts.
  const bool cycle_rule = automatic
                              ? !input.cleanup_claim_token && receipt->initial_automatic_attempt_count <= 1
                              : input.cleanup_claim_token == receipt->cleanup_claim_token;
  // The automatic limit looks at the count before this attempt: 0 and 1 pass, 2 is refused.
  // Results that count no attempt, such as `not_activated`, leave the count where it was.
  if (!cycle_rule) return refuse(code::kCustodyRevisionConflict);
  const std::string now = custody_now(*env.clock);
  // An explicit cycle gives up its claim whatever the result, since a token left behind after a
  // failure would block the next claim, which requires NULL. An automatic cycle clears the column
  // only when custody ends.
  const bool clear_token = effect->resolves || !automatic;
  const std::int64_t attempt = effect->counts_attempt ? 1 : 0;
  // As an example, an automatic `retryable_failure` on a receipt with both counters at 0 sets them
  // to 1, keeps the runtime handle and leaves the three resolution columns NULL. The same result
  // from an explicit cycle passes 0 for ?8, so only the total rises. A result that ends custody
  // clears the handle and writes its own word to both `final_close_result` and `resolved_reason`.
  // The error code is overwritten each time, so a result without one erases the previous code.
  auto written = custody_cas(
      *db,
      "UPDATE manuscript_save_as_candidate_custody SET revision = revision + 1, current_custody_authority = ?4, "
      "custody_state = ?5, runtime_handle = CASE WHEN ?6 THEN NULL ELSE runtime_handle END, "
      "cleanup_claim_token = CASE WHEN ?7 THEN NULL ELSE cleanup_claim_token END, "
      "initial_automatic_attempt_count = initial_automatic_attempt_count + ?8, "
      "total_close_attempt_count = total_close_attempt_count + ?9, last_attempt_at = ?10, last_error_code = ?11, "
      "final_close_result = ?12, resolved_reason = ?12, resolved_at = ?13, updated_at = ?10 "
      "WHERE operation_id = ?1 AND revision = ?2 AND receipt_id = ?3",
      {input.operation_id, input.expected_custody_revision, input.receipt_id, std::string(effect->authority),
       std::string(effect->custody_state), std::int64_t{effect->resolves ? 1 : 0}, std::int64_t{clear_token ? 1 : 0},
       automatic ? attempt : std::int64_t{0}, attempt, now, optional_value(input.error_code),
       effect->resolves ? Value(input.result) : Value(Null{}), effect->resolves ? Value(now) : Value(Null{})},
      code::kCustodyRevisionConflict);
  if (!written) return std::unexpected(written.error());
  return custody_after_write(*db, input.operation_id);
}

// Reads without changing anything. A missing receipt is an empty optional and not an error, so
// this can be used to ask whether an operation has been planned at all, or to learn what was
// stored after a lost response.
Outcome<std::optional<CandidateCustodyRecord>> readback_save_as_candidate_custody(const save_as::JournalEnv& env,
                                                                                  std::string_view operation_id) {
  auto db = open_connection(env);
  if (!db) return std::unexpected(db.error());
  return readback_custody_in_connection(*db, operation_id);
}

}  // namespace tarvend::save_as_custody
