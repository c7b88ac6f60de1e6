/*
 * Feeds raw JSON messages to the bridge between web pages and the native side and checks what
 * comes back. The fixture sends a message as the page of a named window, and the bridge either
 * serves it through the fake host and opener, passes it to the invoke handler a test has set, or
 * refuses it. The outcome lands in one shared `answer`, which is cleared before each message.
 * Dialogs stay open until the test calls the callback the fake host kept. The PageScript tests
 * need no fixture: they check the script text and the addresses directly.
 */
#include <gtest/gtest.h>

#include <new>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fault_point.hpp"
#include "platform/opener.hpp"
#include "platform/page_bridge.hpp"
#include "test_support.hpp"

using namespace tarvend;
using namespace tarvend::platform;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The payload is kept as plain `json`, which sorts its members, so comparing deliveries does not
// depend on member order.
struct Delivery {
  std::string window;
  std::string event;
  json payload;
};

// The window system, recorded: dialogs wait until the test answers them.
class FakeHost final : public PageHost {
 public:
  // Returns without calling `done`, so the page's request stays unanswered until the test calls
  // `open_done`. A second dialog replaces the callback of the first.
  void show_open_dialog(const std::string& window, const OpenDialogOptions& options,
                        std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) override {
    open_window = window;
    open_options = options;
    open_done = std::move(done);
  }
  void show_save_dialog(const std::string& window, const SaveDialogOptions& options,
                        std::function<void(std::optional<std::filesystem::path>)> done) override {
    save_window = window;
    save_options = options;
    save_done = std::move(done);
  }
  void deliver_event(const std::string& window, std::string_view event, const nlohmann::ordered_json& payload) override {
    deliveries.push_back({window, std::string(event), payload});
  }
  void destroy_window(const std::string& window) override { destroyed.push_back(window); }
  // Runs the job at once on the calling thread. Whatever the bridge puts in the background is
  // therefore finished when handle returns, and a test can look at the answer without waiting.
  void run_in_background(std::function<void()> job) override { job(); }

  std::string open_window;
  OpenDialogOptions open_options;
  std::function<void(std::optional<std::vector<std::filesystem::path>>)> open_done;
  std::string save_window;
  SaveDialogOptions save_options;
  std::function<void(std::optional<std::filesystem::path>)> save_done;
  std::vector<Delivery> deliveries;
  std::vector<std::string> destroyed;
};

class FakeOpener final : public Opener {
 public:
  // The path is recorded before the failure is considered, so a failed attempt shows up in
  // `opened` as well.
  Result<void> open_path(const std::filesystem::path& path) override {
    opened.push_back(path);
    if (failure) return fail(*failure);
    return {};
  }
  // Does not look at `failure`; it reports 0 whatever the test has set.
  Result<std::optional<int>> open_path_and_wait(const std::filesystem::path& path) override {
    opened.push_back(path);
    return std::optional<int>(0);
  }
  Result<void> reveal_item_in_dir(const std::filesystem::path& path) override {
    revealed.push_back(path);
    if (failure) return fail(*failure);
    return {};
  }
  std::vector<std::filesystem::path> opened;
  std::vector<std::filesystem::path> revealed;
  // Once set, it makes open_path and reveal_item_in_dir fail with this text until the test clears
  // it.
  std::optional<std::string> failure;
};

struct Answer {
  std::uint64_t id = 0;
  std::string name;
  bool ok = false;
  ordered_json value;
  // Counts the calls of the responder: 0 is a request still waiting or dropped, 1 is the proper
  // end, and more would be a request answered twice.
  int times = 0;
};

class PageBridgeTest : public ::testing::Test {
 protected:
  PageBridgeTest() : bridge(host, opener) {}

