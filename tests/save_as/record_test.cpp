// The journal record's two JSON forms and its row reader, the error's rejection value
// and the time rule that keeps a row's times strictly increasing.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "journal_fixture.hpp"
#include "save_as/error.hpp"

namespace tarvend::test::save_as_journal {
namespace {

class RecordForms : public JournalTest {};

TEST_F(RecordForms, AFreshRowIsWrittenWithAll45KeysAndReadBackEqual) {
  const auto created = create("op-1");
  const auto written = sa::to_json_value(created);
  ASSERT_EQ(written.size(), 45u);
  EXPECT_EQ(written.begin().key(), "operationId");
  EXPECT_EQ((--written.end()).key(), "terminalAt");
  int nulls = 0;
  for (const auto& [key, value] : written.items()) nulls += value.is_null() ? 1 : 0;
  // The 18 nullable fields less the claim and observation values and the source
  // file reference, which a create sets.
  EXPECT_EQ(nulls, 12);
  EXPECT_EQ(written["revision"], 0);
  EXPECT_TRUE(written["revision"].is_number_integer());
  EXPECT_EQ(written["stage"], "pre_d1_claimed");

  // The reader takes the object and the array of the 45 values alike.
  const json as_object = json::parse(tarvend::json::dump(written));
  auto from_object = sa::operation_record_from_json(as_object);
  ASSERT_TRUE(from_object) << from_object.error();
  EXPECT_EQ(*from_object, created);
  // The array in field order (the ordered form keeps it).
  json as_array = json::array();
  for (const auto& [key, value] : written.items()) as_array.push_back(json::parse(value.dump()));
  auto from_array = sa::operation_record_from_json(as_array);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, created);
}

TEST_F(RecordForms, TheReaderRefusesWhatIsNotTheRecordAndIgnoresWhatItDoesNotName) {
  const json base = json::parse(tarvend::json::dump(sa::to_json_value(fresh_record("op-r"))));
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {"extra key ignored", [](json& j) { j["unknownKey"] = 5; }, ""},
      {"blocking code missing is absent", [](json& j) { j.erase("blockingCode"); }, ""},
      {"missing createdAt", [](json& j) { j.erase("createdAt"); }, "missing field `createdAt`"},
      {"code outside the forty", [](json& j) { j["blockingCode"] = "SAVE_AS_NOT_A_CODE"; },
       "unknown variant `SAVE_AS_NOT_A_CODE`"},
      {"stage in another case", [](json& j) { j["stage"] = "PRE_D1_CLAIMED"; }, "unknown variant `PRE_D1_CLAIMED`"},
      {"stage in its generic object form", [](json& j) { j["stage"] = {{"pre_d1_claimed", nullptr}}; }, ""},
      {"revision with a fraction", [](json& j) { j["revision"] = 1.5; }, "invalid type: floating point"},
      {"revision above i64", [](json& j) { j["revision"] = 9223372036854775808ull; }, "expected i64"},
      {"owner id as a number", [](json& j) { j["ownerId"] = 7; }, "invalid type: integer `7`, expected a string"},
      {"array of 44 values", [](json& j) {
         json a = json::array();
         for (int i = 0; i < 44; ++i) a.push_back(0);
         j = a;
       }, "invalid length 44, expected struct SaveAsOperationRecord with 45 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json value = base;
    c.change(value);
    auto read = sa::operation_record_from_json(value);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
}

TEST_F(RecordForms, ARowWhoseStateHasAnotherCaseCannotBeReadAtAll) {
  create("op-case");
  // The table's CHECK knows only the exact texts; the reader must refuse the row
  // rather than guess even if one got in.
  auto db = open();
  ASSERT_TRUE(db.exec("PRAGMA ignore_check_constraints = ON; UPDATE manuscript_save_as_operations SET "
                      "d1_commit_state = 'NOT_STARTED' WHERE operation_id = 'op-case'"));
  auto read = sa::readback_in_connection(db, "op-case");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "SAVE_AS_J0_RESPONSE_LOSS");
}

TEST(SaveAsError, TheRejectionHasNineSortedKeysAndACommitLossIsItsOwnOutcome) {
  const auto lost = sa::commit_lost_error("J0 create commit response was lost");
  EXPECT_TRUE(lost.commit_outcome_unknown());
  EXPECT_FALSE(sa::storage_error("J0 create readback failed").commit_outcome_unknown());
  EXPECT_EQ(tarvend::json::dump(sa::to_json_value(sa::storage_error("J0 create readback failed"))),
            R"({"actualState":null,"category":"storage","code":"SAVE_AS_J0_RESPONSE_LOSS","expectedState":null,)"
            R"("fieldClass":"storage","mustReread":true,"reason":"J0 create readback failed","retryable":true,)"
            R"("terminalImpact":"operation_retained"})");
}

TEST(SaveAsTimeRule, TimesOfARowStrictlyIncreaseWhateverTheClockDoes) {
  FixedRepositoryUtcClock clock(kStartMs);  // 2026-01-01T00:00:00.000Z
  struct Case {
    const char* previous;
    std::int64_t now;
    const char* expected;
  };
  const std::vector<Case> cases = {
      // The clock is later: its time.
      {"2025-12-31T23:59:59.000Z", kStartMs, "2026-01-01T00:00:00.000Z"},
      // The clock stands still or the row lies an hour ahead: one millisecond more.
      {"2026-01-01T00:00:00.000Z", kStartMs, "2026-01-01T00:00:00.001Z"},
      {"2026-01-01T01:00:00.000Z", kStartMs, "2026-01-01T01:00:00.001Z"},
      // Any offset is the instant it denotes; finer digits are cut, not rounded.
      {"2026-01-01T02:00:00.9999+02:00", kStartMs, "2026-01-01T00:00:01.000Z"},
      // A text that does not read as a time gives the clock's.
      {"not a time", kStartMs + 7, "2026-01-01T00:00:00.007Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.previous);
    clock.set(c.now);
    EXPECT_EQ(sa::canonical_now_after(c.previous, clock), c.expected);
  }
}

}  // namespace
}  // namespace tarvend::test::save_as_journal
