/*
 * Reads the context requests of one conversation, in order of creation, and writes each as the
 * JSON record used outside the store. A row passes through two stages: its columns are read as
 * text, then the JSON columns are parsed into the record. Reading only selects, so it changes no
 * request's state.
 */
#include "ai_material/context_requests.hpp"

#include "ai_foundation/foundation.hpp"
#include "ai_foundation/json_form.hpp"
#include "common/json.hpp"

namespace tarvend::ai_material {

namespace sqlite = store::sqlite;
using nlohmann::ordered_json;

namespace {

// Columns are read by position, 0 to 15, so this list and the reads in read_context_requests must
// change together. Ordering by id after the creation time keeps requests with equal times in a
// fixed order.
constexpr std::string_view kContextRequestsOfConversation =
    "SELECT id,conversation_id,source_message_id,source_call_attempt_id,source_snapshot_json,reason,"
    "requested_refs_json,reviewed_candidates_json,state,decision_action_message_id,decision_type,decision_at,"
    "decision_reason,approved_refs_json,followup_call_attempt_id,created_at FROM ai_context_requests "
    "WHERE conversation_id=?1 ORDER BY created_at ASC,id ASC";

}  // namespace

ordered_json to_json(const AIContextRequestRecord& r) {
  // Room for ten members that are written for every record and six optional ones. An ordered
  // object keeps the order of insertion, so moving a line below moves the key in the output.
  ordered_json out = ai_foundation::object_with_room(16);
  out["id"] = r.id;
  out["conversationId"] = r.conversation_id;
  out["sourceMessageId"] = r.source_message_id;
  out["sourceCallAttemptId"] = r.source_call_attempt_id;
  out["source"] = json::to_ordered(r.source);
  out["reason"] = r.reason;
  out["requestedRefs"] = json::to_ordered(r.requested_refs);
  out["reviewedCandidates"] = json::to_ordered(r.reviewed_candidates);
  out["state"] = r.state;
  ai_foundation::put_if_present(out, "decisionActionMessageId", r.decision_action_message_id);
  ai_foundation::put_if_present(out, "decisionType", r.decision_type);
  ai_foundation::put_if_present(out, "decisionAt", r.decision_at);
  ai_foundation::put_if_present(out, "decisionReason", r.decision_reason);
  ai_foundation::put_if_present(out, "approvedRefs", r.approved_refs);
  ai_foundation::put_if_present(out, "followupCallAttemptId", r.followup_call_attempt_id);
  out["createdAt"] = r.created_at;
  return out;
}

Result<std::vector<AIContextRequestRecord>> read_context_requests(sqlite::Connection& db,
                                                                  std::string_view conversation_id) {
  std::vector<AIContextRequestRecord> requests;
  auto read = ai_foundation::read_rows(
      db, kContextRequestsOfConversation, {conversation_id}, [&](const sqlite::Statement& row) -> Result<void> {
        ai_foundation::ColumnReader c(row);
        AIContextRequestRecord r;
        r.id = c.text(0);
        r.conversation_id = c.text(1);
        r.source_message_id = c.text(2);
        r.source_call_attempt_id = c.text(3);
        // The JSON columns stay as local texts until the whole row is known to be readable; only
        // then are they parsed.
        const std::string source = c.text(4);
        r.reason = c.text(5);
        const std::string requested = c.text(6);
        const std::string reviewed = c.text(7);
        r.state = c.text(8);
        r.decision_action_message_id = c.optional_text(9);
        r.decision_type = c.optional_text(10);
        r.decision_at = c.optional_text(11);
        r.decision_reason = c.optional_text(12);
        const auto approved = c.optional_text(13);
        r.followup_call_attempt_id = c.optional_text(14);
        r.created_at = c.text(15);
        if (!c.ok()) return fail(c.error());
        // The approved refs go in the second list because their column may be NULL, as it is in a
        // newly inserted request. The targets are fields of `r`, so parsing has to finish before
        // `r` is moved into the result.
        auto parsed = ai_foundation::parse_json_columns(
            {{source, "context_request_source", &r.source},
             {requested, "context_request_requested_refs", &r.requested_refs},
             {reviewed, "context_request_reviewed_candidates", &r.reviewed_candidates}},
            {{&approved, "context_request_approved_refs", &r.approved_refs}});
        if (!parsed) return fail(parsed.error());
        requests.push_back(std::move(r));
        return {};
      });
  // Records gathered before a failure are dropped with it, so a caller gets the full list or an
  // error. A conversation without requests gives an empty list.
  if (!read) return fail(read.error());
  return requests;
}

}  // namespace tarvend::ai_material
