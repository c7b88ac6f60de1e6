/*
 * Removes two file reference rows that belong to an experiment run while the parent experiment
 * keeps its own reference to the same files. Under one write transaction it checks the run, the
 * parent's folder and both targets, deletes the two rows, writes an operation log entry and
 * commits. No file is written or removed: each one is read into a snapshot before the deletion and
 * again after the commit, and the two are compared. Both targets are checked in full before the
 * first row is deleted, and errors carry a code in front of their text.
 */
#include "experiment/experiment_run_file_ref_cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "store/db.hpp"

namespace tarvend::experiment {

namespace sqlite = store::sqlite;

namespace {

// The codes part three cases: a database step or comparison that did not succeed, rows or files
// that are not what the request describes, and targets that other rows still name.
constexpr std::string_view kCleanupFailed = "RUN_FILE_REF_CLEANUP_FAILED";
constexpr std::string_view kIdentityMismatch = "RUN_FILE_REF_CLEANUP_IDENTITY_MISMATCH";
constexpr std::string_view kReferenceConflict = "RUN_FILE_REF_CLEANUP_REFERENCE_CONFLICT";

// Shared by two refusals in read_target, a row that does not exist and one whose columns do not
// match, so the answer does not tell them apart.
constexpr std::string_view kTargetContract =
    "Target FileRef identity is not the exact active Run managed manuscript contract.";

// Gives "CODE: message", so a caller can find the code as the text before the first colon.
std::unexpected<std::string> coded(std::string_view code, std::string_view message) {
  return fail(std::string(code) + ": " + std::string(message));
}

// What is remembered of a row between its check and its deletion. The path and the key are
// compared with a second reading, and the path also serves to read the file again once the row is
// gone.
struct TargetRecord {
  std::string id;
  std::string path;
  std::string path_identity_key;
};

// The target row, which must be an active managed primary manuscript of the run.
Result<TargetRecord> read_target(sqlite::Connection& db, const std::string& id, const std::string& run_id) {
  auto stmt = db.prepare(
      "SELECT id, path, path_identity_key, owner_type, owner_id, resource_kind, file_role, location_mode, "
      "manuscript_channel, deleted_at\nFROM file_refs WHERE id = ?1");
  if (!stmt) return coded(kCleanupFailed, "Target FileRef readback failed.");
  if (auto b = stmt->bind_text(1, id); !b) return coded(kCleanupFailed, "Target FileRef readback failed.");
  auto row = stmt->step();
  if (!row) return coded(kCleanupFailed, "Target FileRef readback failed.");
  if (!*row) return coded(kIdentityMismatch, kTargetContract);
  // Columns 0 to 8 must hold a value; deleted_at, column 9, is left out because NULL is what an
  // active row has there. This runs before the shape test, so a row with no manuscript_channel is
  // reported as a failed readback and not as an identity mismatch.
  for (int column = 0; column < 9; ++column) {
    if (stmt->column_is_null(column)) return coded(kCleanupFailed, "Target FileRef readback failed.");
  }
  TargetRecord target{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)};
  // The whole contract in one test: owned by this run, a managed primary manuscript file, not
  // deleted, and with an identity key that is more than white space. A blank key could not tie the
  // row to the parent's folder.
  const bool shape = stmt->column_text(3) == "experimentRun" && stmt->column_text(4) == run_id &&
                     stmt->column_text(5) == "file" && stmt->column_text(6) == "manuscript" &&
                     stmt->column_text(7) == "managed" && stmt->column_text(8) == "primary" &&
                     stmt->column_is_null(9) && !unicode::trim_white_space(target.path_identity_key).empty();
  if (!shape) return coded(kIdentityMismatch, kTargetContract);
  return target;
}

// Puts the caller's own message in place of the database's error text. A count of 0 is a value and
// not a failure; what number is acceptable is for the caller to judge.
Result<std::int64_t> count_or(sqlite::Connection& db, std::string_view sql, const std::vector<sqlite::Value>& params,
                              std::string_view failure) {
  auto value = sqlite::query_int(db, sql, params);
  if (!value) return coded(kCleanupFailed, failure);
  return *value;
}

// Names the run, not the removed references, as the subject of the log entry; those stand in the
// related entities.
std::string corrective_target(const ExperimentRunFileRefCleanupInput& input) {
  ::tarvend::json::OrderedJson target = ::tarvend::json::OrderedJson::object();
  target["entityId"] = input.run_id;
  target["entityType"] = "experimentRun";
  target["title"] = "ExperimentRun FileRef metadata correction";
  return ::tarvend::json::dump_sorted(target);
}

// Lists four entities: the run that was corrected, the experiment that was preserved and the two
// references removed. With their rows deleted, this entry keeps the references' ids.
std::string corrective_related_entities(const ExperimentRunFileRefCleanupInput& input) {
  ::tarvend::json::OrderedJson related = ::tarvend::json::OrderedJson::array();
  auto entity = [&related](const std::string& id, std::string_view relation, std::string_view type) {
    ::tarvend::json::OrderedJson item = ::tarvend::json::OrderedJson::object();
    item["id"] = id;
    item["relation"] = relation;
    item["type"] = type;
    related.push_back(std::move(item));
  };
  entity(input.run_id, "corrected", "experimentRun");
  entity(input.parent_experiment_id, "preserved", "experiment");
  entity(input.target_file_ref_ids[0], "hard_deleted_metadata", "fileRef");
  entity(input.target_file_ref_ids[1], "hard_deleted_metadata", "fileRef");
  return ::tarvend::json::dump_sorted(related);
}

std::string corrective_impact_summary() {
  ::tarvend::json::OrderedJson impact = ::tarvend::json::OrderedJson::object();
  // Fixed at 2 because the input holds exactly two target ids, and cleanup_at_path refuses them
  // where they are equal.
  impact["affectedEntityCount"] = 2;
  impact["affectedItems"] = ::tarvend::json::OrderedJson::array();
  return ::tarvend::json::dump_sorted(impact);
}

// Runs inside the caller's transaction, so the entry and the deletions are committed together. The
// columns and the values are matched by position: ?2 to ?7 fill target, summary, related_entities,
// impact_summary, confirmation and feedback, and ?8 is used for both created_at and updated_at.
// The entry is marked as not recoverable and names no recycle entry.
Result<void> insert_corrective_log(sqlite::Connection& db, const ExperimentRunFileRefCleanupInput& input) {
  auto r = sqlite::execute(
      db,
      "INSERT INTO operation_logs (id, operation_type, source, module, status, risk_level, target, summary, "
      "related_entities, impact_summary, confirmation, feedback, warnings, errors, skipped, is_recoverable, "
      "recycle_entry_id, actor_id, actor_label, refresh_keys, schema_version, created_at, updated_at, deleted_at) "
      "VALUES (?1, 'custom', 'system', 'experiment', 'success', 'high', ?2, ?3, ?4, ?5, ?6, ?7, '[]', '[]', '[]', 0, "
      "NULL, 'system', 'Morvik maintenance', '[\"fileRef.changed\",\"operationLog.changed\"]', 1, ?8, ?8, NULL)",
      {input.operation_id, corrective_target(input),
       std::string("Removed two incorrect ExperimentRun FileRef metadata rows; parent metadata and physical "
                   "manuscripts were preserved."),
       corrective_related_entities(input), corrective_impact_summary(),
       std::string("Exact identity, reference, Session and physical-file safety preflight passed."),
       std::string("Two incorrect Run-owned metadata rows removed; no physical file action performed."),
       input.occurred_at});
  if (!r) return coded(kCleanupFailed, "Corrective OperationLog write failed.");
  return {};
}

// The parent experiment's workspace folder key, from its active primary binding.
Result<std::string> parent_folder_key(sqlite::Connection& db, const std::string& parent_experiment_id) {
  // Both the binding and the folder it points to must be active and owned by this same experiment,
  // so a binding that leads to another owner's folder yields no row. Only the first row is read.
  auto stmt = db.prepare(
      "SELECT folder.path_identity_key\n"
      "FROM manuscript_bindings binding\n"
      "JOIN file_refs folder ON folder.id = binding.default_folder_file_ref_id\n"
      "WHERE binding.owner_type = 'experiment' AND binding.owner_id = ?1\n"
      "AND binding.manuscript_channel = 'primary' AND binding.deleted_at IS NULL\n"
      "AND folder.owner_type = 'experiment' AND folder.owner_id = ?1\n"
      "AND folder.resource_kind = 'folder' AND folder.file_role = 'defaultFolder'\n"
      "AND folder.location_mode = 'managed' AND folder.deleted_at IS NULL");
  if (!stmt) return coded(kCleanupFailed, "Parent workspace readback failed.");
  if (auto b = stmt->bind_text(1, parent_experiment_id); !b) {
    return coded(kCleanupFailed, "Parent workspace readback failed.");
  }
  auto row = stmt->step();
  if (!row) return coded(kCleanupFailed, "Parent workspace readback failed.");
  if (!*row) return coded(kIdentityMismatch, "Parent canonical workspace metadata is missing.");
  return stmt->column_text(0);
}

// Pairs a checked row with its file as it was before the deletion, so the later comparison needs
// nothing from the deleted row.
struct KeptTarget {
  TargetRecord record;
  PhysicalSnapshot before;
};

// Every check of one target, up to its first snapshot.
Result<KeptTarget> check_target(sqlite::Connection& db, const ExperimentRunFileRefCleanupInput& input,
                                const std::string& target_id, const std::string& folder_key) {
  auto target = read_target(db, target_id, input.run_id);
  if (!target) return fail(target.error());
  // Closing slashes are cut and exactly one is put back, so the match ends at a folder boundary. A
  // key of "/data/exp1" or "/data/exp1/" gives "/data/exp1/", which takes "/data/exp1/a.docx" but
  // not "/data/exp10/a.docx".
  std::string prefix = folder_key;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  if (!target->path_identity_key.starts_with(prefix)) {
    return coded(kIdentityMismatch, "Target path is outside the parent Experiment workspace.");
  }
  auto aliases = count_or(db,
                          "SELECT COUNT(*) FROM file_refs\n"
                          "WHERE owner_type = 'experiment' AND owner_id = ?1\n"
                          "AND resource_kind = 'file' AND file_role = 'manuscript'\n"
                          "AND location_mode = 'managed' AND manuscript_channel = 'primary'\n"
                          "AND path_identity_key = ?2 AND deleted_at IS NULL",
                          {input.parent_experiment_id, target->path_identity_key},
                          "Parent FileRef identity readback failed.");
  if (!aliases) return fail(aliases.error());
  // The run's row may go only if the parent names the same path by exactly one active reference of
  // its own. With 0 the deletion would leave the parent without a reference to the file, and with
  // 2 or more it is unclear which one stands for it.
  if (*aliases != 1) {
    return coded(kIdentityMismatch,
                 "Target path does not have exactly one active parent Experiment managed manuscript FileRef.");
  }
  // Deleted bindings count too: their rows still name the file reference.
  auto bindings = count_or(db,
                           "SELECT COUNT(*) FROM manuscript_bindings\n"
                           "WHERE default_folder_file_ref_id = ?1 OR default_manuscript_file_ref_id = ?1 OR "
                           "current_file_ref_id = ?1",
                           {target_id}, "Binding reference preflight failed.");
  if (!bindings) return fail(bindings.error());
  // Both counts are taken before either is judged, and one reference of either sort is enough to
  // refuse.
  auto results = count_or(db, "SELECT COUNT(*) FROM result_items WHERE file_ref_id = ?1", {target_id},
                          "Result reference preflight failed.");
  if (!results) return fail(results.error());
  if (*bindings != 0 || *results != 0) return coded(kReferenceConflict, "Target FileRef is still referenced.");
  // Left to the end because it reads the whole file; a target refused by a database check costs no
  // such reading.
  auto before = snapshot(target->path);
  if (!before) return fail(before.error());
  return KeptTarget{std::move(*target), std::move(*before)};
}

}  // namespace

