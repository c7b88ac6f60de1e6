// Request lines that tarvend-invoke refuses, driven exactly as a caller sends them:
// nesting at and past the limit, numbers out of range, lines that are not JSON and
// lines that ask for two things. Each is answered, with its id where it can be read,
// and the program serves the next line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "invoke_driver.hpp"
#include "test_support.hpp"

using namespace tarvend;

namespace {

// The depth counts bracket pairs, so nested(2) gives "[[]]", an innermost empty array inside one
// other. A depth of 0 gives no text at all, which is not a JSON value.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The line the provisioning runtime sends when input ends and the program exits.
constexpr const char* kShutdownEvent =
    R"({"event":"provisioning-runtime-state-changed","payload":{"revision":3,"generation":1,"kind":"shutdown-stopped"}})";

// The answer lines of one run, parsed by the same bounded reader; the exit's event
// line is no answer.
std::vector<json::Json> answers(const test::ProgramRun& run) {
  std::vector<json::Json> out;
  std::size_t start = 0;
  while (start < run.out.size()) {
    const std::size_t end = run.out.find('\n', start);
    // Without a final newline `end` is npos and the count passed here is huge; substr cuts it to
    // what is left, so an unfinished last line is parsed too.
    auto line = json::parse(std::string_view(run.out).substr(start, end - start));
    EXPECT_TRUE(line) << line.error();
    // A line that does not parse fails the test above but is left out here, so later answers move
    // up one place. Callers therefore check the count before they index.
    if (line && !line->contains("event")) out.push_back(std::move(*line));
    if (end == std::string::npos) break;
    // After a closing newline this equals the size and ends the loop, so no empty line is parsed.
    start = end + 1;
  }
  return out;
}

// The status alone is not enough: the undefined behaviour sanitizer by default prints "runtime
// error" and lets the program go on to exit with 0.
void expect_clean_exit(const test::ProgramRun& run) {
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
}

}  // namespace

TEST(InvokeRequests, NestingAtTheLimitIsServedAndDeeperLinesAreRefusedWhileTheProgramGoesOn) {
  // The line itself, `args` and `record` are three levels; the column value adds the rest.
  const std::size_t outer = 3;
  // With the limit of 512 that the refusal names, this is 509 pairs, and the whole line is exactly
  // 512 deep. The "one-past" record has 510 pairs and reaches 513.
  const std::string at_limit = nested(json::kMaxNestingDepth - outer);
  // `value` goes in without quotes, so the title is sent as a real JSON array and its brackets
  // count towards the depth of the line.
  auto save = [](int id, const std::string& record_id, const std::string& value) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"cmd":"db_save_record","args":{"tableName":"literatures","record":{"id":")" + record_id +
           R"(","title":)" + value + R"(,"reading_status":"unread","created_at":"t0","updated_at":"t0"}}})" + "\n";
  };
  // The sixth and seventh lines put the nesting in the id itself. The seventh has 511 pairs inside
  // the line's own object, 512 in all, so it must still be served.
  const std::string input =
      save(1, "at-limit", at_limit) +
      R"({"id":2,"cmd":"db_get_record","args":{"tableName":"literatures","id":"at-limit"}})" "\n" +
      save(3, "one-past", nested(json::kMaxNestingDepth - outer + 1)) + save(4, "far-past", nested(100000)) +
      R"({"id":5,"cmd":"app_health","args":{"x":)" + nested(10000) + "}}\n" +
      R"({"id":)" + nested(5000) + R"(,"cmd":"app_health"})" "\n" +
      R"({"id":)" + nested(json::kMaxNestingDepth - 1) + R"(,"cmd":"app_health"})" "\n" +
      R"({"id":8,"cmd":"db_get_record","args":{"tableName":"literatures","id":"one-past"}})" "\n";

  test::TempDir home;
  const auto run = test::run_invoke(home.path(), input);
  expect_clean_exit(run);
  const auto lines = answers(run);
  // The checks below go by position, so they need one answer for each of the eight lines, in the
  // order sent.
  ASSERT_EQ(lines.size(), 8u) << run.out.substr(0, 2000);

  const std::string too_deep = "invalid request line: arrays and objects nested deeper than 512 levels";
  EXPECT_EQ(lines[0], json::Json::parse(R"({"id":1,"ok":null})"));
  // The array sent as the title is read back as a string holding its JSON text.
  EXPECT_EQ(lines[1]["ok"]["title"], at_limit);
  // The extra parentheses keep the macro from taking the commas inside the braces as separators of
  // its arguments.
  EXPECT_EQ(lines[2], (json::Json{{"id", 3}, {"err", too_deep}}));
  EXPECT_EQ(lines[3], (json::Json{{"id", 4}, {"err", too_deep}}));
  EXPECT_EQ(lines[4], (json::Json{{"id", 5}, {"err", too_deep}}));
  // Here the id is what nests too deeply, so it cannot be given back and the answer carries null.
  EXPECT_EQ(lines[5], (json::Json{{"id", nullptr}, {"err", too_deep}}));
  EXPECT_EQ(json::dump(lines[6]["id"]), nested(json::kMaxNestingDepth - 1));
  EXPECT_EQ(lines[6]["ok"], "Tarvend is running");
  // The refused record was never written.
  EXPECT_EQ(lines[7]["id"], 8);
  EXPECT_EQ(lines[7]["ok"], nullptr);
}

