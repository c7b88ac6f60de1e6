// Manuscript bindings through their commands on a real database: every operation with
// its optimistic expected state, the slot checks, soft-deleted rows, experiment runs,
// the two reads and the transaction frame.
#include "files/manuscript_binding.hpp"

#include <gtest/gtest.h>

#include "common/fault_point.hpp"
#include "files_app_fixture.hpp"
#include "store/db.hpp"

using namespace tarvend;
using namespace tarvend::files;
using nlohmann::json;

namespace {

// Builds requests for the binding commands. Tests pass the binding one reply returned on as the
// expected state of the next request, as a real caller would.
class Bindings : public test::FilesAppTest {
 protected:
  // Faults are armed for the whole process, so one left armed would break the store for the next
  // test.
  void TearDown() override { fault::disarm_all(); }

  // Inserts the row directly, so a test can set up references with any owner, kind or role. No
  // file is created: the bindings under test look at rows only.
  void add_ref(const std::string& id, const std::string& owner_type, const std::string& owner_id,
               const std::string& channel, const std::string& kind, const std::string& role, const std::string& mode) {
    // The values are pasted into the SQL text, so none may contain a single quote. The path is
    // built from the id, which keeps the paths of different references apart.
    exec(
        "INSERT INTO file_refs (id, owner_type, owner_id, file_type, path, title, created_at, updated_at, "
        "resource_kind, file_role, location_mode, path_identity_key, manuscript_channel) VALUES ('" +
        id + "', '" + owner_type + "', '" + owner_id + "', 'markdown', '/m/" + id + "', 'T', 't0', 't0', '" + kind +
        "', '" + role + "', '" + mode + "', '/m/" + id + "', '" + channel + "')");
  }
  // The usual references of the finding f1: a folder, two managed manuscripts, an
  // external one.
  void add_finding_refs() {
    // `doc` and `doc2` are alike in all but their id, so a test can move a slot from one to the
    // other; `ext` differs from them in its location mode alone.
    add_ref("folder", "finding", "f1", "primary", "folder", "defaultFolder", "managed");
    add_ref("doc", "finding", "f1", "primary", "file", "manuscript", "managed");
    add_ref("doc2", "finding", "f1", "primary", "file", "manuscript", "managed");
    add_ref("ext", "finding", "f1", "primary", "file", "manuscript", "external");
  }

  // The defaults address the primary channel of finding f1. Keys in `extra` are added to the
  // request and replace those of the same name.
  static json input(const std::string& operation, const json& expected, const json& extra = json::object(),
                    const std::string& owner_type = "finding", const std::string& owner_id = "f1",
                    const std::string& channel = "primary") {
    // The time is made from the operation's name and ends up in `updatedAt`, so a setCurrent
    // leaves "t-setCurrent" there and a test can tell which operation wrote last.
    json in = {{"operation", operation},       {"ownerType", owner_type}, {"ownerId", owner_id},
               {"manuscriptChannel", channel}, {"expected", expected},    {"occurredAt", "t-" + operation}};
    // Callers that pass {} for `extra` hand over a null json and not an empty object, and update()
    // throws on anything but an object.
    if (!extra.is_null()) in.update(extra);
    return in;
  }
  // The caller's claim that no binding is stored yet. It is compared with the database like any
  // other expected state and is no mere default.
  static json absent() { return {{"exists", false}}; }
  // The expected state that matches a stored binding record.
  static json expecting(const json& binding) {
    // Holds the version time and all three slots, so a change to any of them since the record was
    // read makes the request stale. The id is not part of it.
    return {{"exists", true},
            {"updatedAt", binding["updatedAt"]},
            {"defaultFolderFileRefId", binding["defaultFolderFileRefId"]},
            {"defaultManuscriptFileRefId", binding["defaultManuscriptFileRefId"]},
            {"currentFileRefId", binding["currentFileRefId"]}};
  }

  json write_ok(const json& in) { return ok("db_write_manuscript_binding", {{"input", in}}); }
  // Hands back the error text for comparison; the test fails if the write goes through.
  std::string write_err(const json& in) { return err("db_write_manuscript_binding", {{"input", in}}); }
  // The stored binding of f1, as the identity read reports it.
  json stored(const std::string& owner_type = "finding", const std::string& owner_id = "f1",
              const std::string& channel = "primary") {
    // Goes through the separate read command, so a write is compared with what the database holds
    // and not with its own reply. The result is null if there is no binding.
    return ok("db_read_manuscript_binding_identity",
              {{"ownerType", owner_type}, {"ownerId", owner_id}, {"manuscriptChannel", channel}})["binding"];
  }
  // Works once per test for f1: it claims that no binding exists, and a second call would be
  // stale.
  json ensured() { return write_ok(input("ensure", absent(), {{"bindingId", "b1"}}))["binding"]; }
};

}  // namespace

