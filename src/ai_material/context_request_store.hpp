#pragma once
// Creating a context request: the assistant's structured ask for more material, stored
// by the success settlement of its call attempt in the settlement's own transaction,
// born PENDING (waiting for the user) or already STALE_OR_INVALID (something it asks
// for was unavailable when the answer settled); and the check a repeated settlement
// makes that it carries the very request that was stored.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ai_material/context_request_codes.hpp"
#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_material {

// The settlement's optional `contextRequest` member, as the page's producer writes it.
struct NewAIContextRequestInput {
  std::string id;
  nlohmann::json source;  // the snapshot of the context the answer was produced from
  std::string reason;
  nlohmann::json requested_refs;
  nlohmann::json reviewed_candidates;
  std::string initial_state;  // "PENDING" or "STALE_OR_INVALID"
  std::optional<std::string> invalid_reason;
  std::string created_at;
};

// Reads the record: an object with exactly its eight keys (an unknown key is refused,
// `invalidReason` may be absent or null) or an array of its eight values in key order.
// The reader's own words name the key; duplicate keys are refused by the command that
// reads the whole argument.
Result<NewAIContextRequestInput> read_new_context_request_input(const nlohmann::json& value);

// The value when it is a JSON array of 1 to `max` entries; otherwise
// AI_CONTEXT_REQUEST_INVALID "LABEL must be a JSON array" or "LABEL must contain
// 1..=MAX entries without truncation". A member that is missing arrives here as null.
Result<const nlohmann::json*> value_array(const nlohmann::json& value, std::string_view label, std::size_t max);

// Every rule of a new request in order, the first failure returned; reads nothing.
Result<void> validate_context_request_input(const NewAIContextRequestInput& input);

// Validates and inserts the request inside the settlement's BEGIN IMMEDIATE
// transaction, after the assistant message and the succeeded attempt were written. A
// store failure is AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED with the store's text.
Result<void> insert_context_request(store::sqlite::Connection& db, std::string_view conversation_id,
                                    std::string_view source_message_id, std::string_view source_call_attempt_id,
                                    const NewAIContextRequestInput& input);

// On a repeated success settlement of `call_attempt_id`: the stored request (if any)
// must be the one the settlement carries, whatever was decided since. `createdAt` is
// not compared. AI_DURABLE_TERMINAL_CONFLICT names what differs.
Result<void> assert_idempotent_context_request(store::sqlite::Connection& db, std::string_view call_attempt_id,
                                               const std::optional<std::string>& assistant_message_id,
                                               const std::optional<NewAIContextRequestInput>& context_request);

}  // namespace tarvend::ai_material
