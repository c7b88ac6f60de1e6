// What every lifecycle step shares: the error values, the stamped time, the action
// row reader and its read-back, and the identity rules.
#include "review/lifecycle_action.hpp"

#include <chrono>
#include <cstdio>

#include "review/typed_row_reader.hpp"
#include "review/lifecycle_action_schema.hpp"

namespace tarvend::review {

AuthorityError authority_error(std::string_view code, bool retryable, std::string message) {
  return AuthorityError{std::string(code), retryable, std::move(message)};
}

AuthorityError storage_failure(std::string message) {
  return authority_error(codes::kStorageFailure, true, std::move(message));
}

AuthorityError storage_failure(std::string_view prefix, const sqlite::Error& error) {
  return storage_failure(std::string(prefix) + ": " + error.message);
}

AuthorityError refusal(std::string_view code, std::string message) {
  return authority_error(code, false, std::move(message));
}

// Splits a count of seconds into date and clock parts by arithmetic alone, with no time-zone
// lookup, which is why the offset can be a fixed suffix. `nanoseconds` must be below
// 1,000,000,000; a larger value would print a ten-digit fraction.
std::string rfc3339_offset_text(std::int64_t epoch_seconds, std::uint32_t nanoseconds) {
  // Floor rather than truncation keeps the time of day between 0 and 86399 before 1970 too: for -1
  // the day is 1969-12-31 and `in_day` is -1 + 86400 = 86399, printed as 23:59:59.
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(epoch_seconds)));
  const std::chrono::year_month_day date(days);
  const std::int64_t in_day = epoch_seconds - std::chrono::sys_seconds(days).time_since_epoch().count();
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(in_day / 3600), static_cast<long long>(in_day / 60 % 60),
                static_cast<long long>(in_day % 60));
  std::string out(text);
  if (nanoseconds != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09u", nanoseconds);
    // For 120,000,000 the text starts as ".120000000", shrinks to ".120000" and stops at ".120",
    // where its size is 4. A value of 1 keeps all nine digits, because its last group is not
    // "000".
    std::string digits(fraction);
    // As few of 3, 6 or 9 digits as represent the fraction exactly.
    while (digits.size() > 4 && digits.ends_with("000")) digits.resize(digits.size() - 3);
    out += digits;
  }
  return out + "+00:00";
}

std::string utc_now_text() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  std::int64_t seconds = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  // Division truncates toward zero, so a clock before 1970 leaves a negative remainder. For -1 ns
  // the pair 0 and -1 becomes -1 and 999,999,999, which names the same instant with a fraction
  // that fits the unsigned parameter.
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return rfc3339_offset_text(seconds, static_cast<std::uint32_t>(rest));
}

// Joined once, on the first call, and shared afterwards. The order is that of `kActionColumns`,
// which `row_action` depends on.
const std::string& action_column_list() {
  static const std::string list = [] {
    std::string out;
    for (std::string_view column : kActionColumns) {
      if (!out.empty()) out += ',';
      out += column;
    }
    return out;
  }();
  return list;
}

// The reads below must stay in the order of `kActionColumns`, because nothing matches a field to
// its column name. Two swapped text columns would load without an error. The reader's error is
// looked at once, after the last field, so a partly filled record is not returned.
sqlite::Result<ActionRecord> row_action(const sqlite::Statement& row) {
  ActionRecord a;
  TypedRowReader r(row);
  r.text(a.lifecycle_action_id);
  r.integer(a.revision);
  r.text(a.operation_type);
  r.text(a.review_id);
  r.text(a.project_id);
  r.text(a.expected_review_source_state);
  r.text(a.expected_review_updated_at);
  r.optional_text(a.expected_review_deleted_at);
  r.text(a.target_review_updated_at);
  r.optional_text(a.target_review_deleted_at);
  r.text(a.expected_planning_epoch);
  r.text(a.expected_planning_revision);
  r.text(a.planned_committed_planning_revision);
  r.optional_text(a.committed_planning_epoch);
  r.optional_text(a.committed_planning_revision);
  r.text(a.planning_effect_id);
  r.optional_text(a.source_delete_action_id);
  r.text(a.exact_recycle_entry_id);
  r.text(a.operation_log_effect_id);
  r.text(a.recycle_effect_id);
  r.text(a.current_stage);
  r.optional_text(a.terminal_result);
  r.optional_text(a.last_error_code);
  r.integer(a.last_error_retryable);
  r.text(a.created_at);
  r.text(a.updated_at);
  r.optional_text(a.terminal_at);
  if (r.error()) return std::unexpected(*r.error());
  return a;
}

LifecycleResult<std::optional<ActionRecord>> readback_in_connection(sqlite::Connection& db,
                                                                    std::string_view lifecycle_action_id) {
  const auto failed = [](const sqlite::Error& e) { return std::unexpected(storage_failure("action readback failed", e)); };
  auto stmt = db.prepare("SELECT " + action_column_list() + " FROM review_lifecycle_actions WHERE lifecycle_action_id=?1");
  if (!stmt) return failed(stmt.error());
  if (auto b = stmt->bind_text(1, lifecycle_action_id); !b) return failed(b.error());
  auto row = stmt->step();
  if (!row) return failed(row.error());
  // A missing row is a successful read with an empty optional, not an error, so each caller
  // decides what absence means.
  if (!*row) return std::optional<ActionRecord>();
  auto action = row_action(*stmt);
  if (!action) return failed(action.error());
  return std::optional<ActionRecord>(std::move(*action));
}

bool valid_action_id(std::string_view id) {
  if (id.empty() || id.size() > 240) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string effect_base(std::string_view lifecycle_action_id) {
  return "review-lifecycle:" + std::string(lifecycle_action_id);
}

// "", "+" and "-1" give no value, while leading zeros are accepted, so "007" and "+7" both give 7.
// Equal numbers can therefore have different texts.
std::optional<unsigned __int128> parse_planning_revision(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  unsigned __int128 value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before the multiplication, since unsigned arithmetic would wrap silently. The maximum
    // ends in 5: with its other digits already in `value`, a final 5 passes, while a final 6
    // lowers the limit by one and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace tarvend::review
