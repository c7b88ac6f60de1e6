// Path checks against a real folder: Markdown target validation, containment under
// the managed root, link walks and physical identities.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/codes.hpp"
#include "files/managed_path.hpp"
#include "files/markdown_file.hpp"
#include "files/physical_freshness.hpp"
#include "files_fixture.hpp"
#include "test_support.hpp"

using namespace tarvend;
using namespace tarvend::files;
namespace fs = std::filesystem;

namespace {

// root/            the managed root
//   notes.md       a manuscript
//   sub/deep.md
//   dir.md/        a folder with a Markdown name
//   linked -> sub  a linked folder below the root
//   file-as-dir    a regular file
// outside/x.md     a file outside the root
// root-link -> root
class PathChecks : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so this tree is laid out again every
  // time and tests may add files or links of their own.
  void SetUp() override {
    // The link walks examine the components above the root too. If the temporary folder were
    // itself reached through a link, paths expected to pass would be refused, so the base is
    // resolved first.
    base = fs::canonical(temp.path());
    root = base / "root";
    fs::create_directories(root / "sub");
    fs::create_directories(root / "dir.md");
    fs::create_directories(base / "outside");
    test::write_file(root / "notes.md", "# Notes\n");
    test::write_file(root / "sub" / "deep.md", "deep");
    test::write_file(root / "file-as-dir", "x");
    test::write_file(base / "outside" / "x.md", "x");
    fs::create_directory_symlink(root / "sub", root / "linked");
    fs::create_directory_symlink(root, base / "root-link");
  }

  test::TempDir temp;
  fs::path base, root;
};

}  // namespace

TEST_F(PathChecks, ExistingMarkdownPathTable) {
  // These two files sit on either side of the size limit: exactly kMaxManuscriptBytes is accepted,
  // one byte more is too large.
  test::write_file(root / "exact.md", std::string(kMaxManuscriptBytes, 'a'));
  test::write_file(root / "big.md", std::string(kMaxManuscriptBytes + 1, 'a'));
  fs::create_symlink(root / "notes.md", root / "alias.md");
  // A named pipe exists but is neither a regular file nor a folder. It has a Markdown name so that
  // the extension check cannot be what refuses it.
  ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0600), 0);

  // A row with a canonical path expects success and leaves the error empty. A row without one
  // expects the error.
  struct Case {
    fs::path path;
    std::optional<std::string> mode, configured_root;
    std::optional<fs::path> canonical;  // none: the error below
    std::string_view error;
  };
  const std::string r = root.native();
  // The mode must match exactly: "Managed" and an empty string are refused, while no mode at all
  // is accepted. In managed mode a blank or absent root counts as outside the root, and spaces
  // around a real root are ignored. The same linked/deep.md yields kPathOutsideRoot when managed
  // and kSymlinkNotAllowed when external.
  const std::vector<Case> cases = {
      {root / "notes.md", std::nullopt, std::nullopt, root / "notes.md", {}},
      {root / "exact.md", "external", std::nullopt, root / "exact.md", {}},
      {root / "sub" / "deep.md", "managed", r, root / "sub" / "deep.md", {}},
      {root / "sub" / "deep.md", "managed", "  " + r + "  ", root / "sub" / "deep.md", {}},
      {"notes.md", std::nullopt, std::nullopt, std::nullopt, code::kPathInvalid},
      {root / "notes.txt", std::nullopt, std::nullopt, std::nullopt, code::kExtensionUnsupported},
      {root / "missing.md", std::nullopt, std::nullopt, std::nullopt, code::kFileNotFound},
      {root / "dir.md", std::nullopt, std::nullopt, std::nullopt, code::kPathIsDirectory},
      {root / "alias.md", std::nullopt, std::nullopt, std::nullopt, code::kSymlinkNotAllowed},
      {root / "pipe.md", std::nullopt, std::nullopt, std::nullopt, code::kPathInvalid},
      // The size is checked before the location mode is looked at.
      {root / "big.md", "Managed", std::nullopt, std::nullopt, code::kFileTooLarge},
      {root / "notes.md", "Managed", r, std::nullopt, code::kPathInvalid},
      {root / "notes.md", "", r, std::nullopt, code::kPathInvalid},
      {root / "notes.md", "managed", "   ", std::nullopt, code::kPathOutsideRoot},
      {root / "notes.md", "managed", std::nullopt, std::nullopt, code::kPathOutsideRoot},
      {base / "outside" / "x.md", "managed", r, std::nullopt, code::kPathOutsideRoot},
      {root / "linked" / "deep.md", "managed", r, std::nullopt, code::kPathOutsideRoot},
      {root / "linked" / "deep.md", "external", std::nullopt, std::nullopt, code::kSymlinkNotAllowed},
      {base / "root-link" / "notes.md", "external", std::nullopt, std::nullopt, code::kSymlinkNotAllowed},
      // A root reached through a link is resolved first, then compared by components.
      {base / "root-link" / "notes.md", "managed", (base / "root-link").native(), root / "notes.md", {}},
  };
  for (const auto& c : cases) {
    const auto result = validate_existing_markdown_path(c.path, c.mode, c.configured_root);
    if (c.canonical) {
      // ASSERT ends the test at the first row with the wrong outcome, before the result is read as
      // a path it does not hold. The EXPECT lines let the remaining rows run.
      ASSERT_TRUE(result) << c.path << ": " << result.error();
      EXPECT_EQ(*result, *c.canonical);
    } else {
      ASSERT_FALSE(result) << c.path << " gave " << *result;
      EXPECT_EQ(result.error(), c.error) << c.path;
    }
  }
}

