// The judge of a write-ahead log left beside the database file.
//
// SQLite folds into whatever file stands beside a `-wal` every frame up to the log's
// last valid commit frame, whatever that file's header says. Nothing in a log names its
// file, so a log with a committed frame is judged by what the pair shows: it is set
// aside where its page size is not the file's, or where the file's header says the
// rollback journal (every file the program has served does) and the log cannot have
// been written on the file as it stands; never a log the program itself wrote into,
// while it stands beside the file; and only while no process uses it. A log with none is
// SQLite's to meet, as is every other log where nothing tells (judge_log gives the
// order).
//
// Who uses a log is asked of the kernel, which sees every process whatever its
// namespace. A connection that uses one holds a lock on the database file for as long
// as it is open, and that is asked first, of the very file the program has open: such a
// holder uses the log whatever has become of the shared-memory file its path names. A
// connection also holds a lock on its shared-memory file, and takes one there before it
// reads the log (one in exclusive locking mode, which has none, holds the database file
// exclusively, so this connection could not hold it shared). The log is set aside while
// that file is held (store/guard/set_aside.cpp). A holder of the shared-memory file
// uses this file's log only where it holds this very file too: one still on a file
// since replaced would fold the log into that one, and this connection into this
// (store/guard/lock_holders.cpp). A log the judgement leaves to SQLite, and one SQLite
// makes beside a file whose header says write-ahead logging, are no different: a
// holder of the file that is no live SQLite of it through the shared-memory file its
// path names is waited for before SQLite uses the log
// (refuse_users_through_another_index).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/fault_point.hpp"
#include "platform/heap_policy.hpp"
#include "store/guard/parts.hpp"
#include "store/guard/file_bytes.hpp"
#include "store/guard/guard.hpp"
#include "store/guard/write_ahead_log.hpp"

namespace tarvend::store::guard::write_ahead_log {
namespace {

constexpr std::uint32_t kLargestPage = 65536;
// How much of the log one read asks for, in whole frames: a log of a gigabyte is read
// in a few hundred reads rather than a quarter of a million. Where that much memory
// cannot be had, a frame at a time.
constexpr std::size_t kReadSize = std::size_t{4} << 20;
// The log's first read, and the read of its last frames ahead, ask for less: most logs
// commit within their first frames, a checkpoint leaves the file's page 1 among the
// last, and memory the reads touch for the first time costs a fault a page.
constexpr std::size_t kFirstReadSize = std::size_t{64} << 10;
constexpr std::size_t kLastFramesSize = std::size_t{256} << 10;

using file_bytes::big_endian;
using file_bytes::read_at;

// The log's running checksum over `size` bytes (a multiple of 8), each word read in the
// order the log's magic names: `swap` where that is not this machine's.
template <bool swap>
void add_words(const unsigned char* data, std::size_t size, std::uint32_t (&sum)[2]) {
  std::uint32_t first = sum[0];
  std::uint32_t second = sum[1];
  for (const unsigned char* end = data + size; data != end; data += 8) {
    std::uint32_t words[2];
    std::memcpy(words, data, sizeof words);
    if constexpr (swap) {
      words[0] = std::byteswap(words[0]);
      words[1] = std::byteswap(words[1]);
    }
    first += words[0] + second;
    second += words[1] + first;
  }
  sum[0] = first;
  sum[1] = second;
}


// A digest of a page (a multiple of 32 bytes), to tell pages apart before they are
// compared whole: four independent lanes, so it costs less than the checksum.
std::uint64_t digest_of(const unsigned char* data, std::size_t size) {
  constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15;
  std::uint64_t lanes[4] = {1, 2, 3, 4};
  for (const unsigned char* end = data + size; data != end; data += sizeof lanes) {
    std::uint64_t words[4];
    std::memcpy(words, data, sizeof words);
    for (int i = 0; i < 4; ++i) lanes[i] = std::rotl(lanes[i] ^ words[i], 29) * kMultiplier;
  }
  std::uint64_t digest = size;
  for (const std::uint64_t lane : lanes) digest = std::rotl(digest ^ lane, 31) * kMultiplier;
  return digest;
}

// A buffer the reads fill: of `wanted` bytes, else of `least` where that much memory
// cannot be had, else none. Asked of the C library: a try that may fail must not spend
// the start's memory reserve (platform/heap_policy.hpp), which operator new's failure
// lets go.
struct Buffer {
  unsigned char* data = nullptr;
  std::size_t size = 0;
  Buffer(std::size_t wanted, std::size_t least) {
    for (const std::size_t tried : {wanted, least}) {
      data = static_cast<unsigned char*>(std::malloc(tried));
      if (data == nullptr) continue;
      size = tried;
      return;
    }
  }
  ~Buffer() { std::free(data); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
};

// Reads up to `size` bytes at `offset`: how many, fewer at the end of the file or
// where a read fails (`error` then set).
std::size_t read_up_to(int fd, unsigned char* out, std::size_t size, std::uint64_t offset, int& error) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Whether SQLite takes `header` for a log's: its magic, a page size it writes, its
// format version, and a checksum over the rest. Then its page size, the order of its
// checksums' words, and the running checksum its frames continue.
bool log_header_taken(const unsigned char* header, std::uint32_t& page_size, bool& big, std::uint32_t (&sum)[2]) {
  const std::uint32_t magic = big_endian(header);
  page_size = big_endian(header + 8);
  if ((magic & ~1u) != kLogMagic || page_size < 512 || page_size > kLargestPage || (page_size & (page_size - 1)) != 0) {
    return false;
  }
  big = (magic & 1u) != 0;
  add_to_checksum(big, header, 24, sum);
  return sum[0] == big_endian(header + 24) && sum[1] == big_endian(header + 28) &&
         big_endian(header + 4) == kLogVersion;
}

// Whether the frame at `frame` continues the log of `header`: the header's salts, a page
// other than 0, and (where `checked`) the running checksum `sum` continued by it.
bool frame_taken(const unsigned char* frame, const unsigned char* header, std::uint32_t page_size, bool big,
                 bool checked, std::uint32_t (&sum)[2]) {
  if (std::memcmp(frame + 8, header + 16, 8) != 0 || big_endian(frame) == 0) return false;
  if (!checked) return true;
  add_to_checksum(big, frame, 8, sum);
  add_to_checksum(big, frame + kFrameHeaderSize, page_size, sum);
  return sum[0] == big_endian(frame + 16) && sum[1] == big_endian(frame + 20);
}

}  // namespace

void add_to_checksum(bool big, const unsigned char* data, std::size_t size, std::uint32_t (&sum)[2]) {
  if (big == (std::endian::native == std::endian::big)) {
    add_words<false>(data, size, sum);
  } else {
    add_words<true>(data, size, sum);
  }
}

std::uint64_t page_digest(const unsigned char* data, std::size_t size) { return digest_of(data, size); }

// Where the reader stands: what it found so far, its running checksum, and the frames
// of its last read it has not looked at yet.
struct LogReader::State {
  int fd = -1;
  std::uint64_t size = 0;
  LogRead read;
  // Whether the log's header was read (and whether it ends the log), and whether a
  // frame ended the log.
  bool begun = false;
  bool ended = false;
  // Whether each frame's checksum is taken and compared (see LogReader::through_unchecked).
  bool checked = true;
  bool big = false;
  std::uint32_t page_size = 0;
  std::size_t frame_size = 0;
  std::uint32_t sum[2] = {0, 0};
  std::unique_ptr<Buffer> buffer;
  // Frames asked for at once; one at a time once a read has failed, so that the frames
  // before the one the disk refuses count as they would read one by one.
  std::size_t frames_per_read = 0;
  // The next frame's offset; the last read's whole frames, the next of them to look
  // at, and how that read ended (its error; whether it gave fewer bytes than asked).
  std::uint64_t at = kLogHeaderSize;
  const unsigned char* chunk_data = nullptr;
  std::size_t chunk_frames = 0;
  std::size_t chunk_next = 0;
  int chunk_error = 0;
  bool chunk_short = false;
  bool in_chunk = false;
  // The counter of the first page 1 written since the last commit frame, where one
  // was, and the pages 1 written since then.
  bool page_one_pending = false;
  std::uint32_t first_page_pending = 0;
  std::vector<CommittedPageOne> pending;
  // The log's last frames, read ahead by tail_holds, from `tail_at`: the read on takes
  // them from there, never reading them again.
  std::unique_ptr<Buffer> tail;
  std::uint64_t tail_at = 0;
  std::size_t tail_frames = 0;

