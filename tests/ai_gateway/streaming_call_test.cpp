// The streamed call in process against the fake provider: how each provider outcome
// ends the stream, cancellation at each stage, the time-out of the whole exchange, a
// refused channel, and two streams at once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <latch>
#include <limits>
#include <optional>
#include <thread>

#include "ai_gateway/streaming_call.hpp"
#include "common/fault_point.hpp"
#include "ai_gateway_fixture.hpp"
#include "envelope_fixture.hpp"
#include "store/sqlite.hpp"

using namespace std::chrono_literals;

namespace tarvend::test::ai_gateway {
namespace {

// Kimi active and keyed (revision 2), every endpoint on the fake server, a gate over
// a selection the test holds, and a short total time-out.
struct StreamingUnderTest {
  // The defaults leave 20 s for the whole exchange, so a test about something else does not run
  // into the time-out; time-out tests pass a short total. The closures below capture `this`, so a
  // fixture has to stay at the address where it was built.
  explicit StreamingUnderTest(std::chrono::milliseconds total = 20000ms)
      : streams(platform::http::Timeouts{2000ms, total}) {
    gw::ProviderConfigurationDeps deps;
    deps.open_store = [this](const std::string& account) { return stores.open(account); };
    deps.environment = environment;
    deps.endpoint_base = server.base_url();
    configuration = std::make_unique<gw::ProviderConfigurationService>(std::move(deps));
    stores.slot(key_account("kimi")).seed("sk-kimi");
    EXPECT_TRUE(configuration->save_active_tuple("kimi", "kimi-k2.6"));
    const auto db = (dir.path() / "store.sqlite3").string();
    // Opened once with CREATE and closed again at the end of the statement. The test that locks
    // this database opens the same path without CREATE and needs the file to be there.
    EXPECT_TRUE(store::sqlite::Connection::open(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    material.database_path = db;
    material.read_selection = [this](store::sqlite::Connection& connection, std::string_view, std::string_view,
                                     std::string_view) -> std::expected<gw::MaterialSelection, gw::MaterialSelectionFailure> {
      // The steps run in this order: the test's own use of the connection, the arrival signal, the
      // hold, then the verdict. Arrival is signalled before the hold, since the test thread waits
      // for it before it releases the gate. A refusal is returned only after the hold, which lets
      // a test delay a refusal past the time-out.
      if (in_gate && !in_gate(connection)) return std::unexpected(gw::MaterialSelectionFailure::ReadFailed);
      if (gate_entered) gate_entered->count_down();
      if (gate_release) gate_release->wait();
      if (refuse_selection) return std::unexpected(*refuse_selection);
      gw::MaterialSelection selection;
      selection.purpose = "chat_response";
      selection.user_question = "What changed?";
      selection.context_source_refs = committed_refs(normal_qa_envelope());
      return selection;
    };
  }

  // Request id and call attempt id are the same value because the call refuses a request in which
  // they differ. Revision 2 is the configuration's revision after the constructor has run; a
  // request naming another one is refused as well.
  gw::AITextStreamRequest request(const std::string& id = "a1") const {
    json value = {{"promptEnvelope", normal_qa_envelope()},
                  {"expectedConfigurationRevision", 2},
                  {"requestId", id},
                  {"conversationId", "c1"},
                  {"triggerMessageId", "m1"},
                  {"callAttemptId", id}};
    auto decoded_request = gw::decode_ai_text_stream_request(value);
    EXPECT_TRUE(decoded_request) << decoded_request.error();
    return *decoded_request;
  }

  // Runs the whole stream on the calling thread, so the events can be checked as soon as it
  // returns. An attempt id can stream once per fixture, because `streams` remembers the finished
  // ones; a test that needs a second stream passes another id or builds a new fixture.
  gw::AIResult<void> stream(const std::shared_ptr<RecordingEventSink>& into, const std::string& id = "a1") {
    return gw::stream_ai_text(request(id), into, streams, material, *configuration);
  }

  // Streams on a thread of its own, runs `while_held` once the stream is in the gate,
  // then lets the gate go and waits for the stream to end.
  void stream_held_in_gate(const std::function<void()>& while_held) {
    // Each latch has a count of one and may not be counted below zero, so a single stream may pass
    // the gate during the hold. The latches live on this stack frame: the thread is joined first
    // and the pointers are then cleared, so a later stream neither waits on nor signals a dead
    // latch.
    std::latch entered(1);
    std::latch release(1);
    gate_entered = &entered;
    gate_release = &release;
    // The call is expected to succeed even when the stream is cancelled, times out or is refused
    // by the gate: those outcomes arrive as the last event, not as the call's error.
    std::thread runner([&] { EXPECT_TRUE(stream(sink)); });
    test::ends_within([&] { return entered.try_wait(); }, "the stream's arrival in the gate");
    while_held();
    release.count_down();
    runner.join();
    gate_entered = nullptr;
    gate_release = nullptr;
  }

  // "kind" or "kind:code" per event, checking the numbering on the way.
  std::vector<std::string> kinds() const { return kinds_of(*sink); }
  // Sequence numbers have to run 0, 1, 2 without a gap. A failed event with the code `timeout`
  // becomes "failed:timeout", while an event without a code keeps its bare kind. Being static, it
  // also serves tests that use sinks other than the fixture's own.
  static std::vector<std::string> kinds_of(RecordingEventSink& events) {
    std::vector<std::string> out;
    std::size_t sequence = 0;
    for (const auto& event : events.parsed()) {
      EXPECT_EQ(event["eventSequence"], sequence++);
      std::string kind = event["eventKind"];
      if (event.contains("errorCode")) kind += ":" + event["errorCode"].get<std::string>();
      out.push_back(kind);
    }
    return out;
  }

  FakeChatServer server;
  ScriptedCredentialStores stores;
  std::shared_ptr<ScriptedEnvironment> environment = std::make_shared<ScriptedEnvironment>();
  // Declared after the credential stores that its `open_store` closure reaches through the
  // fixture, so it is destroyed before them.
  std::unique_ptr<gw::ProviderConfigurationService> configuration;
  TempDir dir;
  gw::AIStreamingState streams;
  gw::AuthorizedMaterialRuntime material;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  // Not owned, and null unless a stream is being held; the gate skips a null latch.
  std::latch* gate_entered = nullptr;
  std::latch* gate_release = nullptr;
  // How the selection is read: the gate's connection handed to the test first (false:
  // the read failed), then the selection, or this refusal.
  std::function<bool(store::sqlite::Connection&)> in_gate;
  // Empty means that the gate admits the stream.
  std::optional<gw::MaterialSelectionFailure> refuse_selection;
};

// A usage report carries an empty `choices` array, so it adds no text. The blank line that ends
// the event is a separate literal because a raw string would keep the backslashes as they are.
const std::string kUsage = R"(data: {"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2,"total_tokens":9}})"
                           "\n\n";

TEST(StreamingCall, AFullTurnRelaysEachPieceAndCompletesWithUsage) {
  StreamingUnderTest t;
  // The two text pieces give the two deltas. The chunk with the finish reason has no text and
  // gives none, the usage is still picked up after that finish reason, and whatever follows the
  // done marker is ignored.
  t.server.enqueue(streamed_reply({sse_chunk("Hel"), sse_chunk("lo"), sse_chunk("", "stop"), kUsage, sse_event("[DONE]"),
                                   sse_chunk("never read")}));
  ASSERT_TRUE(t.stream(t.sink));
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"started", "delta", "delta", "completed"}));
  const auto events = t.sink->parsed();
  EXPECT_EQ(events[0]["provider"], "kimi");
  EXPECT_EQ(events[0]["model"], "kimi-k2.6");
  // Compared as raw text, which fixes the order of the fields as well as their values. The
  // sequence number is 3 because `started` took 0 and the deltas 1 and 2; "Hello" is the deltas
  // "Hel" and "lo" joined.
  EXPECT_EQ(t.sink->texts()[3],
            R"({"requestId":"a1","conversationId":"c1","triggerMessageId":"m1","callAttemptId":"a1","eventSequence":3,)"
            R"("eventKind":"completed","text":"Hello","provider":"kimi","model":"kimi-k2.6",)"
            R"("usage":{"inputTokens":7,"outputTokens":2,"totalTokens":9},"finishReason":"stop"})");
  const auto requests = t.server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-kimi");
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], json({{"include_usage", true}}));
  EXPECT_FALSE(body.contains("response_format"));
  // The stream is over and remembered: the same attempt cannot stream again.
  EXPECT_EQ(t.stream(std::make_shared<RecordingEventSink>()).error().code, "material_attempt_already_owned_or_replayed");
  // A finished stream is still known by its ids, so a late cancellation is told that the stream
  // has ended, not that it does not exist.
  EXPECT_EQ(t.streams.cancel("a1", "a1")->status, gw::CancelAITextStreamStatus::AlreadyTerminal);
}

