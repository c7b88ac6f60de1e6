#pragma once
// The journal guard: which database file a rollback journal or a write-ahead log
// belongs to, and what to do with one that belongs to another.
//
// SQLite plays a hot `-journal` into whatever file stands beside it, and folds a `-wal`
// with a committed frame into it whatever the file's header says; neither carries
// anything that names its file. A backup put back in the place of a file whose write
// was killed (renamed over it, deleted and copied anew, copied into it, or restored
// with its whole folder) would be damaged by the old file's journal or log. So every
// connection opened through sqlite::Connection::open goes through a thin file layer
// over SQLite's default one, and the layer judges what lies beside the file before
// SQLite plays or folds it.
//
// What the guard promises, and where each promise is kept:
//
// 1. No journal or log judged written for another file is played or folded into the
//    file: it is set aside, whole, in "NAME.set-aside-TIME-RANDOM" beside the file with
//    a copy of the file as it stood, and one line says so on standard error. A journal
//    is judged when SQLite takes the file to play it, by its content against the file
//    (journal_format.*, hot_journal.cpp): where that cannot tell, it is played, as plain
//    SQLite plays it; a log with a committed frame by what the pair shows, who holds it
//    and what SQLite says as it folds it (write_ahead_log.*). The copy and the removal
//    run in set_aside.cpp. What SQLite
//    plays or folds is what was judged: the journal it opens to play and the log it
//    opens must be the very ones judged at that lock (device, inode, birth time; a
//    journal's size and header too), or hold nothing; any other (renamed into place after the
//    guard's look, or written into the log it emptied) answers SQLite busy, and its
//    busy handler takes the lock again, which judges it (file_layer.cpp).
// 2. The record keeps the logs the program wrote into, began or left to a live SQLite
//    of this very file, with the file they were written on: beside any other file they
//    count for nothing. It is written only where those logs change: before a save of
//    ours goes into a log (a save whose record cannot be written is refused), where a
//    log is left to a live SQLite, where a log is forgotten. Which file the program
//    used last decides nothing. A record that is a copy speaks for nothing. The record
//    is written into a temporary the program has just made, exclusively, under a name
//    new at each try: nothing that stands at a name is opened, written or renamed. Run
//    by root, the record is the database file's owner's, as SQLite gives its journal
//    and log (identity_record.cpp, file_layer.cpp).
// 3. A journal or log that some process still uses is never touched: the log is set
//    aside only while no other process holds a lock where SQLite locks the database
//    file itself (asked through SQLite's own descriptor of it: a connection keeps that
//    lock whatever became of its shared-memory file), and while its shared-memory file
//    is held whole (or, where the program's user cannot write that file, while the
//    kernel names no holder of any lock there), and emptied in its place, never renamed
//    (set_aside.cpp). A log a live SQLite of this very file holds is left to it, with
//    one line: a holder whose locks on the shared-memory file the path names are all of
//    SQLite's kind there (its process's, within bytes 120-128) and whose process holds
//    this file itself (a descriptor of its device and inode) as SQLite does (within
//    bytes 0x40000000-0x400001ff), as its own /proc tells it; the program's own locks
//    count for nothing. Every other holder is waited for: a holder of this file that is
//    no such SQLite (its shared-memory file removed or replaced), a connection of a file
//    since replaced, another program's set-aside, a backup tool's read, any lock no
//    SQLite takes, a process the program cannot see or read (lock_holders.cpp,
//    set_aside.cpp, write_ahead_log.cpp). A holder of this file is asked for the same
//    way before SQLite uses a log that is the file's own, or makes one beside a file
//    whose header says write-ahead logging: no save goes through a shared-memory file
//    that a holder of the file does not see, whose close would fold the log without it.
// 4. What the guard cannot judge or finish decides nothing: a journal, a log, a file
//    header, a record (where a log is judged) or a super-journal that cannot be read, a
//    journal the guard cannot open, a file whose lock or size cannot be asked beside a
//    journal (it counts as hot), a set-aside that cannot be done (no room, no descriptor, no process, a
//    lock refused with no holder named, holders whose locks cannot be read, a
//    database file the work cannot open, a question of the file's locks that fails, a
//    folder no road can name: a rename that takes no flag on a file system without
//    links) refuses the lock by name and cause, moving
//    neither the record nor anything beside the file; the next lock judges again
//    (hot_journal.cpp, write_ahead_log.cpp). Only a
//    set-aside's work that ran to its own end is done: one ended any other way (killed,
//    an exit before its answer) refuses, and a folder it named goes where the journal
//    or the log is still in its place (set_aside.cpp). What was judged before the work
//    holds its locks is judged again under them (the same journal or log by device,
//    inode and birth time, of the same size and header, the record unchanged), and
//    so is one cut shorter or grown while it is copied; anything else is judged anew,
//    at most eight times at a lock before the lock answers busy. A connection makes at
//    most two set-aside folders, and the start at most two over all its connections
//    (SetAsideBudget); one more answers busy the same way. Only a file system without
//    open-file-description locks (or that answers no question of a lock), or a live
//    SQLite of this very file, leaves a log to SQLite, with one line.
// 5. Nothing that SQLite must not open is opened, and nothing is removed that the
//    program did not make: anything but a regular file of one name at a neighbour's
//    path is refused by name (file_layer.cpp, neighbours.cpp); the set-aside's work
//    ends with the program and removes a journal only while its path names the one it
//    copied (set_aside.cpp); the start's housekeeping removes only its own leftovers,
//    and a never-written journal only once it has renamed it to a name of its own and
//    found it there the one it looked at (housekeeping.cpp).
// 6. Every refusal names the file and the cause that happened (file_layer.cpp): a
//    write refused on a file SQLite could open for reading only, or on a log or a
//    shared-memory file it could, names that file and why the open for writing failed;
//    a record that cannot be written names its temporary or itself, whichever failed,
//    after SQLite's words true to the cause, and is said on standard error once per
//    cause (identity_record.cpp).
// 7. A pair that SQLite reads whole but will not fold is served whole: the start makes
//    what SQLite reads of it the database file, at a moment no other process uses the
//    pair, and sets the pair aside whole; nothing is left for the user to put in place
//    (log_page_size.cpp, set_aside.cpp).
//
// docs/data-safety.md gives every rule, road and text in full.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/fault_point.hpp"

struct sqlite3;

