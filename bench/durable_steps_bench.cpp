// The durable steps against the least their durable work costs:
// - one command's connection (take it, prepare, one indexed SELECT, give it up)
//   against the same SELECT on a connection kept open;
// - a whole Save As, from the target observation to the finalization, each step a
//   command served in process, against one durable file replace (write, fsync,
//   rename, folder fsync) of the same text;
// - a formal switch of an experiment's manuscript (begin, then resolveActivation)
//   against one UPDATE in one transaction, and the switch's durable writes alone
//   against the same transaction;
// - the database's start-up on an existing version-61 file (the store's admission and
//   validation, then the provisioning runtime's installation) against opening the
//   file and running quick_check.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "journal_fixture.hpp"
#include "app/runtime_paths.hpp"
#include "common/digest.hpp"
#include "common/time.hpp"
#include "files/markdown_file_explicit.hpp"
#include "provisioning_journal/operation_state.hpp"
#include "provisioning_runtime/install.hpp"
#include "provisioning_runtime/runtime.hpp"
#include "shell/schema_owners.hpp"
#include "shell/startup.hpp"
#include "store/db.hpp"
#include "store/sqlite.hpp"

namespace tarvend::bench {

namespace {

using nlohmann::json;

// With the process's shared state (authorities, guards) that the journal commands use.
Workspace& durable_workspace() {
  static Workspace instance(scratch_directory("durable-home"));
  static const bool registered = [] {
    if (auto r = shell::register_process_state(instance.app(), shell::make_process_context()); !r) die(r.error());
    return true;
  }();
  (void)registered;
  return instance;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// ---- one command's connection ----------------------------------------------------------

constexpr const char* kIndexedSelect = "SELECT path, updated_at FROM file_refs WHERE id = ?1";

void fill_file_refs() {
  static const bool filled = [] {
    std::string sql = "BEGIN;";
    for (int i = 0; i < 200; ++i) {
      const std::string id = "ref-" + std::to_string(i);
      sql += "INSERT INTO file_refs (id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, "
             "location_mode, file_type, path, path_identity_key, title, created_at, updated_at) VALUES (" +
             quoted(id) + ", 'experiment', 'bench', 'primary', 'file', 'manuscript', 'external', 'markdown', " +
             quoted("/tmp/" + id + ".md") + ", " + quoted("/tmp/" + id + ".md") + ", " + quoted(id) +
             ", '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z');";
    }
    exec_direct(durable_workspace().database_path(), sql + "COMMIT;");
    return true;
  }();
  (void)filled;
}

void select_one(sqlite3* db, int i, benchmark::State& state) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kIndexedSelect, -1, &stmt, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    return;
  }
  const std::string id = "ref-" + std::to_string(i % 200);
  sqlite3_bind_text(stmt, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError("no row");
  benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
}

void BM_CommandConnection(benchmark::State& state) {
  auto& ws = durable_workspace();
  fill_file_refs();
  int i = 0;
  for (auto _ : state) {
    auto db = store::open_connection(ws.app());
    if (!db) {
      state.SkipWithError(db.error().c_str());
      break;
    }
    select_one(db->handle(), i++, state);
  }
}

void BM_KeptConnection(benchmark::State& state) {
  auto& ws = durable_workspace();
  fill_file_refs();
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(ws.database_path().c_str(), &db, store::kReadWriteOpenFlags, nullptr), db);
  int i = 0;
  for (auto _ : state) select_one(db, i++, state);
  sqlite3_close_v2(db);
}

// ---- a whole Save As -------------------------------------------------------------------

std::filesystem::path save_as_folder() {
  static const auto folder = std::filesystem::canonical(scratch_directory("save-as-targets"));
  return folder;
}

// One Save As of `text` to a new file `<id>.md`, as the page drives it to its end,
// with the requests the Save As tests send.
void whole_save_as(Workspace& ws, const std::string& id, const std::string& text) {
  namespace page = test::save_as_journal;
  const page::PageCall call = [&ws](const std::string& command, const json& args) { return ws.call(command, args); };
  const auto folder = save_as_folder();
  const auto at = page::to_presentation(call, folder / (id + ".md"), id, text, "source", (folder / "source.md").string());
  const json claimed = page::claim_finalization(call, page::present_save_as(call, at.operation));
  const json installed = page::decide_lifecycle(call, page::decide_lifecycle(call, claimed, "prepared"), "installed");
  page::transfer_custody(call, id, "outputs_adapter");
  page::transfer_custody(call, id, "outputs_lifecycle");
  const json finalized = ws.call("finalize_save_as_operation", {{"input", page::finalization_input(installed)}});
  if (finalized["finalizationState"] != "finalized") die("Save As not finalized: " + finalized.dump());
}

const std::string kSaveAsText = "# Bearing notes\n\nThe 120 Hz peak grew by 3 % over nine load steps.\n";

void BM_WholeSaveAs(benchmark::State& state) {
  auto& ws = durable_workspace();
  static int next = 0;
  for (auto _ : state) whole_save_as(ws, "save-as-" + std::to_string(next++), kSaveAsText);
}

void BM_SaveAsByHand(benchmark::State& state) {
  const auto target = save_as_folder() / "by-hand.md";
  for (auto _ : state) replace_by_hand(target, kSaveAsText, state);
}

// ---- a formal switch -------------------------------------------------------------------

// Each experiment's manuscripts in a folder of their own, as the managed layout keeps
// them: one shared folder would gather three files per iteration, and every save in it
// would pay for reading a folder whose size depends on how many iterations ran.
std::filesystem::path switch_folder(const std::string& id) {
  static const auto root = std::filesystem::canonical(scratch_directory("switch-manuscripts"));
  const auto folder = root / id;
  std::filesystem::create_directories(folder);
  return folder;
}

std::string physical_revision(const std::filesystem::path& path) {
  const auto read = files::read_explicit_manuscript_file(
      {path.string(), path.string(), path.filename().string(), std::string("external"), std::nullopt});
  if (!read.ok()) die("cannot read " + path.string());
  return read.revision.value_or("");
}

constexpr const char* kOccurredAt = "2026-01-02T11:04:05.678+08:00";
constexpr std::int64_t kOccurredAtMs = 1767323045678;

// An experiment with three manuscripts (old current, default, target) bound to the
// old one; the begin and activation requests of switching it to the target.
struct SwitchCase {
  json begin;
  json resolve;
};

SwitchCase prepare_switch(Workspace& ws, const std::string& id) {
  const std::string binding = "b-" + id, old_ref = "fr-" + id + "-old", default_ref = "fr-" + id + "-default",
                    target_ref = "fr-" + id + "-target";
  std::string sql = "BEGIN;";
  sql += "INSERT INTO experiments (id, project_id, title, experiment_name, machine_object, fault_type, sensor_config, "
         "data_path, purpose_and_question, condition_summary, method_summary, result_summary, "
         "conclusion_and_next_steps, other, rating, created_local_date, created_local_time, workspace_title_identity, "
         "created_at, updated_at) VALUES (" +
         quoted(id) + ", 'p1', " + quoted("Bearing " + id) + ", " + quoted("Bearing " + id) +
         ", 'rig', 'none', '[]', '', 'purpose before', 'condition before', 'method before', 'result before', "
         "'conclusion before', 'other before', 'A', '2024-02-29', '0930', " +
         quoted("bearing-" + id) + ", '2024-02-29T09:30:00Z', '2024-02-29T09:30:00Z');";
  for (const auto& ref : {old_ref, default_ref, target_ref}) {
    const auto path = switch_folder(id) / (ref + ".md");
    {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << "# " + ref + "\n\ntext of " + ref + "\n";
    }
    sql += "INSERT INTO file_refs (id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, "
           "location_mode, file_type, path, path_identity_key, title, created_at, updated_at) VALUES (" +
           quoted(ref) + ", 'experiment', " + quoted(id) + ", 'primary', 'file', 'manuscript', 'external', "
           "'markdown', " + quoted(path.string()) + ", " + quoted(path.string()) + ", " + quoted(ref) +
           ", '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z');";
  }
  sql += "INSERT INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, "
         "default_manuscript_file_ref_id, current_file_ref_id, created_at, updated_at) VALUES (" +
         quoted(binding) + ", 'experiment', " + quoted(id) + ", 'primary', " + quoted(default_ref) + ", " +
         quoted(old_ref) + ", '2024-01-01T00:00:00.000Z', '2024-01-02T00:00:00.000Z');";
  exec_direct(ws.database_path(), sql + "COMMIT;");

  const std::string prefix = "experiment:" + id + ":primary";
  const auto runtime = [&](const std::string& ref, const std::string& identity) {
    return json{{"actualRuntimeHandle", "editor-" + ref},
                {"runtimeGeneration", 7},
                {"runtimeConsumerId", "workspace"},
                {"logicalIdentity", identity},
                {"fileRefId", ref}};
  };
  json replacements = json::array();
  const char* keys[] = {"purposeAndQuestion", "conditionSummary", "methodSummary",
                        "resultSummary",      "conclusionAndNextSteps", "other"};
  for (const char* key : keys) replacements.push_back({{"stableKey", key}, {"value", std::string(key) + " after"}});
  const std::string op = "op-" + id;
  const auto target_path = switch_folder(id) / (target_ref + ".md");
  const json begin_input = {{"ownerType", "experiment"},
                            {"ownerId", id},
                            {"manuscriptChannel", "primary"},
                            {"operationId", op},
                            {"occurredAt", kOccurredAt},
                            {"occurredAtEpochMs", kOccurredAtMs},
                            {"oldCurrentFileRefId", old_ref},
                            {"defaultFileRefId", default_ref},
                            {"targetFileRefId", target_ref},
                            {"oldCurrentPhysicalRevision", physical_revision(switch_folder(id) / (old_ref + ".md"))},
                            {"targetPhysicalRevision", physical_revision(target_path)},
                            {"expectedOldCurrentPostText", "# " + id + "\n\nsettled text\n"},
                            {"replacements", replacements},
                            {"previewSnapshotIdentity", "preview-" + op},
                            {"currentRuntime", runtime(old_ref, prefix + ":current:" + old_ref)},
                            {"targetRuntime", runtime(target_ref, prefix + ":independent:" + target_ref)}};
  const std::string target_text = "# " + target_ref + "\n\ntext of " + target_ref + "\n";
  const json activation = {{"actualRuntimeHandle", "editor-" + target_ref},
                           {"runtimeGeneration", 8},
                           {"runtimeConsumerId", "workspace"},
                           {"logicalIdentity", prefix + ":current"},
                           {"fileRefId", target_ref},
                           {"exactActive", true},
                           {"authoritativePhysicalRevision", physical_revision(target_path)},
                           {"authoritativeRawByteLength", target_text.size()}};
  return SwitchCase{{{"request", {{"action", "begin"}, {"input", begin_input}}}},
                    {{"request",
                      {{"action", "resolveActivation"},
                       {"operationId", op},
                       {"activation", activation},
                       {"occurredAtEpochMs", kOccurredAtMs + 2000}}}}};
}

constexpr const char* kBridge = "reference_owner_formal_switch_bridge";

void BM_FormalSwitch(benchmark::State& state) {
  auto& ws = durable_workspace();
  static int next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto c = prepare_switch(ws, "switch-" + std::to_string(next++));
    state.ResumeTiming();
    const json begun = ws.call(kBridge, c.begin);
    const json resolved = ws.call(kBridge, c.resolve);
    if (resolved.dump().find("resolved") == std::string::npos) die("switch not resolved: " + resolved.dump());
    benchmark::DoNotOptimize(begun);
  }
}