TEST(StreamingCall, ABodyOpeningWithAByteOrderMarkCompletesWhole) {
  // The three bytes of the UTF-8 byte order mark. If they stayed in front of the first line, its
  // field name would no longer be `data` and the "Hello" delta would be lost.
  const std::string bom = "\xEF\xBB\xBF";
  const std::string hello = sse_chunk("Hello");
  // Whole in one piece, and the mark's bytes in reads of their own.
  FakeReply whole;
  whole.head(200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}});
  whole.chunk(bom + hello);
  FakeReply split;
  split.head(200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}});
  // The third piece joins the mark's last byte to the first three bytes of the event, so the end
  // of the mark and a cut event have to be handled in the same read.
  for (const std::string& piece : {bom.substr(0, 1), bom.substr(1, 1), bom.substr(2, 1) + hello.substr(0, 3),
                                   hello.substr(3)}) {
    // The pause keeps neighbouring pieces from being merged into one read.
    split.chunk(piece).pause(30ms);
  }
  for (FakeReply* reply : {&whole, &split}) {
    reply->chunk(sse_chunk(" peer", "stop")).chunk(sse_event("[DONE]")).last_chunk();
    StreamingUnderTest t;
    t.server.enqueue(*reply);
    ASSERT_TRUE(t.stream(t.sink));
    EXPECT_EQ(t.kinds(), (std::vector<std::string>{"started", "delta", "delta", "completed"}));
    EXPECT_EQ(t.sink->parsed().back()["text"], "Hello peer");
  }
}

