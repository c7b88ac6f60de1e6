/*
 * Carries one AI answer stream from its checked identity to its terminal state and keeps a
 * registry of streams by request id. Parsed frames go into the coordinator, which gathers text,
 * usage and finish reason and sends numbered events to its sink. Completion, failure and
 * cancellation compete for the terminal state under the coordinator's mutex, and the first one
 * wins. The registry has its own mutex; it admits streams, passes cancellations on to them, and at
 * cleanup remembers a limited number of ended ids so that they cannot be started again meanwhile.
 */
#include "ai_gateway/stream_coordinator.hpp"

#include <nlohmann/json.hpp>

#include "common/unicode.hpp"

namespace tarvend::ai_gateway {
namespace {

constexpr std::string_view kStreamAlreadyStartedMessage = "This canonical AI call attempt has already been started.";

SafeAIError stream_identity_error(std::string message) { return ai_error("invalid_request", message, false); }

// An absent count becomes JSON null, not 0, so the key stays in the usage object and unknown can
// be told from zero.
json::OrderedJson stream_token_count(const std::optional<std::uint64_t>& count) {
  return count ? json::OrderedJson(*count) : json::OrderedJson(nullptr);
}

std::string_view cancel_status_text(CancelAITextStreamStatus status) {
  switch (status) {
    case CancelAITextStreamStatus::CancelAccepted:
      return "CANCEL_ACCEPTED";
    case CancelAITextStreamStatus::AlreadyTerminal:
      return "ALREADY_TERMINAL";
    case CancelAITextStreamStatus::ActiveRequestNotFound:
      break;
  }
  return "ACTIVE_REQUEST_NOT_FOUND";
}

// The first `max_chars` characters of a valid UTF-8 text, and its whole character count.
std::pair<std::string_view, std::uint64_t> leading_characters(std::string_view text, std::uint64_t max_chars) {
  std::uint64_t count = 0;
  // Stays at the full size when the text has no more than max_chars characters.
  std::size_t cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character. Skipping them means that only first bytes
    // are counted and a cut never splits a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0U) == 0x80U) continue;
    // At this point count is the number of characters before byte i. For "aéb" and a limit of 2,
    // characters start at bytes 0, 1 and 3; at byte 3 the count is 2, so the cut is 3 and the
    // piece is "aé", while the count runs on to 3.
    if (count == max_chars) cut = std::min(cut, i);
    ++count;
  }
  return {text.substr(0, cut), count};
}

}  // namespace

std::string_view event_kind_text(AITextStreamEventKind kind) {
  switch (kind) {
    case AITextStreamEventKind::Started:
      return "started";
    case AITextStreamEventKind::Delta:
      return "delta";
    case AITextStreamEventKind::Completed:
      return "completed";
    case AITextStreamEventKind::Failed:
      return "failed";
    case AITextStreamEventKind::Cancelled:
      break;
  }
  return "cancelled";
}

// Trims the four ids and returns the first error, checking request and attempt before conversation
// and trigger. A mismatch of the first two is therefore reported ahead of a missing conversation
// id. AIStreamingState::cancel demands the same match.
AIResult<StreamIdentity> StreamIdentity::from_request(std::string_view request_id, std::string_view conversation_id,
                                                      std::string_view trigger_message_id,
                                                      std::string_view call_attempt_id) {
  auto required = [](std::string_view key, std::string_view value) -> AIResult<std::string> {
    std::string trimmed = unicode::trim_white_space(value);
    if (trimmed.empty()) return std::unexpected(stream_identity_error(std::string(key) + " is required for AI streaming."));
    return trimmed;
  };
  auto request = required("requestId", request_id);
  if (!request) return std::unexpected(request.error());
  auto attempt = required("callAttemptId", call_attempt_id);
  if (!attempt) return std::unexpected(attempt.error());
  if (*request != *attempt) {
    return std::unexpected(stream_identity_error("requestId must equal the canonical durable callAttemptId."));
  }
  auto conversation = required("conversationId", conversation_id);
  if (!conversation) return std::unexpected(conversation.error());
  auto trigger = required("triggerMessageId", trigger_message_id);
  if (!trigger) return std::unexpected(trigger.error());
  return StreamIdentity{std::move(*request), std::move(*conversation), std::move(*trigger), std::move(*attempt)};
}

