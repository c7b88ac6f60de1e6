// Creating a context request inside a settlement, and the check a repeated settlement
// makes against what was stored.
#include <gtest/gtest.h>

#include <functional>

#include "ai_fixture.hpp"
#include "ai_material/context_request_store.hpp"
#include "ai_material/context_requests.hpp"
#include "common/json.hpp"
#include "context_request_fixture.hpp"

namespace tarvend::ai_material {
namespace {

using nlohmann::json;
using test::context_request_fixture::candidate;
using test::context_request_fixture::new_request;

// Takes JSON requests through the reader, the validator, the insert and the replay check, and
// compares the exact error words of each refusal. The helpers turn a result into "ok" or its error
// text, so one string comparison covers both outcomes. The store tests share a database holding
// two succeeded attempts, and a request has to be inserted before a replay of it can match. A
// value the reader refuses is recorded here as a failure and replaced by an empty input, so the
// calling test runs on.
NewAIContextRequestInput read_input(const json& value) {
  auto input = read_new_context_request_input(value);
  EXPECT_TRUE(input) << input.error();
  return input ? *input : NewAIContextRequestInput{};
}

// Cases must have a shape the reader accepts, since a refusal there fails the test in read_input
// before any rule is reached. A `source` that is a list gets through the reader and is left for
// the validator to refuse.
std::string validation_of(const json& value) {
  auto valid = validate_context_request_input(read_input(value));
  return valid ? "ok" : valid.error();
}

// The callback receives a reference into a fresh request, so it can edit or erase one member of
// the snapshot while the others keep their accepted values.
json with_source(const std::function<void(json&)>& change) {
  json request = new_request("r1");
  change(request["source"]);
  return request;
}

// The parentheses matter twice: they pick the vector's count constructor, and they turn the vector
// into one flat array, where braces could nest it in another. The n entries are identical, and the
// validator does not object to duplicates.
json entries(std::size_t n, const json& entry) { return json(std::vector<json>(n, entry)); }

TEST(ContextRequestInput, RulesRunInOrderWithTheirOwnWords) {
  // The two codes divide the rules. This one reports shape, entry counts, pairing and lifecycle
  // state; the one below reports text lengths and the size limit on reviewedCandidates.
  const std::string invalid = "code=AI_CONTEXT_REQUEST_INVALID message=";
  const std::string text = "code=AI_DURABLE_INPUT_INVALID message=";
  const json ref = {{"refKind", "FILE_REF"}, {"refId", "f-notes"}, {"contributionKind", "BODY_CONTENT"}};
  // Same kind, id and contribution as `ref`, so equal numbers of the two pair up and only the
  // counts decide the rows that repeat them.
  const json available = candidate("FILE_REF", "f-notes", "BODY_CONTENT");
  json unavailable = available;
  unavailable["availability"] = "unavailable";
  // Limits are tried on both sides where it matters: an id of 200 characters passes and 201 fails,
  // 24 requestable refs pass and 25 fail. Spaces alone count as no text, so "   " gets the same
  // message as 201 characters. The row with 9 refs also has 9 candidates, so the entry limit is
  // reported and not the pairing rule that 8 refs with 7 candidates break.
  const struct {
    const char* what;
    json request;
    std::string expected;
  } cases[] = {
      {"the producer's request", new_request("r1"), "ok"},
      {"an id of 200 characters", new_request(std::string(200, 'r')), "ok"},
      {"an id of 201 characters", new_request(std::string(201, 'r')),
       text + "contextRequest.id must contain 1..=200 characters"},
      {"an id of spaces", new_request("   "), text + "contextRequest.id must contain 1..=200 characters"},
      {"a reason of 601 characters", new_request("r1", {{"reason", std::string(601, 'x')}}),
       text + "contextRequest.reason must contain 1..=600 characters"},
      {"createdAt of 81 characters", new_request("r1", {{"createdAt", std::string(81, '2')}}),
       text + "contextRequest.createdAt must contain 1..=80 characters"},
      {"a source that is a list", new_request("r1", {{"source", json::array()}}),
       invalid + "Context Request source snapshot must be an object"},
      {"contextMode STANDARD_CONTEXT", with_source([](json& s) { s["contextMode"] = "STANDARD_CONTEXT"; }), "ok"},
      {"contextMode in lower case", with_source([](json& s) { s["contextMode"] = "standard"; }),
       invalid + "Context Request source snapshot is incomplete or incompatible"},
      {"a budget that is no object", with_source([](json& s) { s["contextBudget"] = 12000; }),
       invalid + "Context Request source snapshot is incomplete or incompatible"},
      {"a blank review fingerprint", with_source([](json& s) { s["contextReviewFingerprint"] = " "; }),
       invalid + "Context Request source snapshot is incomplete or incompatible"},
      {"no research objects", with_source([](json& s) { s.erase("researchObjects"); }),
       invalid + "contextRequest.source.researchObjects must be a JSON array"},
      {"empty research objects", with_source([](json& s) { s["researchObjects"] = json::array(); }),
       invalid + "contextRequest.source.researchObjects must contain 1..=8 entries without truncation"},
      {"24 requestable refs", with_source([&](json& s) { s["requestableRefs"] = entries(24, ref); }), "ok"},
      {"25 requestable refs", with_source([&](json& s) { s["requestableRefs"] = entries(25, ref); }),
       invalid + "contextRequest.source.requestableRefs must contain 1..=24 entries without truncation"},
      {"8 refs with 8 candidates",
       new_request("r1", {{"requestedRefs", entries(8, ref)}, {"reviewedCandidates", entries(8, available)}}), "ok"},
      {"9 refs", new_request("r1", {{"requestedRefs", entries(9, ref)}, {"reviewedCandidates", entries(9, available)}}),
       invalid + "contextRequest.requestedRefs must contain 1..=8 entries without truncation"},
      {"8 refs with 7 candidates",
       new_request("r1", {{"requestedRefs", entries(8, ref)}, {"reviewedCandidates", entries(7, available)}}),
       invalid + "Every requested ref must have exactly one canonical reviewed candidate"},
      {"a candidate too large to keep",
       new_request("r1", {{"reviewedCandidates", json::array({{{"label", std::string(131072, 'x')}}})}}),
       text + "contextRequest.reviewedCandidates exceeds the safe trace limit"},
      {"PENDING with an unavailable candidate", new_request("r1", {{"reviewedCandidates", json::array({unavailable})}}),
       invalid + "Context Request initial lifecycle state is inconsistent with its reviewed candidates"},
      {"PENDING with a reason why it is invalid", new_request("r1", {{"invalidReason", "Gone."}}),
       invalid + "Context Request initial lifecycle state is inconsistent with its reviewed candidates"},
      {"STALE_OR_INVALID with a reason",
       new_request("r1", {{"reviewedCandidates", json::array({unavailable})},
                          {"initialState", "STALE_OR_INVALID"},
                          {"invalidReason", std::string(600, 'x')}}),
       "ok"},
      {"STALE_OR_INVALID with a blank reason",
       new_request("r1", {{"initialState", "STALE_OR_INVALID"}, {"invalidReason", " "}}),
       invalid + "Context Request initial lifecycle state is inconsistent with its reviewed candidates"},
      {"STALE_OR_INVALID with a 601-character reason",
       new_request("r1", {{"initialState", "STALE_OR_INVALID"}, {"invalidReason", std::string(601, 'x')}}),
       invalid + "Context Request initial lifecycle state is inconsistent with its reviewed candidates"},
      {"another state", new_request("r1", {{"initialState", "APPROVED"}}),
       invalid + "Context Request initial lifecycle state is inconsistent with its reviewed candidates"},
  };
  // EXPECT keeps the loop going after a mismatch, and `what` tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(validation_of(c.request), c.expected) << c.what;
}

// The reader is strict about the set of keys, unlike the validator, which judges their values. It
// also accepts an array of eight values, in the order in which the unknown-field message lists the
// keys.
TEST(ContextRequestInput, TheReaderTakesExactlyItsKeysOrItsEightValues) {
  EXPECT_EQ(read_new_context_request_input(new_request("r1", {{"extra", 1}})).error(),
            "unknown field `extra`, expected one of `id`, `source`, `reason`, `requestedRefs`, `reviewedCandidates`, "
            "`initialState`, `invalidReason`, `createdAt`");
  json missing = new_request("r1");
  missing.erase("createdAt");
  EXPECT_EQ(read_new_context_request_input(missing).error(), "missing field `createdAt`");
  // `r` is const, so operator[] cannot add a key that is absent; each key read below has to exist
  // in the fixture's request.
  const json r = new_request("r1", {{"invalidReason", nullptr}});
  auto positional = read_new_context_request_input(json::array(
      {r["id"], r["source"], r["reason"], r["requestedRefs"], r["reviewedCandidates"], r["initialState"], nullptr,
       r["createdAt"]}));
  // Fatal on purpose, because the next lines dereference the result.
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->created_at, "2025-01-02T03:06:00.000Z");
  // The null in seventh place is read as an absent reason, not as an empty text.
  EXPECT_FALSE(positional->invalid_reason);
  EXPECT_FALSE(read_new_context_request_input(json::array({r["id"]})));
}

// A conversation whose chat attempt a1 succeeded with the answer m2.
class ContextRequestStore : public ::testing::Test {
 protected:
  // Messages go in before the attempts that name them. The second turn, a2 with its answer m4,
  // exists because an attempt can be the source of one request only, so a test that stores a
  // second request needs another attempt.
  void SetUp() override {
    test::ai::add_conversation(db_, "c1");
    test::ai::add_message(db_, "m1", "c1", 1);
    test::ai::add_message(db_, "m2", "c1", 2, "assistant");
    test::ai::add_attempt(db_, test::ai::Attempt("a1", "c1", 1, "m1").succeeded("m2"));
    test::ai::add_message(db_, "m3", "c1", 3);
    test::ai::add_message(db_, "m4", "c1", 4, "assistant");
    test::ai::add_attempt(db_, test::ai::Attempt("a2", "c1", 2, "m3").succeeded("m4"));
  }

