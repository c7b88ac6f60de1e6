// Writable admissions over real manuscript files: one admission per file and per
// session key, proofs owned by their window, and the renewal that follows a file
// through its atomic replacement.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/fault_point.hpp"
#include "common/ids.hpp"
#include "files/codes.hpp"
#include "files/manuscript_writable_admission.hpp"
#include "files/markdown_file_explicit.hpp"
#include "files_fixture.hpp"
#include "test_support.hpp"

using namespace tarvend;
using namespace tarvend::files;
namespace fs = std::filesystem;

namespace {

// One refused admission: the four arguments to pass and the error code expected back. `what`
// labels the row in a failure message. `code` is a view and owns nothing, so its text must outlive
// the table.
struct AdmitCase {
  const char* what;
  std::string window, request, session;
  WritableTargetRequest target;
  std::string_view code;
};

// Each test gets a fresh fixture, hence its own directory, its own authority and no admissions
// left by an earlier test.
class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    // The admission reports a canonical path, and the tests compare it with `root / name` as text.
    // Without this step, a temporary directory reached through a symbolic link would make that
    // comparison fail.
    root = fs::canonical(temp.path());
    test::write_file(root / "a.md", "# A\n");
    test::write_file(root / "b.md", "# B\n");
  }
  // Runs even when a failed ASSERT leaves a test early, so an armed fault cannot reach the next
  // test in the same process.
  void TearDown() override { fault::disarm_all(); }

  // The same path is given as the file to open and as the identity expected for it, so a target is
  // consistent until a test changes a field.
  WritableTargetRequest target(const std::string& file_ref, const std::string& name) const {
    const auto path = (root / name).string();
    return WritableTargetRequest{file_ref, path, path, name, "external", std::nullopt};
  }

  // The revision a read of the file reports now.
  std::string revision_of(const std::string& name) const {
    const auto path = (root / name).string();
    const auto read = read_explicit_manuscript_file({path, path, name, "external", std::nullopt});
    EXPECT_TRUE(read.ok()) << read.error_code.value_or("");
    return read.revision.value_or("");
  }

  // Replaces the file by the explicit save (a new file under the same name).
  std::string save(const std::string& name, const std::string& content) {
    const auto path = (root / name).string();
    // The revision is read just before the save and handed over with the new content. The result
    // carries the revision of the replaced file, which a later renewal needs.
    const auto saved =
        save_explicit_manuscript_file_atomic({path, path, name, "external", std::nullopt}, revision_of(name), content);
    EXPECT_TRUE(saved.ok()) << saved.error_code.value_or("");
    return saved.revision.value_or("");
  }

  // For admissions that must succeed. A refusal is recorded as a failure, but the test goes on
  // with an empty grant, because ASSERT cannot be used in a function that returns a value.
  WritableAdmissionGrant admit(const std::string& window, const std::string& request, const std::string& session,
                               const WritableTargetRequest& t) {
    auto grant = authority->admit(window, request, session, t);
    EXPECT_TRUE(grant) << grant.error();
    return grant.value_or(WritableAdmissionGrant{});
  }

  void expect_refused(const std::vector<AdmitCase>& cases) {
    for (const auto& c : cases) {
      auto refused = authority->admit(c.window, c.request, c.session, c.target);
      // ASSERT keeps `error()` from being read on a granted admission. It returns from this helper
      // only: the remaining rows are skipped, while the calling test continues.
      ASSERT_FALSE(refused) << c.what;
      EXPECT_EQ(refused.error(), c.code) << c.what;
    }
  }

  test::TempDir temp;
  fs::path root;
  std::string generation = ids::new_uuid_v4();
  // Must stay declared after `generation`, since members are initialised in declaration order and
  // this initialiser reads it.
  std::shared_ptr<ManuscriptWritableAdmissionAuthority> authority =
      ManuscriptWritableAdmissionAuthority::from_process_generation(generation);
};

}  // namespace

