#pragma once
// Schema step 40 of the provisioning journal: the four operation-state tables
// (attempts, active claims, literature child states, audit outbox) with their
// indexes, and the structural check that proves a database holds exactly them.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "store/sqlite.hpp"

namespace tarvend::provisioning_journal {

inline constexpr const char* kAttemptsTable = "manuscript_provisioning_operation_attempts";
inline constexpr const char* kActiveClaimsTable = "manuscript_provisioning_active_claims";
inline constexpr const char* kLiteratureChildStatesTable = "manuscript_provisioning_literature_child_states";
inline constexpr const char* kAuditOutboxTable = "manuscript_provisioning_audit_outbox";

inline constexpr std::int64_t kOperationStateVersion = 40;
inline constexpr const char* kOperationStateMigrationName = "manuscript_provisioning_operation_state";

// The step's batch: four tables, ten indexes, the ledger row 40.
extern const std::string_view kOperationStateSchemaSql;

// The column lists of the four tables in declared order, as the row readers and the
// structural check use them.
extern const std::array<std::string_view, 31> kAttemptColumns;
extern const std::array<std::string_view, 13> kActiveClaimColumns;
extern const std::array<std::string_view, 16> kLiteratureChildStateV40Columns;
extern const std::array<std::string_view, 9> kAuditOutboxColumns;

// Runs the step's batch on the caller's connection (inside the ladder's transaction).
store::sqlite::Result<void> apply_operation_state_schema(store::sqlite::Connection& db);

// True when the four tables (the literature child states table only when
// `include_literature_child_states`) and their indexes have the step-40 shape and
// the ledger row 40 exists once; false at the first mismatch; the SQLite error of
// the first statement that fails. Reads only.
store::sqlite::Result<bool> validate_operation_state_contract(store::sqlite::Connection& db,
                                                              bool include_literature_child_states);

// Whitespace runs to single spaces and ASCII letters to lower case, as the
// structural check compares stored CREATE texts.
std::string normalize_create_text(std::string_view text);

}  // namespace tarvend::provisioning_journal