  // The attempt comes before the message here, while insert_context_request takes the message
  // first. All of them are strings, so a swapped pair still compiles.
  std::string insert(const json& request, const std::string& attempt = "a1", const std::string& message = "m2") {
    auto done = insert_context_request(db_, "c1", message, attempt, read_input(request));
    return done ? "ok" : done.error();
  }
  // The defaults are in the opposite order to those of insert: message first, then attempt. An
  // empty `request` stands for a settlement repeated without any context request.
  std::string replay(const std::optional<json>& request, const std::string& message = "m2",
                     const std::string& attempt = "a1") {
    std::optional<NewAIContextRequestInput> input;
    if (request) input = read_input(*request);
    auto same = assert_idempotent_context_request(db_, attempt, message, input);
    return same ? "ok" : same.error();
  }
  // The checks are EXPECT because ASSERT cannot be used in a function that returns a value. The
  // record is returned as a copy, so it outlives the list it was read into.
  AIContextRequestRecord stored(std::size_t index = 0) {
    auto requests = read_context_requests(db_, "c1");
    EXPECT_TRUE(requests) << requests.error();
    EXPECT_GT(requests->size(), index);
    return requests->at(index);
  }

  // gtest builds a new fixture object for each test, so this runs again each time, before SetUp
  // fills the database.
  store::sqlite::Connection db_ = test::ai::open_db(58);
};

TEST_F(ContextRequestStore, APendingRequestIsStoredUndecided) {
  ASSERT_EQ(insert(new_request("r1")), "ok");
  const auto r = stored();
  EXPECT_EQ(r.state, "PENDING");
  EXPECT_EQ(r.source_message_id, "m2");
  EXPECT_EQ(r.source_call_attempt_id, "a1");
  EXPECT_TRUE(tarvend::json::same_value(r.reviewed_candidates, new_request("r1")["reviewedCandidates"]));
  // The OR is false only if all four are empty, so a single decision field filled at insertion
  // fails the test.
  EXPECT_FALSE(r.decision_type || r.decision_at || r.decision_reason || r.decision_action_message_id);
}

// No one decides a request that is stale from the start, so the insert fills the decision itself:
// type STALE, the time from createdAt, the reason from invalidReason, and no action message.
TEST_F(ContextRequestStore, ARequestBornStaleCarriesItsCreationTimeAndReason) {
  json unavailable = candidate("FILE_REF", "f-notes", "BODY_CONTENT");
  unavailable["availability"] = "unavailable";
  const std::string why = "One or more canonical requested refs were unavailable at response settlement.";
  ASSERT_EQ(insert(new_request("r1", {{"reviewedCandidates", json::array({unavailable})},
                                      {"initialState", "STALE_OR_INVALID"},
                                      {"invalidReason", why}})),
            "ok");
  const auto r = stored();
  EXPECT_EQ(r.state, "STALE_OR_INVALID");
  EXPECT_EQ(r.decision_type, "STALE");
  EXPECT_EQ(r.decision_at, "2025-01-02T03:06:00.000Z");
  EXPECT_EQ(r.decision_reason, why);
  EXPECT_FALSE(r.decision_action_message_id);
}

TEST_F(ContextRequestStore, AStoreRefusalKeepsTheStoresWords) {
  ASSERT_EQ(insert(new_request("r1")), "ok");
  // Another attempt and message with the same id, so only the uniqueness of the id can refuse it.
  EXPECT_EQ(insert(new_request("r1"), "a2", "m4"),
            "code=AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED message=UNIQUE constraint failed: ai_context_requests.id");
  // Now the id is new and the attempt is the one already used, which shows the second constraint:
  // one request per source attempt.
  EXPECT_EQ(insert(new_request("r2"), "a1", "m2"),
            "code=AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED message=UNIQUE constraint failed: "
            "ai_context_requests.source_call_attempt_id");
}

TEST_F(ContextRequestStore, AReplayMustCarryTheStoredRequestWhateverWasDecidedSince) {
  ASSERT_EQ(insert(new_request("r1")), "ok");
  // Changes the row as a later decision would. The replays below still have to be compared with
  // what was settled, not with the present state.
  ASSERT_TRUE(db_.exec("UPDATE ai_context_requests SET state='STALE_OR_INVALID',decision_type='STALE',"
                       "decision_at='t',decision_reason='Changed.'"));
  json reordered_members = new_request("r1");
  // Each value has to repeat the fixture's, since any difference besides member order would make
  // this row a conflict.
  reordered_members["source"] = json::parse(R"({"requestableRefs":[{"refId":"f-notes","refKind":"FILE_REF"}],
      "researchObjects":[{"objectId":"p1","objectType":"project"}],"contextReviewFingerprint":"review-fp-1",
      "contextBudget":{"limit":12000},"contextMode":"BRIEF","projectId":"p1"})");
  // Uses the id r2 because r1 is stored already and ids are unique. The ref and its candidate are
  // added together to keep the pairing rule satisfied.
  json two_refs = new_request("r2");
  const json second = {{"refKind", "AI_RESEARCH_OBJECT"}, {"refId", "e1"}, {"contributionKind", "IDENTITY_METADATA"}};
  two_refs["requestedRefs"].push_back(second);
  two_refs["reviewedCandidates"].push_back(candidate("AI_RESEARCH_OBJECT", "e1", "IDENTITY_METADATA"));
  const std::string overwritten = "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt Context Request cannot be overwritten";
  json float_budget = new_request("r1");
  // nlohmann's own == holds 12000 and 12000.0 equal, yet the replay must refuse this one, so the
  // check is stricter than that operator.
  float_budget["source"]["contextBudget"]["limit"] = 12000.0;
  // createdAt is the one changed value that passes. The request with a blank reason gets the
  // validator's error instead of a conflict, so validation comes before the comparison.
  const struct {
    const char* what;
    std::optional<json> request;
    std::string message;
    std::string expected;
  } cases[] = {
      {"the same request", new_request("r1"), "m2", "ok"},
      {"another creation time", new_request("r1", {{"createdAt", "2025-02-01T00:00:00.000Z"}}), "m2", "ok"},
      {"the snapshot's members in another order", reordered_members, "m2", "ok"},
      {"a changed reason", new_request("r1", {{"reason", "Other words."}}), "m2", overwritten},
      {"another id", new_request("r9"), "m2", overwritten},
      {"another assistant message", new_request("r1"), "m9", overwritten},
      {"a budget of 12000.0", float_budget, "m2", overwritten},
      {"an invalid request", new_request("r1", {{"reason", " "}}), "m2",
       "code=AI_DURABLE_INPUT_INVALID message=contextRequest.reason must contain 1..=600 characters"},
      {"no request", std::nullopt, "m2",
       "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt Context Request cannot be removed on replay"},
  };
  for (const auto& c : cases) EXPECT_EQ(replay(c.request, c.message), c.expected) << c.what;

