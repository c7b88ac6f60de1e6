/*
 * Ends a provisioning operation in the journal database. Both public terminalize functions go
 * through terminalize, which opens one immediate transaction, reads the attempt and its claim, and
 * then passes the same request to the compare-and-set of the attempt row, the literature
 * projection, the optional claim release and the audit outbox insert. A failing step returns
 * before the commit is reached. The request's status, phase, classification and next action must
 * fit a line of a constant table before the attempt row is written. Conflicts are errors that
 * carry the row as it was read, so the caller can see what it lost to.
 */
#include "provisioning_journal/terminalization.hpp"

#include <array>
#include <string>

#include "provisioning_journal/step_progress.hpp"

namespace tarvend::provisioning_journal {

namespace sqlite = store::sqlite;

namespace {

// One line of the taxonomy: the status, the phases it admits, the classification
// and next action, and its extra condition.
struct TaxonomyLine {
  std::string_view status;
  std::array<std::string_view, 2> phases;  // the second empty when only one
  std::string_view classification;
  std::string_view next_action;
  // Both conditions default to false, so a table line without an extra condition can leave them
  // out. The partial kind only has to be present; its value is not compared.
  bool needs_partial_kind = false;
  bool needs_passed_verification = false;
};

// Several lines may share a status, and the pairs are tied together: terminal-failed goes with
// retryable and retry or with repair-required and repair, while retryable with repair fits no
// line. Keep the array size equal to the number of lines. A larger size would add a blank line,
// and a request whose four texts are all empty would match it.
constexpr std::array<TaxonomyLine, 9> kTerminalTaxonomy{{
    {"terminal-completed", {"completed", ""}, "completed", "none", false, true},
    {"terminal-failed", {"failed", ""}, "retryable", "retry"},
    {"terminal-failed", {"failed", ""}, "repair-required", "repair"},
    {"terminal-partial", {"partial", ""}, "retryable", "retry", true},
    {"terminal-partial", {"partial", ""}, "repair-required", "repair", true},
    {"terminal-recovery-required", {"failed", "partial"}, "provisioning-recovery-required", "recover", true},
    {"terminal-lifecycle-required", {"blocked", "failed"}, "lifecycle-decision-required", "lifecycle-decision"},
    {"terminal-blocked", {"blocked", ""}, "repair-required", "repair"},
    {"terminal-blocked", {"blocked", "failed"}, "blocked", "stop"},
}};

// The phase and the partial kind are not looked at here; the full table check in
// apply_terminal_attempt_cas settles them later, inside the transaction.
bool is_recovery_required_tuple(const TerminalAttemptInput& input) {
  return input.operation_status == "terminal-recovery-required" &&
         input.result_classification == "provisioning-recovery-required" && input.next_action == "recover";
}

// The attempt and the operation's claim, read inside the terminal transaction; a
// claim that is missing or names another holder is the claim conflict, carrying
// what was read.
struct TerminalAuthority {
  ProvisioningOperationAttempt attempt;
  ProvisioningActiveClaim claim;
};

RepositoryResult<TerminalAuthority> read_terminal_authority(sqlite::Connection& db, const TerminalAttemptInput& input,
                                                            bool compare_claim_revision,
                                                            std::string_view conflict_message) {
  // The outer result says whether the read worked and the inner optional whether there is a row.
  // The attempt is read before the claim, so an unknown operation answers not found and not a
  // claim conflict.
  auto attempt = read_operation_attempt(db, input.operation_id);
  if (!attempt) return std::unexpected(attempt.error());
  if (!*attempt) return std::unexpected(repository_error(kNotFoundCode, "attempt not found"));
  auto claim = read_active_claim_for_operation(db, input.operation_id);
  if (!claim) return std::unexpected(claim.error());
  // The test for an absent claim must stay first, since the comparisons after it dereference the
  // claim.
  if (!*claim || (*claim)->claim_id != input.claim_id || (*claim)->claim_owner_token != input.claim_owner_token ||
      (compare_claim_revision && (*claim)->claim_revision != input.expected_claim_revision)) {
    auto error = repository_error(kCasConflictCode, conflict_message);
    error.current_attempt = **attempt;
    // Stays empty when the operation has no claim, which tells that case from a claim held under
    // another id, token or revision.
    error.current_claim = *claim;
    return std::unexpected(std::move(error));
  }
  return TerminalAuthority{std::move(**attempt), std::move(**claim)};
}

}  // namespace

bool is_frozen_terminal_tuple(const TerminalAttemptInput& input) {
  for (const auto& line : kTerminalTaxonomy) {
    // The second phase counts only when it is filled. Without that guard a request with an empty
    // phase would match each line that has just one phase.
    const bool phase_ok =
        input.phase == line.phases[0] || (!line.phases[1].empty() && input.phase == line.phases[1]);
    // A mismatch moves on to the next line, since a later one may share the status. For example
    // terminal-blocked, blocked, blocked, stop fails on the repair-required line and is accepted
    // by the last one.
    if (input.operation_status != line.status || !phase_ok || input.result_classification != line.classification ||
        input.next_action != line.next_action)
      continue;
    if (line.needs_partial_kind && !input.partial_kind) continue;
    if (line.needs_passed_verification && input.final_verification_outcome != "passed") continue;
    return true;
  }
  return false;
}

// Checks in a fixed order: table, existence, expected state, step progress, then the update. It
// opens no transaction itself, so the reads and the write belong together only through the
// caller's.
RepositoryResult<ProvisioningOperationAttempt> apply_terminal_attempt_cas(sqlite::Connection& db,
                                                                          const TerminalAttemptInput& input) {
  if (!is_frozen_terminal_tuple(input))
    return std::unexpected(repository_error(kInvalidInputCode, "terminal tuple is not part of the frozen taxonomy"));
  auto current = read_operation_attempt(db, input.operation_id);
  if (!current) return std::unexpected(current.error());
  if (!*current) return std::unexpected(repository_error(kNotFoundCode, "attempt not found"));
  const auto& row = **current;
  // The stored status must be active and the caller must also have expected it, so any other
  // expected_operation_status is a conflict even when revision and phase agree. This also stops an
  // attempt from being ended twice.
  if (row.operation_status != "active" || row.revision != input.expected_revision ||
      row.phase != input.expected_phase || input.expected_operation_status != row.operation_status) {
    auto error = repository_error(kCasConflictCode, "attempt expected revision or state no longer matches");
    error.current_attempt = row;
    return std::unexpected(std::move(error));
  }
  // Runs before the update, so a request whose step progress is refused leaves the attempt row as
  // it was.
  if (auto progress = validate_terminal_progress(db, input.operation_id, input.operation_status); !progress)
    return std::unexpected(progress.error());

  // The WHERE clause repeats the revision, phase and status compared above, so the write itself is
  // conditional too. The values are listed in the order of ?1 to ?21, and one bound terminal_at at
  // ?17 fills both updated_at and terminal_at. The revision grows in SQL: an expected 4 is stored
  // as 5.
  auto updated = sqlite::execute(
      db,
      "UPDATE manuscript_provisioning_operation_attempts SET phase=?1, operation_status=?2, result_classification=?3, "
      "next_action=?4, partial_kind=?5, original_cause_code=?6, folder_effect=?7, manuscript_effect=?8, "
      "file_ref_effect=?9, binding_effect=?10, default_folder_file_ref_id=?11, default_manuscript_file_ref_id=?12, "
      "binding_id=?13, final_verification_outcome=?14, inspector_version=?15, verifier_version=?16, "
      "revision=revision+1, updated_at=?17, terminal_at=?17 "
      "WHERE operation_id=?18 AND revision=?19 AND phase=?20 AND operation_status=?21",
      {input.phase, input.operation_status, input.result_classification, input.next_action,
       text_or_null(input.partial_kind), text_or_null(input.original_cause_code), input.folder_effect,
       input.manuscript_effect, input.file_ref_effect, input.binding_effect,
       text_or_null(input.default_folder_file_ref_id), text_or_null(input.default_manuscript_file_ref_id),
       text_or_null(input.binding_id), input.final_verification_outcome, text_or_null(input.inspector_version),
       text_or_null(input.verifier_version), input.terminal_at, input.operation_id, input.expected_revision,
       input.expected_phase, input.expected_operation_status});
  if (!updated) return std::unexpected(database_error("CAS terminal attempt", updated.error()));
  // An UPDATE that matches no row is not an SQL error, so only the change count reveals it. Read
  // the count before running another write on this connection, which would replace it. The row is
  // then read again so that the conflict shows its present state, or none if it is gone.
  if (db.changes() != 1) {
    auto again = read_operation_attempt(db, input.operation_id);
    if (!again) return std::unexpected(again.error());
    auto error = repository_error(kCasConflictCode, "attempt CAS affected no row");
    error.current_attempt = *again;
    return std::unexpected(std::move(error));
  }
  // The result is read back from the table, so it carries the raised revision and the stored
  // values instead of a copy of the request.
  auto terminal = read_operation_attempt(db, input.operation_id);
  if (!terminal) return std::unexpected(terminal.error());
  if (!*terminal) return std::unexpected(repository_error(kNotFoundCode, "terminal readback missing"));
  return std::move(**terminal);
}

namespace {

// The texts and the one difference of the two variants.
struct TerminalVariant {
  // Decides two things: whether the claim is deleted at the end and whether its revision is
  // compared at the start.
  bool retain_claim;
  std::string_view begin_context;
  std::string_view claim_conflict_message;
  std::string_view commit_context;
};

RepositoryResult<TerminalWriteResult> terminalize(sqlite::Connection& db, const TerminalAttemptInput& input,
                                                  const TerminalVariant& variant) {
  // BEGIN IMMEDIATE takes SQLite's write lock up front, so no other connection can change the
  // attempt or the claim between the reads below and the writes that rely on them.
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(database_error(variant.begin_context, tx.error()));
  // Release compares the claim's holder only; a retained claim must also be the
  // revision the caller read, since it outlives this operation.
  auto authority = read_terminal_authority(db, input, variant.retain_claim, variant.claim_conflict_message);
  if (!authority) return std::unexpected(authority.error());
  auto terminal = apply_terminal_attempt_cas(db, input);
  if (!terminal) return std::unexpected(terminal.error());
  // The attempt passed here was read before the update, so the projection receives the old state
  // from it and the new state from the request.
  if (auto synced = sync_literature_terminal_projection(db, authority->attempt, input); !synced)
    return std::unexpected(synced.error());
  // Releases the claim exactly as it was read in this transaction, not one rebuilt from the
  // request.
  if (!variant.retain_claim) {
    if (auto released = release_active_claim_cas(db, authority->claim); !released)
      return std::unexpected(released.error());
  }
  // Uses the same terminal_at as the attempt row. Because the insert shares the transaction, an
  // ended attempt and its audit row appear together or not at all.
  auto outbox = insert_pending_audit_outbox(db, input.operation_id, input.terminal_at);
  if (!outbox) return std::unexpected(outbox.error());
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(database_error(variant.commit_context, committed.error()));
  // Reached only after a successful commit, so a caller never gets a terminal attempt that was not
  // stored.
  return TerminalWriteResult{std::move(*terminal), std::move(*outbox)};
}

}  // namespace

RepositoryResult<TerminalWriteResult> terminalize_attempt_release_claim_and_enqueue_audit(
    sqlite::Connection& db, const TerminalAttemptInput& input) {
  return terminalize(db, input,
                     {false, "begin terminal transaction", "attempt or claim expected revision/owner no longer matches",
                      "commit terminal transaction"});
}

RepositoryResult<TerminalWriteResult> terminalize_attempt_retain_claim_and_enqueue_audit(
    sqlite::Connection& db, const TerminalAttemptInput& input) {
  // Tested before the transaction opens, so a wrong tuple does not take the write lock. A request
  // with these three texts but the phase completed passes here and is refused by the table check
  // inside.
  if (!is_recovery_required_tuple(input))
    return std::unexpected(
        repository_error(kInvalidInputCode, "retained Claim requires the frozen recovery-required terminal tuple"));
  return terminalize(db, input,
                     {true, "begin retained recovery terminal transaction",
                      "attempt or retained claim expected revision/owner no longer matches",
                      "commit retained recovery terminal transaction"});
}

}  // namespace tarvend::provisioning_journal
