// The begin/finish protocol through tarvend-invoke as the page drives it, request by
// request on one data home: the full road, the refusals that write nothing, and a
// process ended at each point that matters, after which the next start contains the
// operation (refused, reported by the start-up scan, nothing half-made) and delivers
// an audit record that committed before the end exactly once.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "invoke_driver.hpp"
#include "mainline_fixture.hpp"
#include "provisioning_mainline/mainline_custody.hpp"
#include "store/db.hpp"

namespace tarvend::test::mainline {
namespace {

using ojson = nlohmann::ordered_json;
using K = pj::DurableStepKind;

// Waits for the next state-changed event of `kind`.
void wait_for_event(InvokeDriver& page, const std::string& kind) {
  // A missing event is recorded as a failure without leaving the test, so the requests that follow
  // still run.
  if (page.wait_for_event(kind).empty()) ADD_FAILURE() << "no event " << kind;
}

ojson to_page(const std::vector<planning::AuthorityLeaseRequest>& requests) {
  ojson out = ojson::array();
  // The lease module builds its own JSON value, so each request passes through text to become the
  // ordered kind used here.
  for (const auto& r : requests) out.push_back(ojson::parse(planning::to_json(r).dump()));
  return out;
}

ojson step_json(const pm::MainlineObservedStepInput& s) {
  ojson out{{"stepKind", s.step_kind},
           {"stepScope", s.step_scope},
           {"effectOutcome", s.effect_outcome},
           {"observedIdentityHash", s.observed_identity_hash}};
  // Absent optional fields are left out instead of being sent as null, and the hash was made with
  // the same record id that is sent here.
  if (s.resource_record_id) out["resourceRecordId"] = *s.resource_record_id;
  if (s.readback_path) out["readbackPath"] = *s.readback_path;
  return out;
}

// The review "r-1" provisioned under a managed root inside the data home, as the
// page names it.
class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program's data home is resolved to its real path once, because the paths derived from it
    // are hashed and compared as text.
    home = fs::canonical(temp.path());
    root = home / "root";
    dir = root / "reviews" / "r-1";
    manuscript = dir / "review.md";
    fs::create_directories(root);
  }

  ojson requests() const { return to_page(lease_requests("review", "r-1", {"primary"})); }
  ojson paths() const { return ojson::array({{{"manuscriptChannel", "primary"}, {"path", manuscript.string()}}}); }
  ojson begin_input(const std::string& token, const std::string& owner_id = "r-1") const {
    const auto scope = journal::channel_scope(pj::DurablePlanOwnerType::Review, "r-1");
    auto hashed = scope;
    // The owner id is hashed exactly as passed in. With " r-1 " the input agrees with itself,
    // spaces included, and differs only from an identity made of the trimmed id.
    hashed.owner_id = owner_id;
    return {{"ownerType", "review"},
            {"ownerId", owner_id},
            {"scopeKind", "channel"},
            {"manuscriptChannel", "primary"},
            {"canonicalResourceIdentityHash", *pm::canonical_resource_identity_hash(hashed)},
            {"canonicalPlacementIdentityHash", pm::hash(dir.string() + "|" + manuscript.string())},
            {"expectedDirectoryPath", dir.string()},
            {"expectedManuscriptPaths", paths()},
            {"authority", {{"token", token}, {"requests", requests()}}}};
  }
  ojson finish_input(const std::string& operation, const std::string& token) const {
    const auto scope = journal::channel_scope(pj::DurablePlanOwnerType::Review, "r-1");
    // The evidence is computed on the test's side from scope, step, identity and record, so the
    // program's own calculation has to arrive at the same value.
    auto evidence = [&](K kind, const std::string& identity, std::optional<std::string> record) {
      return *pm::step_evidence_hash(scope, kind, pj::DurableStepScope::Primary, identity, record);
    };
    const std::string d = dir.string(), m = manuscript.string();
    ojson steps = ojson::array();
    auto add = [&](K kind, const std::string& identity, std::optional<std::string> record,
                   std::optional<std::string> readback) {
      // The values fill the step's fields by position, and the record goes both into the hash and
      // into the field. If the two differed, the evidence would not match the step.
      steps.push_back(step_json({std::string(pj::as_str(kind)), "primary", "created", evidence(kind, identity, record),
                                 record, readback}));
    };
    add(K::EnsureDirectory, d, std::nullopt, d);
    add(K::EnsureManuscript, m, std::nullopt, m);
    add(K::RegisterFolderFileref, d, "fr-folder", std::nullopt);
    add(K::RegisterManuscriptFileref, m, "fr-doc", std::nullopt);
    add(K::EstablishBinding, "bind-1", "bind-1", std::nullopt);
    // This identity joins the folder reference, the default manuscript and the current manuscript.
    // The last two are both fr-doc because the page has not chosen another current file.
    add(K::ConvergeDefaultCurrent, "fr-folder|fr-doc|fr-doc", std::nullopt, std::nullopt);
    add(K::ConvergeOwnerMetadata, "review|r-1", std::nullopt, std::nullopt);
    return {{"operationId", operation},
            {"ready", true},
            {"steps", steps},
            {"expectedDirectoryPath", d},
            {"expectedManuscriptPaths", paths()},
            {"authority", {{"token", token}, {"requests", requests()}}}};
  }

