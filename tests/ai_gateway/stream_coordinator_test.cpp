// The stream coordinator, the registry of streams and the cancellation: numbering,
// the answer cap, one terminal event whoever sends it, refused deliveries, and the
// remembered ended streams.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_gateway/stream_coordinator.hpp"
#include "ai_gateway_fixture.hpp"
#include "common/json.hpp"

namespace tarvend::test::ai_gateway {
namespace {

// The id is used both as request id and as call attempt id, because from_request demands that the
// two are equal.
gw::StreamIdentity identity(const std::string& id = "a1") { return {id, "c1", "m1", id}; }

// Several coordinators may write to one sink, which lets a test count the events of all of them
// together. The provider and model given here are the ones that the started and completed events
// report.
std::shared_ptr<gw::StreamCoordinator> coordinator_over(std::shared_ptr<RecordingEventSink> sink,
                                                        const std::string& id = "a1") {
  return std::make_shared<gw::StreamCoordinator>(identity(id), sink, "deepseek", "deepseek-chat");
}

// The members are usage, content, model and finish reason, in that order; a frame made here
// carries text and nothing else.
gw::ParsedSseFrame content(std::string text) { return gw::SseChunkFrame{std::nullopt, std::move(text), std::nullopt, std::nullopt}; }

TEST(StreamIdentityCheck, TrimsAndRefusesInItsOrder) {
  // The ids are trimmed before they are compared and stored, so the padded request id matches the
  // attempt id.
  auto accepted = gw::StreamIdentity::from_request("  a1 ", "c1", "m1", "a1");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->request_id, "a1");
  EXPECT_EQ(accepted->call_attempt_id, "a1");
  // The first row has every id blank and expects the requestId message, so that check comes before
  // the others. Each later row leaves one rule broken.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>> cases = {
      {" ", "", " ", " ", "requestId is required for AI streaming."},
      {"a1", "c1", "m1", "\t", "callAttemptId is required for AI streaming."},
      {"a1", "c1", "m1", "a2", "requestId must equal the canonical durable callAttemptId."},
      {"a1", " ", "m1", "a1", "conversationId is required for AI streaming."},
      {"a1", "c1", "", "a1", "triggerMessageId is required for AI streaming."},
  };
  for (const auto& [request, conversation, trigger, attempt, message] : cases) {
    auto refused = gw::StreamIdentity::from_request(request, conversation, trigger, attempt);
    // Has to be fatal: reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(refused) << message;
    EXPECT_EQ(refused.error(), gw::ai_error("invalid_request", message, false));
  }
}

TEST(StreamCoordinator, AFullStreamIsNumberedAndWrittenInItsMemberOrder) {
  auto sink = std::make_shared<RecordingEventSink>();
  auto stream = coordinator_over(sink);
  ASSERT_TRUE(stream->started());
  // Only the first and third frames produce events. The usage frame and the one with empty text
  // and a finish reason are merely remembered for the completed event, so the deltas are numbered
  // 1 and 2 without a gap.
  std::vector<gw::ParsedSseFrame> frames = {
      content("Hel"), gw::SseChunkFrame{gw::ChatCompletionsStreamUsage{1, 2, 3}, std::nullopt, "m", std::nullopt},
      content("lo"), gw::SseChunkFrame{std::nullopt, std::string(), std::nullopt, "stop"}};
  auto relayed = stream->process_frames(frames);
  ASSERT_TRUE(relayed);
  // The value tells whether the done marker has been met: false for these frames, true for the
  // next batch. The text placed after the marker is dropped, and the answer stays "Hello".
  EXPECT_FALSE(*relayed);
  std::vector<gw::ParsedSseFrame> done = {gw::SseDoneFrame{}, content("after done")};
  EXPECT_TRUE(*stream->process_frames(done));
  // false means that this call sent the terminal event; true, as further down, means that the
  // stream had already ended and nothing was sent.
  EXPECT_EQ(stream->complete(), gw::AIResult<bool>(false));
  const std::string ids = R"("requestId":"a1","conversationId":"c1","triggerMessageId":"m1","callAttemptId":"a1")";
  // Compared as raw text, because parsing would hide the order of the members. The model "m" named
  // by a chunk does not replace the configured "deepseek-chat" in the completed event.
  EXPECT_EQ(sink->texts(), (std::vector<std::string>{
                              "{" + ids + R"(,"eventSequence":0,"eventKind":"started","provider":"deepseek","model":"deepseek-chat"})",
                              "{" + ids + R"(,"eventSequence":1,"eventKind":"delta","text":"Hel"})",
                              "{" + ids + R"(,"eventSequence":2,"eventKind":"delta","text":"lo"})",
                              "{" + ids + R"(,"eventSequence":3,"eventKind":"completed","text":"Hello","provider":"deepseek",)"
                                          R"("model":"deepseek-chat","usage":{"inputTokens":1,"outputTokens":2,"totalTokens":3},)"
                                          R"("finishReason":"stop"})"}));
  // Nothing follows the terminal event.
  EXPECT_EQ(stream->fail(gw::ai_error("x", "y", false)), gw::AIResult<bool>(true));
  EXPECT_EQ(stream->complete(), gw::AIResult<bool>(true));
  EXPECT_EQ(sink->texts().size(), 4U);
}

