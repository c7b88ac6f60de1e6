// The strict reader of the envelope and its records: which fault wins, what each
// refusal names, the positional form, presence classes and the written forms.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "ai_gateway/exchange.hpp"
#include "ai_gateway/freshness_receipts.hpp"
#include "ai_gateway/prompt_envelope.hpp"
#include "common/json.hpp"
#include "envelope_fixture.hpp"

using namespace tarvend::ai_gateway;
using nlohmann::json;
using tarvend::test::ai_gateway::decoded;
using tarvend::test::ai_gateway::normal_qa_envelope;

namespace {

// The refusal of a reader, or "" when it accepts.
using Refusal = std::function<std::string(const json&)>;

// Wraps a reader so that readers with different result types fit one table. The reader is captured
// by value, so the returned function does not depend on the argument's lifetime. An accepted value
// gives an empty string, which matches no expected message, so a case that is wrongly accepted
// shows up as a mismatch.
template <class Reader>
Refusal refusal_of(Reader reader) {
  return [reader](const json& value) {
    auto read = reader(value);
    return read ? std::string() : read.error();
  };
}

// Takes a number through the project's own parser rather than a C++ literal. The spelling matters
// for `1e3`: what counts is that the parser yields a floating point value, which the refusal then
// prints as `1000.0`.
json text_json(std::string_view text) { return tarvend::json::parse(text).value(); }

// With nlohmann's brace syntax, a list made up of pairs that each start with a string becomes an
// object, so this is {"role":"user","content":"hi"} and not an array of two arrays.
const json kHistoryMessage = {{"role", "user"}, {"content", "hi"}};

}  // namespace

