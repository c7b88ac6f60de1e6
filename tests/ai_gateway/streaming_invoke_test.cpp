// Streamed turns through tarvend-invoke as the page drives them: call attempts
// prepared in the database, the answer arriving on the page's channel, refusals,
// cancellation (with programs started meanwhile still running), a window destroyed
// mid-stream and the total time-out.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "ai_gateway/exchange.hpp"
#include "ai_gateway/freshness_receipts.hpp"
#include "ai_gateway/presets.hpp"
#include "ai_gateway/prompt_composer.hpp"
#include "ai_gateway_fixture.hpp"
#include "app/async_runtime.hpp"
#include "common/unicode.hpp"
#include "descriptor_probe.hpp"
#include "envelope_fixture.hpp"
#include "invoke_driver.hpp"
#include "store/db.hpp"
#include "store/sqlite.hpp"

using namespace std::chrono_literals;

namespace tarvend::test::ai_gateway {
namespace {

// tarvend-invoke with the gateway's seams on the fake server, fed line by line; the
// AI error records and each channel's event kinds read from what it answered.
class StreamingInvoke : public InvokeDriver {
 public:
  StreamingInvoke(const std::filesystem::path& home, const std::string& base_url, const EnvChanges& extra = {})
      : InvokeDriver(home, environment(base_url, extra)) {}

  // The AI error record of a rejection.
  json ai_error(int id) {
    const json reply = answer(id);
    EXPECT_TRUE(reply.contains("err")) << reply.dump();
    return json::parse(reply.value("err", std::string("{}")));
  }
  std::vector<std::string> kinds(int n) {
    std::vector<std::string> out;
    std::size_t sequence = 0;
    for (const auto& event : channel(n)) {
      EXPECT_EQ(event["eventSequence"], sequence++);
      std::string kind = event["eventKind"];
      if (event.contains("errorCode")) kind += ":" + event["errorCode"].get<std::string>();
      out.push_back(kind);
    }
    return out;
  }

 private:
  static EnvChanges environment(const std::string& base_url, const EnvChanges& extra) {
    EnvChanges env = memory_seams(base_url);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
};

// A data home with the DeepSeek key set (revision 2), conversation c1 and a note the
// user may authorise.
class StreamingHome {
 public:
  StreamingHome() {
    std::ofstream(note_path()) << "# Pilot\nThe yield rose.\n";
  }
  const std::filesystem::path& path() const { return home_.path(); }
  std::filesystem::path note_path() const { return home_.path() / "pilot.md"; }

  // Starts a run, keys DeepSeek and makes conversation c1 with file ref f-note.
  void prepare(StreamingInvoke& run) const {
    EXPECT_EQ(run.ok("set_ai_provider_api_key", {{"provider", "deepseek"}, {"apiKey", "sk-deep"}})["configurationRevision"], 2);
    if (prepared_) return;
    run.ok("db_create_ai_conversation",
           {{"input", {{"id", "c1"}, {"stableKey", "global-ai-chat/c1"}, {"createdAt", "2025-01-02T03:04:05.000Z"}}}});
    exec("INSERT INTO file_refs(id,owner_type,owner_id,resource_kind,file_role,location_mode,file_type,path,"
         "path_identity_key,title,created_at,updated_at) VALUES ('f-note','project','p1','file','attachment','external',"
         "'markdown','" + note_path().string() + "','" + note_path().string() + "','Pilot','t','t')");
    prepared_ = true;
  }

  void exec(const std::string& sql) const {
    auto conn = store::sqlite::Connection::open((home_.path() / "local.morvik.desktop" / store::kDatabaseFileName).string(),
                                                store::kReadWriteOpenFlags);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->exec(sql)) << sql;
  }