namespace tarvend::store::guard {

// Before each flush of a database file to disk: in a commit, the journal is synced and
// the file's pages are written but not yet flushed. An exit here leaves a hot journal
// and a half-written file.
inline constexpr const char* kFaultDatabaseSync = "store.file.sync";
// SQLite's own reads of a database file, the first of which is of its header when the
// connection opens; a failure armed here is the read's I/O error (EIO), as a disk that
// refuses the read.
inline constexpr const char* kFaultDatabaseRead = "store.file.read";
// The guard's own read of a database file's header, to judge a journal or a log left
// beside it; a failure armed here is the read's I/O error.
inline constexpr const char* kFaultHeaderRead = "store.file.header_read";
// The guard's read of the identity record; a failure armed here is the read's I/O error.
inline constexpr const char* kFaultRecordRead = "store.record.read";
// The guard's read of a write-ahead log left beside a database file, for its committed
// frames; a failure armed here is the read's I/O error.
inline constexpr const char* kFaultLogRead = "store.log.read";
// Each read of frames the guard's read of a log makes (of 4 MiB, or a frame where less
// can be had); a failure armed here is that read's I/O error. Armed past any hit, it
// counts the reads.
inline constexpr const char* kFaultLogFramesRead = "store.log.frames_read";
// SQLite's own reads of a write-ahead log; a failure armed here is the read's I/O error.
inline constexpr const char* kFaultLogReadBySqlite = "store.log.sqlite_read";
// The system's read(2) or pread(2) under SQLite's own read of a database file, or of its
// write-ahead log: a failure armed here fails it with the error its message names,
// "EIO", "ENXIO" or "ERANGE" (else EIO), as a disk that refuses it. SQLite's file layer
// takes these for a damaged file; the answer is the read's I/O error all the same.
inline constexpr const char* kFaultDatabaseSystemRead = "store.file.system_read";
inline constexpr const char* kFaultLogSystemRead = "store.log.system_read";
// The system's mmap(2) under SQLite's own map of the log's shared-memory file: a failure
// armed here fails it with the error its message names, else ENOMEM, as an
// address-space limit does.
inline constexpr const char* kFaultShmSystemMap = "store.shm.system_map";
// The system's write(2) or pwrite(2) under SQLite's own write of a database file, or of
// its rollback journal: a failure armed here fails it with the error its message names
// ("ENOSPC", "EDQUOT", "EIO", …; else ENOSPC), as a full disk or a failing one does.
inline constexpr const char* kFaultDatabaseSystemWrite = "store.file.system_write";
inline constexpr const char* kFaultJournalSystemWrite = "store.journal.system_write";
// SQLite's removal of a rollback journal that leaves its folder unflushed (a commit or a
// play under synchronous below EXTRA), whose name a power cut may bring back: a failure
// armed here fails the removal (SQLITE_IOERR_DELETE), as a disk that refuses it.
inline constexpr const char* kFaultJournalRemovedUnflushed = "store.journal.removed_unflushed";
// The removal of a rollback journal that must reach the disk (a commit, or a play, under
// synchronous EXTRA) flushes the data folder, each step checked: its open, made before
// the journal goes, and its flush, once it is gone. A failure armed at either fails that
// step with the error its message names ("EIO", "EMFILE", "EACCES", …; else EIO), as a
// file system shut down by a disk error does. The commit then fails, "disk I/O error
// (Input/output error): the data folder FOLDER cannot be opened to flush the rollback
// journal's removal" (the journal stays, and the next connection plays it back), or
// "… the data folder FOLDER cannot be flushed after the rollback journal's removal".
inline constexpr const char* kFaultJournalRemovalFolderOpen = "store.journal.removal_folder_open";
inline constexpr const char* kFaultJournalRemovalFolderSync = "store.journal.removal_folder_sync";
inline constexpr std::string_view kDataFolderPrefix = "the data folder ";
inline constexpr std::string_view kFolderCannotBeOpenedToFlush = " cannot be opened to flush the rollback journal's removal";
inline constexpr std::string_view kFolderCannotBeFlushed = " cannot be flushed after the rollback journal's removal";
// A lack of memory in the file layer's own work at one of its entries, as SQLite calls
// them: armed with the entry's name as its message ("open", "delete", "access", "lock",
// "read", "write", "truncate", "sync", "control", "shm_map", "shm_lock", and for a
// journal or a log "other_read", "other_write", "other_truncate", "other_sync"), on every
// hit from the one it names (`@1+=fail:ENTRY`), that entry finds no memory where its
// own work would allocate, as a std::bad_alloc. The entry answers SQLite as SQLite
// answers its own lack of memory, and the command fails "out of memory (in the guard's
// file layer, at …)".
inline constexpr const char* kFaultNoMemory = "store.guard.no_memory";
// How a failure the file layer met on its own is named after SQLite's text: " (in the
// guard's file layer, at a lock of the database file)"; a map of the log's
// shared-memory file the system refused for want of memory, " (the database file's
// shared-memory file …-shm cannot be mapped: Cannot allocate memory)".
inline constexpr const char* kNoMemoryInLayer = "in the guard's file layer, at ";
inline constexpr std::string_view kCannotBeMapped = " cannot be mapped: ";

inline constexpr std::string_view kIdentitySuffix = "-identity";
inline constexpr std::string_view kJournalSuffix = "-journal";
inline constexpr std::string_view kSetAsideMarker = ".set-aside-";

// "Tarvend set aside the rollback journal JOURNAL in FOLDER, with a copy of the database
// file as it stood: it was written on another state of the database file, so it was not
// played into DATABASE"; FOLDER is "DATABASE.set-aside-TAG". It says what the journal's
// content shows against the file, and no more: nothing in a journal names its file.
inline constexpr std::string_view kSetAsidePrefix = "Tarvend set aside the rollback journal ";
inline constexpr std::string_view kSetAsideIn = " in ";
inline constexpr std::string_view kSetAsideWithCopy = ", with a copy of the database file as it stood";
inline constexpr std::string_view kSetAsideReason =
    ": it was written on another state of the database file, so it was not played into ";

// The copy of the database file into the folder a journal or a log is set aside in; a
// failure armed here is a full disk ("No space left on device").
inline constexpr const char* kFaultSetAsideCopy = "store.set_aside.copy";
// The process the set-aside's work runs in; a failure armed here is one that cannot be
// made ("Resource temporarily unavailable").
inline constexpr const char* kFaultSetAsideProcess = "store.set_aside.process";
// The work's open of the log's shared-memory file; a failure armed here is a process
// out of descriptors ("Too many open files").
inline constexpr const char* kFaultSetAsideIndexOpen = "store.set_aside.index_open";
// The work's lock of the log's shared-memory file; a failure armed here fails each try
// with the error its message names ("EACCES", "EPERM", "EIO", …), by default that of a
// file system without open-file-description locks ("Operation not supported").
inline constexpr const char* kFaultSetAsideIndexLock = "store.set_aside.index_lock";
// The work's open of the database file; a failure armed here fails it with the error
// its message names ("EMFILE", "ENFILE", "ENOMEM", "EACCES", …), else EIO.
inline constexpr const char* kFaultSetAsideDatabaseOpen = "store.set_aside.database_open";
// Ends the work's process before it does anything: killed by signal 9 where the
// failure's message is "kill", else by an exit with status 3.
inline constexpr const char* kFaultSetAsideEnd = "store.set_aside.end";
// Holds the work until the path given as the failure's message exists (at most two
// minutes): before it copies (for a log, with its shared-memory file held), or once its
// folder is named (before the journal or the log leaves its place). Every hold makes
// the path with kHeldSuffix added once it holds.
inline constexpr const char* kFaultSetAsideHoldBeforeCopy = "store.set_aside.hold_before_copy";
inline constexpr const char* kFaultSetAsideHoldOnceNamed = "store.set_aside.hold_once_named";
// Holds the guard once it has judged a log another file's, before the set-aside's work
// starts, the same way.
inline constexpr const char* kFaultLogHoldAfterJudgement = "store.log.hold_after_judgement";
// The same, once it has judged a hot journal another file's.
inline constexpr const char* kFaultJournalHoldAfterJudgement = "store.journal.hold_after_judgement";
// Holds a connection's first lock once the guard has judged what lies beside the file,
// before SQLite looks for a hot journal and a log; and the lock SQLite takes to play a
// hot journal, once the guard has judged it, before SQLite opens it.
inline constexpr const char* kFaultHoldBeforeSqliteLooks = "store.file.hold_before_sqlite_looks";
// Each sleep SQLite takes through the file layer as it waits (a connection's busy wait
// for a lock another process holds, its tries again at the log's read locks), and each
// pause of a start's wait for its locks, with Fail: the file the message names is made,
// and the wait goes on. It tells a test in
// another process that a command of the program waits for a lock.
inline constexpr const char* kFaultLockWaits = "store.lock.waits";
inline constexpr const char* kFaultJournalHoldBeforePlay = "store.journal.hold_before_play";
// Holds a save's first write to the database file, its journal written, before the
// guard asks whether the file still stands at its path.
inline constexpr const char* kFaultHoldBeforeFirstWrite = "store.file.hold_before_first_write";
// Holds a save's write into a write-ahead log once the record keeps that log, before
// SQLite's write that follows (armed to end the process, a kill there).
inline constexpr const char* kFaultHoldAfterLogRemembered = "store.log.hold_after_remembered";
inline constexpr std::string_view kHeldSuffix = fault::kHeldSuffix;
// Ends the work's process once the journal or the log has left its place (the journal
// removed, the log emptied), before it says it finished: killed by signal 9 where the
// failure's message is "kill", else by an exit with status 3.
inline constexpr const char* kFaultSetAsideEndOnceLeft = "store.set_aside.end_once_left";
// The work's rename of its filled folder to the folder's name, which must refuse to
// replace what stands there; a failure armed here is a file system whose rename takes
// no such flag: it fails with the error its message names ("ENOSYS", a kernel or a
// sandbox without the call), else EINVAL, as a FUSE file system (bindfs) answers. The
// work then makes the folder under its name and links its files into it.
inline constexpr const char* kFaultSetAsideRenameFlag = "store.set_aside.rename_flag";
// Those links; a failure armed here fails each with the error its message names
// ("EPERM", a file system that makes no links; "ENOSPC", …), else EPERM.
inline constexpr const char* kFaultSetAsideLink = "store.set_aside.link";
// Holds the work on that road as the holds above do, once the journal or the log is
// linked into the folder and before the copy of the database file is.
inline constexpr const char* kFaultSetAsideHoldWhileLinking = "store.set_aside.hold_while_linking";
// Holds the work the same way once the copy of the database file is in its folder,
// held, and before the journal's or the log's copy: the folder half-filled.
inline constexpr const char* kFaultSetAsideHoldWhileFilling = "store.set_aside.hold_while_filling";
// Holds the work the same way once its filled folder is made and held, empty, before the
// copy of the database file; and, where the rename takes no flag, once both files are
// linked into the folder under its name and the copy is closed, before the filled
// folder's names of them go.
inline constexpr const char* kFaultSetAsideHoldOnceMade = "store.set_aside.hold_once_made";
inline constexpr const char* kFaultSetAsideHoldOnceLinked = "store.set_aside.hold_once_linked";
// Makes the work's file system one that keeps a removed file that is open, as a FUSE
// file system (bindfs, sshfs) keeps it under a hidden name (".fuse_hidden…") until its
// last close: a name the work removes from its filled folder while it holds that file
// open becomes such a hidden entry, which goes once the work closes the file.
inline constexpr const char* kFaultSetAsideKeepsRemovedOpen = "store.set_aside.keeps_removed_open";
// The removal of the filled folder, once its files are linked into the folder under its
// name; a failure armed here fails it with the error its message names, else
// ENOTEMPTY, as a hidden entry there answers it.
inline constexpr const char* kFaultSetAsideFilledFolderRemoval = "store.set_aside.filled_folder_removal";
// The work's look, once it holds its locks, at whether the journal or the log and the
// record are as judged: a failure armed here finds them changed (armed at every hit,
// "@1+", they change at every round).
inline constexpr const char* kFaultSetAsideJudgedAgain = "store.set_aside.judged_again";
// Where a holder that is no live SQLite of this file (of the database file, or of the
// log's shared-memory file) keeps the work waiting, the path given as the failure's
// message is made.
inline constexpr const char* kFaultSetAsideMetHolder = "store.set_aside.met_holder";
// The program's read of what the holders the kernel named hold (their /proc/PID/fd and
// fdinfo), where the database file or the log's shared-memory file is held; a failure
// armed here fails it with the error its message names ("EACCES", "ENOMEM", …), by
// default that of a sandbox with no /proc ("No such file or directory").
inline constexpr const char* kFaultSetAsideLockList = "store.set_aside.lock_list";
// The program's question of who else holds the database file (SQLite's bytes of it),
// before the set-aside's work; a failure armed here fails it with the error its message
// names ("EIO", "ENOMEM", "EINVAL", …), else EIO.
inline constexpr const char* kFaultSetAsideDatabaseQuestion = "store.set_aside.database_question";
// The guard's questions of the database file's reserved lock and of its size, to tell
// whether SQLite will take a journal beside it as hot; a failure armed here fails the
// question as an I/O error.
inline constexpr const char* kFaultJournalLockQuestion = "store.journal.lock_question";
inline constexpr const char* kFaultJournalSizeQuestion = "store.journal.size_question";
// The guard's look at a journal's first byte, to tell whether SQLite will take it as
// hot; a failure armed here is the read's I/O error.
inline constexpr const char* kFaultJournalFirstByte = "store.journal.first_byte";
// The write of the identity record's temporary; a failure armed here fails it with the
// error its message names ("EACCES", "EPERM", "EROFS", "EIO", …), else that of a full
// disk ("No space left on device").
inline constexpr const char* kFaultRecordWrite = "store.record.write";
// Holds the record's write once its temporary is written and flushed, before it is
// renamed into place, until the path given as the failure's message exists (at most two
// minutes), having made the path with kHeldSuffix added.
inline constexpr const char* kFaultRecordHoldBeforeRename = "store.record.hold_before_rename";
// Where the memory's lock (the data folder's flock) is held by another process at a
// change's first try, the path given as the failure's message is made: a test that
// orders two changes of the memory waits for it.
inline constexpr const char* kFaultMemoryLockHeld = "store.record.memory_lock_held";
// The random part of the name of the record's temporary, at each try to make one: a
// failure armed here names it by its message, sixteen lower-case hexadecimal digits
// (any other message leaves it random), so that something can be put at that name
// first.
inline constexpr const char* kFaultRecordTemporaryName = "store.record.temporary_name";

// "the database file's identity record RECORD cannot be written: CAUSE", CAUSE being the
// system's text ("No such file or directory", where its temporary was taken away before
// its rename) or, for a directory there, kDirectoryInPlace: the record's own step, its
// rename into place, failed. Where its temporary failed, the temporary is named: "the
// database file's identity record's temporary TEMPORARY cannot be made: Permission
// denied" (its exclusive creation and the writer's hold of it; "File exists" where
// something not the program's stood at each name it tried), "… cannot be written: No
// space left on device" (its write or flush).
// Each write of the record that fails is said so on standard error too, in these words,
// on a line of its own, once per cause: a save into a log that it refuses names it in
// its answer, but a record written as a log is left to a live SQLite, or forgotten,
// refuses nothing. The refusal's code makes SQLite's own words before it true to the
// cause: "database or disk is full" for no room or no quota left, "access permission denied" for a
// permission (EACCES, EPERM), "attempt to write a readonly database" for a read-only
// file system, "disk I/O error" for anything else.
inline constexpr std::string_view kRefusalPrefix = "the database file's identity record ";
inline constexpr std::string_view kRefusalCause = " cannot be written: ";
inline constexpr std::string_view kDirectoryInPlace = "a directory stands in its place";
inline constexpr std::string_view kTemporaryRefusalPrefix = "the database file's identity record's temporary ";
inline constexpr std::string_view kTemporaryCannotBeMade = " cannot be made: ";

// "the database file's rollback journal JOURNAL cannot be opened: WHAT stands in its
// place", WHAT being "a FIFO", "a socket", "a character device", "a block device", "a
// directory", "a symbolic link" or "a file with more than one name" (another file's
// second name: SQLite would write into that file); the same for the write-ahead log,
// "the database file's write-ahead log WAL cannot be opened: …". Nothing of that kind
// at either path is ever opened (the open of a FIFO would wait for a writer) or
// removed: every read and write of the file is refused, with this text, until the user
// moves it.
inline constexpr std::string_view kJournalRefusalPrefix = "the database file's rollback journal ";
inline constexpr std::string_view kWalRefusalPrefix = "the database file's write-ahead log ";
inline constexpr std::string_view kJournalRefusalCause = " cannot be opened: ";
inline constexpr std::string_view kInItsPlace = " stands in its place";
inline constexpr std::string_view kMoreThanOneName = "a file with more than one name";
// A file or a folder mounted at the path (a bind mount): "… cannot be opened: a mount
// point stands in its place".
inline constexpr std::string_view kMountPoint = "a mount point";
inline constexpr std::string_view kWalSuffix = "-wal";
inline constexpr std::string_view kShmSuffix = "-shm";
// The log's shared-memory file, refused as the log is ("… cannot be opened: a FIFO
// stands in its place", "… a file with more than one name stands in its place") while
// a log lies beside the file or the file's header says write-ahead logging.
inline constexpr std::string_view kShmRefusalPrefix = "the database file's shared-memory file ";

// A hot journal that cannot be used is named with the step and the system's text:
// "the database file's rollback journal JOURNAL cannot be opened: Permission denied"
// (SQLite must open it for writing to play it), "… cannot be read: Input/output error",
// "… cannot be set aside: Read-only file system" (a journal of another file), "… cannot
// be removed: Permission denied" (after SQLite played it). Nothing is played or set
// aside on a journal that cannot be read; once the cause is gone, the work goes on.
inline constexpr std::string_view kJournalCannotBeRead = " cannot be read: ";
inline constexpr std::string_view kJournalCannotBeSetAside = " cannot be set aside: ";
inline constexpr std::string_view kJournalCannotBeRemoved = " cannot be removed: ";
// A journal or a log that another file took the place of while it was copied aside:
// "… cannot be set aside: it was replaced while it was set aside". Nothing is removed.
inline constexpr std::string_view kReplacedMeanwhile = "it was replaced while it was set aside";
// The set-aside's process ended before it finished (killed by the system's
// out-of-memory killer, by a user, by a sandbox): "… cannot be set aside: the
// set-aside's process was ended by signal 9", or "… the set-aside's process ended with
// status 3 before it finished". What it had made and not finished is removed, but a
// folder that holds the journal or the log, which has left its place.
inline constexpr std::string_view kSetAsideEndedBySignal = "the set-aside's process was ended by signal ";
inline constexpr std::string_view kSetAsideEndedWithStatus = "the set-aside's process ended with status ";
inline constexpr std::string_view kSetAsideEndedBeforeFinish = " before it finished";
// A set-aside whose folder no road can name: the file system's rename takes no flag, so
// none refuses to replace what stands at the name, and it makes no second name of a
// file, so the copies cannot be linked into a folder made under the name: "… rollback
// journal JOURNAL cannot be set aside: its folder cannot be named on this file system,
// whose rename takes no flag (Invalid argument) and which makes no link (Operation not
// permitted): quit the program and move the journal away, as the README says under
// "Backing up and restoring the database"", and of a log "… move the log and its
// shared-memory file away, …". Nothing is set aside, and no other start can do better
// on that file system: the user alone can take the journal or the log from the file.
inline constexpr std::string_view kSetAsideCannotBeNamed =
    "its folder cannot be named on this file system, whose rename takes no flag (";
inline constexpr std::string_view kSetAsideMakesNoLink = ") and which makes no link (";
// The same where the folder under its name holds both files, linked, and the folder
// they were filled in cannot be removed: "… whose rename takes no flag (Invalid
// argument), and the folder it was filled in cannot be removed once its files are
// linked out of it (Directory not empty): quit the program and move …". The folder
// under the name goes again, and the journal or the log stays in its place.
inline constexpr std::string_view kSetAsideFilledFolderStays =
    "), and the folder it was filled in cannot be removed once its files are linked out of it (";
inline constexpr std::string_view kSetAsideMoveJournalAway =
    "): quit the program and move the journal away, as the README says under \"Backing up and restoring the "
    "database\"";
inline constexpr std::string_view kSetAsideMoveLogAway =
    "): quit the program and move the log and its shared-memory file away, as the README says under \"Backing up "
    "and restoring the database\"";

// SQLite's own read of a journal (its look at the first byte, its playback); a failure
// armed here is the read's I/O error, named as above.
inline constexpr const char* kFaultJournalReadBySqlite = "store.journal.sqlite_read";

// SQLite's own open of a journal, a log or the log's shared-memory file: its first try,
// after which SQLite tries once more for reading only. A failure armed here fails that
// try with the error its message names: "ENOSPC", "EDQUOT", "EMFILE", "ENFILE",
// "EACCES", "EPERM", "EROFS", else "EIO". The answer names the file and that error,
// not the second try's ("No such file or directory", where there was none to create):
// "the database file's rollback journal JOURNAL cannot be opened: Input/output error",
// after SQLite's "database or disk is full" where the disk had no room or no inode left.
// Where one lies there already, the second try goes through: a journal, which SQLite
// must write, fails all the same ("unable to open database file: … cannot be opened:
// No space left on device"); a log or a shared-memory file is used for reading only,
// and a write that SQLite then refuses names it, "attempt to write a readonly database:
// the database file's write-ahead log WAL cannot be opened: No space left on device".
inline constexpr const char* kFaultJournalOpenBySqlite = "store.journal.sqlite_open";
inline constexpr const char* kFaultLogOpenBySqlite = "store.log.sqlite_open";
inline constexpr const char* kFaultShmOpenBySqlite = "store.shm.sqlite_open";
// SQLite's own open of the database file, its first try the same way: where the open
// fails (the second try finds no file, or fails too), "unable to open database file:
// the database file DATABASE cannot be opened: Too many open files", and a full disk as
// one, "database or disk is full: … cannot be opened: No space left on device".
inline constexpr const char* kFaultDatabaseOpenBySqlite = "store.file.sqlite_open";

// Every other neighbour that cannot be used is named in the same form:
// - "the database file DATABASE cannot be read: Input/output error": its header, read to
//   judge a journal;
// - "the database file's super-journal SUPER cannot be read: Permission denied": a
//   super-journal that a journal names and that cannot be looked at or read (SQLite
//   would take it as gone and remove the journal unplayed, or play the journal and then
//   fail on it), and "… super-journal SUPER cannot be opened: a FIFO stands in its
//   place" where anything but a regular file of one name stands there (SQLite's open
//   of a FIFO would wait for good, and it would remove a device or another file's
//   name);
// - "the database file's rollback journal JOURNAL cannot be played into DATABASE:
//   Permission denied": a hot journal beside a file that could be opened for reading
//   only (a read-only mount, another user's file), for a connection that asked to
//   write; "the database file's write-ahead log WAL cannot be folded into DATABASE:
//   Permission denied", the same of a log;
// - "the database file's write-ahead log WAL cannot be opened: Permission denied", the
//   same of its shared-memory file, and "… write-ahead log WAL cannot be removed: …"
//   (a folder that cannot be written): a log that SQLite is to fold; "… write-ahead log
//   WAL cannot be read: Input/output error": the guard's read of its frames.
inline constexpr std::string_view kDatabaseRefusalPrefix = "the database file ";
// A database file that a connection asked to write could be opened for reading only (a
// file its user can only read, a read-only mount, an open for writing that failed
// once): a write SQLite then refuses as read-only names it and why, "attempt to write a
// readonly database: the database file DATABASE cannot be written: Permission denied",
// the cause that of the open's first try or, where that is not known, of the file's
// mode.
inline constexpr std::string_view kDatabaseCannotBeWritten = kRefusalCause;
inline constexpr std::string_view kSuperJournalRefusalPrefix = "the database file's super-journal ";

// A super-journal that is not this journal's, which SQLite would remove once it played
// the journal: "the database file's super-journal SUPER cannot be used: it WHY", WHY
// being "is the database file" (or "is the database file's identity record", "… rollback
// journal", "… write-ahead log", "… shared-memory file"), "does not list the journal
// JOURNAL" (with ", but lists OLD" where it lists a journal of that name elsewhere: the
// folder was moved since the write), "lists ENTRY, where a FIFO stands in its place" (an
// entry SQLite would open to read it, of the kinds a journal's path refuses), or "is
// larger than any super-journal". Nothing is played or removed.
inline constexpr std::string_view kSuperJournalCannotBeUsed = " cannot be used: it ";
inline constexpr std::string_view kSuperJournalIs = "is ";
inline constexpr std::string_view kSuperJournalOmits = "does not list the journal ";
inline constexpr std::string_view kSuperJournalListsOnly = ", but lists ";
inline constexpr std::string_view kSuperJournalLists = "lists ";
inline constexpr std::string_view kSuperJournalListsWhere = ", where ";
inline constexpr std::string_view kSuperJournalTooLarge = "is larger than any super-journal";
inline constexpr std::string_view kJournalCannotBePlayedInto = " cannot be played into ";
inline constexpr std::string_view kLogCannotBeFoldedInto = " cannot be folded into ";

// "Tarvend set aside the write-ahead log WAL in FOLDER, with a copy of the database file
// as it stood: REASON DATABASE". It says what the pair shows and no more: nothing in a
// log names its file. The log is emptied in its place, its shared-memory file left
// there. The reason for a log beside a file whose header says the rollback journal
// (bytes 18 and 19 both 1) that cannot have been written on the file as it stands: with
// a first page written on a later state of the file, or, where it wrote none, of
// another size in pages.
inline constexpr std::string_view kLogSetAsidePrefix = "Tarvend set aside the write-ahead log ";
inline constexpr std::string_view kLogRollbackSetAsideReason =
    ": the database file's header says the rollback journal, and the log was written on another state of the "
    "file, so it was not folded into ";
// The same for a log of another page size than the file's, whatever the file's header
// says of its journal.
inline constexpr std::string_view kLogPageSizeSetAsideReason =
    ": its page size is not the database file's, so it was not folded into ";

// A pair that SQLite will not fold though it reads it whole (log_page_size.cpp): its
// checkpoint finds the two damaged (a connection counted the file's pages in a page size
// since changed); the log is of another page size than the file's header gives, and
// SQLite reads the two whole while the file alone does not read whole; or SQLite reads
// neither, the log's last commit holding a database of another page size than its
// frames, whose commits folded at the log's page size read whole. The start makes what
// SQLite reads of the two (or that fold) the database file, while no other process uses
// them, and sets the two aside whole; nothing is left for the user to do.
//
// The one line on standard error: "Tarvend made the database file DATABASE whole:
// SQLite will not fold its write-ahead log (REASON), so what SQLite reads of the two is
// now the file; the file, the log and its shared-memory file as they stood are set aside
// in FOLDER", REASON "its checkpoint finds the two damaged" or "its page size is not the
// file's, and the file alone does not read whole"; where SQLite reads neither: "… (its
// frames are pages of 4096 bytes, but the database its last commit holds has pages of
// 8192), so the log's commits, folded at its page size, are now the file; …".
inline constexpr std::string_view kPairMadeWholePrefix = "Tarvend made the database file ";
inline constexpr std::string_view kPairMadeWholeCause = " whole: SQLite will not fold its write-ahead log (";
inline constexpr std::string_view kPairCheckpointReason = "its checkpoint finds the two damaged";
inline constexpr std::string_view kPairPageSizeReason =
    "its page size is not the file's, and the file alone does not read whole";
inline constexpr std::string_view kPairFramesReason = "its frames are pages of ";
inline constexpr std::string_view kPairDatabaseReason = " bytes, but the database its last commit holds has pages of ";
inline constexpr std::string_view kPairReadIsFile = "), so what SQLite reads of the two is now the file";
inline constexpr std::string_view kPairFoldIsFile =
    "), so the log's commits, folded at its page size, are now the file";
inline constexpr std::string_view kPairSetAsideIn =
    "; the file, the log and its shared-memory file as they stood are set aside in ";

// What a refusal says of such a log, after "database disk image is malformed: the
// database file's write-ahead log WAL": where SQLite reads the file with it whole but
// its checkpoint refuses it, " cannot be folded: SQLite reads the database file with it
// whole, but SQLite's checkpoint finds them damaged and will not fold the log"; where
// the log is of another page size than the file's, " cannot be folded: its page size is
// not the database file's, and SQLite reads the database file with it whole while the
// file alone does not read whole"; where its last commit holds a database of another
// page size than its frames, " cannot be folded: its frames are pages of 4096 bytes, but
// the database its last commit holds has pages of 8192 (another program changed the page
// size with VACUUM while it kept its log), so SQLite reads neither the log nor the file
// beside it"; where nothing of the two reads whole, " cannot be folded: SQLite finds the
// database file with it damaged".
inline constexpr std::string_view kLogReadWholeCause =
    " cannot be folded: SQLite reads the database file with it whole, but SQLite's checkpoint finds them damaged "
    "and will not fold the log";
inline constexpr std::string_view kLogPageSizeReadWholeCause =
    " cannot be folded: its page size is not the database file's, and SQLite reads the database file with it whole "
    "while the file alone does not read whole";
inline constexpr std::string_view kOtherPageSizeFrames = " cannot be folded: its frames are pages of ";
inline constexpr std::string_view kOtherPageSizeDatabase =
    " bytes, but the database its last commit holds has pages of ";
inline constexpr std::string_view kOtherPageSizeCause =
    " (another program changed the page size with VACUUM while it kept its log), so SQLite reads neither the log "
    "nor the file beside it";
inline constexpr std::string_view kLogFoundDamaged =
    " cannot be folded: SQLite finds the database file with it damaged";
// A command that SQLite refuses beside a log whose last commit holds a database of
// another page size than its frames is refused with that text, and what follows: "…;
// the program's next start makes its commits, folded at the log's page size, the
// database file". (Beside a pair SQLite reads whole, a command is never refused: it
// reads the pair and commits into the log as SQLite does.)
inline constexpr std::string_view kFoldMadeWholeAtStart =
    "; the program's next start makes its commits, folded at the log's page size, the database file";
// A start that cannot make it whole is refused with that text, and why, the file, the
// log and its shared-memory file left as they stood: "…; what SQLite reads of them
// could not be made the database file: No space left on device" ("…; its commits,
// folded at the log's page size, could not be made the database file: …"), the cause
// "the file made of it does not read back whole" where the new file, read back, does
// not pass SQLite's integrity check or does not hold the same rows; "…, and its
// commits, folded at the log's page size, do not read whole either" where that fold is
// no database SQLite reads whole. For want of memory, the text begins "out of memory: "
// ("out of memory: … could not be made the database file: Cannot allocate memory"); a
// log that cannot be read: "… write-ahead log WAL cannot be read: Input/output error".
// The next start tries again.
inline constexpr std::string_view kReadNotMadeWhole =
    "; what SQLite reads of them could not be made the database file: ";
inline constexpr std::string_view kFoldNotMadeWhole =
    "; its commits, folded at the log's page size, could not be made the database file: ";
inline constexpr std::string_view kMadeFileNotWhole = "the file made of it does not read back whole";
inline constexpr std::string_view kFoldNotWhole =
    ", and its commits, folded at the log's page size, do not read whole either";
inline constexpr std::string_view kOutOfMemoryFirst = "out of memory: ";
// Where the file system takes no flag on a rename and makes no link either, no folder
// can be named (kSetAsideCannotBeNamed, kSetAsideMakesNoLink), and what is left is the
// user's to do with the program quit, as the README says: "…; what SQLite reads of them
// could not be made the database file: its folder cannot be named on this file system,
// whose rename takes no flag (Invalid argument) and which makes no link (Operation not
// permitted): quit the program and make what SQLite reads of the two the file by hand,
// as the README says under "When the program refuses"".
inline constexpr std::string_view kPairMakeWholeByHand =
    "): quit the program and make what SQLite reads of the two the file by hand, as the README says under \"When "
    "the program refuses\"";
// The copy an earlier build folded such a log's commits into, beside the file:
// "morvik.sqlite3.folded-" and the log's salts in 16 hexadecimal digits. This build makes
// none, and leaves one as it is.
inline constexpr std::string_view kFoldedMarker = ".folded-";
// Making such a pair whole, for a test: the new file's write fails with the error the
// message names (default: a full disk); the new log is cut to its header and first
// frame once written (it then does not read back whole); the memory runs out where the
// message says ("read", the read of the two and the check of their rows; "copy", the
// new file; "log", the new log); the program is killed (signal 9) where the message says
// ("filled", once the set-aside's folder is filled, before it is named; "linking", where
// the rename takes no flag, once the log's copy is linked into the folder made under
// its name, before the file's copy is; "named", once it is named, before the new log
// takes the log's place; "exchanged", once the new log stands beside the file, before
// the start goes on); every rename with a flag takes none, answering the error the
// message names (default EINVAL, as bindfs answers), or with "exchange" only the
// exchange of the two logs, the folder named; the work waits once the folder is named,
// before the new log takes the log's place, and once the new log stands beside the
// file, before the start lets go of the two, until the path the message names exists,
// having made that path with kHeldSuffix added.
inline constexpr const char* kFaultPairWrite = "store.log.pair_write";
inline constexpr const char* kFaultPairCut = "store.log.pair_cut";
inline constexpr const char* kFaultPairNoMemory = "store.log.pair_no_memory";
inline constexpr const char* kFaultPairKill = "store.log.pair_kill";
inline constexpr const char* kFaultPairRenameFlag = "store.log.pair_rename_flag";
inline constexpr const char* kFaultPairHoldOnceNamed = "store.log.pair_hold_once_named";
inline constexpr const char* kFaultPairHoldOnceExchanged = "store.log.pair_hold_once_exchanged";

// What became of a start's try to make such a pair whole (make_pair_whole).
struct PairMadeWhole {
  enum class Outcome {
    Made,     // the new log stands beside the file, the two as they stood set aside: the
              // start tries again, and its connection folds it
    Busy,     // another process uses the two: nothing was copied, and the start waits
    Changed,  // the two are no longer as the failure found them: judged again
    None,     // no such pair: the failure is the start's own
    Refused,  // `text`: it cannot be made whole now; nothing was changed
  } outcome = Outcome::None;
  std::string text;
};
// Where the start's connection found the database damaged (SQLITE_CORRUPT) beside a log
// with commits, or was refused so at its lock for a log of another page size SQLite
// reads whole with the file: makes what SQLite reads of the two the database file, at a
// moment no other process uses them. Called with no connection of this process open on
// the file.
PairMadeWhole make_pair_whole(const std::filesystem::path& database);
// While one lives on a thread, a log of another page size than the file's that SQLite
// reads whole with the file, while the file alone does not read whole, is never left to
// SQLite at a lock of a connection that thread opens: the lock is refused as SQLite
// refuses a damaged database (SQLITE_CORRUPT), so that the start makes the two whole.
// Elsewhere (a command) it is left to SQLite, which reads it whole.
class PairsMadeWholeHere {
 public:
  PairsMadeWholeHere();
  ~PairsMadeWholeHere();
  PairsMadeWholeHere(const PairsMadeWholeHere&) = delete;
  PairsMadeWholeHere& operator=(const PairsMadeWholeHere&) = delete;