TEST_F(Admission, RepeatedAdmitAnswersWithTheSameGrant) {
  const auto first = admit("main", "req-1", "session-1", target("ref-a", "a.md"));
  EXPECT_TRUE(ids::is_uuid_v4(first.proof));
  EXPECT_EQ(first.generation, generation);
  EXPECT_EQ(first.canonical_path_identity, (root / "a.md").string());
  // The same window, request and file reference with blanks around them count as the same request,
  // so identifiers are compared trimmed. The repeat returns the existing proof and leaves the
  // count at 1; only `retain` raises it.
  const auto again = admit(" main", "req-1 ", "session-1", target(" ref-a ", "a.md"));
  EXPECT_EQ(again.proof, first.proof);
  EXPECT_EQ(again.reference_count, 1u);
  // Dumping and parsing again gives a plain json object, whose comparison does not depend on the
  // order in which the fields were written.
  EXPECT_EQ(nlohmann::json::parse(to_json_value(again).dump()),
            (nlohmann::json{{"proof", first.proof},
                            {"generation", generation},
                            {"logicalSessionKey", "session-1"},
                            {"fileRefId", "ref-a"},
                            {"canonicalPathIdentity", (root / "a.md").string()},
                            {"referenceCount", 1},
                            {"renewSequence", 0}}));

  // A request id is bound to what it was first used for. Using it again with another session, or
  // below with another file, is an invalid request and not a conflict.
  EXPECT_EQ(authority->admit("main", "req-1", "session-2", target("ref-a", "a.md")).error(),
            code::kAdmissionInvalidRequest);
  EXPECT_EQ(authority->admit("main", "req-1", "session-1", target("ref-a", "b.md")).error(),
            code::kAdmissionInvalidRequest);
}

TEST_F(Admission, OneAdmissionPerFileAndPerSession) {
  admit("main", "req-1", "session-1", target("ref-a", "a.md"));
  // The file reference and the file itself are each exclusive: the first row shares only the
  // reference, the second only the file. The session key is exclusive across windows too, and is
  // reported first when both collide.
  const std::vector<AdmitCase> cases = {
      {"same file reference", "main", "req-2", "session-2", target("ref-a", "b.md"), code::kAdmissionTargetConflict},
      {"same file, other reference", "second", "req-2", "session-2", target("ref-x", "a.md"),
       code::kAdmissionTargetConflict},
      {"same session key, other window", "second", "req-2", "session-1", target("ref-b", "b.md"),
       code::kAdmissionLogicalSessionConflict},
      {"session conflict wins over file conflict", "main", "req-2", "session-1", target("ref-a", "a.md"),
       code::kAdmissionLogicalSessionConflict},
  };
  expect_refused(cases);
  // Window, request, session, reference and file all appeared in refused rows above, so this also
  // shows that a refusal reserves nothing.
  EXPECT_TRUE(authority->admit("second", "req-2", "session-2", target("ref-b", "b.md")));
}

TEST_F(Admission, InvalidRequestsAndUnavailableTargets) {
  // One byte over the limit, the smallest size that must be refused.
  test::write_file(root / "big.md", std::string(kMaxManuscriptBytes + 1, 'x'));
  // Builds a valid target and lets the caller alter it, so each row differs from an admissible
  // request only in the field it names.
  auto with = [&](auto change) {
    WritableTargetRequest t = target("ref-a", "a.md");
    change(t);
    return t;
  };
  // Malformed input is answered as an invalid request, while a well-formed target that cannot be
  // used is unavailable. The mode is matched by exact case, so `External` falls in the first group
  // and `managed` without a root in the second.
  const std::vector<AdmitCase> cases = {
      {"blank window", "  ", "r", "s", target("ref-a", "a.md"), code::kAdmissionInvalidRequest},
      {"blank request", "main", "", "s", target("ref-a", "a.md"), code::kAdmissionInvalidRequest},
      {"over-long session", "main", "r", std::string(4097, 's'), target("ref-a", "a.md"),
       code::kAdmissionInvalidRequest},
      {"blank file reference", "main", "r", "s", with([](auto& t) { t.file_ref_id = " "; }),
       code::kAdmissionInvalidRequest},
      {"mode External", "main", "r", "s", with([](auto& t) { t.location_mode = "External"; }),
       code::kAdmissionInvalidRequest},
      {"missing file", "main", "r", "s", target("ref-m", "missing.md"), code::kAdmissionTargetUnavailable},
      {"too large", "main", "r", "s", target("ref-big", "big.md"), code::kAdmissionTargetUnavailable},
      {"other expected name", "main", "r", "s", with([](auto& t) { t.expected_file_name = "A.md"; }),
       code::kAdmissionTargetUnavailable},
      {"managed without a root", "main", "r", "s", with([](auto& t) { t.location_mode = "managed"; }),
       code::kAdmissionTargetUnavailable},
  };
  expect_refused(cases);
  // Managed below the configured root is admitted.
  EXPECT_TRUE(authority->admit("main", "r", "s", with([&](auto& t) {
                                 t.location_mode = "managed";
                                 t.configured_root = root.string();
                               })));
}

