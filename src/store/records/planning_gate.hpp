#pragma once
// Research outputs and output gaps name a planning task. The planning subsystem owns
// the check of that task and the transaction in which those writes run; the store
// reaches both through this narrow gate, filled by the shell from the planning
// subsystem's public functions (the store never links the planning library).
#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::store::records {

// Checks the planning task a record of `table` names; nothing or the refusal text.
// It only reads, inside whatever transaction the caller holds.
using TaskWriteCheck =
    std::function<Result<void>(sqlite::Connection& db, std::string_view table, const nlohmann::json& record)>;

// Runs `work` as one planning transaction on the connection and returns its result:
// the work's own error unchanged, or the transaction's error text.
using PlanningTransaction =
    std::function<Result<bool>(sqlite::Connection& db, const std::function<Result<bool>()>& work)>;

struct PlanningWriteGate {
  TaskWriteCheck validate_task_write;
  PlanningTransaction transaction;
};

// The two tables whose writes name a planning task and run in the planning
// transaction.
inline bool names_planning_task(std::string_view table) { return table == "outputs" || table == "output_gaps"; }

// How the shell hands the gate to the command adapters.
using PlanningWriteGateSource = const PlanningWriteGate& (*)();

}  // namespace tarvend::store::records
