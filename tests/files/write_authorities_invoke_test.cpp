// The managed root, the Save As target guard and the writable admissions driven as the
// page drives them, through the real start-up and command table, with two windows; and
// the window-destroyed handler that start-up installs.
#include <gtest/gtest.h>

#include "files/manuscript_save_as_target_guard.hpp"
#include "files/manuscript_writable_admission.hpp"
#include "files_app_fixture.hpp"
#include "files_fixture.hpp"
#include "invoke_session.hpp"
#include "shell/commands.hpp"
#include "store/db.hpp"
#include "store/sqlite.hpp"

using namespace tarvend;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Walks the tree under the folder, subfolders included, and gathers the probe files a root check
// left behind. The iterator throws if the folder doesn't exist, so callers pass one already made.
std::vector<std::string> leftover_probes(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Comparing native() with a narrow literal, and the implicit step from path to std::string,
    // compile where paths are made of char, as on POSIX systems.
    if (entry.path().filename().native().starts_with(".morvik-managed-root-probe-")) out.push_back(entry.path());
  }
  return out;
}

// The candidate the page builds from an observation.
json candidate_from(const json& observation, const std::string& display) {
  // The display path comes from the caller; the other values are copied from the observation under
  // the names the guard command expects, so proposedTargetPathIdentity becomes pathIdentityKey.
  // The observation is const, so a key looked up here must exist: nlohmann's const operator[]
  // doesn't insert a missing one.
  return {{"displayPath", display},
          {"normalizedPath", observation["normalizedTargetPath"]},
          {"pathIdentityKey", observation["proposedTargetPathIdentity"]},
          {"parentPathIdentityKey", observation["canonicalParentPathIdentity"]},
          {"parentPhysicalIdentityHash", observation["parentPhysicalIdentityHash"]},
          {"normalizedFinalFilename", observation["normalizedFinalFilename"]},
          {"locationMode", "managed"}};
}

json admission_target(const std::string& file_ref, const fs::path& path) {
  // One path supplies the location, the identity it is expected to have and the expected file
  // name. Without a managed root in play, the mode is external and configuredRoot is sent as an
  // explicit null.
  return {{"fileRefId", file_ref},
          {"filePath", path.string()},
          {"expectedPathIdentity", path.string()},
          {"expectedFileName", path.filename().string()},
          {"locationMode", "external"},
          {"configuredRoot", nullptr}};
}

}  // namespace

// Requests are queued first, and their replies are read by handle after run(). The refused
// attempts come before the good one, so its success also shows that a refusal leaves the
// first-time configuration open.
TEST(WriteAuthoritiesThroughInvoke, TheManagedRootIsConfiguredOnceAndASoftDeletedRowAgain) {
  test::InvokeSession session;
  // Later checks compare paths as strings, so the home folder is made canonical first; a temporary
  // directory reached through a symlink could otherwise be reported with another spelling.
  const fs::path home = fs::canonical(session.data_home());
  const fs::path root = home / "root";
  // The folder that holds the program's database, as the reopening further down shows. A managed
  // root may be neither this folder nor one inside it.
  const fs::path app_data = home / "local.morvik.desktop";
  fs::create_directories(root);
  // The file has to exist, so that the refusal is about its kind and not about a missing path.
  test::write_file(home / "plain-file", "x");

  const int before = session.request("read_managed_root_configuration", json::object());
  const int overlapping = session.request("configure_managed_root_first_time", {{"selectedPath", app_data.string()}});
  const int inside =
      session.request("configure_managed_root_first_time", {{"selectedPath", (app_data / "EBWebView").string()}});
  const int not_directory =
      session.request("configure_managed_root_first_time", {{"selectedPath", (home / "plain-file").string()}});
  const int configured = session.request("configure_managed_root_first_time", {{"selectedPath", root.string()}});
  const int after = session.request("read_managed_root_configuration", json::object());
  session.run();

  EXPECT_EQ(session.ok(before)["durableState"], "NOT_CONFIGURED");
  // Both refusals arrive as successful replies with status FAILED and a code in the body, which is
  // why they are read through ok() and not err().
  for (int refused : {overlapping, inside}) {
    EXPECT_EQ(session.ok(refused)["status"], "FAILED");
    EXPECT_EQ(session.ok(refused)["errorCode"], "MANAGED_ROOT_APP_DATA_CONFLICT");
  }
  EXPECT_EQ(session.ok(not_directory)["errorCode"], "MANAGED_ROOT_NOT_DIRECTORY");
  EXPECT_EQ(session.ok(configured)["status"], "COMPLETED");
  const json snapshot = session.ok(after);
  EXPECT_EQ(snapshot["durableState"], "CONFIGURED");
  EXPECT_EQ(snapshot["readinessState"], "READY");
  EXPECT_EQ(snapshot["configuredPath"], root.string());
  // The search starts at home, so it covers the chosen root, the refused candidates and the
  // database folder: neither outcome may leave a probe behind.
  EXPECT_TRUE(leftover_probes(home).empty());

  // Someone soft-deleted the row: the next run sees no configuration and takes a new one.
  {
    // Opened directly between two runs of the session. The enclosing block ends the connection's
    // life before the next run uses the same file.
    auto db =
        store::sqlite::Connection::open((app_data / store::kDatabaseFileName).string(), store::kReadWriteOpenFlags);
    ASSERT_TRUE(db);
    // There is no WHERE clause, so every row of the table is marked and no older configuration
    // stays live.
    ASSERT_TRUE(db->exec("UPDATE managed_root_settings SET deleted_at = '2025-01-01T00:00:00.000Z'"));
  }
  // A folder other than the first root, so that the path in the snapshot tells the new
  // configuration from the soft-deleted one.
  fs::create_directories(home / "second-root");
  const int reread = session.request("read_managed_root_configuration", json::object());
  const int again =
      session.request("configure_managed_root_first_time", {{"selectedPath", (home / "second-root").string()}});
  session.run();
  EXPECT_EQ(session.ok(reread)["durableState"], "NOT_CONFIGURED");
  EXPECT_EQ(session.ok(again)["status"], "COMPLETED");
  // The command must report the starting point it saw: a soft-deleted row counts as no
  // configuration, not as a configuration being replaced.
  EXPECT_EQ(session.ok(again)["previousDurableState"], "NOT_CONFIGURED");
  EXPECT_EQ(session.ok(again)["snapshot"]["configuredPath"], (home / "second-root").string());
  EXPECT_TRUE(leftover_probes(home).empty());
}

