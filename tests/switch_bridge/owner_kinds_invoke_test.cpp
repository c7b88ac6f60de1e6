// Switches of a finding and of a literature record's dedicated notes driven through
// tarvend-invoke as the page drives them, a finding switch whose database step fails,
// and the clean-up of archive marker lines in a switch's target.
#include "invoke_driver.hpp"
#include "records_fixture.hpp"
#include "switch_bridge/target_cleanup.hpp"
#include "switch_fixture.hpp"

namespace sb = tarvend::switch_bridge;
using nlohmann::json;
using namespace tarvend::test::bridge;

namespace {

// The values are positional, so their order must match SwitchOwner. The tests use the binding id,
// the old and target file refs and the field keys from here. The static object lets every caller
// hold a reference for the whole run.
const SwitchOwner& finding_owner() {
  static const SwitchOwner owner{"finding",
                                 "f1",
                                 "b-f1",
                                 "fr-f1-old",
                                 "fr-f1-default",
                                 "fr-f1-target",
                                 {"content", "supportingEvidence", "noveltyDifference", "reliabilityJudgement",
                                  "boundaryOrMissingEvidence", "other"},
                                 {},
                                 "findings"};
  return owner;
}

// Unlike the finding, this owner names its channel at the end. Its field keys are the names used
// in a request; in the row they turn into knowledge ids, for example "summary" into
// knowledgeProjectSummary.
const SwitchOwner& notes_owner() {
  static const SwitchOwner owner{
      "literature",
      "l1",
      "b-l1",
      "fr-l1-old",
      "fr-l1-default",
      "fr-l1-target",
      {"summary", "project_relevance", "related_objects", "reusable_methods", "comparable_conclusions", "other"},
      {},
      "literatures",
      "dedicated_notes"};
  return owner;
}

void seed_finding(const SwitchHome& h) {
  auto finding = tarvend::test::records::sample_record("findings", "f1");
  finding["summary"] = "lead before";
  // The "note" entry is uncontrolled and must come through the switch with its extra member. The
  // supportingEvidence entry is controlled, so its "old" must be replaced.
  finding["structured_summary"] =
      R"([{"key":"note","value":"kept","extra":1},{"key":"supportingEvidence","value":"old"}])";
  insert_row(h.db(), "findings", finding);
  h.add_manuscripts(finding_owner());
}

// The finding's begin input: one section set to the empty text, the last without value.
json finding_input(const SwitchHome& h, const std::string& op) {
  auto input = h.begin_input(finding_owner(), op);
  // Index 1 is supportingEvidence, the second of the owner's field keys. Changing the order of
  // those keys would empty another section and break kFindingAfter.
  input["replacements"][1]["value"] = "";
  return input;
}

// The row after a successful switch, in the form finding_row returns. "content" is in the summary
// column, so the array starts at order 2. The emptied supportingEvidence and the valueless "other"
// both end up as "", and the uncontrolled "note" follows the five controlled entries. The direct
// switch and the one finished by a later continue must both give exactly this.
constexpr const char* kFindingAfter =
    R"(content after|[{"key":"supportingEvidence","order":2,"value":""},)"
    R"({"key":"noveltyDifference","order":3,"value":"noveltyDifference after"},)"
    R"({"key":"reliabilityJudgement","order":4,"value":"reliabilityJudgement after"},)"
    R"({"key":"boundaryOrMissingEvidence","order":5,"value":"boundaryOrMissingEvidence after"},)"
    R"({"key":"other","order":6,"value":""},{"extra":1,"key":"note","value":"kept"}]|2026-01-02T03:04:05.678Z)";

// Joins the three columns a switch writes, so one comparison covers the lead, the sections and the
// update time.
std::string finding_row(const SwitchHome& h) {
  return h.text("SELECT summary || '|' || structured_summary || '|' || updated_at FROM findings WHERE id='f1'");
}

// Gives the phase and its revision as one text, such as "resolved|6". Checking the revision too
// catches an extra or a skipped phase step that ends in the right phase.
std::string kinds_operation_state(const SwitchHome& h, const std::string& op) {
  return h.text("SELECT phase || '|' || phase_revision FROM formal_switch_operations WHERE operation_id='" + op + "'");
}

std::string current_ref(const SwitchHome& h, const SwitchOwner& o) {
  return h.text("SELECT current_file_ref_id FROM manuscript_bindings WHERE id='" + o.binding + "'");
}

// A reply without a status throws here, because a null can't be converted to a string, so such a
// reply can't pass unnoticed.
std::string status_of(const std::string& reply) { return json::parse(reply)["status"]; }

}  // namespace

