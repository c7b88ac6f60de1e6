#pragma once
// The three generic writes: save (upsert the listed columns), update (change the
// listed columns of a live row, optionally only while it still carries an expected
// `updated_at`) and insert-if-absent (literature records only), with the rules that
// keep experiments and runs consistent.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "app/app.hpp"
#include "store/records/planning_gate.hpp"
#include "store/sqlite.hpp"

namespace tarvend::store::records {

// The whitelisted upsert of one record on the caller's connection, inside the
// caller's transaction when there is one. `validate_task_write` may be empty only for
// callers that never write `outputs` or `output_gaps`.
Result<void> save_record(sqlite::Connection& db, std::string_view table, const nlohmann::json& record,
                         const TaskWriteCheck& validate_task_write);

// True when a live row changed.
Result<bool> update_record_with_expected_updated_at(sqlite::Connection& db, std::string_view table,
                                                    std::string_view id, const nlohmann::json& record,
                                                    const std::optional<std::string>& expected_updated_at,
                                                    const TaskWriteCheck& validate_task_write);

// The commands' operations: each opens its own connection and closes it before it
// returns. Outputs and output gaps are written inside the planning transaction;
// every other table inside one BEGIN IMMEDIATE transaction, so that the guards and
// the write see the same rows.
Result<void> db_save_record(app::AppHandle& app, const PlanningWriteGate& gate, std::string_view table,
                            const nlohmann::json& record);
Result<bool> db_update_record(app::AppHandle& app, const PlanningWriteGate& gate, std::string_view table,
                              std::string_view id, const nlohmann::json& record,
                              const std::optional<std::string>& expected_updated_at);
// True when the row was inserted, false when a row with that id already existed.
Result<bool> db_insert_record_if_absent(app::AppHandle& app, std::string_view table, const nlohmann::json& record);

}  // namespace tarvend::store::records
