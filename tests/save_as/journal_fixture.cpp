/*
 * Drives Save As journal rows from creation to a claimed and decided finalization for the tests,
 * by two routes. The free functions send page commands through a PageCall and build their inputs
 * from the rows and receipts that earlier commands answered. The JournalTest methods call the
 * journal's C++ operations directly, on a private copy of the template database in a temporary
 * folder. In both routes the steps must run in stage order, because a transition states the row it
 * expects to find, and so the row answered by one step is the input of the next.
 */
#include "journal_fixture.hpp"

#include <fstream>
#include <memory>

#include "common/digest.hpp"
#include "common/fault_point.hpp"
#include "common/ids.hpp"
#include "files/markdown_file.hpp"
#include "files/save_as_target_observation.hpp"
#include "save_as/creation.hpp"
#include "store/db.hpp"

namespace tarvend::test::save_as_journal {

// Splits the row into two groups: the fields naming the operation, its source and its target go
// under "identity", while revisions, stage, commit states and claim stay at the top level. Fields
// are read with at(), so a row lacking one throws here instead of sending a null expectation. The
// operation id is in neither group, so callers send it beside the result.
json expectation_json(const json& r) {
  json identity = json::object();
  for (const char* key :
       {"operationGeneration", "producerProcessGeneration", "ownerType", "ownerId", "channel", "sourceWindowRole",
        "sourceFileRefId", "sourcePathIdentityKey", "sourceRevision", "sourceRuntimeGeneration", "snapshotSha256",
        "snapshotByteLength", "encodingContractVersion", "newlineContractVersion", "targetDisplayPath",
        "targetPathIdentityKey", "targetLocationMode", "targetParentPathIdentityKey",
        "targetParentPhysicalIdentityHash"}) {
    identity[key] = r.at(key);
  }
  json out = json::object();
  for (const char* key : {"revision", "commitFenceRevision", "stage", "d1CommitState", "d2CommitState",
                          "reconciliationState", "claimToken", "claimRevision", "claimProcessGeneration",
                          "observationGeneration", "observationRevision"}) {
    out[key] = r.at(key);
  }
  out["identity"] = identity;
  return out;
}

json move_save_as(const PageCall& call, const json& row, const std::string& intent) {
  return call("transition_save_as_operation", {{"input",
                                                {{"operationId", row["operationId"]},
                                                 {"expected", expectation_json(row)},
                                                 {"mutation", {{"intent", intent}}}}}});
}

// Walks one operation through D1, D2, r3, custody planning and activation to p4. Each later input
// takes its revision from an earlier answer, so the calls can't be reordered.
AtPresentation to_presentation(const PageCall& call, const std::filesystem::path& target, const std::string& id,
                               const std::string& text, const std::string& source_id, const std::string& source_key) {
  json d1;
  // d1 goes in as null and comes back as the input for the create command below.
  start_save_as(call, target, id, text, d1, source_id, source_key);
  call("save_as_create_new_with_readback", {{"input", d1}});
  // The D2 expectation needs the row as it stands after the file was created, so it is read back
  // here and the create command's own answer is ignored.
  const json confirmed = call("readback_save_as_operation", {{"operationId", id}});
  const json d2 =
      call("atomic_commit_save_as_d2", {{"input", {{"operationId", id}, {"expected", expectation_json(confirmed)}}}});
  // The D2 commit wraps its row under "operation", whereas a transition answers the row itself,
  // which is why r3 is used without unwrapping.
  const json r3 = move_save_as(call, d2["operation"], "enter_r3_activation_pending");
  const json planned = call("plan_save_as_candidate_custody", {{"input",
                                                                {{"operationId", id},
                                                                 {"expectedOperationRevision", r3["revision"]},
                                                                 {"candidateFileRefId", r3["targetFileRefId"]},
                                                                 {"runtimeConsumerId", "editor"}}}});
  // The array form of an input record, values in declared order.
  const json held = call("record_save_as_candidate_activation",
                         {{"input", json::array({id, planned["revision"], planned["receiptId"], "session-" + id, 1})}});
  // The expectation comes from r3, taken before planning and activation. This holds only as long
  // as those two commands leave the operation's revision, stage and claim fields as r3 had them;
  // if one of them starts to change the row, read it back first.
  return {held, move_save_as(call, r3, "enter_p4_presentation_pending")};
}

// Reads the custody only for its receipt id; the revision and generations come from the operation
// row. The permit and outcome ids are derived from the operation id, so "op-1" gives "permit-op-1"
// and "outcome-op-1", and operations in one database don't share them.
json present_save_as(const PageCall& call, const json& operation) {
  const json custody = call("readback_save_as_candidate_custody", {{"operationId", operation["operationId"]}});
  const std::string id = operation["operationId"];
  return call("record_save_as_presentation_completed", {{"input",
                                                         {{"operationId", id},
                                                          {"expectedOperationRevision", operation["revision"]},
                                                          {"receiptId", custody["receiptId"]},
                                                          {"permitId", "permit-" + id},
                                                          {"operationGeneration", operation["operationGeneration"]},
                                                          {"processGeneration", operation["producerProcessGeneration"]},
                                                          {"terminalOutcomeId", "outcome-" + id},
                                                          {"terminalOutcomeCode", "TERMINAL_SUCCESS"},
                                                          {"terminalOutcomeRevision", 1}}}});
}

// Makes two commands in order: the request, stated against the presented row's revision, then the
// claim, stated against the revision and request id that the request answered. Using the presented
// revision for the claim would name the row as it was before the request.
json claim_finalization(const PageCall& call, const json& presented) {
  const json id = presented["operationId"];
  const json requested = call("issue_save_as_finalization_request", {{"input",
                                                                      {{"operationId", id},
                                                                       {"expectedFinalizationRevision", presented["revision"]},
                                                                       {"receiptId", presented["receiptId"]},
                                                                       {"ownerInstanceToken", "owner-1"},
                                                                       {"mountToken", "mount-1"},
                                                                       {"leaseToken", "lease-1"},
                                                                       {"mountGeneration", 1},
                                                                       {"replacementGeneration", 0}}}});
  return call("claim_save_as_finalization", {{"input",
                                              {{"operationId", id},
                                               {"expectedFinalizationRevision", requested["revision"]},
                                               {"finalizationRequestId", requested["finalizationRequestId"]},
                                               {"claimGeneration", 1}}}});
}

// Takes the claimed finalization row, since the request id, nonce and claim token are copied from
// it. The decision and install ids are built from the operation id, for example "decision-op-1"
// and "install-op-1"; finalization_input builds the same two strings, so change both together.
json lifecycle_decision_input(const json& row, const std::string& decision) {
  const std::string id = row["operationId"];
  const json receipt = {{"decisionVersion", 1},
                        {"lifecycleDecisionId", "decision-" + id},
                        {"finalizationRequestId", row["finalizationRequestId"]},
                        {"acknowledgementNonce", row["acknowledgementNonce"]},
                        {"operationId", id},
                        {"receiptId", row["receiptId"]},
                        {"ownerType", row["ownerType"]},
                        {"ownerId", row["ownerId"]},
                        {"channel", row["channel"]},
                        {"candidateFileRefId", row["candidateFileRefId"]},
                        {"ownerInstanceToken", row["ownerInstanceToken"]},
                        {"mountToken", row["mountToken"]},
                        {"leaseToken", row["leaseToken"]},
                        {"mountGeneration", row["mountGeneration"]},
                        {"replacementGeneration", row["replacementGeneration"]},
                        {"provisionalInstallId", "install-" + id},
                        {"decision", decision},
                        {"decisionCreatedAt", "2026-01-01T00:00:00Z"}};
  // The revision and claim token stay outside the receipt: they say which state of the row the
  // decision applies to, while the receipt holds the decision itself.
  return {{"input",
           {{"expectedFinalizationRevision", row["revision"]}, {"claimToken", row["claimToken"]}, {"receipt", receipt}}}};
}

json decide_lifecycle(const PageCall& call, const json& row, const std::string& decision) {
  return call("record_save_as_lifecycle_decision", lifecycle_decision_input(row, decision));
}

// The custody is read back on each call, so several transfers in a row each state the current
// custody revision without the caller keeping track of it.
json transfer_custody(const PageCall& call, const std::string& id, const std::string& next) {
  const json custody = call("readback_save_as_candidate_custody", {{"operationId", id}});
  return call("transfer_save_as_candidate_custody", {{"input",
                                                      {{"operationId", id},
                                                       {"expectedCustodyRevision", custody["revision"]},
                                                       {"receiptId", custody["receiptId"]},
                                                       {"nextAuthority", next}}}});
}

// Answers the bare record without an "input" wrapper, unlike lifecycle_decision_input. Pass the
// row answered after the decision was recorded, as its revision is the one stated here.
json finalization_input(const json& installed) {
  const std::string id = installed["operationId"];
  return {{"operationId", id},
          {"expectedFinalizationRevision", installed["revision"]},
          {"claimToken", installed["claimToken"]},
          {"lifecycleDecisionId", "decision-" + id},
          {"provisionalInstallId", "install-" + id}};
}

// The copy gives each test its own file, so changes never reach the template or another test.
void JournalTest::SetUp() {
  const auto source = template_database();
  db_path_ = dir_.path() / "journal.sqlite3";
  std::filesystem::copy_file(source, db_path_);
  // canonical() needs an existing path, so it resolves the temporary folder first and "targets" is
  // appended afterwards. Target paths then contain no symbolic links from the temporary folder's
  // own path.
  folder_ = std::filesystem::canonical(dir_.path()) / "targets";
  std::filesystem::create_directories(folder_);
}

// Fault points live outside the fixture object, so one left armed would carry over into the next
// test of the same process.
void JournalTest::TearDown() {
  fault::disarm_all();
}

sqlite::Connection JournalTest::open(int busy_timeout_ms) const {
  auto db = sqlite::Connection::open(db_path_.string(), store::kReadWriteOpenFlags, busy_timeout_ms);
  EXPECT_TRUE(db) << db.error().message;
  // SQLite keeps this setting per connection and not in the file, so it has to be set after every
  // open.
  EXPECT_TRUE(db->exec("PRAGMA foreign_keys = ON;"));
  return std::move(*db);
}

// Unlike open(), the connections made here report failures as a Result, so the operation under
// test receives them and the test can check how it reacts. The path is captured by value, but the
// clock is not, which ties the env to the fixture's lifetime.
sa::JournalEnv JournalTest::env(int busy_timeout_ms) const {
  sa::JournalEnv env;
  const auto path = db_path_;
  env.open = [path, busy_timeout_ms]() -> Result<sqlite::Connection> {
    auto db = sqlite::Connection::open(path.string(), store::kReadWriteOpenFlags, busy_timeout_ms);
    if (!db) return fail("cannot open " + path.string() + ": " + db.error().message);
    if (auto on = db->exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL;"); !on) {
      return fail(on.error().message);
    }
    return std::move(*db);
  };
  // The empty deleter makes this a non-owning pointer: clock_ is a member and must not be deleted
  // through it. An env must therefore not be used after its fixture is gone.
  env.clock = std::shared_ptr<const time::RepositoryUtcClock>(&clock_, [](const time::RepositoryUtcClock*) {});
  env.new_token = [] { return ids::new_uuid_v4(); };
  return env;
}

// A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
void JournalTest::exec(std::string_view sql) const {
  auto db = open();
  auto done = db.exec(sql);
  ASSERT_TRUE(done) << done.error().message << "\n" << sql;
}

// The values are SQL literals pasted into the statement, so text needs its own quotes: {"id",
// "'a'"} and {"size", "3"} end up as (id, size) VALUES ('a', 3).
void JournalTest::insert_required(const std::string& table,
                                  const std::map<std::string, std::string>& values) const {
  auto db = open();
  // Both settings belong to this connection alone and vanish when it closes, so other connections
  // still enforce the constraints.
  ASSERT_TRUE(db.exec("PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON;"));
  // Nullable columns and those with a default are left to SQLite. A primary key not declared NOT
  // NULL is reported as nullable too, so the caller has to supply it when its value matters.
  auto stmt = db.prepare("SELECT name FROM pragma_table_info(?1) WHERE \"notnull\" = 1 AND dflt_value IS NULL");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind_text(1, table));
  std::map<std::string, std::string> row = values;
  while (true) {
    auto more = stmt->step();
    ASSERT_TRUE(more);
    if (!*more) break;
    // emplace doesn't overwrite an existing key, so a value given by the caller wins over the
    // filler.
    row.emplace(stmt->column_text(0), "'x'");
  }
  std::string names;
  std::string literals;
  for (const auto& [name, literal] : row) {
    names += (names.empty() ? "" : ", ") + name;
    literals += (literals.empty() ? "" : ", ") + literal;
  }
  auto inserted = db.exec("INSERT INTO " + table + " (" + names + ") VALUES (" + literals + ")");
  ASSERT_TRUE(inserted) << inserted.error().message;
}

