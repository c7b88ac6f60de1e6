// The conversation readback through the registry against the same rows read by plain
// SELECTs on one connection, for conversations of 50 and 500 turns (each turn a user
// question, a failed attempt, and a retry that succeeded with its answer). The ratio of
// the two should stay about the same as a conversation grows: the readback is linear.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "bench_support.hpp"
#include "store/db.hpp"

namespace {

using namespace tarvend;

// One data directory with a database made by the real start-up and two conversations.
struct ReadbackWorkspace {
  // Being a member, this is built before the constructor body runs, so the database exists by the
  // time seed opens a connection to it.
  bench::Workspace ws{bench::scratch_directory("readback")};

  // Each id must equal what conversation_of builds from a benchmark argument: Arg(50) reads
  // "conversation-50". A new size therefore needs its own seed call here.
  ReadbackWorkspace() {
    seed("conversation-50", 50);
    seed("conversation-500", 500);
  }

  // Writes the whole conversation as one SQL script. The id is spliced into the text between
  // quotes without escaping, so it must not contain a single quote.
  void seed(const std::string& id, int turns) {
    auto db = store::open_connection(ws.app());
    if (!db) bench::die(db.error());
    std::ostringstream sql;
    // One transaction covers every insert, so the script commits once: 500 turns make 1 + 4 * 500
    // = 2001 rows from the inserts below.
    sql << "BEGIN IMMEDIATE;INSERT INTO ai_conversations(id,stable_key,created_at,updated_at) VALUES('" << id
        << "','global-ai-chat/" << id << "','2025-01-02T03:04:05.000Z','2025-01-02T03:04:05.000Z');";
    for (int turn = 0; turn < turns; ++turn) {
      // The prefixes q, r and a in front of n keep the row ids apart: turn 3 of the short
      // conversation has question "qconversation-50-3", answer "rconversation-50-3" and attempts
      // "aconversation-50-3-0" and "aconversation-50-3-1".
      const std::string n = id + "-" + std::to_string(turn);
      // Questions take the odd sequence numbers and answers the even ones that follow: turn 3
      // gives 7 and 8. The attempts of that turn also get 7 and 8, in their own table.
      const int message = 2 * turn + 1;
      sql << "INSERT INTO ai_messages(id,conversation_id,sequence,role,content,created_at) VALUES('q" << n << "','"
          << id << "'," << message << ",'user','A question about the experiment, turn " << turn
          << ".','2025-01-02T03:05:00.000Z');";
      for (int retry = 0; retry < 2; ++retry) {
        // The first pass writes a retryable error and no result message; the second names the
        // answer as its result and leaves the error columns NULL.
        const bool failed = retry == 0;
        sql << "INSERT INTO ai_call_attempts(id,request_id,conversation_id,sequence,purpose,trigger_message_id,"
               "result_message_id,provider,model,status,context_package_id,context_package_version,"
               "context_source_refs_json,warnings_json,budget_summary_json,prompt_package_id,prompt_created_at,"
               "usage_input_tokens,error_code,error_message,error_retryable,started_at,settled_at) VALUES('a"
            << n << "-" << retry << "','a" << n << "-" << retry << "','" << id << "'," << (2 * turn + retry + 1)
            << ",'chat_response','q" << n << "'," << (failed ? "NULL" : "'r" + n + "'")
            << ",'deepseek','deepseek-chat','" << (failed ? "failed" : "succeeded")
            << "','package','v1','[{\"field\":\"constraintDescriptor\",\"constraintCategory\":\"NORMAL_QA\"}]','[]',"
               "'{\"limit\":12000,\"used\":800}','prompt','2025-01-02T03:05:01.000Z',"
            << (failed ? "NULL" : "800") << "," << (failed ? "'provider_timeout','timed out',1" : "NULL,NULL,NULL")
            << ",'2025-01-02T03:05:01.000Z','2025-01-02T03:05:09.000Z');";
        // The answer goes in between the two attempts, so its row is already there when the second
        // attempt names it in result_message_id.
        if (failed) {
          sql << "INSERT INTO ai_messages(id,conversation_id,sequence,role,content,created_at) VALUES('r" << n << "','"
              << id << "'," << (message + 1) << ",'assistant','An answer of a few sentences for turn " << turn
              << ".','2025-01-02T03:05:09.000Z');";
        }
      }
    }
    sql << "COMMIT;";
    if (auto seeded = db->exec(sql.str()); !seeded) bench::die(seeded.error().message);
  }
};

// Seeded on the first call and then shared by both benchmarks at both sizes. They call it ahead of
// their timing loops, so the seeding is not measured.
bench::Workspace& readback_workspace() {
  static ReadbackWorkspace instance;
  return instance.ws;
}

std::string conversation_of(const benchmark::State& state) { return "conversation-" + std::to_string(state.range(0)); }

// The responder holds ok and state by reference, so it has to run before the iteration ends. A
// refused command marks the benchmark as failed with the answer's JSON as the message.
void BM_ReadConversation_Registry(benchmark::State& state) {
  auto& ws = readback_workspace();
  const nlohmann::json args = {{"conversationId", conversation_of(state)}};
  for (auto _ : state) {
    bool ok = false;
    ws.registry().handle(ws.app(), "db_read_ai_conversation", args, "main",
                       [&](bool answered_ok, const nlohmann::ordered_json& value) {
                         ok = answered_ok;
                         if (!ok) state.SkipWithError(value.dump().c_str());
                         benchmark::DoNotOptimize(value);
                       });
    benchmark::DoNotOptimize(ok);
  }
}

// Every row the readback shows, read column by column as text on one connection.
void BM_ReadConversation_PlainSelects(benchmark::State& state) {
  auto& ws = readback_workspace();
  const std::string id = conversation_of(state);
  // Every statement takes the conversation id as ?1, which lets one loop bind them all. The
  // seeding inserts only into the conversations, messages and attempts tables.
  static constexpr const char* kSelects[] = {
      "SELECT * FROM ai_conversations WHERE id=?1",
      "SELECT * FROM ai_conversation_management WHERE conversation_id=?1",
      "SELECT * FROM ai_messages WHERE conversation_id=?1 ORDER BY sequence",
      "SELECT * FROM ai_call_attempts WHERE conversation_id=?1 ORDER BY sequence",
      "SELECT authorization.* FROM ai_call_attempt_file_ref_authorizations authorization JOIN ai_call_attempts "
      "attempt ON attempt.id=authorization.call_attempt_id WHERE attempt.conversation_id=?1",
      "SELECT * FROM ai_context_requests WHERE conversation_id=?1 ORDER BY created_at,id",
      "SELECT * FROM ai_standard_results WHERE conversation_id=?1 ORDER BY created_at,batch_id,ordinal",
  };
  // The connection is opened, set up and closed inside the loop, so each iteration also pays for
  // that and for preparing the statements.
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(ws.database_path().c_str(), &db, store::kReadWriteOpenFlags, nullptr);
    sqlite3_busy_timeout(db, store::kBusyTimeoutMs);
    sqlite3_exec(db, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
    std::size_t bytes = 0;
    for (const char* sql : kSelects) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int column = 0; column < sqlite3_column_count(stmt); ++column) {
          // SQLite converts numbers to text here and returns a null pointer for an SQL NULL, which
          // adds nothing to the count.
          const auto* text = sqlite3_column_text(stmt, column);
          // The temporary string makes the baseline copy each value, as a reader that keeps the
          // text would have to.
          if (text != nullptr) bytes += std::string(reinterpret_cast<const char*>(text)).size();
        }
      }
      // Each statement is finalized before the next one is prepared; sqlite3_close below refuses
      // to close a connection that still has statements open.
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    benchmark::DoNotOptimize(bytes);
  }
}

BENCHMARK(BM_ReadConversation_Registry)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadConversation_PlainSelects)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
