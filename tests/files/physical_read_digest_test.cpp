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

}  // namespace
}  // namespace tarvend