// Three runs of one session: the first observes two targets, the second sets the windows against
// each other, and the third starts with no holds and destroys a window. Candidates and proofs are
// kept as JSON between runs, so the third can offer values from the second.
TEST(WriteAuthoritiesThroughInvoke, TwoWindowsContendAndADestroyedWindowReleasesOnlyItsOwnHolds) {
  test::InvokeSession session;
  const fs::path folder = fs::canonical(session.data_home()) / "drafts";
  fs::create_directories(folder);
  test::write_file(folder / "a.md", "# A\n");
  test::write_file(folder / "b.md", "# B\n");

  // Neither New.md nor Other.md is created by the test: a Save As target is observed before there
  // is a file at that path.
  const int observed =
      session.request("observe_save_as_target_candidate", {{"targetPath", (folder / "New.md").string()}});
  const int observed_other =
      session.request("observe_save_as_target_candidate", {{"targetPath", (folder / "Other.md").string()}});
  session.run();
  const json target = candidate_from(session.ok(observed), "drafts/New.md");
  const json other_target = candidate_from(session.ok(observed_other), "drafts/Other.md");
  // The generation is fixed at 1, so two calls differ by operation, candidate and window alone.
  auto acquire = [&](const std::string& operation, const json& candidate, const std::string& window = "main") {
    return session.request("acquire_save_as_target_guard",
                           {{"operationId", operation}, {"operationGeneration", 1}, {"target", candidate}}, window);
  };
  // Request id, session key, file reference and file vary separately, so a conflict can be
  // provoked on the file or on the session by itself.
  auto admit = [&](const std::string& request, const std::string& session_key, const std::string& file_ref,
                   const std::string& file, const std::string& window = "main") {
    return session.request("manuscript_writable_admit",
                           {{"requestId", request},
                            {"logicalSessionKey", session_key},
                            {"target", admission_target(file_ref, folder / file)}},
                           window);
  };

  const int generation = session.request("observe_save_as_process_generation", json::object());
  // The order matters. `main` takes the target, another operation is refused on it, and then the
  // same operation asks from `second` and joins the hold, raising its count from 1 to 2. The last
  // acquire shows that the refused operation is still free to take a different target.
  const int main_guard = acquire("op-main", target);
  const int second_conflict = acquire("op-second", target, "second");
  const int second_shares = acquire("op-main", target, "second");
  const int second_guard = acquire("op-second", other_target, "second");
  // A negative generation doesn't fit the argument, so the call ends while its arguments are read.
  // The check further down compares just the start of the message, up to the decoder's own detail.
  const int bad_generation = session.request(
      "acquire_save_as_target_guard", {{"operationId", "op-x"}, {"operationGeneration", -1}, {"target", target}});

  const int main_admit = admit("r1", "s-main", "ref-a", "a.md");
  // First a.md under a new session key, then the key s-main with a new file: one collision at a
  // time. The admission after them uses s-second and b.md, one half of each refused call, and its
  // count of 1 shows that neither refusal left a hold behind.
  const int second_same_file = admit("r1", "s-second", "ref-x", "a.md", "second");
  const int second_same_session = admit("r2", "s-main", "ref-b", "b.md", "second");
  const int second_admit = admit("r3", "s-second", "ref-b", "b.md", "second");
  // `idle` has taken nothing, so both detaches must count 0 although the other two windows have
  // holds at that moment.
  const int idle_detach = session.request("detach_save_as_target_guard_window", json::object(), "idle");
  const int idle_admission_detach = session.request("manuscript_writable_detach_window", json::object(), "idle");
  session.run();

  const json guard = session.ok(main_guard);
  EXPECT_EQ(guard["processGeneration"], session.ok(generation)["processGeneration"]);
  EXPECT_EQ(guard["target"], target);
  EXPECT_EQ(session.err(second_conflict), "SAVE_AS_GUARD_CONFLICT");
  EXPECT_EQ(session.ok(second_shares)["proof"], guard["proof"]);
  EXPECT_EQ(session.ok(second_shares)["referenceCount"], 2);
  ASSERT_TRUE(session.ok(second_guard).contains("proof"));
  EXPECT_TRUE(session.err(bad_generation)
                  .starts_with("invalid args `operationGeneration` for command `acquire_save_as_target_guard`: "));
  const json admission = session.ok(main_admit);
  EXPECT_EQ(session.err(second_same_file), "MANUSCRIPT_ADMISSION_TARGET_CONFLICT");
  EXPECT_EQ(session.err(second_same_session), "MANUSCRIPT_ADMISSION_LOGICAL_SESSION_CONFLICT");
  EXPECT_EQ(session.ok(second_admit)["referenceCount"], 1);
  EXPECT_EQ(session.ok(idle_detach), (json{{"releasedCount", 0}}));
  EXPECT_EQ(session.ok(idle_admission_detach), (json{{"releasedCount", 0}}));

  // That run ended; its holds ended with its process. A new run is a new generation.
  const int new_generation = session.request("observe_save_as_process_generation", json::object());
  // Both old proofs are offered before this run takes any hold, so the answers can't come from a
  // conflict with a new one.
  const int stale_after_restart = session.request("retain_save_as_target_guard", {{"proof", guard["proof"]}});
  const int stale_admission = session.request("manuscript_writable_retain", {{"proof", admission["proof"]}});
  // In the new run: both windows take their holds again, then `second` goes away.
  const int guard_main = acquire("op-main", target);
  const int guard_second = acquire("op-second", other_target, "second");
  const int admit_main = admit("r1", "s-main", "ref-a", "a.md");
  const int admit_second = admit("r3", "s-second", "ref-b", "b.md", "second");
  const int destroyed = session.destroy_window("second");
  // A new operation id is used on purpose. The same operation could have joined an existing hold,
  // so success under op-main-2 means that the hold of `second` is gone.
  const int other_free = acquire("op-main-2", other_target);
  const int file_free = admit("r9", "s-second", "ref-b", "b.md");
  // What `main` holds is still held.
  const int main_guard_kept = acquire("op-third", target, "third");
  // If the destroyed window had taken the holds of `main` with it, this admission and the guard
  // request before it would succeed.
  const int main_admission_kept = admit("r1", "s-third", "ref-a", "a.md", "third");
  session.run();

  // Replies of an earlier run stay readable after a later one, which lets the two generations be
  // compared here.
  EXPECT_NE(session.ok(new_generation)["processGeneration"], session.ok(generation)["processGeneration"]);
  EXPECT_EQ(session.err(stale_after_restart), "SAVE_AS_GUARD_STALE");
  EXPECT_EQ(session.err(stale_admission), "MANUSCRIPT_ADMISSION_PROOF_STALE");
  // These four are assertions because the rest depends on them: had `second` held nothing, finding
  // its target and file free would prove nothing.
  ASSERT_TRUE(session.ok(guard_main).contains("proof"));
  ASSERT_TRUE(session.ok(guard_second).contains("proof"));
  ASSERT_TRUE(session.ok(admit_main).contains("proof"));
  ASSERT_TRUE(session.ok(admit_second).contains("proof"));
  EXPECT_EQ(session.ok(destroyed), nullptr);
  EXPECT_TRUE(session.ok(other_free).contains("proof"));
  EXPECT_TRUE(session.ok(file_free).contains("proof"));
  EXPECT_EQ(session.err(main_guard_kept), "SAVE_AS_GUARD_CONFLICT");
  EXPECT_EQ(session.err(main_admission_kept), "MANUSCRIPT_ADMISSION_TARGET_CONFLICT");
}

