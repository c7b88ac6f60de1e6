/*
 * Carries out the two effects of a formal switch, the database change and the byte-range write to
 * the old current file, and works out afterwards what the database really holds. In execute, one
 * immediate transaction compares the owner and binding with the digests in the envelope, changes
 * them, reads them back and records a success entry with evidence of the result.
 * classify_durable_db_state later sets that entry against the current rows, and execute relies on
 * it both for an operation already recorded and after its own commit. The evidence written by
 * confirmation_document and read by evidence_holds must keep the same keys and digest form, or
 * committed switches will be classified as diverged. The settlement write touches no database
 * state and is called separately.
 */
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "common/fault_point.hpp"
#include "common/json.hpp"
#include "files/markdown_file_explicit.hpp"
#include "formal_switch/coordinators.hpp"
#include "formal_switch/digests.hpp"
#include "formal_switch/identities.hpp"

namespace tarvend::formal_switch {

using store::sqlite::Connection;
using store::sqlite::Transaction;
using DbKind = FormalSwitchDbTransactionOutcome::Kind;

namespace {

// Fetches the id alone, which is enough for execute to see whether an entry exists.
constexpr std::string_view kSuccessEntrySql =
    "SELECT id FROM operation_logs WHERE operation_type='formal_switch' AND status='success' AND "
    "formal_switch_operation_id=?1";
// Adds the confirmation as the second column, where read_success_entry looks for it. The filter
// must stay the same as in the query above, or execute and the classifier could disagree about
// whether an entry exists.
constexpr std::string_view kSuccessEntryWithConfirmationSql =
    "SELECT id,confirmation FROM operation_logs WHERE operation_type='formal_switch' AND status='success' AND "
    "formal_switch_operation_id=?1";
// A deleted binding is not matched, so the statement then changes no row and reports no error;
// write_switch has to look at the row count.
constexpr std::string_view kRepointBindingSql =
    "UPDATE manuscript_bindings SET current_file_ref_id=?1,updated_at=?2 WHERE id=?3 AND deleted_at IS NULL";
// Takes five parameters, with ?4 filling both created_at and updated_at. The literal type and
// status and the operation id in ?5 are what the two queries above search for.
constexpr std::string_view kInsertSuccessEntrySql =
    "INSERT INTO operation_logs(id,operation_type,source,module,status,risk_level,target,summary,related_entities,"
    "confirmation,warnings,errors,skipped,is_recoverable,actor_id,actor_label,refresh_keys,schema_version,created_at,"
    "updated_at,formal_switch_operation_id) VALUES(?1,'formal_switch','user','manuscript','success','high',?2,"
    "'Canonical Formal Switch','[]',?3,'[]','[]','[]',0,'local_user','Local user','[]',1,?4,?4,?5)";

// For outcomes that need no text; the failed commit in execute builds its own value to carry a
// message.
FormalSwitchDbTransactionOutcome outcome(DbKind kind) { return {kind, {}}; }

// The success entry of the operation: its id and confirmation text (either may be
// NULL in a damaged row), none when there is no entry, or the store's text.
struct SuccessEntry {
  std::optional<std::string> id;
  std::optional<std::string> confirmation;
};

// The result has three levels: an error when the store fails, an empty optional when there is no
// entry, and an entry whose fields may still be empty. Only the first row is read.
Result<std::optional<SuccessEntry>> read_success_entry(Connection& db, std::string_view sql,
                                                      std::string_view operation_id) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error().message);
  if (auto bound = stmt->bind_text(1, operation_id); !bound) return fail(bound.error().message);
  auto row = stmt->step();
  if (!row) return fail(row.error().message);
  if (!*row) return std::optional<SuccessEntry>();
  SuccessEntry entry{stmt->column_optional_text(0), std::nullopt};
  // The same reader serves both queries. With the query for the id alone, the confirmation stays
  // empty and says nothing about the stored row.
  if (stmt->column_count() > 1) entry.confirmation = stmt->column_optional_text(1);
  return std::optional<SuccessEntry>(std::move(entry));
}

// The binding, lifecycle and owner state of one moment with their digests.
struct OwnerSnapshot {
  BindingStateV1 binding;
  OwnerLifecycleV1 lifecycle;
  Bytes32 lifecycle_coverage{};
  OwnerProtectedStateV1 state;
  Bytes32 protected_row{};
  Bytes32 binding_digest{};
};

