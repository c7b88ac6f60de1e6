// The Context Request and Standard Result contract validators, the canonical tuples
// and the example outcome.
#include "ai_gateway/response_contracts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "envelope_fixture.hpp"

using namespace tarvend::ai_gateway;
using namespace tarvend::test::ai_gateway;
using nlohmann::json;

namespace {

// The validator tests below compare whole messages with these constants, so rewording a message in
// the validators fails them until the text here is changed too.
const std::string kUnknownContract =
    "The typed Context Request response contract is unknown or outside its exact bounds.";
const std::string kMalformedIndex = "The typed Context Request requestable index is malformed.";
const std::string kResearchObjectBody = "AI Research Objects cannot expose BODY_CONTENT through Context Request.";
const std::string kCrossProject = "The typed Context Request index cannot cross Project scope.";
const std::string kDuplicate = "The typed Context Request index contains a duplicate canonical ref.";
// One message serves two faults of the already-supplied index: an entry that is malformed and an
// entry of another project. On the requestable side the two have separate messages.
const std::string kSuppliedMalformed =
    "The typed Context Request already-supplied index is malformed or crosses Project scope.";
const std::string kReadvertised = "The typed Context Request index re-advertises an already-supplied contribution.";
const std::string kUnknownStandardResult =
    "The typed Standard Result outcome contract is unknown or outside its exact bounds.";

// Builds one entry of the requestable index. The defaults give a valid project and label, so a
// case passes only the argument it wants to spoil. A braced list such as {"BODY_CONTENT",
// "BODY_CONTENT"} reaches `kinds` as a JSON array of strings, because nlohmann makes an object
// only from a list whose elements are all pairs starting with a string.
json requestable(std::string_view kind, std::string_view id, json kinds, std::string_view project = "p1",
                 std::string_view label = "label") {
  return {{"refKind", kind},
          {"refId", id},
          {"projectId", project},
          {"label", label},
          {"allowedContributionKinds", std::move(kinds)}};
}

// Builds one entry of the already-supplied index. It carries a single contribution where a
// requestable entry carries a list, so a ref supplied in two ways needs two entries.
json supplied(std::string_view kind, std::string_view id, std::string_view contribution,
              std::string_view project = "p1") {
  return {{"refKind", kind}, {"refId", id}, {"projectId", project}, {"contributionKind", contribution}};
}

// The running number keeps the ids distinct (count 64 gives fr-0 to fr-63), so a long list can be
// refused for its length only and not for a duplicate ref.
json many_requestable(std::size_t count) {
  json refs = json::array();
  for (std::size_t i = 0; i < count; ++i)
    refs.push_back(requestable("FILE_REF", "fr-" + std::to_string(i), {"IDENTITY_METADATA"}));
  return refs;
}

// These entries use another ref kind and another id prefix than many_requestable, so the two lists
// can be combined without re-advertising anything. They supply identity only, since a supplied
// research object body is refused by itself.
json many_supplied(std::size_t count) {
  json refs = json::array();
  for (std::size_t i = 0; i < count; ++i)
    refs.push_back(supplied("AI_RESEARCH_OBJECT", "o-" + std::to_string(i), "IDENTITY_METADATA"));
  return refs;
}

// The validator's message, or "" when the contract passes.
std::string context_request_verdict(const json& contract) {
  // Decoding and validating are separate stages. A decode failure is returned with a prefix that
  // no expected message has, so it cannot pass for a validator's refusal: a case expecting a
  // message must decode first and then be turned down.
  const auto decoded_contract = decode_context_request_response_contract(contract);
  if (!decoded_contract) return "decode: " + decoded_contract.error();
  const auto verdict = validate_context_request_response_contract(*decoded_contract);
  if (verdict) return "";
  // Whatever rule was broken, the error has the same code, is not retryable and carries no status;
  // only the message tells the rules apart. EXPECT is not fatal, so the message is still returned
  // and compared when one of these checks fails.
  EXPECT_EQ(verdict.error().code, "material_prompt_assembly_failed");
  EXPECT_FALSE(verdict.error().retryable);
  EXPECT_FALSE(verdict.error().status);
  return verdict.error().message;
}

}  // namespace

