/*
 * Gives the custody receipt and the finalization row as plain structs, each with a visit_fields
 * overload that pairs every column name with its member. The select lists, row readers and JSON
 * replies are all generated from the visiting order, so a column added to one of the tables must
 * be added to the struct and at the same place in its visit_fields. A member that is a
 * std::optional may be NULL in the table; a NULL in any other column makes the whole row
 * unreadable.
 */
#pragma once
// The custody receipt and the finalization row as records: their fields in table
// order, the row readers every query of this subsystem uses, and their JSON form
// (every key present, camelCase, null for an absent value).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "store/sqlite.hpp"

namespace tarvend::save_as_custody {

// Equality compares all members, timestamps and counters included, so two reads of one receipt
// differ after any update that moves its revision.
struct CandidateCustodyRecord {
  std::string operation_id;
  // Compare-and-set guard: a recovery update names the revision it expects and raises it by one,
  // so a caller holding 3 fails once the row is at 4.
  std::int64_t revision = 0;
  std::int64_t receipt_version = 1;
  std::string receipt_id;
  // Recovery requires this to equal the journal row's operation generation.
  std::int64_t operation_generation = 0;
  // Compared with the generation of the running process: while they are equal the holder still
  // counts as alive and recovery does not retire the receipt.
  std::string process_generation;
  std::string owner_type;
  std::string owner_id;
  std::string channel;
  std::string candidate_file_ref_id;
  std::string candidate_role;
  // Set to NULL when recovery retires the receipt.
  std::optional<std::string> runtime_handle;
  std::string runtime_consumer_id;
  std::optional<std::int64_t> runtime_generation;
  std::string activation_authority;
  // Read together with custody_state: recovery treats a receipt as retired only when this is
  // 'resolved' and the state is 'process_generation_retired'.
  std::string current_custody_authority;
  std::string custody_state;
  // Dropped on retirement, so no cleanup claim outlives the receipt's holder.
  std::optional<std::string> cleanup_claim_token;
  std::int64_t initial_automatic_attempt_count = 0;
  std::int64_t explicit_cleanup_cycle_count = 0;
  std::int64_t total_close_attempt_count = 0;
  // Retirement stamps this too, although it leaves the attempt counters unchanged.
  std::optional<std::string> last_attempt_at;
  std::optional<std::string> last_error_code;
  // Retirement writes 'process_generation_retired' here as well as in resolved_reason and
  // custody_state.
  std::optional<std::string> final_close_result;
  std::optional<std::string> resolved_reason;
  std::string created_at;
  std::string updated_at;
  // On retirement this equals updated_at, because one timestamp is bound to both.
  std::optional<std::string> resolved_at;
  bool operator==(const CandidateCustodyRecord&) const = default;
};

// The constraint strips const, so one list serves both filling a mutable record and reading a
// const one, while it keeps this overload apart from the finalization record's. The order of the
// calls is the column position that the row reader counts by; swapping two entries of the same
// type shifts no types and would go unnoticed by the compiler.
template <class Record, class F>
  requires std::is_same_v<std::remove_const_t<Record>, CandidateCustodyRecord>
void visit_fields(Record& r, F&& f) {
  f("operation_id", r.operation_id);
  f("revision", r.revision);
  f("receipt_version", r.receipt_version);
  f("receipt_id", r.receipt_id);
  f("operation_generation", r.operation_generation);
  f("process_generation", r.process_generation);
  f("owner_type", r.owner_type);
  f("owner_id", r.owner_id);
  f("channel", r.channel);
  f("candidate_file_ref_id", r.candidate_file_ref_id);
  f("candidate_role", r.candidate_role);
  f("runtime_handle", r.runtime_handle);
  f("runtime_consumer_id", r.runtime_consumer_id);
  f("runtime_generation", r.runtime_generation);
  f("activation_authority", r.activation_authority);
  f("current_custody_authority", r.current_custody_authority);
  f("custody_state", r.custody_state);
  f("cleanup_claim_token", r.cleanup_claim_token);
  f("initial_automatic_attempt_count", r.initial_automatic_attempt_count);
  f("explicit_cleanup_cycle_count", r.explicit_cleanup_cycle_count);
  f("total_close_attempt_count", r.total_close_attempt_count);
  f("last_attempt_at", r.last_attempt_at);
  f("last_error_code", r.last_error_code);
  f("final_close_result", r.final_close_result);
  f("resolved_reason", r.resolved_reason);
  f("created_at", r.created_at);
  f("updated_at", r.updated_at);
  f("resolved_at", r.resolved_at);
}

// The finalization row. Recovery reads and compares it but does not update it; the progress of a
// recovery shows in the journal and custody rows.
struct SaveAsFinalizationRecord {
  std::string operation_id;
  // Recovery checks this against the caller's expected value but does not raise it, so it stays
  // the same through containment and reconciliation.
  std::int64_t revision = 0;
  // Containment and reconciliation go ahead only for 'presentation_completed'.
  std::string finalization_state;
  // Has to match the receipt_id of the custody row for the same operation before recovery touches
  // either.
  std::string receipt_id;
  std::string owner_type;
  std::string owner_id;
  std::string channel;
  // Containment requires this to be the journal's target file reference as well as the custody
  // row's candidate.
  std::string candidate_file_ref_id;
  std::string p4_permit_id;
  std::int64_t p4_operation_generation = 0;
  // One of the three generations that containment compares with the running process; a match with
  // any of them means the process is not gone.
  std::string p4_process_generation;
  std::string terminal_outcome_id;
  std::string terminal_outcome_code;
  std::int64_t terminal_outcome_revision = 0;
  std::optional<std::string> finalization_request_id;
  std::optional<std::string> acknowledgement_nonce;
  std::optional<std::string> owner_instance_token;
  std::optional<std::string> mount_token;
  std::optional<std::string> lease_token;
  std::optional<std::int64_t> mount_generation;
  std::optional<std::int64_t> replacement_generation;
  std::optional<std::string> provisional_install_id;
  std::optional<std::string> lifecycle_decision_id;
  std::optional<std::string> lifecycle_decision;
  std::optional<std::string> lifecycle_decision_created_at;
  std::optional<std::string> revoke_decision_id;
  std::optional<std::string> revoke_decision_created_at;
  std::optional<std::string> claim_token;
  std::optional<std::int64_t> claim_revision;
  std::optional<std::string> claim_process_generation;
  std::optional<std::int64_t> claim_generation;
  std::optional<std::string> claim_namespace;
  std::optional<std::string> custody_at_finalization;
  std::string created_at;
  // Recovery takes its write time through now_after from this value, so that its timestamps do not
  // fall before it. It is also the first sort key of the interrupted list.
  std::string updated_at;
  std::optional<std::string> terminal_at;
  bool operator==(const SaveAsFinalizationRecord&) const = default;
};

// Lists the finalization columns under the same rule as the custody overload: the call order is
// the column position, and each name is also the source of the JSON key.
template <class Record, class F>
  requires std::is_same_v<std::remove_const_t<Record>, SaveAsFinalizationRecord>
void visit_fields(Record& r, F&& f) {
  f("operation_id", r.operation_id);
  f("revision", r.revision);
  f("finalization_state", r.finalization_state);
  f("receipt_id", r.receipt_id);
  f("owner_type", r.owner_type);
  f("owner_id", r.owner_id);
  f("channel", r.channel);
  f("candidate_file_ref_id", r.candidate_file_ref_id);
  f("p4_permit_id", r.p4_permit_id);
  f("p4_operation_generation", r.p4_operation_generation);
  f("p4_process_generation", r.p4_process_generation);
  f("terminal_outcome_id", r.terminal_outcome_id);
  f("terminal_outcome_code", r.terminal_outcome_code);
  f("terminal_outcome_revision", r.terminal_outcome_revision);
  f("finalization_request_id", r.finalization_request_id);
  f("acknowledgement_nonce", r.acknowledgement_nonce);
  f("owner_instance_token", r.owner_instance_token);
  f("mount_token", r.mount_token);
  f("lease_token", r.lease_token);
  f("mount_generation", r.mount_generation);
  f("replacement_generation", r.replacement_generation);
  f("provisional_install_id", r.provisional_install_id);
  f("lifecycle_decision_id", r.lifecycle_decision_id);
  f("lifecycle_decision", r.lifecycle_decision);
  f("lifecycle_decision_created_at", r.lifecycle_decision_created_at);
  f("revoke_decision_id", r.revoke_decision_id);
  f("revoke_decision_created_at", r.revoke_decision_created_at);
  f("claim_token", r.claim_token);
  f("claim_revision", r.claim_revision);
  f("claim_process_generation", r.claim_process_generation);
  f("claim_generation", r.claim_generation);
  f("claim_namespace", r.claim_namespace);
  f("custody_at_finalization", r.custody_at_finalization);
  f("created_at", r.created_at);
  f("updated_at", r.updated_at);
  f("terminal_at", r.terminal_at);
}

// "operation_id, revision, ...": the columns in table order, for SELECTs.
const std::string& custody_select_list();
// Both functions return a reference to a string built on first use and kept from then on, so
// callers may hold the reference.
const std::string& finalization_select_list();

// The current row of `stmt`, whose leading columns are the record's in table order. A
// column of another storage class (NULL where a value is required included) fails it.
store::sqlite::Result<CandidateCustodyRecord> custody_row(const store::sqlite::Statement& stmt);
store::sqlite::Result<SaveAsFinalizationRecord> finalization_row(const store::sqlite::Statement& stmt);

// The reply objects: 28 and 36 keys, in column order.
nlohmann::ordered_json to_json_value(const CandidateCustodyRecord& record);
nlohmann::ordered_json to_json_value(const SaveAsFinalizationRecord& record);

}  // namespace tarvend::save_as_custody
