// Atomic overwrite and exclusive create, including the failures that must leave the
// old content complete and no temporary file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/codes.hpp"
#include "files/markdown_file.hpp"
#include "files_fixture.hpp"
#include "test_support.hpp"

using namespace tarvend;
using namespace tarvend::files;
namespace fs = std::filesystem;

namespace {

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::canonical(temp.path());
    target = dir / "Plan.md";
    test::write_file(target, "old content\n");
  }
  test::TempDir temp;
  fs::path dir, target;
  test::FaultyOps ops;
};

}  // namespace

TEST(TemporaryName, FollowsTheHiddenSiblingPattern) {
  EXPECT_EQ(temporary_file_name("/notes/Plan.md", 4242, 1700000000123456789, 0),
            ".Plan.md.morvik-atomic-4242-1700000000123456789-0.tmp");
  EXPECT_EQ(temporary_file_name("/notes/\xff.md", 1, 2, 31), ".manuscript.morvik-atomic-1-2-31.tmp");
}

TEST_F(AtomicWrite, TemporaryFileTakesTheNextFreeAttemptAndGivesUpAfter32) {
  ops.fixed_now = 77;
  ops.fixed_pid = 9;
  test::write_file(dir / ".Plan.md.morvik-atomic-9-77-0.tmp", "");
  auto first = temporary_file(dir, target, ops);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->path, dir / ".Plan.md.morvik-atomic-9-77-1.tmp");
  first->fd.reset();
  for (int attempt = 2; attempt < 32; ++attempt) {
    test::write_file(dir / (".Plan.md.morvik-atomic-9-77-" + std::to_string(attempt) + ".tmp"), "");
  }
  EXPECT_EQ(temporary_file(dir, target, ops).error(), code::kWriteFailed);
  EXPECT_EQ(atomic_write_markdown(target, "new", false, ops).error(), code::kWriteFailed);
  EXPECT_EQ(test::read_file(target), "old content\n");
}

TEST_F(AtomicWrite, ReplacesContentThroughRenameAndFlushesTheFolder) {
  const auto before = test::stamp(target);
  ASSERT_TRUE(atomic_write_markdown(target, "new content\n", false, ops));
  const auto after = test::stamp(target);
  EXPECT_EQ(after.bytes, "new content\n");
  EXPECT_NE(after.inode, before.inode);  // a new file was renamed in; nothing was truncated
  EXPECT_EQ(ops.renames.load(), 1);
  EXPECT_EQ(ops.directory_syncs.load(), 1);
  EXPECT_TRUE(test::hidden_entries(dir).empty());
}

TEST_F(AtomicWrite, SizeLimitIsCheckedBeforeThePath) {
  EXPECT_TRUE(atomic_write_markdown(target, std::string(kMaxManuscriptBytes, 'x'), false));
  EXPECT_EQ(test::read_file(target).size(), kMaxManuscriptBytes);
  EXPECT_EQ(atomic_write_markdown("relative.txt", std::string(kMaxManuscriptBytes + 1, 'x'), true).error(),
            code::kFileTooLarge);
}

TEST_F(AtomicWrite, TargetAndFolderChecks) {
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "via-link");
  fs::create_directory(dir / "folder.md");
  fs::create_symlink(target, dir / "alias.md");
  test::write_file(dir / "plain-file", "x");
  const std::vector<std::pair<fs::path, std::string_view>> cases = {
      {"Plan.md", code::kPathInvalid},
      {dir / "Plan.txt", code::kExtensionUnsupported},
      {dir / "missing-folder" / "a.md", code::kPathInvalid},
      {dir / "plain-file" / "a.md", code::kSymlinkNotAllowed},
      {dir / "via-link" / "a.md", code::kSymlinkNotAllowed},
      {dir / "missing.md", code::kFileNotFound},
      {dir / "folder.md", code::kPathIsDirectory},
      {dir / "alias.md", code::kSymlinkNotAllowed},
  };
  for (const auto& [path, error] : cases) {
    const auto result = atomic_write_markdown(path, "x", false);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error(), error) << path;
  }
  EXPECT_EQ(test::read_file(target), "old content\n");
  EXPECT_TRUE(fs::is_empty(dir / "real"));
}

TEST_F(AtomicWrite, CreatesAMissingTargetWhenAllowed) {
  ASSERT_TRUE(atomic_write_markdown(dir / "new.md", "fresh", true));
  EXPECT_EQ(test::read_file(dir / "new.md"), "fresh");
}

TEST_F(AtomicWrite, KeepsThePermissionBitsOfTheReplacedFile) {
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(atomic_write_markdown(target, "private", false));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicWrite, FailuresBeforeTheRenameLeaveTheOldContentAndNoTemporaryFile) {
  struct Case {
    const char* name;
    int test::FaultyOps::*field;
    int error;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {"rename fails", &test::FaultyOps::fail_rename, EIO, code::kAtomicReplaceFailed},
      {"rename refused", &test::FaultyOps::fail_rename, EACCES, code::kPermissionDenied},
      {"flush fails", &test::FaultyOps::fail_sync_file, EIO, code::kWriteFailed},
      {"write fails", &test::FaultyOps::fail_write, ENOSPC, code::kWriteFailed},
      {"write refused", &test::FaultyOps::fail_write, EACCES, code::kPermissionDenied},
  };
  for (const auto& c : cases) {
    test::FaultyOps faulty;
    faulty.*c.field = c.error;
    const auto before = test::stamp(target);
    const auto result = atomic_write_markdown(target, "new content", false, faulty);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.code) << c.name;
    EXPECT_EQ(test::stamp(target), before) << c.name;
    EXPECT_TRUE(test::hidden_entries(dir).empty()) << c.name;
  }
}

