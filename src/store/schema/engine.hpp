#pragma once
// The schema engine: admits a database by its stored version, brings it to the
// target version through the numbered ladder and the version-60 and version-61
// installs, and validates the whole shape at every start. It runs once, at start-up,
// on the start-up connection; it keeps no state of its own.
#include <cstdint>
#include <string_view>

#include "store/schema/error.hpp"
#include "store/schema/owner_steps.hpp"
#include "store/sqlite.hpp"

namespace tarvend::store::schema {

inline constexpr std::int64_t kTargetSchemaVersion = 61;
// The version every admitted path reaches before the planning install.
inline constexpr std::int64_t kPrePlanningSchemaVersion = 59;

// Admission, the path for the stored version, the version-60 and version-61
// installs and the validations. Stops at the first failure; a failure leaves the
// database at its last committed version. Several processes may start on one file at
// once: every stage that changes the version decides again under the write lock, so a
// start that finds the file already built or upgraded by another takes the path of
// the version it finds.
SchemaResult<void> run_migrations(sqlite::Connection& db, const OwnerSteps& owners);

// "PRAGMA user_version" must be 59.
SchemaResult<void> validate_user_version(sqlite::Connection& db);

// The ladder of the fresh path, numbered from 1. Its last step checks the version.
inline constexpr int kLadderStepCount = 63;

// The stage label of ladder step `number` (1..kLadderStepCount), empty for an
// unknown number. Steps whose error label comes from elsewhere (the validator,
// the migration-41 owner) give the label they report by default.
std::string_view ladder_step_stage(int number);

// Test harness: on a fresh file, runs ladder steps 1..last_step inside one
// "BEGIN IMMEDIATE" transaction and commits; no admission, no later step and no
// validation. A failure rolls the whole run back.
SchemaResult<void> run_ladder_through(sqlite::Connection& db, const OwnerSteps& owners, int last_step);

}  // namespace tarvend::store::schema
