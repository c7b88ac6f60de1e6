/*
 * Keeps the row that links one owner and manuscript channel to three file references: a default
 * folder, a default manuscript and the current file. A write checks the owner and channel, opens
 * an immediate transaction, compares the stored row with the state the caller expected, applies
 * one named operation, reads the row back and commits. References that an operation is about to
 * store are first checked against their `file_refs` rows. Failures travel as text that starts with
 * a code, and a failure before the commit leaves the stored row as it was. The read commands use
 * read-only connections and turn rows into records through the same column checks.
 */
#include "files/manuscript_binding.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "files/json_record.hpp"
#include "store/db.hpp"
#include "store/records/experiment_rules.hpp"

namespace tarvend::files {

namespace sqlite = store::sqlite;

namespace {

// Both codes are returned bare, with no detail after them, unlike the codes that go through
// `binding_error`.
constexpr std::string_view kStaleExpectedState = "MANUSCRIPT_BINDING_STALE_EXPECTED_STATE";
constexpr std::string_view kBindingNotFound = "MANUSCRIPT_BINDING_NOT_FOUND";

// Joins code and detail as "CODE: detail", so the code can be read as the text before the first
// colon.
std::unexpected<std::string> binding_error(std::string_view code, std::string_view detail) {
  return fail(std::string(code) + ": " + std::string(detail));
}
// The caller's file reference id, quoted as an excerpt.
std::unexpected<std::string> binding_slot_error(std::string_view code, std::string_view slot, std::string_view id) {
  // Gives "CODE: slot/id", which tells which of the three references failed when one write checks
  // several.
  return fail(std::string(code) + ": " + std::string(slot) + "/" + json::excerpt(id));
}

// One owner kind with room for two channels. A kind with a single channel fills the second place
// with an empty text, which `validate_owner_channel` must skip.
struct BindingOwnerChannels {
  std::string_view owner_type;
  std::array<std::string_view, 2> channels;
};

// The owner kinds that have manuscripts, and the channels each one takes.
constexpr std::array<BindingOwnerChannels, 9> kBindingOwners = {{
    {"experiment", {"primary", ""}},
    {"experimentRun", {"primary", ""}},
    {"literature", {"literature_outline", "dedicated_notes"}},
    {"review", {"primary", ""}},
    {"resultItem", {"primary", ""}},
    {"finding", {"primary", ""}},
    {"outputCandidate", {"primary", ""}},
    {"outputGap", {"primary", ""}},
    {"researchOutput", {"primary", ""}},
}};

// What a file reference must look like to sit in one slot. `validate_binding_slot` compares the
// `file_refs` row with these values.
struct BindingSlotRule {
  std::string_view slot;
  std::string_view resource_kind;
  std::string_view file_role;
  // When false, only a reference whose location mode is "managed" fits; when true, "external" fits
  // as well.
  bool external_allowed;
  // When false, the reference may belong to another channel, but it must still have the binding's
  // owner type and owner id.
  bool same_channel_required;
};

// Only the current slot accepts external files; both defaults must be managed. Only the folder
// slot is free of the channel check.
constexpr std::array<BindingSlotRule, 3> kBindingSlotRules = {{
    {kSlotDefaultFolder, "folder", "defaultFolder", false, false},
    {kSlotDefaultManuscript, "file", "manuscript", false, true},
    {kSlotCurrent, "file", "manuscript", true, true},
}};

// A text column that must hold text, or a nullable one that holds text or NULL.
Result<std::string> binding_text_column(const sqlite::Statement& row, int index) {
  // SQLite can hold a value of another storage class in a text column, so the class is checked
  // first and a number or blob is reported instead of being read as text.
  if (row.column_type(index) != SQLITE_TEXT) {
    return fail("column " + row.column_name(index) + " does not hold text");
  }
  return row.column_text(index);
}
// NULL becomes an absent value, while an empty text stays a present one. The two are not equal
// when references are compared later.
Result<std::optional<std::string>> binding_optional_text_column(const sqlite::Statement& row, int index) {
  if (row.column_is_null(index)) return std::optional<std::string>();
  auto text = binding_text_column(row, index);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// An absent value is written as an explicit JSON null, so the key is present in the output either
// way.
nlohmann::ordered_json binding_text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The expected state matches the stored binding (deleted or not).
bool binding_matches_expected(const std::optional<ManuscriptBindingRecord>& stored,
                              const ExpectedManuscriptBindingState& expected) {
  // With no stored row, only `exists` counts: false matches and true does not, whatever the other
  // expected fields hold.
  if (!stored) return !expected.exists;
  // With a stored row, the caller must give `updated_at` and all three references exactly as
  // stored. An absent reference matches only an absent one, so expecting no current file fails
  // once one has been set.
  return expected.exists && expected.updated_at && *expected.updated_at == stored->updated_at &&
         expected.default_folder_file_ref_id == stored->default_folder_file_ref_id &&
         expected.default_manuscript_file_ref_id == stored->default_manuscript_file_ref_id &&
         expected.current_file_ref_id == stored->current_file_ref_id;
}

// Compares only the references, not the times, because this decides whether an update has anything
// to write.
bool same_binding_references(const ManuscriptBindingRecord& a, const ManuscriptBindingRecord& b) {
  return a.default_folder_file_ref_id == b.default_folder_file_ref_id &&
         a.default_manuscript_file_ref_id == b.default_manuscript_file_ref_id &&
         a.current_file_ref_id == b.current_file_ref_id;
}

// Binds an absent value as SQL NULL rather than as empty text, so that reading the row back gives
// an absent value again.
sqlite::Value binding_nullable(const std::optional<std::string>& value) {
  return value ? sqlite::Value(*value) : sqlite::Value(sqlite::Null{});
}

// The eleven values follow the order of `kManuscriptBindingColumns`, the same order
// `manuscript_binding_from_row` reads by index. A change to that list has to be made in all three
// places.
Result<void> insert_binding(sqlite::Connection& db, const ManuscriptBindingRecord& b) {
  auto inserted = sqlite::execute(
      db,
      "INSERT INTO manuscript_bindings (" + std::string(kManuscriptBindingColumns) +
          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
      {b.id, b.owner_type, b.owner_id, b.manuscript_channel, binding_nullable(b.default_folder_file_ref_id),
       binding_nullable(b.default_manuscript_file_ref_id), binding_nullable(b.current_file_ref_id), b.schema_version,
       b.created_at, b.updated_at, binding_nullable(b.deleted_at)});
  if (!inserted) return binding_error("MANUSCRIPT_BINDING_CREATE_FAILED", inserted.error().message);
  return {};
}

// Builds a row without references, with both times set to the caller's `occurred_at`. Callers fill
// in references afterwards if the operation brings them.
ManuscriptBindingRecord new_binding(const WriteManuscriptBindingInput& input, std::string id) {
  ManuscriptBindingRecord b;
  b.id = std::move(id);
  b.owner_type = input.owner_type;
  b.owner_id = input.owner_id;
  b.manuscript_channel = input.manuscript_channel;
  // Only new rows get this number; `update_binding_references` leaves the stored `schema_version`
  // untouched.
  b.schema_version = 2;
  b.created_at = input.occurred_at;
  b.updated_at = input.occurred_at;
  return b;
}

// Writes the candidate's references over the stored row, guarded by the stored
// `updated_at` and a live row; nothing when no reference changes.
Result<bool> update_binding_references(sqlite::Connection& db, const ManuscriptBindingRecord& stored,
                                       const ManuscriptBindingRecord& candidate, std::string_view occurred_at) {
  // All references of the candidate are checked, not only the changed one, and before the test for
  // no change. Clearing the current file therefore still fails if the default folder's reference
  // has since been deleted.
  if (auto valid = validate_binding_references(db, candidate); !valid) return fail(valid.error());
  // Returning here also keeps `updated_at` as it was, so a write that changes nothing does not
  // make another caller's expected state stale.
  if (same_binding_references(stored, candidate)) return false;
  auto updated = sqlite::execute(
      db,
      "UPDATE manuscript_bindings SET default_folder_file_ref_id = ?1, default_manuscript_file_ref_id = ?2, "
      "current_file_ref_id = ?3, updated_at = ?4 WHERE id = ?5 AND updated_at = ?6 AND deleted_at IS NULL",
      {binding_nullable(candidate.default_folder_file_ref_id),
       binding_nullable(candidate.default_manuscript_file_ref_id), binding_nullable(candidate.current_file_ref_id),
       std::string(occurred_at), stored.id, stored.updated_at});
  if (!updated) return binding_error("MANUSCRIPT_BINDING_UPDATE_FAILED", updated.error().message);
  // No row matched when `updated_at` differs or the row is soft-deleted. A soft-deleted binding
  // can pass the expected-state check, since that check does not look at `deleted_at`, and it is
  // then refused here as stale.
  if (db.changes() != 1) return fail(std::string(kStaleExpectedState));
  return true;
}

// Deletes the row itself instead of setting `deleted_at`. There is no live-row condition, so a
// soft-deleted binding can be removed too.
Result<bool> remove_binding(sqlite::Connection& db, const WriteManuscriptBindingInput& input,
                            const ManuscriptBindingRecord& stored) {
  if (input.owner_type == "experimentRun") {
    // A run whose manuscript switch is still being recovered keeps its binding.
    auto open = sqlite::query_int(db,
                                  "SELECT COUNT(*) FROM experiment_run_manuscript_switch_recoveries WHERE run_id = ?1 "
                                  "AND manuscript_channel = ?2 AND phase NOT IN ('resolved', 'cancelled_safe')",
                                  {input.owner_id, input.manuscript_channel});
    // A failed count stops the removal; an unknown recovery state is not treated as no recovery.
    if (!open) return binding_error("RUN_SWITCH_RECOVERY_PERSIST_FAILED", open.error().message);
    // One recovery in any phase other than 'resolved' or 'cancelled_safe' is enough to block, for
    // this run and this channel only.
    if (*open >= 1) return fail("RUN_SWITCH_RECOVERY_BLOCKED");
  }
  auto removed = sqlite::execute(db, "DELETE FROM manuscript_bindings WHERE id = ?1 AND updated_at = ?2",
                                 {stored.id, stored.updated_at});
  if (!removed) return binding_error("MANUSCRIPT_BINDING_REMOVE_FAILED", removed.error().message);
  // The delete is tied to the `updated_at` that was read, so a count other than one is reported as
  // a stale state.
  if (db.changes() != 1) return fail(std::string(kStaleExpectedState));
  return true;
}

// Sets both defaults together, creating the binding if there is none. On an existing binding it
// can only fill empty defaults or repeat the stored ones.
Result<bool> upsert_binding_defaults(sqlite::Connection& db, const WriteManuscriptBindingInput& input,
                                     const std::optional<ManuscriptBindingRecord>& stored) {
  if (!input.default_folder_file_ref_id) return fail("MANUSCRIPT_BINDING_DEFAULT_FOLDER_REQUIRED");
  if (!input.default_manuscript_file_ref_id) return fail("MANUSCRIPT_BINDING_DEFAULT_MANUSCRIPT_REQUIRED");
  // The id is required even when a binding is already stored, although the stored row then keeps
  // its own id and this one goes unused.
  auto binding_id = require_binding_id(input);
  if (!binding_id) return fail(binding_id.error());
  // Working on a copy leaves `stored` intact, which the update needs for its comparison and its
  // `updated_at` guard. The id is moved out only when a new binding is built.
  ManuscriptBindingRecord candidate = stored ? *stored : new_binding(input, std::move(*binding_id));
  // A default, once set, is changed only by the set and clear operations.
  if ((candidate.default_folder_file_ref_id &&
       candidate.default_folder_file_ref_id != input.default_folder_file_ref_id) ||
      (candidate.default_manuscript_file_ref_id &&
       candidate.default_manuscript_file_ref_id != input.default_manuscript_file_ref_id)) {
    // With F1 stored as the folder, an input of F1 passes and F2 ends here; with no folder stored,
    // either is accepted. The manuscript follows the same rule.
    return fail("MANUSCRIPT_BINDING_DEFAULT_IDENTITY_CONFLICT");
  }
  candidate.default_folder_file_ref_id = input.default_folder_file_ref_id;
  candidate.default_manuscript_file_ref_id = input.default_manuscript_file_ref_id;
  // The default manuscript becomes the current file only if none is set, so a file chosen earlier
  // with `setCurrent` stays current.
  if (!candidate.current_file_ref_id) candidate.current_file_ref_id = input.default_manuscript_file_ref_id;
  if (stored) return update_binding_references(db, *stored, candidate, input.occurred_at);
  // The insert path has to check the references itself; the update path does this inside
  // `update_binding_references`.
  if (auto valid = validate_binding_references(db, candidate); !valid) return fail(valid.error());
  if (auto inserted = insert_binding(db, candidate); !inserted) return fail(inserted.error());
  return true;
}

// The operation on the stored binding (read inside the transaction); whether it wrote.
Result<bool> apply_binding_operation(sqlite::Connection& db, const WriteManuscriptBindingInput& input,
                                     const std::optional<ManuscriptBindingRecord>& stored) {
  const std::string& op = input.operation;
  if (op == "ensure") {
    // Any stored row satisfies this operation, even a soft-deleted one, and the binding id is not
    // looked at in that case.
    if (stored) return false;
    auto binding_id = require_binding_id(input);
    if (!binding_id) return fail(binding_id.error());
    // No reference check is needed here, because the new row holds none.
    if (auto inserted = insert_binding(db, new_binding(input, std::move(*binding_id))); !inserted) {
      return fail(inserted.error());
    }
    return true;
  }
  if (op == "remove") {
    // Removing a binding that does not exist succeeds and reports no change.
    if (!stored) return false;
    return remove_binding(db, input, *stored);
  }
  if (op == "upsertDefaults") return upsert_binding_defaults(db, input, stored);

  // Points at the one member the operation touches, so the six set and clear operations share the
  // code below. For example, `clearCurrent` selects `current_file_ref_id` with `set` false.
  std::optional<std::string> ManuscriptBindingRecord::*slot = nullptr;
  bool set = false;
  if (op == "setCurrent" || op == "clearCurrent") {
    slot = &ManuscriptBindingRecord::current_file_ref_id;
    set = op == "setCurrent";
  } else if (op == "setDefaultFolder" || op == "clearDefaultFolder") {
    slot = &ManuscriptBindingRecord::default_folder_file_ref_id;
    set = op == "setDefaultFolder";
  } else if (op == "setDefaultManuscript" || op == "clearDefaultManuscript") {
    slot = &ManuscriptBindingRecord::default_manuscript_file_ref_id;
    set = op == "setDefaultManuscript";
  } else {
    return binding_error("MANUSCRIPT_BINDING_OPERATION_UNSUPPORTED", json::excerpt(op));
  }
  // These operations never create a binding. The check comes after the name is resolved, so an
  // unknown operation is reported as unsupported even when no binding exists.
  if (!stored) return fail(std::string(kBindingNotFound));
  ManuscriptBindingRecord candidate = *stored;
  if (set) {
    auto file_ref_id = require_file_ref_id(input);
    if (!file_ref_id) return fail(file_ref_id.error());
    candidate.*slot = std::move(*file_ref_id);
  } else {
    // A clear ignores any `file_ref_id` in the input. Clearing an empty slot leaves the candidate
    // equal to the stored row and so writes nothing.
    candidate.*slot = std::nullopt;
  }
  return update_binding_references(db, *stored, candidate, input.occurred_at);
}

}  // namespace

// Reads by position, so the statement must select exactly in the order of
// `kManuscriptBindingColumns`: keys at 0 to 3, references at 4 to 6, `schema_version` at 7 and the
// times at 8 to 10. The first column of the wrong type fails the whole row.
Result<ManuscriptBindingRecord> manuscript_binding_from_row(const sqlite::Statement& row) {
  ManuscriptBindingRecord b;
  std::array<std::string*, 4> keys = {&b.id, &b.owner_type, &b.owner_id, &b.manuscript_channel};
  for (int i = 0; i < 4; ++i) {
    auto text = binding_text_column(row, i);
    if (!text) return fail(text.error());
    *keys[static_cast<std::size_t>(i)] = std::move(*text);
  }
  std::array<std::optional<std::string>*, 3> references = {&b.default_folder_file_ref_id,
                                                           &b.default_manuscript_file_ref_id, &b.current_file_ref_id};
  for (int i = 0; i < 3; ++i) {
    // The references start after the four keys, so `i` of 0, 1 and 2 reads columns 4, 5 and 6 in
    // the order of the array above.
    auto text = binding_optional_text_column(row, 4 + i);
    if (!text) return fail(text.error());
    *references[static_cast<std::size_t>(i)] = std::move(*text);
  }
  if (row.column_type(7) != SQLITE_INTEGER) return fail("column schema_version does not hold an integer");
  b.schema_version = row.column_int(7);
  auto created_at = binding_text_column(row, 8);
  if (!created_at) return fail(created_at.error());
  auto updated_at = binding_text_column(row, 9);
  if (!updated_at) return fail(updated_at.error());
  auto deleted_at = binding_optional_text_column(row, 10);
  if (!deleted_at) return fail(deleted_at.error());
  b.created_at = std::move(*created_at);
  b.updated_at = std::move(*updated_at);
  b.deleted_at = std::move(*deleted_at);
  return b;
}

// The ordered JSON type keeps the keys in the order they are assigned here, which matches the
// column order.
nlohmann::ordered_json to_json_value(const ManuscriptBindingRecord& b) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = b.id;
  out["ownerType"] = b.owner_type;
  out["ownerId"] = b.owner_id;
  out["manuscriptChannel"] = b.manuscript_channel;
  out["defaultFolderFileRefId"] = binding_text_or_null(b.default_folder_file_ref_id);
  out["defaultManuscriptFileRefId"] = binding_text_or_null(b.default_manuscript_file_ref_id);
  out["currentFileRefId"] = binding_text_or_null(b.current_file_ref_id);
  out["schemaVersion"] = b.schema_version;
  out["createdAt"] = b.created_at;
  out["updatedAt"] = b.updated_at;
  out["deletedAt"] = binding_text_or_null(b.deleted_at);
  return out;
}

nlohmann::ordered_json to_json_value(const BindingFileRefIdentityRecord& f) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = f.id;
  out["ownerType"] = f.owner_type;
  out["ownerId"] = f.owner_id;
  out["manuscriptChannel"] = f.manuscript_channel;
  out["resourceKind"] = f.resource_kind;
  out["fileRole"] = f.file_role;
  out["locationMode"] = f.location_mode;
  out["deletedAt"] = binding_text_or_null(f.deleted_at);
  return out;
}

