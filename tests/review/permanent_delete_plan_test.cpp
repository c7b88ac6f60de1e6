// The confirmed impact plan without a database: its canonical bytes and digest, the
// contract of its members, the rules of its targets, the expected-revision parse and
// the texts of the operation-log row derived from an action.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "permanent_delete_fixture.hpp"
#include "review/permanent_delete.hpp"

namespace pd = tarvend::review::permanent_delete;
using nlohmann::json;
using tarvend::review::PermanentDeleteTargetKind;
using tarvend::test::review_lifecycle::kEmptyReviewPlan;
using tarvend::test::review_lifecycle::kEmptyReviewPlanDigest;

namespace {

// Parses the fixture text afresh on each call, so a test can change its plan without affecting the
// next one.
json empty_review_plan() { return json::parse(std::string(kEmptyReviewPlan)); }

// Follows the path from text to digest: parse, canonicalize, then digest of the canonical text.
// The byte count and digest are pinned as well, so a change to the serialization can't pass
// unnoticed.
TEST(PermanentDeletePlan, TheCanonicalTextAndDigestOfAPlanAreItsExactBytes) {
  auto read = tarvend::json::parse(kEmptyReviewPlan);
  ASSERT_TRUE(read);
  EXPECT_EQ(pd::canonicalize(*read), kEmptyReviewPlan);
  EXPECT_EQ(kEmptyReviewPlan.size(), 536u);
  EXPECT_EQ(pd::digest(pd::canonicalize(*read)), kEmptyReviewPlanDigest);

  // Members out of order and white space read to the same canonical text.
  auto spaced = tarvend::json::parse(empty_review_plan().dump(2));
  // The indented dump has line breaks and spaces that the canonical text must drop, or the same
  // plan would get two digests.
  ASSERT_TRUE(spaced);
  EXPECT_EQ(pd::canonicalize(*spaced), kEmptyReviewPlan);

  // A target member written as null stays in the text, an omitted one stays out:
  // both are valid and their digests differ.
  const json with_null = {{"targetId", "c1"}, {"expectedRevision", "1"}, {"ownerId", nullptr},
                          {"disposition", "SANITIZE"}, {"reason", "r"}};
  json omitted = with_null;
  omitted.erase("ownerId");
  // The keys come out sorted although the literal above lists targetId first, and ownerId keeps
  // its place as a written null.
  EXPECT_EQ(pd::canonicalize(with_null),
            R"({"disposition":"SANITIZE","expectedRevision":"1","ownerId":null,"reason":"r","targetId":"c1"})");
  EXPECT_NE(pd::digest(pd::canonicalize(with_null)), pd::digest(pd::canonicalize(omitted)));
  // Each form is put into a full plan, because decode_plan takes a plan and not a lone target.
  for (const json& target : {with_null, omitted}) {
    json plan = empty_review_plan();
    plan["changeLogTargets"] = json::array({target});
    auto decoded = pd::decode_plan(plan);
    ASSERT_TRUE(decoded) << target.dump();
    // validate_target answers with an error text or nothing, so false here means the target is
    // accepted. A null owner counts as no owner, which a change-log target needs.
    EXPECT_FALSE(pd::validate_target(decoded->change_log_targets[0], PermanentDeleteTargetKind::ChangeLog, "r-empty"));
  }
}

// Covers only what decode_plan checks, which is the members and their JSON types. Whether a
// target's values suit its kind is left to validate_target, tested below.
TEST(PermanentDeletePlan, APlanOfAnyOtherShapeBreaksTheContract) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool valid;
  };
  // Each row changes a valid plan in one respect, so a refusal can come only from that change.
  const std::vector<Case> cases = {
      {"as sent", [](json&) {}, true},
      {"array form", [](json& p) {
         // The array form has no keys, so position alone tells the 16 members apart. This list is
         // the order the decoder expects, and a swapped pair would put a value in the wrong
         // member.
         json values = json::array();
         for (const char* key : {"impactPlanVersion", "lifecycleActionId", "reviewId", "projectId",
                                 "exactRecycleEntryId", "sourceDeleteActionId", "expectedRecycleEntryRevision",
                                 "expectedPlanningEpoch", "expectedPlanningRevision", "expectedReviewUpdatedAt",
                                 "expectedReviewDeletedAt", "bindingTargets", "fileRefTargets", "entityLinkTargets",
                                 "changeLogTargets", "physicalFilesPreserved"}) {
           values.push_back(p[key]);
         }
         // Assigned only after the loop has read every member, since p can no longer be indexed by
         // key once it is an array.
         p = values;
       }, true},
      {"target in array form", [](json& p) {
         // A target's array form has seven places: id, expected revision, owner type, owner id,
         // channel, disposition and reason. The three nulls hold the places of the optional
         // members.
         p["entityLinkTargets"] = json::array({json::array({"l1", "1", nullptr, nullptr, nullptr, "DELETE", "r"})});
       }, true},
      {"unknown member", [](json& p) { p["note"] = "x"; }, false},
      {"missing member", [](json& p) { p.erase("physicalFilesPreserved"); }, false},
      {"version as 1.0", [](json& p) { p["impactPlanVersion"] = 1.0; }, false},
      {"revision as text", [](json& p) { p["expectedRecycleEntryRevision"] = "0"; }, false},
      {"preserved as 1", [](json& p) { p["physicalFilesPreserved"] = 1; }, false},
      {"targets as object", [](json& p) { p["bindingTargets"] = json::object(); }, false},
      {"target without reason", [](json& p) {
         p["entityLinkTargets"] = json::array({{{"targetId", "l1"}, {"expectedRevision", "1"}, {"disposition", "DELETE"}}});
       }, false},
      {"target revision as number", [](json& p) {
         // A target's revision is text, so the number 1 is refused. The plan's own
         // expectedRecycleEntryRevision is the reverse: a number, refused above when sent as "0".
         p["entityLinkTargets"] = json::array(
             {{{"targetId", "l1"}, {"expectedRevision", 1}, {"disposition", "DELETE"}, {"reason", "r"}}});
       }, false},
      {"target owner as number", [](json& p) {
         // ownerId may be left out or null, but when it has a value that value must be text.
         p["entityLinkTargets"] = json::array(
             {{{"targetId", "l1"}, {"expectedRevision", "1"}, {"ownerId", 5}, {"disposition", "DELETE"}, {"reason", "r"}}});
       }, false},
      {"target with extra member", [](json& p) {
         // An extra member is tolerated inside a target, while the same thing at the top level of
         // the plan is refused.
         p["entityLinkTargets"] = json::array(
             {{{"targetId", "l1"}, {"expectedRevision", "1"}, {"disposition", "DELETE"}, {"reason", "r"}, {"x", 1}}});
       }, true},
      {"short array", [](json& p) { p = json::array({1, "a"}); }, false},
  };
  for (const auto& c : cases) {
    json plan = empty_review_plan();
    c.change(plan);
    auto decoded = pd::decode_plan(plan);
    EXPECT_EQ(decoded.has_value(), c.valid) << c.name;
    // The expectation above doesn't stop the test, so the error is read only when there is one. A
    // plan wrongly accepted is then reported once and has no error to read.
    if (!c.valid && !decoded) {
      EXPECT_EQ(decoded.error(), "impact_plan_contract_invalid") << c.name;
    }
  }
}

