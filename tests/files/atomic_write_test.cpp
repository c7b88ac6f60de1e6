// Atomic overwrite and exclusive create, including the failures that must leave the
// old content complete and no temporary file behind, a process killed at every step,
// and the same writes on file systems without unnamed files, without hard links, and
// without the exclusive rename.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/digest.hpp"
#include "common/fault_point.hpp"
#include "common/unicode.hpp"
#include "files/codes.hpp"
#include "files/markdown_file.hpp"
#include "file_system_limit.hpp"
#include "files_fixture.hpp"
#include "test_support.hpp"

using namespace tarvend;
using namespace tarvend::files;
namespace fs = std::filesystem;

namespace {

using files::FileSystemLimit;

// A replace takes no link and no exclusive rename: only unnamed files change its way.
constexpr std::array<FileSystemLimit, 2> kReplaceLimits = {FileSystemLimit::None, FileSystemLimit::NoUnnamedFiles};

std::string limit_label(FileSystemLimit limit) { return std::string(file_system_limit_name(limit)); }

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

TEST(TemporaryName, ALongTargetNameGivesWayAtACharacterBoundarySoThatTheNameFits) {
  // 84 three-byte characters and ".md": 255 bytes, the most a name can hold.
  std::string long_name;
  for (int i = 0; i < 84; ++i) long_name += "\u6587";
  long_name += ".md";
  ASSERT_EQ(long_name.size(), 255u);
  const auto name = temporary_file_name("/notes/" + long_name, 4194304, 1700000000123456789, 31);
  EXPECT_LE(name.size(), 255u);
  EXPECT_GE(name.size(), 253u);
  EXPECT_TRUE(name.ends_with("\u6587.morvik-atomic-4194304-1700000000123456789-31.tmp")) << name;
  EXPECT_EQ(temporary_file_owner(name), 4194304);
  // A short name is never cut.
  EXPECT_EQ(temporary_file_name("/n/" + std::string(200, 'a'), 1, 2, 3).size(), 1 + 200 + 24u);
}

TEST(NameWithinLimit, KeepsANameThatFitsAndShortensOthersAlikeForEveryProcess) {
  const std::string tail = ".morvik-manuscript-save.lock";
  EXPECT_EQ(name_within_limit(".a.md", tail), ".a.md" + tail);
  const std::string longest_kept = "." + std::string(255 - tail.size() - 1, 'k');
  EXPECT_EQ(name_within_limit(longest_kept, tail), longest_kept + tail);

  // Heads of one, two, three and four-byte characters, one byte too long and far too
  // long: the cut never splits a character, and the name always fits.
  for (const std::string character : {"a", "\u00e9", "\u6587", "\U0001F600"}) {
    for (const std::size_t length : {longest_kept.size() + 1, std::size_t{256}}) {
      std::string head = ".";
      while (head.size() < length) head += character;
      SCOPED_TRACE(std::to_string(character.size()) + "-byte characters, " + std::to_string(head.size()));
      const auto name = name_within_limit(head, tail);
      EXPECT_LE(name.size(), 255u);
      EXPECT_GE(name.size(), 255u - 3);
      EXPECT_TRUE(unicode::is_valid_utf8(name));
      EXPECT_TRUE(name.ends_with(tail));
      EXPECT_EQ(name.substr(name.size() - tail.size() - 17, 17),
                "~" + digest::sha256_hex(unicode::to_upper_simple(head)).substr(0, 16));
      EXPECT_EQ(name_within_limit(head, tail), name);
      // A head that differs only in the part that is cut off gets a name of its own.
      std::string other = head;
      other.back() ^= 0x01;
      EXPECT_NE(name_within_limit(other, tail), name);
    }
  }
}

TEST(TemporaryName, OnlyNamesOfThePatternTellAnOwner) {
  const std::vector<std::pair<std::string, std::optional<pid_t>>> cases = {
      {".Plan.md.morvik-atomic-4242-1700000000123456789-0.tmp", 4242},
      {".a.morvik-atomic-1-2-3.tmp", 1},
      {".x.morvik-atomic-9.morvik-atomic-17-2-3.tmp", 17},
      {"Plan.md.morvik-atomic-4242-1-0.tmp", std::nullopt},  // not hidden
      {"..morvik-atomic-4242-1-0.tmp", std::nullopt},        // no target name
      {".Plan.md.morvik-atomic-4242-1-0.tmp.md", std::nullopt},
      {".Plan.md.morvik-atomic-4242-1.tmp", std::nullopt},
      {".Plan.md.morvik-atomic-42a-1-0.tmp", std::nullopt},
      {".Plan.md.morvik-atomic-0-1-0.tmp", std::nullopt},
      {".Plan.md.morvik-atomic-99999999999999999999-1-0.tmp", std::nullopt},
      {".Plan.md.morvik-atomic--1-0.tmp", std::nullopt},
      // Only the numbers' form this program writes: no leading zero, no sign, an
      // attempt number of 0 to 31.
      {".Plan.md.morvik-atomic-04242-1-0.tmp", std::nullopt},
      {".Plan.md.morvik-atomic-+4242-1-0.tmp", std::nullopt},
      {".Plan.md.morvik-atomic-4242-01-0.tmp", std::nullopt},
      {".Plan.md.morvik-atomic-4242-1-00.tmp", std::nullopt},
      {".Plan.md.morvik-atomic-4242-1-32.tmp", std::nullopt},
      {".Plan.md.morvik-atomic-4242-0-31.tmp", 4242},
      {".Plan.md.morvik-atomic-2147483647-1-0.tmp", 2147483647},
      {".Plan.md.morvik-atomic-2147483648-1-0.tmp", std::nullopt},
      {".Plan.md.morvik-manuscript-save.lock", std::nullopt},
  };
  for (const auto& [name, owner] : cases) {
    EXPECT_EQ(temporary_file_owner(name), owner) << name;
  }
}

TEST(SetAsideLockName, KeepsItsMarkWhateverTheLengthAndOnlyNamesOfThePatternTellAnOwner) {
  EXPECT_EQ(set_aside_lock_name("Plan.md", 42, 7), ".Plan.md.morvik-manuscript-save.lock.stale-42-7");
  std::string long_name;
  for (int i = 0; i < 84; ++i) long_name += "\u6587";
  long_name += ".md";
  const auto aside = set_aside_lock_name(long_name, 4194304, 1700000000123456789);
  EXPECT_LE(aside.size(), 255u);
  EXPECT_TRUE(aside.ends_with(".morvik-manuscript-save.lock.stale-4194304-1700000000123456789")) << aside;
  EXPECT_EQ(set_aside_lock_owner(aside), 4194304);

  const std::string suffix = ".morvik-manuscript-save.lock.stale-";
  const std::vector<std::pair<std::string, std::optional<pid_t>>> cases = {
      {".Plan.md" + suffix + "42-7", 42},
      {".Plan.md" + suffix + "42-0", 42},
      {".Plan.md" + suffix + "2147483647-7", 2147483647},
      {"Plan.md" + suffix + "42-7", std::nullopt},  // not hidden
      {"." + suffix + "42-7", std::nullopt},        // no manuscript name
      {".Plan.md.morvik-manuscript-save.lock", std::nullopt},
      {".Plan.md" + suffix + "42", std::nullopt},
      {".Plan.md" + suffix + "42-", std::nullopt},
      {".Plan.md" + suffix + "042-7", std::nullopt},
      {".Plan.md" + suffix + "0-7", std::nullopt},
      {".Plan.md" + suffix + "42-07", std::nullopt},
      {".Plan.md" + suffix + "2147483648-7", std::nullopt},
      {".Plan.md" + suffix + "42-7.md", std::nullopt},
      {".Plan.md.morvik-atomic-42-7-0.tmp", std::nullopt},
  };
  for (const auto& [name, owner] : cases) {
    EXPECT_EQ(set_aside_lock_owner(name), owner) << name;
  }
}

TEST_F(AtomicWrite, TemporaryFileTakesTheNextFreeAttemptAndGivesUpAfter32) {
  ops.fixed_now = 77;
  ops.fixed_pid = 9;
  ops.exists = [](pid_t) { return true; };  // the names below belong to a live writer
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
  for (const auto limit : kReplaceLimits) {
    SCOPED_TRACE(limit_label(limit));
    const test::ScopedFileSystemLimit limited(limit);
    test::FaultyOps writer;
    const auto before = test::stamp(target);
    ASSERT_TRUE(atomic_write_markdown(target, "new content\n", false, writer));
    const auto after = test::stamp(target);
    EXPECT_EQ(after.bytes, "new content\n");
    EXPECT_NE(after.inode, before.inode);  // a new file was renamed in; nothing was truncated
    EXPECT_EQ(writer.renames.load(), 1);
    EXPECT_EQ(writer.directory_syncs.load(), 1);
    EXPECT_TRUE(test::hidden_entries(dir).empty());
  }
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
      {"temporary name fails", &test::FaultyOps::fail_link, EIO, code::kWriteFailed},
  };
  for (const auto limit : kReplaceLimits) {
    const test::ScopedFileSystemLimit limited(limit);
    for (const auto& c : cases) {
      // Without unnamed files the temporary file is named by its creation, not a link.
      if (limit != FileSystemLimit::None && c.field == &test::FaultyOps::fail_link) continue;
      SCOPED_TRACE(std::string(c.name) + " " + limit_label(limit));
      test::FaultyOps faulty;
      faulty.*c.field = c.error;
      const auto before = test::stamp(target);
      const auto result = atomic_write_markdown(target, "new content", false, faulty);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.code);
      EXPECT_EQ(test::stamp(target), before);
      EXPECT_TRUE(test::hidden_entries(dir).empty());
    }
  }
}