  // Sends one message from the page of `window`; the answer lands in `answer`.
  Result<void> send(const std::string& window, const std::string& message) {
    // Cleared first, so that an answer left from the message before cannot pass for this one's,
    // and `times` counts this message alone.
    answer = Answer{};
    // Works in two stages: the bridge calls the outer function with the id and the name it has
    // read, and gets back the function that takes the outcome. A dialog may call the inner one
    // long after handle has returned; it then writes into `answer` as it stands at that time.
    return bridge.handle(window, message, [this](std::uint64_t id, const std::string& name) {
      answer.id = id;
      answer.name = name;
      return [this](bool ok, const ordered_json& value) {
        answer.ok = ok;
        answer.value = value;
        ++answer.times;
      };
    });
  }

  // Fits only commands that are answered before handle returns, as it demands exactly one answer
  // at once; a dialog that opens needs `send` and then the host's callback. The result is a copy,
  // so a test can keep it across later calls. The id is 7 in all of them.
  Answer call(const std::string& window, const std::string& cmd, const json& args) {
    auto handled = send(window, json{{"id", 7}, {"cmd", cmd}, {"args", args}}.dump());
    EXPECT_TRUE(handled) << handled.error();
    EXPECT_EQ(answer.times, 1) << cmd;
    return answer;
  }

  // The order matters: the bridge is built from the host and the opener, so both must be declared
  // before it, and they are then destroyed after it.
  FakeHost host;
  FakeOpener opener;
  PageBridge bridge;
  Answer answer;
};

}  // namespace

TEST_F(PageBridgeTest, CommandsReachTheRegistryWithTheCallersLabelAndItsAnswerUnchanged) {
  std::string seen_window;
  json seen_args;
  bridge.set_invoke_handler([&](const std::string& command, const json& args, const RequestText&,
                                const std::string& window, Responder respond) {
    // Returning false without touching `respond` says that the command is unknown. The bridge then
    // writes the refusal itself, as the misspelt "app_healt" below shows.
    if (command != "db_get_record" && command != "app_health") return false;
    seen_window = window;
    seen_args = args;
    if (command == "app_health") {
      respond(true, "Tarvend is running");
    } else {
      respond(false, ordered_json{{"code", "NOT_FOUND"}, {"message", "no record"}});
    }
    return true;
  });

  auto health = call("main", "app_health", json::object());
  EXPECT_TRUE(health.ok);
  EXPECT_EQ(health.value, "Tarvend is running");
  EXPECT_EQ(health.id, 7u);
  EXPECT_EQ(health.name, "app_health");
  EXPECT_EQ(seen_window, "main");

  auto record = call("second", "db_get_record", json{{"tableName", "projects"}, {"id", "p1"}});
  EXPECT_FALSE(record.ok);
  // Compares the text, not the value, so the order of the members counts too: `code` must stay
  // before `message`, as the handler gave them.
  EXPECT_EQ(record.value.dump(), R"({"code":"NOT_FOUND","message":"no record"})");
  EXPECT_EQ(seen_window, "second");
  EXPECT_EQ(seen_args, (json{{"tableName", "projects"}, {"id", "p1"}}));

  auto missing = call("main", "app_healt", json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "Command app_healt not found");
}

TEST_F(PageBridgeTest, ARequestWithoutArgumentsPassesAnEmptyObject) {
  // Starts as null, so the first comparison with an empty object holds only if the handler really
  // ran and was given one.
  json seen = nullptr;
  bridge.set_invoke_handler(
      [&](const std::string&, const json& args, const RequestText&, const std::string&, Responder respond) {
    seen = args;
    respond(true, nullptr);
    return true;
  });
  ASSERT_TRUE(send("main", R"({"id": 1, "cmd": "app_health"})"));
  EXPECT_EQ(seen, json::object());
  ASSERT_TRUE(send("main", R"({"id": 2, "cmd": "app_health", "args": null})"));
  EXPECT_EQ(seen, json::object());
}

