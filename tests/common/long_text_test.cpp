// A long text must hold every byte it was given, in order, through its move out of
// the heap into pages of its own and through every growth of those pages.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/long_text.hpp"

namespace {

using tarvend::LongText;

// Bytes that differ from one position to the next, so a piece copied to the wrong
// place or lost in a move shows.
std::string pattern(std::size_t size, std::size_t seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((seed * 131 + i * 7) % 251);
  return bytes;
}

TEST(LongText, KeepsEveryByteThroughItsMoveIntoPagesAndEachGrowth) {
  LongText text;
  std::string expected;
  // Single bytes, small runs, pieces larger than all the text so far, and one that
  // alone is past the point where the text leaves the heap.
  const std::size_t sizes[] = {1, 7, 0, 4096, 1, 300'000, 13, 900'000, 1, 5'000'000, 65'536, 2'100'000, 3};
  std::size_t seed = 0;
  for (int round = 0; round < 3; ++round) {
    for (const std::size_t size : sizes) {
      const std::string piece = pattern(size, ++seed);
      if (size == 1) {
        text.push_back(piece[0]);
      } else {
        text.append(piece);
      }
      expected += piece;
      ASSERT_EQ(text.size(), expected.size());
      ASSERT_GE(text.capacity(), text.size());
    }
    ASSERT_EQ(text.view(), expected) << "round " << round;
  }
  EXPECT_TRUE(text.mapped());
}

TEST(LongText, AMoveTakesTheTextAndLeavesItsSourceEmpty) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{3'000'000}}) {
    const std::string bytes = pattern(size, size);
    LongText source(bytes);
    LongText moved(std::move(source));
    EXPECT_EQ(moved.view(), bytes);
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty
    LongText assigned("something to let go of");
    assigned = std::move(moved);
    EXPECT_EQ(assigned.view(), bytes);
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
    // A moved-from text takes new bytes as a fresh one does.
    moved.append("again");
    EXPECT_EQ(moved.view(), "again");
  }
}

}  // namespace