// The plain baseline: SQLite as a program gets it by default (rollback journal,
// synchronous FULL), on a copy of the same database.
void BM_OneUpdateTransaction(benchmark::State& state) {
  static const std::string plain = [] {
    auto& ws = durable_workspace();
    prepare_switch(ws, "switch-baseline");
    const auto copy = scratch_directory("plain-sqlite") / "plain.sqlite3";
    exec_direct(ws.database_path(), "VACUUM INTO " + quoted(copy.string()) + ";");
    exec_direct(copy.string(), "PRAGMA journal_mode = DELETE;");
    return copy.string();
  }();
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(plain.c_str(), &db, store::kReadWriteOpenFlags, nullptr), db);
  sqlite3_busy_timeout(db, 5000);
  int i = 0;
  for (auto _ : state) {
    const std::string sql = "BEGIN IMMEDIATE; UPDATE manuscript_bindings SET updated_at = " +
                            quoted("2024-01-03T00:00:" + std::to_string(10 + i++ % 50) + ".000Z") +
                            " WHERE id = 'b-switch-baseline'; COMMIT;";
    check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db);
  }
  sqlite3_close_v2(db);
}

// What no switch can go below: only the durable writes a switch makes, in their order,
// with none of its reads, checks, digests or answers, on a kept connection with its
// statements prepared once: the prepared row, six phase advances each committed on its
// own, the settlement's locked file replacement between the first two, and the
// database step's one transaction. Compared with the same one UPDATE transaction, it
// shows how much of the switch's ratio its durable work alone takes.
struct FloorDatabase {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* advance = nullptr;
};

