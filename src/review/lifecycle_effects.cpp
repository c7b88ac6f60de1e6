// The middle stages of a soft delete or restore (the planning commit it made, its
// operation-log row, its recycle entry) and the recording of a failed step.
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "review/lifecycle_action.hpp"
#include "review/lifecycle_step.hpp"
#include "review/types.hpp"

namespace tarvend::review {

namespace {

// The same text is written out in the SELECT and the INSERT of `record_operation_log`, so the
// three must change together. With the action id it forms the unique key that allows one such log
// row per action.
constexpr std::string_view kLogEffectType = "review_lifecycle_operation_log";
// The page refreshes these views after a lifecycle step; the log row and the new
// recycle entry carry the same list.
constexpr std::string_view kRefreshKeys =
    R"(["review.changed","reviewContext.changed","operationLog.changed","recycleBin.changed"])";

bool is_permanent_delete(const ActionRecord& a) {
  return a.operation_type == as_str(LifecycleOperationType::PermanentDelete);
}

// A stage without a rank becomes -1. The `> 1` and `> 2` tests below then treat the step as not
// yet done, whereas the `!= 0` test in `record_planning_commit` sends it down the replay branch.
int rank_of(const ActionRecord& a) { return stage_rank(a.current_stage).value_or(-1); }

// Absent text is stored as SQL NULL; a present but empty string stays an empty string.
sqlite::Value nullable(const std::optional<std::string>& text) {
  return text ? sqlite::Value(*text) : sqlite::Value(sqlite::Null{});
}

// The action the effect belongs to, at exactly the revision and stage the caller
// last read and still pending.
LifecycleResult<ActionRecord> exact_action_for_effect(sqlite::Connection& db, std::string_view id,
                                                      std::int64_t expected_revision, std::string_view expected_stage) {
  auto action = step::require_action(db, id);
  if (!action) return action;
  // All three must hold: the revision catches a change that left the stage alone, such as a
  // recorded retryable failure, and a terminal result closes the action whatever its stage.
  if (action->current_stage != expected_stage || action->revision != expected_revision || action->terminal_result) {
    return std::unexpected(refusal(codes::kStageConflict, "effect stage CAS expectation failed"));
  }
  return action;
}

// {"entityId":REVIEW,"entityType":"review","title":TITLE}, compact, non-ASCII kept.
std::string log_target(const ActionRecord& a, const std::string& title) {
  // `record_operation_log` compares this text byte for byte with the stored one on a replay. A
  // change in the keys, their order or the spacing would make rows already written look like a
  // different effect.
  json::OrderedJson target = json::OrderedJson::object();
  target["entityId"] = a.review_id;
  target["entityType"] = "review";
  target["title"] = title;
  return json::dump(target);
}

}  // namespace

// Records on the action which epoch and revision the planning commit got; the action row is all
// that is written here. The replay test comes first, then the comparison with the values fixed
// when the action was prepared, then the stage move.
LifecycleResult<ActionRecord> record_planning_commit(sqlite::Connection& db, const RecordPlanningCommitInput& in,
                                                     const NowText& now) {
  return step::in_transaction(db, "Planning stage begin failed", [&]() -> LifecycleResult<ActionRecord> {
    auto action = step::require_action(db, in.lifecycle_action_id);
    if (!action) return action;
    if (is_permanent_delete(*action)) {
      return std::unexpected(refusal(codes::kDedicatedAuthority,
                                     "permanent delete Planning CAS uses the dedicated v51 foundation"));
    }
    // Tested before the caller's expectations, because a repeated call still names the stage from
    // before its first success and would fail the comparison further down. An action with no
    // committed values equals no input, as an empty optional differs from every string.
    if (rank_of(*action) != 0) {
      // Already past the planning commit: a replay of the same commit answers with
      // the stored action, any other commit is refused.
      if (action->committed_planning_epoch == in.committed_planning_epoch &&
          action->committed_planning_revision == in.committed_planning_revision) {
        return action;
      }
      return std::unexpected(
          refusal(codes::kIdentityConflict, "Planning correlation readback does not match action"));
    }
    const std::string_view prepared = as_str(LifecycleStage::Prepared);
    // The caller must have read this very row, and the commit must be the planned one: with a
    // planned revision of "42", a commit at "43" is refused. These are text comparisons, so "042"
    // does not match "42" either.
    if (action->revision != in.expected_revision || action->current_stage != in.expected_stage ||
        in.expected_stage != prepared || action->terminal_result ||
        in.committed_planning_epoch != action->expected_planning_epoch ||
        in.committed_planning_revision != action->planned_committed_planning_revision) {
      return std::unexpected(refusal(codes::kStageConflict, "Planning stage CAS expectation failed"));
    }
    // Epoch and revision travel with the stage move, so they are stored together with it. The
    // table's CHECK rejects a row that has one of them without the other.
    return step::move_stage(db, in.lifecycle_action_id, in.expected_revision, in.expected_stage,
                            {as_str(LifecycleStage::PlanningCommitted), "Planning stage update failed",
                             "Planning stage CAS lost", "Planning stage readback missing",
                             &in.committed_planning_epoch, &in.committed_planning_revision},
                            now);
  });
}

// Looks for the log row of this action, compares it if found or inserts it if not, then moves the
// stage. Row and stage change in one transaction; the id of the row comes from the action, not
// from the caller.
LifecycleResult<ActionRecord> record_operation_log(sqlite::Connection& db, const OperationLogEffectInput& in,
                                                   const NowText& now) {
  return step::in_transaction(db, "operation log begin failed", [&]() -> LifecycleResult<ActionRecord> {
    auto action = step::require_action(db, in.lifecycle_action_id);
    if (!action) return action;
    if (is_permanent_delete(*action)) {
      return std::unexpected(refusal(codes::kDedicatedAuthority,
                                     "permanent delete effects require the future atomic finalizer"));
    }
    const bool soft_delete = action->operation_type == as_str(LifecycleOperationType::SoftDelete);
    // Both branches need these two values: they are compared with a stored row or written into a
    // new one, so a replay is measured against exactly what an insert would have stored.
    const std::string target = log_target(*action, in.target_title);
    const std::string log_type = soft_delete ? "delete" : "restore";

    const auto failed = [](const sqlite::Error& e) {
      return std::unexpected(storage_failure("operation log readback failed", e));
    };
    // Searched by action rather than by row id, so a row stored for this action under another id
    // is found and refused as a mismatch. The unique index on action and effect type means one row
    // at most.
    auto stmt = db.prepare(
        "SELECT id,operation_type,module,target,summary,effect_type FROM operation_logs "
        "WHERE lifecycle_action_id=?1 AND effect_type='review_lifecycle_operation_log'");
    if (!stmt) return failed(stmt.error());
    if (auto b = stmt->bind_text(1, in.lifecycle_action_id); !b) return failed(b.error());
    auto row = stmt->step();
    if (!row) return failed(row.error());
    if (*row) {
      // The summary and the target are the log's identity; impact, confirmation,
      // feedback and times may differ on a replay.
      const bool same = stmt->column_text(0) == action->operation_log_effect_id &&
                        stmt->column_text(1) == log_type && stmt->column_text(2) == "review" &&
                        stmt->column_text(3) == target && stmt->column_text(4) == in.summary &&
                        stmt->column_text(5) == kLogEffectType;
      if (!same) return std::unexpected(refusal(codes::kIdentityConflict, "operation log effect mismatch"));
      // The row matches and the stage has moved on, so this is a complete replay. If the stage has
      // not moved on, control falls through to the stage move below without a second insert.
      if (rank_of(*action) > 1) return action;
    } else {
      // Keeps the order of stages: no log row is written before the planning commit has been
      // recorded.
      if (action->current_stage != as_str(LifecycleStage::PlanningCommitted)) {
        return std::unexpected(refusal(codes::kStageConflict, "log requires Planning stage"));
      }
      // `?11` fills both time columns with the caller's `created_at`, not with `now`. `?8` is 1
      // for a soft delete and 0 for a restore. The recycle entry id is known from the action
      // already, although a soft delete creates that entry only in the next step.
      auto inserted = step::write(
          db, "operation log insert failed",
          "INSERT INTO operation_logs (id,operation_type,source,module,status,risk_level,target,summary,"
          "related_entities,impact_summary,confirmation,feedback,warnings,errors,skipped,is_recoverable,"
          "recycle_entry_id,actor_id,actor_label,refresh_keys,schema_version,created_at,updated_at,deleted_at,"
          "lifecycle_action_id,effect_type) VALUES (?1,?2,'user','review','success','high',?3,?4,'[]',?5,?6,?7,"
          "'[]','[]','[]',?8,?9,'user','Morvik user',?10,1,?11,?11,NULL,?12,'review_lifecycle_operation_log')",
          {action->operation_log_effect_id, log_type, target, in.summary, nullable(in.impact_summary_json),
           nullable(in.confirmation_json), nullable(in.feedback_json), std::int64_t{soft_delete ? 1 : 0},
           action->exact_recycle_entry_id, std::string(kRefreshKeys), in.created_at, in.lifecycle_action_id});
      if (!inserted) return std::unexpected(inserted.error());
    }
    // The branches above looked at the stored action, not at what the caller expected. This check
    // adds the caller's revision and stage, and it comes after the replay return because a
    // repeated call carries outdated ones.
    auto exact = exact_action_for_effect(db, in.lifecycle_action_id, in.expected_revision, in.expected_stage);
    if (!exact) return exact;
    // Needed for the branch that found an existing row, which has not tested the stage: a caller
    // naming "prepared" for an action still in that stage would pass the check above and skip the
    // planning commit.
    if (exact->current_stage != as_str(LifecycleStage::PlanningCommitted)) {
      return std::unexpected(refusal(codes::kStageConflict, "invalid log source stage"));
    }
    return step::move_stage(db, in.lifecycle_action_id, in.expected_revision, in.expected_stage,
                            {as_str(LifecycleStage::OperationLogRecorded), "operation log stage update failed",
                             "operation log stage CAS lost", "operation log stage readback missing"},
                            now);
  });
}

// Follows the same path as the log step: find the effect by action, compare or insert, check the
// caller's expectation, move the stage. The entry's id, review and log reference are taken from
// the action, so the caller supplies only descriptive text and the deletion time.
LifecycleResult<ActionRecord> record_recycle_create(sqlite::Connection& db, const RecycleCreateEffectInput& in,
                                                    const NowText& now) {
  return step::in_transaction(db, "recycle create begin failed", [&]() -> LifecycleResult<ActionRecord> {
    auto action = step::require_action(db, in.lifecycle_action_id);
    if (!action) return action;
    if (action->operation_type != as_str(LifecycleOperationType::SoftDelete)) {
      return std::unexpected(refusal(codes::kIdentityConflict, "recycle create requires delete action"));
    }
    const auto failed = [](const sqlite::Error& e) {
      return std::unexpected(storage_failure("recycle create readback failed", e));
    };
    auto stmt = db.prepare(
        "SELECT id,entity_type,entity_id,entity_deleted_at,can_restore,restore_status,created_by_lifecycle_action_id "
        "FROM recycle_entries WHERE created_by_lifecycle_action_id=?1");
    if (!stmt) return failed(stmt.error());
    if (auto b = stmt->bind_text(1, in.lifecycle_action_id); !b) return failed(b.error());
    auto row = stmt->step();
    if (!row) return failed(row.error());
    if (*row) {
      // The entry must also be untouched: still restorable and "not_started". Once a restore has
      // ended it, repeating the create is refused as a mismatch instead of being answered as a
      // replay. Title, summary and impact are not compared, so they may differ.
      const bool same = stmt->column_text(0) == action->exact_recycle_entry_id && stmt->column_text(1) == "review" &&
                        stmt->column_text(2) == action->review_id && stmt->column_text(3) == in.deleted_at &&
                        !stmt->column_is_null(4) && stmt->column_int(4) == 1 &&
                        stmt->column_text(5) == "not_started" && stmt->column_text(6) == in.lifecycle_action_id;
      if (!same) return std::unexpected(refusal(codes::kIdentityConflict, "recycle create effect mismatch"));
      // As in the log step, a matching entry with the stage not yet moved goes on to the stage
      // move without an insert.
      if (rank_of(*action) > 2) return action;
    } else {
      // The new entry refers to the log row through `operation_log_id`, so that row has to be
      // recorded first.
      if (action->current_stage != as_str(LifecycleStage::OperationLogRecorded)) {
        return std::unexpected(refusal(codes::kStageConflict, "recycle create requires log stage"));
      }
      // `?5` is the caller's deletion time and fills `entity_deleted_at` and both row times. The
      // entry's own `deleted_at` stays NULL, since it concerns the entry and not the review; a
      // restore refuses an entry where it is set. The revision starts at 0, the value the first
      // restore must expect.
      auto inserted = step::write(
          db, "recycle create insert failed",
          "INSERT INTO recycle_entries (id,entity_type,entity_id,title,summary,module,entity_deleted_at,deleted_by,"
          "operation_log_id,can_restore,cannot_restore_reason,known_impact_summary,restore_status,refresh_keys,"
          "schema_version,created_at,updated_at,deleted_at,created_by_lifecycle_action_id,"
          "terminal_lifecycle_action_id,revision) VALUES (?1,'review',?2,?3,?4,'review',?5,'user',?6,1,NULL,?7,"
          "'not_started',?8,1,?5,?5,NULL,?9,NULL,0)",
          {action->exact_recycle_entry_id, action->review_id, in.title, nullable(in.summary), in.deleted_at,
           action->operation_log_effect_id, nullable(in.known_impact_summary_json), std::string(kRefreshKeys),
           in.lifecycle_action_id});
      if (!inserted) return std::unexpected(inserted.error());
    }
    auto exact = exact_action_for_effect(db, in.lifecycle_action_id, in.expected_revision, in.expected_stage);
    if (!exact) return exact;
    // Covers the found-entry branch, where the stage was not tested: without it a caller naming an
    // earlier stage could move the action past the log step.
    if (exact->current_stage != as_str(LifecycleStage::OperationLogRecorded)) {
      return std::unexpected(refusal(codes::kStageConflict, "invalid recycle source stage"));
    }
    return step::move_stage(db, in.lifecycle_action_id, in.expected_revision, in.expected_stage,
                            {as_str(LifecycleStage::RecycleEffectRecorded), "recycle stage update failed",
                             "recycle stage CAS lost", "recycle stage readback missing"},
                            now);
  });
}

// Ends an existing recycle entry instead of creating one, so two rows are guarded, each by its own
// revision: the entry and the action. Everything is compared in memory first to choose the refusal
// code, then the entry is updated under the same conditions, and the action moves last.
LifecycleResult<ActionRecord> record_recycle_restore(sqlite::Connection& db, const RecycleRestoreEffectInput& in,
                                                     const NowText& now) {
  return step::in_transaction(db, "recycle restore begin failed", [&]() -> LifecycleResult<ActionRecord> {
    auto action = step::require_action(db, in.lifecycle_action_id);
    if (!action) return action;
    // This precedes the replay test, so a repeated call must name the same entry and source action
    // too. An action without a source action never matches, because an empty optional equals no
    // string.
    if (action->operation_type != as_str(LifecycleOperationType::Restore) ||
        action->exact_recycle_entry_id != in.exact_recycle_entry_id ||
        action->source_delete_action_id != in.source_delete_action_id) {
      return std::unexpected(refusal(codes::kRecycleEntryConflict, "restore action entry identity mismatch"));
    }
    const auto failed = [](const sqlite::Error& e) {
      return std::unexpected(storage_failure("restore entry readback failed", e));
    };
    // Looked up by the entry's id, because the entry belongs to the earlier delete action and not
    // to this restore.
    auto stmt = db.prepare(
        "SELECT entity_type,entity_id,created_by_lifecycle_action_id,can_restore,restore_status,"
        "terminal_lifecycle_action_id,revision,deleted_at FROM recycle_entries WHERE id=?1");
    if (!stmt) return failed(stmt.error());
    if (auto b = stmt->bind_text(1, in.exact_recycle_entry_id); !b) return failed(b.error());
    auto row = stmt->step();
    if (!row) return failed(row.error());
    if (!*row) return std::unexpected(refusal(codes::kRecycleEntryConflict, "exact restore entry missing"));
    const std::string entity_type = stmt->column_text(0);
    const std::string entity_id = stmt->column_text(1);
    const auto created_by = stmt->column_optional_text(2);
    // NULL reads as -1: neither of the two values the checks below accept.
    const std::int64_t can_restore = stmt->column_is_null(3) ? -1 : stmt->column_int(3);
    const std::string restore_status = stmt->column_text(4);
    const auto terminal_by = stmt->column_optional_text(5);
    const std::int64_t entry_revision = stmt->column_int(6);
    const bool entry_deleted = !stmt->column_is_null(7);
    // Ties the entry to this restore: the right review, created by the delete action being undone,
    // and the entry itself not deleted. The replay and the first run both depend on it.
    const bool entry_of_review = entity_type == "review" && entity_id == action->review_id &&
                                 created_by == in.source_delete_action_id && !entry_deleted;

    // The caller repeats its original entry revision, while the stored one has risen by one. An
    // entry created at 0 and restored with an expectation of 0 now stands at 1, and 0 + 1 = 1
    // makes the repeat a replay. An entry changed since then no longer matches.
    if (rank_of(*action) > 2) {
      // A replay: the entry must show this action's own terminal write.
      if (entry_of_review && restore_status == "restored" && can_restore == 0 &&
          terminal_by == in.lifecycle_action_id && entry_revision == in.expected_entry_revision + 1) {
        return action;
      }
      return std::unexpected(refusal(codes::kAlreadyTerminalByOther, "entry is terminalized by another action"));
    }
    // Must come before the combined test below: an entry without a creating action also fails
    // `entry_of_review` and would get the general conflict code instead of its own.
    if (!created_by) return std::unexpected(refusal(codes::kRecycleEntryLegacyUnbound, "legacy entry is unbound"));
    const std::string_view log_recorded = as_str(LifecycleStage::OperationLogRecorded);
    if (action->revision != in.expected_action_revision || action->current_stage != in.expected_action_stage ||
        in.expected_action_stage != log_recorded || action->terminal_result || !entry_of_review ||
        restore_status != "not_started" || can_restore != 1 || terminal_by || entry_revision != in.expected_entry_revision) {
      return std::unexpected(
          refusal(codes::kRecycleEntryConflict, "restore entry expected-revision contract failed"));
    }
    // The WHERE clause repeats the entry conditions, so the write itself decides: if one no longer
    // holds, no row changes. The entry's summary is replaced, its revision rises by one, and this
    // action's id is stored, which is what a later replay looks for.
    auto changed = step::write(
        db, "restore entry terminal CAS failed",
        "UPDATE recycle_entries SET can_restore=0,cannot_restore_reason='Review has already been restored.',"
        "restore_status='restored',summary='Review metadata restored from recycle bin.',"
        "terminal_lifecycle_action_id=?1,revision=revision+1,updated_at=?2 WHERE id=?3 AND revision=?4 AND "
        "created_by_lifecycle_action_id=?5 AND terminal_lifecycle_action_id IS NULL AND can_restore=1 AND "
        "restore_status='not_started' AND deleted_at IS NULL",
        {in.lifecycle_action_id, in.restored_at, in.exact_recycle_entry_id, in.expected_entry_revision,
         in.source_delete_action_id});
    if (!changed) return std::unexpected(changed.error());
    // A statement that ran but changed no row is a refusal that is not retryable, whereas the line
    // above passes on a failure of the write itself.
    if (*changed != 1) return std::unexpected(refusal(codes::kRecycleEntryConflict, "restore entry terminal CAS lost"));
    // Comes after the entry update, so the stage does not claim a restored entry before that row
    // has been written.
    return step::move_stage(db, in.lifecycle_action_id, in.expected_action_revision, in.expected_action_stage,
                            {as_str(LifecycleStage::RecycleEffectRecorded), "restore action stage CAS failed",
                             "restore action stage CAS lost", "restore action readback missing"},
                            now);
  });
}

// --- failure recording ----------------------------------------------------------------------

namespace {

// The terminal results a caller may end an action with ("completed" belongs to the
// completion, "impact_plan_conflict" to nothing yet).
bool accepted_terminal_result(std::string_view text) {
  // Text that names no known result fails to parse and is refused like the two excluded ones.
  const auto result = parse<LifecycleTerminalResult>(text);
  return result && *result != LifecycleTerminalResult::Completed && *result != LifecycleTerminalResult::ImpactPlanConflict;
}

}  // namespace

// Stores an error on the action without touching its stage. A retryable failure leaves the action
// pending, so the step can be tried again from the same stage; any other failure sets a terminal
// result and closes it.
LifecycleResult<ActionRecord> record_action_failure(sqlite::Connection& db, const RecordActionFailureInput& in,
                                                    const NowText& now) {
  // The two kinds of failure exclude each other: a retryable one must carry no terminal result,
  // any other must carry an accepted one. "planning_conflict" passes with `retryable` false and
  // fails with true; "completed" fails with either. This is decided before the transaction, so bad
  // input takes no write lock.
  const bool outcome_valid = !in.error_code.empty() &&
                             (in.retryable ? !in.terminal_result
                                           : in.terminal_result && accepted_terminal_result(*in.terminal_result));
  if (!outcome_valid) return std::unexpected(refusal(codes::kInputInvalid, "failure outcome is invalid"));

  return step::in_transaction(db, "failure begin failed", [&]() -> LifecycleResult<ActionRecord> {
    auto action = step::require_action(db, in.lifecycle_action_id);
    if (!action) return action;
    // Has to precede the revision test: recording the failure raised the revision, so a repeated
    // call arrives with the old one and would be refused as a stage conflict.
    if (action->terminal_result) {
      // Only the same terminal failure, repeated, is answered with the stored action.
      if (in.terminal_result && in.terminal_result == action->terminal_result &&
          action->last_error_code == in.error_code) {
        return action;
      }
      return std::unexpected(refusal(codes::kTerminalConflict, "action is already terminal"));
    }
    // A repeated retryable failure ends here, as the first call already raised the revision. The
    // caller must read the action again before recording another.
    if (action->revision != in.expected_revision || action->current_stage != in.expected_stage) {
      return std::unexpected(refusal(codes::kStageConflict, "failure stage CAS expectation failed"));
    }
    // Taken once, so `updated_at` and `terminal_at` are identical on an action that ends here.
    const std::string stamped = now();
    const sqlite::Value terminal = in.terminal_result ? sqlite::Value(*in.terminal_result) : sqlite::Value(sqlite::Null{});
    const sqlite::Value terminal_at = in.terminal_result ? sqlite::Value(stamped) : sqlite::Value(sqlite::Null{});
    // With revision 3 and a retryable error the row goes to revision 4 and keeps a NULL result, so
    // it still blocks a second action for the same review. A terminal result takes the row out of
    // the pending index and lifts that block. An earlier error code is overwritten.
    auto changed = step::write(
        db, "failure stage update failed",
        "UPDATE review_lifecycle_actions SET revision=revision+1,last_error_code=?1,last_error_retryable=?2,"
        "terminal_result=?3,updated_at=?4,terminal_at=?5 WHERE lifecycle_action_id=?6 AND revision=?7 AND "
        "current_stage=?8 AND terminal_result IS NULL",
        {in.error_code, std::int64_t{in.retryable ? 1 : 0}, terminal, stamped, terminal_at, in.lifecycle_action_id,
         in.expected_revision, in.expected_stage});
    if (!changed) return std::unexpected(changed.error());
    if (*changed != 1) return std::unexpected(refusal(codes::kStageConflict, "failure stage CAS lost"));
    auto recorded = readback_in_connection(db, in.lifecycle_action_id);
    if (!recorded) return std::unexpected(recorded.error());
    // The update has just changed this row in the same transaction, so its absence is reported as
    // a storage failure and not as an unknown action.
    if (!*recorded) return std::unexpected(storage_failure("failure readback missing"));
    // The first dereference opens the result, the second the optional inside it; both were checked
    // above.
    return std::move(**recorded);
  });
}

}  // namespace tarvend::review
