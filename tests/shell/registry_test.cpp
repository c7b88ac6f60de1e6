#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "shell/commands.hpp"
#include "app/async_runtime.hpp"
#include "app/registry.hpp"
#include "common/fault_point.hpp"
#include "common/json.hpp"
#include "store/db.hpp"
#include "store/sqlite.hpp"
#include "test_support.hpp"

using namespace tarvend;
using app::Invocation;
using app::Reply;
using app::RunMode;

namespace {

struct Recorder {
  std::string value = "recorded";
};

Reply test_text_args(Invocation& inv) {
  TARVEND_ARG(table, inv.text("tableName"));
  TARVEND_ARG(id, inv.text("id"));
  TARVEND_ARG(mode, inv.optional_text("locationMode"));
  return app::ok({{"table", table}, {"id", id}, {"mode", mode ? *mode : "absent"}});
}

Reply test_numbers(Invocation& inv) {
  TARVEND_ARG(revision, inv.u64("expectedRevision"));
  TARVEND_ARG(flag, inv.boolean("flag"));
  return app::ok({{"revision", revision}, {"flag", flag}});
}

Reply test_state(Invocation& inv) {
  TARVEND_ARG(recorder, inv.state<Recorder>("recorder"));
  return app::ok(recorder->value);
}

Reply test_channel(Invocation& inv) {
  TARVEND_ARG(channel, inv.channel("onEvent"));
  for (int i = 0; i < 3; ++i) channel.send({{"index", i}});
  return app::ok_null();
}

Reply test_record_reject(Invocation&) { return app::reject_record({{"code", "SOME_CODE"}, {"retryable", false}}); }

Reply test_ai_reject(Invocation&) {
  return app::reject_ai_record({{"code", "x"}, {"message", "m"}, {"retryable", false}, {"status", nullptr}});
}

Reply test_task_window(Invocation& inv) { return app::ok(inv.window()); }

Reply test_throws(Invocation&) { throw std::runtime_error("boom"); }

Reply test_lacks_memory(Invocation&) { throw std::bad_alloc(); }

// Commits a write, then finds no memory for its answer, as a long value built after
// a commit does.
Reply test_lacks_memory_after_commit(Invocation&) {
  auto db = store::sqlite::Connection::open(":memory:", store::kReadWriteOpenFlags);
  if (!db) return app::reject_text(db.error().message);
  auto tx = store::sqlite::Transaction::begin_immediate(*db);
  if (!tx || !db->exec("CREATE TABLE t(x); INSERT INTO t VALUES(1);") || !tx->commit()) {
    return app::reject_text("the write was not made");
  }
  throw std::bad_alloc();
}

Reply test_strict_input(Invocation& inv) {
  TARVEND_ARG(input, inv.optional_value("input"));
  return app::ok(input ? app::Value(input->dump()) : app::Value("absent"));
}

// A record read by a reader of its own, as every subsystem's are.
Reply test_nested_record(Invocation& inv) {
  TARVEND_ARG(n, inv.record<std::uint64_t>("input", [](const nlohmann::json& v) -> Result<std::uint64_t> {
    if (!v.is_object()) return fail(tarvend::json::invalid_type(v, "an object"));
    const auto& list = v.at("list");
    if (!list.is_array()) return fail(tarvend::json::invalid_type(list, "a sequence"));
    return tarvend::json::read_u64(list.at(1).at("n"));
  }));
  return app::ok(n);
}

// A request that waits on the user: a save dialog left open until the test answers it.
Reply test_dialog(Invocation& inv) {
  const auto chosen = inv.app().shell().dialog_save({});
  return app::ok(chosen ? "chosen" : "cancelled");
}

Reply test_dialog_not_started(Invocation&, std::string_view why) {
  return app::reject_record({{"code", "NOT_STARTED"}, {"why", why}});
}

// A waiting request that registers itself as it arrives; counts its arrivals.
std::atomic<int> arrivals{0};
app::Arrival test_arrival(Invocation&) {
  ++arrivals;
  return [] { return app::ok("ran"); };
}

const std::vector<app::CommandEntry> kCommands = {
    {"app_health", RunMode::AtOnce, &shell::app_health},
    {"test_text_args", RunMode::AtOnce, &test_text_args},
    {"test_numbers", RunMode::AtOnce, &test_numbers},
    {"test_state", RunMode::AtOnce, &test_state},
    {"test_channel", RunMode::AtOnce, &test_channel},
    {"test_record_reject", RunMode::AtOnce, &test_record_reject},
    {"test_ai_reject", RunMode::AtOnce, &test_ai_reject},
    {"test_task_window", RunMode::Task, &test_task_window},
    {"test_blocking_window", RunMode::TaskBlocking, &test_task_window},
    {"test_throws", RunMode::AtOnce, &test_throws},
    {"test_lacks_memory", RunMode::AtOnce, &test_lacks_memory},
    {"test_lacks_memory_after_commit", RunMode::AtOnce, &test_lacks_memory_after_commit},
    {"test_strict_input", RunMode::AtOnce, &test_strict_input},
    {"test_strict_input_task", RunMode::Task, &test_strict_input},
    {"test_nested_record", RunMode::AtOnce, &test_nested_record},
    {"test_nested_record_task", RunMode::Task, &test_nested_record},
    {"test_dialog", RunMode::Waiting, &test_dialog, &test_dialog_not_started},
    {"test_dialog_plain", RunMode::Waiting, &test_dialog},
    {"test_arrival", RunMode::Waiting, &test_arrival, &test_dialog_not_started},
};

}  // namespace