std::int64_t JournalTest::count(std::string_view sql) const {
  auto db = open();
  auto value = sqlite::query_int(db, sql);
  EXPECT_TRUE(value) << value.error().message;
  // A count is never negative, so -1 can't be mistaken for a real result after a failed query.
  return value.value_or(-1);
}

std::filesystem::path JournalTest::target_path(const std::string& id) const { return folder_ / (id + ".md"); }

// Builds the record in memory only; nothing is stored until create(). Owner, channel and source
// path are the same for every id, while the target, source reference and claim token vary with it.
sa::SaveAsOperationRecord JournalTest::fresh_record(const std::string& id, const std::string& text,
                                                    const std::string& generation) const {
  const auto target = target_path(id);
  // Observes the target before any file is there: d1_confirmed writes it only after the row
  // exists. The parent folder comes from SetUp.
  auto observed = files::observe_save_as_target_candidate(target.string());
  EXPECT_TRUE(observed) << observed.error();
  sa::SaveAsOperationRecord r;
  r.operation_id = id;
  r.operation_generation = 1;
  r.producer_process_generation = generation;
  r.owner_type = "experiment";
  r.owner_id = "exp-1";
  r.channel = "primary";
  r.source_window_role = "current";
  r.source_file_ref_id = "source-ref-" + id;
  r.source_path_identity_key = (folder_ / "source.md").string();
  r.source_revision = "manuscript-physical-v2:source";
  r.snapshot_sha256 = digest::sha256_hex(text);
  // The length counts bytes, not characters, and must describe the same text as the hash: "#
  // Draft\n" gives 8.
  r.snapshot_byte_length = static_cast<std::int64_t>(text.size());
  r.encoding_contract_version = "utf-8-v1";
  r.newline_contract_version = "lf-v1";
  r.target_display_path = target.string();
  r.target_path_identity_key = observed->proposed_target_path_identity;
  r.target_location_mode = "external";
  r.target_parent_path_identity_key = observed->canonical_parent_path_identity;
  r.target_parent_physical_identity_hash = observed->parent_physical_identity_hash;
  r.claim_token = "claim-" + id;
  r.claim_revision = 0;
  r.claim_process_generation = generation;
  r.observation_generation = 0;
  r.observation_revision = 0;
  // Lies well before the frozen clock's 2026-01-01, so a time stamped from that clock can be told
  // from this one.
  r.created_at = "2000-01-01T00:00:00.000Z";
  r.updated_at = r.created_at;
  return r;
}

