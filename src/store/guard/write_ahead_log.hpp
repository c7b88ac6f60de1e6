#pragma once
// What SQLite's recovery of a write-ahead log finds in it.
//
// SQLite folds into the file beside a `-wal` every frame up to the last valid commit
// frame: a 32-byte header (magic, format version, page size, checkpoint sequence, two
// salts and a checksum of the rest), then frames of a 24-byte header (page number, the
// database's size in pages after a commit or 0, the salts, a checksum) and a page. A
// frame counts only with the header's salts, a page other than 0, and a checksum that
// continues the one before it from the header's; the first that fails ends the log.
#include <cstddef>
#include <cstdint>

namespace tarvend::store::guard::write_ahead_log {

// The size of a log's header.
inline constexpr std::size_t kLogHeaderSize = 32;

struct LogFrames {
  // Whether SQLite's recovery would find a commit frame, and so fold something.
  bool committed = false;
  // The page size the header gives, where it holds a commit frame.
  std::uint32_t page_size = 0;
  // Read through to the last valid frame only. Whether a committed transaction wrote
  // the first page, and whether one wrote it with bytes 18 and 19 both 1, as the switch
  // back to the rollback journal does where the log outlives it.
  bool first_page_committed = false;
  bool took_rollback_header = false;
  // The database's size in pages the first commit frame gives, and whether a later one
  // gives another.
  std::uint32_t committed_pages = 0;
  bool committed_pages_vary = false;
  // The log's header as read, where it holds a commit frame.
  unsigned char header[kLogHeaderSize] = {};
  // The error number where the log cannot be read.
  int error = 0;
};

// Reads the log open at `fd`, of `size` bytes, up to its first commit frame, or with
// `through` to its last valid frame. A log SQLite takes for empty (a header it does not
// take, or one of a page size it does not know) or refuses to open at all (another
// format version) holds no committed frame.
LogFrames committed_frames(int fd, std::uint64_t size, bool through = false);

}  // namespace tarvend::store::guard::write_ahead_log