TEST_F(AtomicWrite, CrashBetweenTemporaryWriteAndRenameLeavesTheOriginalIntact) {
  // The process "dies" after the flushed temporary file exists: the rename never
  // happens and the temporary file is never cleaned up.
  ops.fail_rename = EIO;
  ops.fail_unlink = EIO;
  const auto before = test::stamp(target);
  EXPECT_FALSE(atomic_write_markdown(target, "half-saved", false, ops));
  EXPECT_EQ(test::stamp(target), before);
  const auto leftovers = test::hidden_entries(dir);
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_TRUE(leftovers[0].starts_with(".Plan.md.morvik-atomic-"));
  EXPECT_EQ(test::read_file(dir / leftovers[0]), "half-saved");
  // The next write is not disturbed by the leftover.
  ASSERT_TRUE(atomic_write_markdown(target, "saved", false));
  EXPECT_EQ(test::read_file(target), "saved");
}

TEST_F(AtomicWrite, FolderFlushFailureIsReportedAfterTheRename) {
  ops.fail_sync_directory = EIO;
  EXPECT_EQ(atomic_write_markdown(target, "landed", false, ops).error(), code::kDirectorySyncFailed);
  EXPECT_EQ(test::read_file(target), "landed");
}

TEST_F(AtomicWrite, CreateNewOutcomes) {
  const auto fresh = dir / "fresh.md";
  EXPECT_EQ(atomic_create_new_markdown(fresh, "body", ops).value(), CreateNewOutcome::Created);
  EXPECT_EQ(test::read_file(fresh), "body");
  EXPECT_EQ(ops.directory_syncs.load(), 1);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);  // the temporary name is gone

  const auto before = test::stamp(fresh);
  EXPECT_EQ(atomic_create_new_markdown(fresh, "body").value(), CreateNewOutcome::Reused);
  EXPECT_EQ(test::stamp(fresh), before);
  EXPECT_EQ(atomic_create_new_markdown(fresh, "other").error(), code::kCandidateIdempotencyConflict);
  EXPECT_EQ(test::stamp(fresh), before);
  EXPECT_TRUE(test::hidden_entries(dir).empty());
}

TEST_F(AtomicWrite, CreateNewRefusals) {
  fs::create_directory(dir / "folder.md");
  fs::create_symlink(target, dir / "alias.md");
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "via-link");
  test::write_file(dir / "binary.md", "\xff\xfe");
  test::write_file(dir / "huge.md", std::string(kMaxManuscriptBytes + 1, 'x'));
  const std::vector<std::pair<fs::path, std::string_view>> cases = {
      {"rel.md", code::kCandidatePathInvalid},
      {dir / "a.txt", code::kCandidatePathInvalid},
      {dir / "missing" / "a.md", code::kCandidatePathInvalid},
      {dir / "via-link" / "a.md", code::kCandidatePathOutsideRoot},
      {dir / "folder.md", code::kCandidateFileConflict},
      {dir / "alias.md", code::kCandidatePathOutsideRoot},
      {dir / "binary.md", code::kCandidateFileConflict},
      {dir / "huge.md", code::kCandidateFileConflict},
  };
  for (const auto& [path, error] : cases) {
    const auto result = atomic_create_new_markdown(path, "x");
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error(), error) << path;
  }
  EXPECT_EQ(atomic_create_new_markdown(dir / "big.md", std::string(kMaxManuscriptBytes + 1, 'x')).error(),
            code::kCandidateFileCreateFailed);
  EXPECT_TRUE(fs::is_empty(dir / "real"));
}

TEST_F(AtomicWrite, CreateNewThatLosesTheRaceReusesOrConflicts) {
  const auto racy = dir / "racy.md";
  ops.before_link = [&](int, const char*, const char*) { test::write_file(racy, "same"); };
  EXPECT_EQ(atomic_create_new_markdown(racy, "same", ops).value(), CreateNewOutcome::Reused);
  fs::remove(racy);
  ops.before_link = [&](int, const char*, const char*) { test::write_file(racy, "theirs"); };
  EXPECT_EQ(atomic_create_new_markdown(racy, "mine", ops).error(), code::kCandidateIdempotencyConflict);
  EXPECT_EQ(test::read_file(racy), "theirs");
  EXPECT_TRUE(test::hidden_entries(dir).empty());
}

TEST_F(AtomicWrite, CreateNewFailures) {
  ops.fail_link = EIO;
  EXPECT_EQ(atomic_create_new_markdown(dir / "a.md", "x", ops).error(), code::kCandidateFileCreateFailed);
  EXPECT_FALSE(fs::exists(dir / "a.md"));
  EXPECT_TRUE(test::hidden_entries(dir).empty());

  test::FaultyOps unsynced;
  unsynced.fail_sync_directory = EIO;
  EXPECT_EQ(atomic_create_new_markdown(dir / "b.md", "x", unsynced).error(), code::kCandidateFileCreateFailed);
  EXPECT_EQ(test::read_file(dir / "b.md"), "x");  // reported although the file exists
}
