// What one read of a write-ahead log tells, on logs made byte by byte: its first commit
// and everything through its last valid frame, whichever byte order its checksums take,
// wherever its reads end. The logs SQLite itself leaves are covered by the stop points
// and the roads of the log tests.
#include "store/guard/write_ahead_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/fault_point.hpp"
#include "store/guard/guard.hpp"
#include "test_support.hpp"

using namespace tarvend;
namespace wal = store::guard::write_ahead_log;

namespace {

constexpr std::uint32_t kMagic = 0x377f0682;
constexpr std::uint32_t kSalts[2] = {0x11223344, 0x55667788};

using test::put32;

std::uint32_t word(const std::string& bytes, std::size_t at, bool big) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t byte = static_cast<unsigned char>(bytes[at + (big ? i : 3 - i)]);
    value = (value << 8) | byte;
  }
  return value;
}

// The log's running checksum over bytes [from, from + size) of `bytes`.
void add_to_checksum(const std::string& bytes, std::size_t from, std::size_t size, bool big, std::uint32_t (&sum)[2]) {
  for (std::size_t at = from; at < from + size; at += 8) {
    sum[0] += word(bytes, at, big) + sum[1];
    sum[1] += word(bytes, at + 4, big) + sum[0];
  }
}

struct Frame {
  std::uint32_t page = 2;
  // The database's size in pages after a commit; 0 for a frame that commits nothing.
  std::uint32_t commit = 0;
  // A page 1's change counter (bytes 24-27).
  std::uint32_t counter = 0;
  // Every other byte of the page.
  char fill = 0;
  // A frame SQLite's recovery stops at.
  bool bad_checksum = false;
  bool other_salts = false;
};

std::string page_of(const Frame& frame, std::uint32_t page_size) {
  std::string page(page_size, frame.fill);
  if (frame.page == 1) put32(page, 24, frame.counter);
  return page;
}

std::string log_bytes(const std::vector<Frame>& frames, std::uint32_t page_size, bool big) {
  std::string bytes(wal::kLogHeaderSize, '\0');
  put32(bytes, 0, kMagic | (big ? 1 : 0));
  put32(bytes, 4, 3007000);
  put32(bytes, 8, page_size);
  put32(bytes, 16, kSalts[0]);
  put32(bytes, 20, kSalts[1]);
  std::uint32_t sum[2] = {0, 0};
  add_to_checksum(bytes, 0, 24, big, sum);
  put32(bytes, 24, sum[0]);
  put32(bytes, 28, sum[1]);
  for (const Frame& frame : frames) {
    const std::size_t at = bytes.size();
    bytes += std::string(24, '\0') + page_of(frame, page_size);
    put32(bytes, at, frame.page);
    put32(bytes, at + 4, frame.commit);
    put32(bytes, at + 8, kSalts[0] + (frame.other_salts ? 1 : 0));
    put32(bytes, at + 12, kSalts[1]);
    add_to_checksum(bytes, at, 8, big, sum);
    add_to_checksum(bytes, at + 24, page_size, big, sum);
    put32(bytes, at + 16, sum[0] + (frame.bad_checksum ? 1 : 0));
    put32(bytes, at + 20, sum[1]);
  }
  return bytes;
}

