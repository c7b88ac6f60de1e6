// What a local path is: the inspection the page's path checks and the AI subsystems
// rely on before anything reads a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "files/native_open.hpp"
#include "files_fixture.hpp"
#include "test_support.hpp"

namespace tarvend::test {
namespace {

namespace fs = std::filesystem;

// Lays out real files, folders and links in a temporary directory and compares what the inspection
// reports with one table row per entry. Each row gives the three arguments and all that is
// expected back: status, error code, kind found, canonical path and whether a link was met. The
// same arguments then go to the shorter function that yields a path for available entries alone.
// Two further tests fix the JSON reply's text and the answer for a folder that may not be
// searched.
struct InspectionCase {
  const char* name;
  std::string path;
  std::string kind;
  std::optional<std::string> root;
  std::string status;
  std::optional<std::string> error_code;
  std::optional<std::string> actual_kind;
  std::optional<std::string> canonical;
  bool symlink = false;
};

TEST(PathInspection, TableOfEntries) {
  TempDir dir;
  // The expected canonical paths are built from this base and compared as text, so a link in the
  // temporary directory's own path has to be resolved first.
  const fs::path base = fs::canonical(dir.path());
  const fs::path root = base / "root";
  const fs::path outside = base / "outside";
  fs::create_directories(root / "notes");
  fs::create_directories(outside);
  write_file(root / "notes" / "a.md", "a");
  write_file(outside / "b.md", "b");
  fs::create_symlink(outside / "b.md", base / "link.md");
  // This link's target lies inside the root, which tells a refusal of links apart from a refusal
  // of places outside.
  fs::create_symlink(root / "notes" / "a.md", base / "link-in.md");
  fs::create_symlink(base / "nowhere.md", base / "dangling.md");
  const std::string a = (root / "notes" / "a.md").string();

  // Path and kind are judged before the disk matters, so those rows find neither a kind nor a
  // canonical path. A placement refusal still reports both, since the entry itself was found.
  // Without a root a link is followed and flagged; with one it is refused wherever it points. A
  // root of blanks counts as none, but a root that does not exist is an error.
  const std::vector<InspectionCase> cases = {
      {"relative", "notes/a.md", "file", std::nullopt, "unavailable", "invalid_path", {}, {}},
      {"blank", "   ", "file", std::nullopt, "unavailable", "invalid_path", {}, {}},
      {"kind in another case", a, "File", std::nullopt, "unavailable", "invalid_resource_kind", {}, {}},
      {"missing", (root / "gone.md").string(), "file", std::nullopt, "missing", "path_not_found", {}, {}},
      {"folder as file", (root / "notes").string(), "file", std::nullopt, "wrong_type", "wrong_resource_type",
       "folder", {}},
      {"file, padded with blanks", "  " + a + " ", "file", std::nullopt, "available", std::nullopt, "file", a},
      {"folder", (root / "notes").string(), "folder", root.string(), "available", std::nullopt, "folder",
       (root / "notes").string()},
      {"inside the root", a, "file", root.string(), "available", std::nullopt, "file", a},
      {"the root itself counts as inside", root.string(), "folder", root.string(), "available", std::nullopt,
       "folder", root.string()},
      {"out and back in", (root / ".." / "root" / "notes" / "a.md").string(), "file", root.string(), "available",
       std::nullopt, "file", a},
      {"outside the root", (outside / "b.md").string(), "file", root.string(), "managed_placement_invalid",
       "managed_path_outside_root", "file", (outside / "b.md").string()},
      {"link without a root", (base / "link.md").string(), "file", std::nullopt, "available", std::nullopt, "file",
       (outside / "b.md").string(), true},
      {"link into the root is still refused", (base / "link-in.md").string(), "file", root.string(),
       "managed_placement_invalid", "managed_path_outside_root", "file", a, true},
      {"dangling link", (base / "dangling.md").string(), "file", std::nullopt, "unavailable",
       "symlink_target_unavailable", {}, {}, true},
      {"missing root", a, "file", (base / "no-root").string(), "managed_placement_invalid", "managed_root_invalid",
       "file", a},
      {"blank root is no root", (outside / "b.md").string(), "file", std::string("  "), "available", std::nullopt,
       "file", (outside / "b.md").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = files::inspect_path(c.path, c.kind, c.root);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.error_code, c.error_code);
    EXPECT_EQ(got.actual_resource_kind, c.actual_kind);
    EXPECT_EQ(got.canonical_path, c.canonical);
    EXPECT_EQ(got.symlink_detected, c.symlink);
    // The path comes back as it was given, blanks included; trimming shows in the canonical path
    // alone.
    EXPECT_EQ(got.path, c.path);
    // The row outside the root has a canonical path and still yields nothing here, because its
    // status is not available.
    EXPECT_EQ(files::canonical_path_for_available_resource(c.path, c.kind, c.root),
              c.status == "available" ? c.canonical : std::nullopt);
  }
}

TEST(PathInspection, ReplyKeepsItsKeyOrderAndNulls) {
  const auto reply = files::to_json(files::inspect_path("rel", "file", std::nullopt));
  // The comparison is on the text because the page sees keys in this order, which is not
  // alphabetical, and gets null for an absent value instead of a missing key.
  EXPECT_EQ(reply.dump(),
            R"({"status":"unavailable","path":"rel","expectedResourceKind":"file","actualResourceKind":null,)"
            R"("canonicalPath":null,"symlinkDetected":false,"errorCode":"invalid_path"})");
}

TEST(PathInspection, UnreadableFolderIsPermissionDenied) {
  // The superuser passes permission checks, so mode 0 would not stop the lookup.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir dir;
  const fs::path locked = dir.path() / "locked";
  fs::create_directories(locked);
  write_file(locked / "a.md", "a");
  ::chmod(locked.c_str(), 0);
  // Without search permission on the folder, the system cannot tell whether a.md exists, and the
  // answer must not be that it is missing. The mode is put back before the result is checked, so
  // the folder can be cleared away whatever the outcome.
  const auto got = files::inspect_path((locked / "a.md").string(), "file", std::nullopt);
  ::chmod(locked.c_str(), 0700);
  EXPECT_EQ(got.status, "unavailable");
  EXPECT_EQ(got.error_code, std::optional<std::string>("permission_denied"));
}

}  // namespace
}  // namespace tarvend::test
