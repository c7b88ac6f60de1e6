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
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "common/description_lock.hpp"
#include "common/digest.hpp"
#include "common/fault_point.hpp"
#include "common/unicode.hpp"
#include "files/codes.hpp"
#include "files/markdown_file.hpp"
#include "file_holder.hpp"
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

// A live writer's hold on the file at `path`: a write lock of an open file description
// of this test's own, which stands in the way of the code under test as another
// process's would, until the descriptor is closed.
files::UniqueFd held_by_a_writer(const fs::path& path) {
  const auto& ops = system_file_system_ops();
  files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC), ops);
  if (fd && lock_whole_file(fd.get()) != 0) fd.reset();
  return fd;
}

// The leftover names a process of `number` gives: a temporary for `target`, and a save
// lock of `target` it set aside.
std::string temporary_of(const std::string& target, const std::string& number, int attempt = 0) {
  return "." + target + ".morvik-atomic-" + number + "-5-" + std::to_string(attempt) + ".tmp";
}
std::string set_aside_of(const std::string& target, const std::string& number) {
  return "." + target + ".morvik-manuscript-save.lock.stale-" + number + "-7";
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

std::uint64_t name_count(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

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

namespace {

// A maker that named itself in full, and one that could not tell its namespace.
ProcessMaker maker(pid_t pid) {
  return ProcessMaker{pid, 4026532451, "8c3fa276-bb2e-4afa-9b7b-77d984efab7d", 123450000000};
}
ProcessMaker unknown_maker(pid_t pid) { return ProcessMaker{pid, 0, "", -1}; }

}  // namespace

TEST(TemporaryName, FollowsTheHiddenSiblingPatternAndNamesItsMaker) {
  EXPECT_EQ(temporary_file_name("/notes/Plan.md", maker(4242), 1700000000123456789, 0),
            ".Plan.md.morvik-atomic-4242-1700000000123456789-0-4026532451-123450000000-8c3fa276.tmp");
  EXPECT_EQ(temporary_file_name("/notes/\xff.md", unknown_maker(1), 2, 31),
            ".manuscript.morvik-atomic-1-2-31-0-0-0.tmp");
}

TEST(TemporaryName, ALongTargetNameGivesWayAtACharacterBoundarySoThatTheNameFits) {
  // 84 three-byte characters and ".md": 255 bytes, the most a name can hold.
  std::string long_name;
  for (int i = 0; i < 84; ++i) long_name += "\u6587";
  long_name += ".md";
  ASSERT_EQ(long_name.size(), 255u);
  const auto name = temporary_file_name("/notes/" + long_name, maker(4194304), 1700000000123456789, 31);
  EXPECT_LE(name.size(), 255u);
  EXPECT_GE(name.size(), 253u);
  EXPECT_TRUE(
      name.ends_with("\u6587.morvik-atomic-4194304-1700000000123456789-31-4026532451-123450000000-8c3fa276.tmp"))
      << name;
  auto named = maker(4194304);
  named.boot = "8c3fa276";  // a name carries the first digits of the boot
  EXPECT_EQ(temporary_file_maker(name), (NamedMaker{named, true}));
  // A short name is never cut.
  EXPECT_EQ(temporary_file_name("/n/" + std::string(200, 'a'), unknown_maker(1), 2, 3).size(), 1 + 200 + 30u);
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

namespace {

// What a name or a lock file's content names, as a short text: "PID" for a number alone,
// "PID NAMESPACE START BOOT" in full, "none".
std::string told(const std::optional<NamedMaker>& named) {
  if (!named) return "none";
  const auto& m = named->maker;
  if (!named->in_full) return std::to_string(m.pid);
  return std::to_string(m.pid) + " " + std::to_string(m.pid_namespace) + " " + std::to_string(m.start_ns) + " " +
         m.boot;
}

}  // namespace

TEST(TemporaryName, OnlyNamesOfThePatternTellAMaker) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".Plan.md.morvik-atomic-4242-1700000000123456789-0-4026532451-123450000000-8c3fa276.tmp",
       "4242 4026532451 123450000000 8c3fa276"},
      {".Plan.md.morvik-atomic-1-2-31-0-0-0.tmp", "1 0 -1 "},  // a maker that could not tell the rest
      // Names older copies of the program gave: the number alone.
      {".Plan.md.morvik-atomic-4242-1700000000123456789-0.tmp", "4242"},
      {".a.morvik-atomic-1-2-3.tmp", "1"},
      {".x.morvik-atomic-9.morvik-atomic-17-2-3.tmp", "17"},
      {"Plan.md.morvik-atomic-4242-1-0.tmp", "none"},  // not hidden
      {"..morvik-atomic-4242-1-0.tmp", "none"},        // no target name
      {".Plan.md.morvik-atomic-4242-1-0.tmp.md", "none"},
      {".Plan.md.morvik-atomic-4242-1.tmp", "none"},
      {".Plan.md.morvik-atomic-42a-1-0.tmp", "none"},
      {".Plan.md.morvik-atomic-0-1-0.tmp", "none"},
      {".Plan.md.morvik-atomic-99999999999999999999-1-0.tmp", "none"},
      {".Plan.md.morvik-atomic--1-0.tmp", "none"},
      // Only the numbers' form this program writes: no leading zero, no sign, an
      // attempt number of 0 to 31, a boot of 8 digits, all three 0 or none.
      {".Plan.md.morvik-atomic-04242-1-0.tmp", "none"},
      {".Plan.md.morvik-atomic-+4242-1-0.tmp", "none"},
      {".Plan.md.morvik-atomic-4242-01-0.tmp", "none"},
      {".Plan.md.morvik-atomic-4242-1-00.tmp", "none"},
      {".Plan.md.morvik-atomic-4242-1-32.tmp", "none"},
      {".Plan.md.morvik-atomic-4242-0-31.tmp", "4242"},
      {".Plan.md.morvik-atomic-2147483647-1-0.tmp", "2147483647"},
      {".Plan.md.morvik-atomic-2147483648-1-0.tmp", "none"},
      {".Plan.md.morvik-atomic-4242-1-0-4026532451-123450000000.tmp", "none"},
      {".Plan.md.morvik-atomic-4242-1-0-4026532451-123450000000-8c3fa27.tmp", "none"},
      {".Plan.md.morvik-atomic-4242-1-0-4026532451-123450000000-8C3FA276.tmp", "none"},
      {".Plan.md.morvik-atomic-4242-1-0-04026532451-123450000000-8c3fa276.tmp", "none"},
      {".Plan.md.morvik-atomic-4242-1-0-0-5-0.tmp", "none"},
      {".Plan.md.morvik-atomic-4242-1-0-0-0-8c3fa276.tmp", "none"},
      {".Plan.md.morvik-atomic-4242-1-0-4026532451-123450000000-8c3fa276-1.tmp", "none"},
      {".Plan.md.morvik-manuscript-save.lock", "none"},
  };
  for (const auto& [name, maker] : cases) {
    EXPECT_EQ(told(temporary_file_maker(name)), maker) << name;
  }
}

