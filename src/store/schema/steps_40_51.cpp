/*
 * Runs two one-way drops, each a fixed SQL batch whose outcome run_schema_stage labels with the
 * stage, version and table.
 */
#include "store/schema/steps_40_51.hpp"

namespace tarvend::store::schema {

// The ledger row follows the drop in the same batch, and OR IGNORE lets a conflicting row 43 that
// is already there stand.
const std::string_view kDropExperimentPrivateSaveAsSql = R"sql(DROP TABLE experiment_manuscript_save_as_operations;
                     INSERT OR IGNORE INTO schema_migrations(version,name)
                     VALUES (43,'drop_experiment_private_save_as_operations');)sql";

const std::string_view kDropRunPrivateSaveAsSql = R"sql(DROP TABLE experiment_run_manuscript_save_as_operations;
                     INSERT OR IGNORE INTO schema_migrations(version,name)
                     VALUES (44,'drop_run_private_save_as_operations');)sql";

SchemaResult<void> step_v43(sqlite::Connection& db) {
  // The batch is an argument, so it has already run when run_schema_stage is entered.
  return run_schema_stage("drop-experiment-private-save-as-operation", 43,
                          std::string("experiment_manuscript_save_as_operations"),
                          db.exec(kDropExperimentPrivateSaveAsSql));
}

SchemaResult<void> step_v44(sqlite::Connection& db) {
  return run_schema_stage("drop-run-private-save-as-operation", 44,
                          std::string("experiment_run_manuscript_save_as_operations"),
                          db.exec(kDropRunPrivateSaveAsSql));
}

}  // namespace tarvend::store::schema
