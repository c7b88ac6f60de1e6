/*
 * Binds journal operations to the application's database, system clock and random tokens, and
 * makes row times that move forward.
 */
#include "save_as/journal_env.hpp"

#include "common/ids.hpp"
#include "store/db.hpp"

namespace tarvend::save_as {

JournalEnv journal_env(app::AppHandle& app) {
  static const auto system_clock = std::make_shared<const time::SystemRepositoryUtcClock>();
  JournalEnv env;
  // Holds app by reference, so the handle must outlive the environment and its copies.
  env.open = [&app]() { return store::open_connection(app); };
  env.clock = system_clock;
  env.new_token = [] { return ids::new_uuid_v4(); };
  return env;
}

std::string save_as_time_text(std::int64_t epoch_ms) { return time::rfc3339_utc_millis(epoch_ms); }

std::string canonical_now_after(std::string_view previous, const time::RepositoryUtcClock& clock) {
  const std::int64_t now = clock.sample_epoch_ms();
  const auto parsed = time::parse_rfc3339_ms(previous);
  if (!parsed) return save_as_time_text(now);
  // With previous at .500 and the clock at .480, next is .501 and wins.
  const std::int64_t next = *parsed + 1;
  return save_as_time_text(next > now ? next : now);
}

}  // namespace tarvend::save_as
