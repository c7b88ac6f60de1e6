// The conversion of an output candidate into a research output, through the command
// table on a database made by the real start-up initialisation.
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "common/fault_point.hpp"
#include "planning/schema.hpp"
#include "records_fixture.hpp"

namespace tarvend::planning {
namespace {

using nlohmann::json;
using test::records::sample_record;

// Has to equal the updated_at that sample_record gives the candidate, because input() sends it as
// the expected time. The output's time is later, so a candidate that took it over can be told from
// an untouched one.
constexpr const char* kCandidateTime = "2024-01-01T00:00:00Z";
constexpr const char* kOutputTime = "2024-06-01T09:30:00Z";

// Starts each test with one draft candidate, "oc1", and nothing converted. Tests change the valid
// request from input() in one respect and send it through convert(), so a refusal can be put down
// to that change.
class ConversionTest : public test::records::RecordsTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, since save() needs its database.
    RecordsTest::SetUp();
    save("output_candidates", sample_record("output_candidates", "oc1"));
  }

  // What the page sends to convert "oc1" into the output "o1".
  static json input() {
    // Built anew on each call, so a case may edit its copy freely.
    json output = sample_record("outputs", "o1");
    // A string that holds JSON, not a nested object; an object is refused in the table below. The
    // extra note is there to show that the text is kept as sent.
    output["provenance"] = R"({"sourceCandidateId":"oc1","confirmedByUser":true,"note":"from the review"})";
    output["created_at"] = kOutputTime;
    output["updated_at"] = kOutputTime;
    // Has to agree with the rest of the request: source is the candidate, target is the output's
    // id, and the project is that of both.
    const json relation = {{"id", "r1"},          {"project_id", "p1"},
                           {"source_type", "outputCandidate"}, {"source_id", "oc1"},
                           {"target_type", "researchOutput"},  {"target_id", "o1"},
                           {"relation_type", "converted_to"},  {"created_at", kOutputTime},
                           {"updated_at", kOutputTime}};
    return {{"candidateId", "oc1"},         {"expectedCandidateUpdatedAt", kCandidateTime},
            {"confirmedByUser", true},      {"allowUnresolvedGaps", false},
            {"outputRecord", output},       {"relationRecord", relation}};
  }

  app::Reply convert(const json& conversion) { return call("db_convert_output_candidate", {{"input", conversion}}); }

  json candidate() {
    return ok("db_get_record", {{"tableName", "output_candidates"}, {"id", "oc1"}});
  }

  // A blocking gap of the candidate.
  void add_blocking_gap(const std::string& id, const std::string& status, bool gap_deleted, bool relation_deleted) {
    // The gap is the source of the relation and the candidate its target. Gap and relation carry
    // separate deletion marks, so either can be dead while the other is live.
    json gap = sample_record("output_gaps", id);
    gap["status"] = status;
    if (gap_deleted) gap["deleted_at"] = "2024-02-01T00:00:00Z";
    save("output_gaps", gap);
    json blocks = {{"id", "b-" + id},      {"project_id", "p1"},     {"source_type", "outputGap"},
                   {"source_id", id},      {"target_type", "outputCandidate"}, {"target_id", "oc1"},
                   {"relation_type", "blocks"}, {"created_at", kCandidateTime}, {"updated_at", kCandidateTime}};
    if (relation_deleted) blocks["deleted_at"] = "2024-02-01T00:00:00Z";
    save("output_conversion_relations", blocks);
  }

