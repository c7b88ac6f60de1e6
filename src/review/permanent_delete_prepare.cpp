// The first durable step of a permanent delete (prepare) and the two reads of an action
// with its stored targets.
#include <nlohmann/json.hpp>

#include "common/unicode.hpp"
#include "review/permanent_delete.hpp"
#include "review/typed_row_reader.hpp"

namespace tarvend::review::permanent_delete {

namespace {

// Covers the plain input checks at the start of checked_plan: the action id, the confirmation
// time, the entry revision and the plan version.
constexpr std::string_view kInputInvalid = "review_permanent_delete_input_invalid";
constexpr std::string_view kPlanDigestMismatch = "impact_plan_digest_mismatch";

// The bare unexpected converts to a Result of whatever type the caller returns, so one helper
// serves all functions here.
std::unexpected<std::string> refuse(std::string_view code) { return std::unexpected(std::string(code)); }

// Puts the database message after the code, as in "code: message", so the code can still be read
// from the front of the text.
std::unexpected<std::string> sql_failure(std::string_view code, const sqlite::Error& error) {
  return std::unexpected(std::string(code) + ": " + error.message);
}

// The five effect identities derive from the action id (and the recycle entry id).
bool effect_identities_derive(const PreparePermanentDeleteInput& in) {
  // For an entry e1 the last identity must be the base followed by ":recycle-terminal:e1"; the
  // other four depend on the action id alone. Because nothing else goes into them, a repeated
  // request carries the same identities.
  const std::string base = effect_base(in.lifecycle_action_id);
  return in.planning_effect_id == base + ":planning" && in.operation_log_effect_id == base + ":operation-log" &&
         in.binding_cleanup_effect_id == base + ":binding-cleanup" &&
         in.file_ref_cleanup_effect_id == base + ":file-ref-terminalize" &&
         in.recycle_terminal_effect_id == base + ":recycle-terminal:" + in.exact_recycle_entry_id;
}

// The planned revision must be exactly one above the expected one: 41 calls for 42, and 41 or 43
// is refused. A text that does not parse on either side is refused too.
bool planning_revisions_follow(const PreparePermanentDeleteInput& in) {
  const auto expected = parse_planning_revision(in.expected_planning_revision);
  const auto planned = parse_planning_revision(in.planned_committed_planning_revision);
  if (!expected || !planned) return false;
  // Unsigned addition would wrap to 0 here, and a planned revision of 0 would then pass as the
  // successor.
  if (*expected == ~static_cast<unsigned __int128>(0)) return false;  // one more would overflow
  return *planned == *expected + 1;
}

// The plan repeats values that the request also carries, and each pair must be equal, or the
// confirmed plan would describe a different delete than the one stored. The plan must also state
// that physical files are preserved; false fails like any other mismatch.
bool plan_identity_matches(const ConfirmedImpactPlan& plan, const PreparePermanentDeleteInput& in) {
  return plan.impact_plan_version == 1 && plan.lifecycle_action_id == in.lifecycle_action_id &&
         plan.review_id == in.review_id && plan.project_id == in.project_id &&
         plan.exact_recycle_entry_id == in.exact_recycle_entry_id &&
         plan.source_delete_action_id == in.source_delete_action_id &&
         plan.expected_recycle_entry_revision == in.expected_recycle_entry_revision &&
         plan.expected_planning_epoch == in.expected_planning_epoch &&
         plan.expected_planning_revision == in.expected_planning_revision &&
         plan.expected_review_updated_at == in.expected_review_updated_at &&
         plan.expected_review_deleted_at == in.expected_review_deleted_at && plan.physical_files_preserved;
}

// The first failing target's code, lists in stored order.
std::optional<std::string> first_invalid_target(const ConfirmedImpactPlan& plan, std::string_view review_id) {
  // Pairs each list with the kind whose rules apply to it. The pointers avoid copying the lists,
  // and the order decides which code is returned when several targets are wrong.
  const std::pair<const std::vector<PermanentDeleteTarget>*, PermanentDeleteTargetKind> lists[] = {
      {&plan.binding_targets, PermanentDeleteTargetKind::Binding},
      {&plan.file_ref_targets, PermanentDeleteTargetKind::FileRef},
      {&plan.entity_link_targets, PermanentDeleteTargetKind::EntityLink},
      {&plan.change_log_targets, PermanentDeleteTargetKind::ChangeLog}};
  for (const auto& [list, kind] : lists) {
    for (const auto& target : *list) {
      if (auto invalid = validate_target(target, kind, review_id)) return invalid;
    }
  }
  return std::nullopt;
}

// Every check that needs no database, in order; the plan it decoded.
Result<ConfirmedImpactPlan> checked_plan(const PreparePermanentDeleteInput& in) {
  // The action id comes first because the effect identities checked below are built from it.
  if (!valid_action_id(in.lifecycle_action_id)) return refuse(kInputInvalid);
  // An entry revision of 0 is valid and -1 is not. The confirmation time only has to be non-blank
  // here; its format is not looked at.
  if (unicode::trim_white_space_view(in.confirmed_at).empty() || in.expected_recycle_entry_revision < 0 ||
      in.impact_plan_version != 1) {
    return refuse(kInputInvalid);
  }
  if (!effect_identities_derive(in)) return refuse("review_permanent_delete_effect_identity_invalid");
  if (!planning_revisions_follow(in)) return refuse("review_permanent_delete_planning_revision_invalid");
  auto value = json::parse(in.impact_plan_json);
  if (!value) return refuse("impact_plan_json_invalid");
  // Only the canonical text is accepted, so the digest names exactly what is stored.
  const std::string canonical = canonicalize(*value);
  // The text must equal its own canonical form byte for byte, so a plan with an extra space is
  // refused even if the digest was taken over that same text. Both failures share one code.
  if (canonical != in.impact_plan_json || digest(canonical) != in.impact_digest) return refuse(kPlanDigestMismatch);
  auto plan = decode_plan(*value);
  if (!plan) return std::unexpected(plan.error());
  if (!plan_identity_matches(*plan, in)) return refuse("impact_plan_identity_mismatch");
  // The identity check above has already shown that the plan's review id equals the request's, so
  // ownership is tested against the review of both.
  if (auto invalid = first_invalid_target(*plan, in.review_id)) return std::unexpected(*invalid);
  return plan;
}

// The review's recycle entry must still be the soft delete's, restorable and untouched.
Result<void> check_recycle_entry(sqlite::Connection& db, const PreparePermanentDeleteInput& in) {
  auto stmt = db.prepare(
      "SELECT entity_type,entity_id,created_by_lifecycle_action_id,can_restore,restore_status,"
      "terminal_lifecycle_action_id,revision,deleted_at FROM recycle_entries WHERE id=?1");
  if (!stmt) return sql_failure("recycle_entry_readback_failed", stmt.error());
  if (auto b = stmt->bind_text(1, in.exact_recycle_entry_id); !b) {
    return sql_failure("recycle_entry_readback_failed", b.error());
  }
  auto row = stmt->step();
  if (!row) return sql_failure("recycle_entry_readback_failed", row.error());
  // The row test comes first so that no column is read when the entry is missing. The explicit
  // null tests matter because SQLite reads a NULL integer as 0: a NULL revision would otherwise
  // match an expected revision of 0.
  const bool matches = *row && stmt->column_optional_text(0) == "review" &&
                       stmt->column_optional_text(1) == in.review_id &&
                       stmt->column_optional_text(2) == in.source_delete_action_id && !stmt->column_is_null(3) &&
                       stmt->column_int(3) == 1 && stmt->column_optional_text(4) == "not_started" &&
                       stmt->column_is_null(5) && !stmt->column_is_null(6) &&
                       stmt->column_int(6) == in.expected_recycle_entry_revision && stmt->column_is_null(7);
  // A missing entry and any differing column give the same conflict code.
  if (!matches) return refuse(codes::kRecycleEntryConflict);
  return {};
}

Result<void> insert_action(sqlite::Connection& db, const PreparePermanentDeleteInput& in, const std::string& now) {
  // Several placeholders fill two columns: ?4 and ?5 give both the expected and the target review
  // times, ?17 both recycle effect ids, and ?20 both created_at and updated_at. The plan version
  // is the literal 1 because checked_plan refuses any other. The values must stay in placeholder
  // order, so adding one in the middle renumbers all that follow.
  auto inserted = sqlite::execute(
      db,
      "INSERT INTO review_lifecycle_actions(lifecycle_action_id,revision,operation_type,review_id,project_id,"
      "expected_review_source_state,expected_review_updated_at,expected_review_deleted_at,target_review_updated_at,"
      "target_review_deleted_at,expected_planning_epoch,expected_planning_revision,"
      "planned_committed_planning_revision,planning_effect_id,source_delete_action_id,exact_recycle_entry_id,"
      "expected_recycle_entry_revision,impact_plan_version,impact_digest,impact_plan_json,confirmed_at,"
      "operation_log_effect_id,recycle_effect_id,binding_cleanup_effect_id,file_ref_cleanup_effect_id,"
      "recycle_terminal_effect_id,current_stage,last_error_retryable,created_at,updated_at) "
      "VALUES(?1,0,'review_permanent_delete',?2,?3,'deleted',?4,?5,?4,?5,?6,?7,?8,?9,?10,?11,?12,1,?13,?14,?15,?16,"
      "?17,?18,?19,?17,'prepared',0,?20,?20)",
      {in.lifecycle_action_id, in.review_id, in.project_id, in.expected_review_updated_at,
       in.expected_review_deleted_at, in.expected_planning_epoch, in.expected_planning_revision,
       in.planned_committed_planning_revision, in.planning_effect_id, in.source_delete_action_id,
       in.exact_recycle_entry_id, in.expected_recycle_entry_revision, in.impact_digest, in.impact_plan_json,
       in.confirmed_at, in.operation_log_effect_id, in.recycle_terminal_effect_id, in.binding_cleanup_effect_id,
       in.file_ref_cleanup_effect_id, now});
  if (!inserted) return sql_failure("permanent_action_insert_failed", inserted.error());
  return {};
}

// An absent owner field is stored as NULL and not as "", so it reads back as absent and still
// equals the plan's target.
sqlite::Value nullable(const std::optional<std::string>& text) {
  return text ? sqlite::Value(*text) : sqlite::Value(sqlite::Null{});
}

Result<void> insert_targets(sqlite::Connection& db, std::string_view lifecycle_action_id,
                            const ConfirmedImpactPlan& plan) {
  // Stops at the first failed insert. Rows already written by earlier rounds are undone by the
  // rollback in prepare, so this must run inside its transaction.
  for (const auto& [kind, t] : expected_target_sequence(plan)) {
    auto inserted = sqlite::execute(
        db,
        "INSERT INTO review_lifecycle_action_targets(lifecycle_action_id,target_kind,target_id,expected_revision,"
        "owner_type,owner_id,manuscript_channel,disposition,reason) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
        {std::string(lifecycle_action_id), kind, t.target_id, t.expected_revision, nullable(t.owner_type),
         nullable(t.owner_id), nullable(t.manuscript_channel), t.disposition, t.reason});
    if (!inserted) return sql_failure("permanent_action_target_insert_failed", inserted.error());
  }
  return {};
}

// Passes on an error or an empty result unchanged and adds the targets only to an action that was
// found. Readback and read_pending share it after finding their action in different ways.
Result<std::optional<PermanentDeleteActionReadback>> with_targets(
    sqlite::Connection& db, Result<std::optional<PermanentDeleteActionRecord>> action) {
  if (!action) return std::unexpected(action.error());
  if (!*action) return std::optional<PermanentDeleteActionReadback>();
  // The id is taken from the action here, before the action is moved into the result below.
  auto targets = read_targets(db, (*action)->lifecycle_action_id);
  if (!targets) return std::unexpected(targets.error());
  return std::optional<PermanentDeleteActionReadback>(
      PermanentDeleteActionReadback{std::move(**action), std::move(*targets)});
}

}  // namespace

// The operation type is part of the lookup, so an id that belongs to another kind of lifecycle
// action reads as not found.
Result<std::optional<PermanentDeleteActionRecord>> read_action(sqlite::Connection& db,
                                                               std::string_view lifecycle_action_id) {
  const auto failed = [](const sqlite::Error& e) { return sql_failure("permanent_action_readback_failed", e); };
  auto stmt = db.prepare(
      "SELECT lifecycle_action_id,revision,operation_type,review_id,project_id,expected_review_updated_at,"
      "expected_review_deleted_at,expected_planning_epoch,expected_planning_revision,"
      "planned_committed_planning_revision,committed_planning_epoch,committed_planning_revision,"
      "source_delete_action_id,exact_recycle_entry_id,expected_recycle_entry_revision,impact_plan_version,"
      "impact_digest,impact_plan_json,confirmed_at,planning_effect_id,operation_log_effect_id,"
      "binding_cleanup_effect_id,file_ref_cleanup_effect_id,recycle_terminal_effect_id,current_stage,"
      "terminal_result,last_error_code,last_error_retryable,created_at,updated_at,terminal_at "
      "FROM review_lifecycle_actions WHERE lifecycle_action_id=?1 AND operation_type='review_permanent_delete'");
  if (!stmt) return failed(stmt.error());
  if (auto b = stmt->bind_text(1, lifecycle_action_id); !b) return failed(b.error());
  auto row = stmt->step();
  if (!row) return failed(row.error());
  if (!*row) return std::optional<PermanentDeleteActionRecord>();
  // The 31 reads below follow the SELECT list column by column. Two neighbouring text columns
  // swapped on one side only would read without error and land in the wrong fields, so change both
  // together.
  PermanentDeleteActionRecord a;
  // SQLite has no boolean type, so the flag is read as an integer; any value other than 0 means
  // retryable.
  std::int64_t retryable = 0;
  TypedRowReader r(*stmt);
  r.text(a.lifecycle_action_id);
  r.integer(a.revision);
  r.text(a.operation_type);
  r.text(a.review_id);
  r.text(a.project_id);
  r.text(a.expected_review_updated_at);
  r.text(a.expected_review_deleted_at);
  r.text(a.expected_planning_epoch);
  r.text(a.expected_planning_revision);
  r.text(a.planned_committed_planning_revision);
  r.optional_text(a.committed_planning_epoch);
  r.optional_text(a.committed_planning_revision);
  r.text(a.source_delete_action_id);
  r.text(a.exact_recycle_entry_id);
  r.integer(a.expected_recycle_entry_revision);
  r.integer(a.impact_plan_version);
  r.text(a.impact_digest);
  r.text(a.impact_plan_json);
  r.text(a.confirmed_at);
  r.text(a.planning_effect_id);
  r.text(a.operation_log_effect_id);
  r.text(a.binding_cleanup_effect_id);
  r.text(a.file_ref_cleanup_effect_id);
  r.text(a.recycle_terminal_effect_id);
  r.text(a.current_stage);
  r.optional_text(a.terminal_result);
  r.optional_text(a.last_error_code);
  r.integer(retryable);
  r.text(a.created_at);
  r.text(a.updated_at);
  r.optional_text(a.terminal_at);
  // Checked before the record is used, so a column of the wrong type fails the read and no
  // half-filled action is returned.
  if (r.error()) return failed(*r.error());
  a.last_error_retryable = retryable != 0;
  return std::optional<PermanentDeleteActionRecord>(std::move(a));
}

// Compares only the part of the record that came from the request. Revision, stage, errors and
// timestamps are left out, so an action that has moved on since it was prepared still matches its
// original input.
bool input_matches(const PermanentDeleteActionRecord& a, const PreparePermanentDeleteInput& in) {
  return static_cast<const PreparePermanentDeleteInput&>(a) == in;
}

// Checks the request without the database, then does all reads and writes in one transaction. It
// ends in one of three ways: a new action is stored, the same action is already there and is
// returned, or a refusal leaves the database unchanged.
Result<PermanentDeleteActionRecord> prepare(sqlite::Connection& db, const PreparePermanentDeleteInput& in,
                                            const NowText& now) {
  auto plan = checked_plan(in);
  if (!plan) return std::unexpected(plan.error());

  // An immediate transaction takes SQLite's write lock at the start. No other connection can write
  // between the checks below and the inserts, so two prepares cannot both find the review free.
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return sql_failure("permanent_action_prepare_begin_failed", tx.error());
  // From here on every refusal drops `tx`, which rolls back.
  if (auto entry = check_recycle_entry(db, in); !entry) return std::unexpected(entry.error());
  auto inventory = read_inventory(db, in.review_id);
  if (!inventory) return std::unexpected(inventory.error());
  // The plan was confirmed earlier, so bindings or file references may have changed since. Any
  // difference stops the delete before anything is written.
  if (auto disagreement = inventory_disagreement(*inventory, *plan)) return std::unexpected(*disagreement);

  // This lookup comes after the entry and inventory checks, so a repeated prepare must pass them
  // as well. If the recycle entry has changed in the meantime, the repeat gets the conflict and
  // not the stored action.
  auto stored = read_action(db, in.lifecycle_action_id);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    // A repeated prepare: the stored action, whatever its stage, when it is this one.
    if (!input_matches(**stored, in)) return refuse(codes::kIdentityConflict);
    // The targets are stored in their own table, so equal action rows alone do not show that the
    // stored target rows still match the plan.
    auto same_targets = targets_match_plan(db, in.lifecycle_action_id, *plan);
    if (!same_targets) return std::unexpected(same_targets.error());
    if (!*same_targets) return refuse(codes::kIdentityConflict);
    // Nothing was written on this path; the commit just ends the transaction and releases the
    // lock.
    if (auto c = tx->commit(); !c) return std::unexpected(c.error().message);
    return std::move(**stored);
  }