TEST(OwnerKindsThroughInvoke, AFindingIsSwitchedWithItsUncontrolledEntryKeptAndAnEmptySection) {
  SwitchHome h;
  seed_finding(h);
  const auto& o = finding_owner();
  const auto input = finding_input(h, "op-f");
  InvokeRun run;
  // Requests are queued first and sent together by run(); the returned number picks out the
  // matching reply afterwards. Their order matters: the list has to see the operation after begin
  // and before resolve.
  const int begin = run.bridge(begin_request(input));
  const int listed = run.bridge(
      {{"action", "listRecoveries"}, {"ownerType", "finding"}, {"ownerId", "f1"}, {"manuscriptChannel", "primary"}});
  const int resolve = run.bridge(resolve_request("op-f", h.activation(o)));
  run.run(h.home());
  EXPECT_EQ(status_of(run.ok(begin)), "activationRequired");
  // Five is the revision while activation is pending; the resolve that follows raises it to six,
  // as the last check of this test shows.
  EXPECT_EQ(json::parse(run.ok(listed))["items"][0]["phaseRevision"], 5);
  EXPECT_EQ(status_of(run.ok(resolve)), "resolved");
  EXPECT_EQ(finding_row(h), kFindingAfter);
  EXPECT_EQ(current_ref(h, o), o.target_ref);
  // The switch also touches the file it leaves: once resolved, the old manuscript holds the
  // fixture's post text.
  EXPECT_EQ(h.content(o.old_ref), SwitchHome::post_text(o));
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM operation_logs WHERE formal_switch_operation_id='op-f'"), 1);
  EXPECT_EQ(kinds_operation_state(h, "op-f"), "resolved|6");
}

TEST(OwnerKindsThroughInvoke, AFindingSwitchFailedInItsDatabaseStepChangesNothingAndTheNextContinueFinishesIt) {
  SwitchHome h;
  seed_finding(h);
  const auto& o = finding_owner();
  const auto input = finding_input(h, "op-fail");
  // The row and the target's content are taken before the run, so the checks after the failure
  // compare with the real starting state and not with a copy of the seed values.
  const auto row_before = finding_row(h);
  const auto target_before = h.content(o.target_ref);
  InvokeRun failed;
  const int begin = failed.bridge(begin_request(input));
  // The commit is made to fail inside the process. The exit status must still be 0, because a
  // failed request is answered as an error and doesn't bring the process down.
  EXPECT_EQ(failed.run_armed(h.home(), "store.commit=fail"), 0);
  EXPECT_TRUE(failed.err(begin).starts_with("FORMAL_SWITCH_TRANSACTION_COMMIT_FAILED:")) << failed.err(begin);
  EXPECT_EQ(finding_row(h), row_before);
  EXPECT_EQ(current_ref(h, o), o.old_ref);
  EXPECT_EQ(h.content(o.target_ref), target_before);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM operation_logs"), 0);
  // The operation itself is kept although row, binding, target file and log are unchanged. That
  // record, at revision 3, is what lets a later process take up the switch again.
  EXPECT_EQ(kinds_operation_state(h, "op-fail"), "db_pending|3");

  // A second process has nothing but the stored operation to work from. The continue request
  // passes only the operation id, not the begin input, and must still produce the same row and
  // reach revision 5.
  InvokeRun next;
  const int continued = next.bridge(continue_request("op-fail"));
  next.run(h.home());
  EXPECT_EQ(status_of(next.ok(continued)), "activationRequired");
  EXPECT_EQ(finding_row(h), kFindingAfter);
  EXPECT_EQ(current_ref(h, o), o.target_ref);
  EXPECT_EQ(kinds_operation_state(h, "op-fail"), "activation_pending|5");
}

