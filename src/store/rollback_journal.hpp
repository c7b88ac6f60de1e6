#pragma once
// What a hot rollback journal tells of the database file it was written for.
//
// A journal carries nothing that names its file, but it carries the pages its
// transaction changed as that transaction found them, and what SQLite does with a
// database file while a transaction runs is narrow:
// - a page reaches the file only once its original is in the journal and synced;
// - page 1 is written once, at commit, and every write of it sets the file change
//   counter (offset 24) to the counter the transaction started from plus one;
// - until then page 1 of the file is exactly as the transaction found it.
// So when the journal holds page 1, the file it was written for has the counter saved
// there (and that very header) or that counter plus one; any other file is not its
// file. When it does not, the file's page 1 is still as the transaction found it: its
// page size and its page count (when the header's count is valid) are those the
// journal recorded at the start. A file that fails that is not its file either; one
// that passes may be.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarvend::store::rollback_journal {

// The size of a database header: the first bytes of page 1.
inline constexpr std::size_t kHeaderSize = 100;

struct Facts {
  std::uint32_t page_size = 0;
  // The database's size in pages when the transaction began; a rollback cuts the file
  // back to it.
  std::uint32_t pages_at_start = 0;
  // The header of page 1 as the transaction found it, when the journal holds page 1
  // in a record that SQLite would play.
  std::optional<std::string> page_one_header;
};

// Reads the journal the way SQLite's rollback reads it: its first header, then each
// segment's records up to its count, stopping where SQLite stops (a record whose page
// number is 0 or whose checksum fails, or the end of the file). No facts when SQLite
// would play nothing (no valid first header); an error number when it cannot be read.
struct ReadResult {
  std::optional<Facts> facts;
  int error = 0;
};
ReadResult read(int fd);

enum class Belonging {
  Own,      // the journal holds page 1 and the file is the one it was written for
  Foreign,  // the file cannot be the one the journal was written for
  Possible  // nothing in the file says otherwise
};

// Whether the journal described by `facts` can belong to a database file that now
// begins with `header` (its first kHeaderSize bytes, fewer when the file is shorter).
Belonging judge(const Facts& facts, std::span<const unsigned char> header);

}  // namespace tarvend::store::rollback_journal