  // Looks for an unfinished action of any operation type, unlike read_pending. A permanent delete
  // with this id was ruled out above, so a hit here is a different action that still holds the
  // review.
  auto pending = sqlite::query_value(
      db, "SELECT lifecycle_action_id FROM review_lifecycle_actions WHERE review_id=?1 AND terminal_result IS NULL",
      {in.review_id});
  if (!pending) return std::unexpected(pending.error().message);
  // Only the presence of a row counts; the id found is not reported.
  if (*pending) return refuse(codes::kPendingConflict);

  // The clock is read once, so created_at and updated_at of a new action are equal. A repeated
  // prepare returns earlier and never calls it.
  const std::string stamped = now();
  if (auto inserted = insert_action(db, in, stamped); !inserted) return std::unexpected(inserted.error());
  if (auto inserted = insert_targets(db, in.lifecycle_action_id, *plan); !inserted) {
    return std::unexpected(inserted.error());
  }
  // Reads the new rows back before the commit. If the database stored something other than what
  // was sent, the refusal still rolls everything back. The caller also gets the action as stored,
  // with its revision 0 and its timestamps.
  auto created = read_action(db, in.lifecycle_action_id);
  if (!created) return std::unexpected(created.error());
  if (!*created) return refuse("permanent_action_readback_missing");
  if (!input_matches(**created, in)) return refuse("permanent_action_readback_mismatch");
  auto same_targets = targets_match_plan(db, in.lifecycle_action_id, *plan);
  if (!same_targets) return std::unexpected(same_targets.error());
  if (!*same_targets) return refuse("permanent_action_readback_mismatch");
  // The action counts as prepared only once this succeeds; a failure here is returned as an error,
  // not as the record read above.
  if (auto c = tx->commit(); !c) return sql_failure("permanent_action_prepare_commit_failed", c.error());
  return std::move(**created);
}