  // Reads the header: false where it ends the log.
  bool begin() {
    begun = true;
    LogFrames& found = read.through;
    unsigned char* const header = found.header;
    if (size < kLogHeaderSize) return false;
    if (fault::hit(guard::kFaultLogRead)) {
      found.error = EIO;
      return false;
    }
    if (!read_at(fd, header, kLogHeaderSize, 0, found.error)) return false;
    if (!log_header_taken(header, page_size, big, sum)) return false;
    frame_size = kFrameHeaderSize + page_size;
    // No more than the log holds: a small log is read in one read of its own size.
    const std::uint64_t frames_in_log = (size - kLogHeaderSize) / frame_size;
    const std::size_t frames_wanted = static_cast<std::size_t>(std::min<std::uint64_t>(
        std::max(kReadSize / frame_size, std::size_t{1}), std::max<std::uint64_t>(frames_in_log, 1)));
    buffer = std::make_unique<Buffer>(frames_wanted * frame_size, frame_size);
    if (buffer->data == nullptr) {
      found.error = ENOMEM;
      return false;
    }
    frames_per_read = buffer->size / frame_size;
    return true;
  }

  // Takes the next read of frames into the buffer: false where there is none to take.
  bool next_chunk() {
    if (at + frame_size > size) return false;
    chunk_next = 0;
    chunk_error = 0;
    in_chunk = true;
    if (tail_frames > 0 && at >= tail_at) {
      // The log's last frames, read already: nothing follows them.
      chunk_data = tail->data + (at - tail_at);
      chunk_frames = tail_frames - static_cast<std::size_t>((at - tail_at) / frame_size);
      chunk_short = true;
      tail_frames = 0;
      return true;
    }
    const std::uint64_t frames_left = (size - at) / frame_size;
    std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(frames_per_read, frames_left));
    if (at == kLogHeaderSize) wanted = std::min(wanted, std::max(kFirstReadSize / frame_size, std::size_t{1}));
    if (tail_frames > 0) wanted = std::min(wanted, static_cast<std::size_t>((tail_at - at) / frame_size));
    std::size_t got = 0;
    if (fault::hit(guard::kFaultLogFramesRead)) {
      chunk_error = EIO;
    } else {
      got = read_up_to(fd, buffer->data, wanted * frame_size, at, chunk_error);
    }
    chunk_data = buffer->data;
    chunk_frames = got / frame_size;
    chunk_short = got < wanted * frame_size;
    return true;
  }

