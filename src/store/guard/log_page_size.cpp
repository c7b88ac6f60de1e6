// A log with commits beside a database file that SQLite reads whole but will not fold,
// and what the start makes of it.
//
// SQLite compares a log's page size with the pages it reads only as it folds the log,
// never as it reads it, and three states of its own use leave a pair it will not fold:
//
// - A connection that read the file before another connection changed its page size
//   (PRAGMA page_size; VACUUM) counts the file's pages in the old page size as it next
//   commits into its log, which a checkpoint of its own had emptied. Its readers take
//   the file's header's count and read every row; its checkpoint, asked to make the
//   file as large as that count of pages of the new size, more than the file and the
//   log together hold, calls the database damaged, and so does the program's start,
//   which folds the log as it takes the file back to the rollback journal.
// - A VACUUM to another page size under a log kept past the switch back to the rollback
//   journal writes the whole database into the log, at the page size it changed to: the
//   log is then of another page size than the file's header gives, and its last commit
//   holds every page. SQLite reads the two whole, whatever the file alone holds.
// - Another program's connection, told to keep its log when it leaves write-ahead
//   logging (the program's own never are), writes the switch back into that log,
//   opened again because it is there, and goes on in it while its journal mode says the
//   rollback journal; a VACUUM with a new page size then passes its check against
//   write-ahead logging and writes the new database into the log: its bytes in order,
//   cut into frames of the old page size, with a page 1 that gives the new one. Every
//   reader takes page 1's page size and reads the frames as pages of that size, and
//   finds the database damaged: SQLite reads neither the log nor the file. Folded at
//   the log's own page size, as a checkpoint folds a log, its frames are the new
//   database, whole.
//
// Each holds commits the file alone lacks: the program's saves answered into that log,
// and every other program's. A copy of them left for the user to put in place would go
// stale (the running program and other programs go on committing into a log SQLite
// never folds), and the user who puts it in place loses what was answered since. So the
// start makes what SQLite reads of the two the database file itself, at a moment no
// other process uses them, and sets the two aside whole:
//
// 1. A connection of plain SQLite in exclusive locking mode holds the file: in
//    write-ahead logging it takes the file's exclusive lock as it opens the log, keeps
//    the log's index in its own memory and never touches the shared-memory file, and no
//    other connection, of any process, reads or writes the two until it closes. It is
//    told never to fold the log as it closes. It reads the two as every connection
//    reads them: its integrity check, its rows.
// 2. What it reads (or, where SQLite reads neither, the log's commits folded at the
//    log's page size, checked whole) is written by SQLite into a new file (VACUUM INTO)
//    at the page size the file's header gives, and that file into a new log of one
//    commit that holds each of its pages, its page 1 counting the file's change counter
//    on by one: a log SQLite could have written on the file as it stands, which SQLite
//    folds, and the guard's judge with it.
// 3. The new log is read back by SQLite beside a file that holds only its first bytes:
//    the two must pass the integrity check and hold the very rows the first connection
//    reads (every table, the schema, the user version and the application id).
// 4. The set-aside's work takes the log's shared-memory file, copies the file and the
//    shared-memory file into the folder beside the new log, names the folder, and in
//    one rename exchanges the new log with the log beside the file: the folder then
//    holds the file, the log and its shared-memory file as they stood, byte for byte.
//    Where the file system's rename takes no flag (bindfs and other FUSE file systems,
//    a kernel or a sandbox without the call), the log is copied into the folder too,
//    byte for byte, the folder named as any set-aside's on such a file system, and the
//    new log renamed over the log: the path names the one or the other at every moment.
// 5. The start goes on, and its connection folds the new log into the file, as SQLite
//    folds any log: the file keeps its inode, and a command of a running program that
//    opened it meanwhile, waiting for its lock, reads and writes the new state.
//
// A kill at any point leaves the old pair in place (a folder named before the exchange
// then holds copies of the file and of the shared-memory file, and the new log, which
// SQLite reads with the copy as what it read of the two; or, without the flag, copies
// of the pair), or the new log beside the file with the pair whole in its folder, which
// SQLite folds as any log; a fold killed midway is SQLite's own to finish. Nothing is copied while another process uses the
// two: the start waits for it, and is refused by name once its busy time runs out.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "common/fault_point.hpp"
#include "platform/heap_policy.hpp"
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

// Whether a lack of memory is armed at `where` ("read", "copy", "log") for a test.
bool no_memory_armed(std::string_view where) {
  const auto armed = fault::hit(kFaultPairNoMemory);
  return armed && *armed == where;
}

