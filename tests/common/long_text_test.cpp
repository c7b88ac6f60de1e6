// A long text must hold every byte it was given, in order, through its move out of
// the heap into pages of its own, through every growth of those pages, and when it is
// written into pages an earlier text left; and it must give back to the system the
// pages of a very long text beyond what is kept for the next one.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fault_point.hpp"
#include "common/long_text.hpp"

namespace {

using tarvend::LongText;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Bytes that differ from one position to the next and from one seed to the next, so a
// piece copied to the wrong place, lost in a move, or left over from another text
// shows.
char pattern_byte(std::size_t seed, std::size_t position) {
  return static_cast<char>((seed * 131 + position * 7) % 251);
}

std::string pattern(std::size_t size, std::size_t seed, std::size_t from = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = pattern_byte(seed, from + i);
  return bytes;
}

// Writes the pattern on from the text's end up to `size` bytes in all, in pieces of
// about a record's length whose ends fall anywhere in a page.
void write_pattern(LongText& text, std::size_t size, std::size_t seed, std::size_t piece = 4093) {
  while (text.size() < size) text.append(pattern(std::min(piece, size - text.size()), seed, text.size()));
}

// Where the text first differs from the pattern of `size` bytes; npos when it holds
// the pattern exactly.
std::size_t first_difference(const LongText& text, std::size_t size, std::size_t seed) {
  const std::string_view bytes = text.view();
  for (std::size_t i = 0; i < std::min(size, bytes.size()); ++i) {
    if (bytes[i] != pattern_byte(seed, i)) return i;
  }
  return bytes.size() == size ? std::string_view::npos : std::min(size, bytes.size());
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

// Answers one after another, each let go before the next: a text is written into the
// pages the one before it left, and holds its own bytes and none of the earlier ones,
// whether it is as long, shorter, longer (the kept pages grown), or past what is kept.
TEST(LongText, ATextWrittenIntoThePagesOfAnEarlierOneKeepsEveryByte) {
  struct Answer {
    const char* what;
    std::size_t size;
    bool in_the_pages_before;  // fits in what the text before left, so is written there
  };
  const Answer answers[] = {
      {"a first of a few megabytes", 6 * kMiB + 123, false},
      {"one as long", 6 * kMiB + 123, true},
      {"a shorter one", 3 * kMiB + 7, true},
      {"one longer than the pages left", 11 * kMiB + 5, false},
      {"one past what is kept", LongText::kKeptBytes + 9 * kMiB + 1, false},
      {"one after a text past what is kept", 5 * kMiB + 1, true},
      {"one just out of the heap", kMiB + 1, true},
  };
  const char* pages_before = nullptr;
  std::size_t seed = 1000;
  for (const auto& answer : answers) {
    LongText text;
    write_pattern(text, answer.size, ++seed);
    EXPECT_EQ(first_difference(text, answer.size, seed), std::string_view::npos) << answer.what;
    if (answer.in_the_pages_before) {
      EXPECT_EQ(text.view().data(), pages_before) << answer.what;
    }
    pages_before = text.view().data();
  }
}

// Two answers written side by side after one was let go: the pages it left go to one
// of them only.
TEST(LongText, TextsWrittenSideBySideNeverShareThePagesLeft) {
  { LongText first(pattern(4 * kMiB, 1)); }
  LongText one;
  LongText other;
  for (std::size_t size = 64 * 1024; size <= 5 * kMiB; size += 64 * 1024) {
    write_pattern(one, size, 2);
    write_pattern(other, size + 3, 3);
  }
  EXPECT_EQ(first_difference(one, 5 * kMiB, 2), std::string_view::npos);
  EXPECT_EQ(first_difference(other, 5 * kMiB + 3, 3), std::string_view::npos);
}

// Answers built on several workers at once, of lengths below and past what is kept.
TEST(LongText, TextsWrittenOnSeveralThreadsAtOnceKeepEveryByte) {
  const std::size_t sizes[] = {2 * kMiB + 1, 7 * kMiB + 3, kMiB + 5, LongText::kKeptBytes + 3 * kMiB, 4 * kMiB};
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (std::size_t worker = 0; worker < 4; ++worker) {
    workers.emplace_back([&, worker] {
      for (std::size_t round = 0; round < std::size(sizes); ++round) {
        const std::size_t size = sizes[(round + worker) % std::size(sizes)];
        const std::size_t seed = worker * 100 + round;
        LongText text;
        write_pattern(text, size, seed, 65'521);
        if (first_difference(text, size, seed) != std::string_view::npos) ++wrong;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Anonymous memory the process holds, in bytes.
std::size_t resident_anonymous() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("RssAnon:")) return std::stoull(line.substr(8)) * 1024;
  }
  return 0;
}

TEST(LongText, AVeryLongTextGivesItsPagesBackButWhatIsKept) {
  const std::string block = pattern(kMiB, 7);
  const std::size_t before = resident_anonymous();
  ASSERT_GT(before, 0U) << "no RssAnon in /proc/self/status";
  std::size_t during = 0;
  {
    LongText text;
    for (int i = 0; i < 160; ++i) text.append(block);
    during = resident_anonymous();
  }
  const std::size_t after = resident_anonymous();
  // What the rest of the process gives back or takes meanwhile (the sanitizer's own
  // memory among it) moves the count by a little either way.
  constexpr std::size_t kAround = 8 * kMiB;
  // Every page of the text was there while it was, those it took from what an earlier
  // text left counted before.
  ASSERT_GE(during + kAround, before + 160 * kMiB - LongText::kKeptBytes);
  // What stays is what is kept for the next text, and a little the test itself moved.
  EXPECT_LE(after, before + LongText::kKeptBytes + kAround)
      << "before " << before / kMiB << " MiB, during " << during / kMiB << " MiB, after " << after / kMiB << " MiB";
}

// A growth the system gives no memory for, the first (in the heap), one in the middle or
// the last (in the text's own pages), leaves the text as it stood: every byte before it
// and none after, not even one that would still fit; the lack goes with a move of the
// text, and the next text is whole.
TEST(LongText, ATextRefusedAGrowthKeepsWhatItHadAndTakesNothingMore) {
  static constexpr std::size_t kSize = 5 * kMiB;
  static constexpr std::size_t kPiece = 4093;
  const auto write = [](LongText& text, std::size_t seed) {
    for (std::size_t at = 0; at < kSize; at += kPiece) text.append(pattern(std::min(kPiece, kSize - at), seed, at));
  };
  // Armed past any hit, the point counts a whole text's growths.
  tarvend::fault::arm(tarvend::kFaultLongTextGrow, tarvend::fault::Action::Fail,
                      std::numeric_limits<std::uint64_t>::max());
  {
    LongText whole;
    write(whole, 0);
  }
  const std::uint64_t growths = tarvend::fault::hits(tarvend::kFaultLongTextGrow);
  tarvend::fault::disarm_all();
  for (const std::uint64_t refused : {std::uint64_t{1}, growths / 2, growths}) {
    SCOPED_TRACE("growth " + std::to_string(refused) + " of " + std::to_string(growths) + " refused");
    tarvend::fault::arm(tarvend::kFaultLongTextGrow, tarvend::fault::Action::Fail, refused);
    LongText text;
    write(text, refused);
    text.push_back('x');
    tarvend::fault::disarm_all();
    ASSERT_TRUE(text.lacks_memory());
    ASSERT_LT(text.size(), kSize);
    EXPECT_EQ(text.view(), pattern(text.size(), refused));
    const LongText moved(std::move(text));
    EXPECT_TRUE(moved.lacks_memory());
    EXPECT_FALSE(text.lacks_memory());  // NOLINT(bugprone-use-after-move): a moved-from text is empty
    LongText next;
    write(next, refused + 1);
    EXPECT_FALSE(next.lacks_memory());
    EXPECT_EQ(first_difference(next, kSize, refused + 1), std::string_view::npos);
  }
}

}  // namespace
