// The frozen constraint checks in their order, their flags, and the Quick Analysis
// capability check against the committed run receipt.
#include "ai_gateway/constraint_transport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "ai_gateway/contract_sections.hpp"
#include "envelope_fixture.hpp"

using namespace tarvend::ai_gateway;
using namespace tarvend::test::ai_gateway;
using nlohmann::json;

namespace {

// The refusals share one error code, so the tests tell the checks apart by these texts alone. They
// are compared in full.
const std::string kDescriptorUnknown =
    "The frozen provider constraint descriptor is unknown, unsupported, or not ACTIVE.";
const std::string kQuickVersion = "The active Quick constraint version does not match the exact frozen owner/channel.";
const std::string kPolicyUnknown = "The executable bounded policy identity is unknown or unsupported.";
const std::string kSemanticCorrection = "The Parse semantic-correction bounded policy is outside PARSE_DRAFT.";
const std::string kLiteratureOutline =
    "The Literature objective-outline bounded policy is outside its exact Quick owner/channel scope.";
const std::string kParseNeedsContract = "PARSE_DRAFT requires the typed Standard Result outcome contract.";
const std::string kContractOutsideParse = "The Standard Result outcome contract cannot execute outside PARSE_DRAFT.";
const std::string kStandardResultUnknown =
    "The typed Standard Result outcome contract is unknown or outside its exact bounds.";
// Too few and too many segments get this text. Segments in the right number but with wrong content
// get one of the next two.
const std::string kSegmentCount =
    "The provider envelope constraint segment count does not match the frozen descriptor.";
const std::string kSegments = "The typed provider constraint segments do not match the frozen descriptor.";
const std::string kBoundedSegment = "The executable bounded policy segment is missing or incompatible.";
const std::string kPolicyNeedsContract = "The Context Request bounded policy requires its typed response contract.";
const std::string kContractWithoutPolicy =
    "A typed Context Request response contract cannot execute without its bounded policy.";
const std::string kContextRequestUnknown =
    "The typed Context Request response contract is unknown or outside its exact bounds.";
// Stands for a capability that is wrong in itself and also for one that does not have exactly one
// receipt. A single receipt with other values gets the mismatch text below.
const std::string kCapabilityUnusable = "The run-scoped Quick Analysis Context capability is invalid or unsupported.";
const std::string kCapabilityWithoutTyped =
    "A Quick Analysis capability receipt cannot execute without its typed capability.";
const std::string kCapabilityMismatch =
    "The Provider capability does not match the committed Quick Analysis run receipt.";
const std::string kDescriptorCount = "The durable CallAttempt must contain exactly one constraint descriptor.";
const std::string kDescriptorMismatch =
    "The provider envelope does not match the committed CallAttempt constraint descriptor.";

// A literature-outline run authorisation without a capability state.
const json kLiteratureOutlineRun = {{"field", "quickAnalysisRunAuthorization"},
                                    {"quickAnalysisOwnerType", "literature"},
                                    {"quickAnalysisChannel", "literature_outline"}};

// Replaces the whole policy list of the descriptor with this one policy, so a second policy has to
// be pushed by hand afterwards. The matching segment goes to the end, which makes it the third one
// in a plain envelope. Without add_segment the descriptor promises a segment that is not there.
void select_policy(json& envelope, std::string_view id, int version, bool add_segment = true) {
  envelope["constraintDescriptor"]["executableBoundedPolicies"] =
      json::array({{{"documentId", id}, {"semanticVersion", version}}});
  if (add_segment) {
    envelope["constraintSegments"].push_back(
        {{"kind", "bounded_policy"}, {"ref", id}, {"version", version}, {"text", "Policy text."}});
  }
}

// A call as prepared: the envelope and the refs it committed (its descriptor first).
struct Call {
  json envelope;
  // The tests change the committed descriptor as refs[0], so extra refs must stay behind it.
  json refs;
};

// The refs are derived from the envelope as it is now. Changes made before this call are therefore
// committed with it and cannot show up as a difference between the two, while changes made through
// then() touch the envelope alone.
Call prepared(json envelope, json extra_refs = json::array()) {
  json refs = committed_refs(envelope);
  for (auto& ref : extra_refs) refs.push_back(std::move(ref));
  return {std::move(envelope), std::move(refs)};
}

// Changes the envelope after the refs were committed.
Call then(Call call, const std::function<void(json&)>& change) {
  // The refs keep describing the earlier envelope. A changed descriptor thus disagrees with them
  // too, and the tests rely on the earlier checks speaking first.
  change(call.envelope);
  return call;
}

// The refusal message, or "" with the flags as "CR", "LIT", "PSC" or "-".
std::string verdict(const Call& call, std::string* flags = nullptr) {
  // The envelope goes through the decoder first, so a case has to be decodable even when its
  // content is to be refused.
  const auto envelope = decoded(call.envelope);
  const auto checked = validate_frozen_constraint_transport(envelope, call.refs);
  if (!checked) {
    // These two hold for every refusal, so they are checked here once and the cases carry only the
    // message.
    EXPECT_EQ(checked.error().code, "material_prompt_assembly_failed");
    EXPECT_FALSE(checked.error().retryable);
    return checked.error().message;
  }
  // On a refusal the caller's string is left as it was. When several flags are set, only the first
  // in this chain shows, with the Context Request ahead of the others.
  if (flags != nullptr) {
    *flags = checked->context_request                ? "CR"
             : checked->literature_objective_outline ? "LIT"
             : checked->parse_semantic_correction    ? "PSC"
                                                     : "-";
  }
  return "";
}

// For cases that spoil the descriptor before it is committed. Envelope and refs then agree, so the
// refusal is about the descriptor itself.
json with_normal_qa(const std::function<void(json&)>& change) {
  json envelope = normal_qa_envelope();
  change(envelope);
  return envelope;
}

}  // namespace

