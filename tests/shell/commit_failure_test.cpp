// A COMMIT that cannot take its lock, played for real in every command with an answer
// of its own for a failed COMMIT. Another connection holds a read transaction across
// the command's COMMIT, so under the rollback journal the COMMIT waits the program's
// own 5000 ms busy wait and fails with SQLITE_BUSY. The command runs through the real
// command table on a home of its own, built with its subsystem's test fixture; its
// answer must be the one that names the failed commit, the database file must be
// byte for byte as before the call, and the caller's road back (a repeat of the
// request, or a new token) must then succeed. The cases run side by side, so the
// table costs one busy wait rather than one per case.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_fixture.hpp"
#include "app/runtime_paths.hpp"
#include "custody_fixture.hpp"
#include "experiment_fixture.hpp"
#include "file_ref_cleanup_fixture.hpp"
#include "files_app_fixture.hpp"
#include "permanent_delete_fixture.hpp"
#include "records_fixture.hpp"
#include "save_as/d2_commit.hpp"
#include "save_as/d2_containment.hpp"
#include "save_as_custody/custody.hpp"
#include "save_as_custody/recovery.hpp"
#include "save_as_page.hpp"
#include "settlement_fixture.hpp"
#include "shell/commands.hpp"
#include "shell/startup.hpp"
#include "store/db.hpp"
#include "test_support.hpp"

namespace tarvend::test::commit_failure {
namespace {

namespace fs = std::filesystem;
namespace sa = ::tarvend::save_as;
namespace sc = ::tarvend::save_as_custody;
namespace sqlite = ::tarvend::store::sqlite;
using nlohmann::json;
using save_as_custody_flow::must;
using save_as_journal::expectation_json;
using save_as_journal::kProducer;
using save_as_journal::kSuccessor;

// The helpers below take the journal's records as JSON, while the fixture steps return typed
// records. Going through text yields a plain nlohmann::json whatever JSON type to_json_value
// returns, so fields can be read and compared by name.
template <class Record>
json as_json(const Record& record) {
  // The call is unqualified and depends on the template's argument, so an overload in the record's
  // own namespace is found when the template is instantiated.
  return json::parse(to_json_value(record).dump());
}

// Where one case runs: an app whose command table reaches the case's database file.
class Home {
 public:
  // Played owns its home through a pointer to this class, so deletion goes through here; without a
  // virtual destructor the fixtures' tear-down in the derived destructors would not be reached.
  virtual ~Home() = default;
  // Sends one request and gives the raw reply, accepted or rejected. A reply that tests false
  // carries its rejection in error(), which the checks of a failed COMMIT compare.
  virtual app::Reply invoke(const std::string& name, const json& args) = 0;
  // Must be the very file the home's commands commit to. play() holds its reader on this path and
  // compares its bytes; another file would neither block the COMMIT nor prove that nothing landed.
  virtual fs::path database() const = 0;

  // The answer of a command that must succeed.
  json accepted(const std::string& name, const json& args) {
    // A rejection is recorded as a test failure but does not stop the caller, which then gets a
    // null JSON value. The message is built only when the expectation fails, so error() is not
    // read on an accepted reply.
    auto reply = invoke(name, args);
    EXPECT_TRUE(reply) << name << " " << args.dump() << " rejected: " << reply.error().dump();
    return reply ? json::parse(reply->dump()) : json();
  }
};

// A Save As journal, custody and finalization on the custody fixture's rows, served by
// an app whose guard authority carries `generation`: the producer of the rows, or a
// later process.
class SaveAsHome final : public save_as_custody_flow::CustodyFlow, public Home {
 public:
  // The generation decides in which role the app acts: with kProducer it is the process that wrote
  // the fixture's rows, with kSuccessor a later one. The same rows can thus be served to commands
  // that belong to either side. Checks are EXPECT rather than ASSERT, because a fatal assertion
  // returns from its function and cannot be used in a constructor.
  explicit SaveAsHome(const std::string& generation) {
    // GoogleTest does not run this object as a test, so nothing else would call SetUp. It comes
    // first because the code below uses the database file the fixture leaves at db_path_.
    CustodyFlow::SetUp();
    ::setenv("XDG_DATA_HOME", app_.data_home().c_str(), 1);
    // The paths are resolved after XDG_DATA_HOME has been pointed at this app's folder, and then
    // prepared and selected. The variable belongs to the whole process, so two homes built at once
    // could take each other's folder.
    auto paths = app::RuntimePaths::resolve(app_.app());
    EXPECT_TRUE(paths) << paths.error();
    EXPECT_TRUE(app::RuntimePaths::prepare(*paths));
    EXPECT_TRUE(app::runtime_paths::select(app_.app(), *paths));
    auto context = shell::make_process_context();
    // Set before the context is registered, so that the state the commands find already carries
    // the case's generation and not the one the process context was made with.
    context.process_generation = generation;
    EXPECT_TRUE(shell::register_process_state(app_.app(), context));
    // The fixture's helpers write where the app's commands read.
    const fs::path served = paths->database_dir / store::kDatabaseFileName;
    // The rows were written to the fixture's own file. Overwriting is allowed so that the copy
    // succeeds whether or not a database already stands at the served path.
    fs::copy_file(db_path_, served, fs::copy_options::overwrite_existing);
    // From here on the fixture steps, database() and the app's commands all mean one file. If
    // db_path_ kept its old value, the cases would arrange their rows in a database the commands
    // do not open.
    db_path_ = served;
  }
  // The counterpart of the SetUp call in the constructor. It runs in the destructor's body, while
  // app_ and the fixture's members still exist.
  ~SaveAsHome() override { CustodyFlow::TearDown(); }

  // Goes through the table from shell::command_table(), so that argument decoding and the shaping
  // of the error answer are tested along with the store's code.
  app::Reply invoke(const std::string& name, const json& args) override {
    return app_.invoke(shell::command_table(), name, args);
  }
  fs::path database() const override { return db_path_; }

  // The journal's fixture steps, open to the cases.
  using CustodyFlow::activated;
  using CustodyFlow::at_p4;
  using CustodyFlow::bare_d2;
  using CustodyFlow::claimed;
  using CustodyFlow::create;
  using CustodyFlow::custody;
  using CustodyFlow::d1_confirmed;
  using CustodyFlow::decide;
  using CustodyFlow::env;
  using CustodyFlow::fresh_record;
  using CustodyFlow::installed;
  using CustodyFlow::move;
  using CustodyFlow::presentation_of;
  using CustodyFlow::presented;
  using CustodyFlow::r3;
  using CustodyFlow::request_of;
  using CustodyFlow::requested;
  using CustodyFlow::row;
  using CustodyFlow::target_path;
  using CustodyFlow::transfer;

  // A bare D2 contained by the later process.
  sa::SaveAsOperationRecord contained(const std::string& id) {
    // Runs the D2 step without its confirmation and then contains it under kSuccessor, by direct
    // calls and not through the command table. The record returned carries the containment fence
    // token that the confirm and dismiss requests have to quote.
    const auto bare = bare_d2(id);
    // The expectation is taken from the record as bare_d2 returned it, so no other step on the
    // same operation may come between the two calls.
    auto done = sa::contain_unknown_save_as_d2(env(), kSuccessor,
                                               sa::SaveAsD2ContainmentInput{id, sa::expectation_from_record(bare), "a-1"});
    EXPECT_TRUE(done) << (done ? "" : done.error().code);
    // After a failed containment the uncontained record is returned, so the arrangement can run
    // on; the failure itself has been recorded by the check above.
    return done ? done->operation : bare;
  }

 private:
  // testing::Test leaves TestBody pure virtual and the TEST_F macro normally supplies it. An empty
  // one lets the fixture be created as an ordinary object; the homes below do the same.
  void TestBody() override {}
  // Each home has an app of its own, so the process state registered for one case is not that of
  // another case running beside it.
  TestApp app_;
};

// The review lifecycle and permanent delete on the review fixture's file and app.
class ReviewHome final : public review_lifecycle::PermanentDeleteTest, public Home {
 public:
  // The constructor and destructor take over what the test runner does for a fixture: set-up when
  // the home is made and tear-down when its Played is destroyed.
  ReviewHome() { PermanentDeleteTest::SetUp(); }
  ~ReviewHome() override { PermanentDeleteTest::TearDown(); }
  // The fixture's call uses the fixture's own app, whose database is the file named by
  // database_path_, so reader and command meet on one file.
  app::Reply invoke(const std::string& name, const json& args) override { return LifecycleTest::call(name, args); }
  fs::path database() const override { return database_path_; }