// Checks validate_target on targets built directly, without JSON, so neither decoding nor the
// database plays a part.
TEST(PermanentDeletePlan, EachTargetKindAdmitsItsDispositionAndOwnerShape) {
  const auto target = [](std::string disposition, std::optional<std::string> owner_type,
                         std::optional<std::string> owner_id, std::optional<std::string> channel) {
    return pd::PermanentDeleteTarget{"t1", "0", owner_type, owner_id, channel, disposition, "Shown to the user"};
  };
  // The owner r1 is also the review passed to validate_target below, so these targets belong to
  // the review being deleted. The r2 row shows that another owner is refused.
  const auto review_owned = [&](std::string disposition) { return target(disposition, "review", "r1", "primary"); };
  const auto unowned = [&](std::string disposition) { return target(disposition, {}, {}, {}); };
  using K = PermanentDeleteTargetKind;
  struct Case {
    const char* name;
    pd::PermanentDeleteTarget target;
    K kind;
    std::optional<std::string> error;
  };
  const std::string invalid = "impact_plan_target_invalid";
  const std::string disposition = "impact_plan_target_disposition_invalid";
  // Two errors are told apart: an empty id, an empty revision or a blank reason gives the general
  // one, while a disposition, owner or channel that doesn't fit the kind gives the disposition
  // one.
  std::vector<Case> cases = {
      {"binding", review_owned("DELETE"), K::Binding, {}},
      {"file ref", review_owned("PERMANENTLY_TERMINALIZE"), K::FileRef, {}},
      {"entity link", unowned("DELETE"), K::EntityLink, {}},
      {"change log sanitize", unowned("SANITIZE"), K::ChangeLog, {}},
      {"change log keep", unowned("KEEP_AUDIT_ONLY"), K::ChangeLog, {}},
      {"blank target id", review_owned("DELETE"), K::Binding, {}},
      {"empty target id", review_owned("DELETE"), K::Binding, invalid},
      {"empty revision", review_owned("DELETE"), K::Binding, invalid},
      {"blank reason", review_owned("DELETE"), K::Binding, invalid},
      {"binding on empty channel", target("DELETE", "review", "r1", ""), K::Binding, disposition},
      {"binding without channel", target("DELETE", "review", "r1", {}), K::Binding, disposition},
      {"binding of another review", target("DELETE", "review", "r2", "primary"), K::Binding, disposition},
      {"binding of an experiment", target("DELETE", "experiment", "r1", "primary"), K::Binding, disposition},
      {"binding in lower case", review_owned("delete"), K::Binding, disposition},
      {"file ref deleted", review_owned("DELETE"), K::FileRef, disposition},
      {"entity link kept", unowned("KEEP_AUDIT_ONLY"), K::EntityLink, disposition},
      {"change log with owner id", target("SANITIZE", {}, "x", {}), K::ChangeLog, disposition},
      {"change log terminalized", unowned("PERMANENTLY_TERMINALIZE"), K::ChangeLog, disposition},
  };
  // These indexes point at the four rows named for a blank or empty member, which start out valid.
  // A row inserted above them shifts the indexes, so they must be changed together.
  cases[5].target.target_id = " ";
  cases[6].target.target_id = "";
  cases[7].target.expected_revision = "";
  // A reason of only white space is refused, but the target id of one space in row 5 is accepted:
  // the id must merely not be empty.
  cases[8].target.reason = " \t ";
  for (const auto& c : cases) {
    EXPECT_EQ(pd::validate_target(c.target, c.kind, "r1"), c.error) << c.name;
  }
}

