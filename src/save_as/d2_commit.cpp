/*
 * Binds a confirmed Save As target to a row in file_refs and marks the operation as d2_confirmed.
 * The commit works in one immediate transaction: it reads the operation, rejects writers that may
 * not finish it, finds or inserts the file reference, updates the operation under a
 * compare-and-set and records an event. Nothing is kept unless the final commit succeeds, so the
 * reference and the operation change together. The commit relies on the D1 proof stored in the
 * row; comparing that proof with the file on disk is a separate check. The remaining functions
 * read and compare file references and convert inputs and results from and to JSON.
 */
#include "save_as/d2_commit.hpp"

#include <fcntl.h>
#include <sqlite3.h>

#include <array>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/json.hpp"
#include "files/fs_ops.hpp"
#include "save_as/input_fields.hpp"
#include "save_as/reconciliation_events.hpp"

namespace tarvend::save_as {

namespace sqlite = store::sqlite;
using sqlite::Null;
using sqlite::Value;
using Stage = SaveAsOperationStage;

namespace {

// The order is a contract with d2_file_ref_row, which reads by position: id is column 0,
// schema_version column 14 and deleted_at column 19. Both SELECTs use this list, so a new column
// belongs at the end, or the positions must be moved along.
constexpr const char* kFileRefColumns =
    "id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, location_mode, file_type, path, "
    "path_identity_key, title, description, candidate_request_id, candidate_occurred_at, schema_version, source, "
    "custom_fields, created_at, updated_at, deleted_at";

// Read by index in d2_commit_input_from_json: 0 is the operation's id, 1 the expectation.
constexpr std::array<std::string_view, 2> kCommitKeys = {"operationId", "expected"};

SaveAsD2FileRefRecord d2_file_ref_row(const sqlite::Statement& s) {
  // Fills the record by position, so the order here must also match the order of the record's
  // fields. Columns 11, 12, 13 and 19 may be NULL and are read as optional.
  return SaveAsD2FileRefRecord{s.column_text(0),          s.column_text(1),  s.column_text(2),
                               s.column_text(3),          s.column_text(4),  s.column_text(5),
                               s.column_text(6),          s.column_text(7),  s.column_text(8),
                               s.column_text(9),          s.column_text(10), s.column_optional_text(11),
                               s.column_optional_text(12), s.column_optional_text(13), s.column_int(14),
                               s.column_text(15),         s.column_text(16), s.column_text(17),
                               s.column_text(18),         s.column_optional_text(19)};
}

sqlite::Result<std::optional<SaveAsD2FileRefRecord>> read_one_file_ref(sqlite::Connection& db, std::string_view sql,
                                                                       const std::vector<Value>& params) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_all(params); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // No matching row is an empty optional and not an error, which lets callers tell an absent
  // reference from a failed read.
  if (!*row) return std::optional<SaveAsD2FileRefRecord>();
  // The record is built while the statement still stands on its row, because SQLite's column
  // values do not outlive the statement. Only the first row is read.
  return std::optional<SaveAsD2FileRefRecord>(d2_file_ref_row(*stmt));
}

// A missing text counts as not matching, so callers need no test of their own before the form is
// checked.
bool is_lower_hex_64(const std::optional<std::string>& text) { return text && is_lower_hex_sha256(*text); }

nlohmann::ordered_json optional_json(const std::optional<std::string>& v) {
  // An absent value becomes an explicit JSON null, so its key still appears in the output.
  if (!v) return nullptr;
  return *v;
}

// The statement of a fresh registration (the file reference's columns as the journal
// row gives them).
sqlite::Result<void> insert_file_ref(sqlite::Connection& db, const SaveAsOperationRecord& row, std::string_view now) {
  // Some parameters serve several columns: ?6 is both path and title, and ?9 is the time of the
  // request, of creation and of the update. The candidate request id joins operation and
  // generation, so operation "op7" in generation 2 gives "op7:2".
  return sqlite::execute(
      db,
      "INSERT INTO file_refs (id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, "
      "location_mode, file_type, path, path_identity_key, title, description, candidate_request_id, "
      "candidate_occurred_at, schema_version, source, custom_fields, created_at, updated_at, deleted_at) "
      "VALUES (?1, ?2, ?3, ?4, 'file', 'manuscript', ?5, 'markdown', ?6, ?7, ?6, NULL, ?8, ?9, 2, 'system', '[]', "
      "?9, ?9, NULL)",
      {d2_file_ref_id(row.operation_id), row.owner_type, row.owner_id, row.channel, row.target_location_mode,
       row.target_display_path, row.target_path_identity_key,
       row.operation_id + ":" + std::to_string(row.operation_generation), std::string(now)});
}

// SQLite's extended result codes keep the primary code in their low byte. A unique violation is
// 2067, and 2067 & 0xff is 19, which is SQLITE_CONSTRAINT; comparing the whole code would miss it.
bool is_constraint_failure(const sqlite::Error& error) { return (error.code & 0xff) == SQLITE_CONSTRAINT; }

SaveAsOperationAuthorityError not_found() {
  return conflict_error(code::kOperationNotFound, "durable operation does not exist", "state");
}

}  // namespace