  // Whether a page 1 of the log's last frames that a commit frame follows, both of the
  // header's salts, is `page_one`: those frames are read once, ahead of the read on.
  bool tail_holds(const std::vector<unsigned char>& page_one) {
    if (ended || !begun || !read.through.committed || page_one.size() != page_size || tail_frames > 0) return false;
    const std::uint64_t unread = in_chunk ? at + (chunk_frames - chunk_next) * frame_size : at;
    if (unread + frame_size > size) return false;
    const std::uint64_t frames_after = (size - unread) / frame_size;
    const auto frames = static_cast<std::size_t>(std::min<std::uint64_t>(
        std::min(frames_per_read, std::max(kLastFramesSize / frame_size, std::size_t{1})), frames_after));
    auto read_ahead = std::make_unique<Buffer>(frames * frame_size, frames * frame_size);
    if (read_ahead->data == nullptr || fault::hit(guard::kFaultLogFramesRead)) return false;
    const std::uint64_t from = unread + (frames_after - frames) * frame_size;
    int error = 0;
    if (read_up_to(fd, read_ahead->data, frames * frame_size, from, error) != frames * frame_size) return false;
    tail = std::move(read_ahead);
    tail_at = from;
    tail_frames = frames;
    const unsigned char* const salts = read.through.header + 16;
    const auto of_this_log = [&](const unsigned char* frame) {
      return std::memcmp(frame + 8, salts, 8) == 0 && big_endian(frame) != 0;
    };
    std::size_t last = frames;
    while (last > 0) {
      const unsigned char* frame = tail->data + (last - 1) * frame_size;
      if (of_this_log(frame) && big_endian(frame + 4) != 0) break;
      --last;
    }
    for (std::size_t i = last; i > 0; --i) {
      const unsigned char* frame = tail->data + (i - 1) * frame_size;
      if (of_this_log(frame) && big_endian(frame) == 1 &&
          std::memcmp(frame + kFrameHeaderSize, page_one.data(), page_size) == 0) {
        return true;
      }
    }
    return false;
  }

  // Looks at the frame at `frame` (at offset `at`): false where it ends the log; with
  // `committed_first` set where it is the log's first commit frame.
  bool frame(const unsigned char* frame, bool& committed_first) {
    LogFrames& found = read.through;
    const unsigned char* const header = found.header;
    const unsigned char* page = frame + kFrameHeaderSize;
    const std::uint32_t page_number = big_endian(frame);
    if (!frame_taken(frame, header, page_size, big, checked, sum)) return false;
    bool& page_ones_kept = read.page_ones_whole;
    if (page_number == 1) {
      if (!page_one_pending) first_page_pending = big_endian(page + 24);
      page_one_pending = true;
      if (page_ones_kept) {
        try {
          pending.push_back({digest_of(page, page_size), at + kFrameHeaderSize});
        } catch (const std::bad_alloc&) {
          page_ones_kept = false;
          platform::renew_start_reserve();
        }
      }
    }
    // A commit frame gives the database's size in pages after its commit.
    const std::uint32_t pages = big_endian(frame + 4);
    if (pages == 0) return true;
    if (found.committed && pages != found.committed_pages) found.committed_pages_vary = true;
    if (!found.committed) found.committed_pages = pages;
    found.page_size = page_size;
    if (!found.first_page_committed && page_one_pending) {
      found.first_page_committed = true;
      found.first_page_counter = first_page_pending;
    }
    page_one_pending = false;
    if (page_ones_kept && !pending.empty()) {
      try {
        read.page_ones.insert(read.page_ones.end(), pending.begin(), pending.end());
      } catch (const std::bad_alloc&) {
        page_ones_kept = false;
        platform::renew_start_reserve();
      }
      pending.clear();
    }
    if (!found.committed) {
      found.committed = true;
      found.first_commit_frame = static_cast<std::uint32_t>((at - kLogHeaderSize) / frame_size + 1);
      found.first_commit_sum[0] = sum[0];
      found.first_commit_sum[1] = sum[1];
      read.first = found;
      committed_first = true;
    }
    return true;
  }

