// The Save As target guard authority: reservations by key, counts, windows, the
// effect boundary and an unusable table.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "common/fault_point.hpp"
#include "common/ids.hpp"
#include "files/manuscript_save_as_target_guard.hpp"
#include "files/save_as_target_observation.hpp"

using namespace tarvend;
using namespace tarvend::files;

namespace {

// Candidate hashes must be 64 lower-case hex characters once trimmed: the invalid table below
// refuses 63 characters and upper case. Two distinct values let a test choose whether two targets
// appear to sit in the same physical folder.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// The display path, normalized path and path key all become folder plus name, so "/w" and "a.md"
// give "/w/a.md" three times, while the parent path key is the folder itself. The hash does not
// depend on the folder: two candidates built with the default count as sharing one physical parent
// even when their folder texts differ, so a test of separate folders must pass kHashB.
SaveAsTargetCandidate guard_candidate(const std::string& folder, const std::string& name,
                                      const std::string& hash = kHashA) {
  return SaveAsTargetCandidate{
      folder + "/" + name, folder + "/" + name, folder + "/" + name, folder, hash, name, "managed"};
}

class GuardTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves the test body early, so faults are disarmed here too. Otherwise an
  // armed fault could carry over into the next test in the same process.
  void TearDown() override { fault::disarm_all(); }
  // Must stay declared before authority_, whose initializer reads it; members are initialized in
  // declaration order.
  std::string generation_ = ids::new_uuid_v4();
  std::shared_ptr<ManuscriptSaveAsTargetGuardAuthority> authority_ =
      ManuscriptSaveAsTargetGuardAuthority::from_process_generation(generation_);
};

}  // namespace

TEST_F(GuardTest, SameOperationSharesOneGuardEvenWithPaddedTextsAndFromAnotherWindow) {
  auto first = authority_->acquire("main", "op-1", 7, guard_candidate("/w", "a.md"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(ids::is_uuid_v4(first->proof));
  EXPECT_EQ(first->process_generation, generation_);
  EXPECT_EQ(first->reference_count, 1u);

  // Only the key and the file name get padding, and the window and operation texts are padded in
  // the call. Matching happens on trimmed texts, so this joins the existing guard and raises its
  // count from 1 to 2 instead of conflicting.
  SaveAsTargetCandidate padded = guard_candidate("/w", "a.md");
  padded.path_identity_key = "  /w/a.md\t";
  padded.normalized_final_filename = " a.md ";
  auto second = authority_->acquire(" main ", " op-1 ", 7, padded);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->proof, first->proof);
  EXPECT_EQ(second->reference_count, 2u);
  EXPECT_EQ(second->target, guard_candidate("/w", "a.md"));  // as first received

  // Another window presenting the same operation shares the guard, which stays the
  // first window's: the other window cannot retain or release it.
  auto shared = authority_->acquire("second", "op-1", 7, guard_candidate("/w", "a.md"));
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->proof, first->proof);
  EXPECT_EQ(shared->reference_count, 3u);
  EXPECT_EQ(authority_->retain("second", first->proof).error(), code::kSaveAsGuardStale);
  EXPECT_EQ(authority_->release("second", first->proof).error(), code::kSaveAsGuardStale);
  EXPECT_EQ(authority_->validate("second", first->proof, guard_candidate("/w", "a.md")).error(),
            code::kSaveAsGuardStale);
  // Joining did not make "second" an owner. Its detach finds no guard to drop, although one of the
  // three references came from its acquire.
  EXPECT_EQ(authority_->detach_caller("second"), 0u);
}

