// The two later steps of a permanent delete: recording the planning commit, and the
// finalization that applies every metadata effect of the plan in one transaction.
#include <nlohmann/json.hpp>

#include "common/unicode.hpp"
#include "review/permanent_delete.hpp"
#include "review/typed_row_reader.hpp"

namespace tarvend::review::permanent_delete {

namespace {

// One code for all the ways a planning commit can miss: a stage other than the two handled, a
// different revision, digest, epoch or planned revision, or an UPDATE that changed no row. The
// reply does not say which of them it was.
constexpr std::string_view kPlanningCasConflict = "review_permanent_delete_planning_cas_conflict";
// Covers both an action at the wrong stage and one at `planning_committed` whose revision or
// recorded planning values differ from what the finalization expects.
constexpr std::string_view kFinalizationStageConflict = "review_permanent_delete_finalization_stage_conflict";
// Shared by the checks and the writes that find bindings, file references or the recycle entry no
// longer as planned. It can come back after some rows were already changed, and the rollback in
// finalize then undoes them.
constexpr std::string_view kMetadataPlanConflict = "metadata_plan_conflict";
// Stored as `cannot_restore_reason`. The proof in recycle_entry_is_terminal does not read that
// column, so this wording is not part of what a repeated finalization compares.
constexpr std::string_view kRecycleTerminalReason =
    "Review metadata was permanently deleted from Morvik; physical files were preserved.";

// Copies the code into an owned string, so the error does not depend on the view it was built
// from.
std::unexpected<std::string> refused(std::string_view code) { return std::unexpected(std::string(code)); }

// Builds "CODE: TEXT". Callers that match on the code must allow for the database's text behind
// it, unlike the bare codes from refused.
std::unexpected<std::string> failed_with(std::string_view code, const sqlite::Error& error) {
  return std::unexpected(std::string(code) + ": " + error.message);
}

// Checks form only, and takes both letter cases. finalize later compares the digest byte for byte,
// so an upper-case spelling of a digest stored in lower case passes here and is refused there.
bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Holds borrowed pointers into the vector given to split. That vector must outlive this value and
// must not be resized meanwhile; in finalize it is a local that lives until the function returns.
struct SplitTargets {
  std::vector<const PermanentDeleteTarget*> bindings;
  std::vector<const PermanentDeleteTarget*> file_refs;
};

// Binding and file-reference targets in stored order; targets of the other kinds are
// stored and compared only, never acted on.
SplitTargets split(const std::vector<PersistedPermanentDeleteTarget>& targets) {
  SplitTargets out;
  // Appending in one pass keeps the stored order within each kind. rows_are_planned depends on
  // that, because it compares position by position with an inventory sorted by id.
  for (const auto& stored : targets) {
    if (stored.target_kind == as_str(PermanentDeleteTargetKind::Binding)) out.bindings.push_back(&stored.target);
    if (stored.target_kind == as_str(PermanentDeleteTargetKind::FileRef)) out.file_refs.push_back(&stored.target);
  }
  return out;
}

// Copies the ids, so the finalization reply stays valid after the target rows behind the pointers
// are gone.
std::vector<std::string> ids_of(const std::vector<const PermanentDeleteTarget*>& targets) {
  std::vector<std::string> out;
  for (const auto* t : targets) out.push_back(t->target_id);
  return out;
}

// A row of the review's inventory is the target planned for it, at its planned revision.
bool row_is_planned(const PermanentDeleteMetadataRecord& row, const PermanentDeleteTarget& target,
                    std::string_view review_id, PermanentDeleteDisposition disposition, bool file_ref) {
  // The revision is compared as text: a row at revision 7 matches "7" but not "+7", although
  // expected_target_revision takes a sign. A target without a channel fails here, and that is what
  // lets delete_bindings and terminalize_file_refs dereference the channel without asking again. A
  // file reference must also carry no permanent-delete status yet.
  return row.id == target.target_id && std::to_string(row.revision) == target.expected_revision &&
         row.owner_type == "review" && row.owner_id == review_id && target.manuscript_channel &&
         *target.manuscript_channel == row.manuscript_channel && target.disposition == as_str(disposition) &&
         (!file_ref || !row.permanent_delete_status);
}

// Compares both lists pairwise, so a missing, extra or reordered row is a mismatch: rows b1, b2
// against targets b1, b3 fail at index 1. Two empty lists match, so a review without bindings or
// file references can still be finalized.
bool rows_are_planned(const std::vector<PermanentDeleteMetadataRecord>& rows,
                      const std::vector<const PermanentDeleteTarget*>& targets, std::string_view review_id,
                      PermanentDeleteDisposition disposition, bool file_ref) {
  // Must come before the loop, which indexes `targets` by the row count.
  if (rows.size() != targets.size()) return false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!row_is_planned(rows[i], *targets[i], review_id, disposition, file_ref)) return false;
  }
  return true;
}

