/*
 * Checks that a provisioning target is what the caller claims, and reads the physical state and
 * step results that back it. A begin request becomes a scope in parse_scope, which recomputes the
 * resource hash from the parsed fields and hands the paths on for the placement hash. The lease is
 * checked in two halves: the registry confirms the token and its requests, and a separate pass
 * confirms that those requests fit the scope. Disk helpers look at an entry without following a
 * final symbolic link, and the remaining functions derive keys, effects and evidence hashes.
 * Failures come back as error codes, not exceptions.
 */
#include "provisioning_mainline/mainline_target.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "planning/owner_authority_lease.hpp"

namespace tarvend::provisioning_mainline {

namespace {

using pj::DurableManuscriptChannel;
using pj::DurablePlanOwnerType;
using pj::DurablePlanScopeKind;

// Expected manuscript paths are ordered by this rank; unknown channels last.
int channel_rank(std::string_view channel) {
  // These ranks decide the order in which paths enter the placement hash. Swapping 1 and 2 would
  // change the hash of every aggregate placement and make callers' hashes mismatch.
  if (channel == "primary") return 0;
  if (channel == "literature_outline") return 1;
  if (channel == "dedicated_notes") return 2;
  return 3;
}

// The channels the expected manuscript paths must name: both literature channels
// for an aggregate, else the scope's own ("primary" when it has none).
std::set<std::string> required_path_channels(DurablePlanScopeKind scope_kind,
                                             std::optional<DurableManuscriptChannel> channel) {
  if (scope_kind == DurablePlanScopeKind::LiteratureAggregate) return {"literature_outline", "dedicated_notes"};
  return {channel ? std::string(pj::as_str(*channel)) : std::string("primary")};
}

// The channel scopes the lease must hold for writing: a literature channel also
// writes the record's primary scope, an aggregate every scope of the record.
std::set<std::string> required_lease_scopes(const pj::ProvisioningScopeIdentity& scope) {
  if (scope.scope_kind == DurablePlanScopeKind::LiteratureAggregate)
    return {"primary", "literature_outline", "dedicated_notes", "literature-aggregate"};
  const std::string own = scope.manuscript_channel ? std::string(pj::as_str(*scope.manuscript_channel)) : "primary";
  // A literature owner with dedicated_notes needs two scopes, primary and dedicated_notes; without
  // a channel the set is just primary.
  if (scope.owner_type == DurablePlanOwnerType::Literature && own != "primary") return {"primary", own};
  return {own};
}

// The parent of an absolute path by its components ("." and empty ones skipped), or
// none for the root itself.
std::optional<std::string> mainline_parent_path(std::string_view path) {
  // "/a//b/./c.md" has the components a, b and c.md, so the parent is "/a/b"; "/c.md" gives "/". A
  // ".." is kept as an ordinary component, which is why the caller refuses such paths first.
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    // The last component has no slash after it, so the search result is capped at the length;
    // start then becomes length plus one and ends the loop.
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") components.push_back(component);
    start = end + 1;
  }
  if (components.empty()) return std::nullopt;
  std::string parent = "/";
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (i > 0) parent += '/';
    parent.append(components[i]);
  }
  return parent;
}

// Whether a normalized path climbs out of a folder: such a path could name a place
// apart from the one its text seems to, and managed entry provisioning refuses it.
bool has_parent_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    // Whole components are compared: "/a/../b" is caught, while a file named "..b" is allowed.
    // Backslashes must already be slashes, or "/a\..\b" would look like a single component.
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// This document is hashed as the target's identity and embedded in each step's evidence, so
// changing a key or value changes both hashes. The scope field reads "primary" for any
// single-channel target, even dedicated_notes; the channel field tells those apart, and is null
// when there is none.
json::OrderedJson resource_document(const pj::ProvisioningScopeIdentity& scope) {
  json::OrderedJson doc;
  doc["domain"] = kResourceDomain;
  doc["manuscriptChannel"] =
      scope.manuscript_channel ? json::OrderedJson(std::string(pj::as_str(*scope.manuscript_channel))) : nullptr;
  doc["ownerId"] = scope.owner_id;
  doc["ownerType"] = std::string(pj::as_str(scope.owner_type));
  doc["scope"] = scope.scope_kind == DurablePlanScopeKind::LiteratureAggregate ? "literature-aggregate" : "primary";
  return doc;
}

bool is_lower_hex64(std::string_view text) { return pj::is_hash_text(text); }

