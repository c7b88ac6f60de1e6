#pragma once
// The records a review's structured outline state is written from: its sections, and
// the inputs that provision and replace it. The input readers and the state's own
// operations both build on them.
#include <cstdint>
#include <string>
#include <vector>

namespace tarvend::review::structured_state {

struct OutlineSection {
  std::string key;
  std::string content;
  bool operator==(const OutlineSection&) const = default;
};

struct ProvisionInput {
  std::string review_id;
  std::string review_type;
  std::vector<OutlineSection> outline_sections;
};

struct ReplaceInput {
  std::string review_id;
  std::int64_t expected_structured_revision = 0;
  std::string expected_descriptor_identity;
  std::string expected_lifecycle_evidence;
  std::string review_type;
  std::vector<OutlineSection> outline_sections;
};

}  // namespace tarvend::review::structured_state
