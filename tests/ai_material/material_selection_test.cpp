// What a streamed call may send, read from a database made by the real start-up and
// seeded as a researcher leaves it: every way the started attempt can fail to match,
// settled attempts, approval chains, authorised files gone or moved, and the store
// failing under each read.
#include "ai_material/material_selection.hpp"

#include <fstream>
#include <functional>

#include "ledger_fixture.hpp"
#include "store/db.hpp"

namespace tarvend::test::ai_ledger_fixture {
namespace {

using ai_material::AIAuthorizedMaterialSelectionFailure;

// One row of the table: extra rows or changes, then the attempt, conversation and
// trigger the gateway names, and what it reads.
struct SelectionCase {
  std::string name;
  std::function<void(class MaterialSelection&)> change;
  std::string attempt, conversation, trigger;
  std::string expected;
};

void PrintTo(const SelectionCase& c, std::ostream* out) { *out << c.name; }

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

class MaterialSelection : public LedgerTest, public ::testing::WithParamInterface<SelectionCase> {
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

void nothing(MaterialSelection&) {}

const std::string kA1Selection =
    "chat_response | What does the pilot show? | direct | files: f-a=notes.md,managed,file "
    "f-b=missing.md,managed,file | root: configured | refs: [{\"entityId\":\"p1\",\"field\":\"project\"}]";

std::vector<SelectionCase> selection_cases() {
  return {
      {"the started attempt with its files, one missing from disk and still listed", nothing, "a1", "c1", "m1",
       kA1Selection},
      {"an attempt without files reads no root",
       [](MaterialSelection& t) {
         t.add_message("m2", "c1", 4, "user", "Second question?");
         t.add_attempt("a2", "c1", 3, "m2", "started", "", {{"purpose", "parse_draft"}});
       },
       "a2", "c1", "m2", "parse_draft | Second question? | direct | files: | root: none | refs: []"},
      {"an attempt without files while the root cannot be read",
       [](MaterialSelection& t) {
         t.add_message("m2", "c1", 4, "user", "Second question?");
         t.add_attempt("a2", "c1", 3, "m2", "started");
         t.exec("DROP TABLE managed_root_settings");
       },
       "a2", "c1", "m2", "chat_response | Second question? | direct | files: | root: none | refs: []"},
      {"an attempt with files while the root cannot be read",
       [](MaterialSelection& t) { t.exec("DROP TABLE managed_root_settings"); }, "a1", "c1", "m1", "ReadFailed"},
      {"no root configured", [](MaterialSelection& t) { t.exec("DELETE FROM managed_root_settings"); }, "a1", "c1", "m1",
       "chat_response | What does the pilot show? | direct | files: f-a=notes.md,managed,file "
       "f-b=missing.md,managed,file | root: none | refs: [{\"entityId\":\"p1\",\"field\":\"project\"}]"},
      {"an unknown attempt", nothing, "a9", "c1", "m1", "NotAuthorized"},
      {"another conversation",
       [](MaterialSelection& t) { t.add_conversation("c2"); }, "a1", "c2", "m1", "NotAuthorized"},
      {"another trigger message", nothing, "a1", "c1", "m0", "NotAuthorized"},
      {"a request id other than the attempt id",
       [](MaterialSelection& t) { t.add_attempt("a2", "c1", 3, "m1", "started", "", {{"request_id", "a2-request"}}); }, "a2",
       "c1", "m1", "NotAuthorized"},
      {"an action draft",
       [](MaterialSelection& t) {
         t.add_attempt("a2", "c1", 3, "r0", "started", "",
                       {{"purpose", "action_draft_generation"}, {"trigger_call_attempt_id", "a0"}});
       },
       "a2", "c1", "r0", "NotAuthorized"},
      {"a settled attempt that does not match is not authorised first", nothing, "a0", "c1", "m1", "NotAuthorized"},
      {"a succeeded attempt", nothing, "a0", "c1", "m0", "AttemptNotActive"},
      {"a failed attempt",
       [](MaterialSelection& t) {
         t.add_message("m2", "c1", 4, "user");
         t.add_attempt("a2", "c1", 3, "m2", "failed");
       },
       "a2", "c1", "m2", "AttemptNotActive"},
      {"an assistant message as trigger",
       [](MaterialSelection& t) { t.add_attempt("a2", "c1", 3, "r0", "started"); }, "a2", "c1", "r0", "NotAuthorized"},
      {"a text message that carries an action",
       [](MaterialSelection& t) {
         t.exec("DROP TRIGGER trg_ai_message_kind_insert_guard");
         t.exec("INSERT INTO ai_messages(id,conversation_id,sequence,role,content,created_at,message_kind,action_type,"
                "action_ref_id) VALUES ('m2','c1',4,'user','Hi','t','text','APPROVE_CONTEXT_REQUEST','x')");
         t.add_attempt("a2", "c1", 3, "m2", "started");
       },
       "a2", "c1", "m2", "NotAuthorized"},
      {"provenance the reader refuses",
       [](MaterialSelection& t) {
         t.add_message("m2", "c1", 4, "user");
         t.add_attempt("a2", "c1", 3, "m2", "started", "",
                       {{"context_source_refs_json", std::string(600, '[') + std::string(600, ']')}});
       },
       "a2", "c1", "m2", "ReadFailed"},
      {"the attempts cannot be read",
       [](MaterialSelection& t) { t.exec("ALTER TABLE ai_call_attempts RENAME COLUMN context_source_refs_json TO refs"); },
       "a1", "c1", "m1", "ReadFailed"},
      {"the authorisations cannot be read",
       [](MaterialSelection& t) { t.exec("DROP TABLE ai_call_attempt_file_ref_authorizations"); }, "a1", "c1", "m1",
       "ReadFailed"},
      {"a soft-deleted file", [](MaterialSelection& t) { t.authorize("a1", "f-deleted"); }, "a1", "c1", "m1",
       "Unavailable"},
      {"a folder", [](MaterialSelection& t) { t.authorize("a1", "f-folder"); }, "a1", "c1", "m1",
       "Unavailable"},
      {"a file reference row gone", [](MaterialSelection& t) { t.authorize("a1", "f-gone"); }, "a1", "c1", "m1",
       "Unavailable"},
      {"one approval", [](MaterialSelection& t) { t.approval_chain(1); }, "s1", "c3", "act1",
       "chat_response | The question that started it all? | followup | files: | root: none | refs: []"},
      {"seven approvals", [](MaterialSelection& t) { t.approval_chain(7); }, "s7", "c3", "act7",
       "chat_response | The question that started it all? | followup | files: | root: none | refs: []"},
      {"eight approvals", [](MaterialSelection& t) { t.approval_chain(8); }, "s8", "c3", "act8",
       "NotAuthorized"},
      {"an approval whose follow-up is another attempt",
       [](MaterialSelection& t) {
         t.approval_chain(1);
         t.add_attempt("s1-other", "c3", 3, "act1", "started");
       },
       "s1-other", "c3", "act1", "NotAuthorized"},
      {"an approval whose source attempt failed", [](MaterialSelection& t) { t.approval_chain(1, "failed"); },
       "s1", "c3", "act1", "NotAuthorized"},
      {"an approval of the earlier turn's request",
       [](MaterialSelection& t) { t.approve_earlier_turn("act-x"); }, "sx", "c1", "act-x",
       "chat_response | Earlier question? | followup | files: | root: none | refs: []"},
      {"an approval of a request that another message decided",
       [](MaterialSelection& t) { t.approve_earlier_turn("m1"); }, "sx", "c1", "act-x", "NotAuthorized"},
      {"context requests that cannot be read",
       [](MaterialSelection& t) {
         t.approval_chain(1);
         t.exec("ALTER TABLE ai_context_requests RENAME COLUMN followup_call_attempt_id TO followup");
       },
       "s1", "c3", "act1", "NotAuthorized"},
  };
}

TEST_P(MaterialSelection, ReadsWhatTheGatewayMaySend) {
  const SelectionCase& c = GetParam();
  c.change(*this);
  EXPECT_EQ(read(c.attempt, c.conversation, c.trigger), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, MaterialSelection, ::testing::ValuesIn(selection_cases()));

}  // namespace
}  // namespace tarvend::test::ai_ledger_fixture
