#pragma once
// The managed root: the one folder under which the workspace keeps its manuscripts.
// The user chooses it once; it is validated (a real, writable directory apart from the
// program's own data, resources and database), stored in the single row of
// `managed_root_settings`, and never changed or removed afterwards. Every read reports
// what is stored and whether the stored folder is usable right now, probing its
// writability again. Both commands answer with a record; failures are codes inside it.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "files/fs_ops.hpp"
#include "files/physical_freshness.hpp"
#include "store/sqlite.hpp"

namespace tarvend::files {

namespace code {
inline constexpr std::string_view kManagedRootPathEmpty = "MANAGED_ROOT_PATH_EMPTY";
inline constexpr std::string_view kManagedRootNotAbsolute = "MANAGED_ROOT_NOT_ABSOLUTE";
inline constexpr std::string_view kManagedRootReparseBlocked = "MANAGED_ROOT_REPARSE_BLOCKED";
inline constexpr std::string_view kManagedRootNotDirectory = "MANAGED_ROOT_NOT_DIRECTORY";
inline constexpr std::string_view kManagedRootUnavailable = "MANAGED_ROOT_UNAVAILABLE";
inline constexpr std::string_view kManagedRootInvalidPath = "MANAGED_ROOT_INVALID_PATH";
inline constexpr std::string_view kManagedRootAppDataUnavailable = "MANAGED_ROOT_APP_DATA_UNAVAILABLE";
inline constexpr std::string_view kManagedRootAppDataConflict = "MANAGED_ROOT_APP_DATA_CONFLICT";
inline constexpr std::string_view kManagedRootAppResourceConflict = "MANAGED_ROOT_APP_RESOURCE_CONFLICT";
inline constexpr std::string_view kManagedRootDatabaseConflict = "MANAGED_ROOT_DATABASE_CONFLICT";
inline constexpr std::string_view kManagedRootReservedLayoutConflict = "MANAGED_ROOT_RESERVED_LAYOUT_CONFLICT";
inline constexpr std::string_view kManagedRootReservedLayoutUnavailable = "MANAGED_ROOT_RESERVED_LAYOUT_UNAVAILABLE";
inline constexpr std::string_view kManagedRootNotWritable = "MANAGED_ROOT_NOT_WRITABLE";
inline constexpr std::string_view kManagedRootProbeCleanupFailed = "MANAGED_ROOT_PROBE_CLEANUP_FAILED";
inline constexpr std::string_view kManagedRootProbeReadbackMismatch = "MANAGED_ROOT_PROBE_READBACK_MISMATCH";
inline constexpr std::string_view kManagedRootUnconfigured = "MANAGED_ROOT_UNCONFIGURED";
inline constexpr std::string_view kManagedRootDurableReadFailed = "MANAGED_ROOT_DURABLE_READ_FAILED";
inline constexpr std::string_view kManagedRootAlreadyConfigured = "MANAGED_ROOT_ALREADY_CONFIGURED";
inline constexpr std::string_view kManagedRootDurableWriteFailed = "MANAGED_ROOT_DURABLE_WRITE_FAILED";
inline constexpr std::string_view kManagedRootDurableReadbackFailed = "MANAGED_ROOT_DURABLE_READBACK_FAILED";
inline constexpr std::string_view kManagedRootDurableReadbackMismatch = "MANAGED_ROOT_DURABLE_READBACK_MISMATCH";
inline constexpr std::string_view kManagedRootDurableCommitFailed = "MANAGED_ROOT_DURABLE_COMMIT_FAILED";
inline constexpr std::string_view kManagedRootRuntimeRefreshFailed = "MANAGED_ROOT_RUNTIME_REFRESH_FAILED";
}  // namespace code

enum class DurableConfigurationState { NotConfigured, Configured, ReadFailed };
enum class RuntimeReadinessState { Ready, Unavailable, NotWritable, InvalidPath, ReadFailed };
enum class ConfigurationOperationStatus { Completed, Idempotent, Failed, PersistedRefreshFailed };

std::string_view to_string(DurableConfigurationState state);
std::string_view to_string(RuntimeReadinessState state);
std::string_view to_string(ConfigurationOperationStatus status);

struct ManagedRootConfigurationSnapshot {
  DurableConfigurationState durable_state = DurableConfigurationState::ReadFailed;
  RuntimeReadinessState readiness_state = RuntimeReadinessState::ReadFailed;
  std::optional<std::string> configured_path;
  std::optional<std::string> normalized_path;
  std::optional<std::string> path_identity_key;
  std::optional<std::string> physical_identity_hash;
  std::optional<std::string> error_code;
  std::string checked_at;
};

struct ManagedRootConfigurationResult {
  ConfigurationOperationStatus status = ConfigurationOperationStatus::Failed;
  std::string attempt_id;  // "managed-root-" + a fresh UUID; never stored
  DurableConfigurationState previous_durable_state = DurableConfigurationState::ReadFailed;
  std::optional<std::string> target_path_identity;  // the selected folder's physical identity hash
  std::optional<std::string> error_code;
  ManagedRootConfigurationSnapshot snapshot;
};

nlohmann::ordered_json to_json_value(const ManagedRootConfigurationSnapshot& snapshot);
nlohmann::ordered_json to_json_value(const ManagedRootConfigurationResult& result);

// The folders a managed root must stay apart from.
struct ManagedRootValidationContext {
  std::filesystem::path database_path;
  std::filesystem::path app_data_dir;
  std::optional<std::filesystem::path> resource_dir;  // none when the shell cannot say
};

// The clock of the snapshot and configuration times and the file calls of the probe.
struct ManagedRootServices {
  const time::RepositoryUtcClock* clock = nullptr;
  const FileSystemOps* ops = nullptr;
  static ManagedRootServices system();
};

// The probe file's fixed content: 40 bytes, no line end.
inline constexpr std::string_view kManagedRootProbeContent = "Morvik managed-root writability probe v1";
inline constexpr std::string_view kManagedRootProbePrefix = ".morvik-managed-root-probe-";
inline constexpr std::string_view kManagedRootSettingId = "managed-root";

// The error text of the lookup that failed (runtime paths, database path).
Result<ManagedRootValidationContext> managed_root_command_context(app::AppHandle& app);

// The live row's `configured_root`; none when there is none (a soft-deleted row counts
// as none); MANAGED_ROOT_DURABLE_READ_FAILED when it cannot be read.
Result<std::optional<std::string>> read_stored_root(store::sqlite::Connection& db);

ManagedRootConfigurationSnapshot read_snapshot_at(store::sqlite::Connection& db,
                                                  const ManagedRootValidationContext& context,
                                                  const ManagedRootServices& services);

// The identity of a usable managed root, or the first failing code.
Result<ExistingDirectoryIdentity> validate_selected_root(std::string_view selected_path,
                                                         const ManagedRootValidationContext& context,
                                                         const FileSystemOps& ops);

// Creates, writes, flushes, reads back and removes one probe file in the folder.
Result<void> writability_probe(const std::filesystem::path& folder, const FileSystemOps& ops);

ManagedRootConfigurationSnapshot read_managed_root_configuration(
    app::AppHandle& app, const ManagedRootServices& services = ManagedRootServices::system());

// `selected_path` is none for a selection that names no path (its text holds a NUL):
// it fails as a path that is not absolute, and nothing on disk is looked at.
ManagedRootConfigurationResult configure_managed_root_first_time(
    app::AppHandle& app, std::optional<std::string_view> selected_path,
    const ManagedRootServices& services = ManagedRootServices::system());

// The root a managed-mode file command works under: the caller's `configuredRoot` when
// it sent one, else the stored managed root (none when there is none or it cannot be
// read, which the file checks then refuse as outside the root). Other modes need none.
std::optional<std::string> managed_root_for_request(app::AppHandle& app, std::string_view location_mode,
                                                    std::optional<std::string> configured_root);

}  // namespace tarvend::files