FloorDatabase& floor_database() {
  static FloorDatabase floor = [] {
    auto& ws = durable_workspace();
    const auto c = prepare_switch(ws, "switch-floor");
    ws.call(kBridge, c.begin);
    if (ws.call(kBridge, c.resolve).dump().find("resolved") == std::string::npos) die("floor switch not resolved");
    const auto copy = scratch_directory("switch-floor") / "floor.sqlite3";
    exec_direct(ws.database_path(), "VACUUM INTO " + quoted(copy.string()) + ";");
    FloorDatabase made;
    made.db = open_direct(copy.string());
    check(sqlite3_exec(made.db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;",
                       nullptr, nullptr, nullptr),
          made.db);
    check(sqlite3_prepare_v2(
              made.db,
              "INSERT INTO formal_switch_operations SELECT ?1,owner_type,owner_id,manuscript_channel,entry_kind,"
              "owner_subtype,payload_version,canonical_encoding_version,engine_contract_version,descriptor_identity,"
              "descriptor_version,descriptor_hash,candidate_contract_version,settlement_plan_version,"
              "transaction_payload_version,recovery_payload_version,immutable_payload,payload_sha256,'prepared',0,"
              "'UNKNOWN','NOT_APPLIED','PENDING',NULL,NULL,NULL,NULL,created_at_epoch_ms,created_at_epoch_ms,NULL "
              "FROM formal_switch_operations WHERE operation_id='op-switch-floor'",
              -1, &made.insert, nullptr),
          made.db);
    check(sqlite3_prepare_v2(made.db,
                             "UPDATE formal_switch_operations SET phase=?1,phase_revision=phase_revision+1,"
                             "settlement_outcome=?2,db_outcome=?3,activation_outcome=?4,terminal_code=?5,"
                             "updated_at_epoch_ms=updated_at_epoch_ms+1,resolved_at_epoch_ms=?6 "
                             "WHERE operation_id=?7 AND phase=?8",
                             -1, &made.advance, nullptr),
          made.db);
    return made;
  }();
  return floor;
}