// Makes the fields common to all events; callers append their own. The sequence is only read here,
// and emit advances it afterwards, so an event must be built before it is emitted.
json::OrderedJson StreamIdentity::event(std::uint64_t sequence, AITextStreamEventKind kind) const {
  json::OrderedJson out = json::OrderedJson::object();
  out["requestId"] = request_id;
  out["conversationId"] = conversation_id;
  out["triggerMessageId"] = trigger_message_id;
  out["callAttemptId"] = call_attempt_id;
  out["eventSequence"] = sequence;
  out["eventKind"] = event_kind_text(kind);
  return out;
}

bool ChannelEventSink::send(const json::OrderedJson& event) { return channel_.send(event); }

SafeAIError stream_channel_closed_error() {
  return ai_error("transport_error", "The AI stream channel closed before terminal delivery.", true);
}

StreamCoordinator::StreamCoordinator(StreamIdentity identity, std::shared_ptr<StreamEventSink> sink,
                                     std::string provider, std::string model)
    : identity_(std::move(identity)), sink_(std::move(sink)) {
  lifecycle_.provider = std::move(provider);
  lifecycle_.model = std::move(model);
}

// Takes no lock, so callers must hold mutex_. Sending under that lock keeps the delivery order
// equal to the sequence order, but a sink that calls back into this coordinator would try to lock
// mutex_ a second time.
AIResult<void> StreamCoordinator::emit(json::OrderedJson event) {
  ++lifecycle_.next_event_sequence;  // used up even when the channel refuses the event
  bool delivered = false;
  try {
    delivered = sink_->send(event);
  } catch (const std::exception&) {
    delivered = false;  // an event that cannot be written counts as refused
  }
  if (delivered) return {};
  lifecycle_.delivery_failed = true;
  // A refused started or delta event ends the stream as Failed, and later frames are dropped. When
  // a terminal event is refused, its sender has already set the state, which stays as it is.
  if (lifecycle_.terminal == StreamTerminal::None) lifecycle_.terminal = StreamTerminal::Failed;
  return std::unexpected(stream_channel_closed_error());
}

AIResult<void> StreamCoordinator::started() {
  std::lock_guard lock(mutex_);
  // A stream that ended before it started, for example by an early cancel, sends nothing and
  // counts as success.
  if (lifecycle_.terminal != StreamTerminal::None) return {};
  if (lifecycle_.started_sent) {
    return std::unexpected(ai_error("stream_protocol_error", "The AI stream was started more than once.", false));
  }
  lifecycle_.started_sent = true;
  auto event = identity_.event(lifecycle_.next_event_sequence, AITextStreamEventKind::Started);
  event["provider"] = lifecycle_.provider;
  event["model"] = lifecycle_.model;
  return emit(std::move(event));
}

// The result tells whether the stream had already ended: true means that nothing was sent, false
// that this call sent the failed event. complete() answers the same way, cancel() the other way
// round.
AIResult<bool> StreamCoordinator::fail(std::string_view error_text) {
  std::lock_guard lock(mutex_);
  if (lifecycle_.terminal != StreamTerminal::None) return true;
  lifecycle_.terminal = StreamTerminal::Failed;
  // Text that does not parse as an AI error is replaced by a general unknown_error, so the raw
  // text does not reach the event.
  const SafeAIError error =
      parse_ai_error(error_text).value_or(ai_error("unknown_error", "The AI stream failed.", false));
  auto event = identity_.event(lifecycle_.next_event_sequence, AITextStreamEventKind::Failed);
  event["errorCode"] = error.code;
  event["errorMessage"] = error.message;
  event["errorRetryable"] = error.retryable;
  // The key is left out when there is no status, unlike missing token counts, which are written as
  // null.
  if (error.status) event["providerStatus"] = *error.status;
  if (auto sent = emit(std::move(event)); !sent) return std::unexpected(sent.error());
  return false;
}