// lstat of the path; errno is kept for the caller.
bool mainline_lstat(std::string_view path, struct stat& st) {
  // The copy supplies the terminating null that lstat needs and a string_view does not promise.
  // Only the last component is left unfollowed; links in parent folders are still resolved.
  const std::string owned(path);
  return ::lstat(owned.c_str(), &st) == 0;
}

bool kind_matches(const struct stat& st, EntryKind kind) {
  return kind == EntryKind::File ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
}

}  // namespace

std::string hash(std::string_view text) { return digest::sha256_hex(text); }

// The repository's clock sample takes precedence, and the system clock fills in when there is
// none.
std::string now(const pj::ClaimOwnershipRepositoryContext& context) {
  return time::rfc3339_utc_millis(context.sample_epoch_ms().value_or(time::system_epoch_ms()));
}

// Comparisons elsewhere are textual, so both sides must pass through here. " /data\notes/ "
// becomes "/data/notes", and "/" stays as it is. Doubled slashes and "." inside the path are kept.
Result<std::string> normalized_declared_path(std::string_view text) {
  std::string path = unicode::trim_white_space(text);
  // A null byte is refused because the C file calls would stop reading the path there and act on a
  // shorter one.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return fail(kPathInvalid);
  std::replace(path.begin(), path.end(), '\\', '/');
  // The longer prefix is tested first because the shorter one matches it too: "//?/UNC/srv/x" must
  // become "//srv/x", not "UNC/srv/x".
  if (path.size() >= 8 && path.starts_with("//?/UNC/")) {
    path = "//" + path.substr(8);
  } else if (path.size() >= 4 && path.starts_with("//?/")) {
    path = path.substr(4);
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The argument must already be normalized, since only the evidence is normalized here. Both the
// stored path and its identity key have to agree with it; one that cannot be normalized counts as
// a mismatch, not an error.
bool path_matches(const FileRefEvidence& evidence, std::string_view normalized) {
  auto path = normalized_declared_path(evidence.path);
  auto key = normalized_declared_path(evidence.path_identity_key);
  return path && key && *path == normalized && *key == normalized;
}

std::string_view scope_kind_text(const pj::ProvisioningScopeIdentity& scope) { return pj::as_str(scope.scope_kind); }
std::string_view owner_type_text(const pj::ProvisioningScopeIdentity& scope) { return pj::as_str(scope.owner_type); }
// A missing channel is empty text here, although the path and lease checks treat it as "primary".
std::string_view channel_text(const pj::ProvisioningScopeIdentity& scope) {
  return scope.manuscript_channel ? pj::as_str(*scope.manuscript_channel) : std::string_view();
}

// Checks run from cheap to derived: owner id, enum texts, their combination, hash format, resource
// hash, then paths. A request wrong in several ways reports the earliest.
Result<pj::ProvisioningScopeIdentity> parse_scope(const MainlineBeginInput& input) {
  pj::ProvisioningScopeIdentity scope;
  // The trimmed id is the one stored and hashed, so " p1 " and "p1" name the same owner. The limit
  // of 128 counts bytes, not characters.
  scope.owner_id = unicode::trim_white_space(input.owner_id);
  if (scope.owner_id.empty() || scope.owner_id.size() > 128 || unicode::has_control_character(scope.owner_id))
    return fail(kIdentityInvalid);
  auto owner_type = pj::from_str<DurablePlanOwnerType>(input.owner_type);
  if (!owner_type) return fail(owner_type.error());
  scope.owner_type = *owner_type;
  auto scope_kind = pj::from_str<DurablePlanScopeKind>(input.scope_kind);
  if (!scope_kind) return fail(scope_kind.error());
  scope.scope_kind = *scope_kind;
  if (input.manuscript_channel) {
    auto channel = pj::from_str<DurableManuscriptChannel>(*input.manuscript_channel);
    if (!channel) return fail(channel.error());
    scope.manuscript_channel = *channel;
  }
  if (!scope.validate()) return fail(kScopeConflict);
  // The parent hash is checked for format only; the other two are also recomputed and compared
  // below.
  if (!is_lower_hex64(input.canonical_resource_identity_hash) ||
      !is_lower_hex64(input.canonical_placement_identity_hash) ||
      (input.parent_shared_identity_hash && !is_lower_hex64(*input.parent_shared_identity_hash)))
    return fail(kIdentityInvalid);
  auto resource = canonical_resource_identity_hash(scope);
  if (!resource) return fail(resource.error());
  if (*resource != input.canonical_resource_identity_hash) return fail(kResourceIdentityConflict);
  if (auto paths = validate_expected_paths(scope.scope_kind, scope.manuscript_channel, input.expected_directory_path,
                                           input.expected_manuscript_paths, input.canonical_placement_identity_hash);
      !paths)
    return fail(paths.error());
  return scope;
}

// Serializing may throw, as nlohmann's JSON does by default on text that is not valid UTF-8, so
// whatever is thrown is turned into an error code.
Result<std::string> canonical_resource_identity_hash(const pj::ProvisioningScopeIdentity& scope) {
  try {
    return hash(json::dump_sorted(resource_document(scope)));
  } catch (...) {
    return fail(kResourceIdentityEncodingFailed);
  }
}

// The placement text is the folder followed by each path in channel order, joined by "|". For an
// aggregate in "/n" with outline a.md and notes b.md it is "/n|/n/a.md|/n/b.md", whichever order
// the caller listed them in.
Result<void> validate_expected_paths(DurablePlanScopeKind scope_kind, std::optional<DurableManuscriptChannel> channel,
                                     std::string_view directory,
                                     const std::vector<MainlineExpectedManuscriptPath>& paths,
                                     std::string_view placement_hash) {
  auto folder = normalized_declared_path(directory);
  if (!folder) return fail(folder.error());
  if (has_parent_component(*folder)) return fail(kPathInvalid);
  // Pointers are sorted so that the caller's list stays untouched; they are valid as long as that
  // list is.
  std::vector<const MainlineExpectedManuscriptPath*> sorted;
  for (const auto& path : paths) sorted.push_back(&path);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return channel_rank(a->manuscript_channel) < channel_rank(b->manuscript_channel);
  });
  std::string placement = *folder;
  std::set<std::string> seen;
  for (const auto* expected : sorted) {
    if (!pj::from_str<DurableManuscriptChannel>(expected->manuscript_channel)) return fail(pj::kEnumDecodeInvalid);
    if (!seen.insert(expected->manuscript_channel).second) return fail(kPathIdentityConflict);
    auto path = normalized_declared_path(expected->path);
    if (!path) return fail(path.error());
    if (has_parent_component(*path)) return fail(kPathInvalid);
    auto parent = mainline_parent_path(*path);
    if (!parent || !unicode::is_valid_utf8(*parent)) return fail(kPathInvalid);
    auto normalized_parent = normalized_declared_path(*parent);
    if (!normalized_parent) return fail(normalized_parent.error());
    // Each manuscript must lie directly in the declared folder: "/n/sub/a.md" does not belong to
    // "/n".
    if (*normalized_parent != *folder) return fail(kPathIdentityConflict);
    placement += '|';
    placement += *path;
  }
  // Set equality refuses a missing channel as well as an extra one. Since at least one channel is
  // always required, an empty path list fails here.
  if (seen != required_path_channels(scope_kind, channel)) return fail(kPathChannelConflict);
  if (hash(placement) != placement_hash) return fail(kPlacementHashConflict);
  return {};
}

