/*
 * Gives owner appliers their behaviour for the case where they keep no evidence of their own, and
 * compares a mounted runtime with the manuscript it is supposed to show.
 */
#include "formal_switch/execution.hpp"

#include <nlohmann/json.hpp>

#include "common/unicode.hpp"

namespace tarvend::formal_switch {

Result<std::optional<nlohmann::json>> FormalSwitchOwnerApplierV1::read_exact_post_evidence(
    store::sqlite::Connection&, const FormalSwitchImmutableEnvelopeV1&) const {
  return std::optional<nlohmann::json>();
}

// Belongs with the default reader above: an applier that overrides only the reader would have its
// own evidence rejected here, so both are overridden together.
Result<bool> FormalSwitchOwnerApplierV1::exact_post_evidence_matches(
    store::sqlite::Connection&, const FormalSwitchImmutableEnvelopeV1&,
    const std::optional<nlohmann::json>& evidence) const {
  return !evidence.has_value();
}

bool validate_mounted_runtime(const MountedRuntimeEvidenceV1& evidence, std::string_view expected_logical_identity,
                              std::string_view expected_file_ref_id) {
  return !unicode::trim_white_space(evidence.actual_runtime_handle).empty() &&
         !unicode::trim_white_space(evidence.runtime_consumer_id).empty() &&
         evidence.logical_identity == expected_logical_identity && evidence.file_ref_id == expected_file_ref_id;
}

}  // namespace tarvend::formal_switch