// Ensure creates a binding with empty slots if there is none and otherwise returns the one that is
// there. The expected state has to be right in both cases.
TEST_F(Bindings, EnsureCreatesAnEmptyBindingOnce) {
  // The id is stored with its blanks, as the record below shows. Trimming serves only to find out
  // whether the id is empty.
  const json created = write_ok(input("ensure", absent(), {{"bindingId", " b1 "}}));
  EXPECT_EQ(created["changed"], true);
  // Both times come from the request's `occurredAt` and not from a clock, which is what makes the
  // whole record comparable.
  EXPECT_EQ(created["binding"], (json{{"id", " b1 "},
                                      {"ownerType", "finding"},
                                      {"ownerId", "f1"},
                                      {"manuscriptChannel", "primary"},
                                      {"defaultFolderFileRefId", nullptr},
                                      {"defaultManuscriptFileRefId", nullptr},
                                      {"currentFileRefId", nullptr},
                                      {"schemaVersion", 2},
                                      {"createdAt", "t-ensure"},
                                      {"updatedAt", "t-ensure"},
                                      {"deletedAt", nullptr}}));
  // The reply and the stored row agree in every field, so the reply can be used as the next
  // expected state.
  EXPECT_EQ(stored(), created["binding"]);

  // Ensuring again writes nothing; the binding id is not needed then.
  const json again = write_ok(input("ensure", expecting(created["binding"])));
  // Both requests carry the time "t-ensure", so an equal `updatedAt` alone would prove nothing;
  // this flag says that no write took place.
  EXPECT_EQ(again["changed"], false);
  EXPECT_EQ(again["binding"], created["binding"]);
  // The request would be valid for a new binding, but one exists. The false claim is refused and
  // the existing binding is not returned.
  EXPECT_EQ(write_err(input("ensure", absent(), {{"bindingId", "b9"}})), "MANUSCRIPT_BINDING_STALE_EXPECTED_STATE");

  // The owner f2 has no binding, so a creation is due and the id is needed. A null and a blank id
  // both count as missing.
  for (const json& id : {json(nullptr), json(" \t")}) {
    EXPECT_EQ(write_err(input("ensure", absent(), {{"bindingId", id}}, "finding", "f2")),
              "MANUSCRIPT_BINDING_ID_REQUIRED");
  }
  // An id taken by another owner's binding.
  EXPECT_TRUE(write_err(input("ensure", absent(), {{"bindingId", " b1 "}}, "finding", "f2"))
                  .starts_with("MANUSCRIPT_BINDING_CREATE_FAILED: "));
  // None of the refused creations left a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM manuscript_bindings"), 1);
}

// Upsert sets both defaults at once. It may fill an empty default but not replace one that is set,
// and it fills the current file only where there is none.
TEST_F(Bindings, UpsertDefaultsCreatesFillsAndNeverChangesADefault) {
  add_finding_refs();
  const json defaults = {
      {"bindingId", "b1"}, {"defaultFolderFileRefId", "folder"}, {"defaultManuscriptFileRefId", "doc"}};
  const json created = write_ok(input("upsertDefaults", absent(), defaults));
  EXPECT_EQ(created["changed"], true);
  EXPECT_EQ(created["binding"]["defaultFolderFileRefId"], "folder");
  EXPECT_EQ(created["binding"]["defaultManuscriptFileRefId"], "doc");
  // The request names no current file, so a new binding starts with its default manuscript as the
  // current one.
  EXPECT_EQ(created["binding"]["currentFileRefId"], "doc");
  EXPECT_EQ(created["binding"]["createdAt"], "t-upsertDefaults");

  // Repeating the stored defaults is accepted and writes nothing, so the version in `created`
  // stays valid for the refusals that follow.
  const json same = write_ok(input("upsertDefaults", expecting(created["binding"]), defaults));
  EXPECT_EQ(same["changed"], false);
  json other_folder = defaults;
  // `doc2` is a file and would not pass as a folder either. The conflict is reported because the
  // comparison with the stored default comes before the check of the reference.
  other_folder["defaultFolderFileRefId"] = "doc2";
  EXPECT_EQ(write_err(input("upsertDefaults", expecting(created["binding"]), other_folder)),
            "MANUSCRIPT_BINDING_DEFAULT_IDENTITY_CONFLICT");
  json no_id = defaults;
  // The id is required here even though the binding exists, unlike for an ensure of an existing
  // binding.
  no_id.erase("bindingId");
  EXPECT_EQ(write_err(input("upsertDefaults", expecting(created["binding"]), no_id)), "MANUSCRIPT_BINDING_ID_REQUIRED");
  json no_folder = defaults;
  // A null folder and, below, a missing manuscript key are each reported by the name of the
  // default that is lacking. There is no partial upsert.
  no_folder["defaultFolderFileRefId"] = nullptr;
  EXPECT_EQ(write_err(input("upsertDefaults", expecting(created["binding"]), no_folder)),
            "MANUSCRIPT_BINDING_DEFAULT_FOLDER_REQUIRED");
  json no_manuscript = defaults;
  no_manuscript.erase("defaultManuscriptFileRefId");
  EXPECT_EQ(write_err(input("upsertDefaults", expecting(created["binding"]), no_manuscript)),
            "MANUSCRIPT_BINDING_DEFAULT_MANUSCRIPT_REQUIRED");

  // On an existing binding with a current file, upsert fills the defaults and keeps it.
  const json binding = write_ok(input("ensure", absent(), {{"bindingId", "b2"}}, "finding", "f2"))["binding"];
  add_ref("f2-folder", "finding", "f2", "primary", "folder", "defaultFolder", "managed");
  add_ref("f2-doc", "finding", "f2", "primary", "file", "manuscript", "managed");
  add_ref("f2-ext", "finding", "f2", "primary", "file", "manuscript", "external");
  // The external file becomes current while both defaults are still empty, the state in which an
  // upsert could wrongly overwrite it.
  const json with_current =
      write_ok(input("setCurrent", expecting(binding), {{"fileRefId", "f2-ext"}}, "finding", "f2"));
  // An id has to be given but does not rename the binding: it stays "b2" and "ignored" is dropped.
  const json filled = write_ok(input(
      "upsertDefaults", expecting(with_current["binding"]),
      {{"bindingId", "ignored"}, {"defaultFolderFileRefId", "f2-folder"}, {"defaultManuscriptFileRefId", "f2-doc"}},
      "finding", "f2"));
  EXPECT_EQ(filled["changed"], true);
  EXPECT_EQ(filled["binding"]["id"], "b2");
  // On creation the default manuscript became current; here the slot was already filled and is
  // left alone.
  EXPECT_EQ(filled["binding"]["currentFileRefId"], "f2-ext");
  EXPECT_EQ(filled["binding"]["defaultManuscriptFileRefId"], "f2-doc");
}