// Reads `size` bytes at `offset` of the database file through SQLite's own file `file`:
// 0, or the error number. A read short of the file's end gives zeros, as SQLite reads it.
int read_database(sqlite3_file* file, unsigned char* out, std::size_t size, std::uint64_t offset) {
  const int rc = file->pMethods->xRead(file, out, static_cast<int>(size), static_cast<sqlite3_int64>(offset));
  if (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ) return 0;
  int error = 0;
  (void)file->pMethods->xFileControl(file, SQLITE_FCNTL_LAST_ERRNO, &error);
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

// A buffer asked of the C library, a large one else `least` bytes: a try that may fail
// must not spend the start's memory reserve (platform/heap_policy.hpp), which operator
// new's failure lets go.
struct Block {
  std::unique_ptr<unsigned char, decltype(&std::free)> data{nullptr, &std::free};
  std::size_t size = 0;
  Block(std::size_t wanted, std::size_t least) {
    for (const std::size_t tried : {wanted, least}) {
      if (tried == 0) continue;
      if (auto* got = static_cast<unsigned char*>(std::malloc(tried))) {
        data.reset(got);
        size = tried;
        return;
      }
    }
  }
};
constexpr std::size_t kBlockSize = std::size_t{4} << 20;

// --- Plain SQLite, in this process.

// A connection of SQLite's own file layer (never the guard's: what it reads is what any
// other program's SQLite reads), told never to fold a log as it closes; closed as its
// scope ends. Closed, SQLite keeps a descriptor of a file this process holds locked
// open until those locks go, so a plain connection never drops the guard's locks.
class Plain {
 public:
  Plain() = default;
  ~Plain() { close(); }
  Plain(const Plain&) = delete;
  Plain& operator=(const Plain&) = delete;

  // SQLite's code.
  int open(const std::string& uri, int flags) {
    int rc = sqlite3_open_v2(uri.c_str(), &db_, flags | SQLITE_OPEN_URI, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (db_ == nullptr && rc == SQLITE_OK) rc = SQLITE_NOMEM;
    return rc;
  }
  int exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  sqlite3* get() const { return db_; }
  void close() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The error number of SQLite's code `rc` on `db`: ENOMEM for a lack of memory, ENOSPC
// for a full disk, EBUSY where another holds the file, else the system's where it kept
// one, else EIO.
int error_of(sqlite3* db, int rc) {
  switch (rc & 0xff) {
    case SQLITE_NOMEM:
      return ENOMEM;
    case SQLITE_FULL:
      return ENOSPC;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return EBUSY;
    default:
      break;
  }
  const int system = db != nullptr ? sqlite3_system_errno(db) : 0;
  return system != 0 ? system : EIO;
}

// The URI that opens the database at `path` with SQLite's `parameters` ("immutable=1":
// as it stands, for reading, with nothing made or read beside it). A path's "?", "#" and
// "%" would end or escape it.
std::string uri_of(const std::string& path, std::string_view parameters = {}) {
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
  if (!parameters.empty()) uri += "?" + std::string(parameters);
  return uri;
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

// Whether SQLite reads the database open at `db` whole (its integrity check answers "ok"
// alone): 0 and `whole` set, or the error number where SQLite could not tell (ENOMEM
// where it found no memory, EBUSY where another holds the file, EIO for any other
// failure than a damaged file). The check names a page it could not read ("unable to
// get the page. error code=7" where the page cache found no memory) in its answer, and
// an answer it could not give as text is none either: neither says the database is
// damaged.
int reads_whole(sqlite3* db, bool& whole) {
  whole = false;
  sqlite3_stmt* stmt = nullptr;
  int rc = no_memory_armed("read") ? SQLITE_NOMEM
                                   : sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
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
  if (whole) return 0;
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return 0;
    default:
      return error_of(rc == SQLITE_IOERR ? nullptr : db, rc);
  }
}

// Whether SQLite reads the database at `uri` whole, opened for reading: as reads_whole.
int uri_reads_whole(const std::string& uri, bool& whole) {
  whole = false;
  Plain db;
  if (const int rc = db.open(uri, SQLITE_OPEN_READONLY); rc != SQLITE_OK) {
    if ((rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB) return 0;
    return error_of(db.get(), rc);
  }
  return reads_whole(db.get(), whole);
}

// Whether `a` and `b` answer `sql` alike, row for row and value for value (each value's
// type and bytes): 0 and `same` set, or the error number where either could not answer.
int answer_alike(sqlite3* a, sqlite3* b, const std::string& sql, bool& same) {
  same = true;
  sqlite3_stmt* first = nullptr;
  sqlite3_stmt* second = nullptr;
  int rc = sqlite3_prepare_v2(a, sql.c_str(), -1, &first, nullptr);
  sqlite3* failed = a;
  if (rc == SQLITE_OK) {
    rc = sqlite3_prepare_v2(b, sql.c_str(), -1, &second, nullptr);
    failed = b;
  }
  while (rc == SQLITE_OK) {
    const int one = sqlite3_step(first);
    const int other = sqlite3_step(second);
    if (one != SQLITE_ROW && one != SQLITE_DONE) {
      rc = one;
      failed = a;
      break;
    }
    if (other != SQLITE_ROW && other != SQLITE_DONE) {
      rc = other;
      failed = b;
      break;
    }
    if (one != other) {
      same = false;
      break;
    }
    if (one == SQLITE_DONE) break;
    const int columns = sqlite3_column_count(first);
    if (columns != sqlite3_column_count(second)) {
      same = false;
      break;
    }
    for (int i = 0; i < columns && same; ++i) {
      const int type = sqlite3_column_type(first, i);
      if (type != sqlite3_column_type(second, i)) {
        same = false;
      } else if (type == SQLITE_INTEGER) {
        same = sqlite3_column_int64(first, i) == sqlite3_column_int64(second, i);
      } else if (type == SQLITE_FLOAT) {
        same = std::bit_cast<std::uint64_t>(sqlite3_column_double(first, i)) ==
               std::bit_cast<std::uint64_t>(sqlite3_column_double(second, i));
      } else if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
        const void* one_bytes = sqlite3_column_blob(first, i);
        const int one_size = sqlite3_column_bytes(first, i);
        const void* other_bytes = sqlite3_column_blob(second, i);
        const int other_size = sqlite3_column_bytes(second, i);
        if ((one_bytes == nullptr && one_size > 0) || (other_bytes == nullptr && other_size > 0) ||
            sqlite3_errcode(a) == SQLITE_NOMEM || sqlite3_errcode(b) == SQLITE_NOMEM) {
          rc = SQLITE_NOMEM;
          break;
        }
        same = one_size == other_size && (one_size == 0 || std::memcmp(one_bytes, other_bytes, one_size) == 0);
      }
    }
    if (!same) break;
  }
  sqlite3_finalize(first);
  sqlite3_finalize(second);
  return rc == SQLITE_OK ? 0 : error_of(failed, rc);
}

// A table's name as SQL quotes it.
std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Whether `read` holds the rows `source` holds: the same schema, user version and
// application id, and every table's rows, in the order each reads them. 0 and `same`
// set, or the error number where either could not answer.
int same_rows(sqlite3* source, sqlite3* read, bool& same) {
  if (no_memory_armed("read")) return ENOMEM;
  for (const char* sql : {"SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name",
                          "PRAGMA user_version", "PRAGMA application_id"}) {
    if (const int error = answer_alike(source, read, sql, same); error != 0 || !same) return error;
  }
  std::vector<std::string> tables;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(source,
                              "SELECT name FROM sqlite_schema WHERE type = 'table' AND coalesce(rootpage, 1) > 0 "
                              "ORDER BY name",
                              -1, &stmt, nullptr);
  while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    if (name == nullptr) {
      rc = SQLITE_NOMEM;
      break;
    }
    tables.emplace_back(name);
    rc = SQLITE_OK;
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return error_of(source, rc);
  for (const std::string& table : tables) {
    if (const int error = answer_alike(source, read, "SELECT * FROM " + sql_name(table), same); error != 0 || !same) {
      return error;
    }
  }
  return 0;
}

// --- The log, as SQLite's recovery reads it.

// The log at `wal`, read once: what its commits leave of the database, and the page size
// of the page 1 the pair gives (the log's last committed one, else the file's).
struct Unfolded {
  write_ahead_log::CommittedState committed;
  std::uint32_t database_page_size = 0;
  // Whether that page 1 is the log's: a page size other than the frames' is then the
  // database's own, written into the log.
  bool page_one_in_log = false;
  // Whether the log's last commit holds a database of another page size than its
  // frames: SQLite then reads neither the log nor the file.
  bool other_page_size() const { return page_one_in_log && database_page_size != committed.page_size; }
};

// The log's read, and where the pair's page 1 lies (the file read through SQLite's own
// `file`): 0, or the error number.
int read_unfolded(sqlite3_file* file, int log, std::uint64_t size, Unfolded& found) {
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
  found.database_page_size = page_size_given(field);
  return 0;
}

// Writes into the new file `out` the database file as it stands (read through SQLite's
// own `file`) with the log's commits folded into it at the log's page size, as a
// checkpoint folds them, and flushes it: 0, or the error number of the step that failed.
int write_folded(sqlite3_file* file, int log, const Unfolded& found, int out) {
  const std::uint32_t page_size = found.committed.page_size;
  const bool lacks = no_memory_armed("copy");
  const Block block(lacks ? 0 : kBlockSize, lacks ? 0 : page_size);
  if (!block.data) return ENOMEM;
  sqlite3_int64 database_size = 0;
  if (file->pMethods->xFileSize(file, &database_size) != SQLITE_OK || database_size < 0) return EIO;
  int error = 0;
  for (std::uint64_t at = 0; at < static_cast<std::uint64_t>(database_size); at += block.size) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(block.size, database_size - at));
    if ((error = read_database(file, block.data.get(), size, at)) != 0) return error;
    if (!write_at(out, block.data.get(), size, at, error)) return error;
  }
  for (const auto& [page, offset] : found.committed.frames) {
    if (!file_bytes::read_at(log, block.data.get(), page_size, offset, error)) return error != 0 ? error : EIO;
    if (!write_at(out, block.data.get(), page_size, std::uint64_t{page - 1} * page_size, error)) return error;
  }
  if (::ftruncate(out, static_cast<off_t>(std::uint64_t{found.committed.pages} * page_size)) != 0 ||
      ::fsync(out) != 0) {
    return errno;
  }
  return 0;
}

void put_big_endian(unsigned char* at, std::uint32_t value) {
  at[0] = static_cast<unsigned char>(value >> 24);
  at[1] = static_cast<unsigned char>(value >> 16);
  at[2] = static_cast<unsigned char>(value >> 8);
  at[3] = static_cast<unsigned char>(value);
}

// Writes into the new file `out` a log of one commit holding each of the `pages` pages
// of `page_size` bytes of the database file open at `from`, its page 1 (of `page_one`,
// which it returns) giving `counter` as its change counter and the counter it was
// written at, and flushes it: 0, or the error number. Its salts are drawn anew, as
// SQLite draws them for each log.
int write_one_commit_log(int from, std::uint32_t page_size, std::uint32_t pages, std::uint32_t counter, int out,
                         std::vector<unsigned char>& page_one) {
  using write_ahead_log::kFrameHeaderSize;
  const bool big = std::endian::native == std::endian::big;
  unsigned char header[write_ahead_log::kLogHeaderSize] = {};
  put_big_endian(header, write_ahead_log::kLogMagic | (big ? 1u : 0u));
  put_big_endian(header + 4, write_ahead_log::kLogVersion);
  put_big_endian(header + 8, page_size);
  if (::getrandom(header + 16, 8, 0) != 8) {
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    put_big_endian(header + 16, static_cast<std::uint32_t>(now) ^ static_cast<std::uint32_t>(::getpid()));
    put_big_endian(header + 20, static_cast<std::uint32_t>(now >> 32));
  }
  std::uint32_t sum[2] = {0, 0};
  write_ahead_log::add_to_checksum(big, header, 24, sum);
  put_big_endian(header + 24, sum[0]);
  put_big_endian(header + 28, sum[1]);
  int error = 0;
  if (!write_at(out, header, sizeof header, 0, error)) return error;
  const std::size_t frame_size = kFrameHeaderSize + page_size;
  const bool lacks = no_memory_armed("log");
  const Block block(lacks ? 0 : std::max(kBlockSize / frame_size, std::size_t{1}) * frame_size,
                    lacks ? 0 : frame_size);
  if (!block.data) return ENOMEM;
  const std::size_t per_block = block.size / frame_size;
  for (std::uint32_t first = 1; first <= pages;) {
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(per_block, pages - first + 1));
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t page = first + i;
      unsigned char* frame = block.data.get() + std::size_t{i} * frame_size;
      unsigned char* bytes = frame + kFrameHeaderSize;
      if (!file_bytes::read_at(from, bytes, page_size, std::uint64_t{page - 1} * page_size, error)) {
        return error != 0 ? error : EIO;
      }
      if (page == 1) {
        put_big_endian(bytes + 24, counter);
        put_big_endian(bytes + 92, counter);
        page_one.assign(bytes, bytes + page_size);
      }
      put_big_endian(frame, page);
      put_big_endian(frame + 4, page == pages ? pages : 0);
      std::memcpy(frame + 8, header + 16, 8);
      write_ahead_log::add_to_checksum(big, frame, 8, sum);
      write_ahead_log::add_to_checksum(big, bytes, page_size, sum);
      put_big_endian(frame + 16, sum[0]);
      put_big_endian(frame + 20, sum[1]);
    }
    const std::uint64_t at = write_ahead_log::kLogHeaderSize + std::uint64_t{first - 1} * frame_size;
    if (!write_at(out, block.data.get(), std::size_t{count} * frame_size, at, error)) return error;
    first += count;
  }
  if (fault::hit(kFaultPairCut) &&
      ::ftruncate(out, static_cast<off_t>(write_ahead_log::kLogHeaderSize + frame_size)) != 0) {
    return errno;
  }
  return ::fsync(out) == 0 ? 0 : errno;
}

