#pragma once
// Tests of the conversation commands on a copy of a version-61 database made by the
// real start-up, with rows the test writes itself: conversations, messages, call
// attempts with authorised files, context requests and standard results.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "ai_operations/conversation_management.hpp"
#include "files_app_fixture.hpp"
#include "shell/commands.hpp"

namespace tarvend::test::ai_ledger_fixture {

using nlohmann::json;
using nlohmann::ordered_json;

// A lifecycle clock that stands where the test puts it.
class FixedLifecycleTime final : public ai_operations::LifecycleTimeSource {
 public:
  std::chrono::sys_time<std::chrono::nanoseconds> now() const override { return now_; }
  void set(std::chrono::sys_time<std::chrono::nanoseconds> now) { now_ = now; }

 private:
  std::chrono::sys_time<std::chrono::nanoseconds> now_{std::chrono::nanoseconds(1'735'787'045'000'000'000)};
};

// Inserts one row on `db`: strings, integers, booleans (as 0/1) and null as given; a
// JSON object or array member is stored as its compact text.
void insert_row(store::sqlite::Connection& db, const std::string& table, const json& row);

// A `file_refs` row of project p1: a live file of type "markdown" titled "Title of ID"
// at `path`, with `fields` overriding any column.
json file_ref_row(const std::string& id, const std::filesystem::path& path, const std::string& location_mode,
                  const json& fields = json::object());

// The row of a chat attempt of user turn `trigger`: "started", "failed" or
// "succeeded" (answered by `result`), with the columns its status requires.
json chat_attempt_row(const std::string& id, const std::string& conversation, std::int64_t sequence,
                      const std::string& trigger, const std::string& status, const std::string& result = "");

class LedgerTest : public FilesAppTest {
 protected:
  // insert_row on the test's database file.
  void insert(const std::string& table, const json& row);

  // A conversation "ID" with stable key "global-ai-chat/ID", created and updated at `at`.
  void add_conversation(const std::string& id, const std::string& at = "2025-01-02T03:04:05.000Z");
  // A text message; content "content of ID" unless given.
  void add_message(const std::string& id, const std::string& conversation, std::int64_t sequence,
                   const std::string& role, const std::string& content = "");
  // A chat-response attempt of `trigger`: "started", "failed" or "succeeded" (answered
  // by `result`), with `fields` overriding any column.
  void add_attempt(const std::string& id, const std::string& conversation, std::int64_t sequence,
                   const std::string& trigger, const std::string& status, const std::string& result = "",
                   const json& fields = json::object());

  // Conversation "c1" as a researcher leaves it after some work, under a configured
  // managed root:
  //   m1 user question; a1 failed, a2 retried with four authorised files
  //      (f-deleted: a soft-deleted reference to a file that exists, f-gone: no
  //      reference row, f-live: a file under the root, f-missing: a reference whose
  //      file is gone), answer m2; a3 regenerated from a2, answer m3;
  //   m4 user text; a4 a parse draft answered by m5, with context request r2
  //      (pending, from a3 and m3) and r1 (rejected by the action message m6), and the
  //      standard results s-1 (pending) and s-2 (dismissed);
  //   a5 an action draft from m3 and a3;
  //   m7 user question; a6 failed.
  // And conversation "c2" with one answered turn, which nothing here may touch.
  void seed_reviewed_conversation();

  // The command's reply with its keys in the order it wrote them.
  ordered_json ok_ordered(const std::string& name, const json& args);
  // Every row of the AI tables (and the file references) as text: what a refused
  // action must leave unchanged.
  std::string ai_tables_dump();

  FixedLifecycleTime clock_;
};

}  // namespace tarvend::test::ai_ledger_fixture
