// Preparing call attempts through tarvend-invoke as the page does: request lines with
// their members in the page's own order, the answers read back as the program wrote
// them, and a program that ends at each step of a preparation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/json.hpp"
#include "invoke_process.hpp"
#include "preparation_fixture.hpp"
#include "store/db.hpp"
#include "test_support.hpp"

namespace tarvend::test::ai_ledger_fixture {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A data home with conversation c1 and three file references: a managed file, an
// external one and a folder.
class PreparationHome {
 public:
  // The program runs first because the plain INSERTs below need the database and tables that its
  // run leaves behind. The file paths exist on disk before their references are stored, so a
  // refusal in a test comes from the reference's kind or the request and not from a missing path.
  PreparationHome() {
    InvokeProcess start(TARVEND_INVOKE_PATH, home_.path());
    start.ok("db_create_ai_conversation",
             {{"input", {{"id", "c1"}, {"stableKey", "global-ai-chat/c1"}, {"createdAt", "2025-01-02T03:04:05.000Z"}}}});
    start.ok("db_create_ai_conversation",
             {{"input", {{"id", "c2"}, {"stableKey", "global-ai-chat/c2"}, {"createdAt", "2025-01-02T03:04:05.000Z"}}}});
    // Waiting for a clean exit here means the direct writes below never share the database with a
    // running program.
    EXPECT_EQ(start.finish(), 0);
    const auto root = home_.path() / "root";
    // Creating "folder" also creates its parent "root", which the managed file is then written
    // into.
    std::filesystem::create_directories(root / "folder");
    { std::ofstream(root / "notes.md") << "# Notes\n"; }
    { std::ofstream(home_.path() / "outside.txt") << "outside\n"; }
    exec("INSERT INTO managed_root_settings(id,configured_root,created_at,updated_at) VALUES ('managed-root','" +
         root.string() + "','t','t')");
    add_file_ref("f-notes", (root / "notes.md").string(), "managed", "file");
    add_file_ref("f-outside", (home_.path() / "outside.txt").string(), "external", "file");
    add_file_ref("f-folder", (root / "folder").string(), "managed", "folder");
    // The archive row is what makes c2 refuse a preparation with AI_CONVERSATION_NOT_ACTIVE. c1 is
    // given no such row and stays usable.
    exec("INSERT INTO ai_conversation_management(conversation_id,stable_key,archived_at,revision) VALUES "
         "('c2','global-ai-chat/c2','2025-02-01T00:00:00.000Z',1)");
  }

  const std::filesystem::path& path() const { return home_.path(); }

  // Each call opens its own connection to the file the program uses, so the tests see what was
  // committed and hold nothing open while a program runs.
  store::sqlite::Connection db() const {
    auto conn = store::sqlite::Connection::open((home_.path() / "local.morvik.desktop" / store::kDatabaseFileName).string(),
                                                store::kReadWriteOpenFlags);
    EXPECT_TRUE(conn);
    return std::move(*conn);
  }
  void exec(const std::string& sql) const {
    auto conn = db();
    EXPECT_TRUE(conn.exec(sql)) << sql;
  }
  // A failed query gives -1, which no real count can be, so it shows up in the text of written()
  // instead of passing for an empty table.
  std::int64_t count(const std::string& sql) const {
    auto conn = db();
    auto n = store::sqlite::query_int(conn, sql);
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }
  // What a preparation can write.
  std::string written() const {
    // Putting the four counts in one string lets a single comparison cover them all. A
    // conversation counts as touched once updated_at differs from created_at, so the two new
    // conversations of a fresh home give "0 touched".
    return std::to_string(count("SELECT COUNT(*) FROM ai_messages")) + " messages, " +
           std::to_string(count("SELECT COUNT(*) FROM ai_call_attempts")) + " attempts, " +
           std::to_string(count("SELECT COUNT(*) FROM ai_call_attempt_file_ref_authorizations")) + " files, " +
           std::to_string(count("SELECT COUNT(*) FROM ai_conversations WHERE updated_at!=created_at")) + " touched";
  }