TEST(OwnerKindsThroughInvoke, DedicatedNotesAreSwitchedOverForeignOtherChannelAndNameMatchedEntries) {
  SwitchHome h;
  const auto& o = notes_owner();
  auto literature = tarvend::test::records::sample_record("literatures", "l1");
  literature["primary_project_id"] = "p1";
  literature["abstract"] = "abstract stays";
  // Has every kind of neighbour: a foreign entry, one of the outline channel, an owned entry known
  // by name only, a bare number and an owned entry known by id. The two owned ones must be
  // replaced and the other three kept in order.
  literature["custom_fields"] =
      R"([{"id":"foreign","value":"f"},{"id":"outlineOther","value":"o","group":"literatureStructuredOutline"},)"
      R"({"name":"knowledgeOther","value":"old"},3,{"id":"knowledgeProjectSummary","value":"s"}])";
  insert_row(h.db(), "literatures", literature);
  h.add_manuscripts(o);
  const auto input = h.begin_input(o, "op-l");
  InvokeRun run;
  const int begin = run.bridge(begin_request(input));
  const int resolve = run.bridge(resolve_request("op-l", h.activation(o)));
  run.run(h.home());
  EXPECT_EQ(status_of(run.ok(begin)), "activationRequired");
  EXPECT_EQ(status_of(run.ok(resolve)), "resolved");
  // Writes the members in alphabetical order, as the stored JSON has them. The value is inserted
  // without escaping, so it must contain no quotes or backslashes.
  const auto entry = [](const std::string& key, const std::string& value) {
    return R"({"group":"literatureKnowledgeDeposit","id":")" + key + R"(","name":")" + key + R"(","value":")" + value +
           R"(","valueType":"text"})";
  };
  // The abstract stays as it was although the request has a "summary" field, which for the notes
  // is an array entry. Five new entries follow the three kept ones; "other" has no value, so the
  // old knowledgeOther entry disappears without a successor.
  EXPECT_EQ(h.text("SELECT abstract || '|' || custom_fields || '|' || updated_at FROM literatures"),
            R"(abstract stays|[{"id":"foreign","value":"f"},)"
            R"({"group":"literatureStructuredOutline","id":"outlineOther","value":"o"},3,)" +
                entry("knowledgeProjectSummary", "summary after") + "," +
                entry("knowledgeProjectRelevance", "project_relevance after") + "," +
                entry("knowledgeRelatedObjectNotes", "related_objects after") + "," +
                entry("knowledgeReusableMethods", "reusable_methods after") + "," +
                entry("knowledgeComparableConclusions", "comparable_conclusions after") + "]|2026-01-02T03:04:05.678Z");
  EXPECT_EQ(current_ref(h, o), o.target_ref);
  EXPECT_EQ(kinds_operation_state(h, "op-l"), "resolved|6");
}

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kBegin = "<!-- MORVIK:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 -->";
constexpr std::string_view kEnd = "<!-- MORVIK:STRUCTURED_OUTLINE_ARCHIVE_END_V1 -->";
// Unlike the markers above this is a std::string, so the cases can append a detail and the closing
// " -->" with a plain +.
const std::string kDetailPrefix = "<!-- MORVIK:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 | ";

// A byte-order mark, a BEGIN line ended by CRLF, a plain line and an END line without
// terminator.
std::string marked_target() { return std::string(kBom) + std::string(kBegin) + "\r\nx\n" + std::string(kEnd); }

// The range is half open and takes in the line's terminator. In marked_target() the BEGIN line has
// 51 bytes plus CRLF and starts after the 3-byte mark, which gives 3 to 56.
json span_json(std::uint64_t start, std::uint64_t end, const std::string& kind) {
  return {{"lineStartByte", start}, {"ownedEndByte", end}, {"markerKind", kind}};
}

json cleanup_request(const std::string& op, const std::string& revision, std::uint64_t length, const std::string& post,
                     const json& spans) {
  return {{"action", "cleanupTarget"},
          {"operationId", op},
          {"cleanup",
           {{"expectedRevision", revision},
            {"expectedPreByteLength", length},
            {"expectedPostText", post},
            {"exactMarkerSpans", spans}}}};
}

// The plan that fits marked_target() and no other content: 3 + 53 + 2 + 49 = 107 bytes, with the
// plain line at 56 to 58 and END at 58 to 107. Removing both spans leaves the byte-order mark and
// "x\n", 5 bytes. The constants must be changed together with that function.
json full_plan(const std::string& op, const json& input) {
  return cleanup_request(op, input["targetPhysicalRevision"], 107, std::string(kBom) + "x\n",
                         json::array({span_json(3, 56, "BEGIN"), span_json(58, 107, "END")}));
}

