// The conventions every AI command shares: the error text, the bounded texts, the
// compact JSON columns and their reading back, sequence numbers and the strict column
// reader, on a small in-memory ledger database.
#include "ai_foundation/foundation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai_fixture.hpp"
#include "ai_operations/conversation.hpp"
#include "ai_operations/conversation_management_schema.hpp"
#include "ledger_fixture.hpp"

namespace tarvend::ai_foundation {

using ai_operations::AIMessageRecord;
using ai_operations::apply_conversation_lifecycle;
using ai_operations::insert_message;
using ai_operations::NewAIMessageInput;
using ai_operations::read_conversation_record;
using ai_operations::read_messages;

namespace {

using nlohmann::json;
using test::ai_ledger_fixture::insert_row;

// Gives piece.size() * times bytes, so a two-byte character repeated 200 times makes 400 bytes but
// 200 characters. The limit tests depend on that difference. With times at 0 the result is empty.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(LedgerFoundation, ErrorTextIsCodeThenMessage) {
  EXPECT_EQ(error_text("AI_DURABLE_READ_FAILED", "Query returned no rows"),
            "code=AI_DURABLE_READ_FAILED message=Query returned no rows");
  // The helper fail puts the same text into a failed result, so a caller that passes on .error()
  // hands over code and message together.
  EXPECT_EQ(fail(code::kWriteFailed, std::string("disk full")).error(),
            "code=AI_DURABLE_WRITE_FAILED message=disk full");
}

// The limit is inclusive: 200 characters pass and 201 do not. Only a text made up wholly of white
// space counts as blank, so leading spaces are accepted. Too long, blank and empty share one error
// text, which names the field and its range but not which rule was broken.
TEST(LedgerFoundation, BoundedTextsCountCharactersAndRefuseBlankOnes) {
  const std::string refused = "code=AI_DURABLE_INPUT_INVALID message=conversation.id must contain 1..=200 characters";
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {"a", true},
      {repeat("a", 200), true},
      {repeat("a", 201), false},
      {repeat("\xC3\xA9", 200), true},  // 400 bytes, 200 characters
      {repeat("\xC3\xA9", 201), false},
      {"   leading", true},
      {repeat(" ", 3), false},
      {"\t\n\xE3\x80\x80", false},  // tab, line feed, ideographic space: all White_Space
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto checked = require_text("conversation.id", c.text, 200);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      EXPECT_EQ(checked.error(), refused);
    }
  }
}

// Keys are sorted at each level (z, a, m come out as a, m, z), while array elements keep their
// order and 2.0 keeps its decimal point. One value thus has one stored text, however its keys were
// ordered on input.
TEST(LedgerFoundation, JsonTextIsCompactWithSortedKeysAndBounded) {
  auto parsed = json::parse(R"({"z":1,"a":{"y":[1,2.0,"x"],"b":null},"m":true})");
  auto text = json_text("warnings", parsed);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, R"({"a":{"b":null,"y":[1,2.0,"x"]},"m":true,"z":1})");

  // A string member whose compact text is exactly the limit: 2 quotes + the rest.
  const json at_limit = std::string(kMaxJsonTextBytes - 2, 'x');
  ASSERT_TRUE(json_text("budget", at_limit));
  // One more character than the case above: kMaxJsonTextBytes - 1 letters and 2 quotes make one
  // byte over the limit. The quotes count because the limit applies to the serialized text, not to
  // the value.
  const json over = std::string(kMaxJsonTextBytes - 1, 'x');
  EXPECT_EQ(json_text("budget", over).error(),
            "code=AI_DURABLE_INPUT_INVALID message=budget exceeds the safe trace limit");
  // The bytes FF and FE never occur in UTF-8, and the JSON library throws when asked to dump them.
  // The caller must get an ordinary input error instead of that exception.
  const json not_utf8 = std::string("\xFF\xFE");
  EXPECT_EQ(json_text("warnings", not_utf8).error(),
            "code=AI_DURABLE_INPUT_INVALID message=warnings is not serializable");
}

