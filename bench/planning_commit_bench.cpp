// A planning repository commit of an envelope of 5,000 records, through the command
// registry and the writer gate, against writing the same rows directly with SQLite
// in one transaction (open, upsert every record, delete the rest, write the
// metadata, commit, close). The commit also reads and validates the stored envelope
// before, and reads it back after, so the ratio shows what that safety costs.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "planning/collections.hpp"
#include "planning/planning_authority_transport.hpp"

namespace {

using nlohmann::json;
using tarvend::bench::check;

tarvend::bench::Workspace& planning_workspace() {
  static tarvend::bench::Workspace instance(tarvend::bench::scratch_directory("planning-commit"));
  return instance;
}

constexpr int kRecords = 5000;
constexpr int kProjects = 49;  // with one research direction and 4,950 tasks
constexpr const char* kBenchEpoch = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

std::string numbered(std::string_view prefix, int n) {
  std::string text(prefix);
  text += std::to_string(n);
  return text;
}

json snapshot_of(int records, const std::string& exported_at) {
  json snapshot = {{"app", "MorVik"}, {"schemaVersion", 1}, {"exportedAt", exported_at}};
  for (const auto& collection : tarvend::planning::kPlanningCollections) {
    snapshot[std::string(collection.key)] = json::array();
  }
  snapshot["researchDirections"].push_back({{"id", "d1"}, {"title", "Default direction"}});
  if (records <= 1) return snapshot;
  for (int p = 0; p < kProjects; ++p) {
    snapshot["projects"].push_back(
        {{"id", numbered("p", p)}, {"directionId", "d1"}, {"name", numbered("Project ", p)}});
  }
  for (int t = 0; t < records - 1 - kProjects; ++t) {
    snapshot["tasks"].push_back({{"id", numbered("t", t)},
                                 {"projectId", numbered("p", t % kProjects)},
                                 {"title", numbered("Task ", t)},
                                 {"status", "todo"},
                                 {"createdAt", "2024-05-16T08:00:00.000Z"}});
  }
  return snapshot;
}

// A repository imported by a registered writer of the window "main", holding the
// 5,000 records, and the commit request that writes them all again.
struct PlanningWorkspace {
  tarvend::bench::Workspace& ws = planning_workspace();
  json args;
  int revision = 0;

  explicit PlanningWorkspace(benchmark::State& state) {
    using tarvend::planning::PlanningAuthorityTransportFoundation;
    if (!ws.app().shell().create_window({"main", "index.html", "Tarvend", 0, 0, 0, 0}) ||
        !ws.app().state().manage(PlanningAuthorityTransportFoundation::create(
            "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d", std::make_shared<tarvend::time::SystemMonotonicClock>()))) {
      state.SkipWithError("the planning writer cannot be set up");
      return;
    }
    const json session = ws.run("planning_authority_register_producer", {{"challengeChannel", "channel:1"}}, state);
    json envelope = {{"envelopeVersion", 1},
                     {"repositoryEpoch", kBenchEpoch},
                     {"revision", "0"},
                     {"snapshot", snapshot_of(1, "2024-05-16T08:00:00.000Z")}};
    envelope["snapshot"]["changeLogs"].push_back({{"id", "c1"}, {"action", "planning.initialized"}});
    ws.run("planning_repository_import", {{"session", session}, {"envelope", envelope}}, state);
    json next = snapshot_of(kRecords, "2024-05-16T09:00:00.000Z");
    next["changeLogs"] = envelope["snapshot"]["changeLogs"];
    next["tasks"].erase(next["tasks"].size() - 1);  // the change log keeps the count at 5,000
    args = {{"session", session},
            {"request", {{"expectedEpoch", kBenchEpoch}, {"expectedRevision", "0"}, {"nextSnapshot", next}}}};
    // The first commit inserts the 5,000 rows; the timed ones rewrite them, as a
    // researcher's later commits do.
    commit(state);
  }

