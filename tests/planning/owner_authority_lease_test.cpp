// The owner authority lease registry: all-or-nothing grants over keys that do not
// nest, read sharing and write exclusion across windows, and the answers a token gets
// once it is released, foreign or from another process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "planning/owner_authority_lease.hpp"

namespace tarvend::planning {
namespace {

using nlohmann::json;
using E = AuthorityLeaseError;

// Registry generation handed to the registries below. It comes back unchanged in grants and
// validation answers, so the tests can spell out the whole expected JSON.
constexpr const char* kGeneration = "5b0c7f0e-3c1a-4d2e-9f11-0a1b2c3d4e5f";

// The meaning of a field depends on its place: none for the managed root, the id for a project,
// type then id for an owner, and the scope third for a channel scope. Nothing is trimmed here, so
// padded texts reach the registry as a test wrote them.
AuthorityLeaseRequest lease_req(AuthorityKeyKind kind, std::vector<std::string> fields, AuthorityLeaseMode mode) {
  return AuthorityLeaseRequest{AuthorityKey{kind, std::move(fields)}, mode};
}
AuthorityLeaseRequest root(AuthorityLeaseMode m) { return lease_req(AuthorityKeyKind::ManagedRoot, {}, m); }
AuthorityLeaseRequest project(std::string id, AuthorityLeaseMode m) {
  return lease_req(AuthorityKeyKind::Project, {std::move(id)}, m);
}
AuthorityLeaseRequest owner(std::string type, std::string id, AuthorityLeaseMode m) {
  return lease_req(AuthorityKeyKind::Owner, {std::move(type), std::move(id)}, m);
}
AuthorityLeaseRequest scope(std::string type, std::string id, std::string s, AuthorityLeaseMode m) {
  return lease_req(AuthorityKeyKind::ChannelScope, {std::move(type), std::move(id), std::move(s)}, m);
}
constexpr auto R = AuthorityLeaseMode::Read;
constexpr auto W = AuthorityLeaseMode::Write;

// Reduces a result to one string, so a table can list "granted" beside the error codes and a
// failed comparison prints the code itself.
std::string lease_code(const LeaseResult<AuthorityLeaseGrant>& r) {
  return r ? "granted" : std::string(command_error(r.error()));
}

TEST(OwnerAuthorityLease, GrantListsTheNormalizedSetWhateverTheInputOrder) {
  OwnerAuthorityLeaseRegistry registry(kGeneration);
  // Nine requests go in and seven come out. Owner e1 is asked for once padded in read mode and
  // once plain in write mode, and the two merge into one write request. Project p2 is repeated
  // behind an ideographic space, which is trimmed like the ASCII white space.
  auto grant = registry.try_acquire_many(
      "main", "  req-1\t",
      {scope("experiment", "e1", "primary", W), owner(" experiment", "e1 ", R), project("p2", R),
       owner("experiment", "e1", W), root(R), project("p10", R), owner("experiment", "e0", R),
       scope("experiment", "e1", "dedicated_notes", R), project("\u3000p2", R)});
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(grant) << command_error(grant.error());
  EXPECT_TRUE(ids::is_uuid_v4(grant->token));
  // Kinds come first, in the order managedRoot, project, owner, channelScope; within a kind the
  // fields decide. They compare as text, not as numbers, which puts p10 before p2 because '1'
  // sorts below '2'.
  const std::string expected_requests =
      R"([{"key":{"kind":"managedRoot"},"mode":"read"},)"
      R"({"key":{"kind":"project","projectId":"p10"},"mode":"read"},)"
      R"({"key":{"kind":"project","projectId":"p2"},"mode":"read"},)"
      R"({"key":{"kind":"owner","ownerType":"experiment","ownerId":"e0"},"mode":"read"},)"
      R"({"key":{"kind":"owner","ownerType":"experiment","ownerId":"e1"},"mode":"write"},)"
      R"({"key":{"kind":"channelScope","ownerType":"experiment","ownerId":"e1","scope":"dedicated_notes"},"mode":"read"},)"
      R"({"key":{"kind":"channelScope","ownerType":"experiment","ownerId":"e1","scope":"primary"},"mode":"write"}])";
  // The comparison is on the dumped text, so the order of the members counts as well as their
  // values. The request id went in as "  req-1" plus a tab and comes out trimmed.
  EXPECT_EQ(to_json(*grant).dump(), R"({"token":")" + grant->token +
                                        R"(","requestId":"req-1","holderKind":"callerBound","registryGeneration":")" +
                                        kGeneration + R"(","requests":)" + expected_requests + "}");
}

