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
#include <memory>
#include <utility>
#include <vector>

namespace tarvend::store::guard::write_ahead_log {

// The size of a log's header.
inline constexpr std::size_t kLogHeaderSize = 32;

struct LogFrames {
  // Whether SQLite's recovery would find a commit frame, and so fold something.
  bool committed = false;
  // The page size the header gives, where it holds a commit frame.
  std::uint32_t page_size = 0;
  // Whether a committed transaction wrote the first page, and the change counter
  // (bytes 24-27) of the first page the first such transaction wrote. SQLite writes a
  // page 1 into a log with the counter of the page 1 it read, plus one.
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
  // The first commit frame, where there is one: its number, counted from 1, and the
  // running checksum it carries (over the header and every frame up to it). With the
  // header, it names the log: SQLite writes the same header again until a commit
  // carries it, never once one has.
  std::uint32_t first_commit_frame = 0;
  std::uint32_t first_commit_sum[2] = {0, 0};
  // The error number where the log cannot be read.
  int error = 0;
};

// Where a committed page 1 lies in the log, and a digest of its bytes: the file's own
// page 1, read only once the log has been read, is compared with the pages of its
// digest alone.
struct CommittedPageOne {
  std::uint64_t digest = 0;
  std::uint64_t offset = 0;
};

// A log read once.
struct LogRead {
  // What the log holds up to its first commit frame: a log that cannot be read past
  // that frame is no error here.
  LogFrames first;
  // What it holds through to its last valid frame, without `holds_given_page_one`
  // (holds_page_one answers that).
  LogFrames through;
  // Every page 1 of a committed transaction, in the log's order; all of them only
  // where `page_ones_whole` (the memory held them).
  std::vector<CommittedPageOne> page_ones;
  bool page_ones_whole = true;
};

// Reads the log open at `fd`, of `size` bytes, once, in reads of 4 MiB (of whole
// frames; a frame at a time where that much memory cannot be had, or once a read has
// failed; the first of 64 KiB): first up to its first commit frame, then, where asked, its last frames
// ahead, and on from there to its last valid frame, never reading a byte twice. A log
// SQLite takes for empty (a header it does not take, or one of a page size it does not
// know) or refuses to open at all (another format version) holds no committed frame.
class LogReader {
 public:
  LogReader(int fd, std::uint64_t size);
  ~LogReader();
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;

  // What the log holds up to its first commit frame, read to there.
  const LogFrames& first();
  // The whole read, read on to the log's last valid frame.
  const LogRead& through();
  // The same, read on from the first commit frame without taking the frames'
  // checksums: each frame of the header's salts and of a page counts, up to the first
  // that is not, so what it tells past the first commit holds every frame SQLite folds
  // and perhaps frames it does not (a torn last frame, frames a log begun again with the
  // same header left behind its new ones).
  const LogRead& through_unchecked();
  // Once the first commit is read: whether one of the log's last frames (up to 256 KiB
  // of them, read ahead of the read on, which then takes them from memory) is a page 1 that
  // a commit frame after it follows, both of the header's salts, and that is `page_one`
  // byte for byte. Their checksums are not taken: a yes may come of frames past the last
  // SQLite folds.
  bool tail_holds(const std::vector<unsigned char>& page_one);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same in one step: without `through`, the read ends at the first commit frame, and
// `first` alone is then whole.
LogRead read_log(int fd, std::uint64_t size, bool through = true);

// What a log's commits leave of the database, as SQLite's checkpoint copies it into the
// file: each page its commits wrote, with where its last copy up to the log's last
// valid commit frame lies, and the database's size in pages that commit gives. Read
// through as SQLite's recovery reads it (the header's salts and the running checksum).
struct CommittedState {
  // The log's page size (its header's); 0 where it holds no commit.
  std::uint32_t page_size = 0;
  std::uint32_t pages = 0;
  // By page number: the page and the offset of its bytes in the log.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> frames;
  // The error number where the log cannot be read (ENOMEM where what it holds cannot
  // be kept).
  int error = 0;
};
CommittedState committed_state(int fd, std::uint64_t size);

// The log's running checksum continued over `size` bytes (a multiple of 8), each word
// read in the order `big` names (the low bit of the header's magic), as SQLite takes it
// over a log's header and each frame's: for a log of the program's own making.
void add_to_checksum(bool big, const unsigned char* data, std::size_t size, std::uint32_t (&sum)[2]);
// The magic a log's header begins with, its low bit that of checksums read big-endian.
inline constexpr std::uint32_t kLogMagic = 0x377f0682;
// The format version SQLite writes in a log's header.
inline constexpr std::uint32_t kLogVersion = 3007000;
// The size of a frame's header.
inline constexpr std::size_t kFrameHeaderSize = 24;

// The digest the reader takes of a page, to tell pages apart before they are compared
// whole (a multiple of 32 bytes).
std::uint64_t page_digest(const unsigned char* data, std::size_t size);

// `read.through`, with whether one of its committed pages 1 is `page_one` (of the
// log's page size): the few pages of its digest are read again from `fd` to be
// compared whole. Its error where they cannot be (ENOMEM where the read could not keep
// the pages' places).
LogFrames through_against(int fd, const LogRead& read, const std::vector<unsigned char>& page_one);

}  // namespace tarvend::store::guard::write_ahead_log
