#pragma once
// Valid effect receipts, one per kind, each with the stored result it proves, and the
// means to change one member at a time. A case is one JSON document:
//   {"result": {id, action, target, source, confirmedPayload, confirmedPayloadFingerprint,
//               parseCallAttemptId}, "aid": the settlement's authorisation id,
//    "parent": the effective parent experiment or null, "receipt": the receipt}
// so that a change names any member by its JSON pointer.
#include <optional>
#include <string>
#include <vector>

#include "ai_results/standard_results.hpp"
#include "common/json.hpp"

namespace tarvend::test::receipts {

using json::Json;

inline constexpr const char* kResultId = "r1";
inline constexpr const char* kAuthorization = "auth-1";
inline constexpr const char* kProject = "p1";
inline constexpr const char* kStoredFingerprint = "mv13-a6-0123abcd";

// One member set (a value) or removed (nullopt) at a JSON pointer.
struct Change {
  std::string pointer;
  std::optional<Json> value;
};
Json changed(Json doc, const std::vector<Change>& changes);

// The stored result a case document describes.
ai_results::AIStandardResultRecord result_of(const Json& doc);

// A text of `bytes` bytes ("x" repeated).
std::string text_of_bytes(std::size_t bytes);

// Whole-kind documents.
Json task_create();
Json task_update();
Json route_create();
Json review_create();
Json review_update();
Json finding_create();
Json experiment_create();
Json experiment_run_create();  // effective parent "e1"
Json experiment_run_update();
Json literature_create();
Json literature_update();
Json aggregate_parent();       // an UPDATE asking only for one manuscript, settled for it
Json review_candidate();
Json quick_candidate(const std::string& module, const std::string& channel);
Json save_as_experiment();
Json save_as_run();
Json save_as_literature(const std::string& channel);

// A manuscript effect of a confirmed payload.
Json manuscript_effect(const std::string& channel, const std::string& body);
// A current-form shared candidate receipt proving one manuscript of owner `owner_id`.
Json shared_candidate_receipt(const Json& result, const std::string& aid, const std::string& owner_id,
                              const std::string& channel, const std::string& body, const std::string& file_ref);
// An earlier-form experiment manuscript receipt from the owner's save-as adapter.
Json experiment_manuscript_receipt(const Json& result, const std::string& aid, const std::string& owner_id,
                                   const std::string& body, const std::string& file_ref);

// A parent result (CREATE of an experiment, or of a literature record) whose confirmed
// payload asks for these manuscripts, with a receipt whose current-form settlement
// reports every effect as a proven success.
Json current_form_parent(const std::string& module, const std::vector<std::pair<std::string, std::string>>& effects);
// The same with an earlier-form settlement (experiment, one manuscript).
Json earlier_form_parent(const std::string& body);

}  // namespace tarvend::test::receipts
