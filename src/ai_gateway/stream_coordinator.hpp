#pragma once
// One streamed AI call as the page sees it: the identity that every event repeats,
// the events themselves, the coordinator that numbers and sends them and ends the
// stream exactly once, the process-wide registry of running and recently ended
// streams, and the cancellation of a running stream.
//
// Locks: the registry's lock, then (never the reverse) one stream's lock. Every event
// of a stream is built, numbered and handed to its channel under the stream's lock,
// so events leave in sequence order and nothing follows the terminal one, whichever
// thread (the stream's task or a cancellation) sends it.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ai_gateway/ai_error.hpp"
#include "ai_gateway/stream_parser.hpp"
#include "app/registry.hpp"
#include "common/json.hpp"
#include "platform/http_client.hpp"

namespace tarvend::ai_gateway {

// The cap of a streamed answer, in characters; the rest is cut and the answer marked
// truncated.
inline constexpr std::uint64_t kMaxStreamAnswerChars = 12000;
// How many ended streams the registry remembers, to refuse a replay and to answer a
// late cancellation.
inline constexpr std::size_t kRememberedEndedStreams = 256;

enum class AITextStreamEventKind { Started, Delta, Completed, Failed, Cancelled };

std::string_view event_kind_text(AITextStreamEventKind kind);

struct StreamIdentity {
  std::string request_id;
  std::string conversation_id;
  std::string trigger_message_id;
  std::string call_attempt_id;

  // The four identifiers trimmed; "invalid_request" when one is blank or the request
  // id is not the call attempt id.
  static AIResult<StreamIdentity> from_request(std::string_view request_id, std::string_view conversation_id,
                                               std::string_view trigger_message_id,
                                               std::string_view call_attempt_id);

  // An event carrying the identity, the sequence and the kind and nothing else.
  json::OrderedJson event(std::uint64_t sequence, AITextStreamEventKind kind) const;
};

// Where a stream's events leave the back end.
class StreamEventSink {
 public:
  virtual ~StreamEventSink() = default;
  // false when the event could not be delivered.
  virtual bool send(const json::OrderedJson& event) = 0;
};

// The page's channel `onEvent`: one compact JSON message per event.
class ChannelEventSink final : public StreamEventSink {
 public:
  explicit ChannelEventSink(app::Channel channel) : channel_(std::move(channel)) {}
  bool send(const json::OrderedJson& event) override;

 private:
  app::Channel channel_;
};

enum class StreamTerminal { None, Completed, Failed, Cancelled };

struct StreamLifecycle {
  std::optional<ChatCompletionsStreamUsage> usage;
  std::string text;
  std::string provider;
  std::string model;
  std::optional<std::string> finish_reason;
  std::uint64_t next_event_sequence = 0;
  std::uint64_t emitted_characters = 0;
  bool started_sent = false;
  bool delivery_failed = false;
  bool truncated = false;
  StreamTerminal terminal = StreamTerminal::None;
};

// "transport_error" for an event the channel refused.
SafeAIError stream_channel_closed_error();

class StreamCoordinator {
 public:
  StreamCoordinator(StreamIdentity identity, std::shared_ptr<StreamEventSink> sink, std::string provider,
                    std::string model);

  const StreamIdentity& identity() const { return identity_; }

  // Sends `started`; nothing when the stream already ended (a cancellation came
  // first); "stream_protocol_error" when started twice.
  AIResult<void> started();
  // Send `failed` / `completed`; true when the stream already had its terminal event
  // (nothing is sent then). `error_text` is an AI error record's text; one that is
  // not is reported as "unknown_error".
  AIResult<bool> fail(std::string_view error_text);
  AIResult<bool> fail(const SafeAIError& error) { return fail(to_text(error)); }
  AIResult<bool> complete();
  // Ends a stream that has no terminal event yet with `cancelled`; false when it
  // already had one. On success the event was emitted (the channel may have refused
  // it: then the error).
  AIResult<bool> cancel();
  // "transport_error" when the channel refused any event of this stream.
  std::optional<SafeAIError> delivery_error();

  // Locked access to what changes while the stream runs.
  template <class F>
  decltype(auto) with_lifecycle(F&& f) {
    std::lock_guard lock(mutex_);
    return f(lifecycle_);
  }

  // Relays the frames of one parser call: usage and finish reason are recorded, each
  // piece of content becomes one `delta` within the answer cap. True when the done
  // marker was reached (the frames after it are dropped).
  AIResult<bool> process_frames(std::span<const ParsedSseFrame> frames);

 private:
  // Numbers, sends and records one event; runs under the stream's lock.
  AIResult<void> emit(json::OrderedJson event);

  StreamIdentity identity_;
  std::shared_ptr<StreamEventSink> sink_;
  std::mutex mutex_;
  StreamLifecycle lifecycle_;
};

enum class CancelAITextStreamStatus { CancelAccepted, AlreadyTerminal, ActiveRequestNotFound };

struct CancelAITextStreamResponse {
  std::string request_id;
  std::string call_attempt_id;
  CancelAITextStreamStatus status = CancelAITextStreamStatus::ActiveRequestNotFound;
};

// {requestId, callAttemptId, status}.
json::OrderedJson to_json(const CancelAITextStreamResponse& response);

// The process's streams: the running ones by request id with their cancellation
// signal, and the request ids of the last 256 that ended. Lives in memory only.
class AIStreamingState {
 public:
  // `provider_timeouts`: the HTTP time-outs of every stream (the production ones
  // unless a test shortens them).
  explicit AIStreamingState(platform::http::Timeouts provider_timeouts = {})
      : provider_timeouts_(provider_timeouts) {}

  struct ActiveStream {
    std::shared_ptr<platform::http::Cancellation> cancel_signal;
    std::shared_ptr<StreamCoordinator> coordinator;
  };

  // Refused with "material_attempt_already_owned_or_replayed" when the request id is
  // running or remembered as ended; the running stream is left alone.
  AIResult<void> admit(const std::string& request_id, ActiveStream stream);
  // Removes the entry when it is this coordinator's, and remembers the id as ended
  // when the stream has its terminal event.
  void cleanup(const std::string& request_id, const std::shared_ptr<StreamCoordinator>& coordinator);
  AIResult<CancelAITextStreamResponse> cancel(std::string_view request_id, std::string_view call_attempt_id);

  const platform::http::Timeouts& provider_timeouts() const { return provider_timeouts_; }

 private:
  platform::http::Timeouts provider_timeouts_;
  std::mutex mutex_;
  std::unordered_map<std::string, ActiveStream> active_;
  std::set<std::string, std::less<>> recent_terminal_ids_;
  std::deque<std::string> recent_terminal_order_;
};

}  // namespace tarvend::ai_gateway
