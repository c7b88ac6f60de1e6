// Save As driven as the page drives it, through tarvend-invoke: the guard, the journal
// row, D1, D2 and the later moves in one process; a second process on the same data
// folder contains and reconciles the bare D2 rows the first one left.
#include <gtest/gtest.h>

#include <fstream>

#include "common/digest.hpp"
#include "invoke_driver.hpp"
#include "journal_fixture.hpp"
#include "shell/commands.hpp"
#include "store/db.hpp"

namespace tarvend::test::save_as_journal {
namespace {

namespace fs = std::filesystem;

// Drives the program by command name and JSON over a temporary home folder. A test starts a Save
// As, passes each returned row into the next move, and can end one program and start another on
// the same home. What passes between two programs is then the database and the manuscripts alone.
// Some checks read the database directly, beside the program's own answers.
class SaveAsThroughInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolves symbolic links in the temporary path first, so the targets built from it below are
    // already in canonical form.
    home_ = fs::canonical(dir_.path());
    folder_ = home_ / "manuscripts";
    fs::create_directories(folder_);
  }

  // Everything the page does up to the journal row, for `<folder>/<target_name or id>.md`.
  json start(InvokeDriver& program, const std::string& id, const std::string& text, json& d1,
             const std::string& target_name = "") {
    // `d1` is filled with the request that the create-new command takes later, so a test can stop
    // between the journal row and the file. `target_name` lets a new operation id aim at a file
    // another operation had reserved.
    return start_save_as(program, folder_ / ((target_name.empty() ? id : target_name) + ".md"), id, text, d1);
  }

  // The expectation comes from the row passed in, so each move has to be given the row the last
  // one returned. An older row would be refused as stale.
  json move(InvokeDriver& program, const json& row, const json& mutation) {
    return program.ok("transition_save_as_operation",
                      {{"input", {{"operationId", row["operationId"]},
                                  {"expected", expectation_json(row)},
                                  {"mutation", mutation}}}});
  }

  json readback(InvokeDriver& program, const std::string& id) {
    return program.ok("readback_save_as_operation", {{"operationId", id}});
  }

  // Opened read-only, so a check cannot change what it looks at. A failed query gives -1, a value
  // no count can have, and the comparison then fails as well.
  std::int64_t count(const std::string& sql) const {
    auto db = sqlite::Connection::open((home_ / "local.morvik.desktop" / store::kDatabaseFileName).string(),
                                       store::kReadOnlyOpenFlags);
    EXPECT_TRUE(db);
    auto value = sqlite::query_int(*db, sql);
    EXPECT_TRUE(value) << value.error().message;
    return value.value_or(-1);
  }

  TempDir dir_;
  fs::path home_;
  fs::path folder_;
};