  std::string lease(InvokeDriver& page, const std::string& window = "main", const std::string& owner = "r-1") {
    const auto grant = page.ok("owner_authority_try_acquire_many",
                               {{"requestId", "q"}, {"requests", to_page(lease_requests("review", owner, {"primary"}))}},
                               window);
    // Without a grant the token is empty, and a grant without a token gives the same. The request
    // that uses it then shows the problem.
    return grant.is_object() ? grant.value("token", "") : "";
  }
  void configure_root(InvokeDriver& page) { page.ok("configure_managed_root_first_time", {{"selectedPath", root.string()}}); }
  void provision(InvokeDriver& page) {
    const auto result = page.ok("provision_managed_entry", {{"ownerType", "review"},
                                                            {"manuscriptChannel", "primary"},
                                                            {"configuredRoot", root.string()},
                                                            {"targetDirectory", dir.string()},
                                                            {"bodyPath", manuscript.string()},
                                                            {"initialContent", "# Review\n"},
                                                            {"allowCreateBody", true}});
    // Only "success" is accepted, and a repeated call answers "skipped". The helper therefore fits
    // only where the folder and the manuscript are not there yet.
    EXPECT_EQ(result.value("status", ""), "success") << result.dump();
  }
  // The folder and manuscript references and the binding naming them.
  void register_records(InvokeDriver& page) {
    auto ref = [&](const std::string& id, const std::string& kind, const std::string& role, const fs::path& path) {
      page.ok("db_save_record", {{"tableName", "file_refs"},
                                 {"record",
                                  {{"id", id},
                                   {"owner_type", "review"},
                                   {"owner_id", "r-1"},
                                   {"manuscript_channel", "primary"},
                                   {"resource_kind", kind},
                                   {"file_role", role},
                                   {"location_mode", "managed"},
                                   {"file_type", "markdown"},
                                   {"path", path.string()},
                                   {"path_identity_key", path.string()},
                                   {"title", id},
                                   {"created_at", "2026-01-01T00:00:00Z"},
                                   {"updated_at", "2026-01-01T00:00:00Z"}}}});
    };
    // The two references are saved before the binding, which names them by id.
    ref("fr-folder", "folder", "defaultFolder", dir);
    ref("fr-doc", "file", "manuscript", manuscript);
    // The request expects that no binding exists yet, so this is the first write for the channel.
    // It gives only the defaults and names no current manuscript.
    page.ok("db_write_manuscript_binding", {{"input",
                                             {{"operation", "upsertDefaults"},
                                              {"ownerType", "review"},
                                              {"ownerId", "r-1"},
                                              {"manuscriptChannel", "primary"},
                                              {"expected", {{"exists", false}}},
                                              {"occurredAt", "2026-01-01T00:00:00Z"},
                                              {"bindingId", "bind-1"},
                                              {"defaultFolderFileRefId", "fr-folder"},
                                              {"defaultManuscriptFileRefId", "fr-doc"}}}});
  }