// The completed event repeats the whole text gathered from the delta pieces, cut at the same
// character limit.
AIResult<bool> StreamCoordinator::complete() {
  std::lock_guard lock(mutex_);
  if (lifecycle_.terminal != StreamTerminal::None) return true;
  // Set before sending, so the state remains Completed even if the channel refuses the event. The
  // refusal then shows in the returned error and in delivery_error().
  lifecycle_.terminal = StreamTerminal::Completed;
  auto event = identity_.event(lifecycle_.next_event_sequence, AITextStreamEventKind::Completed);
  event["text"] = lifecycle_.text;
  event["provider"] = lifecycle_.provider;
  event["model"] = lifecycle_.model;
  if (lifecycle_.truncated) event["truncated"] = true;
  if (lifecycle_.usage) {
    event["usage"] = json::OrderedJson{{"inputTokens", stream_token_count(lifecycle_.usage->prompt_tokens)},
                                       {"outputTokens", stream_token_count(lifecycle_.usage->completion_tokens)},
                                       {"totalTokens", stream_token_count(lifecycle_.usage->total_tokens)}};
  }
  if (lifecycle_.finish_reason) event["finishReason"] = *lifecycle_.finish_reason;
  if (auto sent = emit(std::move(event)); !sent) return std::unexpected(sent.error());
  return false;
}

// True means that this call ended the stream, false that it had ended before;
// AIStreamingState::cancel derives its status from this. If the channel refuses the event, an
// error is returned although the stream stays Cancelled.
AIResult<bool> StreamCoordinator::cancel() {
  std::lock_guard lock(mutex_);
  if (lifecycle_.terminal != StreamTerminal::None) return false;
  lifecycle_.terminal = StreamTerminal::Cancelled;
  auto event = identity_.event(lifecycle_.next_event_sequence, AITextStreamEventKind::Cancelled);
  event["errorCode"] = "cancelled";
  event["errorMessage"] = "The AI request was cancelled by the user.";
  event["errorRetryable"] = true;
  if (auto sent = emit(std::move(event)); !sent) return std::unexpected(sent.error());
  return true;
}

// Lets a caller find an earlier refusal, since calls on an ended stream return without an error of
// their own.
std::optional<SafeAIError> StreamCoordinator::delivery_error() {
  std::lock_guard lock(mutex_);
  if (lifecycle_.delivery_failed) return stream_channel_closed_error();
  return std::nullopt;
}

// Returns true at the done frame, ignoring any frames behind it, and false when the frames run out
// first. Neither case sends a terminal event; that takes a call to complete(), fail() or cancel().
AIResult<bool> StreamCoordinator::process_frames(std::span<const ParsedSseFrame> frames) {
  for (const ParsedSseFrame& frame : frames) {
    if (std::holds_alternative<SseDoneFrame>(frame)) return true;
    const auto& chunk = std::get<SseChunkFrame>(frame);
    // Locked for each frame, not for the whole span, so a cancel from another thread can come in
    // between two frames. The terminal state must therefore be tested again every time.
    std::lock_guard lock(mutex_);
    if (lifecycle_.terminal != StreamTerminal::None) continue;  // facts and content of an ended stream are dropped
    // Usage and finish reason are stored before the content test, because a chunk without text may
    // still carry them. Later values replace earlier ones.
    if (chunk.usage) lifecycle_.usage = chunk.usage;
    if (chunk.finish_reason) lifecycle_.finish_reason = chunk.finish_reason;
    if (!chunk.content || chunk.content->empty()) continue;
    // The comparison keeps the unsigned subtraction from wrapping below zero.
    const std::uint64_t remaining = lifecycle_.emitted_characters >= kMaxStreamAnswerChars
                                        ? 0
                                        : kMaxStreamAnswerChars - lifecycle_.emitted_characters;
    // With 3 characters remaining and a chunk of 5, the piece holds 3, the count is 5, the stream
    // is marked truncated and the total grows by 3. Later chunks with text give an empty piece and
    // no delta, though their usage and finish reason are still stored.
    const auto [piece, characters] = leading_characters(*chunk.content, remaining);
    if (characters > remaining) lifecycle_.truncated = true;
    if (piece.empty()) continue;
    lifecycle_.emitted_characters += std::min(characters, remaining);
    lifecycle_.text.append(piece);
    auto event = identity_.event(lifecycle_.next_event_sequence, AITextStreamEventKind::Delta);
    event["text"] = std::string(piece);
    if (auto sent = emit(std::move(event)); !sent) return std::unexpected(sent.error());
  }
  return false;
}