nlohmann::ordered_json to_json_value(const SaveAsD2FileRefRecord& f) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = f.id;
  out["ownerType"] = f.owner_type;
  out["ownerId"] = f.owner_id;
  out["manuscriptChannel"] = f.manuscript_channel;
  out["resourceKind"] = f.resource_kind;
  out["fileRole"] = f.file_role;
  out["locationMode"] = f.location_mode;
  out["fileType"] = f.file_type;
  out["path"] = f.path;
  out["pathIdentityKey"] = f.path_identity_key;
  out["title"] = f.title;
  out["description"] = optional_json(f.description);
  out["candidateRequestId"] = optional_json(f.candidate_request_id);
  out["candidateOccurredAt"] = optional_json(f.candidate_occurred_at);
  out["schemaVersion"] = f.schema_version;
  out["source"] = f.source;
  // The column holds JSON as text. It is parsed so that it nests as a value and not as a quoted
  // string; text that does not parse is shown as an empty array, the same value that a fresh
  // registration stores.
  auto custom = tarvend::json::parse_ordered(f.custom_fields);
  out["customFields"] = custom ? std::move(*custom) : nlohmann::ordered_json::array();
  out["createdAt"] = f.created_at;
  out["updatedAt"] = f.updated_at;
  out["deletedAt"] = optional_json(f.deleted_at);
  return out;
}

nlohmann::ordered_json to_json_value(const SaveAsD2AuthorityResult& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["operation"] = to_json_value(r.operation);
  // The key is present even without a reference and then holds null.
  out["fileRef"] = r.file_ref ? to_json_value(*r.file_ref) : nlohmann::ordered_json(nullptr);
  out["state"] = r.state;
  return out;
}

Result<SaveAsD2AtomicCommitInput> d2_commit_input_from_json(const nlohmann::json& value) {
  auto fields = InputFields::read(value, "struct SaveAsD2AtomicCommitInput", kCommitKeys);
  if (!fields) return fail(fields.error());
  SAVE_AS_FIELD(operation_id, fields->text(0));
  SAVE_AS_FIELD(expected_value, fields->member(1));
  SAVE_AS_FIELD(expected, expectation_from_json(*expected_value));
  return SaveAsD2AtomicCommitInput{std::move(operation_id), std::move(expected)};
}

// The id depends on the operation's id alone, so "op7" gives "save-as-d2-op7". That is how
// register_or_reuse_d2_file_ref finds the row it has just inserted.
std::string d2_file_ref_id(std::string_view operation_id) { return "save-as-d2-" + std::string(operation_id); }

std::string_view disposition_label(FileRefDisposition disposition) {
  return disposition == FileRefDisposition::Created ? "created" : "reused";
}

// The query leaves out deleted_at and location_mode on purpose of the caller's next step: a
// deleted row or one with another mode is still found, and d2_file_ref_exact then turns it into a
// conflict instead of a second row being inserted for the same identity.
sqlite::Result<std::optional<SaveAsD2FileRefRecord>> read_d2_file_ref_by_identity(sqlite::Connection& db,
                                                                                  const SaveAsOperationRecord& row) {
  static const std::string sql = std::string("SELECT ") + kFileRefColumns +
                                 " FROM file_refs WHERE owner_type = ?1 AND owner_id = ?2 AND manuscript_channel = ?3 "
                                 "AND path_identity_key = ?4 AND resource_kind = 'file' AND file_role = 'manuscript' "
                                 "LIMIT 1";
  return read_one_file_ref(db, sql, {row.owner_type, row.owner_id, row.channel, row.target_path_identity_key});
}