// Reads in the order the checks rely on: binding, lifecycle and its digest, owner
// state and its digest, then the binding digest.
Result<OwnerSnapshot> read_owner_snapshot(Connection& db, const FormalSwitchImmutableEnvelopeV1& envelope,
                                          const FormalSwitchOwnerApplierV1& applier) {
  OwnerSnapshot s;
  auto binding = read_binding(db, envelope);
  if (!binding) return std::unexpected(binding.error());
  s.binding = std::move(*binding);
  auto lifecycle = applier.read_owner_lifecycle(db, envelope);
  if (!lifecycle) return std::unexpected(lifecycle.error());
  s.lifecycle = std::move(*lifecycle);
  // The digest covers the lifecycle together with the binding, so the binding must already have
  // been read.
  auto coverage = lifecycle_coverage_digest(envelope, s.lifecycle, s.binding);
  if (!coverage) return std::unexpected(coverage.error());
  s.lifecycle_coverage = *coverage;
  auto state = applier.read_owner_state(db, envelope);
  if (!state) return std::unexpected(state.error());
  s.state = std::move(*state);
  // The coverage digest is an input here, which fixes the order of the two digests: computing this
  // one first would use the zeroed field.
  auto row = owner_protected_row_digest(envelope, s.state, s.lifecycle_coverage);
  if (!row) return std::unexpected(row.error());
  s.protected_row = *row;
  auto digest = binding_digest(s.binding);
  if (!digest) return std::unexpected(digest.error());
  s.binding_digest = *digest;
  return s;
}

// Digests are stored as hex text. A missing key or a value of another type counts as a mismatch,
// and the type test comes first because get would throw on it.
bool is_text_equal(const nlohmann::json& evidence, const char* key, const Bytes32& digest) {
  const auto it = evidence.find(key);
  return it != evidence.end() && it->is_string() && it->get<std::string>() == hex(digest);
}

// The stored exact post evidence still describes the owner and binding as they are.
bool evidence_holds(Connection& db, const FormalSwitchImmutableEnvelopeV1& envelope,
                    const FormalSwitchOwnerApplierV1& applier, const nlohmann::json& evidence,
                    const OwnerSnapshot& now) {
  if (!evidence.is_object()) return false;
  if (!is_text_equal(evidence, "ownerUnownedPostDigest", now.state.unowned_state_digest) ||
      !is_text_equal(evidence, "bindingPostDigest", now.binding_digest) ||
      !is_text_equal(evidence, "lifecyclePostDigest", now.lifecycle_coverage)) {
    return false;
  }
  // When the key is absent the applier receives an empty optional, mirroring
  // confirmation_document, which leaves the key out when the applier had no evidence of its own.
  std::optional<nlohmann::json> specific;
  if (const auto it = evidence.find("ownerSpecificPostEvidence"); it != evidence.end()) specific = *it;
  auto matches = applier.exact_post_evidence_matches(db, envelope, specific);
  // A check that fails to run counts as no match, so the classifier reports Diverged for it.
  return matches && *matches;
}

// A binding without a current file never names the target.
bool binding_names_target(const BindingStateV1& binding, const FormalSwitchImmutableEnvelopeV1& envelope) {
  return binding.current_file_ref_id && *binding.current_file_ref_id == envelope.target_file_ref_identity;
}

// Needs one consistent view of the database over its several reads, which the caller provides with
// an open transaction. Store or digest failures while reading the entry or the snapshot give
// Unverifiable, since nothing is then known about the rows.
DurableDbState classify_in_snapshot(Connection& db, const FormalSwitchImmutableEnvelopeV1& e,
                                    const FormalSwitchOwnerApplierV1& applier) {
  auto entry = read_success_entry(db, kSuccessEntryWithConfirmationSql, e.operation_id);
  if (!entry) return DurableDbState::Unverifiable;
  auto now = read_owner_snapshot(db, e, applier);
  if (!now) return DurableDbState::Unverifiable;
  const bool replaced = exact_replacement_matches(now->state.protected_fields, e.replacement_dto);
  if (!*entry) {
    // No entry, and the three digests are still those recorded in the envelope: the switch has
    // left no trace. This comes before the replacement test, so an owner that already held the
    // replacement values beforehand is still NotApplied.
    if (now->protected_row == e.owner_protected_row_digest && now->binding_digest == e.binding_digest &&
        now->lifecycle_coverage == e.lifecycle_coverage_digest) {
      return DurableDbState::NotApplied;
    }
    // Without an entry, a binding on the target or an owner holding the replacement shows part of
    // the switch's effect, which is Diverged. If neither holds, the rows changed in some other way
    // and the state is Unverifiable.
    if (binding_names_target(now->binding, e)) return DurableDbState::Diverged;
    return replaced ? DurableDbState::Diverged : DurableDbState::Unverifiable;
  }
  const auto& success = **entry;
  // An entry alone does not prove the switch. It must have the planned id, the owner must hold the
  // replacement, and the binding must name the target with the default manuscript still as in the
  // envelope. A NULL id or confirmation also ends here, as Diverged.
  if (success.id != e.success_operation_log_id || !replaced || !binding_names_target(now->binding, e) ||
      now->binding.default_manuscript_file_ref_id != e.default_file_ref_identity || !success.confirmation) {
    return DurableDbState::Diverged;
  }
  // The entry was read without trouble, so unreadable confirmation text counts as a disagreement
  // in the data and not as a failed read.
  auto confirmation = tarvend::json::parse(*success.confirmation);
  if (!confirmation || !confirmation->is_object()) return DurableDbState::Diverged;
  const auto evidence = confirmation->find("exactPostEvidence");
  if (evidence == confirmation->end()) return DurableDbState::Diverged;
  return evidence_holds(db, e, applier, *evidence, *now) ? DurableDbState::CommittedExactly : DurableDbState::Diverged;
}