 private:
  TempDir home_;
  mutable bool prepared_ = false;
};

json note_receipt(const StreamingHome& home) {
  auto receipt = gw::inspect_material_freshness_receipt(home.note_path().string(), "f-note");
  EXPECT_TRUE(receipt);
  return json::parse(::tarvend::json::dump(gw::to_json(*receipt)));
}

TEST(StreamingThroughInvoke, AFullTurnStreamsTheAnswerAndTheProviderSeesTheExactBody) {
  FakeChatServer server;
  StreamingHome home;
  server.enqueue(streamed_reply({sse_chunk("The "), sse_chunk("yield rose."), sse_chunk("", "stop"),
                                 R"(data: {"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})"
                                 "\n\n",
                                 sse_event("[DONE]")}));
  StreamingInvoke run(home.path(), server.base_url());
  home.prepare(run);
  run.ok("db_prepare_ai_call_attempt", call_attempt_preparation("r1", {"f-note"}));
  const int streamed = run.request("stream_ai_text", {{"request", stream_request("r1", json::array({note_receipt(home)}))}, {"onEvent", "channel:7"}});
  EXPECT_EQ(run.answer(streamed), json({{"id", streamed}, {"ok", nullptr}}));
  EXPECT_EQ(run.kinds(7), (std::vector<std::string>{"started", "delta", "delta", "completed"}));
  const auto& events = run.channel(7);
  EXPECT_EQ(events[1]["text"], "The ");
  EXPECT_EQ(run.channel_texts(7).at(3),
            R"({"requestId":"r1","conversationId":"c1","triggerMessageId":"ai-message-user-r1","callAttemptId":"r1",)"
            R"("eventSequence":3,"eventKind":"completed","text":"The yield rose.","provider":"deepseek",)"
            R"("model":"deepseek-v4-flash","usage":{"inputTokens":5,"outputTokens":3,"totalTokens":8},"finishReason":"stop"})");
  EXPECT_EQ(run.finish(), 0) << run.result().err;

  // The body: the composed prompt with the note's body, streamed, usage asked for.
  gw::AuthorizedMaterialSegment segment;
  segment.materials.push_back({1, "pilot.md", 24, "# Pilot\nThe yield rose.\n"});
  const auto envelope = decoded(stream_request("r1", json::array({note_receipt(home)}))["promptEnvelope"]);
  const std::string material = gw::write_authorized_material_segment(segment);
  const std::string prompt = gw::compose_prompt(envelope, envelope.conversation_history, material);
  const gw::ProviderPreset* preset = gw::provider_model_preset("deepseek", "deepseek-v4-flash");
  ASSERT_NE(preset, nullptr);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].body,
            ::tarvend::json::dump(gw::build_stream_chat_request(::tarvend::unicode::trim_white_space(prompt), *preset, false)));
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-deep");
}

