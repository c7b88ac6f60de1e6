/*
 * Reads lease requests from JSON, writes grants and answers back to JSON, and keeps the table of
 * which window holds which scopes in memory. Requests are trimmed, merged and sorted before the
 * lock is taken, so the table holds and compares one canonical list per lease. Each registry call
 * that touches the table runs entirely under that one lock. A granted lease sits in the held map
 * under its token; releasing it moves the token to the released map, and later calls look in held
 * first and in released second. When the lock reports itself broken, no table entry is read or
 * changed.
 */
#include "planning/owner_authority_lease.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "planning/json_fields.hpp"

namespace tarvend::planning {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// One row per key kind: its JSON tag and the JSON names of its texts. Just the first field_count
// slots of fields are in use; the others are empty views.
struct LeaseKeyKindInfo {
  AuthorityKeyKind kind;
  std::string_view tag;
  std::array<std::string_view, 3> fields;
  std::size_t field_count;
};

// The rows must stand in the order of the AuthorityKeyKind enumerators, because lease_kind_info
// uses the enum value as the index: Owner has the value 2 and finds "owner" in row 2. A new
// enumerator needs its row at the same position. The order of the names within a row is also the
// order of the texts in AuthorityKey::fields, for both writing and reading.
constexpr std::array<LeaseKeyKindInfo, 4> kLeaseKeyKinds = {{
    {AuthorityKeyKind::ManagedRoot, "managedRoot", {}, 0},
    {AuthorityKeyKind::Project, "project", {"projectId"}, 1},
    {AuthorityKeyKind::Owner, "owner", {"ownerType", "ownerId"}, 2},
    {AuthorityKeyKind::ChannelScope, "channelScope", {"ownerType", "ownerId", "scope"}, 3},
}};

const LeaseKeyKindInfo& lease_kind_info(AuthorityKeyKind kind) {
  return kLeaseKeyKinds[static_cast<std::size_t>(kind)];
}

std::string_view lease_mode_text(AuthorityLeaseMode mode) {
  return mode == AuthorityLeaseMode::Write ? "write" : "read";
}

// The result points into the given object, so that object must outlive it. A key that is present
// with a null value counts as found; the callers' own type checks refuse it then.
Result<const json*> lease_json_field(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return fail("missing field `" + std::string(key) + "`");
  return &*it;
}

}  // namespace

std::string_view command_error(AuthorityLeaseError error) {
  switch (error) {
    case AuthorityLeaseError::InvalidRequest: return "AUTHORITY_LEASE_INVALID_REQUEST";
    case AuthorityLeaseError::Busy: return "AUTHORITY_LEASE_BUSY";
    case AuthorityLeaseError::Conflict: return "AUTHORITY_LEASE_CONFLICT";
    case AuthorityLeaseError::NotOwned: return "AUTHORITY_LEASE_NOT_OWNED";
    case AuthorityLeaseError::Stale: return "AUTHORITY_LEASE_STALE";
    case AuthorityLeaseError::InternalFailure: return "AUTHORITY_LEASE_INTERNAL_FAILURE";
  }
  // Reached just for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new enumerator lacks its text.
  return "AUTHORITY_LEASE_INTERNAL_FAILURE";
}

ordered_json to_json(const AuthorityKey& key) {
  const auto& info = lease_kind_info(key.kind);
  ordered_json out = ordered_json::object();
  out["kind"] = info.tag;
  // The second bound covers a key built in code with fewer texts than its kind has names: an Owner
  // key with one text is written with kind and ownerType alone, instead of reading past the
  // vector.
  for (std::size_t i = 0; i < info.field_count && i < key.fields.size(); ++i) out[info.fields[i]] = key.fields[i];
  return out;
}

ordered_json to_json(const AuthorityLeaseRequest& request) {
  ordered_json out = ordered_json::object();
  out["key"] = to_json(request.key);
  out["mode"] = lease_mode_text(request.mode);
  return out;
}

