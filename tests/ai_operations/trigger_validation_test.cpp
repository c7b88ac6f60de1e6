// The checks on what an attempt answers and on the constraint provenance its sources
// carry, each as a table of cases.
#include "ai_operations/trigger_validation.hpp"

#include <functional>

#include "ledger_fixture.hpp"
#include "preparation_fixture.hpp"

namespace tarvend::test::ai_ledger_fixture {
namespace {

using ai_foundation::CallAttemptPurpose;

// Many rows share this one refusal although they break different rules, so a failing comparison
// cannot tell which rule answered. The row's `what` text is what tells them apart.
constexpr const char* kIncomplete =
    "code=AI_CONSTRAINT_PROVENANCE_INVALID message=covered CallAttempt constraint provenance is incomplete or "
    "incompatible";

// Turns a check's result into text, "ok" or the full error, so that one equality covers both
// passing and refused rows and a changed code or message fails the test too.
std::string verdict(const Result<void>& result) { return result ? "ok" : result.error(); }

// The source entry that marks a call as a literature outline run. Its presence decides between
// QUICK_ANALYSIS versions: 3 passes only without it, 4 only with it, and 2 passes either way.
json literature_outline_run() {
  return {{"field", "quickAnalysisRunAuthorization"},
          {"quickAnalysisOwnerType", "literature"},
          {"quickAnalysisChannel", "literature_outline"}};
}

// The check is a plain function of source refs and call purpose, so this test needs no ledger.
// Refused rows mostly start from a descriptor that passes and spoil one thing, which ties the
// refusal to that change. Keep it so when adding rows: with two faults, the shared refusal text
// would hide which one was caught.
TEST(ConstraintProvenance, EachPurposeNeedsItsOwnDescriptor) {
  // Builds a descriptor for the category, lets the row alter it, and returns it as the only entry
  // of the refs array.
  const auto with = [](const std::string& category, const std::function<void(json&)>& change) {
    json d = constraint_descriptor(category);
    change(d);
    return json::array({d});
  };
  // For rows that need the fixture's descriptor unaltered.
  const auto same = [](json&) {};
  // Gives back a change that puts exactly one policy document into the descriptor. The version is
  // passed as json so that a row can send 5 or 5.0: the library keeps integer and floating point
  // apart as types, and the rows accept the first and refuse the second.
  const auto policy = [](const std::string& id, const json& version) {
    // Captures by value because the returned function outlives this call, while `id` and `version`
    // are references to the caller's arguments.
    return [=](json& d) { d["boundedPolicyDocuments"] = {{{"documentId", id}, {"semanticVersion", version}}}; };
  };
  const std::string context_request = "morvik.ai.policy.context_request";
  const std::string outline = "morvik.ai.policy.literature_objective_outline";
  const std::string correction = "morvik.ai.policy.parse_semantic_correction";
  // Builds the refs of a Quick Analysis call: the descriptor at the wanted version, then, if
  // asked, the outline entry behind it. For example quick(4, true) gives two entries and passes
  // for a chat, while quick(4, false) gives the descriptor alone and is refused.
  auto quick = [&](int version, bool outline_call, const std::function<void(json&)>& change = [](json&) {}) {
    json refs = with("QUICK_ANALYSIS", [&](json& d) {
      // The version is set before `change` runs, so a row's own change has the last word on the
      // descriptor.
      d["constraintVersion"] = version;
      change(d);
    });
    // The refs now hold two entries but still one descriptor: the outline entry has none of the
    // descriptor's keys. Compare the row whose second entry carries only policy refs, which is
    // counted as a second descriptor and refused.
    if (outline_call) refs.push_back(literature_outline_run());
    return refs;
  };
  const auto chat = CallAttemptPurpose::ChatResponse;
  const auto parse = CallAttemptPurpose::ParseDraft;
  // Action drafts turn the rule round: they pass without a descriptor, and either a descriptor or
  // a lone legacy marker is refused.
  const auto action = CallAttemptPurpose::ActionDraftGeneration;
  // Rows at neighbouring values pin the limits. The context request policy is refused at 2, passes
  // at 3 and 5, and is refused at 6. The outline policy passes on a version 4 outline run but not
  // on a plain chat, and the correction policy passes at 1 on a parse draft but not on a chat or
  // at 2. Numbers must be integers by type, so 26.0 and the text "26" are both refused as
  // constraint versions.
  const struct {
    const char* what;
    json refs;
    CallAttemptPurpose purpose;
    std::string expected;
  } cases[] = {
      // Recognising the one descriptor.
      {"refs that are no array", json::object(), chat,
       "code=AI_CONSTRAINT_PROVENANCE_INVALID message=contextSourceRefs must be an array for constraint correlation"},
      {"a second entry carrying only policy refs",
       json::array({constraint_descriptor(), {{"boundedPolicyRefs", json::array()}}}), chat,
       "code=AI_CONSTRAINT_PROVENANCE_INVALID message=covered calls must carry exactly one constraint descriptor"},
      {"no descriptor for a chat", json::array({{{"field", "project"}}}), chat,
       "code=AI_CONSTRAINT_DESCRIPTOR_MISSING message=covered calls require one frozen ACTIVE constraint descriptor"},
      {"a descriptor known by its keys alone", with("NORMAL_QA", [](json& d) { d.erase("field"); }), chat, "ok"},
      {"no descriptor for an action draft", json::array({{{"field", "project"}}}), action, "ok"},
      {"a descriptor for an action draft", with("NORMAL_QA", same), action,
       "code=AI_CONSTRAINT_PURPOSE_INCOMPATIBLE message=action_draft_generation is outside A3 descriptor coverage"},
      {"a legacy marker alone on an action draft", json::array({{{"legacySourceMarker", "x"}}}), action,
       "code=AI_CONSTRAINT_PURPOSE_INCOMPATIBLE message=action_draft_generation is outside A3 descriptor coverage"},
      // A: category, documents and versions.
      {"NORMAL_QA for a chat", with("NORMAL_QA", same), chat, "ok"},
      {"NORMAL_QA for a parse draft", with("NORMAL_QA", same), parse, kIncomplete},
      {"PARSE_DRAFT for a parse draft", with("PARSE_DRAFT", same), parse, "ok"},
      {"PARSE_DRAFT for a chat", with("PARSE_DRAFT", same), chat, kIncomplete},
      {"NORMAL_QA without policy refs", with("NORMAL_QA", [](json& d) { d["boundedPolicyRefs"] = json::array(); }),
       chat, kIncomplete},
      {"a blank policy ref", with("PARSE_DRAFT", [](json& d) { d["boundedPolicyRefs"] = {" "}; }), parse,
       kIncomplete},
      {"another category document", with("NORMAL_QA", [](json& d) { d["constraintRef"] = "morvik.ai.constraint.x"; }),
       chat, kIncomplete},
      {"version written as 26.0", with("NORMAL_QA", [](json& d) { d["constraintVersion"] = 26.0; }), chat,
       kIncomplete},
      {"version 0", with("NORMAL_QA", [](json& d) { d["constraintVersion"] = 0; }), chat, kIncomplete},
      {"version as text", with("NORMAL_QA", [](json& d) { d["constraintVersion"] = "26"; }), chat, kIncomplete},
      {"a negative invariant version", with("PARSE_DRAFT", [](json& d) { d["sharedInvariantVersion"] = -1; }), parse,
       kIncomplete},
      {"a blank invariant", with("PARSE_DRAFT", [](json& d) { d["sharedInvariantRef"] = "  "; }), parse, kIncomplete},
      {"QUICK_ANALYSIS version 5", quick(5, false), chat, kIncomplete},
      {"QUICK_ANALYSIS over invariant version 3",
       quick(2, false, [](json& d) { d["sharedInvariantVersion"] = 3; }), chat, kIncomplete},
      {"QUICK_ANALYSIS with policy refs", quick(2, false, [](json& d) { d["boundedPolicyRefs"] = {"p"}; }), chat,
       kIncomplete},
      {"QUICK_ANALYSIS for a parse draft", quick(2, false), parse, kIncomplete},
      // B: the literature outline rule.
      {"QUICK_ANALYSIS 2 without an outline run", quick(2, false), chat, "ok"},
      {"QUICK_ANALYSIS 2 with an outline run", quick(2, true), chat, "ok"},
      {"QUICK_ANALYSIS 3 without an outline run", quick(3, false), chat, "ok"},
      {"QUICK_ANALYSIS 3 with an outline run", quick(3, true), chat, kIncomplete},
      {"QUICK_ANALYSIS 4 with an outline run", quick(4, true), chat, "ok"},
      {"QUICK_ANALYSIS 4 without an outline run", quick(4, false), chat, kIncomplete},
      // C: the one executable bounded policy.
      {"no policy documents", with("NORMAL_QA", [](json& d) { d["boundedPolicyDocuments"] = json::array(); }), chat,
       "ok"},
      {"policy documents that are no array",
       with("NORMAL_QA", [](json& d) { d["boundedPolicyDocuments"] = json::object(); }), chat, kIncomplete},
      {"context requests at 2", with("NORMAL_QA", policy(context_request, 2)), chat, kIncomplete},
      {"context requests at 3", with("NORMAL_QA", policy(context_request, 3)), chat, "ok"},
      {"context requests at 5 for a parse draft", with("PARSE_DRAFT", policy(context_request, 5)), parse, "ok"},
      {"context requests at 5.0", with("NORMAL_QA", policy(context_request, 5.0)), chat, kIncomplete},
      {"context requests at 6", with("NORMAL_QA", policy(context_request, 6)), chat, kIncomplete},
      {"two policy documents",
       with("NORMAL_QA",
            [&](json& d) {
              // Calls the function that `policy` returns straight away on this descriptor, which
              // leaves a one-element array to extend.
              policy(context_request, 3)(d);
              // Adds a copy of the same document. Alone at version 3 it passes for a chat, so the
              // refusal comes from there being two.
              d["boundedPolicyDocuments"].push_back(d["boundedPolicyDocuments"][0]);
            }),
       chat, kIncomplete},
      {"the outline policy on a quick outline", quick(4, true, policy(outline, 1)), chat, "ok"},
      {"the outline policy on a quick analysis of no outline", quick(2, false, policy(outline, 1)), chat,
       kIncomplete},
      {"the outline policy on a NORMAL_QA chat", with("NORMAL_QA", policy(outline, 1)), chat, kIncomplete},
      {"the correction policy on a parse draft", with("PARSE_DRAFT", policy(correction, 1)), parse, "ok"},
      {"the correction policy on a chat", with("NORMAL_QA", policy(correction, 1)), chat, kIncomplete},
      {"the correction policy at 2", with("PARSE_DRAFT", policy(correction, 2)), parse, kIncomplete},
      {"an unknown policy", with("PARSE_DRAFT", policy("morvik.ai.policy.other", 1)), parse, kIncomplete},
      // D: lifecycle and marker.
      {"a RESERVED descriptor", with("NORMAL_QA", [](json& d) { d["constraintLifecycle"] = "RESERVED"; }), chat,
       kIncomplete},
      {"the legacy chat marker",
       with("NORMAL_QA", [](json& d) { d["legacySourceMarker"] = "PRE_A3_ORDINARY_CHAT_SOURCE"; }), chat, "ok"},
      {"another marker", with("NORMAL_QA", [](json& d) { d["legacySourceMarker"] = "OTHER"; }), chat, kIncomplete},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports the failing rows together,
  // named by `what`.
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(ai_operations::validate_a3_constraint_source_refs(c.refs, c.purpose)), c.expected) << c.what;
  }
}

// Here the answer is a bare yes or no without a reason, so a false row proves something only
// because it differs from the qualifying case in a single point. A new condition needs its own row
// for the same reason.
TEST(PhaseAAttempt, OnlyTheFirstContextGatheringParseQualifies) {
  // The entry that qualifies. It names the attempt twice, as logical attempt id and as entityId,
  // and both have to equal the id given to the record in the loop below. The row with entityId
  // "a2" leaves the other one at "a1", which shows that one mismatch is enough.
  const json workflow = {{"field", "parseSupplementalContextWorkflow"},
                         {"parseSupplementalContextWorkflowKind", "PARSE_DRAFT"},
                         {"parseSupplementalContextPhase", "PHASE_A_ELIGIBLE"},
                         {"parseSupplementalContextLogicalAttemptId", "a1"},
                         {"entityId", "a1"},
                         {"parseSupplementalContextRequestLimit", 1},
                         {"parseSupplementalContextRequestRemaining", 1},
                         {"parseSupplementalContextAutomaticContinuationCount", 0}};
  // Works on a copy of the entry, so the changes of one row do not leak into the next.
  const auto changed = [&](const std::function<void(json&)>& change) {
    json w = workflow;
    change(w);
    return json::array({w});
  };
  // The row with limit 1.0 guards the number's type: the json library finds 1 and 1.0 equal, so a
  // check by plain equality would let it through.
  const struct {
    const char* what;
    json refs;
    CallAttemptPurpose purpose;
    bool expected;
  } cases[] = {
      {"the first phase", json::array({workflow}), CallAttemptPurpose::ParseDraft, true},
      {"a chat attempt", json::array({workflow}), CallAttemptPurpose::ChatResponse, false},
      {"two workflow entries", json::array({workflow, workflow}), CallAttemptPurpose::ParseDraft, false},
      {"another attempt named", changed([](json& w) { w["entityId"] = "a2"; }), CallAttemptPurpose::ParseDraft, false},
      {"no request left", changed([](json& w) { w["parseSupplementalContextRequestRemaining"] = 0; }),
       CallAttemptPurpose::ParseDraft, false},
      {"a limit written as 1.0", changed([](json& w) { w["parseSupplementalContextRequestLimit"] = 1.0; }),
       CallAttemptPurpose::ParseDraft, false},
      {"the second phase", changed([](json& w) { w["parseSupplementalContextPhase"] = "PHASE_B_AUTOMATIC"; }),
       CallAttemptPurpose::ParseDraft, false},
  };
  for (const auto& c : cases) {
    // A fresh record for the row with only id, purpose and source refs filled in; the other fields
    // keep their defaults and the answer must not depend on them.
    ai_foundation::AICallAttemptRecord record;
    record.id = "a1";
    record.purpose = c.purpose;
    record.context_source_refs = c.refs;
    EXPECT_EQ(ai_operations::is_parse_supplemental_context_phase_a_attempt(record), c.expected) << c.what;
  }
}

using TriggerChecks = LedgerTest;

// Two refusals are kept apart. The trigger error means the message is not a user text message of
// the conversation. The source error means the message is fine, but the refs do not hold exactly
// one discussion that has a non-blank text fingerprint and lists that message.
TEST_F(TriggerChecks, AParseDraftAnswersAUserTextMessageItsDiscussionHolds) {
  add_conversation("c1");
  // The second conversation makes "c2-m1" a real user text message, so the row using it can fail
  // only for belonging elsewhere.
  add_conversation("c2");
  add_message("m1", "c1", 1, "user");
  add_message("m2", "c1", 2, "assistant");
  add_message("c2-m1", "c2", 1, "user");
  // A message with the role user whose kind is an action. It shows that the role alone does not
  // make a message a valid trigger.
  insert("ai_messages", {{"id", "m-action"},
                         {"conversation_id", "c1"},
                         {"sequence", 3},
                         {"role", "user"},
                         {"content", "APPROVE_CONTEXT_REQUEST"},
                         {"created_at", "2025-01-02T03:07:00.000Z"},
                         {"message_kind", "context_request_action"},
                         {"action_type", "APPROVE_CONTEXT_REQUEST"},
                         {"action_ref_id", "r1"}});
  const std::string trigger =
      "code=AI_PARSE_DRAFT_TRIGGER_INVALID message=Parse Draft requires an existing durable user text Message trigger";
  const std::string source =
      "code=AI_PARSE_DRAFT_SOURCE_INVALID message=Parse Draft requires one frozen relevant-effective-discussion "
      "source containing its trigger";
  // Takes the fingerprint as json so that a row can pass the number 7 where text is required.
  const auto discussion = [](const json& fingerprint, const json& ids) {
    return json{{"field", "relevantEffectiveDiscussion"},
                {"parseDiscussionFingerprint", fingerprint},
                {"parseDiscussionMessageIds", ids}};
  };
  // Rows expecting the trigger error get sources built for that very message, so only the message
  // is at fault. Rows expecting the source error use the valid "m1" and vary the refs. In the row
  // with two discussions both entries are the same and list the trigger, so their number is what
  // is refused.
  const struct {
    const char* what;
    std::string message;
    json refs;
    std::string expected;
  } cases[] = {
      {"a user text message it holds", "m1", parse_draft_sources("m1"), "ok"},
      {"an assistant message", "m2", parse_draft_sources("m2"), trigger},
      {"an action message of the user", "m-action", parse_draft_sources("m-action"), trigger},
      {"a user message of another conversation", "c2-m1", parse_draft_sources("c2-m1"), trigger},
      {"a message that does not exist", "m-none", parse_draft_sources("m-none"), trigger},
      {"two discussions", "m1", json::array({discussion("fp", {"m1"}), discussion("fp", {"m1"})}), source},
      {"a blank fingerprint", "m1", json::array({discussion(" ", {"m1"})}), source},
      {"a fingerprint that is no text", "m1", json::array({discussion(7, {"m1"})}), source},
      {"a discussion without the trigger", "m1", json::array({discussion("fp", {"m2"})}), source},
      {"no discussion", "m1", json::array(), source},
  };
  auto conn = db();
  for (const auto& c : cases) {
    // The conversation asked about stays "c1" throughout, which is what makes "c2-m1" foreign.
    EXPECT_EQ(verdict(ai_operations::validate_parse_draft_trigger(conn, "c1", c.message, c.refs)), c.expected)
        << c.what;
  }
}

// An action draft names both an answer and the attempt that gave it. The pair has to belong
// together and still be the answer in force when the check reads the ledger.
TEST_F(TriggerChecks, AnActionDraftIsDrawnFromTheCurrentEffectiveAnswer) {
  add_conversation("c1");
  add_message("m1", "c1", 1, "user");
  add_message("m2", "c1", 2, "assistant");
  add_message("m3", "c1", 3, "assistant");
  add_attempt("a1", "c1", 1, "m1", "succeeded", "m2");
  // The second attempt answers the same user message "m1" and names "a1" as its trigger, which
  // makes it a regeneration: "m3" takes the place of "m2" as the answer in force.
  add_attempt("a2", "c1", 2, "m1", "succeeded", "m3", {{"trigger_call_attempt_id", "a1"}});
  const std::string invalid =
      "code=AI_DURABLE_TRIGGER_INVALID message=Action Draft trigger is not the current effective durable chat "
      "response";
  // "m2" with "a1" is a true pair and is refused only because it was superseded. "m3" with "a1"
  // joins the current answer to the wrong attempt, so checking the message alone would not be
  // enough.
  const struct {
    const char* what;
    std::string message, attempt, expected;
  } cases[] = {
      {"the regenerated answer and its attempt", "m3", "a2", "ok"},
      {"the answer a regeneration superseded", "m2", "a1", invalid},
      {"an answer with another attempt", "m3", "a1", invalid},
      {"the user's message", "m1", "a2", invalid},
  };
  auto conn = db();
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(ai_operations::validate_action_draft_trigger(conn, "c1", c.message, c.attempt)), c.expected)
        << c.what;
  }
  // A turn asked after the answer leaves no effective answer to draw from.
  add_message("m4", "c1", 4, "user");
  // The same pair that passed in the first row is now refused. This has to stay after the loop,
  // since adding "m4" earlier would make that first row fail.
  EXPECT_EQ(verdict(ai_operations::validate_action_draft_trigger(conn, "c1", "m3", "a2")), invalid);
}

}  // namespace
}  // namespace tarvend::test::ai_ledger_fixture