void floor_exec(sqlite3* db, const std::string& sql, benchmark::State& state) {
  check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, &state);
}

struct FloorPhase {
  const char* from;
  const char* to;
  const char* settlement;
  const char* database;
  const char* activation;
  bool resolved;
};

void floor_advance(FloorDatabase& f, const std::string& id, const FloorPhase& p, benchmark::State& state) {
  floor_exec(f.db, "BEGIN IMMEDIATE", state);
  sqlite3_reset(f.advance);
  sqlite3_bind_text(f.advance, 1, p.to, -1, SQLITE_STATIC);
  sqlite3_bind_text(f.advance, 2, p.settlement, -1, SQLITE_STATIC);
  sqlite3_bind_text(f.advance, 3, p.database, -1, SQLITE_STATIC);
  sqlite3_bind_text(f.advance, 4, p.activation, -1, SQLITE_STATIC);
  if (p.resolved) {
    sqlite3_bind_text(f.advance, 5, "RESOLVED", -1, SQLITE_STATIC);
    sqlite3_bind_int64(f.advance, 6, kOccurredAtMs + 2000);
  } else {
    sqlite3_bind_null(f.advance, 5);
    sqlite3_bind_null(f.advance, 6);
  }
  sqlite3_bind_text(f.advance, 7, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(f.advance, 8, p.from, -1, SQLITE_STATIC);
  check(sqlite3_step(f.advance), f.db, &state);
  if (sqlite3_changes(f.db) != 1) state.SkipWithError("floor phase advance changed no row");
  floor_exec(f.db, "COMMIT", state);
}

// The settlement's write: the lock file with the process id flushed, the same durable
// replace by hand as the Save As row's baseline, the lock removed.
void floor_settlement(const std::filesystem::path& folder, const std::string& text, benchmark::State& state) {
  const auto lock = folder / ".m.md.morvik-manuscript-save.lock";
  const std::string owner = std::to_string(::getpid()) + "\n";
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  const bool locked = fd >= 0 && ::write(fd, owner.data(), owner.size()) == static_cast<ssize_t>(owner.size()) &&
                      ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!locked) {
    state.SkipWithError("floor settlement lock failed");
    return;
  }
  replace_by_hand(folder / "m.md", text, state);
  if (::unlink(lock.c_str()) != 0) state.SkipWithError("floor settlement lock not removed");
}