TEST(StreamingCall, EachProviderOutcomeEndsTheStreamAsItShould) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::vector<std::string> kinds;
    // A case that leaves these two unset does not have them checked.
    std::optional<bool> retryable = std::nullopt;
    std::optional<int> status = std::nullopt;
  };
  std::vector<Case> cases;
  // A finish reason alone does not complete a stream. Without the done marker it counts as cut
  // off, which is worth a retry.
  cases.push_back({"no done marker", streamed_reply({sse_chunk("a", "stop")}),
                   {"started", "delta", "failed:stream_ended_early"}, true});
  cases.push_back({"unknown finish reason", streamed_reply({sse_chunk("a", "eos"), sse_event("[DONE]")}),
                   {"started", "delta", "failed:invalid_response"}, false});
  // The reverse of the case above: the done marker came, but no chunk gave a finish reason.
  cases.push_back({"no finish reason", streamed_reply({sse_chunk("a"), sse_event("[DONE]")}),
                   {"started", "delta", "failed:invalid_response"}});
  // Running into the length limit still completes the stream; the event is marked as truncated,
  // which the loop checks by the case's name.
  cases.push_back({"length", streamed_reply({sse_chunk("a", "length"), sse_event("[DONE]")}),
                   {"started", "delta", "completed"}});
  // The blanks are relayed as they arrive. Only at the end is the whole text known to be blank, so
  // the failure follows a delta.
  cases.push_back({"blank answer", streamed_reply({sse_chunk("  ", "stop"), sse_event("[DONE]")}),
                   {"started", "delta", "failed:empty_content"}});
  cases.push_back({"malformed chunk", streamed_reply({sse_chunk("a"), sse_event("{\"choices\":null}")}),
                   {"started", "delta", "failed:invalid_response"}});
  cases.push_back({"rate limited", FakeReply::json(429, R"({"error":{"message":"slow down"}})"),
                   {"started", "failed:rate_limited"}, true, 429});
  // Refused on the declared length: the chunk written after the head is valid, yet no delta comes
  // of it.
  cases.push_back({"declared body too large",
                   FakeReply().head(200, {{"Content-Length", "1000001"}}).write(sse_chunk("a")).close(),
                   {"started", "failed:invalid_response"}});
  // All of it arrives in one piece, and the text after the done marker would be a malformed chunk
  // if it were still read.
  cases.push_back({"the last piece holds the delta, the done marker and more",
                   streamed_reply({sse_chunk("a", "stop") + sse_event("[DONE]") + "data: not json\n\n"}),
                   {"started", "delta", "completed"}});
  // The last line has no line end, so the marker is recognised only if the remainder is processed
  // when the body ends.
  cases.push_back({"done in the last unended line", streamed_reply({sse_chunk("a", "stop"), "data: [DONE]"}),
                   {"started", "delta", "completed"}});
  for (auto& c : cases) {
    // A fresh fixture for each case, since they all use attempt `a1` and a second stream under it
    // would be refused as a replay.
    StreamingUnderTest t;
    t.server.enqueue(std::move(c.reply));
    ASSERT_TRUE(t.stream(t.sink)) << c.name;
    EXPECT_EQ(t.kinds(), c.kinds) << c.name;
    const auto last = t.sink->parsed().back();
    if (c.retryable) {
      EXPECT_EQ(last["errorRetryable"], *c.retryable) << c.name;
    }
    if (c.status) {
      EXPECT_EQ(last["providerStatus"], *c.status) << c.name;
    }
    if (std::string(c.name) == "length") {
      EXPECT_EQ(last["truncated"], true);
    }
  }
}

