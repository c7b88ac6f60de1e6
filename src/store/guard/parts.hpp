#pragma once
// The parts of the journal guard (store/guard/guard.hpp) that its files share: the
// file layer's view of a database file, the identity record, the steps on the files
// beside the database, and the two judges. Nothing outside the guard includes this.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "common/description_lock.hpp"

namespace tarvend::store::guard {

// --- Which file: the device and inode number, and the birth time where the file system
// keeps one. An inode number freed by a deleted file is soon handed to the next new
// one; the birth time tells the two apart.

struct Birth {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const Birth&) const = default;
};

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<Birth> birth;
  bool operator==(const FileIdentity&) const = default;
};

// Whether two identities can be one file: a birth time known on one side only does not
// tell them apart.
bool same_file(const FileIdentity& a, const FileIdentity& b);
FileIdentity identity_of(const struct statx& st);
// Whether the statuses `a` and `b` are of one file: the same device and inode.
bool same_entry(const struct statx& a, const struct statx& b);

// The status of a path (following a link), or of a descriptor.
bool status_of(const std::string& path, struct statx& out);
bool status_of(int fd, struct statx& out);
// The status of what stands at `path` itself: a symbolic link is one, and is not followed.
bool entry_status(const std::string& path, struct statx& out);

// Opens `path` for `access` (reading unless asked) when it is a regular file, `st` its
// status; -1 otherwise, with `error` the open's error number (0 when something else
// stands there). The open never waits: a FIFO there would hold a blocking open until a
// writer came.
int open_regular(const std::string& path, struct statx& st, int& error, int access = O_RDONLY);
int open_regular(const std::string& path, struct statx& st);

// Closes a descriptor (none for -1) as its scope ends, however it ends: a lack of memory
// met between an open and its close leaves no descriptor behind. Never for a
// descriptor of a database file SQLite holds: its close would drop SQLite's locks.
class ClosedAtEnd {
 public:
  explicit ClosedAtEnd(int fd) noexcept : fd_(fd) {}
  ~ClosedAtEnd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedAtEnd(const ClosedAtEnd&) = delete;
  ClosedAtEnd& operator=(const ClosedAtEnd&) = delete;

 private:
  int fd_;
};

// --- The identity record beside a database file (identity_record.cpp): the logs the
// program keeps as the file's own, the file they were written on, and the record file's
// own identity, which tells a copy. Written only where those logs change.

// Guards the record cache and the causes said of record writes that failed, and
// serialises this process's record writes.
extern std::mutex g_records_mutex;

// The identity recorded beside `database`; nullopt when there is no record, it is a
// copy, or something other than a regular file stands in its place (a FIFO, a device or
// a socket would hold an open that waits: it is never opened); with the error number
// where it is there but cannot be looked at or read. A record unchanged since it was
// last read costs one status query. Under g_records_mutex.
// What tells one version of a record file from the next: each is written under a new
// inode and renamed into place; a copy put in its place is born anew.
struct RecordStamp {
  FileIdentity identity;
  std::uint64_t size = 0;
  std::int64_t modified_s = 0;
  std::uint32_t modified_ns = 0;
  bool operator==(const RecordStamp&) const = default;
};
RecordStamp stamp_of(const struct statx& st);

// A write-ahead log's header: its first 32 bytes, whose salts SQLite draws anew for
// every log it begins anew (but see LogId).
using LogHeader = std::array<unsigned char, 32>;

// A log's first commit frame: its number, counted from 1, and the running checksum it
// carries, which SQLite takes over the header and every frame up to it.
struct FirstCommit {
  std::uint32_t frame = 0;
  std::array<std::uint32_t, 2> sum{};
  bool operator==(const FirstCommit&) const = default;
};

// Which log: its header and its first commit. SQLite writes the same 32 bytes at the
// head of a log again until a commit carries them (a log begun anew whose first write
// is rolled back, or whose writer is killed and recovered, is begun again with them),
// never once one has; a header without its first commit names no log. The record of
// an earlier build kept a log the program wrote into by its header alone (`commit`
// none): that one is known by its header, and only ever kept as such.
struct LogId {
  LogHeader header{};
  std::optional<FirstCommit> commit;
  bool operator==(const LogId&) const = default;
};
// Whether the log `found` (read, with its first commit) is the log `remembered`.
bool is_log(const LogId& remembered, const LogId& found);