  // Nothing of a conversion was stored.
  void expect_unconverted() {
    // Counts whole tables, so it holds only in tests that stored no output of their own. Blocking
    // relations may exist; just the converted_to ones are counted.
    const json stored = candidate();
    EXPECT_EQ(stored["status"], "draft");
    EXPECT_EQ(stored["updated_at"], kCandidateTime);
    EXPECT_EQ(count("SELECT COUNT(*) FROM outputs"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM output_conversion_relations WHERE relation_type='converted_to'"), 0);
  }
};

TEST_F(ConversionTest, ConvertsOnceAndThenAnswersWithTheSameOutput) {
  auto first = convert(input());
  ASSERT_TRUE(first) << first.error().dump();
  const json output = ok("db_get_record", {{"tableName", "outputs"}, {"id", "o1"}});
  // Comparing the dumped text also checks the order of the keys, with created before output, which
  // comparing JSON objects could miss.
  EXPECT_EQ(first->dump(), nlohmann::ordered_json({{"created", true}, {"output", json::parse(output.dump())}}).dump());
  EXPECT_EQ((*first)["output"]["provenance"], input()["outputRecord"]["provenance"]);
  EXPECT_EQ(candidate()["status"], "converted");
  // The candidate takes its new time from the output record, not from the clock.
  EXPECT_EQ(candidate()["updated_at"], kOutputTime);
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_conversion_relations WHERE id='r1' AND target_id='o1'"), 1);

  // Asked again, even with another output and gaps now blocking: the same output.
  add_blocking_gap("g1", "open", false, false);
  // As a first conversion this request would be refused several times over: the expected time is
  // now stale, the relation still points to o1 while the output is o2, and an open gap blocks. The
  // earlier conversion is therefore looked up before those checks, and its output is returned.
  json again = input();
  again["outputRecord"]["id"] = "o2";
  again["outputRecord"]["output_name"] = "Another";
  auto second = convert(again);
  ASSERT_TRUE(second) << second.error().dump();
  EXPECT_EQ(second->dump(), nlohmann::ordered_json({{"created", false}, {"output", (*first)["output"]}}).dump());
  EXPECT_EQ(count("SELECT COUNT(*) FROM outputs"), 1);
}

TEST_F(ConversionTest, EachRefusalLeavesCandidateOutputsAndRelationsUntouched) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string text;  // exact, or a prefix when it ends with ": "
  };
  // The order of the checks shows in the third case, where confirmation and candidate id are both
  // missing and the confirmation is reported. Confirmation must be the boolean true in both
  // places: the text "true" fails in the request, and the number 1 fails in the provenance. In the
  // last case the output is acceptable and the store refuses the relation, so the check afterwards
  // also shows that no output is left behind without its relation.
  const std::vector<Case> cases = {
      {"not confirmed", [](json& i) { i["confirmedByUser"] = false; }, "OUTPUT_CONVERSION_CONFIRMATION_REQUIRED"},
      {"confirmation as text", [](json& i) { i["confirmedByUser"] = "true"; }, "OUTPUT_CONVERSION_CONFIRMATION_REQUIRED"},
      {"confirmation missing, candidate too",
       [](json& i) {
         i.erase("confirmedByUser");
         i.erase("candidateId");
       },
       "OUTPUT_CONVERSION_CONFIRMATION_REQUIRED"},
      {"candidate id a number", [](json& i) { i["candidateId"] = 1; }, "OUTPUT_CANDIDATE_REQUIRED"},
      {"unknown candidate", [](json& i) { i["candidateId"] = "oc9"; }, "OUTPUT_CANDIDATE_MISSING"},
      {"candidate changed since read", [](json& i) { i["expectedCandidateUpdatedAt"] = "2024-01-01T00:00:01Z"; },
       "OUTPUT_CANDIDATE_STALE_OR_INCONSISTENT"},
      {"expected time missing", [](json& i) { i.erase("expectedCandidateUpdatedAt"); },
       "OUTPUT_CANDIDATE_STALE_OR_INCONSISTENT"},
      {"output not an object", [](json& i) { i["outputRecord"] = json::array(); }, "OUTPUT_RECORD_INVALID"},
      {"provenance as an object",
       [](json& i) { i["outputRecord"]["provenance"] = {{"sourceCandidateId", "oc1"}, {"confirmedByUser", true}}; },
       "OUTPUT_PROVENANCE_REQUIRED"},
      {"provenance not JSON", [](json& i) { i["outputRecord"]["provenance"] = "{oc1"; }, "PLANNING_SQLITE: "},
      {"provenance of another candidate",
       [](json& i) { i["outputRecord"]["provenance"] = R"({"sourceCandidateId":"oc2","confirmedByUser":true})"; },
       "OUTPUT_PROVENANCE_MISMATCH"},
      {"provenance not confirmed",
       [](json& i) { i["outputRecord"]["provenance"] = R"({"sourceCandidateId":"oc1","confirmedByUser":1})"; },
       "OUTPUT_PROVENANCE_MISMATCH"},
      {"output of another project", [](json& i) { i["outputRecord"]["project_id"] = "p2"; },
       "OUTPUT_CANDIDATE_RELATION_MISMATCH"},
      {"output without project", [](json& i) { i["outputRecord"].erase("project_id"); },
       "OUTPUT_CANDIDATE_RELATION_MISMATCH"},
      {"output on another task", [](json& i) { i["outputRecord"]["task_id"] = "t9"; },
       "OUTPUT_CANDIDATE_RELATION_MISMATCH"},
      {"output id a number", [](json& i) { i["outputRecord"]["id"] = 7; }, "OUTPUT_ID_REQUIRED"},
      {"output the store refuses", [](json& i) { i["outputRecord"].erase("output_name"); },
       "failed to save SQLite record: NOT NULL constraint failed: outputs.output_name"},
      {"output time a number", [](json& i) { i["outputRecord"]["updated_at"] = 20240601; }, "OUTPUT_TIME_REQUIRED"},
      {"relation missing", [](json& i) { i.erase("relationRecord"); }, "OUTPUT_RELATION_INVALID"},
      {"relation without its type", [](json& i) { i["relationRecord"].erase("relation_type"); },
       "OUTPUT_RELATION_MISMATCH"},
      {"relation to another output", [](json& i) { i["relationRecord"]["target_id"] = "o2"; },
       "OUTPUT_RELATION_MISMATCH"},
      {"relation without project", [](json& i) { i["relationRecord"].erase("project_id"); },
       "OUTPUT_RELATION_MISMATCH"},
      {"relation from a finding", [](json& i) { i["relationRecord"]["source_type"] = "finding"; },
       "OUTPUT_RELATION_MISMATCH"},
      {"relation the store refuses", [](json& i) { i["relationRecord"].erase("created_at"); },
       "failed to save SQLite record: NOT NULL constraint failed: output_conversion_relations.created_at"},
  };
  // The database is not reset between cases: each one relies on the refusal before it having
  // stored nothing, which is checked at the end of the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json conversion = input();
    c.change(conversion);
    auto reply = convert(conversion);
    ASSERT_FALSE(reply);
    // Refusals are plain strings, and the conversion to std::string below would throw on another
    // type.
    ASSERT_TRUE(reply.error().is_string()) << reply.error().dump();
    const std::string text = reply.error().get<std::string>();
    // In prefix mode some detail has to follow, so a message that is just "PLANNING_SQLITE: "
    // fails.
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.text) && text.size() > c.text.size()) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    expect_unconverted();
  }
}