// --- What the start makes of such a pair.

// Why SQLite will not fold the log: what the refusal and the line say of it.
enum class Unfoldable {
  Checkpoint,     // SQLite reads the two whole; its checkpoint finds them damaged
  PageSize,       // the log is of another page size; SQLite reads the two whole, the
                  // file alone not
  OtherDatabase,  // its last commit holds a database of another page size than its
                  // frames: SQLite reads neither
};

// "… write-ahead log WAL cannot be folded: CAUSE", as the case says it.
std::string cause_of(Unfoldable unfoldable, const std::string& wal, const Unfolded& found) {
  std::string text = std::string(kWalRefusalPrefix) + wal;
  switch (unfoldable) {
    case Unfoldable::Checkpoint:
      return text + std::string(kLogReadWholeCause);
    case Unfoldable::PageSize:
      return text + std::string(kLogPageSizeReadWholeCause);
    case Unfoldable::OtherDatabase:
      break;
  }
  return text + std::string(kOtherPageSizeFrames) + std::to_string(found.committed.page_size) +
         std::string(kOtherPageSizeDatabase) + std::to_string(found.database_page_size) +
         std::string(kOtherPageSizeCause);
}

// What a command's refusal whose cause is the error number `error` begins with, after
// SQLite's own words: its words for a lack of memory, where the system found none.
std::string said_first(int error) { return error == ENOMEM ? std::string(kOutOfMemoryFirst) : std::string(); }

