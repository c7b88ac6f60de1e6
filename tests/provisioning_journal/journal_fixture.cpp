/*
 * Prepares SQLite files, requests and seed rows for the journal tests, and drives operations
 * through the real journal calls. One template file is migrated on first use, and a
 * default-constructed JournalFile copies it, so tests share no state on disk. A typical test opens
 * a connection, seeds an owner, creates a root with a played process, converges its steps and then
 * ends it. The helpers read claims and revisions back from the database before writing, so they
 * need the operation to exist already. Comparing row dumps taken before and after a call shows
 * whether it changed any stored row.
 */
#include "journal_fixture.hpp"

#include <algorithm>

#include "shell/fresh_schema_image.hpp"
#include "store/db.hpp"
#include "store/schema/engine.hpp"

namespace tarvend::test::journal {

namespace {

// Built once per test binary by the real schema engine, then copied for each test.
// The engine builds an empty file from the schema image a real start uses, the very
// file the ladder leaves (the store's tests compare the two).
const std::filesystem::path& template_file() {
  // Declared before the path because statics are destroyed in reverse order, so the directory
  // outlives the path into it. Both live until the test binary exits.
  static TempDir dir;
  static const std::filesystem::path path = [] {
    auto file = dir.path() / "template.sqlite3";
    auto db = sqlite::Connection::open(file.string(), store::kReadWriteOpenFlags, store::kBusyTimeoutMs);
    EXPECT_TRUE(db) << db.error().message;
    EXPECT_TRUE(db->exec("PRAGMA foreign_keys = ON;"));
    auto migrated = store::schema::run_migrations(*db, shell::startup_owner_steps());
    EXPECT_TRUE(migrated) << (migrated ? "" : migrated.error().display());
    // Pins the schema version the tests are written for. A new migration step makes this fail
    // until the number is raised.
    EXPECT_EQ(*sqlite::user_version(*db), 61);
    // Closed before the path is handed out, because JournalFile copies the raw file and no
    // connection may be writing to it then.
    db->close();
    return file;
  }();
  return path;
}

}  // namespace

JournalFile::JournalFile() : JournalFile(template_file()) {}

// path_ is built from dir_, so dir_ has to stay declared first in the class. Each object has its
// own directory, so the fixed file name cannot collide, even when one test holds several files.
JournalFile::JournalFile(const std::filesystem::path& source) : path_(dir_.path() / "morvik.sqlite3") {
  // This overload of copy_file throws on failure, so a test never continues with a missing
  // database.
  std::filesystem::copy_file(source, path_);
}

sqlite::Connection JournalFile::open(int busy_timeout_ms) const {
  auto db = sqlite::Connection::open(path_.string(), store::kReadWriteOpenFlags, busy_timeout_ms);
  EXPECT_TRUE(db) << db.error().message;
  // SQLite keeps both settings per connection and not in the file, so they are set again on each
  // open. Without the first one, foreign key violations would go unnoticed.
  EXPECT_TRUE(db->exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = OFF;"));
  return std::move(*db);
}

JournalProcess make_process(const std::string& name) {
  // The clock is shared with the context, so a test that keeps the JournalProcess can reach the
  // same clock the repository reads. Two calls with one name give equal generations but separate
  // clocks.
  auto clock = std::make_shared<FixedRepositoryUtcClock>(kClockMs);
  // Distinct, recognisable generations per played process.
  const std::string generation = "gen-" + name;
  return JournalProcess{clock, pj::ClaimOwnershipRepositoryContext{generation, clock},
                        pj::DurablePreconditionBuilder("repo-" + name)};
}

pj::ProvisioningScopeIdentity channel_scope(pj::DurablePlanOwnerType owner_type, const std::string& owner_id) {
  // The channel is fixed to Primary, which the attempts table refuses for a literature owner.
  // Literature scopes come from the next two helpers.
  return {owner_type, owner_id, pj::DurablePlanScopeKind::Channel, pj::DurableManuscriptChannel::Primary};
}

pj::ProvisioningScopeIdentity literature_channel_scope(const std::string& owner_id,
                                                       pj::DurableManuscriptChannel channel) {
  return {pj::DurablePlanOwnerType::Literature, owner_id, pj::DurablePlanScopeKind::Channel, channel};
}

pj::ProvisioningScopeIdentity literature_aggregate_scope(const std::string& owner_id) {
  // An aggregate stands for both literature channels at once, so it names none.
  return {pj::DurablePlanOwnerType::Literature, owner_id, pj::DurablePlanScopeKind::LiteratureAggregate,
          std::nullopt};
}

std::string descriptor_key_of(const pj::ProvisioningScopeIdentity& scope) {
  // The owner type is tested first, so the scope kind matters only for literature. A literature
  // child falls through to the channel key.
  if (scope.owner_type != pj::DurablePlanOwnerType::Literature) return "managed-primary-v1";
  return scope.scope_kind == pj::DurablePlanScopeKind::LiteratureAggregate ? "literature-aggregate-v1"
                                                                          : "literature-channel-v1";
}

pj::MainlineAtomicInitializationRequest mainline_request(const pj::ProvisioningScopeIdentity& scope,
                                                         const std::string& operation_id,
                                                         const std::string& created_at) {
  return {operation_id, scope, descriptor_key_of(scope), kResourceHash, kPlacementHash, std::nullopt, created_at};
}

pj::ChainedAtomicInitializationRequest chained_request(const pj::ProvisioningScopeIdentity& scope,
                                                       const std::string& operation_id,
                                                       const std::string& predecessor_id,
                                                       pj::DurablePlanIntent intent, std::int64_t expected_revision,
                                                       const std::string& created_at) {
  pj::ChainedAtomicInitializationRequest r;
  r.operation_id = operation_id;
  r.scope = scope;
  r.predecessor_operation_id = predecessor_id;
  r.authorization_id = "a3-mounted-mainline-continuation";
  r.descriptor_key = descriptor_key_of(scope);
  r.canonical_resource_identity_hash = kResourceHash;
  r.canonical_placement_identity_hash = kPlacementHash;
  r.created_at = created_at;
  // The revision the caller believes the predecessor has. A fresh root is stored with revision 0,
  // so the right value depends on what was written to it since.
  r.predecessor_expected_revision = expected_revision;
  r.intent = intent;
  return r;
}

pj::AtomicDurableAttemptResult create_root(sqlite::Connection& db, const JournalProcess& process,
                                           const pj::MainlineAtomicInitializationRequest& request) {
  auto created = pj::initialize_mainline_operation_atomically(db, process.context, request, process.builder);
  // EXPECT is used because ASSERT cannot return from a function with a result. After a failure the
  // caller goes on with an empty result, so it must check sizes before indexing into it.
  EXPECT_TRUE(created) << request.operation_id << ": " << (created ? "" : created.error());
  return created ? std::move(*created) : pj::AtomicDurableAttemptResult{};
}

void converge_steps(sqlite::Connection& db, const std::string& operation_id, std::optional<std::int64_t> stop_before) {
  auto attempt = pj::read_operation_attempt(db, operation_id);
  // A failing ASSERT leaves only this helper. The calling test carries on unless it checks for
  // fatal failures itself.
  ASSERT_TRUE(attempt && *attempt);
  // A literature child works under the claim of its aggregate, so the claim is looked up by the
  // aggregate's id. Other operations have no such id and use their own.
  const std::string claim_operation = (*attempt)->aggregate_operation_id.value_or(operation_id);
  auto claim = pj::read_active_claim_for_operation(db, claim_operation);
  ASSERT_TRUE(claim && *claim);
  auto steps = pj::read_attempt_step_progress(db, operation_id);
  ASSERT_TRUE(steps);
  // The order matters: the numeric value of a step's boundary is used below as an index into this
  // list. Value 0 runs all four moves, value 1 skips Started, and value 4 starts at the end and
  // runs none.
  const std::vector<pj::ProgressTarget> moves{
      pj::progress_target::Started{},
      pj::progress_target::EffectObserved{pj::DurableStepEffectOutcome::Created, std::string(64, 'e'), "record-1"},
      pj::progress_target::ReadbackVerified{}, pj::progress_target::Converged{}};
  for (const auto& step : *steps) {
    // Stops at the first step that reaches the limit, so this relies on the steps arriving in
    // ordinal order. With a limit of 3, steps 0, 1 and 2 are moved.
    if (stop_before && step.step_ordinal >= *stop_before) break;
    std::int64_t revision = step.progress_revision;
    // The moves a step at its boundary still needs.
    for (auto move = moves.begin() + static_cast<std::ptrdiff_t>(step.boundary); move != moves.end(); ++move) {
      pj::ProgressAuthorityInput authority{operation_id, step.plan_id, step.step_id, (*claim)->claim_id,
                                           (*claim)->claim_owner_token, "2026-03-01T10:05:00.000Z", revision};
      auto moved = pj::mutate_progress(db, authority, std::nullopt, *move);
      ASSERT_TRUE(moved) << moved.error().code << " " << moved.error().message;
      // Each move names the revision it expects to find, so the one just written has to be carried
      // into the next move.
      revision = moved->row.progress_revision;
    }
  }
}

pj::TerminalAttemptInput terminal_input(sqlite::Connection& db, const std::string& operation_id,
                                        const std::string& status, const std::string& phase,
                                        const std::string& classification, const std::string& next_action,
                                        std::optional<std::string> partial_kind) {
  pj::TerminalAttemptInput in;
  auto attempt = pj::read_operation_attempt(db, operation_id);
  EXPECT_TRUE(attempt && *attempt);
  auto claim = pj::read_active_claim_for_operation(db, operation_id);
  // Checks only that the read worked. An operation without a claim of its own is allowed, and the
  // claim fields then keep their defaults.
  EXPECT_TRUE(claim);
  in.operation_id = operation_id;
  if (claim && *claim) {
    in.claim_id = (*claim)->claim_id;
    in.claim_owner_token = (*claim)->claim_owner_token;
    in.expected_claim_revision = (*claim)->claim_revision;
  }
  if (attempt && *attempt) {
    // The expected values are what the row holds now. Any write to the attempt between this call
    // and end_operation makes them stale.
    in.expected_phase = (*attempt)->phase;
    in.expected_operation_status = (*attempt)->operation_status;
    in.expected_revision = (*attempt)->revision;
  }
  in.phase = phase;
  in.operation_status = status;
  in.result_classification = classification;
  in.next_action = next_action;
  in.partial_kind = std::move(partial_kind);
  in.folder_effect = "created";
  in.manuscript_effect = "created";
  in.file_ref_effect = "created";
  in.binding_effect = "created";
  // Derived from the status, so a completed operation counts as verified and every other ending
  // does not.
  in.final_verification_outcome = status == "terminal-completed" ? "passed" : "not-passed";
  in.terminal_at = "2026-03-01T11:00:00.000Z";
  return in;
}

void end_operation(sqlite::Connection& db, const pj::TerminalAttemptInput& input, bool retain) {
  auto ended = retain ? pj::terminalize_attempt_retain_claim_and_enqueue_audit(db, input)
                      : pj::terminalize_attempt_release_claim_and_enqueue_audit(db, input);
  ASSERT_TRUE(ended) << ended.error().code << " " << ended.error().message;
}

void seed_owner(sqlite::Connection& db, pj::DurablePlanOwnerType owner_type, const std::string& id) {
  using O = pj::DurablePlanOwnerType;
  const std::string t = "'2026-01-01T00:00:00Z'";
  // The id is pasted into the SQL without escaping, so it must not contain a single quote.
  const std::string q = "'" + id + "'";
  switch (owner_type) {
    case O::Experiment:
      exec(db, "INSERT INTO experiments (id, project_id, task_id, experiment_name, machine_object, fault_type, "
               "sensor_config, data_path, result_summary, created_local_date, created_local_time, "
               "workspace_title_identity, created_at, updated_at) VALUES (" + q +
                   ", 'p1', NULL, 'E', 'rig', 'none', '[]', '', '', '2026-01-01', '0930', 'e', " + t + ", " + t + ")");
      break;
    case O::ExperimentRun:
      // The run's experiment_id has to name an existing row, so the parent goes in first. Run "x"
      // gets experiment "parent-x".
      seed_owner(db, O::Experiment, "parent-" + id);
      exec(db, "INSERT INTO experiment_runs (id, experiment_id, project_id, route_id, task_id, title, status, "
               "created_local_date, created_local_time, workspace_title_identity, created_at, updated_at) VALUES (" +
                   q + ", 'parent-" + id + "', 'p1', 'r1', NULL, 'R', 'planned', '2026-01-01', '0930', 'r', " + t +
                   ", " + t + ")");
      break;
    case O::Literature:
      exec(db, "INSERT INTO literatures (id, title, reading_status, primary_project_id, created_at, updated_at) "
               "VALUES (" + q + ", 'L', 'unread', NULL, " + t + ", " + t + ")");
      break;
    case O::ResultItem:
      exec(db, "INSERT INTO result_items (id, project_id, source_type, source_id, title, result_type, created_at, "
               "updated_at) VALUES (" + q + ", 'p1', 'manual', 's1', 'R', 'observation', " + t + ", " + t + ")");
      break;
    case O::Finding:
      exec(db, "INSERT INTO findings (id, project_id, route_id, title, summary, created_at, updated_at) VALUES (" + q +
                   ", 'p1', 'r1', 'F', '', " + t + ", " + t + ")");
      break;
    case O::OutputCandidate:
      exec(db, "INSERT INTO output_candidates (id, project_id, title, candidate_type, status, created_at, "
               "updated_at) VALUES (" + q + ", 'p1', 'C', 'paper', 'draft', " + t + ", " + t + ")");
      break;
    case O::OutputGap:
      exec(db, "INSERT INTO output_gaps (id, project_id, title, gap_type, status, related_route_node_id, "
               "created_at, updated_at) VALUES (" + q + ", 'p1', 'G', 'evidence', 'open', 'n1', " + t + ", " + t + ")");
      break;
    case O::ResearchOutput:
      exec(db, "INSERT INTO outputs (id, project_id, output_name, output_type, description, created_at, updated_at) "
               "VALUES (" + q + ", 'p1', 'O', 'paper', '', " + t + ", " + t + ")");
      break;
    // A review needs no owner row: its precondition is built with a null durable owner, and
    // creation still succeeds.
    case O::Review: break;
  }
}

void seed_managed_root(sqlite::Connection& db, const std::string& root) {
  exec(db, "INSERT INTO managed_root_settings (id, configured_root, schema_version, created_at, updated_at) VALUES "
           "('managed-root', '" + root + "', 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
}

std::vector<std::string> all_rows(sqlite::Connection& db) {
  std::vector<std::string> out;
  for (const auto& table : rows(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
    auto table_rows = rows(db, "SELECT * FROM " + sqlite::quote_identifier(table));
    // SELECT without ORDER BY promises no order, so sorting keeps the comparison independent of
    // where rows are stored. Empty tables add nothing to the dump.
    std::sort(table_rows.begin(), table_rows.end());
    for (auto& row : table_rows) out.push_back(table + ": " + row);
  }
  return out;
}

void expect_sound(sqlite::Connection& db) {
  EXPECT_EQ(rows(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // Looks at rows already stored, so it also finds violations written while enforcement was off.
  EXPECT_TRUE(rows(db, "PRAGMA foreign_key_check").empty());
}

}  // namespace tarvend::test::journal