// The three pairs of operations follow the same rules and differ only in their slot, so a single
// loop covers them.
TEST_F(Bindings, SetAndClearOperationsChangeOneSlotEach) {
  add_finding_refs();
  // `key` is the field of the binding record that the pair of operations changes.
  struct Case {
    std::string set, clear, key, file_ref;
  };
  const std::vector<Case> cases = {
      {"setCurrent", "clearCurrent", "currentFileRefId", "ext"},
      {"setDefaultFolder", "clearDefaultFolder", "defaultFolderFileRefId", "folder"},
      {"setDefaultManuscript", "clearDefaultManuscript", "defaultManuscriptFileRefId", "doc"},
  };
  // One binding runs through all cases. Each round empties its slot again and passes the newest
  // version on to the next.
  json binding = ensured();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    // For an owner without a binding the claim `absent()` is true, so the request passes the state
    // check and fails because there is nothing to change.
    EXPECT_EQ(write_err(input(c.set, absent(), {{"fileRefId", c.file_ref}}, "finding", "nobody")),
              "MANUSCRIPT_BINDING_NOT_FOUND");
    EXPECT_EQ(write_err(input(c.clear, absent(), {}, "finding", "nobody")), "MANUSCRIPT_BINDING_NOT_FOUND");
    // A blank id is refused as missing and does not count as a way to empty the slot; the clear
    // operation is for that.
    EXPECT_EQ(write_err(input(c.set, expecting(binding), {{"fileRefId", "  "}})),
              "MANUSCRIPT_BINDING_FILE_REF_ID_REQUIRED");

    const json set = write_ok(input(c.set, expecting(binding), {{"fileRefId", c.file_ref}}));
    EXPECT_EQ(set["changed"], true);
    EXPECT_EQ(set["binding"][c.key], c.file_ref);
    // The request's time becomes the new version, for example "t-setDefaultFolder".
    EXPECT_EQ(set["binding"]["updatedAt"], "t-" + c.set);
    EXPECT_EQ(set["binding"], stored());
    // The old version is stale now.
    EXPECT_EQ(write_err(input(c.clear, expecting(binding))), "MANUSCRIPT_BINDING_STALE_EXPECTED_STATE");
    // Setting the value that is already there succeeds without a write, so the version in `set`
    // still holds for the clear that follows.
    const json unchanged = write_ok(input(c.set, expecting(set["binding"]), {{"fileRefId", c.file_ref}}));
    EXPECT_EQ(unchanged["changed"], false);

    const json cleared = write_ok(input(c.clear, expecting(set["binding"])));
    EXPECT_EQ(cleared["changed"], true);
    EXPECT_EQ(cleared["binding"][c.key], nullptr);
    // Without this the next round would send an outdated expected state and fail as stale.
    binding = cleared["binding"];
  }
  // Three sets and three clears have moved `updatedAt`, but the creation time is still that of the
  // ensure.
  EXPECT_EQ(binding["createdAt"], "t-ensure");
}

