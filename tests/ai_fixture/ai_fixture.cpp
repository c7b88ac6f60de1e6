/*
 * Builds ledger databases for the AI tables at a chosen schema step and fills them with rows for
 * tests. open_db creates the base ledger and runs the steps up to the requested one; the add
 * helpers then insert rows with fixed times and texts, so that runs repeat exactly. Rows that
 * others refer to go in first: conversation, messages, attempt, then what hangs on the attempt.
 * Failures are reported through gtest rather than returned, so a helper's caller goes on after
 * one.
 */
#include "ai_fixture.hpp"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "ai_foundation/schema.hpp"
#include "ai_material/schema.hpp"
#include "ai_results/schema.hpp"

namespace tarvend::test::ai {

namespace sqlite = store::sqlite;
using schema::exec;

// Must return void, because ASSERT_TRUE leaves the function with a plain return. That ends only
// this function: the caller carries on with a database that stopped at the failing step.
void apply_steps(sqlite::Connection& db, int through) {
  using Step = Result<void> (*)(sqlite::Connection&);
  // Keep the versions ascending: the loop stops at the first one above `through`, so a lower one
  // placed later would be skipped. With `through` 56, steps 55 and 56 run; below 55, none do.
  const std::pair<int, Step> steps[] = {
      {55, ai_foundation::apply_v55},
      {56, ai_material::apply_file_ref_authorization},
      {57, ai_material::apply_context_requests},
      {58, ai_results::apply_standard_result_schema_migration},
  };
  for (const auto& [version, step] : steps) {
    if (version > through) break;
    auto r = step(db);
    ASSERT_TRUE(r.has_value()) << "step " << version << ": " << r.error();
  }
}

// Unwraps a probe for use inside an expectation. A failed probe reads as false but is also
// recorded as a test failure, so a test that expects false cannot pass because of an error.
bool answer(const Result<bool>& probe_result) {
  EXPECT_TRUE(probe_result.has_value()) << probe_result.error();
  return probe_result.value_or(false);
}

// Checks that the probe answers false for each named change. Every change gets a new database, so
// they do not add up and one cannot hide another. An error from the probe is not accepted as a
// refusal, and it ends the loop with the remaining changes untested.
void expect_each_change_refused(int through, const std::vector<std::pair<std::string, std::string>>& changes,
                                const std::function<Result<bool>(sqlite::Connection&)>& probe) {
  for (const auto& [name, sql] : changes) {
    // Adds the change's name to any failure reported in this round, which would otherwise point to
    // the same line for every change.
    SCOPED_TRACE(name);
    auto db = open_db(through);
    schema::exec(db, sql);
    auto result = probe(db);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(*result);
  }
}

sqlite::Connection open_db(int through) {
  auto db = schema::open_ledger_db();
  apply_steps(db, through);
  return db;
}

// Derives the call attempts table without the 'parse_draft' purpose from the current SQL, by
// shortening the list of purposes and dropping the check that ties that purpose to a trigger
// message. The search texts must match the table's SQL to the character, spaces and line end
// included, so a change there has to be repeated here.
std::string call_attempts_before_parse_drafts() {
  auto sql = schema::replace_all(std::string(ai_foundation::kCallAttemptsTableSql),
                                 "('chat_response','action_draft_generation','parse_draft')",
                                 "('chat_response','action_draft_generation')");
  return schema::replace_all(std::move(sql), "  CHECK (purpose != 'parse_draft' OR trigger_message_id IS NOT NULL),\n",
                             "");
}

namespace {
// Only an absent text becomes NULL; an empty one stays an empty text, which the database treats as
// a value.
sqlite::Value text_or_null(const std::optional<std::string>& text) {
  if (text) return *text;
  return sqlite::Null{};
}
// Parameters are positional: the first entry fills ?1, and a number used twice in the SQL takes
// the same entry twice. The message includes the SQL, since many helpers share this line.
void run(sqlite::Connection& db, std::string_view sql, const std::vector<sqlite::Value>& params) {
  auto r = sqlite::execute(db, sql, params);
  ASSERT_TRUE(r.has_value()) << r.error().message << " in " << sql;
}
}  // namespace

// The stable key is derived from the id, so different ids never share one: "c1" gives
// "global-ai-chat/c1". Both times come from ?3.
void add_conversation(sqlite::Connection& db, std::string_view id) {
  run(db, "INSERT INTO ai_conversations(id,stable_key,created_at,updated_at) VALUES (?1,?2,?3,?3)",
      {std::string(id), "global-ai-chat/" + std::string(id), "2024-01-01T00:00:00Z"});
}

void add_message(sqlite::Connection& db, std::string_view id, std::string_view conversation, int sequence,
                 std::string_view role) {
  run(db, "INSERT INTO ai_messages(id,conversation_id,sequence,role,content,created_at) VALUES (?1,?2,?3,?4,?5,?6)",
      {std::string(id), std::string(conversation), std::int64_t{sequence}, std::string(role),
       "content of " + std::string(id), "2024-01-01T00:00:01Z"});
}

// The status alone decides which columns are filled. "started" leaves budget, usage, error and
// settling time NULL; "failed" sets budget, error and settling time but no usage; any other status
// counts as a success and sets budget, usage and settling time. The trigger and result references
// are taken from the attempt as given, whatever its status.
void add_attempt(sqlite::Connection& db, const Attempt& a) {
  const bool settled = a.status != "started";
  const bool failed = a.status == "failed";
  // ?1 serves as both id and request id, so a distinct id also gives a distinct request. The
  // values below follow the numbering up to ?18; one inserted in the middle shifts all later ones.
  run(db,
      "INSERT INTO ai_call_attempts(id,request_id,conversation_id,sequence,purpose,trigger_message_id,"
      "trigger_call_attempt_id,result_message_id,provider,model,status,context_package_id,context_package_version,"
      "context_source_refs_json,warnings_json,budget_summary_json,prompt_package_id,prompt_created_at,"
      "response_truncated,usage_input_tokens,usage_output_tokens,usage_total_tokens,error_code,error_message,"
      "error_retryable,provider_status,started_at,settled_at) VALUES (?1,?1,?2,?3,?4,?5,?6,?7,'deepseek',"
      "'deepseek-chat',?8,'package','v1','[]','[]',?9,'prompt','2024-01-01T00:00:02Z',?10,?11,?12,?13,?14,?15,"
      "?16,?17,'2024-01-01T00:00:02Z',?18)",
      {a.id, a.conversation, std::int64_t{a.sequence}, a.purpose, text_or_null(a.trigger_message),
       text_or_null(a.trigger_attempt), text_or_null(a.result_message), a.status,
       settled ? sqlite::Value{std::string("{\"limit\":12000}")} : sqlite::Value{sqlite::Null{}},
       settled && !failed ? sqlite::Value{std::int64_t{0}} : sqlite::Value{sqlite::Null{}},
       settled && !failed ? sqlite::Value{std::int64_t{10}} : sqlite::Value{sqlite::Null{}},
       settled && !failed ? sqlite::Value{std::int64_t{20}} : sqlite::Value{sqlite::Null{}},
       settled && !failed ? sqlite::Value{std::int64_t{30}} : sqlite::Value{sqlite::Null{}},
       failed ? sqlite::Value{std::string("provider_timeout")} : sqlite::Value{sqlite::Null{}},
       failed ? sqlite::Value{std::string("timed out")} : sqlite::Value{sqlite::Null{}},
       failed ? sqlite::Value{std::int64_t{1}} : sqlite::Value{sqlite::Null{}},
       failed ? sqlite::Value{std::int64_t{504}} : sqlite::Value{sqlite::Null{}},
       settled ? sqlite::Value{std::string("2024-01-01T00:00:03Z")} : sqlite::Value{sqlite::Null{}}});
}

// A complete exchange: the user message at sequence 1, the answer at 2 and a succeeded attempt
// that joins them. The conversation is created here, so its id must not be in the database yet.
void add_answered_turn(sqlite::Connection& db, const std::string& conversation, const std::string& user_message,
                       const std::string& answer, const std::string& attempt, std::string_view purpose) {
  add_conversation(db, conversation);
  add_message(db, user_message, conversation, 1);
  add_message(db, answer, conversation, 2, "assistant");
  add_attempt(db, Attempt(attempt, conversation, 1, user_message).with_purpose(std::string(purpose)).succeeded(answer));
}

// The display name is built from the file reference, so a test can tell from the name which
// reference a row came from.
void add_authorization(sqlite::Connection& db, std::string_view attempt, std::string_view file_ref) {
  run(db,
      "INSERT INTO ai_call_attempt_file_ref_authorizations(call_attempt_id,file_ref_id,display_name,resource_kind,"
      "file_type,authorized_at) VALUES (?1,?2,?3,'file','md','2024-01-01T00:00:02Z')",
      {std::string(attempt), std::string(file_ref), "Notes " + std::string(file_ref)});
}

void add_context_request(sqlite::Connection& db, std::string_view id, std::string_view conversation,
                         std::string_view source_message, std::string_view source_attempt) {
  run(db,
      "INSERT INTO ai_context_requests(id,conversation_id,source_message_id,source_call_attempt_id,"
      "source_snapshot_json,reason,requested_refs_json,reviewed_candidates_json,state,created_at) "
      "VALUES (?1,?2,?3,?4,'{\"projectId\":\"p1\"}','more context','[]','[]','PENDING','2024-01-01T00:00:04Z')",
      {std::string(id), std::string(conversation), std::string(source_message), std::string(source_attempt)});
}

// The fingerprint is a fixed text, not computed from the payload, so all results added here share
// it. Results of one batch are told apart by id and ordinal.
void add_standard_result(sqlite::Connection& db, std::string_view id, std::string_view conversation,
                         std::string_view attempt, std::string_view batch, int ordinal) {
  run(db,
      "INSERT INTO ai_standard_results(id,batch_id,ordinal,conversation_id,parse_call_attempt_id,category,action,"
      "target_json,source_json,original_payload_json,visible_payload_json,visible_payload_fingerprint,"
      "validation_issues_json,disposition,created_at,updated_at) VALUES (?1,?2,?3,?4,?5,'DATA_OPERATION','CREATE',"
      "'{}','{}','{}','{}','mv13-a6-x','[]','PENDING','2024-01-01T00:00:05Z','2024-01-01T00:00:05Z')",
      {std::string(id), std::string(batch), std::int64_t{ordinal}, std::string(conversation), std::string(attempt)});
}

// Gives a table's contents as text, so a test can compare it before and after an action. An empty
// table and a failed prepare both give "", but the failure is also recorded in the test.
std::string dump(sqlite::Connection& db, std::string_view table) {
  auto stmt = db.prepare("SELECT * FROM " + sqlite::quote_identifier(table));
  EXPECT_TRUE(stmt.has_value());
  if (!stmt) return {};
  std::vector<std::string> rows;
  while (true) {
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value());
    // Stops at the end of the rows and on a failed step alike; the expectation above has already
    // recorded the failure, and the rows read so far are still returned.
    if (!row || !*row) break;
    std::string line;
    for (int i = 0; i < stmt->column_count(); ++i) {
      // Quotes keep a real NULL apart from the text 'NULL': a row of a, NULL and 5 becomes
      // 'a'|NULL|'5'|. Storage types are not kept, so the number 5 and the text "5" look the same.
      line += stmt->column_is_null(i) ? std::string("NULL") : "'" + stmt->column_text(i) + "'";
      line += '|';
    }
    rows.push_back(std::move(line));
  }
  // A SELECT without ORDER BY promises no order; sorting makes two dumps of the same rows equal
  // however they were stored.
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& line : rows) out += line + "\n";
  return out;
}

}  // namespace tarvend::test::ai
