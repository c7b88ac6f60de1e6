// What a hot journal tells of its file, on journals and headers made byte by byte:
// the journals SQLite itself leaves are covered by the stop points and the crash roads.
#include "store/guard/journal_format.hpp"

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
namespace journal = store::guard::journal_format;
using journal::Belonging;

namespace {

constexpr std::uint32_t kPageSize = 1024;
constexpr std::uint32_t kSectorSize = 512;

using test::put32;

// A database header: page size, change counter, page count and the counter that count
// was written with.
std::string database_header(std::uint32_t counter, std::uint32_t pages, std::uint32_t valid_for,
                            std::uint32_t page_size = kPageSize) {
  std::string header(journal::kHeaderSize, '\0');
  header.replace(0, 16, std::string("SQLite format 3") + '\0');
  // Stored as SQLite stores it: 65536 as 1.
  const std::uint32_t stored = page_size == 65536 ? 1 : page_size;
  header[16] = static_cast<char>(stored >> 8);
  header[17] = static_cast<char>(stored & 0xff);
  put32(header, 24, counter);
  put32(header, 28, pages);
  put32(header, 40, 7);  // the schema cookie
  put32(header, 92, valid_for);
  return header;
}

struct Record {
  std::uint32_t page;
  std::string header;  // the page's first bytes; the rest is zeros
  bool good_checksum = true;
};

// A journal of segments, each with its record count as written in its header, and the
// page size its first header gives (0: left to the player).
std::string journal_bytes(std::uint32_t pages_at_start,
                          const std::vector<std::pair<std::uint32_t, std::vector<Record>>>& segments,
                          std::uint32_t page_size_field = kPageSize) {
  std::string out;
  for (const auto& [count, records] : segments) {
    out.resize((out.size() + kSectorSize - 1) / kSectorSize * kSectorSize, '\0');
    std::string header(kSectorSize, '\0');
    header.replace(0, 8, "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
    put32(header, 8, count);
    put32(header, 12, 0x1234);  // the checksum seed; the pages' sampled bytes are zero
    put32(header, 16, pages_at_start);
    put32(header, 20, kSectorSize);
    put32(header, 24, page_size_field);
    out += header;
    for (const auto& record : records) {
      std::string bytes(4 + kPageSize + 4, '\0');
      put32(bytes, 0, record.page);
      bytes.replace(4, record.header.size(), record.header);
      put32(bytes, 4 + kPageSize, record.good_checksum ? 0x1234 : 0x4321);
      out += bytes;
    }
  }
  return out;
}

// The journal of a transaction over several files ends with the super-journal's name:
// the lock-byte page's number, the name, its length, its checksum and the magic.
std::string with_super_journal(std::string journal, const std::string& name, bool good_checksum = true) {
  std::string record(4, '\0');
  put32(record, 0, 0x40000000 / kPageSize + 1);
  record += name;
  std::string tail(16, '\0');
  put32(tail, 0, static_cast<std::uint32_t>(name.size()));
  std::uint32_t sum = good_checksum ? 0 : 1;
  for (const char c : name) sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
  put32(tail, 4, sum);
  tail.replace(8, 8, "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
  return journal + record + tail;
}

journal::ReadResult read_bytes(const std::string& bytes, journal::Player player = {}) {
  test::TempDir temp;
  const auto path = temp.path() / "db-journal";
  std::ofstream(path, std::ios::binary) << bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const auto read = journal::read(fd, player);
  ::close(fd);
  return read;
}

std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

// Page 1 is taken only from a record SQLite would play: not after a record that ends
// the rollback, nor from a segment whose count says it was never synced; a record of a
// page past the pages at the start is skipped before its checksum is looked at.
TEST(RollbackJournal, ReadsTheJournalAsSQLitesRollbackDoes) {
  const std::string page_one = database_header(41, 9, 41);
  constexpr std::uint32_t kLockPage = 0x40000000 / kPageSize + 1;
  struct Case {
    const char* name;
    std::string bytes;
    bool read;
    bool page_one;
    journal::Player player = {};
    std::uint32_t page_size = kPageSize;
    std::string super_journal = "";
  };
  const Case cases[] = {
      {"in the first segment", journal_bytes(9, {{2, {{3, ""}, {1, page_one}}}}), true, true},
      {"in a later segment", journal_bytes(9, {{1, {{3, ""}}}, {1, {{1, page_one}}}}), true, true},
      {"counted from the size", journal_bytes(9, {{0xffffffff, {{3, ""}, {1, page_one}}}}), true, true},
      {"after a record past the pages at the start, its checksum bad",
       journal_bytes(9, {{2, {{12, "", false}, {1, page_one}}}}), true, true},
      {"after a record whose checksum fails", journal_bytes(9, {{2, {{3, "", false}, {1, page_one}}}}), true, false},
      {"after a record of page 0", journal_bytes(9, {{2, {{0, ""}, {1, page_one}}}}), true, false},
      {"after a record of the lock-byte page", journal_bytes(9, {{2, {{kLockPage, ""}, {1, page_one}}}}), true,
       false},
      {"in a segment never synced", journal_bytes(9, {{1, {{3, ""}}}, {0, {{1, page_one}}}}), true, false},
      {"in a journal cut short", journal_bytes(9, {{2, {{1, page_one}}}}).substr(0, kSectorSize + 100), true, false},
      {"behind a header never written", std::string(2048, '\0'), false, false},
      {"in a journal shorter than the player's sector", journal_bytes(9, {{1, {{1, page_one}}}}), false, false,
       journal::Player{4096, 513}},
      {"behind a page size left to the player (SQLite before 3.5.8)", journal_bytes(9, {{1, {{1, page_one}}}}, 0),
       true, false, {}, 0},
      {"behind an invalid page size", journal_bytes(9, {{1, {{1, page_one}}}}, 1000), false, false},
      {"in a journal naming its super-journal",
       with_super_journal(journal_bytes(9, {{1, {{1, page_one}}}}), "/data/db-mjAB12"), true, true, {}, kPageSize,
       "/data/db-mjAB12"},
      {"in a journal naming a super-journal whose checksum fails",
       with_super_journal(journal_bytes(9, {{1, {{1, page_one}}}}), "/data/db-mjAB12", false), true, true},
      {"in a journal naming a super-journal too long to be taken",
       with_super_journal(journal_bytes(9, {{1, {{1, page_one}}}}), "/data/db-mjAB12"), true, true,
       journal::Player{512, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_bytes(c.bytes, c.player);
    EXPECT_EQ(read.error, 0);
    ASSERT_EQ(read.facts.has_value(), c.read);
    if (!read.facts) continue;
    EXPECT_EQ(read.facts->page_size, c.page_size);
    EXPECT_EQ(read.facts->pages_at_start, 9u);
    EXPECT_EQ(read.facts->super_journal, c.super_journal);
    EXPECT_EQ(read.facts->page_one_header.has_value(), c.page_one);
    if (c.page_one) {
      EXPECT_EQ(*read.facts->page_one_header, page_one);
    }
  }
}

// A file is ruled out only where no crash of SQLite could have left the journal's own
// file looking like it; beside each rule, the state that looks close and may be the
// journal's own file. Page 1 with the saved counter was never written by a commit, so
// its page size and the version fields (bytes 92-99) are still the saved ones.
TEST(RollbackJournal, RulesOutOnlyAFileTheJournalCannotHaveBeenWrittenFor) {
  const std::string found = database_header(41, 9, 41);
  std::string undone_statement = database_header(41, 12, 41);
  put32(undone_statement, 32, 11);  // a free list the earlier statements left
  put32(undone_statement, 40, 8);   // and a schema cookie
  std::string big_page = database_header(30, 9, 30, 65536);
  std::string another_version = found;
  put32(another_version, 96, 3040001);
  constexpr std::uint64_t kNine = 9 * kPageSize;
  struct Case {
    const char* name;
    std::uint32_t pages_at_start;
    std::optional<std::string> page_one;
    std::string file_header;
    std::uint64_t file_size;
    Belonging expected;
    std::uint32_t page_size = kPageSize;
  };
  const Case cases[] = {
      {"page 1 written at commit", 9, found, database_header(42, 12, 42), kNine, Belonging::Own},
      {"page 1 not written yet", 9, found, found, kNine, Belonging::Own},
      {"page 1 written back by an undone statement", 9, found, undone_statement, kNine, Belonging::Own},
      {"page 1 with the saved counter, only the page count changed", 9, found, database_header(41, 12, 41), kNine,
       Belonging::Own},
      {"page 1 with the saved counter, another page size", 9, found, database_header(41, 9, 41, 4096), 9 * 4096,
       Belonging::Foreign},
      {"page 1 with the saved counter, another counter the version is valid for", 9, found,
       database_header(41, 9, 40), kNine, Belonging::Foreign},
      {"page 1 with the saved counter, another version", 9, found, another_version, kNine, Belonging::Foreign},
      {"page 1 written at commit, another page size", 9, found, database_header(42, 3, 42, 4096), 3 * 4096,
       Belonging::Own},
      {"page 1 written at commit, the file cut short", 9, found, database_header(42, 3, 42), 3 * kPageSize,
       Belonging::Own},
      {"an older counter", 9, found, database_header(30, 9, 30), kNine, Belonging::Foreign},
      {"a counter two on", 9, found, database_header(43, 9, 43), kNine, Belonging::Foreign},
      {"a file too short to hold a counter", 9, found, "SQLite format 3", 15, Belonging::CannotTell},
      {"no page 1, the page count it began with", 9, std::nullopt, database_header(30, 9, 30), kNine,
       Belonging::CannotTell},
      {"no page 1, a file that runs past its page count", 9, std::nullopt, database_header(30, 8, 30),
       8 * kPageSize + 100, Belonging::CannotTell},
      {"no page 1, a file grown since", 9, std::nullopt, database_header(30, 9, 30), 40 * kPageSize,
       Belonging::CannotTell},
      {"no page 1, a valid page count above the pages at the start", 9, std::nullopt, database_header(30, 10, 30),
       10 * kPageSize, Belonging::Foreign},
      {"no page 1, a page count above them, not valid", 9, std::nullopt, database_header(30, 10, 29),
       10 * kPageSize, Belonging::CannotTell},
      {"no page 1, a file shorter than the pages at the start", 9, std::nullopt, database_header(30, 8, 30),
       8 * kPageSize, Belonging::Foreign},
      {"no page 1, a file that reaches into the last of them", 9, std::nullopt, database_header(30, 8, 30),
       8 * kPageSize + 1, Belonging::CannotTell},
      {"no page 1, another page size", 9, std::nullopt, database_header(30, 9, 30, 4096), 9 * 4096,
       Belonging::Foreign},
      {"no page 1, the page size 65536", 9, std::nullopt, big_page, 9 * 65536, Belonging::CannotTell, 65536},
      {"no page 1, not a database", 9, std::nullopt, std::string(100, 'x'), kNine, Belonging::Foreign},
      {"no page 1, the page size left to the player", 9, std::nullopt, database_header(30, 3, 30, 4096), 512,
       Belonging::CannotTell, 0},
      {"empty at the start, page 1 written", 0, std::nullopt, database_header(1, 3, 1), 3 * kPageSize,
       Belonging::CannotTell},
      {"empty at the start, still empty", 0, std::nullopt, "", 0, Belonging::CannotTell},
      {"empty at the start, a file of many commits", 0, std::nullopt, database_header(30, 9, 30), kNine,
       Belonging::Foreign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal::Facts facts{c.page_size, c.pages_at_start, c.page_one, ""};
    EXPECT_EQ(journal::judge(facts, bytes_of(c.file_header), c.file_size), c.expected);
  }
}