TEST(StreamingCall, AStreamStillGoingWhenTheTotalTimeOutRunsOutFailsWithTimeout) {
  // The second chunk is sent about 300 ms in, well within the 1500 ms, and then the server goes
  // silent without closing. Only the time-out can end this stream.
  StreamingUnderTest t(1500ms);
  t.server.enqueue(FakeReply()
                       .head(200, {{"Transfer-Encoding", "chunked"}})
                       .chunk(sse_chunk("a"))
                       .pause(300ms)
                       .chunk(sse_chunk("b"))
                       .stall());
  ASSERT_TRUE(t.stream(t.sink));
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"started", "delta", "delta", "failed:timeout"}));
  EXPECT_TRUE(t.server.wait_client_closed(0, 5000ms));
}

TEST(StreamingCall, CancellingDuringTheDeltasDropsTheConnectionAtOnce) {
  StreamingUnderTest t;
  t.server.enqueue(FakeReply().head(200, {{"Transfer-Encoding", "chunked"}}).chunk(sse_chunk("a")).stall());
  std::thread runner([&] { EXPECT_TRUE(t.stream(t.sink)); });
  // Waits for `started` and the first delta, so the cancellation meets an open connection on which
  // nothing more will arrive.
  ASSERT_TRUE(t.sink->wait_for(2, 10000ms));
  const auto accepted = t.streams.cancel("a1", "a1");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, gw::CancelAITextStreamStatus::CancelAccepted);
  // The 5 s allowed here are far below the fixture's 20 s total, so a connection closed in time
  // was closed by the cancellation and not by the time-out.
  EXPECT_TRUE(t.server.wait_client_closed(0, 5000ms));
  runner.join();
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"started", "delta", "cancelled:cancelled"}));
  EXPECT_EQ(t.streams.cancel("a1", "a1")->status, gw::CancelAITextStreamStatus::AlreadyTerminal);
}

