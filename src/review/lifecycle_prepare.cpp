// Opening, closing and finding lifecycle actions: prepare, complete and the three
// reads; the shared step frame; the command operations that open their connection.
#include <utility>

#include "review/lifecycle_action.hpp"
#include "review/lifecycle_step.hpp"
#include "review/types.hpp"
#include "store/db.hpp"

namespace tarvend::review {

namespace step {

// Folds the three outcomes of the readback into two: a storage error passes through, and an empty
// result becomes a kActionNotFound refusal. A caller that gets a value can therefore use the
// record without testing for absence again.
LifecycleResult<ActionRecord> require_action(sqlite::Connection& db, std::string_view lifecycle_action_id) {
  auto action = readback_in_connection(db, lifecycle_action_id);
  if (!action) return std::unexpected(action.error());
  if (!*action) return std::unexpected(refusal(codes::kActionNotFound, "action not found"));
  return std::move(**action);
}

// Returns the number of rows the statement changed, which callers compare with 1 to learn whether
// a guarded update found its row. The count belongs to the latest write on this connection, so it
// has to be read before anything else is executed. A count of zero is a success here; only the
// caller can call it a conflict.
LifecycleResult<std::int64_t> write(sqlite::Connection& db, std::string_view prefix, std::string_view sql,
                                    const std::vector<sqlite::Value>& params) {
  if (auto r = sqlite::execute(db, sql, params); !r) return std::unexpected(storage_failure(prefix, r.error()));
  return db.changes();
}

// Advances an action by compare-and-set: the row changes only if id, revision and stage are as the
// caller last saw them and the action is still open. With revision 3 stored, a caller expecting 3
// leaves it at 4; a second caller still expecting 3 matches no row and is refused. A successful
// move also clears the last recorded error. No transaction is opened here, so the update and the
// readback are one unit only if the caller holds one.
LifecycleResult<ActionRecord> move_stage(sqlite::Connection& db, std::string_view lifecycle_action_id,
                                         std::int64_t expected_revision, std::string_view expected_stage,
                                         const StageMove& move, const NowText& now) {
  // The epoch pointer alone decides whether both planning columns are written. The revision
  // pointer is dereferenced on the same condition, so a StageMove must set both or leave the epoch
  // null.
  const bool planning = move.committed_planning_epoch != nullptr;
  const std::string sql = std::string(
                              "UPDATE review_lifecycle_actions SET revision=revision+1,current_stage=?1,"
                              "last_error_code=NULL,last_error_retryable=0,updated_at=?2") +
                          (planning ? ",committed_planning_epoch=?6,committed_planning_revision=?7" : "") +
                          " WHERE lifecycle_action_id=?3 AND revision=?4 AND current_stage=?5 AND terminal_result IS NULL";
  // The order here is the numbering ?1 to ?5 in the SQL above; moving an element would bind it to
  // another column or condition.
  std::vector<sqlite::Value> params{std::string(move.to_stage), now(), std::string(lifecycle_action_id),
                                    expected_revision, std::string(expected_stage)};
  // The planning values come last, as ?6 and ?7, so that the first five numbers mean the same in
  // both forms of the statement. They are appended only when the SQL names them.
  if (planning) {
    params.emplace_back(*move.committed_planning_epoch);
    params.emplace_back(*move.committed_planning_revision);
  }
  auto changed = write(db, move.update_prefix, sql, params);
  if (!changed) return std::unexpected(changed.error());
  // Zero rows does not tell which condition failed: an unknown id, a newer revision, another stage
  // and a finished action all end in the same conflict, with the text chosen by the caller.
  if (*changed != 1) return std::unexpected(refusal(codes::kStageConflict, std::string(move.lost_message)));
  auto action = readback_in_connection(db, lifecycle_action_id);
  if (!action) return std::unexpected(action.error());
  if (!*action) return std::unexpected(storage_failure(std::string(move.missing_message)));
  return std::move(**action);
}

}  // namespace step

namespace {

constexpr std::string_view kIdentitiesRequired = "action, Review, and Project identities are required";
constexpr std::string_view kInvariantsInvalid =
    "lifecycle operation invariants or deterministic effect identities are invalid";

// The plan's own rules, checked before the database is touched.
bool plan_is_consistent(const PrepareActionInput& in) {
  // Effect ids are derived from the action id, so a retry with the same action id must present the
  // same effect ids. The caller sends them in full and they are compared here, not filled in.
  const std::string base = effect_base(in.lifecycle_action_id);
  if (in.planning_effect_id != base + ":planning" || in.operation_log_effect_id != base + ":operation-log") {
    return false;
  }
  const auto type = parse<LifecycleOperationType>(in.operation_type);
  if (type == LifecycleOperationType::SoftDelete) {
    // A soft delete goes from active without a deletion time to a target that has one, and names
    // no source action. Its recycle entry does not exist yet, so the entry id too must be the one
    // derived from this action.
    if (in.expected_review_source_state != "active" || in.expected_review_deleted_at ||
        !in.target_review_deleted_at || in.source_delete_action_id ||
        in.exact_recycle_entry_id != base + ":recycle-entry" || in.recycle_effect_id != base + ":recycle-create") {
      return false;
    }
  } else if (type == LifecycleOperationType::Restore) {
    // The reverse of a soft delete: the review must be deleted, the target has no deletion time,
    // and the delete being undone must be named. The entry id comes from that earlier delete, so
    // it is not compared with this action's base; check_restore_entry tests it against the
    // database. For base B and entry E the recycle effect id must be B:recycle-terminal:E.
    if (in.expected_review_source_state != "deleted" || !in.expected_review_deleted_at ||
        in.target_review_deleted_at || !in.source_delete_action_id || in.source_delete_action_id->empty() ||
        in.recycle_effect_id != base + ":recycle-terminal:" + in.exact_recycle_entry_id) {
      return false;
    }
  } else {
    // Any other operation type is refused, so prepare_action opens only soft deletes and restores.
    return false;
  }
  // Planning revisions travel as text and are compared as 128-bit unsigned numbers, so the step of
  // one is checked by arithmetic and not by comparing strings.
  const auto expected = parse_planning_revision(in.expected_planning_revision);
  const auto planned = parse_planning_revision(in.planned_committed_planning_revision);
  if (!expected || !planned) return false;
  // At the largest 128-bit value the unsigned addition below would wrap to 0, and a planned
  // revision of 0 would then pass as the successor.
  if (*expected == ~static_cast<unsigned __int128>(0)) return false;  // one more would overflow
  // The plan must advance planning by exactly one: expected 41 goes only with planned 42, and both
  // 41 and 43 are refused.
  return *planned == *expected + 1;
}

// Whether the stored action is the one this plan describes, value for value.
bool same_plan(const ActionRecord& a, const PrepareActionInput& in) {
  // Only the fields fixed at prepare time are compared. Revision, stage, error state and
  // timestamps are left out because they change as the action advances, and a repeated prepare
  // must still match then. An optional that is absent equals only another absent one, not an empty
  // string. A new plan field belongs in this list, or a differing repeat would pass as the same
  // plan.
  return a.lifecycle_action_id == in.lifecycle_action_id && a.operation_type == in.operation_type &&
         a.review_id == in.review_id && a.project_id == in.project_id &&
         a.expected_review_source_state == in.expected_review_source_state &&
         a.expected_review_updated_at == in.expected_review_updated_at &&
         a.expected_review_deleted_at == in.expected_review_deleted_at &&
         a.target_review_updated_at == in.target_review_updated_at &&
         a.target_review_deleted_at == in.target_review_deleted_at &&
         a.expected_planning_epoch == in.expected_planning_epoch &&
         a.expected_planning_revision == in.expected_planning_revision &&
         a.planned_committed_planning_revision == in.planned_committed_planning_revision &&
         a.planning_effect_id == in.planning_effect_id && a.source_delete_action_id == in.source_delete_action_id &&
         a.exact_recycle_entry_id == in.exact_recycle_entry_id &&
         a.operation_log_effect_id == in.operation_log_effect_id && a.recycle_effect_id == in.recycle_effect_id;
}

// Stores an absent value as NULL and not as empty text, a difference that same_plan's comparison
// of optionals depends on.
sqlite::Value optional_value(const std::optional<std::string>& text) {
  return text ? sqlite::Value(*text) : sqlite::Value(sqlite::Null{});
}

// A restore may only name a restorable entry that the named soft delete created.
LifecycleResult<void> check_restore_entry(sqlite::Connection& db, const PrepareActionInput& in) {
  const auto failed = [](const sqlite::Error& e) {
    return std::unexpected(storage_failure("restore entry readback failed", e));
  };
  auto stmt = db.prepare(
      "SELECT entity_type,entity_id,created_by_lifecycle_action_id,can_restore,restore_status,"
      "terminal_lifecycle_action_id,deleted_at FROM recycle_entries WHERE id=?1");
  if (!stmt) return failed(stmt.error());
  if (auto b = stmt->bind_text(1, in.exact_recycle_entry_id); !b) return failed(b.error());
  auto row = stmt->step();
  if (!row) return failed(row.error());
  // A missing entry and one that does not match share the kRecycleEntryConflict code; only the
  // message tells them apart.
  if (!*row) return std::unexpected(refusal(codes::kRecycleEntryConflict, "exact recycle entry does not exist"));
  // Tested before the general match so that an entry with no creating action gets its own refusal
  // code. Left to the comparison below, it would be reported as an ordinary mismatch.
  const auto created_by = stmt->column_optional_text(2);
  if (!created_by) {
    return std::unexpected(refusal(codes::kRecycleEntryLegacyUnbound,
                                   "legacy Review recycle entry is not bound to a lifecycle action"));
  }
  // The entry must belong to this review, come from the named delete, and be untouched: flagged
  // restorable, restore not started, no terminal action and no deletion time. The column numbers
  // follow the order of the SELECT above.
  const bool matches = stmt->column_text(0) == "review" && stmt->column_text(1) == in.review_id &&
                       created_by == in.source_delete_action_id && stmt->column_text(4) == "not_started" &&
                       !stmt->column_is_null(3) && stmt->column_int(3) == 1 && stmt->column_is_null(5) &&
                       stmt->column_is_null(6);
  if (!matches) {
    return std::unexpected(
        refusal(codes::kRecycleEntryConflict, "exact recycle entry does not match source delete action"));
  }
  return {};
}

// Reads every row of `stmt` as an action; `failed` maps a row's error.
template <class Failed>
LifecycleResult<std::vector<ActionRecord>> all_actions(sqlite::Statement& stmt, Failed failed) {
  // Rows are gathered first and handed out only when the statement is exhausted. An error on a
  // later row discards those already read, so callers get the whole list or a failure, never a
  // part of it.
  std::vector<ActionRecord> out;
  while (true) {
    auto row = stmt.step();
    if (!row) return failed(row.error());
    // Running out of rows is the normal end; with no rows at all the result is an empty vector,
    // not an error.
    if (!*row) return out;
    auto action = row_action(stmt);
    if (!action) return failed(action.error());
    out.push_back(std::move(*action));
  }
}

}  // namespace

// Opens an action, or answers with the stored one when the same plan is sent again. Input is
// checked before the transaction begins, so a malformed plan never takes the write lock. Every
// refusal after that returns without reaching a commit; only the replay and the fresh insert
// commit.
LifecycleResult<ActionRecord> prepare_action(sqlite::Connection& db, const PrepareActionInput& in, const NowText& now) {
  if (!valid_action_id(in.lifecycle_action_id) || in.review_id.empty() || in.project_id.empty()) {
    return std::unexpected(refusal(codes::kInputInvalid, std::string(kIdentitiesRequired)));
  }
  if (!plan_is_consistent(in)) return std::unexpected(refusal(codes::kInputInvalid, std::string(kInvariantsInvalid)));

  // An immediate transaction takes SQLite's write lock at the start. The lookups and the insert
  // then see one state: two prepares for the same review cannot both find nothing pending and both
  // insert.
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(storage_failure("action prepare begin failed", tx.error()));

  // The entry check comes before the replay: a repeated restore prepare after its
  // recycle step has run is refused, as the entry is no longer restorable.
  if (in.operation_type == as_str(LifecycleOperationType::Restore)) {
    if (auto checked = check_restore_entry(db, in); !checked) return std::unexpected(checked.error());
  }

  // This lookup has to precede the pending check, because a repeated prepare would otherwise find
  // its own open action there and be refused.
  auto stored = readback_in_connection(db, in.lifecycle_action_id);
  if (!stored) return std::unexpected(stored.error());
  // A repeat gets the stored record as it stands now, with whatever stage and revision it has
  // reached, and writes nothing. The same id with any differing plan field is a conflict.
  if (*stored) {
    if (!same_plan(**stored, in)) {
      return std::unexpected(
          refusal(codes::kIdentityConflict, "lifecycleActionId is already bound to different identity"));
    }
    if (auto c = tx->commit(); !c) return std::unexpected(storage_failure("action readback commit failed", c.error()));
    return std::move(**stored);
  }

  {
    const auto failed = [](const sqlite::Error& e) {
      return std::unexpected(storage_failure("pending action lookup failed", e));
    };
    // A review may have one open action at a time. The operation type is not filtered, so an open
    // action of any kind blocks a new one, including the permanent deletes that
    // read_pending_action leaves out.
    auto stmt = db.prepare(
        "SELECT lifecycle_action_id FROM review_lifecycle_actions WHERE review_id=?1 AND terminal_result IS NULL");
    if (!stmt) return failed(stmt.error());
    if (auto b = stmt->bind_text(1, in.review_id); !b) return failed(b.error());
    auto row = stmt->step();
    if (!row) return failed(row.error());
    if (*row) {
      return std::unexpected(
          refusal(codes::kPendingConflict, "Review already has pending action " + stmt->column_text(0)));
    }
  }

  // Read once and bound as ?18 for both created_at and updated_at, so a new action carries equal
  // times.
  const std::string stamped = now();
  // A new action starts at revision 0 in stage 'prepared', which is what the first compare-and-set
  // on it must expect. The values are bound by position, so a column added in the middle means
  // renumbering the placeholders and moving its value in the list to match.
  auto inserted = step::write(
      db, "action insert failed",
      "INSERT INTO review_lifecycle_actions (lifecycle_action_id,revision,operation_type,review_id,project_id,"
      "expected_review_source_state,expected_review_updated_at,expected_review_deleted_at,target_review_updated_at,"
      "target_review_deleted_at,expected_planning_epoch,expected_planning_revision,"
      "planned_committed_planning_revision,planning_effect_id,source_delete_action_id,exact_recycle_entry_id,"
      "operation_log_effect_id,recycle_effect_id,current_stage,last_error_retryable,created_at,updated_at) "
      "VALUES (?1,0,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,'prepared',0,?18,?18)",
      {in.lifecycle_action_id, in.operation_type, in.review_id, in.project_id, in.expected_review_source_state,
       in.expected_review_updated_at, optional_value(in.expected_review_deleted_at), in.target_review_updated_at,
       optional_value(in.target_review_deleted_at), in.expected_planning_epoch, in.expected_planning_revision,
       in.planned_committed_planning_revision, in.planning_effect_id, optional_value(in.source_delete_action_id),
       in.exact_recycle_entry_id, in.operation_log_effect_id, in.recycle_effect_id, stamped});
  if (!inserted) return std::unexpected(inserted.error());

  // The record returned is read from the table, not built from the input, so a first prepare and a
  // repeat answer from the same source. It is read before the commit: if the row cannot be read
  // back, the insert is not committed.
  auto created = readback_in_connection(db, in.lifecycle_action_id);
  if (!created) return std::unexpected(created.error());
  if (!*created) return std::unexpected(storage_failure("action insert readback missing"));
  if (auto c = tx->commit(); !c) return std::unexpected(storage_failure("action prepare commit failed", c.error()));
  return std::move(**created);
}

// Closes an action whose recycle effect has been recorded. The lookup, the checks, the update and
// the readback all run inside one step::in_transaction call.
LifecycleResult<ActionRecord> complete_action(sqlite::Connection& db, const CompleteActionInput& in,
                                              const NowText& now) {
  return step::in_transaction(db, "complete begin failed", [&]() -> LifecycleResult<ActionRecord> {
    auto action = step::require_action(db, in.lifecycle_action_id);
    if (!action) return action;
    const std::string_view completed = as_str(LifecycleStage::Completed);
    // A repeated completion answers with the completed action whatever it expects.
    if (action->current_stage == completed && action->terminal_result == completed) return action;
    // The caller's expectation must match the stored row and must itself be RecycleEffectRecorded,
    // so no earlier stage can be completed even if the caller names it correctly. A stored
    // revision of 4 with an expected 3 is refused before any write.
    if (action->revision != in.expected_revision || action->current_stage != in.expected_stage ||
        in.expected_stage != as_str(LifecycleStage::RecycleEffectRecorded) || action->terminal_result) {
      return std::unexpected(refusal(codes::kStageConflict, "complete stage CAS expectation failed"));
    }
    // One reading of the clock serves updated_at and terminal_at, so the two are equal on a
    // completed action.
    const std::string stamped = now();
    // Stage and terminal result are set in one statement, since the repeat test above needs both
    // to read as completed. The literals must stay equal to the text of LifecycleStage::Completed,
    // or a repeated completion would be refused. Setting terminal_result also takes the action out
    // of the pending queries and lets the review have a new one.
    auto changed = step::write(
        db, "complete stage update failed",
        "UPDATE review_lifecycle_actions SET revision=revision+1,current_stage='completed',terminal_result='completed',"
        "last_error_code=NULL,last_error_retryable=0,updated_at=?1,terminal_at=?1 WHERE lifecycle_action_id=?2 AND "
        "revision=?3 AND current_stage=?4 AND terminal_result IS NULL",
        {stamped, in.lifecycle_action_id, in.expected_revision, in.expected_stage});
    if (!changed) return std::unexpected(changed.error());
    if (*changed != 1) return std::unexpected(refusal(codes::kStageConflict, "complete stage CAS lost"));
    auto done = readback_in_connection(db, in.lifecycle_action_id);
    if (!done) return std::unexpected(done.error());
    if (!*done) return std::unexpected(storage_failure("complete readback missing"));
    return std::move(**done);
  });
}

// Finds a review's open action, leaving permanent deletes out. An empty result therefore does not
// prove that prepare_action would accept a new action, as its own check counts those too.
LifecycleResult<std::optional<ActionRecord>> read_pending_action(sqlite::Connection& db, std::string_view review_id) {
  const auto failed = [](const sqlite::Error& e) {
    return std::unexpected(storage_failure("pending action readback failed", e));
  };
  auto stmt = db.prepare("SELECT " + action_column_list() +
                         " FROM review_lifecycle_actions WHERE review_id=?1 AND terminal_result IS NULL AND "
                         "operation_type<>'review_permanent_delete'");
  if (!stmt) return failed(stmt.error());
  if (auto b = stmt->bind_text(1, review_id); !b) return failed(b.error());
  // All matching rows are read although one is returned, so a row that cannot be decoded fails the
  // call even when it is not the first.
  auto rows = all_actions(*stmt, failed);
  if (!rows) return std::unexpected(rows.error());
  // Nothing pending is a success holding an empty optional; callers must test the result and then
  // the optional.
  if (rows->empty()) return std::optional<ActionRecord>();
  return std::optional<ActionRecord>(std::move(rows->front()));
}

// Lists open actions across all reviews and, unlike read_pending_action, keeps permanent deletes
// in.
LifecycleResult<std::vector<ActionRecord>> list_pending_actions(sqlite::Connection& db) {
  // The most recently updated come first; equal update times fall back to creation time, and the
  // id settles what remains, so rows with the same timestamps keep a stable order.
  auto stmt = db.prepare("SELECT " + action_column_list() +
                         " FROM review_lifecycle_actions WHERE terminal_result IS NULL "
                         "ORDER BY updated_at DESC, created_at DESC, lifecycle_action_id ASC");
  if (!stmt) return std::unexpected(storage_failure("pending action list prepare failed", stmt.error()));
  return all_actions(*stmt, [](const sqlite::Error& e) {
    return std::unexpected(storage_failure("pending action list readback failed", e));
  });
}

// --- the commands' operations ---------------------------------------------------------------

namespace {

// Opens the command's connection and runs `work` on it; the connection closes when
// the call returns. A failure to open is a storage failure with the opener's text.
template <class Work>
auto on_own_connection(app::AppHandle& app, Work&& work) -> decltype(work(std::declval<sqlite::Connection&>())) {
  // The connection lives in this local and ends with the call, so `work` must return values that
  // own their data and nothing that points into the connection or a statement.
  auto db = store::open_connection(app);
  if (!db) return std::unexpected(storage_failure(db.error()));
  return work(*db);
}

// The operations take their clock as a parameter, so a caller holding its own connection can
// supply another. The commands below that write pass this one.
const NowText kSystemNow = utc_now_text;

}  // namespace

// Sending the same input again after a lost answer is accepted while the plan matches, except for
// a restore whose entry has since been used.
LifecycleResult<ActionRecord> prepare_review_lifecycle_action(app::AppHandle& app, const PrepareActionInput& input) {
  return on_own_connection(app, [&](sqlite::Connection& db) { return prepare_action(db, input, kSystemNow); });
}

LifecycleResult<ActionRecord> complete_review_lifecycle_action(app::AppHandle& app, const CompleteActionInput& input) {
  return on_own_connection(app, [&](sqlite::Connection& db) { return complete_action(db, input, kSystemNow); });
}

// An unknown id is not refused here, unlike in step::require_action: it comes back as a success
// with an empty optional.
LifecycleResult<std::optional<ActionRecord>> readback_review_lifecycle_action(app::AppHandle& app,
                                                                             std::string_view lifecycle_action_id) {
  return on_own_connection(app,
                           [&](sqlite::Connection& db) { return readback_in_connection(db, lifecycle_action_id); });
}

LifecycleResult<std::optional<ActionRecord>> read_pending_review_lifecycle_action(app::AppHandle& app,
                                                                                 std::string_view review_id) {
  return on_own_connection(app, [&](sqlite::Connection& db) { return read_pending_action(db, review_id); });
}

LifecycleResult<std::vector<ActionRecord>> list_pending_review_lifecycle_actions(app::AppHandle& app) {
  return on_own_connection(app, [&](sqlite::Connection& db) { return list_pending_actions(db); });
}

// The effect commands from here on add only the connection and the clock; the outcome, including
// any refusal, is passed on unchanged from the operation called.
LifecycleResult<ActionRecord> record_review_lifecycle_planning_commit(app::AppHandle& app,
                                                                      const RecordPlanningCommitInput& input) {
  return on_own_connection(app, [&](sqlite::Connection& db) { return record_planning_commit(db, input, kSystemNow); });
}

LifecycleResult<ActionRecord> record_review_lifecycle_operation_log(app::AppHandle& app,
                                                                    const OperationLogEffectInput& input) {
  return on_own_connection(app, [&](sqlite::Connection& db) { return record_operation_log(db, input, kSystemNow); });
}

LifecycleResult<ActionRecord> record_review_lifecycle_recycle_create(app::AppHandle& app,
                                                                     const RecycleCreateEffectInput& input) {
  return on_own_connection(app, [&](sqlite::Connection& db) { return record_recycle_create(db, input, kSystemNow); });
}

LifecycleResult<ActionRecord> record_review_lifecycle_recycle_restore(app::AppHandle& app,
                                                                      const RecycleRestoreEffectInput& input) {
  return on_own_connection(app, [&](sqlite::Connection& db) { return record_recycle_restore(db, input, kSystemNow); });
}

LifecycleResult<ActionRecord> record_review_lifecycle_action_failure(app::AppHandle& app,
                                                                     const RecordActionFailureInput& input) {
  return on_own_connection(app, [&](sqlite::Connection& db) { return record_action_failure(db, input, kSystemNow); });
}

}  // namespace tarvend::review
