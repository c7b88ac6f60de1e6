#include "store/schema/engine.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "store/schema/base_tables.hpp"
#include "store/schema/experiment_planning_relation.hpp"
#include "store/schema/experiment_six_field_schema.hpp"
#include "store/schema/steps_13_23.hpp"
#include "store/schema/steps_24_39.hpp"
#include "store/schema/steps_40_51.hpp"
#include "store/schema/validate.hpp"
#include "store/start_stage.hpp"

namespace tarvend::store::schema {

using sqlite::Connection;

namespace {

// The labels of one stage: its stage name, its version label and the table it is
// about (nullptr when none).
using Label = ladder::StepLabel;
using ladder::label_error;
using ladder::labelled;

SchemaResult<void> exec_stage(Connection& db, std::string_view sql, const Label& label) {
  return labelled(label, db.exec(sql));
}

// An owner's hook that nobody installed is a failed step, never a skipped one.
SchemaInitializationError missing_hook(const Label& label, const char* hook_name) {
  return label_error(label, std::string("schema step ") + hook_name + " is not installed");
}

SchemaResult<std::int64_t> read_user_version(Connection& db, const Label& label) {
  return labelled(label, sqlite::user_version(db), kSourceVersionUnsupported);
}

// ---------------------------------------------------------------------------
// The ladder of the fresh path.

struct LadderContext {
  std::int64_t source_version = 0;
};

using LadderStepFn = std::function<SchemaResult<void>(Connection&, const OwnerSteps&, const LadderContext&)>;

struct LadderStep {
  const char* stage;
  LadderStepFn run;
};

// A step the store runs itself; it labels its own failures.
LadderStep store_step(const char* stage, SchemaResult<void> (*step)(Connection&)) {
  return {stage, [step](Connection& db, const OwnerSteps&, const LadderContext&) { return step(db); }};
}

// A step whose content belongs to another subsystem, reached through its hook.
template <class Hook>
LadderStep hook_step(Hook OwnerSteps::*member, const char* hook_name, Label label) {
  return {label.stage,
          [=](Connection& db, const OwnerSteps& owners, const LadderContext& context) -> SchemaResult<void> {
            const Hook& hook = owners.*member;
            if (!hook) return std::unexpected(missing_hook(label, hook_name));
            std::expected<void, std::string> result;
            if constexpr (std::is_same_v<Hook, OwnerStepWithVersion>) {
              result = hook(db, context.source_version);
            } else {
              result = hook(db);
            }
            if (!result) return std::unexpected(label_error(label, std::move(result).error()));
            return {};
          }};
}

// Step 41: the version-40 journal tables must pass their contract.
SchemaResult<void> check_v40_contract(Connection& db, const OwnerSteps& owners, const LadderContext&) {
  const Label label{"manuscript-provisioning-v40-source-validator", 40, "manuscript_provisioning_operation_attempts"};
  if (!owners.provisioning_operation_state_contract) {
    return std::unexpected(missing_hook(label, "provisioning_operation_state_contract"));
  }
  auto valid = owners.provisioning_operation_state_contract(db, true);
  if (!valid) return std::unexpected(label_error(label, std::move(valid).error(), kSourceSchemaInvalid));
  if (!*valid) {
    return std::unexpected(
        label_error(label, "v40 provisioning operation-state schema is invalid", kSourceSchemaInvalid));
  }
  return {};
}

// Step 43: the migration-41 step rejects with a code and a stage of its own; one
// without a stage (a lack of memory inside it) is labelled with the step's.
constexpr const char* kV41Stage = "manuscript-provisioning-durable-step-progress";
SchemaResult<void> run_v41(Connection& db, const OwnerSteps& owners, const LadderContext&) {
  if (!owners.provisioning_v41_step_progress) {
    return std::unexpected(missing_hook({kV41Stage, 41}, "provisioning_v41_step_progress"));
  }
  auto result = owners.provisioning_v41_step_progress(db);
  if (!result) {
    const OwnerStepRejection& rejection = result.error();
    return std::unexpected(schema_error(
        rejection.code, rejection.stage.empty() ? kV41Stage : rejection.stage, 41, std::nullopt,
        rejection.message.empty() ? "v41 durable step progress migration rejected" : rejection.message));
  }
  return {};
}

LadderStep set_version_step(Label label, std::int64_t version) {
  return {label.stage, [=](Connection& db, const OwnerSteps&, const LadderContext&) {
            return labelled(label, sqlite::set_user_version(db, version));
          }};
}

const std::vector<LadderStep>& ladder_steps() {
  static const std::vector<LadderStep> steps = {
      /*  1 */ store_step("review-permanent-delete-guard-replay-suspension", &step_review_guard_suspension),
      /*  2 */ store_step("initial-schema", &step_v1),
      /*  3 */ store_step("legacy-output-gap-repair", &step_legacy_output_gap_repair),
      /*  4 */ store_step("legacy-output-conversion-repair", &step_legacy_output_conversion_repair),
      /*  5 */ store_step("experiment-schema", &step_v5),
      /*  6 */ store_step("output-conversion-schema", &step_v6),
      /*  7 */ store_step("literature-schema", &step_v7),
      /*  8 */ store_step("formal-output-schema", &step_v8),
      /*  9 */ store_step("output-gap-closure-schema", &step_v9),
      /* 10 */ store_step("operation-audit-schema", &step_v10),
      /* 11 */ store_step("output-five-layer-schema", &step_v11),
      /* 12 */ store_step("output-relation-schema", &step_v12),
      /* 13 */ store_step("output-file-ref-schema", &step_v13),
      /* 14 */ store_step("output-source-link-schema", &step_v14),
      /* 15 */ store_step("output-gap-feedback-schema", &step_v15),
      /* 16 */ store_step("research-trace-schema", &step_v16),
      /* 17 */ store_step("file-identity-binding-schema", &step_v17),
      /* 18 */ store_step("managed-root-schema", &step_v18),
      /* 19 */ store_step("manuscript-channel-schema", &step_v19),
      /* 20 */ store_step("literature-channel-partial-repair", &step_v20),
      /* 21 */ store_step("literature-candidate-metadata", &step_v21),
      /* 22 */ store_step("experiment-business-model", &step_v22),
      /* 23 */ store_step("experiment-created-local-time", &step_v23),
      /* 24 */ store_step("experiment-workspace-title-identity", &step_v24),
      /* 25 */ store_step("experiment-provisioning-identity", &step_v25),
      /* 26 */ store_step("experiment-run-provisioning-identity", &step_v26),
      /* 27 */ store_step("experiment-representative-run", &step_v27),
      /* 28 */ store_step("experiment-file-body-single-source", &step_v28),
      /* 29 */ store_step("experiment-workspace-identity-enforcement", &step_v29),
      /* 30 */ store_step("experiment-shared-open-file-ref-identity", &step_v30),
      /* 31 */ store_step("experiment-run-multi-manuscript-identity", &step_v31),
      /* 32 */ store_step("experiment-run-switch-durable-recovery", &step_v32),
      /* 33 */ store_step("experiment-run-save-as-durable-operation", &step_v33),
      /* 34 */ store_step("experiment-run-switch-context-snapshot", &step_v34),
      /* 35 */ store_step("experiment-run-switch-canonical-writeback", &step_v35),
      /* 36 */ store_step("experiment-manuscript-final-convergence", &step_v36),
      /* 37 */ store_step("experiment-manuscript-canonical-recovery-schema", &step_v37_recovery_schema),
      /* 38 */
      hook_step(&OwnerSteps::legacy_experiment_switch_recoveries, "legacy_experiment_switch_recoveries",
                {"experiment-manuscript-legacy-recovery-reconciliation", 37}),
      /* 39 */ store_step("experiment-title-purpose-sentinel-cleanup", &step_v39),
      /* 40 */
      hook_step(&OwnerSteps::provisioning_v40_tables, "provisioning_v40_tables",
                {"manuscript-provisioning-operation-state", 40, "manuscript_provisioning_operation_attempts"}),
      /* 41 */ {"manuscript-provisioning-v40-source-validator", &check_v40_contract},
      /* 42 */ set_version_step({"manuscript-provisioning-v40-source-version", 40}, 40),
      /* 43 */ {kV41Stage, &run_v41},
      /* 44 */
      hook_step(&OwnerSteps::save_as_v42_tables, "save_as_v42_tables",
                {"typed-owner-neutral-manuscript-save-as-operation", 42, "manuscript_save_as_operations"}),
      /* 45 */ store_step("drop-experiment-private-save-as-operation", &step_v43),
      /* 46 */ store_step("drop-run-private-save-as-operation", &step_v44),
      /* 47 */
      hook_step(&OwnerSteps::save_as_v45_deterministic_ordering, "save_as_v45_deterministic_ordering",
                {"save-as-j0-invariants-and-deterministic-recovery-order", 45, "manuscript_save_as_operations"}),
      /* 48 */
      hook_step(&OwnerSteps::save_as_custody_v46, "save_as_custody_v46",
                {"save-as-candidate-custody-receipt-and-exact-cleanup", 46, "manuscript_save_as_candidate_custody"}),
      /* 49 */
      hook_step(&OwnerSteps::save_as_finalization_v47_v48, "save_as_finalization_v47_v48",
                {"save-as-lifecycle-finalization-atomicity", 47, "manuscript_save_as_finalizations"}),
      /* 50 */
      hook_step(&OwnerSteps::review_lifecycle_v50, "review_lifecycle_v50",
                {"review-lifecycle-durable-action-authority", 50, "review_lifecycle_actions"}),
      /* 51 */
      hook_step(&OwnerSteps::review_permanent_delete_v51, "review_permanent_delete_v51",
                {"review-permanent-delete-durable-authority-foundation", 51, "review_lifecycle_actions"}),
      /* 52 */ store_step("experiment-six-field-schema-foundation", &experiment_six_field_schema::step_v52),
      /* 53 */
      hook_step(&OwnerSteps::formal_switch_v53, "formal_switch_v53",
                {"formal-switch-shared-durable-persistence-foundation", 53, "formal_switch_operations"}),
      /* 54 */
      hook_step(&OwnerSteps::review_structured_state_v54, "review_structured_state_v54",
                {"review-structured-state-canonical-authority", 54, "review_structured_states"}),
      /* 55 */
      hook_step(&OwnerSteps::ai_ledger_v55, "ai_ledger_v55",
                {"canonical-conversation-message-call-attempt-foundation", 55, "ai_call_attempts"}),
      /* 56 */
      hook_step(&OwnerSteps::ai_material_v56, "ai_material_v56",
                {"ai-call-attempt-file-ref-explicit-authorization", 56, "ai_call_attempt_file_ref_authorizations"}),
      /* 57 */
      hook_step(&OwnerSteps::ai_material_v57, "ai_material_v57",
                {"same-conversation-ai-context-request-approval-loop", 57, "ai_context_requests"}),
      /* 58 */
      hook_step(&OwnerSteps::ai_results_v58, "ai_results_v58",
                {"parse-draft-minimal-standard-result-task-action-closure", 58, "ai_standard_results"}),
      /* 59 */ store_step("v59-fresh-relation-contract", &experiment_planning_relation::step_v59),
      /* 60 */
      {"required-table-check",
       [](Connection& db, const OwnerSteps& owners, const LadderContext&) { return validate_current_schema(db, owners); }},
      /* 61 */
      store_step("experiment-created-local-time-foreign-key-release", &step_v23_foreign_key_release),
      /* 62 */ set_version_step({"schema-version", 59}, 59),
      /* 63 */
      {"user-version-check",
       [](Connection& db, const OwnerSteps&, const LadderContext&) { return validate_user_version(db); }},
  };
  return steps;
}

// Builds the ladder's result from its image on the caller's open transaction: the
// same objects and rows, without the tables that the ladder rebuilds and drops on
// the way. The image was made by this ladder with these owners and checked against
// it when the program was built; the version check is the ladder's last step.
SchemaResult<void> build_from_image(Connection& db, std::span<const std::string_view> image) {
  const StartStage stage("fresh-schema-image");
  for (std::string_view statement : image) {
    if (auto r = exec_stage(db, statement, {"fresh-schema-image", kPrePlanningSchemaVersion}); !r) return r;
  }
  return validate_user_version(db);
}

// Runs ladder steps 1..last on the caller's open transaction.
SchemaResult<void> run_ladder(Connection& db, const OwnerSteps& owners, const LadderContext& context, int last) {
  const auto& steps = ladder_steps();
  for (int number = 1; number <= last; ++number) {
    const LadderStep& step = steps[static_cast<std::size_t>(number - 1)];
    const StartStage stage(step.stage);
    if (auto r = step.run(db, owners, context); !r) return r;
  }
  return {};
}

// ---------------------------------------------------------------------------
// The paths.

// An owner's exact-shape check run right after the fresh ladder committed.
SchemaResult<void> post_commit_check(Connection& db, const OwnerCheck& check, const char* hook_name,
                                     const Label& label, const char* false_message) {
  const StartStage stage(label.stage);
  if (!check) return std::unexpected(missing_hook(label, hook_name));
  auto valid = check(db);
  if (!valid) return std::unexpected(label_error(label, std::move(valid).error(), kTargetSchemaInvalid));
  if (!*valid) return std::unexpected(label_error(label, false_message, kTargetSchemaInvalid));
  return {};
}

// Whether a stage that changes the stored version did its work, or found that another
// process (a second start on the same file) had changed the version first. Then it
// wrote nothing, and the engine chooses again from the version stored now.
enum class Claim { Done, TakenByAnother };

// An error found without the write lock stands only when the file did not change under
// it: if another start moved the stored version away from `seen` meanwhile, what was
// read may be half old and half new, and the choice of path goes round again.
SchemaResult<Claim> unless_moved(Connection& db, std::int64_t seen, SchemaInitializationError error) {
  auto now = sqlite::user_version(db);
  if (now && *now != seen) return Claim::TakenByAnother;
  return std::unexpected(std::move(error));
}

SchemaResult<std::int64_t> count_schema_objects(Connection& db) {
  return labelled({"v59-fresh-admission", 59},
                  sqlite::query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"),
                  kSourceVersionUnsupported);
}

const SchemaInitializationError& unversioned_schema_error() {
  static const SchemaInitializationError error = label_error(
      {"v59-fresh-admission", 59}, "An unversioned existing schema is not a fresh database", kSourceVersionUnsupported);
  return error;
}

SchemaResult<Claim> fresh_path(Connection& db, const OwnerSteps& owners, std::int64_t source_version) {
  const StartStage stage("v59-fresh-admission");
  // A file that has schema objects without a version is refused before the write lock
  // is taken, so a refused file is never locked for writing.
  auto objects = count_schema_objects(db);
  if (!objects) return unless_moved(db, source_version, std::move(objects).error());
  if (*objects != 0) return unless_moved(db, source_version, unversioned_schema_error());

  {
    auto transaction = labelled({"transaction-begin", 59}, sqlite::Transaction::begin_immediate(db));
    if (!transaction) return std::unexpected(std::move(transaction).error());
    // What was read above may be stale: another start may have built the file while
    // this one waited for the lock. Only what is read under the lock decides.
    auto version = read_user_version(db, {"source-version-read", 59});
    if (!version) return std::unexpected(std::move(version).error());
    if (*version != source_version) return Claim::TakenByAnother;
    auto locked_objects = count_schema_objects(db);
    if (!locked_objects) return std::unexpected(std::move(locked_objects).error());
    if (*locked_objects != 0) return std::unexpected(unversioned_schema_error());
    // A failing step leaves the transaction to the guard, which rolls it back.
    auto built = owners.fresh_image.empty()
                     ? run_ladder(db, owners, LadderContext{source_version}, kLadderStepCount)
                     : build_from_image(db, owners.fresh_image);
    if (!built) return std::unexpected(std::move(built).error());
    if (auto r = labelled({"transaction-commit", 59}, transaction->commit()); !r) {
      return std::unexpected(std::move(r).error());
    }
  }

  if (auto r = post_commit_check(db, owners.provisioning_contract_is_valid, "provisioning_contract_is_valid",
                                 {"post-commit-provisioning-contract-validator", 59},
                                 "committed provisioning contract failed exact validation");
      !r) {
    return std::unexpected(std::move(r).error());
  }
  if (auto r = post_commit_check(db, owners.save_as_schema_is_current, "save_as_schema_is_current",
                                 {"post-commit-v42-validator", 59, "manuscript_save_as_operations"},
                                 "committed v42 typed Save As operation schema failed exact validation");
      !r) {
    return std::unexpected(std::move(r).error());
  }
  return Claim::Done;
}

// The checks that end the paths at version 59, run without the write lock.
SchemaResult<Claim> validate_at_pre_planning_version(Connection& db, const OwnerSteps& owners) {
  if (auto r = validate_current_schema(db, owners); !r) {
    return unless_moved(db, kPrePlanningSchemaVersion, std::move(r).error());
  }
  if (auto r = validate_user_version(db); !r) return unless_moved(db, kPrePlanningSchemaVersion, std::move(r).error());
  return Claim::Done;
}

SchemaResult<Claim> predecessor_path(Connection& db, const OwnerSteps& owners) {
  const StartStage stage("v59-predecessor-admission");
  constexpr std::int64_t kPredecessorVersion = 58;
  if (auto r = validate_current_schema(db, owners); !r) {
    return unless_moved(db, kPredecessorVersion, std::move(r).error());
  }
  if (auto r = labelled({"v59-predecessor-admission-all-four-relations-null", 59, "experiments"},
                     experiment_planning_relation::preflight(db));
      !r) {
    return unless_moved(db, kPredecessorVersion, std::move(r).error());
  }

  // Foreign keys are off only around this one transaction; they come back on
  // whatever happened inside it.
  auto migrated = [&]() -> SchemaResult<Claim> {
    if (auto r = exec_stage(db, "PRAGMA foreign_keys=OFF;", {"v59-foreign-key-suspension", 59}); !r) {
      return std::unexpected(std::move(r).error());
    }
    auto transaction = labelled({"v59-transaction-begin", 59}, sqlite::Transaction::begin_immediate(db));
    if (!transaction) return std::unexpected(std::move(transaction).error());
    auto version = read_user_version(db, {"source-version-read", 59});
    if (!version) return std::unexpected(std::move(version).error());
    if (*version != kPredecessorVersion) return Claim::TakenByAnother;
    if (auto r = labelled({"v59-relation-migration", 59, "experiments"}, experiment_planning_relation::apply(db)); !r) {
      return std::unexpected(std::move(r).error());
    }
    if (auto r = labelled({"v59-user-version", 59}, sqlite::set_user_version(db, 59)); !r) {
      return std::unexpected(std::move(r).error());
    }
    if (auto r = labelled({"v59-transaction-commit", 59}, transaction->commit()); !r) {
      return std::unexpected(std::move(r).error());
    }
    return Claim::Done;
  }();
  auto restored = exec_stage(db, "PRAGMA foreign_keys=ON;", {"v59-foreign-key-restore", 59});
  if (!migrated) return migrated;
  if (!restored) return std::unexpected(std::move(restored).error());
  if (*migrated == Claim::TakenByAnother) return Claim::TakenByAnother;
  return validate_at_pre_planning_version(db, owners);
}

SchemaResult<Claim> version_59_path(Connection& db, const OwnerSteps& owners) {
  const StartStage stage("v59-relation-contract");
  if (auto r = labelled({"v59-relation-contract", 59, "experiments"}, experiment_planning_relation::validate_target(db));
      !r) {
    return unless_moved(db, kPrePlanningSchemaVersion, std::move(r).error());
  }
  return validate_at_pre_planning_version(db, owners);
}

// An owner's step or check run outside the ladder, labelled with `label`.
SchemaResult<void> owner_step(Connection& db, const OwnerStep& hook, const char* hook_name, const Label& label) {
  const StartStage stage(label.stage);
  if (!hook) return std::unexpected(missing_hook(label, hook_name));
  if (auto r = hook(db); !r) return std::unexpected(label_error(label, std::move(r).error()));
  return {};
}

// One install transaction of the planning or the conversation-lifecycle tables:
// begin, the owner's statements, the new version, commit; any failure rolls back.
struct InstallLabels {
  const char* begin;
  const char* source_version;  // the version read again under the write lock
  const char* install;
  const char* version;
  const char* commit;
};

// Installs the next version over `from` in one transaction; a file that another start
// has already taken past `from` is left to the validation that follows.
SchemaResult<void> install_version(Connection& db, const OwnerStep& install, const char* hook_name,
                                   const InstallLabels& labels, std::int64_t from, std::int64_t new_version) {
  const StartStage stage(labels.install);
  auto transaction = labelled({labels.begin, 61}, sqlite::Transaction::begin_immediate(db));
  if (!transaction) return std::unexpected(std::move(transaction).error());
  auto version = read_user_version(db, {labels.source_version, 61});
  if (!version) return std::unexpected(std::move(version).error());
  if (*version != from) return {};
  if (auto r = owner_step(db, install, hook_name, {labels.install, 61}); !r) return r;
  if (auto r = labelled({labels.version, 61}, sqlite::set_user_version(db, new_version)); !r) return r;
  return labelled({labels.commit, 61}, transaction->commit());
}

// The pre-planning stages: admission of an empty file (the whole ladder in one
// transaction), of an admitted version-58 file, or of a version-59 file; each ends at
// version 59, committed. `seen` is the version the caller chose this path by.
SchemaResult<Claim> pre_planning_stages(Connection& db, const OwnerSteps& owners, std::int64_t seen) {
  if (auto r = exec_stage(db, "PRAGMA foreign_keys = ON;", {"pragma", 59}); !r) {
    return std::unexpected(std::move(r).error());
  }
  auto version = read_user_version(db, {"source-version-read", 59});
  if (!version) return std::unexpected(std::move(version).error());
  if (*version != seen) return Claim::TakenByAnother;
  switch (*version) {
    case 0: return fresh_path(db, owners, *version);
    case 58: return predecessor_path(db, owners);
    case 59: return version_59_path(db, owners);
    default:
      return std::unexpected(
          label_error({"v59-predecessor-version", 59},
                   "Only fresh databases and admitted v58 predecessors are supported; found " + std::to_string(*version),
                   kSourceVersionUnsupported));
  }
}

}  // namespace

std::string_view ladder_step_stage(int number) {
  if (number < 1 || number > kLadderStepCount) return {};
  return ladder_steps()[static_cast<std::size_t>(number - 1)].stage;
}

SchemaResult<void> validate_user_version(Connection& db) {
  const Label label{"user-version-check", 59};
  auto version = labelled(label, sqlite::user_version(db), kSchemaVersionInvalid);
  if (!version) return std::unexpected(std::move(version).error());
  if (*version != kPrePlanningSchemaVersion) {
    return std::unexpected(label_error(label,
                                    "PRAGMA user_version is " + std::to_string(*version) + ", expected " +
                                        std::to_string(kPrePlanningSchemaVersion),
                                    kSchemaVersionInvalid));
  }
  return {};
}

// Runs `checks`, which only read, in one read transaction: the schema's checks ask
// hundreds of questions, and each asked on its own takes the file's shared lock (and
// the look beside the file that every lock of the program's makes) and lets it go
// again. In one transaction they take it once, and all see one state of the file.
template <class Checks>
SchemaResult<void> validate_in_one_read(Connection& db, Checks&& checks) {
  auto snapshot = labelled({"schema-validate-begin", 61}, sqlite::Transaction::begin_deferred(db));
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  if (auto r = checks(); !r) return r;
  return labelled({"schema-validate-end", 61}, snapshot->commit());
}

SchemaResult<void> run_migrations(Connection& db, const OwnerSteps& owners) {
  if (auto r = exec_stage(db, "PRAGMA foreign_keys=ON;", {"planning-fk-on", 61}); !r) return r;

  // The path is chosen from the stored version; a stage that finds under the write lock
  // that another start changed the version first sends the choice round again. The
  // version only grows, so this ends.
  for (;;) {
    auto version = read_user_version(db, {"planning-source-version", 61});
    if (!version) return std::unexpected(std::move(version).error());

    // An admitted file may still carry the first form of the representative-run
    // compact trigger, which collides with its own unique sort index once rows are
    // reordered. It is replaced before anything validates the file; a current
    // trigger is left alone, so nothing is written then.
    if (*version >= 58 && *version <= kTargetSchemaVersion) {
      if (auto r = replace_legacy_representative_run_compact_trigger(db); !r) {
        return std::unexpected(std::move(r).error());
      }
    }

    if (*version == 60 || *version == 61) break;
    auto claim = pre_planning_stages(db, owners, *version);
    if (!claim) return std::unexpected(std::move(claim).error());
    if (*claim == Claim::TakenByAnother) continue;
    if (auto r = install_version(db, owners.planning_install_schema, "planning_install_schema",
                                 {"planning-schema-begin", "planning-source-version", "planning-schema-install",
                                  "planning-schema-version", "planning-schema-commit"},
                                 kPrePlanningSchemaVersion, 60);
        !r) {
      return r;
    }
    break;
  }

  if (auto r = validate_in_one_read(db, [&]() -> SchemaResult<void> {
        if (auto checked = validate_current_schema(db, owners); !checked) return checked;
        if (auto checked = owner_step(db, owners.planning_validate_schema, "planning_validate_schema",
                                      {"planning-schema-validate", 61});
            !checked) {
          return checked;
        }
        const StartStage stage("planning-d4-preserved");
        return labelled({"planning-d4-preserved", 61}, experiment_planning_relation::validate_target(db));
      });
      !r) {
    return r;
  }

  auto current = read_user_version(db, {"conversation-source-version", 61});
  if (!current) return std::unexpected(std::move(current).error());
  if (*current == 60) {
    if (auto r = install_version(db, owners.conversation_lifecycle_v61, "conversation_lifecycle_v61",
                                 {"conversation-lifecycle-begin", "conversation-source-version",
                                  "conversation-lifecycle-install", "conversation-lifecycle-version",
                                  "conversation-lifecycle-commit"},
                                 60, 61);
        !r) {
      return r;
    }
  }

  return owner_step(db, owners.conversation_validate_schema, "conversation_validate_schema",
                    {"conversation-lifecycle-validate", 61});
}

SchemaResult<void> run_ladder_through(Connection& db, const OwnerSteps& owners, int last_step) {
  if (last_step < 0 || last_step > kLadderStepCount) {
    return std::unexpected(label_error({"transaction-begin", 59},
                                    "ladder step " + std::to_string(last_step) + " does not exist"));
  }
  auto transaction = labelled({"transaction-begin", 59}, sqlite::Transaction::begin_immediate(db));
  if (!transaction) return std::unexpected(std::move(transaction).error());
  if (auto r = run_ladder(db, owners, LadderContext{0}, last_step); !r) return r;
  return labelled({"transaction-commit", 59}, transaction->commit());
}

}  // namespace tarvend::store::schema