TEST(Registry, AppHealthAnswersWithAnyArguments) {
  test::TestApp t;
  for (const auto& args : {nlohmann::json::object(), nlohmann::json{{"x", 1}}, nlohmann::json(nullptr)}) {
    auto reply = t.invoke(kCommands, "app_health", args);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, "Tarvend is running");
  }
}

TEST(Registry, NamesMatchExactly) {
  test::TestApp t;
  for (const char* name : {"APP_HEALTH", "app_health ", "app_healt", "", "app_health\n"}) {
    auto reply = t.invoke(kCommands, name, nlohmann::json::object());
    ASSERT_FALSE(reply) << name;
    EXPECT_EQ(reply.error(), "Command " + std::string(name) + " not found");
  }
}

TEST(Registry, ArgumentRejectionTexts) {
  test::TestApp t;
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* expected;
  };
  const Case cases[] = {
      {"test_text_args", nlohmann::json::object(),
       "invalid args `tableName` for command `test_text_args`: command test_text_args missing required key tableName"},
      {"test_text_args", {{"tableName", "t"}},
       "invalid args `id` for command `test_text_args`: command test_text_args missing required key id"},
      {"test_text_args", {{"tableName", 5}, {"id", "x"}},
       "invalid args `tableName` for command `test_text_args`: invalid type: integer `5`, expected a string"},
      {"test_text_args", {{"tableName", "t"}, {"id", "x"}, {"locationMode", 1.5}},
       "invalid args `locationMode` for command `test_text_args`: invalid type: floating point `1.5`, expected a "
       "string"},
      {"test_numbers", {{"expectedRevision", -1}, {"flag", true}},
       "invalid args `expectedRevision` for command `test_numbers`: invalid value: integer `-1`, expected u64"},
      {"test_numbers", {{"expectedRevision", "1"}, {"flag", true}},
       "invalid args `expectedRevision` for command `test_numbers`: invalid type: string \"1\", expected u64"},
      {"test_numbers", {{"expectedRevision", 1}, {"flag", nullptr}},
       "invalid args `flag` for command `test_numbers`: invalid type: null, expected a boolean"},
      {"test_state", nlohmann::json::object(), "state not managed for field `recorder` on command `test_state`"},
      {"test_channel", {{"onEvent", "chan:1"}},
       "invalid channel value `\"chan:1\"` for argument `onEvent` of command `test_channel`: expected a text of the "
       "form channel:ID"},
      {"test_channel", {{"onEvent", 7}},
       "invalid channel value `7` for argument `onEvent` of command `test_channel`: expected a text of the form "
       "channel:ID"},
  };
  for (const auto& c : cases) {
    auto reply = t.invoke(kCommands, c.command, c.args);
    ASSERT_FALSE(reply) << c.expected;
    EXPECT_EQ(reply.error(), c.expected);
  }
}

