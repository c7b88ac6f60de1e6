// What a streamed call may send, read from a database made by the real start-up and
// seeded as a researcher leaves it: every way the started attempt can fail to match,
// settled attempts, approval chains, authorised files gone or moved, and the store
// failing under each read, also as a stream meets it in its gate.
#include "ai_material/material_selection.hpp"

#include <sqlite3.h>

#include <fstream>
#include <functional>

#include "ai_gateway/streaming_call.hpp"
#include "common/fault_point.hpp"
#include "common/json.hpp"
#include "ledger_fixture.hpp"
#include "store/db.hpp"

namespace tarvend::test::ai_ledger_fixture {
namespace {

using ai_material::AIAuthorizedMaterialSelectionFailure;


std::string failure_name(AIAuthorizedMaterialSelectionFailure failure) {
  switch (failure) {
    case AIAuthorizedMaterialSelectionFailure::NotAuthorized:
      return "NotAuthorized";
    case AIAuthorizedMaterialSelectionFailure::AttemptNotActive:
      return "AttemptNotActive";
    case AIAuthorizedMaterialSelectionFailure::Unavailable:
      return "Unavailable";
    case AIAuthorizedMaterialSelectionFailure::ReadFailed:
      return "ReadFailed";
  }
  return "?";
}

// The store every case starts from, with the helpers that add to it.
class SelectionStore : public LedgerTest {
 public:
  using LedgerTest::add_attempt;
  using LedgerTest::add_conversation;
  using LedgerTest::add_message;
  using LedgerTest::exec;

  // The conversation c1 of every case: a managed root holding notes.md; the user's
  // question m1 answered by the started attempt a1 with two authorised files (f-b is
  // live in the store but its file is gone from disk); an earlier turn m0 answered by
  // a0; and the file references a case may authorise.
  void SetUp() override {
    LedgerTest::SetUp();
    root_ = work_dir() / "root";
    std::filesystem::create_directories(root_ / "folder");
    { std::ofstream(root_ / "notes.md") << "# Notes\n"; }
    insert("managed_root_settings", {{"id", "managed-root"},
                                     {"configured_root", root_.string()},
                                     {"created_at", "2025-01-01T00:00:00.000Z"},
                                     {"updated_at", "2025-01-01T00:00:00.000Z"}});
    add_file_ref("f-a", "notes.md", "file", nullptr);
    add_file_ref("f-b", "missing.md", "file", nullptr);
    add_file_ref("f-folder", "folder", "folder", nullptr);
    add_file_ref("f-deleted", "notes.md", "file", "2025-01-02T00:00:00.000Z");
    add_conversation("c1");
    add_message("m0", "c1", 1, "user", "Earlier question?");
    add_message("r0", "c1", 2, "assistant", "Earlier answer.");
    add_attempt("a0", "c1", 1, "m0", "succeeded", "r0");
    add_message("m1", "c1", 3, "user", "What does the pilot show?");
    add_attempt("a1", "c1", 2, "m1", "started", "",
                {{"context_source_refs_json", R"([{"field":"project","entityId":"p1"}])"}});
    authorize("a1", "f-b");
    authorize("a1", "f-a");
  }

  void add_file_ref(const std::string& id, const std::string& file, const std::string& kind, const json& deleted_at) {
    insert("file_refs", file_ref_row(id, root_ / file, "managed", {{"resource_kind", kind}, {"deleted_at", deleted_at}}));
  }
  void authorize(const std::string& attempt, const std::string& file_ref) {
    insert("ai_call_attempt_file_ref_authorizations", {{"call_attempt_id", attempt},
                                                       {"file_ref_id", file_ref},
                                                       {"display_name", "Shown " + file_ref},
                                                       {"resource_kind", "file"},
                                                       {"file_type", "markdown"},
                                                       {"authorized_at", "2025-01-02T03:05:01.000Z"}});
  }
  void action_message(const std::string& id, const std::string& conversation, std::int64_t sequence,
                      const std::string& request) {
    insert("ai_messages", {{"id", id},
                           {"conversation_id", conversation},
                           {"sequence", sequence},
                           {"role", "user"},
                           {"content", "APPROVE_CONTEXT_REQUEST"},
                           {"created_at", "2025-01-02T03:07:00.000Z"},
                           {"message_kind", "context_request_action"},
                           {"action_type", "APPROVE_CONTEXT_REQUEST"},
                           {"action_ref_id", request}});
  }
  void approved_request(const std::string& id, const std::string& conversation, const std::string& source_message,
                        const std::string& source_attempt, const std::string& decision, const std::string& followup) {
    insert("ai_context_requests", {{"id", id},
                                   {"conversation_id", conversation},
                                   {"source_message_id", source_message},
                                   {"source_call_attempt_id", source_attempt},
                                   {"source_snapshot_json", R"({"projectId":"p1"})"},
                                   {"reason", "Needs the notes."},
                                   {"requested_refs_json", "[]"},
                                   {"reviewed_candidates_json", "[]"},
                                   {"state", "APPROVED"},
                                   {"decision_action_message_id", decision},
                                   {"decision_type", "APPROVE"},
                                   {"decision_at", "2025-01-02T03:07:00.000Z"},
                                   {"approved_refs_json", "[]"},
                                   {"followup_call_attempt_id", followup},
                                   {"created_at", "2025-01-02T03:06:00.000Z"}});
  }

