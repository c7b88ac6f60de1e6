/*
 * Works out which answer stands for each user turn and derives from that what may be retried or
 * regenerated. Rows of one conversation are indexed by message and by turn, turns and attempts are
 * walked in sequence order, and the newest success with a plausible answer wins its turn. Facts
 * about the last turn alone are then combined with two flags the caller has looked up, an earlier
 * use of files and a running attempt. Apart from the query for that running attempt, nothing here
 * touches the database, so the outcome is as current as the rows passed in.
 */
#include "ai_operations/projection.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "ai_foundation/foundation.hpp"
#include "ai_foundation/json_form.hpp"

namespace tarvend::ai_operations {

using ai_foundation::AICallAttemptRecord;
using ai_foundation::CallAttemptPurpose;
using ai_foundation::CallAttemptStatus;
using ai_foundation::MessageKind;
using ai_foundation::MessageRole;
using ai_foundation::object_with_room;
using ai_foundation::put_if_present;
using ai_foundation::read_failed;

namespace {

// A user text message, or the user's approval of a context request (which starts the
// follow-up call). A rejection is no turn.
bool is_user_turn(const AIMessageRecord& m) {
  if (m.role != MessageRole::User) return false;
  if (m.message_kind == MessageKind::Text) return true;
  return m.action_type == ai_material::MessageActionType::ApproveContextRequest;
}

// Sorts pointers, so the caller's records stay where they are. Rows already in order cost one
// pass, and rows with equal sequence keep the order they came in.
template <class T>
void sort_by_sequence(std::vector<const T*>& rows) {
  const auto earlier = [](const T* a, const T* b) { return a->sequence < b->sequence; };
  if (!std::is_sorted(rows.begin(), rows.end(), earlier)) std::stable_sort(rows.begin(), rows.end(), earlier);
}

}  // namespace

// The maps hold views and pointers into the two vectors, which must stay unchanged during the
// call; the result holds copies and may outlive them.
AIConversationProjectionCore project_effective_conversation(std::string_view conversation_id,
                                                            const std::vector<AIMessageRecord>& messages,
                                                            const std::vector<AICallAttemptRecord>& attempts) {
  AIConversationProjectionCore core;
  std::unordered_map<std::string_view, const AIMessageRecord*> message_by_id;
  message_by_id.reserve(messages.size());
  std::vector<const AIMessageRecord*> turns;
  for (const auto& m : messages) {
    if (m.conversation_id != conversation_id) continue;
    message_by_id.emplace(m.id, &m);
    if (is_user_turn(m)) turns.push_back(&m);
  }
  sort_by_sequence(turns);

  std::unordered_map<std::string_view, std::vector<const AICallAttemptRecord*>> attempts_by_turn;
  for (const auto& a : attempts) {
    if (a.conversation_id != conversation_id || a.purpose != CallAttemptPurpose::ChatResponse ||
        !a.trigger_message_id) {
      continue;
    }
    attempts_by_turn[*a.trigger_message_id].push_back(&a);
  }

  // A success stands only with an answer of this conversation written after its turn.
  const auto answer_of = [&](const AICallAttemptRecord& a, const AIMessageRecord& turn) -> const AIMessageRecord* {
    if (!a.result_message_id) return nullptr;
    const auto found = message_by_id.find(*a.result_message_id);
    if (found == message_by_id.end()) return nullptr;
    const AIMessageRecord* answer = found->second;
    // Equal sequence is refused too: for a turn at 5, an answer at 5 or 4 does not count and one
    // at 6 does.
    if (answer->role != MessageRole::Assistant || answer->sequence <= turn.sequence) return nullptr;
    return answer;
  };

  if (!turns.empty()) core.latest_turn_id = turns.back()->id;
  core.projected_messages.reserve(turns.size() * 2);
  for (const AIMessageRecord* turn : turns) {
    // An approval sets off an answer but is not itself shown; only text turns enter the
    // discussion.
    if (turn->message_kind == MessageKind::Text) core.projected_messages.push_back(*turn);
    const AICallAttemptRecord* winner = nullptr;
    const AIMessageRecord* winning_answer = nullptr;
    const auto group = attempts_by_turn.find(turn->id);
    if (group != attempts_by_turn.end()) {
      auto& turn_attempts = group->second;
      sort_by_sequence(turn_attempts);
      for (const AICallAttemptRecord* a : turn_attempts) {
        // Each later valid success replaces the one before, while a failure replaces nothing. With
        // attempt 1 succeeded and attempt 2 failed, 1 stays the winner although 2 is the latest
        // attempt, so both retry and regenerate can be open.
        if (a->status != CallAttemptStatus::Succeeded) continue;
        if (const AIMessageRecord* answer = answer_of(*a, *turn)) {
          winner = a;
          winning_answer = answer;
        } else {
          core.malformed_success_ignored = true;
        }
      }
    }
    if (winning_answer != nullptr) core.projected_messages.push_back(*winning_answer);
    if (turn != turns.back()) continue;
    if (winner != nullptr) {
      core.effective_assistant_message_id = winning_answer->id;
      core.effective_source_attempt_id = winner->id;
    }
    if (group != attempts_by_turn.end() && !group->second.empty()) {
      core.latest_attempt_id = group->second.back()->id;
      core.latest_attempt_status = group->second.back()->status;
    }
  }
  // Answers were added next to their turns, which need not be sequence order: turns 1 and 2 with
  // answers 4 and 3 were added as 1, 4, 2, 3 and become 1, 2, 3, 4.
  std::stable_sort(core.projected_messages.begin(), core.projected_messages.end(),
                   [](const AIMessageRecord& a, const AIMessageRecord& b) { return a.sequence < b.sequence; });
  return core;
}

AIRetryRegenerateProjection retry_regenerate_projection(const AIConversationProjectionCore& core,
                                                        bool attachment_reauthorization_required,
                                                        bool active_conflict) {
  AIRetryRegenerateProjection p;
  p.latest_turn_id = core.latest_turn_id;
  p.effective_assistant_message_id = core.effective_assistant_message_id;
  p.effective_source_attempt_id = core.effective_source_attempt_id;
  p.latest_attempt_id = core.latest_attempt_id;
  p.latest_attempt_status = core.latest_attempt_status;
  p.attachment_reauthorization_required = attachment_reauthorization_required;
  p.active_conflict = active_conflict;
  p.malformed_success_ignored = core.malformed_success_ignored;
  const bool free = !attachment_reauthorization_required && !active_conflict;
  // With no attempt at all the status is absent, which never equals Failed, so there is nothing to
  // retry.
  p.retry_eligible = free && core.latest_attempt_status == CallAttemptStatus::Failed;
  p.regenerate_eligible = free && core.effective_assistant_message_id && core.effective_source_attempt_id;
  return p;
}

nlohmann::ordered_json to_json(const AIRetryRegenerateProjection& p) {
  nlohmann::ordered_json out = object_with_room(10);
  put_if_present(out, "latestTurnId", p.latest_turn_id);
  put_if_present(out, "effectiveAssistantMessageId", p.effective_assistant_message_id);
  put_if_present(out, "effectiveSourceAttemptId", p.effective_source_attempt_id);
  put_if_present(out, "latestAttemptId", p.latest_attempt_id);
  if (p.latest_attempt_status) out["latestAttemptStatus"] = store::enum_text(*p.latest_attempt_status);
  out["retryEligible"] = p.retry_eligible;
  out["regenerateEligible"] = p.regenerate_eligible;
  out["attachmentReauthorizationRequired"] = p.attachment_reauthorization_required;
  out["activeConflict"] = p.active_conflict;
  out["safeIntegrityState"] = p.malformed_success_ignored ? "malformed_success_ignored" : "ok";
  return out;
}

Result<bool> active_ai_attempt_exists_for_conversation(store::sqlite::Connection& db,
                                                       std::string_view conversation_id) {
  // EXISTS yields one row, 0 or 1, even for an unknown conversation, so an error here means a
  // failed read and not an absent row.
  auto exists = store::sqlite::query_int(
      db, "SELECT EXISTS(SELECT 1 FROM ai_call_attempts WHERE conversation_id=?1 AND status='started')",
      {std::string(conversation_id)});
  if (!exists) return read_failed(exists.error());
  return *exists != 0;
}

}  // namespace tarvend::ai_operations