// The logs the record keeps as the file's own while they stand beside it: only ever a
// reason to fold a log, as plain SQLite folds it, never to set one aside (why, in
// identity_record.cpp).
struct LogMemory {
  struct Met {
    enum class How {
      Own,    // the program wrote into it, or left it to a live SQLite of this file
      Begun,  // the program's own connection began it: folded whole by that
              // connection's close, it is forgotten
    } how = How::Own;
    LogId id;
    bool operator==(const Met&) const = default;
  };
  std::vector<Met> met;  // oldest first, at most kMetLogs
  bool operator==(const LogMemory&) const = default;
};
inline constexpr std::size_t kMetLogs = 6;

// A write of the file by a connection of the program, as the file layer watched it
// from its first write to its end (file_layer.cpp).
struct FileWritten {
  // The memory as the write began.
  LogMemory before;
  // Whether it changed the file's content: a commit that wrote any page but page 1, or
  // page 1 beyond its mode bytes (18-19), change counter (24-27) and version numbers
  // (92-99); or a fold of a log's commits. A switch of the journal mode alone changes
  // none.
  bool content = false;
  // A fold: the log folded, where it is known, and whether it was removed once all
  // of it was in the file.
  std::optional<LogId> folded;
  bool folded_whole = false;
};
struct RecordRead {
  std::optional<FileIdentity> identity;
  int error = 0;
  // The record file read, where a regular file stands there.
  std::optional<RecordStamp> stamp;
  // What it remembers of the logs beside the recorded file.
  LogMemory logs;
};
RecordRead look_up_record(const std::string& database);
// "the database file's identity record RECORD cannot be read: CAUSE": where the record
// is to decide, one that cannot be read decides nothing.
std::string unreadable_record_text(const std::string& database, int error);
// Why a write of the record failed: the error number of the step that failed, and the
// text that names the file it failed on, the record or its temporary, and the cause.
struct RecordUnwritten {
  int error = 0;
  std::string text;
};
// Records `identity` beside `database`, durably. A failure is said on standard error
// once per cause: a cause met again at the next lock is not said again, another one is,
// and so is any once a write went through. Under g_records_mutex.
// With `logs`, the record also keeps the logs that are the file's own.
std::expected<void, RecordUnwritten> write_record(const std::string& database, const FileIdentity& identity,
                                                  const LogMemory& logs = {});

std::string record_path(std::string_view database);
// The temporary a record is written under before it is renamed into place:
// "NAME-identity.RANDOM.PID.tmp", RANDOM kTemporaryRandomDigits lower-case hexadecimal
// digits new at each try (earlier builds wrote "NAME-identity.PID.tmp"). Its writer
// makes it exclusively, never opening what stands at a name, and holds it from its
// creation to its rename by a write lock of its open file description on the whole
// file (lock_whole_file): a process number names no process in another namespace, the
// lock is seen from all.
inline constexpr std::string_view kTemporarySuffix = ".tmp";
inline constexpr std::size_t kTemporaryRandomDigits = 16;
// Whether `text` is a temporary's random part: kTemporaryRandomDigits lower-case
// hexadecimal digits.
bool temporary_random_part(std::string_view text);
// Whether `text` is `digits` lower-case hexadecimal digits, as the random parts of the
// names the program gives its own files are written.
bool lower_hex_digits(std::string_view text, std::size_t digits);
// Removes the record's temporary `name` of the folder open at `folder`, beside the
// database file `database_name`, where it is a leftover of the program's own by
// housekeeping's rule: a regular file of one name, of the program's user (run by root,
// or of the database file's owner), that no program holds (housekeeping's own lock on
// it is granted). Anything else there is left as it is, and never opened for writing.
// The look and the lock run in a process of their own descriptors: a descriptor of
// this process closed on a file SQLite holds (the entry may become one of its names
// meanwhile) would drop SQLite's locks on it. Nothing is removed where that process
// cannot be made.
void remove_record_leftover(int folder, const std::string& database_name, const char* name);

// The whole-file open-file-description locks (common/description_lock.hpp), which the
// explicit save's lock file beside a manuscript is told by too.
using tarvend::lock_whole_file;
using tarvend::whole_file_held;
using tarvend::without_description_locks;

// --- The files beside the database.

std::string journal_path(std::string_view database);
std::string wal_path(std::string_view database);
std::string shm_path(std::string_view database);
// The folder that holds `database`.
std::string folder_of(std::string_view database);

bool exists(const std::string& path);
bool write_all(int fd, std::string_view bytes);
// Makes a rename or a removal in the database's folder durable. Best effort: a file
// system that cannot flush a folder has nothing more to give.
void flush_folder(std::string_view database);

// "20261213T071130Z-1a2b3c4d": when a file was set aside, and a few random digits so
// that two set aside in one second keep apart.
std::string set_aside_tag();