TEST_F(PageBridgeTest, OnlyTheAllowedShellServicesAreReachable) {
  // The handler would accept any name, so a count of 0 shows that a refused plugin name is not
  // offered to it as a fallback.
  int registry_calls = 0;
  bridge.set_invoke_handler(
      [&](const std::string&, const json&, const RequestText&, const std::string&, Responder respond) {
    ++registry_calls;
    respond(true, nullptr);
    return true;
  });
  // Besides services that are not allowed, the list holds near misses of allowed ones: a trailing
  // space after `emit`, an empty name after the bar, and a further part after `close`. Names must
  // match as a whole, not by their beginning.
  for (const char* name : {"plugin:shell|execute", "plugin:shell|open", "plugin:fs|read_text_file",
                           "plugin:window|set_title", "plugin:window|internal_toggle_maximize",
                           "plugin:dialog|message", "plugin:dialog|ask", "plugin:opener|open_url",
                           "plugin:app|version", "plugin:path|resolve", "plugin:webview|internal_toggle_devtools",
                           "plugin:event|emit ", "plugin:event|", "plugin:", "plugin:resources|close|x"}) {
    auto refused = call("main", name, json::object());
    EXPECT_FALSE(refused.ok) << name;
    EXPECT_EQ(refused.value, "Command " + std::string(name) + " not allowed");
  }
  EXPECT_EQ(registry_calls, 0);
}

TEST_F(PageBridgeTest, MessagesThatCannotBeAnsweredAreDroppedAndOtherFaultsRejected) {
  // None of these has an id that is a non-negative whole number, so there is no request to answer.
  // handle reports the error to its caller and the responder is not called.
  for (const char* message : {"not json", "[1, 2]", R"({"cmd": "app_health"})", R"({"id": -1, "cmd": "a"})",
                              R"({"id": "1", "cmd": "a"})", R"({"id": 1.5, "cmd": "a"})", "\"text\""}) {
    EXPECT_FALSE(send("main", message)) << message;
    EXPECT_EQ(answer.times, 0) << message;
  }
  // With a readable id the message counts as handled even though it is refused. The result of
  // handle says whether the page got an answer, not whether the command succeeded.
  ASSERT_TRUE(send("main", R"({"id": 3, "args": {}})"));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "invalid request: cmd must be a command name");
  ASSERT_TRUE(send("main", R"({"id": 4, "cmd": "app_health", "args": [1]})"));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "invalid request: args must be an object");
}

TEST_F(PageBridgeTest, EventsReachThePagesThatListenAndNoOthers) {
  // The handler number doubles as the id of the listener: `listen` answers 4, and `unlisten` below
  // gives 4 back as `eventId`.
  EXPECT_EQ(call("main", "plugin:event|listen", json{{"event", "morvik://authority-invalidated"}, {"handler", 4}}).value,
            4);
  EXPECT_TRUE(call("second", "plugin:event|listen", json{{"event", "other"}, {"handler", 1}}).ok);

  // Page to page, back end to page, and to one window.
  EXPECT_TRUE(call("second", "plugin:event|emit",
                   json{{"event", "morvik://authority-invalidated"}, {"payload", {{"scope", "p1"}}}})
                  .ok);
  bridge.emit("morvik://authority-invalidated", json{{"n", 2}});
  bridge.emit("nobody-listens", json{{"n", 3}});
  EXPECT_TRUE(call("main", "plugin:event|emit_to", json{{"target", "second"}, {"event", "other"}}).ok);
  bridge.emit_to("main", "other", json(nullptr));  // main does not listen for "other"
  // Five events went out and three arrive: the page's own and the back end's first one at "main",
  // and the one aimed at "second". The event without listeners and the one aimed at a window that
  // does not listen for it are dropped without an error.
  ASSERT_EQ(host.deliveries.size(), 3u);
  EXPECT_EQ(host.deliveries[0].window, "main");
  EXPECT_EQ(host.deliveries[0].payload, (json{{"scope", "p1"}}));
  EXPECT_EQ(host.deliveries[1].payload, (json{{"n", 2}}));
  EXPECT_EQ(host.deliveries[2].window, "second");
  EXPECT_EQ(host.deliveries[2].event, "other");
  // The page gave no payload, and the listener receives null for it.
  EXPECT_TRUE(host.deliveries[2].payload.is_null());

  EXPECT_TRUE(call("main", "plugin:event|unlisten", json{{"event", "morvik://authority-invalidated"}, {"eventId", 4}}).ok);
  EXPECT_FALSE(bridge.listens("main", "morvik://authority-invalidated"));
  bridge.emit("morvik://authority-invalidated", json(nullptr));
  // Still three: after `unlisten` the same event has nowhere to go.
  EXPECT_EQ(host.deliveries.size(), 3u);

  // Takes all listeners of a window at once, without their ids, for a window that can no longer
  // take them off itself.
  bridge.forget_window("second");
  EXPECT_FALSE(bridge.listens("second", "other"));
}

