// The stable read makes the content's digest while it reads: whatever pieces the
// reads return, the digest and the revision made from it are those of the whole bytes.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/digest.hpp"
#include "files/codes.hpp"
#include "files/markdown_file.hpp"
#include "files_fixture.hpp"
#include "test_support.hpp"

namespace tarvend {
namespace {

namespace fs = std::filesystem;

// Reads that return at most `most` bytes each, as a pipe or a network file system may.
class ShortReadOps : public files::FileSystemOps {
 public:
  explicit ShortReadOps(std::size_t most) : most_(most) {}
  ssize_t read(int fd, void* buffer, std::size_t size) const override {
    return files::FileSystemOps::read(fd, buffer, std::min(size, most_));
  }

 private:
  std::size_t most_;
};

std::string manuscript_of(std::size_t size) {
  std::string text;
  while (text.size() < size) text += "Line " + std::to_string(text.size()) + " of the draft, Größe \xe2\x80\x94 ok.\n";
  text.resize(size);
  return text;
}

TEST(StableReadDigest, TheDigestIsThatOfTheWholeBytesWhateverThePieces) {
  test::TempDir temp;
  const fs::path dir = fs::canonical(temp.path());
  struct Case {
    std::size_t size;
    std::size_t most;  // 0: the system's own reads
  };
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{1000, 3}, Case{1000, 0}, Case{600'000, 0}, Case{600'000, 65'537},
                       Case{files::kMaxManuscriptBytes, 0}}) {
    const fs::path file = dir / ("draft-" + std::to_string(c.size) + "-" + std::to_string(c.most) + ".md");
    const std::string content = manuscript_of(c.size);
    test::write_file(file, content);
    const ShortReadOps short_reads(c.most);
    const files::FileSystemOps plain;
    const files::FileSystemOps& ops = c.most == 0 ? plain : short_reads;
    const auto facts = files::read_explicit_physical_facts_with_limit(file, files::kMaxManuscriptBytes, ops);
    ASSERT_TRUE(facts) << facts.error();
    ASSERT_EQ(facts->bytes, content);
    EXPECT_EQ(facts->content_fnv1a64, digest::fnv1a64(content)) << c.size << "/" << c.most;
    EXPECT_EQ(files::manuscript_physical_revision(file.native(), *facts),
              files::manuscript_physical_revision(file.native(), facts->physical_identity, facts->status, content));
  }
}

// A read-back of bytes the caller has just written takes their digest when it finds
// them, and hashes whatever else it finds: a file that differs from what was written
// never carries the written content's digest into its revision.
TEST(StableReadDigest, AReadBackTakesTheWrittenDigestOnlyForTheWrittenBytes) {
  test::TempDir temp;
  const fs::path file = fs::canonical(temp.path()) / "draft.md";
  const std::string content = manuscript_of(300'000);
  test::write_file(file, content);
  std::string other = content;
  other[150'000] = other[150'000] == 'x' ? 'y' : 'x';
  const std::uint64_t written_digest = digest::fnv1a64(content);
  struct Case {
    const char* name;
    std::string expected;
    std::uint64_t given;
    std::uint64_t digest;
  };
  const Case cases[] = {
      {"the written bytes", content, written_digest, written_digest},
      {"other bytes of the same length", other, digest::fnv1a64(other), written_digest},
      {"a shorter text", content.substr(0, 1000), 42, written_digest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto facts = files::read_explicit_physical_facts_expecting(file, files::kMaxManuscriptBytes,
                                                                     files::DigestedContent{c.expected, c.given});
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_EQ(facts->bytes, content);
    EXPECT_EQ(facts->content_fnv1a64, c.digest);
  }
  EXPECT_EQ(files::read_explicit_physical_facts_expecting(file, 4, files::DigestedContent{content, written_digest})
                .error(),
            files::code::kFileTooLarge);
}

}  // namespace
}  // namespace tarvend
