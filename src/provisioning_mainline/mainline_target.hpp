#pragma once
// The checked description of one provisioning target, as the page's begin and
// finish calls name it: the owner scope, the expected folder and manuscript paths,
// the identity hashes the page computed (recomputed here and compared), the caller's
// lease, and the physical probes of folders and files. Nothing here touches the
// database; only the lease check reads shared state (under the registry's lock) and
// the physical probes read the file system's metadata.
//
// Every failure of the mainline is one bare text, mostly a code beginning
// "PROVISIONING_MAINLINE_"; the commands reject with exactly that text.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "provisioning_journal/contract.hpp"
#include "provisioning_journal/operation_state.hpp"
#include "provisioning_journal/step_records.hpp"
#include "provisioning_mainline/mainline_records.hpp"

namespace tarvend::planning {
class OwnerAuthorityLeaseRegistry;
}

namespace tarvend::provisioning_mainline {

namespace pj = provisioning_journal;

inline constexpr const char* kIdentityInvalid = "PROVISIONING_MAINLINE_IDENTITY_INVALID";
inline constexpr const char* kScopeConflict = "PROVISIONING_MAINLINE_SCOPE_CONFLICT";
inline constexpr const char* kResourceIdentityEncodingFailed = "PROVISIONING_MAINLINE_RESOURCE_IDENTITY_ENCODING_FAILED";
inline constexpr const char* kResourceIdentityConflict = "PROVISIONING_MAINLINE_RESOURCE_IDENTITY_CONFLICT";
inline constexpr const char* kPathInvalid = "PROVISIONING_MAINLINE_PATH_INVALID";
inline constexpr const char* kPathIdentityConflict = "PROVISIONING_MAINLINE_PATH_IDENTITY_CONFLICT";
inline constexpr const char* kPathChannelConflict = "PROVISIONING_MAINLINE_PATH_CHANNEL_CONFLICT";
inline constexpr const char* kPlacementHashConflict = "PROVISIONING_MAINLINE_PLACEMENT_HASH_CONFLICT";
inline constexpr const char* kAuthorityScopeConflict = "PROVISIONING_MAINLINE_AUTHORITY_SCOPE_CONFLICT";
inline constexpr const char* kStepEvidenceEncodingFailed = "PROVISIONING_MAINLINE_STEP_EVIDENCE_ENCODING_FAILED";
inline constexpr const char* kPhysicalReadbackFailed = "PROVISIONING_MAINLINE_PHYSICAL_READBACK_FAILED";
inline constexpr const char* kPhysicalIdentityConflict = "PROVISIONING_MAINLINE_PHYSICAL_IDENTITY_CONFLICT";

// Domains of the two hashed documents.
inline constexpr const char* kResourceDomain = "morvik.manuscript-provisioning-resource-v1";
inline constexpr const char* kEffectDomain = "morvik.manuscript-provisioning-effect-v1";

// SHA-256 of the text's bytes, 64 lower-case hexadecimal digits.
std::string hash(std::string_view text);

// The current UTC time with milliseconds and "Z", read from the repository clock
// (the system clock when it reads a time the journal cannot hold).
std::string now(const pj::ClaimOwnershipRepositoryContext& context);

// ---- Paths ----

// Trimmed, absolute, free of NUL; backslashes become slashes, a "//?/" or "//?/UNC/"
// prefix is undone and trailing slashes dropped. Nothing is resolved.
Result<std::string> normalized_declared_path(std::string_view text);

// The columns of `file_refs` that the custody checks and the finish read.
struct FileRefEvidence {
  std::string id;
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::string resource_kind;
  std::string file_role;
  std::string location_mode;
  std::string path;
  std::string path_identity_key;
  std::optional<std::string> deleted_at;
};

// Both the stored path and its identity key normalize to `normalized` (a stored
// text that does not normalize matches nothing).
bool path_matches(const FileRefEvidence& evidence, std::string_view normalized);

// ---- Scope and identity ----

std::string_view scope_kind_text(const pj::ProvisioningScopeIdentity& scope);
std::string_view owner_type_text(const pj::ProvisioningScopeIdentity& scope);
// The channel's text, empty when the scope has none.
std::string_view channel_text(const pj::ProvisioningScopeIdentity& scope);

// Checks a begin input and yields its scope (owner id trimmed); the hashes are
// recomputed and compared, the expected paths checked.
Result<pj::ProvisioningScopeIdentity> parse_scope(const MainlineBeginInput& input);

Result<std::string> canonical_resource_identity_hash(const pj::ProvisioningScopeIdentity& scope);

// Every manuscript directly in the folder, one per required channel, the placement
// hash over the folder and the paths by channel rank.
Result<void> validate_expected_paths(pj::DurablePlanScopeKind scope_kind,
                                     std::optional<pj::DurableManuscriptChannel> channel, std::string_view directory,
                                     const std::vector<MainlineExpectedManuscriptPath>& paths,
                                     std::string_view placement_hash);

std::string descriptor_key(pj::DurablePlanScopeKind scope_kind, pj::DurablePlanOwnerType owner_type);

// The scope a plan row was made for.
pj::ProvisioningScopeIdentity plan_scope(const pj::DurableStepPlanRow& plan);

// ---- Authority ----

// The lease token must hold exactly the requests for the calling window; the lease
// code text otherwise.
Result<void> validate_authority(std::string_view window, planning::OwnerAuthorityLeaseRegistry& registry,
                                const MainlineAuthorityInput& authority);

// The requests must be exactly what the scope needs: read on the managed root and
// the owner, write on each required channel scope and nothing else written.
Result<void> validate_authority_scope(const std::vector<planning::AuthorityLeaseRequest>& requests,
                                      const pj::ProvisioningScopeIdentity& scope);

// ---- Physical probes ----

enum class EntryKind { File, Folder };

// The resolved path, lossy UTF-8, slashes only, lower-cased; the entry itself must be
// of the kind and no symbolic link.
Result<std::string> canonical_physical_identity(std::string_view path, EntryKind kind);

// Whether an entry of the kind is at the path (false when nothing is there); a link
// or an entry of another kind is a conflict.
Result<bool> physical_presence(std::string_view path, EntryKind kind);

// ---- Step evidence ----

// "none" when no row of the kinds is converged, "created" when one converged row
// created, else "reused".
std::string aggregate_effect(const std::vector<pj::DurableStepProgressRow>& rows,
                             const std::set<pj::DurableStepKind>& kinds);

// SHA-256 of the compact evidence document of one observed step.
Result<std::string> step_evidence_hash(const pj::ProvisioningScopeIdentity& scope, pj::DurableStepKind kind,
                                       pj::DurableStepScope step_scope, std::string_view observed_identity,
                                       const std::optional<std::string>& resource_record_id);

}  // namespace tarvend::provisioning_mainline