// A lock file names its maker in full; an older copy's names a number alone. An older
// copy reads at most 16 bytes and takes anything but a number and a line feed for a
// lock that names nobody yet: what this program writes is never read as a number.
TEST(LockFileContent, NamesItsMakerInFullAndReadsAnOlderCopysNumber) {
  const std::string full = lock_file_content(maker(4242));
  EXPECT_EQ(full, "4242 pidns=4026532451 boot=8c3fa276-bb2e-4afa-9b7b-77d984efab7d start=123450000000\n");
  EXPECT_GT(full.size(), 16u);
  EXPECT_EQ(lock_file_maker(full), (NamedMaker{maker(4242), true}));
  EXPECT_EQ(lock_file_content(unknown_maker(7)), "7 pidns=0 boot=0 start=0\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"7 pidns=0 boot=0 start=0\n", "7 0 -1 "},
      {"4242\n", "4242"},
      // What a later copy may add after the start is passed over.
      {"4242 pidns=4026532451 boot=8c3fa276 start=5 mount=3\n", "4242 4026532451 5 8c3fa276"},
      {"", "none"},
      {"4242", "none"},
      {"0\n", "none"},
      {"04242\n", "none"},
      {"not a pid\n", "none"},
      {"4242 pidns=4026532451 start=5 boot=8c3fa276\n", "none"},
      {"4242 pidns=4026532451 boot=8C3FA276 start=5\n", "none"},
      {"4242 pidns=4026532451 boot=8c3fa276 start=-5\n", "none"},
      {"4242 pidns=4026532451 boot= start=5\n", "none"},
  };
  for (const auto& [content, maker] : cases) {
    EXPECT_EQ(told(lock_file_maker(content)), maker) << content;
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
  const auto named = [&](int attempt) { return dir / temporary_file_name(target, ops.this_maker(), 77, attempt); };
  // The names below belong to a live writer, which holds each.
  std::vector<files::UniqueFd> writer;
  const auto taken = [&](int attempt) {
    const auto path = named(attempt);
    test::write_file(path, "");
    writer.push_back(held_by_a_writer(path));
    return static_cast<bool>(writer.back());
  };
  ASSERT_TRUE(taken(0));
  auto first = temporary_file(dir, target, ops);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->path, named(1));
  EXPECT_TRUE(first->path.filename().string().starts_with(".Plan.md.morvik-atomic-9-77-1-"));
  // The file made is held from its making on, as the writer's are.
  EXPECT_FALSE(held_by_a_writer(first->path));
  first->fd.reset();
  writer.push_back(held_by_a_writer(first->path));
  for (int attempt = 2; attempt < 32; ++attempt) ASSERT_TRUE(taken(attempt));
  EXPECT_EQ(temporary_file(dir, target, ops).error(), code::kWriteFailed);
  const auto refused = atomic_write_markdown(target, "new", false, ops);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), code::kWriteFailed);
  EXPECT_EQ(test::read_file(target), "old content\n");
  EXPECT_EQ(test::hidden_entries(dir).size(), 32u);
}

