/*
 * Stores one managed root folder in the database and judges whether the folder is usable at the
 * moment. The durable state comes from the stored row, the readiness from running
 * `validate_selected_root` again on the stored text, so a configured root can still be unready.
 * First-time setup takes a snapshot, validates the chosen folder, then checks, inserts and reads
 * back the row inside one transaction, and takes a new snapshot after the commit. Clock and file
 * operations arrive through `ManagedRootServices`, and failures travel as code strings that end up
 * in the snapshot or result.
 */
#include "files/managed_root_configuration.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "app/runtime_paths.hpp"
#include "common/ids.hpp"
#include "common/unicode.hpp"
#include "files/codes.hpp"
#include "files/markdown_file.hpp"
#include "platform/shell.hpp"
#include "store/db.hpp"

namespace tarvend::files {

namespace sqlite = store::sqlite;

namespace {

using Snapshot = ManagedRootConfigurationSnapshot;
using ConfigResult = ManagedRootConfigurationResult;

std::string managed_root_now(const ManagedRootServices& services) {
  return time::rfc3339_utc_millis(services.clock->sample_epoch_ms());
}

nlohmann::ordered_json managed_root_text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The snapshot of a read that failed before any row could be looked at.
Snapshot read_failed_snapshot(std::string error_code, const ManagedRootServices& services) {
  Snapshot s;
  s.durable_state = DurableConfigurationState::ReadFailed;
  s.readiness_state = RuntimeReadinessState::ReadFailed;
  s.error_code = std::move(error_code);
  s.checked_at = managed_root_now(services);
  return s;
}

ConfigResult failed_result(std::string attempt_id, DurableConfigurationState previous,
                           std::optional<std::string> target_path_identity, std::string_view error_code,
                           Snapshot snapshot) {
  return ConfigResult{ConfigurationOperationStatus::Failed, std::move(attempt_id),   previous,
                      std::move(target_path_identity),      std::string(error_code), std::move(snapshot)};
}

// There is no default label, so compilers that check enum switches can point out a new error kind.
// An invalid path and an unstable identity share the code after the switch.
std::string_view map_directory_error(PhysicalPathError error) {
  switch (error) {
    case PhysicalPathError::SymlinkBlocked:
      return code::kManagedRootReparseBlocked;
    case PhysicalPathError::UnsupportedKind:
      return code::kManagedRootNotDirectory;
    case PhysicalPathError::Unavailable:
      return code::kManagedRootUnavailable;
    case PhysicalPathError::InvalidPath:
    case PhysicalPathError::IdentityUnstable:
      break;
  }
  return code::kManagedRootInvalidPath;
}

Result<ExistingDirectoryIdentity> canonical_existing_directory(const std::filesystem::path& path) {
  auto identity = inspect_existing_directory_identity(path);
  if (!identity) return fail_code(map_directory_error(identity.error()));
  return std::move(*identity);
}

// Any inspection failure gives none, not just a missing folder. The overlap checks skip such a
// folder, while first-time setup treats a stored root without an identity as different from the
// selected one.
std::optional<std::string> identity_if_existing(const std::filesystem::path& path) {
  auto identity = inspect_existing_directory_identity(path);
  if (!identity) return std::nullopt;
  return std::move(identity->path_identity_key);
}

// Equal, or one inside the other.
bool overlaps_either_way(std::string_view a, std::string_view b) { return is_contained(a, b) || is_contained(b, a); }

// Codes not listed here fall through to INVALID_PATH, as a database folder conflict does. A new
// code that means something else has to be added above the last return.
RuntimeReadinessState readiness_for(std::string_view code) {
  if (code == code::kManagedRootUnavailable) return RuntimeReadinessState::Unavailable;
  if (code == code::kManagedRootNotWritable || code == code::kManagedRootProbeCleanupFailed ||
      code == code::kManagedRootProbeReadbackMismatch) {
    return RuntimeReadinessState::NotWritable;
  }
  return RuntimeReadinessState::InvalidPath;
}

// Removes a probe file; false when it could not be removed.
bool remove_probe(const FileSystemOps& ops, const std::filesystem::path& probe) {
  return ops.unlink_at(AT_FDCWD, probe.c_str()) == 0;
}

}  // namespace

ManagedRootServices ManagedRootServices::system() {
  // The returned struct holds a plain pointer to the clock, so the clock is static to stay alive
  // after this call.
  static const time::SystemRepositoryUtcClock clock;
  return ManagedRootServices{&clock, &system_file_system_ops()};
}

// The last state leaves the switch and shares the final return, so a value outside the enum also
// reads as READ_FAILED. The two overloads below are built the same way.
std::string_view to_string(DurableConfigurationState state) {
  switch (state) {
    case DurableConfigurationState::NotConfigured:
      return "NOT_CONFIGURED";
    case DurableConfigurationState::Configured:
      return "CONFIGURED";
    case DurableConfigurationState::ReadFailed:
      break;
  }
  return "READ_FAILED";
}

std::string_view to_string(RuntimeReadinessState state) {
  switch (state) {
    case RuntimeReadinessState::Ready:
      return "READY";
    case RuntimeReadinessState::Unavailable:
      return "UNAVAILABLE";
    case RuntimeReadinessState::NotWritable:
      return "NOT_WRITABLE";
    case RuntimeReadinessState::InvalidPath:
      return "INVALID_PATH";
    case RuntimeReadinessState::ReadFailed:
      break;
  }
  return "READ_FAILED";
}

std::string_view to_string(ConfigurationOperationStatus status) {
  switch (status) {
    case ConfigurationOperationStatus::Completed:
      return "COMPLETED";
    case ConfigurationOperationStatus::Idempotent:
      return "IDEMPOTENT";
    case ConfigurationOperationStatus::Failed:
      return "FAILED";
    case ConfigurationOperationStatus::PersistedRefreshFailed:
      break;
  }
  return "PERSISTED_REFRESH_FAILED";
}

// An ordered object keeps its keys in the order of these assignments. Missing values are written
// as null, so the set of keys stays the same for every state.
nlohmann::ordered_json to_json_value(const ManagedRootConfigurationSnapshot& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["durableState"] = to_string(s.durable_state);
  out["readinessState"] = to_string(s.readiness_state);
  out["configuredPath"] = managed_root_text_or_null(s.configured_path);
  out["normalizedPath"] = managed_root_text_or_null(s.normalized_path);
  out["pathIdentityKey"] = managed_root_text_or_null(s.path_identity_key);
  out["physicalIdentityHash"] = managed_root_text_or_null(s.physical_identity_hash);
  out["errorCode"] = managed_root_text_or_null(s.error_code);
  out["checkedAt"] = s.checked_at;
  return out;
}

nlohmann::ordered_json to_json_value(const ManagedRootConfigurationResult& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = to_string(r.status);
  out["attemptId"] = r.attempt_id;
  out["previousDurableState"] = to_string(r.previous_durable_state);
  out["targetPathIdentity"] = managed_root_text_or_null(r.target_path_identity);
  out["errorCode"] = managed_root_text_or_null(r.error_code);
  out["snapshot"] = to_json_value(r.snapshot);
  return out;
}

Result<ManagedRootValidationContext> managed_root_command_context(app::AppHandle& app) {
  auto database = store::database_path(app);
  if (!database) return fail(database.error());
  auto paths = app::runtime_paths::selected(app);
  if (!paths) return fail(paths.error());
  ManagedRootValidationContext context{std::move(*database), paths->app_data_dir, std::nullopt};
  // The resource folder is optional: when the shell cannot name one, the context goes out without
  // it and validation skips that overlap check. A missing database path or missing runtime paths
  // fail the whole context instead.
  if (auto resources = app.shell().resource_dir()) context.resource_dir = std::move(*resources);
  return context;
}

// Has three outcomes: an error when the read fails, none when there is no live row, and the text
// otherwise. Callers must test the result before the optional inside it.
Result<std::optional<std::string>> read_stored_root(sqlite::Connection& db) {
  auto stmt = db.prepare("SELECT configured_root FROM managed_root_settings WHERE id = ?1 AND deleted_at IS NULL");
  if (!stmt || !stmt->bind_text(1, kManagedRootSettingId)) return fail_code(code::kManagedRootDurableReadFailed);
  auto has_row = stmt->step();
  if (!has_row) return fail_code(code::kManagedRootDurableReadFailed);
  if (!*has_row) return std::optional<std::string>();
  // A live row with a NULL root counts as a failed read. Treating it as no configuration would let
  // first-time setup go on to an insert.
  if (stmt->column_is_null(0)) return fail_code(code::kManagedRootDurableReadFailed);
  return std::optional<std::string>(stmt->column_text(0));
}

// Proves that the folder takes a file by creating, writing, syncing, closing, reopening, comparing
// and removing one. Whatever the outcome, a probe that was created gets a removal attempt before
// the function returns.
Result<void> writability_probe(const std::filesystem::path& folder, const FileSystemOps& ops) {
  const auto probe = folder / (std::string(kManagedRootProbePrefix) + ids::new_uuid_v4() + ".tmp");
  // O_EXCL makes the open fail if the name is already taken, so the probe cannot overwrite an
  // existing file.
  UniqueFd out(ops.open_at(AT_FDCWD, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666), ops);
  if (!out) return fail_code(code::kManagedRootNotWritable);
  const bool written = write_all(ops, out.get(), kManagedRootProbeContent) == 0 && ops.sync_file(out.get()) == 0;
  // Closing is a step of its own, outside the && chain above, because it must also happen after a
  // failed write and can itself report a write error.
  const bool closed = out.close() == 0;
  if (!written || !closed) {
    // A probe left behind is the more specific news, so the cleanup code replaces the not-writable
    // code when the removal fails too.
    return fail_code(remove_probe(ops, probe) ? code::kManagedRootNotWritable : code::kManagedRootProbeCleanupFailed);
  }
  std::optional<std::string> read_back;
  {
    UniqueFd in(ops.open_at(AT_FDCWD, probe.c_str(), O_RDONLY | O_CLOEXEC, 0), ops);
    if (in) {
      // One byte more than written tells a longer file from an equal one.
      auto bytes = read_up_to(ops, in.get(), kManagedRootProbeContent.size() + 1);
      if (bytes) read_back = std::move(*bytes);
    }
  }
  // Removal comes before the comparison, so a mismatch does not leave the probe in the folder. If
  // both go wrong, the cleanup failure is the one reported.
  if (!remove_probe(ops, probe)) return fail_code(code::kManagedRootProbeCleanupFailed);
  if (!read_back || *read_back != kManagedRootProbeContent) return fail_code(code::kManagedRootProbeReadbackMismatch);
  return {};
}

// Runs the checks that only read first and the writing probe last, so a folder refused for its
// path, kind, location or layout never gets a probe file. The order also decides which code is
// reported when several checks would fail.
Result<ExistingDirectoryIdentity> validate_selected_root(std::string_view selected_path,
                                                         const ManagedRootValidationContext& context,
                                                         const FileSystemOps& ops) {
  const std::string trimmed = unicode::trim_white_space(selected_path);
  if (trimmed.empty()) return fail_code(code::kManagedRootPathEmpty);
  if (!is_absolute_path(trimmed)) return fail_code(code::kManagedRootNotAbsolute);
  auto identity = canonical_existing_directory(trimmed);
  if (!identity) return fail(identity.error());
  // Opening the directory tests that it can be listed, which its mere existence does not show.
  if (DIR* listing = ::opendir(identity->normalized_path.c_str()); listing != nullptr) {
    ::closedir(listing);
  } else {
    return fail_code(code::kManagedRootUnavailable);
  }

  // The root must stay apart from the program's own folders either way: a root inside
  // them would mix manuscripts with program state, one around them would expose it.
  const auto app_data = inspect_existing_directory_identity(context.app_data_dir);
  // The app data folder must be inspectable, or validation stops here. The resource and database
  // folders below are compared only when they yield an identity.
  if (!app_data) return fail_code(code::kManagedRootAppDataUnavailable);
  const std::string& key = identity->path_identity_key;
  if (overlaps_either_way(key, app_data->path_identity_key)) return fail_code(code::kManagedRootAppDataConflict);
  if (context.resource_dir) {
    if (auto resources = identity_if_existing(*context.resource_dir);
        resources && overlaps_either_way(key, *resources)) {
      return fail_code(code::kManagedRootAppResourceConflict);
    }
  }
  // The comparison uses the folder that holds the database, not the file. With a database at
  // /d/app/x.db, a root of /d is refused because it encloses /d/app, and so is a root of
  // /d/app/sub.
  if (auto database_folder = identity_if_existing(context.database_path.parent_path());
      database_folder && overlaps_either_way(key, *database_folder)) {
    return fail_code(code::kManagedRootDatabaseConflict);
  }

  const auto projects = std::filesystem::path(identity->normalized_path) / "projects";
  struct stat st {};
  // `lstat` describes a link itself, so a link named "projects" is a conflict even if it points to
  // a directory. A missing entry is fine; other errors mean the layout could not be checked.
  if (::lstat(projects.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail_code(code::kManagedRootReservedLayoutUnavailable);
  } else if (!S_ISDIR(st.st_mode)) {
    return fail_code(code::kManagedRootReservedLayoutConflict);
  }

  if (auto probed = writability_probe(identity->normalized_path, ops); !probed) return fail(probed.error());
  return identity;
}

// Builds a snapshot from the stored row and a new validation of its folder. That validation
// includes the write probe, so taking a snapshot briefly creates a file in a root that passes the
// earlier checks.
ManagedRootConfigurationSnapshot read_snapshot_at(sqlite::Connection& db, const ManagedRootValidationContext& context,
                                                  const ManagedRootServices& services) {
  auto stored = read_stored_root(db);
  if (!stored) return read_failed_snapshot(std::string(code::kManagedRootDurableReadFailed), services);
  Snapshot s;
  if (!*stored) {
    s.durable_state = DurableConfigurationState::NotConfigured;
    s.readiness_state = RuntimeReadinessState::Unavailable;
    s.error_code = std::string(code::kManagedRootUnconfigured);
    s.checked_at = managed_root_now(services);
    return s;
  }
  s.durable_state = DurableConfigurationState::Configured;
  s.configured_path = **stored;
  auto identity = validate_selected_root(**stored, context, *services.ops);
  if (identity) {
    s.readiness_state = RuntimeReadinessState::Ready;
    s.normalized_path = std::move(identity->normalized_path);
    s.path_identity_key = std::move(identity->path_identity_key);
    s.physical_identity_hash = std::move(identity->physical_identity_hash);
  } else {
    // The readiness is derived before the error is moved into the snapshot below; the other order
    // would classify a moved-from string.
    s.readiness_state = readiness_for(identity.error());
    // Without an identity the stored text stands in for the normalized path. First-time setup
    // relies on this when it compares the final snapshot with what it wrote.
    s.normalized_path = **stored;
    s.error_code = std::move(identity.error());
  }
  s.checked_at = managed_root_now(services);
  return s;
}

ManagedRootConfigurationSnapshot read_managed_root_configuration(app::AppHandle& app,
                                                                 const ManagedRootServices& services) {
  auto context = managed_root_command_context(app);
  // A context failure keeps its own code, whereas a database that cannot be opened is reported
  // with the general durable-read code.
  if (!context) return read_failed_snapshot(context.error(), services);
  auto db = store::open_connection(app);
  if (!db) return read_failed_snapshot(std::string(code::kManagedRootDurableReadFailed), services);
  return read_snapshot_at(*db, *context, services);
}

// Stores the root if none is stored, and reports IDEMPOTENT if the same folder is already there.
// Failures come back as a result with a code and a snapshot. The folder is validated before the
// transaction starts, so the write lock is not held during the probe.
ManagedRootConfigurationResult configure_managed_root_first_time(app::AppHandle& app,
                                                                 std::optional<std::string_view> selected_path,
                                                                 const ManagedRootServices& services) {
  std::string attempt_id = "managed-root-" + ids::new_uuid_v4();
  auto context = managed_root_command_context(app);
  if (!context) {
    return failed_result(std::move(attempt_id), DurableConfigurationState::ReadFailed, std::nullopt, context.error(),
                         read_failed_snapshot(context.error(), services));
  }
  auto db = store::open_connection(app);
  if (!db) {
    return failed_result(std::move(attempt_id), DurableConfigurationState::ReadFailed, std::nullopt,
                         code::kManagedRootDurableReadFailed,
                         read_failed_snapshot(std::string(code::kManagedRootDurableReadFailed), services));
  }
  // This snapshot shows the state before the attempt and is returned with most failures below,
  // since those leave without a commit.
  Snapshot s0 = read_snapshot_at(*db, *context, services);
  const DurableConfigurationState previous = s0.durable_state;
  if (previous == DurableConfigurationState::ReadFailed) {
    return failed_result(std::move(attempt_id), previous, std::nullopt, code::kManagedRootDurableReadFailed,
                         std::move(s0));
  }
  // A bad folder reports its own code even when a root is already stored.
  auto selected = selected_path ? validate_selected_root(*selected_path, *context, *services.ops)
                                : Result<ExistingDirectoryIdentity>(fail_code(code::kManagedRootNotAbsolute));
  if (!selected) return failed_result(std::move(attempt_id), previous, std::nullopt, selected.error(), std::move(s0));
  const std::string target = selected->physical_identity_hash;
  // Moves the attempt id out of the enclosing function, so it may be called once at most, and only
  // as part of a return.
  auto failed = [&](std::string_view error_code, Snapshot snapshot) {
    return failed_result(std::move(attempt_id), previous, target, error_code, std::move(snapshot));
  };

  // An immediate transaction takes the write lock at the start, so no other connection can store a
  // root between the check below and the insert.
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return failed(code::kManagedRootDurableWriteFailed, std::move(s0));
  // The row is read again under the lock, because another connection may have stored a root since
  // the first snapshot.
  auto stored = read_stored_root(*db);
  if (!stored) return failed(code::kManagedRootDurableReadFailed, std::move(s0));
  if (*stored) {
    // The stored root is compared by identity key, not by its text, so a differently written path
    // with the same key counts as the same root. A stored folder that cannot be inspected counts
    // as a different one.
    const auto stored_key = identity_if_existing(**stored);
    if (!stored_key || *stored_key != selected->path_identity_key) {
      return failed(code::kManagedRootAlreadyConfigured, std::move(s0));
    }
    (void)tx->commit();  // nothing was written
    // Should the commit fail, this ends the transaction before the snapshot below uses the same
    // connection.
    tx->rollback();
    return ConfigResult{ConfigurationOperationStatus::Idempotent, std::move(attempt_id), previous, target, std::nullopt,
                        read_snapshot_at(*db, *context, services)};
  }

  // What gets stored is the normalized path from the validation, not the text the caller passed
  // in. The later comparisons depend on that.
  const std::string& root_text = selected->normalized_path;
  const std::string now = managed_root_now(services);
  // A soft-deleted row counts as no configuration, so it is replaced rather than left
  // to block the insert for ever.
  auto cleared = sqlite::execute(*db, "DELETE FROM managed_root_settings WHERE id = ?1 AND deleted_at IS NOT NULL",
                                 {std::string(kManagedRootSettingId)});
  // The insert is skipped when the delete failed, and the delete's error is carried on, so one
  // check below covers both statements.
  auto inserted = cleared ? sqlite::execute(*db,
                                            "INSERT INTO managed_root_settings (id, configured_root, schema_version, "
                                            "created_at, updated_at, deleted_at) VALUES (?1, ?2, 1, ?3, ?3, NULL)",
                                            {std::string(kManagedRootSettingId), root_text, now})
                          : sqlite::Result<void>(std::unexpected(cleared.error()));
  if (!inserted) return failed(code::kManagedRootDurableWriteFailed, std::move(s0));

  // The row is read back before the commit, so a wrong value can still be abandoned. Both the text
  // and the identity key have to match what was validated.
  auto read_back = read_stored_root(*db);
  if (!read_back || !*read_back) return failed(code::kManagedRootDurableReadbackFailed, std::move(s0));
  auto read_back_identity = canonical_existing_directory(**read_back);
  if (**read_back != root_text || !read_back_identity ||
      read_back_identity->path_identity_key != selected->path_identity_key) {
    return failed(code::kManagedRootDurableReadbackMismatch, std::move(s0));
  }
  if (auto committed = tx->commit(); !committed) {
    // The row may or may not have landed; the fresh snapshot shows which.
    tx->rollback();
    return failed(code::kManagedRootDurableCommitFailed, read_snapshot_at(*db, *context, services));
  }

  Snapshot s3 = read_snapshot_at(*db, *context, services);
  // Success depends on the stored row, not on readiness. If the folder stopped validating after
  // the commit, the snapshot carries the stored text as its normalized path, still matches, and
  // the result is COMPLETED with an unready snapshot.
  if (s3.durable_state == DurableConfigurationState::Configured && s3.normalized_path == root_text) {
    return ConfigResult{
        ConfigurationOperationStatus::Completed, std::move(attempt_id), previous, target, std::nullopt, std::move(s3)};
  }
  // The row is already committed, so a failed read here must not look like a missing
  // configuration. The snapshot is rebuilt from the values just written, as configured but with
  // its readiness unread.
  if (s3.durable_state == DurableConfigurationState::ReadFailed) {
    Snapshot built;
    built.durable_state = DurableConfigurationState::Configured;
    built.readiness_state = RuntimeReadinessState::ReadFailed;
    built.configured_path = root_text;
    built.normalized_path = root_text;
    built.path_identity_key = selected->path_identity_key;
    built.physical_identity_hash = selected->physical_identity_hash;
    built.error_code = std::string(code::kManagedRootRuntimeRefreshFailed);
    built.checked_at = managed_root_now(services);
    s3 = std::move(built);
  }
  // Also reached when the new snapshot could be read but shows no root or another path. That
  // snapshot is then passed on as it was read.
  return ConfigResult{ConfigurationOperationStatus::PersistedRefreshFailed, std::move(attempt_id), previous, target,
                      std::string(code::kManagedRootRuntimeRefreshFailed),  std::move(s3)};
}

// An explicit root wins, and modes other than the managed one get the argument back unchanged. For
// the managed mode the stored root fills the gap; a database failure gives none, just like an
// unconfigured root, so callers cannot tell the two apart.
std::optional<std::string> managed_root_for_request(app::AppHandle& app, std::string_view location_mode,
                                                    std::optional<std::string> configured_root) {
  if (configured_root || location_mode != kLocationManaged) return configured_root;
  auto db = store::open_connection(app);
  if (!db) return std::nullopt;
  auto stored = read_stored_root(*db);
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

}  // namespace tarvend::files