TEST(FrozenConstraintTransport, AdmitsTheCanonicalCallsWithTheirFlags) {
  // The policies are added before prepared() runs, so the committed descriptor names them too.
  // Added later, they would end in a descriptor mismatch.
  json normal_with_request = normal_qa_envelope();
  add_context_request(normal_with_request);
  json parse_with_correction = parse_draft_envelope();
  select_policy(parse_with_correction, "morvik.ai.policy.parse_semantic_correction", 1);
  // Version 4 is the Quick Analysis version for an outline run, and the refusals below show that
  // it needs one. Version 2 is admitted with and without such a run.
  json outline = quick_analysis_envelope(4);
  select_policy(outline, "morvik.ai.policy.literature_objective_outline", 1);
  json parse_outline = parse_draft_envelope();
  // The outline policy is not bound to Quick Analysis: a PARSE_DRAFT call may carry it too, as
  // long as the outline run is among its refs.
  select_policy(parse_outline, "morvik.ai.policy.literature_objective_outline", 1);

  const std::vector<std::tuple<const char*, Call, std::string>> cases = {
      {"NORMAL_QA", prepared(normal_qa_envelope()), "-"},
      {"NORMAL_QA with a Context Request", prepared(normal_with_request), "CR"},
      {"PARSE_DRAFT", prepared(parse_draft_envelope()), "-"},
      {"PARSE_DRAFT with semantic correction", prepared(parse_with_correction), "PSC"},
      {"QUICK_ANALYSIS 2 without a run", prepared(quick_analysis_envelope(2)), "-"},
      {"QUICK_ANALYSIS 2 on an outline", prepared(quick_analysis_envelope(2), json::array({kLiteratureOutlineRun})),
       "-"},
      {"QUICK_ANALYSIS 3", prepared(quick_analysis_envelope(3)), "-"},
      {"QUICK_ANALYSIS 4 on an outline", prepared(outline, json::array({kLiteratureOutlineRun})), "LIT"},
      {"PARSE_DRAFT with the outline policy", prepared(parse_outline, json::array({kLiteratureOutlineRun})), "LIT"},
  };
  for (const auto& [what, call, expected_flags] : cases) {
    SCOPED_TRACE(what);
    std::string flags;
    // The empty message means admitted. A refused call would also leave flags empty, which matches
    // none of the expected values.
    EXPECT_EQ(verdict(call, &flags), "");
    EXPECT_EQ(flags, expected_flags);
  }
}

