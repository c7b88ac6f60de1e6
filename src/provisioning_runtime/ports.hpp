#pragma once
// The narrow interfaces through which the provisioning runtime reaches the database
// file, the shell's async runtime, the clocks and the page, each with its one
// production implementation. Tests replace the spawner, the clocks and the event
// sink; nothing else of the runtime touches the outside.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/time.hpp"
#include "provisioning_runtime/codes.hpp"
#include "store/schema/owner_steps.hpp"
#include "store/sqlite.hpp"

namespace tarvend::app {
class AsyncRuntime;
}
namespace tarvend::platform {
class Shell;
}

namespace tarvend::provisioning_runtime {

// ---- Database provider ----

// Opens connections to the workspace database; never creates the file. Every
// failure is PROVISIONING_RUNTIME_DATABASE_PROVIDER_FAILED. The caller owns and
// closes each connection; the provider keeps none.
class RuntimeDatabaseProvider {
 public:
  virtual ~RuntimeDatabaseProvider() = default;
  virtual RuntimeResult<store::sqlite::Connection> open_read_only() const = 0;
  // Read-write, for the audit deliveries.
  virtual RuntimeResult<store::sqlite::Connection> open_audit() const = 0;
  // Read-write, for the provisioning mainline's begin and finish.
  virtual RuntimeResult<store::sqlite::Connection> open_ownership() const { return open_audit(); }
  virtual std::string safe_source_id() const = 0;
};

inline constexpr const char* kProductionSourceId = "production-initialized";

class SqliteRuntimeDatabaseProvider final : public RuntimeDatabaseProvider {
 public:
  // Fails when `path` does not name an existing regular file (links followed).
  static RuntimeResult<std::shared_ptr<SqliteRuntimeDatabaseProvider>> new_production_initialized(std::string path);

  RuntimeResult<store::sqlite::Connection> open_read_only() const override;
  RuntimeResult<store::sqlite::Connection> open_audit() const override;
  std::string safe_source_id() const override { return kProductionSourceId; }
  const std::string& database_path() const { return path_; }

 private:
  explicit SqliteRuntimeDatabaseProvider(std::string path) : path_(std::move(path)) {}
  RuntimeResult<store::sqlite::Connection> open_with_flags(int flags) const;

  std::string path_;
};

// ---- Schema capability ----

enum class SchemaCapability { Available, NotMigrated, InvalidSchema, ReadFailed };

// Version 61 with the store's whole schema and the journal's exact shape is
// available; below 61 not migrated; above, or a shape that differs, invalid; a read
// that fails is read failed. Never fails itself.
SchemaCapability check_sqlite_schema_capability(store::sqlite::Connection& db, const store::schema::OwnerSteps& owners);

class SchemaCapabilityProvider {
 public:
  virtual ~SchemaCapabilityProvider() = default;
  virtual SchemaCapability schema_capability() const = 0;
};

// The check on a read-only connection of the provider (an open failure: read failed).
class ProviderSchemaCapability final : public SchemaCapabilityProvider {
 public:
  ProviderSchemaCapability(std::shared_ptr<const RuntimeDatabaseProvider> provider,
                           std::shared_ptr<const store::schema::OwnerSteps> owners)
      : provider_(std::move(provider)), owners_(std::move(owners)) {}
  SchemaCapability schema_capability() const override;

 private:
  std::shared_ptr<const RuntimeDatabaseProvider> provider_;
  std::shared_ptr<const store::schema::OwnerSteps> owners_;
};

// ---- Background work ----

// Holds an abort action that runs at most once: when `abort` is called, or when the
// guard is destroyed still holding it (the work was dropped before it finished).
class RuntimeTaskAbortGuard {
 public:
  explicit RuntimeTaskAbortGuard(std::function<void()> action) : action_(std::move(action)) {}
  ~RuntimeTaskAbortGuard() { abort(); }
  RuntimeTaskAbortGuard(const RuntimeTaskAbortGuard&) = delete;
  RuntimeTaskAbortGuard& operator=(const RuntimeTaskAbortGuard&) = delete;

  void abort();
  // The work ended normally: the action is dropped without running.
  void discard();

 private:
  std::mutex mutex_;
  std::optional<std::function<void()>> action_;
};

class RuntimeTaskSpawner {
 public:
  virtual ~RuntimeTaskSpawner() = default;
  // Runs `job` detached; `abort` runs once if the job throws or is dropped unfinished.
  virtual void spawn(std::function<void()> job, std::function<void()> abort) = 0;
};

// The job runs on the shell's blocking pool.
class AppShellRuntimeTaskSpawner final : public RuntimeTaskSpawner {
 public:
  explicit AppShellRuntimeTaskSpawner(app::AsyncRuntime& runtime) : runtime_(runtime) {}
  void spawn(std::function<void()> job, std::function<void()> abort) override;

 private:
  app::AsyncRuntime& runtime_;
};

// ---- Heartbeat ticker ----

enum class TickerStart { Started, AlreadyRunning };

class SchedulerTicker {
 public:
  virtual ~SchedulerTicker() = default;
  virtual RuntimeResult<TickerStart> start() = 0;
  virtual void stop() = 0;
};

struct AsyncTickerState {
  explicit AsyncTickerState(std::chrono::milliseconds tick_period) : period(tick_period) {}
  std::chrono::milliseconds period;
  std::mutex callback_mutex;
  std::shared_ptr<const std::function<void()>> callback;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> running{false};
  // The wake-up notification: how to wake each waiting tick task, by task.
  std::mutex waiting_mutex;
  std::uint64_t next_waiter = 0;
  std::map<std::uint64_t, std::function<void()>> waiting;
};

inline constexpr std::chrono::milliseconds kHeartbeatPeriod{30000};

// Ticks on the shell's worker threads, one full period after the start and then a
// period after each tick's end; a stop ends a waiting tick task at once.
class AppShellAsyncHeartbeatTicker final : public SchedulerTicker {
 public:
  AppShellAsyncHeartbeatTicker(std::shared_ptr<AsyncTickerState> state, app::AsyncRuntime& runtime)
      : state_(std::move(state)), runtime_(runtime) {}
  // Binds the one tick callback; a second one is PROVISIONING_RUNTIME_ALREADY_INITIALIZED.
  RuntimeResult<void> bind_tick(std::function<void()> callback);
  RuntimeResult<TickerStart> start() override;
  void stop() override;

 private:
  std::shared_ptr<AsyncTickerState> state_;
  app::AsyncRuntime& runtime_;
};

// ---- Events to the page ----

inline constexpr const char* kStateChangedEvent = "provisioning-runtime-state-changed";

struct RuntimeStateNotification {
  std::string kind;
  std::uint64_t revision = 0;
  std::uint64_t generation = 0;
};

// {"revision", "generation", "kind"} in that order.
nlohmann::ordered_json notification_json(const RuntimeStateNotification& notification);

class RuntimeEventSink {
 public:
  virtual ~RuntimeEventSink() = default;
  virtual void notify(const RuntimeStateNotification& notification) = 0;
};

// Emits "provisioning-runtime-state-changed" to every page; a failure is dropped.
class AppShellRuntimeEventSink final : public RuntimeEventSink {
 public:
  explicit AppShellRuntimeEventSink(platform::Shell& shell) : shell_(shell) {}
  void notify(const RuntimeStateNotification& notification) override;

 private:
  platform::Shell& shell_;
};

// ---- Wall clock ----

// Milliseconds since 1970 for the snapshot's time stamps: 0 before 1970.
std::uint64_t wall_clock_ms(const time::RepositoryUtcClock& clock);

}  // namespace tarvend::provisioning_runtime