// What the start's refusal begins with: SQLite's words for a lack of memory where the
// system found none, else its words for a database it finds damaged.
std::string start_said_first(int error) {
  return error == ENOMEM ? std::string(kOutOfMemoryFirst) : std::string(sqlite3_errstr(SQLITE_CORRUPT)) + ": ";
}

PairMadeWhole refused_with(std::string text) { return {PairMadeWhole::Outcome::Refused, std::move(text)}; }

// The start's refusal where a step on `path` (of `subject`) failed with `error`.
PairMadeWhole step_failed(std::string_view subject, const std::string& path, std::string_view step, int error) {
  return refused_with(start_said_first(error) + named_refusal(subject, path, step, error));
}

// The start's refusal where the two cannot be made whole now: the case, and why.
PairMadeWhole not_made(Unfoldable unfoldable, const std::string& wal, const Unfolded& found, int error,
                       std::string_view why = {}) {
  const std::string_view not_made_as =
      unfoldable == Unfoldable::OtherDatabase ? kFoldNotMadeWhole : kReadNotMadeWhole;
  return refused_with(start_said_first(error) + cause_of(unfoldable, wal, found) + std::string(not_made_as) +
                      (why.empty() ? std::string(std::strerror(error)) : std::string(why)));
}

// What the judge of a log of another page size, and the start holding the pair, found
// of a pair as it stood (the log's and the file's identity, size and time): whether
// SQLite reads the two whole, and whether it reads the file alone whole.
using PairKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t, std::uint32_t,
                           std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t, std::uint32_t>;