json cleanup_reply(const std::string& op, bool attempted, const std::string& classification,
                   const std::string& revision, std::size_t length) {
  // Goes through text to turn the ordered object into a plain json value, so the comparison
  // ignores member order but still fails on a missing or additional member.
  nlohmann::ordered_json out;
  out["status"] = "targetCleanup";
  out["operationId"] = op;
  out["attempted"] = attempted;
  out["classification"] = classification;
  out["actualPhysicalRevision"] = revision;
  out["actualRawByteLength"] = length;
  return json::parse(out.dump());
}

}  // namespace

TEST(TargetCleanup, TheScanFindsExactMarkerLinesOnly) {
  using Spans = std::vector<sb::ReferenceOwnerTargetCleanupSpanInput>;
  // A lone CR ends a line too: END plus "\r" is 0 to 50 and BEGIN plus "\n" is 50 to 102. In the
  // detail form the prefix has 50 bytes and "2024 -->" has 8, hence 0 to 58. The last line of a
  // file counts without any terminator.
  const std::vector<std::pair<std::string, Spans>> cases = {
      {"", {}},
      {std::string(kBom), {}},
      {marked_target(), {{3, 56, "BEGIN"}, {58, 107, "END"}}},
      {std::string(kEnd) + "\r" + std::string(kBegin) + "\n", {{0, 50, "END"}, {50, 102, "BEGIN"}}},
      {kDetailPrefix + "2024 -->", {{0, 58, "BEGIN"}}},
      // Look-alikes: a detail with "--", an empty detail, a blank after "-->", the
      // prefix followed straight by "-->", a leading blank, another case.
      {kDetailPrefix + "a--b -->\n" + kDetailPrefix + " -->\n" + std::string(kBegin) + " \n" + kDetailPrefix +
           "-->\n " + std::string(kEnd) + "\n<!-- morvik:STRUCTURED_OUTLINE_ARCHIVE_END_V1 -->",
       {}},
      // A byte-order mark counts only at the start.
      {"a\n" + std::string(kBom) + std::string(kEnd), {}},
  };
  for (const auto& [bytes, spans] : cases) EXPECT_EQ(sb::scan_exact_archive_marker_spans(bytes), spans) << bytes;
}

TEST(TargetCleanup, RemovesTheMarkersOnceAndOnlyOnce) {
  SwitchHome h;
  const auto& o = experiment_owner();
  h.write(o.target_ref, marked_target());
  const auto input = h.begin_input(o, "op-c");
  // One process stays alive for the whole test and answers each call before the next is sent. That
  // is needed here, since the file has to be inspected between two cleanups of the same operation.
  tarvend::test::InvokeDriver p(h.home());
  EXPECT_EQ(p.ok(kBridge, {{"request", begin_request(input)}})["status"], "activationRequired");
  const auto first = p.ok(kBridge, {{"request", full_plan("op-c", input)}});
  const auto after = h.revision(o.target_ref);
  EXPECT_EQ(first, cleanup_reply("op-c", true, "CLEAN", after, 5));
  EXPECT_EQ(h.content(o.target_ref), std::string(kBom) + "x\n");
  // Sends the identical plan again. The refusal must still report the file as it is now, so the
  // reply has the new revision and 5 bytes, not the plan's 107.
  const auto second = p.ok(kBridge, {{"request", full_plan("op-c", input)}});
  EXPECT_EQ(second, cleanup_reply("op-c", false, "NOT_CLEANED", after, 5));
  // An unknown operation is an error of the request, not a classification.
  EXPECT_EQ(p.err(kBridge, {{"request", full_plan("op-none", input)}}), "NOT_FOUND");
  EXPECT_EQ(p.finish(), 0);
}

