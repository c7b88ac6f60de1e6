// Physical identity, last-write tick, revision and line-ending texts, and the stable
// read that refuses a file which changes while it is read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  status.link_count = 0;
  EXPECT_EQ(explicit_physical_identity(status).error(), code::kPhysicalIdentityAmbiguous);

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

TEST_F(StableRead, AFileChangedWhileReadIsRefused) {
  test::FaultyOps ops;
  bool changed = false;
  ops.after_read = [&](int) {
    if (changed) return;
    changed = true;
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "more", 4), 4);
    ::close(fd);
  };
  EXPECT_EQ(read_explicit_physical_facts_with_limit(file, kMaxManuscriptBytes, ops).error(),
            code::kPhysicalRereadFailed);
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
