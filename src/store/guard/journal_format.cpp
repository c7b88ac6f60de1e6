#include "store/guard/journal_format.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/fault_point.hpp"
#include "store/guard/file_bytes.hpp"

namespace tarvend::store::guard::journal_format {
namespace {

// The rollback journal's layout, as SQLite writes it. A segment header:
//   0  magic (8 bytes)           8  record count        12  checksum seed
//   16 pages at the start        20 sector size         24  page size
// padded to the sector size; then records of: page number, the page, a checksum. The
// sector and page sizes, and the pages at the start, are read from the first header
// alone. A transaction over several files ends its journal with the super-journal's
// name: the lock-byte page's number, the name, its length, its checksum, the magic.
constexpr std::array<unsigned char, 8> kMagic = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr std::size_t kSegmentHeaderBytes = kJournalHeaderSize;
constexpr std::uint32_t kCountFromSize = 0xffffffff;  // written by a writer that never syncs
constexpr std::uint32_t kMaxPageSize = 65536;
// The page that holds the byte SQLite locks on is never in a journal; a record naming
// it ends the rollback.
constexpr std::uint32_t kLockBytePosition = 0x40000000;

// The database header's fields.
constexpr std::size_t kPageSizeAt = 16;
constexpr std::size_t kChangeCounterAt = 24;
constexpr std::size_t kPageCountAt = 28;
constexpr std::size_t kValidForAt = 92;

using file_bytes::big_endian;

bool power_of_two(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Reads exactly `size` bytes at `offset`: false at the end of the file (SQLite's short
// read, which ends a rollback quietly), or with `error` set on an error.
bool read_at(int fd, unsigned char* out, std::size_t size, std::uint64_t offset, int& error) {
  if (fault::hit(kFaultJournalRead)) {
    error = EIO;
    return false;
  }
  return file_bytes::read_at(fd, out, size, offset, error);
}

// The checksum SQLite gives a journal record: the segment's seed plus every 200th byte
// of the page, counted back from its end.
std::uint32_t record_checksum(std::uint32_t seed, const unsigned char* page, std::uint32_t page_size) {
  std::uint32_t sum = seed;
  for (std::int64_t i = static_cast<std::int64_t>(page_size) - 200; i > 0; i -= 200) sum += page[i];
  return sum;
}

// The super-journal name at the journal's end, as SQLite reads it: none unless its
// length fits, the magic follows it and its checksum (the sum of its bytes, each taken
// as a signed byte) adds up; the name ends at its first NUL.
std::string super_journal_name(int fd, std::uint64_t size, std::uint32_t name_limit, int& error) {
  if (size < 16) return {};
  std::array<unsigned char, 16> tail{};
  if (!read_at(fd, tail.data(), tail.size(), size - 16, error)) return {};
  const std::uint32_t length = big_endian(&tail[0]);
  if (length >= name_limit || length > size - 16 || length == 0) return {};
  if (!std::equal(kMagic.begin(), kMagic.end(), tail.begin() + 8)) return {};
  std::string name(length, '\0');
  if (!read_at(fd, reinterpret_cast<unsigned char*>(name.data()), length, size - 16 - length, error)) return {};
  std::uint32_t sum = big_endian(&tail[4]);
  for (const char c : name) sum -= static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
  if (sum != 0) return {};
  name.resize(std::strlen(name.c_str()));
  return name;
}

}  // namespace

ReadResult read(int fd, const Player& player) {
  ReadResult result;
  struct stat st;
  if (::fstat(fd, &st) != 0) return {std::nullopt, errno};
  const auto size = static_cast<std::uint64_t>(st.st_size);

  Facts facts;
  facts.super_journal = super_journal_name(fd, size, player.name_limit, result.error);
  if (result.error != 0) return result;

  // The first header is looked for only in a journal that holds a whole sector of the
  // player's.
  if (size < player.sector_size) return result;
  std::array<unsigned char, kSegmentHeaderBytes> header{};
  if (!read_at(fd, header.data(), header.size(), 0, result.error)) return result;
  if (!std::equal(kMagic.begin(), kMagic.end(), header.begin())) return result;
  facts.pages_at_start = big_endian(&header[16]);
  const std::uint32_t sector_size = big_endian(&header[20]);
  facts.page_size = big_endian(&header[24]);
  if (sector_size < 32 || sector_size > kMaxSectorSize || !power_of_two(sector_size) ||
      (facts.page_size != 0 &&
       (facts.page_size < 512 || facts.page_size > kMaxPageSize || !power_of_two(facts.page_size)))) {
    return result;
  }
  if (facts.page_size == 0) {
    result.facts = std::move(facts);
    return result;
  }

  const std::uint32_t page_size = facts.page_size;
  const std::uint64_t record_size = std::uint64_t{page_size} + 8;
  std::vector<unsigned char> record(std::size_t{page_size} + 4);
  std::array<unsigned char, 4> checksum{};
  std::uint64_t at = sector_size;
  bool playing = true;
  for (bool first = true; playing && !facts.page_one_header; first = false) {
    // Each later segment begins on the next sector boundary.
    if (!first) {
      at = ((at - 1) / sector_size + 1) * sector_size;
      if (at + sector_size > size) break;
      if (!read_at(fd, header.data(), header.size(), at, result.error)) break;
      if (!std::equal(kMagic.begin(), kMagic.end(), header.begin())) break;
      at += sector_size;
    }
    std::uint32_t count = big_endian(&header[8]);
    const std::uint32_t seed = big_endian(&header[12]);
    if (count == kCountFromSize) count = static_cast<std::uint32_t>((size - sector_size) / record_size);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!read_at(fd, record.data(), record.size(), at, result.error)) {
        playing = false;
        break;
      }
      at += record_size;
      const std::uint32_t page = big_endian(record.data());
      if (page == 0 || page == kLockBytePosition / page_size + 1) {
        playing = false;
        break;
      }
      // A page past the database's size at the start is skipped unchecked.
      if (page > facts.pages_at_start) continue;
      const unsigned char* data = record.data() + 4;
      if (!read_at(fd, checksum.data(), checksum.size(), at - 4, result.error) ||
          record_checksum(seed, data, page_size) != big_endian(checksum.data())) {
        playing = false;
        break;
      }
      if (page == 1) {
        facts.page_one_header = std::string(reinterpret_cast<const char*>(data), kHeaderSize);
        break;
      }
    }
  }
  if (result.error != 0) return result;
  result.facts = std::move(facts);
  return result;
}

Belonging judge(const Facts& facts, std::span<const unsigned char> header, std::uint64_t file_size) {
  const auto has = [&](std::size_t field_end) { return header.size() >= field_end; };
  if (facts.page_one_header) {
    if (!has(kChangeCounterAt + 4)) return Belonging::CannotTell;
    const auto* found = reinterpret_cast<const unsigned char*>(facts.page_one_header->data());
    const std::uint32_t started = big_endian(found + kChangeCounterAt);
    const std::uint32_t now = big_endian(header.data() + kChangeCounterAt);
    // Written at commit.
    if (now == started + 1) return Belonging::Own;
    if (now != started) return Belonging::Foreign;
    // Not written, or written back by an undone statement: only a commit that moves
    // the counter writes the page size, the counter the version number is valid for,
    // and the version number beside it.
    const auto differs = [&](std::size_t at, std::size_t size) {
      return has(at + size) && !std::equal(found + at, found + at + size, header.data() + at);
    };
    return differs(kPageSizeAt, 2) || differs(kValidForAt, 8) ? Belonging::Foreign : Belonging::Own;
  }
  if (facts.page_size == 0) return Belonging::CannotTell;
  if (facts.pages_at_start == 0) {
    // The commit gives page 1 the counter 1; before that, the file has no page 1.
    if (has(kChangeCounterAt + 4) && big_endian(header.data() + kChangeCounterAt) > 1) return Belonging::Foreign;
    return Belonging::CannotTell;
  }
  // Page 1 is as the transaction found it, and the file no shorter.
  const std::uint64_t pages = (file_size + facts.page_size - 1) / facts.page_size;
  if (pages < facts.pages_at_start) return Belonging::Foreign;
  if (has(kPageSizeAt + 2)) {
    // Stored as SQLite reads it: the value 1 is 65536.
    const std::uint32_t page_size =
        (std::uint32_t{header[kPageSizeAt]} << 8) | (std::uint32_t{header[kPageSizeAt + 1]} << 16);
    if (page_size != facts.page_size) return Belonging::Foreign;
  }
  if (has(kValidForAt + 4)) {
    // The header's page count is valid when the counter it was written with is the
    // file's counter.
    const std::uint32_t count = big_endian(header.data() + kPageCountAt);
    const bool valid = count != 0 && big_endian(header.data() + kValidForAt) ==
                                         big_endian(header.data() + kChangeCounterAt);
    if (valid && count > facts.pages_at_start) return Belonging::Foreign;
  }
  return Belonging::CannotTell;
}

}  // namespace tarvend::store::guard::journal_format