TEST(TargetCleanup, RefusesWithoutWritingWhenItMayNotOrThePlanIsNotTheFiles) {
  struct Case {
    const char* what;
    std::string target;
    // A function, because the plan must quote the target's real revision, which exists only after
    // the case has written its file and built the begin input.
    std::function<json(const json& input)> plan;
    std::string classification;
    bool begun_here = true;
    bool second_plan_full = false;  // a second, matching plan is refused as used up
  };
  // In each case one thing is off. The expected text without the byte-order mark is refused, so
  // that mark belongs to the comparison. The look-alike target has 2 + 1 + 51 + 1 + 54 = 109
  // bytes; a plan that lists its indented line is refused, while an empty plan gives CLEAN with
  // nothing attempted, as the file has no exact marker.
  const std::vector<Case> cases = {
      {"an operation begun by an earlier process", marked_target(),
       [](const json& in) { return full_plan("op-r", in); }, "NOT_CLEANED", false},
      {"a plan that lists only one marker", marked_target(),
       [](const json& in) {
         return cleanup_request("op-r", in["targetPhysicalRevision"], 107,
                                std::string(kBom) + "x\n" + std::string(kEnd),
                                json::array({span_json(3, 56, "BEGIN")}));
       },
       "NOT_CLEANED", true, true},
      {"another expected revision", marked_target(),
       [](const json& in) {
         auto r = full_plan("op-r", in);
         r["cleanup"]["expectedRevision"] = "other";
         return r;
       },
       "NOT_CLEANED", true, true},
      {"another text after removal", marked_target(),
       [](const json& in) {
         auto r = full_plan("op-r", in);
         r["cleanup"]["expectedPostText"] = "x\n";
         return r;
       },
       "NOT_CLEANED"},
      {"look-alike lines with a plan listing them", "a\n " + std::string(kBegin) + "\n" + kDetailPrefix + "-->\n",
       [](const json& in) {
         return cleanup_request("op-r", in["targetPhysicalRevision"], 109, "a\n" + kDetailPrefix + "-->\n",
                                json::array({span_json(2, 55, "BEGIN")}));
       },
       "NOT_CLEANED"},
      {"look-alike lines with an empty plan", "a\n " + std::string(kBegin) + "\n" + kDetailPrefix + "-->\n",
       [](const json& in) { return cleanup_request("op-r", in["targetPhysicalRevision"], 109, "", json::array()); },
       "CLEAN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SwitchHome h;
    const auto& o = experiment_owner();
    h.write(o.target_ref, c.target);
    const auto input = h.begin_input(o, "op-r");
    // Taken before begin and expected again in the cleanup reply, so the test also shows that
    // neither begin nor the refused cleanup rewrites the target.
    const auto revision = input["targetPhysicalRevision"].get<std::string>();
    // The earlier process begins the operation successfully and ends. The operation is then stored
    // as pending, yet a cleanup from a new process must be refused.
    if (!c.begun_here) {
      InvokeRun earlier;
      const int begin = earlier.bridge(begin_request(input));
      earlier.run(h.home());
      EXPECT_EQ(status_of(earlier.ok(begin)), "activationRequired");
    }
    InvokeRun run;
    if (c.begun_here) run.bridge(begin_request(input));
    const int cleanup = run.bridge(c.plan(input));
    const int again = run.bridge(full_plan("op-r", input));
    run.run(h.home());
    EXPECT_EQ(json::parse(run.ok(cleanup)), cleanup_reply("op-r", false, c.classification, revision, c.target.size()));
    // The second plan matches the file exactly, so its refusal can only come from the first plan
    // having used up the one attempt.
    if (c.second_plan_full) {
      EXPECT_EQ(json::parse(run.ok(again)), cleanup_reply("op-r", false, "NOT_CLEANED", revision, c.target.size()));
    }
    // Checked after both cleanup requests, so neither of them may have written to the file or
    // moved the operation on from its pending activation.
    EXPECT_EQ(h.content(o.target_ref), c.target);
    EXPECT_EQ(kinds_operation_state(h, "op-r"), "activation_pending|5");
  }
}

TEST(TargetCleanup, AnEditedTargetIsReportedChangedWithItsOwnRevision) {
  SwitchHome h;
  const auto& o = experiment_owner();
  h.write(o.target_ref, marked_target());
  const auto input = h.begin_input(o, "op-e");
  tarvend::test::InvokeDriver p(h.home());
  EXPECT_EQ(p.ok(kBridge, {{"request", begin_request(input)}})["status"], "activationRequired");
  // Appends 5 bytes after the END line, which makes 112. The edit comes after begin, so the plan
  // quotes a revision the file no longer has.
  const std::string edited = marked_target() + "\nmore";
  h.write(o.target_ref, edited);
  auto plan = full_plan("op-e", input);
  // TARGET_CHANGED sets this apart from a bad plan, which gives NOT_CLEANED. The reply describes
  // the edited file, with its own revision and length, so the caller learns what is there now.
  EXPECT_EQ(p.ok(kBridge, {{"request", plan}}),
            cleanup_reply("op-e", false, "TARGET_CHANGED", h.revision(o.target_ref), edited.size()));
  EXPECT_EQ(h.content(o.target_ref), edited);
  EXPECT_EQ(p.finish(), 0);
}