// The success entry's confirmation document: compact, keys in byte order.
std::string confirmation_document(const FormalSwitchImmutableEnvelopeV1& e, std::string_view occurred_at,
                                  const OwnerSnapshot& after, const std::optional<nlohmann::json>& specific) {
  // These digests come from the snapshot taken after the writes, since evidence_holds compares
  // them with the rows as they stand later. nlohmann::json keeps object keys sorted, so the order
  // written here does not affect the text.
  nlohmann::json evidence = {{"bindingPostDigest", hex(after.binding_digest)},
                             {"contractVersion", "FormalSwitchExactPostEvidenceV1"},
                             {"lifecyclePostDigest", hex(after.lifecycle_coverage)},
                             {"ownerUnownedPostDigest", hex(after.state.unowned_state_digest)}};
  if (specific) evidence["ownerSpecificPostEvidence"] = *specific;
  const nlohmann::json document = {{"confirmationId", e.operation_custody_identity},
                                   {"confirmedAt", std::string(occurred_at)},
                                   {"confirmedByUser", true},
                                   {"exactPostEvidence", std::move(evidence)},
                                   {"required", true}};
  return tarvend::json::dump(document);
}

// Runs one write statement with the given text parameters; the rows it changed.
Result<std::int64_t> run_write(Connection& db, std::string_view sql, std::initializer_list<std::string_view> params) {
  // Parameters are bound by position from 1, so the first item in the list fills ?1. A statement
  // that matches no row is still a success with a count of 0.
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error().message);
  int index = 1;
  for (const auto param : params) {
    if (auto bound = stmt->bind_text(index++, param); !bound) return fail(bound.error().message);
  }
  if (auto done = stmt->run(); !done) return fail(done.error().message);
  // Read straight after the statement, before another write on the connection can replace the
  // count.
  return db.changes();
}