void BM_SwitchDurableWritesAlone(benchmark::State& state) {
  auto& f = floor_database();
  const auto folder = scratch_directory("switch-floor") / "manuscripts";
  std::filesystem::create_directories(folder);
  static int next = 0;
  for (auto _ : state) {
    const std::string id = "floor-" + std::to_string(next++);
    floor_exec(f.db, "BEGIN IMMEDIATE", state);
    sqlite3_reset(f.insert);
    sqlite3_bind_text(f.insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(f.insert), f.db, &state);
    floor_exec(f.db, "COMMIT", state);
    floor_advance(f, id, {"prepared", "settlement_started", "UNKNOWN", "NOT_APPLIED", "PENDING", false}, state);
    floor_settlement(folder, "# " + id + "\n\nsettled text\n", state);
    floor_advance(f, id, {"settlement_started", "settlement_complete", "APPLIED", "NOT_APPLIED", "PENDING", false},
                  state);
    floor_advance(f, id, {"settlement_complete", "db_pending", "APPLIED", "NOT_APPLIED", "PENDING", false}, state);
    floor_exec(f.db,
               "BEGIN IMMEDIATE;"
               "UPDATE experiments SET purpose_and_question=" + quoted("purpose " + id) +
                   ", condition_summary='c', method_summary='m', result_summary='r', "
                   "conclusion_and_next_steps='x', other='o' WHERE id='switch-floor';"
                   "UPDATE manuscript_bindings SET current_file_ref_id=CASE current_file_ref_id "
                   "WHEN 'fr-switch-floor-target' THEN 'fr-switch-floor-old' ELSE 'fr-switch-floor-target' END, "
                   "updated_at='2026-01-02T03:04:05.678Z' WHERE id='b-switch-floor';"
                   "INSERT INTO operation_logs(id,operation_type,source,module,status,risk_level,target,summary,"
                   "related_entities,confirmation,warnings,errors,skipped,is_recoverable,actor_id,actor_label,"
                   "refresh_keys,schema_version,created_at,updated_at,formal_switch_operation_id) SELECT " +
                   quoted(id) +
                   ",operation_type,source,module,status,risk_level,target,summary,related_entities,confirmation,"
                   "warnings,errors,skipped,is_recoverable,actor_id,actor_label,refresh_keys,schema_version,"
                   "created_at,updated_at," +
                   quoted(id) +
                   " FROM operation_logs WHERE operation_type='formal_switch' AND status='success' AND "
                   "formal_switch_operation_id='op-switch-floor';"
                   "COMMIT;",
               state);
    floor_advance(f, id, {"db_pending", "db_complete", "APPLIED", "COMMITTED", "PENDING", false}, state);
    floor_advance(f, id, {"db_complete", "activation_pending", "APPLIED", "COMMITTED", "PENDING", false}, state);
    floor_advance(f, id, {"activation_pending", "resolved", "APPLIED", "COMMITTED", "ALREADY_ACTIVE", true}, state);
  }
}

// ---- start-up on an existing file ------------------------------------------------------

std::filesystem::path existing_home() {
  static const auto home = [] {
    auto path = scratch_directory("existing-home");
    Workspace made(path);  // builds the version-61 file once
    return path;
  }();
  return home;
}