TEST_F(Admission, ProofsBelongToTheirWindow) {
  const auto grant = admit("main", "req-1", "session-1", target("ref-a", "a.md"));
  // A live proof used from another window is answered as not owned, whichever operation is tried.
  // A proof that was never issued is stale instead.
  EXPECT_EQ(authority->retain("second", grant.proof).error(), code::kAdmissionProofNotOwned);
  EXPECT_EQ(authority->validate("second", grant.proof, target("ref-a", "a.md")).error(), code::kAdmissionProofNotOwned);
  EXPECT_EQ(authority->renew("second", grant.proof, target("ref-a", "a.md"), std::nullopt).error(),
            code::kAdmissionProofNotOwned);
  EXPECT_EQ(authority->release("second", grant.proof).error(), code::kAdmissionProofNotOwned);
  EXPECT_EQ(authority->retain("main", "no-such-proof").error(), code::kAdmissionProofStale);
  // Detaching a window without admissions ends none, and the validation below shows that the other
  // window's admission survives it.
  EXPECT_EQ(authority->detach_caller("second"), 0u);
  EXPECT_TRUE(authority->validate("main", grant.proof, target("ref-a", "a.md")));
}

TEST_F(Admission, RenewalFollowsTheFileThroughItsReplacement) {
  const auto grant = admit("main", "req-1", "session-1", target("ref-a", "a.md"));
  auto renewed = authority->renew("main", grant.proof, target("ref-a", "a.md"), std::nullopt);
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(renewed->renew_sequence, 1u);
  // The file is unchanged here; a different file reference alone is enough to refuse.
  EXPECT_EQ(authority->validate("main", grant.proof, target("ref-b", "a.md")).error(), code::kAdmissionTargetChanged);

  const std::string new_revision = save("a.md", "# A, saved\n");
  // The admitted physical file is gone: validation and a plain renewal refuse.
  EXPECT_EQ(authority->validate("main", grant.proof, target("ref-a", "a.md")).error(), code::kAdmissionTargetChanged);
  EXPECT_EQ(authority->renew("main", grant.proof, target("ref-a", "a.md"), std::nullopt).error(),
            code::kAdmissionTargetChanged);
  // Text that is not a revision is an invalid request. The next call passes a genuine revision of
  // another file, which is well formed but does not match, so the target counts as changed.
  EXPECT_EQ(authority->renew("main", grant.proof, target("ref-a", "a.md"), "revision-1").error(),
            code::kAdmissionInvalidRequest);
  EXPECT_EQ(authority->renew("main", grant.proof, target("ref-a", "a.md"), revision_of("b.md")).error(),
            code::kAdmissionTargetChanged);

  // Naming the revision now on disk lets the admission move to the new file, and the blanks around
  // it are ignored. The sequence goes from 1 to 2, so the three refused renewals in between did
  // not advance it.
  auto followed = authority->renew("main", grant.proof, target("ref-a", "a.md"), "  " + new_revision + " ");
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->renew_sequence, 2u);
  // Validation takes no revision, so it passes only because the renewal made the replacement the
  // admitted file.
  auto valid = authority->validate("main", grant.proof, target("ref-a", "a.md"));
  ASSERT_TRUE(valid) << valid.error();
  EXPECT_EQ(nlohmann::json::parse(to_json_value(*valid).dump()),
            (nlohmann::json{{"valid", true}, {"generation", generation}, {"referenceCount", 1}, {"renewSequence", 2}}));
}

TEST_F(Admission, RenewalWithARevisionRefusesAFileThatGrewTooLarge) {
  const auto grant = admit("main", "req-1", "session-1", target("ref-a", "a.md"));
  test::write_file(root / "a.md", std::string(2 * kMaxManuscriptBytes, 'x'));
  // The revision of `b.md` is well formed but wrong for `a.md`. The answer is still unavailable
  // and not changed, so the size limit is reported ahead of the mismatch.
  EXPECT_EQ(authority->renew("main", grant.proof, target("ref-a", "a.md"), revision_of("b.md")).error(),
            code::kAdmissionTargetUnavailable);
}