TEST(InvokeRequests, RefusedLinesSayWhatIsWrongInPlainWordsAndKeepTheirId) {
  struct Case {
    std::string line;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"app_health","args":{"x":1e400}})",
       R"({"id":1,"err":"invalid request line: number out of range at position 40: 1e400"})"},
      // A refusal quotes a short excerpt of what it refuses.
      {R"({"cmd":"app_health","args":{"n":)" + std::string(400, '7') + R"(},"id":"after"})",
       R"({"id":"after","err":"invalid request line: number out of range at position 33: )" + std::string(64, '7') +
           R"x(… (400 bytes)"})x"},
      // An id read whole before the fault is the answer's.
      {R"({"id":3,"cmd":"app_health","args":{})",
       R"({"id":3,"err":"invalid request line: not valid JSON at position 37: unexpected end of input; expected '}'"})"},
      {"not json", R"({"id":null,"err":"invalid request line: not valid JSON at position 2: invalid literal"})"},
      {"{\"id\":31,\"cmd\":\"app_health\",\"args\":{\"x\":\"\xff\"}}",
       R"({"id":31,"err":"invalid request line: not valid JSON at position 42: invalid string: ill-formed UTF-8 byte"})"},
      {R"({"id":32,"cmd":"app_health","args":{"x":"\ud800"}})",
       R"({"id":32,"err":"invalid request line: not valid JSON at position 48: invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"})"},
      {"{\"cmd\":\"app_health\",\"args\":{\"x\":\"\xff\"},\"id\":33}",
       R"({"id":null,"err":"invalid request line: not valid JSON at position 34: invalid string: ill-formed UTF-8 byte"})"},
      {R"({"id":[34,"cmd":"app_health"})",
       R"({"id":null,"err":"invalid request line: not valid JSON at position 16: unexpected ':'; expected ']'"})"},
      {R"({"id":5,"cmd":"app_health","destroyWindow":"main"})",
       R"({"id":5,"err":"invalid request line: a line asks for one thing, not cmd and destroyWindow together"})"},
      {R"({"id":6,"dialog":null,"destroyWindow":"main","cmd":"app_health"})",
       R"({"id":6,"err":"invalid request line: a line asks for one thing, not cmd, destroyWindow and dialog together"})"},
      {R"({"id":7,"cmd":"db_hard_delete_record","cmd":"app_health"})",
       R"({"id":7,"err":"invalid request line: `cmd` given twice"})"},
      {R"({"id":8,"cmd":"app_health","args":{}})", R"({"id":8,"ok":"Tarvend is running"})"},
  };
  std::string input;
  for (const auto& c : cases) input += c.line + "\n";
  test::TempDir home;
  const auto run = test::run_invoke(home.path(), input);
  expect_clean_exit(run);
  std::string expected;
  for (const auto& c : cases) expected += c.answer + "\n";
  expected += std::string(kShutdownEvent) + "\n";
  // The whole output is compared as text, so member order, spacing, the order of the answers and
  // the closing event all count, and an extra line fails too.
  EXPECT_EQ(run.out, expected);
}

TEST(InvokeRequests, RefusalsNeverCarryAnApiKeyAndStayShortWhateverTheInput) {
  const std::string key = "sk-Refused-Secret-0123456789";
  // 4 * 1024 * 1024 is the 4194304 that the last check expects as the byte count.
  const std::string huge(4 * 1024 * 1024, 'A');
  // Left open inside the key's string, so that the line using it can put a raw control byte before
  // the closing quote.
  const std::string set_key = R"({"id":1,"cmd":"set_ai_provider_api_key","args":{"provider":"deepseek","apiKey":")";
  const std::vector<std::string> lines = {
      // A raw control character inside the key, and a line cut short inside it.
      set_key + key + "\x01" + R"("}})",
      R"({"id":2,"cmd":"set_ai_provider_api_key","args":{"provider":"deepseek","apiKey":")" + key,
      // A key of the wrong kind.
      R"({"id":3,"cmd":"set_ai_provider_api_key","args":{"provider":"deepseek","apiKey":[")" + key + R"("]}})",
      // Long values, names and member names.
      R"({"id":4,"cmd":"acquire_save_as_target_guard","args":{"operationId":"x","operationGeneration":")" + huge +
          R"("}})",
      R"({"id":5,"cmd":")" + huge + R"("})",
      R"({"id":6,"cmd":"app_health",")" + huge + R"(":1,")" + huge + R"(":2})",
      R"({"id":7,"cmd":"db_get_record","args":{"tableName":"literatures",")" + huge + R"(":1,")" + huge + R"(":2}})",
      R"({"id":8,"cmd":"app_health","args":{"n":)" + std::string(1024 * 1024, '9') + R"(e999}})",
  };
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  test::TempDir home;
  const auto run = test::run_invoke(home.path(), input);
  expect_clean_exit(run);
  // Only the middle of the key is looked for, so an excerpt that lost its first or last characters
  // would still be caught.
  EXPECT_EQ(run.out.find("Refused-Secret"), std::string::npos);
  const auto answered = answers(run);
  ASSERT_EQ(answered.size(), lines.size());
  constexpr std::size_t kFewKilobytes = 4096;
  for (std::size_t i = 0; i < answered.size(); ++i) {
    SCOPED_TRACE(i);
    // Every line starts with its id, ahead of whatever is refused, so each answer must carry it.
    EXPECT_EQ(answered[i]["id"], i + 1);
    ASSERT_TRUE(answered[i]["err"].is_string());
    // Quoting just one of the long names or values whole would take at least a megabyte.
    EXPECT_LT(json::dump(answered[i]).size(), kFewKilobytes);
  }
  // This line is valid JSON and is refused for the type of one argument, yet its value is cut to
  // the same 64-byte excerpt as in the refusals of unreadable lines.
  EXPECT_EQ(answered[3]["err"], "invalid args `operationGeneration` for command `acquire_save_as_target_guard`: "
                                "invalid type: string \"" + std::string(64, 'A') + "… (4194304 bytes)\", expected u64");
}