sa::SaveAsOperationRecord JournalTest::create(const sa::SaveAsOperationRecord& record) {
  auto created = sa::create_save_as_operation(env(), record);
  EXPECT_TRUE(created) << (created ? "" : created.error().reason);
  return created.value_or(sa::SaveAsOperationRecord{});
}

sa::SaveAsOperationRecord JournalTest::create(const std::string& id, const std::string& text) {
  return create(fresh_record(id, text));
}

// Use the returned row for the next move, since the expectation is built from the row passed in.
// On failure the old row comes back, so the test continues from the state before the move.
sa::SaveAsOperationRecord JournalTest::move(const sa::SaveAsOperationRecord& row,
                                            const sa::SaveAsOperationMutation& mutation) {
  auto moved = sa::transition_save_as_operation(
      env(), sa::SaveAsOperationTransitionInput{row.operation_id, sa::expectation_from_record(row), mutation});
  EXPECT_TRUE(moved) << sa::intent_name(mutation) << ": " << (moved ? "" : moved.error().code + " " + moved.error().reason);
  return moved.value_or(row);
}

sa::SaveAsOperationRecord JournalTest::row(const std::string& id) const {
  auto read = sa::readback_save_as_operation(env(), id);
  // Two cases fail here: the read itself went wrong, or it worked and found no row with this id.
  EXPECT_TRUE(read && *read) << id;
  return read && *read ? **read : sa::SaveAsOperationRecord{};
}

