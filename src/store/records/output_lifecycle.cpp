/*
 * Soft-deletes or restores one output record together with its operation log and recycle entry,
 * all in a single transaction. The JSON input is first read into a struct; then the owner type is
 * mapped to a table and the log record checked before the transaction begins. The function for the
 * requested mode makes its writes and returns an Expected, the state they should have left. That
 * state is compared with rows read back on the same connection, and only a full match reaches the
 * commit, so any earlier failure returns with the transaction uncommitted.
 */
#include "store/records/output_lifecycle.hpp"

#include <array>
#include <string_view>

#include "common/json.hpp"
#include "store/db.hpp"
#include "store/records/records.hpp"
#include "store/records/writes.hpp"

namespace tarvend::store::records {

namespace {


constexpr std::string_view kInputName = "struct CommitOutputLifecycleTransactionInput";
// The order is part of the contract: it gives the positions of the array form, and the reader
// below picks fields by these indexes.
constexpr std::array<std::string_view, 7> kInputKeys = {
    "mode", "ownerType", "ownerId", "occurredAt", "operationLogRecord", "recycleEntryRecord", "recycleEntryId"};

using tarvend::json::invalid_type;

// The input's seven values by position, each null when absent from an object.
struct Fields {
  // Pointers into the caller's JSON, valid only as long as that value lives.
  std::array<const nlohmann::json*, 7> values{};
};

// Accepts an object with named members, where unknown keys are ignored, or an array holding the
// seven values in key order. Anything else is a type error.
Result<Fields> fields_of(const nlohmann::json& value) {
  Fields fields;
  if (value.is_object()) {
    for (std::size_t i = 0; i < kInputKeys.size(); ++i) {
      const auto it = value.find(kInputKeys[i]);
      // An absent key gives a null pointer, while an explicit JSON null gives a pointer to a null
      // value. The distinction decides between "missing field" and a type error for the required
      // texts.
      fields.values[i] = it != value.end() ? &*it : nullptr;
    }
    return fields;
  }
  if (value.is_array()) {
    // The exact length is required before indexing, so optional values in the array form must be
    // written as null rather than left off.
    if (value.size() != kInputKeys.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected " + std::string(kInputName) +
                  " with 7 elements");
    }
    for (std::size_t i = 0; i < kInputKeys.size(); ++i) fields.values[i] = &value[i];
    return fields;
  }
  return fail(invalid_type(value, kInputName));
}

Result<std::string> required_text(const Fields& fields, std::size_t index) {
  const nlohmann::json* v = fields.values[index];
  if (v == nullptr) return fail("missing field `" + std::string(kInputKeys[index]) + "`");
  if (!v->is_string()) return fail(invalid_type(*v, "a string"));
  return v->get<std::string>();
}

// Both views point at string literals from owner_of, so an Owner can be copied and kept freely.
struct Owner {
  std::string_view table;
  std::string_view entity_type;
};

// This closed list is the only source of the owner table names joined into SQL below. The entity
// type usually equals the owner type, but "researchOutput" maps to the table "outputs" and the
// entity type "output".
std::optional<Owner> owner_of(std::string_view owner_type) {
  if (owner_type == "resultItem") return Owner{"result_items", "resultItem"};
  if (owner_type == "finding") return Owner{"findings", "finding"};
  if (owner_type == "outputCandidate") return Owner{"output_candidates", "outputCandidate"};
  if (owner_type == "outputGap") return Owner{"output_gaps", "outputGap"};
  if (owner_type == "researchOutput") return Owner{"outputs", "output"};
  return std::nullopt;
}

// An absent or non-text member counts as the empty text.
std::string text_or_empty(const nlohmann::json& record, std::string_view key) {
  const std::string* text = text_member(record, key);
  return text != nullptr ? *text : std::string();
}

std::string with_error(std::string_view code, const std::string& message) { return std::string(code) + ": " + message; }

// What a mode's writes should have left behind, checked against the database before the commit.
struct Expected {
  std::string recycle_id;
  std::string restore_status;
  bool can_restore = false;
};

// Checks the recycle record against the request first, then marks the owner deleted, saves the log
// and saves the recycle entry. It must run inside the caller's transaction, because a failure
// halfway leaves the earlier writes to be discarded by it.
Result<Expected> soft_delete(sqlite::Connection& db, const CommitOutputLifecycleTransactionInput& input,
                             const Owner& owner, const std::string& log_id) {
  if (!input.recycle_entry_record || !input.recycle_entry_record->is_object()) {
    return fail("OUTPUT_LIFECYCLE_RECYCLE_RECORD_REQUIRED");
  }
  const nlohmann::json& recycle = *input.recycle_entry_record;
  const std::string* recycle_id = text_member(recycle, "id");
  if (recycle_id == nullptr) return fail("OUTPUT_LIFECYCLE_RECYCLE_ID_REQUIRED");
  const std::string* entity_type = text_member(recycle, "entity_type");
  // The entry must name this owner and this log. A missing entity_id reads as empty text and so
  // fails to match any non-empty owner id.
  if (entity_type == nullptr || *entity_type != owner.entity_type ||
      text_or_empty(recycle, "entity_id") != input.owner_id ||
      text_or_empty(recycle, "operation_log_id") != log_id) {
    return fail("OUTPUT_LIFECYCLE_RECYCLE_IDENTITY_MISMATCH");
  }
  // The same parameter fills both columns, so the two timestamps are equal. The deleted_at
  // condition keeps an earlier deletion time from being overwritten.
  auto deleted = sqlite::execute(
      db, "UPDATE " + std::string(owner.table) + " SET updated_at = ?1, deleted_at = ?1 WHERE id = ?2 AND deleted_at IS NULL",
      {input.occurred_at, input.owner_id});
  if (!deleted) return fail(with_error("OUTPUT_LIFECYCLE_OWNER_DELETE_FAILED", deleted.error().message));
  // Zero changes means the owner is missing or already deleted. The count belongs to the latest
  // write, so it has to be read before the saves below.
  if (db.changes() != 1) return fail("OUTPUT_LIFECYCLE_OWNER_NOT_ACTIVE");
  // Neither table names a planning task, so no task check takes part.
  if (auto saved = save_record(db, "operation_logs", input.operation_log_record, {}); !saved) return fail(saved.error());
  if (auto saved = save_record(db, "recycle_entries", recycle, {}); !saved) return fail(saved.error());
  // The status and flag in the caller's recycle record are not checked here; a record saved with
  // other values fails the comparison before the commit.
  return Expected{*recycle_id, "not_started", true};
}

// The reverse path: finds the open recycle entry, clears the owner's deletion mark, saves the log
// and closes the entry. It needs the entry's id, not a recycle record.
Result<Expected> restore(sqlite::Connection& db, const CommitOutputLifecycleTransactionInput& input,
                         const Owner& owner, const std::string& log_id) {
  if (!input.recycle_entry_id) return fail("OUTPUT_LIFECYCLE_RECYCLE_ID_REQUIRED");
  const std::string& recycle_id = *input.recycle_entry_id;
  const std::string entity_type(owner.entity_type);
  auto open_rows = sqlite::query_int(db,
                                     "SELECT COUNT(*) FROM recycle_entries WHERE id = ?1 AND entity_type = ?2 "
                                     "AND entity_id = ?3 AND can_restore = 1 AND restore_status = 'not_started' "
                                     "AND deleted_at IS NULL",
                                     {recycle_id, entity_type, input.owner_id});
  if (!open_rows) return fail(with_error("OUTPUT_LIFECYCLE_RECYCLE_READ_FAILED", open_rows.error().message));
  // One match proves that the entry exists, belongs to this owner and has not been used yet. A
  // wrong id and an already restored entry give the same error.
  if (*open_rows != 1) return fail("OUTPUT_LIFECYCLE_RECYCLE_IDENTITY_OR_STATE_MISMATCH");
  auto restored = sqlite::execute(
      db, "UPDATE " + std::string(owner.table) + " SET updated_at = ?1, deleted_at = NULL WHERE id = ?2 AND deleted_at IS NOT NULL",
      {input.occurred_at, input.owner_id});
  if (!restored) return fail(with_error("OUTPUT_LIFECYCLE_OWNER_RESTORE_FAILED", restored.error().message));
  // Zero changes here means the owner is missing or was not deleted.
  if (db.changes() != 1) return fail("OUTPUT_LIFECYCLE_OWNER_NOT_DELETED");
  if (auto saved = save_record(db, "operation_logs", input.operation_log_record, {}); !saved) return fail(saved.error());
  // Closing the entry makes a second restore through it fail at the count above. The entry now
  // points at the restore's log, and its revision goes up by one, say from 1 to 2.
  auto closed = sqlite::execute(db,
                                "UPDATE recycle_entries SET can_restore = 0, "
                                "cannot_restore_reason = 'Entity metadata has already been restored.', "
                                "restore_status = 'restored', operation_log_id = ?1, revision = revision + 1, "
                                "updated_at = ?2 WHERE id = ?3 AND entity_type = ?4 AND entity_id = ?5 "
                                "AND can_restore = 1 AND restore_status = 'not_started' AND deleted_at IS NULL",
                                {log_id, input.occurred_at, recycle_id, entity_type, input.owner_id});
  if (!closed) return fail(with_error("OUTPUT_LIFECYCLE_RECYCLE_TERMINAL_FAILED", closed.error().message));
  if (db.changes() != 1) return fail("OUTPUT_LIFECYCLE_RECYCLE_IDENTITY_OR_STATE_MISMATCH");
  return Expected{recycle_id, "restored", false};
}

constexpr std::string_view kNoRow = "Query returned no rows";

// The owner's `deleted_at` as read back.
Result<std::optional<std::string>> read_owner_deleted_at(sqlite::Connection& db, const Owner& owner,
                                                         const std::string& owner_id) {
  auto row = query_first_row(db, "SELECT deleted_at FROM " + std::string(owner.table) + " WHERE id = ?1 LIMIT 1",
                             owner_id, [](const sqlite::Statement& s) { return s.column_optional_text(0); });
  if (!row) return fail(row.error());
  // No row is an error, but a row with NULL is a success holding an empty optional, which means
  // the owner is live.
  if (!*row) return fail(std::string(kNoRow));
  return std::move(**row);
}

struct RecycleState {
  std::string restore_status;
  // Kept as the stored integer; the comparison treats any nonzero value as true.
  std::int64_t can_restore = 0;
};

Result<RecycleState> read_recycle_state(sqlite::Connection& db, const std::string& recycle_id) {
  // A soft-deleted entry is filtered out and so reads as no row.
  auto row = query_first_row(db, "SELECT restore_status, can_restore FROM recycle_entries WHERE id = ?1 AND deleted_at IS NULL",
                             recycle_id, [](const sqlite::Statement& s) {
                               return RecycleState{s.column_text(0), s.column_int(1)};
                             });
  if (!row) return fail(row.error());
  if (!*row) return fail(std::string(kNoRow));
  return std::move(**row);
}

}  // namespace