// `binding` is null when no row exists after the operation, as after a removal.
nlohmann::ordered_json to_json_value(const WriteManuscriptBindingResult& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["changed"] = r.changed;
  out["binding"] = r.binding ? to_json_value(*r.binding) : nlohmann::ordered_json(nullptr);
  return out;
}

// The references come in slot order without repeats. They carry no slot name, so a reader has to
// match them to the binding by id.
nlohmann::ordered_json to_json_value(const ManuscriptBindingIdentityRecords& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["binding"] = r.binding ? to_json_value(*r.binding) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json refs = nlohmann::ordered_json::array();
  for (const auto& f : r.file_refs) refs.push_back(to_json_value(f));
  out["fileRefs"] = std::move(refs);
  return out;
}

// Compares with the table exactly, with no trimming or case folding, and needs no database.
Result<void> validate_owner_channel(std::string_view owner_type, std::string_view manuscript_channel) {
  for (const auto& owner : kBindingOwners) {
    if (owner.owner_type != owner_type) continue;
    for (auto channel : owner.channels) {
      // The test for an empty entry matters: without it, an empty channel for "experiment" would
      // match the filler in the second place and be accepted.
      if (!channel.empty() && channel == manuscript_channel) return {};
    }
    // The owner type is known to equal a table entry here and is quoted whole, while the channel
    // is the caller's own text and is cut to an excerpt.
    return fail("MANUSCRIPT_BINDING_CHANNEL_INVALID: " + std::string(owner_type) + "/" +
                json::excerpt(manuscript_channel));
  }
  return binding_error("MANUSCRIPT_BINDING_OWNER_UNSUPPORTED", json::excerpt(owner_type));
}

