#include "experiment/lifecycle_token_store.hpp"

#include <unistd.h>

#include <ctime>
#include <limits>

#include "experiment/lifecycle_digest.hpp"
#include "experiment/lifecycle_codes.hpp"

namespace tarvend::experiment {

namespace {
constexpr std::string_view kTokenDomain = "experiment-run-lifecycle-preflight";
constexpr std::uint64_t kMaxMs = std::numeric_limits<std::uint64_t>::max();

// The nine parts of a token, digested like the preflight's state.
std::string token_value(std::uint64_t process_id, std::uint64_t now_ms, std::uint64_t counter,
                        const LifecycleTokenIssueInput& input, std::string_view state_digest) {
  return digest({std::string(kTokenDomain), std::to_string(process_id), std::to_string(now_ms),
                 std::to_string(counter), input.owner_type, input.owner_id, std::string(state_digest),
                 input.session_digest, input.external_dependency_digest});
}
}  // namespace

Result<std::uint64_t> unix_time_ms_from(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return fail(transaction_failed("system clock: time lies before 1970-01-01T00:00:00Z"));
  const auto whole = static_cast<std::uint64_t>(seconds);
  const auto fraction = static_cast<std::uint64_t>(nanoseconds / 1000000);
  if (whole > (kMaxMs - fraction) / 1000) return fail(transaction_failed("system clock overflow"));
  return whole * 1000 + fraction;
}

Result<std::uint64_t> SystemLifecycleClock::unix_time_ms() const {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
    return fail(transaction_failed("system clock: the real-time clock cannot be read"));
  }
  return unix_time_ms_from(now.tv_sec, now.tv_nsec);
}

LifecycleTokenStore::LifecycleTokenStore()
    : LifecycleTokenStore(std::make_shared<SystemLifecycleClock>(), static_cast<std::uint64_t>(::getpid())) {}

LifecycleTokenStore::LifecycleTokenStore(std::shared_ptr<const LifecycleClock> clock, std::uint64_t process_id)
    : clock_(std::move(clock)), process_id_(process_id) {}

Result<std::uint64_t> LifecycleTokenStore::unix_time_ms() const { return clock_->unix_time_ms(); }

Result<LifecycleIssuedToken> LifecycleTokenStore::issue(const LifecycleTokenIssueInput& input,
                                                        std::string state_digest, std::uint64_t now_ms) {
  // Taken before the lock: two issues in the same millisecond still differ.
  const std::uint64_t counter = issue_counter_.fetch_add(1);
  std::string token = token_value(process_id_, now_ms, counter, input, state_digest);
  const std::uint64_t expires = now_ms < kMaxMs - kPreflightTokenLifetimeMs ? now_ms + kPreflightTokenLifetimeMs : kMaxMs;

  const std::lock_guard lock(mutex_);
  std::erase_if(tokens_, [now_ms](const auto& entry) {
    return entry.second.consumed || entry.second.expires_at_unix_ms < now_ms;
  });
  tokens_.insert_or_assign(token, StoredLifecycleToken{input.owner_type, input.owner_id, std::move(state_digest),
                                                       input.session_digest, input.external_dependency_digest,
                                                       expires, false});
  return LifecycleIssuedToken{std::move(token), expires};
}

Result<StoredLifecycleToken> LifecycleTokenStore::consume(std::string_view token, std::uint64_t now_ms) {
  const std::lock_guard lock(mutex_);
  const auto it = tokens_.find(std::string(token));
  // An unknown token and a spent one are not told apart.
  if (it == tokens_.end() || it->second.consumed) return fail(std::string(kPreflightConsumed));
  it->second.consumed = true;
  if (now_ms > it->second.expires_at_unix_ms) return fail(std::string(kPreflightExpired));
  return it->second;
}

std::size_t LifecycleTokenStore::size() const {
  const std::lock_guard lock(mutex_);
  return tokens_.size();
}

}  // namespace tarvend::experiment