// A reference must exist, be live, and fit the binding's owner, the slot's kind, role and location
// mode, and for a manuscript also the channel. The error names the slot and the reference, as in
// "currentFileRefId/nothing".
TEST_F(Bindings, SlotChecksNameTheSlotAndTheReference) {
  add_finding_refs();
  add_ref("deleted", "finding", "f1", "primary", "file", "manuscript", "managed");
  // The row still exists, so the answer is "deleted" and not "not found".
  exec("UPDATE file_refs SET deleted_at = 't1' WHERE id = 'deleted'");
  add_ref("foreign", "finding", "f9", "primary", "file", "manuscript", "managed");
  // The same owner id under another owner type: the id alone does not make a reference belong to
  // the binding.
  add_ref("other-type", "resultItem", "f1", "primary", "file", "manuscript", "managed");
  add_ref("attachment", "finding", "f1", "primary", "file", "attachment", "managed");
  add_ref("notes-folder", "literature", "l1", "dedicated_notes", "folder", "defaultFolder", "managed");
  add_ref("notes-doc", "literature", "l1", "dedicated_notes", "file", "manuscript", "managed");
  const json binding = ensured();
  struct Case {
    std::string operation, file_ref, error;
  };
  // `folder` as the current file is wrong in kind and in role, and so is `doc` as the default
  // folder. Both are reported by kind, which shows that the kind is checked before the role.
  const std::vector<Case> cases = {
      {"setCurrent", "nothing", "MANUSCRIPT_BINDING_FILE_REF_NOT_FOUND: currentFileRefId/nothing"},
      {"setCurrent", "deleted", "MANUSCRIPT_BINDING_FILE_REF_DELETED: currentFileRefId/deleted"},
      {"setCurrent", "foreign", "MANUSCRIPT_BINDING_OWNER_MISMATCH: currentFileRefId/foreign"},
      {"setCurrent", "other-type", "MANUSCRIPT_BINDING_OWNER_MISMATCH: currentFileRefId/other-type"},
      {"setCurrent", "folder", "MANUSCRIPT_BINDING_RESOURCE_KIND_MISMATCH: currentFileRefId/folder"},
      {"setCurrent", "attachment", "MANUSCRIPT_BINDING_FILE_ROLE_MISMATCH: currentFileRefId/attachment"},
      {"setDefaultManuscript", "ext", "MANUSCRIPT_BINDING_LOCATION_MODE_MISMATCH: defaultManuscriptFileRefId/ext"},
      {"setDefaultFolder", "doc", "MANUSCRIPT_BINDING_RESOURCE_KIND_MISMATCH: defaultFolderFileRefId/doc"},
  };
  for (const auto& c : cases) {
    // Refused writes do not move the version, so one expected state serves every case.
    EXPECT_EQ(write_err(input(c.operation, expecting(binding), {{"fileRefId", c.file_ref}})), c.error) << c.file_ref;
  }
  // The external file that was refused as the default manuscript is accepted as the current one:
  // only the default has to be managed.
  EXPECT_EQ(write_ok(input("setCurrent", expecting(binding), {{"fileRefId", "ext"}}))["changed"], true);

  // A literature binding: the default folder may carry another channel of the same
  // owner; a manuscript from another channel may not be current.
  add_ref("outline-folder", "literature", "l1", "literature_outline", "folder", "defaultFolder", "managed");
  const json notes = write_ok(input("ensure", absent(), {{"bindingId", "bl"}}, "literature", "l1", "dedicated_notes"));
  // The binding is on the channel dedicated_notes and the folder on literature_outline, both of
  // literature l1. The folder slot accepts that difference.
  const json foldered = write_ok(input("setDefaultFolder", expecting(notes["binding"]),
                                       {{"fileRefId", "outline-folder"}}, "literature", "l1", "dedicated_notes"));
  EXPECT_EQ(foldered["changed"], true);
  // Differs from an acceptable current file in nothing but its channel, so the refusal can have no
  // other cause.
  add_ref("outline-doc", "literature", "l1", "literature_outline", "file", "manuscript", "managed");
  EXPECT_EQ(write_err(input("setCurrent", expecting(foldered["binding"]), {{"fileRefId", "outline-doc"}}, "literature",
                            "l1", "dedicated_notes")),
            "MANUSCRIPT_BINDING_CHANNEL_MISMATCH: currentFileRefId/outline-doc");
}

// A write checks the binding as it would be stored, including the slots that the operation does
// not touch.
TEST_F(Bindings, EveryFilledSlotIsCheckedOnEveryWrite) {
  add_finding_refs();
  const json binding = write_ok(input(
      "upsertDefaults", absent(),
      {{"bindingId", "b1"}, {"defaultFolderFileRefId", "folder"}, {"defaultManuscriptFileRefId", "doc"}}))["binding"];
  // Moves the current slot to `doc2`, so that `doc` is left in the default slot alone.
  const json moved = write_ok(input("setCurrent", expecting(binding), {{"fileRefId", "doc2"}}))["binding"];
  // Deletes the reference behind the binding's back; the binding row and its version do not
  // change.
  exec("UPDATE file_refs SET deleted_at = 't2' WHERE id = 'doc'");
  // Clearing the current slot has nothing to do with `doc`, yet the whole write is refused and the
  // error names the slot that is at fault.
  EXPECT_EQ(write_err(input("clearCurrent", expecting(moved))),
            "MANUSCRIPT_BINDING_FILE_REF_DELETED: defaultManuscriptFileRefId/doc");
  // The current slot still holds `doc2`: the refused clear was not carried out in part.
  EXPECT_EQ(stored(), moved);
}