TEST_F(AtomicWrite, AFailedRenameLeavesTheOriginalIntactAndALeftoverOnlyWhileItsWriterLives) {
  // The rename and the clean-up both fail: the complete temporary file stays behind.
  ops.fail_rename = EIO;
  ops.fail_unlink = EIO;
  const auto before = test::stamp(target);
  EXPECT_FALSE(atomic_write_markdown(target, "half-saved", false, ops));
  EXPECT_EQ(test::stamp(target), before);
  const auto leftovers = test::hidden_entries(dir);
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_TRUE(leftovers[0].starts_with(".Plan.md.morvik-atomic-"));
  EXPECT_EQ(test::read_file(dir / leftovers[0]), "half-saved");
  // Its writer (this process) lives: the next write leaves it alone.
  ASSERT_TRUE(atomic_write_markdown(target, "saved", false));
  EXPECT_EQ(test::read_file(target), "saved");
  EXPECT_EQ(test::hidden_entries(dir), leftovers);
}

// What the next save in a folder removes: regular files of the temporary pattern
// whose process has ended. Everything else stays: a live writer's file, a look-alike
// of the user's, a link or a folder with such a name, the save lock.
TEST_F(AtomicWrite, TheNextSaveInAFolderRemovesTheTemporariesOfEndedProcesses) {
  const pid_t ended = test::ended_process_id();
  const std::string dead = ".Other.md.morvik-atomic-" + std::to_string(ended) + "-5-0.tmp";
  const std::string dead_second_name = ".Plan.md.morvik-atomic-" + std::to_string(ended) + "-6-1.tmp";
  const std::string live = ".Other.md.morvik-atomic-" + std::to_string(::getpid()) + "-5-0.tmp";
  const std::vector<std::string> kept = {
      live,
      ".Other.md.morvik-atomic-" + std::to_string(ended) + "-5-0.tmp.md",
      ".Other.md.morvik-atomic-x-5-0.tmp",
      // Not a process id as this program writes one.
      ".Other.md.morvik-atomic-0" + std::to_string(ended) + "-5-0.tmp",
      ".Plan.md.morvik-manuscript-save.lock",
      ".link.md.morvik-atomic-" + std::to_string(ended) + "-5-0.tmp",
      ".dir.md.morvik-atomic-" + std::to_string(ended) + "-5-0.tmp",
  };
  test::write_file(dir / dead, "complete text of a save that never got its rename");
  // An earlier process that died between linking a new file and dropping its second name.
  ASSERT_EQ(::link(target.c_str(), (dir / dead_second_name).c_str()), 0);
  for (std::size_t i = 0; i < 5; ++i) test::write_file(dir / kept[i], "keep");
  fs::create_symlink(dir / "Plan.md", dir / kept[5]);
  fs::create_directory(dir / kept[6]);

  for (const auto limit : kReplaceLimits) {
    SCOPED_TRACE(limit_label(limit));
    const test::ScopedFileSystemLimit limited(limit);
    ASSERT_TRUE(atomic_write_markdown(dir / "Other.md", "other", true));
    auto left = test::hidden_entries(dir);
    std::sort(left.begin(), left.end());
    auto expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    test::write_file(dir / dead, "again");
  }
  // The target keeps its content and has one name again, so its identity is readable.
  EXPECT_EQ(test::read_file(target), "old content\n");
  EXPECT_TRUE(read_explicit_physical_facts_with_limit(target, kMaxManuscriptBytes));
  // A create cleans up the same way.
  ASSERT_EQ(atomic_create_new_markdown(dir / "fresh.md", "x").value(), CreateNewOutcome::Created);
  EXPECT_FALSE(fs::exists(dir / dead));
}