Result<std::optional<PermanentDeleteActionReadback>> readback(sqlite::Connection& db,
                                                              std::string_view lifecycle_action_id) {
  // Finds the action in any stage, finished ones included, since the lookup does not test
  // terminal_result.
  return with_targets(db, read_action(db, lifecycle_action_id));
}

Result<std::optional<PermanentDeleteActionReadback>> read_pending(sqlite::Connection& db, std::string_view review_id) {
  // Restricted to permanent deletes, so another unfinished action on the review reads here as
  // nothing pending, although prepare would refuse because of it.
  auto pending = sqlite::query_value(
      db,
      "SELECT lifecycle_action_id FROM review_lifecycle_actions WHERE review_id=?1 AND "
      "operation_type='review_permanent_delete' AND terminal_result IS NULL",
      {std::string(review_id)});
  if (!pending) return sql_failure("pending_permanent_action_readback_failed", pending.error());
  // Nothing pending is a normal empty result, not an error.
  if (!*pending) return std::optional<PermanentDeleteActionReadback>();
  // SQLite can return a value of any type for a column, so the id is tested for being text before
  // it is used.
  const auto* id = std::get_if<std::string>(&**pending);
  if (id == nullptr) {
    return std::unexpected(std::string("pending_permanent_action_readback_failed: lifecycle_action_id is not text"));
  }
  auto action = read_action(db, *id);
  if (!action) return std::unexpected(action.error());
  // The query above has just seen this id, and no transaction is opened here to hold the row
  // between the two reads. If it is gone now, that is reported as an error and not as nothing
  // pending.
  if (!*action) return refuse("pending_permanent_action_readback_missing");
  return with_targets(db, std::move(action));
}

}  // namespace tarvend::review::permanent_delete
