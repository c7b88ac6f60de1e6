// The judge of a hot rollback journal: whether it was written for the file that stands
// beside it, and what to do with one that was not, or that cannot be used.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "common/fault_point.hpp"
#include "store/guard/file_bytes.hpp"
#include "store/guard/parts.hpp"
#include "store/guard/guard.hpp"
#include "store/guard/journal_format.hpp"

namespace tarvend::store::guard {
namespace {

// Why a hot journal cannot be judged or played: the text that names the entry, the step
// and the cause, and the code the lock is refused with.
struct Unusable {
  std::string text;
  int code;
};

Unusable journal_fault(const std::string& journal, std::string_view step, int error) {
  return {named_refusal(kJournalRefusalPrefix, journal, step, error),
          step == kJournalCannotBeRead ? SQLITE_IOERR_READ : SQLITE_CANTOPEN};
}

// What SQLite's rollback takes from the connection that would play a journal of the
// file: its sector size (512 where a write cannot harm the bytes around it) and the
// longest super-journal name the file layer takes.
journal_format::Player player_of(GuardedFile& file) {
  journal_format::Player player;
  if ((file.real->pMethods->xDeviceCharacteristics(file.real) & SQLITE_IOCAP_POWERSAFE_OVERWRITE) == 0) {
    const int sector = file.real->pMethods->xSectorSize(file.real);
    player.sector_size =
        sector < 32 ? 512 : std::min(static_cast<std::uint32_t>(sector), journal_format::kMaxSectorSize);
  }
  player.name_limit = static_cast<std::uint32_t>(sqlite3_vfs_find(vfs_name())->mxPathname) + 1;
  return player;
}

// What SQLite does with the super-journal a journal names (a transaction over several
// database files): where it is there, it plays the journal, then reads every journal
// the super-journal lists, and removes the super-journal unless one of them still
// names it; where it is gone, it removes the journal unplayed. A super-journal is
// trusted only where it is this journal's, as SQLite always leaves one: it lists this
// very journal (a path that names its file, whatever links lead there) and is none of
// the files beside the database. Anything else (a journal crafted to name the database
// file, its record or any document) would have SQLite remove that file once it played
// the journal; and so is one copied or moved with its folder since the write (its
// entries name the old place): the lock is refused, naming the super-journal and why,
// before anything is played or removed.

// The subjects a super-journal must not be, as the refusal names them ("the database
// file's identity record").
std::string_view subject(std::string_view prefix) { return prefix.substr(0, prefix.size() - 1); }

Unusable unusable_super_journal(const std::string& super, const std::string& why) {
  return {std::string(kSuperJournalRefusalPrefix) + super + std::string(kSuperJournalCannotBeUsed) + why,
          SQLITE_CANTOPEN};
}

// The neighbour of the database that `st` is, where it is one; nullopt otherwise.
std::optional<std::string_view> neighbour_it_is(GuardedFile& file, const struct statx& st,
                                                const struct statx& journal) {
  const FileIdentity it = identity_of(st);
  const auto is = [&](const std::string& path) {
    struct statx other;
    return status_of(path, other) && same_file(identity_of(other), it);
  };
  if ((file.identified && same_file(file.identity, it)) || is(file.path)) return subject(kDatabaseRefusalPrefix);
  if (same_file(identity_of(journal), it)) return subject(kJournalRefusalPrefix);
  if (is(record_path(file.path))) return subject(kRefusalPrefix);
  if (is(wal_path(file.path))) return subject(kWalRefusalPrefix);
  if (is(shm_path(file.path))) return subject(kShmRefusalPrefix);
  return std::nullopt;
}

// The largest super-journal SQLite writes: one name for each database of a connection
// (the main one and at most 125 attached), each a journal's path and a NUL.
std::uint64_t largest_super_journal() {
  constexpr std::uint64_t kDatabases = 126;
  return kDatabases * (static_cast<std::uint64_t>(sqlite3_vfs_find(vfs_name())->mxPathname) + kJournalSuffix.size() + 1);
}

// Reads the super-journal's list and screens it: every entry that stands there must be
// one SQLite may open (it opens each to read its end), and one must be `journal`.
std::optional<Unusable> screen_listed_journals(const std::string& super, int fd, std::uint64_t size,
                                               const std::string& journal, const struct statx& journal_st) {
  if (size > largest_super_journal()) return unusable_super_journal(super, std::string(kSuperJournalTooLarge));
  std::string list(size, '\0');
  int error = 0;
  if (!file_bytes::read_at(fd, reinterpret_cast<unsigned char*>(list.data()), list.size(), 0, error) || error != 0) {
    return Unusable{named_refusal(kSuperJournalRefusalPrefix, super, kJournalCannotBeRead, error != 0 ? error : EIO),
                    SQLITE_IOERR_READ};
  }
  const FileIdentity own = identity_of(journal_st);
  const std::string_view own_name = std::string_view(journal).substr(journal.rfind('/') + 1);
  bool listed = false;
  std::string elsewhere;  // a path of the journal's name that is not it: the folder moved
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t end = std::min(list.find('\0', at), list.size());
    const std::string entry = list.substr(at, end - at);
    at = end + 1;
    struct statx st;
    // What SQLite does not find, it does not open.
    if (entry.empty() || !entry_status(entry, st)) continue;
    if (const auto what = unusable_entry(st)) {
      return unusable_super_journal(
          super, std::string(kSuperJournalLists) + entry + std::string(kSuperJournalListsWhere) + *what);
    }
    if (same_file(identity_of(st), own)) {
      listed = true;
    } else if (elsewhere.empty() && std::string_view(entry).ends_with("/" + std::string(own_name))) {
      elsewhere = entry;
    }
  }
  if (listed) return std::nullopt;
  std::string why = std::string(kSuperJournalOmits) + journal;
  if (!elsewhere.empty()) why += std::string(kSuperJournalListsOnly) + elsewhere;
  return unusable_super_journal(super, why);
}

// Whether the super-journal a journal names is there, and this journal's. SQLite's own
// look takes any failure for "not there" (a dangling link, an empty file for gone) and
// then removes the journal unplayed; a look that fails for another reason than the
// name's absence (a folder the user cannot enter), or a super-journal that cannot be
// read, must decide nothing, so the lock is refused, naming it. Nor is anything but a
// regular file of one name there ever left to SQLite: it would open a FIFO and wait for
// good, and remove a device or another file's name once done.
std::expected<bool, Unusable> super_journal_present(GuardedFile& file, const std::string& super,
                                                    const std::string& journal, const struct statx& journal_st) {
  struct statx st;
  if (!entry_status(super, st)) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(
        Unusable{named_refusal(kSuperJournalRefusalPrefix, super, kJournalCannotBeRead, errno), SQLITE_IOERR_ACCESS});
  }
  if (const auto what = unusable_entry(st)) {
    return std::unexpected(
        Unusable{std::string(kSuperJournalRefusalPrefix) + super + std::string(kJournalRefusalCause) + *what,
                 SQLITE_CANTOPEN});
  }
  if (st.stx_size == 0) return false;
  // Before it is opened: a descriptor of ours on the database file, once closed, would
  // drop this process's locks on it.
  if (const auto neighbour = neighbour_it_is(file, st, journal_st)) {
    return std::unexpected(unusable_super_journal(super, std::string(kSuperJournalIs) + std::string(*neighbour)));
  }
  int error = 0;
  const int fd = open_regular(super, st, error);
  if (fd < 0) {
    if (error == 0 || error == ENOENT) return false;
    return std::unexpected(
        Unusable{named_refusal(kSuperJournalRefusalPrefix, super, kJournalCannotBeRead, error), SQLITE_IOERR_ACCESS});
  }
  const ClosedAtEnd closed(fd);
  const auto refused = screen_listed_journals(super, fd, st.stx_size, journal, journal_st);
  if (refused) return std::unexpected(*refused);
  return true;
}