TEST(Registry, OptionalNullAndExtraKeysAreIgnored) {
  test::TestApp t;
  auto reply = t.invoke(kCommands, "test_text_args",
                        {{"tableName", "t"}, {"id", "x"}, {"locationMode", nullptr}, {"unknown", [] { return 1; }()}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(), R"({"table":"t","id":"x","mode":"absent"})");
}

TEST(Registry, InjectedStateIsFoundByType) {
  test::TestApp t;
  ASSERT_TRUE(t.app().state().manage(std::make_shared<Recorder>()));
  auto reply = t.invoke(kCommands, "test_state", nlohmann::json::object());
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "recorded");
}

TEST(Registry, ChannelMessagesArriveInOrder) {
  test::TestApp t;
  // A channel delivers only to a window that exists.
  ASSERT_TRUE(t.shell().create_window({"main", "index.html", "Tarvend", 0, 0, 0, 0}));
  auto reply = t.invoke(kCommands, "test_channel", {{"onEvent", "channel:42"}});
  ASSERT_TRUE(reply);
  const auto lines = t.output_lines();
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i]["channel"], "channel:42");
    EXPECT_EQ(lines[i]["message"]["index"], i);
  }
}

TEST(Registry, RecordFamiliesRejectWithJsonValues) {
  test::TestApp t;
  auto record = t.invoke(kCommands, "test_record_reject", nlohmann::json::object());
  ASSERT_FALSE(record);
  EXPECT_TRUE(record.error().is_object());
  EXPECT_EQ(record.error().dump(), R"({"code":"SOME_CODE","retryable":false})");
  auto ai = t.invoke(kCommands, "test_ai_reject", nlohmann::json::object());
  ASSERT_FALSE(ai);
  ASSERT_TRUE(ai.error().is_string());
  EXPECT_EQ(ai.error().get_ref<const std::string&>(), R"({"code":"x","message":"m","retryable":false,"status":null})");
}

TEST(Registry, TasksAnswerFromTheRuntimeWithTheCallingWindow) {
  test::TestApp t;
  auto task = t.invoke(kCommands, "test_task_window", nlohmann::json::object(), "second");
  ASSERT_TRUE(task);
  EXPECT_EQ(*task, "second");
  auto blocking = t.invoke(kCommands, "test_blocking_window", nlohmann::json::object(), "main");
  ASSERT_TRUE(blocking);
  EXPECT_EQ(*blocking, "main");
}

TEST(Registry, AHandlerFaultIsARejectionNotACrash) {
  test::TestApp t;
  auto reply = t.invoke(kCommands, "test_throws", nlohmann::json::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "INTERNAL_ERROR: command test_throws failed: boom");
  auto lacking = t.invoke(kCommands, "test_lacks_memory", nlohmann::json::object());
  ASSERT_FALSE(lacking);
  EXPECT_EQ(lacking.error(), "INTERNAL_ERROR: command test_lacks_memory failed: out of memory");
  // A write that took effect is not answered as failed work.
  auto committed = t.invoke(kCommands, "test_lacks_memory_after_commit", nlohmann::json::object());
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(),
            "command test_lacks_memory_after_commit succeeded, but its answer cannot be shown: out of memory");
}

std::string answer_lines(app::AppHandle& app, const std::string& requests) {
  return test::answer_lines(app, kCommands, requests);
}

// An answer whose line finds no memory is answered by one whole short line, whichever
// way its command runs: a success as done, naming the command, for its work stands; a
// refusal as "out of memory". The program goes on and serves the next request.
TEST(Registry, AnAnswerWhoseLineFindsNoMemoryIsOneShortLine) {
  test::TestApp t;
  const auto done = [](const std::string& command) {
    return "command " + command + " succeeded, but its answer cannot be shown: out of memory";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"app_health", done("app_health")},
      {"test_task_window", done("test_task_window")},
      {"test_blocking_window", done("test_blocking_window")},
      {"test_arrival", done("test_arrival")},
      {"test_record_reject", "out of memory"},
      {"test_text_args", "out of memory"},
  };
  for (const auto& [command, text] : cases) {
    SCOPED_TRACE(command);
    fault::arm(platform::kFaultAnswerLine, fault::Action::Fail);
    const std::string out = answer_lines(t.app(), R"({"id":1,"cmd":")" + command + R"(","args":{}})" "\n");
    fault::disarm_all();
    EXPECT_EQ(out, R"({"id":1,"err":)" + nlohmann::json(text).dump() + "}\n");
  }
  fault::arm(platform::kFaultAnswerLine, fault::Action::Fail);
  const std::string out = answer_lines(t.app(), R"({"id":1,"cmd":"app_health"})" "\n"
                                                 R"({"id":2,"cmd":"app_health"})" "\n");
  fault::disarm_all();
  EXPECT_EQ(out, R"({"id":1,"err":")" + done("app_health") + "\"}\n" R"({"id":2,"ok":"Tarvend is running"})" "\n");
}

