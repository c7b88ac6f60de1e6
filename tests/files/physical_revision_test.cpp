// Physical identity, last-write tick, revision and line-ending texts, and the stable
// read that refuses a file which changes while it is read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <tuple>
#include <utility>

#include "files/codes.hpp"
#include "files/markdown_file.hpp"
#include "files_fixture.hpp"
#include "test_support.hpp"

using namespace tarvend;
using namespace tarvend::files;
namespace fs = std::filesystem;

TEST(PhysicalRevision, IdentityAndTickTexts) {
  FileStatus status;
  status.device = 0x10302;
  status.inode = 42;
  status.link_count = 1;
  EXPECT_EQ(explicit_physical_identity(status).value(), "unix:0000000000010302:000000000000002a");
  status.device = UINT64_MAX;  // a negative device number after sign extension
  EXPECT_EQ(explicit_physical_identity(status).value(), "unix:ffffffffffffffff:000000000000002a");
  status.link_count = 2;
  EXPECT_EQ(explicit_physical_identity(status).error(), code::kPhysicalIdentityAmbiguous);
  // No name at all: an open handle's file that was removed or replaced meanwhile.
  status.link_count = 0;
  EXPECT_EQ(explicit_physical_identity(status).error(), code::kPhysicalRereadFailed);

  const std::vector<std::tuple<std::int64_t, std::uint32_t, std::string>> ticks = {
      {0, 0, "0000000000000000:00000000"},
      {1700000000, 123456789, "000000006553f100:075bcd15"},
      {-1, 999999999, "ffffffffffffffff:3b9ac9ff"},
  };
  for (const auto& [seconds, nanos, text] : ticks) {
    EXPECT_EQ(explicit_last_write_tick(seconds, nanos), text);
    EXPECT_EQ(text.size(), 25u);
  }
  EXPECT_EQ(device_number(static_cast<dev_t>(7)), 7u);
}

TEST(PhysicalRevision, RevisionIsTheFixed154CharacterText) {
  FileStatus status;
  status.modified_seconds = -1;
  status.modified_nanoseconds = 5;
  const auto empty = manuscript_physical_revision("a", "unix:0000000000000001:0000000000000002", status, "");
  EXPECT_EQ(empty,
            "manuscript-physical-v2:fnv1a64:af63dc4c8601ec8c:unix:0000000000000001:0000000000000002:"
            "0000000000000000:ffffffffffffffff:00000005:fnv1a64:cbf29ce484222325");
  EXPECT_EQ(empty.size(), 154u);

  status.modified_seconds = 1700000000;
  status.modified_nanoseconds = 123456789;
  const auto plan =
      manuscript_physical_revision("/notes/Plan.md", "unix:0000000000010302:000000000000002a", status, "# Plan\n");
  EXPECT_EQ(plan,
            "manuscript-physical-v2:fnv1a64:79975b24b060102a:unix:0000000000010302:000000000000002a:"
            "0000000000000007:000000006553f100:075bcd15:fnv1a64:aa506c3071e5df35");
  EXPECT_EQ(plan.size(), 154u);
  EXPECT_EQ(fnv1a_digest_text("a"), "fnv1a64:af63dc4c8601ec8c");
}

TEST(PhysicalRevision, LineEndingTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "none"},           {"no newline", "none"}, {"lone\rreturn", "none"}, {"\n", "lf"},
      {"a\nb\n", "lf"},       {"a\r\nb\r\n", "crlf"}, {"a\r\nb\n", "mixed"},    {"\r\r\n", "crlf"},
      {"\n\r\n", "mixed"},
  };
  for (const auto& [content, expected] : cases) {
    EXPECT_EQ(manuscript_line_ending(content), expected) << "[" << content << "]";
  }
}

namespace {

class StableRead : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::canonical(temp.path());
    file = dir / "notes.md";
    test::write_file(file, "# Notes\n");
  }
  test::TempDir temp;
  fs::path dir, file;
};

}  // namespace

TEST_F(StableRead, ReturnsBytesWithTheIdentityOfTheFile) {
  const auto facts = read_explicit_physical_facts_with_limit(file, kMaxManuscriptBytes);
  ASSERT_TRUE(facts) << facts.error();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(facts->bytes, "# Notes\n");
  EXPECT_EQ(facts->status.size, 8u);
  EXPECT_EQ(facts->status.inode, st.st_ino);
  FileStatus expected = to_file_status(st);
  EXPECT_EQ(facts->physical_identity, explicit_physical_identity(expected).value());
}

