#pragma once
// What the bridge knows of each reference owner kind: how to read its parent and
// project, and which review subtype a request for it may carry.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "formal_switch/envelope.hpp"
#include "store/sqlite.hpp"
#include "switch_bridge/request.hpp"

namespace tarvend::switch_bridge {

struct ReferenceOwnerRelationships {
  std::optional<std::string> parent_owner_id;
  std::optional<std::string> project_id;
  bool operator==(const ReferenceOwnerRelationships&) const = default;
};

// The owner's parent id and project id from its own row (a review has neither and is
// not read). A missing row, or NULL where a text is required, is the kind's
// relationship code, ":" and the store's text. The parent is only named, never read.
Result<ReferenceOwnerRelationships> reference_owner_relationships(store::sqlite::Connection& db,
                                                                  ReferenceOwnerKind kind, std::string_view owner_id);

// A review needs one of the five review types; every other kind must carry none.
Result<std::optional<formal_switch::FormalSwitchReviewType>> canonical_owner_subtype(
    ReferenceOwnerKind kind, const std::optional<std::string>& review_type);

// The review type text an envelope records; none for every other owner.
std::optional<std::string> envelope_subtype_text(const formal_switch::FormalSwitchImmutableEnvelopeV1& envelope);

}  // namespace tarvend::switch_bridge