// What SQLite's rollback would read of the journal: nullopt where it would play nothing
// of it (no valid first header, or a super-journal that is gone). A journal or a
// super-journal that cannot be read, or an entry SQLite must not open at the
// super-journal's path, is a fault: nothing may be decided or played.
// `read`: which journal was read, and its size; `there`: whether one was there.
std::expected<std::optional<journal_format::Facts>, Unusable> read_hot_journal(GuardedFile& file,
                                                                                 const std::string& journal,
                                                                                 Judged& read, bool& there) {
  struct statx st;
  int error = 0;
  const int fd = open_regular(journal, st, error);
  there = fd >= 0;
  if (fd < 0) {
    // Gone, or replaced by something else since the lock looked (the opens refuse it).
    if (error == 0 || error == ENOENT) return std::nullopt;
    return std::unexpected(journal_fault(journal, kJournalRefusalCause, error));
  }
  const ClosedAtEnd closed(fd);
  read.neighbour = identity_of(st);
  read.size = st.stx_size;
  // A journal cut shorter meanwhile leaves zeros where its header stood, and its size
  // then tells it from the one judged.
  read.header_size = static_cast<std::size_t>(std::min<std::uint64_t>(st.stx_size, journal_format::kJournalHeaderSize));
  if (!file_bytes::read_at(fd, read.header, read.header_size, 0, error) && error != 0) {
    return std::unexpected(journal_fault(journal, kJournalCannotBeRead, error));
  }
  auto found = journal_format::read(fd, player_of(file));
  if (found.error != 0) return std::unexpected(journal_fault(journal, kJournalCannotBeRead, found.error));
  if (!found.facts) return std::nullopt;
  if (const std::string& super = found.facts->super_journal; !super.empty()) {
    const auto present = super_journal_present(file, super, journal, st);
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::nullopt;
  }
  return std::move(found.facts);
}