TEST(OwnerAuthorityLease, SortsTextsAsUnsignedBytesWithPrefixesFirst) {
  // "\xc3\xa9" is the UTF-8 form of an accented e. Its first byte is 195 unsigned but -61 as a
  // signed char, so a signed comparison would put it ahead of "a" (97) instead of last.
  auto normalized = normalize_requests({project("\xc3\xa9", R), project("z", R), project("a", R), project("ab", R)});
  ASSERT_TRUE(normalized);
  std::vector<std::string> order;
  // Each request here is a project, whose only field is its id.
  for (const auto& r : *normalized) order.push_back(r.key.fields[0]);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "ab", "z", "\xc3\xa9"}));
}

TEST(OwnerAuthorityLease, RefusesInvalidRequestsBeforeTouchingTheState) {
  OwnerAuthorityLeaseRegistry registry(kGeneration);
  struct Case {
    std::string name, window, request_id;
    std::vector<AuthorityLeaseRequest> requests;
  };
  // Strings with a NUL are built with an explicit length, as the constructor would otherwise stop
  // at the NUL: "prim", the NUL and "ary" make 8 bytes. In "blank key text" a valid project
  // precedes the bad owner, so a registry that stored requests one by one would leave project p
  // held.
  const std::vector<Case> cases = {
      {"empty list", "main", "r", {}},
      {"blank request id", "main", " \t ", {root(R)}},
      {"blank window", "  ", "r", {root(R)}},
      {"blank key text", "main", "r", {project("p", R), owner("review", "   ", W)}},
      {"NUL in key text", "main", "r", {scope("review", "r1", std::string("prim\0ary", 8), W)}},
      {"NUL in request id", "main", std::string("r\0", 2), {root(R)}},
  };
  // All cases share one registry, so a lease left behind by any refused case would still be there
  // for the write requests after the loop.
  for (const auto& c : cases) {
    EXPECT_EQ(lease_code(registry.try_acquire_many(c.window, c.request_id, c.requests)), "AUTHORITY_LEASE_INVALID_REQUEST")
        << c.name;
  }
  // Nothing was stored: every key is still free for another window.
  EXPECT_TRUE(registry.try_acquire_many("other", "r", {project("p", W), owner("review", "r1", W), root(W)}));
  // On validation an invalid list is refused before the token is looked at.
  auto validation = registry.validate("main", "never-granted", {});
  ASSERT_FALSE(validation);
  EXPECT_EQ(validation.error(), E::InvalidRequest);
}