// A log's bytes in a file, open for reading.
class LogFile {
 public:
  explicit LogFile(const std::string& bytes) : path_(dir_.path() / "test.db-wal") {
    std::ofstream(path_, std::ios::binary) << bytes;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    size_ = bytes.size();
  }
  ~LogFile() { ::close(fd_); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  int fd() const { return fd_; }
  wal::LogRead read() const { return wal::read_log(fd_, size_); }

 private:
  test::TempDir dir_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct Facts {
  bool committed = false;
  std::uint32_t committed_pages = 0;
  bool pages_vary = false;
  bool first_page_committed = false;
  std::uint32_t first_page_counter = 0;
};

void expect_facts(const wal::LogFrames& frames, const Facts& facts, std::uint32_t page_size, const char* part) {
  SCOPED_TRACE(part);
  EXPECT_EQ(frames.error, 0);
  EXPECT_EQ(frames.committed, facts.committed);
  EXPECT_EQ(frames.page_size, facts.committed ? page_size : 0);
  EXPECT_EQ(frames.committed_pages, facts.committed_pages);
  EXPECT_EQ(frames.committed_pages_vary, facts.pages_vary);
  EXPECT_EQ(frames.first_page_committed, facts.first_page_committed);
  EXPECT_EQ(frames.first_page_counter, facts.first_page_counter);
  EXPECT_FALSE(frames.holds_given_page_one);
}

struct ReadCase {
  const char* name;
  std::vector<Frame> frames;
  Facts first;
  Facts through;
  // Bytes cut off the log's end.
  std::size_t torn = 0;
  friend void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }
};

class LogParts : public ::testing::TestWithParam<std::tuple<ReadCase, bool>> {};

TEST_P(LogParts, GivesTheFirstCommitAndEverythingThroughTheLastValidFrame) {
  const auto& [c, big] = GetParam();
  constexpr std::uint32_t kPageSize = 1024;
  std::string bytes = log_bytes(c.frames, kPageSize, big);
  bytes.resize(bytes.size() - c.torn);
  const LogFile log(bytes);
  const auto read = log.read();
  expect_facts(read.first, c.first, kPageSize, "first");
  expect_facts(read.through, c.through, kPageSize, "through");
  if (c.first.committed) {
    EXPECT_EQ(std::string(read.first.header, read.first.header + 32), bytes.substr(0, 32));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LogParts,
    ::testing::Combine(
        ::testing::Values(
            ReadCase{"a first commit without page 1, a later one with it and another size",
                     {{.page = 2}, {.page = 3, .commit = 5}, {.page = 1, .counter = 7}, {.page = 2, .commit = 5},
                      {.page = 1, .commit = 6, .counter = 8}},
                     {true, 5, false, false, 0},
                     {true, 5, true, true, 7}},
            ReadCase{"a frame whose checksum fails ends the log",
                     {{.page = 2, .commit = 5}, {.page = 1, .commit = 6, .counter = 7, .bad_checksum = true},
                      {.page = 1, .commit = 7, .counter = 8}},
                     {true, 5, false, false, 0},
                     {true, 5, false, false, 0}},
            ReadCase{"a frame of other salts ends the log",
                     {{.page = 1, .commit = 5, .counter = 3}, {.page = 2, .commit = 6, .other_salts = true}},
                     {true, 5, false, true, 3},
                     {true, 5, false, true, 3}},
            ReadCase{"a page 1 after the last commit counts for nothing",
                     {{.page = 2, .commit = 5}, {.page = 1, .counter = 9}, {.page = 3}},
                     {true, 5, false, false, 0},
                     {true, 5, false, false, 0}},
            ReadCase{"a torn last frame counts for nothing",
                     {{.page = 2, .commit = 5}, {.page = 1, .commit = 6, .counter = 4}},
                     {true, 5, false, false, 0},
                     {true, 5, false, false, 0},
                     100},
            ReadCase{"no commit frame", {{.page = 1, .counter = 3}, {.page = 2}}, {}, {}},
            ReadCase{"a checksum failing before the first commit",
                     {{.page = 1, .counter = 3, .bad_checksum = true}, {.page = 2, .commit = 5}},
                     {},
                     {}}),
        ::testing::Bool()),
    [](const auto& info) {
      std::string name = std::get<0>(info.param).name;
      for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name + (std::get<1>(info.param) ? "_big_endian" : "_little_endian");
    });

// A log of many megabytes, read in several reads: transactions of ten frames, each with
// a page 1 of its own counter somewhere in it, every frame of the log a different
// page, then a frame SQLite stops at. Every committed page 1 is found where it lies,
// whichever read held it, and none after the stop.
TEST(LogRead, FindsEveryCommittedPageOneOfALogOfManyReads) {
  constexpr std::uint32_t kPageSize = 512;
  constexpr int kTransactions = 2000;
  constexpr int kFramesEach = 10;
  std::vector<Frame> frames;
  for (int t = 0; t < kTransactions; ++t) {
    for (int f = 0; f < kFramesEach; ++f) {
      Frame frame;
      frame.page = f == t % kFramesEach ? 1 : 2 + f;
      frame.counter = static_cast<std::uint32_t>(t + 1);
      frame.fill = static_cast<char>(t * kFramesEach + f);
      frame.commit = f == kFramesEach - 1 ? 100 : 0;
      frames.push_back(frame);
    }
  }
  // The last transaction gives another size, and the one before it is cut by a frame
  // whose checksum fails: neither counts.
  frames.back().commit = 101;
  constexpr int kStop = kTransactions - 2;
  frames[kStop * kFramesEach + kFramesEach - 1].bad_checksum = true;
  const std::string bytes = log_bytes(frames, kPageSize, false);
  ASSERT_GT(bytes.size(), std::size_t{10} << 20);
  const LogFile log(bytes);
  const auto read = log.read();
  expect_facts(read.first, {true, 100, false, true, 1}, kPageSize, "first");
  expect_facts(read.through, {true, 100, false, true, 1}, kPageSize, "through");
  for (int t = 0; t < kTransactions; ++t) {
    const Frame& one = frames[t * kFramesEach + t % kFramesEach];
    const std::vector<unsigned char> page_one = [&] {
      const std::string page = page_of(one, kPageSize);
      return std::vector<unsigned char>(page.begin(), page.end());
    }();
    const auto through = wal::through_against(log.fd(), read, page_one);
    EXPECT_EQ(through.error, 0);
    ASSERT_EQ(through.holds_given_page_one, t < kStop) << "the page 1 of transaction " << t;
  }
}

// A log of many frames is read once, front to back, in reads of 4 MiB of whole frames
// (the first of 64 KiB): up to its first commit, then on from there through its end,
// never a frame twice.
// What a read of it tells of its first commit names the log: the frame's number and the
// checksum it carries.
TEST(LogRead, ReadsALogOfManyFramesOnceInLargeReads) {
  constexpr std::uint32_t kPageSize = 512;
  constexpr std::size_t kFrames = 20000;
  constexpr std::size_t kFirstCommit = 10000;
  constexpr std::size_t kFramesPerRead = (std::size_t{4} << 20) / (24 + kPageSize);
  constexpr std::size_t kFirstRead = (std::size_t{64} << 10) / (24 + kPageSize);
  std::vector<Frame> frames(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) frames[i].fill = static_cast<char>(i);
  frames[kFirstCommit - 1].commit = 10;
  frames.back().commit = 10;
  const std::string bytes = log_bytes(frames, kPageSize, false);
  const LogFile log(bytes);
  fault::arm(store::guard::kFaultLogFramesRead, fault::Action::Fail, 1'000'000);
  wal::LogReader reader(log.fd(), bytes.size());
  const auto& first = reader.first();
  EXPECT_EQ(fault::hits(store::guard::kFaultLogFramesRead),
            1 + (kFirstCommit - kFirstRead + kFramesPerRead - 1) / kFramesPerRead);
  EXPECT_TRUE(first.committed);
  EXPECT_EQ(first.first_commit_frame, kFirstCommit);
  const std::size_t at = wal::kLogHeaderSize + (kFirstCommit - 1) * (24 + kPageSize);
  EXPECT_EQ(first.first_commit_sum[0], word(bytes, at + 16, true));
  EXPECT_EQ(first.first_commit_sum[1], word(bytes, at + 20, true));
  const auto& through = reader.through();
  EXPECT_EQ(fault::hits(store::guard::kFaultLogFramesRead),
            1 + (kFrames - kFirstRead + kFramesPerRead - 1) / kFramesPerRead);
  EXPECT_EQ(through.through.error, 0);
  EXPECT_TRUE(through.through.committed);
  EXPECT_EQ(through.first.first_commit_frame, kFirstCommit);
  fault::disarm(store::guard::kFaultLogFramesRead);
}

// Where the file's page 1 is asked of the log's last frames first, those (256 KiB of
// them) are read once, ahead: a page 1 there that a commit follows answers with no more read, and where none
// is the file's, the read on takes them from memory, so the log is read no more than
// once all the same.
TEST(LogRead, ReadsTheLastFramesAheadOnce) {
  constexpr std::uint32_t kPageSize = 512;
  constexpr std::size_t kFrames = 20000;
  constexpr std::size_t kFramesPerRead = (std::size_t{4} << 20) / (24 + kPageSize);
  constexpr std::size_t kFirstRead = (std::size_t{64} << 10) / (24 + kPageSize);
  constexpr std::size_t kLastFrames = (std::size_t{256} << 10) / (24 + kPageSize);
  std::vector<Frame> frames(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) frames[i].fill = static_cast<char>(i);
  frames[0] = {.page = 1, .commit = 10, .counter = 3, .fill = 'a'};
  frames[kFrames - 3] = {.page = 1, .counter = 9, .fill = 'y'};
  frames[kFrames - 2].commit = 10;
  frames[kFrames - 1] = {.page = 1, .counter = 10, .fill = 'z'};
  const std::string bytes = log_bytes(frames, kPageSize, false);
  const auto page = [&](const Frame& frame) {
    const std::string text = page_of(frame, kPageSize);
    return std::vector<unsigned char>(text.begin(), text.end());
  };
  const auto reads = [] { return fault::hits(store::guard::kFaultLogFramesRead); };
  const LogFile log(bytes);
  struct Asked {
    const char* name;
    std::vector<unsigned char> page_one;
    bool held;
  };
  for (const Asked& asked : std::vector<Asked>{{"a page 1 a commit follows", page(frames[kFrames - 3]), true},
                                               {"a page 1 no commit follows", page(frames[kFrames - 1]), false},
                                               {"the first page 1", page(frames[0]), false}}) {
    SCOPED_TRACE(asked.name);
    fault::arm(store::guard::kFaultLogFramesRead, fault::Action::Fail, 1'000'000);
    wal::LogReader reader(log.fd(), bytes.size());
    EXPECT_TRUE(reader.first().first_page_committed);
    EXPECT_EQ(reads(), 1u);
    EXPECT_EQ(reader.tail_holds(asked.page_one), asked.held);
    EXPECT_EQ(reads(), 2u);
    if (!asked.held) {
      const auto through = wal::through_against(log.fd(), reader.through_unchecked(), asked.page_one);
      EXPECT_EQ(reads(), 2 + (kFrames - kFirstRead - kLastFrames + kFramesPerRead - 1) / kFramesPerRead);
      EXPECT_EQ(through.holds_given_page_one, asked.page_one == page(frames[0]));
    }
    fault::disarm(store::guard::kFaultLogFramesRead);
  }
}

// Read on past its first commit without the frames' checksums, the log tells of every
// page 1 a commit follows up to the first frame of other salts: those SQLite folds, and
// one past a frame whose checksum fails (a torn frame, or what a log begun again with the
// same header left behind), which a read that takes the checksums does not count.
TEST(LogRead, ReadOnWithoutChecksumsHoldsEveryPageOneACommitFollows) {
  constexpr std::uint32_t kPageSize = 1024;
  const std::vector<Frame> frames = {{.page = 1, .commit = 5, .counter = 4, .fill = 'a'},
                                     {.page = 2, .commit = 5, .fill = 'b', .bad_checksum = true},
                                     {.page = 1, .counter = 7, .fill = 'c'},
                                     {.page = 2, .commit = 5, .fill = 'd'},
                                     {.page = 1, .counter = 8, .fill = 'e', .other_salts = true},
                                     {.page = 2, .commit = 5, .fill = 'f'}};
  const std::string bytes = log_bytes(frames, kPageSize, false);
  const auto page = [&](const Frame& frame) {
    const std::string text = page_of(frame, kPageSize);
    return std::vector<unsigned char>(text.begin(), text.end());
  };
  for (const bool checked : {true, false}) {
    SCOPED_TRACE(checked ? "checked" : "unchecked");
    const LogFile log(bytes);
    wal::LogReader reader(log.fd(), bytes.size());
    EXPECT_TRUE(reader.first().first_page_committed);
    const auto& read = checked ? reader.through() : reader.through_unchecked();
    EXPECT_TRUE(wal::through_against(log.fd(), read, page(frames[0])).holds_given_page_one);
    EXPECT_EQ(wal::through_against(log.fd(), read, page(frames[2])).holds_given_page_one, !checked);
    EXPECT_FALSE(wal::through_against(log.fd(), read, page(frames[4])).holds_given_page_one);
  }
}

// The file's page 1 is one of the log's only where it is, whole, the page of a committed
// frame: not one like it in all but a byte, not one after the last commit, not one of
// another size.
TEST(LogRead, TellsWhetherTheFilesPageOneIsACommittedOne) {
  constexpr std::uint32_t kPageSize = 1024;
  const std::vector<Frame> frames = {{.page = 1, .commit = 5, .counter = 4, .fill = 'a'},
                                     {.page = 1, .counter = 5, .fill = 'b'},
                                     {.page = 2, .commit = 5, .fill = 'c'},
                                     {.page = 1, .counter = 6, .fill = 'd'}};
  const LogFile log(log_bytes(frames, kPageSize, false));
  const auto read = log.read();
  const auto page = [&](const Frame& frame) {
    const std::string bytes = page_of(frame, kPageSize);
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
  };
  auto one_byte_off = page(frames[1]);
  one_byte_off.back() = 'x';
  auto shorter = page(frames[0]);
  shorter.resize(kPageSize / 2);
  struct Given {
    const char* name;
    std::vector<unsigned char> page_one;
    bool held;
  };
  const std::vector<Given> cases = {
      {"the first transaction's", page(frames[0]), true},
      {"the second transaction's", page(frames[1]), true},
      {"one like it in all but a byte", one_byte_off, false},
      {"one after the last commit", page(frames[3]), false},
      {"one of another size", shorter, false},
  };
  for (const auto& given : cases) {
    const auto through = wal::through_against(log.fd(), read, given.page_one);
    EXPECT_EQ(through.error, 0) << given.name;
    EXPECT_EQ(through.holds_given_page_one, given.held) << given.name;
  }
}

}  // namespace