// Each case feeds one value to one reader and compares the whole message. Present members are
// visited in the sorted order in which nlohmann's json stores its keys, and the first fault met is
// returned. Missing keys are looked for only after that, in the order of the declared key table.
// The two orders differ, so a change to either can alter which fault is named.
TEST(StrictRecords, EachFaultIsNamedAndTheFirstInKeyOrderWins) {
  const auto descriptor = refusal_of(decode_constraint_descriptor);
  const auto history = refusal_of(decode_prompt_history_message);
  const auto followup = refusal_of(decode_context_request_followup_state);
  const auto envelope = refusal_of(decode_prompt_envelope);
  const auto material_ref = refusal_of(decode_current_call_authorized_material_ref);
  const auto receipt = refusal_of(decode_material_freshness_receipt);

  // The starting point is a descriptor the reader accepts, so the one key changed in a case is the
  // only possible cause of its refusal.
  json good_descriptor = normal_qa_envelope()["constraintDescriptor"];
  // Works on a copy, so cases do not affect one another. The subscript overwrites a key that
  // exists and adds one that does not: `constraintVersion` is replaced, while `Category` is added
  // beside the untouched `category`.
  const auto descriptor_with = [&](std::string_view key, json value) {
    json d = good_descriptor;
    d[std::string(key)] = std::move(value);
    return d;
  };
  // The list in a refusal follows the declared key order, which is not alphabetical: `lifecycle`
  // stands second here. Its wording depends on the count: one key stands alone, two are joined by
  // "or", three or more follow "one of".
  const std::string descriptor_keys =
      "one of `category`, `lifecycle`, `constraintRef`, `constraintVersion`, `sharedInvariantRef`, "
      "`sharedInvariantVersion`, `boundedPolicyRefs`, `executableBoundedPolicies`";
  const std::string envelope_keys =
      "one of `constraintDescriptor`, `constraintSegments`, `researchContext`, `runScopedDirective`, "
      "`conversationHistory`, `userQuestion`, `outputDetailPreference`, `quickAnalysisContextCapability`, "
      "`contextRequestFollowupState`, `currentCallAuthorizedMaterialRefs`, `oneShotLocalAttachment`, "
      "`contextRequestResponseContract`, `standardResultResponseContract`, `parseDynamicContextBudget`, "
      "`finalPromptHardBudget`";
  // Shared by the cases that need a missing key to compete with another fault. Each of them copies
  // it before making its own change.
  json envelope_without_question = normal_qa_envelope();
  envelope_without_question.erase("userQuestion");

  // The reader is held by reference, so it must be one of the named Refusal locals above, which
  // outlive the table. Passing a decode function directly would bind the reference to a temporary
  // that is gone by the time the loop calls it.
  struct Case {
    const char* what;
    const Refusal& reader;
    json value;
    std::string message;
  };
  // Two cases show the order at work. {"zzz":1,"limit":"one","scope":"s"} is stored as limit,
  // scope, zzz, so the text in `limit` is refused before `zzz` is reached. With `aaa` in place of
  // `zzz` the undeclared key comes first and is named, although `scope` is absent too.
  const std::vector<Case> cases = {
      {"a key with a capital letter is undeclared", descriptor, descriptor_with("Category", "NORMAL_QA"),
       "unknown field `Category`, expected " + descriptor_keys},
      {"an undeclared key whatever its value, null included",
       history,
       {{"role", "user"}, {"content", "x"}, {"debug", nullptr}},
       "unknown field `debug`, expected `role` or `content`"},
      {"a fraction is no integer", descriptor, descriptor_with("constraintVersion", 16.0),
       "invalid type: floating point `16.0`, expected u64"},
      {"an exponent is no integer", descriptor, descriptor_with("constraintVersion", text_json("1e3")),
       "invalid type: floating point `1000.0`, expected u64"},
      {"a negative integer", descriptor, descriptor_with("constraintVersion", -1),
       "invalid value: integer `-1`, expected u64"},
      {"usize keys say usize",
       material_ref,
       {{"ordinal", -2}, {"refId", "r"}},
       "invalid value: integer `-2`, expected usize"},
      {"null where a defaulted list is expected", descriptor, descriptor_with("boundedPolicyRefs", nullptr),
       "invalid type: null, expected a sequence"},
      {"a list element of the wrong type fails the record", descriptor,
       descriptor_with("boundedPolicyRefs", json::array({"a", 7})), "invalid type: integer `7`, expected a string"},
      {"a nested record that is no object", descriptor,
       descriptor_with("executableBoundedPolicies", json::array({"x"})),
       "invalid type: string \"x\", expected struct ProviderExecutableBoundedPolicyIdentity"},
      {"an undeclared key before a missing one",
       followup,
       {{"aaa", 1}, {"limit", 1}, {"remaining", 0}, {"state", "s"}},
       "unknown field `aaa`, expected one of `scope`, `limit`, `remaining`, `state`"},
      {"limit sorts before zzz",
       followup,
       {{"zzz", 1}, {"limit", "one"}, {"scope", "s"}},
       "invalid type: string \"one\", expected u64"},
      {"the missing key comes after every present member",
       followup,
       {{"limit", 1}, {"remaining", 0}, {"state", "s"}},
       "missing field `scope`"},
      {"too short a positional form", history, json::array({"a"}),
       "invalid length 1, expected struct ProviderPromptHistoryMessage with 2 elements"},
      {"too long a positional form", history, json::array({"a", "b", "c"}),
       "invalid length 3, expected at most 2 elements for struct ProviderPromptHistoryMessage"},
      {"a positional element of the wrong type", history, json::array({"a", 1}),
       "invalid type: integer `1`, expected a string"},
      {"neither object nor array", history, "text",
       "invalid type: string \"text\", expected struct ProviderPromptHistoryMessage"},
      {"an undeclared top-level key lists all fifteen", envelope,
       [] {
         // The keys that sort before `debug` all hold acceptable values, so the walk gets as far
         // as the undeclared one.
         json e = normal_qa_envelope();
         e["debug"] = true;
         return e;
       }(),
       "unknown field `debug`, expected " + envelope_keys},
      {"zzz wins over a missing question", envelope,
       [&] {
         // `zzz` sorts behind every declared key, yet it is still reported ahead of the absent
         // question, because absence is judged only once all present members have been read.
         json e = envelope_without_question;
         e["zzz"] = 1;
         return e;
       }(),
       "unknown field `zzz`, expected " + envelope_keys},
      {"a wrong research context wins over a missing question", envelope,
       [&] {
         // The same precedence for a type fault: a bad value in a present member hides the missing
         // key.
         json e = envelope_without_question;
         e["researchContext"] = 7;
         return e;
       }(),
       "invalid type: integer `7`, expected a string"},
      {"missing keys are reported in table order", envelope,
       [&] {
         // Two required keys are now absent. `constraintSegments` is second in the table and
         // `userQuestion` sixth, so only the former is named.
         json e = envelope_without_question;
         e.erase("constraintSegments");
         return e;
       }(),
       "missing field `constraintSegments`"},
      {"an absent history is refused", envelope,
       [] {
         // The history has no default: leaving the key out is a refusal and does not stand for an
         // empty list.
         json e = normal_qa_envelope();
         e.erase("conversationHistory");
         return e;
       }(),
       "missing field `conversationHistory`"},
      {"the descriptor's own keys in a nested refusal", envelope,
       [&] {
         // The nested reader's message comes back unchanged. It lists the descriptor's keys, not
         // the envelope's, and carries no path to the place of the fault.
         json e = normal_qa_envelope();
         e["constraintDescriptor"]["extra"] = 1;
         return e;
       }(),
       "unknown field `extra`, expected " + descriptor_keys},
      {"null where the default preference is a string", envelope,
       [] {
         // A default stands in for an absent key only. An explicit null is a value of the wrong
         // type.
         json e = normal_qa_envelope();
         e["outputDetailPreference"] = nullptr;
         return e;
       }(),
       "invalid type: null, expected a string"},
      {"a null receipt list is no receipt list", envelope,
       [] {
         json e = normal_qa_envelope();
         e["currentCallAuthorizedMaterialRefs"] = nullptr;
         return e;
       }(),
       "invalid type: null, expected a sequence"},
      {"the hard budget with a fraction", envelope,
       [] {
         // The expected type in the message is that of the field: usize for this budget, u64 for
         // `constraintVersion`. A floating point number is refused for its type alone, so 16.0
         // fares no better than 45000.5.
         json e = normal_qa_envelope();
         e["finalPromptHardBudget"] = 45000.5;
         return e;
       }(),
       "invalid type: floating point `45000.5`, expected usize"},
      {"an envelope that is null", envelope, nullptr, "invalid type: null, expected struct ProviderPromptEnvelope"},
      {"fourteen positional elements", envelope,
       [] {
         // The values fill the table from the descriptor up to `parseDynamicContextBudget` at
         // index 13. What is left out is index 14, the required hard budget, hence "invalid length
         // 14".
         const json e = normal_qa_envelope();
         return json::array({e["constraintDescriptor"], e["constraintSegments"], "", nullptr, json::array(), "q",
                             "STANDARD", nullptr, nullptr, json::array(), nullptr, nullptr, nullptr, nullptr});
       }(),
       "invalid length 14, expected struct ProviderPromptEnvelope with 15 elements"},
      {"a receipt with a fourth key",
       receipt,
       {{"fileRefId", "f"}, {"receiptVersion", "material-source-v1"}, {"sourceToken", "t"}, {"extra", "x"}},
       "unknown field `extra`, expected one of `fileRefId`, `receiptVersion`, `sourceToken`"},
      {"a receipt whose token is a number",
       receipt,
       {{"fileRefId", "f"}, {"receiptVersion", "material-source-v1"}, {"sourceToken", 5}},
       "invalid type: integer `5`, expected a string"},
      {"a receipt without its token",
       receipt,
       {{"fileRefId", "f"}, {"receiptVersion", "material-source-v1"}},
       "missing field `sourceToken`"},
      {"a positional receipt of two texts", receipt, json::array({"f", "material-source-v1"}),
       "invalid length 2, expected struct MaterialFreshnessReceipt with 3 elements"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the trace names
  // the case that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.reader(c.value), c.message);
  }
}

// Keys fall into three classes. A required key must be present, an optional one reads as not given
// when absent or null, and a defaulted one takes its default when absent but refuses null.
TEST(StrictRecords, PresenceClassesGiveDefaultsAndNotGivenAlike) {
  const auto envelope = decoded(normal_qa_envelope());
  EXPECT_EQ(envelope.output_detail_preference, "STANDARD");
  // The decoded preference and the public default are both held to the same literal, so changing
  // one without the other fails here.
  EXPECT_EQ(default_output_detail_preference(), "STANDARD");
  EXPECT_TRUE(envelope.current_call_authorized_material_refs.empty());
  EXPECT_FALSE(envelope.run_scoped_directive);
  EXPECT_FALSE(envelope.context_request_response_contract);
  EXPECT_EQ(envelope.constraint_descriptor.bounded_policy_refs,
            std::vector<std::string>{"morvik.ai.policy.normal_qa.presentation"});
  EXPECT_TRUE(envelope.constraint_descriptor.executable_bounded_policies.empty());

  // These seven are the optional keys. `outputDetailPreference` and
  // `currentCallAuthorizedMaterialRefs` are left out on purpose, since null is refused for both.
  json with_nulls = normal_qa_envelope();
  for (const char* key :
       {"runScopedDirective", "quickAnalysisContextCapability", "contextRequestFollowupState", "oneShotLocalAttachment",
        "contextRequestResponseContract", "standardResultResponseContract", "parseDynamicContextBudget"}) {
    with_nulls[key] = nullptr;
  }
  // Comparing whole envelopes also catches a null that would disturb some other field.
  EXPECT_EQ(decoded(with_nulls), envelope);

  // An optional category: absent and null alike, the empty text kept.
  json segment = {{"kind", "shared_invariant"}, {"ref", "r"}, {"version", 2}, {"text", "t"}};
  EXPECT_FALSE(decode_constraint_semantic_segment(segment)->category);
  segment["category"] = nullptr;
  EXPECT_FALSE(decode_constraint_semantic_segment(segment)->category);
  // Compared with an optional holding "", because a plain truth test would not show which text was
  // kept.
  segment["category"] = "";
  EXPECT_EQ(decode_constraint_semantic_segment(segment)->category, std::optional<std::string>(""));

  // Values are not judged here: an empty refId and an unknown state decode.
  EXPECT_TRUE(decode_context_requestable_ref({{"refKind", "X"},
                                              {"refId", ""},
                                              {"projectId", "p"},
                                              {"label", "l"},
                                              {"allowedContributionKinds", json::array()}}));
  // `remaining` is 7 against a limit of 1 and still decodes. The reader checks keys and types, so
  // code that relies on remaining staying within the limit has to check that itself.
  EXPECT_TRUE(decode_quick_analysis_context_capability(
      {{"runId", "r"}, {"wholeRunBudgetLimit", 1}, {"remaining", 7}, {"state", "WHATEVER"}}));

  // The largest value, 18446744073709551615, does not fit a signed 64-bit integer and would be
  // rounded by a double. It comes through exactly only if the reader stays with unsigned integers
  // all the way.
  json largest = normal_qa_envelope();
  largest["constraintDescriptor"]["constraintVersion"] = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(decoded(largest).constraint_descriptor.constraint_version, std::numeric_limits<std::uint64_t>::max());
}

// An array is read by index: element n is the value for the n-th key of the declared table.
// Trailing keys that are optional or defaulted may be left out, required ones may not.
TEST(StrictRecords, ThePositionalFormFollowsTheKeyOrder) {
  const auto message = decode_prompt_history_message(json::array({"a", "b"}));
  ASSERT_TRUE(message);
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // argument at the comma inside the braces.
  EXPECT_EQ(*message, (ProviderPromptHistoryMessage{"a", "b"}));

  // A descriptor of six, seven or eight elements: the lists default when left out.
  json six = json::array({"NORMAL_QA", "ACTIVE", "ref", 16, "shared", 2});
  // Indices 0 to 5 fill the category through the shared invariant version, here 2. Indices 6 and 7
  // are the two lists, which become empty.
  const auto short_form = decode_constraint_descriptor(six);
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_TRUE(short_form->bounded_policy_refs.empty());
  json eight = six;
  eight.push_back(json::array({"p"}));
  // The inner policy identity is positional too, so the form nests. The arrays are spelled out
  // because a bare {{"doc", 5}} would become the object {"doc":5}.
  eight.push_back(json::array({json::array({"doc", 5})}));
  const auto long_form = decode_constraint_descriptor(eight);
  ASSERT_TRUE(long_form) << long_form.error();
  EXPECT_EQ(long_form->bounded_policy_refs, std::vector<std::string>{"p"});
  EXPECT_EQ(long_form->executable_bounded_policies, (std::vector<ProviderExecutableBoundedPolicyIdentity>{{"doc", 5}}));

  // A segment: a null optional category, and the first missing required key by index.
  EXPECT_EQ(decode_constraint_semantic_segment(json::array({"shared_invariant", nullptr, "r", 2, json::array(), "t"}))
                ->category,
            std::nullopt);
  // The number reported is the index of the first missing required element, not the array's size.
  // The array has one element; index 1 is the optional category and is passed over, and index 2,
  // the ref, is required, so the message says 2.
  EXPECT_EQ(decode_constraint_semantic_segment(json::array({"k"})).error(),
            "invalid length 2, expected struct ProviderConstraintSemanticSegment with 6 elements");

  // The whole envelope positionally, fifteen values in table order.
  const json object = normal_qa_envelope();
  // Nulls stand at indices 3, 6, 7, 8 and 10 to 13. All but index 6 belong to optional keys.
  json array = json::array({object["constraintDescriptor"], object["constraintSegments"], "ctx", nullptr,
                            object["conversationHistory"], "q", nullptr, nullptr, nullptr, json::array(), nullptr,
                            nullptr, nullptr, nullptr, 45000});
  auto positional = decode_prompt_envelope(array);
  // The seventh element is the defaulted preference: null is a wrong type there.
  ASSERT_FALSE(positional);
  EXPECT_EQ(positional.error(), "invalid type: null, expected a string");
  // Only this element changes, so the acceptance that follows shows that the nulls left in the
  // array were fine.
  array[6] = "DETAILED";
  positional = decode_prompt_envelope(array);
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->research_context, "ctx");
  EXPECT_EQ(positional->output_detail_preference, "DETAILED");
  // For an array that is too long the number is its real size, 16, and the wording changes to "at
  // most".
  array.push_back(1);
  EXPECT_EQ(decode_prompt_envelope(array).error(),
            "invalid length 16, expected at most 15 elements for struct ProviderPromptEnvelope");
}