TEST(ContextRequestContract, AcceptsOnlyTheCanonicalTextsAndAWellFormedIndex) {
  const json base_requestable = json::array({requestable("FILE_REF", "fr-2", {"IDENTITY_METADATA", "BODY_CONTENT"})});
  const json base_supplied = json::array({supplied("FILE_REF", "fr-1", "BODY_CONTENT")});
  // Builds a new contract on each call before changing it, so one case's edit cannot leak into the
  // next.
  const auto with = [&](std::function<void(json&)> change) {
    json contract = context_request_contract_json(base_requestable, base_supplied);
    change(contract);
    return contract;
  };
  // Wraps the given lists in otherwise canonical contract texts, so the verdict depends on the
  // indexes alone. The supplied list may be empty, as in the case with 64 requestable refs, while
  // an empty requestable list is refused.
  const auto indexes = [](json requestable_refs, json supplied_refs = json::array()) {
    return context_request_contract_json(std::move(requestable_refs), std::move(supplied_refs));
  };
  // The longest label accepted; the case that appends one more character to it is refused.
  const std::string label_160(160, 'l');

  // One contract and the verdict expected for it, where an empty message means that it passes.
  struct Case {
    const char* what;
    json contract;
    std::string message;
  };
  // Limits are tested on both sides: 64 refs pass and 65 do not. A wrong count gives the
  // unknown-contract message, a bad entry the malformed one. A requestable ref is identified by
  // kind and id: "a" under two kinds passes, but "a" twice as FILE_REF is a duplicate even with
  // different allowed kinds. Re-advertising is judged per contribution, so after the body of fr-2
  // was supplied its identity may still be offered. Where two rules are broken at once, a
  // malformed entry is reported before a re-advertised one.
  const std::vector<Case> cases = {
      {"the canonical contract", with([](json&) {}), ""},
      {"another contract name", with([](json& c) { c["contract"] = "MORVIK_CONTEXT_REQUEST_V2"; }), kUnknownContract},
      {"another wrapper", with([](json& c) { c["wrapperStart"] = "<context_request>"; }), kUnknownContract},
      {"another wrapper end", with([](json& c) { c["wrapperEnd"] = "</morvik_context_request> "; }), kUnknownContract},
      {"reversed kinds", with([](json& c) {
         // The same two kinds in the other order are refused, so the order of this list is part of
         // the contract.
         c["contributionKinds"] = {"BODY_CONTENT", "IDENTITY_METADATA"};
       }),
       kUnknownContract},
      {"64 requestable refs", indexes(many_requestable(64)), ""},
      {"65 requestable refs", indexes(many_requestable(65)), kUnknownContract},
      {"no requestable ref", indexes(json::array()), kUnknownContract},
      {"64 supplied refs", indexes(many_requestable(1), many_supplied(64)), ""},
      {"65 supplied refs", indexes(many_requestable(1), many_supplied(65)), kUnknownContract},
      {"a 160-character label", indexes(json::array({requestable("FILE_REF", "f", {"BODY_CONTENT"}, "p1", label_160)})),
       ""},
      {"a 161-character label",
       indexes(json::array({requestable("FILE_REF", "f", {"BODY_CONTENT"}, "p1", label_160 + "l")})), kMalformedIndex},
      {"a label with a trailing space",
       indexes(json::array({requestable("FILE_REF", "f", {"BODY_CONTENT"}, "p1", "l ")})), kMalformedIndex},
      {"a blank project", indexes(json::array({requestable("FILE_REF", "f", {"BODY_CONTENT"}, " ")})), kMalformedIndex},
      {"a ref id with NUL", indexes(json::array({requestable("FILE_REF", std::string("f\0g", 3), {"BODY_CONTENT"})})),
       kMalformedIndex},
      {"a 201-character ref id",
       indexes(json::array({requestable("FILE_REF", std::string(201, 'f'), {"BODY_CONTENT"})})), kMalformedIndex},
      {"an unknown ref kind", indexes(json::array({requestable("FILE", "f", {"BODY_CONTENT"})})), kMalformedIndex},
      {"no allowed kind", indexes(json::array({requestable("FILE_REF", "f", json::array())})), kMalformedIndex},
      {"three allowed kinds",
       indexes(json::array({requestable("FILE_REF", "f", {"BODY_CONTENT", "BODY_CONTENT", "IDENTITY_METADATA"})})),
       kMalformedIndex},
      {"the same kind twice", indexes(json::array({requestable("FILE_REF", "f", {"BODY_CONTENT", "BODY_CONTENT"})})),
       ""},
      {"a research object by identity",
       indexes(json::array({requestable("AI_RESEARCH_OBJECT", "o", {"IDENTITY_METADATA"})})), ""},
      {"a research object with its body",
       indexes(json::array({requestable("AI_RESEARCH_OBJECT", "o", {"IDENTITY_METADATA", "BODY_CONTENT"})})),
       kResearchObjectBody},
      {"two projects",
       indexes(json::array(
           {requestable("FILE_REF", "a", {"BODY_CONTENT"}), requestable("FILE_REF", "b", {"BODY_CONTENT"}, "p2")})),
       kCrossProject},
      {"one id under two kinds",
       indexes(json::array({requestable("FILE_REF", "a", {"BODY_CONTENT"}),
                            requestable("AI_RESEARCH_OBJECT", "a", {"IDENTITY_METADATA"})})),
       ""},
      {"a duplicate ref",
       indexes(json::array(
           {requestable("FILE_REF", "a", {"BODY_CONTENT"}), requestable("FILE_REF", "a", {"IDENTITY_METADATA"})})),
       kDuplicate},
      {"a malformed ref before a readvertised one",
       indexes(json::array(
                   {requestable("FILE_REF", "a", {"BODY_CONTENT"}), requestable("FILE_REF", "b ", {"BODY_CONTENT"})}),
               json::array({supplied("FILE_REF", "a", "BODY_CONTENT")})),
       kMalformedIndex},
      {"a supplied research object body",
       indexes(many_requestable(1), json::array({supplied("AI_RESEARCH_OBJECT", "o", "BODY_CONTENT")})),
       kSuppliedMalformed},
      {"a supplied ref of another project",
       indexes(many_requestable(1), json::array({supplied("FILE_REF", "x", "BODY_CONTENT", "p2")})),
       kSuppliedMalformed},
      {"a supplied triple twice",
       indexes(many_requestable(1),
               json::array({supplied("FILE_REF", "x", "BODY_CONTENT"), supplied("FILE_REF", "x", "BODY_CONTENT")})),
       kSuppliedMalformed},
      {"a supplied unknown kind", indexes(many_requestable(1), json::array({supplied("FILE_REF", "x", "TITLE")})),
       kSuppliedMalformed},
      {"a supplied body and the same ref by identity",
       indexes(json::array({requestable("FILE_REF", "fr-2", {"IDENTITY_METADATA"})}),
               json::array({supplied("FILE_REF", "fr-2", "BODY_CONTENT")})),
       ""},
      {"a supplied body offered again",
       indexes(json::array({requestable("FILE_REF", "fr-2", {"IDENTITY_METADATA", "BODY_CONTENT"})}),
               json::array({supplied("FILE_REF", "fr-2", "BODY_CONTENT")})),
       kReadvertised},
  };
  for (const auto& c : cases) {
    // Names the case in a failure, since the comparison is shared by all rows and would otherwise
    // not say which one broke. The loop goes on after a mismatch.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(context_request_verdict(c.contract), c.message);
  }
}

