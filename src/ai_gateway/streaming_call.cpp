/*
 * Turns one streamed AI request from JSON into a provider exchange whose events go to the page. A
 * request is decoded, then admitted (identity checked, configuration snapshot taken, entry put in
 * the registry), then run: material gate, format check, started event, HTTP exchange, terminal
 * event, cleanup. During the exchange a reader feeds body bytes to the parser and hands the frames
 * to the stream's coordinator, which gathers the answer that is judged at the end. The
 * cancellation is tested again before and after each slow step, because a cancelled stream has
 * already had its terminal event.
 */
#include "ai_gateway/streaming_call.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "ai_gateway/constraint_vocabulary.hpp"
#include "common/unicode.hpp"

namespace tarvend::ai_gateway {
namespace {

namespace http = platform::http;

// The request's keys in their positional order.
constexpr std::array<std::string_view, 8> kStreamRequestKeys = {
    "promptEnvelope", "materialFreshnessReceipts", "expectedConfigurationRevision", "responseFormat",
    "requestId",      "conversationId",            "triggerMessageId",              "callAttemptId"};

SafeAIError invalid_stream_response_body() { return invalid_streaming_response(); }

// Reads a body as an event stream and relays it; keeps an error body for the record.
class StreamResponseReader final : public http::ResponseReader {
 public:
  // Keeps references only: the coordinator and the cancellation must outlive the reader.
  StreamResponseReader(StreamCoordinator& coordinator, const http::Cancellation& cancellation)
      : coordinator_(coordinator), cancellation_(cancellation) {}

  // The head is stored before anything else because success() reads its status, and on_body uses
  // that to choose between streaming and collecting an error body. A stop for cancellation sets no
  // outcome; execute_provider_stream tests the cancellation itself after the exchange.
  http::Flow on_head(const http::ResponseHead& head) override {
    head_ = head;
    if (cancellation_.cancelled()) return http::Flow::Stop;
    // Refuses an oversized answer before reading it. An error response with a large declared
    // length goes on, since its body is cut to its own cap as it arrives.
    if (success() && head.content_length && *head.content_length > kMaxStreamBodyBytes) {
      outcome_ = invalid_stream_response_body();
      return http::Flow::Stop;
    }
    return http::Flow::Continue;
  }

  http::Flow on_body(std::string_view chunk) override {
    // A raised cancellation is looked at before the exchange makes any progress.
    if (cancellation_.cancelled()) return http::Flow::Stop;
    if (!success()) {
      // error_body_ never grows past the cap, so the subtraction cannot wrap. With 10 bytes of
      // room left, a chunk of 50 adds its first 10 and the exchange stops.
      error_body_.append(chunk.substr(0, kMaxErrorBodyBytes - error_body_.size()));
      return error_body_.size() >= kMaxErrorBodyBytes ? http::Flow::Stop : http::Flow::Continue;
    }
    // Adds without wrapping: a sum that would overflow sticks at the maximum, which still fails
    // the cap test below. The count is needed besides the declared length because that length may
    // be absent.
    received_ = chunk.size() > std::numeric_limits<std::uint64_t>::max() - received_
                    ? std::numeric_limits<std::uint64_t>::max()
                    : received_ + chunk.size();
    // A body of exactly the cap passes. The chunk that crosses it is dropped whole, before the
    // parser sees it.
    if (received_ > kMaxStreamBodyBytes) {
      outcome_ = invalid_stream_response_body();
      return http::Flow::Stop;
    }
    auto frames = parser_.push(chunk);
    // A parser error takes the place of the whole result, so frames completed earlier in the same
    // chunk are not relayed either.
    if (!frames) {
      outcome_ = frames.error();
      return http::Flow::Stop;
    }
    return relay(*frames);
  }

  // The body ended without the done marker: the unfinished line and frame count.
  void finish_body() {
    // Callable once, because finish() consumes the parser. After the done marker or an error there
    // is nothing left to read, and the first outcome must stand.
    if (done_ || outcome_) return;
    auto frames = std::move(parser_).finish();
    if (!frames) {
      outcome_ = frames.error();
      return;
    }
    // The flow value has no use once the body is over; relay leaves its result in done_ or
    // outcome_, which the caller reads next.
    relay(*frames);
  }

