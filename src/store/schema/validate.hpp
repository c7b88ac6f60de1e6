#pragma once
// The start-up schema contract: read-only checks that accept a database only when its
// whole shape is the current one. The first failed check ends the call with a record
// that names it. Nothing here writes.
#include "store/schema/error.hpp"
#include "store/schema/owner_steps.hpp"
#include "store/sqlite.hpp"

namespace tarvend::store::schema {

// The full check of the pre-planning schema (versions 1 to 58). It never reads the
// stored version. The owners' shape checks are reached through `owners`.
SchemaResult<void> validate_current_schema(sqlite::Connection& db, const OwnerSteps& owners);

// validate_current_schema, then user_version 61, the planning schema and the
// conversation lifecycle schema.
SchemaResult<void> validate_global_schema_current(sqlite::Connection& db, const OwnerSteps& owners);

}  // namespace tarvend::store::schema