// A process killed right before any step of a replace or a create, on each kind of file
// system: the target is absent, old or new, whole and under its one name; the next
// save in the folder leaves nothing else beside it; and the write done again succeeds.
TEST_F(AtomicWrite, AProcessKilledAtAnyStepLeavesOnlyTheTargetWholeOnceTheNextSaveRan) {
  struct Case {
    std::string point;
    bool replace;
    FileSystemLimit limit;
  };
  std::vector<Case> cases;
  for (const auto limit : kReplaceLimits) {
    for (const char* step : {"write", "sync", "link", "rename", "sync_folder"}) {
      cases.push_back({std::string("files.replace.") + step, true, limit});
    }
  }
  for (const auto limit : test::kEveryFileSystemLimit) {
    for (const char* step : {"write", "sync", "link", "sync_folder"}) {
      cases.push_back({std::string("files.create.") + step, false, limit});
    }
  }
  const std::string content = "new content, long enough to be written in one go\n";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point + " " + limit_label(c.limit));
    const test::ScopedFileSystemLimit limited(c.limit);
    const auto path = c.replace ? target : dir / ("created-" + std::to_string(n++) + ".md");
    const pid_t child = ::fork();
    if (child == 0) {
      fault::arm(c.point, fault::Action::Exit);
      if (c.replace) {
        (void)atomic_write_markdown(path, content, false);
      } else {
        (void)atomic_create_new_markdown(path, content);
      }
      ::_exit(3);  // the point was never reached
    }
    int status = 0;
    (void)test::reap_within(child, "the child process", &status);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), fault::kDefaultExitStatus);

    if (c.replace) {
      const auto bytes = test::read_file(path);
      EXPECT_TRUE(bytes == "old content\n" || bytes == content) << bytes;
    } else if (fs::exists(path)) {
      EXPECT_EQ(test::read_file(path), content);
    }
    // The next save in the folder, by a process of its own.
    ASSERT_TRUE(atomic_write_markdown(dir / "next.md", "next", true));
    EXPECT_TRUE(test::hidden_entries(dir).empty());
    if (fs::exists(path)) {
      EXPECT_TRUE(read_explicit_physical_facts_with_limit(path, kMaxManuscriptBytes));
    }
    // The write done again.
    if (c.replace) {
      EXPECT_TRUE(atomic_write_markdown(path, content, false));
    } else {
      EXPECT_TRUE(atomic_create_new_markdown(path, content));
    }
    EXPECT_EQ(test::read_file(path), content);
    ASSERT_TRUE(atomic_write_markdown(target, "old content\n", false));
  }
}