  bool success() const { return head_.status >= 200 && head_.status <= 299; }
  const http::ResponseHead& head() const { return head_; }
  const std::string& error_body() const { return error_body_; }
  const std::optional<SafeAIError>& outcome() const { return outcome_; }
  bool done() const { return done_; }

 private:
  http::Flow relay(const std::vector<ParsedSseFrame>& frames) {
    auto relayed = coordinator_.process_frames(frames);
    if (!relayed) {
      outcome_ = relayed.error();
      return http::Flow::Stop;
    }
    if (*relayed) {
      done_ = true;  // the rest of the body is not read
      return http::Flow::Stop;
    }
    return http::Flow::Continue;
  }

  StreamCoordinator& coordinator_;
  const http::Cancellation& cancellation_;
  ChatCompletionsSseParser parser_;
  http::ResponseHead head_;
  std::string error_body_;
  std::uint64_t received_ = 0;
  // The error that made the reader stop. It stays empty when the stop came from the done marker, a
  // cancellation or a full error body, so each of those is told apart by other means.
  std::optional<SafeAIError> outcome_;
  bool done_ = false;
};

// Decides whether a stream that reached its done marker holds a usable answer, from what
// process_frames recorded. "stop" passes, "length" passes but marks the answer truncated, and a
// missing or different reason, such as "content_filter", is an invalid response. The text is
// tested last, so an answer of white space with reason "stop" gives "empty_content". The lambda
// runs under the stream's lock and so must not call coordinator methods that take it.
AIResult<void> judge_streamed_answer(StreamCoordinator& coordinator) {
  return coordinator.with_lifecycle([](StreamLifecycle& life) -> AIResult<void> {
    if (!life.finish_reason) return std::unexpected(invalid_stream_response_body());
    if (*life.finish_reason == "length") {
      life.truncated = true;
    } else if (*life.finish_reason != "stop") {
      return std::unexpected(invalid_stream_response_body());
    }
    if (unicode::trim_white_space_view(life.text).empty()) {
      return std::unexpected(ai_error("empty_content", "The AI provider returned empty content.", false));
    }
    return {};
  });
}

// A null pointer means the key was absent, giving an error or a default T. A JSON null is a
// present value and goes to read, which decides whether to accept it. T must be named by the
// caller, as it cannot be deduced from the arguments.
template <class T>
Decoded<T> stream_request_field(const json::Json* value, std::string_view key, bool required, auto read) {
  if (value == nullptr) {
    if (required) return std::unexpected("missing field `" + std::string(key) + "`");
    return T{};
  }
  return read(*value);
}

Decoded<std::string> read_stream_request_text(const json::Json& value) {
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
  return value.get<std::string>();
}

}  // namespace

// Accepts an object by key, ignoring unknown keys, or an array by position. Both fill the same
// table of pointers into value, and the fields are then read in key order, so the first bad one
// gives the error.
Decoded<AITextStreamRequest> decode_ai_text_stream_request(const json::Json& value) {
  std::array<const json::Json*, kStreamRequestKeys.size()> members{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < kStreamRequestKeys.size(); ++i) {
      const auto it = value.find(kStreamRequestKeys[i]);
      if (it != value.end()) members[i] = &*it;
    }
  } else if (value.is_array()) {
    // The array form needs all 8 elements, so no pointer stays null; an element left unset has to
    // be given as JSON null, which the response format accepts.
    if (value.size() != kStreamRequestKeys.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct AITextStreamRequest with 8 elements");
    }
    for (std::size_t i = 0; i < kStreamRequestKeys.size(); ++i) members[i] = &value[i];
  } else {
    return std::unexpected(json::invalid_type(value, "struct AITextStreamRequest"));
  }
  AITextStreamRequest request;
  auto envelope = stream_request_field<ProviderPromptEnvelope>(members[0], kStreamRequestKeys[0], true,
                                                               decode_prompt_envelope);
  if (!envelope) return std::unexpected(envelope.error());
  request.prompt_envelope = std::move(*envelope);
  // Absent means no receipts; null is refused by the list's reader.
  auto receipts = stream_request_field<std::vector<MaterialFreshnessReceipt>>(
      members[1], kStreamRequestKeys[1], false, decode_material_freshness_receipts);
  if (!receipts) return std::unexpected(receipts.error());
  request.material_freshness_receipts = std::move(*receipts);
  auto revision = stream_request_field<std::uint64_t>(members[2], kStreamRequestKeys[2], true,
                                                      [](const json::Json& v) { return json::read_u64(v); });
  if (!revision) return std::unexpected(revision.error());
  request.expected_configuration_revision = *revision;
  // Absent and null both leave the format unset. Its mere presence later counts as the request for
  // a JSON object answer.
  if (members[3] != nullptr && !members[3]->is_null()) {
    auto format = read_chat_response_format(*members[3]);
    if (!format) return std::unexpected(format.error());
    request.response_format = *format;
  }
  // The order must match keys 4 to 7 of kStreamRequestKeys: i = 2 reads key 6, "triggerMessageId",
  // into trigger_message_id. Changing one list without the other would swap identifiers silently.
  std::array<std::string*, 4> texts = {&request.request_id, &request.conversation_id, &request.trigger_message_id,
                                       &request.call_attempt_id};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto text = stream_request_field<std::string>(members[4 + i], kStreamRequestKeys[4 + i], true,
                                                  read_stream_request_text);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  return request;
}

