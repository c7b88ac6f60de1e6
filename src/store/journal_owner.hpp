#pragma once
// Which database file a rollback journal belongs to.
//
// SQLite plays a hot `-journal` into whatever file stands beside it, and the journal
// carries nothing that names its file. A write killed mid-commit followed by a backup
// renamed over the database would have that backup damaged by the old file's journal.
// So every read-write connection opened through sqlite::Connection::open goes through
// a thin file layer over SQLite's default one that keeps, beside each database file,
// the identity (device and inode) of the file as this program last used it
// ("NAME-identity"), and:
// - before a connection of ours starts a write (and so may leave a journal), records
//   the file's current identity there, durably, when it differs;
// - when a connection opens while no journal lies beside the file, brings the record up
//   to date (a restore done while idle), so the journal of another writer of the
//   restored file is judged rightly later;
// - when SQLite is about to roll back a hot journal (it holds the file exclusively)
//   and the record names another file than the one it holds, moves the journal aside
//   under "NAME-journal.set-aside-TIME-RANDOM", where SQLite never looks, and writes
//   one line on standard error; SQLite then finds no journal and serves the file whole.
// Without a record (a database made before the record existed), or with a record that
// is a copy of one (the whole folder copied, file, journal and record together), nothing
// can be told, and SQLite's rollback goes on as it would. A journal of the file itself
// is always rolled back. A file copied into the database file in place keeps its
// identity, so a journal beside it is still played: no layer can tell that case.
#include <filesystem>
#include <string_view>

namespace tarvend::store::journal_owner {

// Before each flush of a database file to disk: in a commit, the journal is synced and
// the file's pages are written but not yet flushed. An exit here leaves a hot journal
// and a half-written file.
inline constexpr const char* kFaultDatabaseSync = "store.file.sync";

inline constexpr std::string_view kIdentitySuffix = "-identity";
inline constexpr std::string_view kJournalSuffix = "-journal";
inline constexpr std::string_view kSetAsideMarker = ".set-aside-";

// "Tarvend set aside the rollback journal JOURNAL as SET_ASIDE: it was left by a write to
// a database file that has since been replaced, so it was not played into DATABASE"
inline constexpr std::string_view kSetAsidePrefix = "Tarvend set aside the rollback journal ";
inline constexpr std::string_view kSetAsideAs = " as ";
inline constexpr std::string_view kSetAsideReason =
    ": it was left by a write to a database file that has since been replaced, so it was not played into ";

// The name of the file layer, registered once on the first call; nullptr when SQLite
// refused to register it (connections then use SQLite's default).
const char* vfs_name() noexcept;

// Start-up housekeeping, for what a killed process leaves and SQLite itself leaves
// alone. Failures leave the files as they are.
// - Removes the temporary identity records of ended processes.
void remove_ended_temporaries(const std::filesystem::path& database);
// - Whether a `-journal` lies beside `database`.
bool journal_lies_beside(const std::filesystem::path& database);
// - Removes a `-journal` whose header was never written (empty, or a zero first byte:
//   SQLite never takes it as hot). Only while holding the file's write lock: SQLite has
//   then rolled back (or this layer set aside) a hot journal, and no other writer can
//   be making one.
void remove_unwritten_journal(const std::filesystem::path& database);

}  // namespace tarvend::store::journal_owner