  store::sqlite::Connection database() const {
    // The test opens the program's own database file, often while the program is running, so it
    // waits on a busy database instead of failing at once. Each call opens a new connection and
    // sees what has been committed by then.
    auto db = store::sqlite::Connection::open((home / "local.morvik.desktop" / "morvik.sqlite3").string(),
                                              store::kReadWriteOpenFlags, store::kBusyTimeoutMs);
    EXPECT_TRUE(db);
    return std::move(*db);
  }
  std::vector<std::string> query(const std::string& sql) {
    auto db = database();
    return rows(db, sql);
  }
  // The operation and its kind in the start-up issue list of a fresh start.
  std::vector<std::string> scanned_issues(InvokeDriver& page) {
    // Marking the main window as ready sets the start-up work going, and its end is announced by
    // an event. Reading the issues before that event could find a list that is not filled yet.
    page.ok("provisioning_runtime_mark_main_window_ready", ojson::object());
    wait_for_event(page, "startup-completed");
    std::vector<std::string> out;
    const auto summary = page.ok("provisioning_runtime_get_startup_issues", ojson::object());
    for (const auto& issue : summary["issues"])
      out.push_back(issue["kind"].get<std::string>() + " " + (issue["operationId"].is_string()
                                                                  ? issue["operationId"].get<std::string>()
                                                                  : std::string("-")));
    return out;
  }

  TempDir temp;
  fs::path home, root, dir, manuscript;
};

TEST_F(Road, TheFullRoadThroughTheRegistryAndTheNextStart) {
  std::string operation;
  {
    InvokeDriver page(home);
    configure_root(page);
    const auto grant =
        page.ok("owner_authority_try_acquire_many", {{"requestId", "q"}, {"requests", requests()}});
    const std::string token = grant["token"];
    const auto begun = page.ok("provisioning_mainline_begin", {{"input", begin_input(token)}});
    operation = begun["operationId"];
    EXPECT_EQ(operation.substr(0, 5), "prov-");
    EXPECT_EQ(begun["rootOperationId"], operation);
    EXPECT_EQ(begun["resumed"], false);
    // Begin only records the plan: seven steps are stored and none of them has started.
    EXPECT_EQ(begun["steps"].size(), 7u);
    for (const auto& s : begun["steps"]) EXPECT_EQ(s["boundary"], "intended");
    // The claim is this process's: its generation is the lease registry's.
    EXPECT_EQ(query("SELECT claim_owner_token FROM manuscript_provisioning_active_claims"),
              std::vector<std::string>{grant["registryGeneration"].get<std::string>()});

    // The files may be made only after begin. Before it, a folder without a reference would have
    // the begin refused as unknown, as the next test shows.
    provision(page);
    register_records(page);
    const auto finished = page.ok("provisioning_mainline_finish", {{"input", finish_input(operation, token)}});
    EXPECT_EQ(finished["operationStatus"], "terminal-completed");
    EXPECT_EQ(finished["ready"], true);
    EXPECT_EQ(finished["resumed"], false);
    for (const auto& s : finished["steps"]) EXPECT_EQ(s["boundary"], "converged");
    // The terminal write gives up the claim and leaves one audit record waiting. The running
    // process does not deliver it; the next start does.
    EXPECT_EQ(query("SELECT COUNT(*) FROM manuscript_provisioning_active_claims"), std::vector<std::string>{"0"});
    EXPECT_EQ(query("SELECT delivery_status FROM manuscript_provisioning_audit_outbox"),
              std::vector<std::string>{"pending"});

    EXPECT_EQ(page.ok("provisioning_mainline_finish", {{"input", finish_input(operation, token)}})["resumed"], true);
    // After completion the same request opens no new operation. It answers with the finished one
    // under its old id and marks it as resumed.
    const auto again = page.ok("provisioning_mainline_begin", {{"input", begin_input(token)}});
    EXPECT_EQ(again["resumed"], true);
    EXPECT_EQ(again["operationId"], operation);
    EXPECT_EQ(page.finish(), 0);
  }
  InvokeDriver next(home);
  EXPECT_EQ(scanned_issues(next), std::vector<std::string>{});
  next.finish();
  // The record is read after the second process has ended, so its delivery has been written. One
  // log row shows that the record was delivered once.
  EXPECT_EQ(query("SELECT delivery_status FROM manuscript_provisioning_audit_outbox"),
            std::vector<std::string>{"delivered"});
  EXPECT_EQ(query("SELECT COUNT(*) FROM operation_logs WHERE module='provisioning'"), std::vector<std::string>{"1"});
}