// The count runs 1, 2 after `retain`, then 1 and 0 over two releases. Only the release that
// reaches 0 is final.
TEST_F(Admission, ReleaseCountsDownAndAnswersAgainForItsWindow) {
  const auto grant = admit("main", "req-1", "session-1", target("ref-a", "a.md"));
  EXPECT_EQ(authority->retain("main", grant.proof)->reference_count, 2u);
  auto first = authority->release("main", grant.proof);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->released);
  EXPECT_FALSE(first->final_release);
  EXPECT_EQ(first->reference_count, 1u);
  auto second = authority->release("main", grant.proof);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->released && second->final_release);
  // Releasing an ended proof again is no error for its own window: `released` is false because
  // nothing was given up, and `final_release` stays true. The ended proof still remembers its
  // window, so another window is refused as not owned.
  auto third = authority->release("main", grant.proof);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->released);
  EXPECT_TRUE(third->final_release);
  EXPECT_EQ(third->reference_count, 0u);
  EXPECT_EQ(authority->release("second", grant.proof).error(), code::kAdmissionProofNotOwned);
  EXPECT_EQ(authority->retain("main", grant.proof).error(), code::kAdmissionProofStale);

  // The request id is free again, and makes a new admission.
  const auto again = admit("main", "req-1", "session-1", target("ref-a", "a.md"));
  EXPECT_NE(again.proof, grant.proof);
}

TEST_F(Admission, DetachEndsEveryAdmissionOfTheWindow) {
  const auto a = admit("main", "req-1", "session-1", target("ref-a", "a.md"));
  const auto b = admit("main", "req-2", "session-2", target("ref-b", "b.md"));
  EXPECT_EQ(authority->detach_caller("main"), 2u);
  for (const auto& proof : {a.proof, b.proof}) {
    auto released = authority->release("main", proof);
    ASSERT_TRUE(released);
    EXPECT_FALSE(released->released);
    // Both proofs are tried with `a.md`, though the second was admitted for `b.md`. Both are
    // stale, so an ended proof is reported before any difference in target.
    EXPECT_EQ(authority->validate("main", proof, target("ref-a", "a.md")).error(), code::kAdmissionProofStale);
    EXPECT_EQ(authority->renew("main", proof, target("ref-a", "a.md"), std::nullopt).error(),
              code::kAdmissionProofStale);
    EXPECT_EQ(authority->retain("main", proof).error(), code::kAdmissionProofStale);
  }
  // The result counts admissions ended by this call, so a repeat gives 0.
  EXPECT_EQ(authority->detach_caller("main"), 0u);
  // Their files and session keys are free again.
  EXPECT_TRUE(authority->admit("second", "req-1", "session-1", target("ref-a", "a.md")));
}

TEST_F(Admission, AFailureInsideTheLockLeavesTheStateUnusable) {
  const auto grant = admit("main", "req-1", "session-1", target("ref-a", "a.md"));
  fault::arm(std::string(ManuscriptWritableAdmissionAuthority::kFaultLocked), fault::Action::Fail);
  EXPECT_EQ(authority->retain("main", grant.proof).error(), code::kAdmissionInternalFailure);
  // With the fault disarmed, the refusals that follow can only come from the state the failure
  // left behind.
  fault::disarm_all();
  EXPECT_EQ(authority->release("main", grant.proof).error(), code::kAdmissionInternalFailure);
  EXPECT_EQ(authority->validate("main", grant.proof, target("ref-a", "a.md")).error(), code::kAdmissionInternalFailure);
  // Detaching returns a bare count and cannot report the failure, so it gives 0 although an
  // admission was granted.
  EXPECT_EQ(authority->detach_caller("main"), 0u);
  // A refusal before the lock keeps its own code.
  EXPECT_EQ(authority->validate("main", grant.proof, target("ref-a", "missing.md")).error(),
            code::kAdmissionTargetUnavailable);
}

TEST(WritableTargetRequestReader, ConfiguredRootIsOptional) {
  nlohmann::json value = {{"fileRefId", "r"},
                          {"filePath", "/p.md"},
                          {"expectedPathIdentity", "/p.md"},
                          {"expectedFileName", "p.md"},
                          {"locationMode", "managed"}};
  auto absent = writable_target_request_from_json(value);
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(absent->configured_root, std::nullopt);
  // An explicit null reads the same as an absent field, while a value of another type, such as the
  // number below, is an error.
  value["configuredRoot"] = nullptr;
  EXPECT_EQ(writable_target_request_from_json(value)->configured_root, std::nullopt);
  value["configuredRoot"] = "/root";
  EXPECT_EQ(writable_target_request_from_json(value)->configured_root, "/root");
  value["configuredRoot"] = 1;
  EXPECT_FALSE(writable_target_request_from_json(value));
  // `configuredRoot` still holds the number 1 here, so the missing mode is reported ahead of the
  // wrong type.
  value.erase("locationMode");
  EXPECT_EQ(writable_target_request_from_json(value).error(), "missing field `locationMode`");
}