TEST(StandardResultContract, OnlyTheCanonicalContractPasses) {
  const json canonical = standard_result_contract_json();
  // Works like context_request_verdict: the decode prefix keeps the two stages apart, so every
  // departure below has to survive decoding and be refused by the validator. The explicit
  // std::string() gives all returns of the lambda one type.
  const auto verdict = [](const json& contract) {
    const auto read = decode_standard_result_response_contract(contract);
    if (!read) return "decode: " + read.error();
    const auto checked = validate_standard_result_response_contract(*read);
    return checked ? std::string() : checked.error().message;
  };
  // Checked first, because the refusals below prove something only if the unchanged contract
  // passes.
  EXPECT_EQ(verdict(canonical), "");

  // Each entry changes one thing: a number, the order of a list, its length in either direction,
  // or a text deep inside the contract. erase(32) removes the entry at index 32, so the list must
  // hold at least 33 tuples; nlohmann throws for an index beyond the end.
  const std::vector<std::pair<const char*, std::function<void(json&)>>> departures = {
      {"maxResults 7", [](json& c) { c["maxResults"] = 7; }},
      {"minResults 0", [](json& c) { c["minResults"] = 0; }},
      {"a manuscript pair swapped",
       [](json& c) {
         // The set of tuples stays the same and only the first two change places, which shows that
         // the validator compares order as well as content.
         auto& tuples = c["resultItemContract"]["manuscriptEffects"]["allowedCapabilityTuples"];
         std::swap(tuples[0], tuples[1]);
       }},
      {"an extra payload rule", [](json& c) { c["resultItemContract"]["payloadRules"].push_back("EXTRA"); }},
      {"a capability tuple missing", [](json& c) { c["allowedCapabilityTuples"].erase(32); }},
      {"another serialization", [](json& c) { c["outputSerialization"]["markdownFences"] = "ALLOWED"; }},
      {"another target key", [](json& c) { c["resultItemContract"]["targetExactKeysByAction"]["DELETE"][2] = "id"; }},
      {"another effect maximum",
       [](json& c) { c["resultItemContract"]["manuscriptEffects"]["maximumEffectsPerParent"] = 3; }},
      {"another context request contract", [](json& c) { c["contextRequestContract"] = "MORVIK_CONTEXT_REQUEST_V2"; }},
  };
  for (const auto& [what, change] : departures) {
    SCOPED_TRACE(what);
    // A copy per round, so that the departures do not add up.
    json contract = canonical;
    change(contract);
    EXPECT_EQ(verdict(contract), kUnknownStandardResult);
  }
}