 private:
  // The path also serves as the identity key, and the title is built from the id, which is why the
  // folder's refusal can be expected to quote "Title of f-folder".
  void add_file_ref(const std::string& id, const std::string& path, const std::string& mode,
                    const std::string& kind) const {
    exec("INSERT INTO file_refs(id,owner_type,owner_id,resource_kind,file_role,location_mode,file_type,path,"
         "path_identity_key,title,created_at,updated_at) VALUES ('" + id + "','project','p1','" + kind +
         "','attachment','" + mode + "','markdown','" + path + "','" + path + "','Title of " + id + "','t','t')");
  }

  TempDir home_;
};

// Request lines written as text, so members keep the order the test gives them.
class RequestLines {
 public:
  // Returns the id that later picks this request's answer out of ok() or err(). Ids count up from
  // 1, so no two requests of one object share an answer.
  int add(const std::string& command, const ordered_json& args) {
    const int id = next_++;
    // dump() without an indent escapes line breaks inside strings, so each request stays on one
    // line however its text reads.
    text_ += R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + command + R"(","args":)" + args.dump() + "}\n";
    return id;
  }
  // Sends all the collected requests to one run of the program, in the order they were added. A
  // failed ASSERT only leaves this function: the answers stay empty and the caller's next ok() or
  // err() throws from at().
  void run(const std::filesystem::path& home) {
    const ProgramRun run = run_program(TARVEND_INVOKE_PATH, home, text_);
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
      const json answer = json::parse(line);
      // Answers are matched by id and not by position. Output lines without an integer id are
      // passed over, but every line must still parse as JSON.
      if (answer.contains("id") && answer["id"].is_number_integer()) answers_[answer["id"].get<int>()] = answer;
    }
  }
  // Needs run() first, since at() throws for an id without an answer. An answer without "ok" fails
  // the expectation and yields null.
  json ok(int id) const {
    const auto& answer = answers_.at(id);
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.value("ok", json());
  }
  std::string err(int id) const {
    const auto& answer = answers_.at(id);
    EXPECT_TRUE(answer.contains("err")) << answer.dump();
    return answer.value("err", json("")).get<std::string>();
  }

 private:
  std::string text_;
  int next_ = 1;
  std::map<int, json> answers_;
};

// A plain json holds its members sorted by key, so that is the order they arrive in here. A test
// that wants another order has to rearrange the result itself.
ordered_json prepare_args(const json& input) { return {{"input", ::tarvend::json::to_ordered(input)}}; }

