/*
 * Each method takes its object's mutex, and the counts, the tick report and the release answer are
 * fixed empty values, so a caller has nothing to walk through.
 */
#include "provisioning_runtime/registries.hpp"

namespace tarvend::provisioning_runtime {

std::size_t HeartbeatScheduler::entry_count() const {
  std::lock_guard lock(mutex_);
  return 0;
}

HeartbeatTickReport HeartbeatScheduler::tick() {
  (void)clock_->now_ms();
  std::lock_guard lock(mutex_);
  // Nothing is registered, so nothing is due; an empty registry needs no ticks.
  if (!shutting_down_) ticker_->stop();
  return {};
}

void HeartbeatScheduler::shutdown() {
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
  }
  // The lock is dropped before this stop; a tick that comes later finds the flag set and leaves
  // the ticker alone.
  ticker_->stop();
}

bool HeartbeatScheduler::shutting_down() const {
  std::lock_guard lock(mutex_);
  return shutting_down_;
}

SlotSnapshot SlotCoordinator::snapshot() const {
  std::lock_guard lock(mutex_);
  return SlotSnapshot{0, 0, 0, shutting_down_};
}

bool SlotCoordinator::release_by_operation(const std::string&, std::uint64_t) {
  std::lock_guard lock(mutex_);
  return false;
}

void SlotCoordinator::begin_shutdown() {
  std::lock_guard lock(mutex_);
  shutting_down_ = true;
}

}  // namespace tarvend::provisioning_runtime