struct PairFound {
  bool whole = false;
  bool alone_whole = false;
};
std::mutex g_found_mutex;
std::map<PairKey, PairFound>& found_pairs() {
  static auto* found = new std::map<PairKey, PairFound>();
  return *found;
}
// A few are kept: a pair met again is most often the last one.
constexpr std::size_t kPairsKept = 16;

std::optional<PairKey> key_of(const std::string& database, const std::string& wal) {
  struct statx file;
  struct statx log;
  if (!status_of(database, file) || !status_of(wal, log)) return std::nullopt;
  const FileIdentity f = identity_of(file);
  const FileIdentity l = identity_of(log);
  return PairKey{l.device,         l.inode,           log.stx_size,      log.stx_mtime.tv_sec, log.stx_mtime.tv_nsec,
                 f.device,         f.inode,           file.stx_size,     file.stx_mtime.tv_sec,
                 file.stx_mtime.tv_nsec};
}

void keep_found(const std::optional<PairKey>& key, const PairFound& found) {
  if (!key) return;
  const std::lock_guard lock(g_found_mutex);
  auto& kept = found_pairs();
  if (kept.size() >= kPairsKept) kept.clear();
  kept[*key] = found;
}

std::optional<PairFound> found_before(const std::optional<PairKey>& key) {
  if (!key) return std::nullopt;
  const std::lock_guard lock(g_found_mutex);
  const auto& kept = found_pairs();
  const auto found = kept.find(*key);
  if (found == kept.end()) return std::nullopt;
  return found->second;
}

