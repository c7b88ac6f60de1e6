#include "store/rollback_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tarvend::store::rollback_journal {
namespace {

// The rollback journal's layout, as SQLite writes it. A segment header:
//   0  magic (8 bytes)           8  record count        12  checksum seed
//   16 pages at the start        20 sector size         24  page size
// padded to the sector size; then records of: page number, the page, a checksum.
// The sector and page sizes are read from the first header alone.
constexpr std::array<unsigned char, 8> kMagic = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr std::size_t kSegmentHeaderBytes = 28;
constexpr std::uint32_t kCountFromSize = 0xffffffff;  // written by a writer that never syncs
constexpr std::uint32_t kMaxPageSize = 65536;
constexpr std::uint32_t kMaxSectorSize = 65536;
// The page that holds the byte SQLite locks on is never in a journal; a record naming
// it ends the rollback.
constexpr std::uint32_t kLockBytePosition = 0x40000000;

// The database header's fields.
constexpr std::size_t kPageSizeAt = 16;
constexpr std::size_t kChangeCounterAt = 24;
constexpr std::size_t kPageCountAt = 28;
constexpr std::size_t kValidForAt = 92;
constexpr char kDatabaseMagic[] = "SQLite format 3";  // with its NUL, 16 bytes

std::uint32_t big_endian(const unsigned char* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         std::uint32_t{at[3]};
}

bool power_of_two(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Reads exactly `size` bytes at `offset`: false at the end of the file, or with
// `error` set on an error.
bool read_at(int fd, unsigned char* out, std::size_t size, std::uint64_t offset, int& error) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The checksum SQLite gives a journal record: the segment's seed plus every 200th byte
// of the page, counted back from its end.
std::uint32_t record_checksum(std::uint32_t seed, const unsigned char* page, std::uint32_t page_size) {
  std::uint32_t sum = seed;
  for (std::int64_t i = static_cast<std::int64_t>(page_size) - 200; i > 0; i -= 200) sum += page[i];
  return sum;
}

}  // namespace

ReadResult read(int fd) {
  ReadResult result;
  struct stat st;
  if (::fstat(fd, &st) != 0) return {std::nullopt, errno};
  const auto size = static_cast<std::uint64_t>(st.st_size);

  std::array<unsigned char, kSegmentHeaderBytes> header{};
  if (!read_at(fd, header.data(), header.size(), 0, result.error)) return result;
  if (!std::equal(kMagic.begin(), kMagic.end(), header.begin())) return result;
  Facts facts;
  facts.pages_at_start = big_endian(&header[16]);
  const std::uint32_t sector_size = big_endian(&header[20]);
  facts.page_size = big_endian(&header[24]);
  if (facts.page_size < 512 || facts.page_size > kMaxPageSize || !power_of_two(facts.page_size) ||
      sector_size < 32 || sector_size > kMaxSectorSize || !power_of_two(sector_size)) {
    return result;
  }

  std::vector<unsigned char> record(std::size_t{facts.page_size} + 8);
  std::uint64_t at = 0;
  bool playing = true;
  while (playing && !facts.page_one_header) {
    // Each segment begins on a sector boundary after the one before.
    if (at != 0) {
      at = ((at - 1) / sector_size + 1) * sector_size;
      if (at + sector_size > size) break;
      if (!read_at(fd, header.data(), header.size(), at, result.error)) break;
      if (!std::equal(kMagic.begin(), kMagic.end(), header.begin())) break;
    }
    std::uint32_t count = big_endian(&header[8]);
    const std::uint32_t seed = big_endian(&header[12]);
    at += sector_size;
    if (count == kCountFromSize) count = static_cast<std::uint32_t>((size - std::min(size, at)) / record.size());
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!read_at(fd, record.data(), record.size(), at, result.error)) {
        playing = false;
        break;
      }
      at += record.size();
      const std::uint32_t page = big_endian(record.data());
      const unsigned char* data = record.data() + 4;
      if (page == 0 || page == kLockBytePosition / facts.page_size + 1 ||
          record_checksum(seed, data, facts.page_size) != big_endian(data + facts.page_size)) {
        playing = false;
        break;
      }
      if (page == 1 && facts.pages_at_start >= 1) {
        facts.page_one_header = std::string(reinterpret_cast<const char*>(data), kHeaderSize);
        break;
      }
    }
  }
  if (result.error != 0) return result;
  result.facts = std::move(facts);
  return result;
}

Belonging judge(const Facts& facts, std::span<const unsigned char> header) {
  const bool whole = header.size() >= kHeaderSize;
  if (facts.page_one_header) {
    if (!whole) return Belonging::Foreign;
    const auto* found = reinterpret_cast<const unsigned char*>(facts.page_one_header->data());
    const std::uint32_t started = big_endian(found + kChangeCounterAt);
    const std::uint32_t now = big_endian(header.data() + kChangeCounterAt);
    // Written at commit: the counter moved on by one.
    if (now == started + 1) return Belonging::Own;
    // Not written yet: the header as the transaction found it.
    if (now == started && std::memcmp(found, header.data(), kHeaderSize) == 0) return Belonging::Own;
    return Belonging::Foreign;
  }
  if (facts.pages_at_start == 0) {
    // The database was empty when the transaction began, so page 1 is not in the
    // journal; the transaction's commit gives it the counter 1, and before that it is
    // not there at all (zeros, or a file too short to hold it).
    if (whole && big_endian(header.data() + kChangeCounterAt) > 1) return Belonging::Foreign;
    return Belonging::Possible;
  }
  // Page 1 is as the transaction found it.
  if (!whole || std::memcmp(header.data(), kDatabaseMagic, sizeof kDatabaseMagic) != 0) return Belonging::Foreign;
  const std::uint32_t stored_page_size =
      (std::uint32_t{header[kPageSizeAt]} << 8) | std::uint32_t{header[kPageSizeAt + 1]};
  const std::uint32_t page_size = stored_page_size == 1 ? kMaxPageSize : stored_page_size;
  if (page_size != facts.page_size) return Belonging::Foreign;
  // The header's page count is valid when the counter it was written with is the
  // file's counter.
  const std::uint32_t pages = big_endian(header.data() + kPageCountAt);
  const bool count_valid =
      pages != 0 && big_endian(header.data() + kValidForAt) == big_endian(header.data() + kChangeCounterAt);
  if (count_valid && pages != facts.pages_at_start) return Belonging::Foreign;
  return Belonging::Possible;
}

}  // namespace tarvend::store::rollback_journal