TEST(StreamingThroughInvoke, RefusalsRejectWithoutEventsAndGateRefusalsAreOneFailedEvent) {
  FakeChatServer server;
  StreamingHome home;
  StreamingInvoke run(home.path(), server.base_url());
  home.prepare(run);
  run.ok("db_prepare_ai_call_attempt", call_attempt_preparation("r2", json::array()));

  // A request that does not decode: the registry's argument error, no event.
  json broken = stream_request("r2");
  broken["promptEnvelope"]["unknownKey"] = 1;
  const json undecodable = run.answer(run.request("stream_ai_text", {{"request", broken}, {"onEvent", "channel:1"}}));
  ASSERT_TRUE(undecodable.contains("err"));
  EXPECT_TRUE(undecodable["err"].get<std::string>().starts_with("invalid args `request` for command `stream_ai_text`: "))
      << undecodable.dump();

  json mismatched = stream_request("r2");
  mismatched["callAttemptId"] = "r3";
  EXPECT_EQ(run.ai_error(run.request("stream_ai_text", {{"request", mismatched}, {"onEvent", "channel:2"}})),
            json({{"code", "invalid_request"}, {"message", "requestId must equal the canonical durable callAttemptId."},
                  {"retryable", false}}));
  json stale = stream_request("r2");
  stale["expectedConfigurationRevision"] = 1;
  EXPECT_EQ(run.ai_error(run.request("stream_ai_text", {{"request", stale}, {"onEvent", "channel:3"}}))["code"],
            "configuration_changed");

  // The gate: a conversation id one character off, and an attempt id with a blank.
  json other_conversation = stream_request("r2");
  other_conversation["conversationId"] = "c2";
  EXPECT_EQ(run.answer(run.request("stream_ai_text", {{"request", other_conversation}, {"onEvent", "channel:4"}}))["ok"], nullptr);
  run.ok("db_prepare_ai_call_attempt", call_attempt_preparation("r4", json::array()));
  json blank_attempt = stream_request("r4");
  blank_attempt["callAttemptId"] = " r4";
  EXPECT_EQ(run.answer(run.request("stream_ai_text", {{"request", blank_attempt}, {"onEvent", "channel:5"}}))["ok"], nullptr);
  // The attempt r2 itself was refused before, so streaming it again is a replay.
  EXPECT_EQ(run.ai_error(run.request("stream_ai_text", {{"request", other_conversation}, {"onEvent", "channel:6"}}))["code"],
            "material_attempt_already_owned_or_replayed");
  EXPECT_EQ(run.finish(), 0) << run.result().err;

  for (int channel : {1, 2, 3, 6}) EXPECT_TRUE(run.channel(channel).empty()) << channel;
  for (int channel : {4, 5}) {
    ASSERT_EQ(run.channel(channel).size(), 1U) << channel;
    const json& event = run.channel(channel)[0];
    EXPECT_EQ(event["eventSequence"], 0);
    EXPECT_EQ(event["eventKind"], "failed");
    EXPECT_EQ(event["errorCode"], "material_not_authorized");
    EXPECT_EQ(event["errorMessage"], "The canonical CallAttempt does not authorize this provider start identity.");
    EXPECT_EQ(event["errorRetryable"], false);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(StreamingThroughInvoke, ASettledAttemptAndAChangedNoteAreRefusedByTheGate) {
  FakeChatServer server;
  StreamingHome home;
  StreamingInvoke run(home.path(), server.base_url());
  home.prepare(run);
  run.ok("db_prepare_ai_call_attempt", call_attempt_preparation("r9", json::array()));
  home.exec("UPDATE ai_call_attempts SET status='failed',settled_at='2025-03-01T10:01:00.000Z',error_code='x',error_message='y',error_retryable=0 WHERE id='r9'");
  EXPECT_EQ(run.answer(run.request("stream_ai_text", {{"request", stream_request("r9")}, {"onEvent", "channel:2"}}))["ok"],
            nullptr);
  EXPECT_EQ(run.kinds(2), (std::vector<std::string>{"failed:material_attempt_not_active"}));

  run.ok("db_prepare_ai_call_attempt", call_attempt_preparation("r5", {"f-note"}));
  const json reviewed = note_receipt(home);
  std::ofstream(home.note_path(), std::ios::app) << "Edited after review.\n";
  const int changed = run.request("stream_ai_text", {{"request", stream_request("r5", json::array({reviewed}))}, {"onEvent", "channel:1"}});
  EXPECT_EQ(run.answer(changed)["ok"], nullptr);
  EXPECT_EQ(run.kinds(1), (std::vector<std::string>{"failed:material_source_changed_since_review"}));
  EXPECT_EQ(run.finish(), 0) << run.result().err;
  EXPECT_TRUE(server.requests().empty());
}

TEST(StreamingThroughInvoke, CancellingDuringTheDeltasClosesTheConnectionAndEndsTheStreamOnce) {
  FakeChatServer server;
  StreamingHome home;
  server.enqueue(FakeReply().head(200, {{"Transfer-Encoding", "chunked"}}).chunk(sse_chunk("Partial")).stall());
  StreamingInvoke run(home.path(), server.base_url());
  home.prepare(run);
  run.ok("db_prepare_ai_call_attempt", call_attempt_preparation("r6", json::array()));
  const int streamed = run.request("stream_ai_text", {{"request", stream_request("r6")}, {"onEvent", "channel:9"}});
  ASSERT_TRUE(run.wait_channel(9, 2));
  EXPECT_EQ(run.ok("cancel_ai_text_stream", {{"requestId", "r6"}, {"callAttemptId", " r6 "}}),
            json({{"requestId", "r6"}, {"callAttemptId", "r6"}, {"status", "CANCEL_ACCEPTED"}}));
  EXPECT_EQ(run.answer(streamed)["ok"], nullptr);
  EXPECT_TRUE(server.wait_client_closed(0, 10000ms));
  EXPECT_EQ(run.ok("cancel_ai_text_stream", {{"requestId", "r6"}, {"callAttemptId", "r6"}})["status"], "ALREADY_TERMINAL");
  EXPECT_EQ(run.ok("cancel_ai_text_stream", {{"requestId", "zz"}, {"callAttemptId", "zz"}})["status"],
            "ACTIVE_REQUEST_NOT_FOUND");
  EXPECT_EQ(run.finish(), 0) << run.result().err;
  EXPECT_EQ(run.kinds(9), (std::vector<std::string>{"started", "delta", "cancelled:cancelled"}));
}

// Each opener command, started while a stream waits on a stalled provider, starts a
// program that sees only its standard streams, and leaves behind a process that runs
// on (as the viewer or file manager an opener launches does): the stream cancelled,
// the provider sees its connection closed at once, not when that process ends.
TEST(StreamingThroughInvoke, ProgramsStartedDuringAStreamNeitherGetNorKeepItsConnection) {
  FakeChatServer server;
  StreamingHome home;
  TempDir files;
  const auto record = files.path() / "descriptors";
  const auto note = files.path() / "note.md";
  std::ofstream(note) << "# Note\n";
  EnvChanges env = descriptor_probe_environment(record, 60);
  env.emplace_back("TARVEND_TEST_OPEN_PROGRAM", descriptor_probe_program().string());
  const std::pair<const char*, json> commands[] = {
      {"open_file", {{"filePath", note.string()}}},
      {"open_folder", {{"folderPath", files.path().string()}}},
      {"reveal_in_folder", {{"filePath", note.string()}}},
  };
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    server.enqueue(FakeReply().head(200, {{"Transfer-Encoding", "chunked"}}).chunk(sse_chunk("Partial")).stall());
  }
  StreamingInvoke run(home.path(), server.base_url(), env);
  home.prepare(run);
  std::vector<pid_t> lingering;
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    const auto& [command, args] = commands[i];
    SCOPED_TRACE(command);
    const std::string id = "opened-" + std::to_string(i);
    const int channel = static_cast<int>(i) + 1;
    run.ok("db_prepare_ai_call_attempt", call_attempt_preparation(id, json::array()));
    const int streamed = run.request("stream_ai_text", {{"request", stream_request(id)}, {"onEvent", "channel:" + std::to_string(channel)}});
    ASSERT_TRUE(run.wait_channel(channel, 2));  // started, delta: the connection is up
    std::filesystem::remove(record);
    EXPECT_TRUE(run.answer(run.request(command, args)).contains("ok"));
    const auto probe = wait_probe_record(record);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->descriptors, "0 1 2");
    ASSERT_TRUE(probe->lingering.has_value());
    lingering.push_back(*probe->lingering);

    run.ok("cancel_ai_text_stream", {{"requestId", id}, {"callAttemptId", id}});
    EXPECT_EQ(run.answer(streamed)["ok"], nullptr);
    EXPECT_TRUE(server.wait_client_closed(i, 5000ms));
    EXPECT_EQ(::kill(lingering.back(), 0), 0) << "the process left behind has ended";
    EXPECT_EQ(run.kinds(channel), (std::vector<std::string>{"started", "delta", "cancelled:cancelled"}));
  }
  for (const pid_t pid : lingering) ::kill(pid, SIGKILL);
  EXPECT_EQ(run.finish(), 0) << run.result().err;
}

