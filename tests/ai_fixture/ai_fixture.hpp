#pragma once
// Helpers for tests of the AI schema steps: databases carried to a given step, rows
// that satisfy the tables' constraints, and a dump of a table's rows.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "schema_fixture.hpp"
#include "store/sqlite.hpp"

namespace tarvend::test::ai {

// Runs the AI ladder steps from 55 up to `through` (55 to 58) on `db`, which holds
// `schema_migrations`; fails the test on an error.
void apply_steps(store::sqlite::Connection& db, int through);
// An in-memory ledger database carried to `through`.
store::sqlite::Connection open_db(int through);

// The call-attempt table as it stood before parse drafts: two purposes, and no
// check that names 'parse_draft'.
std::string call_attempts_before_parse_drafts();

// The answer of a probe that must not fail.
bool answer(const Result<bool>& probe_result);

// For each (name, SQL) change: a fresh database carried to `through`, the change
// applied, and `probe` must answer false.
void expect_each_change_refused(int through, const std::vector<std::pair<std::string, std::string>>& changes,
                                const std::function<Result<bool>(store::sqlite::Connection&)>& probe);

void add_conversation(store::sqlite::Connection& db, std::string_view id);
void add_message(store::sqlite::Connection& db, std::string_view id, std::string_view conversation, int sequence,
                 std::string_view role = "user");

// A call attempt row; started, purpose "chat_response", unless changed.
struct Attempt {
  Attempt(std::string id, std::string conversation, int sequence, std::optional<std::string> trigger_message)
      : id(std::move(id)), conversation(std::move(conversation)), sequence(sequence),
        trigger_message(std::move(trigger_message)) {}
  Attempt& with_purpose(std::string value) {
    purpose = std::move(value);
    return *this;
  }
  Attempt& after(std::string attempt) {
    trigger_attempt = std::move(attempt);
    return *this;
  }
  Attempt& succeeded(std::optional<std::string> result) {
    status = "succeeded";
    result_message = std::move(result);
    return *this;
  }
  Attempt& failed() {
    status = "failed";
    return *this;
  }

  std::string id;
  std::string conversation;
  int sequence;
  std::optional<std::string> trigger_message;
  std::string purpose = "chat_response";
  std::optional<std::string> trigger_attempt;
  std::string status = "started";
  std::optional<std::string> result_message;
};
void add_attempt(store::sqlite::Connection& db, const Attempt& attempt);

// A conversation with a user message, the assistant's answer and the attempt that
// answered it, settled as succeeded.
void add_answered_turn(store::sqlite::Connection& db, const std::string& conversation,
                       const std::string& user_message, const std::string& answer, const std::string& attempt,
                       std::string_view purpose = "chat_response");

void add_authorization(store::sqlite::Connection& db, std::string_view attempt, std::string_view file_ref);
// A pending context request whose source is an assistant message and a settled attempt.
void add_context_request(store::sqlite::Connection& db, std::string_view id, std::string_view conversation,
                         std::string_view source_message, std::string_view source_attempt);
// A pending, unclaimed standard result of a parse-draft attempt.
void add_standard_result(store::sqlite::Connection& db, std::string_view id, std::string_view conversation,
                         std::string_view attempt, std::string_view batch, int ordinal);

// Every row of `table` as text, one line per row, the lines sorted.
std::string dump(store::sqlite::Connection& db, std::string_view table);

}  // namespace tarvend::test::ai