TEST(PreparationThroughInvoke, AFirstPreparationIsAuthorizedAndReplaysAreJudgedByTheirFacts) {
  PreparationHome home;
  // The ids are given with f-outside first, while the readback is expected to list f-notes first,
  // so the request's order is not what decides.
  const json input = chat_input("r1", {{"authorizedFileRefIds", {"f-outside", "f-notes"}}});
  // The same call as the page may send it again: the descriptor's members in another
  // order, another start time and message time.
  ordered_json reordered = prepare_args(input);
  ordered_json descriptor;
  const json& sorted_descriptor = input["contextSourceRefs"][1];
  // Walking the sorted members backwards and inserting them into an ordered_json, which keeps
  // insertion order, gives the same members in descending key order.
  for (auto it = sorted_descriptor.rbegin(); it != sorted_descriptor.rend(); ++it) descriptor[it.key()] = ::tarvend::json::to_ordered(*it);
  reordered["input"]["contextSourceRefs"][1] = descriptor;
  reordered["input"]["startedAt"] = "2025-03-01T10:09:00.000Z";
  reordered["input"]["userMessage"]["createdAt"] = "2025-03-01T10:09:00.000Z";
  // Each variant starts from a fresh copy of the input, so it differs from the first request in
  // exactly one fact.
  const auto changed = [&](const std::function<void(json&)>& change) {
    json copy = input;
    change(copy);
    return prepare_args(copy);
  };

  RequestLines lines;
  // This must be the first request: it stores r1, and the six after it carry the same identity and
  // are judged against it.
  const int first = lines.add("db_prepare_ai_call_attempt", prepare_args(input));
  const int again = lines.add("db_prepare_ai_call_attempt", prepare_args(input));
  const int reordered_again = lines.add("db_prepare_ai_call_attempt", reordered);
  const int other_model = lines.add("db_prepare_ai_call_attempt", changed([](json& i) { i["model"] = "other"; }));
  const int other_sources =
      lines.add("db_prepare_ai_call_attempt", changed([](json& i) { i["contextSourceRefs"][0]["label"] = "Other"; }));
  const int other_files =
      lines.add("db_prepare_ai_call_attempt", changed([](json& i) { i["authorizedFileRefIds"] = {"f-notes"}; }));
  const int other_text =
      lines.add("db_prepare_ai_call_attempt", changed([](json& i) { i["userMessage"]["content"] = "Other?"; }));
  lines.run(home.path());

  const json prepared = lines.ok(first);
  EXPECT_EQ(prepared["providerInvocationAuthorized"], true);
  const json& attempt = prepared["readback"]["callAttempts"][0];
  EXPECT_EQ(attempt["id"], "r1");
  EXPECT_EQ(attempt["status"], "started");
  EXPECT_EQ(attempt["triggerMessageId"], "ai-message-user-r1");
  EXPECT_EQ(attempt["authorizedFileRefs"].size(), 2u);
  EXPECT_EQ(attempt["authorizedFileRefs"][0]["fileRefId"], "f-notes");
  EXPECT_EQ(prepared["readback"]["messages"][0]["content"], "What does the pilot show?");
  for (int replay : {again, reordered_again}) {
    const json answer = lines.ok(replay);
    EXPECT_EQ(answer["providerInvocationAuthorized"], false);
    // Comparing the whole readback shows that a replay returns the stored records, not ones
    // rebuilt from its own later times.
    EXPECT_EQ(answer["readback"], prepared["readback"]);
  }
  const std::string facts =
      "code=AI_DURABLE_IDEMPOTENCY_CONFLICT message=request identity was replayed with different call facts";
  EXPECT_EQ(lines.err(other_model), facts);
  EXPECT_EQ(lines.err(other_sources), facts);
  EXPECT_EQ(lines.err(other_files), facts);
  EXPECT_EQ(lines.err(other_text),
            "code=AI_DURABLE_IDEMPOTENCY_CONFLICT message=request identity was replayed with a different user message");
  // Seven requests leave one message and one attempt. The two files are the first request's own,
  // and only c1 was touched.
  EXPECT_EQ(home.written(), "1 messages, 1 attempts, 2 files, 1 touched");
}

// The three requests use different identities, so each refusal stands on its own and none is a
// replay of another.
TEST(PreparationThroughInvoke, RefusalsLeaveNoUserMessage) {
  PreparationHome home;
  RequestLines lines;
  const int folder =
      lines.add("db_prepare_ai_call_attempt", prepare_args(chat_input("r1", {{"authorizedFileRefIds", {"f-folder"}}})));
  const int archived = lines.add("db_prepare_ai_call_attempt", prepare_args(chat_input("r2", {{"conversationId", "c2"}})));
  json huge = chat_input("r3");
  // The text alone is 131072 characters (128 × 1024), on top of the sources chat_input already
  // gives.
  huge["contextSourceRefs"].push_back({{"field", "note"}, {"text", std::string(131072, 'x')}});
  const int too_big = lines.add("db_prepare_ai_call_attempt", prepare_args(huge));
  lines.run(home.path());
  EXPECT_EQ(lines.err(folder),
            "code=AI_ATTACHMENT_REFERENCE_KIND_UNSUPPORTED message=Attachment \"Title of f-folder\" is a directory and "
            "cannot be authorized.");
  EXPECT_EQ(lines.err(archived), "code=AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED message=AI_CONVERSATION_NOT_ACTIVE");
  EXPECT_EQ(lines.err(too_big), "code=AI_DURABLE_INPUT_INVALID message=contextSourceRefs exceeds the safe trace limit");
  EXPECT_EQ(home.written(), "0 messages, 0 attempts, 0 files, 0 touched");
}

