#pragma once
// The facts of one provider call that a chat turn's preparation, a retry or
// regeneration and a context request's follow-up all carry: the same nine members,
// under the same keys, standing together among each input's own members.
#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json_record_fields.hpp"

namespace tarvend::ai_foundation {
struct AICallAttemptRecord;
}  // namespace tarvend::ai_foundation

namespace tarvend::ai_operations {

struct AICallFacts {
  std::string provider;
  std::string model;
  std::string context_package_id;
  std::string context_package_version;
  nlohmann::json context_source_refs;
  nlohmann::json warnings;
  std::optional<nlohmann::json> budget_summary;
  std::string prompt_package_id;
  std::string prompt_created_at;
};

// Whether the stored attempt carries these very facts (JSON members compared as
// values, a budget summary absent on both sides or equal).
bool same_call_facts(const ai_foundation::AICallAttemptRecord& stored, const AICallFacts& facts);

// The facts' texts present, not blank and within their bounds, in the order of the
// members above; the first that fails decides.
Result<void> require_call_fact_texts(const AICallFacts& facts);

// The facts' keys, in the order of the members above.
inline constexpr std::array<std::string_view, 9> kCallFactKeys = {
    "provider", "model",           "contextPackageId", "contextPackageVersion", "contextSourceRefs",
    "warnings", "budgetSummary", "promptPackageId",  "promptCreatedAt"};

// An input's keys: its own `before` the facts' keys, its own `after` them.
template <std::size_t Before, std::size_t After>
constexpr std::array<std::string_view, Before + kCallFactKeys.size() + After> keys_around_call_facts(
    const std::array<std::string_view, Before>& before, const std::array<std::string_view, After>& after) {
  std::array<std::string_view, Before + kCallFactKeys.size() + After> keys{};
  std::size_t at = 0;
  for (std::string_view key : before) keys[at++] = key;
  for (std::string_view key : kCallFactKeys) keys[at++] = key;
  for (std::string_view key : after) keys[at++] = key;
  return keys;
}

// Reads the facts of a record whose keys hold kCallFactKeys from index `first` on.
// The first failing member decides an input's error, and the inputs read their own
// members between different steps of the facts, so the reading comes in three steps.
class CallFactsReader {
 public:
  CallFactsReader(const json::RecordFields& record, std::size_t first, AICallFacts& into)
      : record_(record), first_(first), into_(into) {}

  // The provider, the model and the context package's id and version: strings.
  Result<void> package_texts() const;
  // The context source refs and the warnings, present with any value; the budget
  // summary, none when absent or null.
  Result<void> context() const;
  // The prompt package's id and time: strings.
  Result<void> prompt_texts() const;
  // The three steps in the order of the keys.
  Result<void> read() const;

 private:
  const json::RecordFields& record_;
  std::size_t first_;
  AICallFacts& into_;
};

}  // namespace tarvend::ai_operations