// The recycle entry still is the soft delete's, restorable, at the planned revision.
Result<void> check_recycle_precondition(sqlite::Connection& db, const PermanentDeleteActionRecord& a) {
  constexpr std::string_view kReadFailed = "recycle_entry_finalization_readback_failed";
  auto stmt = db.prepare(
      "SELECT id,entity_type,entity_id,entity_deleted_at,created_by_lifecycle_action_id,can_restore,restore_status,"
      "terminal_lifecycle_action_id,revision,deleted_at FROM recycle_entries WHERE id=?1");
  if (!stmt) return failed_with(kReadFailed, stmt.error());
  if (auto b = stmt->bind_text(1, a.exact_recycle_entry_id); !b) return failed_with(kReadFailed, b.error());
  auto row = stmt->step();
  if (!row) return failed_with(kReadFailed, row.error());
  // An entry that no longer exists is a plan conflict, not a storage failure: the query worked,
  // but the planned entry is not there.
  if (!*row) return refused(kMetadataPlanConflict);
  std::string id, entity_type, entity_id, entity_deleted_at, restore_status;
  std::optional<std::string> created_by, terminal_by, deleted_at;
  std::optional<std::int64_t> can_restore, revision;
  // The reads follow the column order of the SELECT, so the two lists have to be changed together.
  // The values are used only after the reader's error has been checked.
  TypedRowReader r(*stmt);
  r.text(id);
  r.text(entity_type);
  r.text(entity_id);
  r.text(entity_deleted_at);
  r.optional_text(created_by);
  r.optional_integer(can_restore);
  r.text(restore_status);
  r.optional_text(terminal_by);
  r.optional_integer(revision);
  r.optional_text(deleted_at);
  if (r.error()) return failed_with(kReadFailed, *r.error());
  // An empty optional never equals a value, so a NULL in `created_by_lifecycle_action_id`,
  // `can_restore` or `revision` counts as a mismatch. `terminal_by` and `deleted_at` are the
  // reverse and must be empty: the entry was neither ended by an action nor removed.
  const bool matches = id == a.exact_recycle_entry_id && entity_type == "review" && entity_id == a.review_id &&
                       entity_deleted_at == a.expected_review_deleted_at && created_by == a.source_delete_action_id &&
                       can_restore == 1 && restore_status == "not_started" && !terminal_by &&
                       revision == a.expected_recycle_entry_revision && !deleted_at;
  if (!matches) return refused(kMetadataPlanConflict);
  return {};
}

// Starts at FROM so that check_binding_guard can put `SELECT id` in front and
// terminalize_file_refs `SELECT COUNT(*)`, and both use the same notion of a live user. The one
// parameter ?1 serves all three reference columns. Soft-deleted bindings do not count.
constexpr std::string_view kLiveBindingsOf =
    " FROM manuscript_bindings WHERE deleted_at IS NULL AND (default_folder_file_ref_id=?1 OR "
    "default_manuscript_file_ref_id=?1 OR current_file_ref_id=?1)";

// Before anything is deleted: every live binding that uses a planned file reference is
// itself planned for deletion.
Result<void> check_binding_guard(sqlite::Connection& db, const SplitTargets& targets) {
  // The query has no owner condition, so it also finds a binding of another owner that uses the
  // file. The inventory comparison cannot see such a binding, since it reads just what the review
  // itself owns.
  for (const auto* file_ref : targets.file_refs) {
    auto stmt = db.prepare("SELECT id" + std::string(kLiveBindingsOf));
    if (!stmt) return failed_with("file_ref_binding_guard_prepare_failed", stmt.error());
    if (auto b = stmt->bind_text(1, file_ref->target_id); !b) {
      return failed_with("file_ref_binding_guard_readback_failed", b.error());
    }
    // Separates the error codes: a failure of the first step is a readback failure, a failure of a
    // later step is a collect failure.
    bool first = true;
    while (true) {
      auto row = stmt->step();
      if (!row) {
        return failed_with(first ? "file_ref_binding_guard_readback_failed" : "file_ref_binding_guard_collect_failed",
                           row.error());
      }
      first = false;
      if (!*row) break;
      std::string binding_id;
      TypedRowReader r(*stmt);
      r.text(binding_id);
      if (r.error()) return failed_with("file_ref_binding_guard_collect_failed", *r.error());
      // A binding that uses the file is acceptable here only if delete_bindings will remove it. If
      // file f1 is used by b1 and b2 and the plan lists b1 alone, the whole finalization is
      // refused.
      bool planned = false;
      for (const auto* binding : targets.bindings) planned = planned || binding->target_id == binding_id;
      if (!planned) return refused(kMetadataPlanConflict);
    }
  }
  return {};
}

