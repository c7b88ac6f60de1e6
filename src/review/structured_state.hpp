#pragma once
// The review's structured outline state: its type, the descriptor identity the type
// gives, the type's fixed ordered sections with their text, a revision counting
// accepted replacements, and the lifecycle evidence derived at every read from the
// review's lifecycle actions. A writer presents the evidence, revision and descriptor
// of its last read; any lifecycle step since then, or a lifecycle that no longer
// leaves the review active, refuses the write.
//
// Every error is a text: an upper-case code, or a code, ":" and the library's text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "common/error.hpp"
#include "review/lifecycle_action.hpp"
#include "review/structured_state_inputs.hpp"
#include "store/sqlite.hpp"

namespace tarvend::review::structured_state {

namespace errors {
inline constexpr std::string_view kOwnerIdInvalid = "REVIEW_STRUCTURED_OWNER_ID_INVALID";
inline constexpr std::string_view kDescriptorInvalid = "REVIEW_DESCRIPTOR_IDENTITY_INVALID";
inline constexpr std::string_view kShapeInvalid = "REVIEW_STRUCTURED_STATE_SHAPE_INVALID";
inline constexpr std::string_view kEncodingFailed = "REVIEW_STRUCTURED_STATE_ENCODING_FAILED:";
inline constexpr std::string_view kEvidenceReadFailed = "REVIEW_LIFECYCLE_EVIDENCE_READ_FAILED:";
inline constexpr std::string_view kEvidenceInvalid = "REVIEW_LIFECYCLE_EVIDENCE_INVALID";
inline constexpr std::string_view kStateReadFailed = "REVIEW_STRUCTURED_STATE_READ_FAILED:";
inline constexpr std::string_view kStateCorrupt = "REVIEW_STRUCTURED_STATE_CORRUPT";
inline constexpr std::string_view kNotProvisioned = "SECOND_LAYER_NOT_PROVISIONED";
inline constexpr std::string_view kLifecycleStale = "REVIEW_STRUCTURED_LIFECYCLE_STALE";
inline constexpr std::string_view kLifecycleConflict = "REVIEW_STRUCTURED_LIFECYCLE_CONFLICT";
inline constexpr std::string_view kRevisionStale = "REVIEW_STRUCTURED_REVISION_STALE";
inline constexpr std::string_view kDescriptorStale = "REVIEW_DESCRIPTOR_IDENTITY_STALE";
inline constexpr std::string_view kWriteFailed = "REVIEW_STRUCTURED_WRITE_FAILED:";
inline constexpr std::string_view kPostConditionFailed = "REVIEW_STRUCTURED_WRITE_POST_CONDITION_FAILED";
inline constexpr std::string_view kWriteBeginFailed = "REVIEW_STRUCTURED_WRITE_BEGIN_FAILED:";
inline constexpr std::string_view kWriteCommitFailed = "REVIEW_STRUCTURED_WRITE_COMMIT_FAILED:";
inline constexpr std::string_view kProvisionIdentityConflict = "REVIEW_STRUCTURED_PROVISION_IDENTITY_CONFLICT";
inline constexpr std::string_view kProvisionBeginFailed = "REVIEW_STRUCTURED_PROVISION_BEGIN_FAILED:";
inline constexpr std::string_view kProvisionWriteFailed = "REVIEW_STRUCTURED_PROVISION_WRITE_FAILED:";
inline constexpr std::string_view kProvisionCommitFailed = "REVIEW_STRUCTURED_PROVISION_COMMIT_FAILED:";
inline constexpr std::string_view kMigrationBeginFailed = "REVIEW_STRUCTURED_MIGRATION_BEGIN_FAILED:";
inline constexpr std::string_view kMigrationWriteFailed = "REVIEW_STRUCTURED_MIGRATION_WRITE_FAILED:";
inline constexpr std::string_view kMigrationCommitFailed = "REVIEW_STRUCTURED_MIGRATION_COMMIT_FAILED:";
}  // namespace errors

inline constexpr std::string_view kNoEvidence = "review-lifecycle/v1:none";

struct StructuredStateRecord {
  std::string review_id;
  std::string review_type;
  std::string descriptor_identity;
  std::vector<OutlineSection> outline_sections;
  std::int64_t structured_revision = 0;
  std::string lifecycle_evidence;
  std::string lifecycle_status;  // "active", "deleted", "permanently_deleted", "transition_pending"
  std::string created_at;
  std::string updated_at;
  bool operator==(const StructuredStateRecord&) const = default;
};

struct LifecycleEvidence {
  std::string text;
  std::string status;
};

// The section keys of a review type in their order; empty for an unknown type.
std::vector<std::string_view> section_keys(std::string_view review_type);

// "review/primary/TYPE/v1", or "REVIEW_DESCRIPTOR_IDENTITY_INVALID".
Result<std::string> descriptor_identity(std::string_view review_type);

// The canonical sections text of a valid state: compact, "key" before "content", no
// escape beyond what JSON requires.
Result<std::string> validate_state(std::string_view review_id, std::string_view review_type,
                                   const std::vector<OutlineSection>& sections);

// Operations on the caller's connection; none begins, commits or rolls back.
Result<LifecycleEvidence> lifecycle_evidence(sqlite::Connection& db, std::string_view review_id);
Result<std::optional<StructuredStateRecord>> read_state_in_connection(sqlite::Connection& db,
                                                                      std::string_view review_id);
Result<std::vector<StructuredStateRecord>> read_many_in_connection(sqlite::Connection& db,
                                                                   const std::vector<std::string>& review_ids);
// The compare-and-set replacement inside a transaction the caller began and ends.
// After an error raised past the update the caller must roll back.
Result<StructuredStateRecord> replace_in_existing_transaction(sqlite::Connection& db, const ReplaceInput& input,
                                                              std::string_view updated_at);

// The commands' operations on a given connection, each in its own transaction.
Result<StructuredStateRecord> provision(sqlite::Connection& db, const ProvisionInput& input, const NowText& now);
Result<StructuredStateRecord> replace(sqlite::Connection& db, const ReplaceInput& input, const NowText& now);
Result<std::vector<StructuredStateRecord>> migrate(sqlite::Connection& db, const std::vector<ProvisionInput>& inputs,
                                                   const NowText& now);

// The commands' operations: each opens its own connection and closes it.
Result<std::vector<StructuredStateRecord>> read_review_structured_states(app::AppHandle& app,
                                                                        const std::vector<std::string>& review_ids);
Result<StructuredStateRecord> provision_review_structured_state(app::AppHandle& app, const ProvisionInput& input);
Result<StructuredStateRecord> replace_review_structured_state(app::AppHandle& app, const ReplaceInput& input);
Result<std::vector<StructuredStateRecord>> migrate_review_structured_states(app::AppHandle& app,
                                                                           const std::vector<ProvisionInput>& inputs);

}  // namespace tarvend::review::structured_state