TEST_F(ConversionTest, AnOutputIdInUseOrADeletedOrConvertedCandidateIsRefused) {
  // Occupies the id that input() asks for, with no relation linking it to the candidate, so it
  // counts as a collision and not as an earlier conversion.
  save("outputs", sample_record("outputs", "o1"));
  auto collision = convert(input());
  ASSERT_FALSE(collision);
  EXPECT_EQ(collision.error(), "OUTPUT_ID_COLLISION");
  // Frees the id again; otherwise the refusals below could come from the collision.
  exec("DELETE FROM outputs");

  for (const char* change : {"UPDATE output_candidates SET deleted_at='2024-02-01T00:00:00Z'",
                             "UPDATE output_candidates SET status='converted'"}) {
    // Undoes the previous change first. Without this the second case would still be deleted, and
    // its refusal would say nothing about the status.
    exec("UPDATE output_candidates SET deleted_at=NULL, status='draft'");
    exec(change);
    auto refused = convert(input());
    ASSERT_FALSE(refused) << change;
    EXPECT_EQ(refused.error(), "OUTPUT_CANDIDATE_STALE_OR_INCONSISTENT") << change;
  }
}

TEST_F(ConversionTest, OnlyALiveUnresolvedBlockingGapStopsTheConversionAndOnlyWhenGapsAreNotAllowed) {
  struct Case {
    std::string status;
    bool gap_deleted, relation_deleted;
    // JSON rather than bool, because the cases also send null and text.
    json allow;
    bool blocked;
  };
  // Just the literal false makes gaps count: an open gap blocks with false, but passes with true
  // or null, and an in_progress one passes with the text "false". The last four cases do send
  // false and pass because the gap is resolved, abandoned or deleted, or because its relation is
  // deleted.
  const std::vector<Case> cases = {
      {"open", false, false, false, true},       {"open", false, false, true, false},
      {"open", false, false, nullptr, false},    {"in_progress", false, false, "false", false},
      {"resolved", false, false, false, false},  {"abandoned", false, false, false, false},
      {"open", true, false, false, false},       {"open", false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + (c.gap_deleted ? " gap deleted" : "") + (c.relation_deleted ? " relation deleted" : "") +
                 " allow " + c.allow.dump());
    // Clears what a successful case leaves. A remaining converted_to relation would make the next
    // request answer with the old output before gaps are looked at, so a case expected to block
    // would pass through.
    exec("DELETE FROM output_conversion_relations; DELETE FROM outputs; DELETE FROM output_gaps;"
         "UPDATE output_candidates SET status='draft', updated_at='2024-01-01T00:00:00Z'");
    add_blocking_gap("g1", c.status, c.gap_deleted, c.relation_deleted);
    json conversion = input();
    conversion["allowUnresolvedGaps"] = c.allow;
    auto reply = convert(conversion);
    // The blocked case comes first in the table, but thanks to the reset above the cases do not
    // depend on their order.
    if (c.blocked) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), "OUTPUT_UNRESOLVED_GAPS");
    } else {
      EXPECT_TRUE(reply) << reply.error().dump();
    }
  }
}