ordered_json to_json(const AuthorityLeaseGrant& grant) {
  ordered_json out = ordered_json::object();
  out["token"] = grant.token;
  out["requestId"] = grant.request_id;
  out["holderKind"] = "callerBound";
  out["registryGeneration"] = grant.registry_generation;
  ordered_json requests = ordered_json::array();
  for (const auto& request : grant.requests) requests.push_back(to_json(request));
  out["requests"] = std::move(requests);
  return out;
}

ordered_json to_json(const AuthorityLeaseValidation& validation) {
  ordered_json out = ordered_json::object();
  // Fixed, because a failed validation travels as an AuthorityLeaseError and has no
  // AuthorityLeaseValidation to write.
  out["valid"] = true;
  out["registryGeneration"] = validation.registry_generation;
  out["requestId"] = validation.request_id;
  return out;
}

ordered_json to_json(const AuthorityLeaseRelease& release) {
  ordered_json out = ordered_json::object();
  out["released"] = release.released;
  return out;
}

// The tag is read first, since it selects the table row that says which fields must follow. The
// texts are taken over as they are, blanks included; trimming is left to normalize_requests.
Result<AuthorityKey> read_authority_key(const json& value) {
  if (!value.is_object()) return fail(tarvend::json::invalid_type(value, "internally tagged enum AuthorityKey"));
  auto tag = lease_json_field(value, "kind");
  if (!tag) return fail(tag.error());
  if (!(*tag)->is_string()) return fail(tarvend::json::invalid_type(**tag, "variant identifier"));
  const auto& name = (*tag)->get_ref<const std::string&>();
  const auto info = std::find_if(kLeaseKeyKinds.begin(), kLeaseKeyKinds.end(),
                                 [&](const LeaseKeyKindInfo& k) { return k.tag == name; });
  if (info == kLeaseKeyKinds.end()) {
    std::array<std::string_view, kLeaseKeyKinds.size()> tags;
    // The accepted tags are gathered from the table, so the message stays right when a row is
    // added.
    for (std::size_t i = 0; i < tags.size(); ++i) tags[i] = kLeaseKeyKinds[i].tag;
    return fail(unknown_variant(name, tags.data(), tags.size()));
  }
  AuthorityKey key{info->kind, {}};
  for (std::size_t i = 0; i < info->field_count; ++i) {
    auto field = lease_json_field(value, info->fields[i]);
    if (!field) return fail(field.error());
    if (!(*field)->is_string()) return fail(tarvend::json::invalid_type(**field, "a string"));
    key.fields.push_back((*field)->get<std::string>());
  }
  return key;
}

Result<AuthorityLeaseRequest> read_authority_lease_request(const json& value) {
  if (!value.is_object()) return fail(tarvend::json::invalid_type(value, "struct AuthorityLeaseRequest"));
  auto key_value = lease_json_field(value, "key");
  if (!key_value) return fail(key_value.error());
  auto key = read_authority_key(**key_value);
  if (!key) return fail(key.error());
  auto mode_value = lease_json_field(value, "mode");
  if (!mode_value) return fail(mode_value.error());
  if (!(*mode_value)->is_string()) return fail(tarvend::json::invalid_type(**mode_value, "variant identifier"));
  const auto& mode = (*mode_value)->get_ref<const std::string&>();
  if (mode != "read" && mode != "write") {
    constexpr std::array<std::string_view, 2> kModes = {"read", "write"};
    return fail(unknown_variant(mode, kModes.data(), kModes.size()));
  }
  return AuthorityLeaseRequest{std::move(*key), mode == "write" ? AuthorityLeaseMode::Write : AuthorityLeaseMode::Read};
}

// One unreadable element refuses the whole list. An empty array passes here and is refused later
// by normalize_requests.
Result<std::vector<AuthorityLeaseRequest>> read_authority_lease_requests(const json& value) {
  if (!value.is_array()) return fail(tarvend::json::invalid_type(value, "a sequence"));
  std::vector<AuthorityLeaseRequest> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto request = read_authority_lease_request(item);
    if (!request) return fail(request.error());
    out.push_back(std::move(*request));
  }
  return out;
}