// A sweep of another process may meet a new temporary in the moment between its
// exclusive create and its maker's lock, find it free, and take it as an ended
// process's: it holds it then, or has removed it already. The maker leaves that name to
// the sweep and makes the next; it never writes into a file that has lost its name.
TEST_F(AtomicWrite, TemporaryFileLeavesANameASweepTookBeforeItsLockToTheSweep) {
  ops.fixed_now = 77;
  ops.fixed_pid = 9;
  const auto first_name = dir / temporary_file_name(target, ops.this_maker(), 77, 0);
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "the sweep has removed it" : "the sweep holds it");
    files::UniqueFd sweep;
    bool met = false;
    ops.before_lock = [&](int) {
      if (std::exchange(met, true)) return;
      const auto& system = system_file_system_ops();
      if (removed) {
        const files::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), system);
        EXPECT_EQ(remove_dead_leftovers(system, folder.get()), 1);
      } else {
        sweep = files::UniqueFd(::open(first_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC), system);
        EXPECT_EQ(lock_whole_file(sweep.get(), F_RDLCK), 0);
      }
    };
    auto made = temporary_file(dir, target, ops);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->path, dir / temporary_file_name(target, ops.this_maker(), 77, 1));
    EXPECT_EQ(fs::exists(first_name), !removed);  // the sweep's to remove
    EXPECT_FALSE(held_by_a_writer(made->path));
    made->fd.reset();
    sweep.reset();
    for (const auto& name : test::hidden_entries(dir)) fs::remove(dir / name);
  }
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