TEST(StreamingCall, CancellingBeforeStartedSendsOnlyTheCancellationAndContactsNoProvider) {
  StreamingUnderTest t;
  // The cancellation is accepted although no event has been sent: the stream is registered before
  // it reaches the gate, while `started` is sent only after the gate.
  t.stream_held_in_gate(
      [&] { EXPECT_EQ(t.streams.cancel("a1", "a1")->status, gw::CancelAITextStreamStatus::CancelAccepted); });
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"cancelled:cancelled"}));
  EXPECT_TRUE(t.server.requests().empty());
}

TEST(StreamingCall, AStreamCancelledBetweenItsArrivalAndItsTaskEndsCancelledAndContactsNoProvider) {
  StreamingUnderTest t;
  // Admission and run are called separately here to open a gap between them. Admission already
  // registers the stream, so the cancellation finds it, and the run that follows has to notice the
  // cancellation itself.
  auto admitted = gw::admit_ai_text_stream(t.request(), t.sink, t.streams, *t.configuration);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(t.streams.cancel("a1", "a1")->status, gw::CancelAITextStreamStatus::CancelAccepted);
  EXPECT_TRUE(gw::run_admitted_stream(*admitted, t.streams, t.material));
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"cancelled:cancelled"}));
  EXPECT_TRUE(t.server.requests().empty());
  EXPECT_EQ(t.streams.cancel("a1", "a1")->status, gw::CancelAITextStreamStatus::AlreadyTerminal);
}

TEST(StreamingCall, TheTimeOutCountsFromArrivalSoAStreamHeldLongerFailsWithoutAskingTheProvider) {
  // The hold of 400 ms uses up the 300 ms before any exchange begins. `started` is still sent
  // before the failure, so the page sees the usual opening event.
  StreamingUnderTest t(300ms);
  t.stream_held_in_gate([] { std::this_thread::sleep_for(400ms); });  // longer than the whole time-out
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"started", "failed:timeout"}));
  EXPECT_TRUE(t.server.requests().empty());
}

