#pragma once
// Review soft delete and restore as durable lifecycle actions.
//
// An action is one row of `review_lifecycle_actions` that the page advances one
// command per stage: prepare, the planning commit it made, the operation-log row,
// the recycle entry (created by a soft delete, made terminal by a restore), complete.
// Each step is one BEGIN IMMEDIATE transaction that reads the action, checks it,
// writes its effect and moves the stage by a compare-and-set on `revision` and
// `current_stage`, reads the row back and commits. A step whose effect is already
// stored and identical writes nothing and answers with the stored action, so a step
// repeated after a lost reply or a crash replays instead of writing twice.
//
// Every failure is an `AuthorityError`: "review_lifecycle_storage_failure" (retryable)
// for anything the database did, a lower-case decision code (not retryable) for
// everything else.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "store/sqlite.hpp"

namespace tarvend::review {

namespace sqlite = store::sqlite;

// One action row as the page sees it (the 27 columns of the version-50 table).
struct ActionRecord {
  std::string lifecycle_action_id;
  std::int64_t revision = 0;
  std::string operation_type;
  std::string review_id;
  std::string project_id;
  std::string expected_review_source_state;
  std::string expected_review_updated_at;
  std::optional<std::string> expected_review_deleted_at;
  std::string target_review_updated_at;
  std::optional<std::string> target_review_deleted_at;
  std::string expected_planning_epoch;
  std::string expected_planning_revision;
  std::string planned_committed_planning_revision;
  std::optional<std::string> committed_planning_epoch;
  std::optional<std::string> committed_planning_revision;
  std::string planning_effect_id;
  std::optional<std::string> source_delete_action_id;
  std::string exact_recycle_entry_id;
  std::string operation_log_effect_id;
  std::string recycle_effect_id;
  std::string current_stage;
  std::optional<std::string> terminal_result;
  std::optional<std::string> last_error_code;
  std::int64_t last_error_retryable = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> terminal_at;

  bool operator==(const ActionRecord&) const = default;
};

struct AuthorityError {
  std::string code;
  bool retryable = false;
  std::string message;