// Does not filter on `deleted_at`, so soft-deleted bindings are returned as well, and it does not
// check the owner or channel. Callers do that check first.
Result<std::optional<ManuscriptBindingRecord>> read_binding(sqlite::Connection& db, std::string_view owner_type,
                                                            std::string_view owner_id,
                                                            std::string_view manuscript_channel) {
  constexpr std::string_view kReadFailed = "MANUSCRIPT_BINDING_READ_FAILED";
  auto stmt = db.prepare("SELECT " + std::string(kManuscriptBindingColumns) +
                         " FROM manuscript_bindings WHERE owner_type = ?1 AND owner_id = ?2 AND "
                         "manuscript_channel = ?3 LIMIT 1");
  if (!stmt) return binding_error(kReadFailed, stmt.error().message);
  if (auto bound = stmt->bind_all({std::string(owner_type), std::string(owner_id), std::string(manuscript_channel)});
      !bound) {
    return binding_error(kReadFailed, bound.error().message);
  }
  auto has_row = stmt->step();
  if (!has_row) return binding_error(kReadFailed, has_row.error().message);
  // No row is a successful read of nothing, kept apart from a failed read, since `ensure` and
  // `upsertDefaults` create a binding on that answer.
  if (!*has_row) return std::optional<ManuscriptBindingRecord>();
  auto record = manuscript_binding_from_row(*stmt);
  if (!record) return binding_error(kReadFailed, record.error());
  return std::optional<ManuscriptBindingRecord>(std::move(*record));
}