// Whether the hot journal beside the file was written for another file, by what the
// journal's header and pages say against the file SQLite holds open, and nothing else:
// no record of which file the program used before tells a journal that a restore left
// beside the file from one that a killed write of another program left on it. Where the
// content cannot tell (it rules a file out only where no state a killed SQLite write
// leaves could look like it), the journal is the file's, and played as plain SQLite
// plays it. Not where the file's size could not be had: an error there is SQLite's to
// meet, as its playback needs the size too. A file header that cannot be read is a
// fault: it might have told the journal another file's, and SQLite's playback would
// write the journal's pages without reading the header.
std::expected<bool, Unusable> written_for_another_file(GuardedFile& file, const journal_format::Facts& facts) {
  sqlite3_int64 size = 0;
  if (file.real->pMethods->xFileSize(file.real, &size) != SQLITE_OK || size < 0) return false;
  std::string header(static_cast<std::size_t>(std::min<sqlite3_int64>(size, journal_format::kHeaderSize)), '\0');
  if (const int failed = read_file_header(file, header.data(), static_cast<int>(header.size())); failed != 0) {
    return std::unexpected(Unusable{unreadable_file_text(file, failed), SQLITE_IOERR_READ});
  }
  const std::span bytes(reinterpret_cast<const unsigned char*>(header.data()), header.size());
  return journal_format::judge(facts, bytes, static_cast<std::uint64_t>(size)) == journal_format::Belonging::Foreign;
}

int refuse(GuardedFile& file, const Unusable& unusable) { return refuse(file, unusable.text, unusable.code); }

}  // namespace

int read_file_header(GuardedFile& file, char* out, int size) {
  if (size <= 0) return 0;
  if (fault::hit(kFaultHeaderRead)) return EIO;
  const int rc = file.real->pMethods->xRead(file.real, out, size, 0);
  if (rc == SQLITE_OK) return 0;
  // A file cut shorter since its size was taken reads as zeros past its end: its
  // header then says what a file of that length says.
  if (rc == SQLITE_IOERR_SHORT_READ) return 0;
  int error = 0;
  (void)file.real->pMethods->xFileControl(file.real, SQLITE_FCNTL_LAST_ERRNO, &error);
  return error != 0 ? error : EIO;
}

std::string unreadable_file_text(const GuardedFile& file, int error) {
  return named_refusal(kDatabaseRefusalPrefix, file.path, kJournalCannotBeRead, error);
}

namespace {

// How many times a journal is judged, where the set-aside finds it changed since each
// judgement, before the lock is refused: while SQLite holds the file to play it, only
// a program that is no SQLite can change it. A connection that has made its set-aside
// folders (may_make_folder) is refused the same way before it would make another.
constexpr int kJournalJudgements = 8;

// Reads the hot journal beside the file, screening its super-journal, and sets it aside,
// whole, where its content shows it was written for another file (or another state of
// this one). `looked`: the journal SQLite may then open to play (none where it was set
// aside or is gone). Where the journal is no longer what was judged once the set-aside
// holds it, it is judged again.
int settle_journal(GuardedFile& file, const std::string& journal, Looked& looked, bool& set_aside) {
  set_aside = false;
  for (int judged = 0; judged < kJournalJudgements; ++judged) {
    looked = {};
    Judged on;
    bool there = false;
    const auto facts = read_hot_journal(file, journal, on, there);
    if (!facts) return refuse(file, facts.error());
    if (!file.identified || has_moved(file)) return SQLITE_OK;
    looked.judged = true;
    if (there) {
      looked.identity = on.neighbour;
      looked.size = on.size;
      looked.header = std::string(reinterpret_cast<const char*>(on.header), on.header_size);
    }
    if (!*facts) return SQLITE_OK;
    const auto foreign = written_for_another_file(file, **facts);
    if (!foreign) return refuse(file, foreign.error());
    if (!*foreign) return SQLITE_OK;
    hold_at(kFaultJournalHoldAfterJudgement);
    if (!may_make_folder(file)) break;
    const SetAside moved = set_aside_whole(file, journal, false, on);
    looked.identity.reset();
    looked.size.reset();
    looked.header.reset();
    switch (moved.kind) {
      case SetAside::Kind::Done:
        report_set_aside(kSetAsidePrefix, journal, moved.folder, kSetAsideReason, file.path);
        set_aside = true;
        return SQLITE_OK;
      case SetAside::Kind::Changed:
        continue;
      case SetAside::Kind::Ended:
        // Set aside whole all the same, where the journal had left its place.
        if (!moved.folder.empty()) report_set_aside(kSetAsidePrefix, journal, moved.folder, kSetAsideReason, file.path);
        [[fallthrough]];
      case SetAside::Kind::Failed:
      case SetAside::Kind::Replaced:
      // A log's answers alone; should one come, nothing is decided.
      case SetAside::Kind::InUse:
      case SetAside::Kind::Busy:
      case SetAside::Kind::LetGo:
      case SetAside::Kind::CannotAsk:
        return refuse(file, set_aside_refusal(kJournalRefusalPrefix, journal, moved),
                      refusal_code(moved.error, SQLITE_CANTOPEN));
      case SetAside::Kind::Gone:
        return SQLITE_OK;
      case SetAside::Kind::Moved:
        looked.judged = false;
        return SQLITE_OK;
    }
  }
  return refuse(file, std::string(kJournalRefusalPrefix) + journal + std::string(kChangedWhileJudged), SQLITE_BUSY);
}

}  // namespace

