#include "store/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <new>
#include <random>
#include <system_error>
#include <thread>

#include <sqlite3.h>

#include "common/fault_point.hpp"
#include "common/unicode.hpp"
#include "common/user_folders.hpp"
#include "app/runtime_paths.hpp"
#include "store/guard/guard.hpp"
#include "store/schema/engine.hpp"
#include "store/start_stage.hpp"

namespace tarvend::store {

static_assert(kReadWriteOpenFlags ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
static_assert(kCommandOpenFlags == (kReadWriteOpenFlags & ~SQLITE_OPEN_CREATE));

namespace {

// "code=DB_INITIALIZATION_FAILED stage=STAGE version=61 table=none retryable=false
// database_path=PATH message=TEXT"
std::string initialization_failure(std::string_view stage, std::string_view path, std::string_view message) {
  return "code=DB_INITIALIZATION_FAILED stage=" + std::string(stage) +
         " version=" + std::to_string(schema::kTargetSchemaVersion) +
         " table=none retryable=false database_path=" + std::string(path) + " message=" + std::string(message);
}

// mkdir -p with 0777 before the umask; an existing directory is success. Run by root,
// each folder made is its parent's owner's.
Result<void> make_directories(const std::filesystem::path& dir) { return user_folders::make_folders(dir); }

// The mode SQLite makes a new database file with before the umask (its default
// SQLITE_DEFAULT_FILE_PERMISSIONS).
constexpr mode_t kNewDatabaseFileMode = 0644;

// SQLite gives the database file it makes no owner, though it gives its journal and
// log the file's. Run by root on another user's folder, the file is made here first,
// exclusively and as SQLite would make it, and given to the folder's owner: SQLite then
// opens an empty file, as it would have after making it, and everything made beside it
// from then on (journal, log, identity record, set-aside) is that user's. Anything that
// stands at the name is left to SQLite's open, which says what is wrong with it.
void make_database_file_for_folder_owner(const std::filesystem::path& path) {
  const std::filesystem::path folder_path = path.has_parent_path() ? path.parent_path() : ".";
  const int folder = ::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  if (const auto owner = user_folders::heir_of(folder)) {
    const int made = ::openat(folder, path.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              kNewDatabaseFileMode);
    if (made >= 0) {
      user_folders::give(made, *owner);
      ::close(made);
    }
  }
  ::close(folder);
}

// A read-write connection at `path`, whose folder was made by the caller.
Result<sqlite::Connection> open_in_made_folder(const std::filesystem::path& path) {
  if (::geteuid() == 0) make_database_file_for_folder_owner(path);
  auto db = sqlite::Connection::open(path.string(), kReadWriteOpenFlags, kBusyTimeoutMs);
  if (!db) return fail(initialization_failure("open", path.string(), db.error().message));
  return std::move(*db);
}

std::string gone_failure(const std::string& refusal, const std::filesystem::path& path) {
  return initialization_failure("open", path.string(), std::string(sqlite3_errstr(SQLITE_CANTOPEN)) + ": " + refusal);
}

// A command's connection at `path`. SQLite is asked never to make the file, and nothing
// makes the folder: a file that went since the start is refused, never replaced by an
// empty one. Where the open fails, what stands at the path tells whether it went: SQLite
// fails its open of a folder, a FIFO or a socket in the file's place too.
Result<sqlite::Connection> open_for_command(const std::filesystem::path& path) {
  auto db = sqlite::Connection::open(path.string(), kCommandOpenFlags, kBusyTimeoutMs);
  if (db) return std::move(*db);
  if (const auto gone = gone_refusal(path)) return fail(gone_failure(*gone, path));
  return fail(initialization_failure("open", path.string(), db.error().message));
}

sqlite::Result<void> set_pragmas(sqlite::Connection& db) { return db.exec(kWritingConnectionPragmas); }

Result<void> enable_foreign_keys(sqlite::Connection& db, const std::filesystem::path& path) {
  if (auto r = set_pragmas(db); !r) {
    db.close();
    return fail(initialization_failure("pragma", path.string(), r.error().message));
  }
  return {};
}

// The file runs under SQLite's default rollback journal, so that nothing of the
// database lies outside the file once no command runs. A file left in write-ahead
// logging by an earlier build or another program is turned back once, here: SQLite
// folds the log into the file and removes it, and the mode is read back. One that
// another program takes into write-ahead logging while the program runs is turned back
// by the command that finds it so, as its connection ends (sqlite::Connection::close).
sqlite::Result<void> use_rollback_journal(sqlite::Connection& db) {
  // Read and set outside the statement path: SQLite counts these pragmas as writes,
  // and they are no write of a command that a test's counted fault point names.
  const auto mode_of = [&](const char* sql) -> sqlite::Result<std::string> {
    sqlite3_stmt* stmt = nullptr;
    if (const int rc = sqlite3_prepare_v2(db.handle(), sql, -1, &stmt, nullptr); rc != SQLITE_OK) {
      return std::unexpected(db.error(rc));
    }
    const int rc = sqlite3_step(stmt);
    const auto* text = rc == SQLITE_ROW ? sqlite3_column_text(stmt, 0) : nullptr;
    sqlite::Result<std::string> mode =
        text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) mode = std::unexpected(db.error(rc));
    sqlite3_finalize(stmt);
    return mode;
  };
  auto found = mode_of("PRAGMA journal_mode");
  if (found && *found != "wal") return {};
  if (found) found = mode_of(sqlite::kRollbackJournalPragma);
  if (found && *found != "delete") {
    return std::unexpected(sqlite::Error{SQLITE_ERROR, "the journal mode stayed '" + *found + "'"});
  }
  if (!found) return std::unexpected(std::move(found).error());
  return {};
}

// How long a start waits for a file that another process holds; tarvend-invoke's
// test seam may make it shorter.
std::atomic<int> g_startup_busy_ms{kStartupBusyTimeoutMs};

// The pause between two tries of the start's pragmas: short at first, doubled up to
// kLongestPause, each drawn at random from its upper half, so that two starts that
// met once do not meet again at every try.
constexpr std::chrono::milliseconds kFirstPause{4};
constexpr std::chrono::milliseconds kLongestPause{250};

// The start's connection, its pragmas run and the file under the rollback journal.
// Another process may hold the file for a while: another start turning it back from
// write-ahead logging or setting aside a log beside it, or another program that uses
// it in write-ahead logging. Most waits for its locks are SQLite's busy wait; but
// leaving write-ahead logging takes the file exclusively without it, and a connection
// in write-ahead logging holds the file shared for as long as it is open. So a pragma
// refused for a lock (SQLITE_BUSY, any kind) is tried again on a new connection, with
// pauses, until the start's busy time is spent; the connection is closed meanwhile, or
// two starts that both hold the file in write-ahead logging would each keep the other
// from leaving it. Then the start is refused, naming the file as in use.
Result<sqlite::Connection> open_for_start(const std::filesystem::path& path) {
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds busy(g_startup_busy_ms.load());
  const auto deadline = Clock::now() + busy;
  std::minstd_rand draw(static_cast<std::uint_fast32_t>(::getpid()) ^
                        static_cast<std::uint_fast32_t>(Clock::now().time_since_epoch().count()));
  auto pause = kFirstPause;
  // A pair SQLite reads whole but will not fold is made whole here, once: its new log
  // is then folded as the start tries again.
  const guard::PairsMadeWholeHere whole_here;
  bool made_whole = false;
  while (true) {
    auto db = open_database_at(path);
    if (!db) return fail(std::move(db).error());
    // By the clock: a try may take time of its own (the guard reads who holds a log).
    db->wait_for_locks_until(deadline);
    auto prepared = set_pragmas(*db);
    if (prepared) prepared = use_rollback_journal(*db);
    if (prepared) {
      sqlite3_busy_timeout(db->handle(), static_cast<int>(busy.count()));
      return db;
    }
    db->close();
    std::string message = prepared.error().message;
    int code = prepared.error().code & 0xff;
    if (code == SQLITE_CORRUPT && !made_whole) {
      auto pair = guard::make_pair_whole(path);
      using Outcome = guard::PairMadeWhole::Outcome;
      if (pair.outcome == Outcome::Made) {
        made_whole = true;
        continue;
      }
      if (pair.outcome == Outcome::Busy || pair.outcome == Outcome::Changed) {
        code = SQLITE_BUSY;
        message = sqlite3_errstr(SQLITE_BUSY);
      } else if (pair.outcome == Outcome::Refused) {
        message = std::move(pair.text);
      }
    }
    if (code == SQLITE_BUSY) {
      const auto now = Clock::now();
      if (now < deadline) {
        if (const auto waits = fault::hit(kFaultStartWaits)) std::ofstream(*waits).flush();
        const auto half = pause / 2;
        const auto drawn = half + std::chrono::milliseconds(draw() % (half.count() + 1));
        std::this_thread::sleep_for(std::min<Clock::duration>(drawn, deadline - now));
        pause = std::min(pause * 2, kLongestPause);
        continue;
      }
      message += ": " + std::string(guard::kDatabaseRefusalPrefix) + path.string() +
                 std::string(kInUseByAnotherProgram);
    }
    return fail(initialization_failure("pragma", path.string(), message));
  }
}

// What a killed process left beside the file and SQLite itself leaves alone: a journal
// whose header was never written, removed under the write lock, the temporary identity
// records of ended processes, and the never-written journals they had moved to a name
// of their own. Failures leave the files as they are.
void clear_leftovers(sqlite::Connection& db, const std::filesystem::path& path) {
  guard::remove_ended_temporaries(path);
  guard::remove_ended_journal_moves(path);
  if (!guard::journal_lies_beside(path) || !db.exec("BEGIN IMMEDIATE;")) return;
  guard::remove_unwritten_journal(path);
  if (!db.exec("COMMIT;")) (void)db.exec("ROLLBACK;");
}

Result<std::filesystem::path> resolved(Result<std::filesystem::path> path) {
  if (!path) return fail(initialization_failure("path", "unresolved", path.error()));
  return path;
}

// The start's path: the data folder made where it is missing.
Result<std::filesystem::path> database_path_made(app::AppHandle& app) {
  auto path = database_path(app);
  if (!path) return path;
  if (auto made = make_directories(path->parent_path()); !made) {
    return fail("failed to create app data directory: " + made.error());
  }
  return path;
}

}  // namespace

std::optional<std::string> gone_refusal(const std::filesystem::path& path) {
  // Links are followed, as SQLite's open follows them.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 ? S_ISREG(st.st_mode) : errno != ENOENT && errno != ENOTDIR) {
    return std::nullopt;
  }
  return std::string(guard::kDatabaseRefusalPrefix) + path.string() + std::string(kGoneSinceStart);
}

