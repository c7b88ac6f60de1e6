#pragma once
// Permanent delete of a soft-deleted review's metadata.
//
// The caller shows the user what will be affected and freezes the user's confirmation
// as an impact plan: every binding and file reference of the review with the revision
// it had, plus the entity links and change-log records the user confirmed. The plan
// travels as its canonical JSON text together with the SHA-256 of that text (the
// impact digest); both are stored on a `review_permanent_delete` action and the digest
// is checked again at every later step. Three steps carry the action:
//
//   prepare          checks the plan against the review's recycle entry and its
//                    current bindings and file references, stores the action at
//                    `prepared` with one target row per plan target;
//   planning commit  records the planning epoch and revision prepare planned;
//   finalize         in one BEGIN IMMEDIATE transaction deletes the planned bindings,
//                    marks the planned file references permanently deleted, writes the
//                    operation-log row, makes the recycle entry terminal, completes the
//                    action and proves every effect by reading it back.
//
// No file on disk is touched. Every step is a compare-and-set that changes exactly one
// row or rolls everything back; a step repeated after a lost reply returns the stored
// result (a repeated finalization proves its effects again and says `priorSuccess`).
// Errors are plain texts: a lower-case code, or a code, ": " and the database's text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "review/lifecycle_action.hpp"
#include "review/types.hpp"
#include "store/sqlite.hpp"

namespace tarvend::review::permanent_delete {

namespace sqlite = store::sqlite;

// --- the confirmed impact plan --------------------------------------------------------------

// One target of a plan list. An owner member that was absent or null is none.
struct PermanentDeleteTarget {
  std::string target_id;
  std::string expected_revision;  // decimal text, compared and parsed, never rewritten
  std::optional<std::string> owner_type;
  std::optional<std::string> owner_id;
  std::optional<std::string> manuscript_channel;
  std::string disposition;
  std::string reason;

  bool operator==(const PermanentDeleteTarget&) const = default;
};

// One stored target row of an action.
struct PersistedPermanentDeleteTarget {
  std::string target_kind;
  PermanentDeleteTarget target;

