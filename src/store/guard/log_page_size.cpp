// A log with commits beside a database file that SQLite finds damaged, though what it
// reads of the pair may be whole.
//
// SQLite compares a log's page size with the pages it reads only as it folds the log,
// never as it reads it. Another program's connection, told to keep its log when it
// leaves write-ahead logging (the program's own never are), writes the switch back into
// that log, opened again because it is there, and goes on in it while its journal mode
// says the rollback journal; a VACUUM with a new page size then passes its check
// against write-ahead logging and writes the new database into the log: its bytes in
// order, cut into frames of the old page size, with a page 1 that gives the new one.
// Every reader then takes page 1's page size and reads the log's frames as pages of
// that size, and finds the database damaged ("database disk image is malformed"); no
// fold ever takes the log, each refusing a log of another page size than the pages it
// reads. Plain SQLite serves nothing of the pair, the program its saves answered into
// the log neither. The log still holds every commit: folded at its own page size, as a
// checkpoint folds a log, its frames are the new database, whole.
//
// A log of the page size the pair's page 1 gives may be refused too, though SQLite reads
// the pair whole: a connection that read the file before another connection changed its
// page size (PRAGMA page_size; VACUUM) counts the file's pages in the old page size as
// it next commits into its log, which a checkpoint of its own had emptied. Its readers
// take the file's header's count and read every row; its checkpoint, asked to make the
// file as large as that count of pages of the new size, more than the file and the log
// together hold, calls the database damaged, and so does the program's start, which
// folds the log as it takes the file back to the rollback journal.
//
// Where SQLite finds the file damaged and a log with commits lies beside it, the
// failure names the log, and the log's commits are folded as SQLite reads the pair (at
// the log's own page size, over the file, to the size the last commit gives) into a
// file of their own beside the database (never into the database file, and the log is
// left as it is). That file is kept where SQLite reads it whole, every commit in it, and
// the user takes the rows from there; where it is not, nothing of the pair reads whole,
// and the failure says that plainly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <sqlite3.h>

#include "common/digest.hpp"
#include "common/fault_point.hpp"
#include "store/guard/file_bytes.hpp"
#include "store/guard/guard.hpp"
#include "store/guard/parts.hpp"
#include "store/guard/write_ahead_log.hpp"