  // Conversation "c3": the user's text q0 answered by s0, then `approvals` approved
  // follow-ups, each attempt s<k> triggered by the approval act<k> of the request
  // raised by the answer before it; the last attempt is started, the rest succeeded.
  void approval_chain(int approvals, const std::string& first_source_status = "succeeded") {
    add_conversation("c3");
    std::int64_t sequence = 1;
    add_message("q0", "c3", sequence++, "user", "The question that started it all?");
    add_message("ans0", "c3", sequence++, "assistant");
    add_attempt("s0", "c3", 1, "q0", first_source_status, "ans0");
    for (int k = 1; k <= approvals; ++k) {
      const std::string n = std::to_string(k);
      const std::string before = std::to_string(k - 1);
      action_message("act" + n, "c3", sequence++, "req" + n);
      if (k == approvals) {
        add_attempt("s" + n, "c3", k + 1, "act" + n, "started");
      } else {
        add_message("ans" + n, "c3", sequence++, "assistant");
        add_attempt("s" + n, "c3", k + 1, "act" + n, "succeeded", "ans" + n);
      }
      approved_request("req" + n, "c3", "ans" + before, "s" + before, "act" + n, "s" + n);
    }
  }

  // In c1: the approval act-x of request req-x, raised by the answer r0 of a0, whose
  // follow-up sx is started; the request names `decision` as its deciding message.
  void approve_earlier_turn(const std::string& decision) {
    action_message("act-x", "c1", 4, "req-x");
    add_attempt("sx", "c1", 3, "act-x", "started");
    approved_request("req-x", "c1", "r0", "a0", decision, "sx");
  }

  std::string read(const std::string& attempt, const std::string& conversation, const std::string& trigger) {
    // The gateway reads on a read-only connection of its own.
    auto conn = store::open_read_only_connection(app());
    EXPECT_TRUE(conn) << conn.error();
    if (!conn) return "";
    auto selection = ai_material::read_authorized_material_selection_in_connection(*conn, attempt, conversation, trigger);
    if (!selection) return failure_name(selection.error());
    std::string out = selection->purpose + " | " + selection->user_question + " | " +
                      (selection->reached_through_approved_followup ? "followup" : "direct") + " | files:";
    for (const auto& file : selection->authorized_files) {
      out += " " + file.file_ref_id + "=" + std::filesystem::path(file.path).filename().string() + "," +
             file.location_mode + "," + file.resource_kind;
    }
    out += " | root: ";
    out += !selection->managed_root ? "none" : *selection->managed_root == root_.string() ? "configured" : "other";
    out += " | refs: " + selection->context_source_refs.dump();
    return out;
  }