TEST(StreamingThroughInvoke, AWindowDestroyedMidStreamGetsNoFurtherEventAndTheCallRejects) {
  FakeChatServer server;
  StreamingHome home;
  server.enqueue(FakeReply()
                     .head(200, {{"Transfer-Encoding", "chunked"}})
                     .chunk(sse_chunk("First"))
                     .pause(1500ms)
                     .chunk(sse_chunk("Second", "stop"))
                     .chunk(sse_event("[DONE]"))
                     .last_chunk());
  StreamingInvoke run(home.path(), server.base_url());
  home.prepare(run);
  run.ok("db_prepare_ai_call_attempt", call_attempt_preparation("r7", json::array()));
  const int streamed =
      run.request("stream_ai_text", {{"request", stream_request("r7")}, {"onEvent", "channel:3"}}, "side");
  ASSERT_TRUE(run.wait_channel(3, 2));
  run.send_line(json{{"id", 900}, {"destroyWindow", "side"}}.dump());
  EXPECT_EQ(run.ai_error(streamed),
            json({{"code", "transport_error"}, {"message", "The AI stream channel closed before terminal delivery."},
                  {"retryable", true}}));
  EXPECT_EQ(run.finish(), 0) << run.result().err;
  EXPECT_EQ(run.kinds(3), (std::vector<std::string>{"started", "delta"}));
}