  // Reads on: to the log's first commit frame where `to_end` is false, else to its
  // last valid frame.
  void advance(bool to_end) {
    if (ended) return;
    if (!begun && !begin()) {
      ended = true;
      return;
    }
    for (;;) {
      if (!in_chunk && !next_chunk()) break;
      bool committed_first = false;
      bool stop = false;
      while (chunk_next < chunk_frames && !stop) {
        const unsigned char* at_frame = chunk_data + chunk_next * frame_size;
        ++chunk_next;
        if (!frame(at_frame, committed_first)) {
          ended = true;
          return;
        }
        at += frame_size;
        stop = committed_first && !to_end;
      }
      if (stop && chunk_next < chunk_frames) return;
      in_chunk = false;
      if (chunk_error != 0 && frames_per_read > 1) {
        frames_per_read = 1;
      } else {
        if (chunk_error != 0) read.through.error = chunk_error;
        if (chunk_short) break;
      }
      if (stop) return;
    }
    ended = true;
  }
};

LogReader::LogReader(int fd, std::uint64_t size) : state_(std::make_unique<State>()) {
  state_->fd = fd;
  state_->size = size;
}
LogReader::~LogReader() = default;

const LogFrames& LogReader::first() {
  state_->advance(false);
  // Whatever ended the log before its first commit frame ended its first part too.
  if (!state_->read.through.committed) state_->read.first = state_->read.through;
  return state_->read.first;
}

const LogRead& LogReader::through() {
  state_->advance(true);
  if (!state_->read.through.committed) state_->read.first = state_->read.through;
  return state_->read;
}

bool LogReader::tail_holds(const std::vector<unsigned char>& page_one) { return state_->tail_holds(page_one); }

const LogRead& LogReader::through_unchecked() {
  if (state_->read.through.committed) state_->checked = false;
  return through();
}

LogRead read_log(int fd, std::uint64_t size, bool through) {
  LogReader reader(fd, size);
  if (through) return reader.through();
  LogRead read;
  read.first = reader.first();
  return read;
}

CommittedState committed_state(int fd, std::uint64_t size) {
  CommittedState state;
  unsigned char header[kLogHeaderSize];
  if (size < kLogHeaderSize) return state;
  if (!read_at(fd, header, kLogHeaderSize, 0, state.error)) return state;
  std::uint32_t page_size = 0;
  bool big = false;
  std::uint32_t sum[2] = {0, 0};
  if (!log_header_taken(header, page_size, big, sum)) return state;
  const std::size_t frame_size = kFrameHeaderSize + page_size;
  const Buffer buffer(std::max(kReadSize / frame_size, std::size_t{1}) * frame_size, frame_size);
  if (buffer.data == nullptr) {
    state.error = ENOMEM;
    return state;
  }
  try {
    std::unordered_map<std::uint32_t, std::uint64_t> committed;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> pending;
    bool ended = false;
    for (std::uint64_t at = kLogHeaderSize; !ended && at + frame_size <= size;) {
      const std::size_t wanted = static_cast<std::size_t>(
          std::min<std::uint64_t>(buffer.size / frame_size, (size - at) / frame_size) * frame_size);
      const std::size_t got = read_up_to(fd, buffer.data, wanted, at, state.error);
      if (state.error != 0) return state;
      for (std::size_t in = 0; in + frame_size <= got; in += frame_size, at += frame_size) {
        const unsigned char* frame = buffer.data + in;
        if (!frame_taken(frame, header, page_size, big, true, sum)) {
          ended = true;
          break;
        }
        pending.emplace_back(big_endian(frame), at + kFrameHeaderSize);
        if (const std::uint32_t pages = big_endian(frame + 4); pages != 0) {
          for (const auto& [page, offset] : pending) committed[page] = offset;
          pending.clear();
          state.pages = pages;
          state.page_size = page_size;
        }
      }
      if (got < wanted) break;
    }
    state.frames.assign(committed.begin(), committed.end());
    std::sort(state.frames.begin(), state.frames.end());
  } catch (const std::bad_alloc&) {
    platform::renew_start_reserve();
    state = {};
    state.error = ENOMEM;
  }
  return state;
}

LogFrames through_against(int fd, const LogRead& read, const std::vector<unsigned char>& page_one) {
  LogFrames through = read.through;
  if (through.error != 0 || page_one.size() != through.page_size) return through;
  // Without the pages' places (the memory could not hold them) nothing can be compared.
  const Buffer page(page_one.size(), page_one.size());
  if (!read.page_ones_whole || page.data == nullptr) {
    through.error = ENOMEM;
    return through;
  }
  const std::uint64_t digest = digest_of(page_one.data(), page_one.size());
  for (const CommittedPageOne& seen : read.page_ones) {
    if (seen.digest != digest) continue;
    // A page the log no longer holds whole (cut short since it was read) is none of its
    // pages: the log is judged again before anything is done on the judgement.
    if (!read_at(fd, page.data, page.size, seen.offset, through.error)) {
      if (through.error != 0) return through;
      continue;
    }
    if (std::memcmp(page.data, page_one.data(), page.size) == 0) {
      through.holds_given_page_one = true;
      break;
    }
  }
  return through;
}

}  // namespace tarvend::store::guard::write_ahead_log

