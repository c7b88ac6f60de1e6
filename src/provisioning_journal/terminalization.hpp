#pragma once
// The end of a provisioning operation: one BEGIN IMMEDIATE transaction moves the
// attempt from 'active' to one line of the frozen terminal taxonomy by
// compare-and-set, brings the literature child summaries in line, releases or
// keeps the active claim, and queues the operation's one audit outbox row. Either
// all of it commits or none of it.
#include <string_view>
#include <utility>

#include "provisioning_journal/operation_state.hpp"
#include "store/sqlite.hpp"

namespace tarvend::provisioning_journal {

// Whether (status, phase, classification, next action) is a line of the frozen
// taxonomy and the request meets the line's extra condition.
bool is_frozen_terminal_tuple(const TerminalAttemptInput& input);

// The compare-and-set of the attempt row inside the caller's open transaction.
RepositoryResult<ProvisioningOperationAttempt> apply_terminal_attempt_cas(store::sqlite::Connection& db,
                                                                          const TerminalAttemptInput& input);

using TerminalWriteResult = std::pair<ProvisioningOperationAttempt, ProvisioningAuditOutbox>;

// Any tuple of the taxonomy; the claim is deleted. The connection must not be
// inside a transaction.
RepositoryResult<TerminalWriteResult> terminalize_attempt_release_claim_and_enqueue_audit(
    store::sqlite::Connection& db, const TerminalAttemptInput& input);

// The recovery-required tuple only; the claim stays, so the owner channel or
// aggregate stays claimed by the ended operation.
RepositoryResult<TerminalWriteResult> terminalize_attempt_retain_claim_and_enqueue_audit(
    store::sqlite::Connection& db, const TerminalAttemptInput& input);

}  // namespace tarvend::provisioning_journal