// The category and the requested format must agree: both say JSON object or neither does. Past the
// two refusals the arguments are equal, so returning either gives the answer.
AIResult<bool> resolve_provider_response_format(std::string_view category, bool json_object_requested) {
  const bool parse_draft = category == kParseDraftCategory;
  if (parse_draft && !json_object_requested) {
    return std::unexpected(
        ai_error("invalid_request", "PARSE_DRAFT requires provider-native json_object response format.", false));
  }
  if (!parse_draft && json_object_requested) {
    return std::unexpected(ai_error(
        "invalid_request", "Provider-native json_object response format is restricted to PARSE_DRAFT.", false));
  }
  return parse_draft;
}

// Runs one exchange and sorts its ending. The checks after the post go from strongest to weakest:
// cancellation, no response head, error status, the reader's own error, then a missing done
// marker. Sends no terminal event itself; the caller does that from the result.
AIResult<StreamExchangeEnd> execute_provider_stream(const ProviderStreamCall& call, StreamCoordinator& coordinator,
                                                    const http::Cancellation& cancellation,
                                                    const http::Timeouts& timeouts) {
  // A stream cancelled before it started never reaches the provider.
  if (cancellation.cancelled()) return StreamExchangeEnd::Abandoned;
  std::string prompt;
  // A draft prompt is only trimmed and tested for being empty; the checks of validate_prompt apply
  // to the other categories.
  if (call.parse_draft) {
    prompt = unicode::trim_white_space(call.prompt);
    if (prompt.empty()) return std::unexpected(ai_error("invalid_prompt", "请输入要发送给 AI 的问题。", false));
  } else {
    auto checked = validate_prompt(call.prompt);
    if (!checked) return std::unexpected(checked.error());
    prompt = std::move(*checked);
  }
  auto client = build_ai_http_client(timeouts);
  if (!client) return std::unexpected(client.error());
  const std::string body = json::dump(build_stream_chat_request(prompt, call.preset, call.json_object_answer));

  StreamResponseReader reader(coordinator, cancellation);
  const auto sent = client->post({call.preset.endpoint, call.api_key, body}, reader, &cancellation);
  // The cancellation has already sent the terminal event: the exchange is dropped.
  if (cancellation.cancelled()) return StreamExchangeEnd::Abandoned;
  const std::string& label = call.preset.display_name;
  // Without a head there is no status to report, so the transport failure is the error. Once a
  // head has arrived the failure waits, since the status or the reader's outcome says more.
  if (!sent && !sent.error().head_received) return std::unexpected(request_error(label, sent.error().kind));
  if (!reader.success()) {
    // A failure while reading an error body keeps what was read.
    return std::unexpected(http_status_error_with_body(label, reader.head().status, reader.error_body(), call.api_key));
  }
  if (reader.outcome()) return std::unexpected(*reader.outcome());
  // A transport failure after the done marker is not looked at, because the answer is already
  // whole.
  if (!reader.done()) {
    if (!sent) return std::unexpected(request_error(label, sent.error().kind));
    // Reached only when the body ended normally, so a line cut off by a broken connection is never
    // taken as data. A last "data: [DONE]" without a line break is found here and completes the
    // stream.
    reader.finish_body();
    if (reader.outcome()) return std::unexpected(*reader.outcome());
    if (!reader.done()) {
      return std::unexpected(
          ai_error("stream_ended_early", "The AI provider stream ended before its terminal marker.", true));
    }
  }
  if (auto judged = judge_streamed_answer(coordinator); !judged) return std::unexpected(judged.error());
  return StreamExchangeEnd::Completed;
}