LeaseResult<std::string> normalized_component(std::string_view text) {
  std::string trimmed = unicode::trim_white_space(text);
  // Tested after trimming, so a text of nothing but white space is refused like an empty one.
  if (trimmed.empty() || trimmed.find('\0') != std::string::npos) {
    return std::unexpected(AuthorityLeaseError::InvalidRequest);
  }
  return trimmed;
}

// Brings equivalent lists to one form. For example, read on project " p1", read on owner (t, o)
// and write on project "p1" become two requests: write on project "p1", then read on owner (t, o),
// as Project ranks before Owner.
LeaseResult<std::vector<AuthorityLeaseRequest>> normalize_requests(const std::vector<AuthorityLeaseRequest>& requests) {
  if (requests.empty()) return std::unexpected(AuthorityLeaseError::InvalidRequest);
  std::vector<AuthorityLeaseRequest> merged;
  for (const auto& request : requests) {
    AuthorityLeaseRequest normalized{AuthorityKey{request.key.kind, {}}, request.mode};
    for (const auto& field : request.key.fields) {
      auto component = normalized_component(field);
      if (!component) return std::unexpected(component.error());
      normalized.key.fields.push_back(std::move(*component));
    }
    // The search uses the trimmed key; with the raw texts, " p1" and "p1" would stay two requests
    // for the same scope.
    const auto same = std::find_if(merged.begin(), merged.end(),
                                   [&](const AuthorityLeaseRequest& m) { return m.key == normalized.key; });
    if (same == merged.end()) {
      // A repeated read changes nothing and a repeated write raises the mode, so the order of
      // duplicates in the input has no effect.
      merged.push_back(std::move(normalized));
    } else if (normalized.mode == AuthorityLeaseMode::Write) {
      same->mode = AuthorityLeaseMode::Write;
    }
  }
  // Keys are unique after the merge, so the key order alone is total.
  std::sort(merged.begin(), merged.end(),
            [](const AuthorityLeaseRequest& a, const AuthorityLeaseRequest& b) { return a.key < b.key; });
  return merged;
}

OwnerAuthorityLeaseRegistry::OwnerAuthorityLeaseRegistry(std::string process_generation)
    : generation_(std::move(process_generation)) {}

std::shared_ptr<OwnerAuthorityLeaseRegistry> OwnerAuthorityLeaseRegistry::from_process_generation(
    std::string process_generation) {
  return std::make_shared<OwnerAuthorityLeaseRegistry>(std::move(process_generation));
}

// Takes all the scopes or none: the table is changed by a single insertion after every wanted key
// has been checked against every held lease, so a refusal leaves it as it was.
LeaseResult<AuthorityLeaseGrant> OwnerAuthorityLeaseRegistry::try_acquire_many(
    std::string_view window, std::string_view request_id, const std::vector<AuthorityLeaseRequest>& requests) {
  auto holder = normalized_component(window);
  if (!holder) return std::unexpected(holder.error());
  auto id = normalized_component(request_id);
  if (!id) return std::unexpected(id.error());
  auto normalized = normalize_requests(requests);
  if (!normalized) return std::unexpected(normalized.error());

  // The lock is kept until the return, which makes check and insertion one step. If it were
  // released in between, two windows could both find a key free and both get write leases on it.
  auto state = state_.lock();
  if (state.broken()) return std::unexpected(AuthorityLeaseError::InternalFailure);
  for (const auto& [token, lease] : state->held) {
    for (const auto& wanted : *normalized) {
      const auto held = std::find_if(lease.requests.begin(), lease.requests.end(),
                                     [&](const AuthorityLeaseRequest& r) { return r.key == wanted.key; });
      if (held == lease.requests.end()) continue;
      // Tested before the modes, so a window's second lease on a key it already holds is a
      // Conflict even when both are reads. There is no upgrade in place: a window holding read on
      // "p1" must release it before it can ask for write.
      if (lease.holder == *holder) return std::unexpected(AuthorityLeaseError::Conflict);
      if (held->mode == AuthorityLeaseMode::Write || wanted.mode == AuthorityLeaseMode::Write) {
        return std::unexpected(AuthorityLeaseError::Busy);
      }
    }
  }
  // Built before the next line, which moves the holder, id and request list into the table; in the
  // reverse order the grant would be filled from moved-from values.
  AuthorityLeaseGrant grant{ids::new_uuid_v4(), *id, generation_, *normalized};
  state->held.emplace(grant.token, StoredLease{std::move(*holder), std::move(*id), generation_, std::move(*normalized)});
  return grant;
}

