#pragma once
// Ladder steps 24 to 39: the workspace title identity of experiments and runs, the
// managed default-folder and manuscript identity indexes of their file references,
// representative runs, the development-data clean-up of version 29, and the
// owner-private switch-recovery and Save As journal tables of experiments and runs.
//
// Each step runs on the ladder's open transaction and returns its failure already
// labelled with its stage, version and table. The CREATE statements are exposed so
// that the start-up validation compares stored texts with the same constants.
#include <string_view>

#include "store/schema/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::store::schema {

// --- versions 25, 26, 30: file reference identity indexes ------------------------------
extern const std::string_view kFileRefsExperimentDefaultFolderOwnerIndexSql;
extern const std::string_view kFileRefsExperimentRunDefaultFolderOwnerIndexSql;
extern const std::string_view kFileRefsIdentityIndexSql;  // the seven-column identity of version 30

// --- version 27: representative runs ------------------------------------------------------
extern const std::string_view kRepresentativeRunsTableSql;
extern const std::string_view kRepresentativeRunsExperimentRunIndexSql;   // unique (experiment_id, run_id)
extern const std::string_view kRepresentativeRunsExperimentSortIndexSql;  // unique (experiment_id, sort_order)
extern const std::string_view kRepresentativeRunsRunIndexSql;
// trg_experiment_representative_runs_compact_after_delete: after a row is deleted,
// every later row of the same experiment moves down by one sort position and is
// stamped with CURRENT_TIMESTAMP. SQLite checks the unique (experiment_id,
// sort_order) index row by row in rowid order, so a single "sort_order - 1" update
// collides as soon as the rows are not stored in their sort order (after any
// reorder). The trigger therefore first lifts the later rows above every sort order
// of the experiment, then brings them down to their final places; no two rows ever
// share a sort order in between.
inline constexpr const char* kRepresentativeRunCompactTriggerName =
    "trg_experiment_representative_runs_compact_after_delete";
extern const std::string_view kRepresentativeRunCompactTriggerSql;

// True when the stored trigger text is exactly the current one (absent: false).
sqlite::Result<bool> representative_run_compact_trigger_is_current(sqlite::Connection& db);

// Replaces a compact trigger whose stored text is not the current one (the earlier
// single-update form) by the current one, atomically (inside a savepoint, so it
// works both in autocommit mode and inside an open transaction). Returns true when
// it replaced or created the trigger, false when the trigger was already current or
// the table does not exist. Failures carry kRepresentativeRunCompactTriggerRepairStage,
// version 27, table experiment_representative_runs.
inline constexpr const char* kRepresentativeRunCompactTriggerRepairStage =
    "experiment-representative-run-compact-trigger-repair";
SchemaResult<bool> replace_legacy_representative_run_compact_trigger(sqlite::Connection& db);

// --- versions 32 to 37: switch recovery and Save As journal tables ------------------------
extern const std::string_view kRunSwitchRecoveriesTableSql;
extern const std::string_view kRunSwitchRecoveriesIndexesSql;  // two indexes and row 32
extern const std::string_view kRunSaveAsOperationsTableSql;
extern const std::string_view kRunSaveAsOperationsIndexesSql;  // two indexes and row 33
extern const std::string_view kExperimentSaveAsOperationsTableSql;
extern const std::string_view kExperimentSaveAsOperationsIndexesSql;  // two indexes and row 36
extern const std::string_view kExperimentSwitchRecoveriesTableSql;
extern const std::string_view kExperimentSwitchRecoveriesIndexesSql;  // two indexes, no row

// --- version 29 and 39 ----------------------------------------------------------------------
inline constexpr const char* kV29RefusalMessage =
    "Invalid parameter name: v29 destructive development-data cleanup found non-default workspace identities";
extern const std::string_view kV29CleanupSql;
extern const std::string_view kV39GeneratedFieldReconciliationSql;

// --- the steps --------------------------------------------------------------------------------
SchemaResult<void> step_v24(sqlite::Connection& db);
SchemaResult<void> step_v25(sqlite::Connection& db);
SchemaResult<void> step_v26(sqlite::Connection& db);
SchemaResult<void> step_v27(sqlite::Connection& db);
SchemaResult<void> step_v28(sqlite::Connection& db);
SchemaResult<void> step_v29(sqlite::Connection& db);
SchemaResult<void> step_v30(sqlite::Connection& db);
SchemaResult<void> step_v31(sqlite::Connection& db);
SchemaResult<void> step_v32(sqlite::Connection& db);
SchemaResult<void> step_v33(sqlite::Connection& db);
SchemaResult<void> step_v34(sqlite::Connection& db);
SchemaResult<void> step_v35(sqlite::Connection& db);
SchemaResult<void> step_v36(sqlite::Connection& db);
// The first half of version 37 (the table; no schema_migrations row). The second
// half, the legacy reconciliation that writes row 37, is the formal switch's hook.
SchemaResult<void> step_v37_recovery_schema(sqlite::Connection& db);
SchemaResult<void> step_v39(sqlite::Connection& db);

}  // namespace tarvend::store::schema