// The set-up step's database work: the store's start-up on the file, then the
// provisioning runtime installed over it. The shell and its threads are made and
// ended outside the measured time.
void BM_StartupExisting(benchmark::State& state) {
  const auto home = existing_home();
  for (auto _ : state) {
    state.PauseTiming();
    // Other benchmarks' workspaces point it elsewhere between runs.
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    std::istringstream in;
    std::ostringstream out;
    platform::HeadlessShell shell(in, out, "local.morvik.desktop");
    app::AsyncRuntime runtime(1, 1);
    {
      app::AppHandle app(shell, runtime);
      auto paths = app::RuntimePaths::resolve(app);
      if (!paths || !app::runtime_paths::select(app, *paths)) die("runtime paths unavailable");
      state.ResumeTiming();
      std::ostringstream diagnostics;
      auto database = store::initialize_database(app, shell::all_owner_steps(), diagnostics);
      if (!database) die(database.error());
      provisioning_runtime::RuntimeInstallation installation;
      installation.database_path = database->string();
      installation.claim_context = std::make_shared<const provisioning_journal::ClaimOwnershipRepositoryContext>(
          provisioning_journal::ClaimOwnershipRepositoryContext{"bench-generation",
                                                                std::make_shared<time::SystemRepositoryUtcClock>()});
      installation.process_generation = "bench-generation";
      installation.monotonic_clock = std::make_shared<time::SystemMonotonicClock>();
      installation.owners = shell::all_owner_steps();
      installation.schema_validated_at_startup = true;
      if (!provisioning_runtime::install_provisioning_runtime(app, std::move(installation))) {
        die("provisioning runtime not installed");
      }
      state.PauseTiming();
    }
    runtime.shutdown();
    state.ResumeTiming();
  }
}

void BM_OpenAndQuickCheck(benchmark::State& state) {
  const auto database = (existing_home() / "local.morvik.desktop" / store::kDatabaseFileName).string();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(database.c_str(), &db, store::kReadWriteOpenFlags, nullptr), db);
    check(sqlite3_exec(db, "PRAGMA quick_check;", nullptr, nullptr, nullptr), db);
    sqlite3_close_v2(db);
  }
}

const bool kDurableStepBenchmarksRegistered = [] {
  const std::string connection = "one command's connection, indexed SELECT";
  benchmark::RegisterBenchmark((connection + ":Tarvend").c_str(), BM_CommandConnection)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((connection + ":the same SELECT on a kept connection").c_str(), BM_KeptConnection)
      ->Unit(benchmark::kMicrosecond);
  register_pair(connection, connection + ":Tarvend", {connection + ":the same SELECT on a kept connection"});

  const std::string save_as = "a whole Save As, observation to finalization";
  benchmark::RegisterBenchmark((save_as + ":Tarvend").c_str(), BM_WholeSaveAs)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((save_as + ":by hand: write, fsync, rename, folder fsync").c_str(), BM_SaveAsByHand)
      ->Unit(benchmark::kMillisecond);
  register_pair(save_as, save_as + ":Tarvend", {save_as + ":by hand: write, fsync, rename, folder fsync"});

  const std::string formal = "a formal switch, begin and resolveActivation";
  benchmark::RegisterBenchmark((formal + ":Tarvend").c_str(), BM_FormalSwitch)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((formal + ":one UPDATE transaction").c_str(), BM_OneUpdateTransaction)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((formal + ":its durable writes alone").c_str(), BM_SwitchDurableWritesAlone)
      ->Unit(benchmark::kMillisecond);
  register_pair(formal, formal + ":Tarvend", {formal + ":one UPDATE transaction"});
  register_pair("the switch's durable writes alone", formal + ":its durable writes alone",
                {formal + ":one UPDATE transaction"});

  const std::string startup = "start-up on an existing version-61 file";
  benchmark::RegisterBenchmark((startup + ":Tarvend").c_str(), BM_StartupExisting)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((startup + ":open and quick_check").c_str(), BM_OpenAndQuickCheck)
      ->Unit(benchmark::kMillisecond);
  register_pair(startup, startup + ":Tarvend", {startup + ":open and quick_check"});
  return true;
}();

}  // namespace

}  // namespace tarvend::bench