class WindowDestroyedHandler : public test::FilesAppTest {};

// Works on the registered authorities directly and through commands, then passes a destroyed event
// to the real hooks without any window closing. Of the two guards `main` holds, one is marked
// first, so the event has to treat them differently.
TEST_F(WindowDestroyedHandler, DetachesOnlyThatWindowsHoldsAndKeepsAGuardPastItsEffectBoundary) {
  auto guards = app().state().get<files::ManuscriptSaveAsTargetGuardAuthority>();
  auto admissions = app().state().get<files::ManuscriptWritableAdmissionAuthority>();
  ASSERT_TRUE(guards && admissions);
  // Registered once each, the admissions right before the guards.
  const auto order = app().state().registration_order();
  const auto admissions_at = std::find(order.begin(), order.end(), "tarvend::files::ManuscriptWritableAdmissionAuthority");
  ASSERT_NE(admissions_at, order.end());
  // Keeps the next check from reading past the end should the admissions be the last entry.
  ASSERT_NE(admissions_at + 1, order.end());
  EXPECT_EQ(*(admissions_at + 1), "tarvend::files::ManuscriptSaveAsTargetGuardAuthority");
  // Start-up has already registered this state, so a second attempt must report false. The
  // generation checks after it show that the first registration is still the one in use.
  EXPECT_FALSE(shell::register_process_state(app(), context_));
  EXPECT_EQ(guards->process_generation(), context_.process_generation);
  EXPECT_EQ(admissions->generation(), context_.process_generation);
  EXPECT_EQ(ok("observe_save_as_process_generation", json::object())["processGeneration"], context_.process_generation);

  // Sixty-four hexadecimal digits, the length of a SHA-256 in text form. Nothing is created under
  // /w; the guards are exercised on names alone.
  const std::string hash(64, 'c');
  auto target = [&](const std::string& name) {
    return files::SaveAsTargetCandidate{name, "/w/" + name, "/w/" + name, "/w", hash, name, "external"};
  };
  auto marked = guards->acquire("main", "op-1", 1, target("a.md"));
  auto plain = guards->acquire("main", "op-2", 1, target("b.md"));
  auto other = guards->acquire("second", "op-3", 1, target("c.md"));
  ASSERT_TRUE(marked && plain && other);
  // The mark goes on op-1 alone; op-2 stays unmarked as the counterpart from the same window.
  ASSERT_TRUE(guards->mark_effect_boundary("main", marked->proof, target("a.md")));

  const fs::path note = work_dir() / "note.md";
  test::write_file(note, "# Note\n");
  const json admitted =
      ok("manuscript_writable_admit",
         {{"requestId", "r1"}, {"logicalSessionKey", "s1"}, {"target", admission_target("ref", note)}});

  // Another window may not use the proof.
  EXPECT_EQ(err("manuscript_writable_validate",
                {{"proof", admitted["proof"]}, {"target", admission_target("ref", note)}}, "second"),
            "MANUSCRIPT_ADMISSION_PROOF_NOT_OWNED");
  // The guards answer a foreign window with the stale code, while the admissions above have a
  // separate code for a proof that isn't owned.
  EXPECT_EQ(err("release_save_as_target_guard", {{"proof", plain->proof}}, "second"), "SAVE_AS_GUARD_STALE");

  const auto hooks = shell::production_run_event_hooks();
  // The event names `main`, so the guard of `second` must come through untouched.
  shell::handle_run_event(app(), hooks, {platform::RunEventKind::WindowDestroyed, "main"});

  EXPECT_TRUE(guards->validate("main", marked->proof, target("a.md")));
  EXPECT_EQ(guards->validate("main", plain->proof, target("b.md")).error(), "SAVE_AS_GUARD_STALE");
  EXPECT_TRUE(guards->validate("second", other->proof, target("c.md")));
  const json again = ok("manuscript_writable_release", {{"proof", admitted["proof"]}});
  // Releasing a proof that the event already ended is not an error: `released` is false because
  // this call freed nothing, and the count is 0.
  EXPECT_EQ(again, (json{{"released", false}, {"finalRelease", true}, {"referenceCount", 0}}));
  // The journal's create step ends the marked guard.
  EXPECT_TRUE(guards->release_after_effect("main", marked->proof));
  EXPECT_EQ(guards->validate("main", marked->proof, target("a.md")).error(), "SAVE_AS_GUARD_STALE");
}

// Two refusals: a command called without a required argument, and a command with complete
// arguments in an app where nothing was registered.
TEST_F(WindowDestroyedHandler, CommandsRefuseWithoutTheirRegisteredAuthority) {
  EXPECT_EQ(err("manuscript_writable_renew", {{"proof", "p"}}),
            "invalid args `target` for command `manuscript_writable_renew`: command manuscript_writable_renew "
            "missing required key target");
  // No start-up has run on this app, yet it gets the same command table. The proof is the one
  // argument the retain command is given elsewhere too, so what is missing here is the authority.
  test::TestApp bare;
  const auto reply = bare.invoke(shell::command_table(), "retain_save_as_target_guard", {{"proof", "p"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "state not managed for field `authority` on command `retain_save_as_target_guard`");
}
