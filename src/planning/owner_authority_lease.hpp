#pragma once
// Which window may read or write which scope of the workspace, decided in memory.
//
// A window asks for a set of scopes at once, each in read or write mode, and gets all
// of them under one random token or none of them. Read leases on one key are shared
// among windows; a write lease excludes every other window's lease on that key. Keys
// are compared for equality only: a project key does not cover the owners in it, and
// the managed-root key covers nothing but itself, so a caller that needs exclusion
// at several levels lists one key per level. Leases are bound to the window that
// took them; they end when that window releases them or is destroyed, or when the
// process ends. Every grant carries the registry generation (the process
// generation), so a token of an earlier process is recognised as stale.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/breakable_lock.hpp"
#include "common/error.hpp"

namespace tarvend::planning {

// Ranked in this order for sorting.
enum class AuthorityKeyKind { ManagedRoot, Project, Owner, ChannelScope };

// One scope: its kind and the kind's texts in field order (none; projectId;
// ownerType, ownerId; ownerType, ownerId, scope).
struct AuthorityKey {
  AuthorityKeyKind kind = AuthorityKeyKind::ManagedRoot;
  std::vector<std::string> fields;

  // Kind rank, then the texts in field order, byte by byte as unsigned bytes.
  auto operator<=>(const AuthorityKey&) const = default;
  bool operator==(const AuthorityKey&) const = default;
};

enum class AuthorityLeaseMode { Read, Write };

struct AuthorityLeaseRequest {
  AuthorityKey key;
  AuthorityLeaseMode mode = AuthorityLeaseMode::Read;
  bool operator==(const AuthorityLeaseRequest&) const = default;
};

enum class AuthorityLeaseError { InvalidRequest, Busy, Conflict, NotOwned, Stale, InternalFailure };

// The code text, which is also the whole rejection text of the lease commands.
std::string_view command_error(AuthorityLeaseError error);

struct AuthorityLeaseGrant {
  std::string token;
  std::string request_id;
  std::string registry_generation;
  std::vector<AuthorityLeaseRequest> requests;  // normalized
};

struct AuthorityLeaseValidation {
  std::string registry_generation;
  std::string request_id;
};

struct AuthorityLeaseRelease {
  bool released = false;
};

template <class T>
using LeaseResult = std::expected<T, AuthorityLeaseError>;

// The JSON forms: {"kind": ..., fields...}, {"key": ..., "mode": ...}.
nlohmann::ordered_json to_json(const AuthorityKey& key);
nlohmann::ordered_json to_json(const AuthorityLeaseRequest& request);
nlohmann::ordered_json to_json(const AuthorityLeaseGrant& grant);
nlohmann::ordered_json to_json(const AuthorityLeaseValidation& validation);
nlohmann::ordered_json to_json(const AuthorityLeaseRelease& release);

// The readers of the JSON forms; other keys of an object are ignored. The error is
// the reader's message.
Result<AuthorityKey> read_authority_key(const nlohmann::json& value);
Result<AuthorityLeaseRequest> read_authority_lease_request(const nlohmann::json& value);
Result<std::vector<AuthorityLeaseRequest>> read_authority_lease_requests(const nlohmann::json& value);

// The text with white space (the Unicode property) removed from both ends; refused
// when the result is empty or holds a NUL byte.
LeaseResult<std::string> normalized_component(std::string_view text);

// Texts trimmed, requests on equal keys merged (write wins), sorted by key and then
// write before read. Refuses an empty list and any refused text.
LeaseResult<std::vector<AuthorityLeaseRequest>> normalize_requests(const std::vector<AuthorityLeaseRequest>& requests);

class OwnerAuthorityLeaseRegistry {
 public:
  // Empty, stamped with a copy of the process generation's text.
  explicit OwnerAuthorityLeaseRegistry(std::string process_generation);
  static std::shared_ptr<OwnerAuthorityLeaseRegistry> from_process_generation(std::string process_generation);

  LeaseResult<AuthorityLeaseGrant> try_acquire_many(std::string_view window, std::string_view request_id,
                                                    const std::vector<AuthorityLeaseRequest>& requests);
  // Changes nothing.
  LeaseResult<AuthorityLeaseValidation> validate(std::string_view window, std::string_view token,
                                                 const std::vector<AuthorityLeaseRequest>& requests);
  LeaseResult<AuthorityLeaseRelease> release(std::string_view window, std::string_view token);
  // Ends every lease the window holds; returns how many. Never fails.
  std::size_t release_caller(std::string_view window);

  const std::string& registry_generation() const { return generation_; }

 private:
  struct StoredLease {
    std::string holder;
    std::string request_id;
    std::string generation;
    std::vector<AuthorityLeaseRequest> requests;
  };
  struct State {
    std::map<std::string, StoredLease, std::less<>> held;
    // Token -> the holder's label. Kept for the life of the process, so a token
    // answers as released (not as unknown) to its own window.
    std::map<std::string, std::string, std::less<>> released;
  };

  std::string generation_;
  BreakableLock<State> state_;
};

}  // namespace tarvend::planning