// The number 1 stays an integer and 1.0 a float, so a value read back and written again does not
// change its form. For broken text the error carries only the column's label, with no position or
// wording from the parser.
TEST(LedgerFoundation, ParseJsonKeepsIntegersAndHidesTheParsersWords) {
  auto value = parse_json(R"({"n":1,"f":1.0})", "warnings");
  ASSERT_TRUE(value);
  EXPECT_TRUE((*value)["n"].is_number_integer());
  EXPECT_TRUE((*value)["f"].is_number_float());
  EXPECT_EQ(parse_json("{\"a\":", "context_source_refs").error(),
            "code=AI_DURABLE_READ_FAILED message=invalid context_source_refs JSON");
}

TEST(LedgerFoundation, SequencesAreCountedPerConversationAndTable) {
  auto db = test::ai::open_db(58);
  test::ai::add_conversation(db, "c1");
  test::ai::add_conversation(db, "c2");
  EXPECT_EQ(next_sequence(db, SequenceTable::Messages, "c1").value(), 1);
  test::ai::add_message(db, "m1", "c1", 1);
  // The attempt names m1 as its trigger, so it comes after that message. Messages and attempts are
  // numbered apart: c1 then holds two messages and one attempt, and the next numbers are 3 and 2.
  // A conversation with no rows, known or not, starts at 1.
  test::ai::add_attempt(db, test::ai::Attempt("a1", "c1", 1, "m1"));
  test::ai::add_message(db, "m2", "c1", 2, "assistant");
  EXPECT_EQ(next_sequence(db, SequenceTable::Messages, "c1").value(), 3);
  EXPECT_EQ(next_sequence(db, SequenceTable::CallAttempts, "c1").value(), 2);
  EXPECT_EQ(next_sequence(db, SequenceTable::Messages, "c2").value(), 1);
  EXPECT_EQ(next_sequence(db, SequenceTable::CallAttempts, "unknown").value(), 1);
}

TEST(LedgerFoundation, InsertMessageChecksItsTextsNumbersAndReportsTheStoresText) {
  auto db = test::ai::open_db(58);
  test::ai::add_conversation(db, "c1");
  // The content is stored as given, with its outer spaces, although blank content is refused. The
  // caller passes no sequence: insert_message assigns it, here 1 and then 2 for the next message.
  auto first = insert_message(db, "c1", MessageRole::User, {"m1", "  Hello  ", "2025-01-02T03:04:05.000Z"});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(to_json(*first).dump(),
            R"({"id":"m1","conversationId":"c1","sequence":1,"role":"user","content":"  Hello  ",)"
            R"("messageKind":"text","createdAt":"2025-01-02T03:04:05.000Z"})");
  auto second = insert_message(db, "c1", MessageRole::Assistant, {"m2", "Hi", "2025-01-02T03:04:06.000Z"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sequence, 2);

  // The cases also fix the order of the checks. The one with both blank content and an
  // 81-character time reports the content, so content is checked before createdAt. The time is
  // bounded but not parsed: "t" passes, and that row gets as far as the UNIQUE constraint. Input
  // faults carry the input code, while refusals by SQLite carry the write code with SQLite's own
  // words.
  const struct {
    std::string conversation;
    NewAIMessageInput input;
    std::string error;
  } refused[] = {
      {"c1",
       {repeat("i", 201), "x", "t"},
       "code=AI_DURABLE_INPUT_INVALID message=message.id must contain 1..=200 characters"},
      {"c1",
       {"m3", repeat("w", 45001), "t"},
       "code=AI_DURABLE_INPUT_INVALID message=message.content must contain 1..=45000 characters"},
      {"c1",
       {"m3", " ", repeat("t", 81)},
       "code=AI_DURABLE_INPUT_INVALID message=message.content must contain 1..=45000 characters"},
      {"c1",
       {"m3", "x", repeat("t", 81)},
       "code=AI_DURABLE_INPUT_INVALID message=message.createdAt must contain 1..=80 characters"},
      {"c1", {"m1", "again", "t"}, "code=AI_DURABLE_WRITE_FAILED message=UNIQUE constraint failed: ai_messages.id"},
      {"nobody", {"m9", "x", "t"}, "code=AI_DURABLE_WRITE_FAILED message=FOREIGN KEY constraint failed"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.error);
    auto inserted = insert_message(db, c.conversation, MessageRole::User, c.input);
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error(), c.error);
  }
  // Just m1 and m2 remain, so no refused insert left a row behind.
  EXPECT_EQ(read_messages(db, "c1").value().size(), 2u);
}

