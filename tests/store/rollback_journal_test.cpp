// What a hot journal tells of its file, on journals and headers made byte by byte:
// the journals SQLite itself leaves are covered end to end by the crash roads.
#include "store/rollback_journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

using namespace tarvend;
namespace journal = store::rollback_journal;
using journal::Belonging;

namespace {

// A record takes 4 + 1024 + 4 = 1032 bytes, which is no whole number of 512-byte sectors, so a
// second segment needs padding before its header.
constexpr std::uint32_t kPageSize = 1024;
constexpr std::uint32_t kSectorSize = 512;

// Writes big-endian, the order SQLite keeps in its database and journal headers: 0x1234 becomes 00
// 00 12 34. It overwrites in place, so `bytes` must already reach at + 4.
void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
}

// A database header: page size, change counter, page count and the counter that count
// was written with.
std::string database_header(std::uint32_t counter, std::uint32_t pages, std::uint32_t valid_for,
                            std::uint32_t page_size = kPageSize) {
  std::string header(journal::kHeaderSize, '\0');
  // The magic takes 16 bytes, 15 characters and a NUL. Without the added NUL the replace would
  // leave the header one byte short.
  header.replace(0, 16, std::string("SQLite format 3") + '\0');
  header[16] = static_cast<char>(page_size >> 8);
  header[17] = static_cast<char>(page_size & 0xff);
  put32(header, 24, counter);
  put32(header, 28, pages);
  put32(header, 40, 7);  // the schema cookie
  // SQLite trusts the page count at 28 only while this value equals the change counter at 24. A
  // case below passes 30 and 29 to make the count stale.
  put32(header, 92, valid_for);
  return header;
}

struct Record {
  std::uint32_t page;
  std::string header;  // the page's first bytes; the rest is zeros
  bool good_checksum = true;
};

