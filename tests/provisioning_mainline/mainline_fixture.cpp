/*
 * Sets up a real database file, a managed root on disk and a lease, then builds inputs that agree
 * with them. SetUp fixes the paths, the scope and the token, and every later builder reads these
 * members, so hashes, paths and authority match without a test spelling them out. Begin and finish
 * pass those inputs to the protocol under the window name that took the lease. The folder, the
 * manuscript, the references and the binding are not created by SetUp; a test adds them when its
 * case calls for them.
 */
#include "mainline_fixture.hpp"

#include <fstream>

#include "store/db.hpp"

namespace tarvend::test::mainline {

namespace {

planning::AuthorityLeaseRequest fixture_request(planning::AuthorityKeyKind kind, std::vector<std::string> fields,
                                                planning::AuthorityLeaseMode mode) {
  return planning::AuthorityLeaseRequest{planning::AuthorityKey{kind, std::move(fields)}, mode};
}

}  // namespace

std::vector<planning::AuthorityLeaseRequest> lease_requests(const std::string& owner_type, const std::string& owner_id,
                                                            const std::vector<std::string>& write_scopes) {
  using planning::AuthorityKeyKind;
  using planning::AuthorityLeaseMode;
  // For the review r-1 with the scope "primary" this gives three requests: a read on the root,
  // which has no fields, a read on the owner, and a write on review, r-1, primary. The grant and
  // the inputs use the same list.
  std::vector<planning::AuthorityLeaseRequest> out{
      fixture_request(AuthorityKeyKind::ManagedRoot, {}, AuthorityLeaseMode::Read),
      fixture_request(AuthorityKeyKind::Owner, {owner_type, owner_id}, AuthorityLeaseMode::Read)};
  for (const auto& scope : write_scopes)
    out.push_back(fixture_request(AuthorityKeyKind::ChannelScope, {owner_type, owner_id, scope}, AuthorityLeaseMode::Write));
  return out;
}

PlayedProcess play_process(const journal::JournalFile& file, const std::string& name) {
  auto played = journal::make_process(name);
  auto context = std::make_shared<const pj::ClaimOwnershipRepositoryContext>(played.context);
  pm::MainlineServices services;
  const fs::path path = file.path();
  // The path is captured by value because the services may be used after this function returns.
  // Each call opens a new connection, so no connection is shared between operations.
  services.open_ownership = [path]() -> Result<store::sqlite::Connection> {
    auto db = store::sqlite::Connection::open(path.string(), store::kReadWriteOpenFlags, store::kBusyTimeoutMs);
    // SQLite keeps foreign key enforcement per connection, so it is switched on at each opening.
    // Synchronous writes are off, which is faster and enough here, since no in-process test cuts
    // the power. Either failure gives the same code.
    if (!db || !db->exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = OFF;")) return fail("RuntimeDatabaseProviderFailed");
    return std::move(*db);
  };
  services.claim_context = context;
  return {context, services};
}

void MainlineTarget::SetUp() {
  // Links in the temporary path are resolved first, because these paths are hashed and compared as
  // text, and two spellings of one folder would not match.
  root = fs::canonical(temp.path()) / "root";
  dir = root / "reviews" / "r-1";
  manuscript = dir / "review.md";
  // Only the root is created. The review folder stays absent, so a test can begin on an empty
  // target.
  fs::create_directories(root);
  db = file.open();
  journal::seed_managed_root(db, root.string());
  process = play_process(file, "a");
  registry = planning::OwnerAuthorityLeaseRegistry::from_process_generation("gen-a");
  // The lease is taken for the window "main", the same name that begin and finish pass on. If the
  // grant fails, the fatal assertion in SetUp keeps the test body from running.
  auto grant = registry->try_acquire_many("main", "q1", lease_requests("review", "r-1", {"primary"}));
  ASSERT_TRUE(grant);
  token = grant->token;
  scope = journal::channel_scope(pj::DurablePlanOwnerType::Review, "r-1");
}

pm::MainlineObservedStepInput MainlineTarget::step(pj::DurableStepKind kind, const std::string& effect) const {
  using K = pj::DurableStepKind;
  pm::MainlineObservedStepInput s;
  s.step_kind = std::string(pj::as_str(kind));
  s.step_scope = "primary";
  s.effect_outcome = effect;
  // The identity is what the step's evidence hash covers: a path for the folder and file steps, a
  // record id for the binding, and names joined by bars for the last two steps.
  std::string identity;
  switch (kind) {
    // The two disk steps report the path they read back, and it must equal the identity that is
    // hashed. The registering steps report a record id instead.
    case K::EnsureDirectory: s.readback_path = identity = dir.string(); break;
    case K::EnsureManuscript: s.readback_path = identity = manuscript.string(); break;
    case K::RegisterFolderFileref: s.resource_record_id = "fr-folder"; identity = dir.string(); break;
    case K::RegisterManuscriptFileref: s.resource_record_id = "fr-doc"; identity = manuscript.string(); break;
    case K::EstablishBinding: s.resource_record_id = identity = "bind-1"; break;
    case K::ConvergeDefaultCurrent: identity = "fr-folder|fr-doc|fr-doc"; break;
    case K::ConvergeOwnerMetadata: identity = "review|r-1"; break;
  }
  // The hash is taken after the switch because it covers the record id set there. Changing the
  // identity or the id afterwards would leave evidence that no longer fits the step.
  s.observed_identity_hash =
      *pm::step_evidence_hash(scope, kind, pj::DurableStepScope::Primary, identity, s.resource_record_id);
  return s;
}

std::vector<pm::MainlineObservedStepInput> MainlineTarget::all_steps() const {
  using K = pj::DurableStepKind;
  std::vector<pm::MainlineObservedStepInput> out;
  // The list follows the order of the work: folder and file, then their references, then the
  // binding that names them, and at last the current manuscript and the owner's metadata.
  for (auto kind : {K::EnsureDirectory, K::EnsureManuscript, K::RegisterFolderFileref, K::RegisterManuscriptFileref,
                    K::EstablishBinding, K::ConvergeDefaultCurrent, K::ConvergeOwnerMetadata})
    out.push_back(step(kind));
  return out;
}

pm::MainlineBeginInput MainlineTarget::begin_input() const {
  pm::MainlineBeginInput in;
  in.owner_type = "review";
  in.owner_id = "r-1";
  in.scope_kind = "channel";
  in.manuscript_channel = "primary";
  in.canonical_resource_identity_hash = *pm::canonical_resource_identity_hash(scope);
  // The placement hash covers the folder and the manuscript joined by a bar, so it must be
  // computed from the same two paths that are sent below it.
  in.canonical_placement_identity_hash = pm::hash(dir.string() + "|" + manuscript.string());
  in.expected_directory_path = dir.string();
  in.expected_manuscript_paths = {{"primary", manuscript.string()}};
  in.authority = {token, lease_requests("review", "r-1", {"primary"})};
  return in;
}

pm::MainlineFinishInput MainlineTarget::finish_input(const std::string& operation_id, bool ready,
                                                     std::vector<pm::MainlineObservedStepInput> steps) const {
  pm::MainlineFinishInput in;
  // Finish names the operation by id and sends neither owner nor resource hashes. The paths and
  // the lease are sent again.
  in.operation_id = operation_id;
  in.ready = ready;
  in.steps = std::move(steps);
  in.expected_directory_path = dir.string();
  in.expected_manuscript_paths = {{"primary", manuscript.string()}};
  in.authority = {token, lease_requests("review", "r-1", {"primary"})};
  return in;
}

Result<pm::MainlineOperationView> MainlineTarget::begin(const PlayedProcess& played) {
  // The input is the same on each call, so a second begin always concerns the same target. That is
  // how tests reach a resumed operation or a retry.
  return pm::provisioning_mainline_begin("main", *registry, played.services, begin_input());
}

Result<pm::MainlineOperationView> MainlineTarget::finish(const PlayedProcess& played,
                                                         const pm::MainlineFinishInput& input) {
  return pm::provisioning_mainline_finish("main", *registry, played.services, input);
}

void MainlineTarget::make_on_disk() const {
  // The folder must exist before the file is opened, since a file stream creates no directories.
  // The temporary stream closes at the end of its statement, so the text is on disk when the
  // helper returns.
  fs::create_directories(dir);
  std::ofstream(manuscript) << "# Review\n";
}

void MainlineTarget::add_ref(const std::string& id, const std::string& channel, const std::string& kind,
                             const std::string& role, const std::string& mode, const std::string& path,
                             std::optional<std::string> key) {
  exec(db,
       "INSERT INTO file_refs (id, owner_type, owner_id, file_type, path, title, created_at, updated_at, "
       "resource_kind, file_role, location_mode, path_identity_key, manuscript_channel) VALUES ('" +
           id + "', 'review', 'r-1', 'markdown', '" + path + "', 'T', 't0', 't0', '" + kind + "', '" + role + "', '" +
           mode + "', '" + key.value_or(path) + "', '" + channel + "')");
}

void MainlineTarget::add_binding(const std::optional<std::string>& folder, const std::optional<std::string>& doc,
                                 const std::optional<std::string>& current) {
  // An absent reference becomes SQL NULL without quotes. Quoting it would store the word as if it
  // were an id.
  auto text = [](const std::optional<std::string>& t) { return t ? "'" + *t + "'" : std::string("NULL"); };
  exec(db,
       "INSERT INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, default_folder_file_ref_id, "
       "default_manuscript_file_ref_id, current_file_ref_id, created_at, updated_at) VALUES ('bind-1', 'review', "
       "'r-1', 'primary', " + text(folder) + ", " + text(doc) + ", " + text(current) + ", 't0', 't0')");
}

void MainlineTarget::register_all() {
  add_ref("fr-folder", "primary", "folder", "defaultFolder", "managed", dir.string());
  add_ref("fr-doc", "primary", "file", "manuscript", "managed", manuscript.string());
  add_binding("fr-folder", "fr-doc", "fr-doc");
}

}  // namespace tarvend::test::mainline