 private:
  void TestBody() override {}
};

// Experiment and run metadata on the experiment fixture's file, app and token store.
class ExperimentHome final : public experiment_lifecycle::ExperimentTest, public Home {
 public:
  // Set-up happens while the homes are still being made one by one, and not in the threads that
  // later run the cases.
  ExperimentHome() { ExperimentTest::SetUp(); }
  ~ExperimentHome() override { ExperimentTest::TearDown(); }
  app::Reply invoke(const std::string& name, const json& args) override { return ExperimentTest::call(name, args); }
  fs::path database() const override { return database_path_; }

  // A soft-deleted experiment "e1" with a binding and a file reference, ready for
  // its permanent removal.
  void deleted_experiment() {
    // Leaves the experiment with dependent rows, so that its permanent removal has more to do than
    // delete one row. The road back of the hard-delete case later counts both the experiment and
    // its file references down to 0.
    add_experiment("e1");
    // Written before the binding, because the binding names f1 as its current file reference.
    insert("file_refs", experiment_lifecycle::file_ref_row("f1", "experiment", "e1"));
    insert("manuscript_bindings", experiment_lifecycle::binding_row("b1", "experiment", "e1",
                                                                    {{"current_file_ref_id", "f1"}}));
    // The soft delete comes last, when the binding and the file reference are already attached to
    // a live experiment, as they would be in use.
    soft_delete("experiment", "e1", "soft-op");
  }

 private:
  void TestBody() override {}
};

// A run owning two aliases of its parent's manuscripts, on the clean-up fixture.
class CleanupHome final : public experiment_lifecycle::RunFileRefCleanup, public Home {
 public:
  // The clean-up fixture builds its run and aliases in SetUp, so the case that uses this home has
  // nothing to arrange and only asks for the fixture's request.
  CleanupHome() { RunFileRefCleanup::SetUp(); }
  ~CleanupHome() override { RunFileRefCleanup::TearDown(); }
  app::Reply invoke(const std::string& name, const json& args) override { return ExperimentTest::call(name, args); }
  fs::path database() const override { return database_path_; }
  using RunFileRefCleanup::input;

 private:
  void TestBody() override {}
};

// Manuscript bindings and the managed root on the files fixture's file and app.
class FilesHome final : public FilesAppTest, public Home {
 public:
  // SetUp gives the app, the data folder and the work folder that the functions below read; it has
  // to run before db(), data_dir() or work_dir() is used.
  FilesHome() { FilesAppTest::SetUp(); }
  app::Reply invoke(const std::string& name, const json& args) override { return FilesAppTest::call(name, args); }
  // The file is named from the data folder and the store's own file name, so it follows the store
  // if that name ever changes.
  fs::path database() const override { return data_dir() / store::kDatabaseFileName; }
  using FilesAppTest::db;
  using FilesAppTest::work_dir;

  // Conversation "c1" with an answered parse-draft turn (m1, m2 by attempt a1), its
  // pending context request "q1" and its pending standard result "x1", which creates
  // a task and whose visible payload has the fingerprint "fp".
  void seeded_conversation() {
    // The rows are written straight to the tables instead of through the page's commands. That
    // gives the cases fixed ids and a fixed fingerprint, which their requests quote literally.
    auto conn = db();
    // The turn has to exist first: the context request and the standard result below both refer to
    // conversation c1 and attempt a1.
    ai::add_answered_turn(conn, "c1", "m1", "m2", "a1", "parse_draft");
    ai::add_context_request(conn, "q1", "c1", "m2", "a1");
    // The result is left PENDING with the fingerprint 'fp'. The cases that dismiss, edit or
    // confirm it send expectedVisiblePayloadFingerprint "fp", so a change here must be made in
    // those requests as well.
    exec("INSERT INTO ai_standard_results(id,batch_id,ordinal,conversation_id,parse_call_attempt_id,category,action,"
         "target_json,source_json,original_payload_json,visible_payload_json,visible_payload_fingerprint,"
         "validation_issues_json,disposition,created_at,updated_at) VALUES ('x1','b1',1,'c1','a1','DATA_OPERATION',"
         "'CREATE','{\"entityType\":\"task\",\"module\":\"task\",\"projectId\":\"p1\"}','{}','{}','{}','fp',"
         "'[]','PENDING','t0','t0')");
  }
  // Conversation "c1", created as the page creates it.
  void new_conversation() {
    // Goes through the command and not through SQL, so that the call attempts that follow find the
    // conversation as the program itself stores it.
    accepted("db_create_ai_conversation",
             {{"input", {{"id", "c1"}, {"stableKey", "global-ai-chat/c1"}, {"createdAt", "2025-01-02T03:04:05.000Z"}}}});
  }
  // new_conversation, then its chat turn "r1" prepared and started; the id of the
  // turn's user message.
  std::string started_turn() {
    // The turn's conversation must be there before the attempt is prepared. The chat input is kept
    // in a variable because the id of its user message is needed after the command has run.
    new_conversation();
    const json turn = ai_ledger_fixture::chat_input("r1");
    accepted("db_prepare_ai_call_attempt", {{"input", turn}});
    // The retry case hands this id on as the question to be answered again; the settlement cases
    // have no use for it and drop it.
    return turn["userMessage"]["id"];
  }

 private:
  void TestBody() override {}
};

// The generic records and the output lifecycle on the records fixture's file and app.
class RecordsHome final : public records::RecordsTest, public Home {
 public:
  // As with the other homes the fixture is set up by hand, so that save() and call() have their
  // database and app before the case's arrangement starts.
  RecordsHome() { RecordsTest::SetUp(); }
  app::Reply invoke(const std::string& name, const json& args) override { return RecordsTest::call(name, args); }
  fs::path database() const override { return database_path_; }
  using RecordsTest::save;

