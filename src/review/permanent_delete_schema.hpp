#pragma once
// Schema step 51 of the review lifecycle: the permanent-delete columns of
// `file_refs`, `manuscript_bindings` and `recycle_entries`, the rebuilt action table
// (35 columns, five checks), the impact-plan target table and the fifteen guard
// triggers; and the step's currency checks.
#include <array>
#include <string>
#include <string_view>

#include "review/lifecycle_action_schema.hpp"
#include "store/sqlite.hpp"

namespace tarvend::review {

inline constexpr const char* kActionTargetsTable = "review_lifecycle_action_targets";

// The fifteen guard triggers in creation order. The ladder's opening prologue drops
// exactly these (its statement text is the store's kReviewGuardTriggerDrops).
inline constexpr std::array<std::string_view, 15> kGuardTriggerNames{
    "file_refs_revision_guard",
    "manuscript_bindings_revision_guard",
    "manuscript_bindings_permanent_file_ref_reference_insert",
    "manuscript_bindings_permanent_file_ref_reference_update",
    "file_refs_permanent_terminal_immutable",
    "file_refs_permanent_terminal_binding_guard",
    "file_refs_permanent_terminal_delete_blocked",
    "file_refs_permanent_terminal_shape_insert",
    "file_refs_permanent_terminal_shape_update",
    "file_refs_permanent_identity_reuse_insert",
    "file_refs_permanent_identity_reuse_update",
    "recycle_entries_permanent_terminal_immutable",
    "recycle_entries_permanent_terminal_delete_blocked",
    "recycle_entries_permanent_terminal_shape_insert",
    "recycle_entries_permanent_terminal_shape_update",
};

// The abort messages of the guards.
inline constexpr const char* kBindingFileRefPermanentlyTerminal = "MANUSCRIPT_BINDING_FILE_REF_PERMANENTLY_TERMINAL";
inline constexpr const char* kFileRefPermanentlyTerminal = "FILE_REF_PERMANENTLY_TERMINAL";
inline constexpr const char* kFileRefActiveBindingConflict = "FILE_REF_ACTIVE_BINDING_CONFLICT";
inline constexpr const char* kFileRefPermanentTerminalShapeInvalid = "FILE_REF_PERMANENT_TERMINAL_SHAPE_INVALID";
inline constexpr const char* kFileRefPermanentIdentityReuseForbidden = "FILE_REF_PERMANENT_IDENTITY_REUSE_FORBIDDEN";
inline constexpr const char* kRecycleEntryPermanentlyTerminal = "RECYCLE_ENTRY_PERMANENTLY_TERMINAL";
inline constexpr const char* kRecycleEntryPermanentTerminalShapeInvalid =
    "RECYCLE_ENTRY_PERMANENT_TERMINAL_SHAPE_INVALID";

// The creation statements of the guards, in the order of kGuardTriggerNames.
const std::array<std::string, 15>& guard_trigger_sql();

// The 35 columns of the rebuilt action table, in table order.
extern const std::array<std::string_view, 35> kPermanentDeleteActionColumns;
// The 9 columns of the target table.
extern const std::array<std::string_view, 9> kActionTargetColumns;

extern const std::array<ColumnAddition, 6> kPermanentDeleteColumnAdditions;

// The batch that rebuilds the action table into its 35-column shape (copying the 27
// columns of step 50), and creates the target table (plain CREATE), its index and
// the ledger row 51.
const std::string& action_table_rebuild_sql();
// The batch that rebuilds a target table whose text lacks the change-log
// dispositions, keeping its rows.
const std::string& action_targets_rebuild_sql();

// Step 51 on the caller's connection. Returns at once when the step's shape is
// already current.
store::sqlite::Result<void> apply_permanent_delete_schema_migration(store::sqlite::Connection& db);

// Whether the stored CREATE text of the target table admits the change-log
// dispositions; false when the table or its text is missing.
store::sqlite::Result<bool> target_table_supports_change_log_delete(store::sqlite::Connection& db);

// The ledger row 51, the 35 and 9 columns, the six added columns and the stored
// texts of both tables.
store::sqlite::Result<bool> durable_core_is_current(store::sqlite::Connection& db);

// All fifteen guard triggers exist and the durable core is current.
store::sqlite::Result<bool> permanent_delete_schema_is_current(store::sqlite::Connection& db);

}  // namespace tarvend::review