TEST_F(AtomicWrite, AFailedRenameLeavesTheOriginalIntactAndALeftoverItsWriterLetGoOf) {
  for (const auto limit : kReplaceLimits) {
    SCOPED_TRACE(limit_label(limit));
    const test::ScopedFileSystemLimit limited(limit);
    // The rename and the clean-up both fail: the complete temporary file stays behind.
    test::FaultyOps failing;
    failing.fail_rename = EIO;
    failing.fail_unlink = EIO;
    const auto before = test::stamp(target);
    EXPECT_FALSE(atomic_write_markdown(target, "half-saved", false, failing));
    EXPECT_EQ(test::stamp(target), before);
    const auto leftovers = test::hidden_entries(dir);
    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_TRUE(leftovers[0].starts_with(".Plan.md.morvik-atomic-" + std::to_string(::getpid()) + "-"));
    EXPECT_EQ(test::read_file(dir / leftovers[0]), "half-saved");
    // Its writer gave it up with the failed call, and holds it no more: the next write
    // removes it, though its name holds the number of this live process.
    ASSERT_TRUE(atomic_write_markdown(target, "saved", false));
    EXPECT_EQ(test::read_file(target), "saved");
    EXPECT_TRUE(test::hidden_entries(dir).empty());
    test::write_file(target, "old content\n");
  }
}

// What the next save in a folder removes: the regular files of the temporary pattern
// and of the set-aside lock pattern that nobody holds, whatever process the number in
// their names names: an ended one, a live one of another program (numbers repeat after
// a reboot that brought a leftover back), or the saving process's own (every start of a
// container's entry point is process 1). A leftover that is a second name of a
// manuscript goes as a name only. What a live writer holds stays, whatever number its
// name holds; so does everything else: a look-alike of the user's, a link or a folder
// with such a name, the save lock.
TEST_F(AtomicWrite, TheNextSaveInAFolderRemovesTheLeftoversNobodyHoldsWhateverTheirNumbers) {
  const test::FileHolder unrelated([] { return true; });  // a live process of another program
  ASSERT_TRUE(unrelated.ready());
  const auto ended = std::to_string(test::ended_process_id());
  const auto live = std::to_string(unrelated.pid());
  const auto self = std::to_string(::getpid());
  std::vector<std::string> removed;
  for (const auto& number : {ended, live, self}) {
    removed.push_back(temporary_of("Other.md", number));
    removed.push_back(set_aside_of("Other.md", number));
  }
  // Processes that died between linking a new manuscript and dropping its second name.
  const std::vector<std::string> second_names = {temporary_of("Plan.md", live, 1), temporary_of("Plan.md", self, 2)};
  // A live writer's, held by it whatever they name (a child of this test holds them).
  const std::vector<std::string> held = {temporary_of("Held.md", ended), temporary_of("Held.md", self),
                                         set_aside_of("Held.md", ended)};
  const std::vector<std::string> kept = {
      ".Other.md.morvik-atomic-" + ended + "-5-0.tmp.md",
      ".Other.md.morvik-atomic-x-5-0.tmp",
      // Not a process id as this program writes one.
      ".Other.md.morvik-atomic-0" + ended + "-5-0.tmp",
      ".Plan.md.morvik-manuscript-save.lock",
      ".link.md.morvik-atomic-" + ended + "-5-0.tmp",
      ".dir.md.morvik-atomic-" + ended + "-5-0.tmp",
  };
  for (const auto& name : held) test::write_file(dir / name, "a live writer's");
  const test::FileHolder writer([&] {
    for (const auto& name : held) {
      const int fd = ::open((dir / name).c_str(), O_WRONLY | O_NOFOLLOW);  // kept open for the child's life
      if (fd < 0 || lock_whole_file(fd) != 0) return false;
    }
    return true;
  });
  ASSERT_TRUE(writer.ready());
  for (std::size_t i = 0; i < 4; ++i) test::write_file(dir / kept[i], "keep");
  fs::create_symlink(dir / "Plan.md", dir / kept[4]);
  fs::create_directory(dir / kept[5]);

  for (const auto limit : kReplaceLimits) {
    SCOPED_TRACE(limit_label(limit));
    const test::ScopedFileSystemLimit limited(limit);
    for (const auto& name : removed) test::write_file(dir / name, "left by a save that ended");
    for (const auto& name : second_names) ASSERT_EQ(::link(target.c_str(), (dir / name).c_str()), 0);
    ASSERT_EQ(name_count(target), 3u);
    ASSERT_TRUE(atomic_write_markdown(dir / "Other.md", "other", true));
    auto expected = kept;
    expected.insert(expected.end(), held.begin(), held.end());
    EXPECT_EQ(sorted(test::hidden_entries(dir)), sorted(expected));
    // The manuscript keeps its content and has one name again, so its identity is readable.
    EXPECT_EQ(test::read_file(target), "old content\n");
    EXPECT_EQ(name_count(target), 1u);
    EXPECT_TRUE(read_explicit_physical_facts_with_limit(target, kMaxManuscriptBytes));
  }
  for (const auto& name : held) EXPECT_EQ(test::read_file(dir / name), "a live writer's");
  // A create cleans up the same way.
  test::write_file(dir / removed.front(), "again");
  ASSERT_EQ(atomic_create_new_markdown(dir / "fresh.md", "x").value(), CreateNewOutcome::Created);
  EXPECT_FALSE(fs::exists(dir / removed.front()));
}