Result<std::filesystem::path> database_path(app::AppHandle& app) {
  auto paths = app::runtime_paths::selected(app);
  if (!paths) return fail(std::move(paths).error());
  return paths->database_dir / kDatabaseFileName;
}

Result<sqlite::Connection> open_database_at(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto made = make_directories(path.parent_path()); !made) {
      return fail("failed to create database directory: " + made.error());
    }
  }
  return open_in_made_folder(path);
}

Result<sqlite::Connection> open_connection(app::AppHandle& app) {
  auto path = resolved(database_path(app));
  if (!path) return fail(std::move(path).error());
  auto db = open_for_command(*path);
  if (!db) return db;
  if (auto on = enable_foreign_keys(*db, *path); !on) return fail(std::move(on).error());
  return db;
}

Result<sqlite::Connection> open_read_only_connection(app::AppHandle& app) {
  auto paths = app::runtime_paths::selected(app);
  if (!paths) return fail(std::move(paths).error());
  const auto path = paths->database_dir / kDatabaseFileName;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return fail("MANUSCRIPT_BINDING_READ_FAILED: database not found at " + path.string());
  }
  auto db = sqlite::Connection::open(path.string(), kReadOnlyOpenFlags, kBusyTimeoutMs);
  if (!db) {
    return fail("MANUSCRIPT_BINDING_READ_FAILED: database_path=" + path.string() + " message=" + db.error().message);
  }
  return std::move(*db);
}