TEST_F(Road, RefusedBeginsWriteNothing) {
  InvokeDriver page(home);
  configure_root(page);
  const std::string token = lease(page);
  const std::string foreign = lease(page, "other", "r-2");  // another window's lease
  fs::create_directories(dir);  // a folder nobody registered

  EXPECT_EQ(page.err_text("provisioning_mainline_begin", {{"input", begin_input(token)}}),
            pm::kUnknownPhysicalDirectory);
  // The token is real, but it was granted to the window "other", while this request comes from the
  // default window.
  EXPECT_EQ(page.err_text("provisioning_mainline_begin", {{"input", begin_input(foreign)}}), "AUTHORITY_LEASE_NOT_OWNED");
  // The page hashed the owner id with its spaces; the id itself is taken trimmed.
  EXPECT_EQ(page.err_text("provisioning_mainline_begin", {{"input", begin_input(token, " r-1 ")}}),
            pm::kResourceIdentityConflict);
  // An operation id made only of spaces names no plan, so it is refused with the code for a
  // missing plan.
  EXPECT_EQ(page.err_text("provisioning_mainline_finish", {{"input", finish_input("   ", token)}}), pm::kPlanMissing);
  // A folder named through a parent step, hashed as the page would: managed entry
  // provisioning would refuse to make it, so no operation may be opened for it.
  auto climbing = begin_input(token);
  // Joining path parts does not resolve "..", so the text keeps the climb even though it leads
  // back to the folder r-1.
  const std::string climbing_dir = (root / "reviews" / "x" / ".." / "r-1").string();
  const std::string climbing_manuscript = climbing_dir + "/review.md";
  climbing["expectedDirectoryPath"] = climbing_dir;
  climbing["expectedManuscriptPaths"] = ojson::array({{{"manuscriptChannel", "primary"}, {"path", climbing_manuscript}}});
  // The placement hash is made anew for the climbing paths. With the old hash the request could be
  // refused for the mismatch, and the rule on paths would go untested.
  climbing["canonicalPlacementIdentityHash"] = pm::hash(climbing_dir + "|" + climbing_manuscript);
  EXPECT_EQ(page.err_text("provisioning_mainline_begin", {{"input", climbing}}), pm::kPathInvalid);
  EXPECT_EQ(page.err_text("provisioning_mainline_begin", {{"input", "r-1"}}),
            "invalid args `input` for command `provisioning_mainline_begin`: invalid type: string \"r-1\", expected "
            "struct MainlineBeginInput");
  page.finish();
  // The count is read after the program has ended and covers all the refusals above together: none
  // may leave an attempt row.
  EXPECT_EQ(query("SELECT COUNT(*) FROM manuscript_provisioning_operation_attempts"), std::vector<std::string>{"0"});
}

TEST_F(Road, AKeyGivenTwiceInTheInputIsRefused) {
  InvokeDriver page(home);
  const std::string token = lease(page);
  // A JSON object in memory cannot hold one key twice, so the repeated token has to be put into
  // the finished text. The search relies on the compact form, which has no space after the colon.
  std::string args = ojson{{"input", begin_input(token)}}.dump();
  const std::string twice = "\"token\":\"" + token + "\"";
  args.replace(args.find(twice), twice.size(), twice + "," + twice);
  // The raw line skips the driver's own building of requests, so it carries its own id, 99, by
  // which the answer is picked out.
  page.send_line(R"({"id":99,"cmd":"provisioning_mainline_begin","args":)" + args + "}");
  const auto answer = page.answer(99);
  EXPECT_EQ(answer.value("err", ""),
            "invalid args `input` for command `provisioning_mainline_begin`: duplicate field `token`");
  page.finish();
  EXPECT_EQ(query("SELECT COUNT(*) FROM manuscript_provisioning_operation_attempts"), std::vector<std::string>{"0"});
}

// ---- A process ended half-way ----