// Rejects an unknown owner or channel before any query, so a mistyped channel is an error and not
// a binding that seems to be absent.
Result<std::optional<ManuscriptBindingRecord>> read_manuscript_binding_record_in_connection(
    sqlite::Connection& db, std::string_view owner_type, std::string_view owner_id,
    std::string_view manuscript_channel) {
  if (auto valid = validate_owner_channel(owner_type, manuscript_channel); !valid) return fail(valid.error());
  return read_binding(db, owner_type, owner_id, manuscript_channel);
}

// Returns deleted references too and leaves the judgement to the caller: `validate_binding_slot`
// refuses them, while the identity read passes them on with `deleted_at` set.
Result<std::optional<BindingFileRefIdentityRecord>> read_file_ref(sqlite::Connection& db,
                                                                  std::string_view file_ref_id) {
  constexpr std::string_view kFileRefReadFailed = "MANUSCRIPT_BINDING_FILE_REF_READ_FAILED";
  auto stmt = db.prepare(
      "SELECT id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, location_mode, deleted_at "
      "FROM file_refs WHERE id = ?1 LIMIT 1");
  if (!stmt) return binding_error(kFileRefReadFailed, stmt.error().message);
  if (auto bound = stmt->bind_text(1, file_ref_id); !bound)
    return binding_error(kFileRefReadFailed, bound.error().message);
  auto has_row = stmt->step();
  if (!has_row) return binding_error(kFileRefReadFailed, has_row.error().message);
  if (!*has_row) return std::optional<BindingFileRefIdentityRecord>();
  BindingFileRefIdentityRecord f;
  std::array<std::string*, 7> fields = {
      &f.id, &f.owner_type, &f.owner_id, &f.manuscript_channel, &f.resource_kind, &f.file_role, &f.location_mode};
  // The order of `fields` must follow the SELECT list above; `deleted_at` comes last, at index 7,
  // because it is the only column that may be NULL.
  for (int i = 0; i < 7; ++i) {
    auto text = binding_text_column(*stmt, i);
    if (!text) return binding_error(kFileRefReadFailed, text.error());
    *fields[static_cast<std::size_t>(i)] = std::move(*text);
  }
  auto deleted_at = binding_optional_text_column(*stmt, 7);
  if (!deleted_at) return binding_error(kFileRefReadFailed, deleted_at.error());
  f.deleted_at = std::move(*deleted_at);
  return std::optional<BindingFileRefIdentityRecord>(std::move(f));
}