  // Two requested refs in the stored order pass; the same entries reversed do not.
  ASSERT_EQ(insert(two_refs, "a2", "m4"), "ok");
  EXPECT_EQ(replay(two_refs, "m4", "a2"), "ok");
  json reversed = two_refs;
  // Only the refs are turned round and the candidates stay put, so e1, added last, now comes
  // first. Array order counts, unlike member order.
  std::reverse(reversed["requestedRefs"].begin(), reversed["requestedRefs"].end());
  EXPECT_EQ(replay(reversed, "m4", "a2"), overwritten);
}

TEST_F(ContextRequestStore, AReplayNeitherAddsNorChangesABornStaleRequest) {
  // Runs while nothing is stored: no request then matches no request, whereas the next line brings
  // one the settlement never kept.
  EXPECT_EQ(replay(std::nullopt), "ok");
  EXPECT_EQ(replay(new_request("r1")),
            "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt Context Request is missing on replay");
  const json stale = new_request("r1", {{"initialState", "STALE_OR_INVALID"}, {"invalidReason", "Gone."}});
  ASSERT_EQ(insert(stale), "ok");
  EXPECT_EQ(replay(stale), "ok");
  // For a request stored as stale, invalidReason is part of what must match: "Other." against the
  // stored "Gone." is a conflict.
  EXPECT_EQ(replay(new_request("r1", {{"initialState", "STALE_OR_INVALID"}, {"invalidReason", "Other."}})),
            "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt Context Request cannot be overwritten");
  // Settled PENDING, it may be in any state now; settled stale, it must still be stale.
  EXPECT_EQ(replay(new_request("r1")), "ok");
}

TEST_F(ContextRequestStore, AStoredColumnThatNoLongerParsesFailsTheReplay) {
  ASSERT_EQ(insert(new_request("r1")), "ok");
  ASSERT_TRUE(db_.exec("PRAGMA ignore_check_constraints=ON; UPDATE ai_context_requests SET requested_refs_json='['"));
  EXPECT_EQ(replay(new_request("r1")),
            "code=AI_DURABLE_READ_FAILED message=invalid context_request_requested_refs JSON");
}

}  // namespace
}  // namespace tarvend::ai_material
