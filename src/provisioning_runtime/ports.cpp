/*
 * Connects the runtime to SQLite, the worker pool, timers, the page and the clock. Connections are
 * opened per request from a path checked once, and the schema check uses one to decide whether the
 * database is usable. Background jobs carry an abort action that a normal end discards. The ticker
 * chains one-shot timers: bind_tick must come before start, each tick arms the next wait, and a
 * generation number makes tasks of an earlier run end themselves.
 */
#include "provisioning_runtime/ports.hpp"

#include <sqlite3.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/async_runtime.hpp"
#include "platform/shell.hpp"
#include "provisioning_journal/step_progress_schema.hpp"
#include "store/db.hpp"
#include "store/schema/validate.hpp"

namespace tarvend::provisioning_runtime {

namespace sqlite = store::sqlite;

namespace {

constexpr int kProviderBusyTimeoutMs = 5000;
constexpr std::int64_t kCurrentSchemaVersion = 61;

}  // namespace

// ---- Database provider ----

RuntimeResult<std::shared_ptr<SqliteRuntimeDatabaseProvider>> SqliteRuntimeDatabaseProvider::new_production_initialized(
    std::string path) {
  std::error_code ec;
  // A path with a zero byte is refused because C interfaces such as SQLite's would read it only up
  // to that byte.
  if (path.empty() || path.find('\0') != std::string::npos || !std::filesystem::is_regular_file(path, ec) || ec) {
    return std::unexpected(RuntimeSafeErrorCode::RuntimeDatabaseProviderFailed);
  }
  return std::shared_ptr<SqliteRuntimeDatabaseProvider>(new SqliteRuntimeDatabaseProvider(std::move(path)));
}

RuntimeResult<sqlite::Connection> SqliteRuntimeDatabaseProvider::open_with_flags(int flags) const {
  // Exactly these flags: never create, default virtual file system.
  auto db = sqlite::Connection::open(path_, flags, kProviderBusyTimeoutMs);
  if (!db) return std::unexpected(RuntimeSafeErrorCode::RuntimeDatabaseProviderFailed);
  // The audit writes the database file as a command does, and commits as durably.
  const bool writes = (flags & SQLITE_OPEN_READWRITE) != 0;
  // SQLite keeps foreign key enforcement per connection, so it has to be set on each open. A
  // connection that cannot be set up is closed here and not handed out.
  if (auto on = db->exec(writes ? store::kWritingConnectionPragmas : "PRAGMA foreign_keys=ON;"); !on) {
    db->close();
    return std::unexpected(RuntimeSafeErrorCode::RuntimeDatabaseProviderFailed);
  }
  return std::move(*db);
}

RuntimeResult<sqlite::Connection> SqliteRuntimeDatabaseProvider::open_read_only() const {
  return open_with_flags(SQLITE_OPEN_READONLY);
}

RuntimeResult<sqlite::Connection> SqliteRuntimeDatabaseProvider::open_audit() const {
  return open_with_flags(SQLITE_OPEN_READWRITE);
}

// ---- Schema capability ----

SchemaCapability check_sqlite_schema_capability(sqlite::Connection& db, const store::schema::OwnerSteps& owners) {
  auto version = sqlite::user_version(db);
  if (!version) return SchemaCapability::ReadFailed;
  // The shape checks below run only at exactly version 61: 60 counts as not migrated and 62 as
  // invalid.
  if (*version < kCurrentSchemaVersion) return SchemaCapability::NotMigrated;
  if (*version > kCurrentSchemaVersion) return SchemaCapability::InvalidSchema;
  if (!store::schema::validate_global_schema_current(db, owners)) return SchemaCapability::InvalidSchema;
  auto journal = provisioning_journal::validate_provisioning_contract(db);
  // The outer result tells whether the journal could be read, the inner bool whether its shape
  // matches.
  if (!journal) return SchemaCapability::ReadFailed;
  return *journal ? SchemaCapability::Available : SchemaCapability::InvalidSchema;
}

SchemaCapability ProviderSchemaCapability::schema_capability() const {
  auto db = provider_->open_read_only();
  if (!db) return SchemaCapability::ReadFailed;
  return check_sqlite_schema_capability(*db, *owners_);
}

// ---- Background work ----

void RuntimeTaskAbortGuard::abort() {
  std::optional<std::function<void()>> action;
  {
    // The action is taken out under the lock and run after its release. Of two racing calls only
    // one finds it, and an action that calls back into the guard does not deadlock.
    std::lock_guard lock(mutex_);
    action.swap(action_);
  }
  if (action && *action) (*action)();
}

void RuntimeTaskAbortGuard::discard() {
  std::lock_guard lock(mutex_);
  action_.reset();
}

void AppShellRuntimeTaskSpawner::spawn(std::function<void()> job, std::function<void()> abort) {
  // Shared, so that the guard goes (and runs the action) with the last copy of the
  // work if the pool drops it unrun.
  auto guard = std::make_shared<RuntimeTaskAbortGuard>(std::move(abort));
  runtime_.spawn_blocking([job = std::move(job), guard] {
    try {
      job();
    } catch (...) {
      guard->abort();
      return;
    }
    guard->discard();
  });
}

// ---- Heartbeat ticker ----

namespace {

// The tick loop of one run. Each timer handler holds a copy, which keeps the shared state and the
// callback alive while a wait is pending.
struct TickTask {
  std::shared_ptr<AsyncTickerState> state;
  std::shared_ptr<const std::function<void()>> callback;
  std::uint64_t generation = 0;
  asio::io_context* io = nullptr;