TEST_F(ConversionTest, TheCandidatesPlanningTaskMustStillTakeOutputs) {
  // The planning import has run: outputs name planning tasks.
  {
    // The marker row, the rewiring and the commit have to run on one connection, as they form one
    // transaction. The block closes that connection before commands are called.
    auto conn = db();
    ASSERT_TRUE(conn.exec("BEGIN IMMEDIATE; INSERT INTO planning_import_completion VALUES (1, '{}');"));
    auto rewired = rewire_relations(conn);
    ASSERT_TRUE(rewired) << rewired.error();
    ASSERT_TRUE(conn.exec("COMMIT;"));
  }
  // Only t2 carries a status. The task t1 has none and is still accepted, so a missing status
  // counts as writable.
  exec(R"(INSERT INTO planning_projects VALUES ('p1', 0, '{"id":"p1"}');
          INSERT INTO planning_tasks VALUES ('t1', 0, '{"id":"t1","projectId":"p1"}');
          INSERT INTO planning_tasks VALUES ('t2', 1, '{"id":"t2","projectId":"p1","status":"archived"}');)");
  struct Case {
    std::string task;
    std::string text;  // empty: converted
  };
  // The accepted task comes last because success converts the candidate, and later requests would
  // then be answered with that output instead of being checked.
  for (const Case& c : std::vector<Case>{{"t9", "OUTPUT_CURRENT_TASK_MISSING"},
                                         {"t2", "OUTPUT_CURRENT_TASK_NOT_WRITABLE_OR_SCOPE_MISMATCH"},
                                         {"t1", ""}}) {
    SCOPED_TRACE(c.task);
    // Candidate and output are given the same task. If they differed, the request would be refused
    // as a relation mismatch and the task itself would not be examined.
    exec("UPDATE output_candidates SET task_id='" + c.task + "'");
    json conversion = input();
    conversion["outputRecord"]["task_id"] = c.task;
    auto reply = convert(conversion);
    if (c.text.empty()) {
      ASSERT_TRUE(reply) << reply.error().dump();
      EXPECT_EQ((*reply)["output"]["task_id"], c.task);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), c.text);
    }
  }
}

TEST_F(ConversionTest, AnEarlierConversionWhoseOutputIsGoneOrDeletedIsReported) {
  // The relation alone marks the earlier conversion: the candidate is still a draft, and no output
  // "o0" exists yet.
  save("output_conversion_relations", {{"id", "r0"},
                                       {"source_type", "outputCandidate"},
                                       {"source_id", "oc1"},
                                       {"target_type", "researchOutput"},
                                       {"target_id", "o0"},
                                       {"relation_type", "converted_to"},
                                       {"created_at", kCandidateTime},
                                       {"updated_at", kCandidateTime}});
  // The request itself is valid and names o1, but the recorded target o0 decides the answer, so a
  // second output is not created in its place.
  auto missing = convert(input());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "OUTPUT_CONVERSION_TARGET_MISSING");

  // Supplies the missing target, but marked as deleted, which is reported by a code of its own.
  json output = sample_record("outputs", "o0");
  output["deleted_at"] = "2024-03-01T00:00:00Z";
  save("outputs", output);
  auto deleted = convert(input());
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "OUTPUT_CONVERSION_TARGET_DELETED");
}

TEST_F(ConversionTest, AFailedCommitStoresNoPartOfTheConversion) {
  // Makes the next commit fail with this message. By then the conversion's writes have been made
  // inside the transaction, so this covers undoing them as a whole, unlike the refusals above.
  fault::arm(store::sqlite::kFaultCommit, fault::Action::Fail, 1, "disk gone");
  auto reply = convert(input());
  // Disarmed before the assertions, so that a failing one can't return early and leave the fault
  // armed for later tests.
  fault::disarm_all();
  ASSERT_FALSE(reply);
  // The fault's message reaches the caller behind the general database prefix.
  EXPECT_EQ(reply.error(), "PLANNING_SQLITE: disk gone");
  expect_unconverted();
}

}  // namespace
}  // namespace tarvend::planning