// What is left of the total time-out at now, or nullopt when it is used up. With a total of 60000
// ms, a connect limit of 10000 ms and 55000 ms used, both become 5000 ms. Elapsed time is cut to
// whole milliseconds, so a returned total is at least 1 ms.
std::optional<http::Timeouts> remaining_timeouts(const http::Timeouts& total,
                                                 std::chrono::steady_clock::time_point since,
                                                 std::chrono::steady_clock::time_point now) {
  const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(now - since);
  // Zero would mean "no limit" to the HTTP layer: a time-out that has run out is one.
  if (used >= total.total) return std::nullopt;
  http::Timeouts left = total;
  // A now before since counts as nothing used, so the total cannot grow beyond its configured
  // value.
  left.total = total.total - std::max(used, std::chrono::milliseconds(0));
  left.connect = std::min(left.connect, left.total);
  return left;
}

// Registers the stream as the last step that can fail, so a refused request leaves no entry
// behind. After success the caller must pass the result to run_admitted_stream: its cleanup is
// what takes the entry out of the registry.
AIResult<AdmittedStream> admit_ai_text_stream(AITextStreamRequest request, std::shared_ptr<StreamEventSink> sink,
                                              AIStreamingState& streams, ProviderConfigurationService& configuration) {
  // Taken first, so that resolving the configuration and any wait before the run count against the
  // time-out.
  const auto arrived = std::chrono::steady_clock::now();
  auto identity = StreamIdentity::from_request(request.request_id, request.conversation_id,
                                               request.trigger_message_id, request.call_attempt_id);
  if (!identity) return std::unexpected(identity.error());
  // The key lives in the snapshot and is zeroed when the stream lets go of it.
  auto snapshot = configuration.resolve_snapshot(request.expected_configuration_revision);
  if (!snapshot) return std::unexpected(snapshot.error());

  // Copied before the identity is moved into the coordinator. This checked id is the registry key,
  // and cleanup must use the same one, not the raw id in the request.
  std::string request_id = identity->request_id;
  auto coordinator = std::make_shared<StreamCoordinator>(std::move(*identity), std::move(sink),
                                                         snapshot->preset.provider, snapshot->preset.model);
  auto cancellation = std::make_shared<platform::http::Cancellation>();
  if (auto admitted = streams.admit(request_id, {cancellation, coordinator}); !admitted) {
    return std::unexpected(admitted.error());
  }
  return AdmittedStream{std::move(request), std::move(*snapshot), std::move(request_id), std::move(coordinator),
                        std::move(cancellation), arrived};
}