  // Each commit changes the export time, so that none is answered as unchanged.
  void commit(benchmark::State& state) {
    json& request = args["request"];
    request["expectedRevision"] = std::to_string(revision);
    request["nextSnapshot"]["exportedAt"] = "2024-05-16T09:00:00." + std::to_string(100 + revision % 900) + "Z";
    const auto reply = ws.run("planning_repository_commit", args, state);
    if (reply.value("status", "") != "committed") state.SkipWithError(("not committed: " + reply.dump()).c_str());
    ++revision;
  }
};

void BM_PlanningCommit5000_Registry(benchmark::State& state) {
  static PlanningWorkspace planning(state);
  for (auto _ : state) planning.commit(state);
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// The same rows written directly: precomputed texts, one prepared upsert per table.
struct DirectRows {
  struct Table {
    std::string table;
    std::vector<std::pair<std::string, std::string>> rows;  // id, record text
    std::string ids;
  };
  std::vector<Table> tables;
  std::string metadata;

  DirectRows() {
    json snapshot = snapshot_of(kRecords, "2024-05-16T09:00:00.000Z");
    snapshot["changeLogs"].push_back({{"id", "c1"}, {"action", "planning.initialized"}});
    snapshot["tasks"].erase(snapshot["tasks"].size() - 1);
    for (const auto& collection : tarvend::planning::kPlanningCollections) {
      Table table{std::string(collection.table), {}, {}};
      json ids = json::array();
      for (const json& record : snapshot[std::string(collection.key)]) {
        table.rows.emplace_back(record["id"].get<std::string>(), tarvend::json::dump(record));
        ids.push_back(record["id"]);
      }
      table.ids = ids.dump();
      tables.push_back(std::move(table));
    }
    metadata = json({{"envelopeVersion", 1},
                     {"repositoryEpoch", kBenchEpoch},
                     {"revision", "1"},
                     {"snapshot", {{"app", "MorVik"}, {"schemaVersion", 1}, {"exportedAt", "x"}}}})
                   .dump();
  }
};

void bind(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void write_directly(const std::string& database_path, const DirectRows& rows, benchmark::State& state) {
  sqlite3* db = tarvend::bench::open_direct(database_path, &state);
  check(sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), db, &state);
  for (const auto& table : rows.tables) {
    sqlite3_stmt* upsert = nullptr;
    check(sqlite3_prepare_v2(db,
                             ("INSERT INTO " + table.table +
                              "(id,ordinal,record_json) VALUES(?,?,?) ON CONFLICT(id) DO UPDATE SET "
                              "ordinal=excluded.ordinal,record_json=excluded.record_json")
                                 .c_str(),
                             -1, &upsert, nullptr),
          db, &state);
    int ordinal = 0;
    for (const auto& [id, text] : table.rows) {
      bind(upsert, 1, id);
      sqlite3_bind_int(upsert, 2, ordinal++);
      bind(upsert, 3, text);
      check(sqlite3_step(upsert), db, &state);
      sqlite3_reset(upsert);
    }
    sqlite3_finalize(upsert);
    sqlite3_stmt* rest = nullptr;
    check(sqlite3_prepare_v2(db,
                             ("DELETE FROM " + table.table + " WHERE id NOT IN (SELECT value FROM json_each(?))").c_str(),
                             -1, &rest, nullptr),
          db, &state);
    bind(rest, 1, table.ids);
    check(sqlite3_step(rest), db, &state);
    sqlite3_finalize(rest);
  }
  sqlite3_stmt* metadata = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO planning_repository(id,envelope_metadata) VALUES(1,?) "
                           "ON CONFLICT(id) DO UPDATE SET envelope_metadata=excluded.envelope_metadata",
                           -1, &metadata, nullptr),
        db, &state);
  bind(metadata, 1, rows.metadata);
  check(sqlite3_step(metadata), db, &state);
  sqlite3_finalize(metadata);
  check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db, &state);
  sqlite3_close_v2(db);
}

void BM_PlanningCommit5000_DirectSqlite(benchmark::State& state) {
  static tarvend::bench::Workspace ws(tarvend::bench::scratch_directory("planning-direct"));
  static const DirectRows rows;
  // Like the commit's, the timed writes replace rows that are already there.
  static const bool warmed = (write_directly(ws.database_path(), rows, state), true);
  benchmark::DoNotOptimize(warmed);
  for (auto _ : state) write_directly(ws.database_path(), rows, state);
  state.SetItemsProcessed(state.iterations() * kRecords);
}

BENCHMARK(BM_PlanningCommit5000_Registry)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanningCommit5000_DirectSqlite)->Unit(benchmark::kMillisecond);

}  // namespace