// The operation "bogus" does not exist. As long as the expected state is wrong the answer is
// "stale", and only a matching state brings out the unsupported operation.
TEST_F(Bindings, TheExpectedStateMustMatchBeforeTheOperationIsLookedAt) {
  add_finding_refs();
  const json binding = write_ok(input(
      "upsertDefaults", absent(),
      {{"bindingId", "b1"}, {"defaultFolderFileRefId", "folder"}, {"defaultManuscriptFileRefId", "doc"}}))["binding"];
  // Gives a correct expected state with one field altered, so that each case is stale for a single
  // reason.
  auto changed = [&](const std::string& key, const json& value) {
    json e = expecting(binding);
    // Null is itself a value under test, so a discarded json serves as the sign for leaving the
    // key out.
    if (value.is_discarded()) {
      e.erase(key);
    } else {
      e[key] = value;
    }
    return e;
  };
  // A missing key is not skipped in the comparison: for a slot that holds `doc`, saying nothing
  // about it is as stale as naming `doc2`. With `exists` false the other fields do not help,
  // although they match.
  const std::vector<std::pair<std::string, json>> stale = {
      {"updatedAt absent", changed("updatedAt", json(json::value_t::discarded))},
      {"updatedAt null", changed("updatedAt", nullptr)},
      {"updatedAt differs", changed("updatedAt", "t-other")},
      {"current absent", changed("currentFileRefId", json(json::value_t::discarded))},
      {"current differs", changed("currentFileRefId", "doc2")},
      {"folder differs", changed("defaultFolderFileRefId", "x")},
      {"exists false", changed("exists", false)},
  };
  for (const auto& [what, expected] : stale) {
    EXPECT_EQ(write_err(input("bogus", expected)), "MANUSCRIPT_BINDING_STALE_EXPECTED_STATE") << what;
  }
  // The same operation with the unaltered state, which shows that the errors above came from the
  // state.
  EXPECT_EQ(write_err(input("bogus", expecting(binding))), "MANUSCRIPT_BINDING_OPERATION_UNSUPPORTED: bogus");
  // No binding and a claim that there is none also match, so the operation is looked at here too.
  EXPECT_EQ(write_err(input("bogus", absent(), {}, "finding", "nobody")),
            "MANUSCRIPT_BINDING_OPERATION_UNSUPPORTED: bogus");
  // The mismatch the other way round: the caller knows a binding that is not there. Even ensure,
  // which could create one, refuses.
  EXPECT_EQ(write_err(input("ensure", json{{"exists", true}, {"updatedAt", "t"}}, {}, "finding", "nobody")),
            "MANUSCRIPT_BINDING_STALE_EXPECTED_STATE");
}

TEST_F(Bindings, RemoveDeletesTheRowWhenExpected) {
  // Removing what is rightly expected to be absent succeeds with `changed` false, whereas set and
  // clear report "not found" in that situation.
  const json none = write_ok(input("remove", absent(), {}, "finding", "nobody"));
  EXPECT_EQ(none, (json{{"changed", false}, {"binding", nullptr}}));
  // If the caller believed that there was a binding, its absence is news and is reported as stale.
  EXPECT_EQ(write_err(input("remove", json{{"exists", true}, {"updatedAt", "t"}}, {}, "finding", "nobody")),
            "MANUSCRIPT_BINDING_STALE_EXPECTED_STATE");
  const json binding = ensured();
  EXPECT_EQ(write_ok(input("remove", expecting(binding))), (json{{"changed", true}, {"binding", nullptr}}));
  // The count has no filter on `deleted_at`, so zero means that the row is really gone and not
  // just marked as deleted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM manuscript_bindings"), 0);
}

// A binding marked as deleted still matches an expected state made from it. Requests that would
// write to its slots are refused, those that need no change pass, and remove deletes the row.
TEST_F(Bindings, ASoftDeletedBindingIsReadableButNotChangeable) {
  add_finding_refs();
  ensured();
  // The mark is set directly in the table; the binding commands' own remove deletes the row
  // outright.
  exec("UPDATE manuscript_bindings SET deleted_at = 't-deleted'");
  const json deleted = stored();
  EXPECT_EQ(deleted["deletedAt"], "t-deleted");
  // Ensure neither revives the deleted binding nor creates a second one; it returns the row with
  // its deletion time.
  const json ensure = write_ok(input("ensure", expecting(deleted)));
  EXPECT_EQ(ensure["changed"], false);
  EXPECT_EQ(ensure["binding"], deleted);
  // The current slot is already empty, so there is nothing to write and the request succeeds.
  EXPECT_EQ(write_ok(input("clearCurrent", expecting(deleted)))["changed"], false);
  // The expected state is correct here. "Stale" is also the answer for a change to a deleted
  // binding, so this code does not always mean that the fields differ.
  EXPECT_EQ(write_err(input("setCurrent", expecting(deleted), {{"fileRefId", "doc"}})),
            "MANUSCRIPT_BINDING_STALE_EXPECTED_STATE");
  EXPECT_EQ(write_err(input(
                "upsertDefaults", expecting(deleted),
                {{"bindingId", "b1"}, {"defaultFolderFileRefId", "folder"}, {"defaultManuscriptFileRefId", "doc"}})),
            "MANUSCRIPT_BINDING_STALE_EXPECTED_STATE");
  // A removal is still allowed and is how the owner gets rid of the old row.
  EXPECT_EQ(write_ok(input("remove", expecting(deleted)))["changed"], true);
  EXPECT_EQ(stored(), nullptr);
}