TEST(FrozenConstraintTransport, RefusesInTheOrderOfItsChecks) {
  const std::string long_text(45001, 'x');
  // Shared by the later cases. Each gets its own copy through prepared(), so a change in one does
  // not reach the next.
  json normal_with_request = normal_qa_envelope();
  add_context_request(normal_with_request);

  // The groups follow the order of the checks, and many cases break more than one rule so that the
  // order shows. A policy put in with then() is missing from the committed descriptor too, but
  // that comparison comes last. The Context Request policy at version 4, for example, is answered
  // as an unknown policy and not as a mismatch.
  const std::vector<std::tuple<const char*, Call, std::string>> cases = {
      // 1. descriptor identity
      {"NORMAL_QA without its presentation policy",
       prepared(with_normal_qa([](json& e) { e["constraintDescriptor"]["boundedPolicyRefs"] = json::array(); })),
       kDescriptorUnknown},
      {"the presentation policy twice", prepared(with_normal_qa([](json& e) {
         // The right ref is there, only twice. The list has to match exactly, so it is not enough
         // that it contains the ref.
         e["constraintDescriptor"]["boundedPolicyRefs"].push_back("morvik.ai.policy.normal_qa.presentation");
       })),
       kDescriptorUnknown},
      {"QUICK_ANALYSIS 5", prepared(quick_analysis_envelope(5)), kDescriptorUnknown},
      {"QUICK_ANALYSIS 1", prepared(quick_analysis_envelope(1)), kDescriptorUnknown},
      {"a RESERVED descriptor", prepared(with_normal_qa([](json& e) { e["constraintDescriptor"]["lifecycle"] = "RESERVED"; })),
       kDescriptorUnknown},
      {"another shared invariant version",
       prepared(with_normal_qa([](json& e) { e["constraintDescriptor"]["sharedInvariantVersion"] = 3; })), kDescriptorUnknown},
      {"NORMAL_QA at another version",
       prepared(with_normal_qa([](json& e) { e["constraintDescriptor"]["constraintVersion"] = 15; })), kDescriptorUnknown},
      // 3. Quick Analysis version against the owner and channel
      {"QUICK_ANALYSIS 4 without an outline run", prepared(quick_analysis_envelope(4)), kQuickVersion},
      {"QUICK_ANALYSIS 3 on an outline", prepared(quick_analysis_envelope(3), json::array({kLiteratureOutlineRun})),
       kQuickVersion},
      {"two outline runs are no outline scope",
       prepared(quick_analysis_envelope(4), json::array({kLiteratureOutlineRun, kLiteratureOutlineRun})), kQuickVersion},
      // 4. unknown policies
      {"the Context Request identity twice", then(prepared(normal_qa_envelope()), [](json& e) {
         // Both entries carry the same id and version, so the repetition is what makes the
         // identity unknown.
         select_policy(e, "morvik.ai.policy.context_request", 5);
         e["constraintDescriptor"]["executableBoundedPolicies"].push_back(
             {{"documentId", "morvik.ai.policy.context_request"}, {"semanticVersion", 5}});
       }),
       kPolicyUnknown},
      {"the Context Request identity at version 4",
       then(prepared(normal_qa_envelope()), [](json& e) { select_policy(e, "morvik.ai.policy.context_request", 4); }),
       kPolicyUnknown},
      // 5, 6. policies outside their category or scope
      {"semantic correction on QUICK_ANALYSIS", then(prepared(quick_analysis_envelope(2)), [](json& e) {
         // The policy and its segment are well formed. What is wrong is the category it is used
         // in.
         select_policy(e, "morvik.ai.policy.parse_semantic_correction", 1);
       }),
       kSemanticCorrection},
      {"the outline policy on NORMAL_QA", then(prepared(normal_qa_envelope(), json::array({kLiteratureOutlineRun})), [](json& e) {
         // The outline run is present here, so the refusal is due to the category alone. The next
         // case turns this around, with a fitting category and no run.
         select_policy(e, "morvik.ai.policy.literature_objective_outline", 1);
       }),
       kLiteratureOutline},
      {"the outline policy without an outline run", then(prepared(quick_analysis_envelope(2)), [](json& e) {
         select_policy(e, "morvik.ai.policy.literature_objective_outline", 1);
       }),
       kLiteratureOutline},
      // 7. the Standard Result contract
      {"PARSE_DRAFT without its contract",
       then(prepared(parse_draft_envelope()), [](json& e) { e.erase("standardResultResponseContract"); }),
       kParseNeedsContract},
      {"PARSE_DRAFT with a changed contract",
       then(prepared(parse_draft_envelope()), [](json& e) { e["standardResultResponseContract"]["maxResults"] = 7; }),
       kStandardResultUnknown},
      {"NORMAL_QA with the contract", then(prepared(normal_qa_envelope()), [](json& e) {
         // The contract is the standard one, so its content cannot be the reason. It has no place
         // outside PARSE_DRAFT.
         e["standardResultResponseContract"] = standard_result_contract_json();
       }),
       kContractOutsideParse},
      // 8. segment count
      {"three segments and no policy", then(prepared(normal_qa_envelope()), [](json& e) {
         // A copy of the first segment makes three where a descriptor without a policy calls for
         // two. The count is checked before the content, so the repeated segment is not looked at.
         e["constraintSegments"].push_back(e["constraintSegments"][0]);
       }),
       kSegmentCount},
      {"semantic correction with two segments", then(prepared(parse_draft_envelope()), [](json& e) {
         // The reverse of the case before: the policy calls for a third segment and only two are
         // there.
         select_policy(e, "morvik.ai.policy.parse_semantic_correction", 1, false);
       }),
       kSegmentCount},
      // 9. the shared invariant and category policy
      {"a blank shared invariant",
       then(prepared(normal_qa_envelope()), [](json& e) { e["constraintSegments"][0]["text"] = " \n "; }), kSegments},
      {"a shared invariant of 45001 characters",
       then(prepared(normal_qa_envelope()), [&](json& e) { e["constraintSegments"][0]["text"] = long_text; }), kSegments},
      {"a policy text with NUL",
       then(prepared(normal_qa_envelope()), [](json& e) { e["constraintSegments"][1]["text"] = std::string("a\0b", 3); }),
       kSegments},
      {"a shared invariant with a category",
       then(prepared(normal_qa_envelope()), [](json& e) { e["constraintSegments"][0]["category"] = "NORMAL_QA"; }),
       kSegments},
      {"a category policy without its category",
       then(prepared(normal_qa_envelope()), [](json& e) { e["constraintSegments"][1].erase("category"); }), kSegments},
      {"a category policy without the presentation ref",
       then(prepared(normal_qa_envelope()), [](json& e) { e["constraintSegments"][1].erase("boundedPolicyRefs"); }),
       kSegments},
      {"segments swapped", then(prepared(normal_qa_envelope()), [](json& e) {
         // Both segments are intact. The position decides what a segment must be: first the shared
         // invariant, then the category policy.
         std::swap(e["constraintSegments"][0], e["constraintSegments"][1]);
       }),
       kSegments},
      // 10. the bounded policy segment
      {"a bounded segment of another version",
       then(prepared(normal_with_request), [](json& e) { e["constraintSegments"][2]["version"] = 4; }), kBoundedSegment},
      {"a bounded segment with a category",
       then(prepared(normal_with_request), [](json& e) { e["constraintSegments"][2]["category"] = "NORMAL_QA"; }),
       kBoundedSegment},
      {"a bounded segment of another kind",
       then(prepared(normal_with_request), [](json& e) { e["constraintSegments"][2]["kind"] = "category_policy"; }),
       kBoundedSegment},
      // 11. the Context Request contract
      {"the policy without its contract",
       then(prepared(normal_with_request), [](json& e) { e.erase("contextRequestResponseContract"); }),
       kPolicyNeedsContract},
      {"a contract without the policy", then(prepared(normal_qa_envelope()), [](json& e) {
         // The contract is copied from a complete envelope, so it is valid in itself and only the
         // policy that should go with it is missing.
         json with_request = normal_qa_envelope();
         add_context_request(with_request);
         e["contextRequestResponseContract"] = with_request["contextRequestResponseContract"];
       }),
       kContractWithoutPolicy},
      {"a contract with reversed kinds", then(prepared(normal_with_request), [](json& e) {
         // Both kinds are known ones. Their order is part of the contract, so the same two the
         // other way round are refused.
         e["contextRequestResponseContract"]["contributionKinds"] = {"BODY_CONTENT", "IDENTITY_METADATA"};
       }),
       kContextRequestUnknown},
      // 12. the capability
      {"a capability on NORMAL_QA",
       then(prepared(normal_qa_envelope(), json::array({run_receipt("run-1", 0, "CONTEXT_EXHAUSTED")})),
            [](json& e) {
              // The capability agrees with the receipt in its run, remaining budget and state, so
              // the category is the reason for the refusal.
              e["quickAnalysisContextCapability"] = {
                  {"runId", "run-1"}, {"wholeRunBudgetLimit", 1}, {"remaining", 0}, {"state", "CONTEXT_EXHAUSTED"}};
            }),
       kCapabilityUnusable},
      // 13. the committed descriptor
      {"no committed descriptor", Call{normal_qa_envelope(), json::array()}, kDescriptorCount},
      {"a stray descriptor key makes two",
       prepared(normal_qa_envelope(), json::array({{{"field", "other"}, {"constraintRef", "x"}}})), kDescriptorCount},
      {"a committed version written as text", [] {
         // The committed descriptor is altered after prepared() and the envelope is left alone, so
         // the earlier checks pass and the last one has to find the difference. Values are
         // compared with their types: the text "16" does not stand for the number 16.
         Call call = prepared(normal_qa_envelope());
         call.refs[0]["constraintVersion"] = "16";
         return call;
       }(),
       kDescriptorMismatch},
      {"a committed descriptor of another category", [] {
         // The envelope is still a valid NORMAL_QA call, so nothing before the comparison with the
         // committed descriptor can object.
         Call call = prepared(normal_qa_envelope());
         call.refs[0]["constraintCategory"] = "PARSE_DRAFT";
         return call;
       }(),
       kDescriptorMismatch},
      {"committed policy documents missing", [&] {
         Call call = prepared(normal_with_request);
         // Without the list the committed descriptor names no policy, while the envelope has one.
         call.refs[0].erase("boundedPolicyDocuments");
         return call;
       }(),
       kDescriptorMismatch},
      {"a committed policy version written as text", [&] {
         Call call = prepared(normal_with_request);
         // The rule about types reaches into the policy documents as well.
         call.refs[0]["boundedPolicyDocuments"][0]["semanticVersion"] = "5";
         return call;
       }(),
       kDescriptorMismatch},
  };
  for (const auto& [what, call, message] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(verdict(call), message);
  }
}