TEST_F(AtomicWrite, FolderFlushFailureIsReportedAfterTheRename) {
  ops.fail_sync_directory = EIO;
  EXPECT_EQ(atomic_write_markdown(target, "landed", false, ops).error(), code::kDirectorySyncFailed);
  EXPECT_EQ(test::read_file(target), "landed");
}

TEST_F(AtomicWrite, CreateNewOutcomes) {
  for (const auto limit : test::kEveryFileSystemLimit) {
    SCOPED_TRACE(limit_label(limit));
    const test::ScopedFileSystemLimit limited(limit);
    test::FaultyOps writer;
    const auto fresh = dir / ("fresh-" + limit_label(limit) + ".md");
    EXPECT_EQ(atomic_create_new_markdown(fresh, "body", writer).value(), CreateNewOutcome::Created);
    EXPECT_EQ(test::read_file(fresh), "body");
    EXPECT_EQ(writer.directory_syncs.load(), 1);
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);  // the file never had another name

    const auto before = test::stamp(fresh);
    EXPECT_EQ(atomic_create_new_markdown(fresh, "body", writer).value(), CreateNewOutcome::Reused);
    EXPECT_EQ(test::stamp(fresh), before);
    EXPECT_EQ(atomic_create_new_markdown(fresh, "other", writer).error(), code::kCandidateIdempotencyConflict);
    EXPECT_EQ(test::stamp(fresh), before);
    EXPECT_TRUE(test::hidden_entries(dir).empty());
  }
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