TEST(StandardResultContract, TuplesComeFromThePairListsInTheirOwnOrders) {
  const auto manuscript = standard_result_manuscript_capability_tuples();
  const auto capability = standard_result_capability_tuples();
  // The sizes are fatal checks because front(), back() and the fixed indexes below are undefined
  // on a list that is too short.
  ASSERT_EQ(manuscript.size(), 20U);
  ASSERT_EQ(capability.size(), 33U);
  EXPECT_EQ(manuscript.front(), "CREATE.experiment.experiment.primary");
  EXPECT_EQ(manuscript.back(), "UPDATE.researchOutput.researchOutput.primary");
  EXPECT_EQ(capability.front(), "DATA_OPERATION.CREATE.route.routeNode");
  EXPECT_EQ(capability.back(), "DATA_OPERATION.DELETE.researchOutput.researchOutput");
  // Gives the index of a tuple, or the size of the list when it is absent, so an absent tuple
  // counts as later than every present one.
  const auto position = [](const std::vector<std::string>& list, std::string_view tuple) {
    return std::find(list.begin(), list.end(), tuple) - list.begin();
  };
  // The two lists order the same entities differently: finding comes before resultItem among the
  // capability tuples and after it among the manuscript tuples. Neither order can be derived from
  // the other.
  EXPECT_LT(position(capability, "DATA_OPERATION.CREATE.finding.finding"),
            position(capability, "DATA_OPERATION.CREATE.resultItem.resultItem"));
  EXPECT_GT(position(manuscript, "CREATE.finding.finding.primary"),
            position(manuscript, "CREATE.resultItem.resultItem.primary"));
  // The last part of a manuscript tuple is not always "primary": literature has an outline and
  // dedicated notes, so its tuples are pinned by position too.
  EXPECT_EQ(manuscript[4], "CREATE.literature.literature.literature_outline");
  EXPECT_EQ(manuscript[7], "UPDATE.literature.literature.dedicated_notes");
}

TEST(StandardResultContract, TheExampleOutcomeWrittenWithSortedKeys) {
  // Sorted keys make the text independent of the order in which the shape was built. "batch"
  // precedes "outcome", and "_morvik" precedes "title" because the underscore has a lower byte
  // value than small letters.
  EXPECT_EQ(
      tarvend::json::dump_sorted(standard_result_batch_outcome_shape()),
      R"({"batch":{"results":[{"action":"CREATE","category":"DATA_OPERATION","payload":{"_morvik":)"
      R"({"originalOrdinal":1,"proposalRef":"proposal-1","protocol":"morvik-standard-result-proposal-v1"},)"
      R"("title":"<business identity>"},"target":{"entityType":"resultItem","projectId":"<exact frozen Project id>"}}],)"
      R"("version":1},"outcome":"STANDARD_RESULT_BATCH"})");
}

TEST(ContractText, IsTrimmedNonBlankWithoutNulAndBoundedInCharacters) {
  EXPECT_TRUE(valid_contract_text("a", 1));
  // The limit counts characters and not bytes: these two take six bytes in UTF-8 and still fit a
  // limit of 2, while the added x on the next line makes three.
  EXPECT_TRUE(valid_contract_text("研究", 2));
  EXPECT_FALSE(valid_contract_text("研究x", 2));
  EXPECT_FALSE(valid_contract_text("", 5));
  EXPECT_FALSE(valid_contract_text("   ", 5));
  EXPECT_FALSE(valid_contract_text(" a", 5));
  // U+3000, the ideographic space, counts as white space at the end of a text just as a plain
  // blank does.
  EXPECT_FALSE(valid_contract_text("a\u3000", 5));
  // The explicit length of 3 is needed, since a string built from the bare literal would end at
  // the NUL and hold only "a".
  EXPECT_FALSE(valid_contract_text(std::string("a\0b", 3), 5));
  // Only the ends must be free of blanks; one inside the text is allowed.
  EXPECT_TRUE(valid_contract_text("a b", 5));
}