TEST(FrozenConstraintTransport, CommittedListsSkipWhatIsNoTextAndReadAbsentAsEmpty) {
  Call with_number = prepared(normal_qa_envelope());
  // The 7 is left out when the committed list is read, and the rest equals the list of the
  // envelope.
  with_number.refs[0]["boundedPolicyRefs"].push_back(7);
  EXPECT_EQ(verdict(with_number), "");
  Call no_lists = prepared(parse_draft_envelope());
  // This envelope names no policies, so a missing list and a text in place of a list both read as
  // empty and agree with it. With a policy in the envelope the same gap is a mismatch, as the test
  // above shows.
  no_lists.refs[0].erase("boundedPolicyRefs");
  no_lists.refs[0]["boundedPolicyDocuments"] = "none";
  EXPECT_EQ(verdict(no_lists), "");
  // A descriptor ref is recognised by any one of its keys, without a `field`.
  Call by_key = prepared(normal_qa_envelope());
  by_key.refs[0].erase("field");
  EXPECT_EQ(verdict(by_key), "");
  // Other committed refs do not count.
  Call with_others = prepared(normal_qa_envelope(), json::array({{{"field", "project"}, {"entityId", "p1"}}, "text"}));
  // Neither the project ref nor the bare string has a descriptor key, so the count stays at one.
  // An element that is no object is passed over without an error.
  EXPECT_EQ(verdict(with_others), "");
}

