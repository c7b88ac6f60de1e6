#pragma once
// One row of the Save As journal as a record: its 45 fields in table order, the row
// reader that every journal query uses, and the two JSON forms (the writer of every
// reply and the reader of the create command's `record`).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "save_as/types.hpp"
#include "store/sqlite.hpp"

namespace tarvend::save_as {

struct SaveAsOperationRecord {
  std::string operation_id;
  std::int64_t revision = 0;
  std::int64_t commit_fence_revision = 0;
  std::int64_t operation_generation = 0;
  std::string producer_process_generation;
  std::string owner_type;
  std::string owner_id;
  std::string channel;
  std::string source_window_role;
  std::optional<std::string> source_file_ref_id;
  std::string source_path_identity_key;
  std::string source_revision;
  std::int64_t source_runtime_generation = 0;
  std::string snapshot_sha256;
  std::int64_t snapshot_byte_length = 0;
  std::string encoding_contract_version;
  std::string newline_contract_version;
  std::string target_display_path;
  std::string target_path_identity_key;
  std::string target_location_mode;
  std::string target_parent_path_identity_key;
  std::string target_parent_physical_identity_hash;
  std::optional<std::string> d1_physical_identity_hash;
  std::optional<std::string> d1_readback_sha256;
  std::optional<std::string> d1_readback_revision;
  std::optional<std::int64_t> d1_byte_length;
  std::optional<std::int64_t> d1_proof_generation;
  std::optional<std::string> target_file_ref_id;
  std::optional<std::string> d2_readback_revision;
  std::optional<std::string> containment_fence_token;
  std::optional<std::string> reconciliation_result_code;
  std::optional<std::string> reconciliation_resolved_at;
  SaveAsOperationStage stage = SaveAsOperationStage::PreD1Claimed;
  SaveAsCommitState d1_commit_state = SaveAsCommitState::NotStarted;
  SaveAsCommitState d2_commit_state = SaveAsCommitState::NotStarted;
  SaveAsReconciliationState reconciliation_state = SaveAsReconciliationState::NotRequired;
  std::optional<SaveAsFailureCode> blocking_code;
  std::optional<std::string> claim_token;
  std::optional<std::int64_t> claim_revision;
  std::optional<std::string> claim_process_generation;
  std::optional<std::int64_t> observation_generation;
  std::optional<std::int64_t> observation_revision;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> terminal_at;

  // All 45 fields equal: texts byte for byte, absent only equal to absent.
  bool operator==(const SaveAsOperationRecord&) const = default;
};

// Calls `f(column_name, field)` for the 45 fields in table order. The row reader, both
// JSON forms and the create's INSERT walk the record through this one list.
template <class Record, class F>
void visit_fields(Record& r, F&& f) {
  f("operation_id", r.operation_id);
  f("revision", r.revision);
  f("commit_fence_revision", r.commit_fence_revision);
  f("operation_generation", r.operation_generation);
  f("producer_process_generation", r.producer_process_generation);
  f("owner_type", r.owner_type);
  f("owner_id", r.owner_id);
  f("channel", r.channel);
  f("source_window_role", r.source_window_role);
  f("source_file_ref_id", r.source_file_ref_id);
  f("source_path_identity_key", r.source_path_identity_key);
  f("source_revision", r.source_revision);
  f("source_runtime_generation", r.source_runtime_generation);
  f("snapshot_sha256", r.snapshot_sha256);
  f("snapshot_byte_length", r.snapshot_byte_length);
  f("encoding_contract_version", r.encoding_contract_version);
  f("newline_contract_version", r.newline_contract_version);
  f("target_display_path", r.target_display_path);
  f("target_path_identity_key", r.target_path_identity_key);
  f("target_location_mode", r.target_location_mode);
  f("target_parent_path_identity_key", r.target_parent_path_identity_key);
  f("target_parent_physical_identity_hash", r.target_parent_physical_identity_hash);
  f("d1_physical_identity_hash", r.d1_physical_identity_hash);
  f("d1_readback_sha256", r.d1_readback_sha256);
  f("d1_readback_revision", r.d1_readback_revision);
  f("d1_byte_length", r.d1_byte_length);
  f("d1_proof_generation", r.d1_proof_generation);
  f("target_file_ref_id", r.target_file_ref_id);
  f("d2_readback_revision", r.d2_readback_revision);
  f("containment_fence_token", r.containment_fence_token);
  f("reconciliation_result_code", r.reconciliation_result_code);
  f("reconciliation_resolved_at", r.reconciliation_resolved_at);
  f("stage", r.stage);
  f("d1_commit_state", r.d1_commit_state);
  f("d2_commit_state", r.d2_commit_state);
  f("reconciliation_state", r.reconciliation_state);
  f("blocking_code", r.blocking_code);
  f("claim_token", r.claim_token);
  f("claim_revision", r.claim_revision);
  f("claim_process_generation", r.claim_process_generation);
  f("observation_generation", r.observation_generation);
  f("observation_revision", r.observation_revision);
  f("created_at", r.created_at);
  f("updated_at", r.updated_at);
  f("terminal_at", r.terminal_at);
}

// "operation_id, revision, ..., terminal_at": the 45 columns in table order.
const std::string& journal_select_list();

// Reads the current row of `stmt`, whose first 45 columns are the journal's in table
// order. A column that does not convert (NULL where a value is required, another
// storage class, a state text not known byte for byte) fails the whole read.
store::sqlite::Result<SaveAsOperationRecord> row_record(const store::sqlite::Statement& stmt);

// The compact JSON object with the 45 camelCase keys in field order, null for absent.
nlohmann::ordered_json to_json_value(const SaveAsOperationRecord& record);

// The create command's reader: an object (27 keys required, the 18 nullable ones may be
// missing or null, other keys ignored) or an array of exactly 45 values in field order.
Result<SaveAsOperationRecord> operation_record_from_json(const nlohmann::json& value);

// Exactly 64 characters, each a digit or a lower-case "a" to "f": the journal's
// digests and physical identity hashes.
bool is_lower_hex_sha256(std::string_view text);

// "owner_type" -> "ownerType".
std::string camel_case_key(std::string_view column);

}  // namespace tarvend::save_as
