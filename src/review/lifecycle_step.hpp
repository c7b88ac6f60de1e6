#pragma once
// The frame of one lifecycle step, shared by the step implementations only.
#include <string_view>

#include "review/lifecycle_action.hpp"

namespace tarvend::review::step {

// Runs `work` (returning LifecycleResult<ActionRecord>) in one BEGIN IMMEDIATE
// transaction: a failed BEGIN is a storage failure "`begin_prefix`: TEXT", a refused
// work rolls back, and a failed COMMIT is a storage failure with the database's text
// alone (the guard rolls back what the COMMIT left open).
template <class Work>
LifecycleResult<ActionRecord> in_transaction(sqlite::Connection& db, std::string_view begin_prefix, Work&& work) {
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(storage_failure(begin_prefix, tx.error()));
  LifecycleResult<ActionRecord> result = work();
  if (!result) return result;
  if (auto committed = tx->commit(); !committed) return std::unexpected(storage_failure(committed.error().message));
  return result;
}

// The action of that id, or "review_lifecycle_action_not_found" "action not found".
LifecycleResult<ActionRecord> require_action(sqlite::Connection& db, std::string_view lifecycle_action_id);

// One stage move by compare-and-set on (id, revision, stage, terminal_result IS NULL);
// it clears the last recorded error and, for the planning step, stores the committed
// planning epoch and revision. Then the row is read back.
struct StageMove {
  std::string_view to_stage;
  std::string_view update_prefix;   // storage failure of the UPDATE
  std::string_view lost_message;    // stage conflict when no row changed
  std::string_view missing_message; // storage failure when the row is gone after it
  const std::string* committed_planning_epoch = nullptr;
  const std::string* committed_planning_revision = nullptr;
};
LifecycleResult<ActionRecord> move_stage(sqlite::Connection& db, std::string_view lifecycle_action_id,
                                         std::int64_t expected_revision, std::string_view expected_stage,
                                         const StageMove& move, const NowText& now);

// Runs `sql` with `params`; a storage failure "`prefix`: TEXT" when it fails, else
// the number of changed rows.
LifecycleResult<std::int64_t> write(sqlite::Connection& db, std::string_view prefix, std::string_view sql,
                                    const std::vector<sqlite::Value>& params);

}  // namespace tarvend::review::step
