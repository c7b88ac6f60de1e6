#pragma once
// What each owner kind switches: its fixed list of stable keys (the business order of
// its replacement set and protected fields), the switch descriptor built from that
// list, the replacement set of a begin put into that order, the stored set read back
// as a map, and the time text the appliers write.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "formal_switch/envelope.hpp"
#include "switch_bridge/request.hpp"

namespace tarvend::switch_bridge {

using formal_switch::FormalSwitchReviewType;
using formal_switch::ReplacementItemV1;

// The stable keys of an owner kind and channel (reviews: of the review type), in
// their order. The channel must already be admitted for the kind; a review needs a
// type and no other kind has one ("FORMAL_SWITCH_REVIEW_SUBTYPE_REQUIRED",
// "FORMAL_SWITCH_REFERENCE_OWNER_SUBTYPE_FORBIDDEN").
Result<std::span<const std::string_view>> owner_key_list(ReferenceOwnerKind kind, ReferenceManuscriptChannel channel,
                                                         const std::optional<FormalSwitchReviewType>& review_type);

struct SwitchDescriptor {
  std::string identity;  // e.g. "morvik.experiment.primary.formal-switch/v1"
  std::string text;      // owner type, channel (and review type) and keys joined by "|"
};

Result<SwitchDescriptor> canonical_descriptor(ReferenceOwnerKind kind, ReferenceManuscriptChannel channel,
                                              const std::optional<FormalSwitchReviewType>& review_type);

// The begin's replacement set in key-list order; each key exactly once, nothing else
// ("FORMAL_SWITCH_OWNER_REPLACEMENT_SET_INVALID"). An experiment's "resultSummary"
// without a value becomes the empty text; for reviews and the five research-output
// kinds an empty text becomes no value (they store both alike).
Result<std::vector<ReplacementItemV1>> normalized_replacements(
    ReferenceOwnerKind kind, ReferenceManuscriptChannel channel,
    const std::optional<FormalSwitchReviewType>& review_type,
    const std::vector<ReferenceOwnerReplacementInput>& replacements);

// A stored replacement set as a map by key (ordered by the keys' bytes), checked to
// hold exactly the expected keys.
using ReplacementMap = std::map<std::string, std::optional<std::string>>;
Result<ReplacementMap> replacement_map(const std::vector<ReplacementItemV1>& items,
                                       std::span<const std::string_view> expected_keys);

// Unix epoch milliseconds as RFC 3339 UTC with three fraction digits and "Z"; years
// outside 1 to 9999 give "FORMAL_SWITCH_TIMESTAMP_INVALID".
Result<std::string> timestamp_from_envelope(std::int64_t epoch_ms);

}  // namespace tarvend::switch_bridge
