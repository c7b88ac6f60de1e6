#pragma once
// A repository clock that reads whatever the test sets.
#include <atomic>
#include <cstdint>

#include "common/time.hpp"

namespace tarvend::test {

class FixedRepositoryUtcClock final : public time::RepositoryUtcClock {
 public:
  explicit FixedRepositoryUtcClock(std::int64_t epoch_ms) : epoch_ms_(epoch_ms) {}
  std::int64_t sample_epoch_ms() const override { return epoch_ms_.load(); }
  void set(std::int64_t epoch_ms) { epoch_ms_.store(epoch_ms); }

 private:
  std::atomic<std::int64_t> epoch_ms_;
};

}  // namespace tarvend::test