TEST_F(PageBridgeTest, EventNamesAndListenerIdsAreChecked) {
  // Covers the empty name, characters outside the accepted set, values that are not strings, and a
  // length of 257. A length of 256 is accepted further down, so that is the limit.
  for (const json& event : {json(""), json("two words"), json("quote\""), json("<script>"), json("é"),
                            json(std::string(257, 'a')), json(7), json(nullptr)}) {
    auto refused = call("main", "plugin:event|listen", json{{"event", event}, {"handler", 1}});
    EXPECT_FALSE(refused.ok) << event.dump();
    EXPECT_NE(refused.value.get<std::string>().find("invalid args `event` for command `plugin:event|listen`"),
              std::string::npos);
  }
  // A negative handler, no handler, and `emit_to` without a target: each is refused although the
  // event name is valid.
  EXPECT_FALSE(call("main", "plugin:event|listen", json{{"event", "a"}, {"handler", -1}}).ok);
  EXPECT_FALSE(call("main", "plugin:event|listen", json{{"event", "a"}}).ok);
  EXPECT_FALSE(call("main", "plugin:event|emit_to", json{{"event", "a"}}).ok);
  // The refused calls must leave no listener behind.
  EXPECT_FALSE(bridge.listens("main", "a"));
  EXPECT_TRUE(is_valid_event_name(std::string(256, 'a')));
  EXPECT_TRUE(is_valid_event_name("tarvend://close-requested"));
}

TEST_F(PageBridgeTest, APageDestroysOnlyItsOwnWindow) {
  // A label is accepted only if it names the calling window. Without one the caller's own window
  // is meant, so the two accepted calls both record "main".
  auto other = call("main", "plugin:window|destroy", json{{"label", "second"}});
  EXPECT_FALSE(other.ok);
  EXPECT_TRUE(host.destroyed.empty());
  auto own = call("main", "plugin:window|destroy", json::object());
  EXPECT_TRUE(own.ok);
  EXPECT_TRUE(own.value.is_null());
  EXPECT_TRUE(call("main", "plugin:window|destroy", json{{"label", "main"}}).ok);
  EXPECT_EQ(host.destroyed, (std::vector<std::string>{"main", "main"}));
}

