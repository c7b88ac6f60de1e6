// The selection of files for one call put in order, and the names and types that are
// safe to store, show and send.
#include <gtest/gtest.h>

#include "ai_material/attachment_catalogue.hpp"
#include "ai_material/file_ref_authorization.hpp"

namespace tarvend::ai_material {
namespace {

// Gives either the ids joined by commas or the error text, so one table can hold successes and
// refusals. An empty selection is a success and gives "".
std::string normalized_text(const std::vector<std::string>& ids) {
  auto normalized = normalized_authorized_file_ref_ids(ids);
  if (!normalized) return normalized.error();
  std::string out;
  for (const auto& id : *normalized) out += (out.empty() ? "" : ",") + id;
  return out;
}

// The cases fix the order of the steps: every id is checked, repeats are folded, and only then is
// the number compared with ten. Eleven entries with one repeat pass, and an empty id among twelve
// is reported as invalid rather than as too many.
TEST(FileSelection, IdsAreCheckedThenPutInByteOrderOnce) {
  const std::string invalid =
      "code=AI_ATTACHMENT_ID_INVALID message=A selected attachment no longer has a valid canonical FileRef identity.";
  const std::string too_many =
      "code=AI_ATTACHMENT_COUNT_EXCEEDED message=At most 10 FileRefs may be authorized for one AI call.";
  std::vector<std::string> ten, eleven;
  // The loop leaves f0 to f9 in ten and only f10 in eleven. The insert below then puts the other
  // ten in front, which makes eleven distinct ids.
  for (int i = 0; i < 11; ++i) (i < 10 ? ten : eleven).push_back("f" + std::to_string(i));
  eleven.insert(eleven.begin(), ten.begin(), ten.end());
  std::vector<std::string> eleven_with_repeat = ten;
  eleven_with_repeat.push_back("f3");
  std::vector<std::string> twelve_with_bad = eleven;
  twelve_with_bad.push_back("");
  // Sorting is by byte, so "B" (0x42) precedes "a" (0x61) and the two-byte é comes last. The C1
  // case splits its literal before "b" because b is a hex digit and would otherwise be read as
  // part of the escape \x85.
  const struct {
    const char* what;
    std::vector<std::string> ids;
    std::string expected;
  } cases[] = {
      {"none", {}, ""},
      {"repeated and unordered", {"b", "a", "b"}, "a,b"},
      {"byte order, capitals first", {"b", "B", "\xC3\xA9", "a"}, "B,a,b,\xC3\xA9"},
      {"200 characters", {std::string(200, 'x')}, std::string(200, 'x')},
      {"200 two-byte characters", {[] {
                                     // Two hundred times é is 400 bytes but 200 characters, and it
                                     // must pass: the limit of 200 counts characters.
                                     std::string s;
                                     for (int i = 0; i < 200; ++i) s += "\xC3\xA9";
                                     return s;
                                   }()},
       [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\xC3\xA9";
         return s;
       }()},
      {"201 characters", {std::string(201, 'x')}, invalid},
      {"empty", {"a", ""}, invalid},
      {"a leading blank", {" a"}, invalid},
      {"a trailing no-break space", {"a\xC2\xA0"}, invalid},
      {"a tab inside", {"a\tb"}, invalid},
      {"a C1 control inside", {"a\xC2\x85" "b"}, invalid},
      {"ten distinct", ten, "f0,f1,f2,f3,f4,f5,f6,f7,f8,f9"},
      {"eleven distinct", eleven, too_many},
      {"eleven with one repeated", eleven_with_repeat, "f0,f1,f2,f3,f4,f5,f6,f7,f8,f9"},
      {"an invalid id among twelve", twelve_with_bad, invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(normalized_text(c.ids), c.expected) << c.what;
}

TEST(SafeNames, OnlyTheLastUsableSegmentIsShown) {
  // The title is tried first, from its last segment backwards: "a/b/ " skips the blank end and
  // gives "b". The path is used only if the title yields nothing, and the fixed word "Attachment"
  // only if both fail.
  const struct {
    const char* what;
    std::string title, path, expected;
  } cases[] = {
      {"a plain title", "Pilot notes", "/r/a.md", "Pilot notes"},
      {"a title ending in a blank segment", "a/b/ ", "/r/a.md", "b"},
      {"a tab is removed, not replaced", "Pi\tlot", "/r/a.md", "Pilot"},
      {"backslashes split too", "x\\y\\ z ", "/r/a.md", "z"},
      {"a title of separators falls back to the path", " / \\ ", "/r/notes.md", "notes.md"},
      {"a path ending in a slash", "", "/r/folder/", "folder"},
      {"nothing usable", "\t/", "/ /", "Attachment"},
      {"a long segment is cut to 160 characters", std::string(200, 'n'), "", std::string(160, 'n')},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_display_name(c.title, c.path), c.expected) << c.what;
  // Blanks and the DEL character leave nothing, and the result is then no value rather than an
  // empty string.
  EXPECT_EQ(safe_display_fragment(" \x7F "), std::nullopt);
}

// Unlike names, types are not split at separators: the characters are taken out and the rest is
// joined.
TEST(SafeNames, FileTypesKeepTheirFirstEightySafeCharacters) {
  EXPECT_EQ(safe_file_type("text/markdown"), "textmarkdown");
  EXPECT_EQ(safe_file_type("  "), "unknown");
  EXPECT_EQ(safe_file_type("/\\\n"), "unknown");
  EXPECT_EQ(safe_file_type(" md "), "md");
  // The slash is removed before the length is counted. The 79 letters plus "b" make 80, so "c" is
  // what gets cut.
  EXPECT_EQ(safe_file_type(std::string(79, 'a') + "/bc"), std::string(79, 'a') + "b");
}

}  // namespace
}  // namespace tarvend::ai_material
