#pragma once
// Permanent deletes of soft-deleted reviews on a database made by the real start-up.
// A review gets its bindings and file references as rows, is soft-deleted through the
// lifecycle commands, and the plan is built from its inventory the way a caller must
// build it: every binding and file reference in id order at its revision, plus the
// entity links and change-log records the user confirmed.
#include <optional>
#include <string>
#include <string_view>

#include "lifecycle_fixture.hpp"

namespace tarvend::test::review_lifecycle {

inline constexpr const char* kReviewTime = "2025-03-02T09:00:00.000Z";  // what the soft delete stamped
inline constexpr const char* kConfirmedAt = "2025-05-01T10:00:00+00:00";
inline constexpr const char* kTerminalAt = "2025-05-01T10:05:00+00:00";

// The plan of a review "r-empty" without bindings or file references, soft-deleted by
// "d-empty", written by hand in its canonical form; its length (536 bytes) and SHA-256
// were computed over these bytes with a separate tool.
inline constexpr std::string_view kEmptyReviewPlan =
    R"({"bindingTargets":[],"changeLogTargets":[],"entityLinkTargets":[],)"
    R"("exactRecycleEntryId":"review-lifecycle:d-empty:recycle-entry",)"
    R"("expectedPlanningEpoch":"c56a4180-65aa-42ec-a945-5fd21dec0538","expectedPlanningRevision":"7",)"
    R"("expectedRecycleEntryRevision":0,"expectedReviewDeletedAt":"2025-03-02T09:00:00.000Z",)"
    R"("expectedReviewUpdatedAt":"2025-03-02T09:00:00.000Z","fileRefTargets":[],"impactPlanVersion":1,)"
    R"("lifecycleActionId":"pd-empty","physicalFilesPreserved":true,"projectId":"p1","reviewId":"r-empty",)"
    R"("sourceDeleteActionId":"d-empty"})";
inline constexpr std::string_view kEmptyReviewPlanDigest =
    "17d07849e8fb094aebf63dfd5fdf4bf42d62075431d11d0d79bfe8c51928736c";

// `text` as an SQL string literal.
std::string sql_quote(const std::string& text);

// The canonical text of a plan and its digest.
std::string plan_text(const json& plan);
std::string plan_digest(const json& plan);

class PermanentDeleteTest : public LifecycleTest {
 public:
  // A file reference or a binding of `owner` (a review unless `owner_type` says else);
  // a binding with an empty `current_file_ref` names none.
  void add_file_ref(const std::string& id, const std::string& owner, const std::string& channel = "primary",
                    const std::optional<std::string>& deleted_at = std::nullopt,
                    const std::string& owner_type = "review") const;
  void add_binding(const std::string& id, const std::string& owner, const std::string& channel,
                   const std::string& current_file_ref, const std::string& owner_type = "review",
                   const std::optional<std::string>& deleted_at = std::nullopt) const;

  // The usual metadata of `review`: a live file reference "fa-REVIEW" that its two
  // bindings "b1-REVIEW" (primary) and "b2-REVIEW" (dedicated notes) use, and a
  // soft-deleted file reference "fb-REVIEW".
  void add_review_metadata(const std::string& review) const;

  // Soft-deletes `review` by the action "d-" + review; the recycle entry it made.
  std::string soft_delete(const std::string& review);
  json inventory(const std::string& review);

  // The plan of `action` for the soft-deleted `review`, built from its inventory now,
  // with one entity-link and one change-log target.
  json plan_for(const std::string& action, const std::string& review);
  // The same from an inventory already read (through another process).
  json plan_from(const std::string& action, const std::string& review, const json& found);
  // The prepare input that carries `plan` (its text, digest and derived identities).
  static json prepare_input(const json& plan);
  static json planning_commit_input(const json& action);
  static json finalize_input(const json& action, const std::string& terminal_at = kTerminalAt);

  json prepared(const std::string& action, const std::string& review);
  json committed(const json& action);
  json finalized(const json& action);

  // Everything a permanent delete can change, as text: compared before and after a
  // refused step.
  std::string metadata_state() const;
};

}  // namespace tarvend::test::review_lifecycle