// Where whether a leftover is held cannot be asked (a file system without
// open-file-description locks, or a leftover this process may not read), or where a
// granted lock proves nothing (FUSE: a writer that reached the folder by another
// spelling of its path holds the file through another inode), the number in its name
// tells as far as this machine's processes do: an ended process's goes, a live one's
// stays, and this process's own is never taken for an ended one. A lock whose question
// fails otherwise tells nothing, and nothing goes.
TEST_F(AtomicWrite, WhereNobodyCanBeAskedTheNumberTells) {
  const test::FileHolder unrelated([] { return true; });
  ASSERT_TRUE(unrelated.ready());
  const auto ended = std::to_string(test::ended_process_id());
  const std::vector<std::string> of_ended = {temporary_of("Other.md", ended), set_aside_of("Other.md", ended)};
  std::vector<std::string> of_live;
  for (const auto& number : {std::to_string(unrelated.pid()), std::to_string(::getpid())}) {
    of_live.push_back(temporary_of("Other.md", number));
    of_live.push_back(set_aside_of("Other.md", number));
  }
  struct Way {
    std::string label;
    std::function<void(test::FaultyOps&)> set_up;
    bool numbers_tell;
  };
  const std::vector<Way> ways = {
      {"no such locks (EINVAL)", [](test::FaultyOps& o) { o.fail_lock = EINVAL; }, true},
      {"no such locks (ENOLCK)", [](test::FaultyOps& o) { o.fail_lock = ENOLCK; }, true},
      {"no such locks (EOPNOTSUPP)", [](test::FaultyOps& o) { o.fail_lock = EOPNOTSUPP; }, true},
      {"locks not seen by every opener", [](test::FaultyOps& o) { o.locks_seen = false; }, true},
      {"not readable",
       [](test::FaultyOps& o) {
         o.open_error = [](const char* name, int) {
           return std::string_view(name).starts_with(".Other.md") ? EACCES : 0;
         };
       },
       true},
      {"a lock that fails otherwise", [](test::FaultyOps& o) { o.fail_lock = EIO; }, false},
      {"an open that fails otherwise",
       [](test::FaultyOps& o) {
         o.open_error = [](const char* name, int) { return std::string_view(name).starts_with(".Other.md") ? EIO : 0; };
       },
       false},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.label);
    for (const auto& name : of_ended) test::write_file(dir / name, "");
    for (const auto& name : of_live) test::write_file(dir / name, "");
    test::FaultyOps sweeping;
    way.set_up(sweeping);
    const files::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), system_file_system_ops());
    EXPECT_EQ(remove_dead_leftovers(sweeping, folder.get()), way.numbers_tell ? 2 : 0);
    auto left = of_live;
    if (!way.numbers_tell) left.insert(left.end(), of_ended.begin(), of_ended.end());
    EXPECT_EQ(sorted(test::hidden_entries(dir)), sorted(left));
    for (const auto& name : test::hidden_entries(dir)) fs::remove(dir / name);
  }
}

