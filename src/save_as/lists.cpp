/*
 * Reads selected journal rows, oldest update first and at most 1000 at a time. The reconcilable
 * list merges three queries made on one connection, then sorts and cuts the result in C++. The two
 * lists of bare D2 rows are single queries run through a shared helper that opens its own
 * connection. The statements share one ordering clause whose first parameter is the row limit. A
 * failed query is reported as one fixed text, while a failed open passes on its own error.
 */
#include "save_as/lists.hpp"

#include <algorithm>

#include "save_as/transitions.hpp"

namespace tarvend::save_as {

namespace sqlite = store::sqlite;

namespace {

// The subquery names the journal by its full table name, so this clause only fits a query that
// gives the table no alias: SQLite hides the original name once an alias is set.
const std::string& presentation_not_completed() {
  static const std::string clause =
      " AND NOT EXISTS (SELECT 1 FROM manuscript_save_as_finalizations f "
      "WHERE f.operation_id = manuscript_save_as_operations.operation_id "
      "AND f.finalization_state = 'presentation_completed')";
  return clause;
}

// The id breaks ties between equal times, so the choice of rows that the limit cuts off is not
// left to chance. ?1 is the limit in each query, which leaves ?2 free for a query's own value.
constexpr const char* kOrderAndLimit = " ORDER BY updated_at ASC, operation_id COLLATE BINARY ASC LIMIT ?1";

Result<std::vector<SaveAsOperationRecord>> list_with(const JournalEnv& env, const std::string& sql,
                                                     std::uint32_t limit) {
  auto db = env.open();
  if (!db) return fail(db.error());
  auto rows = query_records(*db, sql, {static_cast<std::int64_t>(effective_limit(limit))});
  if (!rows) return fail(std::string(kReadFailure));
  return std::move(*rows);
}

}  // namespace

std::uint32_t effective_limit(std::uint32_t limit) { return std::clamp<std::uint32_t>(limit, 1, 1000); }

Result<std::vector<SaveAsOperationRecord>> list_reconcilable_in_connection(sqlite::Connection& db,
                                                                           std::uint32_t limit,
                                                                           std::string_view process_generation) {
  static const std::string head = "SELECT " + journal_select_list() + " FROM manuscript_save_as_operations WHERE ";
  static const std::string open_outcomes = head + "reconciliation_state IN ('pending', 'claimed')" +
                                           presentation_not_completed() + kOrderAndLimit;
  static const std::string past_d2 = head +
                                     "stage IN ('d2_confirmed', 'r3_activation_pending', 'p4_presentation_pending')" +
                                     presentation_not_completed() + kOrderAndLimit;
  // A row left before D1 or between D1 and D2 by a process that is gone keeps its
  // target reserved, and only the process that made it would ever move it on; listed,
  // it is closed through the moves that exist (closing before D1, or the road of an
  // unknown registration outcome), so no target stays reserved for good.
  static const std::string orphaned = head +
                                      "stage IN ('pre_d1_claimed', 'd1_confirmed') AND producer_process_generation <> ?2" +
                                      presentation_not_completed() + kOrderAndLimit;
  const std::int64_t bound = effective_limit(limit);
  // Each query gets the full bound, not a third of it, because the oldest rows may all come from
  // one of them. With limit 2 and times 10, 40 from the first, 20, 30 from the second and 5 from
  // the third, the merge sorts to 5, 10, 20, 30, 40 and keeps 5 and 10.
  auto first = query_records(db, open_outcomes, {bound});
  if (!first) return fail(std::string(kReadFailure));
  auto second = query_records(db, past_d2, {bound});
  if (!second) return fail(std::string(kReadFailure));
  auto third = query_records(db, orphaned, {bound, std::string(process_generation)});
  if (!third) return fail(std::string(kReadFailure));
  auto rows = std::move(*first);
  rows.insert(rows.end(), std::make_move_iterator(second->begin()), std::make_move_iterator(second->end()));
  rows.insert(rows.end(), std::make_move_iterator(third->begin()), std::make_move_iterator(third->end()));
  // Texts compare by their bytes here, as "COLLATE BINARY" does.
  std::stable_sort(rows.begin(), rows.end(), [](const SaveAsOperationRecord& a, const SaveAsOperationRecord& b) {
    // Must stay the same order as the SQL clause, or the cut below would drop rows that the
    // queries rank as older.
    if (a.updated_at != b.updated_at) return a.updated_at < b.updated_at;
    return a.operation_id < b.operation_id;
  });
  if (rows.size() > static_cast<std::size_t>(bound)) rows.resize(static_cast<std::size_t>(bound));
  return rows;
}

Result<std::vector<SaveAsOperationRecord>> list_reconcilable_save_as_operations(const JournalEnv& env,
                                                                                std::uint32_t limit,
                                                                                std::string_view process_generation) {
  auto db = env.open();
  if (!db) return fail(db.error());
  return list_reconcilable_in_connection(*db, limit, process_generation);
}

Result<std::vector<SaveAsOperationRecord>> list_visible_save_as_d2_containment(const JournalEnv& env,
                                                                               std::uint32_t limit) {
  // The subquery ties receipts to the outer row through the alias. One 'dismiss_notice' receipt
  // hides the row whatever its action id; receipts of other types leave it listed.
  static const std::string sql =
      "SELECT " + journal_select_list() +
      " FROM manuscript_save_as_operations AS operation "
      "WHERE stage IN ('d2_reconciliation_contained', 'd2_reconciliation_conflict') "
      "AND NOT EXISTS (SELECT 1 FROM save_as_reconciliation_action_receipts r "
      "WHERE r.operation_id = operation.operation_id AND r.action_type = 'dismiss_notice')" +
      kOrderAndLimit;
  return list_with(env, sql, limit);
}

Result<std::vector<SaveAsOperationRecord>> list_reconciled_terminal_save_as_d2_operations(const JournalEnv& env,
                                                                                         std::uint32_t limit) {
  // The stage alone decides here: neither a recorded presentation nor a dismissal removes a row.
  static const std::string sql = "SELECT " + journal_select_list() +
                                 " FROM manuscript_save_as_operations WHERE stage = 'd2_reconciled_terminal'" +
                                 kOrderAndLimit;
  return list_with(env, sql, limit);
}

}  // namespace tarvend::save_as