// Runs its checks in a fixed order and returns the first that fails: existence, deletion, owner,
// channel, kind, role, location. A file that is both deleted and of another owner is thus reported
// as deleted.
Result<void> validate_binding_slot(sqlite::Connection& db, const ManuscriptBindingRecord& binding,
                                   std::string_view slot, std::string_view file_ref_id) {
  const BindingSlotRule* rule = nullptr;
  for (const auto& candidate : kBindingSlotRules) {
    if (candidate.slot == slot) rule = &candidate;
  }
  if (rule == nullptr) return binding_error("MANUSCRIPT_BINDING_SLOT_UNSUPPORTED", slot);
  auto found = read_file_ref(db, file_ref_id);
  if (!found) return fail(found.error());
  if (!*found) return binding_slot_error("MANUSCRIPT_BINDING_FILE_REF_NOT_FOUND", slot, file_ref_id);
  const BindingFileRefIdentityRecord& ref = **found;
  if (ref.deleted_at) return binding_slot_error("MANUSCRIPT_BINDING_FILE_REF_DELETED", slot, file_ref_id);
  // Both parts must match, since an owner id alone does not say which kind of owner it belongs to.
  if (ref.owner_type != binding.owner_type || ref.owner_id != binding.owner_id) {
    return binding_slot_error("MANUSCRIPT_BINDING_OWNER_MISMATCH", slot, file_ref_id);
  }
  // The default folder may carry another channel of the same owner.
  if (rule->same_channel_required && ref.manuscript_channel != binding.manuscript_channel) {
    return binding_slot_error("MANUSCRIPT_BINDING_CHANNEL_MISMATCH", slot, file_ref_id);
  }
  if (ref.resource_kind != rule->resource_kind) {
    return binding_slot_error("MANUSCRIPT_BINDING_RESOURCE_KIND_MISMATCH", slot, file_ref_id);
  }
  if (ref.file_role != rule->file_role) {
    return binding_slot_error("MANUSCRIPT_BINDING_FILE_ROLE_MISMATCH", slot, file_ref_id);
  }
  // "managed" passes for each slot, "external" passes only for the current slot, and any other
  // mode is refused everywhere.
  if (ref.location_mode != "managed" && !(rule->external_allowed && ref.location_mode == "external")) {
    return binding_slot_error("MANUSCRIPT_BINDING_LOCATION_MODE_MISMATCH", slot, file_ref_id);
  }
  return {};
}