// The aggregate is settled before the owner type is considered; otherwise a literature aggregate
// would receive the channel key.
std::string descriptor_key(DurablePlanScopeKind scope_kind, DurablePlanOwnerType owner_type) {
  if (scope_kind == DurablePlanScopeKind::LiteratureAggregate) return "literature-aggregate-v1";
  if (owner_type == DurablePlanOwnerType::Literature) return "literature-channel-v1";
  return "managed-primary-v1";
}

pj::ProvisioningScopeIdentity plan_scope(const pj::DurableStepPlanRow& plan) {
  return {plan.owner_type, plan.owner_id, plan.scope_kind, plan.manuscript_channel};
}

// Passing here says nothing about the target, which the registry is not given;
// validate_authority_scope has to tie the same requests to it.
Result<void> validate_authority(std::string_view window, planning::OwnerAuthorityLeaseRegistry& registry,
                                const MainlineAuthorityInput& authority) {
  auto validated = registry.validate(window, authority.token, authority.requests);
  if (!validated) return fail(std::string(planning::command_error(validated.error())));
  return {};
}

// A request set passes with a read on the managed root, a read on this owner and writes on exactly
// the required channel scopes. Project reads are optional, and repeated requests do no harm. For
// literature dedicated_notes, a write on literature_outline as well is refused as too broad.
Result<void> validate_authority_scope(const std::vector<planning::AuthorityLeaseRequest>& requests,
                                      const pj::ProvisioningScopeIdentity& scope) {
  using planning::AuthorityKeyKind;
  using planning::AuthorityLeaseMode;
  const std::set<std::string> required = required_lease_scopes(scope);
  const std::string owner_type(owner_type_text(scope));
  // The size test comes first so that a short key is refused instead of being indexed past its
  // end.
  auto same_owner = [&](const planning::AuthorityKey& key) {
    return key.fields.size() >= 2 && key.fields[0] == owner_type && key.fields[1] == scope.owner_id;
  };
  bool managed_root = false;
  bool owner = false;
  std::set<std::string> covered;
  for (const auto& request : requests) {
    switch (request.key.kind) {
      case AuthorityKeyKind::ManagedRoot:
        if (request.mode != AuthorityLeaseMode::Read) return fail(kAuthorityScopeConflict);
        managed_root = true;
        break;
      case AuthorityKeyKind::Project:
        if (request.mode != AuthorityLeaseMode::Read) return fail(kAuthorityScopeConflict);
        break;
      case AuthorityKeyKind::Owner:
        if (request.mode != AuthorityLeaseMode::Read || !same_owner(request.key)) return fail(kAuthorityScopeConflict);
        owner = true;
        break;
      case AuthorityKeyKind::ChannelScope:
        if (request.mode != AuthorityLeaseMode::Write || !same_owner(request.key) || request.key.fields.size() != 3 ||
            !required.contains(request.key.fields[2]))
          return fail(kAuthorityScopeConflict);
        covered.insert(request.key.fields[2]);
        break;
    }
  }
  // Scopes outside the required set were refused in the loop, so a difference at this point means
  // one was not covered.
  if (!managed_root || !owner || covered != required) return fail(kAuthorityScopeConflict);
  return {};
}