// Bindings of an experiment run also depend on the run: it must exist and not be deleted, and an
// open switch recovery blocks the removal.
TEST_F(Bindings, ExperimentRunBindingsFollowTheRunsState) {
  // The run inserted next refers to this experiment, so the parent row goes in first.
  exec(
      "INSERT INTO experiments (id, project_id, experiment_name, machine_object, fault_type, sensor_config, data_path, "
      "result_summary, created_local_date, created_local_time, created_at, updated_at, workspace_title_identity) "
      "VALUES ('e1', 'p1', 'E', 'rig', 'none', '[]', '', '', '2024-02-29', '0930', 't', 't', 'e1')");
  exec(
      "INSERT INTO experiment_runs (id, experiment_id, project_id, title, status, created_local_date, "
      "created_local_time, created_at, updated_at, workspace_title_identity) VALUES "
      "('r1', 'e1', 'p1', 'R', 'planned', '2024-03-01', '1405', 't', 't', 'r1')");
  // The binding request itself is in order; what is missing is the run r0. For a finding, as in
  // the tests above, no owner row was needed.
  EXPECT_EQ(write_err(input("ensure", absent(), {{"bindingId", "b0"}}, "experimentRun", "r0")),
            "EXPERIMENT_RUN_NOT_FOUND");
  const json binding = write_ok(input("ensure", absent(), {{"bindingId", "br"}}, "experimentRun", "r1"))["binding"];

  // An open switch recovery of the run's channel keeps the binding.
  std::string columns, values;
  // Each column stands next to its value, written as an SQL literal with its own quotes, so
  // numbers can go in without them. Most values merely fill the row; it is tied to the run r1, the
  // channel primary and the binding `br`, and `phase` is changed later.
  for (const auto& [column, value] :
       std::vector<std::pair<std::string, std::string>>{{"recovery_id", "'rec1'"},
                                                        {"operation_id", "'op1'"},
                                                        {"owner_type", "'experimentRun'"},
                                                        {"run_id", "'r1'"},
                                                        {"experiment_id", "'e1'"},
                                                        {"project_id", "'p1'"},
                                                        {"manuscript_channel", "'primary'"},
                                                        {"phase", "'prepared'"},
                                                        {"binding_id", "'br'"},
                                                        {"expected_run_updated_at", "'t'"},
                                                        {"expected_parent_updated_at", "'t'"},
                                                        {"expected_binding_updated_at", "'t'"},
                                                        {"old_current_file_ref_id", "'a'"},
                                                        {"old_current_file_ref_updated_at", "'t'"},
                                                        {"old_current_path_identity", "'/a'"},
                                                        {"old_current_location_mode", "'managed'"},
                                                        {"default_file_ref_id", "'a'"},
                                                        {"default_file_ref_updated_at", "'t'"},
                                                        {"default_path_identity", "'/a'"},
                                                        {"default_location_mode", "'managed'"},
                                                        {"target_file_ref_id", "'b'"},
                                                        {"target_file_ref_updated_at", "'t'"},
                                                        {"target_path_identity", "'/b'"},
                                                        {"target_location_mode", "'managed'"},
                                                        {"outline_replacements_json", "'[]'"},
                                                        {"run_title_snapshot", "'R'"},
                                                        {"parent_title_snapshot", "'E'"},
                                                        {"project_title_snapshot", "'P'"},
                                                        {"tags_json", "'[]'"},
                                                        {"run_date_snapshot", "'d'"},
                                                        {"run_time_snapshot", "'t'"},
                                                        {"deterministic_writeback_version", "1"},
                                                        {"recorded_at", "'t'"},
                                                        {"writeback_digest", "'x'"},
                                                        {"writeback_byte_length", "0"},
                                                        {"old_current_pre_revision", "'x'"},
                                                        {"target_physical_revision", "'x'"},
                                                        {"target_digest", "'x'"},
                                                        {"target_byte_length", "0"},
                                                        {"old_current_pre_digest", "'x'"},
                                                        {"old_current_expected_post_digest", "'x'"},
                                                        {"old_current_file_name", "'a.md'"},
                                                        {"target_file_name", "'b.md'"},
                                                        {"default_file_name", "'a.md'"},
                                                        {"created_at", "'t'"},
                                                        {"updated_at", "'t'"}}) {
    // Both lists grow in the same pass, so the order of the columns and that of the values cannot
    // drift apart.
    columns += (columns.empty() ? "" : ", ") + column;
    values += (values.empty() ? "" : ", ") + value;
  }
  exec("INSERT INTO experiment_run_manuscript_switch_recoveries (" + columns + ") VALUES (" + values + ")");
  // Built once and sent three times. Refusals do not touch the binding, so its expected state is
  // still right when the last attempt succeeds.
  const json remove = input("remove", expecting(binding), {}, "experimentRun", "r1");
  EXPECT_EQ(write_err(remove), "RUN_SWITCH_RECOVERY_BLOCKED");
  // Ends the recovery before the run is deleted, so that the next refusal can come from the run
  // alone.
  exec("UPDATE experiment_run_manuscript_switch_recoveries SET phase = 'resolved'");
  exec("UPDATE experiment_runs SET deleted_at = 't-gone'");
  EXPECT_EQ(write_err(remove), "EXPERIMENT_RUN_DELETED");
  // This ensure would only return the existing binding, and still the deleted run is reported.
  EXPECT_EQ(write_err(input("ensure", expecting(binding), {}, "experimentRun", "r1")), "EXPERIMENT_RUN_DELETED");
  // With the recovery resolved and the run live again, the request that was refused twice goes
  // through.
  exec("UPDATE experiment_runs SET deleted_at = NULL");
  EXPECT_EQ(write_ok(remove)["changed"], true);
}

