// Path identities and containment: pure functions over path texts, as tables.
#include <gtest/gtest.h>

#include "files/codes.hpp"
#include "files/managed_path.hpp"
#include "files/markdown_file.hpp"
#include "files/markdown_file_explicit.hpp"
#include "files/physical_freshness.hpp"

using namespace tarvend::files;

// Checks the functions that bring path texts into comparable forms and decide whether one path
// lies below another. Two normal forms are covered: the explicit one writes forward slashes and
// lower-cases network shares but not drive paths, the freshness one lower-cases everything that
// does not begin with a single slash and writes it with backslashes. The later tests take paths
// apart, first by resolving dot segments and then by refusing parent steps outright. The last ones
// cover the Markdown extension, the location mode, the translation of error codes and the hash of
// a file's identity.
TEST(PathIdentity, ExplicitIdentityTable) {
  // Lower-casing reaches beyond ASCII: in the last row the share marker // stays, the doubled
  // slash after it collapses and Ä becomes ä. Trimming also takes Unicode blanks such as U+3000.
  // C:/ keeps its slash, while a bare // comes out empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  /Users/a//b/  ", "/Users/a/b"},
      {"C:\\Docs\\", "C:/Docs"},
      {"C:/", "C:/"},
      {"//Server/Share/", "//server/share"},
      {"\\\\Server\\Share", "//server/share"},
      {"//", ""},
      {"/", "/"},
      {"", ""},
      {"/Users/A.md", "/Users/A.md"},
      {"/a///b////", "/a/b"},
      {"\t/x/\u00C4.md\u3000", "/x/\u00C4.md"},
      {"//Srv//\u00C4", "//srv//\u00E4"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(normalize_explicit_path_identity(input), expected) << "input: [" << input << "]";
  }
}

// The byte 0xFF occurs in no UTF-8 text and comes out as U+FFFD, the bytes EF BF BD. The identity
// therefore does not lead back to the name on disk.
TEST(PathIdentity, ExplicitIdentityOfInvalidUtf8PathUsesReplacementCharacter) {
  EXPECT_EQ(explicit_path_identity(std::filesystem::path("/d/\xff.md")), "/d/\xEF\xBF\xBD.md");
}

TEST(PathIdentity, FreshnessIdentityTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},
      {"/a/b///", "/a/b"},
      {"/Users/A/", "/Users/A"},
      {"", ""},
      {"C:/Docs/", "c:\\docs"},
      {"\\\\?\\UNC\\Srv\\Share\\", "\\\\srv\\share"},
      {"\\\\?\\C:\\X\\", "c:\\x"},
      {"//Srv/X", "\\\\srv\\x"},
      {"relative/Path", "relative\\path"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(normalize_path_identity(input), expected) << "input: [" << input << "]";
  }
}