// Leftovers that name their makers in full (a temporary in its name, a set-aside lock
// file in its content) are judged by that maker where no lock tells: where whether one
// is held cannot be asked, it cannot be read, a granted lock proves nothing, or a FUSE
// server answers held for a lock nobody holds. A maker proven gone has its leftovers
// removed, and one of another boot too unless its lock is answered held (across boots,
// another machine's live writer); one that runs, or whose namespace cannot be seen from
// here, keeps them. Where every opener sees the lock, a held one is a live writer's,
// whatever its maker.
TEST_F(AtomicWrite, WhereNoLockTellsAMakerNamedInFullDoes) {
  const std::map<pid_t, MakerState> states = {
      {101, MakerState::Gone}, {102, MakerState::Runs}, {103, MakerState::Unseen}, {104, MakerState::OtherBoot}};
  const pid_t ended = test::ended_process_id();
  // Each maker's temporary, and a lock file of its set aside by an ended save.
  std::vector<std::pair<std::string, std::string>> leftovers;
  std::vector<std::string> of_gone;
  std::vector<std::string> of_another_boot;  // gone, unless its lock is answered held
  std::vector<std::string> kept;
  for (const auto& [pid, state] : states) {
    const auto temporary = temporary_file_name(dir / "Other.md", maker(pid), 5, 0);
    const auto aside = set_aside_lock_name("Other" + std::to_string(pid) + ".md", ended, 7);
    leftovers.emplace_back(temporary, "half");
    leftovers.emplace_back(aside, lock_file_content(maker(pid)));
    auto& into = state == MakerState::Gone ? of_gone : state == MakerState::OtherBoot ? of_another_boot : kept;
    into.push_back(temporary);
    into.push_back(aside);
  }
  struct Way {
    std::string label;
    std::function<void(test::FaultyOps&)> set_up;
    bool makers_tell;
    bool answered_held = false;
  };
  const std::vector<Way> ways = {
      {"no such locks", [](test::FaultyOps& o) { o.fail_lock = EINVAL; }, true},
      {"locks not seen by every opener", [](test::FaultyOps& o) { o.locks_seen = false; }, true},
      {"on FUSE, a temporary not readable (another user's manuscript replaced)",
       [](test::FaultyOps& o) {
         o.locks_seen = false;
         o.open_error = [](const char* name, int) {
           return std::string_view(name).starts_with(".Other.md.morvik-atomic-") ? EACCES : 0;
         };
       },
       true},
      {"a FUSE server answering held",
       [](test::FaultyOps& o) {
         o.locks_seen = false;
         o.answers_held = true;
       },
       true, true},
      {"held where every opener sees the lock", [](test::FaultyOps& o) { o.answers_held = true; }, false, true},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.label);
    for (const auto& [name, content] : leftovers) test::write_file(dir / name, content);
    test::FaultyOps sweeping;
    way.set_up(sweeping);
    sweeping.maker_state_of = [&](const ProcessMaker& m) { return states.at(m.pid); };
    const files::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), system_file_system_ops());
    const bool another_boot_gone = way.makers_tell && !way.answered_held;
    EXPECT_EQ(remove_dead_leftovers(sweeping, folder.get()), (way.makers_tell ? 2 : 0) + (another_boot_gone ? 2 : 0));
    auto left = kept;
    if (!way.makers_tell) left.insert(left.end(), of_gone.begin(), of_gone.end());
    if (!another_boot_gone) left.insert(left.end(), of_another_boot.begin(), of_another_boot.end());
    EXPECT_EQ(sorted(test::hidden_entries(dir)), sorted(left));
    for (const auto& name : test::hidden_entries(dir)) fs::remove(dir / name);
  }
}

// A writer killed before its rename whose parent has not reaped it yet (a zombie) has
// ended: it holds no descriptor and no lock. Where its maker tells (a lock that proves
// nothing, as on FUSE), its temporary goes at the next write all the same.
TEST_F(AtomicWrite, AMakerLeftAZombieHasEnded) {
  const pid_t child = ::fork();
  if (child == 0) {
    fault::arm("files.replace.rename", fault::Action::Exit);
    (void)atomic_write_markdown(target, "never named", false);
    ::_exit(3);  // the point was never reached
  }
  // Ended, not reaped.
  siginfo_t ended {};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(ended.si_status, fault::kDefaultExitStatus);
  const auto left = test::hidden_entries(dir);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(temporary_file_maker(left[0])->maker.pid, child);

  test::FaultyOps sweeping;
  sweeping.locks_seen = false;
  EXPECT_TRUE(atomic_write_markdown(dir / "next.md", "next", true, sweeping));
  EXPECT_TRUE(test::hidden_entries(dir).empty());
  EXPECT_EQ(test::read_file(target), "old content\n");
  EXPECT_EQ(test::reap_within(child, "the zombie"), fault::kDefaultExitStatus);
}

