#pragma once
// The journal's read-only lists: the operations whose outcome is still open, the
// contained or conflicted bare D2 rows the user has not dismissed, and the bare D2
// rows reconciled as terminal. Each reads without a transaction: a snapshot that a
// writer may overtake at once, so the caller reads each row back before it acts.
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "save_as/journal_env.hpp"
#include "save_as/record.hpp"

namespace tarvend::save_as {

// 0 counts as 1, anything above 1000 as 1000.
std::uint32_t effective_limit(std::uint32_t limit);

// The operations whose outcome is open, those past the registration commit whose
// presentation is not recorded, and those that a process other than this one
// (`process_generation`) left before D1 or between D1 and D2.
// Failures: the store's text when the connection fails, else "SAVE_AS_J0_RESPONSE_LOSS".
Result<std::vector<SaveAsOperationRecord>> list_reconcilable_in_connection(store::sqlite::Connection& db,
                                                                           std::uint32_t limit,
                                                                           std::string_view process_generation);
Result<std::vector<SaveAsOperationRecord>> list_reconcilable_save_as_operations(const JournalEnv& env,
                                                                                std::uint32_t limit,
                                                                                std::string_view process_generation);
Result<std::vector<SaveAsOperationRecord>> list_visible_save_as_d2_containment(const JournalEnv& env,
                                                                               std::uint32_t limit);
Result<std::vector<SaveAsOperationRecord>> list_reconciled_terminal_save_as_d2_operations(const JournalEnv& env,
                                                                                         std::uint32_t limit);

}  // namespace tarvend::save_as