TEST_F(PageBridgeTest, OpenDialogOptionsAndChoicesTravelBothWays) {
  const json options = {{"title", "Pick"},
                        {"defaultPath", "/home/r"},
                        {"filters", {{{"name", "Markdown"}, {"extensions", {"md", "markdown"}}}}},
                        {"multiple", true}};
  ASSERT_TRUE(send("second", json{{"id", 1}, {"cmd", "plugin:dialog|open"}, {"args", {{"options", options}}}}.dump()));
  EXPECT_EQ(answer.times, 0);  // answered when the user decides
  EXPECT_EQ(host.open_window, "second");
  EXPECT_EQ(host.open_options.title, "Pick");
  EXPECT_EQ(host.open_options.default_path, "/home/r");
  ASSERT_EQ(host.open_options.filters.size(), 1u);
  EXPECT_EQ(host.open_options.filters[0].extensions, (std::vector<std::string>{"md", "markdown"}));
  EXPECT_TRUE(host.open_options.multiple);
  // An option the page leaves out keeps its default, here false.
  EXPECT_FALSE(host.open_options.directory);
  host.open_done(std::vector<std::filesystem::path>{"/a/one.md", "/a/two.md"});
  // With `multiple` set the choice travels back as an array in the given order. Without it, as in
  // the next request, one path comes back as a plain string and not as an array of one.
  EXPECT_EQ(answer.value, (ordered_json{"/a/one.md", "/a/two.md"}));

  ASSERT_TRUE(send("main", R"({"id": 2, "cmd": "plugin:dialog|open", "args": {"options": {"directory": true}}})"));
  EXPECT_TRUE(host.open_options.directory);
  host.open_done(std::vector<std::filesystem::path>{"/a"});
  EXPECT_EQ(answer.value, "/a");

  ASSERT_TRUE(send("main", R"({"id": 3, "cmd": "plugin:dialog|open", "args": {}})"));
  // No choice is a success with null, not a refusal, so the page can tell a closed dialog from a
  // fault.
  host.open_done(std::nullopt);
  EXPECT_TRUE(answer.ok);
  EXPECT_TRUE(answer.value.is_null());

  // Wrong options are refused at once and open no dialog: `call` would report a missing answer if
  // the request were waiting for one. A filter needs its extensions, and the options themselves
  // must be an object.
  for (const char* bad : {R"({"title": 3})", R"({"filters": [{"name": "x"}]})", R"({"filters": "md"})",
                          R"({"multiple": "yes"})", R"([])"}) {
    auto refused = call("main", "plugin:dialog|open", json{{"options", json::parse(bad)}});
    EXPECT_FALSE(refused.ok) << bad;
    EXPECT_NE(refused.value.get<std::string>().find("invalid args `options`"), std::string::npos) << bad;
  }
}

TEST_F(PageBridgeTest, SaveDialogAnswersThePathOrNull) {
  ASSERT_TRUE(send("main", R"({"id": 1, "cmd": "plugin:dialog|save", "args": {"options": {"defaultPath": "morvik-all-1.json"}}})"));
  // A bare file name passes unchanged; a suggested path need not be absolute.
  EXPECT_EQ(host.save_options.default_path, "morvik-all-1.json");
  host.save_done(std::filesystem::path("/home/r/morvik-all-1.json"));
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, "/home/r/morvik-all-1.json");
  // This request has no `args` at all, so every option of the dialog may be missing.
  ASSERT_TRUE(send("main", R"({"id": 2, "cmd": "plugin:dialog|save"})"));
  host.save_done(std::nullopt);
  EXPECT_TRUE(answer.value.is_null());
}

