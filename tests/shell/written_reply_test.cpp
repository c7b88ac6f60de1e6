// A command whose success is written as JSON text: the shells send that text as it
// stands, and a caller that wants a value gets the value the text holds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/registry.hpp"
#include "test_support.hpp"

using namespace tarvend;

namespace {

constexpr std::string_view kWrittenRows = R"([{"a":1,"b":"Gr\u00f6\u00dfe","c":2.5},{"a":18446744073709551615}])";

app::WrittenReply written_rows_command(app::Invocation& inv) {
  auto table = inv.text("tableName");
  if (!table) return std::unexpected(app::Value(std::move(table).error()));
  return LongText(kWrittenRows);
}

app::WrittenReply written_refusal_command(app::Invocation&) {
  return std::unexpected(app::Value({{"code", "REFUSED"}}));
}

app::WrittenReply written_throws_command(app::Invocation&) { throw std::runtime_error("kaput"); }

const std::vector<app::CommandEntry> kWrittenCommands = {
    {"written_rows", app::RunMode::AtOnce, &written_rows_command},
    {"written_refusal", app::RunMode::AtOnce, &written_refusal_command},
    {"written_throws", app::RunMode::Task, &written_throws_command},
};

TEST(WrittenReply, AValueCallerGetsTheValueTheTextHolds) {
  test::TestApp t;
  auto rows = t.invoke(kWrittenCommands, "written_rows", {{"tableName", "tasks"}});
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, nlohmann::ordered_json::parse(kWrittenRows));
  // The library counts 1 and 1.0 as equal, so the dumped texts are compared as well: they also
  // tell an integer from a float.
  EXPECT_EQ(rows->dump(), nlohmann::ordered_json::parse(kWrittenRows).dump());

  auto missing = t.invoke(kWrittenCommands, "written_rows", nlohmann::json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `tableName` for command `written_rows`: command written_rows missing "
                             "required key tableName");
  auto refused = t.invoke(kWrittenCommands, "written_refusal", nlohmann::json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), nlohmann::ordered_json({{"code", "REFUSED"}}));
  auto thrown = t.invoke(kWrittenCommands, "written_throws", nlohmann::json::object());
  ASSERT_FALSE(thrown);
  // The exception text must arrive as an error value, not escape from invoke.
  EXPECT_EQ(thrown.error(), "INTERNAL_ERROR: command written_throws failed: kaput");
}

TEST(WrittenReply, TheTextGoesToATextSinkAsItStands) {
  test::TestApp t;
  const app::CommandRegistry registry(kWrittenCommands);
  std::vector<std::string> texts;
  std::vector<std::string> values;
  // The first callback takes values and the second takes text, so the two vectors record which way
  // each reply went.
  platform::Responder responder([&](bool ok, const nlohmann::ordered_json& value) {
    values.push_back((ok ? "ok " : "err ") + value.dump());
  }, [&](bool ok, std::string_view text) { texts.push_back((ok ? "ok " : "err ") + std::string(text)); });
  ASSERT_TRUE(registry.handle(t.app(), "written_rows", {{"tableName", "x"}}, "main", responder));
  // The result of handle is true for a refused command too; the refusal itself shows up in the
  // responder.
  ASSERT_TRUE(registry.handle(t.app(), "written_refusal", nlohmann::json::object(), "main", responder));
  EXPECT_EQ(texts, std::vector<std::string>{"ok " + std::string(kWrittenRows)});
  EXPECT_EQ(values, std::vector<std::string>{R"(err {"code":"REFUSED"})"});
}

TEST(WrittenReply, TheHandlerCalledDirectlyGivesTheValue) {
  test::TestApp t;
  const nlohmann::json args = {{"tableName", "x"}};
  app::Invocation invocation(t.app(), "written_rows", args, "main");
  const app::Handler handler(&written_rows_command);
  // A handler made from a function that returns written text must still compare as set.
  EXPECT_FALSE(handler == nullptr);
  auto reply = handler(invocation);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[0]["b"], "Größe");
  // A signed or floating reading of 2^64 - 1 would fail here.
  EXPECT_TRUE((*reply)[1]["a"].is_number_unsigned());
}

}  // namespace