Result<std::filesystem::path> initialize_database(app::AppHandle& app, const schema::OwnerSteps& owners,
                                                  std::ostream& diagnostics) {
  std::filesystem::path path;
  // A lack of memory anywhere in the start (the guard's judgement, a check's list of
  // columns, the text of a refusal as it is passed up) is refused as one that SQLite
  // meets is, its record naming the stage it was found in. Everything the start held
  // is let go by the time it is answered, so the short record fits.
  try {
    StartStage stage("path");
    auto made = resolved(database_path_made(app));
    if (!made) return made;
    path = std::move(*made);
    // Printed before the file is opened, so it is there even when opening fails.
    diagnostics << "SQLite database path: " << path.string() << std::endl;
    stage.next("open");
    // The start makes at most two set-aside folders, over every connection it opens.
    const guard::SetAsideBudget budget;
    auto db = open_for_start(path);
    if (!db) return fail(std::move(db).error());
    stage.next("leftover-removal");
    clear_leftovers(*db, path);
    stage.next("schema");
    {
      // The check of the whole schema asks the same few questions of every table.
      const sqlite::Connection::ReusedStatements reused(*db);
      if (auto migrated = schema::run_migrations(*db, owners); !migrated) {
        return fail(migrated.error().display() + " database_path=" + path.string());
      }
    }
    db->close();
    return path;
  } catch (const std::bad_alloc&) {
    const std::string_view stage = StartStage::failed();
    return fail(initialization_failure(stage, path.empty() ? "unresolved" : path.string(),
                                       sqlite::lack_of_memory().message));
  }
}

Result<std::filesystem::path> initialize_database(app::AppHandle& app, const schema::OwnerSteps& owners) {
  return initialize_database(app, owners, std::cerr);
}

void set_startup_busy_timeout(std::chrono::milliseconds busy) {
  g_startup_busy_ms.store(static_cast<int>(std::clamp<std::int64_t>(busy.count(), 1, kStartupBusyTimeoutMs)));
}

Result<DatabaseRuntimeIdentity> db_get_runtime_identity(app::AppHandle& app) {
  auto path = database_path(app);
  if (!path) return fail(std::move(path).error());
  auto paths = app::runtime_paths::selected(app);
  if (!paths) return fail(std::move(paths).error());
  return DatabaseRuntimeIdentity{"sqlite", unicode::to_utf8_lossy(path->string()), kDatabaseFileName,
                                 unicode::to_utf8_lossy(paths->webview_profile_dir.string()),
                                 unicode::to_utf8_lossy(paths->app_data_dir.string())};
}

}  // namespace tarvend::store
