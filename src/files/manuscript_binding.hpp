#pragma once
// Manuscript bindings: the durable record of which folder and which files one owner's
// manuscript channel is tied to (its default folder, its default manuscript and the
// manuscript now current). One row of `manuscript_bindings` per owner type, owner id
// and channel. Writes go through one guarded command that compares what the caller
// believes is stored (`expected`) inside one immediate transaction; the provisioning
// mainline and the formal switch use the in-connection helpers inside their own.
// Nothing is kept in memory between calls.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::files {

// One row of `manuscript_bindings`.
struct ManuscriptBindingRecord {
  std::string id;
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::optional<std::string> default_folder_file_ref_id;
  std::optional<std::string> default_manuscript_file_ref_id;
  std::optional<std::string> current_file_ref_id;
  std::int64_t schema_version = 2;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  bool operator==(const ManuscriptBindingRecord&) const = default;
};

// The eleven columns the row reader takes, by position, in this order.
inline constexpr std::string_view kManuscriptBindingColumns =
    "id, owner_type, owner_id, manuscript_channel, default_folder_file_ref_id, default_manuscript_file_ref_id, "
    "current_file_ref_id, schema_version, created_at, updated_at, deleted_at";

// Reads the current row of a statement that selected kManuscriptBindingColumns; a NULL
// or a value of another type where the record needs one is an error.
Result<ManuscriptBindingRecord> manuscript_binding_from_row(const store::sqlite::Statement& row);

nlohmann::ordered_json to_json_value(const ManuscriptBindingRecord& binding);

// The identity of one file reference as the binding checks see it.
struct BindingFileRefIdentityRecord {
  std::string id;
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::string resource_kind;
  std::string file_role;
  std::string location_mode;
  std::optional<std::string> deleted_at;
};

nlohmann::ordered_json to_json_value(const BindingFileRefIdentityRecord& file_ref);

// The three reference slots, by the JSON key that names them.
inline constexpr std::string_view kSlotDefaultFolder = "defaultFolderFileRefId";
inline constexpr std::string_view kSlotDefaultManuscript = "defaultManuscriptFileRefId";
inline constexpr std::string_view kSlotCurrent = "currentFileRefId";

// MANUSCRIPT_BINDING_OWNER_UNSUPPORTED / MANUSCRIPT_BINDING_CHANNEL_INVALID; reads nothing.
Result<void> validate_owner_channel(std::string_view owner_type, std::string_view manuscript_channel);

// The row of that owner channel (soft-deleted or not), or none.
Result<std::optional<ManuscriptBindingRecord>> read_binding(store::sqlite::Connection& db, std::string_view owner_type,
                                                            std::string_view owner_id,
                                                            std::string_view manuscript_channel);
// validate_owner_channel, then read_binding.
Result<std::optional<ManuscriptBindingRecord>> read_manuscript_binding_record_in_connection(
    store::sqlite::Connection& db, std::string_view owner_type, std::string_view owner_id,
    std::string_view manuscript_channel);

// The file reference with that id (soft-deleted or not), or none.
Result<std::optional<BindingFileRefIdentityRecord>> read_file_ref(store::sqlite::Connection& db,
                                                                  std::string_view file_ref_id);

// Checks one filled slot of a binding: the reference exists, is live, belongs to the
// binding's owner (and channel, except the default folder) and has the slot's kind,
// role and location mode. Errors name the slot and the id.
Result<void> validate_binding_slot(store::sqlite::Connection& db, const ManuscriptBindingRecord& binding,
                                   std::string_view slot, std::string_view file_ref_id);
// Every filled slot, default folder first; the first error wins.
Result<void> validate_binding_references(store::sqlite::Connection& db, const ManuscriptBindingRecord& binding);

// What the caller believes the stored binding is.
struct ExpectedManuscriptBindingState {
  bool exists = false;
  std::optional<std::string> updated_at;
  std::optional<std::string> default_folder_file_ref_id;
  std::optional<std::string> default_manuscript_file_ref_id;
  std::optional<std::string> current_file_ref_id;
};

struct WriteManuscriptBindingInput {
  std::string operation;
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::optional<std::string> binding_id;
  std::optional<std::string> file_ref_id;
  std::optional<std::string> default_folder_file_ref_id;
  std::optional<std::string> default_manuscript_file_ref_id;
  ExpectedManuscriptBindingState expected;
  std::string occurred_at;
};

Result<WriteManuscriptBindingInput> write_manuscript_binding_input_from_json(const nlohmann::json& value);

// `bindingId` / `fileRefId` when present with a non-blank character, verbatim.
Result<std::string> require_binding_id(const WriteManuscriptBindingInput& input);
Result<std::string> require_file_ref_id(const WriteManuscriptBindingInput& input);

struct WriteManuscriptBindingResult {
  bool changed = false;
  std::optional<ManuscriptBindingRecord> binding;  // none: no row is left
};

nlohmann::ordered_json to_json_value(const WriteManuscriptBindingResult& result);

// The guarded write on a connection the caller opened: checks the owner channel, then
// reads, compares with `expected`, changes and re-reads inside one BEGIN IMMEDIATE.
// Nothing of a failed write survives.
Result<WriteManuscriptBindingResult> write_manuscript_binding_in_connection(store::sqlite::Connection& db,
                                                                            const WriteManuscriptBindingInput& input);

struct ManuscriptBindingIdentityRecords {
  std::optional<ManuscriptBindingRecord> binding;
  std::vector<BindingFileRefIdentityRecord> file_refs;
};

nlohmann::ordered_json to_json_value(const ManuscriptBindingIdentityRecords& records);

// The commands, each on its own connection.
Result<WriteManuscriptBindingResult> db_write_manuscript_binding(app::AppHandle& app,
                                                                 const WriteManuscriptBindingInput& input);
Result<ManuscriptBindingIdentityRecords> db_read_manuscript_binding_identity(app::AppHandle& app,
                                                                             std::string_view owner_type,
                                                                             std::string_view owner_id,
                                                                             std::string_view manuscript_channel);
// Whether a live binding names the file reference in any slot (compared verbatim).
Result<bool> db_is_file_ref_referenced_by_binding(app::AppHandle& app, std::string_view file_ref_id);

}  // namespace tarvend::files