class EndedProcess : public Road {
 protected:
  // Begin in a process that ends at `fault` (or, without one, once begin and the
  // folder's provisioning answered); the operation's id.
  std::string run_until_ended(const std::string& fault, bool records_first, bool through_finish) {
    {
      // Root and records are set up in a process of their own without a fault. Fault counters such
      // as "@30" count events within one run, so this work must stay out of the run that is to
      // end.
      InvokeDriver setup(home);
      configure_root(setup);
      if (records_first) register_records(setup);
      setup.finish();
    }
    const EnvChanges env = fault.empty() ? EnvChanges{} : EnvChanges{{"TARVEND_FAULT_POINTS", fault}};
    InvokeDriver page(home, env);
    const std::string token = lease(page);
    const auto begun = page.call("provisioning_mainline_begin", {{"input", begin_input(token)}});
    // The id is computed and not read from the reply, because the process may end after storing
    // the operation and before answering.
    const std::string operation = root_id();
    // An ended process gives a null reply, which has no "ok". A reply with an error is not null
    // either, so it fails the check in the other branch and is not taken for an ended process.
    if (begun.contains("ok")) {
      provision(page);
      if (through_finish) {
        const auto finished = page.call("provisioning_mainline_finish", {{"input", finish_input(operation, token)}});
        EXPECT_TRUE(finished.is_null()) << "the process should have ended: " << finished.dump();
      }
    } else {
      EXPECT_TRUE(begun.is_null()) << "the process should have ended: " << begun.dump();
    }
    const int status = page.finish();
    if (!fault.empty()) {
      // The status 86 tells a process ended at the fault point from one that closed normally or
      // failed in another way.
      EXPECT_EQ(status, 86) << page.result().err;
    }
    return operation;
  }
  std::string root_id() const {
    const auto scope = journal::channel_scope(pj::DurablePlanOwnerType::Review, "r-1");
    // The root id follows from the scope and its identity hash alone, so the test can name the
    // first operation of this target. A retry gets an id of its own.
    return pm::root_operation_id(scope, *pm::canonical_resource_identity_hash(scope));
  }
  // A start after the end. The scan reports the ended operation as `issue_kind`; its
  // finish is not this process's to make. A begin of the target closes it as
  // interrupted (`closed_status`, retryable) and chains a retry, which the page then
  // provisions (where nothing is on disk yet), registers (where nothing is
  // registered yet) and finishes to completion. The manuscript is never rewritten.
  void complete_in_next_start(const std::string& operation, const std::string& issue_kind,
                              const std::string& closed_status) {
    InvokeDriver page(home);
    const std::string token = lease(page);
    EXPECT_EQ(scanned_issues(page), std::vector<std::string>{issue_kind + " " + operation});
    // The new process holds a valid lease, yet the claim still belongs to the generation of the
    // ended one. The lease alone does not allow it to finish that operation.
    EXPECT_EQ(page.err_text("provisioning_mainline_finish", {{"input", finish_input(operation, token)}}),
              pm::kActiveClaimConflict);
    // Both facts are taken before the begin because they decide what is left to do. After an end
    // inside begin nothing exists, so files and records are made here; after an end in finish both
    // are there, and making them again would fail.
    const bool had_file = fs::exists(manuscript);
    const bool registered = query("SELECT COUNT(*) FROM file_refs WHERE id='fr-folder'") == std::vector<std::string>{"1"};
    if (had_file) append_to(manuscript, "kept\n");  // the user's own words since
    const auto begun = page.ok("provisioning_mainline_begin", {{"input", begin_input(token)}});
    const std::string retry = begun.value("operationId", "");
    EXPECT_NE(retry, operation);
    EXPECT_EQ(begun["intent"], "retry");
    EXPECT_EQ(begun["rootOperationId"], operation);
    // The four columns are joined into one text. In SQL a NULL in any of them makes the whole text
    // NULL, so a column left unset also fails the comparison.
    EXPECT_EQ(query("SELECT operation_status||' '||result_classification||' '||next_action||' '||original_cause_code "
                    "FROM manuscript_provisioning_operation_attempts WHERE operation_id='" + operation + "'"),
              std::vector<std::string>{closed_status + " retryable retry " + pm::kInterrupted});
    if (!had_file) provision(page);
    if (!registered) register_records(page);
    const auto finished = page.ok("provisioning_mainline_finish", {{"input", finish_input(retry, token)}});
    EXPECT_EQ(finished["operationStatus"], "terminal-completed");
    EXPECT_EQ(page.finish(), 0);
    // If the file was there, the line added before the retry must still follow the first text.
    // This shows that neither the begin nor the finish wrote the initial content again.
    EXPECT_EQ(file_contents(manuscript), had_file ? "# Review\nkept\n" : "# Review\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM manuscript_provisioning_active_claims"), std::vector<std::string>{"0"});
    // Both operations' audit records wait for the next start's delivery.
    EXPECT_EQ(query("SELECT COUNT(*) FROM manuscript_provisioning_audit_outbox WHERE delivery_status='pending'"),
              std::vector<std::string>{"2"});
  }
  static void append_to(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
  }
  std::vector<std::string> all() {
    auto db = database();
    return journal::all_rows(db);
  }
  std::vector<std::string> boundaries(const std::string& operation) {
    // Sorting by ordinal puts the boundaries in the order of the plan, so they can be compared
    // with a plain list.
    return query("SELECT boundary FROM manuscript_provisioning_step_progress WHERE operation_id='" + operation +
                 "' ORDER BY step_ordinal");
  }
  void expect_sound() {
    auto db = database();
    journal::expect_sound(db);
  }
};

