/*
 * Settles a save whose D2 registration outcome is unknown. Containment moves the journal row from
 * d2_commit_unknown to a contained stage and issues a fence token; a confirm holding that token
 * then registers the file reference and closes the row. If the checks on either step find a
 * conflict, the row closes as a conflict instead. Dismissing a notice writes a receipt and leaves
 * the row as it is, and the audit rechecks the bytes of a reconciled save. The first three look
 * for an earlier receipt of the same action id before judging the row, and commit their receipt
 * together with what they changed.
 */
#include "save_as/d2_containment.hpp"

#include <array>
#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

#include "save_as/input_fields.hpp"
#include "save_as/reconciliation_events.hpp"

namespace tarvend::save_as {

namespace sqlite = store::sqlite;
using sqlite::Value;
using Stage = SaveAsOperationStage;

namespace {

// The position of a key is the index the parsers below pass to InputFields, so reordering an array
// without its parser would read the wrong member.
constexpr std::array<std::string_view, 3> kContainmentKeys = {"operationId", "expected", "actionId"};
constexpr std::array<std::string_view, 4> kConfirmKeys = {"operationId", "expected", "containmentFenceToken",
                                                          "actionId"};
// Dismiss takes the two revisions as plain members instead of an "expected" object, and the
// function compares them with the row itself.
constexpr std::array<std::string_view, 5> kDismissKeys = {"operationId", "expectedOperationRevision",
                                                          "expectedFenceRevision", "containmentFenceToken",
                                                          "actionId"};
constexpr std::array<std::string_view, 1> kIntegrityKeys = {"operationId"};

// Both texts end up in the row's reconciliation_result_code and in the receipt of the action. On a
// conflict the failure code's own text takes that place.
constexpr std::string_view kContainedResult = "D2_UNKNOWN_CONTAINED";
constexpr std::string_view kReconciledResult = "file_ref_reconciled_non_success";

// The first dereference opens the Result, the second the member it points to, which then goes
// through the shared expectation parser.
Result<SaveAsOperationExpectation> expected_member(const InputFields& fields, std::size_t index) {
  auto value = fields.member(index);
  if (!value) return fail(value.error());
  return expectation_from_json(**value);
}

// Counts entries of type 'table', so an index or view of the same name does not pass as the table.
sqlite::Result<bool> table_exists(sqlite::Connection& db, std::string_view name) {
  auto count = sqlite::query_int(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
                                 {std::string(name)});
  if (!count) return std::unexpected(count.error());
  return *count > 0;
}

// A row of `table` for the operation, when the table exists. The two storage reasons
// name the schema query and the row query.
JournalResult<bool> operation_row_in(sqlite::Connection& db, std::string_view table, std::string_view operation_id,
                                     std::string_view schema_reason, std::string_view row_reason) {
  // The schema is asked first because a SELECT on a missing table would fail, and that failure
  // would look like a storage error. A journal without the table answers false: no row can exist
  // for the operation.
  auto exists = table_exists(db, table);
  if (!exists) return std::unexpected(storage_error(schema_reason));
  if (!*exists) return false;
  // SQLite cannot bind a table name as a parameter, so the name is quoted into the text while the
  // operation id stays bound. EXISTS yields 0 or 1, never an empty result.
  auto found = sqlite::query_int(
      db, "SELECT EXISTS (SELECT 1 FROM " + sqlite::quote_identifier(table) + " WHERE operation_id = ?1)",
      {std::string(operation_id)});
  if (!found) return std::unexpected(storage_error(row_reason));
  return *found != 0;
}

// The idempotent reply of a repeated action: the current row, nothing written.
JournalResult<SaveAsD2AuthorityResult> idempotent_reply(sqlite::Connection& db, sqlite::Transaction& tx,
                                                        std::string_view operation_id,
                                                        std::string_view commit_reason) {
  // The state "idempotent" does not say how the first call ended; a caller learns that from the
  // stage of the returned operation. The row may also have moved on since, for example from
  // contained to reconciled. The reply is read before the commit, inside the same transaction as
  // the receipt lookup.
  auto result = d2_action_result(db, operation_id, "idempotent");
  if (!result) return std::unexpected(result.error());
  if (auto committed = tx.commit(); !committed) return std::unexpected(storage_error(commit_reason));
  return result;
}

// Whether a receipt of any of the action types exists for this action id.
JournalResult<bool> any_receipt(sqlite::Connection& db, std::string_view operation_id, std::string_view action_id,
                                std::initializer_list<std::pair<std::string_view, std::string_view>> types) {
  // Stops at the first type that has a receipt. Each type brings its own storage reason, so a
  // failed lookup tells which query broke.
  for (const auto& [type, reason] : types) {
    auto found = receipt_exists(db, operation_id, type, action_id);
    if (!found) return std::unexpected(storage_error(reason));
    if (*found) return true;
  }
  return false;
}

}  // namespace

nlohmann::ordered_json to_json_value(const SaveAsD2TerminalIntegrityResult& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["operation"] = to_json_value(r.operation);
  out["integrityState"] = r.integrity_state;
  // The key is written in both cases, with null when there is no incident, so readers can rely on
  // its presence.
  out["incidentCode"] =
      r.incident_code ? nlohmann::ordered_json(std::string(as_str(*r.incident_code))) : nlohmann::ordered_json(nullptr);
  out["fileUseAllowed"] = r.file_use_allowed;
  return out;
}

Result<SaveAsD2ContainmentInput> containment_input_from_json(const nlohmann::json& value) {
  auto fields = InputFields::read(value, "struct SaveAsD2ContainmentInput", kContainmentKeys);
  if (!fields) return fail(fields.error());
  SAVE_AS_FIELD(operation_id, fields->text(0));
  SAVE_AS_FIELD(expected, expected_member(*fields, 1));
  SAVE_AS_FIELD(action_id, fields->text(2));
  return SaveAsD2ContainmentInput{std::move(operation_id), std::move(expected), std::move(action_id)};
}

Result<SaveAsD2ConfirmInput> confirm_input_from_json(const nlohmann::json& value) {
  auto fields = InputFields::read(value, "struct SaveAsD2ConfirmInput", kConfirmKeys);
  if (!fields) return fail(fields.error());
  SAVE_AS_FIELD(operation_id, fields->text(0));
  SAVE_AS_FIELD(expected, expected_member(*fields, 1));
  SAVE_AS_FIELD(token, fields->text(2));
  SAVE_AS_FIELD(action_id, fields->text(3));
  return SaveAsD2ConfirmInput{std::move(operation_id), std::move(expected), std::move(token), std::move(action_id)};
}

Result<SaveAsD2DismissInput> dismiss_input_from_json(const nlohmann::json& value) {
  auto fields = InputFields::read(value, "struct SaveAsD2DismissInput", kDismissKeys);
  if (!fields) return fail(fields.error());
  SAVE_AS_FIELD(operation_id, fields->text(0));
  SAVE_AS_FIELD(revision, fields->i64(1));
  SAVE_AS_FIELD(fence, fields->i64(2));
  SAVE_AS_FIELD(token, fields->text(3));
  SAVE_AS_FIELD(action_id, fields->text(4));
  return SaveAsD2DismissInput{std::move(operation_id), revision, fence, std::move(token), std::move(action_id)};
}

Result<SaveAsD2TerminalIntegrityInput> integrity_input_from_json(const nlohmann::json& value) {
  auto fields = InputFields::read(value, "struct SaveAsD2TerminalIntegrityInput", kIntegrityKeys);
  if (!fields) return fail(fields.error());
  SAVE_AS_FIELD(operation_id, fields->text(0));
  return SaveAsD2TerminalIntegrityInput{std::move(operation_id)};
}

// The checks run in a fixed order and the first hit decides the code: a target with changed bytes
// and a file reference reports the physical conflict. An empty optional means no conflict, while
// an unexpected value means a check could not be carried out and says nothing about the row.
// Containment and confirm both call this inside their immediate transaction, so other connections
// cannot write to the journal between the checks and the update. The file on disk has no such
// protection.
JournalResult<std::optional<SaveAsFailureCode>> d2_containment_conflict(sqlite::Connection& db,
                                                                        const SaveAsOperationRecord& row) {
  using Found = std::optional<SaveAsFailureCode>;
  if (auto physical = d2_physical_conflict(row)) return Found(*physical);
  auto file_ref = read_d2_file_ref_by_identity(db, row);
  if (!file_ref) return std::unexpected(storage_error("containment FileRef inspection failed"));
  // A file reference found under the row's identity is a conflict in itself; its contents are not
  // compared here.
  if (*file_ref) return Found(SaveAsFailureCode::D2UnknownFileRefConflict);
  // The row must exclude itself, since its own stage is in the list. Conflict stages still count
  // as competing: if A and B share a target and both are d2_commit_unknown, containing A finds B
  // and closes A as a conflict, and containing B later finds A in d2_reconciliation_conflict and
  // closes B too. An operation in d2_reconciled_terminal is not listed and does not block. A new
  // stage that should hold its target has to be added here.
  auto competing = sqlite::query_int(
      db,
      "SELECT EXISTS (SELECT 1 FROM manuscript_save_as_operations WHERE operation_id <> ?1 "
      "AND target_path_identity_key = ?2 AND stage IN ('pre_d1_claimed', 'd1_commit_unknown', 'd1_confirmed', "
      "'d2_commit_unknown', 'd2_confirmed', 'r3_activation_pending', 'p4_presentation_pending', "
      "'d2_reconciliation_contained', 'd2_reconciliation_conflict'))",
      {row.operation_id, row.target_path_identity_key});
  if (!competing) return std::unexpected(storage_error("containment competing operation inspection failed"));
  if (*competing != 0) return Found(SaveAsFailureCode::D2UnknownCompetingOperation);
  // A finalization or custody row for this operation contradicts a registration that is still
  // unknown, so each one is a conflict with its own code. Where a table does not exist, its check
  // passes.
  auto finalization = operation_row_in(db, "manuscript_save_as_finalizations", row.operation_id,
                                       "containment finalization schema inspection failed",
                                       "containment finalization inspection failed");
  if (!finalization) return std::unexpected(finalization.error());
  if (*finalization) return Found(SaveAsFailureCode::D2UnknownUnexpectedFinalization);
  auto custody = operation_row_in(db, "manuscript_save_as_candidate_custody", row.operation_id,
                                  "containment custody schema inspection failed",
                                  "containment custody inspection failed");
  if (!custody) return std::unexpected(custody.error());
  if (*custody) return Found(SaveAsFailureCode::D2UnknownUnexpectedCustody);
  return Found();
}

JournalResult<SaveAsD2AuthorityResult> contain_unknown_save_as_d2(const JournalEnv& env,
                                                                  std::string_view process_generation,
                                                                  const SaveAsD2ContainmentInput& input) {
  auto db = open_journal(env, "could not open D2 containment authority");
  if (!db) return std::unexpected(db.error());
  // Both values go into the receipt. The action id is what a retry is recognised by, and the
  // process generation is what confirm later compares with its own caller.
  if (process_generation.empty() || input.action_id.empty()) {
    return std::unexpected(input_error("containment action and actor identity are required"));
  }
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return std::unexpected(storage_error("could not begin D2 containment transaction"));
  // Containment can have ended either way, so both receipt types are looked up. This has to come
  // before the row is judged: the first call moved the row out of d2_commit_unknown, and a retry
  // would otherwise be refused by the stage check below.
  auto repeated = any_receipt(*db, input.operation_id, input.action_id,
                              {{"containment", "containment receipt readback failed"},
                               {"conflict", "containment receipt readback failed"}});
  if (!repeated) return std::unexpected(repeated.error());
  if (*repeated) return idempotent_reply(*db, *tx, input.operation_id, "containment idempotent commit failed");

  auto read = readback_in_connection(*db, input.operation_id);
  if (!read) return std::unexpected(storage_error("containment operation readback failed"));
  if (!*read) {
    return std::unexpected(conflict_error(code::kOperationNotFound, "durable operation does not exist", "state"));
  }
  // Kept as the state before the change: its revisions guard the update, and the receipt is
  // written from this row and the one read back afterwards.
  const SaveAsOperationRecord row = std::move(**read);
  if (auto valid = validate_expectation(row, input.expected); !valid) return std::unexpected(valid.error());
  // The process that produced the operation may not contain it. With producer generation "g1", a
  // call from "g1" is refused as a stale permit and a call from "g2" goes on.
  if (row.producer_process_generation == process_generation) {
    return std::unexpected(conflict_error(SaveAsFailureCode::D2UnknownStalePermit,
                                          "containment requires an independent successor process", "identity",
                                          std::nullopt, std::string(process_generation)));
  }
  // The stage alone is not enough: D1 must be confirmed and D2 still unknown. The update repeats
  // the same three conditions in its WHERE clause, so the two places must be changed together.
  if (row.stage != Stage::D2CommitUnknown || row.d1_commit_state != SaveAsCommitState::Confirmed ||
      row.d2_commit_state != SaveAsCommitState::Unknown) {
    return std::unexpected(conflict_error(SaveAsFailureCode::D2UnknownTerminalStateConflict,
                                          "only bare d2_commit_unknown may enter containment", "state",
                                          std::string("d2_commit_unknown"), state_label(row)));
  }
  auto conflict = d2_containment_conflict(*db, row);
  if (!conflict) return std::unexpected(conflict.error());
  // The token is made for both outcomes, because a row closed as a conflict can still have its
  // notice dismissed and dismissing asks for the token.
  const std::string token = env.new_token();
  const std::string now = canonical_now_after(row.updated_at, *env.clock);

  // Containment opens no end stage; a conflict found here is recorded as one.
  const bool contained = !*conflict;
  const std::string result_code = contained ? std::string(kContainedResult) : std::string(as_str(**conflict));
  // Both statements share one parameter list, so the numbering ?1 to ?6 must stay the same in
  // each. A row at revision 7 and fence 3 becomes 8 and 4, which makes permits holding the old
  // numbers stale. The contained form keeps D2 unknown and terminal_at NULL, leaving the row open
  // for confirm; the conflict form blocks D2, repeats the code as blocking_code and sets
  // terminal_at.
  auto updated = sqlite::execute(
      *db,
      contained ? "UPDATE manuscript_save_as_operations SET revision = revision + 1, "
                  "commit_fence_revision = commit_fence_revision + 1, stage = 'd2_reconciliation_contained', "
                  "d2_commit_state = 'unknown', reconciliation_state = 'pending', containment_fence_token = ?1, "
                  "reconciliation_result_code = ?2, blocking_code = NULL, updated_at = ?3, terminal_at = NULL "
                  "WHERE operation_id = ?4 AND revision = ?5 AND commit_fence_revision = ?6 "
                  "AND stage = 'd2_commit_unknown' AND d1_commit_state = 'confirmed' AND d2_commit_state = 'unknown'"
                : "UPDATE manuscript_save_as_operations SET revision = revision + 1, "
                  "commit_fence_revision = commit_fence_revision + 1, stage = 'd2_reconciliation_conflict', "
                  "d2_commit_state = 'blocked', reconciliation_state = 'blocked', containment_fence_token = ?1, "
                  "reconciliation_result_code = ?2, blocking_code = ?2, updated_at = ?3, terminal_at = ?3 "
                  "WHERE operation_id = ?4 AND revision = ?5 AND commit_fence_revision = ?6 "
                  "AND stage = 'd2_commit_unknown' AND d1_commit_state = 'confirmed' AND d2_commit_state = 'unknown'",
      {token, result_code, now, row.operation_id, row.revision, row.commit_fence_revision});
  if (!updated) return std::unexpected(storage_error("D2 containment update failed"));
  // A count of 0 means the row no longer matched the revisions or states read above. The count
  // belongs to the latest write on the connection, so it must be read before the receipt is
  // written.
  if (db->changes() != 1) {
    return std::unexpected(conflict_error(SaveAsFailureCode::D2UnknownFenceConflict,
                                          "D2 containment composite CAS did not affect exactly one row", "fence"));
  }
  // Read back after the update, so the caller gets the new revisions and the token it needs for
  // confirm or dismiss. A recorded conflict is also returned as a value, with the state
  // "conflict", not as an error.
  auto result = d2_action_result(*db, input.operation_id, contained ? "containment" : "conflict");
  if (!result) return std::unexpected(result.error());
  const ReconciliationAction action{contained ? "containment" : "conflict",
                                    input.action_id,
                                    process_generation,
                                    result_code,
                                    contained ? "d2_reconciliation_contained" : "d2_reconciliation_conflict_recorded",
                                    now};
  // The receipt shares the transaction with the row change. Written separately, a crash in between
  // could leave a moved row with no receipt, and a retry would be refused instead of answered.
  if (auto recorded = record_reconciliation_action(*db, row, result->operation, action); !recorded) {
    return std::unexpected(storage_error("D2 containment receipt write failed"));
  }
  // When the commit reports a failure, the caller cannot tell whether the change took hold.
  // Repeating the call with the same action id settles it: the receipt is found if the commit went
  // through.
  if (auto committed = commit_or_lost(*tx, "D2 containment commit response was lost"); !committed) {
    return std::unexpected(committed.error());
  }
  return std::move(*result);
}

JournalResult<SaveAsD2AuthorityResult> confirm_contained_save_as_d2(const JournalEnv& env,
                                                                    std::string_view process_generation,
                                                                    const SaveAsD2ConfirmInput& input) {
  auto db = open_journal(env, "could not open D2 confirm authority");
  if (!db) return std::unexpected(db.error());
  if (input.action_id.empty() || input.containment_fence_token.empty()) {
    return std::unexpected(input_error("confirm action and containment fence token are required"));
  }
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return std::unexpected(storage_error("could not begin D2 confirm transaction"));
  // Confirm can end as a conflict as well, hence the second type. Containment writes the same
  // "conflict" type, so an action id it recorded that way for this operation is answered here as a
  // repeat.
  auto repeated = any_receipt(*db, input.operation_id, input.action_id,
                              {{"confirm", "D2 confirm receipt readback failed"},
                               {"conflict", "D2 confirm conflict receipt readback failed"}});
  if (!repeated) return std::unexpected(repeated.error());
  if (*repeated) return idempotent_reply(*db, *tx, input.operation_id, "D2 confirm idempotent commit failed");

  auto read = readback_in_connection(*db, input.operation_id);
  if (!read) return std::unexpected(storage_error("D2 confirm operation readback failed"));
  if (!*read) return std::unexpected(storage_error("D2 confirm operation readback returned no row"));
  const SaveAsOperationRecord row = std::move(**read);
  if (auto valid = validate_expectation(row, input.expected); !valid) return std::unexpected(valid.error());
  // The token and the stage must both match. The token stays on the row after a conflict or a
  // reconciliation, so without the stage test it would still open a row that is already closed.
  if (!row.containment_fence_token || *row.containment_fence_token != input.containment_fence_token ||
      row.stage != Stage::D2ReconciliationContained) {
    return std::unexpected(conflict_error(SaveAsFailureCode::D2UnknownStalePermit,
                                          "confirm permit does not match the authoritative contained stage", "token",
                                          std::nullopt, state_label(row)));
  }
  // The durable receipt, not the row, says which process contained the operation, and that same
  // process has to confirm. If "g1" produced the operation and "g2" contained it, "g2" may confirm
  // while "g3" is refused even with the right token.
  auto owner = sqlite::query_value(*db,
                                   "SELECT actor_process_generation FROM save_as_reconciliation_action_receipts "
                                   "WHERE operation_id = ?1 AND action_type = 'containment' "
                                   "ORDER BY created_at DESC LIMIT 1",
                                   {row.operation_id});
  if (!owner) return std::unexpected(storage_error("containment actor receipt readback failed"));
  // A missing receipt or a value that is not text leaves this empty, and an empty owner is refused
  // below just like a different one.
  std::optional<std::string> owner_generation;
  if (*owner) {
    if (const auto* text = std::get_if<std::string>(&**owner)) owner_generation = *text;
  }
  if (!owner_generation || *owner_generation != process_generation) {
    return std::unexpected(conflict_error(SaveAsFailureCode::D2UnknownStalePermit,
                                          "confirm actor is not the durable containment owner", "identity",
                                          owner_generation, std::string(process_generation)));
  }
  const std::string now = canonical_now_after(row.updated_at, *env.clock);
  // Containment made the same checks, but its transaction has ended since, and the file or the
  // journal may have changed in the meantime.
  auto conflict = d2_containment_conflict(*db, row);
  if (!conflict) return std::unexpected(conflict.error());

  // Shared by the conflict and the success update. The guard owns ?1 to ?4, so the SET lists start
  // at ?5 and the values must be appended in exactly that order. The leading space separates the
  // guard from the SET list it is joined to.
  static const std::string where =
      " WHERE operation_id = ?1 AND revision = ?2 AND commit_fence_revision = ?3 "
      "AND stage = 'd2_reconciliation_contained' AND containment_fence_token = ?4";
  const std::vector<Value> where_params{row.operation_id, row.revision, row.commit_fence_revision,
                                        input.containment_fence_token};
  // A late conflict is committed and returned as a value, so callers must look at the state and
  // not just at success. The update leaves containment_fence_token alone, which keeps the notice
  // dismissible, though with the raised revisions.
  if (*conflict) {
    const std::string code_text(as_str(**conflict));
    auto params = where_params;
    params.emplace_back(code_text);
    params.emplace_back(now);
    auto updated = sqlite::execute(*db,
                                   "UPDATE manuscript_save_as_operations SET revision = revision + 1, "
                                   "commit_fence_revision = commit_fence_revision + 1, "
                                   "reconciliation_result_code = ?5, blocking_code = ?5, "
                                   "stage = 'd2_reconciliation_conflict', d2_commit_state = 'blocked', "
                                   "reconciliation_state = 'blocked', updated_at = ?6, terminal_at = ?6" +
                                       where,
                                   params);
    if (!updated) return std::unexpected(storage_error("D2 confirm conflict update failed"));
    if (db->changes() != 1) {
      return std::unexpected(conflict_error(SaveAsFailureCode::D2UnknownFenceConflict,
                                            "D2 confirm conflict composite CAS did not affect exactly one row",
                                            "fence"));
    }
    auto result = d2_action_result(*db, input.operation_id, "conflict");
    if (!result) return std::unexpected(result.error());
    const ReconciliationAction action{"conflict",  input.action_id, process_generation,
                                      code_text,   "d2_confirm_physical_conflict_recorded", now};
    if (auto recorded = record_reconciliation_action(*db, row, result->operation, action); !recorded) {
      return std::unexpected(storage_error("D2 confirm conflict receipt write failed"));
    }
    if (auto committed = commit_or_lost(*tx, "D2 confirm conflict commit response was lost"); !committed) {
      return std::unexpected(committed.error());
    }
    return std::move(*result);
  }

  // Registration runs in this transaction, ahead of the row update that needs the reference's id.
  // If the update then misses the row, the function returns without committing, so no reference is
  // committed for an operation that was not closed.
  auto registered = register_or_reuse_d2_file_ref(*db, row, now);
  if (!registered) return std::unexpected(registered.error());
  auto params = where_params;
  // These become ?5 to ?8. The readback revision ?6 is the reference's updated_at, and ?8 supplies
  // one timestamp for the resolved, updated and terminal columns.
  params.emplace_back(registered->file_ref.id);
  params.emplace_back(registered->file_ref.updated_at);
  params.emplace_back(std::string(kReconciledResult));
  params.emplace_back(now);
  auto updated = sqlite::execute(*db,
                                 "UPDATE manuscript_save_as_operations SET revision = revision + 1, "
                                 "commit_fence_revision = commit_fence_revision + 1, target_file_ref_id = ?5, "
                                 "d2_readback_revision = ?6, reconciliation_result_code = ?7, "
                                 "reconciliation_resolved_at = ?8, updated_at = ?8, terminal_at = ?8, "
                                 "stage = 'd2_reconciled_terminal', d2_commit_state = 'confirmed', "
                                 "reconciliation_state = 'resolved', blocking_code = NULL" +
                                     where,
                                 params);
  if (!updated) return std::unexpected(storage_error("D2 confirm update failed"));
  if (db->changes() != 1) {
    return std::unexpected(conflict_error(SaveAsFailureCode::D2UnknownFenceConflict,
                                          "D2 confirm composite CAS did not affect exactly one row", "fence"));
  }
  auto result = d2_action_result(*db, input.operation_id, "reconciled");
  if (!result) return std::unexpected(result.error());
  const ReconciliationAction action{"confirm", input.action_id, process_generation, kReconciledResult,
                                    "d2_reconciled_terminal", now};
  if (auto recorded = record_reconciliation_action(*db, row, result->operation, action); !recorded) {
    return std::unexpected(storage_error("D2 confirm receipt write failed"));
  }
  if (auto committed = commit_or_lost(*tx, "D2 confirm commit response was lost"); !committed) {
    return std::unexpected(committed.error());
  }
  return std::move(*result);
}

// Dismissing leaves the journal row untouched: no revision is raised and the token stays valid, so
// a contained operation can still be confirmed afterwards. Unlike confirm, it does not compare the
// caller with the process that did the containment.
JournalResult<SaveAsD2AuthorityResult> dismiss_contained_save_as_d2_notice(const JournalEnv& env,
                                                                           std::string_view process_generation,
                                                                           const SaveAsD2DismissInput& input) {
  auto db = open_journal(env, "could not open D2 dismiss authority");
  if (!db) return std::unexpected(db.error());
  if (input.action_id.empty() || input.containment_fence_token.empty()) {
    return std::unexpected(input_error("dismiss action and containment fence token are required"));
  }
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return std::unexpected(storage_error("could not begin D2 notice dismiss transaction"));
  auto repeated =
      any_receipt(*db, input.operation_id, input.action_id, {{"dismiss_notice", "dismiss receipt readback failed"}});
  if (!repeated) return std::unexpected(repeated.error());
  if (*repeated) return idempotent_reply(*db, *tx, input.operation_id, "dismiss idempotent commit failed");

  auto read = readback_in_connection(*db, input.operation_id);
  if (!read) return std::unexpected(storage_error("dismiss operation readback failed"));
  if (!*read) return std::unexpected(storage_error("dismiss operation readback returned no row"));
  const SaveAsOperationRecord row = std::move(**read);
  // Both revisions, the token and the stage must match the current row. If a notice was shown at
  // revision 8 and fence 4 and a confirm then recorded a conflict, the row stands at 9 and 5 and
  // the old permit is refused; the caller has to read the row again.
  const bool permit = row.revision == input.expected_operation_revision && row.containment_fence_token &&
                      *row.containment_fence_token == input.containment_fence_token &&
                      row.commit_fence_revision == input.expected_fence_revision &&
                      (row.stage == Stage::D2ReconciliationContained || row.stage == Stage::D2ReconciliationConflict);
  if (!permit) {
    return std::unexpected(conflict_error(SaveAsFailureCode::D2UnknownStalePermit,
                                          "dismiss permit does not match authoritative containment state", "token",
                                          std::nullopt, state_label(row)));
  }
  const std::string now = canonical_now_after(row.updated_at, *env.clock);
  const ReconciliationAction action{"dismiss_notice",   input.action_id, process_generation,
                                    "notice_dismissed", "d2_containment_notice_dismissed", now};
  // The same row is passed as the state before and after, since the action changes nothing in it.
  if (auto recorded = record_reconciliation_action(*db, row, row, action); !recorded) {
    return std::unexpected(storage_error("dismiss receipt write failed"));
  }
  SaveAsD2AuthorityResult result{row, std::nullopt, "dismissed"};
  if (auto committed = commit_or_lost(*tx, "dismiss commit response was lost"); !committed) {
    return std::unexpected(committed.error());
  }
  return result;
}

// Takes no action id and looks for no receipt, so each call on a reconciled row examines the file
// again. A mismatch is recorded as an event and returned as a value, while the row keeps its
// terminal stage.
JournalResult<SaveAsD2TerminalIntegrityResult> audit_terminal_save_as_d2_integrity(
    const JournalEnv& env, std::string_view process_generation, const SaveAsD2TerminalIntegrityInput& input) {
  auto db = open_journal(env, "could not open terminal D2 integrity authority");
  if (!db) return std::unexpected(db.error());
  if (input.operation_id.empty()) return std::unexpected(input_error("terminal integrity operation id is required"));
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return std::unexpected(storage_error("could not begin terminal D2 integrity transaction"));
  auto read = readback_in_connection(*db, input.operation_id);
  if (!read) return std::unexpected(storage_error("terminal D2 integrity readback failed"));
  if (!*read) return std::unexpected(storage_error("terminal D2 integrity readback returned no row"));
  // Starts from the good outcome, which a mismatch below overwrites. The row is moved into the
  // result, and the reference that follows points into it.
  SaveAsD2TerminalIntegrityResult result{std::move(**read), "verified", std::nullopt, true};
  const auto& row = result.operation;
  if (row.stage != Stage::D2ReconciledTerminal) {
    return std::unexpected(
        conflict_error(SaveAsFailureCode::D2UnknownTerminalStateConflict,
                       "physical integrity audit requires an immutable reconciled terminal operation", "state",
                       std::string("d2_reconciled_terminal"), state_label(row)));
  }
  // The event must be written before the incident is reported: if that fails, the caller gets a
  // storage error and no integrity result at all. Callers have to read fileUseAllowed, because an
  // incident does not come back as an error.
  if (auto incident = d2_physical_conflict(row)) {
    const std::string now = canonical_now_after(row.updated_at, *env.clock);
    if (auto event = record_system_reconciliation_event(*db, row, "post_reconciliation_physical_integrity_incident",
                                                        process_generation, now);
        !event) {
      return std::unexpected(storage_error("terminal D2 integrity audit write failed"));
    }
    result.integrity_state = "incident";
    result.incident_code = *incident;
    result.file_use_allowed = false;
  }
  if (auto committed = commit_or_lost(*tx, "terminal D2 integrity audit commit response was lost"); !committed) {
    return std::unexpected(committed.error());
  }
  return result;
}

}  // namespace tarvend::save_as
