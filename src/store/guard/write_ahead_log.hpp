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
#include <vector>

namespace tarvend::store::guard::write_ahead_log {

// The size of a log's header.
inline constexpr std::size_t kLogHeaderSize = 32;

struct LogFrames {
  // Whether SQLite's recovery would find a commit frame, and so fold something.
  bool committed = false;
  // The page size the header gives, where it holds a commit frame.
  std::uint32_t page_size = 0;
  // Read through to the last valid frame only. Whether a committed transaction wrote
  // the first page, and the change counter (bytes 24-27) of the first page the first
  // such transaction wrote. SQLite writes a page 1 into a log with the counter of the
  // page 1 it read, plus one.
  bool first_page_committed = false;
  std::uint32_t first_page_counter = 0;
  // Whether a committed frame holds the very page 1 given to the reader (a checkpoint
  // copies page 1 from a log into the file as it stands in the log).
  bool holds_given_page_one = false;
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
// `through` to its last valid frame, comparing its committed pages 1 with `page_one`
// where one is given (of the log's page size). A log SQLite takes for empty (a header it
// does not take, or one of a page size it does not know) or refuses to open at all
// (another format version) holds no committed frame.
LogFrames committed_frames(int fd, std::uint64_t size, bool through = false,
                           const std::vector<unsigned char>* page_one = nullptr);

}  // namespace tarvend::store::guard::write_ahead_log