// The mode of what stands at `path` (the entry itself: a symbolic link is one); nullopt
// for nothing.
std::optional<mode_t> entry_mode(const char* path);
// The same when it is anything but a regular file; nullopt for a regular file or nothing.
std::optional<mode_t> odd_entry(const char* path);
// "a FIFO stands in its place", "a directory stands in its place", …
std::string what_stands(mode_t mode);
// What stands at `path` where SQLite must never open it, as what_stands says it:
// anything but a regular file, a regular file with more than one name (another file's
// second name: SQLite would write into that file, or remove a name of it), or the root
// of a mount (a file mounted there shows one name, and is as much another file).
// nullopt for a regular file of one name, or nothing.
std::optional<std::string> unusable_entry(const char* path);
// The same of an entry whose status (entry_status) is `st`.
std::optional<std::string> unusable_entry(const struct statx& st);
// Whether the entry of status `st` (entry_status) is the root of a mount, as the kernel
// says (Linux 5.8 and later); a kernel that cannot say counts none.
bool mount_point(const struct statx& st);

// Runs `work(argument)` in a process of its own that shares this one's memory but not
// its descriptor table, and waits for it to end. A record lock belongs to the table
// that took it, and closing a descriptor drops every lock its table holds on that file:
// there, a descriptor may be opened on a file that SQLite holds locked, and closed,
// without dropping SQLite's locks. It needs no call that a sandbox commonly refuses.
// `work` makes system calls only: no allocation, no lock, nothing a sanitizer checks.
// The kernel ends that process when the thread that made it ends, so a killed program
// leaves no work of its own running. 0, or the error number where such a process
// cannot be made (nothing was run then); `ended`, where given, is how the process ended,
// as waitpid tells it.
int with_own_descriptors(void (*work)(void*), void* argument, int* ended = nullptr);

// The error number a failure armed at a fault point names by its message ("ENOSPC",
// "EACCES", "EIO", …); `otherwise` for any other text.
int armed_error(std::string_view name, int otherwise);

// Makes `path`, empty, for a test that waits for it. System calls only.
void make_marker(const char* path);
// Holds the calling thread where a failure is armed at `point` (fault::hold): its
// message is the path to wait for, and the one made is that path with kHeldSuffix
// added. The set-aside's work, in its process of its own, holds by fault::hold_until.
void hold_at(const char* point);

struct GuardedFile;

// What the guard judged of the journal or the log beside the file at this lock: the one
// SQLite may then open, to play or to fold. A look at a path and SQLite's open of it are
// two moments; what SQLite opens must be the very file judged.
struct Looked {
  // Whether the guard judged at all: a file it could not identify, or whose path names
  // another file, is left to SQLite as it stands.
  bool judged = false;
  // The journal or the log judged and left to SQLite; none where none lay there, or
  // where the one there was set aside (a log is emptied in its place). An empty one
  // holds nothing SQLite would play or fold, and is taken whatever it is.
  std::optional<FileIdentity> identity;
  // A journal's size as judged: no SQLite writes it while the file is held to play it.
  // A log's grows with the commits of the live SQLite it was left to.
  std::optional<std::uint64_t> size;
  // A journal's header as judged (its first bytes as SQLite reads them: magic, record
  // count, nonce, pages at the start, sector and page size). A journal written anew
  // where the judged one stood may take its inode number and its size, and on a file
  // system that keeps no birth time nothing else of its status tells it apart: its
  // nonce does, drawn anew for every journal SQLite writes.
  std::optional<std::string> header;
  // A log's header and first commit, where it holds a commit.
  std::optional<LogId> log;
};

// --- Who uses a write-ahead log (lock_holders.cpp). The kernel answers a question of a
// lock with one lock that stands in its way, and names its holder by the process number
// the asker's pid namespace gives it (0 for a process that namespace cannot see, -1 for
// a lock held through an open file description). Each process the questions name is
// then read from its own /proc/PID: which files its descriptors are (the stat of
// /proc/PID/fd/N, in the numbers the program's own stat gives), and the locks held
// through each (the "lock:" lines of /proc/PID/fdinfo/N). Nothing is read of any other
// process: what telling the holders costs does not grow with the machine's locks. The
// device those lines print is the file system's own, which on btrfs or a layered mount
// is not the one stat gives: it is never compared.

// One lock, as a holder's line or a question's answer gives it (a waiter's line is none).
struct ListedLock {
  enum class Kind {
    Process,              // POSIX: a process's record lock, as SQLite takes
    OpenFileDescription,  // OFDLCK: held through an open file description, no process named
    Other,                // FLOCK, a lease, or any kind the kernel may add
  } kind = Kind::Other;
  bool write = false;
  // As the program's pid namespace names the holder: 0 where it cannot be told there
  // (another namespace's process), -1 where no process holds it (OFDLCK).
  long long pid = 0;
  std::uint64_t device = 0;  // makedev(major, minor), as the line prints it
  std::uint64_t inode = 0;
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;  // nullopt: to the end of the file, however long
  bool operator==(const ListedLock&) const = default;
};