namespace tarvend::store::guard {
namespace {

// The page size a database's page 1 gives (its bytes 16 and 17, 1 for 65536); 0 where
// it is none SQLite writes.
std::uint32_t page_size_given(const unsigned char* field) {
  const std::uint32_t size = (std::uint32_t{field[0]} << 8) | field[1];
  const std::uint32_t page_size = size == 1 ? 65536 : size;
  return page_size >= 512 && page_size <= 65536 && (page_size & (page_size - 1)) == 0 ? page_size : 0;
}

// The log at `wal`, read once, what its commits leave of the database, and the page
// size of the page 1 the pair gives (the log's last committed one, else the file's).
struct Unfolded {
  write_ahead_log::CommittedState committed;
  std::uint32_t database_page_size = 0;
  // Whether that page 1 is the log's: a page size other than the frames' is then the
  // database's own, written into the log.
  bool page_one_in_log = false;
  unsigned char salts[8] = {};
};

// Reads pages of `size` bytes through `file`'s own descriptor: 0, or the error number.
int read_database(const GuardedFile& file, unsigned char* out, std::size_t size, std::uint64_t offset) {
  const int rc = file.real->pMethods->xRead(file.real, out, static_cast<int>(size), static_cast<sqlite3_int64>(offset));
  if (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ) return 0;
  int error = 0;
  (void)file.real->pMethods->xFileControl(file.real, SQLITE_FCNTL_LAST_ERRNO, &error);
  return error != 0 ? error : EIO;
}

bool write_at(int fd, const unsigned char* data, std::size_t size, std::uint64_t offset, int& error) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Whether a lack of memory is armed at `where` ("read", "copy") for a test.
bool no_memory_armed(std::string_view where) {
  const auto armed = fault::hit(kFaultFoldNoMemory);
  return armed && *armed == where;
}

// Writes into the unnamed file `out` the database file as it stands with the log's
// commits folded into it at the log's page size, and flushes it: 0, or the error
// number of the step that failed. Its buffer is asked of the C library, a large one
// else one page: a try that may fail must not spend the start's memory reserve
// (platform/heap_policy.hpp), which operator new's failure lets go.
int write_folded(const GuardedFile& file, int log, const Unfolded& found, int out) {
  const std::uint32_t page_size = found.committed.page_size;
  std::size_t block_size = 0;
  const std::unique_ptr<unsigned char, decltype(&std::free)> block(
      [&]() -> unsigned char* {
        if (no_memory_armed("copy")) return nullptr;
        for (const std::size_t tried : {std::size_t{4} << 20, std::size_t{page_size}}) {
          if (auto* data = static_cast<unsigned char*>(std::malloc(tried))) {
            block_size = tried;
            return data;
          }
        }
        return nullptr;
      }(),
      &std::free);
  if (!block) return ENOMEM;
  sqlite3_int64 database_size = 0;
  if (file.real->pMethods->xFileSize(file.real, &database_size) != SQLITE_OK || database_size < 0) return EIO;
  int error = 0;
  for (std::uint64_t at = 0; at < static_cast<std::uint64_t>(database_size); at += block_size) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, database_size - at));
    if ((error = read_database(file, block.get(), size, at)) != 0) return error;
    if (!write_at(out, block.get(), size, at, error)) return error;
  }
  for (const auto& [page, offset] : found.committed.frames) {
    if (!file_bytes::read_at(log, block.get(), page_size, offset, error)) return error != 0 ? error : EIO;
    if (!write_at(out, block.get(), page_size, std::uint64_t{page - 1} * page_size, error)) return error;
  }
  const std::uint64_t pages = fault::hit(kFaultFoldedCopyCut) ? 1 : found.committed.pages;
  if (::ftruncate(out, static_cast<off_t>(pages * page_size)) != 0 || ::fsync(out) != 0) return errno;
  return 0;
}

// The URI that opens the database at `path` as it stands, for reading, with nothing made
// beside it. A path's "?", "#" and "%" would end or escape it.
std::string immutable_uri(const std::string& path) {
  std::string uri = "file:";
  for (const char c : path) {
    if (c == '?' || c == '#' || c == '%') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      uri += escaped;
    } else {
      uri += c;
    }
  }
  return uri + "?immutable=1";
}

// What an answer of the integrity check (`row`, its messages a line each) says of a page
// it could not read: SQLITE_NOMEM where one was for want of memory, SQLITE_IOERR for any
// other cause, SQLITE_OK where it names none.
int code_of_an_unread_page(std::string_view row) {
  constexpr std::string_view kUnread = "unable to get the page. error code=";
  int code = SQLITE_OK;
  for (auto at = row.find(kUnread); at != row.npos; at = row.find(kUnread, at + kUnread.size())) {
    int found = 0;
    const char* digits = row.data() + at + kUnread.size();
    (void)std::from_chars(digits, row.data() + row.size(), found);
    if ((found & 0xff) == SQLITE_NOMEM) return SQLITE_NOMEM;
    code = SQLITE_IOERR;
  }
  return code;
}

// Whether SQLite reads the database at `uri` whole (its integrity check answers "ok"
// alone): 0 and `whole` set, or the error number where SQLite could not tell (ENOMEM
// where it found no memory, EIO for any other failure than a damaged file). The check
// names a page it could not read ("unable to get the page. error code=7" where the page
// cache found no memory) in its answer, and an answer it could not give as text is none
// either: neither says the database is damaged.
int sqlite_reads_whole(const std::string& uri, bool& whole) {
  whole = false;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  int rows = 0;
  bool ok_alone = true;
  for (; rc == SQLITE_ROW; rc = sqlite3_step(stmt)) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    if (text == nullptr) {
      rc = sqlite3_errcode(db) == SQLITE_NOMEM ? SQLITE_NOMEM : SQLITE_IOERR;
      break;
    }
    if (const int unread = code_of_an_unread_page(text); unread != SQLITE_OK) {
      rc = unread;
      break;
    }
    ok_alone = ok_alone && rows++ == 0 && std::string_view(text) == "ok";
  }
  // Another answer than "ok" alone: a damage named.
  if (rc == SQLITE_DONE) whole = ok_alone && rows == 1;
  if (rc == SQLITE_DONE && !whole) rc = SQLITE_CORRUPT;
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  if (whole) return 0;
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return 0;
    case SQLITE_NOMEM:
      return ENOMEM;
    default:
      return EIO;
  }
}