// Drives an admitted stream to its end. Failures of the gate, format or exchange reach the page as
// a failed event and are not returned as such; the returned error is for a start that failed or an
// event the channel refused.
AIResult<void> run_admitted_stream(AdmittedStream& stream, AIStreamingState& streams,
                                   const AuthorizedMaterialRuntime& material) {
  const AITextStreamRequest& request = stream.request;
  const ProviderPreset& preset = stream.snapshot.preset;
  StreamCoordinator& coordinator = *stream.coordinator;
  // Measured afresh at each call, so successive steps share one deadline.
  auto time_left = [&] {
    return remaining_timeouts(streams.provider_timeouts(), stream.admitted_at, std::chrono::steady_clock::now());
  };
  const platform::http::Cancellation& cancellation = *stream.cancellation;
  // A lambda so that its early returns all lead to the cleanup below.
  auto run = [&]() -> AIResult<void> {
    // A cancellation that came first has sent the stream's terminal event already.
    if (cancellation.cancelled()) return {};
    // The time-out counts from the stream's arrival and bounds the gate too: the gate
    // stops waiting on the database at the deadline, and a stream whose gate ended
    // past it fails with the time-out, whatever the gate said, and never reaches the
    // provider. A cancellation ends the gate's waiting at once as well, so the stream
    // lets go of its thread as soon as it has been answered.
    std::optional<AIResult<std::string>> prompt;
    if (time_left()) {
      // The gate compares the identifiers as the request carried them.
      prompt = finalize_provider_prompt(
          material,
          MaterialGateRequest{request.call_attempt_id, request.conversation_id, request.trigger_message_id,
                              request.material_freshness_receipts, request.prompt_envelope},
          GateLimits{stream.admitted_at + streams.provider_timeouts().total,
                     [&cancellation] { return cancellation.cancelled(); }});
    }
    const std::string& category = request.prompt_envelope.constraint_descriptor.category;
    // The false is a placeholder, replaced before use: the steady clock never goes back, so if the
    // check below is skipped for lack of time, the exchange is skipped too.
    AIResult<bool> json_object = false;
    // A gate or format refusal within the deadline sends failed without a started event. Past the
    // deadline the block is skipped, and the page gets started followed by the time-out failure.
    if (prompt && time_left()) {
      if (!*prompt) {
        (void)coordinator.fail(prompt->error());
        return {};
      }
      json_object = resolve_provider_response_format(category, request.response_format.has_value());
      if (!json_object) {
        (void)coordinator.fail(json_object.error());
        return {};
      }
    }
    if (auto started = coordinator.started(); !started) return std::unexpected(started.error());
    // The exchange has what is left of the time-out, not a time-out of its own.
    const auto timeouts = time_left();
    // Begins as the time-out error, which stands when neither branch below applies, that is when
    // the deadline passed before the exchange.
    AIResult<StreamExchangeEnd> exchanged = std::unexpected(request_error(preset.display_name, http::FailureKind::Timeout));
    if (cancellation.cancelled()) {
      exchanged = StreamExchangeEnd::Abandoned;
    } else if (timeouts && prompt && *prompt) {
      exchanged = execute_provider_stream(
          ProviderStreamCall{preset, stream.snapshot.secret.text(), **prompt, category == kParseDraftCategory,
                             *json_object},
          coordinator, cancellation, *timeouts);
    }
    // An abandoned exchange sends nothing here, since the cancellation did. If one arrives just
    // before fail or complete, the coordinator sees the terminal event and sends no second one.
    if (!exchanged) {
      (void)coordinator.fail(exchanged.error());
    } else if (*exchanged == StreamExchangeEnd::Completed) {
      (void)coordinator.complete();
    }
    return {};
  };
  const auto ran = run();
  // Must follow the terminal event: cleanup remembers the id as ended only when the stream has
  // one, and that memory is what refuses a replay.
  streams.cleanup(stream.request_id, stream.coordinator);
  if (!ran) return std::unexpected(ran.error());
  // Catches refused events whose results were discarded above, so a lost completed or failed event
  // still reaches the caller.
  if (auto undelivered = coordinator.delivery_error()) return std::unexpected(*undelivered);
  return {};
}

// Admission and run in one call on the caller's thread. The request is copied, as the admitted
// stream owns its own; an admission error is returned rather than sent as an event.
AIResult<void> stream_ai_text(const AITextStreamRequest& request, std::shared_ptr<StreamEventSink> sink,
                              AIStreamingState& streams, const AuthorizedMaterialRuntime& material,
                              ProviderConfigurationService& configuration) {
  auto admitted = admit_ai_text_stream(request, std::move(sink), streams, configuration);
  if (!admitted) return std::unexpected(admitted.error());
  return run_admitted_stream(*admitted, streams, material);
}

}  // namespace tarvend::ai_gateway
