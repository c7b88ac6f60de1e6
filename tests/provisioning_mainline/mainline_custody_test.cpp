// Physical custody on a database file and real folders: what lies at the expected
// paths must be the owner's registered folder and manuscript (agreeing with the
// binding) or the work of a converged step of the operation chain.
#include <gtest/gtest.h>

#include <fstream>

#include "mainline_fixture.hpp"
#include "provisioning_mainline/mainline_custody.hpp"

namespace tarvend::test::mainline {
namespace {

// Calls the custody checks directly on the fixture's database and folders. The helpers fix the
// scope, the folder and the single primary manuscript, so a test varies only the rows and what is
// on disk.
class Custody : public MainlineTarget {
 protected:
  // Without an operation id no chain is consulted, and only file references and the binding can
  // vouch for what is on disk.
  Result<void> custody(const std::optional<std::string>& operation = std::nullopt) {
    return pm::verify_existing_physical_custody(db, operation, scope, dir.string(), {{"primary", manuscript.string()}});
  }
  // The stricter check takes no operation id: it wants the folder, the manuscript, their
  // references and a matching binding to be there.
  Result<void> ready() {
    return pm::verify_ready_paths_match_file_refs(db, scope, dir.string(), {{"primary", manuscript.string()}});
  }
  // An attempt row of the target's scope (or another owner's) with no steps.
  void add_attempt(const std::string& id, const std::string& owner = "r-1") {
    auto r = pj::insert_attempt(db, id, "channel", "review", owner, std::string("primary"), std::nullopt, "retry",
                                "explicit-retry", journal::kCreatedAt);
    // A fatal assertion leaves only this helper, not the test that called it, so the test goes on
    // with the attempt row missing.
    ASSERT_TRUE(r) << r.error().message;
  }
  void link(const std::string& id, const std::string& previous) {
    // Both columns receive the direct predecessor: after deep-2 is linked to deep-1, its root
    // column also says deep-1. The tests below build their chains through the previous column.
    exec(db, "UPDATE manuscript_provisioning_operation_attempts SET previous_operation_id='" + previous +
                 "', root_operation_id='" + previous + "' WHERE operation_id='" + id + "'");
  }
  Result<bool> chain_holds_folder(const std::string& operation) {
    return pm::operation_chain_has_physical_custody(db, operation, scope, pj::DurableStepKind::EnsureDirectory,
                                                    pj::DurableStepScope::Primary, dir.string());
  }
};

// Wrapping the code as an unexpected value lets a result be compared in one step: equality holds
// only if the result failed and failed with this very code.
std::unexpected<std::string> code(const char* text) { return std::unexpected(std::string(text)); }
// Turning a result into text makes a failed table case print the actual code.
std::string outcome(const Result<void>& r) { return r ? "passes" : r.error(); }

// The rows build up from one expectation to the next, so the order of the statements is part of
// the test. The reference with the foreign key stays in place throughout and must not count at any
// later point.
TEST_F(Custody, WhatIsOnDiskMustBeRegisteredToTheOwner) {
  // Nothing on disk: a first begin may go ahead.
  EXPECT_TRUE(custody());
  fs::create_directories(dir);
  EXPECT_EQ(custody(), code(pm::kUnknownPhysicalDirectory));

  // A reference whose identity key names another folder is no evidence.
  add_ref("fr-other-key", "primary", "folder", "defaultFolder", "managed", dir.string(), "/elsewhere");
  EXPECT_EQ(custody(), code(pm::kUnknownPhysicalDirectory));
  // The stored path and its key end in a slash while the folder asked for does not. Custody still
  // passes, so the comparison must not depend on a trailing slash.
  add_ref("fr-folder", "primary", "folder", "defaultFolder", "managed", dir.string() + "/");
  EXPECT_TRUE(custody());
  // Two managed references to one folder are a conflict even though both belong to the owner. The
  // second is deleted afterwards so that the manuscript checks start from a single folder
  // reference.
  add_ref("fr-folder-2", "primary", "folder", "defaultFolder", "managed", dir.string());
  EXPECT_EQ(custody(), code(pm::kFolderCustodyConflict));
  exec(db, "DELETE FROM file_refs WHERE id='fr-folder-2'");

  // A manuscript known only as an external file is not the owner's managed one.
  std::ofstream(manuscript) << "x";
  add_ref("fr-ext", "primary", "file", "manuscript", "external", manuscript.string());
  EXPECT_EQ(custody(), code(pm::kUnknownPhysicalManuscript));
  add_ref("fr-doc", "primary", "file", "manuscript", "managed", manuscript.string());
  EXPECT_TRUE(custody());  // no binding yet
  // The same rows that satisfy custody fail the ready check, because a finished target needs its
  // binding as well.
  EXPECT_EQ(ready(), code(pm::kBindingCustodyMissing));
}

// The two checks differ on a missing folder reference: the manuscript inside the folder is
// evidence enough for custody, while readiness asks for a reference to the folder itself.
TEST_F(Custody, ARegisteredManuscriptAccountsForItsUnregisteredFolder) {
  make_on_disk();
  add_ref("fr-doc", "primary", "file", "manuscript", "managed", manuscript.string());
  EXPECT_TRUE(custody());
  EXPECT_EQ(ready(), code(pm::kFolderCustodyConflict));
}

TEST_F(Custody, TheBindingMustNameTheRegisteredReferences) {
  make_on_disk();
  add_ref("fr-folder", "primary", "folder", "defaultFolder", "managed", dir.string());
  add_ref("fr-doc", "primary", "file", "manuscript", "managed", manuscript.string());
  // The three extra references belong to the same owner and channel. One is external, one is
  // managed at another path and one is marked deleted, so each table row below can break a single
  // rule.
  add_ref("fr-ext", "primary", "file", "manuscript", "external", "/elsewhere/x.md");
  add_ref("fr-doc-2", "primary", "file", "manuscript", "managed", "/elsewhere/y.md");
  add_ref("fr-deleted", "primary", "file", "manuscript", "managed", "/elsewhere/z.md");
  exec(db, "UPDATE file_refs SET deleted_at='t1' WHERE id='fr-deleted'");
  struct Case {
    std::optional<std::string> folder, doc, current;
    bool deleted;
    Result<void> custody, ready;
  };
  // An empty result means the check passes. A missing current reference, or a binding with no
  // references at all, passes custody but is not ready, while a reference to the wrong row fails
  // both.
  const std::vector<Case> cases{
      {"fr-folder", "fr-doc", "fr-doc", false, {}, {}},
      // The current manuscript may be an external file of the owner channel.
      {"fr-folder", "fr-doc", "fr-ext", false, {}, {}},
      {"fr-folder", "fr-doc-2", "fr-doc", false, code(pm::kBindingCustodyConflict), code(pm::kBindingCustodyConflict)},
      {"fr-doc", "fr-doc", "fr-doc", false, code(pm::kBindingCustodyConflict), code(pm::kBindingCustodyConflict)},
      {"fr-folder", "fr-doc", "fr-folder", false, code(pm::kBindingCustodyConflict), code(pm::kBindingCustodyConflict)},
      {"fr-folder", "fr-doc", "fr-deleted", false, code(pm::kBindingCustodyConflict), code(pm::kBindingCustodyConflict)},
      {"fr-folder", "fr-doc", std::nullopt, false, {}, code(pm::kBindingCustodyConflict)},
      {std::nullopt, std::nullopt, std::nullopt, false, {}, code(pm::kBindingCustodyConflict)},
      {"fr-folder", "fr-doc", "fr-doc", true, code(pm::kBindingCustodyConflict), code(pm::kBindingCustodyConflict)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The helper inserts its row under the fixed id "bind-1", so the row of the previous case,
    // with any deletion mark, has to go first.
    exec(db, "DELETE FROM manuscript_bindings");
    add_binding(c.folder, c.doc, c.current);
    // A deleted binding is reported as a conflict and not as missing, even when the references it
    // names are the right ones.
    if (c.deleted) exec(db, "UPDATE manuscript_bindings SET deleted_at='t9'");
    EXPECT_EQ(outcome(custody()), outcome(c.custody)) << "case " << i;
    EXPECT_EQ(outcome(ready()), outcome(c.ready)) << "case " << i;
  }
}

// Registration is complete from the start, so the codes depend on the disk alone: the folder is
// missed first, then the manuscript.
TEST_F(Custody, ReadyPathsMustAllExist) {
  register_all();
  EXPECT_EQ(ready(), code(pm::kPhysicalDirectoryMissing));
  fs::create_directories(dir);
  EXPECT_EQ(ready(), code(pm::kPhysicalManuscriptMissing));
  std::ofstream(manuscript) << "x";
  EXPECT_TRUE(ready());
  fs::remove(manuscript);
  // The old file must be removed before a link can take its name. The link leads to an existing
  // directory, so the path is not missing, and the check has to answer with a conflict of
  // identity.
  fs::create_symlink(root, manuscript);
  EXPECT_EQ(ready(), code(pm::kPhysicalIdentityConflict));
}

TEST_F(Custody, TheOperationChainHoldsWhatItsConvergedStepsCreated) {
  auto begun = begin(process);
  ASSERT_TRUE(begun) << begun.error();
  const std::string root_id = begun->operation_id;
  fs::create_directories(dir);
  // The begun operation has only planned the folder. Naming that operation does not help, because
  // a step must have converged before it vouches for a path.
  EXPECT_EQ(custody(root_id), code(pm::kUnknownPhysicalDirectory));
  EXPECT_EQ(begin(process), code(pm::kUnknownPhysicalDirectory));  // its own unfinished work gives no custody

  // The page reports the folder and closes as not ready: the step converged.
  auto closed = finish(process, finish_input(root_id, false, {step(pj::DurableStepKind::EnsureDirectory)}));
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(closed->operation_status, "terminal-partial");
  // Comparing with true checks the value as well as success. A plain truth test on this kind of
  // result would also pass when the answer is false.
  EXPECT_EQ(chain_holds_folder(root_id), true);
  EXPECT_TRUE(custody(root_id));
  // Another path, or a manuscript step, gives nothing.
  EXPECT_EQ(pm::operation_chain_has_physical_custody(db, root_id, scope, pj::DurableStepKind::EnsureDirectory,
                                                     pj::DurableStepScope::Primary, root.string()),
            false);
  EXPECT_EQ(pm::operation_chain_has_physical_custody(db, root_id, scope, pj::DurableStepKind::EnsureManuscript,
                                                     pj::DurableStepScope::Primary, dir.string()),
            false);
  // No operation at all is an ordinary "no", whereas an id without a row is an error, as the next
  // test shows with op-none.
  EXPECT_EQ(pm::operation_chain_has_physical_custody(db, std::nullopt, scope, pj::DurableStepKind::EnsureDirectory,
                                                     pj::DurableStepScope::Primary, dir.string()),
            false);

  // The retry chained to it holds the folder through its predecessor.
  auto retry = begin(process);
  ASSERT_TRUE(retry) << retry.error();
  EXPECT_EQ(retry->intent, "retry");
  EXPECT_EQ(retry->root_operation_id, root_id);
  // The retry's own folder step has not run, so the yes can only come from the closed operation
  // before it, whose id is also the retry's root.
  EXPECT_EQ(chain_holds_folder(retry->operation_id), true);
}

TEST_F(Custody, ChainWalkStopsAtCyclesOtherScopesAndDepth) {
  // op-a and op-b name each other as predecessor, so a walk that did not remember where it had
  // been would never end on its own.
  add_attempt("op-a");
  add_attempt("op-b");
  link("op-a", "op-b");
  link("op-b", "op-a");
  EXPECT_EQ(chain_holds_folder("op-a"), code(pm::kOperationChainConflict));

  // op-c belongs to r-1 but its predecessor to r-2. The walk must stop with an error there, or one
  // owner could claim custody through another owner's work.
  add_attempt("op-foreign", "r-2");
  add_attempt("op-c");
  link("op-c", "op-foreign");
  EXPECT_EQ(chain_holds_folder("op-c"), code(pm::kOperationChainConflict));
  EXPECT_EQ(chain_holds_folder("op-none"), code(pm::kAttemptMissing));

  // Chains of 31, 32 and 40 operations without custody.
  add_attempt("deep-0");
  // Counting starts at deep-0, so deep-30 heads a chain of 31 operations and deep-31 one of 32.
  // The first is walked to its end and answers false; from 32 on the answer is an error, not a
  // "no" that was never fully checked.
  for (int i = 1; i < 40; ++i) {
    add_attempt("deep-" + std::to_string(i));
    link("deep-" + std::to_string(i), "deep-" + std::to_string(i - 1));
  }
  EXPECT_EQ(chain_holds_folder("deep-30"), false);
  EXPECT_EQ(chain_holds_folder("deep-31"), code(pm::kOperationChainTooDeep));
  EXPECT_EQ(chain_holds_folder("deep-39"), code(pm::kOperationChainTooDeep));
}

}  // namespace
}  // namespace tarvend::test::mainline