// The caller must name the full set of the lease, not a part of it: a lease on "p1" and "p2"
// checked with "p1" alone is a Conflict, and so is a differing mode. Order and duplicates don't
// matter, since both sides are normalized.
LeaseResult<AuthorityLeaseValidation> OwnerAuthorityLeaseRegistry::validate(
    std::string_view window, std::string_view token, const std::vector<AuthorityLeaseRequest>& requests) {
  auto normalized = normalize_requests(requests);
  if (!normalized) return std::unexpected(normalized.error());

  auto state = state_.lock();
  if (state.broken()) return std::unexpected(AuthorityLeaseError::InternalFailure);
  if (const auto held = state->held.find(token); held != state->held.end()) {
    const StoredLease& lease = held->second;
    // Ownership comes before the comparison of contents, so another window gets NotOwned whatever
    // requests it lists.
    if (lease.holder != window) return std::unexpected(AuthorityLeaseError::NotOwned);
    if (lease.generation != generation_) return std::unexpected(AuthorityLeaseError::Stale);
    if (lease.requests != *normalized) return std::unexpected(AuthorityLeaseError::Conflict);
    return AuthorityLeaseValidation{generation_, lease.request_id};
  }
  if (const auto released = state->released.find(token); released != state->released.end()) {
    return std::unexpected(released->second == window ? AuthorityLeaseError::Stale : AuthorityLeaseError::NotOwned);
  }
  // The token is in neither map, as with one from an earlier process, because both maps start
  // empty.
  return std::unexpected(AuthorityLeaseError::Stale);
}

// Can be repeated by the holder: the first call answers released true, later ones released false
// rather than an error.
LeaseResult<AuthorityLeaseRelease> OwnerAuthorityLeaseRegistry::release(std::string_view window,
                                                                        std::string_view token) {
  auto state = state_.lock();
  if (state.broken()) return std::unexpected(AuthorityLeaseError::InternalFailure);
  if (const auto held = state->held.find(token); held != state->held.end()) {
    if (held->second.holder != window) return std::unexpected(AuthorityLeaseError::NotOwned);
    // Must come before the erase, which destroys the token and holder that are copied here.
    state->released.insert_or_assign(held->first, held->second.holder);
    state->held.erase(held);
    return AuthorityLeaseRelease{true};
  }
  if (const auto released = state->released.find(token); released != state->released.end()) {
    if (released->second == window) return AuthorityLeaseRelease{false};
    return std::unexpected(AuthorityLeaseError::NotOwned);
  }
  return std::unexpected(AuthorityLeaseError::Stale);
}

std::size_t OwnerAuthorityLeaseRegistry::release_caller(std::string_view window) {
  auto state = state_.lock();
  // The caller can't tell this 0 from that of a window that held nothing.
  if (state.broken()) return 0;
  std::size_t ended = 0;
  for (auto it = state->held.begin(); it != state->held.end();) {
    if (it->second.holder != window) {
      ++it;
      continue;
    }
    state->released.insert_or_assign(it->first, it->second.holder);
    // erase returns the following entry, so the iterator is advanced by hand just in the branch
    // that skips a lease.
    it = state->held.erase(it);
    ++ended;
  }
  return ended;
}

}  // namespace tarvend::planning