// Checks the filled slots in the order folder, manuscript, current and stops at the first failure.
// Empty slots are skipped, so a binding without references passes.
Result<void> validate_binding_references(sqlite::Connection& db, const ManuscriptBindingRecord& binding) {
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 3> slots = {{
      {kSlotDefaultFolder, &binding.default_folder_file_ref_id},
      {kSlotDefaultManuscript, &binding.default_manuscript_file_ref_id},
      {kSlotCurrent, &binding.current_file_ref_id},
  }};
  for (const auto& [slot, id] : slots) {
    if (!*id) continue;
    if (auto valid = validate_binding_slot(db, binding, slot, **id); !valid) return valid;
  }
  return {};
}

// Only turns JSON into the record. Whether the operation exists and which ids it needs is decided
// later, when the operation is applied.
Result<WriteManuscriptBindingInput> write_manuscript_binding_input_from_json(const nlohmann::json& value) {
  auto reader = JsonRecordReader::of(value, "WriteManuscriptBindingInput");
  if (!reader) return fail(reader.error());
  WriteManuscriptBindingInput in;
  TARVEND_FIELD(operation, reader->text("operation"));
  TARVEND_FIELD(owner_type, reader->text("ownerType"));
  TARVEND_FIELD(owner_id, reader->text("ownerId"));
  TARVEND_FIELD(manuscript_channel, reader->text("manuscriptChannel"));
  TARVEND_FIELD(binding_id, reader->optional_text("bindingId"));
  TARVEND_FIELD(file_ref_id, reader->optional_text("fileRefId"));
  TARVEND_FIELD(default_folder, reader->optional_text("defaultFolderFileRefId"));
  TARVEND_FIELD(default_manuscript, reader->optional_text("defaultManuscriptFileRefId"));
  TARVEND_FIELD(expected_value, reader->value("expected"));
  // The expected state is an object of its own with its own reader. Its default folder and default
  // manuscript keys have the same names as keys of the outer record, so each must be read through
  // the right reader.
  auto expected_reader = JsonRecordReader::of(*expected_value, "ExpectedManuscriptBindingState");
  if (!expected_reader) return fail(expected_reader.error());
  TARVEND_FIELD(exists, expected_reader->boolean("exists"));
  TARVEND_FIELD(expected_updated_at, expected_reader->optional_text("updatedAt"));
  TARVEND_FIELD(expected_folder, expected_reader->optional_text("defaultFolderFileRefId"));
  TARVEND_FIELD(expected_manuscript, expected_reader->optional_text("defaultManuscriptFileRefId"));
  TARVEND_FIELD(expected_current, expected_reader->optional_text("currentFileRefId"));
  TARVEND_FIELD(occurred_at, reader->text("occurredAt"));
  in.operation = std::move(operation);
  in.owner_type = std::move(owner_type);
  in.owner_id = std::move(owner_id);
  in.manuscript_channel = std::move(manuscript_channel);
  in.binding_id = std::move(binding_id);
  in.file_ref_id = std::move(file_ref_id);
  in.default_folder_file_ref_id = std::move(default_folder);
  in.default_manuscript_file_ref_id = std::move(default_manuscript);
  in.expected = ExpectedManuscriptBindingState{exists, std::move(expected_updated_at), std::move(expected_folder),
                                               std::move(expected_manuscript), std::move(expected_current)};
  in.occurred_at = std::move(occurred_at);
  return in;
}