// A journal of segments, each with its record count as written in its header.
std::string journal_bytes(std::uint32_t pages_at_start,
                          const std::vector<std::pair<std::uint32_t, std::vector<Record>>>& segments) {
  std::string out;
  for (const auto& [count, records] : segments) {
    // A segment header starts on a sector boundary. After a segment of one record `out` holds 512
    // + 1032 = 1544 bytes and grows to 2048; for the first segment 0 stays 0.
    out.resize((out.size() + kSectorSize - 1) / kSectorSize * kSectorSize, '\0');
    std::string header(kSectorSize, '\0');
    header.replace(0, 8, "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
    put32(header, 8, count);
    put32(header, 12, 0x1234);  // the checksum seed; the pages' sampled bytes are zero
    put32(header, 16, pages_at_start);
    put32(header, 20, kSectorSize);
    put32(header, 24, kPageSize);
    out += header;
    for (const auto& record : records) {
      std::string bytes(4 + kPageSize + 4, '\0');
      put32(bytes, 0, record.page);
      bytes.replace(4, record.header.size(), record.header);
      // SQLite's checksum is the seed plus the bytes at 824, 624, 424, 224 and 24 of a 1024-byte
      // page. Byte 24 is the high byte of the change counter, so the sum stays equal to the seed
      // while counters remain below 2^24 and the other sampled bytes are zero.
      put32(bytes, 4 + kPageSize, record.good_checksum ? 0x1234 : 0x4321);
      out += bytes;
    }
  }
  return out;
}

journal::ReadResult read_bytes(const std::string& bytes) {
  test::TempDir temp;
  const auto path = temp.path() / "db-journal";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is opened for reading.
  std::ofstream(path, std::ios::binary) << bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const auto read = journal::read(fd);
  ::close(fd);
  return read;
}

// The span does not own its bytes: the string must outlive it. An empty string gives an empty
// span, which stands for a file without a header.
std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

// Page 1 is taken only from a record SQLite would play: not after a record that ends
// the rollback, nor from a segment whose count says it was never synced.
TEST(RollbackJournal, TakesPageOneOnlyFromARecordThatWouldBePlayed) {
  const std::string page_one = database_header(41, 9, 41);
  struct Case {
    const char* name;
    std::string bytes;
    bool read;
    bool page_one;
  };
  // With the count 0xffffffff the number of records follows from the size: (2576 - 512) / 1032 =
  // 2. The journal cut short keeps 100 of its first record's 1032 bytes. In the two cases of a bad
  // first record, page 1 itself is well formed and is refused for what precedes it.
  const Case cases[] = {
      {"in the first segment", journal_bytes(9, {{2, {{3, ""}, {1, page_one}}}}), true, true},
      {"in a later segment", journal_bytes(9, {{1, {{3, ""}}}, {1, {{1, page_one}}}}), true, true},
      {"counted from the size", journal_bytes(9, {{0xffffffff, {{3, ""}, {1, page_one}}}}), true, true},
      {"after a record whose checksum fails", journal_bytes(9, {{2, {{3, "", false}, {1, page_one}}}}), true, false},
      {"after a record of page 0", journal_bytes(9, {{2, {{0, ""}, {1, page_one}}}}), true, false},
      {"in a segment never synced", journal_bytes(9, {{1, {{3, ""}}}, {0, {{1, page_one}}}}), true, false},
      {"in a journal cut short", journal_bytes(9, {{2, {{1, page_one}}}}).substr(0, kSectorSize + 100), true, false},
      {"behind a header never written", std::string(2048, '\0'), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_bytes(c.bytes);
    // A header never written is no read error: the result then has error 0 and no facts.
    EXPECT_EQ(read.error, 0);
    ASSERT_EQ(read.facts.has_value(), c.read);
    if (!read.facts) continue;
    EXPECT_EQ(read.facts->page_size, kPageSize);
    EXPECT_EQ(read.facts->pages_at_start, 9u);
    EXPECT_EQ(read.facts->page_one_header.has_value(), c.page_one);
    if (c.page_one) {
      EXPECT_EQ(*read.facts->page_one_header, page_one);
    }
  }
}

TEST(RollbackJournal, TellsAFileTheJournalCannotHaveBeenWrittenFor) {
  const std::string found = database_header(41, 9, 41);
  // Keeps counter 41 and differs in the schema cookie alone, so a judge that compared just the
  // counters would take it for the journal's own file.
  std::string other_cookie = found;
  put32(other_cookie, 40, 8);
  struct Case {
    const char* name;
    std::uint32_t pages_at_start;
    std::optional<std::string> page_one;
    std::string file_header;
    Belonging expected;
  };
  // With page 1 at hand, the file must carry the same header or a counter exactly one on, 42 after
  // 41. Without it the evidence is weaker: a matching size or a stale count gives Possible, never
  // Own, while a valid count that differs, 8 against 9, gives Foreign.
  const Case cases[] = {
      {"page 1 written at commit", 9, found, database_header(42, 12, 42), Belonging::Own},
      {"page 1 not written yet", 9, found, found, Belonging::Own},
      {"the same counter, another header (a copy made by SQLite's backup)", 9, found, other_cookie, Belonging::Foreign},
      {"an older counter", 9, found, database_header(30, 9, 30), Belonging::Foreign},
      {"a counter two on", 9, found, database_header(43, 9, 43), Belonging::Foreign},
      {"a file too short for a header", 9, found, "", Belonging::Foreign},
      {"no page 1, the page count it began with", 9, std::nullopt, database_header(30, 9, 30), Belonging::Possible},
      {"no page 1, another page count", 9, std::nullopt, database_header(30, 8, 30), Belonging::Foreign},
      {"no page 1, a page count not valid", 9, std::nullopt, database_header(30, 8, 29), Belonging::Possible},
      {"no page 1, another page size", 9, std::nullopt, database_header(30, 9, 30, 4096), Belonging::Foreign},
      {"no page 1, not a database", 9, std::nullopt, std::string(100, 'x'), Belonging::Foreign},
      {"empty at the start, page 1 written", 0, std::nullopt, database_header(1, 3, 1), Belonging::Possible},
      {"empty at the start, still empty", 0, std::nullopt, "", Belonging::Possible},
      {"empty at the start, a file of many commits", 0, std::nullopt, database_header(30, 9, 30), Belonging::Foreign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The facts keep a page size of 1024 throughout, so the page-size case differs through the
    // file's header, which says 4096.
    journal::Facts facts{kPageSize, c.pages_at_start, c.page_one};
    EXPECT_EQ(journal::judge(facts, bytes_of(c.file_header)), c.expected);
  }
}