// Removes the planned bindings one by one. It has to run before terminalize_file_refs, which
// insists that no live binding uses a planned file any more. An empty list succeeds without a
// write.
Result<void> delete_bindings(sqlite::Connection& db, const PermanentDeleteActionRecord& a,
                             const SplitTargets& targets) {
  for (const auto* binding : targets.bindings) {
    // The planned revision is decimal text, while the column is compared as a number, so it is
    // parsed before it is bound.
    auto revision = expected_target_revision(binding->expected_revision);
    if (!revision) return std::unexpected(revision.error());
    auto deleted = sqlite::execute(db,
                                   "DELETE FROM manuscript_bindings WHERE id=?1 AND revision=?2 AND "
                                   "owner_type='review' AND owner_id=?3 AND manuscript_channel=?4",
                                   {binding->target_id, *revision, a.review_id, *binding->manuscript_channel});
    if (!deleted) return failed_with("review_permanent_delete_binding_delete_failed", deleted.error());
    // Zero changed rows means that the id, revision, owner or channel no longer fits. Without this
    // check the DELETE would count as a success although the binding is still there.
    if (db.changes() != 1) return refused(kMetadataPlanConflict);
  }
  return {};
}

// Marks the planned file references as permanently deleted and keeps their rows. This is why
// readback_completed_finalization expects no bindings to be left but still counts the file
// references.
Result<void> terminalize_file_refs(sqlite::Connection& db, const PermanentDeleteActionRecord& a,
                                   const SplitTargets& targets, const std::string& terminal_at) {
  for (const auto* file_ref : targets.file_refs) {
    // check_binding_guard accepted users that were planned for deletion; by now they must be gone.
    // A file used by planned binding b1 passes the guard with one user and has to show zero here.
    auto live = sqlite::query_int(db, "SELECT COUNT(*)" + std::string(kLiveBindingsOf), {file_ref->target_id});
    if (!live) return failed_with("file_ref_binding_guard_readback_failed", live.error());
    if (*live != 0) return refused(kMetadataPlanConflict);
    auto revision = expected_target_revision(file_ref->expected_revision);
    if (!revision) return std::unexpected(revision.error());
    // COALESCE keeps the time of an earlier soft delete and fills in the terminal time only where
    // there was none. The revision goes up by exactly one, from 4 to 5 for example, and
    // file_ref_is_terminal later checks for that step. The NULL status condition prevents
    // overwriting the mark of another action.
    auto updated = sqlite::execute(
        db,
        "UPDATE file_refs SET deleted_at=COALESCE(deleted_at,?1),permanent_delete_status='permanently_deleted',"
        "permanent_delete_lifecycle_action_id=?2,permanently_deleted_at=?1,updated_at=?1,revision=revision+1 "
        "WHERE id=?3 AND revision=?4 AND owner_type='review' AND owner_id=?5 AND manuscript_channel=?6 AND "
        "permanent_delete_status IS NULL",
        {terminal_at, a.lifecycle_action_id, file_ref->target_id, *revision, a.review_id,
         *file_ref->manuscript_channel});
    if (!updated) return failed_with("review_permanent_delete_file_ref_terminalization_failed", updated.error());
    if (db.changes() != 1) return refused(kMetadataPlanConflict);
  }
  return {};
}

// Closes the recycle entry. Its WHERE clause repeats most of check_recycle_precondition, so the
// state that was checked is also the state being changed.
Result<void> terminalize_recycle_entry(sqlite::Connection& db, const PermanentDeleteActionRecord& a,
                                       const std::string& terminal_at) {
  // Parameters go by number, not by place in the text: ?7 appears first in the statement, yet the
  // reason is the last value in the list. The revision rises by one, which
  // recycle_entry_is_terminal relies on.
  auto updated = sqlite::execute(
      db,
      "UPDATE recycle_entries SET can_restore=0,cannot_restore_reason=?7,restore_status='permanently_deleted',"
      "terminal_lifecycle_action_id=?1,terminal_at=?2,updated_at=?2,revision=revision+1 WHERE id=?3 AND "
      "entity_type='review' AND entity_id=?4 AND created_by_lifecycle_action_id=?5 AND revision=?6 AND "
      "can_restore=1 AND restore_status='not_started' AND terminal_lifecycle_action_id IS NULL AND deleted_at IS NULL",
      {a.lifecycle_action_id, terminal_at, a.exact_recycle_entry_id, a.review_id, a.source_delete_action_id,
       a.expected_recycle_entry_revision, std::string(kRecycleTerminalReason)});
  if (!updated) return failed_with("review_permanent_delete_recycle_terminal_failed", updated.error());
  if (db.changes() != 1) return refused(kMetadataPlanConflict);
  return {};
}

// Has to come after the operation log is written, because
// insert_or_readback_operation_log_in_transaction accepts the action only while it is still at
// `planning_committed` without a terminal result. It also clears the last error, which the closing
// proof requires to be empty.
Result<void> complete_action(sqlite::Connection& db, const FinalizePermanentDeleteInput& in) {
  auto updated = sqlite::execute(
      db,
      "UPDATE review_lifecycle_actions SET revision=revision+1,current_stage='completed',terminal_result='completed',"
      "last_error_code=NULL,last_error_retryable=0,updated_at=?1,terminal_at=?1 WHERE lifecycle_action_id=?2 AND "
      "revision=?3 AND current_stage='planning_committed' AND terminal_result IS NULL AND impact_digest=?4",
      {in.terminal_at, in.lifecycle_action_id, in.expected_revision, in.impact_digest});
  if (!updated) return failed_with("review_permanent_delete_action_completion_failed", updated.error());
  if (db.changes() != 1) return refused("review_permanent_delete_action_completion_conflict");
  return {};
}