TEST_F(PageBridgeTest, TheOpenerTakesOnlyExistingAbsolutePaths) {
  test::TempDir dir;
  // The space shows that the path reaches the opener unchanged, neither split nor escaped.
  const auto file = dir.path() / "notes one.md";
  std::ofstream(file) << "x";

  EXPECT_FALSE(call("main", "plugin:opener|open_path", json{{"path", "notes.md"}}).ok);
  EXPECT_FALSE(call("main", "plugin:opener|open_path", json{{"path", (dir.path() / "missing").string()}}).ok);
  EXPECT_FALSE(call("main", "plugin:opener|open_path", json{{"path", file.string()}, {"with", "firefox"}}).ok);
  EXPECT_FALSE(call("main", "plugin:opener|reveal_item_in_dir", json{{"paths", json::array()}}).ok);
  // One bad path refuses the whole list. The good one in front of it must not be revealed first,
  // so all paths are checked before the opener is called.
  EXPECT_FALSE(call("main", "plugin:opener|reveal_item_in_dir", json{{"paths", {file.string(), "relative"}}}).ok);
  EXPECT_TRUE(opener.opened.empty());
  EXPECT_TRUE(opener.revealed.empty());

  EXPECT_TRUE(call("main", "plugin:opener|open_path", json{{"path", file.string()}}).ok);
  EXPECT_TRUE(call("main", "plugin:opener|reveal_item_in_dir", json{{"paths", {file.string(), dir.path().string()}}}).ok);
  EXPECT_TRUE(call("main", "plugin:opener|reveal_item_in_dir", json{{"path", file.string()}}).ok);
  EXPECT_EQ(opener.opened, (std::vector<std::filesystem::path>{file}));
  // The list gives one call for each entry, in its order, and the single `path` adds the last one:
  // file, directory, file.
  EXPECT_EQ(opener.revealed, (std::vector<std::filesystem::path>{file, dir.path(), file}));

  // From here on the paths are valid and the opener itself fails; its text must reach the page
  // behind a prefix that names the action.
  opener.failure = "No such file or directory";
  auto failed = call("main", "plugin:opener|open_path", json{{"path", file.string()}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "failed to open path: No such file or directory");
  EXPECT_EQ(call("main", "plugin:opener|reveal_item_in_dir", json{{"path", file.string()}}).value,
            "failed to reveal item in folder: No such file or directory");
}

TEST_F(PageBridgeTest, ClosingResourcesNeedsAResourceId) {
  // Nothing was opened under 3 in this test, and closing it succeeds all the same; only a missing
  // `rid` is a fault.
  EXPECT_TRUE(call("main", "plugin:resources|close", json{{"rid", 3}}).ok);
  EXPECT_FALSE(call("main", "plugin:resources|close", json::object()).ok);
}

// An answer whose script the memory cannot hold (its value, or the fault point of the
// script's making) still answers its request, with one short script: a success as
// done, in the text the responder was given, a refusal as "out of memory"; never a
// request the page waits on for good, nor the program's end.
TEST(PageScript, AReplyTheMemoryCannotHoldIsAnsweredByAShortScript) {
  std::vector<std::string> scripts;
  bool lacking = false;
  Responder respond([&](bool ok, const ordered_json& value) {
    scripts.push_back(reply_script(9, ok, [&](std::string& script) {
      script += value.dump();
      // Throws after the value's text has been appended, so a half-written script exists at that
      // moment. It must be thrown away: the first expected script holds nothing of `[1,2]`. The
      // exchange clears the flag, so the shortage strikes only once.
      if (std::exchange(lacking, false)) throw std::bad_alloc();
    }));
  });
  // The text for a success that cannot be shown. It goes out with `false`, as there is no value to
  // hand over, but its words tell the page that the command did its work.
  respond.set_unshown_success("command x succeeded, but its answer cannot be shown: out of memory");
  lacking = true;
  respond(true, ordered_json::array({1, 2}));
  fault::arm(kFaultAnswerLine, fault::Action::Fail);
  respond(false, "refused");
  fault::disarm_all();
  // The same answer as the first, now with enough memory: it comes out in full, so the earlier
  // shortages left nothing behind in the responder.
  respond(true, ordered_json::array({1, 2}));
  EXPECT_EQ(scripts, (std::vector<std::string>{
                         "window.__TARVEND__.__reply(9,false,\"command x succeeded, but its answer cannot be shown: "
                         "out of memory\");",
                         "window.__TARVEND__.__reply(9,false,\"out of memory\");",
                         "window.__TARVEND__.__reply(9,true,[1,2]);",
                     }));
}

TEST(PageScript, ValuesCannotBreakOutOfTheDeliveryCall) {
  const ordered_json value = {{"text", "a\"b'c</script>\u2028\u2029\n\\"}, {"emoji", "\xF0\x9F\x98\x80"}};
  const std::string script = page_call("__reply", {"7", "true", ascii_json(value)});
  // The loop variable must be unsigned: where plain char is signed, a byte above 0x7F is negative
  // and would pass the check.
  for (unsigned char c : script) EXPECT_LT(c, 0x80) << script;
  EXPECT_EQ(script.find('\n'), std::string::npos);
  const std::string prefix = "window.__TARVEND__.__reply(7,true,";
  ASSERT_TRUE(script.starts_with(prefix));
  ASSERT_TRUE(script.ends_with(");"));
  // Takes off the prefix and the two characters of ");", which leaves the third argument. Parsing
  // it must give the value back, so the escaping loses nothing.
  const std::string argument = script.substr(prefix.size(), script.size() - prefix.size() - 2);
  EXPECT_EQ(ordered_json::parse(argument), value);
  // Bytes that are not UTF-8 are replaced rather than failing the reply.
  EXPECT_EQ(ascii_json(ordered_json("a\xff")), "\"a\\ufffd\"");
}

TEST(PageScript, TheOriginIsFixed) {
  EXPECT_EQ(page_url("index.html"), "tarvend://localhost/index.html");
  EXPECT_EQ(page_url("/index.html"), "tarvend://localhost/index.html");
  for (const char* ours : {"tarvend://localhost/index.html", "tarvend://localhost/"}) EXPECT_TRUE(is_page_url(ours));
  // Near misses of the page's own origin. The slash after `localhost` is what ends the host name:
  // without it, a longer host, a user part or a port could follow the same beginning. The scheme
  // is compared with its case.
  for (const char* other : {"tarvend://localhost", "tarvend://localhost.example.com/", "tarvend://localhost@evil/",
                            "tarvend://localhost:8080/", "http://localhost/index.html", "TARVEND://localhost/",
                            "about:blank", ""}) {
    EXPECT_FALSE(is_page_url(other)) << other;
  }
  const std::string script(page_bridge_script());
  // Only looks for pieces of the text; the script is not run here.
  EXPECT_NE(script.find("window.webkit.messageHandlers"), std::string::npos);
  EXPECT_NE(script.find("\"channel:\" + this.#id"), std::string::npos);
}

TEST_F(PageBridgeTest, DeepOrOutOfRangeMessagesAreAnsweredWithTheirIdAndTheBridgeGoesOn) {
  int registry_calls = 0;
  bridge.set_invoke_handler(
      [&](const std::string&, const json&, const RequestText&, const std::string&, Responder respond) {
        ++registry_calls;
        respond(true, "Tarvend is running");
        return true;
      });
  // 100000 levels are far beyond the 512 allowed. A parser that calls itself for each level could
  // use up the stack on such input, so the depth has to be limited while reading.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  ASSERT_TRUE(send("main", R"({"id": 11, "cmd": "app_health", "args": {"x": )" + deep + "}}"));
  EXPECT_EQ(answer.id, 11u);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "invalid request: arrays and objects nested deeper than 512 levels");
  // The id stands behind the faulty number here and must still be found, so reading goes on past
  // the fault. 1e400 is more than a double can hold, and positions count from 1: the number begins
  // after 36 characters.
  ASSERT_TRUE(send("main", R"({"cmd": "app_health", "args": {"x": 1e400}, "id": 12})"));
  EXPECT_EQ(answer.id, 12u);
  EXPECT_EQ(answer.value, "invalid request: number out of range at position 37: 1e400");
  // Not JSON after its id: the page's promise for it still settles.
  ASSERT_TRUE(send("main", "{\"id\": 13, \"cmd\": \"app_health\", \"args\": {\"x\": \"\xff\"}}"));
  EXPECT_EQ(answer.id, 13u);
  EXPECT_EQ(answer.value, "invalid request: not valid JSON at position 48: invalid string: ill-formed UTF-8 byte");
  // Without a readable id nothing can be answered.
  EXPECT_FALSE(send("main", R"({"id": )" + deep + "}"));
  EXPECT_EQ(answer.times, 0);
  // None of the four faulty messages got as far as the handler, which would have answered them
  // with success.
  EXPECT_EQ(registry_calls, 0);

  auto health = call("main", "app_health", json::object());
  EXPECT_TRUE(health.ok);
  EXPECT_EQ(registry_calls, 1);
}

