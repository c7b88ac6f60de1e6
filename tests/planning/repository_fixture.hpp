#pragma once
// The planning repository on a database file made by the real start-up
// initialisation (schema version 61), with the window "main" open and its writer
// pairing built, and envelopes to store in it.
#include <string>

#include <nlohmann/json.hpp>

#include "planning/collections.hpp"
#include "planning/repository.hpp"
#include "planning/schema.hpp"
#include "planning/writer_pairing.hpp"
#include "records_fixture.hpp"

namespace tarvend::planning::testing {

using nlohmann::json;

inline constexpr const char* kEpoch = "c56a4180-65aa-42ec-a945-5fd21dec0538";
inline constexpr std::int64_t kImportedAtMs = 1715846400123;  // 2024-05-16T08:00:00.123Z

// A snapshot with every collection empty but one research direction and one
// change-log entry (what the page sends on a fresh start), overridden by `fields`.
inline json fresh_snapshot(const json& fields = json::object()) {
  json snapshot = {{"app", "MorVik"}, {"schemaVersion", 1}, {"exportedAt", "2024-05-16T08:00:00.000Z"}};
  for (const auto& collection : kPlanningCollections) snapshot[std::string(collection.key)] = json::array();
  snapshot["researchDirections"] = json::array({{{"id", "d1"}, {"title", "Default direction"}}});
  snapshot["changeLogs"] = json::array({{{"id", "c1"}, {"action", "planning.initialized"}}});
  snapshot.update(fields);
  return snapshot;
}

inline json envelope_of(const json& snapshot, const std::string& revision = "0") {
  return {{"envelopeVersion", 1}, {"repositoryEpoch", kEpoch}, {"revision", revision}, {"snapshot", snapshot}};
}

// A snapshot in which every relation rule has a record that satisfies it.
inline json linked_snapshot() {
  return fresh_snapshot({
      {"projects", json::array({{{"id", "p1"}, {"directionId", "d1"}}, {{"id", "p2"}, {"directionId", nullptr}}})},
      {"routeNodes", json::array({{{"id", "n1"}, {"projectId", "p1"}},
                                  {{"id", "n2"}, {"projectId", "p1"}, {"parentNodeId", "n1"}}})},
      {"routeCheckpoints", json::array({{{"id", "rc1"}, {"routeNodeId", "n2"}}})},
      {"tasks", json::array({{{"id", "t1"}, {"projectId", "p1"}, {"routeNodeId", "n1"}},
                             {{"id", "t2"}, {"projectId", "p2"}, {"routeNodeId", 7}}})},
      {"taskCheckpoints", json::array({{{"id", "tc1"}, {"taskId", "t1"}}})},
      {"reviews", json::array({{{"id", "v1"}, {"projectId", "p1"}, {"title", "Stage review"}}})},
      {"researchRoutines", json::array({{{"id", "ro1"}, {"projectId", "p1"}}})},
      {"routineCheckIns", json::array({{{"id", "ci1"}, {"routineId", "ro1"}, {"projectId", "p1"}}})},
      {"experimentSummaries", json::array({{{"id", "es1"}}})},
      {"entityLinks", json::array({{{"id", "el1"}, {"from", "t1"}, {"to", "v1"}}})},
  });
}

class RepositoryTest : public test::records::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    ASSERT_TRUE(app_.shell().create_window({"main", "index.html", "Tarvend", 0, 0, 0, 0}));
    auto built = writer_pairing(app(), "main");
    ASSERT_TRUE(built) << built.error();
    pairing = *built;
  }

  Result<json> import_envelope(const json& envelope, const std::optional<std::string>& source_raw = std::nullopt) {
    auto conn = db();
    return import(conn, pairing, envelope, source_raw, kImportedAtMs);
  }
  Result<std::optional<json>> read_stored(const WriterPairing& as) {
    auto conn = db();
    return read(conn, as);
  }
  Result<std::optional<json>> read_stored() { return read_stored(pairing); }
  Result<nlohmann::ordered_json> commit_request(const json& request) {
    auto conn = db();
    return commit(conn, pairing, request);
  }
  // The stored envelope, which must be there.
  json stored() {
    auto envelope = read_stored();
    EXPECT_TRUE(envelope) << envelope.error();
    EXPECT_TRUE(envelope && *envelope);
    return envelope && *envelope ? **envelope : json();
  }
  std::string relation_target(const std::string& table, const std::string& column) {
    auto conn = db();
    auto value = store::sqlite::query_value(
        conn, "SELECT [table] FROM pragma_foreign_key_list('" + table + "') WHERE [from]=?", {column});
    return value && value->has_value() ? std::get<std::string>(**value) : std::string();
  }
  // Nothing of an import is left: no records, no metadata, no completion row, and
  // the task relations still on `tasks`.
  void expect_not_imported() {
    auto envelope = read_stored();
    ASSERT_TRUE(envelope) << envelope.error();
    EXPECT_FALSE(*envelope);
    EXPECT_EQ(count("SELECT COUNT(*) FROM planning_repository"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM planning_import_completion"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM planning_directions"), 0);
    EXPECT_EQ(relation_target("outputs", "task_id"), "tasks");
    EXPECT_EQ(relation_target("output_gaps", "related_task_id"), "tasks");
  }

  WriterPairing pairing;
};

}  // namespace tarvend::planning::testing