TEST(StreamCoordinator, TheAnswerIsCutAtTwelveThousandCharacters) {
  auto sink = std::make_shared<RecordingEventSink>();
  auto stream = coordinator_over(sink);
  ASSERT_TRUE(stream->started());
  // 11998 characters, some of them multi-byte, then 5 more: only two get through.
  std::string first(11000, 'a');
  // Each of these characters takes two bytes, so the text has 11998 characters but 12996 bytes. A
  // limit counted in bytes would already have cut it here.
  for (int i = 0; i < 998; ++i) first += "\xC3\xA9";
  std::vector<gw::ParsedSseFrame> frames = {content(first), content("\xC3\xA9\xC3\xA9xyz"), content("later")};
  ASSERT_TRUE(stream->process_frames(frames));
  auto events = sink->parsed();
  // The started event and two deltas. The frame "later" comes when no room is left and causes no
  // event, not even an empty one.
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[2]["text"], "\xC3\xA9\xC3\xA9");
  EXPECT_TRUE(stream->with_lifecycle([](const gw::StreamLifecycle& life) { return life.truncated; }));
  ASSERT_TRUE(stream->complete());
  auto completed = sink->parsed().back();
  EXPECT_EQ(completed["truncated"], true);
  // 11000 one-byte letters and 998 + 2 two-byte ones: 12000 characters in 13000 bytes.
  EXPECT_EQ(completed["text"].get<std::string>().size(), 11000U + 1000 * 2);
}

TEST(StreamCoordinator, ARefusedDeliveryEndsTheStreamAndIsReportedOnce) {
  auto sink = std::make_shared<RecordingEventSink>();
  sink->refuse_from = 1;  // `started` goes, the first delta does not
  auto stream = coordinator_over(sink);
  ASSERT_TRUE(stream->started());
  std::vector<gw::ParsedSseFrame> frames = {content("a"), content("b")};
  auto relayed = stream->process_frames(frames);
  ASSERT_FALSE(relayed);
  EXPECT_EQ(relayed.error(), gw::stream_channel_closed_error());
  EXPECT_EQ(sink->attempts(), 2U);  // the second delta is not attempted
  // The refused delivery has already ended the stream, so both calls report it as terminal and
  // leave the sink alone. The error stays readable through delivery_error().
  EXPECT_EQ(stream->complete(), gw::AIResult<bool>(true));
  EXPECT_EQ(stream->fail("not json"), gw::AIResult<bool>(true));
  EXPECT_EQ(stream->delivery_error(), gw::stream_channel_closed_error());
  EXPECT_EQ(sink->attempts(), 2U);
}

