// A log whose last commit holds a database of another page size than its own frames.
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
// Where SQLite finds the file damaged and the log beside it is such a log, the failure
// names it, and the log's commits are folded at the log's own page size into a file of
// their own beside the database (never into the database file, and the log is left as
// it is): SQLite reads that file whole, every commit in it, and the user takes the rows
// from there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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

// The log at `wal`, read once, and what its commits leave of the database, where the
// page 1 they leave gives another page size than the log's.
struct OtherPageSize {
  write_ahead_log::CommittedState committed;
  std::uint32_t database_page_size = 0;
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

// Writes into the unnamed file `out` the database file as it stands with the log's
// commits folded into it at the log's page size, and flushes it: 0, or the error
// number of the step that failed.
int write_folded(const GuardedFile& file, int log, const OtherPageSize& found, int out) {
  constexpr std::size_t kCopyBlock = std::size_t{4} << 20;
  const std::unique_ptr<unsigned char[]> block(new unsigned char[kCopyBlock]);
  sqlite3_int64 database_size = 0;
  if (file.real->pMethods->xFileSize(file.real, &database_size) != SQLITE_OK || database_size < 0) return EIO;
  int error = 0;
  for (std::uint64_t at = 0; at < static_cast<std::uint64_t>(database_size); at += kCopyBlock) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBlock, database_size - at));
    if ((error = read_database(file, block.get(), size, at)) != 0) return error;
    if (!write_at(out, block.get(), size, at, error)) return error;
  }
  const std::uint32_t page_size = found.committed.page_size;
  for (const auto& [page, offset] : found.committed.frames) {
    if (!file_bytes::read_at(log, block.get(), page_size, offset, error)) return error != 0 ? error : EIO;
    if (!write_at(out, block.get(), page_size, std::uint64_t{page - 1} * page_size, error)) return error;
  }
  if (::ftruncate(out, static_cast<off_t>(std::uint64_t{found.committed.pages} * page_size)) != 0 ||
      ::fsync(out) != 0) {
    return errno;
  }
  return 0;
}

// Whether SQLite reads the database at `path` whole (its integrity check answers "ok"),
// opened as it stands, for reading, with nothing made beside it.
bool sqlite_reads_whole(const std::string& path) {
  sqlite3* db = nullptr;
  // A path's "?", "#" and "%" would end or escape it in the URI.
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
  uri += "?immutable=1";
  bool whole = false;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      whole = text != nullptr && std::strcmp(text, "ok") == 0 && sqlite3_step(stmt) == SQLITE_DONE;
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
  return whole;
}

// The file the log's commits are folded into, beside the database: named by the log's
// salts, which SQLite draws anew for every log, so that each such log is folded once,
// whichever failure meets it first. Made unnamed and given its name only once it is
// written and flushed, by a link that never replaces what stands there; removed again
// where SQLite does not read it whole. Its path, or why it cannot be had.
std::expected<std::string, std::string> fold_beside(const GuardedFile& file, int log, const OtherPageSize& found) {
  const std::string name = std::filesystem::path(file.path).filename().string() + std::string(kFoldedMarker) +
                           digest::to_hex_lower(std::string_view(reinterpret_cast<const char*>(found.salts), 8));
  const std::string path = folder_of(file.path) + "/" + name;
  const auto taken = [&]() -> std::expected<std::string, std::string> {
    if (sqlite_reads_whole(path)) return path;
    return std::unexpected(path + std::string(kOtherPageSizeStandsThere));
  };
  if (exists(path)) return taken();
  const int folder = ::open(folder_of(file.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return std::unexpected(std::strerror(errno));
  const ClosedAtEnd folder_closed(folder);
  struct statx database;
  if (!status_of(file.path, database)) return std::unexpected(std::strerror(errno));
  const int out = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, database.stx_mode & 0777);
  if (out < 0) return std::unexpected(std::strerror(errno));
  const ClosedAtEnd out_closed(out);
  // Run as root, it is the database file's owner's, as the file it stands for.
  if (::geteuid() == 0) (void)::fchown(out, database.stx_uid, database.stx_gid);
  int error = 0;
  if (const auto armed = fault::hit(kFaultFoldedCopyWrite)) {
    error = armed_error(*armed, ENOSPC);
  } else {
    error = write_folded(file, log, found, out);
  }
  if (error != 0) return std::unexpected(std::strerror(error));
  const std::string unnamed = "/proc/self/fd/" + std::to_string(out);
  if (::linkat(AT_FDCWD, unnamed.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    // Another process folded the same log first.
    if (errno == EEXIST) return taken();
    return std::unexpected(std::strerror(errno));
  }
  flush_folder(file.path);
  if (sqlite_reads_whole(path)) return path;
  struct statx made;
  struct statx named;
  if (status_of(out, made) && entry_status(path, named) && same_entry(made, named) &&
      ::unlinkat(folder, name.c_str(), 0) == 0) {
    flush_folder(file.path);
  }
  return std::unexpected(std::string(kOtherPageSizeFoldNotWhole));
}

// What was said of each such log, by the log's identity, size and modification time: a
// failure met again is not folded again.
using LogKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t, std::uint32_t>;
std::mutex g_said_mutex;
std::map<LogKey, std::string>& said() {
  static auto* texts = new std::map<LogKey, std::string>();
  return *texts;
}

}  // namespace

std::string other_page_size_refusal(const GuardedFile& file) {
  const std::string wal = wal_path(file.path);
  struct statx st;
  const int log = open_regular(wal, st);
  if (log < 0) return {};
  const ClosedAtEnd closed(log);
  const FileIdentity identity = identity_of(st);
  const LogKey key{identity.device, identity.inode, st.stx_size, st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec};
  const std::lock_guard lock(g_said_mutex);
  if (const auto found = said().find(key); found != said().end()) return found->second;
  OtherPageSize found;
  found.committed = write_ahead_log::committed_state(log, st.stx_size);
  const auto& frames = found.committed.frames;
  const auto page_one = std::lower_bound(frames.begin(), frames.end(), std::pair<std::uint32_t, std::uint64_t>{1, 0});
  if (found.committed.error != 0) return {};
  // A log read whole that is no such log is not read again for the next failure.
  std::string& text = said()[key];
  if (found.committed.page_size == 0 || page_one == frames.end() || page_one->first != 1) return text;
  unsigned char field[2];
  int error = 0;
  if (!file_bytes::read_at(log, field, sizeof field, page_one->second + 16, error) ||
      !file_bytes::read_at(log, found.salts, sizeof found.salts, 16, error)) {
    said().erase(key);
    return {};
  }
  found.database_page_size = page_size_given(field);
  if (found.database_page_size == 0 || found.database_page_size == found.committed.page_size) return text;
  text = std::string(kWalRefusalPrefix) + wal + std::string(kOtherPageSizeFrames) +
         std::to_string(found.committed.page_size) + std::string(kOtherPageSizeDatabase) +
         std::to_string(found.database_page_size) + std::string(kOtherPageSizeCause);
  const auto folded = fold_beside(file, log, found);
  if (folded) {
    text += std::string(kOtherPageSizeFoldedInto) + *folded + std::string(kOtherPageSizeTakeThem) + file.path;
  } else {
    text += std::string(kOtherPageSizeNotFolded) + folded.error();
    // A copy that could not be made is tried again at the next failure.
    const std::string said_now = std::move(text);
    said().erase(key);
    return said_now;
  }
  return text;
}

}  // namespace tarvend::store::guard