// The gate counts toward the time-out: a gate that ends past it ends the stream with
// the time-out whatever it decided, and the provider is never asked; within it the
// gate's own refusal stands.
TEST(StreamingCall, AGateThatEndsPastTheTimeOutEndsTheStreamWithTheTimeOutWhateverItDecided) {
  struct Case {
    const char* name;
    std::optional<gw::MaterialSelectionFailure> refusal;
    std::chrono::milliseconds held;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"refused within the time-out", gw::MaterialSelectionFailure::NotActive, 0ms,
       {"failed:material_attempt_not_active"}},
      {"refused past it", gw::MaterialSelectionFailure::NotActive, 400ms, {"started", "failed:timeout"}},
      {"admitted past it", std::nullopt, 400ms, {"started", "failed:timeout"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case without a hold gets the long total, so a slow machine cannot push its refusal past
    // the time-out. The others are held for 400 ms against 300 ms.
    StreamingUnderTest t(c.held == 0ms ? 20000ms : 300ms);
    t.refuse_selection = c.refusal;
    t.stream_held_in_gate([&] { std::this_thread::sleep_for(c.held); });
    EXPECT_EQ(t.kinds(), c.kinds);
    EXPECT_TRUE(t.server.requests().empty());
  }
}

// The gate's waits on the database end at the stream's deadline or at its
// cancellation, whichever comes first, over all its statements together: behind a lock
// another connection holds far longer than the stream may wait (ten reads, each of
// which would wait on its own), and in a statement that would run far longer. Either
// way the stream's task ends at once, well before the database's own 5 s wait.
TEST(StreamingCall, TheGateStopsWaitingOnTheDatabaseAtTheDeadlineOrTheCancellation) {
  enum class Held { Lock, LongStatement };
  struct Case {
    const char* name;
    Held held;
    bool cancel;  // else the deadline ends it
  };
  const Case cases[] = {
      {"locked, deadline", Held::Lock, false},
      {"locked, cancelled", Held::Lock, true},
      {"long statement, deadline", Held::LongStatement, false},
      {"long statement, cancelled", Held::LongStatement, true},
  };
  constexpr auto kDeadline = 400ms;
  // Waiting per statement, ten reads would take 4 s; the margins below leave room for
  // a loaded machine and still tell the two apart.
  constexpr int kLockedReads = 10;
  constexpr auto kMargin = 2000ms;
  // A hit number that is not reached in practice: the armed fault never fires and serves only as a
  // counter of hits.
  constexpr auto kPastAnyHit = std::numeric_limits<std::uint64_t>::max();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingUnderTest t(c.cancel ? 20000ms : kDeadline);
    // A second connection, separate from the gate's own. In SQLite's default rollback journal mode
    // an exclusive transaction keeps readers out too, so the gate's SELECT has to wait.
    auto holder = store::sqlite::Connection::open(t.material.database_path, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(holder);
    if (c.held == Held::Lock) {
      ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
    }
    std::latch reading(1);
    std::vector<int> results;
    t.in_gate = [&](store::sqlite::Connection& connection) {
      // From here on, each look of the gate's connection at its limits is counted (and
      // none fails): once one is, the gate is in its wait or its statement.
      fault::arm(store::sqlite::kFaultLimitsLooked, fault::Action::Fail, kPastAnyHit);
      // Signalled after the arming, so the test thread does not look at the hit counter before it
      // has been set up.
      reading.count_down();
      const int reads = c.held == Held::Lock ? kLockedReads : 1;
      // The loop goes on after a failed read on purpose: once the limit has passed, each remaining
      // read has to give up quickly too, instead of starting a wait of its own.
      for (int i = 0; i < reads; ++i) {
        // The schema query has to read the database file and so meets the lock. The recursive
        // query counts up to two billion without reading any table, so no lock holds it up and it
        // ends early only if it is interrupted.
        results.push_back(sqlite3_exec(connection.handle(),
                                       c.held == Held::Lock
                                           ? "SELECT count(*) FROM sqlite_schema"
                                           : "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                             "WHERE i < 2000000000) SELECT count(*) FROM n",
                                       nullptr, nullptr, nullptr));
      }
      // Both kinds of cut-off make this false, and the gate then reports a failed read. The stream
      // must nevertheless end with the time-out or the cancellation that caused it.
      return std::ranges::all_of(results, [](int rc) { return rc == SQLITE_OK; });
    };
    const auto began = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> cancelled_at;
    std::thread runner([&] { EXPECT_TRUE(t.stream(t.sink)); });
    if (c.cancel) {
      // Two waits in turn: first for the gate to be entered, then for a look at the limits, so
      // that the cancellation lands inside the wait or the statement and not ahead of it.
      test::ends_within([&] { return reading.try_wait(); }, "the material check's read");
      test::ends_within([] { return fault::hits(store::sqlite::kFaultLimitsLooked) > 0; },
                        "the gate's wait, or its statement");
      EXPECT_EQ(t.streams.cancel("a1", "a1")->status, gw::CancelAITextStreamStatus::CancelAccepted);
      cancelled_at = std::chrono::steady_clock::now();
    }
    // `results` is filled on the stream's thread without a lock, so it may be read only after the
    // join. The fault point is likewise disarmed only when nothing counts on it any more.
    runner.join();
    const auto ended = std::chrono::steady_clock::now();
    fault::disarm(store::sqlite::kFaultLimitsLooked);
    // A wait for a lock that is given up reports SQLITE_BUSY; a running statement that is stopped
    // reports SQLITE_INTERRUPT.
    const int cut_short = c.held == Held::Lock ? SQLITE_BUSY : SQLITE_INTERRUPT;
    EXPECT_EQ(results, std::vector<int>(c.held == Held::Lock ? kLockedReads : 1, cut_short));
    EXPECT_TRUE(t.server.requests().empty());
    if (c.cancel) {
      EXPECT_EQ(t.kinds(), (std::vector<std::string>{"cancelled:cancelled"}));
      EXPECT_LT(ended - *cancelled_at, kMargin);
    } else {
      EXPECT_EQ(t.kinds(), (std::vector<std::string>{"started", "failed:timeout"}));
      // At most 400 + 2000 = 2400 ms, which is below the 4 s that ten separate waits of 400 ms
      // would take.
      EXPECT_LT(ended - began, kDeadline + kMargin);
    }
  }
}