// A missing entry is an error here, unlike in physical_presence. The result is the resolved path
// in lower case, so spellings that differ only in case, or in links among the parent folders,
// yield the same identity.
Result<std::string> canonical_physical_identity(std::string_view path, EntryKind kind) {
  struct stat st {};
  if (!mainline_lstat(path, st)) return fail(kPhysicalReadbackFailed);
  if (S_ISLNK(st.st_mode) || !kind_matches(st, kind)) return fail(kPhysicalIdentityConflict);
  const std::string owned(path);
  // With a null buffer realpath allocates the result, which the caller must release with free,
  // hence the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(owned.c_str(), nullptr), &std::free);
  if (!resolved) return fail(kPhysicalReadbackFailed);
  std::string text = unicode::to_utf8_lossy(resolved.get());
  std::replace(text.begin(), text.end(), '\\', '/');
  return unicode::to_lower_full(text);
}

Result<bool> physical_presence(std::string_view path, EntryKind kind) {
  struct stat st {};
  if (!mainline_lstat(path, st)) {
    // Only ENOENT means absent. A denied permission, for example, is a failed readback, so a place
    // that cannot be inspected is not reported as empty.
    if (errno == ENOENT) return false;
    return fail(kPhysicalReadbackFailed);
  }
  if (S_ISLNK(st.st_mode) || !kind_matches(st, kind)) return fail(kPhysicalIdentityConflict);
  return true;
}

// One created step outweighs any number of reused ones: a reused folder with a created manuscript
// gives "created". Rows that have not converged are ignored, so a created but unconverged step
// alone gives "none".
std::string aggregate_effect(const std::vector<pj::DurableStepProgressRow>& rows,
                             const std::set<pj::DurableStepKind>& kinds) {
  bool any = false;
  for (const auto& row : rows) {
    if (!kinds.contains(row.step_kind) || row.boundary != pj::DurableStepBoundary::Converged) continue;
    if (row.effect_outcome == pj::DurableStepEffectOutcome::Created) return "created";
    any = true;
  }
  return any ? "reused" : "none";
}

// The hash binds what was observed to the target, step kind and step scope, so evidence for one
// step does not match another with the same identity. A missing record id is written as null and
// thus hashes differently from an empty one.
Result<std::string> step_evidence_hash(const pj::ProvisioningScopeIdentity& scope, pj::DurableStepKind kind,
                                       pj::DurableStepScope step_scope, std::string_view observed_identity,
                                       const std::optional<std::string>& resource_record_id) {
  try {
    json::OrderedJson doc;
    doc["domain"] = kEffectDomain;
    doc["observedIdentity"] = std::string(observed_identity);
    doc["resource"] = resource_document(scope);
    doc["resourceRecordId"] = resource_record_id ? json::OrderedJson(*resource_record_id) : nullptr;
    doc["stepKind"] = std::string(pj::as_str(kind));
    doc["stepScope"] = std::string(pj::as_str(step_scope));
    return hash(json::dump_sorted(doc));
  } catch (...) {
    return fail(kStepEvidenceEncodingFailed);
  }
}

}  // namespace tarvend::provisioning_mainline