// The locks of a descriptor's fdinfo text (its "lock:" lines; every other line is not a
// lock), lines of locks on no inode left out; EBADMSG where a lock line cannot be read.
std::expected<std::vector<ListedLock>, int> parse_held_locks(std::string_view fdinfo);

// One descriptor of a holder: which file it is, and the locks held through it.
struct HeldFile {
  FileIdentity file;
  std::vector<ListedLock> locks;
};

// A process a question named, as its /proc tells it.
struct Holder {
  long long pid = 0;
  enum class Read {
    Whole,       // `files`: its descriptors of the index's or the database file's inode
    Ended,       // it ended since it was named: it holds nothing
    Unseen,      // the program cannot see it: named 0 (another pid namespace), or the
                 // program's /proc is of another pid namespace than the program
    Unreadable,  // its files cannot be read (`error`: another user's process)
  } read = Read::Whole;
  int error = 0;
  std::vector<HeldFile> files;
};

// What the questions answered of the log's shared-memory file (`index`) and of the
// database file, and each process they named (but the program), as read.
struct LockList {
  long long program = 0;
  std::vector<ListedLock> index;
  std::vector<ListedLock> database;
  std::vector<Holder> holders;
};

// Asks the kernel which locks stand where SQLite locks the database file (its pending
// and reserved bytes and its shared range, bytes 0x40000000-0x400001ff), through the
// descriptor SQLite holds it by, from the program's own process: the program's own
// locks stand in nobody's way there, another process's do, whatever its namespace and
// whatever file system holds the file. Each answer is a lock of another holder; none
// where nobody holds the file. The error number where it cannot be asked.
std::expected<std::vector<ListedLock>, int> ask_database_holders(const GuardedFile& file);
// A lock the kernel answered a question with (F_GETLK, F_OFD_GETLK), on `file`.
ListedLock answered_lock(const struct flock& answer, const FileIdentity& file);

// Reads each process the answers name (but the program) from /proc; `index` is the
// shared-memory file the answers are of, none where none stands at its path. The error
// number where the reading fails (no /proc in a sandbox, no memory, an I/O error);
// a holder of another user is Unreadable, one that ended Ended.
std::expected<LockList, int> read_holders(std::vector<ListedLock> index_answers,
                                          std::vector<ListedLock> database_answers,
                                          const std::optional<FileIdentity>& index, const FileIdentity& database);

// Who uses the log: the holders of the database file and of its shared-memory file.
enum class LogHolders {
  None,          // nobody: whoever held it has let go
  OwnOnly,       // the program's own process alone: a connection of its own lets go
  LiveSqlite,    // every other holder is a live SQLite of this very database file
  SettingAside,  // another program's set-aside: a write lock on the whole index, held
                 // through an open file description
  ReadingWhole,  // a program that only looks at it: the same, for reading
  Unseen,        // a holder the program cannot see (another pid namespace)
  Unreadable,    // a holder whose files the program cannot read (another user's)
  UsesFile,      // a holder of this very database file that is no live SQLite of it
                 // through the index its path names (that index removed or replaced,
                 // or a lock no SQLite takes)
  Elsewhere,     // any other holder of the index: no user of this file
};
struct HoldersTold {
  LogHolders holders = LogHolders::None;
  // Unreadable: the first such holder, and why.
  long long pid = 0;
  int error = 0;
};
// A holder is a live SQLite of the database file only where all its locks on the index
// are of the kind SQLite takes there (a process's, within bytes 120-128: eight locks and
// the byte that tells the first connection) and it holds one of SQLite's kind on the
// database file itself (a process's, within the bytes from 0x40000000 that SQLite
// locks): a connection of the file it opened, through the index the path names. Which
// file a holder's descriptor is, is told by device and inode as stat gives them. A
// holder of the database file (any lock within SQLite's bytes) uses the log, whatever
// it holds of the index. The program's own locks count for nothing either way.
HoldersTold classify_log_holders(const LockList& list, const std::optional<FileIdentity>& index,
                                 const FileIdentity& database);

// Who uses the log, as the answers name them: read_holders, then classify_log_holders.
// A verdict to wait (any but None and LiveSqlite) is told again without reading the
// holders anew while the answers are the same of the same files and each process they
// name is the one that was read (the same pid, started at the same time), for up to two
// minutes, on the thread that read it: a wait reads a holder's descriptors once, however
// many it has. The error number where the reading fails.
std::expected<HoldersTold, int> tell_log_holders(std::vector<ListedLock> index_answers,
                                                std::vector<ListedLock> database_answers,
                                                const std::optional<FileIdentity>& index,
                                                const FileIdentity& database);