// Steps 5 to 14 of the database step, inside the open transaction.
Result<std::optional<DbKind>> write_switch(Connection& db, const FormalSwitchImmutableEnvelopeV1& e,
                                           const FormalSwitchOwnerApplierV1& applier, std::string_view occurred_at) {
  using Written = std::optional<DbKind>;
  // Compares before the first write, so a conflict found here has changed nothing. The digests
  // date from the preparation of the operation, and any difference means the owner or binding has
  // moved since.
  auto before = read_owner_snapshot(db, e, applier);
  if (!before) return std::unexpected(before.error());
  if (before->protected_row != e.owner_protected_row_digest || before->binding_digest != e.binding_digest ||
      before->lifecycle_coverage != e.lifecycle_coverage_digest) {
    return Written(DbKind::CasConflict);
  }
  // Keeps the two defaults so that the read-back can prove the switch moved the current file and
  // left them alone.
  const auto kept_default_manuscript = before->binding.default_manuscript_file_ref_id;
  const auto kept_default_folder = before->binding.default_folder_file_ref_id;

  if (auto applied = applier.apply_owned_fields(db, e); !applied) return std::unexpected(applied.error());
  auto repointed = run_write(db, kRepointBindingSql, {e.target_file_ref_identity, occurred_at, before->binding.id});
  if (!repointed) return std::unexpected(repointed.error());
  // The owner's fields are already changed at this point. Returning a conflict is sound only
  // because the caller then leaves without committing and its guard rolls them back.
  if (*repointed != 1) return Written(DbKind::CasConflict);

  // Reads on the same connection, so it sees the uncommitted writes made above.
  auto after = read_owner_snapshot(db, e, applier);
  if (!after) return std::unexpected(after.error());
  // Tests both halves of the change: the protected fields and the current file must have their new
  // values, while the unowned state, both defaults and the lifecycle must be as before. An applier
  // that writes outside its own fields is caught by the unowned digest.
  const bool exact = exact_replacement_matches(after->state.protected_fields, e.replacement_dto) &&
                     after->state.unowned_state_digest == before->state.unowned_state_digest &&
                     binding_names_target(after->binding, e) &&
                     after->binding.default_manuscript_file_ref_id == kept_default_manuscript &&
                     after->binding.default_folder_file_ref_id == kept_default_folder &&
                     after->lifecycle == before->lifecycle;
  if (!exact) return fail("FORMAL_SWITCH_TRANSACTION_POST_CONDITION_FAILED");

  // The evidence is checked with the same applier method that the classifier uses later, so
  // evidence the applier would already refuse now is never stored.
  auto specific = applier.read_exact_post_evidence(db, e);
  if (!specific) return std::unexpected(specific.error());
  auto accepted = applier.exact_post_evidence_matches(db, e, *specific);
  if (!accepted) return std::unexpected(accepted.error());
  if (!*accepted) return fail("FORMAL_SWITCH_OWNER_EXACT_POST_EVIDENCE_INVALID");

  const auto confirmation = confirmation_document(e, occurred_at, *after, *specific);
  // The entry goes in last, so it can exist only if the checks before it passed, and it commits or
  // disappears together with the switch itself.
  auto inserted = run_write(db, kInsertSuccessEntrySql,
                            {e.success_operation_log_id, e.owner_id, confirmation, occurred_at, e.operation_id});
  if (!inserted) return std::unexpected(inserted.error());
  // The empty optional means the writes are done and may be committed. A value means the switch
  // was refused, and an error means a step failed.
  return Written();
}

}  // namespace

DurableDbState classify_durable_db_state(Connection& db, const VerifiedFormalSwitchOperation& operation,
                                         const FormalSwitchOwnerApplierV1& applier) {
  // SQLite reports autocommit as off while a transaction is open. A second BEGIN would fail then,
  // so the reads join the caller's transaction and also see its uncommitted changes.
  if (sqlite3_get_autocommit(db.handle()) == 0) return classify_in_snapshot(db, operation.envelope, applier);
  // One deferred snapshot of our own, ended on every path: a read transaction left
  // open would take the connection's next write into it.
  auto snapshot = Transaction::begin_deferred(db);
  if (!snapshot) return DurableDbState::Unverifiable;
  const auto state = classify_in_snapshot(db, operation.envelope, applier);
  // The state is reported only if the snapshot closed properly; otherwise the answer is withheld
  // as Unverifiable.
  if (!snapshot->commit()) return DurableDbState::Unverifiable;
  return state;
}