// SQLite took the file exclusively straight from a shared lock: it found a hot
// journal and is about to play it. A journal whose content shows it was written for
// another file (a backup put back beside a journal of the file's later state, say) is
// moved aside first; SQLite then finds none and reads the file as it is. A journal that
// cannot be read, whose super-journal cannot be looked at or must not be opened, or that
// SQLite could not open for writing as it must to play it, refuses the lock with its
// cause: SQLite would fail on it with a code that names nothing.
int settle_hot_journal(GuardedFile& file, Looked& looked) {
  const std::string journal = journal_path(file.path);
  looked = {};
  looked.judged = file.identified;
  if (!exists(journal)) return SQLITE_OK;
  bool set_aside = false;
  int rc = settle_journal(file, journal, looked, set_aside);
  if (rc == SQLITE_OK && !set_aside) {
    const int fd = ::open(journal.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != ENOENT) {
      rc = refuse(file, journal_fault(journal, kJournalRefusalCause, errno));
    }
  }
  if (rc == SQLITE_OK) hold_at(kFaultJournalHoldBeforePlay);
  return rc;
}

// Answers "none" only where that is certain: a journal that cannot be opened or read
// here is taken as one SQLite will play (SQLite takes one it cannot open as hot), and
// so is one beside a file whose lock or size cannot be asked.
bool hot_journal_beside(GuardedFile& file) {
  struct statx st;
  int error = 0;
  const int fd = open_regular(journal_path(file.path), st, error);
  if (fd < 0) {
    // Nothing there, or something that is not a regular file (the opens refuse it).
    if (error == 0 || error == ENOENT) return false;
  } else {
    unsigned char first = 0;
    const ssize_t read = fault::hit(kFaultJournalFirstByte) ? -1 : ::pread(fd, &first, 1, 0);
    ::close(fd);
    // SQLite reads an empty journal's first byte as zero.
    if (st.stx_size == 0 || (read >= 0 && (read == 0 || first == 0))) return false;
  }
  int reserved = 0;
  sqlite3_int64 size = 0;
  if (fault::hit(kFaultJournalLockQuestion) ||
      file.real->pMethods->xCheckReservedLock(file.real, &reserved) != SQLITE_OK) {
    return true;
  }
  if (reserved != 0) return false;
  return fault::hit(kFaultJournalSizeQuestion) || file.real->pMethods->xFileSize(file.real, &size) != SQLITE_OK ||
         size > 0;
}

// A connection that cannot play a journal (it only reads, or asked to write and got the
// file for reading only) took its shared lock. Where SQLite takes the journal as hot, it
// would fail with a code that names nothing, or that says only that it cannot write. A
// hot journal of another file is set aside, as for a connection that writes; one of
// this file is named, with why the file cannot be written, for a connection that asked
// to write. The file is never opened for the look (a descriptor of ours, once closed,
// would drop this process's locks on it): its permission is asked instead.
int settle_journal_for_reader(GuardedFile& file) {
  if (!hot_journal_beside(file)) return SQLITE_OK;
  const std::string journal = journal_path(file.path);
  bool set_aside = false;
  Looked looked;
  if (const int rc = settle_journal(file, journal, looked, set_aside); rc != SQLITE_OK || set_aside) return rc;
  if (!file.read_only_stand || ::faccessat(AT_FDCWD, file.path, W_OK, AT_EACCESS) == 0) return SQLITE_OK;
  const std::string step = std::string(kJournalCannotBePlayedInto) + file.path + ": ";
  return refuse(file, named_refusal(kJournalRefusalPrefix, journal, step, errno), SQLITE_READONLY_ROLLBACK);
}

}  // namespace tarvend::store::guard