// A stream for which the system made no thread is refused before it is registered:
// no event, no provider request, and the same call sent again runs as the first would
// have (it is not taken for a replay).
TEST(StreamingThroughInvoke, AStreamThatGotNoThreadIsRefusedUnregisteredAndMayBeSentAgain) {
  FakeChatServer server;
  StreamingHome home;
  server.enqueue(streamed_reply({sse_chunk("Second try."), sse_chunk("", "stop"), sse_event("[DONE]")}));
  StreamingInvoke run(home.path(), server.base_url(), {{"TARVEND_FAULT_POINTS", "app.waiting.thread=fail"}});
  home.prepare(run);
  run.ok("db_prepare_ai_call_attempt", call_attempt_preparation("r10", json::array()));
  const json args = {{"request", stream_request("r10")}, {"onEvent", "channel:5"}};
  EXPECT_EQ(run.ai_error(run.request("stream_ai_text", args)),
            json({{"code", "capacity_exhausted"},
                  {"message", app::waiting_refusal_text(app::WaitingRefusal::NoThread)},
                  {"retryable", true}}));
  EXPECT_EQ(run.answer(run.request("stream_ai_text", args))["ok"], nullptr);
  EXPECT_EQ(run.finish(), 0) << run.result().err;
  EXPECT_EQ(run.kinds(5), (std::vector<std::string>{"started", "delta", "completed"}));
  EXPECT_EQ(server.requests().size(), 1U);
}

TEST(StreamingThroughInvoke, AStreamStillGoingWhenTheTotalTimeOutRunsOutFails) {
  FakeChatServer server;
  StreamingHome home;
  server.enqueue(FakeReply().head(200, {{"Transfer-Encoding", "chunked"}}).chunk(sse_chunk("Slow")).stall());
  StreamingInvoke run(home.path(), server.base_url(), {{"TARVEND_TEST_AI_STREAM_TOTAL_TIMEOUT_MS", "2000"}});
  home.prepare(run);
  run.ok("db_prepare_ai_call_attempt", call_attempt_preparation("r8", json::array()));
  const int streamed = run.request("stream_ai_text", {{"request", stream_request("r8")}, {"onEvent", "channel:4"}});
  EXPECT_EQ(run.answer(streamed)["ok"], nullptr);
  EXPECT_EQ(run.finish(), 0) << run.result().err;
  EXPECT_EQ(run.kinds(4), (std::vector<std::string>{"started", "delta", "failed:timeout"}));
  EXPECT_EQ(run.channel(4).back()["errorRetryable"], true);
}

