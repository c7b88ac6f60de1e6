#pragma once
// One provider invocation as the store keeps it (the call attempt): the record with
// its JSON form, the row reader and decoder, and the readers every AI command shares.
// The readers that add the attempt's authorised files sit with the authorisations.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_foundation/authorized_file_ref.hpp"
#include "ai_foundation/records.hpp"
#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_foundation {

struct AICallAttemptRecord {
  std::string id;
  std::string request_id;
  std::string conversation_id;
  std::int64_t sequence = 0;
  CallAttemptPurpose purpose = CallAttemptPurpose::ChatResponse;
  std::optional<std::string> trigger_message_id;
  std::optional<std::string> trigger_call_attempt_id;
  std::optional<std::string> result_message_id;
  std::string provider;
  std::string model;
  CallAttemptStatus status = CallAttemptStatus::Started;
  std::string context_package_id;
  std::string context_package_version;
  nlohmann::json context_source_refs;
  nlohmann::json warnings;
  std::optional<nlohmann::json> budget_summary;
  std::string prompt_package_id;
  std::string prompt_created_at;
  std::optional<bool> response_truncated;
  std::optional<std::int64_t> usage_input_tokens;
  std::optional<std::int64_t> usage_output_tokens;
  std::optional<std::int64_t> usage_total_tokens;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<bool> error_retryable;
  std::optional<std::int64_t> provider_status;
  std::string started_at;
  std::optional<std::string> settled_at;
  // In ascending file reference identifier; empty for the readers without them.
  std::vector<AIAuthorizedFileRefSnapshot> authorized_file_refs;
};

// The record's JSON form: its 29 keys in table order, an absent optional left out,
// the stored JSON values embedded with their members in ascending key order, and
// `authorizedFileRefs` always present.
nlohmann::ordered_json to_json(const AICallAttemptRecord& record);

// The raw texts of the three JSON columns of one row, decoded afterwards.
struct CallAttemptJsonTexts {
  std::string context_source_refs;
  std::string warnings;
  std::optional<std::string> budget_summary;
};

struct UndecodedCallAttempt {
  AICallAttemptRecord record;  // JSON fields still empty
  CallAttemptJsonTexts texts;
};

// "SELECT id, request_id, ..., settled_at FROM ai_call_attempts": the 28 columns in
// table order; a reader adds its own clause.
const std::string& call_attempt_select();

// Reads the 28 columns of one result row by position; AI_DURABLE_READ_FAILED with the
// reader's words for a column of the wrong type.
Result<UndecodedCallAttempt> row_to_call_attempt(const store::sqlite::Statement& row);

// Parses the JSON texts under the labels "context_source_refs", "warnings" and
// "budget_summary" (the last only when stored).
Result<AICallAttemptRecord> decode_call_attempt(UndecodedCallAttempt undecoded);

// The attempt with that request id without its authorised files, or nothing.
Result<std::optional<AICallAttemptRecord>> read_call_attempt_by_request_id_without_authorizations(
    store::sqlite::Connection& db, std::string_view request_id);
// The attempt with that id without its authorised files, or nothing.
Result<std::optional<AICallAttemptRecord>> read_call_attempt_by_id_without_authorizations(store::sqlite::Connection& db,
                                                                                          std::string_view id);
// Every attempt of the conversation in ascending sequence, without authorised files.
Result<std::vector<AICallAttemptRecord>> read_call_attempts_without_authorizations(store::sqlite::Connection& db,
                                                                                   std::string_view conversation_id);

}  // namespace tarvend::ai_foundation