// Who holds the database file open at `file` but the program: none where no other
// process holds it (asked of the file itself, ask_database_holders), else each holder
// the answers name, read and classified as tell_log_holders does, against the
// shared-memory file the path names now (none where none stands there). A holder that
// holds only that shared-memory file is not asked for: only a holder of this very file
// writes this file's log. The error number where a question or a read fails.
std::expected<HoldersTold, int> tell_holders_of_file(const GuardedFile& file);

// --- Setting a journal or a log aside, whole (set_aside.cpp): a folder beside the
// database, "NAME.set-aside-TIME-RANDOM", holding a copy of the database file as it
// stood and the journal or the log, so that plain SQLite opens that folder's database
// to what it would have served. The folder is filled and flushed under a temporary
// name, "….PID.tmp", and only then named; only then is the journal removed from its
// place, or the log emptied in its place (a process that opened it a moment before
// then finds it empty: it is never renamed, nor is its shared-memory file). It is named
// by a rename that refuses to replace anything; where the file system's rename takes
// no flag, the folder is made under its name and the filled folder's files are linked
// into it, the copy of the database file last, before the filled folder goes.

struct SetAside {
  enum class Kind {
    Done,       // set aside, in `folder`
    Gone,       // the journal or the log was gone: nothing to do
    Changed,    // the journal, the log or the record is no longer what was judged:
                // nothing was moved, and it is to be judged again
    LetGo,      // every holder met let go before it was read: nothing was moved, and
                // the lock, free now, is to be asked again
    InUse,      // a live SQLite of this file uses the log: it is left to SQLite
    Busy,       // a holder that is no live SQLite of this file holds the database file
                // or the log's shared-memory file (`holders` says which): judge it
                // again once it lets go
    CannotAsk,  // the file system answers no question of a lock (`error`): whether
                // a process uses the log cannot be asked, and it is left to SQLite
    Moved,      // the path names another file than the one SQLite holds, or none:
                // left to SQLite
    Replaced,   // the journal, the log or the shared-memory file is no longer the
                // regular file it was: nothing was moved
    Failed,     // the work's process, a look, an open, the copy, or a step after it,
                // failed with `error`: nothing was moved
    Ended,      // the work's process ended before it finished: by `signal`, or with
                // `status`; `folder` is set where it had set the journal or the log
                // aside whole there
  } kind = Kind::Failed;
  int error = 0;
  int signal = 0;
  int status = 0;
  HoldersTold holders;
  std::string folder;
  // Failed where no road could name the folder: the rename's refusal of its flag; the
  // links' refusal is `error`, or with `filled_folder_stays`, the filled folder's
  // removal's once its files were linked.
  int rename_refused = 0;
  bool filled_folder_stays = false;
};

// What the guard judged a journal or a log on: the set-aside goes ahead only while it
// still holds, once the work holds its locks. Anything else is judged anew.
struct Judged {
  FileIdentity neighbour;
  // The journal's or the log's size, and its header, as read when it was judged: a
  // log's 32 bytes (a log is never judged on fewer bytes than its header), a journal's
  // first header as SQLite reads it (journal_format::kJournalHeaderSize bytes, fewer
  // where the journal is shorter).
  std::uint64_t size = 0;
  unsigned char header[32] = {};
  std::size_t header_size = 0;
  // The record the judgement rested on, where it did; one of no file (inode 0) where it
  // rested on there being none.
  std::optional<RecordStamp> record;
  // A log's header and first commit.
  LogId log;
  // Why a log was judged another file's: it is of another page size than the file's,
  // or it cannot be the own log of a file whose header says the rollback journal.
  enum class LogReason { PageSize, RollbackHeader };
  LogReason log_reason = LogReason::RollbackHeader;
};

// Sets the journal (`log` false) or the log beside the file aside, where it is still
// as `judged`. A log is set aside only while no process holds any lock on its
// shared-memory file, which is held meanwhile: an SQLite that opens the log waits
// until the log is empty. A journal is removed only where its path still names the
// journal copied. Only a work that ran to its end is Done. Every folder it leaves
// (`folder`: Done, or Ended with its journal or log set aside whole all the same) is
// counted against the connection's folders (may_make_folder).
SetAside set_aside_whole(GuardedFile& file, const std::string& neighbour, bool log, const Judged& judged);

