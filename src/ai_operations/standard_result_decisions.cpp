/*
 * Applies one decision to a stored standard result: edit its draft, dismiss it, claim it for
 * confirmation, or end it as failed or stale. A reader turns JSON into a record, the record is
 * checked and its payloads are made into text, and decide_on_result then loads the row inside a
 * transaction. Each decision answers replayed, changed or an error, and its UPDATE repeats the
 * conditions just tested. The decisions meet in the row's disposition and authorization id: a
 * claim sets the id but leaves the result PENDING, which shuts out edits and dismissals and ties a
 * later failure to that same id.
 */
#include "ai_operations/standard_result_decisions.hpp"

#include <array>

#include "ai_foundation/foundation.hpp"
#include "ai_gateway/freshness_receipts.hpp"
#include "ai_operations/decision_frame.hpp"
#include "ai_results/standard_result_batch.hpp"
#include "ai_results/standard_results.hpp"
#include "common/json.hpp"
#include "common/json_record_fields.hpp"
#include "store/db.hpp"

namespace tarvend::ai_operations {

using ai_results::AIStandardResultRecord;
using ai_results::required_json_text_field;
using ai_results::standard_result_for_conversation;

namespace {

namespace sqlite = store::sqlite;
using Json = nlohmann::json;

// Limits handed to require_texts. Fingerprints share the limit of 200 with the ids; the failure
// code and message have their own limits in check_failure.
constexpr std::size_t kDecisionIdChars = 200;
constexpr std::size_t kDecisionTimeChars = 80;
constexpr std::string_view kPending = "PENDING";

// A key's position in these arrays is the index the readers below pass to the record:
// visiblePayload is 3 and validationIssues is 5. Moving a key means renumbering its reader, or a
// value ends up in the wrong field.
constexpr std::array<std::string_view, 7> kUpdateDraftKeys = {
    "conversationId",    "resultId", "expectedVisiblePayloadFingerprint", "visiblePayload", "visiblePayloadFingerprint",
    "validationIssues", "updatedAt"};
constexpr std::array<std::string_view, 4> kDismissKeys = {"conversationId", "resultId",
                                                          "expectedVisiblePayloadFingerprint", "decidedAt"};
constexpr std::array<std::string_view, 8> kClaimKeys = {
    "conversationId",  "resultId",         "parseCallAttemptId",          "expectedVisiblePayloadFingerprint",
    "authorizationId", "confirmedPayload", "confirmedPayloadFingerprint", "startedAt"};
constexpr std::array<std::string_view, 7> kFailKeys = {"conversationId", "resultId",    "authorizationId", "failureCode",
                                                       "failureMessage", "disposition", "failedAt"};

// Keeps the store's own text and puts the decisions' error code to it, so a failed statement can
// be told from a conflict.
std::unexpected<std::string> decision_write_failed(const sqlite::Error& error) {
  return ai_foundation::fail(code::kStandardResultWriteFailed, error.message);
}

// Runs a compare-and-set UPDATE; true when it changed exactly one row. A store error
// (a trigger or UNIQUE violation included) is the decisions' write failure.
Result<bool> changed_one_row(sqlite::Connection& db, std::string_view sql, const std::vector<sqlite::Value>& params) {
  // Three outcomes have to be kept apart by the caller: an error when the statement failed, false
  // when the row no longer met the conditions, true when it was written.
  if (auto done = sqlite::execute(db, sql, params); !done) return decision_write_failed(done.error());
  return db.changes() == 1;
}

// Binds an absent text as NULL. decide_failure relies on this with authorization_id IS ?7, since
// in SQLite NULL IS NULL is true, whereas = with a NULL on either side matches no row.
sqlite::Value optional_value(const std::optional<std::string>& text) {
  return text ? sqlite::Value(*text) : sqlite::Value(sqlite::Null{});
}

// An absent stored payload equals nothing, not even a given JSON null, so a result without a
// confirmed payload cannot pass for a replayed claim.
bool same_stored_json(const std::optional<Json>& stored, const Json& given) {
  return stored && json::same_value(*stored, given);
}

// The frame around one decision: the result loaded in the transaction, then `decide`.
template <class Decide>
Result<AIConversationReadback> decide_on_result(sqlite::Connection& db, std::string_view conversation_id,
                                                std::string_view result_id, std::string_view decided_at,
                                                Decide&& decide) {
  // The decision's own time goes to the frame along with the conversation. The frame also receives
  // the error code for write failures, the same one that decision_write_failed uses.
  return run_conversation_decision(db, {conversation_id, decided_at, code::kStandardResultWriteFailed},
                                   [&](sqlite::Connection& in_tx) -> Result<DecisionOutcome> {
                                     // The load takes both ids, so a result is looked up within
                                     // the conversation named by the input. It happens inside the
                                     // transaction so that the decision judges the same state its
                                     // UPDATE works on.
                                     auto stored = standard_result_for_conversation(in_tx, conversation_id, result_id);
                                     if (!stored) return fail(stored.error());
                                     return decide(in_tx, *stored);
                                   });
}

// The input checked and its payload texts made, before any connection is opened.
struct PreparedDraftEdit {
  // The serialised forms of visible_payload and validation_issues, bound as ?1 and ?3 of the
  // edit's UPDATE. The replay test compares the JSON values and not these texts.
  std::string visible_text;
  std::string issues_text;
};

Result<PreparedDraftEdit> prepare_draft_edit(const UpdateAIStandardResultDraftInput& in) {
  if (auto ok = require_texts(
          {{"conversationId", &in.conversation_id, kDecisionIdChars},
           {"resultId", &in.result_id, kDecisionIdChars},
           {"expectedVisiblePayloadFingerprint", &in.expected_visible_payload_fingerprint, kDecisionIdChars},
           {"visiblePayloadFingerprint", &in.visible_payload_fingerprint, kDecisionIdChars},
           {"updatedAt", &in.updated_at, kDecisionTimeChars}});
      !ok) {
    return fail(ok.error());
  }
  // The shapes are checked before any text is made, and an empty object and an empty array both
  // pass.
  if (!in.visible_payload.is_object() || !in.validation_issues.is_array()) {
    return ai_foundation::fail(ai_results::code::kStandardResultInvalid,
                               "Visible payload must be an object and validation issues must be an array");
  }
  auto visible = ai_foundation::json_text("visiblePayload", in.visible_payload);
  if (!visible) return fail(visible.error());
  auto issues = ai_foundation::json_text("validationIssues", in.validation_issues);
  if (!issues) return fail(issues.error());
  return PreparedDraftEdit{std::move(*visible), std::move(*issues)};
}

// Takes the texts from prepare_draft_edit, so input and prepared must come from the same request.
Result<AIConversationReadback> decide_draft_edit(sqlite::Connection& db, const UpdateAIStandardResultDraftInput& in,
                                                 const PreparedDraftEdit& prepared) {
  return decide_on_result(
      db, in.conversation_id, in.result_id, in.updated_at,
      [&](sqlite::Connection& tx, const AIStandardResultRecord& r) -> Result<DecisionOutcome> {
        // Comes before the replay test, so repeating an edit after the result was claimed or
        // decided is a terminal conflict, even if that edit did succeed the first time.
        if (r.disposition != kPending || r.authorization_id) {
          return ai_foundation::fail(code::kStandardResultTerminalConflict,
                                     "Only an unclaimed pending Standard Result can be edited");
        }
        // A replay shows up as a mismatch. Take an edit from fingerprint A to B: the first call
        // stores B, and when it is sent again the row holds B while A is expected. If payload,
        // issues, new fingerprint and time all equal the row, it is that same edit and nothing is
        // written; if any of them differs, someone else's edit came first and this one is stale.
        if (r.visible_payload_fingerprint != in.expected_visible_payload_fingerprint) {
          const bool replay = json::same_value(r.visible_payload, in.visible_payload) &&
                              r.visible_payload_fingerprint == in.visible_payload_fingerprint &&
                              json::same_value(r.validation_issues, in.validation_issues) &&
                              r.updated_at == in.updated_at;
          if (replay) return DecisionOutcome::Replayed;
          return ai_foundation::fail(code::kStandardResultStaleEdit,
                                     "The Standard Result visible payload changed before this edit");
        }
        // The WHERE clause repeats pending, unclaimed and the expected fingerprint, so the write
        // depends on the row itself and not on the record loaded earlier.
        auto changed = changed_one_row(
            tx,
            "UPDATE ai_standard_results SET visible_payload_json=?1, visible_payload_fingerprint=?2,"
            "validation_issues_json=?3,updated_at=?4 WHERE id=?5 AND conversation_id=?6 AND disposition='PENDING' "
            "AND authorization_id IS NULL AND visible_payload_fingerprint=?7",
            {prepared.visible_text, in.visible_payload_fingerprint, prepared.issues_text, in.updated_at, in.result_id,
             in.conversation_id, in.expected_visible_payload_fingerprint});
        if (!changed) return fail(changed.error());
        // No row matched although the checks above passed, so the edit is reported as stale and
        // not as a store failure.
        if (!*changed) {
          return ai_foundation::fail(code::kStandardResultStaleEdit,
                                     "The Standard Result changed before this edit could commit");
        }
        return DecisionOutcome::Changed;
      });
}

// Produces no payload text: a dismissal stores a time and nothing from the result's content.
Result<void> check_dismissal(const DecideAIStandardResultInput& in) {
  return require_texts(
      {{"conversationId", &in.conversation_id, kDecisionIdChars},
       {"resultId", &in.result_id, kDecisionIdChars},
       {"expectedVisiblePayloadFingerprint", &in.expected_visible_payload_fingerprint, kDecisionIdChars},
       {"decidedAt", &in.decided_at, kDecisionTimeChars}});
}

Result<AIConversationReadback> decide_dismissal(sqlite::Connection& db, const DecideAIStandardResultInput& in) {
  return decide_on_result(
      db, in.conversation_id, in.result_id, in.decided_at,
      [&](sqlite::Connection& tx, const AIStandardResultRecord& r) -> Result<DecisionOutcome> {
        // The replay is tested first because a dismissed result is no longer PENDING and would
        // fall into the conflict below. It is recognised by its decision time; the same dismissal
        // with another decidedAt is a conflict.
        if (r.disposition == "DISMISSED" && r.decided_at == in.decided_at) return DecisionOutcome::Replayed;
        // The fingerprint has to be the one the caller saw, so a draft edited in the meantime is
        // not dismissed unseen.
        if (r.disposition != kPending || r.authorization_id ||
            r.visible_payload_fingerprint != in.expected_visible_payload_fingerprint) {
          return ai_foundation::fail(code::kStandardResultTerminalConflict,
                                     "Only the exact unclaimed pending Standard Result can be dismissed");
        }
        // One parameter, ?1, fills both decided_at and updated_at, so the two are equal after a
        // dismissal.
        auto changed = changed_one_row(
            tx,
            "UPDATE ai_standard_results SET disposition='DISMISSED',decided_at=?1,updated_at=?1 WHERE id=?2 AND "
            "conversation_id=?3 AND disposition='PENDING' AND authorization_id IS NULL AND "
            "visible_payload_fingerprint=?4",
            {in.decided_at, in.result_id, in.conversation_id, in.expected_visible_payload_fingerprint});
        if (!changed) return fail(changed.error());
        if (!*changed) {
          return ai_foundation::fail(code::kStandardResultTerminalConflict,
                                     "The Standard Result changed before dismissal could commit");
        }
        return DecisionOutcome::Changed;
      });
}

// Returns the text of the confirmed payload, which decide_claim stores as it is. Only the shape is
// checked here; whether the result may be claimed depends on its row and is decided in the
// transaction.
Result<std::string> prepare_claim(const BeginAIStandardResultConfirmationInput& in) {
  if (auto ok = require_texts(
          {{"conversationId", &in.conversation_id, kDecisionIdChars},
           {"resultId", &in.result_id, kDecisionIdChars},
           {"parseCallAttemptId", &in.parse_call_attempt_id, kDecisionIdChars},
           {"expectedVisiblePayloadFingerprint", &in.expected_visible_payload_fingerprint, kDecisionIdChars},
           {"authorizationId", &in.authorization_id, kDecisionIdChars},
           {"confirmedPayloadFingerprint", &in.confirmed_payload_fingerprint, kDecisionIdChars},
           {"startedAt", &in.started_at, kDecisionTimeChars}});
      !ok) {
    return fail(ok.error());
  }
  if (!in.confirmed_payload.is_object()) {
    return ai_foundation::fail(ai_results::code::kStandardResultInvalid,
                               "The confirmed Standard Result payload must be an object");
  }
  return ai_foundation::json_text("confirmedPayload", in.confirmed_payload);
}

// A claim records the authorization, the confirmed payload and the start time, and leaves the
// disposition at PENDING. Afterwards the result counts as claimed because authorization_id is set.
Result<AIConversationReadback> decide_claim(sqlite::Connection& db, const BeginAIStandardResultConfirmationInput& in,
                                            const std::string& payload_text) {
  return decide_on_result(
      db, in.conversation_id, in.result_id, in.started_at,
      [&](sqlite::Connection& tx, const AIStandardResultRecord& r) -> Result<DecisionOutcome> {
        // Module and entity type are read ahead of the replay test, so a target without them ends
        // even a repeated claim with an error.
        auto module = required_json_text_field(r.target, "module");
        if (!module) return fail(module.error());
        auto entity_type = required_json_text_field(r.target, "entityType");
        if (!entity_type) return fail(entity_type.error());
        // A channel that is missing or not a string becomes a null pointer. Otherwise the pointer
        // refers to the text inside the loaded record and is valid only as long as that record is.
        const auto channel = r.target.find("manuscriptChannel");
        const std::string* manuscript_channel = channel != r.target.end() && channel->is_string()
                                                    ? &channel->get_ref<const std::string&>()
                                                    : nullptr;
        // Worked out here but used after the replay test, so a claim that was already made is
        // answered as a replay without asking whether the result is executable.
        const bool executable = standard_result_executable(*module, *entity_type, r.action, manuscript_channel);
        // The claim's own replay answers whatever has happened to the result since.
        if (r.authorization_id == in.authorization_id && r.confirmation_started_at == in.started_at &&
            same_stored_json(r.confirmed_payload, in.confirmed_payload) &&
            r.confirmed_payload_fingerprint == in.confirmed_payload_fingerprint) {
          return DecisionOutcome::Replayed;
        }
        // The confirmation must match the row in full: pending, unclaimed, from the named parse
        // attempt, with the fingerprint the caller saw, and executable. Any miss gives the same
        // conflict, so the error does not tell which one it was.
        if (r.disposition != kPending || r.authorization_id || r.parse_call_attempt_id != in.parse_call_attempt_id ||
            r.visible_payload_fingerprint != in.expected_visible_payload_fingerprint || !executable) {
          return ai_foundation::fail(code::kStandardResultConfirmationConflict,
                                     "The exact executable pending Standard Result could not be claimed");
        }
        // The list of actions repeats the three that standard_result_executable can accept; an
        // action added there must be added here too, or its claim matches no row. Module, entity
        // type and channel are not in the clause and rest on the check above.
        auto changed = changed_one_row(
            tx,
            "UPDATE ai_standard_results SET confirmation_started_at=?1,authorization_id=?2, "
            "confirmed_payload_json=?3,confirmed_payload_fingerprint=?4,updated_at=?1 WHERE id=?5 AND "
            "conversation_id=?6 AND parse_call_attempt_id=?7 AND disposition='PENDING' AND authorization_id IS NULL "
            "AND visible_payload_fingerprint=?8 AND action IN ('CREATE','UPDATE','NEW_MANUSCRIPT')",
            {in.started_at, in.authorization_id, payload_text, in.confirmed_payload_fingerprint, in.result_id,
             in.conversation_id, in.parse_call_attempt_id, in.expected_visible_payload_fingerprint});
        if (!changed) return fail(changed.error());
        if (!*changed) {
          return ai_foundation::fail(code::kStandardResultConfirmationConflict,
                                     "The Standard Result changed before confirmation could begin");
        }
        return DecisionOutcome::Changed;
      });
}

// The code may have up to 120 and the message up to 600 by require_texts' measure; both are
// required, unlike the authorization id.
Result<void> check_failure(const FailAIStandardResultInput& in) {
  if (auto ok = require_texts({{"conversationId", &in.conversation_id, kDecisionIdChars},
                               {"resultId", &in.result_id, kDecisionIdChars},
                               {"failureCode", &in.failure_code, 120},
                               {"failureMessage", &in.failure_message, 600},
                               {"failedAt", &in.failed_at, kDecisionTimeChars}});
      !ok) {
    return ok;
  }
  // The disposition is held to these two words and needs no length check. decide_failure writes it
  // into the row as sent and relies on this, for PENDING or DISMISSED must not arrive there.
  if (in.disposition != "STALE" && in.disposition != "FAILED") {
    return ai_foundation::fail(ai_results::code::kStandardResultInvalid,
                               "Only STALE or FAILED may terminate a failed Standard Result");
  }
  // An absent id is valid and means that the result was not claimed; one that was sent has to pass
  // the same text check as the other ids.
  if (in.authorization_id)
    return ai_foundation::require_text("authorizationId", *in.authorization_id, kDecisionIdChars);
  return {};
}

// Ends a pending result whether it was claimed or not, provided the caller names the claim
// correctly: its authorization id if there is one, none if there is not.
Result<AIConversationReadback> decide_failure(sqlite::Connection& db, const FailAIStandardResultInput& in) {
  return decide_on_result(
      db, in.conversation_id, in.result_id, in.failed_at,
      [&](sqlite::Connection& tx, const AIStandardResultRecord& r) -> Result<DecisionOutcome> {
        // Shared by both refusals below, so a differing repeat and a wrong authorization give the
        // same error.
        const auto wrong_identity = [] {
          return ai_foundation::fail(code::kStandardResultTerminalConflict,
                                     "The Standard Result cannot be failed with this authorization identity");
        };
        // Both absent, or both present and equal.
        const bool authorization_matches = r.authorization_id == in.authorization_id;
        // The input is STALE or FAILED, so equality means that the result has already ended this
        // way. It is a replay if authorization, code, message and time agree as well. A row that
        // is STALE when FAILED is sent passes by here and is refused by the next test, because it
        // is not PENDING.
        if (r.disposition == in.disposition) {
          if (authorization_matches && r.failure_code == in.failure_code && r.failure_message == in.failure_message &&
              r.decided_at == in.failed_at) {
            return DecisionOutcome::Replayed;
          }
          return wrong_identity();
        }
        if (r.disposition != kPending || !authorization_matches) return wrong_identity();
        // A claimed result keeps its claim beside the failure.
        auto changed = changed_one_row(
            tx,
            "UPDATE ai_standard_results SET disposition=?1,decided_at=?2,failure_code=?3, failure_message=?4,"
            "updated_at=?2 WHERE id=?5 AND conversation_id=?6 AND disposition='PENDING' AND authorization_id IS ?7",
            {in.disposition, in.failed_at, in.failure_code, in.failure_message, in.result_id, in.conversation_id,
             optional_value(in.authorization_id)});
        if (!changed) return fail(changed.error());
        // The WHERE clause tests the authorization again along with PENDING, so no match means
        // that the claim or the disposition is no longer the one judged above.
        if (!*changed) {
          return ai_foundation::fail(code::kStandardResultTerminalConflict,
                                     "The Standard Result changed before failure correlation could commit");
        }
        return DecisionOutcome::Changed;
      });
}

// Opens the command's own connection (its failure text unchanged) and decides on it.
template <class Decide>
Result<AIConversationReadback> on_own_connection(app::AppHandle& app, Decide&& decide) {
  auto db = store::open_connection(app);
  if (!db) return fail(db.error());
  // The connection is local to this function, so the decision and its readback have to be finished
  // when decide returns.
  return decide(*db);
}

// Reads the record's required texts, in the order given, into their fields.
Result<void> read_decision_texts(const json::RecordFields& record,
                                 std::initializer_list<std::pair<std::size_t, std::string*>> into) {
  // Stops at the first text that cannot be read. Fields before it are already filled by then, so
  // the readers drop the whole record on an error.
  for (auto [index, field] : into) {
    auto text = record.text(index);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }
  return {};
}

Result<void> read_decision_value(const json::RecordFields& record, std::size_t index, Json& into) {
  auto member = record.member(index);
  if (!member) return fail(member.error());
  // The first dereference opens the Result, the second reaches the JSON value, which is copied so
  // that the input record does not depend on the parsed document.
  into = **member;
  return {};
}

}  // namespace

// Decides from the target and the action alone whether a result can be carried out. Text that it
// does not know gives false, so a new module or action stays unclaimable until it is added here.
bool standard_result_executable(std::string_view module, std::string_view entity_type, std::string_view action,
                                const std::string* manuscript_channel) {
  // Modules whose entity type has the same name. The route module is left out because its entity
  // type is routeNode.
  static constexpr std::string_view kSameNamed[] = {"task",          "review",     "finding",   "experiment",
                                                    "experimentRun", "literature", "outputGap", "resultItem",
                                                    "researchOutput", "outputCandidate"};
  // A route is judged by routeNode alone, so route with entity type route is unknown. Any other
  // module must equal its entity type and be listed: task with task is known, task with review is
  // not, and neither is an unlisted name paired with itself.
  const bool known = module == "route" ? entity_type == "routeNode"
                                       : module == entity_type &&
                                             std::ranges::find(kSameNamed, module) != std::end(kSameNamed);
  if (!known) return false;
  // Creating and updating need no channel, so a null pointer is fine for them.
  if (action == "CREATE" || action == "UPDATE") return true;
  if (action != "NEW_MANUSCRIPT") return false;
  // A review can start a manuscript whether or not a channel is named.
  if (module == "review") return true;
  // The null test comes first because the pointer is dereferenced right after it. A finding
  // without a channel therefore gives false, and with one the gateway decides whether that channel
  // belongs to the module.
  return manuscript_channel != nullptr && ai_gateway::is_canonical_quick_owner_channel(module, *manuscript_channel);
}

// Reads the members in key order, switching between texts and JSON values, so the first bad key in
// that order decides the error. Lengths and JSON shapes are left to prepare_draft_edit.
Result<UpdateAIStandardResultDraftInput> read_update_standard_result_draft_input(const Json& value) {
  auto record = json::RecordFields::read(value, "struct UpdateAIStandardResultDraftInput", kUpdateDraftKeys,
                                         json::UnlistedMembers::Refused);
  if (!record) return fail(record.error());
  UpdateAIStandardResultDraftInput in;
  if (auto ok = read_decision_texts(*record, {{0, &in.conversation_id},
                                              {1, &in.result_id},
                                              {2, &in.expected_visible_payload_fingerprint}});
      !ok) {
    return fail(ok.error());
  }
  if (auto ok = read_decision_value(*record, 3, in.visible_payload); !ok) return fail(ok.error());
  if (auto ok = read_decision_texts(*record, {{4, &in.visible_payload_fingerprint}}); !ok) return fail(ok.error());
  if (auto ok = read_decision_value(*record, 5, in.validation_issues); !ok) return fail(ok.error());
  if (auto ok = read_decision_texts(*record, {{6, &in.updated_at}}); !ok) return fail(ok.error());
  return in;
}

// All four members are texts, so one call reads them; the numbers follow kDismissKeys.
Result<DecideAIStandardResultInput> read_decide_standard_result_input(const Json& value) {
  auto record = json::RecordFields::read(value, "struct DecideAIStandardResultInput", kDismissKeys,
                                         json::UnlistedMembers::Refused);
  if (!record) return fail(record.error());
  DecideAIStandardResultInput in;
  if (auto ok = read_decision_texts(*record, {{0, &in.conversation_id},
                                              {1, &in.result_id},
                                              {2, &in.expected_visible_payload_fingerprint},
                                              {3, &in.decided_at}});
      !ok) {
    return fail(ok.error());
  }
  return in;
}

// Fills the record from kClaimKeys without judging it; an array as confirmed payload gets through
// here and is refused by prepare_claim.
Result<BeginAIStandardResultConfirmationInput> read_begin_standard_result_confirmation_input(const Json& value) {
  auto record = json::RecordFields::read(value, "struct BeginAIStandardResultConfirmationInput", kClaimKeys,
                                         json::UnlistedMembers::Refused);
  if (!record) return fail(record.error());
  BeginAIStandardResultConfirmationInput in;
  if (auto ok = read_decision_texts(*record, {{0, &in.conversation_id},
                                              {1, &in.result_id},
                                              {2, &in.parse_call_attempt_id},
                                              {3, &in.expected_visible_payload_fingerprint},
                                              {4, &in.authorization_id}});
      !ok) {
    return fail(ok.error());
  }
  // Index 5 is the one member that is not a text, which is why the texts are read in two groups
  // around it.
  if (auto ok = read_decision_value(*record, 5, in.confirmed_payload); !ok) return fail(ok.error());
  if (auto ok = read_decision_texts(*record, {{6, &in.confirmed_payload_fingerprint}, {7, &in.started_at}}); !ok) {
    return fail(ok.error());
  }
  return in;
}

Result<FailAIStandardResultInput> read_fail_standard_result_input(const Json& value) {
  auto record = json::RecordFields::read(value, "struct FailAIStandardResultInput", kFailKeys,
                                         json::UnlistedMembers::Refused);
  if (!record) return fail(record.error());
  FailAIStandardResultInput in;
  if (auto ok = read_decision_texts(*record, {{0, &in.conversation_id}, {1, &in.result_id}}); !ok) {
    return fail(ok.error());
  }
  // The authorization id may be absent and is read by a call of its own, in its place between
  // indexes 1 and 3, so that errors still follow the key order.
  auto authorization = record->optional_text(2);
  if (!authorization) return fail(authorization.error());
  in.authorization_id = std::move(*authorization);
  if (auto ok = read_decision_texts(*record, {{3, &in.failure_code},
                                              {4, &in.failure_message},
                                              {5, &in.disposition},
                                              {6, &in.failed_at}});
      !ok) {
    return fail(ok.error());
  }
  return in;
}

// Works on a connection the caller already has, with the same preparation as the command of its
// own connection. The input is checked before the connection is used.
Result<AIConversationReadback> update_standard_result_draft(sqlite::Connection& db,
                                                            const UpdateAIStandardResultDraftInput& input) {
  auto prepared = prepare_draft_edit(input);
  if (!prepared) return fail(prepared.error());
  return decide_draft_edit(db, input, *prepared);
}

Result<AIConversationReadback> dismiss_standard_result(sqlite::Connection& db, const DecideAIStandardResultInput& input) {
  if (auto ok = check_dismissal(input); !ok) return fail(ok.error());
  return decide_dismissal(db, input);
}

// The text made from the payload goes to decide_claim beside the input, because the row stores the
// text while the replay test needs the JSON value.
Result<AIConversationReadback> begin_standard_result_confirmation(sqlite::Connection& db,
                                                                  const BeginAIStandardResultConfirmationInput& input) {
  auto payload = prepare_claim(input);
  if (!payload) return fail(payload.error());
  return decide_claim(db, input, *payload);
}

Result<AIConversationReadback> fail_standard_result(sqlite::Connection& db, const FailAIStandardResultInput& input) {
  if (auto ok = check_failure(input); !ok) return fail(ok.error());
  return decide_failure(db, input);
}

// The input is checked before a connection is opened, so an invalid edit is reported as such even
// when the store cannot be opened. The lambda may hold references to input and prepared because
// on_own_connection calls it before returning.
Result<AIConversationReadback> db_update_ai_standard_result_draft(app::AppHandle& app,
                                                                  const UpdateAIStandardResultDraftInput& input) {
  auto prepared = prepare_draft_edit(input);
  if (!prepared) return fail(prepared.error());
  return on_own_connection(app, [&](sqlite::Connection& db) { return decide_draft_edit(db, input, *prepared); });
}

Result<AIConversationReadback> db_dismiss_ai_standard_result(app::AppHandle& app,
                                                             const DecideAIStandardResultInput& input) {
  if (auto ok = check_dismissal(input); !ok) return fail(ok.error());
  return on_own_connection(app, [&](sqlite::Connection& db) { return decide_dismissal(db, input); });
}

// Keeps the payload text in this frame while the decision runs; the lambda refers to it and does
// not copy it.
Result<AIConversationReadback> db_begin_ai_standard_result_confirmation(
    app::AppHandle& app, const BeginAIStandardResultConfirmationInput& input) {
  auto payload = prepare_claim(input);
  if (!payload) return fail(payload.error());
  return on_own_connection(app, [&](sqlite::Connection& db) { return decide_claim(db, input, *payload); });
}

// Has the same order as the other three commands: check, open, decide. A rule that needs the
// stored row belongs in decide_failure, one that needs the input alone in check_failure, which
// fail_standard_result shares.
Result<AIConversationReadback> db_fail_ai_standard_result(app::AppHandle& app, const FailAIStandardResultInput& input) {
  if (auto ok = check_failure(input); !ok) return fail(ok.error());
  return on_own_connection(app, [&](sqlite::Connection& db) { return decide_failure(db, input); });
}

}  // namespace tarvend::ai_operations