// Runs in a fixed order: payload checks without a transaction, then the search for an earlier
// success, the writes, the commit and a fresh classification. Errors mean the switch was not
// committed by this call, while a commit that fails is an outcome of its own, CommitUnknown.
Result<FormalSwitchDbTransactionOutcome> CanonicalFormalSwitchTransactionCoordinatorV1::execute(
    Connection& db, const VerifiedFormalSwitchOperation& operation, const FormalSwitchOwnerApplierV1& applier,
    std::string_view occurred_at) const {
  if (auto verified = verify_payload_integrity(operation.record); !verified) {
    return std::unexpected(verified.error());
  }
  const auto& e = operation.envelope;
  if (e.transaction_payload_version != 1) return fail("FORMAL_SWITCH_TRANSACTION_PAYLOAD_INVALID");
  // Rebuilds the payload from the envelope's fields and compares it byte for byte with the stored
  // one, so a payload that disagrees with its own envelope stops here, before the write lock is
  // taken.
  auto payload = canonical_transaction_payload_bytes(e);
  if (!payload) return std::unexpected(payload.error());
  if (*payload != e.transaction_payload) return fail("FORMAL_SWITCH_TRANSACTION_PAYLOAD_INVALID");

  // From here every path leaves through the guard, which rolls back unless committed:
  // a transaction left open would swallow the next phase advance on this connection.
  auto tx = Transaction::begin_immediate(db);
  // Immediate mode takes SQLite's write lock at the start, so no other connection can change the
  // rows between the digest comparison and the writes.
  if (!tx) return fail("FORMAL_SWITCH_TRANSACTION_BEGIN_FAILED:" + tx.error().message);

  auto existing = read_success_entry(db, kSuccessEntrySql, e.operation_id);
  if (!existing) return std::unexpected(existing.error());
  // Makes a repeated call harmless: an operation with an entry is never written again, only
  // classified inside this transaction. Anything short of an exact match is Inconsistent,
  // including a state that could not be verified.
  if (*existing) {
    const auto state = classify_durable_db_state(db, operation, applier);
    return outcome(state == DurableDbState::CommittedExactly ? DbKind::AlreadyCommitted : DbKind::Inconsistent);
  }

  auto written = write_switch(db, e, applier, occurred_at);
  if (!written) return std::unexpected(written.error());
  // Leaves without committing, so the guard also undoes owner fields that were changed before the
  // conflict showed.
  if (*written) return outcome(**written);

  if (auto committed = tx->commit(); !committed) {
    // Whether the switch landed is unknown here; the next continuation classifies it.
    return FormalSwitchDbTransactionOutcome{DbKind::CommitUnknown,
                                            "FORMAL_SWITCH_TRANSACTION_COMMIT_FAILED:" + committed.error().message};
  }
  // The transaction is closed by now, so the classifier opens its own snapshot and reads what was
  // committed. Inconsistent at this point undoes nothing: the commit has already happened.
  const auto state = classify_durable_db_state(db, operation, applier);
  return outcome(state == DurableDbState::CommittedExactly ? DbKind::Committed : DbKind::Inconsistent);
}

// Builds a guarded request from two sources: the path, name, location and root come from the
// resolved file, while the revision, hashes, range and new bytes come from the envelope and its
// plan. The outcome says what became of the file and does not change the operation's phase.
Result<SettlementAtomicOutcome> execute_settlement_atomic(const FormalSwitchImmutableEnvelopeV1& e,
                                                          const ResolvedOldCurrentFileV1& old_current) {
  // The settlement may only ever write the old current file, never the switch's target.
  if (old_current.file_ref_id != e.old_current_file_ref_identity ||
      e.old_current_file_ref_identity == e.target_file_ref_identity) {
    return fail("FORMAL_SWITCH_SETTLEMENT_MUTATION_IDENTITY_REJECTED");
  }
  const auto& plan = e.settlement_plan;
  files::ExplicitByteRangeRequest request;
  request.file_path = old_current.path;
  request.expected_path_identity = old_current.path_identity_key;
  request.expected_file_name = old_current.file_name;
  request.expected_revision = e.old_current_expected_physical_revision;
  // Three hashes accompany the write: the whole file before, the range before and the whole file
  // after. They must describe the same plan as the range and the replacement bytes.
  request.expected_current_sha256 = plan.expected_whole_file_hash;
  request.expected_range_sha256 = plan.expected_controlled_region_preimage_hash;
  request.replacement = std::string(chars_of(plan.replacement_bytes));
  request.expected_result_sha256 = plan.expected_whole_file_post_hash;
  request.location_mode = old_current.location_mode;
  request.range_start = plan.byte_start;
  request.range_end = plan.byte_end;
  request.configured_root = old_current.managed_root;
  auto written = files::apply_explicit_manuscript_byte_range_atomic(request);
  if (!written) return std::unexpected(written.error());
  // This point lies after the file call, so an error from here does not mean that the file is
  // unchanged.
  if (auto fault = fault::hit(kFaultAfterSettlementWrite)) return fail(*fault);
  switch (written->disposition) {
    case files::ByteRangeDisposition::Applied:
      return SettlementAtomicOutcome::Applied;
    case files::ByteRangeDisposition::AlreadyApplied:
      return SettlementAtomicOutcome::AlreadyApplied;
    // Both refusals become Conflict, so the caller cannot tell from the outcome which of the two
    // it was.
    case files::ByteRangeDisposition::Stale:
    case files::ByteRangeDisposition::Rejected:
      return SettlementAtomicOutcome::Conflict;
    // Something was written, but the result did not have the expected digest, so neither Applied
    // nor Conflict would be true. It leaves the switch and is reported as Unknown.
    case files::ByteRangeDisposition::AppliedWithDigestMismatch:
      break;
  }
  return SettlementAtomicOutcome::Unknown;
}

}  // namespace tarvend::formal_switch