// Whether the log's last commit holds every page of the database it makes (`covers`),
// and, where it does, whether SQLite reads that database whole: the log's frames of each
// page, at the log's page size, read by SQLite in memory (its page 1 taken as one of the
// rollback journal's, which changes none of its rows). 0, or the error number.
//
// Beside a file of another page size, that is SQLite's read of the pair: SQLite takes
// the page size the pair's page 1 gives and reads every page from the log. Where the
// log lacks a page, SQLite reads it from the file at the log's page size, which the
// file's own header says its pages are not: no such pair reads whole. So the pair is
// judged without a connection to it, which would take the log's shared-memory file as
// any reader does, and wait for whoever holds it.
int read_log_database(int log, const write_ahead_log::CommittedState& committed, bool& covers, bool& whole) {
  covers = false;
  whole = false;
  const std::uint64_t pages = committed.pages;
  const std::uint32_t page_size = committed.page_size;
  if (pages == 0 || committed.frames.size() < pages) return 0;
  for (std::uint64_t i = 0; i < pages; ++i) {
    if (committed.frames[i].first != i + 1) return 0;
  }
  covers = true;
  const std::uint64_t size = pages * page_size;
  auto* bytes = no_memory_armed("read") ? nullptr : static_cast<unsigned char*>(sqlite3_malloc64(size));
  if (bytes == nullptr) return ENOMEM;
  int error = 0;
  for (std::uint64_t i = 0; i < pages && error == 0; ++i) {
    if (!file_bytes::read_at(log, bytes + i * page_size, page_size, committed.frames[i].second, error) && error == 0) {
      error = EIO;
    }
  }
  if (error != 0) {
    sqlite3_free(bytes);
    return error;
  }
  bytes[18] = 1;
  bytes[19] = 1;
  Plain db;
  int rc = db.open(":memory:", SQLITE_OPEN_READWRITE);
  if (rc == SQLITE_OK) {
    rc = sqlite3_deserialize(db.get(), "main", bytes, static_cast<sqlite3_int64>(size),
                             static_cast<sqlite3_int64>(size),
                             SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
  } else {
    sqlite3_free(bytes);
  }
  if (rc != SQLITE_OK) return error_of(db.get(), rc);
  return reads_whole(db.get(), whole);
}

// Whether SQLite reads the file at `database` with the log open at `log` (of `size`
// bytes) beside it whole, and the file alone (as it stands, with nothing read beside
// it). 0, or the error number.
int read_pair(const std::string& database, int log, std::uint64_t size, PairFound& found) {
  const auto committed = write_ahead_log::committed_state(log, size);
  if (committed.error != 0) return committed.error;
  bool covers = false;
  if (const int error = read_log_database(log, committed, covers, found.whole); error != 0) return error;
  if (!found.whole) return 0;
  return uri_reads_whole(uri_of(database, "immutable=1"), found.alone_whole);
}

// What a command's refusal said of each log, by the log's identity, size and time: a
// failure met again does not read the log again.
using SaidKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t, std::uint32_t>;
std::mutex g_said_mutex;
std::map<SaidKey, std::string>& said_of_logs() {
  static auto* said = new std::map<SaidKey, std::string>();
  return *said;
}

thread_local bool t_pairs_made_whole = false;

// The start's work, in order (see the top of this file). `path` is the database file.
class PairWork {
 public:
  explicit PairWork(std::string path)
      : path_(std::move(path)), wal_(wal_path(path_)), name_(std::filesystem::path(path_).filename().string()) {}
  ~PairWork() {
    source_db_.close();
    check_.close();
    held_.close();
    if (folder_) drop_pair_folder(path_, *folder_);
    if (log_ >= 0) ::close(log_);
  }
  PairWork(const PairWork&) = delete;
  PairWork& operator=(const PairWork&) = delete;

  PairMadeWhole run();

 private:
  PairMadeWhole hold_and_judge();
  PairMadeWhole made_whole();
  int make_new_log(std::vector<unsigned char>& page_one);
  int check_new_log(const std::vector<unsigned char>& page_one, bool& same);
  std::string in_folder(std::string_view suffix) const {
    return folder_->temporary + "/" + name_ + std::string(suffix);
  }

  std::string path_;
  std::string wal_;
  std::string name_;
  // The connection that holds the file exclusively and reads the two.
  Plain held_;
  // Where SQLite reads neither: a connection of the log's commits folded at its page size.
  Plain source_db_;
  Plain* source_ = &held_;
  Plain check_;
  int log_ = -1;
  struct statx file_st_ {};
  struct statx log_st_ {};
  LogHeader log_header_{};
  Unfolded found_;
  Unfoldable unfoldable_ = Unfoldable::Checkpoint;
  std::uint32_t page_size_ = 0;  // the file's header's, the new log's
  std::uint32_t counter_ = 0;    // the file's change counter
  std::optional<PairFolder> folder_;
};

PairMadeWhole PairWork::run() {
  if (auto judged = hold_and_judge(); judged.outcome != PairMadeWhole::Outcome::Made) return judged;
  return made_whole();
}

// Holds the file (the held connection's first read takes it exclusively, with its log)
// and judges the two as they stand under that hold.
PairMadeWhole PairWork::hold_and_judge() {
  using Outcome = PairMadeWhole::Outcome;
  struct statx before;
  if (!status_of(path_, before)) return {Outcome::Changed, {}};
  if (const int rc = held_.open(uri_of(path_), SQLITE_OPEN_READWRITE); rc != SQLITE_OK) {
    return step_failed(kDatabaseRefusalPrefix, path_, kJournalRefusalCause, error_of(held_.get(), rc));
  }
  (void)sqlite3_busy_timeout(held_.get(), 0);
  if (const int rc = held_.exec("PRAGMA locking_mode = EXCLUSIVE"); rc != SQLITE_OK) {
    return step_failed(kWalRefusalPrefix, wal_, kJournalCannotBeRead, error_of(held_.get(), rc));
  }
  bool pair_whole = false;
  if (const int error = reads_whole(held_.get(), pair_whole); error != 0) {
    if (error == EBUSY) return {Outcome::Busy, {}};
    return step_failed(kWalRefusalPrefix, wal_, kJournalCannotBeRead, error);
  }
  // The file is held only where SQLite opened its log (in exclusive locking mode, it
  // takes the file exclusively as it does), and only the file the path named before and
  // names now.
  sqlite3_file* opened_log = nullptr;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(held_.get(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &opened_log) != SQLITE_OK ||
      opened_log == nullptr || opened_log->pMethods == nullptr ||
      sqlite3_file_control(held_.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      !status_of(path_, file_st_) || !same_entry(before, file_st_)) {
    return {Outcome::Changed, {}};
  }
  log_ = open_regular(wal_, log_st_);
  if (log_ < 0) return {Outcome::Changed, {}};
  int error = 0;
  if (log_st_.stx_size < log_header_.size() ||
      !file_bytes::read_at(log_, log_header_.data(), log_header_.size(), 0, error)) {
    if (error == 0) return {Outcome::None, {}};
    return step_failed(kWalRefusalPrefix, wal_, kJournalCannotBeRead, error);
  }
  if (no_memory_armed("read")) error = ENOMEM;
  if (error == 0) error = read_unfolded(file, log_, log_st_.stx_size, found_);
  if (error != 0) return step_failed(kWalRefusalPrefix, wal_, kJournalCannotBeRead, error);
  if (found_.committed.page_size == 0) return {Outcome::None, {}};
  unsigned char header[100] = {};
  if ((error = read_database(file, header, sizeof header, 0)) != 0) {
    return step_failed(kDatabaseRefusalPrefix, path_, kJournalCannotBeRead, error);
  }
  page_size_ = page_size_given(header + 16);
  counter_ = file_bytes::big_endian(header + 24);
  if (page_size_ != 0 && page_size_ != found_.committed.page_size) {
    // What the judge found of the two at the lock, found again under the hold: where it
    // no longer holds, the judge takes it from here, and sets the log aside.
    PairFound now{pair_whole, false};
    if ((error = uri_reads_whole(uri_of(path_, "immutable=1"), now.alone_whole)) != 0) {
      return step_failed(kDatabaseRefusalPrefix, path_, kJournalCannotBeRead, error);
    }
    keep_found(key_of(path_, wal_), now);
    if (!now.whole || now.alone_whole) return {Outcome::Changed, {}};
    unfoldable_ = Unfoldable::PageSize;
  } else if (pair_whole) {
    unfoldable_ = Unfoldable::Checkpoint;
  } else if (found_.other_page_size()) {
    unfoldable_ = Unfoldable::OtherDatabase;
  } else {
    return {Outcome::None, {}};
  }
  if (page_size_ == 0) {
    page_size_ = found_.database_page_size != 0 ? found_.database_page_size : found_.committed.page_size;
  }
  return {Outcome::Made, {}};
}

// Makes the new log in the folder, checks it, and has the set-aside's work put it in
// place, the two set aside.
PairMadeWhole PairWork::made_whole() {
  using Outcome = PairMadeWhole::Outcome;
  auto made = make_pair_folder(path_, file_st_);
  if (!made) return not_made(unfoldable_, wal_, found_, made.error());
  folder_ = std::move(*made);
  sqlite3_file* file = nullptr;
  (void)sqlite3_file_control(held_.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file);
  if (unfoldable_ == Unfoldable::OtherDatabase) {
    // The log's commits folded at its page size, into a file of the folder that plain
    // SQLite then reads: where it does not read them whole, nothing of the two does. It
    // is opened as a file (not as one that cannot change), or SQLite would take it for a
    // temporary database and keep its page size in what it writes of it.
    const std::string folded = in_folder(kPairFoldSuffix);
    const int out = ::open(folded.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) return not_made(unfoldable_, wal_, found_, errno);
    int error = write_folded(file, log_, found_, out);
    ::close(out);
    bool whole = false;
    if (error == 0 && (error = source_db_.open(uri_of(folded), SQLITE_OPEN_READONLY)) != SQLITE_OK) {
      error = error_of(source_db_.get(), error);
    }
    if (error == 0) error = reads_whole(source_db_.get(), whole);
    if (error != 0) return not_made(unfoldable_, wal_, found_, error);
    if (!whole) {
      return refused_with(start_said_first(0) + cause_of(unfoldable_, wal_, found_) + std::string(kFoldNotWhole));
    }
    source_ = &source_db_;
  }
  std::vector<unsigned char> page_one;
  if (const int error = make_new_log(page_one); error != 0) return not_made(unfoldable_, wal_, found_, error);
  bool same = false;
  if (const int error = check_new_log(page_one, same); error != 0) return not_made(unfoldable_, wal_, found_, error);
  if (!same) return not_made(unfoldable_, wal_, found_, 0, kMadeFileNotWhole);
  source_db_.close();
  (void)::unlink(in_folder(kPairFoldSuffix).c_str());
  PairJudged judged;
  judged.file = identity_of(file_st_);
  judged.log = identity_of(log_st_);
  judged.log_size = log_st_.stx_size;
  judged.log_header = log_header_;
  PairKill kill = PairKill::None;
  if (const auto armed = fault::hit(kFaultPairKill)) {
    kill = *armed == "filled"    ? PairKill::Filled
           : *armed == "linking" ? PairKill::Linking
           : *armed == "named"   ? PairKill::Named
                                 : PairKill::Exchanged;
  }
  const SetAside aside = set_pair_aside(path_, *folder_, judged, kill);
  // The exchange is the step that decides: a work ended after it has done it.
  const bool done =
      aside.kind == SetAside::Kind::Done || (aside.kind == SetAside::Kind::Ended && !aside.folder.empty());
  if (!done) {
    switch (aside.kind) {
      case SetAside::Kind::Busy:
        return {Outcome::Busy, {}};
      case SetAside::Kind::Changed:
        return {Outcome::Changed, {}};
      case SetAside::Kind::Ended: {
        const std::string ended =
            aside.signal != 0 ? std::string(kSetAsideEndedBySignal) + std::to_string(aside.signal)
                              : std::string(kSetAsideEndedWithStatus) + std::to_string(aside.status) +
                                    std::string(kSetAsideEndedBeforeFinish);
        return not_made(unfoldable_, wal_, found_, 0, ended);
      }
      default:
        if (aside.rename_refused != 0) {
          // No road names a folder on this file system: the user's, with the program quit.
          return not_made(unfoldable_, wal_, found_, 0,
                          std::string(kSetAsideCannotBeNamed) + std::strerror(aside.rename_refused) +
                              std::string(kSetAsideMakesNoLink) + std::strerror(aside.error) +
                              std::string(kPairMakeWholeByHand));
        }
        return not_made(unfoldable_, wal_, found_, aside.error != 0 ? aside.error : EIO);
    }
  }
  std::string line = std::string(kPairMadeWholePrefix) + path_ + std::string(kPairMadeWholeCause);
  switch (unfoldable_) {
    case Unfoldable::Checkpoint:
      line += std::string(kPairCheckpointReason) + std::string(kPairReadIsFile);
      break;
    case Unfoldable::PageSize:
      line += std::string(kPairPageSizeReason) + std::string(kPairReadIsFile);
      break;
    case Unfoldable::OtherDatabase:
      line += std::string(kPairFramesReason) + std::to_string(found_.committed.page_size) +
              std::string(kPairDatabaseReason) + std::to_string(found_.database_page_size) +
              std::string(kPairFoldIsFile);
      break;
  }
  line += std::string(kPairSetAsideIn) + aside.folder + "\n";
  (void)write_all(STDERR_FILENO, line);
  return {Outcome::Made, {}};
}

// SQLite's read of the two (or the fold) written by SQLite into a new file at the file's
// page size, and that file into the new log, under the log's name in the folder.
int PairWork::make_new_log(std::vector<unsigned char>& page_one) {
  const std::string read = in_folder(kPairReadSuffix);
  if (const auto armed = fault::hit(kFaultPairWrite)) return armed_error(*armed, ENOSPC);
  if (no_memory_armed("copy")) return ENOMEM;
  const std::string sized = "PRAGMA page_size = " + std::to_string(page_size_);
  if (const int rc = source_->exec(sized.c_str()); rc != SQLITE_OK) return error_of(source_->get(), rc);
  char* into = sqlite3_mprintf("VACUUM INTO %Q", read.c_str());
  if (into == nullptr) return ENOMEM;
  const int rc = source_->exec(into);
  sqlite3_free(into);
  if (rc != SQLITE_OK) return error_of(source_->get(), rc);
  struct statx st;
  const int from = open_regular(read, st);
  if (from < 0) return EIO;
  const ClosedAtEnd from_closed(from);
  unsigned char header[100] = {};
  int error = 0;
  if (!file_bytes::read_at(from, header, sizeof header, 0, error)) return error != 0 ? error : EIO;
  const std::uint32_t pages = file_bytes::big_endian(header + 28);
  if (page_size_given(header + 16) != page_size_ || pages == 0 ||
      st.stx_size != std::uint64_t{pages} * page_size_) {
    return EIO;
  }
  const std::string log = in_folder(kWalSuffix);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, file_st_.stx_mode & 0777);
  if (out < 0) return errno;
  // Run as root, it is the database file's owner's, as the log SQLite makes beside it.
  if (::geteuid() == 0) (void)::fchown(out, file_st_.stx_uid, file_st_.stx_gid);
  error = write_one_commit_log(from, page_size_, pages, counter_ + 1, out, page_one);
  if (::close(out) != 0 && error == 0) error = errno;
  (void)::unlink(read.c_str());
  return error;
}

// Reads the new log back with SQLite, beside a file that holds only the first bytes of
// its page 1, so that every page SQLite reads is the log's: whole, and with the rows the
// held connection (or the fold) reads. 0 and `same` set, or the error number.
int PairWork::check_new_log(const std::vector<unsigned char>& page_one, bool& same) {
  same = false;
  const std::string beside = in_folder({});
  const int out = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return errno;
  int error = 0;
  const bool written = write_at(out, page_one.data(), std::min<std::size_t>(page_one.size(), 100), 0, error);
  ::close(out);
  if (!written) return error;
  bool whole = false;
  int rc = check_.open(uri_of(beside), SQLITE_OPEN_READWRITE);
  if (rc == SQLITE_OK) rc = check_.exec("PRAGMA locking_mode = EXCLUSIVE");
  if (rc != SQLITE_OK) error = error_of(check_.get(), rc);
  if (error == 0) error = reads_whole(check_.get(), whole);
  if (error == 0 && whole) error = same_rows(source_->get(), check_.get(), same);
  check_.close();
  (void)::unlink(beside.c_str());
  return error;
}

}  // namespace