// A set-aside lock file may be held by the save that made that lock (its lock moved aside
// by mistake while that save lived), whose number it holds, not by the save that set it
// aside, whose number its name holds: where the number tells, the maker's tells.
TEST_F(AtomicWrite, WhereTheNumberTellsASetAsideLockIsItsMakers) {
  const test::FileHolder maker([] { return true; });
  ASSERT_TRUE(maker.ready());
  const auto ended = std::to_string(test::ended_process_id());
  const auto aside = set_aside_of("Other.md", ended);
  for (const bool without_locks : {false, true}) {
    SCOPED_TRACE(without_locks ? "no such locks" : "locks not seen by every opener");
    test::FaultyOps sweeping;
    if (without_locks) {
      sweeping.fail_lock = EINVAL;
    } else {
      sweeping.locks_seen = false;
    }
    const files::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), system_file_system_ops());
    test::write_file(dir / aside, std::to_string(maker.pid()) + "\n");
    EXPECT_EQ(remove_dead_leftovers(sweeping, folder.get()), 0);
    test::write_file(dir / aside, ended + "\n");
    EXPECT_EQ(remove_dead_leftovers(sweeping, folder.get()), 1);
    EXPECT_TRUE(test::hidden_entries(dir).empty());
  }
}

// The sweep removes a name only while it names the very file it judged, and asks the
// lock of that very file: a file put at that name after the look (before the open that
// asks for its lock, or before the removal) stays, to be judged by a later sweep; and a
// live writer's file moved away for the open and put back before the removal is never
// removed by the answer of the other file's lock.
TEST_F(AtomicWrite, ALeftoversNameTakenByAnotherFileMeanwhileStays) {
  const std::string name = temporary_of("Other.md", std::to_string(test::ended_process_id()));
  const auto other_file_at_the_name = [&] {
    test::write_file(dir / "other", "put there meanwhile");
    fs::rename(dir / "other", dir / name);
  };
  struct Moment {
    std::string label;
    bool held;                          // the file looked at is a live writer's
    std::function<void()> before_open;  // of the name, by the sweep
    std::function<void()> before_lock;
    std::string at_the_name;  // once what was moved away is put back
  };
  const std::vector<Moment> moments = {
      {"another file before the open", false, other_file_at_the_name, nullptr, "put there meanwhile"},
      {"another file before the removal", false, nullptr, other_file_at_the_name, "put there meanwhile"},
      {"another file for the open only", true,
       [&] {
         fs::rename(dir / name, dir / "moved");
         other_file_at_the_name();
       },
       [&] { fs::rename(dir / "moved", dir / name); }, "a live writer's"},
  };
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.label);
    test::write_file(dir / name, moment.held ? "a live writer's" : "left by a save that ended");
    std::optional<test::FileHolder> writer;
    if (moment.held) {
      writer.emplace([&] {
        const int fd = ::open((dir / name).c_str(), O_WRONLY | O_NOFOLLOW);  // kept open for the child's life
        return fd >= 0 && lock_whole_file(fd) == 0;
      });
      ASSERT_TRUE(writer->ready());
    }
    test::FaultyOps sweeping;
    bool opened = false;
    bool locked = false;
    sweeping.open_error = [&](const char* entry, int) {
      if (name == entry && !std::exchange(opened, true) && moment.before_open) moment.before_open();
      return 0;
    };
    sweeping.before_lock = [&](int) {
      if (!std::exchange(locked, true) && moment.before_lock) moment.before_lock();
    };
    const files::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), system_file_system_ops());
    EXPECT_EQ(remove_dead_leftovers(sweeping, folder.get()), 0);
    EXPECT_TRUE(opened);
    if (fs::exists(dir / "moved")) fs::rename(dir / "moved", dir / name);
    EXPECT_EQ(test::read_file(dir / name), moment.at_the_name);
    writer.reset();
    fs::remove(dir / name);
  }
}