// Stage `planning_committed`: every effect of the plan, then the proof of all of them.
Result<PermanentDeleteFinalizationReadback> first_finalization(sqlite::Connection& db,
                                                               const PermanentDeleteActionRecord& a,
                                                               const std::vector<PersistedPermanentDeleteTarget>& stored,
                                                               const FinalizePermanentDeleteInput& in) {
  // The optionals are tested before they are dereferenced, so an action without a recorded
  // planning commit is refused here. What was committed must also equal what prepare planned, even
  // though record_planning_commit enforced the same rule when it stored the values.
  if (a.terminal_result || a.revision != in.expected_revision || !a.committed_planning_epoch ||
      *a.committed_planning_epoch != a.expected_planning_epoch || !a.committed_planning_revision ||
      *a.committed_planning_revision != a.planned_committed_planning_revision) {
    return refused(kFinalizationStageConflict);
  }
  // Entity-link and change-log targets drop out here. The pointers refer to `stored`, which the
  // caller keeps alive for the whole call.
  const SplitTargets targets = split(stored);
  // The targets come from stored rows, so their form is validated again before they steer a DELETE
  // or an UPDATE.
  for (const auto* t : targets.bindings) {
    if (auto invalid = validate_target(*t, PermanentDeleteTargetKind::Binding, a.review_id)) {
      return std::unexpected(*invalid);
    }
  }
  for (const auto* t : targets.file_refs) {
    if (auto invalid = validate_target(*t, PermanentDeleteTargetKind::FileRef, a.review_id)) {
      return std::unexpected(*invalid);
    }
  }
  // The inventory includes soft-deleted rows, so a binding or file reference that was added,
  // changed or removed since the plan was confirmed shows up as a difference, whether it is live
  // or not.
  auto inventory = read_inventory(db, a.review_id);
  if (!inventory) return std::unexpected(inventory.error());
  if (!rows_are_planned(inventory->bindings, targets.bindings, a.review_id, PermanentDeleteDisposition::Delete,
                        false) ||
      !rows_are_planned(inventory->file_refs, targets.file_refs, a.review_id,
                        PermanentDeleteDisposition::PermanentlyTerminalize, true)) {
    return refused(kMetadataPlanConflict);
  }
  // The last two read-only checks. Nothing has been written up to here, and from delete_bindings
  // on each refusal relies on the rollback.
  if (auto checked = check_recycle_precondition(db, a); !checked) return std::unexpected(checked.error());
  if (auto checked = check_binding_guard(db, targets); !checked) return std::unexpected(checked.error());
  // The order of the writes matters: bindings go first so that their files have no live users, the
  // log is written while the action is still at `planning_committed`, and the action is completed
  // last because the proof below accepts only a completed one.
  if (auto done = delete_bindings(db, a, targets); !done) return std::unexpected(done.error());
  if (auto done = terminalize_file_refs(db, a, targets, in.terminal_at); !done) return std::unexpected(done.error());
  auto log_id = insert_or_readback_operation_log_in_transaction(db, a.lifecycle_action_id, in.terminal_at);
  if (!log_id) return std::unexpected(log_id.error());
  if (auto done = terminalize_recycle_entry(db, a, in.terminal_at); !done) return std::unexpected(done.error());
  if (auto done = complete_action(db, in); !done) return std::unexpected(done.error());
  // `a` was read before the writes and still shows the old stage and no terminal time. The proof
  // compares the stored effects with `terminal_at`, so it needs the row as it is now.
  auto completed = read_action(db, a.lifecycle_action_id);
  if (!completed) return std::unexpected(completed.error());
  if (!*completed) return refused("review_permanent_delete_completed_action_missing");
  auto proven = readback_completed_finalization(db, **completed, stored, false);
  if (!proven) return proven;
  // The proof looks up the log row on its own. Its id must be the one the insert step returned,
  // otherwise the reply would name a different row.
  if (proven->operation_log_id != *log_id) return refused("review_permanent_delete_operation_log_identity_conflict");
  return proven;
}

// The columns of a planned file reference that the finalization made terminal.
struct TerminalFileRefRow {
  std::int64_t revision = 0;
  std::string owner_type;
  std::string owner_id;
  std::optional<std::string> manuscript_channel;
  std::string permanent_delete_status;
  std::optional<std::string> permanent_delete_lifecycle_action_id;
  std::string permanently_deleted_at;
};