TEST_F(SaveAsThroughInvoke, OneSaveAsRunsToPresentationAndASecondProcessReconcilesWhatTheFirstLeftOpen) {
  const std::string text = "# Chapter\n\nSaved as ✓\n";
  {
    // The inner block ends the first program before the second one starts, so the rows it leaves
    // open belong to a process that is gone.
    InvokeDriver first(home_);
    json d1;
    const json created = start(first, "op-main", text, d1);
    EXPECT_EQ(created["stage"], "pre_d1_claimed");
    EXPECT_EQ(created["createdAt"], created["updatedAt"]);
    EXPECT_NE(created["createdAt"], "2020-01-01T00:00:00.000Z");

    const json result = first.ok("save_as_create_new_with_readback", {{"input", d1}});
    EXPECT_EQ(result["readbackText"], text);
    EXPECT_EQ(result["writeApplied"], true);
    // The length is counted in bytes. The check mark takes three bytes in UTF-8, so this text of
    // 22 characters is 24 bytes long.
    EXPECT_EQ(result["proof"]["byteLength"], text.size());
    EXPECT_EQ(file_contents(folder_ / "op-main.md"), text);
    // The guard is gone once the outcome is durable.
    EXPECT_EQ(first.err("validate_save_as_target_guard", {{"proof", d1["guardProof"]}, {"target", d1["target"]}}),
              "SAVE_AS_GUARD_STALE");

    // No transition was sent since the journal row was created. The create-new command itself
    // brought the row to d1_confirmed, with the same target identity hash that its reply carries.
    const json confirmed = readback(first, "op-main");
    EXPECT_EQ(confirmed["stage"], "d1_confirmed");
    EXPECT_EQ(confirmed["d1PhysicalIdentityHash"], result["proof"]["physicalTargetIdentityHash"]);
    const json d2 = first.ok("atomic_commit_save_as_d2",
                             {{"input", {{"operationId", "op-main"}, {"expected", expectation_json(confirmed)}}}});
    EXPECT_EQ(d2["state"], "created");
    EXPECT_EQ(d2["fileRef"]["id"], "save-as-d2-op-main");
    EXPECT_EQ(d2["operation"]["targetFileRefId"], "save-as-d2-op-main");
    const json r3 = move(first, d2["operation"], {{"intent", "enter_r3_activation_pending"}});
    const json p4 = move(first, r3, {{"intent", "enter_p4_presentation_pending"}});
    EXPECT_EQ(p4["stage"], "p4_presentation_pending");
    // Each move adds one: the registration left the row at 3, r3_activation_pending made it 4 and
    // this stage 5.
    EXPECT_EQ(p4["revision"], 5);

    // A stale move is refused with the journal's error as an object.
    const json stale = first.err("transition_save_as_operation",
                                 {{"input", {{"operationId", "op-main"},
                                             {"expected", expectation_json(r3)},
                                             {"mutation", {{"intent", "enter_p4_presentation_pending"}}}}}});
    ASSERT_TRUE(stale.is_object()) << stale.dump();
    EXPECT_EQ(stale["code"], "SAVE_AS_OPERATION_REVISION_CONFLICT");
    EXPECT_EQ(stale["mustReread"], true);
    EXPECT_EQ(stale.size(), 9u);

    // Two Save As left with their registration outcome open; one target then vanishes.
    for (const std::string id : {"op-bare", "op-gone"}) {
      json request;
      start(first, id, "text of " + id + "\n", request);
      first.ok("save_as_create_new_with_readback", {{"input", request}});
      // The registration is never attempted for these two. They are moved straight to the stage
      // that stands for an unknown outcome, so no file reference exists for them when the second
      // program takes over.
      move(first, readback(first, id), {{"intent", "enter_d2_commit_unknown"}});
    }
    EXPECT_EQ(first.finish(), 0);
  }
  // Removed between the two programs, so the first one proved the file and the second finds it
  // missing.
  fs::remove(folder_ / "op-gone.md");
  EXPECT_EQ(count("SELECT count(*) FROM file_refs WHERE id = 'save-as-d2-op-main' AND title = path"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM save_as_reconciliation_audit_events WHERE operation_id = 'op-main' "
                  "AND event_type = 'd2_atomic_commit_confirmed'"),
            1);

  InvokeDriver second(home_);
  // The rows come in the order they were created. op-main is among them because its stage,
  // p4_presentation_pending, is not an end.
  const json open = second.ok("list_reconcilable_save_as_operations", {{"limit", 100}});
  std::vector<std::string> listed;
  for (const auto& r : open) listed.push_back(r["operationId"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"op-main", "op-bare", "op-gone"}));

  const json bare = readback(second, "op-bare");
  // A claim raises the revision, so the containment below has to be built on `claimed`; `bare`
  // would be stale.
  const json claimed = second.ok("claim_save_as_operation_observation",
                                 {{"input", {{"operationId", "op-bare"},
                                             {"expected", expectation_json(bare)},
                                             {"observationGeneration", 1}}}});
  EXPECT_EQ(claimed["reconciliationState"], "claimed");
  const json contained = second.ok("contain_unknown_save_as_d2",
                                   {{"input", {{"operationId", "op-bare"},
                                               {"expected", expectation_json(claimed)},
                                               {"actionId", "contain-op-bare"}}}});
  EXPECT_EQ(contained["state"], "containment");
  // The fence token is created by the containment and reaches the confirmation through the reply.
  // The same program must send both calls, since the containing generation alone may confirm.
  const json reconciled = second.ok("confirm_contained_save_as_d2",
                                    {{"input", {{"operationId", "op-bare"},
                                                {"expected", expectation_json(contained["operation"])},
                                                {"containmentFenceToken", contained["operation"]["containmentFenceToken"]},
                                                {"actionId", "confirm-op-bare"}}}});
  EXPECT_EQ(reconciled["state"], "reconciled");
  EXPECT_EQ(reconciled["operation"]["stage"], "d2_reconciled_terminal");
  EXPECT_EQ(reconciled["fileRef"]["id"], "save-as-d2-op-bare");

  const json gone = readback(second, "op-gone");
  // No claim comes first here, so containment does not depend on one. The missing target makes the
  // outcome a recorded conflict, which is still a successful reply.
  const json conflict = second.ok("contain_unknown_save_as_d2",
                                  {{"input", {{"operationId", "op-gone"},
                                              {"expected", expectation_json(gone)},
                                              {"actionId", "contain-op-gone"}}}});
  EXPECT_EQ(conflict["state"], "conflict");
  EXPECT_EQ(conflict["operation"]["blockingCode"], "D2_UNKNOWN_PHYSICAL_TARGET_MISSING");

  // The two lists split the outcomes: the conflict stays visible as a notice, while op-bare has
  // left this list and appears among the reconciled rows.
  const json visible = second.ok("list_visible_save_as_d2_containment", {{"limit", 10}});
  ASSERT_EQ(visible.size(), 1u);
  EXPECT_EQ(visible[0]["operationId"], "op-gone");
  const json terminal = second.ok("list_reconciled_terminal_save_as_d2_operations", {{"limit", 10}});
  ASSERT_EQ(terminal.size(), 1u);
  EXPECT_EQ(terminal[0]["operationId"], "op-bare");
  const json audit = second.ok("audit_terminal_save_as_d2_integrity", {{"input", {{"operationId", "op-bare"}}}});
  EXPECT_EQ(audit["integrityState"], "verified");
  EXPECT_EQ(second.finish(), 0);
}