// Builds the proof from the file on disk, not from the row's snapshot, so a test that alters the
// file gets a proof of the altered content. The file must already exist, as its physical identity
// is part of the proof.
sa::ConfirmD1 JournalTest::proof_of(const sa::SaveAsOperationRecord& row) const {
  auto facts = files::read_explicit_physical_facts_with_limit(row.target_display_path, 16'777'217);
  EXPECT_TRUE(facts) << facts.error();
  auto inspected = files::inspect_save_as_physical_path(row.target_display_path);
  EXPECT_TRUE(inspected && inspected->target_physical_identity_hash);
  return sa::ConfirmD1{*inspected->target_physical_identity_hash, digest::sha256_hex(facts->bytes),
                       files::manuscript_physical_revision(row.target_path_identity_key, facts->physical_identity,
                                                           facts->status, facts->bytes),
                       static_cast<std::int64_t>(facts->bytes.size()), row.operation_generation};
}

sa::SaveAsOperationRecord JournalTest::d1_confirmed(const std::string& id, const std::string& text) {
  auto entered = move(create(id, text), sa::EnterD1CommitUnknown{});
  // Binary mode keeps "\n" as one byte on every platform, so the file matches the snapshot's hash
  // and length. The unnamed stream is closed at the end of this statement, so the bytes are
  // written out before proof_of reads them.
  std::ofstream(target_path(id), std::ios::binary) << text;
  return move(entered, proof_of(entered));
}

sa::SaveAsOperationRecord JournalTest::bare_d2(const std::string& id, const std::string& text) {
  // Makes the move alone and never calls the D2 commit, so the row stays at the point where the
  // outcome of D2 is open.
  return move(d1_confirmed(id, text), sa::EnterD2CommitUnknown{});
}

}  // namespace tarvend::test::save_as_journal