// Every task command, many times over among quick ones, with no pause between lines:
// each request is answered exactly once and every output line is one JSON object,
// whichever thread wrote it. Streams run (the gate refuses each on its own task: one
// failed event, then null), and one is refused before it starts, sending no event,
// only while the bound's number of waiting requests have not answered.
TEST(TaskAnswersThroughInvoke, EveryTaskRequestAmongQuickOnesIsAnsweredOnceInALineOfItsOwn) {
  FakeChatServer server;
  StreamingHome home;
  std::string input;
  std::set<int> asked;
  std::set<int> streams;
  std::set<int> waiting;  // requests that wait on a thread of their own
  int next_id = 1;
  auto line = [&](json value) {
    value["id"] = next_id;
    asked.insert(next_id++);
    input += value.dump() + "\n";
  };
  line({{"cmd", "set_ai_provider_api_key"}, {"args", {{"provider", "deepseek"}, {"apiKey", "sk-deep"}}}});
  constexpr int kTasks = 600;
  for (int i = 0; i < kTasks; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 5) {
      case 0:  // rejected on its task: a blank prompt
        waiting.insert(next_id);
        line({{"cmd", "run_ai_text"}, {"args", {{"prompt", " "}, {"expectedConfigurationRevision", 2}}}});
        break;
      case 1:  // admitted, then refused by the gate on its task: one failed event, null
        waiting.insert(next_id);
        streams.insert(next_id);
        line({{"cmd", "stream_ai_text"}, {"args", {{"request", stream_request("t" + n)}, {"onEvent", "channel:" + n}}}});
        break;
      case 2:
        waiting.insert(next_id);
        line({{"cmd", "select_markdown_save_path"},
              {"args", {{"defaultFileName", "notes.md"}, {"defaultDirectory", home.path().string()},
                        {"title", "Save"}, {"requestToken", "tok-" + n}}}});
        line({{"dialog", nullptr}});
        break;
      case 3:
        waiting.insert(next_id);
        line({{"cmd", "save_text_file"}, {"args", {{"defaultFileName", "export.txt"}, {"contents", "x"}}}});
        line({{"dialog", nullptr}});
        break;
      case 4:
        line({{"cmd", "provisioning_runtime_retry_audit_one"}, {"args", {{"operationId", "missing-" + n}}}});
        break;
    }
    // Answered on the thread that reads the lines, before the next line is read.
    line({{"cmd", "app_health"}, {"args", json::object()}});
  }
  const ProgramRun run = run_invoke(home.path(), input, memory_seams(server.base_url()));
  ASSERT_EQ(run.status, 0) << run.err;

  std::map<int, int> answers;
  std::map<int, std::size_t> position;  // of each answer among the output lines
  std::size_t channel_messages = 0;
  std::set<int> streams_not_started;
  std::istringstream lines(run.out);
  std::string text;
  for (std::size_t at = 0; std::getline(lines, text); ++at) {
    const json value = json::parse(text, nullptr, false);
    ASSERT_TRUE(value.is_object()) << "not one JSON object: " << text;
    if (value.contains("channel")) ++channel_messages;
    if (!value.contains("id")) continue;
    const int id = value["id"].get<int>();
    ++answers[id];
    position[id] = at;
    if (value.contains("err") && streams.contains(id)) {
      EXPECT_EQ(json::parse(value["err"].get<std::string>())["code"], "capacity_exhausted") << text;
      streams_not_started.insert(id);
    }
  }
  for (const int id : asked) EXPECT_EQ(answers[id], 1) << "request " << id;
  EXPECT_EQ(answers.size(), asked.size());
  EXPECT_EQ(channel_messages + streams_not_started.size(), streams.size());  // one failed event per stream started
  EXPECT_GT(channel_messages, 0U) << "no stream ran";
  // When a stream was refused, the bound's number of waiting requests had their places:
  // each was sent before it and answered after the quick request sent right before
  // it, which was answered before the stream's line was read.
  for (const int refused : streams_not_started) {
    const std::size_t before = position.at(refused - 1);
    std::size_t unanswered = 0;
    for (const int id : waiting) {
      if (id < refused && !streams_not_started.contains(id) && position.at(id) > before) ++unanswered;
    }
    EXPECT_GE(unanswered, app::kMaxWaitingTasks) << "stream " << refused << " refused below the bound";
  }
  EXPECT_TRUE(server.requests().empty());
}

// A client that keeps the bound's number of calls outstanding, plain and streamed, and
// sends the next one as soon as an answer comes, for a few thousand calls: none is
// refused, since a call gives back its place before its answer is written.
TEST(TaskAnswersThroughInvoke, CallsKeptAtTheBoundAndRefilledOnEachAnswerAreNeverRefused) {
  constexpr int kCalls = 3000;
  FakeChatServer server;
  StreamingHome home;
  server.route("refill question", FakeReply::json(200, chat_answer_body("Refilled.")));
  StreamingInvoke run(home.path(), server.base_url());
  home.prepare(run);
  std::map<int, bool> outstanding;  // request id, and whether it streams
  int sent = 0;
  auto send = [&] {
    const std::string n = std::to_string(sent);
    const bool streamed = sent % 2 == 1;
    // A stream with no prepared attempt runs and is refused by the gate on its task.
    const int id = streamed ? run.request("stream_ai_text", {{"request", stream_request("refill-" + n)},
                                                             {"onEvent", "channel:" + n}})
                            : run.request("run_ai_text", {{"prompt", "refill question"},
                                                          {"expectedConfigurationRevision", 2}});
    outstanding[id] = streamed;
    ++sent;
  };
  while (outstanding.size() < app::kMaxWaitingTasks) send();
  int refused = 0;
  for (int answered = 0; answered < kCalls; ++answered) {
    const auto id = run.next_answer();
    ASSERT_TRUE(id) << "the program ended after " << answered << " answers";
    const auto call = outstanding.find(*id);
    ASSERT_NE(call, outstanding.end()) << "request " << *id;
    const json reply = run.answer(*id);
    if (reply.contains("err")) {
      ++refused;
      ADD_FAILURE() << "request " << *id << " with " << outstanding.size() << " outstanding: " << reply.dump();
    } else if (call->second) {
      EXPECT_TRUE(reply["ok"].is_null()) << reply.dump();
    } else {
      EXPECT_EQ(reply["ok"]["text"], "Refilled.") << reply.dump();
    }
    outstanding.erase(call);
    if (sent < kCalls) send();
    if (refused > 10) break;  // the fault is plain by now
  }
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(run.finish(), 0) << run.result().err;
}

