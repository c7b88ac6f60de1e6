#pragma once
// The twelve planning collections: the key each has in the envelope's `snapshot` and
// the record table that stores it. Everything that walks the collections (creation,
// shape check, read, write, validation, emptiness checks) walks them in this order.
#include <array>
#include <string_view>

namespace tarvend::planning {

struct PlanningCollection {
  std::string_view key;
  std::string_view table;
};

inline constexpr std::array<PlanningCollection, 12> kPlanningCollections = {{
    {"researchDirections", "planning_directions"},
    {"projects", "planning_projects"},
    {"routeNodes", "planning_routes"},
    {"routeCheckpoints", "planning_route_checkpoints"},
    {"taskCheckpoints", "planning_task_checkpoints"},
    {"researchRoutines", "planning_routines"},
    {"routineCheckIns", "planning_check_ins"},
    {"tasks", "planning_tasks"},
    {"reviews", "planning_reviews"},
    {"experimentSummaries", "planning_experiment_summaries"},
    {"entityLinks", "planning_entity_links"},
    {"changeLogs", "planning_change_logs"},
}};

}  // namespace tarvend::planning