// Whether one planned file reference carries exactly the finalization's terminal state.
Result<bool> file_ref_is_terminal(sqlite::Connection& db, const PermanentDeleteActionRecord& a,
                                  const PermanentDeleteTarget& target) {
  constexpr std::string_view kReadFailed = "file_ref_terminal_readback_failed";
  // The planned revision is needed as a number because the stored one is compared with it plus
  // one.
  auto planned = expected_target_revision(target.expected_revision);
  if (!planned) return std::unexpected(planned.error());
  auto stmt = db.prepare(
      "SELECT revision,owner_type,owner_id,manuscript_channel,permanent_delete_status,"
      "permanent_delete_lifecycle_action_id,permanently_deleted_at FROM file_refs WHERE id=?1");
  if (!stmt) return failed_with(kReadFailed, stmt.error());
  if (auto b = stmt->bind_text(1, target.target_id); !b) return failed_with(kReadFailed, b.error());
  auto row = stmt->step();
  if (!row) return failed_with(kReadFailed, row.error());
  // A missing row is an answer, not a read failure. The caller turns false into a conflict code,
  // while storage errors keep their own text.
  if (!*row) return false;
  TerminalFileRefRow f;
  TypedRowReader r(*stmt);
  r.integer(f.revision);
  r.text(f.owner_type);
  r.text(f.owner_id);
  r.optional_text(f.manuscript_channel);
  r.text(f.permanent_delete_status);
  r.optional_text(f.permanent_delete_lifecycle_action_id);
  r.text(f.permanently_deleted_at);
  if (r.error()) return failed_with(kReadFailed, *r.error());
  // A file planned at revision 4 must now stand at 5; 6 would mean that something changed it after
  // the finalization. Action id and time must both be this action's, so a file made terminal by
  // another action does not pass.
  return f.revision == *planned + 1 && f.owner_type == "review" && f.owner_id == a.review_id &&
         target.manuscript_channel && f.manuscript_channel == *target.manuscript_channel &&
         f.permanent_delete_status == "permanently_deleted" &&
         f.permanent_delete_lifecycle_action_id == a.lifecycle_action_id && a.terminal_at &&
         f.permanently_deleted_at == *a.terminal_at;
}

// Whether the recycle entry carries exactly the finalization's terminal state.
Result<bool> recycle_entry_is_terminal(sqlite::Connection& db, const PermanentDeleteActionRecord& a) {
  constexpr std::string_view kReadFailed = "recycle_terminal_readback_failed";
  auto stmt = db.prepare(
      "SELECT entity_type,entity_id,created_by_lifecycle_action_id,can_restore,restore_status,"
      "terminal_lifecycle_action_id,terminal_at,revision FROM recycle_entries WHERE id=?1");
  if (!stmt) return failed_with(kReadFailed, stmt.error());
  if (auto b = stmt->bind_text(1, a.exact_recycle_entry_id); !b) return failed_with(kReadFailed, b.error());
  auto row = stmt->step();
  if (!row) return failed_with(kReadFailed, row.error());
  if (!*row) return false;
  // The texts and numbers are read as optionals, so a NULL column ends as a mismatch in the
  // comparison below.
  std::optional<std::string> entity_type, entity_id, created_by, restore_status, terminal_by, terminal_at;
  std::optional<std::int64_t> can_restore, revision;
  TypedRowReader r(*stmt);
  r.optional_text(entity_type);
  r.optional_text(entity_id);
  r.optional_text(created_by);
  r.optional_integer(can_restore);
  r.optional_text(restore_status);
  r.optional_text(terminal_by);
  r.optional_text(terminal_at);
  r.optional_integer(revision);
  if (r.error()) return failed_with(kReadFailed, *r.error());
  // `can_restore == 0` is false for an empty optional, so NULL is not taken for "cannot be
  // restored". An entry planned at revision 2 must be at 3, the single step made by
  // terminalize_recycle_entry.
  return entity_type == "review" && entity_id == a.review_id && created_by == a.source_delete_action_id &&
         can_restore == 0 && restore_status == "permanently_deleted" && terminal_by == a.lifecycle_action_id &&
         a.terminal_at && terminal_at == *a.terminal_at && revision == a.expected_recycle_entry_revision + 1;
}

}  // namespace

