#pragma once
// The first row of a Save As: the record accepted only in its canonical first state,
// stamped with the current time, and refused while its source is held by an
// unresolved earlier Save As.
#include "save_as/error.hpp"
#include "save_as/journal_env.hpp"
#include "save_as/record.hpp"

namespace tarvend::save_as {

// The first state's label.
inline constexpr std::string_view kCanonicalCreateLabel = "pre_d1_claimed/not_started/not_started/not_required@0";

// Whether the record is exactly the canonical create state (times aside).
bool is_canonical_create_state(const SaveAsOperationRecord& record);

// The command's body on an open connection with no transaction.
JournalResult<SaveAsOperationRecord> create_in_connection(store::sqlite::Connection& db,
                                                          const time::RepositoryUtcClock& clock,
                                                          SaveAsOperationRecord record);

JournalResult<SaveAsOperationRecord> create_save_as_operation(const JournalEnv& env, SaveAsOperationRecord record);

}  // namespace tarvend::save_as