Result<CommitOutputLifecycleTransactionInput> read_commit_output_lifecycle_input(const nlohmann::json& value) {
  auto fields = fields_of(value);
  if (!fields) return fail(fields.error());
  CommitOutputLifecycleTransactionInput input;
  // Must list the targets in the order of the first four input keys, since the loop uses one index
  // for both.
  std::string* texts[] = {&input.mode, &input.owner_type, &input.owner_id, &input.occurred_at};
  for (std::size_t i = 0; i < 4; ++i) {
    auto text = required_text(*fields, i);
    if (!text) return fail(text.error());
    *texts[i] = std::move(*text);
  }
  const nlohmann::json* log = fields->values[4];
  if (log == nullptr) return fail("missing field `operationLogRecord`");
  // Any JSON value is accepted at this point, even null; the transaction function refuses a log
  // that is not an object.
  input.operation_log_record = *log;
  // Null counts as absent for this field and the next, and whether one is required depends on the
  // mode.
  if (const nlohmann::json* recycle = fields->values[5]; recycle != nullptr && !recycle->is_null()) {
    input.recycle_entry_record = *recycle;
  }
  if (const nlohmann::json* id = fields->values[6]; id != nullptr && !id->is_null()) {
    if (!id->is_string()) return fail(invalid_type(*id, "a string"));
    input.recycle_entry_id = id->get<std::string>();
  }
  return input;
}