TEST_F(PageBridgeTest, ARepeatedMemberNameKeepsTheMessageForTheReadersAndARepeatedEnvelopeIsRefused) {
  RequestText seen;
  int registry_calls = 0;
  bridge.set_invoke_handler(
      [&](const std::string&, const json&, const RequestText& text, const std::string&, Responder respond) {
        ++registry_calls;
        seen = text;
        respond(true, nullptr);
        return true;
      });
  ASSERT_TRUE(send("main", R"({"id": 1, "cmd": "db_save_record", "args": {"record": {"a": 1}}})"));
  // Without a repeated name the parsed arguments say everything, and no text is passed along.
  EXPECT_EQ(seen.text, nullptr);
  const std::string repeated = R"({"id": 2, "cmd": "db_save_record", "args": {"record": {"a": 1, "a": 2}}})";
  ASSERT_TRUE(send("main", repeated));
  ASSERT_NE(seen.text, nullptr);
  // The parsed object can hold only one `a`, so the handler gets the whole message as it was sent,
  // and `args_path` tells where in it the arguments lie.
  EXPECT_EQ(*seen.text, repeated);
  EXPECT_EQ(seen.args_path, std::vector<std::string>{"args"});

  // A repeated `cmd` is refused outright: depending on which of the two a reader takes, the
  // message would delete a record or ask for the health.
  ASSERT_TRUE(send("main", R"({"id": 3, "cmd": "db_hard_delete_record", "cmd": "app_health"})"));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "invalid request: `cmd` given twice");
  // Only the two save requests were counted; the one with two commands did not reach the handler.
  EXPECT_EQ(registry_calls, 2);
}