// Trimming serves only the test for blank text; the id is returned as given. "   " is refused,
// while " a " is kept with its spaces.
Result<std::string> require_binding_id(const WriteManuscriptBindingInput& input) {
  if (!input.binding_id || unicode::trim_white_space(*input.binding_id).empty()) {
    return fail("MANUSCRIPT_BINDING_ID_REQUIRED");
  }
  return *input.binding_id;
}

// Follows the same blank test as `require_binding_id`. Only the set operations call it, so the
// clear operations work without a file reference id.
Result<std::string> require_file_ref_id(const WriteManuscriptBindingInput& input) {
  if (!input.file_ref_id || unicode::trim_white_space(*input.file_ref_id).empty()) {
    return fail("MANUSCRIPT_BINDING_FILE_REF_ID_REQUIRED");
  }
  return *input.file_ref_id;
}

// Takes the caller's connection and runs its own transaction on it, so that connection must not
// already be inside one.
Result<WriteManuscriptBindingResult> write_manuscript_binding_in_connection(sqlite::Connection& db,
                                                                            const WriteManuscriptBindingInput& input) {
  if (auto valid = validate_owner_channel(input.owner_type, input.manuscript_channel); !valid) {
    return fail(valid.error());
  }
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // change the row between the read, the comparison and the write.
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return binding_error("MANUSCRIPT_BINDING_TRANSACTION_BEGIN_FAILED", tx.error().message);
  // From here every failure leaves through the guard, which rolls back.
  if (input.owner_type == "experimentRun") {
    // Asked inside the transaction, so the answer still holds when the write happens. It applies
    // to every operation on a run, including those that would change nothing.
    if (auto writable = store::records::assert_experiment_run_writable(db, input.owner_id); !writable) {
      return fail(writable.error());
    }
  }
  auto stored = read_binding(db, input.owner_type, input.owner_id, input.manuscript_channel);
  if (!stored) return fail(stored.error());
  // Comes before the operation, so it also covers those that would write nothing: `ensure` with an
  // expected `exists` of false fails as stale if a binding is already there.
  if (!binding_matches_expected(*stored, input.expected)) return fail(std::string(kStaleExpectedState));
  auto changed = apply_binding_operation(db, input, *stored);
  if (!changed) return fail(changed.error());
  // The caller gets the row as the database holds it, including its new `updated_at`, which the
  // next write must send as expected. Reading before the commit means that a failed read also
  // undoes the write.
  auto after = read_binding(db, input.owner_type, input.owner_id, input.manuscript_channel);
  if (!after) return fail(after.error());
  if (auto committed = tx->commit(); !committed) {
    return binding_error("MANUSCRIPT_BINDING_TRANSACTION_COMMIT_FAILED", committed.error().message);
  }
  // `changed` is false when the operation found nothing to do; the binding is still returned if
  // there is one.
  return WriteManuscriptBindingResult{*changed, std::move(*after)};
}