 private:
  void TestBody() override {}
};

// One command brought to its COMMIT.
struct Played {
  // Held by pointer, so the home keeps its address when the Played is moved into or within the
  // vector; only the pointer moves. It also makes Played movable but not copyable, so a home has
  // one owner.
  std::unique_ptr<Home> home;
  // The name in the command table. play() sends it once under the reader, and the default road
  // back sends it again.
  std::string command;
  // Writes the state the command needs in its home and gives the request's arguments;
  // run side by side with the other cases', once every home is made.
  std::function<json(Home&)> arrange;
  // Empty until play() stores what arrange returned. It is kept after the call because the road
  // back repeats the request from it, and the check of a target file reads the path out of it.
  json args;
  // Checks the answer: the one that names the failed commit.
  std::function<void(const app::Reply&)> answered;
  // The caller's road once the reader is gone; by default the same request again,
  // which must succeed because nothing of the first one landed.
  std::function<void(Home&, const Played&)> road_back;
  // What else must not have happened (a file written, say).
  std::function<void(const Played&)> also;
};

// The name is shown with every failure of the case. The function makes the home only when it is
// called, so building the table creates no database and the test decides when and in what order
// the homes appear.
struct Case {
  const char* name;
  std::function<Played()> play;
};

// Success is the whole check: a request with the same ids and expected revisions is accepted only
// if the first attempt left nothing that contradicts them.
void repeat(Home& home, const Played& p) { home.accepted(p.command, p.args); }

// The answer is the rejection `lost`.
std::function<void(const app::Reply&)> rejected_with(json lost) {
  // The expected value moves into the returned function, which is called long after the table has
  // been built. A plain string given as `lost` becomes a JSON string, so such a case expects the
  // bare text and not an object.
  return [lost = std::move(lost)](const app::Reply& reply) {
    // Fatal, so that error() is not read from a reply that was accepted. It leaves only this
    // check; play() goes on with its later steps.
    ASSERT_FALSE(reply) << "answered " << reply->dump();
    // The whole value is compared, not only its code: a changed message, a missing field or an
    // extra one fails the case.
    EXPECT_EQ(json::parse(reply.error().dump()), lost);
  };
}

// The storage failure of a Save As journal writer whose COMMIT failed.
json journal_lost(const std::string& reason) {
  // Only the reason differs between the journal's commands. mustReread and retryable are both
  // true: the caller is told to read the operation again and may then repeat the request, which is
  // what the default road back does.
  return {{"actualState", nullptr}, {"category", "storage"},       {"code", "SAVE_AS_J0_RESPONSE_LOSS"},
          {"expectedState", nullptr}, {"fieldClass", "storage"},   {"mustReread", true},
          {"reason", reason},         {"retryable", true},         {"terminalImpact", "operation_retained"}};
}

// The storage failure of a review lifecycle step whose COMMIT failed.
json review_lost(const std::string& message) {
  // The code stays the same for every step of the lifecycle; only the message varies, being either
  // SQLite's text alone or that text behind a prefix.
  return review_lifecycle::error_object("review_lifecycle_storage_failure", message, true);
}

// SQLite's own message for SQLITE_BUSY. It reads the same whether the connection waited or gave up
// at once, which is why play() measures the time as well as comparing the text.
constexpr const char* kLocked = "database is locked";

// The row's target as the page observes it before it asks for a guard.
json d1_candidate(Home& home, const json& row) {
  // The path comes from the journal row, so the candidate belongs to the operation it will be used
  // for. The observation goes through the app's command, since the guard command later receives
  // the candidate built from it.
  const fs::path target = row["targetDisplayPath"].get<std::string>();
  return save_as_journal::target_candidate(
      target, home.accepted("observe_save_as_target_candidate", {{"targetPath", target.string()}}));
}

// A case refused with `lost`: its home of type H is made now, its state and request
// later by `arrange`; by default the road back is the same request again.
template <class H, class... Made>
Played staged(std::string command, json lost, std::function<json(H&)> arrange, Made&&... made) {
  // All the case helpers below end here. The home is built at once, during the serial part of the
  // test, while `arrange` is only stored and runs later in the case's thread. A case that needs
  // another check or road back overwrites the field in the Played it gets.
  Played p;
  // Any further arguments go to the home's constructor; only SaveAsHome takes one, its generation.
  p.home = std::make_unique<H>(std::forward<Made>(made)...);
  p.command = std::move(command);
  // Played stores functions on the base Home, while a case wants its own fixture's helpers. The
  // downcast holds because play() passes the object that p.home owns, and that was made as an H
  // just above.
  p.arrange = [arrange = std::move(arrange)](Home& home) { return arrange(static_cast<H&>(home)); };
  p.answered = rejected_with(std::move(lost));
  // Suits every command that can simply be sent again. Cases whose first attempt uses something
  // up, such as a guard or a token, or whose failure is not a rejection, replace it.
  p.road_back = repeat;
  return p;
}

// The generation comes first because it is what sets the Save As cases apart: it says whether the
// process that made the rows or a later one sends the command.
Played save_as(const std::string& generation, std::string command, json lost,
               std::function<json(SaveAsHome&)> arrange) {
  return staged<SaveAsHome>(std::move(command), std::move(lost), std::move(arrange), generation);
}

// Fixes the home's type, so that the lambdas in the table can take an ExperimentHome and use its
// helpers without a cast; the other short helpers serve the same end.
Played experiment(std::string command, json lost, std::function<json(ExperimentHome&)> arrange) {
  return staged<ExperimentHome>(std::move(command), std::move(lost), std::move(arrange));
}

Played files(std::string command, json lost, std::function<json(FilesHome&)> arrange) {
  return staged<FilesHome>(std::move(command), std::move(lost), std::move(arrange));
}

// An AI store failure text.
std::string ai_failure(const std::string& code) { return "code=" + code + " message=" + kLocked; }

// An experiment "exp" of project p1 with the runs r1 and r2, both representative.
void representative_pair(ExperimentHome& h) {
  // Two relations are needed where one alone would show nothing: a reorder has to have something
  // to swap, and a removal or clean-up of r1 leaves r2 behind.
  h.add_experiment("exp");
  // Each run is created and then related, r1 before r2, with the relation ids "rel-r1" and
  // "rel-r2".
  for (const char* run : {"r1", "r2"}) {
    h.add_run(run, "exp");
    // Uses the real command, so the remove, reorder and clean-up cases start from relations stored
    // in the way the program stores them.
    h.ok("db_add_representative_run", {{"input",
                                        {{"relationId", std::string("rel-") + run},
                                         {"experimentId", "exp"},
                                         {"runId", run},
                                         {"occurredAt", "t0"}}}});
  }
}

Played review(std::string command, json lost, std::function<json(ReviewHome&)> arrange) {
  return staged<ReviewHome>(std::move(command), std::move(lost), std::move(arrange));
}

std::vector<Case> cases() {
  using review_lifecycle::restore_plan;
  using review_lifecycle::soft_delete_plan;
  // Copies that every lambda below captures by value. The table is returned and its functions are
  // called after this one has ended, so a capture by reference would be left dangling.
  const std::string producer = kProducer;
  const std::string successor = kSuccessor;
  // Each entry gives the command, the exact answer to its lost COMMIT, and a lambda that brings
  // the home to the state just before the command. That lambda may commit freely, since the reader
  // is opened only after it returns.
  return {
      // --- The Save As journal: a storage failure "... commit response was lost".
      {"create_save_as_operation",
       [=] {
         // The record is only made in memory and sent; nothing is stored beforehand, so the repeat
         // can create "op" under the same id.
         return save_as(producer, "create_save_as_operation", journal_lost("J0 create commit response was lost"),
                        [](SaveAsHome& h) { return json{{"record", as_json(h.fresh_record("op"))}}; });
       }},
      {"transition_save_as_operation",
       [=] {
         return save_as(producer, "transition_save_as_operation", journal_lost("J0 transition commit response was lost"),
                        [](SaveAsHome& h) {
                          // The expectation is built from the row just created. A transition that
                          // had landed would make it stale, so the successful repeat also shows
                          // that the row was not moved.
                          const auto created = h.create("op");
                          return json{{"input",
                                       {{"operationId", "op"},
                                        {"expected", expectation_json(as_json(created))},
                                        {"mutation", {{"intent", "enter_d1_commit_unknown"}}}}}};
                        });
       }},
      {"claim_save_as_operation_observation",
       [=] {
         // Played as the successor: the claim on an operation whose outcome is unknown comes from
         // a later process than the one that made the rows.
         return save_as(successor, "claim_save_as_operation_observation",
                        journal_lost("observation claim commit response was lost"), [](SaveAsHome& h) {
                          // The operation is first moved to the unknown D1 commit, and the
                          // expectation is taken from the record after that move, not from the one
                          // create() returned.
                          const auto entered = h.move(h.create("op"), sa::EnterD1CommitUnknown{});
                          return json{{"input",
                                       {{"operationId", "op"},
                                        {"expected", expectation_json(as_json(entered))},
                                        {"observationGeneration", 1}}}};
                        });
       }},
      {"atomic_commit_save_as_d2",
       [=] {
         return save_as(producer, "atomic_commit_save_as_d2", journal_lost("atomic D2 commit response was lost"),
                        [](SaveAsHome& h) {
                          // The D2 commit follows a confirmed D1, so the fixture runs the
                          // operation up to that point and the request quotes the confirmed
                          // record.
                          const auto confirmed = h.d1_confirmed("op");
                          return json{{"input",
                                       {{"operationId", "op"}, {"expected", expectation_json(as_json(confirmed))}}}};
                        });
       }},
      {"contain_unknown_save_as_d2",
       [=] {
         return save_as(successor, "contain_unknown_save_as_d2", journal_lost("D2 containment commit response was lost"),
                        [](SaveAsHome& h) {
                          // Here the containment is the command under test, so the fixture stops
                          // at the bare D2 and does not go through contained(), which would
                          // already have done it.
                          const auto bare = h.bare_d2("op");
                          return json{{"input",
                                       {{"operationId", "op"},
                                        {"expected", expectation_json(as_json(bare))},
                                        {"actionId", "a-1"}}}};
                        });
       }},
      {"confirm_contained_save_as_d2",
       [=] {
         return save_as(successor, "confirm_contained_save_as_d2", journal_lost("D2 confirm commit response was lost"),
                        [](SaveAsHome& h) {
                          // Starts one step further than the containment case: the request has to
                          // show both the expected state and the token that the containment
                          // issued.
                          const auto c = h.contained("op");
                          return json{{"input",
                                       {{"operationId", "op"},
                                        {"expected", expectation_json(as_json(c))},
                                        {"containmentFenceToken", c.containment_fence_token.value_or("")},
                                        {"actionId", "c-1"}}}};
                        });
       }},
      {"dismiss_contained_save_as_d2_notice",
       [=] {
         // The app carries the producer's generation here, although contained() itself ran the
         // containment under kSuccessor; that helper passes the generation as an argument and does
         // not ask the app.
         return save_as(producer, "dismiss_contained_save_as_d2_notice",
                        journal_lost("dismiss commit response was lost"), [](SaveAsHome& h) {
                          // The notice is addressed by two revisions, the operation's and the
                          // commit fence's, instead of by a full expectation. Both are read from
                          // the contained record.
                          const auto c = h.contained("op");
                          return json{{"input",
                                       {{"operationId", "op"},
                                        {"expectedOperationRevision", c.revision},
                                        {"expectedFenceRevision", c.commit_fence_revision},
                                        {"containmentFenceToken", c.containment_fence_token.value_or("")},
                                        {"actionId", "d-1"}}}};
                        });
       }},
      {"audit_terminal_save_as_d2_integrity",
       [=] {
         return save_as(successor, "audit_terminal_save_as_d2_integrity",
                        journal_lost("terminal D2 integrity audit commit response was lost"), [](SaveAsHome& h) {
                          // Three steps lead to the audit: the containment, its confirmation,
                          // which makes the operation terminal, and then a change to the target
                          // file. Without the last there would be no incident to record and so no
                          // write of one to fail.
                          const auto c = h.contained("op");
                          // Called directly with the successor's generation, because only the
                          // audit is meant to go through the command table under the reader.
                          auto terminal = sa::confirm_contained_save_as_d2(
                              h.env(), kSuccessor,
                              sa::SaveAsD2ConfirmInput{"op", sa::expectation_from_record(c),
                                                       c.containment_fence_token.value_or(""), "c-1"});
                          EXPECT_TRUE(terminal);
                          // A changed target is an incident the audit records.
                          std::ofstream(h.target_path("op"), std::ios::app) << "tampered";
                          // The request names only the operation, so the same request can be sent
                          // again as the road back; the target is still changed then.
                          return json{{"input", {{"operationId", "op"}}}};
                        });
       }},
      {"save_as_create_new_with_readback",
       [=] {
         // The first journal move, before any byte of the target, is the COMMIT that
         // fails: the guard is released and the file never made.
         auto played = save_as(producer, "save_as_create_new_with_readback", "SAVE_AS_J0_RESPONSE_LOSS",
                               [](SaveAsHome& h) {
                                 // The same text goes into the operation, into the request and, in
                                 // the road back, into the check of what was read back. A text
                                 // that differed between them would not be the one the operation
                                 // was created for.
                                 const std::string text = "# Draft\n";
                                 const json row = as_json(h.create("op", text));
                                 // The order is fixed by what each step hands on: the row gives
                                 // the path, the observation of that path gives the candidate, the
                                 // guard for that candidate gives the proof, and the request
                                 // carries all of them.
                                 const json candidate = d1_candidate(h, row);
                                 const json grant = h.accepted("acquire_save_as_target_guard",
                                                         {{"operationId", "op"},
                                                          {"operationGeneration", 1},
                                                          {"target", candidate}});
                                 return json{{"input", save_as_journal::d1_request_json(row, candidate, grant["proof"],
                                                                                          text)}};
                               });
         // play() calls this before the road back. Afterwards it could not hold, as the road back
         // creates this very file.
         played.also = [](const Played& p) {
           EXPECT_FALSE(fs::exists(p.args["input"]["target"]["displayPath"].get<std::string>()));
         };
         // The same request cannot just be repeated, because its proof belongs to the guard that
         // was released with the failure. A new guard is taken on the same target and only the
         // proof is exchanged.
         played.road_back = [](Home& h, const Played& p) {
           // A copy, since the Played is const here and its arguments stay as they were sent.
           json input = p.args["input"];
           const json grant = h.accepted("acquire_save_as_target_guard",
                                   {{"operationId", "op"}, {"operationGeneration", 1}, {"target", input["target"]}});
           input["guardProof"] = grant["proof"];
           // The text read back must be the draft, so the road back proves that the file was
           // written this time and not merely that the command was accepted.
           EXPECT_EQ(h.accepted("save_as_create_new_with_readback", {{"input", input}})["readbackText"], "# Draft\n");
         };
         return played;
       }},

      // --- Custody receipts: SAVE_AS_CUSTODY_RESPONSE_LOSS.
      {"plan_save_as_candidate_custody",
       [=] {
         return save_as(producer, "plan_save_as_candidate_custody", "SAVE_AS_CUSTODY_RESPONSE_LOSS",
                        [](SaveAsHome& h) {
                          // The candidate's file reference is optional in the record. value_or("")
                          // keeps the arrangement running if it were absent; the command would
                          // then get an empty id.
                          const auto op = h.r3("op");
                          return json{{"input",
                                       {{"operationId", "op"},
                                        {"expectedOperationRevision", op.revision},
                                        {"candidateFileRefId", op.target_file_ref_id.value_or("")},
                                        {"runtimeConsumerId", "consumer-1"}}}};
                        });
       }},
      {"record_save_as_candidate_recovery_activation",
       [=] {
         return save_as(producer, "record_save_as_candidate_recovery_activation", "SAVE_AS_CUSTODY_RESPONSE_LOSS",
                        [](SaveAsHome& h) {
                          // The request has two halves. The expected handle, consumer and
                          // generation describe the activation on record; "handle-2", "consumer-2"
                          // and generation 2 are what is to replace it. A repeat succeeds only
                          // while the first half still matches the stored row.
                          const auto a = h.activated("op");
                          return json{{"input",
                                       {{"operationId", "op"},
                                        {"receiptId", a.receipt_id},
                                        {"expectedCustodyRevision", a.revision},
                                        {"ownerType", a.owner_type},
                                        {"ownerId", a.owner_id},
                                        {"channel", a.channel},
                                        {"candidateFileRefId", a.candidate_file_ref_id},
                                        {"expectedRuntimeHandle", a.runtime_handle.value_or("")},
                                        {"expectedRuntimeConsumerId", a.runtime_consumer_id},
                                        {"expectedRuntimeGeneration", a.runtime_generation.value_or(0)},
                                        {"runtimeHandle", "handle-2"},
                                        {"runtimeConsumerId", "consumer-2"},
                                        {"runtimeGeneration", 2}}}};
                        });
       }},

      // --- Finalization: SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN.
      {"record_save_as_presentation_completed",
       [=] {
         return save_as(producer, "record_save_as_presentation_completed", "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN",
                        [](SaveAsHome& h) {
                          // Called for its effect on the database. The input is then read for the
                          // operation in that state, so the two lines cannot change places.
                          h.at_p4("op");
                          // The fixture gives the library's typed input. It is spelled out field
                          // by field because the command takes the camelCase names, which this
                          // also tests.
                          const auto in = h.presentation_of("op");
                          return json{{"input",
                                       {{"operationId", in.operation_id},
                                        {"expectedOperationRevision", in.expected_operation_revision},
                                        {"receiptId", in.receipt_id},
                                        {"permitId", in.permit_id},
                                        {"operationGeneration", in.operation_generation},
                                        {"processGeneration", in.process_generation},
                                        {"terminalOutcomeId", in.terminal_outcome_id},
                                        {"terminalOutcomeCode", in.terminal_outcome_code},
                                        {"terminalOutcomeRevision", in.terminal_outcome_revision}}}};
                        });
       }},
      {"issue_save_as_finalization_request",
       [=] {
         return save_as(producer, "issue_save_as_finalization_request", "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN",
                        [](SaveAsHome& h) {
                          // presented() stores the completed presentation, and request_of turns
                          // the finalization it returns into the input that would ask for the next
                          // step.
                          const auto in = h.request_of(h.presented("op"));
                          return json{{"input",
                                       {{"operationId", in.operation_id},
                                        {"expectedFinalizationRevision", in.expected_finalization_revision},
                                        {"receiptId", in.receipt_id},
                                        {"ownerInstanceToken", in.owner_instance_token},
                                        {"mountToken", in.mount_token},
                                        {"leaseToken", in.lease_token},
                                        {"mountGeneration", in.mount_generation},
                                        {"replacementGeneration", in.replacement_generation}}}};
                        });
       }},
      {"claim_save_as_finalization",
       [=] {
         // The claim is sent by the successor, while the request it claims was stored by the
         // fixture beforehand.
         return save_as(successor, "claim_save_as_finalization", "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN",
                        [](SaveAsHome& h) {
                          // The claim quotes both the id and the revision of the stored request; a
                          // claim that had landed would show in the repeat as a revision that no
                          // longer fits.
                          const auto r = h.requested("op");
                          return json{{"input",
                                       {{"operationId", "op"},
                                        {"expectedFinalizationRevision", r.revision},
                                        {"finalizationRequestId", r.finalization_request_id.value_or("")},
                                        {"claimGeneration", 1}}}};
                        });
       }},
      {"record_save_as_lifecycle_decision",
       [=] {
         return save_as(producer, "record_save_as_lifecycle_decision", "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN",
                        [](SaveAsHome& h) {
                          // The decision needs a claimed finalization, so its input is derived
                          // from the claimed record and not from the request before it.
                          return save_as_journal::lifecycle_decision_input(as_json(h.claimed("op")), "prepared");
                        });
       }},
      {"record_save_as_revoked_decision",
       [=] {
         return save_as(producer, "record_save_as_revoked_decision", "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN",
                        [](SaveAsHome& h) {
                          // A revocation takes back a decision that was made, so the "prepared"
                          // one is stored first and the input for "revoked" is built from the
                          // record it leaves.
                          json args = save_as_journal::lifecycle_decision_input(
                              as_json(h.decide(h.claimed("op"), "prepared")), "revoked");
                          // The revocation is given a decision id of its own in place of the one
                          // the helper filled in, so it is not sent as the earlier decision.
                          args["input"]["receipt"]["lifecycleDecisionId"] = "revoke-op";
                          return args;
                        });
       }},
      {"finalize_save_as_operation",
       [=] {
         return save_as(producer, "finalize_save_as_operation", "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN",
                        [](SaveAsHome& h) {
                          // The final step quotes what the steps before it left behind: the
                          // claim's token, the decision and the provisional install, all read from
                          // one record so that they belong together.
                          const auto i = h.installed("op");
                          return json{{"input",
                                       {{"operationId", "op"},
                                        {"expectedFinalizationRevision", i.revision},
                                        {"claimToken", i.claim_token.value_or("")},
                                        {"lifecycleDecisionId", i.lifecycle_decision_id.value_or("")},
                                        {"provisionalInstallId", i.provisional_install_id.value_or("")}}}};
                        });
       }},
      {"complete_save_as_finalization_compensation",
       [=] {
         return save_as(producer, "complete_save_as_finalization_compensation",
                        "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN", [](SaveAsHome& h) {
                          // Compensation follows a rejected decision. The record returned here
                          // also supplies the finalization revision and the claim token for the
                          // request at the end.
                          const auto r = h.decide(h.claimed("op"), "rejected");
                          // Read from the inside out: custody goes first to the outputs adapter
                          // and from there to the durable clean-up, and each transfer takes the
                          // custody record the previous one returned.
                          const auto cleaning =
                              h.transfer(h.transfer(h.custody("op"), "outputs_adapter"), "durable_cleanup");
                          // The clean-up is recorded as closed before the compensation is asked
                          // for. It quotes the revision after the second transfer; must() reports
                          // the step by its label if it does not succeed.
                          must(sc::record_save_as_candidate_cleanup(
                                   h.env(), sc::RecordCandidateCleanupInput{"op", cleaning.revision,
                                                                            cleaning.receipt_id, std::nullopt,
                                                                            "automatic", "closed", std::nullopt}),
                               "clean-up");
                          return json{{"input",
                                       {{"operationId", "op"},
                                        {"expectedFinalizationRevision", r.revision},
                                        {"claimToken", r.claim_token.value_or("")}}}};
                        });
       }},
      {"block_save_as_finalization",
       [=] {
         return save_as(producer, "block_save_as_finalization", "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN",
                        [](SaveAsHome& h) {
                          // A claim is enough for blocking: no decision or install is arranged,
                          // and the token of that claim is what the request shows.
                          const auto c = h.claimed("op");
                          return json{{"input",
                                       {{"operationId", "op"},
                                        {"expectedFinalizationRevision", c.revision},
                                        {"claimToken", c.claim_token.value_or("")}}}};
                        });
       }},

      // --- Recovery: each command's own lost-response code.
      {"contain_interrupted_save_as_finalization",
       [=] {
         return save_as(successor, "contain_interrupted_save_as_finalization",
                        "SAVE_AS_INTERRUPTED_CONTAINMENT_RESPONSE_UNKNOWN", [](SaveAsHome& h) {
                          // The request pins three records by revision: the operation, its
                          // finalization and its custody. The operation and custody are read after
                          // presented() has run, since that call moves the operation on.
                          const auto f = h.presented("op");
                          return json{{"input",
                                       {{"operationId", "op"},
                                        {"expectedOperationRevision", h.row("op").revision},
                                        {"expectedFinalizationRevision", f.revision},
                                        {"expectedCustodyRevision", h.custody("op").revision},
                                        {"receiptId", f.receipt_id}}}};
                        });
       }},
      {"reconcile_interrupted_save_as_preserving_target",
       [=] {
         return save_as(successor, "reconcile_interrupted_save_as_preserving_target",
                        "SAVE_AS_INTERRUPTED_RECONCILIATION_RESPONSE_UNKNOWN", [](SaveAsHome& h) {
                          const auto f = h.presented("op");
                          // Only a contained finalization can be reconciled, so the containment
                          // tested in the case before this one is carried out here as a step of
                          // the arrangement.
                          must(sc::contain_interrupted_save_as_finalization(
                                   h.env(), kSuccessor,
                                   sc::ContainInterruptedSaveAsInput{"op", h.row("op").revision, f.revision,
                                                                     h.custody("op").revision, f.receipt_id}),
                               "containment");
                          // Read again after the containment, as is the custody revision below;
                          // the finalization revision and receipt id are still those of the
                          // presented record.
                          const auto op = h.row("op");
                          return json{{"input",
                                       {{"operationId", "op"},
                                        {"expectedOperationRevision", op.revision},
                                        {"expectedFinalizationRevision", f.revision},
                                        {"expectedCustodyRevision", h.custody("op").revision},
                                        {"receiptId", f.receipt_id},
                                        {"ownerType", op.owner_type},
                                        {"ownerId", op.owner_id},
                                        {"channel", op.channel},
                                        {"sourceFileRefId", op.source_file_ref_id.value_or("")},
                                        {"targetFileRefId", op.target_file_ref_id.value_or("")},
                                        {"targetPathIdentityKey", op.target_path_identity_key}}}};
                        });
       }},
      {"contain_pre_presentation_missing_binding_save_as",
       [=] {
         return save_as(successor, "contain_pre_presentation_missing_binding_save_as",
                        "SAVE_AS_WINDOW_P_CONTAINMENT_RESPONSE_UNKNOWN", [](SaveAsHome& h) {
                          // The operation is stopped at the point where the presentation case
                          // starts, before any presentation is recorded, which is the window this
                          // command is for.
                          const auto c = h.at_p4("op");
                          const auto op = h.row("op");
                          // Two processes appear in this request: the app that sends it is the
                          // successor, while expectedProcessGeneration names the producer stored
                          // in the operation's row.
                          return json{{"input",
                                       {{"operationId", "op"},
                                        {"expectedOperationRevision", op.revision},
                                        {"expectedCustodyRevision", c.revision},
                                        {"receiptId", c.receipt_id},
                                        {"ownerType", op.owner_type},
                                        {"ownerId", op.owner_id},
                                        {"channel", op.channel},
                                        {"sourceFileRefId", op.source_file_ref_id.value_or("")},
                                        {"sourcePathIdentityKey", op.source_path_identity_key},
                                        {"targetFileRefId", op.target_file_ref_id.value_or("")},
                                        {"targetPathIdentityKey", op.target_path_identity_key},
                                        {"expectedProcessGeneration", op.producer_process_generation},
                                        {"expectedRuntimeHandle", c.runtime_handle.value_or("")},
                                        {"expectedRuntimeConsumerId", c.runtime_consumer_id},
                                        {"expectedRuntimeGeneration", c.runtime_generation.value_or(0)}}}};
                        });
       }},

      // --- The review lifecycle: a retryable storage failure.
      {"prepare_review_lifecycle_action",
       [=] {
         // The prefix is wrapped in std::string because two C strings cannot be joined with +. The
         // answer to expect is "action prepare commit failed: database is locked".
         return review("prepare_review_lifecycle_action", review_lost(std::string("action prepare commit failed: ") +
                                                                      kLocked),
                       [](ReviewHome&) { return json{{"input", soft_delete_plan("a1", "r1")}}; });
       }},
      {"record_review_lifecycle_planning_commit",
       [=] {
         // The next cases walk one chain: prepare, planning, log, recycle and completion. Each
         // runs the steps before its own through the fixture and sends its own under the reader,
         // so every case stops one step later than the one above it.
         return review("record_review_lifecycle_planning_commit", review_lost(kLocked), [](ReviewHome& h) {
           return json{{"input", ReviewHome::planning_input(h.prepare(soft_delete_plan("a1", "r1")))}};
         });
       }},
      {"record_review_lifecycle_operation_log",
       [=] {
         return review("record_review_lifecycle_operation_log", review_lost(kLocked), [](ReviewHome& h) {
           return json{{"input", ReviewHome::log_input(h.planning(h.prepare(soft_delete_plan("a1", "r1"))))}};
         });
       }},
      {"record_review_lifecycle_recycle_create",
       [=] {
         return review("record_review_lifecycle_recycle_create", review_lost(kLocked), [](ReviewHome& h) {
           // Each step takes the action as the previous one returned it, with its new revision and
           // stage; passing an older copy would ask for a state the action has left.
           const json logged = h.log(h.planning(h.prepare(soft_delete_plan("a1", "r1"))));
           return json{{"input", ReviewHome::recycle_create_input(logged)}};
         });
       }},
      {"record_review_lifecycle_recycle_restore",
       [=] {
         return review("record_review_lifecycle_recycle_restore", review_lost(kLocked), [](ReviewHome& h) {
           // A restore needs something deleted, so the review is taken through a soft delete under
           // the action id "d1" first. The restore plan then names "d1" as the action it reverses.
           h.soft_deleted("d1", "r1");
           const json logged = h.log(h.planning(h.prepare(restore_plan("a1", "r1", "d1"))));
           return json{{"input", h.recycle_restore_input(logged)}};
         });
       }},
      {"complete_review_lifecycle_action",
       [=] {
         return review("complete_review_lifecycle_action", review_lost(kLocked), [](ReviewHome& h) {
           // The completion comes after the recycle entry has been made, so the whole chain before
           // it is run here.
           const json recycled = h.recycle_create(h.log(h.planning(h.prepare(soft_delete_plan("a1", "r1")))));
           return json{{"input", ReviewHome::complete_input(recycled)}};
         });
       }},
      {"record_review_lifecycle_action_failure",
       [=] {
         return review("record_review_lifecycle_action_failure", review_lost(kLocked), [](ReviewHome& h) {
           // Prepared and taken no further. The revision and stage to expect are copied from the
           // action and not written out, so the case holds if the first stage is renamed.
           const json action = h.prepare(soft_delete_plan("a1", "r1"));
           return json{{"input",
                        {{"lifecycleActionId", "a1"},
                         {"expectedRevision", action["revision"]},
                         {"expectedStage", action["currentStage"]},
                         {"errorCode", "review_lifecycle_retryable_failure"},
                         {"retryable", true},
                         {"terminalResult", nullptr}}}};
         });
       }},

      // --- The review permanent delete: its texts.
      {"prepare_review_permanent_delete_action",
       [=] {
         return review("prepare_review_permanent_delete_action",
                       std::string("permanent_action_prepare_commit_failed: ") + kLocked, [](ReviewHome& h) {
                         // The review's metadata has to exist before the review can be
                         // soft-deleted, and only a soft-deleted review is planned for permanent
                         // deletion.
                         h.add_review_metadata("r1");
                         h.soft_delete("r1");
                         return json{{"input", ReviewHome::prepare_input(h.plan_for("p-1", "r1"))}};
                       });
       }},
      {"record_review_permanent_delete_planning_commit",
       [=] {
         return review("record_review_permanent_delete_planning_commit", kLocked, [](ReviewHome& h) {
           h.add_review_metadata("r1");
           h.soft_delete("r1");
           // prepared() runs the step tested above and hands on its action, from which the
           // planning input is made.
           return json{{"input", ReviewHome::planning_commit_input(h.prepared("p-1", "r1"))}};
         });
       }},
      {"finalize_review_permanent_delete_metadata",
       [=] {
         return review("finalize_review_permanent_delete_metadata",
                       std::string("review_permanent_delete_finalization_commit_failed: ") + kLocked,
                       [](ReviewHome& h) {
                         h.add_review_metadata("r1");
                         h.soft_delete("r1");
                         // The innermost call prepares the action and the next commits its
                         // planning; finalization is the only write left for the command.
                         return json{{"input", ReviewHome::finalize_input(h.committed(h.prepared("p-1", "r1")))}};
                       });
       }},

      // --- The review structured state: the write's own commit code and the store's text.
      {"provision_review_structured_state",
       [=] {
         // This family puts its code and the store's text together with a colon and no space,
         // unlike the texts above. The comparison is exact, so the difference matters.
         return review("provision_review_structured_state",
                       std::string("REVIEW_STRUCTURED_PROVISION_COMMIT_FAILED:") + kLocked,
                       [](ReviewHome&) { return json{{"input", review_lifecycle::provision_input("r1")}}; });
       }},
      {"replace_review_structured_state",
       [=] {
         return review("replace_review_structured_state", std::string("REVIEW_STRUCTURED_WRITE_COMMIT_FAILED:") + kLocked,
                       [](ReviewHome& h) {
                         // A replacement starts from a stored state: the review is provisioned
                         // through the command and the replacement is built from the state that
                         // came back.
                         const json state =
                             h.ok("provision_review_structured_state", {{"input", review_lifecycle::provision_input("r1")}});
                         return json{{"input", review_lifecycle::replace_input(state)}};
                       });
       }},
      {"migrate_review_structured_states",
       [=] {
         return review("migrate_review_structured_states",
                       std::string("REVIEW_STRUCTURED_MIGRATION_COMMIT_FAILED:") + kLocked, [](ReviewHome&) {
                         // Two states in one request, for r1 and for r2 with "periodic". The
                         // comparison of the file's bytes then also shows that neither of them was
                         // stored.
                         return json{{"inputs",
                                      {review_lifecycle::provision_input("r1"),
                                       review_lifecycle::provision_input("r2", "periodic")}}};
                       });
       }},

      // --- Representative runs: the store's error under the commit's step label.
      {"db_add_representative_run",
       [=] {
         return experiment("db_add_representative_run",
                           std::string("REPRESENTATIVE_RUN_DATABASE_ERROR: commit representative add: ") + kLocked,
                           [](ExperimentHome& h) {
                             // The experiment and its run are there but the relation is not;
                             // adding it is the write that fails, and the repeat can use the same
                             // relation id.
                             h.add_experiment("exp");
                             h.add_run("r1", "exp");
                             return json{{"input",
                                          {{"relationId", "rel-r1"},
                                           {"experimentId", "exp"},
                                           {"runId", "r1"},
                                           {"occurredAt", "t0"}}}};
                           });
       }},
      {"db_remove_representative_run",
       [=] {
         return experiment("db_remove_representative_run",
                           std::string("REPRESENTATIVE_RUN_DATABASE_ERROR: commit representative remove: ") + kLocked,
                           [](ExperimentHome& h) {
                             // Starts from both relations and removes only r1, at the later time
                             // "t1".
                             representative_pair(h);
                             return json{{"input", {{"experimentId", "exp"}, {"runId", "r1"}, {"occurredAt", "t1"}}}};
                           });
       }},
      {"db_set_representative_run_order",
       [=] {
         return experiment("db_set_representative_run_order",
                           std::string("REPRESENTATIVE_RUN_DATABASE_ERROR: commit representative reorder: ") + kLocked,
                           [](ExperimentHome& h) {
                             representative_pair(h);
                             // The runs were added as r1, r2 and the request asks for r2, r1, so
                             // there is a real change to commit. Asking for the order already
                             // stored could leave nothing to write.
                             return json{{"input",
                                          {{"experimentId", "exp"},
                                           {"orderedRunIds", {"r2", "r1"}},
                                           {"occurredAt", "t1"}}}};
                           });
       }},
      {"db_cleanup_representative_run_relations",
       [=] {
         return experiment("db_cleanup_representative_run_relations",
                           std::string("REPRESENTATIVE_RUN_DATABASE_ERROR: commit representative cleanup: ") + kLocked,
                           [](ExperimentHome& h) {
                             // The clean-up is asked for from the run's side, by owner type and
                             // id, and not by the experiment that lists it.
                             representative_pair(h);
                             return json{{"input", {{"ownerType", "experimentRun"}, {"ownerId", "r1"}, {"occurredAt", "t1"}}}};
                           });
       }},

      {"db_cleanup_experiment_run_file_refs",
       [=] {
         // This answer is a fixed text without SQLite's message. That the COMMIT really waited for
         // its lock is shown here by the time play() measures.
         return staged<CleanupHome>("db_cleanup_experiment_run_file_refs",
                                    "RUN_FILE_REF_CLEANUP_FAILED: Cleanup transaction commit failed.",
                                    [](CleanupHome& h) { return json{{"input", h.input()}}; });
       }},

      // --- Manuscript bindings, the managed root and the output lifecycle.
      {"db_write_manuscript_binding",
       [=] {
         return files("db_write_manuscript_binding", std::string("MANUSCRIPT_BINDING_TRANSACTION_COMMIT_FAILED: ") + kLocked,
                      [](FilesHome&) {
                        // Nothing is arranged: the request expects that no binding exists and asks
                        // for one. The repeat sends the same expectation, so it would be refused
                        // if the first attempt had left its row.
                        return json{{"input",
                                     {{"operation", "ensure"},
                                      {"ownerType", "finding"},
                                      {"ownerId", "f1"},
                                      {"manuscriptChannel", "primary"},
                                      {"expected", {{"exists", false}}},
                                      {"occurredAt", "t-ensure"},
                                      {"bindingId", "b1"}}}};
                      });
       }},
      {"configure_managed_root_first_time",
       [=] {
         // The null stands for no rejection at all; the check it would make is replaced below
         // before the case is played.
         auto played = files("configure_managed_root_first_time", nullptr, [](FilesHome& h) {
           const fs::path root = h.work_dir() / "root";
           // The folder is made before the command is sent, so the choice of root is valid and the
           // COMMIT is what fails.
           fs::create_directories(root);
           return json{{"selectedPath", root.string()}};
         });
         // Not a rejection: the reply says the commit failed, with a snapshot read after
         // the rollback, which shows no root stored.
         played.answered = [](const app::Reply& reply) {
           // Fatal, because the lines after it read the reply's value, which a rejection does not
           // have.
           ASSERT_TRUE(reply) << reply.error().dump();
           const json r = json::parse(reply->dump());
           EXPECT_EQ(r["status"], "FAILED");
           EXPECT_EQ(r["errorCode"], "MANAGED_ROOT_DURABLE_COMMIT_FAILED");
           EXPECT_EQ(r["snapshot"]["durableState"], "NOT_CONFIGURED");
         };
         // Acceptance alone would prove nothing, because this command also answers a failed COMMIT
         // with an accepted reply. The status has to be looked at.
         played.road_back = [](Home& h, const Played& p) {
           EXPECT_EQ(h.accepted(p.command, p.args)["status"], "COMPLETED");
         };
         return played;
       }},
      {"commit_output_lifecycle_transaction",
       [=] {
         return staged<RecordsHome>(
             "commit_output_lifecycle_transaction",
             std::string("OUTPUT_LIFECYCLE_TRANSACTION_COMMIT_FAILED: ") + kLocked, [](RecordsHome& h) {
               // The finding must be stored before it can be soft-deleted; this write is finished
               // before the reader takes hold.
               h.save("findings", records::sample_record("findings", "f1"));
               // One request carries three changes: the finding's deletion, a log record and a
               // recycle entry that refers to the log record by "log-del-f1". They have to stand
               // or fall together, which the comparison of the file's bytes checks.
               return json{
                   {"input",
                    {{"mode", "softDelete"},
                     {"ownerType", "finding"},
                     {"ownerId", "f1"},
                     {"occurredAt", "2024-05-01T10:00:00Z"},
                     {"operationLogRecord",
                      {{"id", "log-del-f1"}, {"operation_type", "softDelete"}, {"source", "user"},
                       {"module", "outputs"}, {"status", "succeeded"}, {"risk_level", "low"}, {"target", "x"},
                       {"summary", "s"}, {"actor_id", "me"}, {"actor_label", "Me"}, {"created_at", "t1"},
                       {"updated_at", "t1"}}},
                     {"recycleEntryRecord",
                      {{"id", "bin-f1"}, {"entity_type", "finding"}, {"entity_id", "f1"}, {"title", "t"},
                       {"module", "outputs"}, {"entity_deleted_at", "t1"}, {"deleted_by", "me"},
                       {"operation_log_id", "log-del-f1"}, {"can_restore", true},
                       {"restore_status", "not_started"}, {"revision", 1}, {"created_at", "t1"},
                       {"updated_at", "t1"}}}}}};
             });
       }},

      // A research output is written inside the planning transaction.
      {"db_save_record",
       [=] {
         return staged<RecordsHome>("db_save_record", std::string("PLANNING_SQLITE: ") + kLocked, [](RecordsHome&) {
           // The output is new, so there is nothing to arrange. The case uses the table "outputs"
           // because that is what takes the generic save through the planning transaction and
           // gives its failure this prefix.
           return json{{"tableName", "outputs"}, {"record", records::sample_record("outputs", "o1")}};
         });
       }},
      {"db_update_record",
       [=] {
         return staged<RecordsHome>("db_update_record", std::string("PLANNING_SQLITE: ") + kLocked, [](RecordsHome& h) {
           // The row has to exist for an update. The request then changes just its description,
           // with the same table and id.
           h.save("outputs", records::sample_record("outputs", "o1"));
           return json{{"tableName", "outputs"}, {"id", "o1"}, {"record", {{"description", "again"}}}};
         });
       }},

      // --- AI conversations, context requests, standard results and settlements.
      {"db_manage_ai_conversation",
       [=] {
         return files("db_manage_ai_conversation", kLocked, [](FilesHome& h) {
           // The seeded conversation has not been managed yet, so the rename expects revision 0. A
           // rename that had landed would have made that expectation wrong for the repeat.
           h.seeded_conversation();
           return json{{"input",
                        {{"conversationId", "c1"}, {"expectedRevision", 0}, {"action", "rename"}, {"title", "Pilot"}}}};
         });
       }},
      {"db_reject_ai_context_request",
       [=] {
         return files("db_reject_ai_context_request", ai_failure("AI_CONTEXT_REQUEST_DECISION_FAILED"),
                      [](FilesHome& h) {
                        // The context request "q1" is still pending after the seeding, so it can
                        // be decided. The request brings its own id for the message that records
                        // the action.
                        h.seeded_conversation();
                        return json{{"input",
                                     {{"conversationId", "c1"},
                                      {"contextRequestId", "q1"},
                                      {"actionMessageId", "m-reject"},
                                      {"decidedAt", "2024-01-02T00:00:00Z"}}}};
                      });
       }},
      {"db_mark_ai_context_request_stale",
       [=] {
         return files("db_mark_ai_context_request_stale", ai_failure("AI_CONTEXT_REQUEST_DECISION_FAILED"),
                      [](FilesHome& h) {
                        // Shares its failure code with the rejection above, as both are decisions
                        // on the same pending request; here a reason is given in place of an
                        // action message.
                        h.seeded_conversation();
                        return json{{"input",
                                     {{"conversationId", "c1"},
                                      {"contextRequestId", "q1"},
                                      {"reason", "the notes moved"},
                                      {"decidedAt", "2024-01-02T00:00:00Z"}}}};
                      });
       }},
      {"db_dismiss_ai_standard_result",
       [=] {
         return files("db_dismiss_ai_standard_result", ai_failure("AI_STANDARD_RESULT_WRITE_FAILED"), [](FilesHome& h) {
           // The result can be dismissed only as the caller last saw it, which the fingerprint
           // "fp" from the seeding stands for.
           h.seeded_conversation();
           return json{{"input",
                        {{"conversationId", "c1"},
                         {"resultId", "x1"},
                         {"expectedVisiblePayloadFingerprint", "fp"},
                         {"decidedAt", "2024-01-02T00:00:00Z"}}}};
         });
       }},
      {"db_fail_ai_standard_result",
       [=] {
         return files("db_fail_ai_standard_result", ai_failure("AI_STANDARD_RESULT_WRITE_FAILED"), [](FilesHome& h) {
           h.seeded_conversation();
           // No confirmation was begun for this result, so there is no authorization to name and
           // the id is null.
           return json{{"input",
                        {{"conversationId", "c1"},
                         {"resultId", "x1"},
                         {"authorizationId", nullptr},
                         {"failureCode", "E"},
                         {"failureMessage", "gone"},
                         {"disposition", "STALE"},
                         {"failedAt", "2024-01-02T00:00:00Z"}}}};
         });
       }},
      {"db_update_ai_standard_result_draft",
       [=] {
         return files("db_update_ai_standard_result_draft", ai_failure("AI_STANDARD_RESULT_WRITE_FAILED"),
                      [](FilesHome& h) {
                        h.seeded_conversation();
                        // Two fingerprints are sent: the old one, "fp", to show which draft is
                        // being edited, and the new one to be stored with the changed payload. If
                        // the edit had landed, the repeat's "fp" would no longer match.
                        return json{{"input",
                                     {{"conversationId", "c1"},
                                      {"resultId", "x1"},
                                      {"expectedVisiblePayloadFingerprint", "fp"},
                                      {"visiblePayload", {{"title", "Edited"}}},
                                      {"visiblePayloadFingerprint", "fp-edited"},
                                      {"validationIssues", json::array()},
                                      {"updatedAt", "2024-01-02T00:00:00Z"}}}};
                      });
       }},
      {"db_begin_ai_standard_result_confirmation",
       [=] {
         return files("db_begin_ai_standard_result_confirmation", ai_failure("AI_STANDARD_RESULT_WRITE_FAILED"),
                      [](FilesHome& h) {
                        h.seeded_conversation();
                        // The confirmation names the parse attempt a1 as well as the result, and
                        // both come from the seeding. The confirmed payload has a fingerprint
                        // separate from that of the visible one.
                        return json{{"input",
                                     {{"conversationId", "c1"},
                                      {"resultId", "x1"},
                                      {"parseCallAttemptId", "a1"},
                                      {"expectedVisiblePayloadFingerprint", "fp"},
                                      {"authorizationId", "auth-1"},
                                      {"confirmedPayload", {{"title", "T"}}},
                                      {"confirmedPayloadFingerprint", "fp-confirmed"},
                                      {"startedAt", "2024-01-02T00:00:00Z"}}}};
                      });
       }},
      // Call attempts along the page's road: conversation c1, then its chat turn r1.
      {"db_prepare_ai_call_attempt",
       [=] {
         return files("db_prepare_ai_call_attempt", ai_failure("AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED"),
                      [](FilesHome& h) {
                        // Only the conversation is made here. The helper that also prepares the
                        // turn cannot be used, because preparing it is the command under test.
                        h.new_conversation();
                        return json{{"input", ai_ledger_fixture::chat_input("r1")}};
                      });
       }},
      {"db_settle_ai_call_attempt_success",
       [=] {
         return files("db_settle_ai_call_attempt_success", ai_failure("AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED"),
                      [](FilesHome& h) {
                        // The turn is prepared for its effect only. It is left open, so this case
                        // can settle it as a success and the next one as a failure.
                        h.started_turn();
                        return json{{"input", ai_ledger_fixture::success_input("r1")}};
                      });
       }},
      {"db_settle_ai_call_attempt_failure",
       [=] {
         return files("db_settle_ai_call_attempt_failure", ai_failure("AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED"),
                      [](FilesHome& h) {
                        // Settles the same kind of open turn the other way; the failure code is
                        // the same, since both outcomes are saved after the provider has been
                        // called.
                        h.started_turn();
                        return json{{"input", ai_ledger_fixture::failure_input("r1")}};
                      });
       }},
      {"db_prepare_ai_retry_regenerate_attempt",
       [=] {
         return files("db_prepare_ai_retry_regenerate_attempt",
                      "code=retry_regenerate_prepare_failed message=Retry/Regenerate canonical preparation could not "
                      "be committed.",
                      [](FilesHome& h) {
                        // The chain is turn r1, its failure, and then attempt r2 for the same
                        // question. The retry needs the id of the user message and the id of the
                        // failed attempt it follows.
                        const std::string question = h.started_turn();
                        // Settled by an accepted command before the reader is opened, so that r1
                        // has ended when its retry is asked for.
                        h.accepted("db_settle_ai_call_attempt_failure",
                                   {{"input", ai_ledger_fixture::failure_input("r1")}});
                        return json{{"input", ai_ledger_fixture::retry_input("r2", question, "r1")}};
                      });
       }},

      // --- Experiment and run metadata: LIFECYCLE_TRANSACTION_FAILED.
      {"db_restore_experiment_run_metadata",
       [=] {
         return experiment("db_restore_experiment_run_metadata",
                           std::string("LIFECYCLE_TRANSACTION_FAILED: ") + kLocked, [](ExperimentHome& h) {
                             // Created and then soft-deleted under "soft-op"; the restore is a
                             // separate operation with its own id.
                             h.add_experiment("e1");
                             h.soft_delete("experiment", "e1", "soft-op");
                             return json{{"input",
                                          {{"ownerType", "experiment"},
                                           {"ownerId", "e1"},
                                           {"occurredAt", "2025-03-02T00:00:00.000Z"},
                                           {"operationId", "restore-op"}}}};
                           });
       }},
      {"db_soft_delete_experiment_run_metadata",
       [=] {
         return experiment("db_soft_delete_experiment_run_metadata",
                           std::string("LIFECYCLE_TRANSACTION_FAILED: ") + kLocked, [](ExperimentHome& h) {
                             // The experiment is live and nothing else is arranged, so the request
                             // is the first lifecycle step it sees.
                             h.add_experiment("e1");
                             return json{{"input",
                                          {{"ownerType", "experiment"},
                                           {"ownerId", "e1"},
                                           {"occurredAt", "2025-03-01T00:00:00.000Z"},
                                           {"operationId", "soft-op"}}}};
                           });
       }},
      {"db_confirm_experiment_run_hard_metadata_delete",
       [=] {
         auto played = experiment("db_confirm_experiment_run_hard_metadata_delete",
                                  std::string("LIFECYCLE_TRANSACTION_FAILED: ") + kLocked, [](ExperimentHome& h) {
                                    // The token is issued in the arrangement, when the deleted
                                    // experiment and its dependent rows are in place, because the
                                    // confirmation is given for the owner as it was inspected.
                                    h.deleted_experiment();
                                    return json{{"input",
                                                 {{"preflightToken", h.issue("experiment", "e1")["preflightToken"]},
                                                  {"occurredAt", "2025-04-01T00:00:00.000Z"},
                                                  {"operationId", "hard-op"}}}};
                                  });
         // The token is spent whatever happened after it was taken: the owner is
         // inspected and a new one issued.
         played.road_back = [](Home& h, const Played& p) {
           // A cast to a reference throws std::bad_cast if the home were of another type, so a
           // mistake in the table would show here at once.
           auto& home = dynamic_cast<ExperimentHome&>(h);
           // Sends the original request again and expects it to be refused: the rollback undid the
           // database's changes but did not give the token back.
           EXPECT_EQ(home.err(p.command, p.args), "LIFECYCLE_PREFLIGHT_CONSUMED");
           const std::string token = home.issue("experiment", "e1")["preflightToken"];
           // The new token is used under a new operation id, "hard-op-2", instead of the one the
           // failed attempt carried.
           auto removed = home.confirm(token, "hard-op-2");
           ASSERT_TRUE(removed) << removed.error().dump();
           // Both the experiment and its file reference must be gone, which shows that the second
           // attempt removed the dependent rows too.
           EXPECT_EQ(home.count("SELECT count(*) FROM experiments WHERE id = 'e1'"), 0);
           EXPECT_EQ(home.count("SELECT count(*) FROM file_refs WHERE owner_id = 'e1'"), 0);
         };
         return played;
       }},
  };
}

// A read transaction of another connection: while it lasts, no COMMIT of the file
// can take its exclusive lock.
sqlite::Connection hold_reader(const fs::path& database) {
  // A connection separate from the command's. SQLite would not set a connection's own read against
  // its own COMMIT, so the lock has to be held by another.
  auto reader = sqlite::Connection::open(database.string(), store::kReadWriteOpenFlags);
  EXPECT_TRUE(reader) << reader.error().message;
  if (!reader) return {};
  // BEGIN alone takes no lock in SQLite; the SELECT takes the shared one, and the open transaction
  // keeps it. A writer can still start and prepare its changes beside it, and is stopped only when
  // its COMMIT needs the exclusive lock.
  auto held = reader->exec("BEGIN; SELECT count(*) FROM sqlite_schema;");
  EXPECT_TRUE(held) << held.error().message;
  // The transaction lives as long as this connection stays open, so the caller has to keep the
  // returned object across the command.
  return std::move(*reader);
}

// One case from its state to its road back, with the reader held across its command.
void play(Played& p) {
  // Done before the reader is opened, because the arrangement makes commits of its own and these
  // would be blocked as well.
  p.args = p.arrange(*p.home);
  // Taken after the arrangement, whose writes belong to the starting state, and before the
  // command, so that any byte that differs later comes from the command.
  const std::string before = file_contents(p.home->database());
  auto reader = hold_reader(p.home->database());
  // The clock starts once the reader is in place, so the arrangement and the opening of the reader
  // do not count towards the wait. A steady clock is not moved by changes of the system time.
  const auto sent = std::chrono::steady_clock::now();
  const app::Reply reply = p.home->invoke(p.command, p.args);
  const auto waited = std::chrono::steady_clock::now() - sent;
  // Ends the read so that the road back can commit. It also proves that the reader was there all
  // along: SQLite refuses a COMMIT when no transaction is open.
  EXPECT_TRUE(reader.exec("COMMIT;"));
  reader.close();

  p.answered(reply);
  // The COMMIT gave up only once the connection's busy wait had run out: a command
  // that opened its connection without one would fail at once in a busy moment.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  // Nothing landed: the file is as it was and no journal of the write is left.
  EXPECT_TRUE(file_contents(p.home->database()) == before);
  // In rollback-journal mode the journal beside the database belongs to a write still under way.
  // One left behind would mean that the failed transaction had not been rolled back, even if the
  // database's bytes were unchanged.
  EXPECT_FALSE(fs::exists(p.home->database().string() + "-journal"));
  // Set by the few cases that must check something outside the database. It runs before the road
  // back, which may do the very thing that must not have happened yet.
  if (p.also) p.also(p);
  // Needs the reader gone and the comparisons done, since this is the step that changes the file.
  p.road_back(*p.home, p);
}

// Runs in two phases. Homes are first built one after another on this thread, then each case gets
// a thread for its arrangement, its blocked command and its road back. Nearly all of the time is
// spent waiting for locks on separate files, so the waits overlap.
TEST(FailedCommit, EachCommandNamesItsLostCommitLeavesTheFileAsItWasAndFindsItsWayBack) {
  const auto table = cases();
  // Homes are made one at a time: each points the process's XDG_DATA_HOME at its own
  // folder while it selects its paths.
  std::vector<Played> played;
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // Calls the case's factory, which builds the home now. The vector is complete before any
    // thread starts and must not grow afterwards, because the threads refer to its elements.
    played.push_back(c.play());
  }
  // The cases share nothing else, so they run side by side and the table waits out
  // about one busy wait in all.
  std::vector<std::jthread> running;
  // The threads are joined when `running` is destroyed. It is declared after `table` and `played`
  // and so goes first, which keeps the cases and their homes alive until the last thread has
  // ended.
  for (std::size_t i = 0; i < played.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run; the
    // vectors are captured by reference, and each thread touches only its own element of `played`.
    running.emplace_back([&, i] {
      // GoogleTest keeps traces per thread, so the one set while the homes were made does not
      // reach here. Without it a failure among many parallel cases would not tell which command it
      // belongs to.
      SCOPED_TRACE(table[i].name);
      play(played[i]);
    });
  }
}

}  // namespace
}  // namespace tarvend::test::commit_failure
