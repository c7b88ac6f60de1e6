/*
 * Loads the stored results of a conversation into records and renders a record as JSON. A single
 * query serves both reads: the lookup of one result loads the whole conversation and searches it
 * by id. Each row is taken in two steps, plain columns first and the JSON texts after, and a
 * failure in either ends the read with no partial list returned. The rendering needs no database,
 * only a filled record.
 */
#include "ai_results/standard_results.hpp"

#include "ai_foundation/foundation.hpp"
#include "ai_foundation/json_form.hpp"
#include "common/json.hpp"

namespace tarvend::ai_results {

namespace sqlite = store::sqlite;
using nlohmann::ordered_json;

namespace {

// The reader below takes columns by number, from 0 for id to 24 for updated_at, so a column added
// anywhere but at the end shifts the numbers after it. Ordering by batch_id before ordinal keeps
// batches of the same created_at apart: a and b with ordinals 0 and 1 come out as a0, a1, b0, b1.
// The replay check in the store relies on this order.
constexpr std::string_view kStandardResultsOfConversation =
    "SELECT id,batch_id,ordinal,conversation_id,parse_call_attempt_id,category,action,target_json,source_json,"
    "original_payload_json,visible_payload_json,visible_payload_fingerprint,target_snapshot_fingerprint,"
    "validation_issues_json,disposition,confirmation_started_at,authorization_id,confirmed_payload_json,"
    "confirmed_payload_fingerprint,decided_at,effect_receipt_json,failure_code,failure_message,created_at,"
    "updated_at FROM ai_standard_results WHERE conversation_id=?1 ORDER BY created_at ASC,batch_id ASC,ordinal ASC";

}  // namespace

ordered_json to_json(const AIStandardResultRecord& r) {
  // 25 is the count with all nine optional members present; without them 16 are written. An
  // ordered_json keeps insertion order, so the sequence of the lines below is the sequence of the
  // output.
  ordered_json out = ai_foundation::object_with_room(25);
  out["id"] = r.id;
  out["batchId"] = r.batch_id;
  out["ordinal"] = r.ordinal;
  out["conversationId"] = r.conversation_id;
  out["parseCallAttemptId"] = r.parse_call_attempt_id;
  out["category"] = r.category;
  out["action"] = r.action;
  // The record holds plain nlohmann::json, whose objects sort their keys, so the nested members
  // come out key-sorted and not in the order they were first written.
  out["target"] = json::to_ordered(r.target);
  out["source"] = json::to_ordered(r.source);
  out["originalPayload"] = json::to_ordered(r.original_payload);
  out["visiblePayload"] = json::to_ordered(r.visible_payload);
  out["visiblePayloadFingerprint"] = r.visible_payload_fingerprint;
  ai_foundation::put_if_present(out, "targetSnapshotFingerprint", r.target_snapshot_fingerprint);
  out["validationIssues"] = json::to_ordered(r.validation_issues);
  out["disposition"] = r.disposition;
  ai_foundation::put_if_present(out, "confirmationStartedAt", r.confirmation_started_at);
  ai_foundation::put_if_present(out, "authorizationId", r.authorization_id);
  ai_foundation::put_if_present(out, "confirmedPayload", r.confirmed_payload);
  ai_foundation::put_if_present(out, "confirmedPayloadFingerprint", r.confirmed_payload_fingerprint);
  ai_foundation::put_if_present(out, "decidedAt", r.decided_at);
  ai_foundation::put_if_present(out, "effectReceipt", r.effect_receipt);
  ai_foundation::put_if_present(out, "failureCode", r.failure_code);
  ai_foundation::put_if_present(out, "failureMessage", r.failure_message);
  out["createdAt"] = r.created_at;
  out["updatedAt"] = r.updated_at;
  return out;
}

Result<std::vector<AIStandardResultRecord>> read_standard_results(sqlite::Connection& db,
                                                                  std::string_view conversation_id) {
  std::vector<AIStandardResultRecord> results;
  auto read = ai_foundation::read_rows(
      db, kStandardResultsOfConversation, {conversation_id}, [&](const sqlite::Statement& row) -> Result<void> {
        // The columns are read without a check on each one; ok() is asked once after the last, and
        // nothing read is used before that.
        ai_foundation::ColumnReader c(row);
        AIStandardResultRecord r;
        r.id = c.text(0);
        r.batch_id = c.text(1);
        r.ordinal = c.integer(2);
        r.conversation_id = c.text(3);
        r.parse_call_attempt_id = c.text(4);
        r.category = c.text(5);
        r.action = c.text(6);
        // The JSON columns are kept as texts for now, because they are parsed only once all
        // columns are known to have been read.
        const std::string target = c.text(7);
        const std::string source = c.text(8);
        const std::string original = c.text(9);
        const std::string visible = c.text(10);
        r.visible_payload_fingerprint = c.text(11);
        r.target_snapshot_fingerprint = c.optional_text(12);
        const std::string issues = c.text(13);
        r.disposition = c.text(14);
        r.confirmation_started_at = c.optional_text(15);
        r.authorization_id = c.optional_text(16);
        const auto confirmed = c.optional_text(17);
        r.confirmed_payload_fingerprint = c.optional_text(18);
        r.decided_at = c.optional_text(19);
        const auto receipt = c.optional_text(20);
        r.failure_code = c.optional_text(21);
        r.failure_message = c.optional_text(22);
        r.created_at = c.text(23);
        r.updated_at = c.text(24);
        // Must come before the parsing, or a column that could not be read might be reported as
        // bad JSON instead.
        if (!c.ok()) return fail(c.error());
        // The first list holds the five JSON values a record must have, the second the two that
        // may be absent, passed as optionals. The targets are addresses inside `r`, so `r` may be
        // moved into the list only after this call.
        auto parsed =
            ai_foundation::parse_json_columns({{target, "standard_result_target", &r.target},
                                               {source, "standard_result_source", &r.source},
                                               {original, "standard_result_original_payload", &r.original_payload},
                                               {visible, "standard_result_visible_payload", &r.visible_payload},
                                               {issues, "standard_result_validation_issues", &r.validation_issues}},
                                              {{&confirmed, "standard_result_confirmed_payload", &r.confirmed_payload},
                                               {&receipt, "standard_result_effect_receipt", &r.effect_receipt}});
        if (!parsed) return fail(parsed.error());
        results.push_back(std::move(r));
        return {};
      });
  if (!read) return fail(read.error());
  return results;
}

Result<AIStandardResultRecord> standard_result_for_conversation(sqlite::Connection& db,
                                                                std::string_view conversation_id,
                                                                std::string_view result_id) {
  auto results = read_standard_results(db, conversation_id);
  if (!results) return fail(results.error());
  // All rows have been read and parsed by now, so a bad row elsewhere in the conversation fails
  // the lookup even when the wanted one is fine. The loop variable is a non-const reference and
  // the move is explicit, so the match leaves the local list without a copy of its JSON.
  for (AIStandardResultRecord& r : *results) {
    if (r.id == result_id) return std::move(r);
  }
  // Reached for an empty conversation too, since a read that finds no rows is a success with an
  // empty list.
  return ai_foundation::fail("AI_STANDARD_RESULT_NOT_FOUND",
                             "The Standard Result does not belong to this Conversation");
}

}  // namespace tarvend::ai_results