sqlite::Result<std::optional<SaveAsD2FileRefRecord>> read_d2_file_ref_by_id(sqlite::Connection& db,
                                                                            std::string_view id) {
  static const std::string sql = std::string("SELECT ") + kFileRefColumns + " FROM file_refs WHERE id = ?1";
  return read_one_file_ref(db, sql, {std::string(id)});
}

// Decides whether an existing reference may stand for this operation's target. Path and title are
// not compared, as the identity key settles which file is meant; a reference that shows the path
// differently can still be reused. A deleted one never qualifies.
bool d2_file_ref_exact(const SaveAsD2FileRefRecord& f, const SaveAsOperationRecord& row) {
  return !f.deleted_at && f.owner_type == row.owner_type && f.owner_id == row.owner_id &&
         f.manuscript_channel == row.channel && f.resource_kind == "file" && f.file_role == "manuscript" &&
         f.location_mode == row.target_location_mode && f.path_identity_key == row.target_path_identity_key;
}

// Ties the proof to the snapshot: the digest and length read back must be those of the source
// text. Each optional is tested before it is dereferenced, so a row without a proof simply gives
// false.
bool has_exact_d1_proof(const SaveAsOperationRecord& row) {
  return is_lower_hex_64(row.d1_physical_identity_hash) && row.d1_readback_sha256 &&
         *row.d1_readback_sha256 == row.snapshot_sha256 && row.d1_byte_length &&
         *row.d1_byte_length == row.snapshot_byte_length && row.d1_proof_generation && *row.d1_proof_generation >= 1;
}

// Compares the stored proof with the snapshot first and with the file second; an empty result
// means no conflict. Missing proof fields get a code of their own, apart from fields that are
// present but wrong. The identity hash is checked only for its form, while the file is judged by
// length and digest.
std::optional<SaveAsFailureCode> d2_physical_conflict(const SaveAsOperationRecord& row) {
  if (!row.d1_physical_identity_hash || !row.d1_readback_sha256 || !row.d1_byte_length || !row.d1_proof_generation) {
    return SaveAsFailureCode::D2UnknownIdentityIncomplete;
  }
  if (!is_lower_hex_64(row.d1_physical_identity_hash) || *row.d1_readback_sha256 != row.snapshot_sha256 ||
      *row.d1_byte_length != row.snapshot_byte_length || *row.d1_proof_generation < 1) {
    return SaveAsFailureCode::D2UnknownPhysicalProofMismatch;
  }
  const auto& ops = files::system_file_system_ops();
  // Links are followed; a FIFO or device at the path must not block the read.
  files::UniqueFd fd(ops.open_at(AT_FDCWD, row.target_display_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0),
                     ops);
  if (!fd) {
    // Only a missing entry counts as a missing target, which includes a link whose destination is
    // gone. Other failures, such as a denied open, are reported as a mismatch.
    return errno == ENOENT ? SaveAsFailureCode::D2UnknownPhysicalTargetMissing
                           : SaveAsFailureCode::D2UnknownPhysicalProofMismatch;
  }
  // One byte beyond the proved length is enough to tell a longer file.
  const auto bound = static_cast<std::size_t>(row.snapshot_byte_length) + 1;
  // For a proved length of 1000 the bound is 1001. A longer file yields 1001 bytes and fails the
  // length test below, however large it is.
  auto bytes = files::read_up_to(ops, fd.get(), bound);
  if (!bytes) return SaveAsFailureCode::D2UnknownPhysicalProofMismatch;
  if (static_cast<std::int64_t>(bytes->size()) != row.snapshot_byte_length ||
      digest::sha256_hex(*bytes) != *row.d1_readback_sha256) {
    return SaveAsFailureCode::D2UnknownPhysicalProofMismatch;
  }
  return std::nullopt;
}

