#pragma once
// Experiments and experiment runs carry values that must not drift once written:
// their creation-local date and time and their workspace-title identity (the frozen,
// file-name-safe form of the title used as a path segment under the managed root).
// The two validators run on every generic save and on every row a generic read
// returns; the four guards refuse writes that touch a run which is not writable
// (missing or soft-deleted, or whose parent experiment is missing, soft-deleted or
// in another project). The guards only read, on the caller's connection and inside
// the caller's transaction when there is one.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::store::records {

// YYYY-MM-DD with a real calendar day (Gregorian leap years).
bool is_valid_created_local_date(std::string_view text);
// HHmm, hours 00-23 and minutes 00-59.
bool is_valid_created_local_time(std::string_view text);
// A non-empty identity already in its frozen, file-name-safe form.
bool is_frozen_workspace_title_identity(std::string_view text);

// True for `experiments` and `experiment_runs`.
bool is_experiment_table(std::string_view table);

// Act on `experiments` and `experiment_runs` only; every other table passes.
Result<void> validate_created_local_time_record(std::string_view table, const nlohmann::json& record);
Result<void> validate_workspace_title_identity_record(std::string_view table, const nlohmann::json& record);

Result<void> assert_experiment_run_writable(sqlite::Connection& db, std::string_view run_id);
Result<void> assert_experiment_run_parent_writable(sqlite::Connection& db, std::string_view experiment_id,
                                                   std::string_view project_id);
// Act on `file_refs`, `manuscript_bindings` and `result_metrics` only: the run the
// record to be written names, and the run the stored record belongs to.
Result<void> assert_payload_experiment_run_writable(sqlite::Connection& db, std::string_view table,
                                                    const nlohmann::json& record);
Result<void> assert_owned_record_experiment_run_writable(sqlite::Connection& db, std::string_view table,
                                                         std::string_view id);

}  // namespace tarvend::store::records