// A process that ends after the journal row and before D1, or after D1 and before
// the registration, leaves the target reserved. The next process finds both rows in
// its list and closes them through the existing moves; the written file stays, and
// both targets can be saved to again.
TEST_F(SaveAsThroughInvoke, RowsAProcessLeftBeforeTheRegistrationAreClosedByTheNext) {
  json pre_d1_request;
  json d1_request;
  {
    InvokeDriver first(home_);
    // op-pre stops here, with its journal row made and its file never written. op-d1 goes one step
    // further, to a written and proved file without a registration.
    start(first, "op-pre", "never written\n", pre_d1_request);
    start(first, "op-d1", "written once\n", d1_request);
    first.ok("save_as_create_new_with_readback", {{"input", d1_request}});
    EXPECT_EQ(readback(first, "op-d1")["stage"], "d1_confirmed");
    // The process that made them may still move them on: they are not its to close.
    EXPECT_EQ(first.ok("list_reconcilable_save_as_operations", {{"limit", 100}}), json::array());
    EXPECT_EQ(first.finish(), 0);
  }

  InvokeDriver second(home_);
  std::vector<std::string> listed;
  for (const auto& r : second.ok("list_reconcilable_save_as_operations", {{"limit", 100}}))
    listed.push_back(r["operationId"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"op-pre", "op-d1"}));

  // The row has no file to prove or register, so one move closes it. The mutation's own field is
  // spelled blocking_code, unlike the camel-case keys around it.
  const json closed =
      move(second, readback(second, "op-pre"), {{"intent", "close_pre_d1"}, {"blocking_code", "SAVE_AS_OPERATION_STALE"}});
  EXPECT_EQ(closed["stage"], "pre_d1_closed");

  // A d1_confirmed row cannot be contained directly. It first has to enter d2_commit_unknown, and
  // the containment is then built on the row that move returns.
  const json unknown = move(second, readback(second, "op-d1"), {{"intent", "enter_d2_commit_unknown"}});
  const json contained = second.ok("contain_unknown_save_as_d2", {{"input", {{"operationId", "op-d1"},
                                                                              {"expected", expectation_json(unknown)},
                                                                              {"actionId", "contain-op-d1"}}}});
  EXPECT_EQ(contained["state"], "containment");
  const json reconciled =
      second.ok("confirm_contained_save_as_d2",
                {{"input", {{"operationId", "op-d1"},
                            {"expected", expectation_json(contained["operation"])},
                            {"containmentFenceToken", contained["operation"]["containmentFenceToken"]},
                            {"actionId", "confirm-op-d1"}}}});
  EXPECT_EQ(reconciled["operation"]["stage"], "d2_reconciled_terminal");
  EXPECT_EQ(second.ok("list_reconcilable_save_as_operations", {{"limit", 100}}), json::array());
  // Reconciling registers the file as it is: the content is what the first program wrote, and no
  // file has appeared for the row that was closed early.
  EXPECT_EQ(file_contents(folder_ / "op-d1.md"), "written once\n");
  EXPECT_FALSE(fs::exists(folder_ / "op-pre.md"));

  // Both targets are free again: the one never written takes a new Save As at once.
  json again;
  // A new operation id with op-pre as the target name. It succeeds because closing the old row
  // released the target; while the row was open the target stayed reserved.
  EXPECT_EQ(start(second, "op-pre-again", "now written\n", again, "op-pre")["stage"], "pre_d1_claimed");
  EXPECT_EQ(second.ok("save_as_create_new_with_readback", {{"input", again}})["readbackText"], "now written\n");
  EXPECT_EQ(second.finish(), 0);
}

