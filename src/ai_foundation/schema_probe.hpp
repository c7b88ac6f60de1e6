#pragma once
// Shape probes of the AI tables are runs of counting queries, each with the count it
// must give. The AI owners (ledger, material, standard results) share this runner.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_foundation {

struct CountProbe {
  std::string_view sql;
  std::int64_t expected;
};

// Runs every query in order; the first store error ends the run with its text. Then
// answers whether each count equalled its expected value.
Result<bool> counts_match(store::sqlite::Connection& db, std::span<const CountProbe> probes);

// The stored CREATE TABLE text of `table`, or an empty text when there is none;
// the store error's text when the read fails.
Result<std::string> stored_table_sql(store::sqlite::Connection& db, std::string_view table);

// The message of a store error, which is what the ladder and the validator carry.
template <class T>
Result<T> as_text(store::sqlite::Result<T> result) {
  if (!result) return fail(std::move(result.error().message));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace tarvend::ai_foundation