 private:
  bool outer_;
};

// "Tarvend left the write-ahead log WAL to SQLite: whether another process uses it cannot
// be asked: CAUSE": a log the record says is another file's, on a file system without
// open-file-description locks (its answer to the lock: EINVAL, ENOLCK or EOPNOTSUPP),
// where the program cannot tell it unused. Every other failure to ask (no descriptor,
// no process, no memory, an I/O error) refuses the lock: "… write-ahead log WAL cannot
// be set aside: Too many open files".
inline constexpr std::string_view kLogLeftPrefix = "Tarvend left the write-ahead log ";
inline constexpr std::string_view kLogLeftReason = " to SQLite: whether another process uses it cannot be asked: ";

// Another program is setting the log aside (it holds the whole shared-memory file
// through an open file description, as no SQLite does): the lock is taken again within
// the busy time, and where that runs out, "database is locked: the database file's
// write-ahead log WAL is being set aside by another program". A read lock of that kind
// (a backup tool's, a script's) is waited for the same way: "… is held by another
// program".
inline constexpr std::string_view kLogBeingSetAside = " is being set aside by another program";
inline constexpr std::string_view kLogHeldWhole = " is held by another program";
// A holder of this very database file that is no live SQLite of it through the
// shared-memory file its path names (a connection whose shared-memory file was removed
// or replaced by a copy, a lock no SQLite takes): it uses the log all the same, which
// is waited for the same way: "… is in use by another program".
inline constexpr std::string_view kLogInUse = " is in use by another program";
// Every other holder of the shared-memory file that is no live SQLite of this very
// file and holds nothing of it (a connection of a file since replaced, a lock no
// SQLite takes) is waited for the same way: "… is in use by another program with
// another database file".
inline constexpr std::string_view kLogInUseElsewhere = " is in use by another program with another database file";
// Where who holds the database file beside a log SQLite is to use cannot be asked or
// read (no /proc in a sandbox, a question the kernel fails), the start or the command
// is refused at once: "the database file's write-ahead log WAL cannot be used: who
// holds the database file cannot be told: No such file or directory".
inline constexpr std::string_view kLogUsersCannotBeTold =
    " cannot be used: who holds the database file cannot be told: ";
// A holder the program cannot see (the kernel names it 0 from the program's pid
// namespace, or the program's /proc is of another pid namespace) cannot be told: "… is
// held by a program this one cannot see (another pid namespace)".
inline constexpr std::string_view kLogHeldUnseen = " is held by a program this one cannot see (another pid namespace)";
// A holder whose files the program cannot read (another user's process): "… is held by
// another program whose locks cannot be read: process PID: Permission denied".
inline constexpr std::string_view kLogHolderUnreadable =
    " is held by another program whose locks cannot be read: process ";
// A log that is never as it was judged once the set-aside holds it (another program
// writes or sets it aside at every look): the lock is taken again within the busy
// time, then "database is locked: the database file's write-ahead log WAL was changed
// by another program while it was judged"; the same of a journal.
inline constexpr std::string_view kChangedWhileJudged = " was changed by another program while it was judged";
// Holders that let go, or ended, before they could be read (another program that takes
// and drops its locks again and again) changed nothing: the lock is asked again at
// once, and where that keeps happening, waited for within the busy time, then "database
// is locked: the database file's write-ahead log WAL is held by another program that
// let go of it, or ended, each time before it could be read".
inline constexpr std::string_view kLogHolderGoneWhenRead =
    " is held by another program that let go of it, or ended, each time before it could be read";

// One connection (a command's) makes at most two set-aside folders over all its locks,
// and the start makes at most two over every connection it opens (parts.hpp,
// kFoldersPerOpen): a journal or a log another program renames into place again and
// again would otherwise take a whole copy of the database file at every round, until
// the disk is full. Where one more would be needed, the lock answers busy with
// kChangedWhileJudged, and once the busy time runs out: "database is locked: the
// database file's write-ahead log WAL was changed by another program while it was
// judged" (the same of a journal). Every folder made holds its journal or log whole.
//
// The count lives on the connection's file; while a SetAsideBudget lives on a thread,
// every connection that thread opens counts toward the budget's one tally instead: the
// start tries again on a new connection where a lock is refused, and a count per
// connection would begin anew at each try.
class SetAsideBudget {
 public:
  SetAsideBudget();
  ~SetAsideBudget();
  SetAsideBudget(const SetAsideBudget&) = delete;
  SetAsideBudget& operator=(const SetAsideBudget&) = delete;

