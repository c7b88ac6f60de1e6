#pragma once
// The database file and its connections. All durable records live in one SQLite
// file, "morvik.sqlite3" in the application data directory, under SQLite's rollback
// journal with synchronous EXTRA: a commit that returned is on disk, the journal's
// removal that commits it included. Every command
// that touches it opens its own connection here at the start of its work and closes
// it before it replies; there is no pool, no kept handle and no statement carried
// from one command to the next. So nothing is open while the program idles, and
// the file alone is then the whole database: a backup, a restore or another process
// that changes the schema meets no connection of ours holding an older view.
#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "app/app.hpp"
#include "store/schema/owner_steps.hpp"
#include "store/sqlite.hpp"

namespace tarvend::store {

inline constexpr const char* kDatabaseFileName = "morvik.sqlite3";

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX: the
// start's, which makes the file where none stands.
inline constexpr int kReadWriteOpenFlags = 0x8046;
// The same without SQLITE_OPEN_CREATE: a command's, which never makes the file.
inline constexpr int kCommandOpenFlags = 0x8042;
// SQLITE_OPEN_READONLY
inline constexpr int kReadOnlyOpenFlags = 0x1;
inline constexpr int kBusyTimeoutMs = 5000;
// The pragmas of every connection that writes the file. Under the rollback journal a
// commit is the journal's removal, a change of its folder: synchronous FULL flushes
// the file and the journal but never the folder after the removal, so a power cut
// within the file system's commit interval brings the journal back and the next start
// rolls the answered commit back. EXTRA flushes the folder before the commit returns.
inline constexpr const char* kWritingConnectionPragmas = "PRAGMA foreign_keys = ON; PRAGMA synchronous = EXTRA;";
// How long the start-up connection waits for a file that another process holds locked.
// Two first starts on one new file meet here: the second waits while the first builds
// the whole schema in one transaction, which takes longer than a command ever holds
// the lock, and then starts on what the first built. The start's pragmas (turning a
// file in write-ahead logging back to the rollback journal among them) are tried again
// within that time wherever SQLite refuses them for a lock without waiting.
inline constexpr int kStartupBusyTimeoutMs = 60000;
// A start whose pragmas another process kept from running for the whole busy time:
// "code=DB_INITIALIZATION_FAILED stage=pragma … message=database is locked: the
// database file PATH is in use by another program".
inline constexpr std::string_view kInUseByAnotherProgram = " is in use by another program";
// Only the start makes the data folder and the database file. A command that finds
// either gone since (moved or removed while the program ran, or something else than a
// folder or a regular file in its place) makes nothing and is refused:
// "code=DB_INITIALIZATION_FAILED stage=open … message=unable to open database file: the
// database file PATH is gone: it was moved or removed while the program ran; start the
// program again". A folder or a file put back at the path since is served as it stands.
inline constexpr std::string_view kGoneSinceStart =
    " is gone: it was moved or removed while the program ran; start the program again";
// Where the start's pragmas were refused for a lock and are to be tried again, the path
// given as the failure's message is made: a test knows then that the start waits.
inline constexpr const char* kFaultStartWaits = "store.start.waits";

// A shorter busy time of the start (at least 1 ms, at most kStartupBusyTimeoutMs), for
// tarvend-invoke's test seam; the desktop program keeps kStartupBusyTimeoutMs.
void set_startup_busy_timeout(std::chrono::milliseconds busy);

// The database file path; nothing is made. Fails with the runtime-paths text before
// start-up selected the paths.
Result<std::filesystem::path> database_path(app::AppHandle& app);

// A read-write connection at `path` (parent directories created), extended result
// codes on, 5000 ms busy wait, no pragma.
Result<sqlite::Connection> open_database_at(const std::filesystem::path& path);

// The read-write connection of one command, at database_path, with
// kWritingConnectionPragmas: opened with kCommandOpenFlags, so neither the folder nor
// the file is made; where either is gone, refused with kGoneSinceStart.
Result<sqlite::Connection> open_connection(app::AppHandle& app);

// "the database file PATH is gone: …" (kGoneSinceStart) where the file the start made at
// `path` is gone: nothing stands there (the file, or a folder on its way, was moved or
// removed), or something else than a regular file does, or than a folder on its way;
// else nullopt. Asked where a command's open of the file failed.
std::optional<std::string> gone_refusal(const std::filesystem::path& path);

// A read-only connection that never creates the file; foreign keys stay off.
Result<sqlite::Connection> open_read_only_connection(app::AppHandle& app);

// Start-up: opens the file once (again, while another process holds it: see
// kStartupBusyTimeoutMs), turns a file left in write-ahead logging back to the
// rollback journal, removes a dead journal left beside it (store/guard/guard.hpp),
// runs admission, the ladder and validation through the
// schema engine with the owners' steps, closes it and returns the path. Writes
// "SQLite database path: PATH" on `diagnostics` before opening the file.
Result<std::filesystem::path> initialize_database(app::AppHandle& app, const schema::OwnerSteps& owners,
                                                  std::ostream& diagnostics);
Result<std::filesystem::path> initialize_database(app::AppHandle& app, const schema::OwnerSteps& owners);

// What the front end shows about where the data lives; paths as UTF-8 with every
// invalid byte sequence replaced by U+FFFD.
struct DatabaseRuntimeIdentity {
  std::string source;  // always "sqlite"
  std::string database_path;
  std::string database_file_name;  // always "morvik.sqlite3"
  std::string webview_profile_path;
  std::string app_data_path;
};

Result<DatabaseRuntimeIdentity> db_get_runtime_identity(app::AppHandle& app);

}  // namespace tarvend::store
