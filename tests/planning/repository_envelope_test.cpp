// The planning envelope's validation and the repository revision, without a database.
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "repository_fixture.hpp"

namespace tarvend::planning {
namespace {

using nlohmann::json;
using testing::envelope_of;
using testing::linked_snapshot;

// A revision is carried as text because it may exceed what a 64-bit integer holds. Each accepted
// text must come back unchanged, so one number has exactly one spelling.
TEST(PlanningRevision, OnlyCanonicalDecimalTextsUpTo128Bits) {
  const std::vector<std::pair<json, std::string>> accepted = {
      {"0", "0"},
      {"7", "7"},
      {"18446744073709551616", "18446744073709551616"},  // 2^64
      {"340282366920938463463374607431768211455", "340282366920938463463374607431768211455"},  // 2^128 - 1
  };
  for (const auto& [value, text] : accepted) {
    auto revision = decimal(value);
    ASSERT_TRUE(revision) << value.dump();
    EXPECT_EQ(decimal_text(*revision), text);
  }
  // "0" is the only accepted text that starts with a zero. The long text is 2^128, one above the
  // largest accepted value, and json(1) shows that a number is refused even where its digits would
  // be fine as text.
  const std::vector<json> refused = {"",   "00",  "01", "+1", "-0", " 1", "1 ", "1.0", "1e3", "0x1",
                                     "340282366920938463463374607431768211456", json(1), json(nullptr)};
  for (const auto& value : refused) {
    auto revision = decimal(value);
    ASSERT_FALSE(revision) << value.dump();
    EXPECT_EQ(revision.error(), "PLANNING_REVISION_INVALID") << value.dump();
  }
}

TEST(PlanningEnvelope, AFullyLinkedEnvelopeAndItsEquivalentFormsPass) {
  EXPECT_TRUE(validate_envelope(envelope_of(linked_snapshot())));
  // The epoch in any standard UUID form, either case; keys the page adds anywhere.
  for (const char* epoch : {"C56A4180-65AA-42EC-A945-5FD21DEC0538", "c56a418065aa42eca9455fd21dec0538",
                            "{c56a4180-65aa-42ec-a945-5fd21dec0538}", "urn:uuid:c56a4180-65aa-42ec-a945-5fd21dec0538"}) {
    // Built anew on each pass, so the epoch's spelling is the only difference from the envelope
    // that passed above.
    json envelope = envelope_of(linked_snapshot());
    envelope["repositoryEpoch"] = epoch;
    EXPECT_TRUE(validate_envelope(envelope)) << epoch;
  }
  // Unknown keys are added at three levels, the envelope, the snapshot and a single record,
  // because validation must tolerate them at each one.
  json extended = envelope_of(linked_snapshot());
  extended["exportedBy"] = "page";
  extended["snapshot"]["uiState"] = {{"tab", 2}};
  extended["snapshot"]["tasks"][0]["notes"] = json::array({1, 2});
  EXPECT_TRUE(validate_envelope(extended));
}

// Every case starts from an envelope that passes and applies one change, so the code can be put
// down to that change. Cases that break two things pin the order of the checks: envelope and
// epoch, then revision, then snapshot.
TEST(PlanningEnvelope, EachBadEnvelopeFailsWithItsCode) {
  struct Case {
    const char* name;
    // Edits the envelope in place and may replace it altogether, as the first case does with an
    // array.
    std::function<void(json&)> change;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"not an object", [](json& e) { e = json::array(); }, "PLANNING_ENVELOPE_INVALID"},
      {"version missing", [](json& e) { e.erase("envelopeVersion"); }, "PLANNING_ENVELOPE_INVALID"},
      {"version 1.0", [](json& e) { e["envelopeVersion"] = 1.0; }, "PLANNING_ENVELOPE_INVALID"},
      {"version as text", [](json& e) { e["envelopeVersion"] = "1"; }, "PLANNING_ENVELOPE_INVALID"},
      {"version 2", [](json& e) { e["envelopeVersion"] = 2; }, "PLANNING_ENVELOPE_INVALID"},
      {"epoch version 1", [](json& e) { e["repositoryEpoch"] = "c56a4180-65aa-12ec-a945-5fd21dec0538"; },
       "PLANNING_ENVELOPE_INVALID"},
      {"epoch not a uuid", [](json& e) { e["repositoryEpoch"] = "epoch-1"; }, "PLANNING_ENVELOPE_INVALID"},
      {"epoch missing, revision bad too",
       [](json& e) {
         // Both values are bad, and the epoch's code must win. If the revision were checked first,
         // this would give PLANNING_REVISION_INVALID.
         e.erase("repositoryEpoch");
         e["revision"] = 1;
       },
       "PLANNING_ENVELOPE_INVALID"},
      {"revision a number", [](json& e) { e["revision"] = 1; }, "PLANNING_REVISION_INVALID"},
      {"revision with a leading zero", [](json& e) { e["revision"] = "01"; }, "PLANNING_REVISION_INVALID"},
      {"revision missing, snapshot bad too",
       [](json& e) {
         // The revision is judged before the snapshot is looked at, so the missing snapshot goes
         // unreported.
         e.erase("revision");
         e.erase("snapshot");
       },
       "PLANNING_REVISION_INVALID"},
      {"snapshot missing", [](json& e) { e.erase("snapshot"); }, "PLANNING_SOURCE_VERSION_UNSUPPORTED"},
      {"snapshot not an object", [](json& e) { e["snapshot"] = "MorVik"; }, "PLANNING_SOURCE_VERSION_UNSUPPORTED"},
      {"app in another case", [](json& e) { e["snapshot"]["app"] = "morvik"; }, "PLANNING_SOURCE_VERSION_UNSUPPORTED"},
      {"schema version 1.0", [](json& e) { e["snapshot"]["schemaVersion"] = 1.0; },
       "PLANNING_SOURCE_VERSION_UNSUPPORTED"},
      {"exportedAt missing", [](json& e) { e["snapshot"].erase("exportedAt"); }, "PLANNING_SOURCE_VERSION_UNSUPPORTED"},
      {"exportedAt a number", [](json& e) { e["snapshot"]["exportedAt"] = 0; }, "PLANNING_SOURCE_VERSION_UNSUPPORTED"},
      {"collection missing", [](json& e) { e["snapshot"].erase("routeNodes"); }, "PLANNING_COLLECTION_INVALID:routeNodes"},
      {"collection an object", [](json& e) { e["snapshot"]["changeLogs"] = json::object(); },
       "PLANNING_COLLECTION_INVALID:changeLogs"},
      {"record not an object", [](json& e) { e["snapshot"]["tasks"].push_back("t9"); }, "PLANNING_ID_INVALID"},
      {"record without id", [](json& e) { e["snapshot"]["tasks"][0].erase("id"); }, "PLANNING_ID_INVALID"},
      {"empty id", [](json& e) { e["snapshot"]["reviews"][0]["id"] = ""; }, "PLANNING_ID_INVALID"},
      {"numeric id", [](json& e) { e["snapshot"]["entityLinks"][0]["id"] = 5; }, "PLANNING_ID_INVALID"},
      {"duplicate id", [](json& e) { e["snapshot"]["tasks"][1]["id"] = "t1"; }, "PLANNING_DUPLICATE_ID:tasks:t1"},
      {"an earlier collection's duplicate comes first",
       [](json& e) {
         // The duplicate in tasks is made first, yet the one in projects is reported: the
         // validator's own collection order decides, not the order of the edits.
         e["snapshot"]["tasks"][1]["id"] = "t1";
         e["snapshot"]["projects"][1]["id"] = "p1";
       },
       "PLANNING_DUPLICATE_ID:projects:p1"},
      {"review second-layer key, even null", [](json& e) { e["snapshot"]["reviews"][0]["reviewType"] = nullptr; },
       "PLANNING_REVIEW_SECOND_LAYER_NOT_OWNED"},
      {"review structured lifecycle status",
       [](json& e) { e["snapshot"]["reviews"][0]["structuredLifecycleStatus"] = "active"; },
       "PLANNING_REVIEW_SECOND_LAYER_NOT_OWNED"},
      {"task naming a missing project", [](json& e) { e["snapshot"]["tasks"][0]["projectId"] = "p9"; },
       "PLANNING_ORPHAN:tasks:\"t1\":projectId"},
      {"the orphan's id written as JSON",
       [](json& e) {
         // The id is the four characters t, quote, 1, backslash. Written as JSON it gains outer
         // quotes and two escapes, giving "t\"1\\" in the code, whereas the duplicate code above
         // carries its id bare. The checkpoint is renamed along with the task so that its own link
         // stays whole.
         e["snapshot"]["tasks"][0]["id"] = "t\"1\\";
         e["snapshot"]["taskCheckpoints"][0]["taskId"] = "t\"1\\";
         e["snapshot"]["tasks"][0]["projectId"] = "p9";
       },
       "PLANNING_ORPHAN:tasks:\"t\\\"1\\\\\":projectId"},
      {"an empty relation text never matches", [](json& e) { e["snapshot"]["routeNodes"][1]["parentNodeId"] = ""; },
       "PLANNING_ORPHAN:routeNodes:\"n2\":parentNodeId"},
      {"rules run in their order",
       [](json& e) {
         // Two links are broken, and the project's is reported although the check-in's was broken
         // first. Relation rules therefore run in a fixed order, with projects ahead of
         // routineCheckIns.
         e["snapshot"]["routineCheckIns"][0]["projectId"] = "p9";
         e["snapshot"]["projects"][0]["directionId"] = "d9";
       },
       "PLANNING_ORPHAN:projects:\"p1\":directionId"},
      {"check-in naming a missing routine", [](json& e) { e["snapshot"]["routineCheckIns"][0]["routineId"] = "ro9"; },
       "PLANNING_ORPHAN:routineCheckIns:\"ci1\":routineId"},
      {"parent in another collection does not count",
       [](json& e) { e["snapshot"]["routeCheckpoints"][0]["routeNodeId"] = "t1"; },
       "PLANNING_ORPHAN:routeCheckpoints:\"rc1\":routeNodeId"},
  };
  // The envelope is rebuilt for each case, so no change leaks into the next one.
  for (const auto& c : cases) {
    // Puts the case's name into any failure below, which would otherwise show only the shared
    // assertion.
    SCOPED_TRACE(c.name);
    json envelope = envelope_of(linked_snapshot());
    c.change(envelope);
    auto valid = validate_envelope(envelope);
    // Fatal, because there is no error to read if validation passes. It leaves the whole test, so
    // the cases after the first one that wrongly passes are not run.
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error(), c.code);
  }
}

}  // namespace
}  // namespace tarvend::planning
