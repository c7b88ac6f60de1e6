#pragma once
// A maintenance step: removes exactly two `file_refs` rows that an experiment run
// owns by mistake although they point at its parent experiment's managed primary
// manuscript, together with one corrective operation-log row, in one BEGIN IMMEDIATE
// transaction. Each target must have exactly the shape of such an alias and nothing
// may still refer to it. No file is ever written: the manuscript's bytes and
// modification time are read before the transaction and again after the commit, and
// any difference is reported.
//
// A failure is one of three codes, ": " and a fixed message, never a database detail.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "common/error.hpp"

namespace tarvend::experiment {

struct ExperimentRunFileRefCleanupInput {
  std::string run_id;
  std::string parent_experiment_id;
  std::array<std::string, 2> target_file_ref_ids;
  std::string operation_id;  // the id of the corrective log row
  std::string occurred_at;
};

struct ExperimentRunFileRefCleanupSuccess {
  std::string run_id;
  std::string parent_experiment_id;
  std::array<std::string, 2> deleted_file_ref_ids;
  std::string operation_log_id;
};

// The content and modification time of a file, following symbolic links.
struct PhysicalSnapshot {
  std::string bytes;
  std::optional<std::pair<std::int64_t, std::int64_t>> modified;  // seconds, nanoseconds
  bool operator==(const PhysicalSnapshot&) const = default;
};

// "RUN_FILE_REF_CLEANUP_IDENTITY_MISMATCH: ..." when the file is missing, not a
// regular file or unreadable.
Result<PhysicalSnapshot> snapshot(const std::filesystem::path& path);

// The clean-up on the database file at `path`, opened by the clean-up itself and never
// made: where it is gone, "RUN_FILE_REF_CLEANUP_FAILED: Development SQLite could not be
// opened: the database file PATH is gone: …" (store/db.hpp).
Result<ExperimentRunFileRefCleanupSuccess> cleanup_at_path(const std::filesystem::path& path,
                                                           const ExperimentRunFileRefCleanupInput& input);

// The command: the store's database path, then cleanup_at_path.
Result<ExperimentRunFileRefCleanupSuccess> db_cleanup_experiment_run_file_refs(
    app::AppHandle& app, const ExperimentRunFileRefCleanupInput& input);

}  // namespace tarvend::experiment
