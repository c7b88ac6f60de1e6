#pragma once
// The second half of schema version 37: older experiment manuscript switches kept
// their recovery evidence only inside operation-log entries. This turns each such
// entry into a settled row of `experiment_manuscript_switch_recoveries` (with an audit
// entry), deciding the phase only from evidence it can prove, and records version 37.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::formal_switch {

// Runs once per database (returns at once when version 37 is recorded); the error is
// the store's error text.
Result<void> migrate_legacy_experiment_switch_recoveries_in_connection(store::sqlite::Connection& db);

// The member's text when `value` is an object whose member is a JSON string, else "".
std::string legacy_string(const nlohmann::json& value, std::string_view member);

// One audit entry of the migration (INSERT OR IGNORE).
Result<void> migration_audit(store::sqlite::Connection& db, std::string_view key, std::string_view entity_id,
                             std::string_view classification, std::string_view created_at);

// A later switch started from this switch's target and expected this switch's time on
// the experiment and the binding: this switch's database step committed.
Result<bool> legacy_successor_proves_commit(store::sqlite::Connection& db, std::string_view experiment_id,
                                            std::string_view target_file_ref_id, std::string_view occurred_at);

// A later switch of the same old manuscript found exactly the content this switch's
// write-back was to produce.
Result<bool> legacy_successor_observed_writeback(store::sqlite::Connection& db, std::string_view experiment_id,
                                                 std::string_view old_current_file_ref_id,
                                                 std::string_view expected_post_digest, std::string_view occurred_at);

}  // namespace tarvend::formal_switch