 protected:
  std::filesystem::path root_;
};

// One row of the table: extra rows or changes, then the attempt, conversation and
// trigger the gateway names, and what it reads.
struct SelectionCase {
  std::string name;
  std::function<void(SelectionStore&)> change;
  std::string attempt, conversation, trigger;
  std::string expected;
};

void PrintTo(const SelectionCase& c, std::ostream* out) { *out << c.name; }

class MaterialSelection : public SelectionStore, public ::testing::WithParamInterface<SelectionCase> {};

void nothing(SelectionStore&) {}

const std::string kA1Selection =
    "chat_response | What does the pilot show? | direct | files: f-a=notes.md,managed,file "
    "f-b=missing.md,managed,file | root: configured | refs: [{\"entityId\":\"p1\",\"field\":\"project\"}]";

std::vector<SelectionCase> selection_cases() {
  return {
      {"the started attempt with its files, one missing from disk and still listed", nothing, "a1", "c1", "m1",
       kA1Selection},
      {"an attempt without files reads no root",
       [](SelectionStore& t) {
         t.add_message("m2", "c1", 4, "user", "Second question?");
         t.add_attempt("a2", "c1", 3, "m2", "started", "", {{"purpose", "parse_draft"}});
       },
       "a2", "c1", "m2", "parse_draft | Second question? | direct | files: | root: none | refs: []"},
      {"an attempt without files while the root cannot be read",
       [](SelectionStore& t) {
         t.add_message("m2", "c1", 4, "user", "Second question?");
         t.add_attempt("a2", "c1", 3, "m2", "started");
         t.exec("DROP TABLE managed_root_settings");
       },
       "a2", "c1", "m2", "chat_response | Second question? | direct | files: | root: none | refs: []"},
      {"an attempt with files while the root cannot be read",
       [](SelectionStore& t) { t.exec("DROP TABLE managed_root_settings"); }, "a1", "c1", "m1", "ReadFailed"},
      {"no root configured", [](SelectionStore& t) { t.exec("DELETE FROM managed_root_settings"); }, "a1", "c1", "m1",
       "chat_response | What does the pilot show? | direct | files: f-a=notes.md,managed,file "
       "f-b=missing.md,managed,file | root: none | refs: [{\"entityId\":\"p1\",\"field\":\"project\"}]"},
      {"an unknown attempt", nothing, "a9", "c1", "m1", "NotAuthorized"},
      {"another conversation",
       [](SelectionStore& t) { t.add_conversation("c2"); }, "a1", "c2", "m1", "NotAuthorized"},
      {"another trigger message", nothing, "a1", "c1", "m0", "NotAuthorized"},
      {"a request id other than the attempt id",
       [](SelectionStore& t) { t.add_attempt("a2", "c1", 3, "m1", "started", "", {{"request_id", "a2-request"}}); }, "a2",
       "c1", "m1", "NotAuthorized"},
      {"an action draft",
       [](SelectionStore& t) {
         t.add_attempt("a2", "c1", 3, "r0", "started", "",
                       {{"purpose", "action_draft_generation"}, {"trigger_call_attempt_id", "a0"}});
       },
       "a2", "c1", "r0", "NotAuthorized"},
      {"a settled attempt that does not match is not authorised first", nothing, "a0", "c1", "m1", "NotAuthorized"},
      {"a succeeded attempt", nothing, "a0", "c1", "m0", "AttemptNotActive"},
      {"a failed attempt",
       [](SelectionStore& t) {
         t.add_message("m2", "c1", 4, "user");
         t.add_attempt("a2", "c1", 3, "m2", "failed");
       },
       "a2", "c1", "m2", "AttemptNotActive"},
      {"an assistant message as trigger",
       [](SelectionStore& t) { t.add_attempt("a2", "c1", 3, "r0", "started"); }, "a2", "c1", "r0", "NotAuthorized"},
      {"a text message that carries an action",
       [](SelectionStore& t) {
         t.exec("DROP TRIGGER trg_ai_message_kind_insert_guard");
         t.exec("INSERT INTO ai_messages(id,conversation_id,sequence,role,content,created_at,message_kind,action_type,"
                "action_ref_id) VALUES ('m2','c1',4,'user','Hi','t','text','APPROVE_CONTEXT_REQUEST','x')");
         t.add_attempt("a2", "c1", 3, "m2", "started");
       },
       "a2", "c1", "m2", "NotAuthorized"},
      {"provenance the reader refuses",
       [](SelectionStore& t) {
         t.add_message("m2", "c1", 4, "user");
         t.add_attempt("a2", "c1", 3, "m2", "started", "",
                       {{"context_source_refs_json", std::string(600, '[') + std::string(600, ']')}});
       },
       "a2", "c1", "m2", "ReadFailed"},
      {"the attempts cannot be read",
       [](SelectionStore& t) { t.exec("ALTER TABLE ai_call_attempts RENAME COLUMN context_source_refs_json TO refs"); },
       "a1", "c1", "m1", "ReadFailed"},
      {"the authorisations cannot be read",
       [](SelectionStore& t) { t.exec("DROP TABLE ai_call_attempt_file_ref_authorizations"); }, "a1", "c1", "m1",
       "ReadFailed"},
      {"a soft-deleted file", [](SelectionStore& t) { t.authorize("a1", "f-deleted"); }, "a1", "c1", "m1",
       "Unavailable"},
      {"a folder", [](SelectionStore& t) { t.authorize("a1", "f-folder"); }, "a1", "c1", "m1",
       "Unavailable"},
      {"a file reference row gone", [](SelectionStore& t) { t.authorize("a1", "f-gone"); }, "a1", "c1", "m1",
       "Unavailable"},
      {"one approval", [](SelectionStore& t) { t.approval_chain(1); }, "s1", "c3", "act1",
       "chat_response | The question that started it all? | followup | files: | root: none | refs: []"},
      {"seven approvals", [](SelectionStore& t) { t.approval_chain(7); }, "s7", "c3", "act7",
       "chat_response | The question that started it all? | followup | files: | root: none | refs: []"},
      {"eight approvals", [](SelectionStore& t) { t.approval_chain(8); }, "s8", "c3", "act8",
       "NotAuthorized"},
      {"an approval whose follow-up is another attempt",
       [](SelectionStore& t) {
         t.approval_chain(1);
         t.add_attempt("s1-other", "c3", 3, "act1", "started");
       },
       "s1-other", "c3", "act1", "NotAuthorized"},
      {"an approval whose source attempt failed", [](SelectionStore& t) { t.approval_chain(1, "failed"); },
       "s1", "c3", "act1", "NotAuthorized"},
      {"an approval of the earlier turn's request",
       [](SelectionStore& t) { t.approve_earlier_turn("act-x"); }, "sx", "c1", "act-x",
       "chat_response | Earlier question? | followup | files: | root: none | refs: []"},
      {"an approval of a request that another message decided",
       [](SelectionStore& t) { t.approve_earlier_turn("m1"); }, "sx", "c1", "act-x", "NotAuthorized"},
      {"context requests that cannot be read",
       [](SelectionStore& t) {
         t.approval_chain(1);
         t.exec("ALTER TABLE ai_context_requests RENAME COLUMN followup_call_attempt_id TO followup");
       },
       "s1", "c3", "act1", "ReadFailed"},
      {"messages that cannot be read",
       [](SelectionStore& t) { t.exec("ALTER TABLE ai_messages RENAME COLUMN action_ref_id TO action_ref"); }, "a1",
       "c1", "m1", "ReadFailed"},
  };
}

TEST_P(MaterialSelection, ReadsWhatTheGatewayMaySend) {
  const SelectionCase& c = GetParam();
  c.change(*this);
  EXPECT_EQ(read(c.attempt, c.conversation, c.trigger), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, MaterialSelection, ::testing::ValuesIn(selection_cases()));

// A stream's events as it sent them.
class KeptEvents final : public ai_gateway::StreamEventSink {
 public:
  bool send(const ::tarvend::json::OrderedJson& event) override {
    events.push_back(json::parse(::tarvend::json::dump(event)));
    return true;
  }
  std::vector<json> events;
};

// The follow-up s1 of conversation c3, reached through one approval, with f-a
// authorised: its gate runs every statement of the selection. DeepSeek is keyed
// (configuration revision 2); no provider is ever reached.
class GateReads : public SelectionStore {
 protected:
  void SetUp() override {
    SelectionStore::SetUp();
    approval_chain(1);
    authorize("s1", "f-a");
    ASSERT_TRUE(configuration_.set_api_key("deepseek", secret::SecretBytes("sk-test")));
    const auto path = store::database_path(app());
    ASSERT_TRUE(path);
    database_ = *path;
    runtime_.database_path = database_.string();
    runtime_.read_selection = ai_material::gateway_material_selection_reader();
  }

  // Streams s1 once, on a registry of its own, with an empty envelope (refused only
  // after the store was read); the events it sent.
  std::vector<json> stream() {
    ai_gateway::AIStreamingState streams;
    ai_gateway::AITextStreamRequest request;
    request.expected_configuration_revision = 2;
    request.request_id = request.call_attempt_id = "s1";
    request.conversation_id = "c3";
    request.trigger_message_id = "act1";
    auto sink = std::make_shared<KeptEvents>();
    EXPECT_TRUE(ai_gateway::stream_ai_text(request, sink, streams, runtime_, configuration_));
    return sink->events;
  }

  // The page settles every refusal but the three that say the attempt is not this
  // stream's; a read failure it settles as failed.
  void expect_read_failure_the_page_settles(const std::vector<json>& events) {
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0]["eventSequence"], 0);
    EXPECT_EQ(events[0]["eventKind"], "failed");
    EXPECT_EQ(events[0]["errorCode"], "material_read_failed");
    EXPECT_EQ(events[0]["errorRetryable"], true);
  }
  void settle_as_the_page_does() {
    ok("db_settle_ai_call_attempt_failure", {{"input",
                                              {{"attemptId", "s1"},
                                               {"errorCode", "material_read_failed"},
                                               {"errorMessage", "The canonical material authorization could not be read safely."},
                                               {"errorRetryable", true},
                                               {"settledAt", "2025-01-02T03:09:00.000Z"}}}});
    EXPECT_EQ(count("SELECT count(*) FROM ai_call_attempts WHERE id='s1' AND status='failed'"), 1);
  }

