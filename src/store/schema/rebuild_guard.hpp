#pragma once
// Rebuilding a table by copy, drop and rename is only safe for the rows that refer to
// it when foreign keys are not enforced: with enforcement on, the drop deletes every
// ON DELETE CASCADE child, fires SET NULL actions, and leaves deferred violations that
// the rename does not clear, so the commit fails. The schema engine switches
// enforcement off around rebuilds of populated files; this guard refuses a rebuild
// that would still meet such rows, so a misplaced call fails instead of losing data.
#include <string_view>

#include "store/sqlite.hpp"

namespace tarvend::store::schema {

sqlite::Result<void> refuse_rebuild_losing_references(sqlite::Connection& db, std::string_view table);

}  // namespace tarvend::store::schema