Result<WriteManuscriptBindingResult> db_write_manuscript_binding(app::AppHandle& app,
                                                                 const WriteManuscriptBindingInput& input) {
  auto db = store::open_connection(app);
  if (!db) return fail(db.error());
  return write_manuscript_binding_in_connection(*db, input);
}

// Returns the binding with the identity of each file it refers to, without checking them against
// the slot rules.
Result<ManuscriptBindingIdentityRecords> db_read_manuscript_binding_identity(app::AppHandle& app,
                                                                             std::string_view owner_type,
                                                                             std::string_view owner_id,
                                                                             std::string_view manuscript_channel) {
  auto db = store::open_read_only_connection(app);
  if (!db) return fail(db.error());
  auto binding = read_manuscript_binding_record_in_connection(*db, owner_type, owner_id, manuscript_channel);
  if (!binding) return fail(binding.error());
  ManuscriptBindingIdentityRecords out;
  // No binding is a normal answer: the record goes back without a binding or references.
  if (!*binding) return out;
  std::vector<std::string> listed;
  for (const auto* id : {&(*binding)->default_folder_file_ref_id, &(*binding)->default_manuscript_file_ref_id,
                         &(*binding)->current_file_ref_id}) {
    // After `upsertDefaults` has filled the current slot, the ids may be F, M and M; the second M
    // is skipped and two references are read.
    if (!*id || std::find(listed.begin(), listed.end(), **id) != listed.end()) continue;
    // Listed before the lookup, so an id whose row is gone is not looked up a second time either.
    listed.push_back(**id);
    auto ref = read_file_ref(*db, **id);
    if (!ref) return fail(ref.error());
    // A reference whose row is gone is left out without an error.
    if (*ref) out.file_refs.push_back(std::move(**ref));
  }
  // Moved only now, because the loop above works through pointers into this binding.
  out.binding = std::move(*binding);
  return out;
}

// Tells whether a live binding uses the file in any of its three slots, whoever owns it.
// Soft-deleted bindings do not count.
Result<bool> db_is_file_ref_referenced_by_binding(app::AppHandle& app, std::string_view file_ref_id) {
  auto db = store::open_read_only_connection(app);
  if (!db) return fail(db.error());
  // `?1` appears three times but is one parameter, so a single value is bound. EXISTS gives 1 or
  // 0, and an unknown id simply gives 0.
  auto referenced = sqlite::query_int(
      *db,
      "SELECT EXISTS (SELECT 1 FROM manuscript_bindings WHERE deleted_at IS NULL AND "
      "(default_folder_file_ref_id = ?1 OR default_manuscript_file_ref_id = ?1 OR current_file_ref_id = ?1))",
      {std::string(file_ref_id)});
  if (!referenced) return binding_error("MANUSCRIPT_BINDING_REFERENCE_READ_FAILED", referenced.error().message);
  return *referenced != 0;
}

}  // namespace tarvend::files