// A writer holds its temporary from its making until its temporary name is gone, on
// every road to the target's name: a sweep of another process right before the rename
// or the naming step (where the writer has closed the descriptor it wrote through)
// leaves it, and the write succeeds.
TEST_F(AtomicWrite, ALiveWritersTemporaryOutlastsEverySweepUntilItsNameIsGone) {
  struct Road {
    bool replace;
    FileSystemLimit limit;
  };
  std::vector<Road> roads;
  for (const auto limit : kReplaceLimits) roads.push_back({true, limit});
  for (const auto limit : test::kEveryFileSystemLimit) {
    if (limit != FileSystemLimit::None) roads.push_back({false, limit});  // otherwise named unnamed
  }
  int n = 0;
  for (const auto& road : roads) {
    SCOPED_TRACE(std::string(road.replace ? "replace" : "create") + " on " + limit_label(road.limit));
    const test::ScopedFileSystemLimit limited(road.limit);
    const auto path = road.replace ? target : dir / ("created-" + std::to_string(n++) + ".md");
    int met = 0;
    int swept = 0;
    const auto sweep = [&](int folder, const char*, const char*) {
      if (test::hidden_entries(dir).empty()) return;
      ++met;
      swept += remove_dead_leftovers(system_file_system_ops(), folder);
    };
    test::FaultyOps racing;
    racing.before_rename = sweep;
    racing.before_link = sweep;
    if (road.replace) {
      EXPECT_TRUE(atomic_write_markdown(path, "written while swept", false, racing));
    } else {
      EXPECT_EQ(atomic_create_new_markdown(path, "written while swept", racing), CreateNewOutcome::Created);
    }
    EXPECT_GT(met, 0);
    EXPECT_EQ(swept, 0);
    EXPECT_EQ(test::read_file(path), "written while swept");
    EXPECT_TRUE(test::hidden_entries(dir).empty());
  }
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
  // Its temporary name stays, given up and held no more, until the next save in the
  // folder removes it, though its number is this live process's; the file keeps its name.
  EXPECT_EQ(test::hidden_entries(dir).size(), 1u);
  ASSERT_TRUE(atomic_write_markdown(target, "next", false));
  EXPECT_TRUE(test::hidden_entries(dir).empty());
  EXPECT_EQ(test::read_file(path), "whole");
  EXPECT_EQ(name_count(path), 1u);
}

// Linked where links exist: the sweep of another start meets the temporary name as a
// second name of the very file the target's name names, which no writer needs, and
// removes it before the writer drops it. The writer finds that name gone and counts it
// dropped: the create is answered, and the file is left whole under its one name.
TEST_F(AtomicWrite, CreateNewWhoseTemporaryNameASweepRemovedCountsItDropped) {
  const test::ScopedFileSystemLimit limited(FileSystemLimit::NoUnnamedFiles);
  const auto path = dir / "swept.md";
  int swept = -1;
  ops.before_unlink = [&](int, const char* name) {
    if (swept >= 0 || !temporary_file_maker(name)) return;
    ASSERT_EQ(name_count(path), 2u);
    // Another start's sweep, in a process of its own: how many names it removed.
    swept = test::run_in_child([&] { ::_exit(remove_dead_leftovers_beside(path, system_file_system_ops())); });
  };
  const auto created = create_new_markdown(path, "whole", ops);
  EXPECT_TRUE(created) << created.error().code;
  EXPECT_EQ(swept, 1);
  EXPECT_EQ(test::read_file(path), "whole");
  EXPECT_EQ(name_count(path), 1u);
  EXPECT_TRUE(test::hidden_entries(dir).empty());
  EXPECT_EQ(ops.directory_syncs.load(), 1);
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