TEST_F(EndedProcess, AfterBeginTheNextStartClosesTheOperationAndRetriesIt) {
  // The process ends once the plan is stored, so neither files nor records are made. No step has
  // moved, which is why the scan calls it a crash candidate and the next begin closes it as
  // failed, not partial.
  const auto op = run_until_ended(std::string(pm::kFaultBeginInitialized) + "=exit", false, false);
  EXPECT_EQ(boundaries(op), std::vector<std::string>(7, "intended"));
  complete_in_next_start(op, "crash-candidate", "terminal-failed");
  expect_sound();
}

TEST_F(EndedProcess, FilesMadeButNotRegisteredRefuseBeginUntilThePageRegistersThem) {
  // With no fault the process closes normally after making the files and never finishes. The steps
  // stay as planned, so the operation cannot vouch for the folder.
  const auto op = run_until_ended("", false, false);
  ASSERT_TRUE(fs::exists(manuscript));
  {
    // A folder nobody registered is no operation's to take: refused, and nothing written.
    InvokeDriver page(home);
    const std::string token = lease(page);
    // The snapshot is taken after the lease and just before the begin, so any row the refused
    // begin wrote would show.
    const auto before = all();
    EXPECT_EQ(page.err_text("provisioning_mainline_begin", {{"input", begin_input(token)}}), pm::kUnknownPhysicalDirectory);
    EXPECT_EQ(all(), before);
    // Once the references and the binding exist, the folder is the owner's. The later begin can
    // then close the old operation and open a retry.
    register_records(page);
    page.finish();
  }
  complete_in_next_start(op, "crash-candidate", "terminal-failed");
  expect_sound();
}

TEST_F(EndedProcess, BetweenStepMovesTheMovesMadeStayAndTheNextStartRetries) {
  // A step takes four moves, 28 for the seven steps. Ending at the sixth leaves the first step
  // converged and the second after its second move, with the effect observed but not yet
  // converged.
  const auto op = run_until_ended(std::string(pm::kFaultFinishStepMoved) + "@6=exit", true, true);
  std::vector<std::string> expected{"converged", "effect-observed"};
  // Resizing fills the other five places with "intended". Since work was observed, the scan asks
  // for recovery and the close is partial.
  expected.resize(7, "intended");
  EXPECT_EQ(boundaries(op), expected);
  complete_in_next_start(op, "recovery-required", "terminal-partial");
  // The moves the ended process made stay as they were.
  EXPECT_EQ(boundaries(op), expected);
  expect_sound();
}