TEST_F(GuardTest, OverlappingTargetsConflict) {
  ASSERT_TRUE(authority_->acquire("main", "op-1", 1, guard_candidate("/w", "a.md")));
  struct Case {
    const char* what;
    std::string operation;
    std::uint64_t generation;
    SaveAsTargetCandidate target;
  };
  // Folder, name and hash all differ from the held guard, and only the path key is then set equal.
  // The refusal can therefore come from the key alone.
  SaveAsTargetCandidate same_path = guard_candidate("/elsewhere", "z.md", kHashB);
  same_path.path_identity_key = "/w/a.md";
  // Here the path key and parent path differ, but the default hash and the name match, as when one
  // folder is reached under two paths.
  SaveAsTargetCandidate same_physical_parent = guard_candidate("/alias", "a.md", kHashA);
  // The opposite case: the parent path and name match while the hash and the path key differ.
  SaveAsTargetCandidate same_parent_path = guard_candidate("/w", "a.md", kHashB);
  same_parent_path.path_identity_key = "/w/other-key";
  // Each row is tried against the one guard held by op-1 at generation 1. Sharing needs the
  // operation, the generation and the target key to agree together. The last two rows each break
  // one of these while still touching the same target, so they conflict instead of raising the
  // count.
  const std::vector<Case> cases = {
      {"another operation, same path key", "op-2", 1, same_path},
      {"same parent folder (physical) and name", "op-2", 1, same_physical_parent},
      {"same parent path and name", "op-2", 1, same_parent_path},
      {"same operation, another generation", "op-1", 2, guard_candidate("/w", "a.md")},
      {"same operation, key that only overlaps", "op-1", 1, same_physical_parent},
  };
  for (const auto& c : cases) {
    auto refused = authority_->acquire("main", c.operation, c.generation, c.target);
    // This must be fatal: a row granted by mistake would hold a guard of its own and could cause
    // the conflicts seen by later rows.
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), code::kSaveAsGuardConflict) << c.what;
  }
  // Another name in the same folder is another target.
  EXPECT_TRUE(authority_->acquire("main", "op-3", 1, guard_candidate("/w", "b.md")));
}

TEST_F(GuardTest, FileNameCaseCountsOnlyOnPosixPaths) {
  // Both candidates have the same parent path and the same hash, so the case of the name is all
  // that keeps these two guards apart.
  ASSERT_TRUE(authority_->acquire("main", "op-1", 1, guard_candidate("/w", "Notes.md")));
  EXPECT_TRUE(authority_->acquire("main", "op-2", 1, guard_candidate("/w", "notes.md")));

  // Uses kHashB because the POSIX guard above already holds "Notes.md" under kHashA. The same hash
  // here would make the first drive-letter target conflict with it through physical parent and
  // name.
  auto windows = [](const std::string& name) {
    return SaveAsTargetCandidate{"C:\\W\\" + name, "c:/w/" + name, "c:/w/" + name, "c:/w", kHashB, name, "external"};
  };
  ASSERT_TRUE(authority_->acquire("main", "op-3", 1, windows("Notes.md")));
  // With the path key and parent key replaced, only the parent hash and the name still link this
  // to op-3. "NOTES.MD" has to match "Notes.md" without regard to case for the conflict to arise.
  SaveAsTargetCandidate other_case = windows("NOTES.MD");
  other_case.path_identity_key = "c:/w/other";
  other_case.parent_path_identity_key = "c:/other";
  EXPECT_EQ(authority_->acquire("main", "op-4", 1, other_case).error(), code::kSaveAsGuardConflict);
}