// SQLite keeps a text that does not look like a number as text even in an integer column, so the
// reader has to check the type itself. The reported index counts from 0: id, conversation_id,
// sequence gives 2. As with attempts, a missing single record is an error and a missing list is
// empty.
TEST(LedgerFoundation, ReadersRefuseAColumnOfTheWrongTypeWithTheReadersWords) {
  auto db = test::ai::open_db(58);
  test::ai::add_conversation(db, "c1");
  // A text sequence passes the table's check (a text sorts after every number).
  insert_row(db, "ai_messages",
             {{"id", "m1"},
              {"conversation_id", "c1"},
              {"sequence", "first"},
              {"role", "user"},
              {"content", "x"},
              {"created_at", "t"}});
  EXPECT_EQ(read_messages(db, "c1").error(),
            "code=AI_DURABLE_READ_FAILED message=Invalid column type Text at index: 2, name: sequence");
  EXPECT_EQ(read_conversation_record(db, "nobody").error(),
            "code=AI_DURABLE_READ_FAILED message=Query returned no rows");
  EXPECT_TRUE(read_messages(db, "nobody").value().empty());
}

TEST(LedgerFoundation, WriteTransactionCommitsOrLeavesNothing) {
  auto db = test::ai::open_db(58);
  ASSERT_TRUE(apply_conversation_lifecycle(db));
  test::ai::add_conversation(db, "c1");
  const NewAIMessageInput question{"m1", "Question", "2025-01-02T03:04:05.000Z"};
  // The work fails after its first write: nothing of it stays.
  auto failed = in_write_transaction<AIMessageRecord>(db, "AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED", [&] {
    // This write has to succeed, or the empty list checked afterwards would prove nothing about
    // the rollback.
    auto first = insert_message(db, "c1", MessageRole::User, question);
    EXPECT_TRUE(first);
    return insert_message(db, "c1", MessageRole::User, {"m2", "", "t"});
  });
  // The work's own error comes back unchanged. The code handed to in_write_transaction does not
  // replace it; that code is for failures of the transaction itself, as the nested BEGIN below
  // shows.
  EXPECT_EQ(failed.error(), "code=AI_DURABLE_INPUT_INVALID message=message.content must contain 1..=45000 characters");
  EXPECT_TRUE(read_messages(db, "c1").value().empty());

  auto written = in_write_transaction<AIMessageRecord>(db, "AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED", [&] {
    auto message = insert_message(db, "c1", MessageRole::User, question);
    if (!message) return message;
    // The lambda declares no return type, so its returns must all have the same one. The error of
    // touch_conversation is therefore wrapped again as a Result<AIMessageRecord> instead of being
    // returned directly. Returning it makes the insert above roll back too.
    if (auto touched = touch_conversation(db, "c1", question.created_at, code::kWriteFailed); !touched) {
      return Result<AIMessageRecord>(fail(touched.error()));
    }
    return message;
  });
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_conversation_record(db, "c1").value().updated_at, "2025-01-02T03:04:05.000Z");
  EXPECT_EQ(read_messages(db, "c1").value().size(), 1u);

  // A BEGIN that cannot start is the command's own failure code with the store's text.
  ASSERT_TRUE(db.exec("BEGIN;"));
  auto nested = in_write_transaction<int>(db, "AI_DURABLE_WRITE_FAILED", [] { return Result<int>(1); });
  EXPECT_EQ(nested.error(), "code=AI_DURABLE_WRITE_FAILED message=cannot start a transaction within a transaction");
  // SQLite refuses a ROLLBACK when no transaction is open, so this also shows that the failed
  // nested call left the outer transaction as it was.
  ASSERT_TRUE(db.exec("ROLLBACK;"));
}

}  // namespace
}  // namespace tarvend::ai_foundation
