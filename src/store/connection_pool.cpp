#include "store/connection_pool.hpp"

#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "app/runtime_paths.hpp"

namespace tarvend::store {

namespace {

// Every live pool, so that the fork handler can empty them.
struct LivePools {
  std::mutex mutex;
  std::set<ConnectionPool*> pools;
};

LivePools& live_pools() {
  static auto* pools = new LivePools();  // outlives every pool, also at exit
  return *pools;
}

// Each application's pool, by its runtime paths object (compared by owner, so an
// address used again by a later object never finds an earlier pool).
struct PoolsByApplication {
  std::mutex mutex;
  std::map<std::weak_ptr<void>, std::shared_ptr<ConnectionPool>, std::owner_less<std::weak_ptr<void>>> by_owner;
};

PoolsByApplication& pools_by_application() {
  static auto* pools = new PoolsByApplication();
  return *pools;
}

void close_all_idle() {
  auto& live = live_pools();
  std::lock_guard lock(live.mutex);
  for (auto* pool : live.pools) pool->close_idle();
}

// Before a fork, and when the process ends normally: the last connection closed
// folds the write-ahead log back into the file, so a clean exit leaves the file whole.
void watch_forks_and_exit() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::pthread_atfork(&close_all_idle, nullptr, nullptr);
    std::atexit(&close_all_idle);
  });
}

// Read-only pragmas that take an argument: they name what they look at and change
// nothing on the connection.
bool inspecting_pragma(const char* name) {
  static constexpr const char* kInspecting[] = {
      "table_info",       "table_xinfo",    "index_list",   "index_info",   "index_xinfo",
      "foreign_key_list", "foreign_key_check", "quick_check", "integrity_check", "table_list"};
  for (const char* known : kInspecting) {
    if (sqlite3_stricmp(name, known) == 0) return true;
  }
  return false;
}

// The authorizer of a pooled connection: allows everything, and marks the
// connection when a statement would leave it other than a new open does.
int watch_statement(void* data, int action, const char* first, const char* second, const char*, const char*) {
  auto* tainted = static_cast<bool*>(data);
  switch (action) {
    case SQLITE_PRAGMA:
      // `first` is the pragma's name, `second` its argument (null when it only reads).
      if (second != nullptr && (first == nullptr || !inspecting_pragma(first))) *tainted = true;
      break;
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_VTABLE:
      *tainted = true;
      break;
    default:
      break;
  }
  return SQLITE_OK;
}

std::optional<std::pair<dev_t, ino_t>> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

}  // namespace

ConnectionPool::ConnectionPool() {
  watch_forks_and_exit();
  auto& live = live_pools();
  std::lock_guard lock(live.mutex);
  live.pools.insert(this);
}

ConnectionPool::~ConnectionPool() {
  {
    auto& live = live_pools();
    std::lock_guard lock(live.mutex);
    live.pools.erase(this);
  }
  close_idle();
}

std::shared_ptr<ConnectionPool> ConnectionPool::of(app::AppHandle& app) {
  // The pool lives as long as the application's selected runtime paths: it is found
  // by that object, and dropped (its idle connections closed) once the object is gone.
  // Without selected paths no connection can be opened, so there is nothing to keep.
  const std::shared_ptr<void> owner = app.state().get<app::RuntimePaths>();
  if (!owner) return std::make_shared<ConnectionPool>();
  auto& pools = pools_by_application();
  std::vector<std::shared_ptr<ConnectionPool>> dropped;
  std::shared_ptr<ConnectionPool> found;
  {
    std::lock_guard lock(pools.mutex);
    const auto it = pools.by_owner.find(owner);
    if (it != pools.by_owner.end()) return it->second;
    for (auto at = pools.by_owner.begin(); at != pools.by_owner.end();) {
      if (at->first.expired()) {
        dropped.push_back(std::move(at->second));
        at = pools.by_owner.erase(at);
      } else {
        ++at;
      }
    }
    found = std::make_shared<ConnectionPool>();
    pools.by_owner.emplace(owner, found);
  }
  return found;
}

std::optional<sqlite::Connection> ConnectionPool::acquire(const std::filesystem::path& path) {
  const std::string text = path.string();
  const auto identity = file_identity(text);
  std::vector<std::unique_ptr<Entry>> stale;
  std::optional<sqlite::Connection> found;
  {
    std::lock_guard lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& entry = *it;
      if (entry->path != text) {
        ++it;
        continue;
      }
      if (!identity || entry->device != identity->first || entry->inode != identity->second) {
        // The file was removed or replaced: what this connection reaches is gone.
        stale.push_back(std::move(entry));
        it = idle_.erase(it);
        continue;
      }
      if (!found) {
        sqlite3* db = entry->db;
        lent_.emplace(db, std::move(entry));
        it = idle_.erase(it);
        found.emplace(db, shared_from_this(), lent_.at(db)->statements);
        continue;
      }
      ++it;
    }
  }
  for (auto& entry : stale) close_entry(*entry);
  return found;
}

sqlite::Connection ConnectionPool::adopt(sqlite::Connection fresh, const std::filesystem::path& path) {
  const std::string text = path.string();
  const auto identity = file_identity(text);
  // A file that cannot be identified is not pooled: the connection stays the
  // command's own and is closed after it.
  if (!identity) return fresh;
  auto entry = std::make_unique<Entry>();
  entry->db = fresh.release();
  entry->path = text;
  entry->device = identity->first;
  entry->inode = identity->second;
  sqlite3_set_authorizer(entry->db, &watch_statement, &entry->tainted);
  entry->statements = sqlite::make_statement_cache(kKeptStatements);
  sqlite3* db = entry->db;
  auto statements = entry->statements;
  {
    std::lock_guard lock(mutex_);
    lent_.emplace(db, std::move(entry));
  }
  return sqlite::Connection(db, shared_from_this(), std::move(statements));
}

bool ConnectionPool::reusable(const Entry& entry) {
  if (entry.tainted) return false;
  if (sqlite3_get_autocommit(entry.db) == 0) return false;
  if (!entry.statements || !sqlite::only_kept_statements(*entry.statements, entry.db)) return false;
  switch (sqlite3_errcode(entry.db) & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
    case SQLITE_NOMEM:
    case SQLITE_MISUSE:
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_PROTOCOL:
    case SQLITE_INTERNAL:
      return false;
    default:
      return true;
  }
}

void ConnectionPool::take_back(sqlite3* db) noexcept {
  std::unique_ptr<Entry> closing;
  {
    std::lock_guard lock(mutex_);
    const auto it = lent_.find(db);
    if (it == lent_.end()) {
      // Not one of ours (cannot happen); closed all the same.
      sqlite3_close_v2(db);
      return;
    }
    auto entry = std::move(it->second);
    lent_.erase(it);
    if (idle_.size() < kMaxIdle && reusable(*entry)) {
      idle_.push_back(std::move(entry));
      return;
    }
    closing = std::move(entry);
  }
  close_entry(*closing);
}

void ConnectionPool::close_entry(Entry& entry) noexcept {
  if (entry.statements) sqlite::finalize_kept_statements(*entry.statements);
  sqlite3_close_v2(entry.db);
}

void ConnectionPool::close_idle() noexcept {
  std::vector<std::unique_ptr<Entry>> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(idle_);
  }
  for (auto& entry : closing) close_entry(*entry);
}

std::size_t ConnectionPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace tarvend::store
