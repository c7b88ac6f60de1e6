/*
 * Encodes the attempt record into its bounded byte form and decodes it again under the same rules.
 * The decoder asks for the fields in exactly the order in which the encoder lists them, so the two
 * functions must change together. Decoding ends by encoding the result once more, which holds
 * stored bytes to the writer's range checks too.
 */
#include "formal_switch/attempt_metadata.hpp"

namespace tarvend::formal_switch {

namespace {
constexpr std::string_view kMetadataOversize = "FORMAL_SWITCH_ATTEMPT_METADATA_OVERSIZE";
}  // namespace

Result<Bytes> encode_attempt_metadata(const FormalSwitchAttemptMetadataV1& m) {
  const auto generation = m.last_process_generation.size();
  const auto classification = m.last_consumer_classification.size();
  if (m.attempt_count > kMaxAttemptCount || generation < 1 || generation > 128 || classification < 1 ||
      classification > 64 || (m.last_typed_failure && m.last_typed_failure->size() > 128)) {
    return fail("FORMAL_SWITCH_ATTEMPT_METADATA_INVALID");
  }
  auto bytes = canonical_bytes(cv::object({
      {"attemptMetadataVersion", cv::u64(1)},
      {"attemptCount", cv::u64(m.attempt_count)},
      {"lastAttemptAtEpochMs", cv::i64(m.last_attempt_at_epoch_ms)},
      {"lastProcessGeneration", cv::string(m.last_process_generation)},
      {"lastConsumerClassification", cv::string(m.last_consumer_classification)},
      {"lastObservedPhaseRevision", cv::u64(m.last_observed_phase_revision)},
      {"lastTypedFailure", cv::string_or_absent(m.last_typed_failure)},
  }));
  // Reachable although each text is within its own bound: the longest generation and
  // classification with no failure take 497 bytes, and a failure text then fits only up to 7 bytes
  // (505 + 7 = 512).
  if (bytes && bytes->size() > kMaxAttemptMetadataBytes) return fail(std::string(kMetadataOversize));
  return bytes;
}

Result<FormalSwitchAttemptMetadataV1> decode_attempt_metadata(ByteView bytes) {
  if (bytes.size() > kMaxAttemptMetadataBytes) return fail(std::string(kMetadataOversize));
  FormalSwitchAttemptMetadataV1 m;
  StrictReader in(bytes);
  in.document(7);
  std::uint64_t version = 0;
  in.u64("attemptMetadataVersion", version);
  // An unread version is still 0, so ok() keeps a read error from being taken for an unknown
  // version.
  if (in.ok() && version != 1) in.refuse("FORMAL_SWITCH_ATTEMPT_METADATA_VERSION_UNKNOWN");
  in.u64("attemptCount", m.attempt_count);
  in.i64("lastAttemptAtEpochMs", m.last_attempt_at_epoch_ms);
  in.text("lastProcessGeneration", m.last_process_generation);
  in.text("lastConsumerClassification", m.last_consumer_classification);
  in.u64("lastObservedPhaseRevision", m.last_observed_phase_revision);
  const auto slot = in.slot("lastTypedFailure");
  // Absent has no payload, so nothing is left to read for it; a null tag is refused, since the
  // writer marks a missing failure as absent.
  if (slot && *slot == tag::kString) {
    in.slot_text(m.last_typed_failure);
  } else if (slot && *slot != tag::kAbsent) {
    in.refuse("FORMAL_SWITCH_ATTEMPT_METADATA_FIELD_INVALID");
  }
  in.done();
  if (auto status = in.status(); !status) return std::unexpected(status.error());
  // The writer applies the bounds, so an out-of-bounds value read here fails there.
  if (auto same = require_same_bytes(bytes, encode_attempt_metadata(m)); !same) return std::unexpected(same.error());
  return m;
}

}  // namespace tarvend::formal_switch