// Owner type and channel are checked as a pair, with the same error text from the write and from
// the read.
TEST_F(Bindings, OwnersAndChannelsAreCheckedFirst) {
  // Literature has no primary channel and the other owners shown have no notes channel. Names are
  // compared exactly, so "Primary" and "Finding" are refused for their capital letter.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"literature", "primary", "MANUSCRIPT_BINDING_CHANNEL_INVALID: literature/primary"},
      {"experiment", "dedicated_notes", "MANUSCRIPT_BINDING_CHANNEL_INVALID: experiment/dedicated_notes"},
      {"review", "Primary", "MANUSCRIPT_BINDING_CHANNEL_INVALID: review/Primary"},
      {"project", "primary", "MANUSCRIPT_BINDING_OWNER_UNSUPPORTED: project"},
      {"Finding", "primary", "MANUSCRIPT_BINDING_OWNER_UNSUPPORTED: Finding"},
  };
  for (const auto& [owner, channel, error] : cases) {
    EXPECT_EQ(write_err(input("ensure", absent(), {{"bindingId", "b"}}, owner, "o1", channel)), error);
    EXPECT_EQ(err("db_read_manuscript_binding_identity",
                  {{"ownerType", owner}, {"ownerId", "o1"}, {"manuscriptChannel", channel}}),
              error);
  }
  // Called directly and not through a command, because an ensure for an experiment run, for
  // example, would also need the run's row.
  for (const std::string owner : {"experiment", "experimentRun", "review", "resultItem", "finding", "outputCandidate",
                                  "outputGap", "researchOutput"}) {
    EXPECT_TRUE(validate_owner_channel(owner, "primary")) << owner;
  }
  EXPECT_TRUE(validate_owner_channel("literature", "literature_outline"));
  EXPECT_TRUE(validate_owner_channel("literature", "dedicated_notes"));
}

// The read returns the binding and the rows behind its slots. A reference used in two slots
// appears once, a deleted one is still listed, and one without a row is left out.
TEST_F(Bindings, IdentityReadListsEachReferenceOnceAndSkipsMissingRows) {
  add_finding_refs();
  // An owner without a binding is an ordinary answer with null and an empty list, not an error.
  EXPECT_EQ(ok("db_read_manuscript_binding_identity",
               {{"ownerType", "finding"}, {"ownerId", "f1"}, {"manuscriptChannel", "primary"}}),
            (json{{"binding", nullptr}, {"fileRefs", json::array()}}));
  const json binding = write_ok(input(
      "upsertDefaults", absent(),
      {{"bindingId", "b1"}, {"defaultFolderFileRefId", "folder"}, {"defaultManuscriptFileRefId", "doc"}}))["binding"];
  exec("UPDATE file_refs SET deleted_at = 't-del' WHERE id = 'folder'");
  const json read = ok("db_read_manuscript_binding_identity",
                       {{"ownerType", "finding"}, {"ownerId", "f1"}, {"manuscriptChannel", "primary"}});
  EXPECT_EQ(read["binding"], binding);
  // The three slots name two references, as `doc` is both the default and the current file. The
  // folder comes first and keeps its place although deleted; its `deletedAt` tells the caller.
  EXPECT_EQ(read["fileRefs"], (json::array({{{"id", "folder"},
                                             {"ownerType", "finding"},
                                             {"ownerId", "f1"},
                                             {"manuscriptChannel", "primary"},
                                             {"resourceKind", "folder"},
                                             {"fileRole", "defaultFolder"},
                                             {"locationMode", "managed"},
                                             {"deletedAt", "t-del"}},
                                            {{"id", "doc"},
                                             {"ownerType", "finding"},
                                             {"ownerId", "f1"},
                                             {"manuscriptChannel", "primary"},
                                             {"resourceKind", "file"},
                                             {"fileRole", "manuscript"},
                                             {"locationMode", "managed"},
                                             {"deletedAt", nullptr}}})));

  // A reference whose row is gone (written with the keys off) is left out.
  auto conn = db();
  // With the keys enforced the database would refuse an id that has no row. The setting holds for
  // one connection, so the update has to run on the same one.
  ASSERT_TRUE(conn.exec("PRAGMA foreign_keys = OFF; UPDATE manuscript_bindings SET current_file_ref_id = 'gone';"));
  const json without = ok("db_read_manuscript_binding_identity",
                          {{"ownerType", "finding"}, {"ownerId", "f1"}, {"manuscriptChannel", "primary"}});
  // The folder and `doc`, the latter now through the default slot alone. The missing row does not
  // make the read fail.
  EXPECT_EQ(without["fileRefs"].size(), 2u);
  // The binding still shows the id as stored, so a caller can see that a slot points to nothing.
  EXPECT_EQ(without["binding"]["currentFileRefId"], "gone");
}

