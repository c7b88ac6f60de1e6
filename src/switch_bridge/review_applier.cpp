// The review applier. A review's manuscript mirrors its structured outline, which the
// review subsystem keeps with a revision, a descriptor identity and lifecycle
// evidence. The applier never writes the review's rows itself: it reads the state
// (checked against the switch's review type and descriptor) and asks the review
// subsystem to replace it inside the switch's transaction. After the switch it is
// recognised by the review's exact post evidence, compared as JSON values.
#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/json.hpp"
#include "review/structured_state.hpp"
#include "switch_bridge/appliers.hpp"
#include "switch_bridge/descriptors.hpp"
#include "switch_bridge/owners.hpp"

namespace tarvend::switch_bridge {

namespace fs = formal_switch;
namespace rs = review::structured_state;
using nlohmann::json;
using store::sqlite::Connection;

namespace {

// Equal JSON values of the same kinds: unlike `==`, the integer 1 and the float 1.0
// differ.
bool same_json_value(const json& a, const json& b) {
  // nlohmann's is_number_integer is true for signed and unsigned storage alike, so this flag
  // separates integers from floats only; the storage kinds are sorted out below.
  const bool a_integer = a.is_number_integer(), b_integer = b.is_number_integer();
  if (a.is_number() || b.is_number()) {
    // A number never equals a non-number, and an integer never equals a float, so a field whose
    // kind has changed counts as a difference even when its value looks the same.
    if (!a.is_number() || !b.is_number() || a_integer != b_integer) return false;
    if (a_integer) {
      if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
      if (a.is_number_unsigned() || b.is_number_unsigned()) {
        // One side is stored signed and the other unsigned, which the same number can be after
        // being built in code on one side and parsed from text on the other. The sign is tested
        // before the cast because -1 cast to 64 unsigned bits becomes 18446744073709551615 and
        // would equal that unsigned value.
        const auto& u = a.is_number_unsigned() ? a : b;
        const auto& s = a.is_number_unsigned() ? b : a;
        return s.get<std::int64_t>() >= 0 &&
               static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
      }
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    // Exact comparison without a tolerance; a NaN matches nothing, itself included.
    return a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    // Position counts in arrays: [1,2] and [2,1] differ.
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json_value(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding each key of `a` in `b` is enough to prove the key sets equal, so
    // `b` needs no walk of its own. Key order plays no part.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !same_json_value(*it, *other)) return false;
    }
    return true;
  }
  // Numbers, arrays and objects have returned by now and the types are equal, so the plain
  // comparison is exact for what remains, such as strings, booleans and null.
  return a == b;
}

// Holds no data of its own: each method reads the review again through review_state, so what it
// reports or writes rests on the row as the given connection sees it at that moment, and an
// envelope that does not fit the review is refused before anything is written.
class ReviewApplier final : public fs::FormalSwitchOwnerApplierV1 {
 public:
  Result<fs::OwnerProtectedStateV1> read_owner_state(Connection& db,
                                                     const fs::FormalSwitchImmutableEnvelopeV1& e) const override {
    auto state = review_state(db, e);
    if (!state) return std::unexpected(state.error());
    fs::OwnerProtectedStateV1 out;
    // The sections enter only the protected fields; the revision and lifecycle stand
    // for them in the compare-and-set digest.
    const json cas = {{"contractVersion", "ReviewFormalSwitchStructuredCasV1"},
                      {"descriptorIdentity", state->descriptor_identity},
                      {"lifecycleEvidence", state->lifecycle_evidence},
                      {"lifecycleStatus", state->lifecycle_status},
                      {"ownerSubtype", state->review_type},
                      {"reviewId", state->review_id},
                      {"structuredRevision", state->structured_revision}};
    // The digest leaves out updated_at, so a change of that time alone does not alter it; the
    // exact post evidence does carry the time.
    out.context_summary_input_digest = digest::sha256(tarvend::json::dump(cas));
    // What the switch must leave alone: the creation time, tied to the review's id.
    const json unowned = {{"createdAt", state->created_at}, {"reviewId", state->review_id}};
    out.unowned_state_digest = digest::sha256(tarvend::json::dump(unowned));
    for (const auto& section : state->outline_sections) {
      // An empty section is reported as no value. apply_owned_fields does the reverse, writing ""
      // where the replacement has no value, so a section cleared by a switch reads back as absent,
      // not as an empty text.
      std::optional<std::string> value;
      if (!section.content.empty()) value = section.content;
      out.protected_fields.push_back({section.key, std::move(value)});
    }
    out.review_type = state->review_type;
    return out;
  }

  Result<fs::OwnerLifecycleV1> read_owner_lifecycle(Connection& db,
                                                    const fs::FormalSwitchImmutableEnvelopeV1& e) const override {
    auto state = review_state(db, e);
    if (!state) return std::unexpected(state.error());
    fs::OwnerLifecycleV1 lifecycle;
    // Any status but "active" counts as the owner being gone. The field then carries the status
    // and its evidence rather than a time: status "archived" with evidence "x" gives "archived:x".
    // For an active review it stays unset.
    if (state->lifecycle_status != "active") {
      lifecycle.owner_deleted_at = state->lifecycle_status + ":" + state->lifecycle_evidence;
    }
    return lifecycle;
  }

  // Gathers and checks all inputs before the single write at the end, so an early return leaves
  // the review untouched. The subtype is taken first because it selects the list of section keys
  // the replacement must fill.
  Result<void> apply_owned_fields(Connection& db, const fs::FormalSwitchImmutableEnvelopeV1& e) const override {
    auto review_type = envelope_review_subtype(e);
    if (!review_type) return std::unexpected(review_type.error());
    auto state = review_state(db, e);
    if (!state) return std::unexpected(state.error());
    auto keys = owner_key_list(ReferenceOwnerKind::Review, ReferenceManuscriptChannel::Primary, *review_type);
    if (!keys) return std::unexpected(keys.error());
    auto values = replacement_map(e.replacement_dto, *keys);
    if (!values) return std::unexpected(values.error());
    rs::ReplaceInput input;
    input.review_id = e.owner_id;
    // The expected revision, identity and evidence come from the read just above on the same
    // connection. They guard against a change between that read and the replacement, not against
    // one made since the envelope was created.
    input.expected_structured_revision = state->structured_revision;
    input.expected_descriptor_identity = state->descriptor_identity;
    input.expected_lifecycle_evidence = state->lifecycle_evidence;
    input.review_type = state->review_type;
    // Sections are sent in the order of the descriptor's key list, not in that of the replacement
    // DTO. at() throws on a missing key, so the loop relies on replacement_map having an entry for
    // each key; an entry without a value becomes "".
    for (const auto key : *keys) {
      input.outline_sections.push_back({std::string(key), values->at(std::string(key)).value_or("")});
    }
    // The envelope's time, never the clock: a repeated write stores the same values.
    auto updated_at = timestamp_from_envelope(e.created_at_epoch_ms);
    if (!updated_at) return std::unexpected(updated_at.error());
    // Nothing is committed here: the write belongs to the transaction the caller has open, and the
    // caller decides its fate when an error comes back.
    auto replaced = rs::replace_in_existing_transaction(db, input, *updated_at);
    if (!replaced) return std::unexpected(replaced.error());
    return {};
  }

  Result<std::optional<json>> read_exact_post_evidence(Connection& db,
                                                       const fs::FormalSwitchImmutableEnvelopeV1& e) const override {
    auto state = review_state(db, e);
    if (!state) return std::unexpected(state.error());
    // On success the optional always holds a value; a review that cannot be read is an error, not
    // an empty optional.
    return std::optional<json>(review_exact_post_evidence(*state));
  }

  Result<bool> exact_post_evidence_matches(Connection& db, const fs::FormalSwitchImmutableEnvelopeV1& e,
                                           const std::optional<json>& expected) const override {
    // Without recorded evidence there is nothing to recognise, so the answer is no match, not an
    // error.
    if (!expected) return false;
    auto state = review_state(db, e);
    // Unlike the other methods, this one turns a failed read into "no match", so a caller cannot
    // tell an unreadable or conflicting review from one whose evidence differs.
    if (!state) return false;
    // The whole object has to agree, revision and update time included: evidence recorded at
    // revision 7 no longer matches once the review stands at revision 8.
    return same_json_value(review_exact_post_evidence(*state), *expected);
  }
};

}  // namespace

// The owner kind and channel are tested before the subtype, so an envelope for another owner gets
// the identity error even when its subtype is missing as well.
Result<fs::FormalSwitchReviewType> envelope_review_subtype(const fs::FormalSwitchImmutableEnvelopeV1& e) {
  if (e.owner_type != ReferenceOwnerKind::Review || e.manuscript_channel != ReferenceManuscriptChannel::Primary) {
    return fail("FORMAL_SWITCH_REVIEW_ENVELOPE_IDENTITY_INVALID");
  }
  if (!e.owner_subtype) return fail("FORMAL_SWITCH_REVIEW_SUBTYPE_REQUIRED");
  return *e.owner_subtype;
}

// The single way this applier reaches a review row. Both the stored record and the envelope have
// to agree with the envelope's subtype, so callers may use the returned record without repeating
// these checks.
Result<review::structured_state::StructuredStateRecord> review_state(Connection& db,
                                                                     const fs::FormalSwitchImmutableEnvelopeV1& e) {
  auto review_type = envelope_review_subtype(e);
  if (!review_type) return std::unexpected(review_type.error());
  auto state = rs::read_state_in_connection(db, e.owner_id);
  if (!state) return std::unexpected(state.error());
  // Two layers of failure: the outer result is a failed read, the inner empty optional a review
  // that has no structured state yet.
  if (!*state) return fail("SECOND_LAYER_NOT_PROVISIONED");
  const std::string type(as_str(*review_type));
  const std::string expected = "review/primary/" + type + "/v1";
  // The identity is built from the subtype and compared with both sides: for a subtype written
  // "abc", record and envelope must each say "review/primary/abc/v1". Comparing record and
  // envelope only with each other would let both agree on a wrong type.
  if ((*state)->review_type != type || (*state)->descriptor_identity != expected || e.descriptor_identity != expected) {
    return fail("FORMAL_SWITCH_REVIEW_DESCRIPTOR_IDENTITY_CONFLICT");
  }
  return std::move(**state);
}

// Built from the record alone, with no clock or random part, so two reads of an unchanged row give
// equal evidence. The section texts are not included; the revision stands for them. A change to
// these keys makes evidence recorded earlier stop matching.
json review_exact_post_evidence(const review::structured_state::StructuredStateRecord& state) {
  return {{"contractVersion", "ReviewFormalSwitchExactPostEvidenceV1"},
          {"descriptorIdentity", state.descriptor_identity},
          {"lifecycleEvidence", state.lifecycle_evidence},
          {"lifecycleStatus", state.lifecycle_status},
          {"ownerSubtype", state.review_type},
          {"reviewId", state.review_id},
          {"structuredRevision", state.structured_revision},
          {"updatedAt", state.updated_at}};
}

// One shared instance, built on the first call; C++ makes that thread-safe, and sharing is
// possible because the class has no members.
const fs::FormalSwitchOwnerApplierV1& review_applier() {
  static const ReviewApplier applier;
  return applier;
}

}  // namespace tarvend::switch_bridge