// A failure of the store between two progress moves of one step ends the finish with
// a retryable record over a step that was begun and never observed; the retry that
// record offers is taken.
TEST_F(EndedProcess, AFinishFailedByTheStoreBetweenTwoMovesIsRetriedToCompletion) {
  {
    InvokeDriver setup(home);
    configure_root(setup);
    register_records(setup);
    setup.finish();
  }
  std::string op;
  {
    // Transactions of this run: the begin's initializer, then the finish's moves; the
    // third is the first step's second move.
    InvokeDriver page(home, {{"TARVEND_FAULT_POINTS", "store.begin@3=fail"}});
    const std::string token = lease(page);
    op = page.ok("provisioning_mainline_begin", {{"input", begin_input(token)}})["operationId"];
    provision(page);
    // The failing transaction does not end the process, so finish still answers normally and
    // reports the failure in its operation status, with a retry as the next action.
    const auto finished = page.ok("provisioning_mainline_finish", {{"input", finish_input(op, token)}});
    EXPECT_EQ(finished["operationStatus"], "terminal-failed");
    EXPECT_EQ(finished["nextAction"], "retry");
    EXPECT_EQ(page.finish(), 0);
  }
  // The first move was stored and the second failed, so the first step stays at "started". The six
  // steps after it were not touched.
  std::vector<std::string> expected{"started"};
  expected.resize(7, "intended");
  EXPECT_EQ(boundaries(op), expected);

  InvokeDriver page(home);
  const std::string token = lease(page);
  const auto begun = page.ok("provisioning_mainline_begin", {{"input", begin_input(token)}});
  const std::string retry = begun.value("operationId", "");
  EXPECT_NE(retry, op);
  EXPECT_EQ(begun["intent"], "retry");
  // This process makes neither files nor records: the files come from the run before it and the
  // records from the setup, so the retry can be finished directly.
  const auto finished = page.ok("provisioning_mainline_finish", {{"input", finish_input(retry, token)}});
  EXPECT_EQ(finished["operationStatus"], "terminal-completed");
  page.finish();
  EXPECT_EQ(file_contents(manuscript), "# Review\n");
  expect_sound();
}

// The finish's 29th transaction is its terminal write (28 moves before it); the
// begin's initializer is the run's first.
constexpr const char* kTerminalCommit = "store.commit@30=exit";
// This fault counts the same transaction, number 30 (1 for begin, 28 moves, 1 terminal write), but
// ends the process after the commit. The finish is then stored although the page got no reply.
constexpr const char* kAfterTerminalCommit = "store.commit.after@30=exit";

TEST_F(EndedProcess, InsideTheTerminalTransactionNothingOfItLandsAndTheNextStartRetries) {
  const auto op = run_until_ended(kTerminalCommit, true, true);
  // Each move was committed in its own transaction, so all seven remain when the terminal one is
  // lost. The operation is still active without an audit record and is closed by the next start,
  // not taken as complete.
  EXPECT_EQ(boundaries(op), std::vector<std::string>(7, "converged"));
  EXPECT_EQ(query("SELECT operation_status FROM manuscript_provisioning_operation_attempts"),
            std::vector<std::string>{"active"});
  EXPECT_EQ(query("SELECT COUNT(*) FROM manuscript_provisioning_audit_outbox"), std::vector<std::string>{"0"});
  complete_in_next_start(op, "recovery-required", "terminal-partial");
  expect_sound();
}

TEST_F(EndedProcess, ATerminalWriteThatCommittedIsDeliveredOnce) {
  const auto op = run_until_ended(kAfterTerminalCommit, true, true);
  EXPECT_EQ(query("SELECT operation_status FROM manuscript_provisioning_operation_attempts"),
            std::vector<std::string>{"terminal-completed"});
  // The first start delivers the record and the second must find nothing to deliver, so the log
  // still holds one row after both. The begin comes back as resumed each time, which also tells
  // the page of the completion it never heard about.
  for (int start = 0; start < 2; ++start) {
    InvokeDriver page(home);
    const std::string token = lease(page);
    const auto again = page.ok("provisioning_mainline_begin", {{"input", begin_input(token)}});
    EXPECT_EQ(again["resumed"], true);
    EXPECT_EQ(again["operationStatus"], "terminal-completed");
    EXPECT_EQ(scanned_issues(page), std::vector<std::string>{});
    page.finish();
    EXPECT_EQ(query("SELECT delivery_status FROM manuscript_provisioning_audit_outbox WHERE operation_id='" + op + "'"),
              std::vector<std::string>{"delivered"});
    EXPECT_EQ(query("SELECT COUNT(*) FROM operation_logs WHERE module='provisioning'"), std::vector<std::string>{"1"});
  }
  expect_sound();
}

}  // namespace
}  // namespace tarvend::test::mainline
