#pragma once
// The single-use preflight tokens that guard the permanent removal of experiment and
// run metadata. One store lives in the process's shared state from start-up to exit;
// tokens exist only in its memory, so a restart forgets every one of them.
//
// A token is 16 lower-case hexadecimal digits (64-bit FNV-1a over the process id, the
// issue time, an issue counter, the owner and the digests it was issued for) and
// expires 300000 ms after its issue. The first confirmation that finds it spends it,
// whether that confirmation then succeeds or not.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"

namespace tarvend::experiment {

inline constexpr std::uint64_t kPreflightTokenLifetimeMs = 300000;

// The wall clock in Unix milliseconds. Tests hand in their own to stand at a chosen
// millisecond.
class LifecycleClock {
 public:
  virtual ~LifecycleClock() = default;
  // Milliseconds since 1970-01-01 00:00 UTC, or a "LIFECYCLE_TRANSACTION_FAILED: "
  // text when the clock stands before 1970 or beyond 64 bits.
  virtual Result<std::uint64_t> unix_time_ms() const = 0;
};

class SystemLifecycleClock final : public LifecycleClock {
 public:
  Result<std::uint64_t> unix_time_ms() const override;
};

// Whole seconds times 1000 plus the nanoseconds of the second divided by 1,000,000
// (truncated); negative seconds or an overflow are failures.
Result<std::uint64_t> unix_time_ms_from(std::int64_t seconds, std::int64_t nanoseconds);

struct LifecycleTokenIssueInput {
  std::string owner_type;
  std::string owner_id;
  std::string expected_state_digest;
  std::string session_digest;
  std::string external_dependency_digest;
};

struct LifecycleIssuedToken {
  std::string preflight_token;
  std::uint64_t expires_at_unix_ms = 0;
};

struct StoredLifecycleToken {
  std::string owner_type;
  std::string owner_id;
  std::string state_digest;
  std::string session_digest;
  std::string external_dependency_digest;
  std::uint64_t expires_at_unix_ms = 0;
  bool consumed = false;
};

class LifecycleTokenStore {
 public:
  // The production store: the system clock and this process's id.
  LifecycleTokenStore();
  LifecycleTokenStore(std::shared_ptr<const LifecycleClock> clock, std::uint64_t process_id);

  // The store's clock, read by the issue and confirm commands.
  Result<std::uint64_t> unix_time_ms() const;

  // Forms a new token for `input` with the state digest the issue recomputed, purges
  // every spent token and every token whose expiry lies before `now_ms`, and stores
  // the new one.
  Result<LifecycleIssuedToken> issue(const LifecycleTokenIssueInput& input, std::string state_digest,
                                     std::uint64_t now_ms);

  // Spends `token` and returns a copy of it: "LIFECYCLE_PREFLIGHT_CONSUMED" when it
  // is unknown or already spent, "LIFECYCLE_PREFLIGHT_EXPIRED" (and spent) when
  // `now_ms` lies after its expiry. A token is still good at its expiry millisecond.
  Result<StoredLifecycleToken> consume(std::string_view token, std::uint64_t now_ms);

  // Number of tokens held (live, expired or spent), for tests of the purge.
  std::size_t size() const;

 private:
  std::shared_ptr<const LifecycleClock> clock_;
  std::uint64_t process_id_;
  std::atomic<std::uint64_t> issue_counter_{0};
  mutable std::mutex mutex_;
  std::unordered_map<std::string, StoredLifecycleToken> tokens_;
};

}  // namespace tarvend::experiment