// What became of the copy: made (and read whole, `path`), not read whole (and removed),
// or not made (`error`, else a file SQLite does not read whole stands at `path`).
struct Fold {
  enum class Outcome { Made, NotWhole, NotMade } outcome = Outcome::NotMade;
  std::string path;
  int error = 0;
};

// The file the log's commits are folded into, beside the database: named by the log's
// salts, which SQLite draws anew for every log, so that each such log is folded once,
// whichever failure meets it first. Made unnamed and given its name only once it is
// written and flushed, by a link that never replaces what stands there; removed again
// where SQLite does not read it whole, or cannot tell.
Fold fold_beside(const GuardedFile& file, int log, const Unfolded& found) {
  const std::string name = std::filesystem::path(file.path).filename().string() + std::string(kFoldedMarker) +
                           digest::to_hex_lower(std::string_view(reinterpret_cast<const char*>(found.salts), 8));
  const std::string path = folder_of(file.path) + "/" + name;
  const std::string uri = immutable_uri(path);
  bool whole = false;
  const auto taken = [&]() -> Fold {
    if (const int error = sqlite_reads_whole(uri, whole); error != 0) return {Fold::Outcome::NotMade, {}, error};
    return {whole ? Fold::Outcome::Made : Fold::Outcome::NotMade, path, 0};
  };
  const auto not_made = [](int error) { return Fold{Fold::Outcome::NotMade, {}, error}; };
  if (exists(path)) return taken();
  const int folder = ::open(folder_of(file.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return not_made(errno);
  const ClosedAtEnd folder_closed(folder);
  struct statx database;
  if (!status_of(file.path, database)) return not_made(errno);
  const int out = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, database.stx_mode & 0777);
  if (out < 0) return not_made(errno);
  const ClosedAtEnd out_closed(out);
  // Run as root, it is the database file's owner's, as the file it stands for.
  if (::geteuid() == 0) (void)::fchown(out, database.stx_uid, database.stx_gid);
  int error = 0;
  if (const auto armed = fault::hit(kFaultFoldedCopyWrite)) {
    error = armed_error(*armed, ENOSPC);
  } else {
    error = write_folded(file, log, found, out);
  }
  if (error != 0) return not_made(error);
  const std::string unnamed = "/proc/self/fd/" + std::to_string(out);
  if (::linkat(AT_FDCWD, unnamed.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    // Another process folded the same log first.
    if (errno == EEXIST) return taken();
    return not_made(errno);
  }
  // The folder is flushed through the descriptor held: nothing from the link on asks
  // for memory, so a copy not read whole never stays for want of it.
  (void)::fsync(folder);
  error = sqlite_reads_whole(uri, whole);
  if (error == 0 && whole) return {Fold::Outcome::Made, path, 0};
  struct statx made;
  struct statx named;
  if (status_of(out, made) && entry_status(path, named) && same_entry(made, named) &&
      ::unlinkat(folder, name.c_str(), 0) == 0) {
    (void)::fsync(folder);
  }
  return error != 0 ? not_made(error) : Fold{Fold::Outcome::NotWhole, {}, 0};
}

// What the refusal says of the log's commits and the copy, after the cause: where the
// copy was made, where it is; where it was not, why.
std::string said_of_copy(const Fold& folded, bool other_page_size, const GuardedFile& file) {
  switch (folded.outcome) {
    case Fold::Outcome::Made:
      return std::string(other_page_size ? kOtherPageSizeFoldedInto : kLogReadWholeFoldedInto) + folded.path +
             std::string(kFoldedCopyTakeRows) + file.path;
    case Fold::Outcome::NotWhole:
      if (!other_page_size) return std::string(kLogFoldNotWhole);
      return std::string(kFoldedCopyNotMade) + std::string(kFoldedCopyNotWhole);
    case Fold::Outcome::NotMade:
      break;
  }
  if (folded.error == 0) return std::string(kFoldedCopyNotMade) + folded.path + std::string(kFoldedCopyStandsThere);
  return std::string(kFoldedCopyNotMade) + std::strerror(folded.error);
}

// What a refusal whose cause is the error number `error` begins with: SQLite's words for
// a lack of memory, where the system found none.
std::string said_first(int error) { return error == ENOMEM ? std::string(kOutOfMemoryFirst) : std::string(); }

// What was said of each such log, by the log's identity, size and modification time: a
// failure met again is not folded again.
using LogKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t, std::uint32_t>;
std::mutex g_said_mutex;
std::map<LogKey, std::string>& said() {
  static auto* texts = new std::map<LogKey, std::string>();
  return *texts;
}

// The log's read, and where the pair's page 1 lies: 0, or the error number.
int read_unfolded(const GuardedFile& file, int log, std::uint64_t size, Unfolded& found) {
  if (no_memory_armed("read")) return ENOMEM;
  found.committed = write_ahead_log::committed_state(log, size);
  if (found.committed.error != 0 || found.committed.page_size == 0) return found.committed.error;
  const auto& frames = found.committed.frames;
  const auto page_one = std::lower_bound(frames.begin(), frames.end(), std::pair<std::uint32_t, std::uint64_t>{1, 0});
  found.page_one_in_log = page_one != frames.end() && page_one->first == 1;
  unsigned char field[2];
  int error = 0;
  if (found.page_one_in_log) {
    if (!file_bytes::read_at(log, field, sizeof field, page_one->second + 16, error)) return error != 0 ? error : EIO;
  } else if ((error = read_database(file, field, sizeof field, 16)) != 0) {
    return error;
  }
  if (!file_bytes::read_at(log, found.salts, sizeof found.salts, 16, error)) return error != 0 ? error : EIO;
  found.database_page_size = page_size_given(field);
  return 0;
}

}  // namespace

std::string unfolded_log_refusal(const GuardedFile& file) {
  const std::string wal = wal_path(file.path);
  struct statx st;
  const int log = open_regular(wal, st);
  if (log < 0) return {};
  const ClosedAtEnd closed(log);
  const FileIdentity identity = identity_of(st);
  const LogKey key{identity.device, identity.inode, st.stx_size, st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec};
  const std::lock_guard lock(g_said_mutex);
  if (const auto found = said().find(key); found != said().end()) return found->second;
  Unfolded found;
  if (const int error = read_unfolded(file, log, st.stx_size, found); error != 0) {
    // Said, and read again at the next failure.
    return said_first(error) + named_refusal(kWalRefusalPrefix, wal, kJournalCannotBeRead, error);
  }
  // A log without commits, one of another page size than the file's, or beside a page 1
  // of no page size SQLite writes, tells nothing of the failure: not read again for the
  // next one.
  const std::uint32_t page_size = found.committed.page_size;
  const bool other_page_size = found.page_one_in_log && found.database_page_size != page_size;
  if (page_size == 0 || found.database_page_size == 0 || (!other_page_size && found.database_page_size != page_size)) {
    said().emplace(key, std::string());
    return {};
  }
  const Fold folded = fold_beside(file, log, found);
  std::string text = said_first(folded.error) + std::string(kWalRefusalPrefix) + wal;
  if (other_page_size) {
    text += std::string(kOtherPageSizeFrames) + std::to_string(page_size) + std::string(kOtherPageSizeDatabase) +
            std::to_string(found.database_page_size) + std::string(kOtherPageSizeCause);
  } else {
    text += folded.outcome == Fold::Outcome::Made ? kLogReadWholeCause : kLogFoundDamaged;
  }
  text += said_of_copy(folded, other_page_size, file);
  // A copy that could not be made is tried again at the next failure; a fold that SQLite
  // does not read whole is the pair's own, and not made again for this log.
  if (folded.outcome != Fold::Outcome::NotMade) said().emplace(key, text);
  return text;
}

}  // namespace tarvend::store::guard
