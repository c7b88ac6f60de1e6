#pragma once
// A small bounded record about the attempts made on one operation: how many, and of
// the last one its time, process generation, consumer classification, the phase
// revision it observed and its typed failure. Stored encoded (at most 512 bytes) in
// the operation row's `attempt_metadata` column.
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "formal_switch/canonical.hpp"

namespace tarvend::formal_switch {

inline constexpr std::uint64_t kMaxAttemptCount = 1'000'000;
inline constexpr std::size_t kMaxAttemptMetadataBytes = 512;

struct FormalSwitchAttemptMetadataV1 {
  std::uint64_t attempt_count = 0;  // at most 1,000,000
  std::int64_t last_attempt_at_epoch_ms = 0;
  std::string last_process_generation;       // 1 to 128 bytes
  std::string last_consumer_classification;  // 1 to 64 bytes
  std::uint64_t last_observed_phase_revision = 0;
  std::optional<std::string> last_typed_failure;  // at most 128 bytes; written as absent when none

  bool operator==(const FormalSwitchAttemptMetadataV1&) const = default;
};

Result<Bytes> encode_attempt_metadata(const FormalSwitchAttemptMetadataV1& metadata);
Result<FormalSwitchAttemptMetadataV1> decode_attempt_metadata(ByteView bytes);

}  // namespace tarvend::formal_switch