PairsMadeWholeHere::PairsMadeWholeHere() : outer_(t_pairs_made_whole) { t_pairs_made_whole = true; }
PairsMadeWholeHere::~PairsMadeWholeHere() { t_pairs_made_whole = outer_; }

bool pairs_made_whole_here() { return t_pairs_made_whole; }

PairMadeWhole make_pair_whole(const std::filesystem::path& database) {
  try {
    PairWork work(database.string());
    return work.run();
  } catch (const std::bad_alloc&) {
    platform::renew_start_reserve();
    return refused_with(std::string(kOutOfMemoryFirst) + std::string(kWalRefusalPrefix) + database.string() +
                        std::string(kWalSuffix) + std::string(kJournalCannotBeRead) + std::strerror(ENOMEM));
  }
}

std::expected<bool, int> pair_whole_beside_unread_file(const GuardedFile& file) {
  const std::string database(file.path);
  const std::string wal = wal_path(database);
  const auto key = key_of(database, wal);
  if (const auto found = found_before(key)) return found->whole && !found->alone_whole;
  struct statx st;
  int error = 0;
  const int log = open_regular(wal, st, error);
  if (log < 0) return std::unexpected(error != 0 ? error : ENOENT);
  const ClosedAtEnd closed(log);
  PairFound found;
  if ((error = read_pair(database, log, st.stx_size, found)) != 0) return std::unexpected(error);
  keep_found(key, found);
  return found.whole && !found.alone_whole;
}