TEST_F(PathChecks, ExistingManagedPathRefusesTheRootItselfAndDotDot) {
  // The root does not count as lying inside itself.
  EXPECT_EQ(validate_existing_managed_path(root, root).error(), code::kPathOutsideRoot);
  // This path leads back to notes.md inside the root, but a ".." component is refused wherever it
  // ends up.
  EXPECT_EQ(validate_existing_managed_path(root, root / ".." / "root" / "notes.md").error(), code::kPathOutsideRoot);
  EXPECT_EQ(validate_existing_managed_path("rel", root / "notes.md").error(), code::kPathInvalid);
  // The configured root is a regular file here, so nothing can lie below it.
  EXPECT_EQ(validate_existing_managed_path(root / "notes.md", root / "notes.md" / "x").error(),
            code::kPathOutsideRoot);
  // Folders are accepted as well as files, whereas validate_existing_markdown_path refuses dir.md.
  EXPECT_EQ(validate_existing_managed_path(root, root / "sub").value(), root / "sub");
}

TEST_F(PathChecks, ExistingAncestorsTable) {
  // Components that do not exist yet are allowed: in sub/new/child.md, sub is a real folder and
  // the rest is missing, so the check passes. An existing component in a parent position must be a
  // real folder, so file-as-dir conflicts and linked counts as outside the root. The relative path
  // must be free of "." and ".." and must not be absolute, even where sub/../notes.md would stay
  // inside the root.
  const std::vector<std::pair<fs::path, std::string_view>> cases = {
      {"sub/deep.md", {}},
      {"sub/new/child.md", {}},
      {"missing/a/b", {}},
      {"", {}},
      {"file-as-dir/x.md", code::kProvisioningDirectoryConflict},
      {"linked/deep.md", code::kProvisioningPathOutsideRoot},
      {"sub/../notes.md", code::kProvisioningPathInvalid},
      {"./notes.md", code::kProvisioningPathInvalid},
      {"/abs", code::kProvisioningPathInvalid},
  };
  for (const auto& [relative, error] : cases) {
    const auto result = ensure_existing_ancestors_are_directories_without_symlinks(root, relative);
    // An empty error marks a row that must succeed.
    if (error.empty()) {
      EXPECT_TRUE(result) << relative << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << relative;
      EXPECT_EQ(result.error(), error) << relative;
    }
  }
}