  bool current() const { return state->running.load() && state->generation.load() == generation; }

  void wait_one_period() const {
    if (!current()) return;
    auto timer = std::make_shared<asio::steady_timer>(*io);
    const auto now = std::chrono::steady_clock::now();
    // A deadline that cannot be represented waits until a stop wakes the task.
    if (state->period > std::chrono::steady_clock::time_point::max() - now) {
      timer->expires_at(std::chrono::steady_clock::time_point::max());
    } else {
      timer->expires_at(now + state->period);
    }
    std::uint64_t id = 0;
    {
      // Checked again under the lock that stop takes after clearing running: either this check
      // sees the stop, or stop finds the entry added below.
      std::lock_guard lock(state->waiting_mutex);
      if (!current()) return;
      id = state->next_waiter++;
      asio::io_context* context = io;
      // Posted to the timer's context rather than cancelled in place, since stop calls this from
      // its own thread while holding waiting_mutex.
      state->waiting[id] = [timer, context] { asio::post(*context, [timer] { timer->cancel(); }); };
    }
    TickTask next = *this;
    timer->async_wait([next, timer, id](const asio::error_code& error) {
      {
        std::lock_guard lock(next.state->waiting_mutex);
        next.state->waiting.erase(id);
      }
      if (error) return;  // woken by a stop
      // A timer may already have expired when a stop cancels it; its handler then arrives without
      // an error and must check for itself.
      if (!next.current()) return;
      (*next.callback)();
      next.wait_one_period();
    });
  }
};

}  // namespace

RuntimeResult<void> AppShellAsyncHeartbeatTicker::bind_tick(std::function<void()> callback) {
  std::lock_guard lock(state_->callback_mutex);
  if (state_->callback) return std::unexpected(RuntimeSafeErrorCode::RuntimeAlreadyInitialized);
  state_->callback = std::make_shared<const std::function<void()>>(std::move(callback));
  return {};
}

RuntimeResult<TickerStart> AppShellAsyncHeartbeatTicker::start() {
  if (state_->running.exchange(true)) return TickerStart::AlreadyRunning;
  std::shared_ptr<const std::function<void()>> callback;
  {
    std::lock_guard lock(state_->callback_mutex);
    callback = state_->callback;
  }
  if (!callback) {
    // Undone so that a start after bind_tick is not answered with AlreadyRunning.
    state_->running.store(false);
    return std::unexpected(RuntimeSafeErrorCode::RuntimeActivationFailed);
  }
  // fetch_add returns the old value, hence the + 1: the first start runs as 1, a stop moves to 2
  // and the next start runs as 3. A leftover task of run 1 then fails current() although running
  // is true again.
  TickTask task{state_, std::move(callback), state_->generation.fetch_add(1) + 1, &runtime_.io()};
  runtime_.spawn([task] { task.wait_one_period(); });
  return TickerStart::Started;
}

void AppShellAsyncHeartbeatTicker::stop() {
  if (!state_->running.exchange(false)) return;
  state_->generation.fetch_add(1);
  std::lock_guard lock(state_->waiting_mutex);
  for (auto& [id, wake] : state_->waiting) wake();
  // Woken handlers still erase their id later. Ids are not reset between runs, so a late erase
  // cannot remove a newer run's entry.
  state_->waiting.clear();
}

// ---- Events ----

nlohmann::ordered_json notification_json(const RuntimeStateNotification& notification) {
  nlohmann::ordered_json out;
  out["revision"] = notification.revision;
  out["generation"] = notification.generation;
  out["kind"] = notification.kind;
  return out;
}

void AppShellRuntimeEventSink::notify(const RuntimeStateNotification& notification) {
  try {
    shell_.emit(kStateChangedEvent, notification_json(notification));
  } catch (...) {
    // A page that cannot be told re-reads the snapshot on its next look.
  }
}

std::uint64_t wall_clock_ms(const time::RepositoryUtcClock& clock) {
  const std::int64_t ms = clock.sample_epoch_ms();
  // Without the clamp, -1 would become 18446744073709551615.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace tarvend::provisioning_runtime