std::string unfolded_log_refusal(const GuardedFile& file) {
  const std::string wal = wal_path(file.path);
  struct statx st;
  const int log = open_regular(wal, st);
  if (log < 0) return {};
  const ClosedAtEnd closed(log);
  const FileIdentity identity = identity_of(st);
  const SaidKey key{identity.device, identity.inode, st.stx_size, st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec};
  const std::lock_guard lock(g_said_mutex);
  if (const auto said = said_of_logs().find(key); said != said_of_logs().end()) return said->second;
  Unfolded found;
  if (const int error = read_unfolded(file.real, log, st.stx_size, found); error != 0) {
    // Said, and read again at the next failure.
    return said_first(error) + named_refusal(kWalRefusalPrefix, wal, kJournalCannotBeRead, error);
  }
  // A log without commits, or beside a page 1 of no page size SQLite writes, tells
  // nothing of the failure. What SQLite reads of the pair is not asked here: a
  // connection to it would take the log's shared-memory file and wait for whoever holds
  // it. The start asks it, holding the pair, and makes it whole where SQLite reads it
  // whole.
  const std::uint32_t page_size = found.committed.page_size;
  std::string text;
  if (page_size != 0 && found.database_page_size != 0) {
    if (found.other_page_size()) {
      text = cause_of(Unfoldable::OtherDatabase, wal, found) + std::string(kFoldMadeWholeAtStart);
    } else if (found.database_page_size == page_size) {
      text = std::string(kWalRefusalPrefix) + wal + std::string(kLogFoundDamaged);
    }
  }
  if (said_of_logs().size() >= kPairsKept) said_of_logs().clear();
  said_of_logs().emplace(key, text);
  return text;
}

}  // namespace tarvend::store::guard