TEST_F(SaveAsThroughInvoke, MalformedArgumentsAreRefusedBeforeAnythingRuns) {
  InvokeDriver program(home_);
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  // The messages are compared whole. 4294967296 is one more than a u32 can hold and is reported as
  // a wrong value, while -1 is reported as a wrong type. With an empty `expected`, the missing
  // revision is named before the unknown intent. An array stands for the fields in order, so two
  // entries are too many for a struct of one.
  const std::vector<Case> cases = {
      {"list_reconcilable_save_as_operations", {{"limit", 4294967296ull}},
       "invalid args `limit` for command `list_reconcilable_save_as_operations`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"list_visible_save_as_d2_containment", {{"limit", -1}},
       "invalid args `limit` for command `list_visible_save_as_d2_containment`: invalid type: integer `-1`, "
       "expected u32"},
      {"list_reconciled_terminal_save_as_d2_operations", json::object(),
       "invalid args `limit` for command `list_reconciled_terminal_save_as_d2_operations`: command "
       "list_reconciled_terminal_save_as_d2_operations missing required key limit"},
      {"transition_save_as_operation",
       {{"input", {{"operationId", "x"}, {"expected", json::object()}, {"mutation", {{"intent", "x"}}}}}},
       "invalid args `input` for command `transition_save_as_operation`: missing field `revision`"},
      {"audit_terminal_save_as_d2_integrity", {{"input", json::array({"a", "b"})}},
       "invalid args `input` for command `audit_terminal_save_as_d2_integrity`: invalid length 2, expected struct "
       "SaveAsD2TerminalIntegrityInput with 1 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The error is a plain string here, unlike the object with a code that the journal itself
    // returns for a stale move.
    EXPECT_EQ(program.err(c.command, c.args), c.error);
  }
  // Nothing was written: no journal row exists and the readback answers null.
  EXPECT_TRUE(program.ok("readback_save_as_operation", {{"operationId", "x"}}).is_null());
  EXPECT_EQ(program.finish(), 0);
}

TEST(SaveAsCommandArguments, RepeatedKeysOtherCasesAndAMissingAuthorityAreRefusedFirst) {
  TestApp app;
  // The arguments are passed as raw text because a JSON object built in the test could not keep a
  // repeated key. If a call succeeds, the empty string returned makes the comparison fail too.
  auto refused = [&](const std::string& command, std::string_view args) {
    auto reply = app.invoke_text(shell::command_table(), command, args);
    EXPECT_FALSE(reply);
    return reply ? std::string() : reply.error().get<std::string>();
  };
  // No database exists in this app: each refusal comes before any is opened.
  EXPECT_EQ(refused("create_save_as_operation", R"({"record": {"operationId": "a", "operationId": "b"}})"),
            "invalid args `record` for command `create_save_as_operation`: duplicate field `operationId`");
  // Stage names are case-sensitive: the same letters in another case are an unknown variant, and
  // the message lists the accepted names.
  EXPECT_EQ(refused("transition_save_as_operation",
                    R"({"input": {"operationId": "a", "expected": {"revision": 0, "commitFenceRevision": 0,
                        "stage": "Pre_D1_Claimed"}, "mutation": {"intent": "close_pre_d1"}}})"),
            "invalid args `input` for command `transition_save_as_operation`: unknown variant `Pre_D1_Claimed`, "
            "expected one of `pre_d1_claimed`, `d1_commit_unknown`, `d1_confirmed`, `d2_commit_unknown`, "
            "`d2_confirmed`, `r3_activation_pending`, `p4_presentation_pending`, `completed`, "
            "`finalization_compensated`, `pre_d1_closed`, `reconciliation_blocked`, `d2_reconciliation_contained`, "
            "`d2_reconciliation_conflict`, `d2_reconciled_terminal`");
  // The input is empty as well, yet the error speaks of the authority. It is therefore looked up
  // before the input is decoded, here and in the next call.
  EXPECT_EQ(refused("atomic_commit_save_as_d2", R"({"input": {}})"),
            "state not managed for field `authority` on command `atomic_commit_save_as_d2`");
  EXPECT_EQ(refused("save_as_create_new_with_readback", R"({"input": {}})"),
            "state not managed for field `authority` on command `save_as_create_new_with_readback`");
  // Checked last, after all the refusals, since a command that opened the store before it looked
  // at its arguments would have left the file behind.
  EXPECT_FALSE(fs::exists(app.data_home() / "local.morvik.desktop" / store::kDatabaseFileName));
}

}  // namespace
}  // namespace tarvend::test::save_as_journal