// A message the memory cannot hold (read, or served before its command starts) is
// answered "out of memory" once, where its first bytes give its id; the next one is
// served as ever.
TEST_F(PageBridgeTest, AMessageTheMemoryCannotHoldIsAnsweredOutOfMemory) {
  bool lacking = false;
  bridge.set_invoke_handler([&](const std::string& command, const json&, const RequestText&, const std::string&,
                                Responder respond) {
    if (command != "app_health") return false;
    if (std::exchange(lacking, false)) throw std::bad_alloc();
    respond(true, "Tarvend is running");
    return true;
  });
  fault::arm(kFaultRequestUnheld, fault::Action::Fail);
  // Here the id stands at the very front, so it can be read from the first bytes although the
  // message as a whole is not held.
  ASSERT_TRUE(send("main", R"({"id":7,"cmd":"app_health","args":{}})"));
  EXPECT_EQ(answer.times, 1);
  EXPECT_EQ(answer.id, 7u);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "out of memory");
  // Its id only after the first bytes: no one to answer.
  fault::arm(kFaultRequestUnheld, fault::Action::Fail);
  // The padding alone is as long as the part searched for an id, so the id behind it lies outside
  // that part whatever the constant's value.
  const auto unanswerable =
      send("main", R"({"cmd":"app_health","args":{"pad":")" + std::string(kUnheldIdBytes, 'x') + R"("},"id":8})");
  EXPECT_FALSE(unanswerable);
  EXPECT_EQ(answer.times, 0);
  fault::disarm_all();

  // This time the handler itself runs out of memory before it responds. The exception must not
  // leave the bridge but become the one answer that `call` insists on; the flag is then cleared,
  // and the same command succeeds.
  lacking = true;
  const auto refused = call("main", "app_health", json::object());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "out of memory");
  EXPECT_EQ(call("main", "app_health", json::object()).value, "Tarvend is running");
}