// --- A pair SQLite reads whole but will not fold, set aside whole as the start makes it
// whole (log_page_size.cpp, set_aside.cpp). The folder is made and held by the start
// before anything is copied, and filled in two turns: the start puts there the new log
// (under the log's name) made of what SQLite reads of the two, and the set-aside's work,
// holding the log's shared-memory file, copies the database file and that file into it,
// names it, and exchanges the new log with the log beside the file in one rename. Where
// the file system's rename takes no flag, the work copies the log into the folder too,
// the new log moved aside to a name of its own there, names the folder as any set-aside
// does on such a file system (by links into a folder made under the name), and renames
// the new log over the log. The folder then holds the file, the log and its
// shared-memory file as they stood.

// The names the start's own work files take in that folder while it fills it (beside
// the database file's, its log's and its shared-memory file's), which housekeeping
// removes with the folder where that work ended on the way: the new file of what SQLite
// reads of the two ("NAME.read", and the rollback journal SQLite makes beside it as it
// writes it), and the log's commits folded at its page size ("NAME.folded").
inline constexpr std::string_view kPairReadSuffix = ".read";
inline constexpr std::string_view kPairFoldSuffix = ".folded";
// Where the rename takes no flag, the new log's name there once the log's own name holds
// the log's copy ("NAME.new-wal").
inline constexpr std::string_view kPairNewLogSuffix = ".new-wal";
// Every name a set-aside writes in its folder: the copy of the database file and the
// journal or the log; where the start makes a pair whole, the log's shared-memory file
// too, and the work files above. Housekeeping removes no other name, and the start
// empties its own unnamed folder of these.
std::vector<std::string> names_a_set_aside_writes(const std::string& database_name);

struct PairFolder {
  std::string folder;     // "NAME.set-aside-TIME-RANDOM"
  std::string temporary;  // "NAME.set-aside-TIME-RANDOM.PID.tmp": made, and held by `fd`
  int fd = -1;
  bool named = false;
  // Named by links into a folder made under the name: `fd` still holds the folder it
  // was filled in, whose names of the same files go once the new log is in place.
  bool linked = false;
};
// Makes the folder under its temporary name, of mode 0700, given to the owner of the
// database file of status `database` where run by root, and holds it (a read lock of its
// open file description, as a set-aside's work holds its folder). The error number
// where it cannot be made.
std::expected<PairFolder, int> make_pair_folder(const std::string& database, const struct statx& database_st);
// Removes the folder, unless it was named, with what stands in it at the names a pair's
// work writes; closes it.
void drop_pair_folder(const std::string& database, PairFolder& folder);
// What the start read the two as: the database file, and the log (its size and header).
struct PairJudged {
  FileIdentity file;
  FileIdentity log;
  std::uint64_t log_size = 0;
  LogHeader log_header{};
};
// Where the set-aside's work is to kill the program, for a test: once the folder is
// filled (not yet named); where the rename takes no flag, once the log's copy is linked
// into the folder made under the name and the file's copy is not yet; once it is named;
// or once the new log stands in the log's place.
enum class PairKill { None, Filled, Linking, Named, Exchanged };
// Sets the pair aside whole in `folder`, which holds the new log at the log's name, and
// puts the new log in the log's place: Done, with `folder` named; Busy, where a process
// holds the log's shared-memory file (`holders` is not read); Changed, where the file or
// the log is no longer what was judged; Failed (`error`, and `rename_refused` where the
// file system's rename takes no flag and it makes no link either) or Ended, where
// nothing is left changed beside the file. Only while the start's own connection holds
// the database file exclusively.
SetAside set_pair_aside(const std::string& database, PairFolder& folder, const PairJudged& judged, PairKill kill);

// How a set-aside that cannot be done is named: "PREFIX PATH cannot be set aside: CAUSE",
// CAUSE the system's text, or kReplacedMeanwhile.
std::string set_aside_refusal(std::string_view prefix, const std::string& path, const SetAside& failed);

// The one line on standard error: "PREFIX NEIGHBOUR in FOLDER, with a copy of the
// database file as it stood REASON DATABASE".
void report_set_aside(std::string_view prefix, const std::string& neighbour, const std::string& folder,
                      std::string_view reason, std::string_view database);


// --- The file layer's view of a database file.