// Whatever step names the file, a name someone else made first is never replaced.
TEST_F(AtomicWrite, CreateNewThatLosesTheRaceReusesOrConflicts) {
  for (const auto limit : test::kEveryFileSystemLimit) {
    SCOPED_TRACE(limit_label(limit));
    const test::ScopedFileSystemLimit limited(limit);
    const auto racy = dir / "racy.md";
    ops.before_link = [&](int, const char*, const char*) { test::write_file(racy, "same"); };
    EXPECT_EQ(atomic_create_new_markdown(racy, "same", ops).value(), CreateNewOutcome::Reused);
    fs::remove(racy);
    ops.before_link = [&](int, const char*, const char*) { test::write_file(racy, "theirs"); };
    EXPECT_EQ(atomic_create_new_markdown(racy, "mine", ops).error(), code::kCandidateIdempotencyConflict);
    EXPECT_EQ(test::read_file(racy), "theirs");
    EXPECT_TRUE(test::hidden_entries(dir).empty());
    fs::remove(racy);
  }
}

TEST_F(AtomicWrite, CreateNewFailures) {
  for (const auto limit : test::kEveryFileSystemLimit) {
    SCOPED_TRACE(limit_label(limit));
    const test::ScopedFileSystemLimit limited(limit);
    const std::string tag = "-" + limit_label(limit);
    // A failed write, flush or naming leaves nothing, and the retry creates the file.
    const auto naming = limit < FileSystemLimit::NoHardLinks ? &test::FaultyOps::fail_link : &test::FaultyOps::fail_rename;
    for (int test::FaultyOps::*field : {&test::FaultyOps::fail_write, &test::FaultyOps::fail_sync_file, naming}) {
      test::FaultyOps broken;
      broken.*field = EIO;
      const auto path = dir / ("c" + tag + ".md");
      EXPECT_EQ(atomic_create_new_markdown(path, "x", broken).error(), code::kCandidateFileCreateFailed);
      EXPECT_FALSE(fs::exists(path));
      EXPECT_TRUE(test::hidden_entries(dir).empty());
      EXPECT_EQ(atomic_create_new_markdown(path, "x").value(), CreateNewOutcome::Created);
      fs::remove(path);
    }
    test::FaultyOps unsynced;
    unsynced.fail_sync_directory = EIO;
    const auto path = dir / ("b" + tag + ".md");
    const auto failed = create_new_markdown(path, "x", unsynced);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, code::kCandidateFileCreateFailed);
    EXPECT_TRUE(failed.error().own_file_named);
    EXPECT_EQ(test::read_file(path), "x");  // reported although the file exists
    EXPECT_TRUE(test::hidden_entries(dir).empty());
    EXPECT_EQ(atomic_create_new_markdown(path, "x").value(), CreateNewOutcome::Reused);
  }
}

// Linked where links exist: the temporary name that cannot be dropped leaves the whole
// file under the target's name, reported as this call's own.
TEST_F(AtomicWrite, CreateNewWhoseTemporaryNameCannotBeDroppedReportsItsOwnFile) {
  const test::ScopedFileSystemLimit limited(FileSystemLimit::NoUnnamedFiles);
  ops.fail_unlink = EACCES;
  const auto path = dir / "two-names.md";
  const auto failed = create_new_markdown(path, "whole", ops);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, code::kCandidateFileCreateFailed);
  EXPECT_TRUE(failed.error().own_file_named);
  EXPECT_EQ(test::read_file(path), "whole");
  // This process lives: its temporary name stays until a save after its end.
  EXPECT_EQ(test::hidden_entries(dir).size(), 1u);
}

// The step that names a file never replaces: with links a second name, without them an
// exclusive rename, without that a rename once the name was seen free.
TEST_F(AtomicWrite, NamingWithoutReplacingOnEachFileSystem) {
  const auto folder_fd = [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); };
  for (const auto limit : test::kEveryFileSystemLimit) {
    SCOPED_TRACE(limit_label(limit));
    const test::ScopedFileSystemLimit limited(limit);
    const int fd = folder_fd();
    ASSERT_GE(fd, 0);
    test::write_file(dir / ".from", "from");
    EXPECT_EQ(name_without_replacing(ops, fd, ".from", "Plan.md").error(), EEXIST);
    EXPECT_EQ(test::read_file(target), "old content\n");
    const auto named = name_without_replacing(ops, fd, ".from", "free.md");
    ASSERT_TRUE(named);
    const bool links = limit < FileSystemLimit::NoHardLinks;
    EXPECT_EQ(*named, links ? NamedBy::Link : NamedBy::Rename);
    EXPECT_EQ(fs::exists(dir / ".from"), links);
    EXPECT_EQ(test::read_file(dir / "free.md"), "from");
    fs::remove(dir / ".from");
    fs::remove(dir / "free.md");
    ::close(fd);
  }
}