TEST(StreamCoordinator, AFailureThatIsNoErrorRecordIsReportedAsUnknown) {
  auto sink = std::make_shared<RecordingEventSink>();
  auto stream = coordinator_over(sink);
  // fail also takes plain text. Text that cannot be read as an error record is replaced by a fixed
  // code and message, and the text itself does not reach the event.
  ASSERT_TRUE(stream->fail("not json"));
  auto event = sink->parsed().at(0);
  // Numbering starts with the first event sent, whichever it is, so a failure before `started` has
  // number 0.
  EXPECT_EQ(event["eventSequence"], 0);
  EXPECT_EQ(event["errorCode"], "unknown_error");
  EXPECT_EQ(event["errorMessage"], "The AI stream failed.");
  EXPECT_EQ(event["errorRetryable"], false);
  EXPECT_FALSE(event.contains("providerStatus"));
  EXPECT_FALSE(stream->delivery_error());
  // A second `started` after a cancellation-free start is a protocol error.
  auto other = coordinator_over(sink, "a2");
  ASSERT_TRUE(other->started());
  EXPECT_EQ(other->started().error().code, "stream_protocol_error");
}

// The signal is held by a shared pointer, so a test that keeps its copy of the entry sees the
// signal raised through the registry's copy.
gw::AIStreamingState::ActiveStream active(std::shared_ptr<gw::StreamCoordinator> coordinator) {
  return {std::make_shared<::tarvend::platform::http::Cancellation>(), std::move(coordinator)};
}

TEST(StreamRegistry, CancellationAnswersByTheStateOfTheStream) {
  gw::AIStreamingState streams;
  auto sink = std::make_shared<RecordingEventSink>();
  auto stream = coordinator_over(sink);
  auto entry = active(stream);
  ASSERT_TRUE(streams.admit("a1", entry));
  // One id can be owned by one stream at a time; a second coordinator with the same id is turned
  // away while the first is registered.
  EXPECT_EQ(streams.admit("a1", active(coordinator_over(sink))).error().code,
            "material_attempt_already_owned_or_replayed");

  EXPECT_EQ(streams.cancel("a1", " ").error().message,
            "Cancellation requires matching requestId and canonical callAttemptId.");
  EXPECT_EQ(streams.cancel("a1", "a2").error().code, "invalid_request");
  // An id that the registry does not know is a normal answer with its own status and not an error;
  // errors are kept for blank or differing ids.
  auto never = streams.cancel("zz", "zz");
  ASSERT_TRUE(never);
  EXPECT_EQ(::tarvend::json::dump(gw::to_json(*never)),
            R"({"requestId":"zz","callAttemptId":"zz","status":"ACTIVE_REQUEST_NOT_FOUND"})");

  auto first = streams.cancel(" a1 ", "a1");
  ASSERT_TRUE(first);
  EXPECT_EQ(::tarvend::json::dump(gw::to_json(*first)),
            R"({"requestId":"a1","callAttemptId":"a1","status":"CANCEL_ACCEPTED"})");
  EXPECT_TRUE(entry.cancel_signal->cancelled());
  auto events = sink->parsed();
  ASSERT_EQ(events.size(), 1U);  // cancelled before `started`: the only event
  EXPECT_EQ(events[0]["eventSequence"], 0);
  EXPECT_EQ(events[0]["eventKind"], "cancelled");
  EXPECT_EQ(events[0]["errorCode"], "cancelled");
  EXPECT_EQ(events[0]["errorMessage"], "The AI request was cancelled by the user.");
  EXPECT_EQ(events[0]["errorRetryable"], true);
  // Starting after the cancellation succeeds without an event, so a caller that lost the race
  // needs no special handling.
  ASSERT_TRUE(stream->started());  // sends nothing now
  EXPECT_EQ(sink->texts().size(), 1U);

  // The answer is the same before and after cleanup: first the entry is still registered with an
  // ended stream, afterwards the id is among the remembered ones. That memory is also why the id
  // cannot be admitted again.
  EXPECT_EQ(streams.cancel("a1", "a1")->status, gw::CancelAITextStreamStatus::AlreadyTerminal);
  streams.cleanup("a1", stream);
  EXPECT_EQ(streams.cancel("a1", "a1")->status, gw::CancelAITextStreamStatus::AlreadyTerminal);
  EXPECT_EQ(sink->texts().size(), 1U);
  EXPECT_EQ(streams.admit("a1", active(coordinator_over(sink))).error().message,
            "This canonical AI call attempt has already been started.");
}