 private:
  int made_ = 0;
  int* outer_;
};

// The guard's status queries of a database file and of what lies beside it (the
// identity it judges by): armed at every hit ("@1+"), they answer without a birth time,
// as a file system that keeps none does (ext4 made with 128-byte inodes, XFS v4, NFS,
// many FUSE file systems). There a removed file's inode number handed to the next new
// one leaves only the size and the content to tell the two apart.
inline constexpr const char* kFaultNoBirthTime = "store.file.no_birth_time";

// "Tarvend left the write-ahead log WAL to SQLite: REASON, but another process uses it":
// a log that a live SQLite of this very file holds is that process's to fold; from then
// on it is taken as the file's own (the record keeps it).
inline constexpr std::string_view kLogRollbackInUseReason =
    " to SQLite: the database file's header says the rollback journal, and the log was written on another state "
    "of the file, but another process uses it";
inline constexpr std::string_view kLogPageSizeInUseReason =
    " to SQLite: its page size is not the database file's, but another process uses it";

// The name of the file layer, registered once on the first call; nullptr when SQLite
// refused to register it (connections then use SQLite's default).
const char* vfs_name() noexcept;

// Why the last lock the connection's main database file asked for was refused, when it
// was refused because the record could not be written (SQLITE_FULL on a full disk,
// SQLITE_PERM for a permission, SQLITE_READONLY on a read-only file system, else
// SQLITE_IOERR_LOCK), because of what stands at the path of the journal, the log,
// its shared-memory file or a super-journal (SQLITE_CANTOPEN), because a hot journal,
// its super-journal, the file's header or a log cannot be used (SQLITE_CANTOPEN,
// SQLITE_IOERR_READ, SQLITE_IOERR_ACCESS, SQLITE_READONLY_ROLLBACK); or why SQLite
// could not read the journal it looked at last on this thread, remove the one it
// played, or open the journal, the log or its shared-memory file (one opened for
// reading only at the second try explains only a write refused as read-only, of a
// connection that writes); or, for a connection whose open failed on this thread, why
// SQLite could not open the database file. Empty otherwise.
std::string write_refusal(sqlite3* db);

// Whether the connection `db` holds its database file for writing, found the file's
// header at write-ahead logging (byte 19 at 2) when it last took the file from no lock,
// as the guard read it then, and set no journal mode itself: such a connection turns
// the file back to the rollback journal as it ends (sqlite::Connection::close). Nothing
// is read here.
bool found_write_ahead_logging(sqlite3* db) noexcept;

// One step of a wait for a lock another process holds (SQLite's busy wait through the
// layer, a start's pause between its tries): where a test armed kFaultLockWaits, makes
// the file its message names, so that a test in another process knows the wait is under
// way. Nothing else.
void mark_lock_wait() noexcept;

// What to add to SQLite's text where it answers `code` (an SQLITE_IOERR code or
// SQLITE_FULL) for the call that failed last on this thread in a file of the layer:
// the system's text in parentheses, " (File too large)", and where that call was a
// read of the database file or its write-ahead log, the file, as " (Input/output
// error): the database file DATABASE cannot be read"; where it was a write, a cut or a
// flush of the database file or its rollback journal, " (No space left on device): the
// database file's rollback journal JOURNAL cannot be written"; empty otherwise. SQLite gives
// the code alone, and its own record of the error number may be gone by then. A read
// the disk refused is answered as SQLITE_IOERR_READ, "disk I/O error": SQLite would
// answer some of them (EIO, ENXIO, ERANGE) as a damaged file, "database disk image is
// malformed", of a file that may be whole. Where the file layer met a lack of memory
// of its own, or the system refused to map the log's shared-memory file for want of
// memory (SQLite answers "out of memory"), or met another failure of its own (SQLite
// answers "disk I/O error"), where: as kNoMemoryInLayer and kCannotBeMapped say.
std::string io_error_detail(int code);
// What follows the file a refused read was of: "… the database file DATABASE cannot be read".
inline constexpr std::string_view kReadRefused = " cannot be read";
// What follows the file a refused write, cut or flush was of: "database or disk is full
// (No space left on device): the database file's rollback journal JOURNAL cannot be
// written".
inline constexpr std::string_view kWriteRefused = " cannot be written";
// A write that SQLite refuses because the file it has open no longer stands at its path
// (renamed over by a sync client's copy, or removed): SQLite answers "attempt to write
// a readonly database", and the text says what happened instead: "attempt to write a
// readonly database: the database file DATABASE was moved or replaced by another
// program while it was written; the save was not made". SQLite asks as it opens the
// journal; the guard asks again at the save's first write to the file, once the journal
// is written, and refuses that write the same way. Nothing was written to either file.
inline constexpr std::string_view kMovedWhileWritten =
    " was moved or replaced by another program while it was written; the save was not made";

// Start-up housekeeping, for what a killed process leaves and SQLite itself leaves
// alone. Failures leave the files as they are.
// - Removes the temporary identity records that no program holds (a regular file of
//   one name of the program's user or, run by root, of the database file's owner), and
//   the folders set-asides were filling that no work fills any more: only a folder as a
//   set-aside makes it (mode 0700, never one a link leads to, nor a mount) of the
//   program's user or, run by root, of the database file's owner, holding nothing but
//   the regular files of one name, of the same owners, that a set-aside writes there.
//   Each entry is looked at again right before it goes, and a folder goes only while
//   its name names the folder emptied. Where a set-aside was linking those files into
//   its folder under its name (its rename taking no flag), that folder stays where it
//   holds the copy of the file, the filled folder's second names of its files going;
//   else it goes, with what it holds, but only where that is second names of the
//   filled folder's files.
//   A leftover's maker is told by what it holds, never by the process number in its
//   name alone: that number names no process in another pid namespace, and in a
//   container every start may be process 1. A record's temporary goes only where
//   housekeeping's own lock on it is granted, as a live writer holds its own (on a file
//   system without such locks, none goes); a folder, where no program holds the folder
//   itself by a lock, as a live set-aside's work holds it from right after making it
//   until it ends (an empty one then goes), and housekeeping's own lock on its copy of
//   the database file is granted, as an earlier build's work holds that copy. On a file
//   system without such locks, the maker is taken to have ended where no process has
//   that number, or the one that has it started after the folder was made (its /proc
//   start against the folder's birth time); a folder that holds no copy then goes only
//   empty.
void remove_ended_temporaries(const std::filesystem::path& database);
// Hold housekeeping, the same way as the holds above: before its last look at an entry
// it removes (a record's temporary, once its own lock on it is granted, or a file in a
// set-aside's unfinished folder), and before its look at that folder's name, once the
// folder is emptied.
inline constexpr const char* kFaultHousekeepingHoldBeforeRemoval = "store.housekeeping.hold_before_removal";
inline constexpr const char* kFaultHousekeepingHoldBeforeFolderRemoval =
    "store.housekeeping.hold_before_folder_removal";
// Housekeeping's lock on a record's temporary, or its question of who holds a
// set-aside's folder and its lock on the copy of the database file in that folder; a
// failure armed here fails them with the error its message names, by default that of a
// file system without open-file-description locks ("Invalid argument").
inline constexpr const char* kFaultHousekeepingTemporaryLock = "store.housekeeping.temporary_lock";
// - Whether a `-journal` lies beside `database`.
bool journal_lies_beside(const std::filesystem::path& database);
// - Removes a `-journal` whose header was never written (empty, or a zero first byte:
//   SQLite never takes it as hot). Only while holding the file's write lock: SQLite has
//   then rolled back (or this layer set aside) a hot journal, and no other writer can
//   be making one. An unlink by path cannot be tied to a look: another file's hot
//   journal renamed into place meanwhile would go, unplayed and unsaid. So the journal
//   looked at is first renamed, without replacing anything, to a name of the program's
//   own, "NAME-journal.unwritten-PID-RANDOM", held there by a read lock of its open
//   file description, and removed only where that name holds the very file looked at
//   (device, inode, birth time) and it is still never written. Anything else is renamed
//   back, replacing nothing: a journal put at the path meanwhile stays whole and is
//   judged at the next lock. Where the path was taken again before that, the moved one
//   stays under its own name, with a line on standard error. Where the file system
//   refuses the rename's flag (bindfs and some FUSE file systems answer EINVAL), the
//   never-written journal stays where it is: SQLite never takes it as hot.
void remove_unwritten_journal(const std::filesystem::path& database);
inline constexpr std::string_view kMovedJournalMarker = ".unwritten-";
// Hold housekeeping, the same way as the holds above: right before it moves a
// never-written journal away, and right before it renames back one that is not what it
// looked at.
inline constexpr const char* kFaultHousekeepingHoldBeforeJournalMove = "store.housekeeping.hold_before_journal_move";
inline constexpr const char* kFaultHousekeepingHoldBeforeJournalReturn =
    "store.housekeeping.hold_before_journal_return";
// "Tarvend left the rollback journal MOVED under that name: it could not be put back at
// JOURNAL: File exists": what housekeeping moved away was not the never-written journal
// it looked at, and the path was taken again before it could be put back. Nothing is
// replaced; the user decides.
inline constexpr std::string_view kJournalLeftPrefix = "Tarvend left the rollback journal ";
inline constexpr std::string_view kJournalLeftUnderOwnName = " under that name: it could not be put back at ";
// - Removes what a killed program left under the name it moves a never-written journal
//   to, by the same rule: a regular file of one name, of the program's user (run by
//   root, or of the database file's owner), that no program holds (its mover holds it
//   by a lock; where the file system cannot say, its process has ended), and never
//   written. Anything else stays.
void remove_ended_journal_moves(const std::filesystem::path& database);

}  // namespace tarvend::store::guard