TEST_F(GuardTest, InvalidRequestsTable) {
  struct Case {
    const char* what;
    std::string window;
    std::string operation;
    std::uint64_t generation;
    SaveAsTargetCandidate target;
  };
  // Changes one field of a valid candidate, so a row is refused for that field and nothing else.
  auto with = [](auto change) {
    SaveAsTargetCandidate c = guard_candidate("/w", "a.md");
    change(c);
    return c;
  };
  // Blank covers more than ASCII: U+3000, the ideographic space, also trims to nothing. The NUL
  // row passes an explicit length of 3, because a plain literal would stop at the NUL and arrive
  // as the valid operation "o". Unlike the other texts, the mode is compared untrimmed and
  // case-sensitively, so " managed" is refused.
  const std::vector<Case> cases = {
      {"generation 0", "main", "op", 0, guard_candidate("/w", "a.md")},
      {"blank window", " \t", "op", 1, guard_candidate("/w", "a.md")},
      {"blank operation", "main", "\u3000", 1, guard_candidate("/w", "a.md")},
      {"operation with NUL", "main", std::string("o\0p", 3), 1, guard_candidate("/w", "a.md")},
      {"upper-case hash", "main", "op", 1, guard_candidate("/w", "a.md", std::string(64, 'A'))},
      {"short hash", "main", "op", 1, guard_candidate("/w", "a.md", std::string(63, 'a'))},
      {"mode Managed", "main", "op", 1, with([](auto& c) { c.location_mode = "Managed"; })},
      {"mode padded", "main", "op", 1, with([](auto& c) { c.location_mode = " managed"; })},
      {"blank display path", "main", "op", 1, with([](auto& c) { c.display_path = "  "; })},
      {"over-long name", "main", "op", 1, with([](auto& c) { c.normalized_final_filename = std::string(4097, 'n'); })},
  };
  for (const auto& c : cases) {
    auto refused = authority_->acquire(c.window, c.operation, c.generation, c.target);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), code::kSaveAsTargetCandidateInvalid) << c.what;
  }
  // A padded hash is trimmed, not refused.
  EXPECT_TRUE(authority_->acquire("main", "op", 1, guard_candidate("/w", "a.md", " " + kHashA + " ")));
}

// The acquire counts as the first reference. Two retains bring the count to 3, so three releases
// are needed: they report 2, 1 and finally 0.
TEST_F(GuardTest, RetainAndReleaseCountDownToTheFinalRelease) {
  auto grant = authority_->acquire("main", "op", 1, guard_candidate("/w", "a.md"));
  ASSERT_TRUE(grant);
  EXPECT_EQ(authority_->retain("main", grant->proof)->reference_count, 2u);
  EXPECT_EQ(authority_->retain("main", grant->proof)->reference_count, 3u);
  for (std::uint32_t left : {2u, 1u}) {
    auto released = authority_->release("main", grant->proof);
    ASSERT_TRUE(released);
    EXPECT_TRUE(released->released);
    // While references remain, a release succeeds without being final, and the proof stays usable.
    EXPECT_FALSE(released->final_release);
    EXPECT_EQ(released->reference_count, left);
  }
  auto last = authority_->release("main", grant->proof);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->final_release);
  EXPECT_EQ(last->reference_count, 0u);
  // The final release removes the guard, so one more release gets a stale error, not a second
  // success with count 0.
  EXPECT_EQ(authority_->release("main", grant->proof).error(), code::kSaveAsGuardStale);
  // The target is free again.
  EXPECT_TRUE(authority_->acquire("main", "op-2", 1, guard_candidate("/w", "a.md")));
}

TEST_F(GuardTest, ValidateComparesTheKeyAndChangesNothing) {
  auto grant = authority_->acquire("main", "op", 1, guard_candidate("/w", "a.md"));
  ASSERT_TRUE(grant);
  // The padded folder and name also pad the joined texts, giving " /w/a.md " as the path key,
  // which trims back to the reserved "/w/a.md".
  auto valid = authority_->validate("main", grant->proof, guard_candidate(" /w", "a.md "));
  ASSERT_TRUE(valid) << valid.error();
  EXPECT_EQ(valid->reference_count, 1u);
  EXPECT_EQ(authority_->validate("main", grant->proof, guard_candidate("/w", "b.md")).error(), code::kSaveAsGuardStale);
  // A malformed candidate is reported as invalid even though the proof is good. Stale is kept for
  // well-formed targets that do not match the guard.
  EXPECT_EQ(authority_->validate("main", grant->proof, guard_candidate("/w", "a.md", "XYZ")).error(),
            code::kSaveAsTargetCandidateInvalid);
  // Proofs are looked up exactly as given.
  EXPECT_EQ(authority_->validate("main", " " + grant->proof, guard_candidate("/w", "a.md")).error(),
            code::kSaveAsGuardStale);
}