TEST(OwnerAuthorityLease, ReadSharesWriteExcludesAcrossWindowsAndOneWindowNeverStacks) {
  // Window A takes `held` first; then `window`, which may be A again, asks for `wanted`.
  struct Case {
    std::string name;
    AuthorityLeaseRequest held;
    std::string window;
    AuthorityLeaseRequest wanted;
    std::string expected;
  };
  // Two refusals are told apart. BUSY means another window holds the key in a mode that does not
  // go with the wanted one; CONFLICT means the asking window already holds that key itself, and
  // then even read beside read is refused. The scope case asks from A itself, so "granted" also
  // shows that an owner and its scope count as different keys.
  const std::vector<Case> cases = {
      {"read beside read", project("P", R), "B", project("P", R), "granted"},
      {"write beside read", project("P", R), "B", project("P", W), "AUTHORITY_LEASE_BUSY"},
      {"read beside write", project("P", W), "B", project("P", R), "AUTHORITY_LEASE_BUSY"},
      {"same window read again", project("P", R), "A", project("P", R), "AUTHORITY_LEASE_CONFLICT"},
      {"same window write over read", project("P", R), "A", project("P", W), "AUTHORITY_LEASE_CONFLICT"},
      {"owner does not cover its scope", owner("review", "r1", W), "A", scope("review", "r1", "primary", W),
       "granted"},
      {"project does not cover its owner", project("P", W), "B", owner("project", "P", W), "granted"},
      {"managed root covers nothing", owner("review", "r1", W), "B", root(W), "granted"},
      {"texts compare exactly", owner("review", "r1", W), "B", owner("Review", "r1", W), "granted"},
      {"white space around a text is not part of it", owner("review", "r1", W), "B", owner(" review", "r1 ", W),
       "AUTHORITY_LEASE_BUSY"},
  };
  for (const auto& c : cases) {
    // A new registry for each case keeps the lease held in one from deciding the next.
    OwnerAuthorityLeaseRegistry registry(kGeneration);
    ASSERT_TRUE(registry.try_acquire_many("A", "held", {c.held})) << c.name;
    EXPECT_EQ(lease_code(registry.try_acquire_many(c.window, "wanted", {c.wanted})), c.expected) << c.name;
  }
}

TEST(OwnerAuthorityLease, OneConflictingKeyFailsTheWholeAcquisition) {
  OwnerAuthorityLeaseRegistry registry(kGeneration);
  ASSERT_TRUE(registry.try_acquire_many("A", "a", {owner("review", "taken", W)}));
  // Only owner "taken" clashes, as A holds it in write mode. In the given order, and in the
  // normalized one too, three free keys come before it and one after, so a grant made key by key
  // would leave some of them held by B.
  const std::vector<AuthorityLeaseRequest> five = {root(R), project("p", W), owner("review", "r1", W),
                                                   owner("review", "taken", R), scope("review", "r1", "primary", W)};
  EXPECT_EQ(lease_code(registry.try_acquire_many("B", "b", five)), "AUTHORITY_LEASE_BUSY");
  // The other four stayed free: a third window takes all of them in write mode.
  EXPECT_TRUE(registry.try_acquire_many(
      "C", "c", {root(W), project("p", W), owner("review", "r1", W), scope("review", "r1", "primary", W)}));
}

