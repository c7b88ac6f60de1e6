#pragma once
// The store's own content of ladder steps 40 to 51: the drops of the two
// owner-private Save As tables (versions 43 and 44). The other steps of that
// stretch belong to the provisioning journal, the Save As journal and custody and
// the review lifecycle, and reach the ladder through their hooks.
#include <string_view>

#include "store/schema/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::store::schema {

// Both drop without IF EXISTS: on the ladder's path versions 36 and 33 created the
// tables, and a second run fails.
extern const std::string_view kDropExperimentPrivateSaveAsSql;
extern const std::string_view kDropRunPrivateSaveAsSql;

// Version 43: drops `experiment_manuscript_save_as_operations`, ledger row 43.
SchemaResult<void> step_v43(sqlite::Connection& db);
// Version 44: drops `experiment_run_manuscript_save_as_operations`, ledger row 44.
SchemaResult<void> step_v44(sqlite::Connection& db);

}  // namespace tarvend::store::schema