// Looks up the identity, inserts if it is free and reads the new row back. The caller must hold a
// write transaction around the call, so that no other connection can register the identity between
// the lookup and the insert, and so that a failure after the insert can still be undone.
JournalResult<RegisteredFileRef> register_or_reuse_d2_file_ref(sqlite::Connection& db,
                                                               const SaveAsOperationRecord& row,
                                                               std::string_view now) {
  auto found = read_d2_file_ref_by_identity(db, row);
  if (!found) return std::unexpected(storage_error("D2 FileRef identity readback failed"));
  if (*found) {
    // An exact match is taken as it is: nothing is written to it, and its times stay as they were.
    if (d2_file_ref_exact(**found, row)) return RegisteredFileRef{std::move(**found), FileRefDisposition::Reused};
    return std::unexpected(conflict_error(SaveAsFailureCode::D2UnknownFileRefConflict,
                                          "target FileRef identity exists with a non-exact contract", "identity",
                                          std::nullopt, (*found)->id));
  }
  if (auto inserted = insert_file_ref(db, row, now); !inserted) {
    // The table's refusal of the row is a conflict; a failure of the store itself
    // wrote nothing and may succeed when retried.
    if (!is_constraint_failure(inserted.error())) {
      return std::unexpected(storage_error("D2 FileRef registration failed"));
    }
    return std::unexpected(conflict_error(SaveAsFailureCode::D2UnknownFileRefConflict,
                                          "target FileRef registration conflicted with durable identity", "identity"));
  }
  // The row is read back and put to the same test as a reused one, so the caller receives what the
  // table holds and not what was sent to it.
  auto created = read_d2_file_ref_by_id(db, d2_file_ref_id(row.operation_id));
  if (!created) return std::unexpected(storage_error("D2 FileRef readback failed"));
  if (!*created) return std::unexpected(storage_error("D2 FileRef readback returned no row"));
  if (!d2_file_ref_exact(**created, row)) {
    return std::unexpected(conflict_error(SaveAsFailureCode::D2UnknownFileRefConflict,
                                          "registered target FileRef failed exact readback", "identity", std::nullopt,
                                          (*created)->id));
  }
  return RegisteredFileRef{std::move(**created), FileRefDisposition::Created};
}

// Reads the operation afresh. On the connection that wrote, this also shows changes that are not
// committed yet, so the result can be built before the commit.
JournalResult<SaveAsD2AuthorityResult> d2_action_result(sqlite::Connection& db, std::string_view operation_id,
                                                        std::string_view state) {
  auto row = readback_in_connection(db, operation_id);
  if (!row) return std::unexpected(storage_error("D2 operation readback failed"));
  if (!*row) return std::unexpected(storage_error("D2 operation readback returned no row"));
  SaveAsD2AuthorityResult result{std::move(**row), std::nullopt, std::string(state)};
  if (result.operation.target_file_ref_id) {
    // A stored id whose row is gone leaves file_ref empty and is no error here. The replay path of
    // the commit tests for that itself.
    auto file_ref = read_d2_file_ref_by_id(db, *result.operation.target_file_ref_id);
    if (!file_ref) return std::unexpected(storage_error("D2 FileRef result readback failed"));
    result.file_ref = std::move(*file_ref);
  }
  return result;
}

