#pragma once
// What a hot rollback journal tells of the database file it was written for.
//
// A journal carries nothing that names its file. What it does carry, and what SQLite's
// pager does to a database file while a journal of it is hot, allow a few conclusions
// that hold for every state a crash of SQLite leaves (whatever the program, its settings
// or the moment it stopped), and only these:
// - Page 1 reaches the file only once its original is in the journal, and only at
//   commit, with the file change counter (offset 24) the transaction started from plus
//   one, or when a statement or a savepoint is undone (or the journal played back), as
//   it was when that began, with the counter the transaction started from. (A
//   connection in exclusive locking mode may commit without moving the counter; it
//   then writes neither the page size nor the version fields.) So when the journal
//   holds page 1, its file has the counter saved there or that counter plus one. With
//   the saved counter, no commit that writes the page size or the version fields (bytes
//   92-99) has reached the file: those are the saved ones. Nothing else of that header
//   is fixed: an undone statement writes back the page count, free list and schema
//   cookie that the statements before it left.
// - When the journal does not hold page 1, page 1 of its file is as the transaction
//   found it: its page size is the journal's, and a valid page count in it is no greater
//   than the pages at the start (SQLite refuses to write a file whose header counts more
//   pages than the file holds, unless writable_schema is on). The file is never cut
//   shorter than it was before page 1 is written, so it still holds the pages at the
//   start. The count may well be smaller: the pages at the start are the file's size
//   rounded up, and a file may run past its count (a chunk size, bytes appended).
// - A database that was empty at the start is given page 1 at commit with the counter 1.
// A file that fails one of these is not the journal's file. Any other file may be: the
// journal holding page 1 with a header that fits is as far as the content can tell.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarvend::store::guard::journal_format {

// Each read of a journal; a failure armed here is the read's I/O error.
inline constexpr const char* kFaultJournalRead = "store.journal.read";

// The size of a database header: the first bytes of page 1.
inline constexpr std::size_t kHeaderSize = 100;
// The size of a journal's header as SQLite reads it: its magic, record count, nonce,
// pages at the start, sector size and page size.
inline constexpr std::size_t kJournalHeaderSize = 28;

struct Facts {
  // The page size the journal's records were written with; 0 where the journal's
  // header leaves it to the connection that plays it (as SQLite before 3.5.8 wrote
  // it). Its records are then not read.
  std::uint32_t page_size = 0;
  // The database's size in pages when the transaction began (its file's size rounded
  // up); a rollback cuts or extends the file to it.
  std::uint32_t pages_at_start = 0;
  // The header of page 1 as the transaction found it, when the journal holds page 1
  // in a record that SQLite would play.
  std::optional<std::string> page_one_header;
  // The super-journal the journal names (a transaction over several database files);
  // empty when it names none. SQLite plays nothing of a journal whose super-journal
  // is gone.
  std::string super_journal;
};

// The largest sector size SQLite takes, from a journal or from a file layer.
inline constexpr std::uint32_t kMaxSectorSize = 65536;

// What SQLite's rollback takes from the connection that plays the journal.
struct Player {
  // The connection's sector size: a journal shorter than this is not played at all.
  std::uint32_t sector_size = 512;
  // One more than the longest super-journal name the file layer takes.
  std::uint32_t name_limit = 513;
};

// Reads the journal the way SQLite's rollback reads it: its super-journal name, its
// first header (no shorter than the player's sector), then each segment's records up to
// its count, skipping a record of a page past the pages at the start and stopping where
// SQLite stops (a record of page 0 or of the lock-byte page, a checksum that fails, the
// end of the file). No facts when SQLite would play nothing (no valid first header); an
// error number when it cannot be read.
struct ReadResult {
  std::optional<Facts> facts;
  int error = 0;
};
ReadResult read(int fd, const Player& player);

enum class Belonging {
  Own,        // the journal holds page 1 and the file's header fits it
  Foreign,    // the file cannot be the one the journal was written for
  CannotTell  // nothing in the file says it is not
};

// Whether the journal described by `facts` can belong to a database file of
// `file_size` bytes that begins with `header` (its first kHeaderSize bytes, fewer when
// the file is shorter).
Belonging judge(const Facts& facts, std::span<const unsigned char> header, std::uint64_t file_size);

}  // namespace tarvend::store::guard::journal_format