  bool operator==(const PersistedPermanentDeleteTarget&) const = default;
};

// The decoded plan (version 1): exactly sixteen members of the right JSON types.
struct ConfirmedImpactPlan {
  std::int64_t impact_plan_version = 0;
  std::string lifecycle_action_id;
  std::string review_id;
  std::string project_id;
  std::string exact_recycle_entry_id;
  std::string source_delete_action_id;
  std::int64_t expected_recycle_entry_revision = 0;
  std::string expected_planning_epoch;
  std::string expected_planning_revision;
  std::string expected_review_updated_at;
  std::string expected_review_deleted_at;
  std::vector<PermanentDeleteTarget> binding_targets;
  std::vector<PermanentDeleteTarget> file_ref_targets;
  std::vector<PermanentDeleteTarget> entity_link_targets;
  std::vector<PermanentDeleteTarget> change_log_targets;
  bool physical_files_preserved = false;
};

// The canonical text of a value read from a plan text (json::dump_sorted).
std::string canonicalize(const json::Json& value);
// 64 lower-case hexadecimal digits of the SHA-256 of `bytes`.
std::string digest(std::string_view bytes);

// The plan, or "impact_plan_contract_invalid".
Result<ConfirmedImpactPlan> decode_plan(const json::Json& value);

// A target of the list of `kind` for the plan's review: nothing, or
// "impact_plan_target_invalid" / "impact_plan_target_disposition_invalid".
std::optional<std::string> validate_target(const PermanentDeleteTarget& target, PermanentDeleteTargetKind kind,
                                           std::string_view review_id);

// The plan's targets in the order they are stored and compared: bindings, file
// references, entity links, change-log records, each list in the plan's order.
std::vector<PersistedPermanentDeleteTarget> expected_target_sequence(const ConfirmedImpactPlan& plan);

// The non-negative 64-bit integer a target's expected revision denotes (an optional
// sign, then digits), or "review_permanent_delete_target_revision_invalid".
Result<std::int64_t> expected_target_revision(std::string_view text);

// --- the review's metadata inventory --------------------------------------------------------

// One manuscript binding or file reference of a review.
struct PermanentDeleteMetadataRecord {
  std::string id;
  std::int64_t revision = 0;
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::optional<std::string> deleted_at;
  std::optional<std::string> permanent_delete_status;  // always none for a binding
};

struct PermanentDeleteMetadataInventory {
  std::string review_id;
  std::vector<PermanentDeleteMetadataRecord> bindings;
  std::vector<PermanentDeleteMetadataRecord> file_refs;
};

// Every binding and file reference the review owns, soft-deleted ones included, each
// list by id ascending.
Result<PermanentDeleteMetadataInventory> read_inventory(sqlite::Connection& db, std::string_view review_id);

// Whether the plan lists exactly the inventory's bindings and live file references,
// in order, each at its current revision ("impact_plan_metadata_inventory_conflict"),
// after refusing an inventory that holds a permanently deleted file reference
// ("already_terminal_by_other_action").
std::optional<std::string> inventory_disagreement(const PermanentDeleteMetadataInventory& inventory,
                                                  const ConfirmedImpactPlan& plan);

// The stored targets of an action: binding, file_ref, entity_link, change_log, each
// kind by target id ascending.
Result<std::vector<PersistedPermanentDeleteTarget>> read_targets(sqlite::Connection& db,
                                                                 std::string_view lifecycle_action_id);
// Whether the stored targets are exactly the plan's expected target sequence.
Result<bool> targets_match_plan(sqlite::Connection& db, std::string_view lifecycle_action_id,
                                const ConfirmedImpactPlan& plan);

// --- the action -----------------------------------------------------------------------------

// What a prepare request states about the action: the twenty values a repeated
// request must match.
struct PreparePermanentDeleteInput {
  std::string lifecycle_action_id;
  std::string review_id;
  std::string project_id;
  std::string expected_review_updated_at;
  std::string expected_review_deleted_at;
  std::string expected_planning_epoch;
  std::string expected_planning_revision;
  std::string planned_committed_planning_revision;
  std::string source_delete_action_id;
  std::string exact_recycle_entry_id;
  std::int64_t expected_recycle_entry_revision = 0;
  std::int64_t impact_plan_version = 0;
  std::string impact_digest;
  std::string impact_plan_json;
  std::string confirmed_at;
  std::string planning_effect_id;
  std::string operation_log_effect_id;
  std::string binding_cleanup_effect_id;
  std::string file_ref_cleanup_effect_id;
  std::string recycle_terminal_effect_id;

  bool operator==(const PreparePermanentDeleteInput&) const = default;
};

// One `review_permanent_delete` row (31 of its columns): the twenty values prepare
// stored, and the stage, results and times that move.
struct PermanentDeleteActionRecord : PreparePermanentDeleteInput {
  std::int64_t revision = 0;
  std::string operation_type;
  std::optional<std::string> committed_planning_epoch;
  std::optional<std::string> committed_planning_revision;
  std::string current_stage;
  std::optional<std::string> terminal_result;
  std::optional<std::string> last_error_code;
  bool last_error_retryable = false;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> terminal_at;

