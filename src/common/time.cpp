/*
 * Wall and monotonic clock readings, plus conversion between epoch milliseconds and RFC 3339 text
 * in both directions. Formatting splits the milliseconds into days and a time of day, then turns
 * the day count into a date; parsing checks the text field by field, turns the date back into a
 * day count and takes off the zone offset. The two date routines are inverses and share one day
 * numbering, so a change to one needs the matching change in the other.
 */
#include "common/time.hpp"

#include <chrono>
#include <cstdio>

namespace tarvend::time {

std::int64_t system_epoch_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t SystemRepositoryUtcClock::sample_epoch_ms() const { return system_epoch_ms(); }

namespace {
std::int64_t steady_ns() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// Days since 1970-01-01 to civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula. For z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, giving 1
  // January, and the year steps from 1969 to 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string format(std::int64_t epoch_ms, bool millis) {
  std::int64_t secs = epoch_ms / 1000;
  std::int64_t ms = epoch_ms % 1000;
  // Division truncates toward zero, so times before 1970 borrow from the next larger unit, here
  // and for days below. For -1 ms: ms 999, secs -1, then rem 86399, days -1, which prints
  // 1969-12-31T23:59:59.999Z.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[40];
  if (millis) {
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(y), m, d,
                  static_cast<long long>(rem / 3600), static_cast<long long>(rem % 3600 / 60),
                  static_cast<long long>(rem % 60), static_cast<long long>(ms));
  } else {
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                  static_cast<long long>(rem / 3600), static_cast<long long>(rem % 3600 / 60),
                  static_cast<long long>(rem % 60));
  }
  return buf;
}

// On failure `out` may already hold a partial value; use it only after true.
bool digits(std::string_view t, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > t.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = t[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}
}  // namespace

SystemMonotonicClock::SystemMonotonicClock() : origin_ns_(steady_ns()) {}

std::uint64_t SystemMonotonicClock::now_ms() const {
  const std::int64_t elapsed = steady_ns() - origin_ns_;
  // Avoids casting a negative difference to a huge unsigned value.
  return elapsed <= 0 ? 0 : static_cast<std::uint64_t>(elapsed / 1000000);
}

std::string rfc3339_utc_seconds(std::int64_t epoch_ms) { return format(epoch_ms, false); }
std::string rfc3339_utc_millis(std::int64_t epoch_ms) { return format(epoch_ms, true); }

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view t) {
  int y, mo, d, h, mi, s;
  // The length test must precede the direct indexing; 20 characters is the shortest form, ending
  // in "Z".
  if (!digits(t, 0, 4, y) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
      !digits(t, 8, 2, d) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2, h) ||
      t[13] != ':' || !digits(t, 14, 2, mi) || t[16] != ':' || !digits(t, 17, 2, s))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int max_day = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
  if (d > max_day) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t ms = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    int scale = 100;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      // Digits past the third are consumed but add nothing: ".5" gives 500, ".1239" gives 123.
      if (scale > 0) {
        ms += (t[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // A zone is mandatory, even after a fraction.
  if (pos >= t.size()) return std::nullopt;
  std::int64_t offset_min = 0;
  if (t[pos] == 'Z' || t[pos] == 'z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    int oh, om;
    if (!digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !digits(t, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_min = (t[pos] == '+' ? 1 : -1) * (oh * 60 + om);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  const std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Second 60 counts as 59, keeping its fraction. The offset is subtracted to reach UTC:
  // 12:00+02:00 becomes 10:00Z.
  const std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + std::min(s, 59) - offset_min * 60;
  return secs * 1000 + ms;
}

}  // namespace tarvend::time