json::OrderedJson to_json(const CancelAITextStreamResponse& response) {
  return json::OrderedJson{{"requestId", response.request_id},
                           {"callAttemptId", response.call_attempt_id},
                           {"status", cancel_status_text(response.status)}};
}

// The test and the insertion share one lock, so of two simultaneous calls with the same id only
// one is admitted. Remembered ids of ended streams are refused too.
AIResult<void> AIStreamingState::admit(const std::string& request_id, ActiveStream stream) {
  std::lock_guard lock(mutex_);
  if (active_.contains(request_id) || recent_terminal_ids_.contains(request_id)) {
    return std::unexpected(ai_error("material_attempt_already_owned_or_replayed", kStreamAlreadyStartedMessage, false));
  }
  active_.emplace(request_id, std::move(stream));
  return {};
}

void AIStreamingState::cleanup(const std::string& request_id, const std::shared_ptr<StreamCoordinator>& coordinator) {
  std::lock_guard lock(mutex_);
  // The entry goes only if it still belongs to this coordinator, so a late cleanup cannot remove
  // another stream held under the same id.
  if (const auto it = active_.find(request_id); it != active_.end() && it->second.coordinator == coordinator) {
    active_.erase(it);
  }
  const bool ended = coordinator->with_lifecycle([](const StreamLifecycle& life) {
    return life.terminal != StreamTerminal::None;
  });
  // A stream without a terminal state is not remembered, so its id can be admitted again.
  if (!ended) return;
  // The set serves lookups and the queue keeps the order of arrival. Queueing an id only when it
  // is new to the set keeps both in step, so each eviction drops the oldest id from both. With a
  // limit of 2, adding a, b and c would leave b and c.
  if (recent_terminal_ids_.insert(request_id).second) recent_terminal_order_.push_back(request_id);
  while (recent_terminal_order_.size() > kRememberedEndedStreams) {
    recent_terminal_ids_.erase(recent_terminal_order_.front());
    recent_terminal_order_.pop_front();
  }
}

AIResult<CancelAITextStreamResponse> AIStreamingState::cancel(std::string_view request_id,
                                                              std::string_view call_attempt_id) {
  CancelAITextStreamResponse response{unicode::trim_white_space(request_id),
                                      unicode::trim_white_space(call_attempt_id),
                                      CancelAITextStreamStatus::ActiveRequestNotFound};
  // Testing one id for emptiness is enough, as both must be equal.
  if (response.call_attempt_id.empty() || response.call_attempt_id != response.request_id) {
    return std::unexpected(
        ai_error("invalid_request", "Cancellation requires matching requestId and canonical callAttemptId.", false));
  }
  std::optional<ActiveStream> found;
  {
    std::lock_guard lock(mutex_);
    // The entry is copied out, so found stays usable if cleanup erases the original once the lock
    // is released.
    if (const auto it = active_.find(response.request_id); it != active_.end()) found = it->second;
  }
  if (!found) {
    std::lock_guard lock(mutex_);
    // An ended id gives ALREADY_TERMINAL only while it is remembered; after its eviction the
    // answer is ACTIVE_REQUEST_NOT_FOUND.
    if (recent_terminal_ids_.contains(response.request_id)) response.status = CancelAITextStreamStatus::AlreadyTerminal;
    return response;
  }
  // The registry's lock is released before the stream's is taken, and the signal is
  // raised after the stream's lock is released.
  const auto cancelled = found->coordinator->cancel();
  // The signal is also raised when the cancelled event could not be delivered, since the stream is
  // Cancelled in that case too. It is not raised for a stream that had already ended. The error
  // test must come first, because an error result holds no value to read.
  if (!cancelled || *cancelled) found->cancel_signal->cancel();
  if (!cancelled) return std::unexpected(cancelled.error());
  response.status = *cancelled ? CancelAITextStreamStatus::CancelAccepted : CancelAITextStreamStatus::AlreadyTerminal;
  return response;
}

}  // namespace tarvend::ai_gateway