// Moves an action from `prepared` to `planning_committed`. Database failures of the transaction
// and of the UPDATE are returned here as the bare database text, without a code in front.
Result<PermanentDeleteActionRecord> record_planning_commit(sqlite::Connection& db,
                                                           const RecordPermanentPlanningCommitInput& in,
                                                           const NowText& now) {
  // An immediate transaction takes SQLite's write lock before the read, so no other connection can
  // change the action between the checks and the UPDATE.
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(tx.error().message);
  auto action = read_action(db, in.lifecycle_action_id);
  if (!action) return std::unexpected(action.error());
  if (!*action) return refused(codes::kActionNotFound);
  // Refers into the local `action`, which lives until the function returns. It shows the state
  // before the UPDATE, so the reply for a fresh commit is read again further down.
  const PermanentDeleteActionRecord& a = **action;
  // Commits before it hands out the reply, so a caller never gets a record whose transaction
  // failed to commit.
  const auto commit_with = [&](PermanentDeleteActionRecord reply) -> Result<PermanentDeleteActionRecord> {
    if (auto c = tx->commit(); !c) return std::unexpected(c.error().message);
    return reply;
  };
  // The expected revision is deliberately left out of this comparison: the first run raised it, so
  // a repeat that still says 0 meets a row at 1. Epoch, revision text and digest identify the
  // commit instead.
  if (a.current_stage == as_str(LifecycleStage::PlanningCommitted)) {
    // A repeat after a lost reply: the stored row when it recorded this very commit.
    const bool same = a.committed_planning_epoch == in.committed_planning_epoch &&
                      a.committed_planning_revision == in.committed_planning_revision &&
                      a.impact_digest == in.impact_digest;
    if (!same) return refused(kPlanningCasConflict);
    return commit_with(a);
  }
  // An action that has moved past `planning_committed` is refused as well, even if its recorded
  // planning values are the same.
  if (a.current_stage != as_str(LifecycleStage::Prepared)) return refused(kPlanningCasConflict);
  // The commit may only confirm the epoch and the revision that prepare planned.
  if (a.revision != in.expected_revision || a.terminal_result || a.impact_digest != in.impact_digest ||
      a.expected_planning_epoch != in.committed_planning_epoch ||
      a.planned_committed_planning_revision != in.committed_planning_revision) {
    return refused(kPlanningCasConflict);
  }
  // The clock is read after the repeat has been handled, so repeating the call leaves `updated_at`
  // as it was.
  const std::string stamped = now();
  // Compare-and-set: the WHERE clause names the stage, revision and digest checked above, and the
  // revision goes up by one. The caller has to pass the raised revision to finalize.
  auto updated = sqlite::execute(
      db,
      "UPDATE review_lifecycle_actions SET revision=revision+1,current_stage='planning_committed',"
      "committed_planning_epoch=?1,committed_planning_revision=?2,updated_at=?3 WHERE lifecycle_action_id=?4 AND "
      "revision=?5 AND current_stage='prepared' AND terminal_result IS NULL AND impact_digest=?6",
      {in.committed_planning_epoch, in.committed_planning_revision, stamped, in.lifecycle_action_id,
       in.expected_revision, in.impact_digest});
  if (!updated) return std::unexpected(updated.error().message);
  if (db.changes() != 1) return refused(kPlanningCasConflict);
  // The reply is what the database now holds, not a copy patched in memory, so it carries the new
  // stage, revision and time.
  auto moved = read_action(db, in.lifecycle_action_id);
  if (!moved) return std::unexpected(moved.error());
  if (!*moved) return refused("permanent_action_readback_missing");
  return commit_with(std::move(**moved));
}

// Checks the request, then either proves an already completed action again or runs
// first_finalization. Both paths end in a commit, and the reply is returned only if that commit
// succeeds.
Result<PermanentDeleteFinalizationReadback> finalize(sqlite::Connection& db, const FinalizePermanentDeleteInput& in) {
  // Malformed input is turned away before a transaction is opened. `terminal_at` merely has to
  // contain something other than white space; its format is not checked here.
  if (!valid_action_id(in.lifecycle_action_id) || in.expected_revision < 0 ||
      unicode::trim_white_space_view(in.terminal_at).empty() || !is_hex_digest(in.impact_digest)) {
    return refused("review_permanent_delete_finalization_input_invalid");
  }
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return failed_with("review_permanent_delete_finalization_begin_failed", tx.error());
  // Every refusal from here on drops `tx`, which rolls the whole finalization back.
  auto action = read_action(db, in.lifecycle_action_id);
  if (!action) return std::unexpected(action.error());
  if (!*action) return refused(codes::kActionNotFound);
  const PermanentDeleteActionRecord& a = **action;
  // Comes before the stage is looked at, so a request with a different digest is refused for a
  // completed action too and cannot obtain its stored result.
  if (a.impact_digest.size() != 64 || a.impact_digest != in.impact_digest) {
    return refused("review_permanent_delete_impact_digest_conflict");
  }
  auto targets = read_targets(db, a.lifecycle_action_id);
  if (!targets) return std::unexpected(targets.error());

  // The request's expected revision and `terminal_at` play no part on this path. The proof uses
  // the time stored in the action, so a repeat that sends a new time still gets the original one
  // back.
  if (a.current_stage == as_str(LifecycleStage::Completed)) {
    // A repeat after a lost reply proves the stored effects again instead of redoing them.
    auto proven = readback_completed_finalization(db, a, *targets, true);
    if (!proven) return proven;
    // Nothing was written, but the commit ends the transaction. Its own code keeps a failure here
    // apart from a failed first finalization.
    if (auto c = tx->commit(); !c) return failed_with("review_permanent_delete_completed_readback_commit_failed", c.error());
    return proven;
  }
  // An action still at `prepared` ends here: the planning commit must be recorded before any
  // metadata is removed.
  if (a.current_stage != as_str(LifecycleStage::PlanningCommitted)) return refused(kFinalizationStageConflict);
  auto done = first_finalization(db, a, *targets, in);
  if (!done) return done;
  if (auto c = tx->commit(); !c) return failed_with("review_permanent_delete_finalization_commit_failed", c.error());
  return done;
}

// --- the operation-log evidence ---------------------------------------------------------------