TEST_F(StableRead, Refusals) {
  fs::create_hard_link(file, dir / "second.md");
  test::write_file(dir / "sized.md", "12345");
  fs::create_symlink(dir / "sized.md", dir / "alias.md");
  EXPECT_EQ(read_explicit_physical_facts_with_limit(file, kMaxManuscriptBytes).error(),
            code::kPhysicalIdentityAmbiguous);
  EXPECT_EQ(read_explicit_physical_facts_with_limit(dir / "sized.md", 4).error(), code::kFileTooLarge);
  EXPECT_TRUE(read_explicit_physical_facts_with_limit(dir / "sized.md", 5));
  EXPECT_EQ(read_explicit_physical_facts_with_limit(dir / "missing.md", 5).error(), code::kPhysicalRereadFailed);
  // Links are not followed even though the path checks ran just before.
  EXPECT_EQ(read_explicit_physical_facts_with_limit(dir / "alias.md", 5).error(), code::kPhysicalRereadFailed);
  EXPECT_EQ(read_explicit_physical_facts_with_limit(dir, 5).error(), code::kPhysicalRereadFailed);
}

namespace {

// Runs a change to the file at one moment of a stable read: while its bytes are read
// (before the handle's second status) or right before the path is opened again.
enum class Moment { DuringTheRead, BeforeTheSecondOpen };

class ChangingOps : public test::FaultyOps {
 public:
  ChangingOps(fs::path file, Moment moment, std::function<void()> change)
      : file_(std::move(file)), moment_(moment), change_(std::move(change)) {
    after_read = [this](int) {
      if (moment_ == Moment::DuringTheRead) change_once();
    };
  }
  int open_at(int dir_fd, const char* name, int flags, mode_t mode) const override {
    if (moment_ == Moment::BeforeTheSecondOpen && file_ == name && ++opens_ == 2) change_once();
    return FaultyOps::open_at(dir_fd, name, flags, mode);
  }

 private:
  void change_once() const {
    if (!std::exchange(changed_, true)) change_();
  }
  fs::path file_;
  Moment moment_;
  std::function<void()> change_;
  mutable int opens_ = 0;
  mutable bool changed_ = false;
};

// Waits until the clock that stamps files has passed the change time in `st`, so that
// a change made now gets a later one even where the kernel stamps files with a coarse
// clock (a tick of a few milliseconds).
void wait_past_change_time(const struct stat& st) {
  for (;;) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) {
      return;
    }
    ::usleep(1000);
  }
}

}  // namespace

// What another program does to the file while it is read. A file replaced or removed
// under the open handle has lost its name, which is no second name: only the file read
// gaining one is ambiguous.
TEST_F(StableRead, AFileChangedWhileReadIsRefused) {
  const auto twin = dir / "twin.md";
  const auto replace = [&] {
    test::write_file(dir / "new.md", "# Notes\n");
    ASSERT_EQ(::rename((dir / "new.md").c_str(), file.c_str()), 0);
  };
  const std::vector<std::tuple<std::string, Moment, std::function<void()>, std::string_view>> cases = {
      {"appended to", Moment::DuringTheRead,
       [&] {
         const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "more", 4), 4);
         ::close(fd);
       },
       code::kPhysicalRereadFailed},
      {"replaced by a rename", Moment::DuringTheRead, replace, code::kPhysicalRereadFailed},
      {"removed", Moment::DuringTheRead, [&] { ASSERT_EQ(::unlink(file.c_str()), 0); }, code::kPhysicalRereadFailed},
      {"replaced by a file with two names", Moment::BeforeTheSecondOpen,
       [&] {
         replace();
         ASSERT_EQ(::link(file.c_str(), twin.c_str()), 0);
       },
       code::kPhysicalRereadFailed},
      // Other bytes of the same length, the modification time put back as `cp -p`
      // does (or never moved, both writes in one tick of a coarse clock).
      {"rewritten in place with its modification time put back", Moment::DuringTheRead,
       [&] {
         struct stat before {};
         ASSERT_EQ(::stat(file.c_str(), &before), 0);
         wait_past_change_time(before);
         const int fd = ::open(file.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "# Other\n", 8, 0), 8);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       },
       code::kPhysicalRereadFailed},
      {"given a second name", Moment::DuringTheRead, [&] { ASSERT_EQ(::link(file.c_str(), twin.c_str()), 0); },
       code::kPhysicalIdentityAmbiguous},
  };
  for (const auto& [what, moment, change, expected] : cases) {
    SCOPED_TRACE(what);
    fs::remove(twin);
    test::write_file(file, "# Notes\n");
    const ChangingOps ops(file, moment, change);
    const auto facts = read_explicit_physical_facts_with_limit(file, kMaxManuscriptBytes, ops);
    ASSERT_FALSE(facts);
    EXPECT_EQ(facts.error(), expected);
  }
}

TEST_F(StableRead, RevisionFollowsTouchAndPathIdentity) {
  auto revision_of = [&](std::string_view identity) {
    const auto facts = read_explicit_physical_facts_with_limit(file, kMaxManuscriptBytes);
    return manuscript_physical_revision(identity, facts->physical_identity, facts->status, facts->bytes);
  };
  const auto first = revision_of(file.native());
  EXPECT_EQ(revision_of(file.native()), first);
  EXPECT_NE(revision_of("/elsewhere/notes.md"), first);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 89}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const auto touched = revision_of(file.native());
  EXPECT_NE(touched, first);
  EXPECT_NE(touched.find(":000000000012d687:00000059:"), std::string::npos);
}