// Tells whether a reference is in use by any binding that is not deleted; it asks for neither an
// owner nor a channel.
TEST_F(Bindings, ReferenceQuerySeesOnlyLiveBindings) {
  add_finding_refs();
  write_ok(input("upsertDefaults", absent(),
                 {{"bindingId", "b1"}, {"defaultFolderFileRefId", "folder"}, {"defaultManuscriptFileRefId", "doc"}}));
  auto referenced = [&](const std::string& id) {
    return ok("db_is_file_ref_referenced_by_binding", {{"fileRefId", id}});
  };
  EXPECT_EQ(referenced("folder"), true);
  EXPECT_EQ(referenced("doc"), true);
  // This reference exists and belongs to the same owner, but no slot names it.
  EXPECT_EQ(referenced("ext"), false);
  // The id is compared as given, without trimming, so a leading blank makes it another id.
  EXPECT_EQ(referenced(" doc"), false);
  // Deleting the binding ends its hold on the references, although its slots still name them.
  exec("UPDATE manuscript_bindings SET deleted_at = 't'");
  EXPECT_EQ(referenced("doc"), false);
}

// Breaks the transaction at its start, at the write and at the commit, and expects an empty table
// each time.
TEST_F(Bindings, NothingOfAFailedWriteSurvives) {
  add_finding_refs();
  // Expects that there is no binding yet. It can be sent again after each failure only because
  // nothing was stored, and its success at the end confirms that.
  const json create =
      input("upsertDefaults", absent(),
            {{"bindingId", "b1"}, {"defaultFolderFileRefId", "folder"}, {"defaultManuscriptFileRefId", "doc"}});
  // Only the beginning of each message is fixed; the cause follows after the colon. The write
  // fails with the creation's code because the binding is new.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"store.begin", "MANUSCRIPT_BINDING_TRANSACTION_BEGIN_FAILED: "},
      {"store.write", "MANUSCRIPT_BINDING_CREATE_FAILED: "},
      {"store.commit", "MANUSCRIPT_BINDING_TRANSACTION_COMMIT_FAILED: "},
  };
  for (const auto& [point, prefix] : cases) {
    fault::arm(point, fault::Action::Fail);
    const std::string error = write_err(create);
    // Disarmed before the count, which needs a working store itself.
    fault::disarm_all();
    EXPECT_TRUE(error.starts_with(prefix)) << point << ": " << error;
    EXPECT_EQ(count("SELECT COUNT(*) FROM manuscript_bindings"), 0) << point;
  }
  EXPECT_EQ(write_ok(create)["changed"], true);
}

// A read that cannot be carried out is reported as an error and is not passed off as "no binding"
// or "not referenced".
TEST_F(Bindings, ReadsReportUnreadableRowsAndAMissingDatabase) {
  ensured();
  // Puts text where the reader expects an integer. The error names the column and the row is not
  // read with some substitute value.
  exec("UPDATE manuscript_bindings SET schema_version = 'two'");
  EXPECT_EQ(err("db_read_manuscript_binding_identity",
                {{"ownerType", "finding"}, {"ownerId", "f1"}, {"manuscriptChannel", "primary"}}),
            "MANUSCRIPT_BINDING_READ_FAILED: column schema_version does not hold an integer");
  // Takes the database file away under the running application. The next read says where it looked
  // for the file and does not answer false.
  std::filesystem::remove(data_dir() / store::kDatabaseFileName);
  EXPECT_EQ(
      err("db_is_file_ref_referenced_by_binding", {{"fileRefId", "x"}}),
      "MANUSCRIPT_BINDING_READ_FAILED: database not found at " + (data_dir() / store::kDatabaseFileName).string());
  // The database is still missing here, yet the incomplete input is what gets reported: the
  // arguments are decoded before the store is needed.
  EXPECT_TRUE(err("db_write_manuscript_binding", {{"input", {{"operation", "ensure"}}}})
                  .starts_with("invalid args `input` for command `db_write_manuscript_binding`: missing field "));
}