  ai_gateway::ProviderConfigurationService configuration_{
      ai_gateway::ProviderConfigurationDeps{ai_gateway::memory_credential_stores(), nullptr, "http://127.0.0.1:9"}};
  ai_gateway::AuthorizedMaterialRuntime runtime_;
  std::filesystem::path database_;
};

// Each statement of the gate failing in turn as a disk that refuses the read would: the
// failure is never taken for a refusal of the attempt.
TEST_F(GateReads, EachStatementThatCannotBeReadIsARetryableReadFailure) {
  std::uint64_t failed = 0;
  for (std::uint64_t n = 1; n < 50; ++n) {
    SCOPED_TRACE(n);
    fault::arm(store::sqlite::kFaultRead, fault::Action::Fail, n);
    const auto events = stream();
    const bool reached = fault::hits(store::sqlite::kFaultRead) >= n;
    fault::disarm_all();
    if (!reached) {
      // Past the last statement every read went through; the empty envelope is what
      // the gate refuses then.
      ASSERT_EQ(events.size(), 1U);
      EXPECT_EQ(events[0]["errorCode"], "material_prompt_assembly_failed");
      break;
    }
    expect_read_failure_the_page_settles(events);
    ++failed;
  }
  // The attempt, the approval, its request, the source attempt, the user's text, the
  // authorised files and the managed root.
  EXPECT_EQ(failed, 7U);
  settle_as_the_page_does();
}

struct UnreadableCase {
  std::string name;
  std::function<void(class UnreadableStore&)> make_unreadable;
};

void PrintTo(const UnreadableCase& c, std::ostream* out) { *out << c.name; }

class UnreadableStore : public GateReads, public ::testing::WithParamInterface<UnreadableCase> {
 public:
  using GateReads::exec;