TEST(StreamRegistry, ARefusedCancelledEventStillRaisesTheSignal) {
  gw::AIStreamingState streams;
  auto sink = std::make_shared<RecordingEventSink>();
  sink->refuse_from = 0;
  auto entry = active(coordinator_over(sink));
  ASSERT_TRUE(streams.admit("a1", entry));
  auto cancelled = streams.cancel("a1", "a1");
  // The caller learns that the event was not delivered, but the signal must be raised all the
  // same, or the work behind the stream would go on.
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), gw::stream_channel_closed_error());
  EXPECT_TRUE(entry.cancel_signal->cancelled());
}

TEST(StreamRegistry, TheLast256EndedStreamsAreRemembered) {
  gw::AIStreamingState streams;
  auto sink = std::make_shared<RecordingEventSink>();
  // Runs 257 times, s0 to s256, one more than the registry remembers.
  for (int i = 0; i <= 256; ++i) {
    const std::string id = "s" + std::to_string(i);
    auto stream = coordinator_over(sink, id);
    ASSERT_TRUE(streams.admit(id, active(stream)));
    // The stream has to be terminal before cleanup, so that its id is remembered as ended.
    ASSERT_TRUE(stream->fail(gw::ai_error("x", "y", false)));
    streams.cleanup(id, stream);
  }
  // s0 ended 256 endings ago, s1 255.
  EXPECT_EQ(streams.cancel("s0", "s0")->status, gw::CancelAITextStreamStatus::ActiveRequestNotFound);
  EXPECT_EQ(streams.cancel("s1", "s1")->status, gw::CancelAITextStreamStatus::AlreadyTerminal);
  // Being forgotten has two effects: s0 is unknown to cancel and may be admitted again, while s1
  // is still refused as a replay.
  EXPECT_TRUE(streams.admit("s0", active(coordinator_over(sink, "s0"))));
  EXPECT_FALSE(streams.admit("s1", active(coordinator_over(sink, "s1"))));
}

TEST(StreamRegistry, CleanupLeavesAnotherCoordinatorsEntryAlone) {
  gw::AIStreamingState streams;
  auto sink = std::make_shared<RecordingEventSink>();
  auto running = coordinator_over(sink);
  ASSERT_TRUE(streams.admit("a1", active(running)));
  // Same id and same sink, so only the coordinator object itself tells the two apart.
  auto stranger = coordinator_over(sink);
  streams.cleanup("a1", stranger);  // not terminal, not the entry's: nothing changes
  // Had the entry been removed, the answer would be ActiveRequestNotFound.
  EXPECT_EQ(streams.cancel("a1", "a1")->status, gw::CancelAITextStreamStatus::CancelAccepted);
}

TEST(StreamRegistry, ACancellationRacingCompletionSendsExactlyOneTerminalEvent) {
  // Either side may win, so the race is repeated with new objects each time.
  for (int round = 0; round < 50; ++round) {
    gw::AIStreamingState streams;
    auto sink = std::make_shared<RecordingEventSink>();
    auto stream = coordinator_over(sink);
    ASSERT_TRUE(streams.admit("a1", active(stream)));
    ASSERT_TRUE(stream->started());
    // Holds the new thread in its loop until the main thread is about to complete the stream,
    // which brings the two calls close together.
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go.load()) {
      }
      (void)streams.cancel("a1", "a1");
    });
    go = true;
    (void)stream->complete();
    // The join comes before the events are read, so the loser has finished too, and before the
    // locals that the thread uses by reference go away.
    canceller.join();
    auto events = sink->parsed();
    // The started event and exactly one terminal event, which has number 1 whoever sent it.
    ASSERT_EQ(events.size(), 2U) << "round " << round;
    EXPECT_EQ(events[1]["eventSequence"], 1);
    const std::string kind = events[1]["eventKind"];
    EXPECT_TRUE(kind == "completed" || kind == "cancelled") << kind;
  }
}

}  // namespace
}  // namespace tarvend::test::ai_gateway
