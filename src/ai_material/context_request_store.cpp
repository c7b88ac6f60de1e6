/*
 * Turns the context request carried by a successful settlement into a row of ai_context_requests,
 * and checks a repeated settlement against that row. A JSON record is first read into a typed
 * input, which checks its form; the rules on lengths, counts and state come later. Insertion and
 * the replay check both run the same validation, so a request that could not have been stored is
 * refused on replay too. Nothing is kept between calls: the connection comes from the caller, and
 * no transaction is begun or committed here.
 */
#include "ai_material/context_request_store.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "ai_foundation/foundation.hpp"
#include "ai_material/context_request_codes.hpp"
#include "common/json.hpp"
#include "common/json_record_fields.hpp"
#include "common/unicode.hpp"

namespace tarvend::ai_material {

namespace sqlite = store::sqlite;
using ai_foundation::fail;

namespace {

// The order is part of the contract: read_new_context_request_input fetches members by their
// position here, so 0 is `id` and 6 is `invalidReason`. Moving a key means changing those numbers
// as well.
constexpr std::array<std::string_view, 8> kNewContextRequestKeys = {
    "id", "source", "reason", "requestedRefs", "reviewedCandidates", "initialState", "invalidReason", "createdAt"};

// Matched exactly, case included: "BRIEF" is accepted and "brief" makes the snapshot incomplete.
constexpr std::array<std::string_view, 8> kContextModes = {"BRIEF",    "LIGHT",
                                                           "MINIMAL",  "STANDARD",
                                                           "DETAILED", "STANDARD_CONTEXT",
                                                           "MINIMUM_BACKGROUND", "PROJECT_BACKGROUND"};

constexpr std::string_view kPending = "PENDING";
constexpr std::string_view kStaleOrInvalid = "STALE_OR_INVALID";

// Sixteen columns are filled from thirteen parameters. The deciding message, the approved refs and
// the follow-up attempt are literal NULLs, because a new request has none of them even when it is
// born stale.
constexpr std::string_view kInsertContextRequest =
    "INSERT INTO ai_context_requests(id,conversation_id,source_message_id,source_call_attempt_id,"
    "source_snapshot_json,reason,requested_refs_json,reviewed_candidates_json,state,decision_action_message_id,"
    "decision_type,decision_at,decision_reason,approved_refs_json,followup_call_attempt_id,created_at) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,NULL,?10,?11,?12,NULL,NULL,?13)";

// The column order is the one read_stored_request reads by index. `created_at` is left out because
// a replay may carry a different one.
constexpr std::string_view kStoredRequestOfAttempt =
    "SELECT id,source_message_id,source_snapshot_json,reason,requested_refs_json,reviewed_candidates_json,state,"
    "decision_reason FROM ai_context_requests WHERE source_call_attempt_id=?1";

// A text of at most `max` characters that is not blank.
bool bounded_snapshot_text(const nlohmann::json* value, std::size_t max) {
  // A null pointer stands for a missing member and fails like a wrong type. The limit counts
  // Unicode scalars, not bytes, so 200 two-byte letters (400 bytes) still fit a limit of 200; the
  // UTF-8 check comes first so that the count is made on well-formed text.
  if (value == nullptr || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  return unicode::is_valid_utf8(text) && unicode::scalar_count(text) <= max &&
         !unicode::trim_white_space_view(text).empty();
}

const nlohmann::json& member_or_null(const nlohmann::json& object, std::string_view key) {
  // Static because a reference to it is returned and must outlive the call. The null it holds
  // makes value_array report a missing key as "must be a JSON array".
  static const nlohmann::json kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// Each key is tested with contains() before it is indexed, since operator[] on a const JSON object
// must not be given an absent key. The budget only has to be an object; its members are not looked
// at, so an empty one passes.
bool source_snapshot_is_complete(const nlohmann::json& source) {
  const auto* mode = source.contains("contextMode") ? &source["contextMode"] : nullptr;
  const bool known_mode = mode != nullptr && mode->is_string() &&
                          std::ranges::find(kContextModes, mode->get_ref<const std::string&>()) != kContextModes.end();
  const auto budget = source.find("contextBudget");
  return bounded_snapshot_text(source.contains("projectId") ? &source["projectId"] : nullptr, 200) && known_mode &&
         budget != source.end() && budget->is_object() &&
         bounded_snapshot_text(
             source.contains("contextReviewFingerprint") ? &source["contextReviewFingerprint"] : nullptr, 200);
}

bool every_candidate_available(const nlohmann::json& candidates) {
  // True for an empty list, but validated_texts has already refused empty lists by the time it
  // asks. An entry that is not an object, or whose `availability` is missing or not a string,
  // counts as unavailable.
  return std::ranges::all_of(candidates, [](const nlohmann::json& candidate) {
    if (!candidate.is_object()) return false;
    const auto availability = candidate.find("availability");
    return availability != candidate.end() && availability->is_string() && *availability == "available";
  });
}

// The compact texts of the three JSON columns.
struct ContextRequestTexts {
  std::string source;
  std::string requested_refs;
  std::string reviewed_candidates;
};

Result<ContextRequestTexts> context_request_texts(const NewAIContextRequestInput& input) {
  ContextRequestTexts texts;
  // Each tuple pairs a value with the field that receives its text, by pointer, so the results
  // land in `texts` itself. The first value that cannot be written ends the loop, and no partly
  // filled set is returned.
  for (auto [label, value, into] : {std::tuple{"contextRequest.source", &input.source, &texts.source},
                                    std::tuple{"contextRequest.requestedRefs", &input.requested_refs, &texts.requested_refs},
                                    std::tuple{"contextRequest.reviewedCandidates", &input.reviewed_candidates,
                                               &texts.reviewed_candidates}}) {
    auto text = ai_foundation::json_text(label, *value);
    if (!text) return fail(text.error());
    *into = std::move(*text);
  }
  return texts;
}

// Every rule but the initial state, then the texts the row stores.
Result<ContextRequestTexts> validated_texts(const NewAIContextRequestInput& input) {
  // The checks run from the plain texts through the snapshot and the lists to the state, and the
  // first failure is the one returned. Later steps lean on earlier ones: the lists are known to be
  // arrays before their sizes are compared or their entries examined.
  for (auto [label, text, max] : {std::tuple{"contextRequest.id", &input.id, 200},
                                  std::tuple{"contextRequest.reason", &input.reason, 600},
                                  std::tuple{"contextRequest.createdAt", &input.created_at, 80}}) {
    if (auto ok = ai_foundation::require_text(label, *text, static_cast<std::size_t>(max)); !ok)
      return fail(ok.error());
  }
  if (!input.source.is_object()) return fail(code::kContextRequestInvalid, "Context Request source snapshot must be an object");
  if (!source_snapshot_is_complete(input.source)) {
    return fail(code::kContextRequestInvalid, "Context Request source snapshot is incomplete or incompatible");
  }
  // Both lists must be present and hold at least one entry: a snapshot with an empty
  // `researchObjects` is refused, as is one with 9 research objects or 25 requestable refs.
  for (auto [key, label, max] : {std::tuple{"researchObjects", "contextRequest.source.researchObjects", 8},
                                 std::tuple{"requestableRefs", "contextRequest.source.requestableRefs", 24}}) {
    auto array = value_array(member_or_null(input.source, key), label, static_cast<std::size_t>(max));
    if (!array) return fail(array.error());
  }
  auto requested = value_array(input.requested_refs, "contextRequest.requestedRefs", 8);
  if (!requested) return fail(requested.error());
  auto reviewed = value_array(input.reviewed_candidates, "contextRequest.reviewedCandidates", 8);
  if (!reviewed) return fail(reviewed.error());
  // Three requested refs with two reviewed candidates fail here, although each list is within its
  // own limit of 8.
  if ((*requested)->size() != (*reviewed)->size()) {
    return fail(code::kContextRequestInvalid, "Every requested ref must have exactly one canonical reviewed candidate");
  }
  auto texts = context_request_texts(input);
  if (!texts) return fail(texts.error());
  // Two combinations pass: PENDING with no invalid reason and every candidate available, or
  // STALE_OR_INVALID with a reason that meets the 600 limit. So PENDING with one unavailable
  // candidate fails, while a stale request may list candidates that are all available. A reason
  // that breaks its limit is reported as an inconsistent state, since the error of require_text is
  // not passed on.
  const bool consistent = (input.initial_state == kPending && !input.invalid_reason &&
                           every_candidate_available(input.reviewed_candidates)) ||
                          (input.initial_state == kStaleOrInvalid && input.invalid_reason &&
                           ai_foundation::require_text("invalidReason", *input.invalid_reason, 600).has_value());
  if (!consistent) {
    return fail(code::kContextRequestInvalid, "Context Request initial lifecycle state is inconsistent with its reviewed candidates");
  }
  return texts;
}

sqlite::Value optional_text_value(bool present, const std::string& text) {
  return present ? sqlite::Value(text) : sqlite::Value(sqlite::Null{});
}

// The stored request of one call attempt, as the replay check compares it.
struct StoredContextRequest {
  std::string id;
  std::string source_message_id;
  std::string source;
  std::string reason;
  std::string requested_refs;
  std::string reviewed_candidates;
  std::string state;
  std::optional<std::string> decision_reason;
};

Result<std::optional<StoredContextRequest>> read_stored_request(sqlite::Connection& db,
                                                                std::string_view call_attempt_id) {
  std::optional<StoredContextRequest> stored;
  // `stored` stays empty when the attempt has no request, which is a valid result and not an
  // error. The reader's state is checked once after all eight columns are read, and before the
  // record is handed out, so a row with an unreadable column never reaches the comparison.
  auto read = ai_foundation::read_rows(db, kStoredRequestOfAttempt, {call_attempt_id},
                                       [&](const sqlite::Statement& row) -> Result<void> {
                                         ai_foundation::ColumnReader c(row);
                                         StoredContextRequest s{c.text(0), c.text(1), c.text(2), c.text(3),
                                                                c.text(4), c.text(5), c.text(6), c.optional_text(7)};
                                         if (!c.ok()) return fail(c.error());
                                         stored = std::move(s);
                                         return {};
                                       });
  if (!read) return fail(read.error());
  return stored;
}

// Whether a stored JSON column holds the value given; an unreadable column fails.
Result<bool> stored_json_equals(std::string_view text, std::string_view label, const nlohmann::json& value) {
  // Both sides are compared as parsed values, so spacing in the stored text makes no difference.
  // Failure to parse is kept apart from a mismatch: the first is an error, the second is false.
  auto stored = ai_foundation::parse_json(text, label);
  if (!stored) return fail(stored.error());
  return json::same_value(*stored, value);
}

}  // namespace

Result<NewAIContextRequestInput> read_new_context_request_input(const nlohmann::json& value) {
  // Only the form is judged here. An empty id or an unknown initial state can still come out of
  // this function and is left to validate_context_request_input.
  auto record = json::RecordFields::read(value, "struct NewAIContextRequestInput", kNewContextRequestKeys,
                                         json::UnlistedMembers::Refused);
  if (!record) return fail(record.error());
  NewAIContextRequestInput input;
  // The numbers are positions in kNewContextRequestKeys. Texts are read before the JSON members
  // and `invalidReason` last, so with several faulty members the error follows this order and not
  // that of the keys.
  for (auto [index, into] : {std::pair{0, &input.id}, std::pair{2, &input.reason}, std::pair{5, &input.initial_state},
                             std::pair{7, &input.created_at}}) {
    auto text = record->text(static_cast<std::size_t>(index));
    if (!text) return fail(text.error());
    *into = std::move(*text);
  }
  for (auto [index, into] : {std::pair{1, &input.source}, std::pair{3, &input.requested_refs},
                             std::pair{4, &input.reviewed_candidates}}) {
    auto member = record->member(static_cast<std::size_t>(index));
    if (!member) return fail(member.error());
    *into = **member;
  }
  auto invalid_reason = record->optional_text(6);
  if (!invalid_reason) return fail(invalid_reason.error());
  input.invalid_reason = std::move(*invalid_reason);
  return input;
}

// On success the pointer refers to `value` itself, not to a copy, so it is usable only while the
// caller's value lives. A list over the limit is refused whole and never shortened: with a maximum
// of 8, a ninth entry is an error.
Result<const nlohmann::json*> value_array(const nlohmann::json& value, std::string_view label, std::size_t max) {
  if (!value.is_array()) return fail(code::kContextRequestInvalid, std::string(label) + " must be a JSON array");
  if (value.empty() || value.size() > max) {
    return fail(code::kContextRequestInvalid,
                std::string(label) + " must contain 1..=" + std::to_string(max) + " entries without truncation");
  }
  return &value;
}

Result<void> validate_context_request_input(const NewAIContextRequestInput& input) {
  // Runs the same path as the insertion, including writing the JSON texts, and drops them. A
  // request that passes here therefore meets the same rules when it is inserted.
  auto texts = validated_texts(input);
  if (!texts) return fail(texts.error());
  return {};
}

Result<void> insert_context_request(sqlite::Connection& db, std::string_view conversation_id,
                                    std::string_view source_message_id, std::string_view source_call_attempt_id,
                                    const NewAIContextRequestInput& input) {
  // Validated again even if the caller has done so, because the texts bound below come out of that
  // validation. Nothing is written before it succeeds.
  auto texts = validated_texts(input);
  if (!texts) return fail(texts.error());
  if (source_message_id.empty()) {
    return fail(code::kContextRequestInvalid, "A Context Request requires its durable source Assistant Message");
  }
  // A request born stale is decided at its creation, with the reason it was unusable.
  const bool born_stale = input.initial_state == kStaleOrInvalid;
  // For a request born stale, `decision_type` is "STALE", `decision_at` equals `created_at` and
  // `decision_reason` is the invalid reason; for a PENDING one all three are NULL. The empty
  // fallback for the reason is never stored, since validation demands a reason for the stale state
  // and the pending state binds NULL.
  auto inserted = sqlite::execute(
      db, kInsertContextRequest,
      {input.id, std::string(conversation_id), std::string(source_message_id), std::string(source_call_attempt_id),
       texts->source, input.reason, texts->requested_refs, texts->reviewed_candidates, input.initial_state,
       optional_text_value(born_stale, "STALE"), optional_text_value(born_stale, input.created_at),
       optional_text_value(born_stale, input.invalid_reason.value_or("")), input.created_at});
  if (!inserted) return fail(code::kPostProviderPersistenceFailed, inserted.error().message);
  return {};
}

Result<void> assert_idempotent_context_request(sqlite::Connection& db, std::string_view call_attempt_id,
                                               const std::optional<std::string>& assistant_message_id,
                                               const std::optional<NewAIContextRequestInput>& context_request) {
  // Stored and carried requests must both be absent or both be present and alike. One present
  // without the other is a conflict, with its own message for each direction.
  auto stored = read_stored_request(db, call_attempt_id);
  if (!stored) return fail(stored.error());
  if (!*stored && !context_request) return {};
  // Validation comes before the check for a missing row, so an invalid request is reported as
  // invalid even when nothing was stored for the attempt.
  if (context_request) {
    if (auto valid = validate_context_request_input(*context_request); !valid) return valid;
  }
  if (!*stored) return fail(code::kDurableTerminalConflict, "CallAttempt Context Request is missing on replay");
  if (!context_request) {
    return fail(code::kDurableTerminalConflict, "CallAttempt Context Request cannot be removed on replay");
  }
  // From here both sides exist. An absent assistant message id is compared as an empty text, which
  // insert_context_request refuses to store, so a replay without the id does not match a row
  // written there.
  const StoredContextRequest& s = **stored;
  const NewAIContextRequestInput& input = *context_request;
  const auto overwritten = [] {
    return fail(code::kDurableTerminalConflict, "CallAttempt Context Request cannot be overwritten");
  };
  // In the order the record lists them: a stored column that cannot be read fails
  // only when every earlier member matched.
  if (s.id != input.id || s.source_message_id != assistant_message_id.value_or("")) return overwritten();
  auto same = stored_json_equals(s.source, "context_request_source", input.source);
  if (!same) return fail(same.error());
  if (!*same || s.reason != input.reason) return overwritten();
  // `same` is reused for each column, so its error has to be examined before its value is taken.
  // The early returns also spare the parsing of later columns once a difference is found.
  same = stored_json_equals(s.requested_refs, "context_request_requested_refs", input.requested_refs);
  if (!same) return fail(same.error());
  if (!*same) return overwritten();
  same = stored_json_equals(s.reviewed_candidates, "context_request_reviewed_candidates", input.reviewed_candidates);
  if (!same) return fail(same.error());
  if (!*same) return overwritten();
  // A request settled PENDING may have been decided since; one born stale stays so.
  if (input.initial_state == kStaleOrInvalid &&
      (s.state != kStaleOrInvalid || s.decision_reason != input.invalid_reason)) {
    return overwritten();
  }
  return {};
}

}  // namespace tarvend::ai_material