// The ordered JSON type keeps the keys in the order written here. The two constant true members
// hold because the transaction function returns a result only after the readback matched and the
// commit succeeded.
nlohmann::ordered_json to_json(const CommitOutputLifecycleTransactionResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["committed"] = true;
  out["ownerDeletedAt"] = result.owner_deleted_at ? nlohmann::ordered_json(*result.owner_deleted_at) : nullptr;
  out["operationLogId"] = result.operation_log_id;
  out["recycleEntryId"] = result.recycle_entry_id;
  out["recycleRestoreStatus"] = result.recycle_restore_status;
  out["recycleCanRestore"] = result.recycle_can_restore;
  out["durableReadbackConfirmed"] = true;
  return out;
}

Result<CommitOutputLifecycleTransactionResult> commit_output_lifecycle_transaction_on(
    sqlite::Connection& db, const CommitOutputLifecycleTransactionInput& input) {
  const std::optional<Owner> owner = owner_of(input.owner_type);
  if (!owner) return fail("OUTPUT_LIFECYCLE_OWNER_UNSUPPORTED: " + json::excerpt(input.owner_type));
  if (!input.operation_log_record.is_object()) return fail("OUTPUT_LIFECYCLE_OPERATION_LOG_RECORD_INVALID");
  const std::string* log_id_text = text_member(input.operation_log_record, "id");
  if (log_id_text == nullptr) return fail("OUTPUT_LIFECYCLE_OPERATION_LOG_ID_REQUIRED");
  const std::string log_id = *log_id_text;

  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // change the rows between the checks, the updates and the readback.
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return fail(with_error("OUTPUT_LIFECYCLE_TRANSACTION_BEGIN_FAILED", tx.error().message));

  // Starts out as the failure for an unknown mode, which stands if neither branch replaces it.
  Result<Expected> expected = fail("OUTPUT_LIFECYCLE_MODE_UNSUPPORTED");
  if (input.mode == "softDelete") {
    expected = soft_delete(db, input, *owner, log_id);
  } else if (input.mode == "restore") {
    expected = restore(db, input, *owner, log_id);
  }
  if (!expected) return fail(expected.error());

  // Read on the same connection, so these queries see the writes that are still uncommitted.
  auto deleted_at = read_owner_deleted_at(db, *owner, input.owner_id);
  if (!deleted_at) return fail(with_error("OUTPUT_LIFECYCLE_OWNER_READBACK_FAILED", deleted_at.error()));
  auto live_logs = sqlite::query_int(db, "SELECT COUNT(*) FROM operation_logs WHERE id = ?1 AND deleted_at IS NULL",
                                     {log_id});
  if (!live_logs) return fail(with_error("OUTPUT_LIFECYCLE_LOG_READBACK_FAILED", live_logs.error().message));
  auto recycle = read_recycle_state(db, expected->recycle_id);
  if (!recycle) return fail(with_error("OUTPUT_LIFECYCLE_RECYCLE_READBACK_FAILED", recycle.error()));

  // Only the presence of deleted_at is tested: text after a soft delete, NULL after a restore.
  const bool owner_as_promised = input.mode == "softDelete" ? deleted_at->has_value() : !deleted_at->has_value();
  if (!owner_as_promised || *live_logs != 1 || recycle->restore_status != expected->restore_status ||
      (recycle->can_restore != 0) != expected->can_restore) {
    return fail("OUTPUT_LIFECYCLE_TRANSACTION_READBACK_FAILED");
  }
  if (auto committed = tx->commit(); !committed) {
    return fail(with_error("OUTPUT_LIFECYCLE_TRANSACTION_COMMIT_FAILED", committed.error().message));
  }
  // The deletion time comes from the row read back; the status and flag come from Expected, which
  // has just been shown to agree with the database.
  return CommitOutputLifecycleTransactionResult{*deleted_at, log_id, expected->recycle_id, expected->restore_status,
                                                expected->can_restore};
}

// Opens a connection for this one call and keeps it until the transaction function has returned.
Result<CommitOutputLifecycleTransactionResult> commit_output_lifecycle_transaction(
    app::AppHandle& app, const CommitOutputLifecycleTransactionInput& input) {
  auto db = open_connection(app);
  if (!db) return fail(db.error());
  return commit_output_lifecycle_transaction_on(*db, input);
}

}  // namespace tarvend::store::records