// A second leading slash marks a network share, so //a does not count as a POSIX path.
TEST(PathIdentity, PosixPathAndContainmentTables) {
  EXPECT_TRUE(is_posix_path("/"));
  EXPECT_TRUE(is_posix_path("/a"));
  EXPECT_FALSE(is_posix_path("//a"));
  EXPECT_FALSE(is_posix_path(""));
  EXPECT_FALSE(is_posix_path("a/b"));

  struct Case {
    std::string root, candidate;
    bool contained;
  };
  // The candidate must equal the root or go on with a separator right after it: /ab starts with /a
  // and is still outside. The separator has to be the root's own kind, so c:\r/x is outside c:\r,
  // and both sides need the same normal form before they are compared.
  const std::vector<Case> cases = {
      {"/a", "/a", true},        {"/a", "/a/", true},  {"/a", "/a/b", true},         {"/a", "/ab", false},
      {"/a", "/", false},        {"/", "/x", true},    {"/", "", false},             {"/", "/", true},
      {"c:\\r", "c:\\r\\x", true}, {"c:\\r", "c:\\r/x", false}, {"/a/b", "/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_contained(c.root, c.candidate), c.contained) << c.root << " / " << c.candidate;
  }
}

// Dots are resolved on the text alone: /a/./b/../c// goes from a to a, b, back to a, then to a, c.
// Landing on the root is fine, but in /a/../.. the second step up has nothing left to remove and
// is an error.
TEST(PathIdentity, LexicalResolution) {
  EXPECT_EQ(normalize_absolute_requested_path("/a/./b/../c//").value(), "/a/c");
  EXPECT_EQ(normalize_absolute_requested_path("/a/..").value(), "/");
  EXPECT_EQ(normalize_absolute_requested_path("/..").error(), PhysicalPathError::InvalidPath);
  EXPECT_EQ(normalize_absolute_requested_path("/a/../..").error(), PhysicalPathError::InvalidPath);
  EXPECT_EQ(normalize_absolute_requested_path("rel/x").error(), PhysicalPathError::InvalidPath);
}

TEST(PathIdentity, SafeComponents) {
  const auto parts = safe_components("/a/./b\xff//");
  ASSERT_TRUE(parts);
  // Each part pairs a readable label with the name's own bytes. The label shows the replacement
  // character where the name still holds 0xFF.
  const std::vector<SafeComponent> expected = {
      {"root", std::nullopt}, {"normal:a", "a"}, {"normal:b\xEF\xBF\xBD", "b\xff"}};
  EXPECT_EQ(*parts, expected);
  EXPECT_EQ(safe_components("a/b").error(), code::kProvisioningPathInvalid);
  // Unlike the resolution above, a parent step is refused here even though /a/../b would stay
  // below the root.
  EXPECT_EQ(safe_components("/a/../b").error(), code::kProvisioningPathOutsideRoot);
}

TEST(PathIdentity, DescendantRelativeTable) {
  struct Case {
    std::string root, candidate;
    // An empty text is a success, the candidate being the root itself.
    std::optional<std::string> relative;  // none: the error below
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"/r", "/r", "", {}},
      {"/r/", "/r/x/y", "x/y", {}},
      {"/r", "/r/./x", "x", {}},
      {"/r", "/rx", std::nullopt, code::kProvisioningPathOutsideRoot},
      {"/r/x", "/r", std::nullopt, code::kProvisioningPathOutsideRoot},
      {"/r", "/r/../r/x", std::nullopt, code::kProvisioningPathOutsideRoot},
      {"r", "/r/x", std::nullopt, code::kProvisioningPathInvalid},
      {"/R", "/r/x", std::nullopt, code::kProvisioningPathOutsideRoot},
      // Two names that are not UTF-8 share one label; their bytes still differ.
      {"/r/\xff", "/r/\xfe/x", std::nullopt, code::kProvisioningPathOutsideRoot},
      {"/r/\xff/", "/r/\xff//x/./y", "x/y", {}},
  };
  for (const auto& c : cases) {
    const auto result = descendant_relative(c.root, c.candidate);
    if (c.relative) {
      ASSERT_TRUE(result) << c.root << " / " << c.candidate << ": " << result.error();
      EXPECT_EQ(result->native(), *c.relative);
    } else {
      ASSERT_FALSE(result) << c.root << " / " << c.candidate;
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// The last extension decides, in any case. A name that is nothing but .md has no stem and is
// refused, while ..md has the stem of one dot.
TEST(PathIdentity, MarkdownPathAndLocationMode) {
  for (const char* yes : {"/d/Notes.MD", "/d/a.Markdown", "/d/x.md", "/d/.hidden.md", "/d/..md"}) {
    EXPECT_TRUE(is_markdown_path(yes)) << yes;
  }
  for (const char* no : {"/d/.md", "/d/a.mdx", "/d/a.txt", "/d/", "/d/md", "/d/a.md.bak"}) {
    EXPECT_FALSE(is_markdown_path(no)) << no;
  }
  // A missing mode means external, but an empty text is an error, and the two words must match
  // exactly.
  EXPECT_EQ(validate_location_mode(std::nullopt).value(), "external");
  EXPECT_EQ(validate_location_mode("external").value(), "external");
  EXPECT_EQ(validate_location_mode("managed").value(), "managed");
  for (const char* bad : {"Managed", "", " managed", "EXTERNAL"}) {
    EXPECT_EQ(validate_location_mode(std::string(bad)).error(), code::kPathInvalid) << bad;
  }
}

TEST(PathIdentity, ExplicitPathErrorMapping) {
  // The last three codes pass through unchanged; the others are translated, two of them to the
  // same mismatch code.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {code::kPathInvalid, code::kFilePathMismatch},
      {code::kExtensionUnsupported, code::kFilePathMismatch},
      {code::kPathIsDirectory, code::kTargetIsDirectory},
      {code::kSymlinkNotAllowed, code::kSymlinkEscape},
      {code::kFileNotFound, code::kFileNotFound},
      {code::kPathOutsideRoot, code::kPathOutsideRoot},
      {code::kFileTooLarge, code::kFileTooLarge},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(map_explicit_path_error(in), out) << in;
}

TEST(PathIdentity, PhysicalIdentityHashIsSha256OfDecimalText) {
  EXPECT_EQ(physical_identity_hash(1, 2), "5d6495ce27408420ae3d19d95510c5e40c767c9abeead5423a168fd64eb33a99");
  EXPECT_EQ(physical_identity_hash(UINT64_MAX, 42),
            "0623294871baf31ac15b1c4d3a2720dbbeddbaeb4cbceff3b972489eaa4e04ba");
}