TEST(PermanentDeletePlan, AnExpectedRevisionIsANonNegativeSixtyFourBitDecimal) {
  // A sign and leading zeros are allowed here, so "007" reads as 7 and "-0" as 0. The last value
  // is the largest that fits in 64 signed bits.
  const std::vector<std::pair<const char*, std::int64_t>> accepted = {
      {"0", 0}, {"+3", 3}, {"007", 7}, {"-0", 0}, {"9223372036854775807", INT64_MAX}};
  for (const auto& [text, value] : accepted) {
    auto parsed = pd::expected_target_revision(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, value) << text;
  }
  // 9223372036854775808 is one above the largest value and must fail instead of wrapping to a
  // negative number. White space is not trimmed, and a sign needs digits right after it.
  for (const char* text : {"", "+", "-", "-1", "1.5", " 1", "1 ", "9223372036854775808", "0x1", "+-1"}) {
    auto parsed = pd::expected_target_revision(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), "review_permanent_delete_target_revision_invalid");
  }
}

TEST(PermanentDeletePlan, TheLogRowTextsAreCompactWithSortedKeys) {
  EXPECT_EQ(pd::operation_log_target_text("r1"),
            R"({"entityId":"r1","entityType":"review","title":"[permanently deleted Review]"})");
  EXPECT_EQ(pd::operation_log_target_text("r1").size(), 78u);
  // The id is the five characters a"b\c. The quote and the backslash each gain a backslash, so an
  // id can't end its JSON string early.
  EXPECT_EQ(pd::operation_log_target_text(R"(a"b\c)"),
            R"({"entityId":"a\"b\\c","entityType":"review","title":"[permanently deleted Review]"})");
  // Only object keys are sorted. This is an array, and its elements keep the order given here.
  EXPECT_EQ(pd::operation_log_refresh_keys_text(),
            R"(["review.changed","reviewContext.changed","operationLog.changed","recycleBin.changed"])");
  EXPECT_EQ(pd::operation_log_refresh_keys_text().size(), 86u);
  // Sets just the four fields that the confirmation text shows. The version is written as a number
  // without quotes, the other three as text.
  pd::PermanentDeleteActionRecord action;
  action.lifecycle_action_id = "a1";
  action.confirmed_at = "2025-05-01T10:00:00+00:00";
  action.impact_digest = std::string(kEmptyReviewPlanDigest);
  action.impact_plan_version = 1;
  EXPECT_EQ(pd::operation_log_confirmation_text(action),
            R"({"confirmedAt":"2025-05-01T10:00:00+00:00","impactDigest":")" + std::string(kEmptyReviewPlanDigest) +
                R"(","impactPlanVersion":1,"lifecycleActionId":"a1"})");
}

}  // namespace