TEST_F(GuardTest, AGuardPastItsEffectBoundaryOutlivesItsWindow) {
  auto marked = authority_->acquire("main", "op-1", 1, guard_candidate("/w", "a.md"));
  auto plain = authority_->acquire("main", "op-2", 1, guard_candidate("/w", "b.md"));
  auto other = authority_->acquire("second", "op-3", 1, guard_candidate("/w", "c.md"));
  ASSERT_TRUE(marked && plain && other);
  // Raises the count to 3, so the later checks can show that neither detaching nor the release
  // after the effect works one reference at a time.
  ASSERT_TRUE(authority_->retain("main", marked->proof));
  ASSERT_TRUE(authority_->retain("main", marked->proof));
  // Marking requires the guard's own target. "b.md" belongs to a different guard of the same
  // window, and the mark is refused.
  EXPECT_EQ(authority_->mark_effect_boundary("main", marked->proof, guard_candidate("/w", "b.md")).error(),
            code::kSaveAsGuardStale);
  ASSERT_TRUE(authority_->mark_effect_boundary("main", marked->proof, guard_candidate("/w", "a.md")));
  // Marking twice is accepted, so a caller may repeat the call.
  ASSERT_TRUE(authority_->mark_effect_boundary("main", marked->proof, guard_candidate("/w", "a.md")));

  EXPECT_EQ(authority_->detach_caller("main"), 1u);  // only the unmarked one
  EXPECT_EQ(authority_->validate("main", plain->proof, guard_candidate("/w", "b.md")).error(), code::kSaveAsGuardStale);
  EXPECT_TRUE(authority_->validate("second", other->proof, guard_candidate("/w", "c.md")));
  // The surviving guard is not counted on a repeated detach either; the return value is the number
  // of guards actually dropped.
  EXPECT_EQ(authority_->detach_caller("main"), 0u);
  auto survivor = authority_->validate("main", marked->proof, guard_candidate("/w", "a.md"));
  ASSERT_TRUE(survivor);
  // Detaching left all three references in place, and the proof still validates for the window
  // that was detached.
  EXPECT_EQ(survivor->reference_count, 3u);

  EXPECT_EQ(authority_->release_after_effect("second", marked->proof).error(), code::kSaveAsGuardStale);
  // One call ends the guard whatever its count, here 3, so the retain that follows finds nothing.
  // Ownership still applies: "second" was refused just before.
  ASSERT_TRUE(authority_->release_after_effect("main", marked->proof));
  EXPECT_EQ(authority_->retain("main", marked->proof).error(), code::kSaveAsGuardStale);
  EXPECT_EQ(authority_->release_after_effect("main", marked->proof).error(), code::kSaveAsGuardStale);
}

// Each authority knows only the proofs it issued. The window, operation and target would all be
// acceptable here, yet the proof is unknown to the second authority.
TEST_F(GuardTest, AnotherProcessGenerationsProofIsStale) {
  auto earlier = ManuscriptSaveAsTargetGuardAuthority::from_process_generation(ids::new_uuid_v4());
  auto grant = earlier->acquire("main", "op", 1, guard_candidate("/w", "a.md"));
  ASSERT_TRUE(grant);
  EXPECT_EQ(authority_->retain("main", grant->proof).error(), code::kSaveAsGuardStale);
  EXPECT_NE(earlier->process_generation(), authority_->process_generation());
}

