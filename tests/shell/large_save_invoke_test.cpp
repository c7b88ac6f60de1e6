// A manuscript as large as a save may be, sent in one request line the way the page
// sends it, with every kind of escape and letter a line can carry: the file holds
// exactly the text meant, the answer gives it back with the revision of the file as it
// now is, and the next save from that revision goes through.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "invoke_driver.hpp"
#include "test_support.hpp"

namespace tarvend::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::size_t kLargest = 1'048'576;

// A text of exactly kLargest bytes and the body of the JSON string that writes it, made
// piece by piece: raw letters of two to four bytes, letters and a surrogate pair
// written as \u escapes, every short escape, CR LF and bare LF, a NUL and another
// control character. `fill` pads the end.
std::pair<std::string, std::string> large_text(char fill) {
  const std::vector<std::pair<std::string, std::string>> pieces = {
      {"## Bearing notes ", "## Bearing notes "},
      {"Gr\xC3\xB6\xC3\x9F" "e ", "Gr\xC3\xB6\xC3\x9F" "e "},
      {"\xE2\x80\x94 ", R"(\u2014 )"},
      {"\xC3\xA9", R"(\u00e9)"},
      {"\xF0\x9D\x84\x9E", R"(\ud834\udd1e)"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\"quoted\" ", R"(\"quoted\" )"},
      {"back\\slash ", R"(back\\slash )"},
      {"a/b ", R"(a\/b )"},
      {"tab\there\bfeed\f", R"(tab\there\bfeed\f)"},
      {"crlf\r\n", R"(crlf\r\n)"},
      {std::string("nul\0", 4), R"(nul\u0000)"},
      {"unit\x1F", R"(unit\u001f)"},
      {"lf\n", R"(lf\n)"},
  };
  std::string text;
  std::string body;
  for (std::size_t i = 0;; ++i) {
    const auto& [raw, written] = pieces[i % pieces.size()];
    if (text.size() + raw.size() > kLargest) break;
    text += raw;
    body += written;
  }
  const std::string rest(kLargest - text.size(), fill);
  return {text + rest, body + rest};
}

TEST(LargeSaveInvoke, AWholeMegabyteLandsByteForByteAndIsAnsweredWithTheFilesRevision) {
  TempDir home;
  TempDir folder;
  const fs::path file = fs::canonical(folder.path()) / "notes.md";
  { std::ofstream(file, std::ios::binary) << "old text\n"; }
  const json target = {{"filePath", file.string()},
                       {"expectedPathIdentity", file.string()},
                       {"expectedFileName", "notes.md"},
                       {"locationMode", "external"}};
  InvokeDriver program(home.path());
  std::string revision = program.ok("read_explicit_manuscript_file", target)["revision"];

  for (const char fill : {'x', 'y'}) {
    SCOPED_TRACE(fill);
    const auto [text, body] = large_text(fill);
    ASSERT_EQ(text.size(), kLargest);
    // The line as the page's script writes it, the content's escapes as above.
    const int id = program.next_id();
    std::string line = R"({"id":)" + std::to_string(id) + R"(,"cmd":"save_explicit_manuscript_file_atomic","args":{)";
    for (const auto& [key, value] : target.items()) line += json(key).dump() + ":" + value.dump() + ",";
    line += R"("expectedRevision":)" + json(revision).dump() + R"(,"content":")" + body + R"("}})";
    program.send_line(line);
    const json saved = program.ok(id);

    EXPECT_EQ(file_contents(file), text);
    ASSERT_EQ(saved["status"], "success") << saved["errorCode"];
    EXPECT_EQ(saved["writeApplied"], true);
    EXPECT_EQ(saved["recoveryRequired"], false);
    EXPECT_EQ(saved["byteLength"], kLargest);
    EXPECT_EQ(saved["lineEnding"], "mixed");
    EXPECT_TRUE(saved["content"] == text);
    // The revision answered is the file's own, as a read finds it now.
    const json read = program.ok("read_explicit_manuscript_file", target);
    EXPECT_TRUE(read["content"] == text);
    EXPECT_EQ(saved["revision"], read["revision"]);
    EXPECT_NE(saved["revision"], revision);
    revision = saved["revision"];
  }
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace tarvend::test