TEST(OwnerAuthorityLease, ValidationNeedsTheSameSetFromTheHoldingWindow) {
  OwnerAuthorityLeaseRegistry registry(kGeneration);
  const std::vector<AuthorityLeaseRequest> granted = {root(R), project("p", R), owner("review", "r1", R),
                                                      scope("review", "r1", "primary", W)};
  auto grant = registry.try_acquire_many("main", "req-7", granted);
  ASSERT_TRUE(grant);
  // The token is part of the case, so one table can hold both the real token and one that was
  // never granted.
  struct Case {
    std::string name, window, token;
    std::vector<AuthorityLeaseRequest> requests;
    std::optional<E> expected;  // nullopt: valid
  };
  // Requests are normalized before they are compared with the grant. In the repeated list six
  // requests shrink to four: root appears twice, and the primary scope in write and in read mode
  // merges into write. After that the set must be equal, so fewer keys, more keys or a weaker mode
  // are each a Conflict. Window labels get no such trimming: "main " is a different window from
  // "main".
  const std::vector<Case> cases = {
      {"the granted set", "main", grant->token, granted, std::nullopt},
      {"the grant's own normalized list", "main", grant->token, grant->requests, std::nullopt},
      {"reordered, repeated, padded",
       "main",
       grant->token,
       {scope(" review", "r1", "primary\n", W), owner("review", "r1", R), project("p", R), root(R), root(R),
        scope("review", "r1", "primary", R)},
       std::nullopt},
      {"a subset", "main", grant->token, {root(R), project("p", R), owner("review", "r1", R)}, E::Conflict},
      {"a further request",
       "main",
       grant->token,
       {root(R), project("p", R), owner("review", "r1", R), scope("review", "r1", "primary", W), project("q", R)},
       E::Conflict},
      {"read where write was granted",
       "main",
       grant->token,
       {root(R), project("p", R), owner("review", "r1", R), scope("review", "r1", "primary", R)},
       E::Conflict},
      {"another window", "second", grant->token, granted, E::NotOwned},
      {"a label that differs only by white space", "main ", grant->token, granted, E::NotOwned},
      {"a token never granted", "main", "11111111-1111-4111-8111-111111111111", granted, E::Stale},
  };
  for (const auto& c : cases) {
    auto validation = registry.validate(c.window, c.token, c.requests);
    if (!c.expected) {
      ASSERT_TRUE(validation) << c.name << ": " << command_error(validation.error());
      // The answer carries the request id stored with the grant; validate() itself is not given
      // one.
      EXPECT_EQ(to_json(*validation).dump(),
                std::string(R"({"valid":true,"registryGeneration":")") + kGeneration + R"(","requestId":"req-7"})")
          << c.name;
    } else {
      ASSERT_FALSE(validation) << c.name;
      EXPECT_EQ(validation.error(), *c.expected) << c.name;
    }
  }
}

TEST(OwnerAuthorityLease, ReleasedTokensAnswerTheirOwnWindowAsStaleAndOthersAsNotOwned) {
  OwnerAuthorityLeaseRegistry registry(kGeneration);
  const std::vector<AuthorityLeaseRequest> set = {owner("review", "r1", W)};
  auto grant = registry.try_acquire_many("main", "r", set);
  ASSERT_TRUE(grant);

  // A foreign release must not end the lease. The owner's release further down still reports true,
  // which it could not do if this call had removed it.
  auto foreign = registry.release("second", grant->token);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), E::NotOwned);

  auto first = registry.release("main", grant->token);
  ASSERT_TRUE(first);
  EXPECT_EQ(to_json(*first).dump(), R"({"released":true})");
  // Releasing twice is a success with `released` false, not an error, so a window may repeat its
  // release without handling a failure.
  auto second = registry.release("main", grant->token);
  ASSERT_TRUE(second);
  EXPECT_EQ(to_json(*second).dump(), R"({"released":false})");

  // The registry still knows who held a released token: the former holder hears Stale, another
  // window NotOwned. A token it has no record of is Stale.
  EXPECT_EQ(registry.validate("main", grant->token, set).error(), E::Stale);
  EXPECT_EQ(registry.validate("second", grant->token, set).error(), E::NotOwned);
  EXPECT_EQ(registry.release("second", grant->token).error(), E::NotOwned);
  EXPECT_EQ(registry.release("main", "never-granted").error(), E::Stale);
  // The key is free at once, for every window.
  EXPECT_TRUE(registry.try_acquire_many("second", "r", set));
}

TEST(OwnerAuthorityLease, ReleaseCallerEndsThatWindowsLeasesOnly) {
  OwnerAuthorityLeaseRegistry registry(kGeneration);
  // A gets two separate leases, and B shares project p with one of them in read mode.
  auto a1 = registry.try_acquire_many("A", "1", {owner("review", "r1", W)});
  auto a2 = registry.try_acquire_many("A", "2", {project("p", R)});
  auto b1 = registry.try_acquire_many("B", "3", {project("p", R)});
  ASSERT_TRUE(a1 && a2 && b1);

  EXPECT_EQ(registry.release_caller("a"), 0u);  // labels compare exactly
  // The result counts the leases ended by this call: both of A's now, none when the call is
  // repeated.
  EXPECT_EQ(registry.release_caller("A"), 2u);
  EXPECT_EQ(registry.release_caller("A"), 0u);

  // Tokens ended this way answer like those released one by one: Stale for their own window,
  // NotOwned for another. B hears NotOwned for a2 even though it holds the same project key under
  // its own token.
  EXPECT_EQ(registry.validate("A", a1->token, {owner("review", "r1", W)}).error(), E::Stale);
  EXPECT_EQ(registry.validate("B", a2->token, {project("p", R)}).error(), E::NotOwned);
  EXPECT_TRUE(registry.validate("B", b1->token, {project("p", R)}));
  // A's write key is free again; B's read lease still keeps writers out of p.
  EXPECT_TRUE(registry.try_acquire_many("C", "4", {owner("review", "r1", W)}));
  // A's read lease on p is gone by now, so B's alone causes the refusal.
  EXPECT_EQ(lease_code(registry.try_acquire_many("C", "5", {project("p", W)})), "AUTHORITY_LEASE_BUSY");
}