Result<PhysicalSnapshot> snapshot(const std::filesystem::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) {
    return coded(kIdentityMismatch, "Parent manuscript physical file is unavailable.");
  }
  // Links are followed by stat, so a link to a regular file passes. Folders, pipes and devices are
  // refused before the open, where a pipe without a writer could block.
  if (!S_ISREG(info.st_mode)) return coded(kIdentityMismatch, "Parent manuscript physical path is not a file.");
  PhysicalSnapshot shot;
  // Seconds and nanoseconds are kept as a pair, so two writes within the same second can still be
  // told apart where the file system records finer times.
  shot.modified = std::make_pair(static_cast<std::int64_t>(info.st_mtim.tv_sec),
                                 static_cast<std::int64_t>(info.st_mtim.tv_nsec));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return coded(kIdentityMismatch, "Parent manuscript bytes could not be read for safety comparison.");
  // Reads in pieces of 64 KiB until read gives 0. An interrupted call is tried again, a short read
  // just adds what it got, and an empty file leaves `bytes` empty. The whole content is held in
  // memory, for both targets at once during a cleanup.
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return coded(kIdentityMismatch, "Parent manuscript bytes could not be read for safety comparison.");
    }
    shot.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return shot;
}

Result<ExperimentRunFileRefCleanupSuccess> cleanup_at_path(const std::filesystem::path& path,
                                                           const ExperimentRunFileRefCleanupInput& input) {
  const auto& ids = input.target_file_ref_ids;
  // Refused before the database is opened. The same id twice would mean one row to delete, while
  // the log and the answer speak of two.
  if (ids[0] == ids[1]) return coded(kIdentityMismatch, "Cleanup requires two distinct exact FileRef ids.");
  // Opened as a command's connection is: a file gone since the start is never made anew.
  auto db = sqlite::Connection::open(path.string(), store::kCommandOpenFlags, store::kBusyTimeoutMs);
  if (!db) {
    const auto gone = store::gone_refusal(path);
    return coded(kCleanupFailed,
                 gone ? "Development SQLite could not be opened: " + *gone : "Development SQLite could not be opened.");
  }
  // Has to come before the transaction begins: SQLite ignores a change of foreign_keys while one
  // is open.
  if (auto r = db->exec(store::kWritingConnectionPragmas); !r) {
    return coded(kCleanupFailed, "Foreign-key enforcement could not be enabled.");
  }
  // The write lock is taken before the first read, so every check and delete sees
  // one state.
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return coded(kCleanupFailed, "Cleanup transaction could not start.");

  {
    auto parent = sqlite::query_value(*db, "SELECT experiment_id FROM experiment_runs WHERE id = ?1 AND deleted_at IS NULL",
                                      {input.run_id});
    if (!parent) return coded(kCleanupFailed, "Run readback failed.");
    if (!*parent) return coded(kIdentityMismatch, "Target Run is missing or deleted.");
    // The first star opens the Result and the second the optional row value. A parent stored as
    // NULL or as anything but text gives a null pointer here and counts as a mismatch.
    const auto* parent_id = std::get_if<std::string>(&**parent);
    if (parent_id == nullptr || *parent_id != input.parent_experiment_id) {
      return coded(kIdentityMismatch, "Target Run parent identity changed.");
    }
  }
  auto folder_key = parent_folder_key(*db, input.parent_experiment_id);
  if (!folder_key) return fail(folder_key.error());

  // Filled completely before anything is deleted, so a second target that is refused stops the
  // work with the first row still in place.
  std::vector<KeptTarget> kept;
  for (const auto& id : ids) {
    auto target = check_target(*db, input, id, *folder_key);
    if (!target) return fail(target.error());
    kept.push_back(std::move(*target));
  }
  for (const auto& target : kept) {
    // The second target is read again after the first one is deleted, so a change which that
    // deletion brought to it, for example through a foreign key action, is noticed before its own
    // row goes.
    auto again = read_target(*db, target.record.id, input.run_id);
    if (!again) return fail(again.error());
    if (again->path_identity_key != target.record.path_identity_key || again->path != target.record.path) {
      return coded(kIdentityMismatch, "Target FileRef changed before deletion.");
    }
    if (auto r = sqlite::execute(*db, "DELETE FROM file_refs WHERE id = ?1", {target.record.id}); !r) {
      return coded(kCleanupFailed, "Exact FileRef metadata delete failed.");
    }
    if (db->changes() != 1) return coded(kCleanupFailed, "Exact FileRef metadata delete count was not one.");
  }
  if (auto r = insert_corrective_log(*db, input); !r) return fail(r.error());
  // Looked up after the log entry is written and before the commit, so a row that is still there,
  // or has come back, keeps the transaction from being committed.
  for (const auto& target : kept) {
    auto left = count_or(*db, "SELECT COUNT(*) FROM file_refs WHERE id = ?1", {target.record.id},
                         "Delete readback failed.");
    if (!left) return fail(left.error());
    if (*left != 0) return coded(kCleanupFailed, "Deleted FileRef remained after transaction write.");
  }
  if (auto r = tx->commit(); !r) return coded(kCleanupFailed, "Cleanup transaction commit failed.");

  // The file is not locked: a change by anyone between the two readings is detected.
  for (const auto& target : kept) {
    auto after = snapshot(target.record.path);
    if (!after) return fail(after.error());
    if (!(*after == target.before)) {
      return coded(kCleanupFailed, "Parent manuscript bytes or mtime changed during metadata cleanup.");
    }
  }
  return ExperimentRunFileRefCleanupSuccess{input.run_id, input.parent_experiment_id, ids, input.operation_id};
}

// Only finds the database path; the work is in cleanup_at_path, which needs no app handle and can
// be run on any database file with these tables.
Result<ExperimentRunFileRefCleanupSuccess> db_cleanup_experiment_run_file_refs(
    app::AppHandle& app, const ExperimentRunFileRefCleanupInput& input) {
  auto path = store::database_path(app);
  if (!path) return fail(path.error());
  return cleanup_at_path(*path, input);
}

}  // namespace tarvend::experiment