TEST(PreparationThroughInvoke, AProgramEndingBeforeTheCommitLeavesNothingAndAfterItTheWhole) {
  const json input = chat_input("r1", {{"authorizedFileRefIds", {"f-notes"}}});
  // The message, the attempt, the file, the conversation's time, then the commit.
  for (const std::string point : {"store.write@1", "store.write@2", "store.write@3", "store.write@4", "store.commit"}) {
    SCOPED_TRACE(point);
    // A new home for each point keeps the expected counts at zero whatever the previous round did.
    // Its own set-up runs without a fault point.
    PreparationHome home;
    InvokeProcess ended(TARVEND_INVOKE_PATH, home.path(), {{"TARVEND_FAULT_POINTS", point + "=exit"}});
    // The program ends before it answers, so the call comes back as null.
    EXPECT_TRUE(ended.call("db_prepare_ai_call_attempt", {{"input", input}}).is_null());
    // Status 86 marks an end at the fault point, which tells it apart from a normal end with 0.
    EXPECT_EQ(ended.finish(), 86);
    EXPECT_EQ(home.written(), "0 messages, 0 attempts, 0 files, 0 touched");
  }
  PreparationHome home;
  {
    // Start-up writes nothing and the preparation four times: the points above are its
    // own steps.
    InvokeProcess counted(TARVEND_INVOKE_PATH, home.path(), {{"TARVEND_FAULT_POINTS", "store.write@5=exit"}});
    // The request authorizes one file, as r1 does, so it makes the same four writes. Ending with 0
    // proves that a fifth was never reached.
    EXPECT_EQ(counted.ok("db_prepare_ai_call_attempt", {{"input", chat_input("r0", {{"authorizedFileRefIds", {"f-outside"}}})}})["providerInvocationAuthorized"],
              true);
    EXPECT_EQ(counted.finish(), 0);
  }
  // This point lies after the commit but before the answer, so the caller gets nothing although
  // the records are stored.
  InvokeProcess ended(TARVEND_INVOKE_PATH, home.path(), {{"TARVEND_FAULT_POINTS", "store.commit.after=exit"}});
  EXPECT_TRUE(ended.call("db_prepare_ai_call_attempt", {{"input", input}}).is_null());
  EXPECT_EQ(ended.finish(), 86);
  // One message, attempt and file each from r0 and r1. Both belong to the same conversation, so
  // just one is touched.
  EXPECT_EQ(home.written(), "2 messages, 2 attempts, 2 files, 1 touched");
  InvokeProcess next(TARVEND_INVOKE_PATH, home.path());
  const json replay = next.ok("db_prepare_ai_call_attempt", {{"input", input}});
  // A caller that lost the first answer is not authorized again on retry, but it can read the
  // stored attempt back.
  EXPECT_EQ(replay["providerInvocationAuthorized"], false);
  // r0 was prepared first and takes index 0, so r1 is at index 1.
  EXPECT_EQ(replay["readback"]["callAttempts"][1]["id"], "r1");
  EXPECT_EQ(replay["readback"]["callAttempts"][1]["authorizedFileRefs"][0]["fileRefId"], "f-notes");
  EXPECT_EQ(next.finish(), 0);
}

}  // namespace
}  // namespace tarvend::test::ai_ledger_fixture