  bool operator==(const AuthorityError&) const = default;
};

template <class T>
using LifecycleResult = std::expected<T, AuthorityError>;

namespace codes {
inline constexpr std::string_view kStorageFailure = "review_lifecycle_storage_failure";
inline constexpr std::string_view kInputInvalid = "review_lifecycle_input_invalid";
inline constexpr std::string_view kIdentityConflict = "review_lifecycle_identity_conflict";
inline constexpr std::string_view kPendingConflict = "review_lifecycle_pending_conflict";
inline constexpr std::string_view kActionNotFound = "review_lifecycle_action_not_found";
inline constexpr std::string_view kStageConflict = "review_lifecycle_stage_conflict";
inline constexpr std::string_view kTerminalConflict = "review_lifecycle_terminal_conflict";
inline constexpr std::string_view kDedicatedAuthority = "review_lifecycle_operation_requires_dedicated_authority";
inline constexpr std::string_view kRecycleEntryConflict = "recycle_entry_conflict";
inline constexpr std::string_view kRecycleEntryLegacyUnbound = "recycle_entry_legacy_unbound";
inline constexpr std::string_view kAlreadyTerminalByOther = "already_terminal_by_other_action";
}  // namespace codes

AuthorityError authority_error(std::string_view code, bool retryable, std::string message);
// "review_lifecycle_storage_failure", retryable.
AuthorityError storage_failure(std::string message);
// `prefix` + ": " + the database's text, as a storage failure.
AuthorityError storage_failure(std::string_view prefix, const sqlite::Error& error);
// A decision code, not retryable.
AuthorityError refusal(std::string_view code, std::string message);

// The current UTC time as RFC 3339 text with the offset "+00:00" and 0, 3, 6 or 9
// fraction digits (as few as represent it exactly).
using NowText = std::function<std::string()>;
std::string utc_now_text();
std::string rfc3339_offset_text(std::int64_t epoch_seconds, std::uint32_t nanoseconds);

// "lifecycle_action_id,revision,...,terminal_at": what every read of an action selects.
const std::string& action_column_list();
// Maps one result row of the action column list, by position.
sqlite::Result<ActionRecord> row_action(const sqlite::Statement& row);
// The action of that id on the caller's connection (in its transaction or not); a
// read failure is "action readback failed: " + the database's text.
LifecycleResult<std::optional<ActionRecord>> readback_in_connection(sqlite::Connection& db,
                                                                    std::string_view lifecycle_action_id);

// --- inputs -------------------------------------------------------------------------------

struct PrepareActionInput {
  std::string lifecycle_action_id;
  std::string operation_type;
  std::string review_id;
  std::string project_id;
  std::string expected_review_source_state;
  std::string expected_review_updated_at;
  std::optional<std::string> expected_review_deleted_at;
  std::string target_review_updated_at;
  std::optional<std::string> target_review_deleted_at;
  std::string expected_planning_epoch;
  std::string expected_planning_revision;
  std::string planned_committed_planning_revision;
  std::string planning_effect_id;
  std::optional<std::string> source_delete_action_id;
  std::string exact_recycle_entry_id;
  std::string operation_log_effect_id;
  std::string recycle_effect_id;
};

struct CompleteActionInput {
  std::string lifecycle_action_id;
  std::int64_t expected_revision = 0;
  std::string expected_stage;
};

struct RecordPlanningCommitInput {
  std::string lifecycle_action_id;
  std::int64_t expected_revision = 0;
  std::string expected_stage;
  std::string committed_planning_epoch;
  std::string committed_planning_revision;
};

struct OperationLogEffectInput {
  std::string lifecycle_action_id;
  std::int64_t expected_revision = 0;
  std::string expected_stage;
  std::string target_title;
  std::string summary;
  std::optional<std::string> impact_summary_json;
  std::optional<std::string> confirmation_json;
  std::optional<std::string> feedback_json;
  std::string created_at;
};

struct RecycleCreateEffectInput {
  std::string lifecycle_action_id;
  std::int64_t expected_revision = 0;
  std::string expected_stage;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> known_impact_summary_json;
  std::string deleted_at;
};

struct RecycleRestoreEffectInput {
  std::string lifecycle_action_id;
  std::int64_t expected_action_revision = 0;
  std::string expected_action_stage;
  std::string exact_recycle_entry_id;
  std::int64_t expected_entry_revision = 0;
  std::string source_delete_action_id;
  std::string restored_at;
};

struct RecordActionFailureInput {
  std::string lifecycle_action_id;
  std::int64_t expected_revision = 0;
  std::string expected_stage;
  std::string error_code;
  bool retryable = false;
  std::optional<std::string> terminal_result;
};

// --- identities -----------------------------------------------------------------------------

// 1 to 240 bytes of ASCII letters, digits, "-", ":" and "_".
bool valid_action_id(std::string_view id);
// "review-lifecycle:" + the action id.
std::string effect_base(std::string_view lifecycle_action_id);
// An unsigned 128-bit decimal (an optional leading "+", then digits only).
std::optional<unsigned __int128> parse_planning_revision(std::string_view text);

// --- operations on the caller's connection -------------------------------------------------
// Each runs its own BEGIN IMMEDIATE transaction on `db`.

LifecycleResult<ActionRecord> prepare_action(sqlite::Connection& db, const PrepareActionInput& input,
                                             const NowText& now);
LifecycleResult<ActionRecord> complete_action(sqlite::Connection& db, const CompleteActionInput& input,
                                              const NowText& now);
LifecycleResult<ActionRecord> record_planning_commit(sqlite::Connection& db, const RecordPlanningCommitInput& input,
                                                     const NowText& now);
LifecycleResult<ActionRecord> record_operation_log(sqlite::Connection& db, const OperationLogEffectInput& input,
                                                   const NowText& now);
LifecycleResult<ActionRecord> record_recycle_create(sqlite::Connection& db, const RecycleCreateEffectInput& input,
                                                    const NowText& now);
LifecycleResult<ActionRecord> record_recycle_restore(sqlite::Connection& db, const RecycleRestoreEffectInput& input,
                                                     const NowText& now);
LifecycleResult<ActionRecord> record_action_failure(sqlite::Connection& db, const RecordActionFailureInput& input,
                                                    const NowText& now);

// Reads without a transaction.
LifecycleResult<std::optional<ActionRecord>> read_pending_action(sqlite::Connection& db, std::string_view review_id);
LifecycleResult<std::vector<ActionRecord>> list_pending_actions(sqlite::Connection& db);

// --- the commands' operations: each opens its own connection and closes it ------------------

LifecycleResult<ActionRecord> prepare_review_lifecycle_action(app::AppHandle& app, const PrepareActionInput& input);
LifecycleResult<ActionRecord> complete_review_lifecycle_action(app::AppHandle& app, const CompleteActionInput& input);
LifecycleResult<std::optional<ActionRecord>> readback_review_lifecycle_action(app::AppHandle& app,
                                                                             std::string_view lifecycle_action_id);
LifecycleResult<std::optional<ActionRecord>> read_pending_review_lifecycle_action(app::AppHandle& app,
                                                                                 std::string_view review_id);
LifecycleResult<std::vector<ActionRecord>> list_pending_review_lifecycle_actions(app::AppHandle& app);
LifecycleResult<ActionRecord> record_review_lifecycle_planning_commit(app::AppHandle& app,
                                                                      const RecordPlanningCommitInput& input);
LifecycleResult<ActionRecord> record_review_lifecycle_operation_log(app::AppHandle& app,
                                                                    const OperationLogEffectInput& input);
LifecycleResult<ActionRecord> record_review_lifecycle_recycle_create(app::AppHandle& app,
                                                                     const RecycleCreateEffectInput& input);
LifecycleResult<ActionRecord> record_review_lifecycle_recycle_restore(app::AppHandle& app,
                                                                      const RecycleRestoreEffectInput& input);
LifecycleResult<ActionRecord> record_review_lifecycle_action_failure(app::AppHandle& app,
                                                                     const RecordActionFailureInput& input);

}  // namespace tarvend::review