TEST(StreamingCall, AnExchangeGetsWhatIsLeftOfTheTimeOutSinceArrival) {
  // A made-up point in time. The function is handed both arrival and now, so the test neither
  // sleeps nor depends on the clock.
  const auto arrival = std::chrono::steady_clock::time_point{} + 1h;
  const platform::http::Timeouts total{10000ms, 30000ms};
  struct Case {
    std::chrono::milliseconds since_arrival;
    std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> left;  // connect, total
  };
  // The total shrinks by the time since arrival, and the connect limit is capped by what is left.
  // After 5 s, 25 s remain and connecting keeps its 10 s; after 25 s, 5 s remain and cap
  // connecting too. At exactly 30 s the result is empty rather than a time-out of zero.
  for (const Case& c : {Case{0ms, {{10000ms, 30000ms}}}, Case{5000ms, {{10000ms, 25000ms}}},
                        Case{25000ms, {{5000ms, 5000ms}}}, Case{29999ms, {{1ms, 1ms}}}, Case{30000ms, std::nullopt},
                        Case{45000ms, std::nullopt}}) {
    SCOPED_TRACE(c.since_arrival.count());
    const auto left = gw::remaining_timeouts(total, arrival, arrival + c.since_arrival);
    ASSERT_EQ(left.has_value(), c.left.has_value());
    if (left) {
      EXPECT_EQ(left->connect, c.left->first);
      EXPECT_EQ(left->total, c.left->second);
    }
  }
}

TEST(StreamingCall, ARefusedChannelEndsTheStreamAndTheCallRejects) {
  StreamingUnderTest t;
  t.server.enqueue(streamed_reply({sse_chunk("a"), sse_chunk("b"), sse_chunk("", "stop"), sse_event("[DONE]")}));
  t.sink->refuse_from = 2;  // `started` and one delta get through
  const auto streamed = t.stream(t.sink);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error(), gw::stream_channel_closed_error());
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"started", "delta"}));
  // The third attempt is the refused delta. The count stops there, so no closing event is tried on
  // a channel that has refused one.
  EXPECT_EQ(t.sink->attempts(), 3U);
  // A channel that refuses `started` already: nothing was delivered.
  StreamingUnderTest closed;
  // Here even the first event is refused, so the provider is not contacted at all.
  closed.sink->refuse_from = 0;
  EXPECT_EQ(closed.stream(closed.sink).error(), gw::stream_channel_closed_error());
  EXPECT_TRUE(closed.server.requests().empty());
}