  bool operator==(const PermanentDeleteActionRecord&) const = default;
};

struct PermanentDeleteActionReadback {
  PermanentDeleteActionRecord action;
  std::vector<PersistedPermanentDeleteTarget> targets;
};

struct RecordPermanentPlanningCommitInput {
  std::string lifecycle_action_id;
  std::int64_t expected_revision = 0;
  std::string impact_digest;
  std::string committed_planning_epoch;
  std::string committed_planning_revision;
};

struct FinalizePermanentDeleteInput {
  std::string lifecycle_action_id;
  std::int64_t expected_revision = 0;
  std::string impact_digest;
  std::string terminal_at;  // stored verbatim in every time column the finalization writes
};

struct PermanentDeleteFinalizationReadback {
  PermanentDeleteActionRecord action;
  std::vector<std::string> deleted_binding_ids;
  std::vector<std::string> terminal_file_ref_ids;
  std::string operation_log_id;
  std::string recycle_entry_id;
  bool prior_success = false;
};

// The action of that id when it is a permanent delete; none for no row or another
// operation type; "permanent_action_readback_failed: TEXT".
Result<std::optional<PermanentDeleteActionRecord>> read_action(sqlite::Connection& db,
                                                               std::string_view lifecycle_action_id);

// Whether a stored action is the one this prepare input describes (the twenty
// identity values; revision, stage, results and times aside).
bool input_matches(const PermanentDeleteActionRecord& action, const PreparePermanentDeleteInput& input);

// --- the steps on the caller's connection (each its own BEGIN IMMEDIATE) --------------------

Result<PermanentDeleteActionRecord> prepare(sqlite::Connection& db, const PreparePermanentDeleteInput& input,
                                            const NowText& now);
Result<PermanentDeleteActionRecord> record_planning_commit(sqlite::Connection& db,
                                                           const RecordPermanentPlanningCommitInput& input,
                                                           const NowText& now);
Result<PermanentDeleteFinalizationReadback> finalize(sqlite::Connection& db, const FinalizePermanentDeleteInput& input);

// Reads without a transaction.
Result<std::optional<PermanentDeleteActionReadback>> readback(sqlite::Connection& db,
                                                              std::string_view lifecycle_action_id);
Result<std::optional<PermanentDeleteActionReadback>> read_pending(sqlite::Connection& db, std::string_view review_id);

// --- the operation-log evidence (inside the finalization's transaction) ---------------------

// The thirteen compared columns of the action's log row.
struct PermanentDeleteOperationLogEvidence {
  std::string id;
  std::string operation_type;
  std::string module;
  std::string status;
  std::string target;
  std::string summary;
  std::optional<std::string> impact_summary;
  std::optional<std::string> confirmation;
  std::optional<std::string> recycle_entry_id;
  std::int64_t is_recoverable = 0;
  std::optional<std::string> lifecycle_action_id;
  std::optional<std::string> effect_type;
  std::optional<std::string> deleted_at;

  bool operator==(const PermanentDeleteOperationLogEvidence&) const = default;
};

// {"entityId":REVIEW,"entityType":"review","title":"[permanently deleted Review]"}
std::string operation_log_target_text(std::string_view review_id);
// {"confirmedAt":..,"impactDigest":..,"impactPlanVersion":N,"lifecycleActionId":..}
std::string operation_log_confirmation_text(const PermanentDeleteActionRecord& action);
// ["review.changed","reviewContext.changed","operationLog.changed","recycleBin.changed"]
std::string operation_log_refresh_keys_text();

PermanentDeleteOperationLogEvidence expected_operation_log_evidence(const PermanentDeleteActionRecord& action);
// The id of the action's log row when it is exactly the expected one; none without a
// row; "review_permanent_delete_operation_log_identity_conflict" for another row.
Result<std::optional<std::string>> readback_exact_operation_log(sqlite::Connection& db,
                                                                const PermanentDeleteActionRecord& action);
// Writes the action's log row, or recognises it; the row's id.
Result<std::string> insert_or_readback_operation_log_in_transaction(sqlite::Connection& db,
                                                                    std::string_view lifecycle_action_id,
                                                                    std::string_view terminal_at);
// Proves every effect of a completed finalization and builds its reply.
Result<PermanentDeleteFinalizationReadback> readback_completed_finalization(
    sqlite::Connection& db, const PermanentDeleteActionRecord& action,
    const std::vector<PersistedPermanentDeleteTarget>& targets, bool prior_success);

// --- the commands' operations: each opens its own connection and closes it ------------------

Result<PermanentDeleteMetadataInventory> read_review_permanent_delete_metadata_inventory(app::AppHandle& app,
                                                                                       std::string_view review_id);
Result<PermanentDeleteActionRecord> prepare_review_permanent_delete_action(app::AppHandle& app,
                                                                          const PreparePermanentDeleteInput& input);
Result<std::optional<PermanentDeleteActionReadback>> readback_review_permanent_delete_action(
    app::AppHandle& app, std::string_view lifecycle_action_id);
Result<std::optional<PermanentDeleteActionReadback>> read_pending_review_permanent_delete_action(
    app::AppHandle& app, std::string_view review_id);
Result<PermanentDeleteActionRecord> record_review_permanent_delete_planning_commit(
    app::AppHandle& app, const RecordPermanentPlanningCommitInput& input);
Result<PermanentDeleteFinalizationReadback> finalize_review_permanent_delete_metadata(
    app::AppHandle& app, const FinalizePermanentDeleteInput& input);

}  // namespace tarvend::review::permanent_delete
