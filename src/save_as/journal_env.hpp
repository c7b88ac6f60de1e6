#pragma once
// What every journal operation takes from outside: how to open its connection, the
// wall clock and the maker of random tokens. Commands use the application's database
// and the system clock; tests open the same file with a short busy wait, freeze time
// and play two processes on one file.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "store/sqlite.hpp"

namespace tarvend::save_as {

struct JournalEnv {
  // One command's connection (foreign keys on); the error is the store's own text.
  std::function<Result<store::sqlite::Connection>()> open;
  std::shared_ptr<const time::RepositoryUtcClock> clock;
  // A random version-4 UUID in hyphenated lower-case text.
  std::function<std::string()> new_token;
};

// The application's database file, the system clock and random UUIDs.
JournalEnv journal_env(app::AppHandle& app);

// A Save As time text: UTC, exactly 24 characters, YYYY-MM-DDTHH:MM:SS.mmmZ.
std::string save_as_time_text(std::int64_t epoch_ms);

// The time of a write that follows a row time `previous`: the current time, or
// `previous` plus one millisecond when that is later, so that a row's times strictly
// increase even when the clock stands still or goes back. A `previous` that does not
// read as an RFC 3339 time gives the current time.
std::string canonical_now_after(std::string_view previous, const time::RepositoryUtcClock& clock);

}  // namespace tarvend::save_as