TEST(Registry, ProgramTableHoldsEachNameOnce) {
  std::set<std::string_view> seen;
  for (const auto& entry : shell::command_table()) {
    EXPECT_TRUE(seen.insert(entry.name).second) << entry.name;
    EXPECT_NE(entry.handler, nullptr) << entry.name;
  }
  EXPECT_TRUE(seen.contains("app_health"));
}

// As many waiting requests as the bound allows hold their threads; the next one is
// refused at once in its command's own form, and the blocking pool, which a refused
// request never falls back on, answers meanwhile. A place freed is taken again.
TEST(Registry, WaitingRequestsBeyondTheBoundAreRefusedAtOnceInTheirCommandsForm) {
  test::TestApp t;
  const std::size_t bound = t.app().runtime().max_waiting();
  ASSERT_EQ(bound, app::kMaxWaitingTasks);
  std::vector<std::future<Reply>> open;
  for (std::size_t i = 0; i < bound; ++i) open.push_back(t.start(kCommands, "test_dialog", nlohmann::json::object()));
  ASSERT_TRUE(t.shell().wait_for_open_dialogs(bound, std::chrono::seconds(30)));

  const std::string full = app::waiting_refusal_text(app::WaitingRefusal::Full);
  EXPECT_NE(full.find(std::to_string(bound)), std::string::npos) << full;
  auto refused = t.invoke(kCommands, "test_dialog", nlohmann::json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), nlohmann::json({{"code", "NOT_STARTED"}, {"why", full}}));
  // Without a form of its own the refusal is its text.
  EXPECT_EQ(t.invoke(kCommands, "test_dialog_plain", nlohmann::json::object()), app::reject_text(full));
  // A request that registers itself on arrival is refused before it arrives.
  const int arrived = arrivals;
  EXPECT_FALSE(t.invoke(kCommands, "test_arrival", nlohmann::json::object()));
  EXPECT_EQ(arrivals, arrived);
  EXPECT_EQ(t.invoke(kCommands, "test_blocking_window", nlohmann::json::object()), app::ok("main"));

  t.shell().queue_dialog_answer("/tmp/chosen.md");
  auto first_answered = [&] {
    for (int tries = 0; tries < 3000; ++tries) {
      for (auto it = open.begin(); it != open.end(); ++it) {
        if (it->wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return it;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return open.end();
  };
  const auto chosen = first_answered();
  ASSERT_NE(chosen, open.end());
  EXPECT_EQ(chosen->get(), app::ok("chosen"));
  open.erase(chosen);
  // Its place went back before its answer was written: a request sent as soon as an
  // answer came is started, whether it runs whole on its thread or arrives first.
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(t.invoke(kCommands, "test_arrival", nlohmann::json::object()), app::ok("ran")) << i;
  }
  auto next = t.start(kCommands, "test_dialog", nlohmann::json::object());
  EXPECT_NE(next.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  open.push_back(std::move(next));
  ASSERT_EQ(open.size(), bound);
  ASSERT_TRUE(t.shell().wait_for_open_dialogs(bound, std::chrono::seconds(30)));

  t.shell().close_dialogs();
  for (auto& reply : open) EXPECT_EQ(test::answer_of(reply, "test_dialog"), app::ok("cancelled"));
}

// A task holds its place until it gives it back, which a task does before writing its
// answer; its thread, still ending, no longer counts against the places. Such threads
// are bounded apart: beyond the margin, the next task waits for one of them to end.
TEST(AsyncRuntime, PlacesGoBackBeforeThreadsEndAndEndingThreadsAreBoundedApart) {
  constexpr std::size_t kPlaces = 2;
  app::AsyncRuntime runtime(1, 1, kPlaces);
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  bool let_go = false;
  auto let_all_go = [&] {
    if (!let_go) release.set_value();
    let_go = true;
  };
  // Ends the tasks before the runtime waits for them, however the test ends.
  const std::shared_ptr<void> at_end(nullptr, [&](void*) { let_all_go(); });
  std::vector<app::AsyncRuntime::WaitingThread::Place> places;
  // A task that stays until released; its place stays taken until the test gives it back.
  auto start = [&] {
    auto thread = runtime.start_waiting();
    if (!thread) return false;
    places.push_back(thread->place());
    thread->run([released] { released.wait(); });
    return true;
  };
  for (std::size_t i = 0; i < kPlaces; ++i) ASSERT_TRUE(start());
  const auto full = runtime.start_waiting();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), app::WaitingRefusal::Full);

  // A place given back is free at once, though its thread goes on.
  places.front().give_back();
  ASSERT_TRUE(start());
  // Threads that gave back their places take none, up to the margin.
  for (const auto& place : places) place.give_back();
  while (places.size() < kPlaces + app::kAnsweringThreadsMargin) {
    ASSERT_TRUE(start()) << places.size();
    places.back().give_back();
  }
  // Every place is free but the threads are at their bound: the next task waits for
  // one of them to end, and is started once one has.
  auto next = std::async(std::launch::async, [&] { return runtime.start_waiting().has_value(); });
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  let_all_go();
  EXPECT_TRUE(test::ends_within(next, "the start of a task once a thread ended"));
}

