/*
 * Writes test rows straight into the ledger's tables and reads the state back for comparison.
 * Every row goes through insert_row, which turns a JSON object into a bound INSERT; the row
 * builders fill in defaults and let a caller's fields replace them. The LedgerTest methods open a
 * connection for the work and release it on return. The larger seed is built from the same
 * helpers, parents before the rows that name them, and ai_tables_dump gives a text that can be
 * compared before and after a command.
 */
#include "ledger_fixture.hpp"

#include <fstream>
#include <vector>

#include "ai_fixture.hpp"
#include "common/json.hpp"

namespace tarvend::test::ai_ledger_fixture {

namespace sqlite = store::sqlite;

// Takes one JSON member per column and binds the values by number. {"id":"m1","sequence":4}
// becomes the columns "id,sequence" with the marks "?1,?2". Columns not named are left to the
// table's defaults.
void insert_row(sqlite::Connection& db, const std::string& table, const json& row) {
  std::string columns;
  std::string marks;
  std::vector<sqlite::Value> values;
  for (const auto& [key, value] : row.items()) {
    if (!columns.empty()) {
      columns += ",";
      marks += ",";
    }
    // A column name cannot be bound, so the key goes into the SQL as it stands and must be a real
    // column of the table.
    columns += key;
    // Must run before the value is appended: with no values yet, size() + 1 gives ?1, the first
    // parameter number in SQLite.
    marks += "?" + std::to_string(values.size() + 1);
    if (value.is_null()) {
      values.emplace_back(sqlite::Null{});
    } else if (value.is_boolean()) {
      // SQLite has no boolean type, so true and false are stored as 1 and 0.
      values.emplace_back(std::int64_t{value.get<bool>() ? 1 : 0});
    } else if (value.is_number_integer()) {
      values.emplace_back(value.get<std::int64_t>());
    } else if (value.is_string()) {
      values.emplace_back(value.get<std::string>());
    } else {
      // Arrays and objects are stored as JSON text, so callers can pass them directly for the
      // *_json columns. A number with a fraction also ends up here, as text.
      values.emplace_back(tarvend::json::dump(value));
    }
  }
  auto done = sqlite::execute(db, "INSERT INTO " + table + "(" + columns + ") VALUES (" + marks + ")", values);
  // Stops only this function. The caller goes on after a failed insert, so the first failure in
  // the log is the one to look at.
  ASSERT_TRUE(done) << done.error().message << " inserting into " << table << " " << row.dump();
}

// The identity key is the path, "#" and the id, so two references can share a path and still have
// different keys.
json file_ref_row(const std::string& id, const std::filesystem::path& path, const std::string& location_mode,
                  const json& fields) {
  json row = {{"id", id},
              {"owner_type", "project"},
              {"owner_id", "p1"},
              {"resource_kind", "file"},
              {"file_role", "attachment"},
              {"location_mode", location_mode},
              {"file_type", "markdown"},
              {"path", path.string()},
              {"path_identity_key", path.string() + "#" + id},
              {"title", "Title of " + id},
              {"created_at", "2025-01-01T00:00:00.000Z"},
              {"updated_at", "2025-01-01T00:00:00.000Z"}};
  // Applied last, so a caller's field replaces the default of the same name or adds a column, for
  // example deleted_at.
  row.update(fields);
  return row;
}

void LedgerTest::insert(const std::string& table, const json& row) {
  auto conn = db();
  insert_row(conn, table, row);
}

// The same time fills both columns, so a new conversation counts as unchanged since its creation.
// The stable key follows from the id: c1 gets "global-ai-chat/c1".
void LedgerTest::add_conversation(const std::string& id, const std::string& at) {
  insert("ai_conversations",
         {{"id", id}, {"stable_key", "global-ai-chat/" + id}, {"created_at", at}, {"updated_at", at}});
}

void LedgerTest::add_message(const std::string& id, const std::string& conversation, std::int64_t sequence,
                             const std::string& role, const std::string& content) {
  // An empty content means the default text, so m1 gets "content of m1". A message that is really
  // empty has to go through insert.
  insert("ai_messages", {{"id", id},
                         {"conversation_id", conversation},
                         {"sequence", sequence},
                         {"role", role},
                         {"content", content.empty() ? "content of " + id : content},
                         {"created_at", "2025-01-02T03:05:00.000Z"}});
}

// Builds a row whose optional columns follow from the status, so that a caller who names a status
// gets matching settlement data. The id is used as the request id as well.
json chat_attempt_row(const std::string& id, const std::string& conversation, std::int64_t sequence,
                      const std::string& trigger, const std::string& status, const std::string& result) {
  json row = {{"id", id},
              {"request_id", id},
              {"conversation_id", conversation},
              {"sequence", sequence},
              {"purpose", "chat_response"},
              {"trigger_message_id", trigger},
              {"provider", "deepseek"},
              {"model", "deepseek-chat"},
              {"status", status},
              {"context_package_id", "package-" + id},
              {"context_package_version", "v1"},
              {"context_source_refs_json", "[]"},
              {"warnings_json", "[]"},
              {"prompt_package_id", "prompt-" + id},
              {"prompt_created_at", "2025-01-02T03:05:01.000Z"},
              {"started_at", "2025-01-02T03:05:01.000Z"}};
  // An attempt that is still "started" has no settled time; every other status gets one, eight
  // seconds after the start.
  if (status != "started") row["settled_at"] = "2025-01-02T03:05:09.000Z";
  // Set for each succeeded attempt, even when the result is an empty text. A caller whose attempt
  // produced no message has to override it with null.
  if (status == "succeeded") row["result_message_id"] = result;
  if (status == "failed") row["error_code"] = "provider_timeout";
  return row;
}

void LedgerTest::add_attempt(const std::string& id, const std::string& conversation, std::int64_t sequence,
                             const std::string& trigger, const std::string& status, const std::string& result,
                             const json& fields) {
  // The caller's fields are merged after the status has filled in its columns, so they win over
  // both the defaults and the derived values.
  json row = chat_attempt_row(id, conversation, sequence, trigger, status, result);
  row.update(fields);
  insert("ai_call_attempts", row);
}

// Builds c1 as a conversation with a failed call, a retry, a regenerated answer, parsed results
// and two context requests, and c2 as a small neighbour. The ids are fixed and refer to one
// another, so renaming one means changing each row that names it.
void LedgerTest::seed_reviewed_conversation() {
  const auto root = work_dir() / "root";
  std::filesystem::create_directories(root);
  { std::ofstream(root / "notes.md") << "# Notes\n"; }
  { std::ofstream(root / "old.md") << "# Old notes\n"; }
  insert("managed_root_settings", {{"id", "managed-root"},
                                   {"configured_root", root.string()},
                                   {"created_at", "2025-01-01T00:00:00.000Z"},
                                   {"updated_at", "2025-01-01T00:00:00.000Z"}});
  // A null deleted_at is bound as SQL NULL and marks a live reference. The lambda does not check
  // that the file exists, which f-missing relies on.
  const auto file_ref = [&](const std::string& id, const std::string& file, const json& deleted_at) {
    const std::string path = (root / file).string();
    insert("file_refs", {{"id", id},
                         {"owner_type", "project"},
                         {"owner_id", "p1"},
                         {"resource_kind", "file"},
                         {"file_role", "attachment"},
                         {"location_mode", "managed"},
                         {"file_type", "markdown"},
                         {"path", path},
                         {"path_identity_key", path},
                         {"title", "Title of " + id},
                         {"created_at", "2025-01-01T00:00:00.000Z"},
                         {"updated_at", "2025-01-01T00:00:00.000Z"},
                         {"deleted_at", deleted_at}});
  };
  // Three states of a reference: a live row with a file on disk, a deleted row whose file is still
  // there, and a live row whose file was not written.
  file_ref("f-live", "notes.md", nullptr);
  file_ref("f-deleted", "old.md", "2025-01-02T00:00:00.000Z");
  file_ref("f-missing", "missing.md", nullptr);

  add_conversation("c1");
  add_message("m1", "c1", 1, "user", "What does the pilot show?");
  add_message("m2", "c1", 2, "assistant", "First answer.");
  add_message("m3", "c1", 3, "assistant", "Regenerated answer.");
  add_message("m4", "c1", 4, "user", "Turn this into results.");
  add_message("m5", "c1", 5, "assistant", "Parse draft answer.");
  // a1 and a2 share the trigger m1: the first call failed and the second produced m2.
  add_attempt("a1", "c1", 1, "m1", "failed");
  add_attempt("a2", "c1", 2, "m1", "succeeded", "m2",
              {{"context_source_refs_json", R"([{"label":"Pilot","field":"constraintDescriptor"}])"},
               {"budget_summary_json", R"({"used":1200,"limit":12000})"}});
  // f-gone has no row in file_refs at all, a fourth state beside the three above. The order is
  // neither alphabetical nor that of the references, and all four rows share one time, so a reader
  // that sorts them can be told from one that does not.
  for (const char* file : {"f-missing", "f-live", "f-gone", "f-deleted"}) {
    insert("ai_call_attempt_file_ref_authorizations", {{"call_attempt_id", "a2"},
                                                       {"file_ref_id", file},
                                                       {"display_name", std::string("Shown ") + file},
                                                       {"resource_kind", "file"},
                                                       {"file_type", "markdown"},
                                                       {"authorized_at", "2025-01-02T03:05:01.000Z"}});
  }
  // The regenerated answer keeps m1 as its trigger and names a2 as the call it follows, which sets
  // it apart from the plain retry a2.
  add_attempt("a3", "c1", 3, "m1", "succeeded", "m3", {{"trigger_call_attempt_id", "a2"}});
  add_attempt("a4", "c1", 4, "m4", "succeeded", "m5", {{"purpose", "parse_draft"}});
  // The empty result passed here would be stored as an empty text because the status is
  // "succeeded". The null in the fields replaces it, since this call produced no message.
  add_attempt(
      "a5", "c1", 5, "m3", "succeeded", "",
      {{"purpose", "action_draft_generation"}, {"trigger_call_attempt_id", "a3"}, {"result_message_id", nullptr}});
  // m6 and r1 name each other: the message through action_ref_id, the request through its decision
  // message. The message goes in first.
  insert("ai_messages", {{"id", "m6"},
                         {"conversation_id", "c1"},
                         {"sequence", 6},
                         {"role", "user"},
                         {"content", "REJECT_CONTEXT_REQUEST"},
                         {"created_at", "2025-01-02T03:07:00.000Z"},
                         {"message_kind", "context_request_action"},
                         {"action_type", "REJECT_CONTEXT_REQUEST"},
                         {"action_ref_id", "r1"}});
  add_message("m7", "c1", 7, "user", "And the control group?");
  // Ends c1 on a question whose only call failed, so the last user message has no answer.
  add_attempt("a6", "c1", 6, "m7", "failed");
  // Kept as JSON values and shared by both requests; insert_row turns them into text when it binds
  // them.
  const json source = {{"projectId", "p1"}, {"contextMode", "BRIEF"}};
  const json refs = json::array({{{"refKind", "FILE_REF"}, {"refId", "f-live"}}});
  // A decided request carries its decision type, time and action message together. The decision
  // time equals the time of m6.
  insert("ai_context_requests", {{"id", "r1"},
                                 {"conversation_id", "c1"},
                                 {"source_message_id", "m5"},
                                 {"source_call_attempt_id", "a4"},
                                 {"source_snapshot_json", source},
                                 {"reason", "Needs the notes."},
                                 {"requested_refs_json", refs},
                                 {"reviewed_candidates_json", refs},
                                 {"state", "REJECTED"},
                                 {"decision_action_message_id", "m6"},
                                 {"decision_type", "REJECT"},
                                 {"decision_at", "2025-01-02T03:07:00.000Z"},
                                 {"created_at", "2025-01-02T03:06:00.000Z"}});
  // Still pending, so the decision columns are left out. It was created 30 seconds before r1 but
  // is inserted after it, so insertion order and time order differ.
  insert("ai_context_requests", {{"id", "r2"},
                                 {"conversation_id", "c1"},
                                 {"source_message_id", "m3"},
                                 {"source_call_attempt_id", "a3"},
                                 {"source_snapshot_json", source},
                                 {"reason", "More context."},
                                 {"requested_refs_json", refs},
                                 {"reviewed_candidates_json", refs},
                                 {"state", "PENDING"},
                                 {"created_at", "2025-01-02T03:05:30.000Z"}});
  // The results come from one batch of the parse call a4. Apart from ordinal and id they start out
  // equal, and the fields then change what a case needs.
  const auto result = [&](const std::string& id, int ordinal, const json& fields) {
    json row = {{"id", id},
                {"batch_id", "b1"},
                {"ordinal", ordinal},
                {"conversation_id", "c1"},
                {"parse_call_attempt_id", "a4"},
                {"category", "DATA_OPERATION"},
                {"action", "CREATE"},
                {"target_json", R"({"table":"tasks","kind":"record"})"},
                {"source_json", "{}"},
                {"original_payload_json", R"({"title":"Collect data"})"},
                {"visible_payload_json", R"({"title":"Collect data"})"},
                {"visible_payload_fingerprint", "mv13-a6-" + id},
                {"validation_issues_json", "[]"},
                {"disposition", "PENDING"},
                {"created_at", "2025-01-02T03:06:30.000Z"},
                {"updated_at", "2025-01-02T03:06:30.000Z"}};
    row.update(fields);
    insert("ai_standard_results", row);
  };
  // Ordinal 2 goes in before ordinal 1, so reading in insertion order would give the wrong
  // sequence. A dismissed result also has a decision time, and updated_at moves with it.
  result("s-2", 2,
         {{"disposition", "DISMISSED"},
          {"decided_at", "2025-01-02T03:08:00.000Z"},
          {"updated_at", "2025-01-02T03:08:00.000Z"}});
  result("s-1", 1, json::object());

  // c2 shares the file f-live with c1. A read of one conversation that forgot to filter by
  // conversation would pick up the other's rows.
  add_conversation("c2");
  add_message("c2-m1", "c2", 1, "user");
  add_message("c2-m2", "c2", 2, "assistant");
  add_attempt("c2-a1", "c2", 1, "c2-m1", "succeeded", "c2-m2");
  insert("ai_call_attempt_file_ref_authorizations", {{"call_attempt_id", "c2-a1"},
                                                     {"file_ref_id", "f-live"},
                                                     {"display_name", "Notes"},
                                                     {"resource_kind", "file"},
                                                     {"file_type", "markdown"},
                                                     {"authorized_at", "2025-01-02T03:05:01.000Z"}});
}

// On a refusal the test is marked as failed and a null value comes back, so a caller's dump()
// gives "null" and does not crash. The error is read only when the check fails.
ordered_json LedgerTest::ok_ordered(const std::string& name, const json& args) {
  auto reply = call(name, args);
  EXPECT_TRUE(reply) << name << " " << args.dump() << " rejected: " << reply.error().dump();
  return reply ? *reply : ordered_json();
}

// Each table's dump follows a heading with its name, in a fixed order, so two texts can be
// compared directly and a difference can be traced to its table.
std::string LedgerTest::ai_tables_dump() {
  auto conn = db();
  std::string out;
  // Only changes in these tables are noticed. A command that writes to another table needs that
  // table added here before a "nothing changed" check covers it.
  for (const char* table :
       {"ai_conversations", "ai_messages", "ai_call_attempts", "ai_call_attempt_file_ref_authorizations",
        "ai_context_requests", "ai_standard_results", "ai_conversation_management", "file_refs"}) {
    out += std::string(table) + ":\n" + test::ai::dump(conn, table);
  }
  return out;
}

}  // namespace tarvend::test::ai_ledger_fixture
