// The review structured state through its four commands: validation and the
// canonical sections text, provisioning and migration, the compare-and-set
// replacement, the lifecycle evidence at every stage of an action, and what each
// write allows by the review's lifecycle status.
#include "lifecycle_fixture.hpp"
#include "review/structured_state.hpp"

namespace tarvend::test::review_lifecycle {
namespace {

class Structured : public LifecycleTest {
 public:
  json provision(const json& input) { return ok("provision_review_structured_state", {{"input", input}}); }
  json read(const std::string& review) {
    const json list = ok("read_review_structured_states", {{"reviewIds", {review}}});
    return list.empty() ? json() : list[0];
  }
  std::string evidence(const std::string& review) {
    auto e = review::structured_state::lifecycle_evidence(db(), review);
    EXPECT_TRUE(e) << e.error();
    return e ? e->text + " " + e->status : "";
  }
};

TEST_F(Structured, InputsAreValidatedTypeFirstBeforeAnyTransaction) {
  struct Case {
    const char* name;
    json input;
    const char* error;
  };
  json reordered = provision_input("r1");
  std::swap(reordered["outlineSections"][0], reordered["outlineSections"][1]);
  json without_other = provision_input("r1");
  without_other["outlineSections"].erase(6);
  json custom_seven = provision_input("r1", "custom");
  custom_seven["outlineSections"].push_back({{"key", "other"}, {"content", ""}});
  const std::vector<Case> cases = {
      {"spaces for an id", provision_input("  \t"), "REVIEW_STRUCTURED_OWNER_ID_INVALID"},
      {"capital type", {{"reviewId", "r1"}, {"reviewType", "Stage"}, {"outlineSections", sections_of("stage")}},
       "REVIEW_DESCRIPTOR_IDENTITY_INVALID"},
      {"unknown type and blank id", {{"reviewId", " "}, {"reviewType", "weekly"}, {"outlineSections", json::array()}},
       "REVIEW_DESCRIPTOR_IDENTITY_INVALID"},
      {"sections reordered", reordered, "REVIEW_STRUCTURED_STATE_SHAPE_INVALID"},
      {"no other section", without_other, "REVIEW_STRUCTURED_STATE_SHAPE_INVALID"},
      {"custom with seven", custom_seven, "REVIEW_STRUCTURED_STATE_SHAPE_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(err("provision_review_structured_state", {{"input", c.input}}), c.error);
    EXPECT_EQ(err("migrate_review_structured_states", {{"inputs", {provision_input("ok"), c.input}}}), c.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_structured_states"), 0);
  // Empty contents are sound.
  EXPECT_EQ(provision(provision_input("r1", "custom", ""))["outlineSections"], sections_of("custom"));
  EXPECT_EQ(err("provision_review_structured_state", {{"input", {{"reviewId", "r1"}}}}),
            "invalid args `input` for command `provision_review_structured_state`: missing field `reviewType`");
  EXPECT_EQ(err("provision_review_structured_state",
                {{"input", {{"reviewId", "r1"}, {"reviewType", "stage"}, {"outlineSections", {1}}}}}),
            "invalid args `input` for command `provision_review_structured_state`: outlineSections[0]: invalid type: integer `1`, expected "
            "struct ReviewOutlineSectionRecord");
}

TEST_F(Structured, TheStoredSectionsAreTheCompactTextWithKeyBeforeContent) {
  json input = provision_input("r1", "custom", "");
  input["outlineSections"][0]["content"] = "q\" b\\ \b\t\n\f\r \x01 / 轴承 \x7f";
  const std::string reply = ok_text("provision_review_structured_state", {{"input", input}});
  EXPECT_EQ(text("SELECT outline_sections_json FROM review_structured_states"),
            "[{\"key\":\"custom_summary\",\"content\":\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001 / 轴承 \x7f\"},"
            "{\"key\":\"completed_items\",\"content\":\"\"},{\"key\":\"major_problems\",\"content\":\"\"},"
            "{\"key\":\"cause_analysis\",\"content\":\"\"},{\"key\":\"next_plan\",\"content\":\"\"},"
            "{\"key\":\"other\",\"content\":\"\"}]");
  const json state = json::parse(reply);
  EXPECT_EQ(reply.substr(0, reply.find("\"outlineSections\"")),
            R"({"reviewId":"r1","reviewType":"custom","descriptorIdentity":"review/primary/custom/v1",)");
  EXPECT_NE(reply.find(R"("structuredRevision":0,"lifecycleEvidence":"review-lifecycle/v1:none","lifecycleStatus":"active","createdAt":")"),
            std::string::npos);
  EXPECT_EQ(state["createdAt"], state["updatedAt"]);
}

TEST_F(Structured, AStoredTextThatIsNotCanonicalReadsAsCorrupt) {
  provision(provision_input("r1", "stage", ""));
  const std::string stored = text("SELECT outline_sections_json FROM review_structured_states");
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = stored;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  struct Case {
    const char* name;
    std::string sections;
    std::string descriptor;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a space", replaced("\"key\":", "\"key\": "), "review/primary/stage/v1", "REVIEW_STRUCTURED_STATE_CORRUPT"},
      {"content before key", replaced(R"({"key":"stage_summary","content":""})", R"({"content":"","key":"stage_summary"})"),
       "review/primary/stage/v1", "REVIEW_STRUCTURED_STATE_CORRUPT"},
      {"an escaped letter", replaced("stage_summary", "stage\\u005fsummary"), "review/primary/stage/v1",
       "REVIEW_STRUCTURED_STATE_CORRUPT"},
      {"not section records", "[1]", "review/primary/stage/v1",
       "REVIEW_STRUCTURED_STATE_CORRUPT:invalid type: integer `1`, expected struct ReviewOutlineSectionRecord"},
      {"sections of another type", replaced("stage_summary", "period_summary"), "review/primary/stage/v1",
       "REVIEW_STRUCTURED_STATE_SHAPE_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("PRAGMA ignore_check_constraints = ON");
    auto r = sqlite::execute(db(), "UPDATE review_structured_states SET outline_sections_json = ?1, descriptor_identity = ?2",
                             {c.sections, c.descriptor});
    ASSERT_TRUE(r) << r.error().message;
    exec("PRAGMA ignore_check_constraints = OFF");
    EXPECT_EQ(err("read_review_structured_states", {{"reviewIds", {"r1"}}}), c.error);
    EXPECT_EQ(err("replace_review_structured_state", {{"input", replace_input(json{{"reviewId", "r1"},
                                                                                   {"structuredRevision", 0},
                                                                                   {"descriptorIdentity", "review/primary/stage/v1"},
                                                                                   {"lifecycleEvidence", "review-lifecycle/v1:none"}})}}),
              c.error);
  }
}

TEST_F(Structured, ProvisionConfirmsAnIdenticalStateAndRefusesAnother) {
  const json first = provision(provision_input("r1"));
  EXPECT_EQ(provision(provision_input("r1")), first);
  EXPECT_EQ(err("provision_review_structured_state", {{"input", provision_input("r1", "stage", "other")}}),
            "REVIEW_STRUCTURED_PROVISION_IDENTITY_CONFLICT");
  EXPECT_EQ(read("r1"), first);
  // Reads leave out reviews without a state and repeat a repeated id.
  provision(provision_input("r2", "periodic"));
  std::vector<std::string> ids;
  for (const auto& s : ok("read_review_structured_states", {{"reviewIds", {"r2", "none", "r1", "r2"}}})) ids.push_back(s["reviewId"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"r2", "r1", "r2"}));
  EXPECT_EQ(ok("read_review_structured_states", {{"reviewIds", json::array()}}), json::array());
}

TEST_F(Structured, AReplacementNeedsTheRevisionDescriptorAndEvidenceOfTheLastRead) {
  const json first = provision(provision_input("r1"));
  const json input = replace_input(first);
  const json second = ok("replace_review_structured_state", {{"input", input}});
  EXPECT_EQ(second["structuredRevision"], 1);
  EXPECT_EQ(second["outlineSections"], sections_of("stage", "y"));
  EXPECT_EQ(second["createdAt"], first["createdAt"]);
  EXPECT_EQ(err("replace_review_structured_state", {{"input", input}}), "REVIEW_STRUCTURED_REVISION_STALE");
  // A change of type: the descriptor follows the new type, the expectation is the old one.
  const json custom = ok("replace_review_structured_state", {{"input", replace_input(second, "custom")}});
  EXPECT_EQ(custom["descriptorIdentity"], "review/primary/custom/v1");
  EXPECT_EQ(text("SELECT descriptor_identity FROM review_structured_states"), "review/primary/custom/v1");
  json stale_descriptor = replace_input(custom);
  stale_descriptor["expectedDescriptorIdentity"] = "review/primary/stage/v1";
  EXPECT_EQ(err("replace_review_structured_state", {{"input", stale_descriptor}}), "REVIEW_DESCRIPTOR_IDENTITY_STALE");
  json unknown = replace_input(custom);
  unknown["reviewId"] = "none";
  EXPECT_EQ(err("replace_review_structured_state", {{"input", unknown}}), "SECOND_LAYER_NOT_PROVISIONED");
}

TEST_F(Structured, TheEvidenceFollowsEveryStageOfAnAction) {
  EXPECT_EQ(evidence("r1"), "review-lifecycle/v1:none active");
  json action = prepare(soft_delete_plan("a1", "r1"));
  EXPECT_EQ(evidence("r1"), "review-lifecycle/v1:pending:a1:0:review_soft_delete:prepared: transition_pending");
  action = planning(action);
  EXPECT_EQ(evidence("r1"), "review-lifecycle/v1:pending:a1:1:review_soft_delete:planning_committed:8 transition_pending");
  action = log(action);
  EXPECT_EQ(evidence("r1"), "review-lifecycle/v1:pending:a1:2:review_soft_delete:operation_log_recorded:8 transition_pending");
  action = recycle_create(action);
  EXPECT_EQ(evidence("r1"), "review-lifecycle/v1:pending:a1:3:review_soft_delete:recycle_effect_recorded:8 transition_pending");
  complete(action);
  EXPECT_EQ(evidence("r1"), "review-lifecycle/v1:committed:a1:4:review_soft_delete:8 deleted");
  // A restore that ends before its planning commit leaves the evidence as it was.
  const json restoring = prepare(restore_plan("b1", "r1", "a1"));
  EXPECT_EQ(evidence("r1"), "review-lifecycle/v1:pending:b1:0:review_restore:prepared: transition_pending");
  ok("record_review_lifecycle_action_failure",
     {{"input", {{"lifecycleActionId", "b1"}, {"expectedRevision", 0}, {"expectedStage", "prepared"},
                 {"errorCode", "review_lifecycle_planning_conflict"}, {"retryable", false},
                 {"terminalResult", "planning_conflict"}}}});
  EXPECT_EQ(evidence("r1"), "review-lifecycle/v1:committed:a1:4:review_soft_delete:8 deleted");
  drive(prepare(restore_plan("b2", "r1", "a1")));
  EXPECT_EQ(evidence("r1"), "review-lifecycle/v1:committed:b2:4:review_restore:9 active");
}

TEST_F(Structured, EachWriteIsAllowedByTheReviewsLifecycleStatus) {
  // Moves the review `r-STATUS` into that lifecycle status.
  const auto move_to = [&](const std::string& status) {
    const std::string review = "r-" + status;
    if (status == "transition_pending") prepare(soft_delete_plan("a-" + review, review));
    if (status == "deleted") soft_deleted("a-" + review, review);
    if (status == "restored") {
      soft_deleted("a-" + review, review);
      drive(prepare(restore_plan("b-" + review, review, "a-" + review)));
    }
    if (status == "permanently_deleted") {
      soft_deleted("a-" + review, review);
      add_permanent_delete_action("p-" + review, review);
      exec("UPDATE review_lifecycle_actions SET committed_planning_epoch = 'e', committed_planning_revision = '10', "
           "current_stage = 'completed', terminal_result = 'completed' WHERE lifecycle_action_id = 'p-" + review + "'");
    }
  };
  struct Case {
    const char* status;
    const char* provision;     // "" accepted
    const char* replace;       // with the current evidence
    const char* migrate;
  };
  const std::vector<Case> cases = {
      {"active", "", "", ""},
      {"restored", "", "", ""},
      {"transition_pending", "REVIEW_STRUCTURED_LIFECYCLE_CONFLICT", "REVIEW_STRUCTURED_LIFECYCLE_CONFLICT",
       "REVIEW_STRUCTURED_LIFECYCLE_CONFLICT"},
      {"deleted", "REVIEW_STRUCTURED_LIFECYCLE_CONFLICT", "REVIEW_STRUCTURED_LIFECYCLE_CONFLICT", ""},
      {"permanently_deleted", "REVIEW_STRUCTURED_LIFECYCLE_CONFLICT", "REVIEW_STRUCTURED_LIFECYCLE_CONFLICT", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each review's state is provisioned while it is active and read before and
    // after its lifecycle moved.
    const std::string review = "r-" + std::string(c.status);
    provision(provision_input(review));
    const json old_read = read(review);
    move_to(c.status);
    const json now_read = read(review);
    const auto outcome = [&](const app::Reply& reply) {
      return reply ? std::string() : json::parse(reply.error().dump()).get<std::string>();
    };
    EXPECT_EQ(outcome(call("provision_review_structured_state", {{"input", provision_input(review)}})), c.provision);
    if (std::string(c.status) != "active") {
      EXPECT_EQ(outcome(call("replace_review_structured_state", {{"input", replace_input(old_read)}})),
                "REVIEW_STRUCTURED_LIFECYCLE_STALE");
    }
    EXPECT_EQ(outcome(call("replace_review_structured_state", {{"input", replace_input(now_read)}})), c.replace);
    EXPECT_EQ(outcome(call("migrate_review_structured_states",
                           {{"inputs", {provision_input("new-" + std::string(c.status)), provision_input(review, "periodic")}}})),
              c.migrate);
    // A migration never changes an existing state.
    EXPECT_EQ(read(review)["reviewType"], "stage");
  }
  // A refused migration batch stores nothing at all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_structured_states WHERE review_id = 'new-transition_pending'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_structured_states WHERE review_id = 'new-deleted'"), 1);
}

}  // namespace
}  // namespace tarvend::test::review_lifecycle
