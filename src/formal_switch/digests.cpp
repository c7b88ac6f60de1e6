/*
 * Reads the manuscript binding an envelope names and reduces the states a switch depends on to
 * SHA-256 digests. Each digest function builds one canonical value and hands it to
 * document_sha256, so encoding and hashing happen in one place and a failed encoding comes back as
 * the error. The result of lifecycle_coverage_digest is an input of owner_protected_row_digest and
 * must be computed first. Field names, their order and the choice between null and absent are part
 * of the hashed bytes, so changing one of them changes the digests.
 */
#include "formal_switch/digests.hpp"

#include <sqlite3.h>

#include <map>

namespace tarvend::formal_switch {

namespace {

constexpr std::string_view kBindingReadFailed = "FORMAL_SWITCH_BINDING_READ_FAILED:";

// Types are checked before a value is taken because SQLite converts on access: a number asked for
// as text would otherwise pass for a real text and enter the digests.
Result<BindingStateV1> map_binding_row(const store::sqlite::Statement& row) {
  // Columns 0-3, 8 and 9 are required texts, 7 an integer; the others may be NULL.
  for (int i = 0; i < 11; ++i) {
    const int type = row.column_type(i);
    const bool required = i <= 3 || i == 8 || i == 9;
    // Column 7 is not in the required list, yet the i != 7 test below keeps NULL out of it. A NULL
    // in column 4 passes, one in column 8 is refused.
    const int wanted = i == 7 ? SQLITE_INTEGER : SQLITE_TEXT;
    if (type == wanted || (!required && i != 7 && type == SQLITE_NULL)) continue;
    return fail("column " + row.column_name(i) + " of the binding cannot be read as its field");
  }
  // Positional: the accessors follow the SELECT list in read_binding and the member order of
  // BindingStateV1, so moving a column means changing all of these and the index tests above.
  return BindingStateV1{row.column_text(0),          row.column_text(1),          row.column_text(2),
                        row.column_text(3),          row.column_optional_text(4), row.column_optional_text(5),
                        row.column_optional_text(6), row.column_int(7),           row.column_text(8),
                        row.column_text(9),          row.column_optional_text(10)};
}

}  // namespace

Result<BindingStateV1> read_binding(store::sqlite::Connection& db, const FormalSwitchImmutableEnvelopeV1& envelope) {
  // There is no condition on deleted_at: a soft-deleted binding is returned with its timestamp,
  // which the digests then cover.
  auto stmt = db.prepare(
      "SELECT id,owner_type,owner_id,manuscript_channel,current_file_ref_id,default_manuscript_file_ref_id,"
      "default_folder_file_ref_id,schema_version,created_at,updated_at,deleted_at FROM manuscript_bindings WHERE "
      "owner_type=?1 AND owner_id=?2 AND manuscript_channel=?3");
  if (!stmt) return fail(std::string(kBindingReadFailed) + stmt.error().message);
  auto bound = stmt->bind_text(1, as_str(envelope.owner_type));
  // Each bind runs only after the previous one succeeded, so bound ends up holding the first
  // failure.
  if (bound) bound = stmt->bind_text(2, envelope.owner_id);
  if (bound) bound = stmt->bind_text(3, as_str(envelope.manuscript_channel));
  if (!bound) return fail(std::string(kBindingReadFailed) + bound.error().message);
  auto row = stmt->step();
  if (!row) return fail(std::string(kBindingReadFailed) + row.error().message);
  if (!*row) return fail(std::string(kBindingReadFailed) + "query returned no rows");
  auto binding = map_binding_row(*stmt);
  if (!binding) return fail(std::string(kBindingReadFailed) + binding.error());
  return binding;
}

Result<Bytes32> document_sha256(const CanonicalValue& value) {
  auto bytes = canonical_bytes(value);
  if (!bytes) return std::unexpected(bytes.error());
  return sha256_of(*bytes);
}

// All eleven columns enter, so a write that moves nothing but updated_at already changes the
// digest.
Result<Bytes32> binding_digest(const BindingStateV1& b) {
  return document_sha256(cv::object({
      {"digestVersion", cv::string("BindingDigestV1")},
      {"canonicalEncodingVersion", cv::string(kCanonicalEncodingVersion)},
      {"bindingId", cv::string(b.id)},
      {"ownerType", cv::string(b.owner_type)},
      {"ownerId", cv::string(b.owner_id)},
      {"manuscriptChannel", cv::string(b.manuscript_channel)},
      {"currentFileRefId", cv::string_or_null(b.current_file_ref_id)},
      {"defaultManuscriptFileRefId", cv::string_or_null(b.default_manuscript_file_ref_id)},
      {"defaultFolderFileRefId", cv::string_or_null(b.default_folder_file_ref_id)},
      {"schemaVersion", cv::i64(b.schema_version)},
      {"createdAt", cv::string(b.created_at)},
      {"updatedAt", cv::string(b.updated_at)},
      {"deletedAt", cv::string_or_null(b.deleted_at)},
  }));
}

// Takes identities and deletion marks only: a new current_file_ref_id changes binding_digest but
// leaves this digest as it was. Parents are written in chain order.
Result<Bytes32> lifecycle_coverage_digest(const FormalSwitchImmutableEnvelopeV1& envelope,
                                          const OwnerLifecycleV1& lifecycle, const BindingStateV1& binding) {
  CanonicalValue::Array parents;
  for (const auto& parent : lifecycle.parent_chain) {
    parents.push_back(cv::object({{"ownerType", cv::string(parent.owner_type)},
                                  {"ownerId", cv::string(parent.owner_id)},
                                  {"deletedAt", cv::string_or_null(parent.deleted_at)}}));
  }
  return document_sha256(cv::object({
      {"ownerType", cv::string(as_str(envelope.owner_type))},
      {"ownerId", cv::string(envelope.owner_id)},
      {"ownerDeletedAt", cv::string_or_null(lifecycle.owner_deleted_at)},
      {"parentChain", cv::array(std::move(parents))},
      {"bindingId", cv::string(binding.id)},
      {"bindingDeletedAt", cv::string_or_null(binding.deleted_at)},
  }));
}

Result<Bytes32> owner_protected_row_digest(const FormalSwitchImmutableEnvelopeV1& envelope,
                                           const OwnerProtectedStateV1& state,
                                           const Bytes32& lifecycle_coverage_digest) {
  // A missing parent is written as absent, like projectId and reviewType, while a missing value
  // inside protectedFields is written as null.
  const auto parent = state.parent_identity ? cv::object({{"ownerType", cv::string(state.parent_identity->owner_type)},
                                                          {"ownerId", cv::string(state.parent_identity->owner_id)}})
                                            : cv::absent();
  return document_sha256(cv::object({
      {"digestVersion", cv::string("FormalSwitchProtectedRowDigestV1")},
      {"canonicalEncodingVersion", cv::string(kCanonicalEncodingVersion)},
      {"ownerType", cv::string(as_str(envelope.owner_type))},
      {"ownerId", cv::string(envelope.owner_id)},
      {"manuscriptChannel", cv::string(as_str(envelope.manuscript_channel))},
      {"descriptorIdentity", cv::string(envelope.descriptor_identity)},
      {"descriptorVersion", cv::u64(envelope.descriptor_version)},
      {"descriptorHash", cv::bytes(envelope.descriptor_hash)},
      {"projectId", cv::string_or_absent(state.project_id)},
      {"parentIdentity", parent},
      {"reviewType", cv::string_or_absent(state.review_type)},
      {"lifecycleCoverageDigest", cv::bytes(lifecycle_coverage_digest)},
      {"contextSummaryInputDigest", cv::bytes(state.context_summary_input_digest)},
      {"protectedFields", stable_key_values(state.protected_fields)},
      {"unownedStateDigest", cv::bytes(state.unowned_state_digest)},
  }));
}

// Hashes the list as given, including order and repeated keys, which exact_replacement_matches
// ignores or collapses. Two lists that match the same fields can therefore hash differently.
Result<Bytes32> replacement_dto_sha256(const std::vector<ReplacementItemV1>& items) {
  return document_sha256(stable_key_values(items));
}

bool exact_replacement_matches(const std::vector<ProtectedFieldV1>& fields,
                               const std::vector<ReplacementItemV1>& items) {
  // Keys and values refer into items without copying, so the map is valid only while the list is
  // unchanged.
  std::map<std::string_view, const std::optional<std::string>*> by_key;
  for (const auto& item : items) by_key[item.stable_key] = &item.value;
  // Counts distinct keys, not items: a=1 followed by a=2 leaves one entry holding 2, which matches
  // a single field a with value 2.
  if (by_key.size() != fields.size()) return false;
  for (const auto& field : fields) {
    const auto it = by_key.find(field.stable_key);
    // Optionals are compared whole, so an item without a value does not match a field holding an
    // empty text.
    if (it == by_key.end() || *it->second != field.value) return false;
  }
  return true;
}

}  // namespace tarvend::formal_switch