// A database file opened through the layer: its own header, then the base layer's
// file. Other files are the base layer's alone, but for the main journal
// (file_layer.cpp).
struct GuardedFile {
  sqlite3_file base;
  sqlite3_file* real;
  const char* path;      // SQLite keeps the name valid until the file is closed
  bool watched;          // opened for writing
  bool read_only_stand;  // asked for writing, opened for reading only (the file refused)
  int read_only_cause;   // then, why the open for writing failed, where it is known
  bool identified;       // `identity` is that of the file SQLite holds open (what the
                         // record's logs are written on)
  FileIdentity identity;
  // The descriptor SQLite holds the file by, as its reads showed it (it reads the
  // header as it opens the file); -1 where none was seen. Who else holds the file is
  // asked through it: a descriptor of ours, once closed, would drop this process's
  // locks on the file.
  int descriptor = -1;
  int lock;
  // A write transaction has begun (the reserved lock) and SQLite has not yet written to
  // the file in it: its first write asks whether the file still stands at its path.
  bool first_write_pending = false;
  // Why the last lock or log write was refused: the record could not be written, a
  // path beside the file holds something that must not be opened, or a neighbour
  // cannot be used.
  std::string refusal;
  // The set-aside folders this connection made, over all its locks (see
  // may_make_folder).
  int folders_made;
  // The connection asked for synchronous EXTRA (SQLite tells the file of each pragma
  // before it runs it): a journal it plays is removed with its folder flushed.
  bool asks_extra = false;
  // The file's header said write-ahead logging when the connection last took the file
  // from no lock (as the guard read it then): the connection turns it back to the
  // rollback journal as it ends (found_write_ahead_logging), unless it set a journal
  // mode itself (`PRAGMA journal_mode = …`: the start, which turns the file back at its
  // open and answers for that itself, or another program's connection on this layer).
  bool logging_header_found = false;
  bool set_journal_mode = false;
  // The log SQLite opened for this connection, or began, where the guard knows which
  // (its header and first commit), and whether this connection began it: what a write
  // into it or a fold of it starts from, where the log at the path still begins so.
  std::optional<LogId> log;
  bool log_begun = false;
  // A write of the file the layer watches for the record, from its start to its end
  // (file_layer.cpp).
  struct Watch {
    enum class Kind {
      Commit,  // a transaction under the rollback journal, from its first write
      Fold,    // a fold of the log into the file (a checkpoint, or the fold at a close
               // or a switch out of write-ahead logging), from its lock
    } kind = Kind::Commit;
    FileWritten written;
    // The file as the write began: its change counter and page size, and (Commit) its
    // page 1.
    std::uint32_t counter = 0;
    std::uint32_t page_size = 0;
    std::vector<unsigned char> page_one;
    // Commit: a page but page 1 written, or the file cut.
    bool other_pages = false;
    // Fold: whether it wrote any page; whether it began with the log's checkpoint lock,
    // whose release ends it.
    bool pages_written = false;
    bool by_checkpoint_lock = false;
  };
  std::optional<Watch> watch;
  // A write of the current transaction was looked at for a watch (one per transaction).
  bool write_watched = false;
};

// Whether the connection of `file` may make another set-aside folder: at most
// kFoldersPerOpen over all its locks, or over every connection its thread opens while
// a SetAsideBudget lives there (the start's open, which tries again on new
// connections). A journal or log renamed into place again and again would otherwise
// take a whole copy of the database file at every round. set_aside_whole counts each
// folder it leaves.
inline constexpr int kFoldersPerOpen = 2;
bool may_make_folder(GuardedFile& file);

// Whether the path no longer names the file SQLite holds open (or that cannot be told).
bool has_moved(GuardedFile& file);

// Where the log is of another page size than the file's header gives
// (write_ahead_log.cpp's step 2): whether SQLite reads the file with the log beside it
// whole (every page is then the log's: the log's database, read by SQLite in this
// process's memory) while the file alone does not read whole (read by SQLite as it
// stands). Neither read takes the log's shared-memory file. The answer is kept for the
// two as they stand (the log's and the file's identity, size and time), so that the
// connections that meet them again do not read them again; the error number where
// either read cannot be had.
std::expected<bool, int> pair_whole_beside_unread_file(const GuardedFile& file);
// Whether a PairsMadeWholeHere lives on this thread: the start's.
bool pairs_made_whole_here();

// Where SQLite found the database damaged and a log with commits lies beside it: the
// refusal's text, naming the log and why SQLite will not fold it (its last commit holds
// a database of another page size than its frames; or SQLite reads the pair whole but
// its checkpoint refuses it; or nothing of the pair reads whole), and, where the start
// makes such a pair whole, that it does (log_page_size.cpp). Where the log cannot be
// read, that; nothing where it tells nothing of the failure.
std::string unfolded_log_refusal(const GuardedFile& file);

// How a neighbour that cannot be used is named: "SUBJECT PATH STEP CAUSE", as "the
// database file's rollback journal …-journal" " cannot be read: " "Input/output error".
std::string named_refusal(std::string_view subject, std::string_view path, std::string_view step, int error);
// Refuses the lock SQLite asked for with `text`; `code` is what the lock returns.
int refuse(GuardedFile& file, std::string text, int code);
// The code a refusal whose cause is the error number `error` answers: SQLite's own for
// a lack of memory where the system found none (ENOMEM: "out of memory"), else
// `otherwise`.
int refusal_code(int error, int otherwise);
// Refuses the lock for what stands at a neighbour's path that SQLite must not open:
// "SUBJECT PATH cannot be opened: WHAT", as unusable_entry says WHAT.
int refuse_unusable(GuardedFile& file, std::string_view subject, std::string_view path, std::string_view what);