std::string operation_log_target_text(std::string_view review_id) {
  // The text is part of the compared evidence. Changing a key, the title or the serialization
  // would make log rows already written fail readback_exact_operation_log, and with it a repeated
  // finalization.
  json::OrderedJson target = json::OrderedJson::object();
  target["entityId"] = std::string(review_id);
  target["entityType"] = "review";
  target["title"] = "[permanently deleted Review]";
  return json::dump_sorted(target);
}

// Built purely from values stored in the action, so a later call yields the same text again. The
// plan version is written as a JSON number, the other three members as strings.
std::string operation_log_confirmation_text(const PermanentDeleteActionRecord& a) {
  json::OrderedJson confirmation = json::OrderedJson::object();
  confirmation["confirmedAt"] = a.confirmed_at;
  confirmation["impactDigest"] = a.impact_digest;
  confirmation["impactPlanVersion"] = a.impact_plan_version;
  confirmation["lifecycleActionId"] = a.lifecycle_action_id;
  return json::dump_sorted(confirmation);
}

// Written with the log row but not read back for comparison, so unlike the target and confirmation
// texts it does not affect the proof.
std::string operation_log_refresh_keys_text() {
  return json::dump_sorted(json::OrderedJson::array(
      {"review.changed", "reviewContext.changed", "operationLog.changed", "recycleBin.changed"}));
}

// The values are positional and follow the field order of the struct. The fixed texts must stay
// equal to the literals in the INSERT below, otherwise a freshly written row fails its own
// readback. The 0 is `is_recoverable`, and the empty last value makes a soft-deleted log row a
// mismatch.
PermanentDeleteOperationLogEvidence expected_operation_log_evidence(const PermanentDeleteActionRecord& a) {
  return {a.operation_log_effect_id,
          "permanently_delete",
          "review",
          "success",
          operation_log_target_text(a.review_id),
          "Review metadata permanently deleted; physical files preserved.",
          a.impact_plan_json,
          operation_log_confirmation_text(a),
          a.exact_recycle_entry_id,
          0,
          a.lifecycle_action_id,
          "review_permanent_delete_operation_log",
          std::nullopt};
}

Result<std::optional<std::string>> readback_exact_operation_log(sqlite::Connection& db,
                                                                const PermanentDeleteActionRecord& a) {
  constexpr std::string_view kReadFailed = "review_permanent_delete_operation_log_readback_failed";
  // Looks the row up by action and effect type, not by its id. A row of this action under an
  // unexpected id is therefore found and reported as a conflict instead of being taken for
  // missing.
  auto stmt = db.prepare(
      "SELECT id,operation_type,module,status,target,summary,impact_summary,confirmation,recycle_entry_id,"
      "is_recoverable,lifecycle_action_id,effect_type,deleted_at FROM operation_logs WHERE lifecycle_action_id=?1 "
      "AND effect_type='review_permanent_delete_operation_log'");
  if (!stmt) return failed_with(kReadFailed, stmt.error());
  if (auto b = stmt->bind_text(1, a.lifecycle_action_id); !b) return failed_with(kReadFailed, b.error());
  auto row = stmt->step();
  if (!row) return failed_with(kReadFailed, row.error());
  // An empty optional means "not written yet", which the insert step treats as its cue to write
  // and the completed proof treats as a refusal.
  if (!*row) return std::optional<std::string>();
  PermanentDeleteOperationLogEvidence found;
  TypedRowReader r(*stmt);
  r.text(found.id);
  r.text(found.operation_type);
  r.text(found.module);
  r.text(found.status);
  r.text(found.target);
  r.text(found.summary);
  r.optional_text(found.impact_summary);
  r.optional_text(found.confirmation);
  r.optional_text(found.recycle_entry_id);
  r.integer(found.is_recoverable);
  r.optional_text(found.lifecycle_action_id);
  r.optional_text(found.effect_type);
  r.optional_text(found.deleted_at);
  if (r.error()) return failed_with(kReadFailed, *r.error());
  // Compares the whole row at once. A row that differs in a single column is refused and never
  // overwritten.
  if (found != expected_operation_log_evidence(a)) {
    return refused("review_permanent_delete_operation_log_identity_conflict");
  }
  return std::optional<std::string>(found.id);
}