JournalResult<SaveAsD2AuthorityResult> atomic_commit_save_as_d2(const JournalEnv& env,
                                                                std::string_view process_generation,
                                                                const SaveAsD2AtomicCommitInput& input) {
  auto db = open_journal(env, "could not open D2 authority");
  if (!db) return std::unexpected(db.error());
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // change the operation between the checks below and the update.
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return std::unexpected(storage_error("could not begin atomic D2 transaction"));
  auto read = readback_in_connection(*db, input.operation_id);
  if (!read) return std::unexpected(storage_error("atomic D2 operation readback failed"));
  if (!*read) return std::unexpected(not_found());
  const SaveAsOperationRecord row = std::move(**read);

  // A producer whose operation a later process has contained is fenced out for good.
  if (row.producer_process_generation == process_generation &&
      (row.stage == Stage::D2ReconciliationContained || row.stage == Stage::D2ReconciliationConflict ||
       row.stage == Stage::D2ReconciledTerminal)) {
    return std::unexpected(conflict_error(SaveAsFailureCode::D2UnknownLateWriterRejected,
                                          "producer D2 writer was fenced by durable containment", "fence",
                                          std::nullopt, state_label(row)));
  }
  // The expectation is checked before the producer, so a caller from another process with an
  // outdated expectation gets the expectation's error and not D2UnknownStalePermit.
  if (auto valid = validate_expectation(row, input.expected); !valid) return std::unexpected(valid.error());
  if (row.producer_process_generation != process_generation) {
    return std::unexpected(conflict_error(SaveAsFailureCode::D2UnknownStalePermit,
                                          "normal D2 writer is not the durable producer process", "identity",
                                          row.producer_process_generation, std::string(process_generation)));
  }

  // A commit that was already carried out is answered from the stored rows. No revision is raised
  // and no second event is recorded, so the call can be repeated.
  if (row.stage == Stage::D2Confirmed && row.d2_commit_state == SaveAsCommitState::Confirmed &&
      row.target_file_ref_id) {
    auto replay = d2_action_result(*db, input.operation_id, "reconciled");
    if (!replay) return std::unexpected(replay.error());
    // The stored reference may have been deleted or altered since the confirmation, so the replay
    // succeeds only if it still fits the operation.
    if (!replay->file_ref || !d2_file_ref_exact(*replay->file_ref, row)) {
      return std::unexpected(conflict_error(SaveAsFailureCode::D2UnknownFileRefConflict,
                                            "confirmed D2 FileRef failed exact durable readback", "identity",
                                            row.target_file_ref_id));
    }
    // The replay wrote nothing, so a failed COMMIT here loses nothing.
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(storage_error("atomic D2 idempotent commit failed"));
    }
    return std::move(*replay);
  }
  // The stage alone is not enough: the stored proof must also agree with the snapshot before a
  // reference to the file is registered.
  if (row.stage != Stage::D1Confirmed || !has_exact_d1_proof(row)) {
    return std::unexpected(authority_error("validation", SaveAsFailureCode::D2UnknownPhysicalProofMismatch,
                                           "normal D2 commit requires exact confirmed D1 proof", "state",
                                           std::string("d1_confirmed"), state_label(row), false));
  }

  // One time is used for a new reference, the operation and the event, so the three agree.
  const std::string now = canonical_now_after(row.updated_at, *env.clock);
  auto registered = register_or_reuse_d2_file_ref(*db, row, now);
  if (!registered) return std::unexpected(registered.error());
  // Raises both counters and requires their old values: revision 4 with fence 1 becomes 5 and 2
  // only if the row still holds 4 and 1. The readback revision is the reference's updated_at,
  // which is this commit's time for a new reference and an older one for a reused reference.
  auto updated = sqlite::execute(
      *db,
      "UPDATE manuscript_save_as_operations SET revision = revision + 1, "
      "commit_fence_revision = commit_fence_revision + 1, target_file_ref_id = ?1, d2_readback_revision = ?2, "
      "stage = 'd2_confirmed', d2_commit_state = 'confirmed', reconciliation_state = 'resolved', "
      "blocking_code = NULL, updated_at = ?3 WHERE operation_id = ?4 AND revision = ?5 "
      "AND commit_fence_revision = ?6 AND stage = 'd1_confirmed' AND d1_commit_state = 'confirmed' "
      "AND d2_commit_state = 'not_started'",
      {registered->file_ref.id, registered->file_ref.updated_at, now, row.operation_id, row.revision,
       row.commit_fence_revision});
  if (!updated) return std::unexpected(storage_error("atomic D2 operation update failed"));
  // An UPDATE that matches no row is a success to SQLite, so the count is what reveals a lost
  // compare-and-set. It must be read before the event is written, because a later insert would
  // replace the count.
  if (db->changes() != 1) {
    return std::unexpected(conflict_error(SaveAsFailureCode::D2UnknownFenceConflict,
                                          "atomic D2 composite CAS did not affect exactly one row", "fence"));
  }
  // Read after the update, so the caller gets the new revision and fence for its next expectation.
  auto result = d2_action_result(*db, input.operation_id, disposition_label(registered->disposition));
  if (!result) return std::unexpected(result.error());
  // The event belongs to the same transaction; if it cannot be written, the function returns
  // before the commit, and the confirmation is not kept either.
  if (auto event = record_system_reconciliation_event(*db, result->operation, "d2_atomic_commit_confirmed",
                                                      process_generation, now);
      !event) {
    return std::unexpected(storage_error("atomic D2 audit write failed"));
  }
  // Unlike the replay, this commit carries writes, so a failure goes through commit_or_lost and
  // not through a plain storage error. The result is handed out only after the commit has
  // succeeded.
  if (auto committed = commit_or_lost(*tx, "atomic D2 commit response was lost"); !committed) {
    return std::unexpected(committed.error());
  }
  return std::move(*result);
}

}  // namespace tarvend::save_as