TEST(StreamingCall, RefusalsBeforeAdmissionSendNoEvent) {
  StreamingUnderTest t;
  // The calls in this test share request id `a1`. The first two must leave nothing registered, or
  // the third would be turned away as a replay instead of reaching its failed event.
  auto mismatched = t.request();
  mismatched.call_attempt_id = "a2";
  EXPECT_EQ(gw::stream_ai_text(mismatched, t.sink, t.streams, t.material, *t.configuration).error().message,
            "requestId must equal the canonical durable callAttemptId.");
  auto stale = t.request();
  // The fixture's configuration stands at revision 2, so 1 is out of date.
  stale.expected_configuration_revision = 1;
  EXPECT_FALSE(gw::stream_ai_text(stale, t.sink, t.streams, t.material, *t.configuration));
  EXPECT_TRUE(t.sink->texts().empty());
  // A JSON-object answer outside Parse Draft: one failed event, the reply null.
  auto json_answer = t.request();
  json_answer.response_format = gw::ChatResponseFormat{};
  ASSERT_TRUE(gw::stream_ai_text(json_answer, t.sink, t.streams, t.material, *t.configuration));
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"failed:invalid_request"}));
  EXPECT_EQ(t.sink->parsed()[0]["errorMessage"], "Provider-native json_object response format is restricted to PARSE_DRAFT.");
}

TEST(StreamingCall, TwoStreamsRunAtOnceEachOnItsOwnChannel) {
  StreamingUnderTest t;
  for (int i = 0; i < 2; ++i) {
    // The pause keeps each reply open for 200 ms so that the two streams overlap. The replies are
    // identical, so it does not matter which stream receives which.
    t.server.enqueue(FakeReply()
                         .head(200, {{"Transfer-Encoding", "chunked"}})
                         .chunk(sse_chunk("x"))
                         .pause(200ms)
                         .chunk(sse_chunk("y", "stop"))
                         .chunk(sse_event("[DONE]"))
                         .last_chunk());
  }
  auto first = std::make_shared<RecordingEventSink>();
  auto second = std::make_shared<RecordingEventSink>();
  // The ids have to differ: two streams under one attempt id would make the second a replay.
  std::thread one([&] { EXPECT_TRUE(t.stream(first, "s1")); });
  std::thread two([&] { EXPECT_TRUE(t.stream(second, "s2")); });
  one.join();
  two.join();
  for (auto* sink : {first.get(), second.get()}) {
    EXPECT_EQ(StreamingUnderTest::kinds_of(*sink), (std::vector<std::string>{"started", "delta", "delta", "completed"}));
  }
  EXPECT_EQ(first->parsed()[0]["requestId"], "s1");
  EXPECT_EQ(second->parsed()[0]["requestId"], "s2");
}

TEST(StreamingRequest, ReadsObjectsAndArraysAndNamesWhatIsMissing) {
  const json envelope = normal_qa_envelope();
  // The array form is read by position: the 3 in third place becomes the configuration revision,
  // and no response format results.
  json as_array = json::array({envelope, json::array(), 3, nullptr, "a", "c", "m", "a"});
  auto read = gw::decode_ai_text_stream_request(as_array);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->expected_configuration_revision, 3U);
  EXPECT_FALSE(read->response_format);
  // Lacks `callAttemptId` at first and carries an unknown key. Once the id is added it decodes, so
  // an unknown key is ignored at this level and the receipts may be left out.
  json object = {{"promptEnvelope", envelope}, {"expectedConfigurationRevision", 3}, {"requestId", "a"},
                 {"conversationId", "c"},       {"triggerMessageId", "m"},           {"extra", true}};
  EXPECT_EQ(gw::decode_ai_text_stream_request(object).error(), "missing field `callAttemptId`");
  object["callAttemptId"] = "a";
  EXPECT_TRUE(gw::decode_ai_text_stream_request(object));
  // Leaving the receipts out is accepted, but an explicit null is not.
  object["materialFreshnessReceipts"] = nullptr;
  EXPECT_FALSE(gw::decode_ai_text_stream_request(object));
  // Removed again so that the wrongly typed `requestId` is the only fault left and its message is
  // the one reported.
  object.erase("materialFreshnessReceipts");
  object["requestId"] = 5;
  EXPECT_EQ(gw::decode_ai_text_stream_request(object).error(), "invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace tarvend::test::ai_gateway