// A json object holds one value per key, so the duplicate is already settled by the parser. The
// record reader sees only the later value and has no means to refuse a repeated key.
TEST(StrictRecords, AKeyWrittenTwiceKeepsTheLaterValue) {
  const auto value = tarvend::json::parse(R"({"role":"user","content":"first","content":"second"})");
  ASSERT_TRUE(value);
  EXPECT_EQ(decode_prompt_history_message(*value)->content, "second");
  const auto envelope_text = normal_qa_envelope().dump();
  // The dump ends in the closing brace. Cutting that one character and appending a comma, a second
  // `userQuestion` and a new brace gives valid text with the key written twice.
  const auto twice =
      tarvend::json::parse(envelope_text.substr(0, envelope_text.size() - 1) + R"(,"userQuestion":"later"})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(decoded(*twice).user_question, "later");
}

// Elements choose their form independently: the first receipt is positional, the second an object
// whose keys are written in another order and still land in the right fields.
TEST(StrictRecords, ReceiptListsAreReadElementByElement) {
  const auto receipts = decode_material_freshness_receipts(
      json::array({json::array({"f", "material-source-v1", "t"}),
                   {{"sourceToken", "u"}, {"fileRefId", "g"}, {"receiptVersion", "material-source-v1"}}}));
  ASSERT_TRUE(receipts) << receipts.error();
  EXPECT_EQ(*receipts, (std::vector<MaterialFreshnessReceipt>{{"f", "material-source-v1", "t"},
                                                              {"g", "material-source-v1", "u"}}));
  EXPECT_EQ(decode_material_freshness_receipts(nullptr).error(), "invalid type: null, expected a sequence");
  // A fault in one element refuses the whole list, and the message is the element's own, without
  // its index.
  EXPECT_EQ(decode_material_freshness_receipts(json::array({{{"fileRefId", "f"}, {"receiptVersion", "v"}}})).error(),
            "missing field `sourceToken`");
}

TEST(StrictRecords, ResponseFormatIsReadByTheSameRules) {
  // Index 0 is the first one missing, so the length is 0. With a single key the message says
  // "element", not "elements".
  EXPECT_EQ(read_chat_response_format(json::array()).error(),
            "invalid length 0, expected struct ChatResponseFormat with 1 element");
  EXPECT_EQ(read_chat_response_format({{"type", "json_object"}, {"strict", true}}).error(),
            "unknown field `strict`, expected `type`");
  // Here the value itself is judged: `type` accepts one variant, unlike the state texts above,
  // which decode whatever they say.
  EXPECT_EQ(read_chat_response_format({{"type", "text"}}).error(), "unknown variant `text`, expected `json_object`");
}

// Pins the exact text of the written forms: no spaces, keys in declared order. A change in key
// order or escaping breaks these comparisons even if the JSON means the same.
TEST(StrictRecords, WrittenFormsKeepTableOrderAndEscapeOnlyWhatJsonRequires) {
  const ProviderContextRequestableRef requestable{
      "FILE_REF", "fr-1", "p1", "a\"b\\c\nd\te\x01\x1f\x7f é 研究", {"IDENTITY_METADATA"}};
  EXPECT_EQ(compact_json_text(std::vector{requestable}),
            "[{\"refKind\":\"FILE_REF\",\"refId\":\"fr-1\",\"projectId\":\"p1\",\"label\":\"a\\\"b\\\\c\\nd\\te"
            "\\u0001\\u001f\x7f é 研究\",\"allowedContributionKinds\":[\"IDENTITY_METADATA\"]}]");
  const ProviderContextRequestAlreadySuppliedRef supplied{"AI_RESEARCH_OBJECT", "o", "p", "IDENTITY_METADATA"};
  // The same reference twice is written twice; the writer does not merge equal elements.
  EXPECT_EQ(compact_json_text(std::vector{supplied, supplied}),
            R"([{"refKind":"AI_RESEARCH_OBJECT","refId":"o","projectId":"p","contributionKind":"IDENTITY_METADATA"},)"
            R"({"refKind":"AI_RESEARCH_OBJECT","refId":"o","projectId":"p","contributionKind":"IDENTITY_METADATA"}])");
  // An empty list is written as a pair of brackets, not as null or an empty text.
  EXPECT_EQ(compact_json_text(std::vector<ProviderContextRequestableRef>{}), "[]");
  EXPECT_EQ(tarvend::json::dump(to_json(ProviderCurrentCallAuthorizedMaterialRef{3, "fr"})),
            R"({"ordinal":3,"refId":"fr"})");
  EXPECT_EQ(tarvend::json::dump(to_json(MaterialFreshnessReceipt{"f", "material-source-v1", "ab"})),
            R"({"fileRefId":"f","receiptVersion":"material-source-v1","sourceToken":"ab"})");
  // `wholeRunBudgetLimit` comes before `remaining`, which sorted keys would reverse. What to_json
  // returns must therefore keep insertion order, which nlohmann's default json does not.
  EXPECT_EQ(tarvend::json::dump(to_json(ProviderQuickAnalysisContextCapability{"run", 1, 0, "CONTEXT_EXHAUSTED"})),
            R"({"runId":"run","wholeRunBudgetLimit":1,"remaining":0,"state":"CONTEXT_EXHAUSTED"})");
  EXPECT_EQ(tarvend::json::dump(to_json(ProviderContextRequestFollowupState{"S", 1, 0, "CONTEXT_EXHAUSTED"})),
            R"({"scope":"S","limit":1,"remaining":0,"state":"CONTEXT_EXHAUSTED"})");
}

// Fills in the optional and defaulted keys on top of the normal envelope, then checks after a
// single decode that the values reached their fields.
TEST(StrictRecords, TheCanonicalEnvelopesRoundTripEveryKey) {
  json full = normal_qa_envelope();
  full["runScopedDirective"] = "Only this run.";
  full["conversationHistory"] = json::array({kHistoryMessage});
  full["outputDetailPreference"] = "CONCISE";
  full["quickAnalysisContextCapability"] = {
      {"runId", "run-1"}, {"wholeRunBudgetLimit", 1}, {"remaining", 1}, {"state", "CONTEXT_ALLOWED"}};
  full["contextRequestFollowupState"] = {
      {"scope", "SAME_CONVERSATION_APPROVED_FOLLOWUP"}, {"limit", 1}, {"remaining", 0}, {"state", "CONTEXT_EXHAUSTED"}};
  // The outer array is written out so that the single record stays an element of a list.
  full["currentCallAuthorizedMaterialRefs"] = json::array({{{"ordinal", 1}, {"refId", "fr-1"}}});
  // The content "abc" is three ASCII characters, so the byte size and the character count are both
  // 3.
  full["oneShotLocalAttachment"] = {{"safeLeafName", "n.md"},
                                    {"mediaType", "text/markdown"},
                                    {"sizeBytes", 3},
                                    {"contentCharacters", 3},
                                    {"content", "abc"}};
  // Supplies the context request contract inspected below, whose first requestable ref allows two
  // contribution kinds in a fixed order.
  tarvend::test::ai_gateway::add_context_request(full);
  full["standardResultResponseContract"] = tarvend::test::ai_gateway::standard_result_contract_json();
  // {"seg"} holds a single string and no pair, so it becomes the array ["seg"], which is what the
  // segment list needs.
  full["parseDynamicContextBudget"] = {{"classification", "PARSE_DYNAMIC_CONTEXT_BUDGET"},
                                       {"maxCharacters", 45000},
                                       {"runScopedDynamicSegments", {"seg"}}};
  const auto envelope = decoded(full);
  EXPECT_EQ(envelope.run_scoped_directive, std::optional<std::string>("Only this run."));
  EXPECT_EQ(envelope.conversation_history, (std::vector<ProviderPromptHistoryMessage>{{"user", "hi"}}));
  EXPECT_EQ(envelope.quick_analysis_context_capability->remaining, 1U);
  EXPECT_EQ(envelope.context_request_followup_state->scope, "SAME_CONVERSATION_APPROVED_FOLLOWUP");
  EXPECT_EQ(envelope.current_call_authorized_material_refs,
            (std::vector<ProviderCurrentCallAuthorizedMaterialRef>{{1, "fr-1"}}));
  EXPECT_EQ(envelope.one_shot_local_attachment->content_characters, 3U);
  EXPECT_EQ(envelope.context_request_response_contract->requestable_refs.front().allowed_contribution_kinds,
            (std::vector<std::string>{"IDENTITY_METADATA", "BODY_CONTENT"}));
  // Ties the fixture's JSON to the canonical contract in the code: the two have to change
  // together.
  EXPECT_EQ(*envelope.standard_result_response_contract, canonical_standard_result_response_contract());
  EXPECT_EQ(envelope.parse_dynamic_context_budget->run_scoped_dynamic_segments, std::vector<std::string>{"seg"});
  // The three segments and the hard budget are not set in this test. They come from the normal
  // envelope fixture, so a change there has to be matched here.
  EXPECT_EQ(envelope.constraint_segments.size(), 3U);
  EXPECT_EQ(envelope.final_prompt_hard_budget, 45000U);
}