TEST(OwnerAuthorityLease, TokensOfAnotherProcessAreStale) {
  OwnerAuthorityLeaseRegistry earlier(kGeneration);
  auto grant = earlier.try_acquire_many("main", "r", {root(W)});
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->registry_generation, kGeneration);

  // A second registry with another generation plays the restarted process. It has no record of the
  // earlier token, so the same window with the same request set gets Stale, not Conflict or
  // NotOwned.
  OwnerAuthorityLeaseRegistry later("0d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6");
  EXPECT_EQ(later.validate("main", grant->token, {root(W)}).error(), E::Stale);
  EXPECT_EQ(later.release("main", grant->token).error(), E::Stale);
  // The root is still held in write mode in `earlier`, yet free here: leases belong to one
  // registry object and are not shared between them.
  auto fresh = later.try_acquire_many("main", "r", {root(W)});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->registry_generation, "0d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6");
  EXPECT_NE(fresh->token, grant->token);
}

TEST(OwnerAuthorityLease, ReaderTakesTheFourKindsAndRefusesEverythingElse) {
  // Unknown members are skipped both in the key ("extra") and in the request ("note").
  auto good = read_authority_lease_requests(json::parse(R"([
    {"key":{"kind":"managedRoot","extra":1},"mode":"read","note":"ignored"},
    {"key":{"kind":"project","projectId":"p"},"mode":"write"},
    {"key":{"kind":"owner","ownerType":"review","ownerId":"r"},"mode":"read"},
    {"key":{"kind":"channelScope","ownerType":"review","ownerId":"r","scope":"primary"},"mode":"write"}
  ])"));
  ASSERT_TRUE(good) << good.error();
  ASSERT_EQ(good->size(), 4u);
  EXPECT_EQ((*good)[3], scope("review", "r", "primary", W));

  // Messages are compared whole, so their wording is fixed by this table. Kinds and modes are
  // matched with their case: "Project" and "Write" are unknown variants. A number is not turned
  // into a string, and an array is refused even when it holds a kind and a mode in order.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"key":{"kind":"root"},"mode":"read"})",
       "unknown variant `root`, expected one of `managedRoot`, `project`, `owner` or `channelScope`"},
      {R"({"key":{"kind":"Project","projectId":"p"},"mode":"read"})",
       "unknown variant `Project`, expected one of `managedRoot`, `project`, `owner` or `channelScope`"},
      {R"({"key":{"kind":"owner","ownerType":"review"},"mode":"read"})", "missing field `ownerId`"},
      {R"({"key":{"kind":"project","projectId":7},"mode":"read"})", "invalid type: integer `7`, expected a string"},
      {R"({"key":{"projectId":"p"},"mode":"read"})", "missing field `kind`"},
      {R"({"key":{"kind":"managedRoot"}})", "missing field `mode`"},
      {R"({"key":{"kind":"managedRoot"},"mode":"Write"})", "unknown variant `Write`, expected `read` or `write`"},
      {R"({"mode":"read"})", "missing field `key`"},
      {R"(["managedRoot","read"])", "invalid type: sequence, expected struct AuthorityLeaseRequest"},
      {R"({"key":"managedRoot","mode":"read"})",
       "invalid type: string \"managedRoot\", expected internally tagged enum AuthorityKey"},
  };
  for (const auto& [text, message] : refused) {
    auto read = read_authority_lease_request(json::parse(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), message) << text;
  }
  // The outer value must be an array. A single object is refused as a map before its malformed
  // "key" is looked at.
  EXPECT_EQ(read_authority_lease_requests(json::parse(R"({"key":1})")).error(), "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace tarvend::planning