// Reads the first `size` bytes of the database file through SQLite's own descriptor
// (a descriptor of ours, once closed, would drop this process's locks on the file).
// 0, or the error number of the read. Its fault point fails it as an I/O error.
int read_file_header(GuardedFile& file, char* out, int size);

// "the database file DATABASE cannot be read: CAUSE"
std::string unreadable_file_text(const GuardedFile& file, int error);

// Whether SQLite, holding the file shared, will take the journal beside it as hot and
// play it (or have it judged): a regular file there, its first byte not zero, no
// connection holding the file's reserved lock (a writer making it), the file not empty.
bool hot_journal_beside(GuardedFile& file);

// --- The logs the record keeps as the file's own (identity_record.cpp). Each change is
// made under the memory's lock (a kernel lock every process of the program takes), on
// what the record holds under that lock, written durably, and only while the path
// still names the file: a write into a log keeps it, a content write of the program's
// made without it forgets it.

// The memory's lock (identity_record.cpp): a kernel lock on the database file's folder
// that every process of the program takes, with this process's g_records_mutex.
// Where another process holds that lock for longer than a process of the program does
// (kMemoryLockWait), the change is made under the mutex alone, and for
// kMemoryLockRest from then on this process only tries the lock, without waiting.
inline constexpr auto kMemoryLockWait = std::chrono::seconds(1);
inline constexpr auto kMemoryLockRest = std::chrono::minutes(1);
class MemoryLock {
 public:
  explicit MemoryLock(std::string_view database);
  ~MemoryLock();
  MemoryLock(const MemoryLock&) = delete;
  MemoryLock& operator=(const MemoryLock&) = delete;

 private:
  std::unique_lock<std::mutex> mutex_;
  int folder_ = -1;
};

// The log open at `fd`, of `size` bytes, where it holds a commit: its header and its
// first commit, read up to there. `hint`: a log known to begin with the same header is
// that log (a header that carries a commit is never written again), and is read no
// further.
std::optional<LogId> log_in(int fd, std::uint64_t size, const std::optional<LogId>& hint = std::nullopt);

// What is remembered of the logs of the file SQLite holds: the record's (`recorded`,
// read under g_records_mutex), where it names the file; nothing otherwise.
LogMemory remembered_logs(const GuardedFile& file, const RecordRead& recorded);

// Keeps `id` in the record as a log that is the file's own from now on: one the
// program writes into (`how` Own, or Begun where its own connection began it), or one
// it leaves to a live SQLite of this very file (Own). Nothing is written where the
// record keeps it so already. Written ahead of the write it is for: a log so kept
// that never came to be is never met.
std::expected<void, RecordUnwritten> remember_log(GuardedFile& file, const LogId& id, LogMemory::Met::How how);

// The record follows a write the program made: where it changed the file's content,
// every log it kept that was not beside the file (and is not at the path now) is
// forgotten, as is a log its own connection began and folded whole. A log put back
// afterwards is judged by what the pair shows, as plain SQLite meets it. Best effort,
// once the write is made: a record not written only keeps a log longer, which only
// ever has it folded while it stands there.
void record_file_written(GuardedFile& file, const FileWritten& written);

// SQLite took the file exclusively straight from a shared lock, to play a hot journal
// (hot_journal.cpp). `looked`: the journal SQLite may then open to play.
int settle_hot_journal(GuardedFile& file, Looked& looked);
// A connection that cannot play a journal (it only reads, or asked to write and got
// the file for reading only) took its shared lock: a hot journal of another file is
// moved aside, one of this file named where the connection asked to write
// (hot_journal.cpp).
int settle_journal_for_reader(GuardedFile& file);
// A connection took its shared lock, a regular write-ahead log lies beside the file and
// SQLite is about to look for it (write_ahead_log.cpp). `looked`: the log SQLite may
// then open.
int settle_write_ahead_log(GuardedFile& file, Looked& looked);
// A connection took its shared lock, no log SQLite would open lies beside the file, and
// SQLite is about to read it: where the file's header says write-ahead logging, SQLite
// opens a log and its shared-memory file all the same, and another process that holds
// the file must be a live SQLite of it through the shared-memory file its path names
// (write_ahead_log.cpp).
int settle_log_to_come(GuardedFile& file);

}  // namespace tarvend::store::guard