TEST_F(GuardTest, AFailureInsideTheLockLeavesTheTableUnusable) {
  auto grant = authority_->acquire("main", "op", 1, guard_candidate("/w", "a.md"));
  ASSERT_TRUE(grant);
  // Makes the next operation that reaches the locked section fail, which the retain below
  // triggers.
  fault::arm(std::string(ManuscriptSaveAsTargetGuardAuthority::kFaultLocked), fault::Action::Fail);
  EXPECT_EQ(authority_->retain("main", grant->proof).error(), code::kSaveAsGuardReleaseFailed);
  // Disarming shows that the unusable state is kept by the authority itself: the calls that follow
  // still fail with no fault armed.
  fault::disarm_all();
  EXPECT_EQ(authority_->validate("main", grant->proof, guard_candidate("/w", "a.md")).error(),
            code::kSaveAsGuardReleaseFailed);
  EXPECT_EQ(authority_->acquire("main", "op-2", 1, guard_candidate("/w", "b.md")).error(),
            code::kSaveAsGuardReleaseFailed);
  // Detaching returns a plain count with no error to carry, so an unusable table shows as 0 even
  // though "main" had a guard.
  EXPECT_EQ(authority_->detach_caller("main"), 0u);
  // Refusals that need no lock keep their own code.
  EXPECT_EQ(authority_->acquire("main", "op-2", 0, guard_candidate("/w", "b.md")).error(),
            code::kSaveAsTargetCandidateInvalid);
  // The generation can still be read once the table is unusable.
  EXPECT_EQ(authority_->process_generation(), generation_);
}

// Each thread uses its own window and operation, so none can share another's guard. No guard is
// released during the run, which means threads arriving late must also conflict: 1 grant and 7
// conflicts, whatever the scheduling.
TEST_F(GuardTest, ConcurrentAcquiresOfOneTargetGrantExactlyOne) {
  constexpr int kThreads = 8;
  std::atomic<int> granted{0};
  std::atomic<int> conflicts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop keeps changing it while threads run.
    threads.emplace_back([&, i] {
      auto result =
          authority_->acquire("w" + std::to_string(i), "op-" + std::to_string(i), 1, guard_candidate("/w", "a.md"));
      // An error other than a conflict increments neither counter, so the totals checked at the
      // end would fall short and reveal it.
      if (result) {
        ++granted;
      } else if (result.error() == code::kSaveAsGuardConflict) {
        ++conflicts;
      }
    });
  }
  // All threads must finish before the counters are read and before the locals they reference go
  // out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 1);
  EXPECT_EQ(conflicts.load(), kThreads - 1);
}

TEST(SaveAsTargetCandidateReader, ReadsTheSevenTextsAndWritesThemInOrder) {
  // The display path has spaces and the hash is just "h": reading checks presence and type only,
  // and trims nothing. The content rules apply later, in acquire. The unknown "extra" key is
  // ignored.
  const nlohmann::json value = {{"locationMode", "external"},     {"displayPath", " D "},
                                {"normalizedPath", "/n"},         {"pathIdentityKey", "/p"},
                                {"parentPathIdentityKey", "/"},   {"parentPhysicalIdentityHash", "h"},
                                {"normalizedFinalFilename", "f"}, {"extra", 1}};
  auto read = save_as_target_candidate_from_json(value);
  ASSERT_TRUE(read) << read.error();
  // Compared as text because the field order is part of what is checked; comparing parsed objects
  // would not notice a reordering.
  EXPECT_EQ(to_json_value(*read).dump(),
            R"({"displayPath":" D ","normalizedPath":"/n","pathIdentityKey":"/p","parentPathIdentityKey":"/",)"
            R"("parentPhysicalIdentityHash":"h","normalizedFinalFilename":"f","locationMode":"external"})");
  nlohmann::json missing = value;
  missing.erase("normalizedFinalFilename");
  EXPECT_EQ(save_as_target_candidate_from_json(missing).error(), "missing field `normalizedFinalFilename`");
  nlohmann::json mistyped = value;
  // The type error describes the value found and does not name the field, unlike the missing-field
  // error.
  mistyped["pathIdentityKey"] = 5;
  EXPECT_EQ(save_as_target_candidate_from_json(mistyped).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(save_as_target_candidate_from_json(nlohmann::json::array()).error(),
            "invalid type: sequence, expected struct SaveAsTargetCandidate");
}