  // Overwrites the first page of `table` with bytes no page can hold.
  void damage(const std::string& table) {
    const auto page_size = count("PRAGMA page_size");
    const auto root = count("SELECT rootpage FROM sqlite_schema WHERE name='" + table + "'");
    std::fstream file(database_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>((root - 1) * page_size));
    const std::string garbage(static_cast<std::size_t>(page_size), '\xA5');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    ASSERT_TRUE(file.good());
  }

  // Another connection writes and keeps its lock longer than the gate waits.
  void lock_beyond_the_wait() {
    runtime_.database_wait = std::chrono::milliseconds(200);
    holder_ = db();
    ASSERT_TRUE(holder_.exec("BEGIN EXCLUSIVE"));
  }

  store::sqlite::Connection holder_;
};

std::vector<UnreadableCase> unreadable_cases() {
  std::vector<UnreadableCase> cases;
  for (const std::string table : {"ai_call_attempts", "ai_messages", "ai_context_requests",
                                   "ai_call_attempt_file_ref_authorizations", "file_refs", "managed_root_settings"}) {
    cases.push_back({"table " + table + " gone",
                     [table](UnreadableStore& t) { t.exec("ALTER TABLE " + table + " RENAME TO gone_" + table); }});
  }
  cases.push_back({"a damaged page of the messages", [](UnreadableStore& t) { t.damage("ai_messages"); }});
  cases.push_back({"locked beyond the wait", [](UnreadableStore& t) { t.lock_beyond_the_wait(); }});
  return cases;
}

TEST_P(UnreadableStore, IsARetryableReadFailure) {
  GetParam().make_unreadable(*this);
  expect_read_failure_the_page_settles(stream());
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadableStore, ::testing::ValuesIn(unreadable_cases()));

}  // namespace
}  // namespace tarvend::test::ai_ledger_fixture
