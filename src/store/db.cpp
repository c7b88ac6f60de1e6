#include "store/db.hpp"

#include <iostream>
#include <system_error>

#include <sqlite3.h>

#include "common/unicode.hpp"
#include "app/runtime_paths.hpp"
#include "store/connection_pool.hpp"
#include "store/schema/engine.hpp"

namespace tarvend::store {

namespace {

// "code=DB_INITIALIZATION_FAILED stage=STAGE version=61 table=none retryable=false
// database_path=PATH message=TEXT"
std::string initialization_failure(std::string_view stage, std::string_view path, std::string_view message) {
  return "code=DB_INITIALIZATION_FAILED stage=" + std::string(stage) +
         " version=" + std::to_string(schema::kTargetSchemaVersion) +
         " table=none retryable=false database_path=" + std::string(path) + " message=" + std::string(message);
}

// mkdir -p with 0777 before the umask; an existing directory is success.
Result<void> make_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  return {};
}

// Foreign keys on, and one sync at every commit (in write-ahead logging that is
// what makes a returned commit durable; it is also SQLite's default).
Result<void> enable_foreign_keys(sqlite::Connection& db, const std::filesystem::path& path) {
  if (auto r = db.exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL;"); !r) {
    db.close();
    return fail(initialization_failure("pragma", path.string(), r.error().message));
  }
  return {};
}

// The file's journal mode is kept in the file itself, so this is set once and
// stays. Write-ahead logging keeps a commit to one sync of the log (the pages reach
// the file itself at a checkpoint), where the rollback journal syncs the journal
// and the file several times. A file system that cannot give it (no shared memory
// for the log's index) leaves the rollback journal, which is as durable. Run outside
// the statement path, so it is no write a test's fault point counts.
void use_write_ahead_log(sqlite::Connection& db) { (void)db.exec("PRAGMA journal_mode = WAL;"); }

Result<std::filesystem::path> resolve_for_read_write(app::AppHandle& app) {
  auto path = database_path(app);
  if (!path) return fail(initialization_failure("path", "unresolved", path.error()));
  return path;
}

}  // namespace

Result<std::filesystem::path> database_path(app::AppHandle& app) {
  auto paths = app::runtime_paths::selected(app);
  if (!paths) return fail(paths.error());
  if (auto made = make_directories(paths->database_dir); !made) {
    return fail("failed to create app data directory: " + made.error());
  }
  return paths->database_dir / kDatabaseFileName;
}

Result<sqlite::Connection> open_database_at(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto made = make_directories(path.parent_path()); !made) {
      return fail("failed to create database directory: " + made.error());
    }
  }
  auto db = sqlite::Connection::open(path.string(), kReadWriteOpenFlags, kBusyTimeoutMs);
  if (!db) return fail(initialization_failure("open", path.string(), db.error().message));
  return std::move(*db);
}

Result<sqlite::Connection> open_connection(app::AppHandle& app) {
  auto path = resolve_for_read_write(app);
  if (!path) return fail(path.error());
  const auto pool = ConnectionPool::of(app);
  if (auto kept = pool->acquire(*path)) return std::move(*kept);
  auto db = open_database_at(*path);
  if (!db) return db;
  if (auto on = enable_foreign_keys(*db, *path); !on) return fail(on.error());
  return pool->adopt(std::move(*db), *path);
}

Result<sqlite::Connection> open_read_only_connection(app::AppHandle& app) {
  auto paths = app::runtime_paths::selected(app);
  if (!paths) return fail(paths.error());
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
  auto path = resolve_for_read_write(app);
  if (!path) return path;
  // Printed before the file is opened, so it is there even when opening fails.
  diagnostics << "SQLite database path: " << path->string() << std::endl;
  auto db = open_database_at(*path);
  if (!db) return fail(db.error());
  sqlite3_busy_timeout(db->handle(), kStartupBusyTimeoutMs);
  if (auto on = enable_foreign_keys(*db, *path); !on) return fail(on.error());
  // A file already at the current version is only checked: no migration step runs,
  // none of them changes a setting of the connection.
  const auto found = sqlite::user_version(*db);
  const bool only_checked = found && *found == schema::kTargetSchemaVersion;
  {
    // The check of the whole schema asks the same few questions of every table.
    const sqlite::Connection::ReusedStatements reused(*db);
    if (auto migrated = schema::run_migrations(*db, owners); !migrated) {
      return fail(migrated.error().display() + " database_path=" + path->string());
    }
  }
  use_write_ahead_log(*db);
  if (only_checked) {
    // Kept for the first command, whose own open would parse the schema again; it is
    // in the state a new open gives once its busy timeout is the commands' again.
    sqlite3_busy_timeout(db->handle(), kBusyTimeoutMs);
    ConnectionPool::of(app)->adopt(std::move(*db), *path);
  } else {
    db->close();
  }
  return path;
}

Result<std::filesystem::path> initialize_database(app::AppHandle& app, const schema::OwnerSteps& owners) {
  return initialize_database(app, owners, std::cerr);
}

Result<DatabaseRuntimeIdentity> db_get_runtime_identity(app::AppHandle& app) {
  auto path = database_path(app);
  if (!path) return fail(path.error());
  auto paths = app::runtime_paths::selected(app);
  if (!paths) return fail(paths.error());
  return DatabaseRuntimeIdentity{"sqlite", unicode::to_utf8_lossy(path->string()), kDatabaseFileName,
                                 unicode::to_utf8_lossy(paths->webview_profile_dir.string()),
                                 unicode::to_utf8_lossy(paths->app_data_dir.string())};
}

}  // namespace tarvend::store
