#pragma once
// The runtime's in-process registries for coordinating provisioning executions: the
// heartbeat scheduler, the slot coordinator (with its literature gates) and the
// retained ownership supervisor. No operation of the program registers an execution
// yet, so they stay empty: both snapshot counts are 0, a tick finds nothing due, a
// release finds nothing, and shutdown only raises their flags and stops the ticker.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "provisioning_journal/operation_state.hpp"
#include "provisioning_runtime/ports.hpp"

namespace tarvend::provisioning_runtime {

struct HeartbeatRemoval {
  std::string operation_key;
  std::uint64_t generation = 0;
  std::uint8_t removal_kind = 0;
};

struct HeartbeatTickReport {
  std::vector<std::string> feedback;
  std::vector<HeartbeatRemoval> removals;
};

class HeartbeatScheduler {
 public:
  HeartbeatScheduler(std::shared_ptr<const time::MonotonicClock> clock, std::shared_ptr<SchedulerTicker> ticker)
      : clock_(std::move(clock)), ticker_(std::move(ticker)) {}

  std::size_t entry_count() const;
  // Renews the entries whose last beat is 30 s old or older; with none left the
  // ticker stops.
  HeartbeatTickReport tick();
  // Marks the scheduler shutting down, then stops the ticker.
  void shutdown();
  bool shutting_down() const;

 private:
  std::shared_ptr<const time::MonotonicClock> clock_;
  std::shared_ptr<SchedulerTicker> ticker_;
  mutable std::mutex mutex_;
  bool shutting_down_ = false;
};

struct SlotSnapshot {
  std::size_t slot_entries = 0;
  std::size_t gate_entries = 0;
  std::size_t abandoned_executions = 0;
  bool shutting_down = false;
};

class SlotCoordinator {
 public:
  SlotSnapshot snapshot() const;
  // Releases the held entry of that operation and generation; false when none.
  bool release_by_operation(const std::string& operation_id, std::uint64_t generation);
  void begin_shutdown();

 private:
  mutable std::mutex mutex_;
  bool shutting_down_ = false;
};

// Recovery bookkeeping over the provider, the claim context, the slots and the clock.
class RetainedOwnershipSupervisor {
 public:
  RetainedOwnershipSupervisor(std::shared_ptr<const RuntimeDatabaseProvider> provider,
                              std::shared_ptr<const provisioning_journal::ClaimOwnershipRepositoryContext> context,
                              std::shared_ptr<SlotCoordinator> slots,
                              std::shared_ptr<const time::MonotonicClock> clock)
      : provider_(std::move(provider)), context_(std::move(context)), slots_(std::move(slots)), clock_(std::move(clock)) {}

 private:
  std::shared_ptr<const RuntimeDatabaseProvider> provider_;
  std::shared_ptr<const provisioning_journal::ClaimOwnershipRepositoryContext> context_;
  std::shared_ptr<SlotCoordinator> slots_;
  std::shared_ptr<const time::MonotonicClock> clock_;
};

}  // namespace tarvend::provisioning_runtime
