/*
 * Gives a test its own database file, copied from a template and holding two answered
 * conversations, and puts standard results into it by plain SQL instead of the application's
 * commands. A claimed or confirmed state is therefore just a set of column values, and the two
 * writers share one insert whose order of values both must follow. Each helper opens its own
 * connection, so what it reads is what has been committed, also by another process. Tests take the
 * text forms of a row and of a conversation's time before and after a command to see whether it
 * wrote. The settlement input is built from the same case document as the row, which keeps the two
 * in step.
 */
#include "settlement_fixture.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai_fixture.hpp"
#include "store/db.hpp"
#include "template_database.hpp"

namespace tarvend::test::receipts {

namespace sqlite = store::sqlite;
using json::Json;

namespace {

// Fifteen values are bound, in column order. The visible payload and its fingerprint are fixed, so
// a claim made through the command must expect mv13-a6-00000000. Columns not named here, such as
// the failure code and message, stay NULL.
constexpr std::string_view kInsertResult =
    "INSERT INTO ai_standard_results(id,batch_id,ordinal,conversation_id,parse_call_attempt_id,category,action,"
    "target_json,source_json,original_payload_json,visible_payload_json,visible_payload_fingerprint,"
    "validation_issues_json,disposition,confirmation_started_at,authorization_id,confirmed_payload_json,"
    "confirmed_payload_fingerprint,decided_at,effect_receipt_json,created_at,updated_at) VALUES "
    "(?1,?2,?3,'c1','a1',?4,?5,?6,?7,?8,'{}','mv13-a6-00000000','[]',?9,?10,?11,?12,?13,?14,?15,"
    "'2025-02-01T00:00:00.000Z','2025-02-01T00:00:00.000Z')";

// A missing key gives SQL NULL. A string is stored bare, without JSON quotes, as a fingerprint
// needs, and any other value as its JSON text.
sqlite::Value text_or_null(const Json& value, const char* key) {
  if (!value.contains(key)) return sqlite::Null{};
  return value.at(key).is_string() ? value.at(key).get<std::string>() : json::dump(value.at(key));
}

}  // namespace

SettlementHome::SettlementHome() {
  // copy_file does not create directories, so the parent must exist first.
  std::filesystem::create_directories(database_in_home(home_.path()).parent_path());
  std::filesystem::copy_file(template_database(), database_in_home(home_.path()));
  auto conn = db();
  ai::add_answered_turn(conn, "c1", "m1", "m2", "a1", "parse_draft");
  // c2 owns no result. It lets a test name a conversation that exists but is the wrong one.
  ai::add_answered_turn(conn, "c2", "m3", "m4", "a2", "chat_response");
}

sqlite::Connection SettlementHome::db() const { return connections_.must_open(); }

void SettlementHome::add_result(const Json& doc, bool claimed, const std::string& batch, int ordinal,
                                const Json& original) const {
  const Json& r = doc.at("result");
  const std::string action = r.at("action").get<std::string>();
  const sqlite::Value none = sqlite::Null{};
  auto conn = db();
  // The category follows from the action, since the table refuses a manuscript category with a
  // data action. The four claim columns are filled or left NULL together, and a claimed row is
  // still PENDING, so its decision time and receipt are NULL.
  auto done = sqlite::execute(
      conn, kInsertResult,
      {r.at("id").get<std::string>(), batch, std::int64_t{ordinal},
       std::string(action == "NEW_MANUSCRIPT" ? "MANUSCRIPT_RESULT" : "DATA_OPERATION"), action,
       json::dump(r.at("target")), json::dump(r.at("source")), json::dump(original), std::string("PENDING"),
       claimed ? sqlite::Value{std::string("2025-02-02T00:00:00.000Z")} : none,
       claimed ? sqlite::Value{doc.at("aid").get<std::string>()} : none,
       claimed ? text_or_null(r, "confirmedPayload") : none,
       claimed ? text_or_null(r, "confirmedPayloadFingerprint") : none, none, none});
  ASSERT_TRUE(done) << done.error().message;
}

// The receipt is stored without any settlement check, so the caller must pass one that fits the
// target. The authorisation id is made from the result's: s-exp gives auth-s-exp.
void SettlementHome::add_confirmed(const std::string& id, const Json& target, const std::string& batch, int ordinal,
                                   const Json& original, const Json& receipt) const {
  auto conn = db();
  auto done = sqlite::execute(
      conn, kInsertResult,
      {id, batch, std::int64_t{ordinal}, std::string("DATA_OPERATION"), std::string("CREATE"), json::dump(target),
       std::string("{}"), json::dump(original), std::string("CONFIRMED"), std::string("2025-02-02T00:00:00.000Z"),
       "auth-" + id, std::string("{}"), std::string("mv13-a6-00000000"), std::string("2025-02-03T00:00:00.000Z"),
       json::dump(receipt)});
  ASSERT_TRUE(done) << done.error().message;
}

// Five columns, each followed by a bar, with a dash for NULL. A claimed r1 that is not settled
// reads PENDING|auth-1|-|-|2025-02-01T00:00:00.000Z| here.
std::string SettlementHome::row(const std::string& id) const {
  auto conn = db();
  auto stmt = conn.prepare(
      "SELECT disposition,IFNULL(authorization_id,'-'),IFNULL(decided_at,'-'),IFNULL(effect_receipt_json,'-'),"
      "updated_at FROM ai_standard_results WHERE id=?1");
  EXPECT_TRUE(stmt);
  if (!stmt) return {};
  EXPECT_TRUE(stmt->bind_text(1, id));
  auto step = stmt->step();
  if (!step || !*step) return "no row";
  std::string out;
  for (int i = 0; i < 5; ++i) out += stmt->column_text(i) + "|";
  return out;
}

std::string SettlementHome::conversation_updated_at(const std::string& conversation) const {
  auto conn = db();
  auto value = sqlite::query_value(conn, "SELECT updated_at FROM ai_conversations WHERE id=?1", {conversation});
  if (!value || !*value) return "none";
  return std::get<std::string>(**value);
}

Json settle_input(const Json& doc, const std::string& settled_at) {
  return {{"conversationId", "c1"},
          {"resultId", doc.at("result").at("id")},
          {"authorizationId", doc.at("aid")},
          {"effectReceipt", doc.at("receipt")},
          {"settledAt", settled_at}};
}

}  // namespace tarvend::test::receipts
