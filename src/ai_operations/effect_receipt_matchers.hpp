#pragma once
// The shared matchers of an effect receipt: pure yes-or-no answers to whether a
// receipt proves what a claimed standard result asked for. The parent settlement block
// of an owner that also asked for new manuscripts (both the earlier form, where each
// manuscript came from the owner's own save-as adapter, and the current form, where
// each is a shared candidate and a proven partial outcome may settle), the two kinds
// of manuscript receipt inside it, the literature structured state, and the resolver
// of an experiment created earlier in the same batch.
//
// A missing member, a member of the wrong JSON kind or a text over its bound is the
// answer false; none of them writes or reports an error of its own.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ai_results/standard_results.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_operations {

// The services that report a parent settled only for its manuscripts, and a new
// manuscript saved as a shared candidate.
inline constexpr std::string_view kAggregateParentService = "aiStandardResultAdapterService.aggregateParentReceipt";
inline constexpr std::string_view kSharedCandidateService = "candidateManuscriptService.saveCandidate";

// The largest manuscript body a confirmed payload may ask for, in UTF-8 bytes.
inline constexpr std::size_t kMaxManuscriptBodyBytes = 45000;

// The parent settlement block of `receipt` (or its absence) against the confirmed
// payload's manuscript effects.
bool mv14_a1_c4_parent_settlement_matches(const ai_results::AIStandardResultRecord& result,
                                          std::string_view authorization_id, const json::Json& receipt);

// An earlier-form manuscript receipt of the owner's save-as adapter for one channel.
bool mv14_a1_c4_parent_manuscript_receipt_matches(const ai_results::AIStandardResultRecord& result,
                                                  std::string_view authorization_id, std::string_view owner_entity_id,
                                                  std::string_view channel, std::string_view body,
                                                  const json::Json& manuscript_receipt);

// A current-form shared candidate receipt for one channel.
bool mv14_a1_e5_shared_candidate_receipt_matches(const ai_results::AIStandardResultRecord& result,
                                                 std::string_view authorization_id, std::string_view owner_entity_id,
                                                 std::string_view channel, std::string_view body,
                                                 const json::Json& manuscript_receipt);

// The `structuredState` of a literature receipt's canonical read-back.
bool mv14_a1_f27_literature_structured_state_matches(const json::Json& canonical_readback);

// An object of exactly these six members, each null or a text of at most 45000 bytes.
bool mv14_a1_f27_structured_text_object_matches(const json::Json& value, std::span<const std::string_view> names);

// The entity id of the experiment that a confirmed earlier result of the same batch
// created, when this experiment-run result names that result as its parent; none for
// every shape it does not recognise. Reads the conversation on `db` (inside the
// caller's transaction); that read's failure is the error.
Result<std::optional<std::string>> confirmed_same_batch_experiment_parent_entity_id(
    store::sqlite::Connection& db, const ai_results::AIStandardResultRecord& result);

// "<result id>:manuscript:<channel>", the result id of one manuscript effect.
std::string effect_result_id(std::string_view result_id, std::string_view channel);

}  // namespace tarvend::ai_operations