// Twelve streams that the provider never answers: none of them waits for another to
// reach the provider, a cancellation right after the last one's request is honoured,
// each times out counted from its own sending, and a dialog and a quick plain call
// are answered while they all still wait.
TEST(StalledStreamsThroughInvoke, HoldNothingThatCancellationsDialogsOrOtherCallsNeed) {
  constexpr int kStreams = 12;
  constexpr auto kTimeout = 10000ms;
  FakeChatServer server;
  StreamingHome home;
  server.route("quick question", FakeReply::json(200, chat_answer_body("Quick answer.")));
  for (int i = 0; i < kStreams; ++i) {
    server.enqueue(FakeReply().head(200, {{"Transfer-Encoding", "chunked"}}).stall());
  }
  StreamingInvoke run(home.path(), server.base_url(),
                      {{"TARVEND_TEST_AI_STREAM_TOTAL_TIMEOUT_MS", std::to_string(kTimeout.count())}});
  home.prepare(run);
  for (int i = 1; i <= kStreams; ++i) run.ok("db_prepare_ai_call_attempt", call_attempt_preparation("s" + std::to_string(i), json::array()));

  std::map<int, std::chrono::steady_clock::time_point> sent;
  for (int i = 1; i <= kStreams; ++i) {
    sent[i] = std::chrono::steady_clock::now();
    run.request("stream_ai_text", {{"request", stream_request("s" + std::to_string(i))}, {"onEvent", "channel:" + std::to_string(i)}});
  }
  const int cancel = run.request("cancel_ai_text_stream", {{"requestId", "s12"}, {"callAttemptId", "s12"}});
  const int dialog = run.request("select_markdown_save_path", {{"defaultFileName", "notes.md"},
                                                            {"defaultDirectory", home.path().string()},
                                                            {"title", "Save"},
                                                            {"requestToken", "tok-stalled"}});
  run.send_line(json{{"id", 900}, {"dialog", nullptr}}.dump());
  const int quick = run.request("run_ai_text", {{"prompt", "quick question"}, {"expectedConfigurationRevision", 2}});

  EXPECT_EQ(run.answer(cancel)["ok"]["status"], "CANCEL_ACCEPTED");
  EXPECT_EQ(run.answer(dialog)["ok"]["status"], "CANCELLED");
  EXPECT_EQ(run.answer(quick)["ok"]["text"], "Quick answer.");
  // All of that came while every other stream still waited on the provider.
  for (int i = 1; i < kStreams; ++i) {
    for (const auto& event : run.channel(i)) EXPECT_EQ(event["eventKind"], "started") << "stream " << i;
  }
  for (int i = 1; i < kStreams; ++i) {
    ASSERT_TRUE(run.wait_channel(i, 2)) << "stream " << i;
    // Generous against a loaded machine, yet short of the second time-out a stream
    // waiting for another's thread would need.
    EXPECT_LT(std::chrono::steady_clock::now() - sent[i], 2 * kTimeout) << "stream " << i;
  }
  EXPECT_EQ(run.finish(), 0) << run.result().err;
  for (int i = 1; i < kStreams; ++i) {
    EXPECT_EQ(run.kinds(i), (std::vector<std::string>{"started", "failed:timeout"})) << "stream " << i;
  }
  const auto last = run.kinds(kStreams);
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back(), "cancelled:cancelled");
  EXPECT_LE(last.size(), 2U);  // at most `started` before it
}

}  // namespace
}  // namespace tarvend::test::ai_gateway