TEST_F(PathChecks, LinkWalks) {
  EXPECT_TRUE(ensure_no_symlink_components(root / "sub" / "deep.md"));
  // A missing component is no error for the walk, as there is no link to find there.
  EXPECT_TRUE(ensure_no_symlink_components(root / "missing" / "x.md"));
  EXPECT_EQ(ensure_no_symlink_components(root / "linked" / "deep.md").error(), code::kSymlinkNotAllowed);
  // The last component is checked too, not just the folders leading to it.
  EXPECT_EQ(ensure_no_symlink_components(base / "root-link").error(), code::kSymlinkNotAllowed);
  EXPECT_TRUE(ensure_explicit_target_has_no_alias_components(root / "notes.md"));
  // The same linked path is refused by both walks, but each reports its own code, so callers
  // cannot treat the two as interchangeable.
  EXPECT_EQ(ensure_explicit_target_has_no_alias_components(root / "linked" / "deep.md").error(),
            code::kPhysicalIdentityAmbiguous);
  // Below a regular file nothing can exist: the query fails with "not a directory".
  EXPECT_EQ(ensure_no_symlink_components(root / "file-as-dir" / "x.md").error(), code::kReadFailed);
  EXPECT_EQ(ensure_explicit_target_has_no_alias_components(root / "file-as-dir" / "x.md").error(),
            code::kPhysicalRereadFailed);
}

TEST_F(PathChecks, OpenIdentity) {
  // Device and inode are read straight from the system, giving values to compare with that do not
  // come from the code under test.
  struct stat st {};
  ASSERT_EQ(::stat((root / "notes.md").c_str(), &st), 0);
  const auto file = open_identity(root / "notes.md");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->canonical_path, (root / "notes.md").native());
  EXPECT_EQ(file->inode, st.st_ino);
  EXPECT_EQ(file->device, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_TRUE(file->is_file);
  // The hash follows from device and inode, with no part taken from the path.
  EXPECT_EQ(file->stable_hash(), physical_identity_hash(file->device, file->inode));

  // The trailing slash is accepted and does not appear in the canonical path.
  const auto folder = open_identity(root.native() + "/sub/");
  ASSERT_TRUE(folder);
  EXPECT_FALSE(folder->is_file);
  EXPECT_EQ(folder->canonical_path, (root / "sub").native());

  // The second hard link changes the outcome for notes.md, which opened without error above and is
  // now IdentityUnstable. It therefore has to be created after the successful checks.
  fs::create_hard_link(root / "notes.md", root / "second.md");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  const std::vector<std::pair<fs::path, PhysicalPathError>> failures = {
      {root / "notes.md", PhysicalPathError::IdentityUnstable},
      {root / "linked" / "deep.md", PhysicalPathError::SymlinkBlocked},
      {base / "root-link", PhysicalPathError::SymlinkBlocked},
      {root / "missing.md", PhysicalPathError::Unavailable},
      {root / "pipe", PhysicalPathError::UnsupportedKind},
      {"relative", PhysicalPathError::InvalidPath},
  };
  // The result's own error is printed by name on a mismatch, since the enum value alone would say
  // little.
  for (const auto& [path, error] : failures) {
    const auto result = open_identity(path);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error(), error) << path << " gave " << to_string(result.error());
  }
}

TEST_F(PathChecks, ExistingDirectoryIdentity) {
  // The slash added here is gone from both the normalized path and the identity key, so the two
  // spellings of the folder share one key.
  const auto identity = inspect_existing_directory_identity(root.native() + "/");
  ASSERT_TRUE(identity);
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(identity->normalized_path, root.native());
  EXPECT_EQ(identity->path_identity_key, root.native());
  EXPECT_EQ(identity->physical_identity_hash, physical_identity_hash(st.st_dev, st.st_ino));

  EXPECT_EQ(inspect_existing_directory_identity(root / "notes.md").error(), PhysicalPathError::UnsupportedKind);
  EXPECT_EQ(inspect_existing_directory_identity(root / "missing").error(), PhysicalPathError::Unavailable);
  EXPECT_EQ(inspect_existing_directory_identity("relative").error(), PhysicalPathError::InvalidPath);
  // A link to a folder is reported as an unsupported kind here, while open_identity returns
  // SymlinkBlocked for the same path.
  EXPECT_EQ(inspect_existing_directory_identity(base / "root-link").error(), PhysicalPathError::UnsupportedKind);
}
