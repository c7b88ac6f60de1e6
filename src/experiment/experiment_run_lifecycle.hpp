#pragma once
// The metadata lifecycle of experiments and experiment runs.
//
// - The preflight reports, without writing, everything in the database that still
//   refers to an owner: the dependencies that block its permanent removal, its own
//   relation rows that a removal would take with it, and a state digest that changes
//   whenever any of that changes.
// - Soft delete and restore set or clear the owner's `deleted_at` and write one
//   operation-log row in the same BEGIN IMMEDIATE transaction.
// - The permanent removal of a soft-deleted owner is guarded by a single-use token
//   (lifecycle_token_store.hpp): issue recomputes the preflight and compares its
//   digest with the one the user saw; confirm spends the token, recomputes the
//   preflight inside its write transaction, deletes the owner's relation rows and the
//   owner row, writes its log row, commits and verifies.
//
// No operation here acts on a file. Every failure is one error text that begins with
// a "LIFECYCLE_" code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "common/error.hpp"
#include "experiment/lifecycle_codes.hpp"
#include "experiment/lifecycle_digest.hpp"
#include "experiment/lifecycle_token_store.hpp"
#include "store/sqlite.hpp"

namespace tarvend::experiment {

namespace sqlite = store::sqlite;

// The two owner types. Their texts are matched byte for byte; only these constants,
// never a caller's text, are ever written into a statement.
enum class OwnerType { Experiment, ExperimentRun };

std::optional<OwnerType> parse_owner_type(std::string_view text);
std::string_view owner_type_text(OwnerType type);
// "experiments" or "experiment_runs".
std::string_view owner_table(OwnerType type);
// The table of an owner type text, or "LIFECYCLE_OWNER_NOT_FOUND".
Result<std::string_view> owner_table(std::string_view owner_type);

// --- preflight ----------------------------------------------------------------------------

struct LifecycleOwnerInput {
  std::string owner_type;
  std::string owner_id;
};

struct DependencyCount {
  std::string kind;
  std::int64_t count = 0;
  bool operator==(const DependencyCount&) const = default;
};

struct LifecyclePreflight {
  std::string owner_type;
  std::string owner_id;
  bool deleted = false;
  std::string owner_revision;  // the owner row's updated_at
  std::optional<std::string> deleted_at;
  std::vector<DependencyCount> blocking_dependencies;
  std::vector<DependencyCount> cleanable_relations;
  std::vector<std::string> binding_ids;
  std::vector<std::string> file_ref_ids;
  std::vector<std::string> representative_relation_ids;
  std::int64_t metric_count = 0;
  std::string state_digest;  // 16 lower-case hexadecimal digits
};

// Runs the preflight's statements on `db` without a transaction of its own (the
// caller's transaction, if any, is left as it is).
Result<LifecyclePreflight> preflight_in_connection(sqlite::Connection& db, std::string_view owner_type,
                                                   std::string_view owner_id);

// `db_inspect_experiment_run_lifecycle`: its own connection, no transaction.
Result<LifecyclePreflight> db_inspect_experiment_run_lifecycle(app::AppHandle& app, const LifecycleOwnerInput& input);

// --- soft delete and restore ----------------------------------------------------------

struct LifecycleMutationInput {
  std::string owner_type;
  std::string owner_id;
  std::string occurred_at;   // stored unchanged
  std::string operation_id;  // names the log row "operation-log-" + operation_id
};

struct LifecycleMutationResult {
  std::string owner_type;
  std::string owner_id;
  bool changed = false;
  std::optional<std::string> operation_log_id;
};

// What the operation-log row records of a lifecycle change.
struct LifecycleLogDetails {
  std::string previous_state;  // "active", "deleted"
  std::string new_state;       // "deleted", "active", "hardDeleted"
  std::uint64_t representative_cleanup_count = 0;
  std::uint64_t binding_cleanup_count = 0;
  std::uint64_t file_ref_cleanup_count = 0;
  std::optional<std::string> preflight_correlation_id;
};

// Inserts the lifecycle log row on the caller's open transaction and returns its id.
Result<std::string> write_log(sqlite::Connection& db, const LifecycleMutationInput& input,
                              std::string_view operation_type, const LifecycleLogDetails& details);

// One BEGIN IMMEDIATE transaction on `db`: read the owner, guarded update, log row,
// commit. A repeated soft delete changes nothing and answers `changed` false.
Result<LifecycleMutationResult> mutate_owner(sqlite::Connection& db, const LifecycleMutationInput& input, bool restore);

Result<LifecycleMutationResult> db_soft_delete_experiment_run_metadata(app::AppHandle& app,
                                                                      const LifecycleMutationInput& input);
Result<LifecycleMutationResult> db_restore_experiment_run_metadata(app::AppHandle& app,
                                                                  const LifecycleMutationInput& input);

// --- permanent delete --------------------------------------------------------------------

struct HardMetadataDeleteInput {
  std::string preflight_token;
  std::string occurred_at;
  std::string operation_id;
};

// The first rule that holds, as its bare code: not soft-deleted, runs, metrics,
// source dependencies, any other blocking dependency.
Result<void> validate_hard_delete_preflight(const LifecyclePreflight& preflight);

// Issue on a caller's connection (autocommit): preflight, rules, digest comparison,
// clock, token.
Result<LifecycleIssuedToken> issue_preflight_token_in_connection(sqlite::Connection& db, LifecycleTokenStore& store,
                                                                 const LifecycleTokenIssueInput& input);
Result<LifecycleIssuedToken> db_issue_experiment_run_lifecycle_preflight_token(app::AppHandle& app,
                                                                               LifecycleTokenStore& store,
                                                                               const LifecycleTokenIssueInput& input);

// Reads the clock, spends the token (from then on it is spent whatever happens),
// opens the connection and runs the database work below.
Result<LifecycleMutationResult> db_confirm_experiment_run_hard_metadata_delete(app::AppHandle& app,
                                                                              LifecycleTokenStore& store,
                                                                              const HardMetadataDeleteInput& input);
// The database work of a confirmation whose token is already spent, on an open
// connection outside any transaction: BEGIN IMMEDIATE, preflight again, rules,
// digest, deletes, log row, COMMIT, verification.
Result<LifecycleMutationResult> confirm_hard_delete_in_connection(sqlite::Connection& db,
                                                                  const StoredLifecycleToken& token,
                                                                  const HardMetadataDeleteInput& input);

}  // namespace tarvend::experiment
