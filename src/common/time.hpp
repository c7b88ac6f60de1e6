#pragma once
// Wall-clock and monotonic time, RFC 3339 UTC texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvend::time {

// Wall-clock milliseconds since 1970 (the repository UTC clock).
class RepositoryUtcClock {
 public:
  virtual ~RepositoryUtcClock() = default;
  virtual std::int64_t sample_epoch_ms() const = 0;
};

// Milliseconds since the clock object was made; never decreases.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::uint64_t now_ms() const = 0;
};

class SystemRepositoryUtcClock final : public RepositoryUtcClock {
 public:
  std::int64_t sample_epoch_ms() const override;
};

class SystemMonotonicClock final : public MonotonicClock {
 public:
  SystemMonotonicClock();
  std::uint64_t now_ms() const override;

 private:
  std::int64_t origin_ns_;
};

std::int64_t system_epoch_ms();

// "2026-12-13T07:11:30Z" (seconds precision, the milliseconds dropped).
std::string rfc3339_utc_seconds(std::int64_t epoch_ms);
// "2026-12-13T07:11:30.123Z" (24 characters).
std::string rfc3339_utc_millis(std::int64_t epoch_ms);

// Parses an RFC 3339 date-time (with "Z" or a numeric offset, optional fraction) into
// epoch milliseconds; fractions beyond milliseconds are truncated.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace tarvend::time