namespace tarvend::store::guard {
namespace {

// Refuses the lock, naming `path` (of `subject`), the step that cannot be done and why:
// for want of memory as SQLite's own lack of it ("out of memory"), else as a file that
// cannot be opened.
int refuse_for(GuardedFile& file, std::string_view subject, const std::string& path, std::string_view step,
               int error) {
  return refuse(file, named_refusal(subject, path, step, error), refusal_code(error, SQLITE_CANTOPEN));
}

// Says so where a log judged another file's is left to SQLite.
void report_left(const std::string& wal, std::string_view reason) {
  (void)write_all(STDERR_FILENO, std::string(kLogLeftPrefix) + wal + std::string(reason) + "\n");
}

// What keeps the set-aside waiting, as the refusal names it once the wait runs out.
std::string waited_for(const HoldersTold& told) {
  switch (told.holders) {
    case LogHolders::SettingAside:
      return std::string(kLogBeingSetAside);
    case LogHolders::ReadingWhole:
      return std::string(kLogHeldWhole);
    case LogHolders::Unseen:
      return std::string(kLogHeldUnseen);
    case LogHolders::Unreadable:
      return std::string(kLogHolderUnreadable) + std::to_string(told.pid) + ": " + std::strerror(told.error);
    case LogHolders::UsesFile:
      return std::string(kLogInUse);
    default:
      return std::string(kLogInUseElsewhere);
  }
}

// What a log's line says of why it was judged another file's: set aside, or left to a
// live SQLite of this file.
struct ReasonTexts {
  std::string_view set_aside;
  std::string_view in_use;
};
ReasonTexts reason_texts(Judged::LogReason reason) {
  if (reason == Judged::LogReason::PageSize) return {kLogPageSizeSetAsideReason, kLogPageSizeInUseReason};
  return {kLogRollbackSetAsideReason, kLogRollbackInUseReason};
}

// The set-aside's answers where the log changed since it was judged, and where every
// holder it met let go before it could be read (the lock is free now: nothing changed).
constexpr int kJudgeAgain = -1;
constexpr int kAskAgain = -2;

// Sets an unused log of another file aside, whole, where it is still as `judged`: the
// lock's answer, kJudgeAgain where it changed since it was judged, or kAskAgain where
// the holders it met had all let go by the time they were read. nullopt where the
// log is left to SQLite: a live SQLite of this very file uses it, or that cannot be
// asked on this file system (one line says either), or the path names another file.
// Any other holder (of the database file, one whose shared-memory file was removed or
// replaced; of the shared-memory file, another program's set-aside, a backup tool's
// read, a connection of a file since replaced; a process the program cannot see or
// read) is waited for: the lock answers busy, and SQLite's busy handler takes it again,
// judging the log anew, within the connection's busy time.
// `looked` is what SQLite may open then: the log as judged where it is left to SQLite,
// none where it was set aside (emptied) or gone, anything where the path names another
// file.
std::optional<int> set_log_aside(GuardedFile& file, const std::string& wal, const Judged& judged, Looked& looked) {
  const SetAside moved = set_aside_whole(file, wal, true, judged);
  const ReasonTexts reason = reason_texts(judged.log_reason);
  const std::string_view set_aside_reason = reason.set_aside;
  looked.identity.reset();
  looked.log.reset();
  switch (moved.kind) {
    case SetAside::Kind::InUse: {
      looked.identity = judged.neighbour;
      looked.log = judged.log;
      // A live SQLite of this very file uses it: from now on it is the file's own, so
      // that what the program serves of it stays served once that process has gone.
      // The record keeps it where it can (a save into the log keeps it there or is
      // refused). A log of another page size is never the file's own, whoever uses it.
      if (judged.log_reason != Judged::LogReason::PageSize) {
        (void)remember_log(file, judged.log, LogMemory::Met::How::Own);
      }
      report_left(wal, reason.in_use);
      return std::nullopt;
    }
    case SetAside::Kind::Moved:
      looked.judged = false;
      return std::nullopt;
    case SetAside::Kind::CannotAsk:
      looked.identity = judged.neighbour;
      looked.log = judged.log;
      report_left(wal, std::string(kLogLeftReason) + std::strerror(moved.error));
      return std::nullopt;
    case SetAside::Kind::Changed:
      return kJudgeAgain;
    case SetAside::Kind::LetGo:
      return kAskAgain;
    case SetAside::Kind::Busy:
      // A test waits for this before it lets the holder go.
      if (const auto met = fault::hit(kFaultSetAsideMetHolder)) make_marker(met->c_str());
      return refuse(file, std::string(kWalRefusalPrefix) + wal + waited_for(moved.holders), SQLITE_BUSY);
    case SetAside::Kind::Replaced:
      if (const std::string shm = shm_path(file.path); const auto what = unusable_entry(shm.c_str())) {
        return refuse_unusable(file, kShmRefusalPrefix, shm, *what);
      }
      [[fallthrough]];
    case SetAside::Kind::Failed:
      return refuse(file, set_aside_refusal(kWalRefusalPrefix, wal, moved), refusal_code(moved.error, SQLITE_CANTOPEN));
    case SetAside::Kind::Ended:
      // Set aside whole all the same, where the log had been emptied.
      if (!moved.folder.empty()) {
        report_set_aside(kLogSetAsidePrefix, wal, moved.folder, set_aside_reason, file.path);
      }
      return refuse(file, set_aside_refusal(kWalRefusalPrefix, wal, moved), SQLITE_CANTOPEN);
    case SetAside::Kind::Gone:
      return SQLITE_OK;
    case SetAside::Kind::Done:
      break;
  }
  report_set_aside(kLogSetAsidePrefix, wal, moved.folder, set_aside_reason, file.path);
  return SQLITE_OK;
}

// A log SQLite is to use, beside a file another process holds: each other holder must
// be a live SQLite of this very file through the shared-memory file its path names. A
// connection whose shared-memory file was removed, or replaced by a copy, since it
// opened it still holds the file and writes its log by the index it has; it folds the
// log into the file at its close by that index, and writes its next commit over what
// that index does not know. A commit made through the shared-memory file the path names
// now is such, and would be answered as saved and then lost. So that holder, and any
// other that is no live SQLite of this file, is waited for, as the set-aside waits for
// it: the lock answers busy, SQLite's busy handler takes it again within the
// connection's busy time, and once that runs out the start or the command is refused by
// name. Where who holds the file cannot be told, the lock is refused at once; where the
// file system takes no such question, SQLite meets the log as it would alone.
int refuse_users_through_another_index(GuardedFile& file, const std::string& wal) {
  if (!file.identified || has_moved(file)) return SQLITE_OK;
  const auto told = tell_holders_of_file(file);
  if (!told && without_description_locks(told.error())) return SQLITE_OK;
  if (!told) {
    return refuse(file, named_refusal(kWalRefusalPrefix, wal, kLogUsersCannotBeTold, told.error()),
                  refusal_code(told.error(), SQLITE_CANTOPEN));
  }
  if (told->holders == LogHolders::None || told->holders == LogHolders::LiveSqlite) return SQLITE_OK;
  return refuse(file, std::string(kWalRefusalPrefix) + wal + waited_for(*told), SQLITE_BUSY);
}

// A log that SQLite is to fold must be opened for writing, and so must its index, and
// the log is removed once folded: what keeps either from being done is named, as SQLite
// would fail on it with a code that names nothing. A connection that only reads needs
// the log and an index it can read, or a folder to make the index in; one that asked to
// write and got the file for reading only cannot fold the log at all. Permissions are
// asked, never the index opened: a descriptor of ours, once closed, would drop this
// process's locks on it.
int refuse_unusable_log(GuardedFile& file, const std::string& wal) {
  // Gone since the layer saw it (the last connection that held it removed it as it
  // closed): there is nothing to fold.
  if (!exists(wal)) return SQLITE_OK;
  if (file.read_only_stand && ::faccessat(AT_FDCWD, file.path, W_OK, AT_EACCESS) != 0) {
    const std::string step = std::string(kLogCannotBeFoldedInto) + file.path + ": ";
    return refuse(file, named_refusal(kWalRefusalPrefix, wal, step, errno), SQLITE_READONLY_ROLLBACK);
  }
  const int wanted = file.watched ? R_OK | W_OK : R_OK;
  if (::faccessat(AT_FDCWD, wal.c_str(), wanted, AT_EACCESS) != 0) {
    return refuse_for(file, kWalRefusalPrefix, wal, kJournalRefusalCause, errno);
  }
  const std::string shm = shm_path(file.path);
  if (::faccessat(AT_FDCWD, shm.c_str(), wanted, AT_EACCESS) != 0) {
    if (errno != ENOENT) return refuse_for(file, kShmRefusalPrefix, shm, kJournalRefusalCause, errno);
    // No index yet: SQLite makes one in the folder, which a connection that writes
    // needs in any case (below).
    if (!file.watched && ::faccessat(AT_FDCWD, folder_of(file.path).c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return refuse_for(file, kShmRefusalPrefix, shm, kJournalRefusalCause, errno);
    }
  }
  if (file.watched && ::faccessat(AT_FDCWD, folder_of(file.path).c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return refuse_for(file, kWalRefusalPrefix, wal, kJournalCannotBeRemoved, errno);
  }
  return SQLITE_OK;
}

static_assert(sizeof Judged::header == write_ahead_log::kLogHeaderSize);

// How many times a log is judged, where the set-aside finds it changed since each
// judgement, before the lock answers busy (and SQLite's busy handler tries again). A
// connection that has made its set-aside folders (may_make_folder) answers busy the
// same way before it would make another.
constexpr int kLogJudgements = 8;

// What the file's header says of it, read through SQLite's own descriptor under the
// shared lock, through which no writer can change it.
struct FileHeader {
  // Bytes 18 and 19, the versions SQLite writes and reads the file by, both 1 (2 is
  // write-ahead logging).
  bool rollback_journal = false;
  std::uint32_t page_size = 0;
  // The change counter, bytes 24-27.
  std::uint32_t counter = 0;
  // The whole first page, of `page_size` bytes (zeros past the file's end, as SQLite
  // reads it).
  std::vector<unsigned char> page_one;
  // The size in pages: the header's own count where SQLite trusts it (its
  // version-valid-for number is the change counter), else the file's size in pages.
  std::uint64_t pages = 0;
  // The file's size in bytes.
  std::uint64_t bytes = 0;
};

std::expected<FileHeader, int> read_header_of(GuardedFile& file) {
  unsigned char header[100] = {};
  if (const int failed = read_file_header(file, reinterpret_cast<char*>(header), sizeof header); failed != 0) {
    return std::unexpected(failed);
  }
  FileHeader read;
  read.rollback_journal = header[18] == 1 && header[19] == 1;
  const std::uint32_t size = (std::uint32_t{header[16]} << 8) | header[17];
  read.page_size = size == 1 ? 65536 : size;
  read.counter = file_bytes::big_endian(header + 24);
  if (read.page_size >= 512) {
    read.page_one.assign(read.page_size, 0);
    if (const int failed = read_file_header(file, reinterpret_cast<char*>(read.page_one.data()),
                                            static_cast<int>(read.page_size));
        failed != 0) {
      return std::unexpected(failed);
    }
  }
  sqlite3_int64 bytes = 0;
  if (file.real->pMethods->xFileSize(file.real, &bytes) != SQLITE_OK || bytes < 0) bytes = 0;
  read.bytes = static_cast<std::uint64_t>(bytes);
  read.pages = file_bytes::big_endian(header + 28);
  if (read.pages == 0 || std::memcmp(header + 24, header + 92, 4) != 0) {
    read.pages = read.page_size != 0 ? read.bytes / read.page_size : 0;
  }
  return read;
}

// Whether the header gives a page size SQLite writes (512 to 65536, a power of two). A
// first page that is no database's says nothing of its log.
bool known_page_size(std::uint32_t size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

// Whether a log read through (`frames`), of the file's page size, can have been written
// on the file beside it, whose header says the rollback journal. SQLite writes into a
// log only on the state of the file it found, and changes the file beside a log only by
// folding the log's frames in order (nothing else writes a file while a log with frames
// lies beside it: a connection that finds one uses it); so a log of SQLite's own,
// however it came to lie beside a file that says the rollback journal (kept past a
// switch back and written on after checkpoints, by the program that kept it or by
// another that met it there; in exclusive locking mode; cut short by a kill at any
// point), has:
// - where a commit wrote the first page, a first page 1 whose change counter is the
//   file's or one past it, as the file stood when the log began: SQLite writes a page 1
//   with the counter of the page 1 it read plus one, or the same again where it reuses
//   what it read; or else, once a checkpoint has copied a page 1 of the log into the
//   file, the file's page 1 is that very page, in the log (page-1 commits of two
//   connections in turn each count on from the other's, so a checkpoint that stops
//   short, as a reader makes it, leaves the file's counter past the log's first);
// - where none did, the file's size in pages at every commit: a commit that grows or
//   shrinks the database writes the first page, which holds the size. That size is
//   counted in a page size SQLite writes, not always the file's: a connection that read
//   the file before another connection changed its page size (PRAGMA page_size;
//   VACUUM) and then emptied the log by a checkpoint counts the file's bytes in its old
//   page size at each commit it makes without the first page (the new database's bytes
//   are a whole number of pages of any smaller size). Only a count that no page size
//   SQLite writes explains is set aside.
// A log written on a later state of the file (a backup put back beside it), on an
// earlier one (an old log put back once the file had moved on), or on another file fails
// one of these. What passes is folded as SQLite would fold it: no state SQLite can reach
// is set aside, whatever its header bytes 18 and 19 say.
bool may_be_own_log_of_rollback_file(const write_ahead_log::LogFrames& frames, const FileHeader& file) {
  if (frames.first_page_committed) {
    const std::uint64_t counter = file.counter;
    return frames.first_page_counter <= counter + 1 &&
           (frames.first_page_counter >= counter || frames.holds_given_page_one);
  }
  if (frames.committed_pages_vary) return false;
  if (frames.committed_pages == file.pages) return true;
  for (std::uint64_t size = 512; size <= 65536; size *= 2) {
    if (size != file.page_size && file.bytes % size == 0 && frames.committed_pages == file.bytes / size) return true;
  }
  return false;
}

// Judges the log beside the file: what it was judged on where it is another file's,
// nullopt where it is SQLite's to meet (the file's own, nothing to fold, gone, or the
// file's path names another file), `looked` then saying which log that is; the lock's
// refusal where the log, the record or the file's header cannot be read.
//
// A log is judged by what the pair shows, never by what the program remembers of the
// file's history: a restore can bring back the very bytes of a file, a higher change
// counter of another line of it, even its size and modification time within one tick of
// a coarse clock, and a record of which file the program used last says nothing of which
// file a log beside it belongs to. Each step decides or hands the log on to the next:
//
//   step              where the log                     it is        the road it is there for
//   1 no commit       holds no commit frame             SQLite's     nothing SQLite would fold
//   2 the page size   is of another page size than the  another      another file's log, or one kept past
//                     file's header gives, and SQLite   file's       a change of the file's page size
//                     does not read the two whole while
//                     the file alone does not (where it
//                     does, SQLite's, or the start's to
//                     make whole)
//   3 the program's   is one the program wrote into,    the file's   the program's saves in a live
//     own log         or left to a live SQLite          own          SQLite's log, beside a backup copied
//                                                                    into the file in place
//   4 the header's    is beside a file whose header     SQLite's     SQLite in write-ahead logging: a log
//     mode            says write-ahead logging                       it leaves is the file's
//   5 the rule        cannot have been written on the   another      a backup put back beside a later
//                     file as it stands                 file's       log, an old log put back once the
//                     (may_be_own_log_of_rollback_file)              file moved on
//
// Every log that passes them all is folded, as SQLite folds it; where SQLite then finds
// the pair damaged, the failure names the log, and the start makes what SQLite reads of
// the two the file (log_page_size.cpp). The page size comes before what the program
// remembers: a log of another page size than the file's is a state of SQLite's own only
// where SQLite reads the two whole (a VACUUM to another page size under a kept log
// leaves one), and then only where the file alone does not read whole, whoever wrote
// into it. What the program remembers only ever has a log folded.
std::expected<std::optional<Judged>, int> judge_log(GuardedFile& file, const std::string& wal, Looked& looked) {
  looked = {};
  if (!file.identified || has_moved(file)) return std::nullopt;
  looked.judged = true;
  struct statx st;
  int error = 0;
  const int fd = open_regular(wal, st, error);
  // Gone since it was looked at, or replaced by something the opens refuse; one that
  // cannot be opened is named by the screens that follow.
  if (fd < 0) return std::nullopt;
  const struct Closed {
    int fd;
    ~Closed() { ::close(fd); }
  } closed{fd};
  Judged judged;
  judged.neighbour = identity_of(st);
  looked.identity = judged.neighbour;
  judged.size = st.stx_size;
  // Read up to its first commit for the steps up to 4, on through its end for step 5
  // alone: a log that is the file's own by its memory, or beside a file whose header
  // says write-ahead logging, is SQLite's to read whole.
  write_ahead_log::LogReader reader(fd, st.stx_size);
  const auto& frames = reader.first();
  if (frames.error != 0) {
    return std::unexpected(refuse_for(file, kWalRefusalPrefix, wal, kJournalCannotBeRead, frames.error));
  }
  // 1
  if (!frames.committed) return std::nullopt;
  std::memcpy(judged.header, frames.header, sizeof judged.header);
  judged.header_size = sizeof judged.header;
  std::memcpy(judged.log.header.data(), frames.header, judged.log.header.size());
  judged.log.commit = FirstCommit{frames.first_commit_frame, {frames.first_commit_sum[0], frames.first_commit_sum[1]}};
  looked.log = judged.log;
  // 2
  const auto header = read_header_of(file);
  if (!header) return std::unexpected(refuse(file, unreadable_file_text(file, header.error()), SQLITE_IOERR_READ));
  if (known_page_size(header->page_size) && frames.page_size != header->page_size) {
    // SQLite takes the page size its pair's page 1 gives, and reads the log's frames at
    // theirs: a log that holds every page of the database it commits reads whole
    // whatever file stands beside it. Where the file alone does not, that read is what
    // SQLite serves: it is left to SQLite, or made the file by the start; else the log
    // is set aside.
    const auto whole = pair_whole_beside_unread_file(file);
    if (!whole) {
      if (whole.error() == EBUSY) return std::unexpected(refuse(file, std::string(), SQLITE_BUSY));
      return std::unexpected(refuse_for(file, kWalRefusalPrefix, wal, kJournalCannotBeRead, whole.error()));
    }
    if (*whole && pairs_made_whole_here()) {
      return std::unexpected(
          refuse(file, std::string(kWalRefusalPrefix) + wal + std::string(kLogPageSizeReadWholeCause), SQLITE_CORRUPT));
    }
    if (*whole) return std::nullopt;
    judged.log_reason = Judged::LogReason::PageSize;
    return judged;
  }
  // 3: the judgement rests on the record here, and is made again where it changed
  // before the log is set aside.
  {
    const std::lock_guard lock(g_records_mutex);
    const auto recorded = look_up_record(file.path);
    if (recorded.error != 0) {
      return std::unexpected(refuse(file, unreadable_record_text(file.path, recorded.error), SQLITE_IOERR_READ));
    }
    for (const auto& met : remembered_logs(file, recorded).met) {
      if (is_log(met.id, judged.log)) return std::nullopt;
    }
    // Where none stands (the program has kept no log beside this folder), the judgement
    // rests on there being none: one written meanwhile may keep this very log.
    judged.record = recorded.stamp.value_or(RecordStamp{});
  }
  // 4
  if (!header->rollback_journal) return std::nullopt;
  // 5: where the log's first commit wrote page 1, its counter and the file's decide, and
  // where the file's counter is further on, whether the file's page 1 is one of the
  // log's pages 1 that a commit follows. That last question is asked of the rest of the
  // log without its frames' checksums (their salts end it, not their sums): those pages
  // 1 are all SQLite folds and perhaps more, so a yes only ever folds the log, as plain
  // SQLite folds it, and a no is certain. Where the first commit wrote no page 1, every
  // commit counts, and the log is read through as SQLite reads it.
  write_ahead_log::LogFrames decided = frames;
  if (!frames.first_page_committed || frames.first_page_counter < header->counter) {
    // A checkpoint leaves the file's page 1 as the last the log holds: asked first of
    // the log's last frames, read ahead, and never read again.
    if (frames.first_page_committed && reader.tail_holds(header->page_one)) return std::nullopt;
    const auto& read = frames.first_page_committed ? reader.through_unchecked() : reader.through();
    decided = write_ahead_log::through_against(fd, read, header->page_one);
    if (decided.error != 0) {
      return std::unexpected(refuse_for(file, kWalRefusalPrefix, wal, kJournalCannotBeRead, decided.error));
    }
  }
  if (may_be_own_log_of_rollback_file(decided, *header)) return std::nullopt;
  judged.log_reason = Judged::LogReason::RollbackHeader;
  return judged;
}

}  // namespace

int settle_write_ahead_log(GuardedFile& file, Looked& looked) {
  const std::string wal = wal_path(file.path);
  // SQLite removes a log it finds beside an empty file, and opens none; a size it
  // cannot take is its own to meet.
  sqlite3_int64 size = 0;
  if (file.real->pMethods->xFileSize(file.real, &size) != SQLITE_OK || size <= 0) return SQLITE_OK;
  // Judged before the set-aside's work holds the log, and again by the work once it
  // does: a log another start set aside meanwhile, or one a writer has put its commits
  // in since, is judged anew, never set aside on the old judgement. Holders that let go
  // before they were read changed nothing: the lock is asked again, as many times, and
  // where they keep coming and going, waited for as any holder.
  int asked = 0;
  for (int judged = 0; judged < kLogJudgements;) {
    const auto judgement = judge_log(file, wal, looked);
    if (!judgement) return judgement.error();
    if (!*judgement) {
      if (const int refused = refuse_users_through_another_index(file, wal); refused != SQLITE_OK) return refused;
      return refuse_unusable_log(file, wal);
    }
    hold_at(kFaultLogHoldAfterJudgement);
    if (!may_make_folder(file)) break;
    const auto settled = set_log_aside(file, wal, **judgement, looked);
    if (!settled) return refuse_unusable_log(file, wal);
    if (*settled == kAskAgain && ++asked < kLogJudgements) continue;
    if (*settled == kAskAgain) {
      return refuse(file, std::string(kWalRefusalPrefix) + wal + std::string(kLogHolderGoneWhenRead), SQLITE_BUSY);
    }
    if (*settled != kJudgeAgain) return *settled;
    ++judged;
  }
  return refuse(file, std::string(kWalRefusalPrefix) + wal + std::string(kChangedWhileJudged), SQLITE_BUSY);
}

int settle_log_to_come(GuardedFile& file) {
  // Nobody else holds the file (the usual case, three questions of the kernel): nothing
  // to read.
  const auto held = ask_database_holders(file);
  if (held && held->empty()) return SQLITE_OK;
  // Byte 19, the version SQLite reads the file by, is 2 in write-ahead logging. A read
  // that fails is SQLite's to meet and name.
  unsigned char header[20];
  if (file.real->pMethods->xRead(file.real, header, sizeof header, 0) != SQLITE_OK || header[19] != 2) {
    return SQLITE_OK;
  }
  return refuse_users_through_another_index(file, wal_path(file.path));
}

}  // namespace tarvend::store::guard