TEST(QuickAnalysisCapability, TiesTheEnvelopeToTheOneCommittedRunReceipt) {
  // The defaults describe the run of the receipts below, so a case spells out only what it wants
  // to differ.
  const auto capability = [](int remaining, std::string_view state, std::string_view run = "run-1", int limit = 1) {
    return json{{"runId", run}, {"wholeRunBudgetLimit", limit}, {"remaining", remaining}, {"state", state}};
  };
  // Calls the capability check directly, without the other transport checks before it. The flag
  // says whether the caller expects the envelope to carry a Context Request contract.
  const auto check = [](json envelope, bool expects, json refs) {
    const auto checked = validate_quick_analysis_context_capability(decoded(envelope), expects, refs);
    return checked ? std::string() : checked.error().message;
  };
  // Builds on version 2, which is admitted without an outline run. The contract is added as a
  // whole by add_context_request, so a case with one has no half-built contract.
  const auto quick = [](std::optional<json> cap, bool with_contract) {
    json envelope = quick_analysis_envelope(2);
    if (with_contract) add_context_request(envelope);
    if (cap) envelope["quickAnalysisContextCapability"] = *cap;
    return envelope;
  };
  const json allowed_receipt = run_receipt("run-1", 1, "CONTEXT_ALLOWED");
  const json exhausted_receipt = run_receipt("run-1", 0, "CONTEXT_EXHAUSTED");
  json text_remaining = allowed_receipt;
  // The same value as text. The check does not convert it.
  text_remaining["quickAnalysisAutoContextBudgetRemaining"] = "1";
  json float_limit = allowed_receipt;
  // The json library holds 1 and 1.0 to be equal, so a plain comparison would let this through.
  // The case makes sure that the limit is required to be an integer.
  float_limit["quickAnalysisAutoContextBudgetLimit"] = 1.0;
  json other_entity = allowed_receipt;
  // The values still fit, but they belong to another run.
  other_entity["entityId"] = "run-2";
  json stateless = allowed_receipt;
  // The state is what marks a run receipt as a capability receipt. Without it the ref is an
  // ordinary run record and asks for no capability.
  stateless.erase("quickAnalysisContextCapabilityState");

  struct Case {
    const char* what;
    json envelope;
    // Passed on as it is. Being independent of the envelope, it lets a case offer a contract that
    // nobody expects.
    bool expects;
    json refs;
    std::string message;
  };
  // An allowed run has 1 remaining and an exhausted one 0, and only the allowed one may carry a
  // contract. Where the capability itself is wrong, as with 1 remaining but exhausted or a run id
  // ending in a space, the receipt repeats the same values, so the refusal cannot come from
  // comparing the two. Two identical receipts are refused as well: there must be exactly one, even
  // when both would fit.
  const std::vector<Case> cases = {
      {"neither capability nor receipt", quick(std::nullopt, false), false, json::array(), ""},
      {"a receipt without a capability", quick(std::nullopt, false), false, json::array({exhausted_receipt}),
       kCapabilityWithoutTyped},
      {"a run receipt without a state is no capability receipt", quick(std::nullopt, false), false,
       json::array({stateless}), ""},
      {"allowed with its contract", quick(capability(1, "CONTEXT_ALLOWED"), true), true, json::array({allowed_receipt}),
       ""},
      {"allowed without a contract, none expected", quick(capability(1, "CONTEXT_ALLOWED"), false), false,
       json::array({allowed_receipt}), ""},
      {"allowed with a contract nobody expects", quick(capability(1, "CONTEXT_ALLOWED"), true), false,
       json::array({allowed_receipt}), kCapabilityUnusable},
      {"exhausted", quick(capability(0, "CONTEXT_EXHAUSTED"), false), false, json::array({exhausted_receipt}), ""},
      {"exhausted with a contract", quick(capability(0, "CONTEXT_EXHAUSTED"), true), true,
       json::array({exhausted_receipt}), kCapabilityUnusable},
      {"remaining 1 but exhausted", quick(capability(1, "CONTEXT_EXHAUSTED"), false), false,
       json::array({run_receipt("run-1", 1, "CONTEXT_EXHAUSTED")}), kCapabilityUnusable},
      {"a budget limit of 2", quick(capability(1, "CONTEXT_ALLOWED", "run-1", 2), true), true,
       json::array({allowed_receipt}), kCapabilityUnusable},
      {"a run id with a trailing space", quick(capability(1, "CONTEXT_ALLOWED", "run-1 "), true), true,
       json::array({run_receipt("run-1 ", 1, "CONTEXT_ALLOWED")}), kCapabilityUnusable},
      {"on NORMAL_QA",
       [&] {
         // Built by hand because quick() makes only Quick Analysis envelopes. Capability and
         // receipt agree, which leaves the category as the fault.
         json envelope = normal_qa_envelope();
         envelope["quickAnalysisContextCapability"] = capability(0, "CONTEXT_EXHAUSTED");
         return envelope;
       }(),
       false, json::array({exhausted_receipt}), kCapabilityUnusable},
      {"two matching receipts", quick(capability(1, "CONTEXT_ALLOWED"), true), true,
       json::array({allowed_receipt, allowed_receipt}), kCapabilityUnusable},
      {"no receipt", quick(capability(1, "CONTEXT_ALLOWED"), true), true, json::array(), kCapabilityUnusable},
      {"remaining written as text", quick(capability(1, "CONTEXT_ALLOWED"), true), true, json::array({text_remaining}),
       kCapabilityMismatch},
      {"a limit written as 1.0", quick(capability(1, "CONTEXT_ALLOWED"), true), true, json::array({float_limit}),
       kCapabilityMismatch},
      {"a receipt of another run", quick(capability(1, "CONTEXT_ALLOWED"), true), true, json::array({other_entity}),
       kCapabilityMismatch},
      {"a receipt of another state", quick(capability(1, "CONTEXT_ALLOWED"), true), true,
       json::array({run_receipt("run-1", 1, "CONTEXT_EXHAUSTED")}), kCapabilityMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty message means the check passed, so admitted and refused cases go through the same
    // comparison.
    EXPECT_EQ(check(c.envelope, c.expects, c.refs), c.message);
  }
}
