#pragma once
// Research outputs and output gaps may point at the planning task they belong to.
// Once the planning repository has been imported, such a pointer must name a live
// planning task of the same project, and that project must itself be writable. The
// store runs this check from its generic save and update (through the planning
// write gate); before the import every pointer passes unchecked.
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "store/records/planning_gate.hpp"
#include "store/sqlite.hpp"

namespace tarvend::planning {

// Checks the task pointer of a record of `outputs` (`task_id`) or `output_gaps`
// (`related_task_id`); every other table passes. Only reads, inside the caller's
// transaction.
Result<void> validate_task_write(store::sqlite::Connection& db, std::string_view table, const nlohmann::json& record);

// The task must exist, belong to `project_id` and be live; the project must exist and
// be live.
Result<void> validate_task(store::sqlite::Connection& db, std::string_view task_id, std::string_view project_id);

// The stored row of a whitelisted table by id (soft-deleted rows included), or
// nullopt; the error is the row reader's text.
Result<std::optional<nlohmann::json>> record(store::sqlite::Connection& db, std::string_view table,
                                             std::string_view id);

// The task check and the planning transaction, as the store's write commands take
// them.
const store::records::PlanningWriteGate& record_write_gate();

}  // namespace tarvend::planning
