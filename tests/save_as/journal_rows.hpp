#pragma once
// Rows of the Save As journal for schema tests: a valid row in a given shape, with
// any column replaced by a raw SQL literal.
#include <map>
#include <string>

namespace tarvend::test::save_as_rows {

using Overrides = std::map<std::string, std::string>;

// An INSERT of one journal row: stage "completed" with both commits confirmed,
// unless `overrides` (column -> SQL literal, "NULL" for none) says otherwise.
std::string insert_journal_row(const std::string& operation_id, const Overrides& overrides = {});

// The same row in stage "pre_d1_claimed", claimed.
std::string insert_claimed_row(const std::string& operation_id, const Overrides& overrides = {});

}  // namespace tarvend::test::save_as_rows