// When the system makes no thread for a waiting request, the request is refused the
// same way and nothing of it ran; the next one gets its thread.
TEST(Registry, AWaitingRequestWithoutAThreadIsRefusedBeforeItArrives) {
  test::TestApp t;
  const int arrived = arrivals;
  fault::arm("app.waiting.thread", fault::Action::Fail);
  auto refused = t.invoke(kCommands, "test_arrival", nlohmann::json::object());
  fault::disarm_all();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()["why"], app::waiting_refusal_text(app::WaitingRefusal::NoThread));
  EXPECT_EQ(arrivals, arrived);
  EXPECT_EQ(t.invoke(kCommands, "test_arrival", nlohmann::json::object()), app::ok("ran"));
  EXPECT_EQ(arrivals, arrived + 1);
}

// The program's waiting commands, each refused as its own reply says a request failed:
// the AI calls with a retryable AI error record, the Markdown dialog with BUSY and its
// token, the export with a text, an open as an opener that did not start.
TEST(Registry, TheProgramsWaitingCommandsRefuseInTheirOwnForms) {
  for (const auto& entry : shell::command_table()) {
    if (entry.mode == RunMode::Waiting) {
      EXPECT_NE(entry.refused, nullptr) << entry.name;
    }
  }
  test::TestApp t;
  const std::string why = app::waiting_refusal_text(app::WaitingRefusal::NoThread);
  const auto file = t.data_home() / "note.md";
  std::ofstream(file) << "x";
  const std::string ai_record =
      R"({"code":"capacity_exhausted","message":)" + nlohmann::json(why).dump() + R"(,"retryable":true})";
  struct Case {
    const char* command;
    nlohmann::json args;
    Reply expected;
  };
  const Case cases[] = {
      {"run_ai_text", {{"prompt", "p"}, {"expectedConfigurationRevision", 1}}, app::reject_text(ai_record)},
      {"stream_ai_text", {{"request", nlohmann::json::object()}, {"onEvent", "channel:1"}}, app::reject_text(ai_record)},
      {"select_markdown_save_path",
       {{"defaultFileName", "a.md"}, {"defaultDirectory", "/tmp"}, {"title", "Save"}, {"requestToken", " tok "}},
       app::ok({{"status", "BUSY"}, {"requestToken", " tok "}})},
      // Its arguments are read first, as the dialog's own are.
      {"select_markdown_save_path", {{"defaultFileName", "a.md"}, {"defaultDirectory", "/tmp"}, {"title", "Save"}},
       app::reject_text("invalid args `requestToken` for command `select_markdown_save_path`: command "
                        "select_markdown_save_path missing required key requestToken")},
      {"save_text_file", {{"defaultFileName", "a.json"}, {"contents", "{}"}}, app::reject_text(why)},
      {"open_file", {{"filePath", file.string()}},
       app::reject_text("native_open_spawn_failed: failed to open file: " + why)},
      // Its path is checked first, as the command's own is.
      {"open_file", {{"filePath", (t.data_home() / "gone.md").string()}}, app::reject_text("native_file_not_found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    fault::arm("app.waiting.thread", fault::Action::Fail);
    const Reply reply = t.invoke(shell::command_table(), c.command, c.args);
    fault::disarm_all();
    ASSERT_EQ(reply.has_value(), c.expected.has_value());
    if (reply) {
      EXPECT_EQ(reply->dump(), c.expected->dump());
    } else {
      EXPECT_EQ(reply.error(), c.expected.error());
    }
  }
  EXPECT_TRUE(t.shell().save_dialogs_shown().empty());
}

TEST(ChannelReference, Parsing) {
  EXPECT_EQ(app::parse_channel_reference("channel:0"), 0u);
  EXPECT_EQ(app::parse_channel_reference("channel:18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"channel:", "channel:-1", "channel:1a", "Channel:1", "channel:1 ", "channel:123456789012345678901"}) {
    EXPECT_FALSE(app::parse_channel_reference(bad).has_value()) << bad;
  }
}

TEST(Registry, AMemberNameGivenTwiceAnywhereInTheArgumentsIsRefusedBeforeTheCommandRuns) {
  test::TestApp t;
  struct Case {
    const char* args;
    std::string answer;  // the reply, or the rejection after "invalid args `` for command `NAME`: "
    bool ok;
    std::string argument = "input";  // the argument the rejection names
  };
  const Case cases[] = {
      {R"({"input":{"a":1,"b":{"c":[{"d":1}]}}})", R"({"a":1,"b":{"c":[{"d":1}]}})", true},
      {R"({"other":1})", "absent", true},
      {R"({"input":{"a":1},"a":1})", R"({"a":1})", true},
      {R"({"input":{"a":1,"a":2}})", "duplicate field `a`", false},
      {R"({"input":{"list":[{"x":{"deep":1,"deep":2}}]}})", "duplicate field `deep`", false},
      {R"({"input":{"a":1},"input":{"a":2}})", "duplicate field `input`", false},
      // An argument the command does not read counts as well: the request means two things.
      {R"({"other":{"a":1,"a":2},"input":{"a":1}})", "duplicate field `a`", false, "other"},
      {R"({"reviewId":"a","input":{},"reviewId":"b"})", "duplicate field `reviewId`", false, "reviewId"},
  };
  for (const char* command : {"test_strict_input", "test_strict_input_task"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(command) + " " + c.args);
      auto reply = t.invoke_text(kCommands, command, c.args);
      ASSERT_EQ(reply.has_value(), c.ok);
      if (c.ok) {
        EXPECT_EQ(*reply, c.answer);
      } else {
        EXPECT_EQ(reply.error(),
                  "invalid args `" + c.argument + "` for command `" + std::string(command) + "`: " + c.answer);
      }
    }
  }
  // Arguments that were parsed already have no repeats left to find.
  auto parsed = t.invoke(kCommands, "test_strict_input", nlohmann::json{{"input", {{"a", 1}}}});
  ASSERT_TRUE(parsed);
}

TEST(Registry, AReadersTypeErrorNamesTheWholeKeyPathBelowTheArgument) {
  test::TestApp t;
  struct Case {
    nlohmann::json input;
    std::string message;  // after "invalid args `input` for command `NAME`: "
  };
  const Case cases[] = {
      {{{"list", {nlohmann::json::object(), {{"n", "5"}}}}}, "list[1].n: invalid type: string \"5\", expected u64"},
      {{{"list", {nlohmann::json::object(), {{"n", -2}}}}}, "list[1].n: invalid value: integer `-2`, expected u64"},
      {{{"list", {{"deep", {{"x", 1}}}}}}, "list: invalid type: map, expected a sequence"},
      // The argument's own value is named by the argument already.
      {"text", "invalid type: string \"text\", expected an object"},
      // A quoted value is an excerpt, however long the value.
      {{{"list", {1, {{"n", std::string(100000, 'v')}}}}},
       "list[1].n: invalid type: string \"" + std::string(64, 'v') + "… (100000 bytes)\", expected u64"},
  };
  for (const char* command : {"test_nested_record", "test_nested_record_task"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(command) + " " + c.message);
      auto reply = t.invoke(kCommands, command, {{"input", c.input}});
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), "invalid args `input` for command `" + std::string(command) + "`: " + c.message);
    }
  }
  auto read = t.invoke(kCommands, "test_nested_record", {{"input", {{"list", {0, {{"n", 7}}}}}}});
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, 7);
}