Result<std::string> insert_or_readback_operation_log_in_transaction(sqlite::Connection& db,
                                                                    std::string_view lifecycle_action_id,
                                                                    std::string_view terminal_at) {
  // Reads the action again by its id, so the log row is built from the stored values and not from
  // anything the caller passes, apart from the time.
  auto action = read_action(db, lifecycle_action_id);
  if (!action) return std::unexpected(action.error());
  if (!*action) return refused(codes::kActionNotFound);
  const PermanentDeleteActionRecord& a = **action;
  if (a.current_stage != as_str(LifecycleStage::PlanningCommitted) || a.terminal_result) {
    return refused("review_permanent_delete_finalization_stage_invalid");
  }
  // Looking before inserting lets an exact row that already exists be reused, so the action does
  // not get a second one.
  auto existing = readback_exact_operation_log(db, a);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::move(**existing);
  const PermanentDeleteOperationLogEvidence expected = expected_operation_log_evidence(a);
  // ?7 fills both `created_at` and `updated_at`, and ?5 links the row to the recycle entry. The
  // confirmation can be dereferenced because expected_operation_log_evidence always sets it.
  auto inserted = sqlite::execute(
      db,
      "INSERT INTO operation_logs(id,operation_type,source,module,status,risk_level,target,summary,related_entities,"
      "impact_summary,confirmation,warnings,errors,skipped,is_recoverable,recycle_entry_id,actor_id,actor_label,"
      "refresh_keys,schema_version,created_at,updated_at,deleted_at,lifecycle_action_id,effect_type) "
      "VALUES(?1,'permanently_delete','user','review','success','high',?2,'Review metadata permanently deleted; "
      "physical files preserved.','[]',?3,?4,'[]','[]','[]',0,?5,'user','Morvik user',?6,1,?7,?7,NULL,?8,"
      "'review_permanent_delete_operation_log')",
      {expected.id, expected.target, a.impact_plan_json, *expected.confirmation, a.exact_recycle_entry_id,
       operation_log_refresh_keys_text(), std::string(terminal_at), a.lifecycle_action_id});
  if (!inserted) return failed_with("review_permanent_delete_operation_log_insert_failed", inserted.error());
  // The same comparison that recognises an existing row now checks the new one, so a value stored
  // differently from the expected evidence stops the finalization before the action is completed.
  auto written = readback_exact_operation_log(db, a);
  if (!written) return std::unexpected(written.error());
  if (!*written) return refused("review_permanent_delete_operation_log_readback_missing");
  return std::move(**written);
}

// Only reads, and serves both a fresh finalization and a repeated one; `prior_success` is passed
// through to the reply and changes none of the checks.
Result<PermanentDeleteFinalizationReadback> readback_completed_finalization(
    sqlite::Connection& db, const PermanentDeleteActionRecord& a,
    const std::vector<PersistedPermanentDeleteTarget>& stored, bool prior_success) {
  // The terminal time is required here because the file-reference and recycle checks compare their
  // stored times with it.
  if (a.current_stage != as_str(LifecycleStage::Completed) || a.terminal_result != "completed" || !a.terminal_at ||
      a.last_error_code || a.last_error_retryable) {
    return refused("review_permanent_delete_completed_action_invalid");
  }
  const SplitTargets targets = split(stored);
  // Counts by id alone, so a planned binding that still exists under another owner or as a
  // soft-deleted row is a conflict too.
  for (const auto* binding : targets.bindings) {
    auto left = sqlite::query_int(db, "SELECT COUNT(*) FROM manuscript_bindings WHERE id=?1", {binding->target_id});
    if (!left) return failed_with("binding_terminal_readback_failed", left.error());
    if (*left != 0) return refused("review_permanent_delete_binding_terminal_readback_conflict");
  }
  // The loop above covers the planned ids; this count catches a binding that the plan did not
  // know. Soft-deleted bindings are included.
  auto owned_bindings = sqlite::query_int(
      db, "SELECT COUNT(*) FROM manuscript_bindings WHERE owner_type='review' AND owner_id=?1", {a.review_id});
  if (!owned_bindings) return failed_with("binding_owner_readback_failed", owned_bindings.error());
  if (*owned_bindings != 0) return refused("review_permanent_delete_unplanned_binding_conflict");
  for (const auto* file_ref : targets.file_refs) {
    auto terminal = file_ref_is_terminal(db, a, *file_ref);
    if (!terminal) return std::unexpected(terminal.error());
    if (!*terminal) return refused("review_permanent_delete_file_ref_terminal_readback_conflict");
  }
  // File references remain as rows, so the right total is the planned number and not zero. With
  // three planned ones proven terminal above, a count of four means that the review owns one
  // outside the plan.
  auto owned_file_refs =
      sqlite::query_int(db, "SELECT COUNT(*) FROM file_refs WHERE owner_type='review' AND owner_id=?1", {a.review_id});
  if (!owned_file_refs) return failed_with("file_ref_owner_readback_failed", owned_file_refs.error());
  if (*owned_file_refs != static_cast<std::int64_t>(targets.file_refs.size())) {
    return refused("review_permanent_delete_unplanned_file_ref_conflict");
  }
  auto log_id = readback_exact_operation_log(db, a);
  if (!log_id) return std::unexpected(log_id.error());
  // At this stage an absent log row is an error, since the action became `completed` only after
  // the row had been written.
  if (!*log_id) return refused("review_permanent_delete_operation_log_readback_missing");
  auto recycle = recycle_entry_is_terminal(db, a);
  if (!recycle) return std::unexpected(recycle.error());
  if (!*recycle) return refused("review_permanent_delete_recycle_terminal_readback_conflict");
  // Positional as well: the deleted binding ids come before the terminal file reference ids. Both
  // are lists of strings, so swapping them would still compile.
  return PermanentDeleteFinalizationReadback{a,           ids_of(targets.bindings), ids_of(targets.file_refs),
                                             **log_id,    a.exact_recycle_entry_id, prior_success};
}

}  // namespace tarvend::review::permanent_delete
