// The exclusive creation of the target: the snapshot rules, the command's journal
// moves and guard steps on every outcome, each file call failed through the seam, and
// a process ended at every step of the frame and of the file work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "common/digest.hpp"
#include "common/fault_point.hpp"
#include "file_system_limit.hpp"
#include "files/codes.hpp"
#include "files/markdown_file.hpp"
#include "files/save_as_target_observation.hpp"
#include "journal_fixture.hpp"
#include "save_as/d1_create.hpp"
#include "save_as/lists.hpp"
#include "test_support.hpp"

namespace tarvend::test::save_as_journal {
namespace {

using sa::SaveAsFailureCode;
namespace fs = std::filesystem;

// The file system with one call failing with a given errno; "create" is the call that
// makes the new file (unnamed, or its temporary file without unnamed files), "link" the
// one that gives it the target's name.
class FailingOps final : public files::FileSystemOps {
 public:
  // Left unset, it matches none of the names compared below and each call goes through to the real
  // file system; the race test uses that to run only `before_link`.
  std::string call;
  int error = EIO;
  // Runs ahead of either way of linking, and before the failure check, so a test can change the
  // folder at the last moment before the target gets its name.
  std::function<void()> before_link;

  // Only opens that carry O_CREAT fail. Opening something that already exists still works, so a
  // "create" failure comes from making the new file and not from an earlier lookup.
  int open_at(int dir, const char* name, int flags, mode_t mode) const override {
    if (call == "create" && (flags & O_CREAT) != 0) return failed();
    return FileSystemOps::open_at(dir, name, flags, mode);
  }
  int open_unnamed(int dir, mode_t mode) const override {
    return call == "create" ? failed() : FileSystemOps::open_unnamed(dir, mode);
  }
  // Both link calls answer to the same name, "link", so one table row works whether the new file
  // was unnamed or had a temporary name.
  int link_unnamed(int fd, int dir, const char* name) const override {
    if (before_link) before_link();
    return call == "link" ? failed() : FileSystemOps::link_unnamed(fd, dir, name);
  }
  int link_at(int dir, const char* from, const char* to) const override {
    if (before_link) before_link();
    return call == "link" ? failed() : FileSystemOps::link_at(dir, from, to);
  }
  ssize_t write(int fd, const void* buffer, std::size_t size) const override {
    if (call == "write") return failed();
    return FileSystemOps::write(fd, buffer, size);
  }
  int sync_file(int fd) const override { return call == "sync" ? failed() : FileSystemOps::sync_file(fd); }
  int sync_directory(int fd) const override {
    return call == "sync_directory" ? failed() : FileSystemOps::sync_directory(fd);
  }

 private:
  // Behaves like a failing system call: the caller reads the reason from errno, so errno is set
  // just before -1 is returned.
  int failed() const {
    errno = error;
    return -1;
  }
};

// Adds a guard authority to the journal fixture. A test creates a row, gets a request with
// `request_for`, which takes the guard, then runs the command with the same authority and asks
// `guard_held` what became of the guard.
class D1 : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    authority_ = std::make_shared<files::ManuscriptSaveAsTargetGuardAuthority>(kProducer);
  }

  // Guard and request both get their target from here, so the two agree unless a test changes the
  // request afterwards. The display path fills the first two fields, and the file name is cut from
  // it.
  files::SaveAsTargetCandidate candidate(const sa::SaveAsOperationRecord& row) const {
    return files::SaveAsTargetCandidate{row.target_display_path,
                                        row.target_display_path,
                                        row.target_path_identity_key,
                                        row.target_parent_path_identity_key,
                                        row.target_parent_physical_identity_hash,
                                        fs::path(row.target_display_path).filename().string(),
                                        row.target_location_mode};
  }

  // The request the page sends for a row it created, with a guard held by `window`.
  sa::SaveAsD1Request request_for(const sa::SaveAsOperationRecord& row, const std::string& text,
                                  const std::string& window = "main") {
    // The guard is taken before the request is built because its proof goes into the request. A
    // refusal fails the test without stopping it, and the request then carries an empty proof.
    auto grant = authority_->acquire(window, row.operation_id, 1, candidate(row));
    EXPECT_TRUE(grant) << grant.error();
    sa::SaveAsD1Request r;
    r.source = sa::SaveAsD1SourceProof{row.operation_id,         row.operation_generation,
                                       row.producer_process_generation, row.source_path_identity_key,
                                       row.source_revision,       row.source_runtime_generation,
                                       row.snapshot_sha256,       row.snapshot_byte_length,
                                       row.encoding_contract_version, row.newline_contract_version};
    r.target = candidate(row);
    r.j0_revision = row.revision;
    // These fields are dereferenced without a check, so the row must already hold a claim and an
    // observation.
    r.claim_identity = sa::SaveAsD1ClaimIdentity{*row.claim_token, *row.claim_revision, *row.claim_process_generation,
                                                 *row.observation_generation, *row.observation_revision};
    r.guard_proof = grant ? grant->proof : "";
    r.frozen_raw_text = text;
    return r;
  }

  // Whether the request's guard is still held by the window.
  bool guard_held(const sa::SaveAsD1Request& r, const std::string& window = "main") const {
    // The answer is for the window and proof together. A test that took the guard for another
    // window has to name that window here too.
    return authority_->retain(window, r.guard_proof).has_value();
  }

  // Made afresh by `SetUp`, so no guard passes from one test to the next.
  std::shared_ptr<files::ManuscriptSaveAsTargetGuardAuthority> authority_;
};

// Needs neither journal nor files: `validate_snapshot` judges the request alone. Each case changes
// a copy of one valid request, so the expected code can be put down to that change.
TEST(D1Snapshot, TheFrozenTextMustHoldAgainstItsDigestSizeAndContracts) {
  // The check mark takes three bytes in UTF-8, so this text is 18 bytes but 16 characters. The
  // "length in characters" case subtracts 2 to get 16, which must be refused because the length is
  // counted in bytes. The carriage return shows that line ends are hashed as they stand.
  const std::string text = "# Title\r\nbody ✓\n";
  sa::SaveAsD1Request base;
  base.source = sa::SaveAsD1SourceProof{"op", 1, "gen", "/src.md", "rev", 0, digest::sha256_hex(text),
                                        static_cast<std::int64_t>(text.size()), "utf-8-v1", "crlf-v1"};
  base.target.path_identity_key = "/target.md";
  base.frozen_raw_text = text;
  struct Case {
    const char* name;
    std::function<void(sa::SaveAsD1Request&)> change;
    // No value means that the snapshot is accepted.
    std::optional<SaveAsFailureCode> code;
  };
  // 16 * 1024 * 1024 = 16,777,216 bytes, the largest text accepted. The cases that use it capture
  // it by reference, so it has to outlive the table.
  const std::string big(16'777'216, 'a');
  const std::vector<Case> cases = {
      {"as sent", [](auto&) {}, std::nullopt},
      {"empty text", [](auto& r) {
         // Length and digest are changed along with the text, since an empty snapshot is accepted
         // only when both describe it.
         r.frozen_raw_text.clear();
         r.source.snapshot_byte_length = 0;
         r.source.snapshot_sha256 = digest::sha256_hex("");
       }, std::nullopt},
      {"exactly 16 MiB", [&](auto& r) {
         r.frozen_raw_text = big;
         r.source.snapshot_byte_length = static_cast<std::int64_t>(big.size());
         r.source.snapshot_sha256 = digest::sha256_hex(big);
       }, std::nullopt},
      {"one byte more", [&](auto& r) {
         // Length and digest match the 16,777,217 bytes, which leaves the size limit as the only
         // reason to refuse.
         r.frozen_raw_text = big + "a";
         r.source.snapshot_byte_length = static_cast<std::int64_t>(big.size() + 1);
         r.source.snapshot_sha256 = digest::sha256_hex(big + "a");
       }, SaveAsFailureCode::SourceSnapshotInvalid},
      {"upper-case digest", [](auto& r) {
         // The digest still stands for the same value, but only the lower-case spelling is
         // accepted.
         for (auto& c : r.source.snapshot_sha256) c = static_cast<char>(std::toupper(c));
       }, SaveAsFailureCode::SourceSnapshotInvalid},
      {"digest of other text", [](auto& r) { r.source.snapshot_sha256 = digest::sha256_hex("x"); },
       SaveAsFailureCode::SourceSnapshotInvalid},
      {"length in characters", [](auto& r) { r.source.snapshot_byte_length -= 2; },
       SaveAsFailureCode::SourceSnapshotInvalid},
      {"blank operation id", [](auto& r) { r.source.operation_id = " \u00a0"; },
       SaveAsFailureCode::SourceSnapshotInvalid},
      {"generation 0", [](auto& r) { r.source.operation_generation = 0; }, SaveAsFailureCode::SourceSnapshotInvalid},
      {"blank newline contract", [](auto& r) { r.source.newline_contract_version = "\t"; },
       SaveAsFailureCode::SourceSnapshotInvalid},
      {"negative runtime generation", [](auto& r) { r.source.source_runtime_generation = -1; },
       SaveAsFailureCode::SourceSnapshotInvalid},
      {"same path", [](auto& r) { r.target.path_identity_key = "/src.md"; }, SaveAsFailureCode::SourceTargetSamePath},
      {"same path and a bad digest", [](auto& r) {
         // Two faults at once fix the order of the checks: the snapshot's own fault is reported
         // ahead of the equal paths.
         r.target.path_identity_key = "/src.md";
         r.source.snapshot_sha256[0] = 'A';
       }, SaveAsFailureCode::SourceSnapshotInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one change from leaking into the next.
    auto request = base;
    c.change(request);
    EXPECT_EQ(sa::validate_snapshot(request), c.code);
  }
}

TEST_F(D1, TheTargetIsCreatedReadBackConfirmedAndTheGuardReleased) {
  const std::string text = "# Saved\r\nline ✓\n";
  const auto created = create("op-ok", text);
  const auto request = request_for(created, text);
  auto result = sa::save_as_create_new_with_readback(env(), *authority_, "main", request);
  ASSERT_TRUE(result) << result.error();
  // The file is read here independently of the command, so the read-back text it returns is not
  // the only evidence of what is on disk.
  EXPECT_EQ(file_contents(target_path("op-ok")), text);
  EXPECT_TRUE(test::hidden_entries(folder_).empty());
  EXPECT_EQ(result->readback_text, text);
  EXPECT_TRUE(result->write_applied);
  EXPECT_EQ(result->proof.byte_length, text.size());
  // Compared with the digest the row held before the command ran, which ties the bytes read back
  // to the text frozen at creation.
  EXPECT_EQ(result->proof.d1_readback_sha256, created.snapshot_sha256);
  EXPECT_EQ(result->proof.proof_generation, 1);
  EXPECT_EQ(result->proof.normalized_target_identity, created.target_path_identity_key);

  const auto confirmed = row("op-ok");
  // The label ends in @2 because the row has made both moves, entering the creation and confirming
  // it. A row that made only the first ends in @1, as in the failure table below.
  EXPECT_EQ(sa::state_label(confirmed), "d1_confirmed/confirmed/not_started/resolved@2");
  // The row has to store the same proof that the caller was given, so the fields are compared one
  // by one with the result.
  EXPECT_EQ(confirmed.d1_physical_identity_hash, result->proof.physical_target_identity_hash);
  EXPECT_EQ(confirmed.d1_readback_revision, result->proof.d1_readback_revision);
  EXPECT_EQ(confirmed.d1_byte_length, static_cast<std::int64_t>(text.size()));
  EXPECT_EQ(confirmed.d1_proof_generation, 1);
  EXPECT_EQ(proof_of(confirmed).d1_readback_revision, *confirmed.d1_readback_revision);
  EXPECT_FALSE(guard_held(request));
}

// The codes fall into two groups. Where the failure shows that this operation did not create the
// target, the row is blocked and the guard released. Where the outcome is left open, the row stays
// unknown and the guard is kept.
TEST_F(D1, EveryFailingFileCallEndsWhereItsCodeSays) {
  // There is no value for a partly written target, because no failure may leave one.
  enum class Target { Absent, Whole };
  struct Case {
    const char* call;
    int error;
    SaveAsFailureCode code;
    const char* row_after;  // state label
    bool guard_held;
    Target target;
    files::FileSystemLimit limit = files::FileSystemLimit::None;
  };
  constexpr auto kNoUnnamed = files::FileSystemLimit::NoUnnamedFiles;
  // Reached in two moves: the row enters the creation, then is blocked once the failure is known
  // to be final. In this table each such row goes with a released guard.
  constexpr auto kBlocked = "reconciliation_blocked/blocked/not_started/blocked@2";
  // Covers both a missing target, after a failed write or file sync, and a whole one, after a
  // failed folder sync. The row reads the same in both, so the guard is held until the outcome is
  // settled.
  constexpr auto kUnknown = "d1_commit_unknown/unknown/not_started/pending@1";
  // The same errno or code can mean different things by step. EEXIST from "link" says the target
  // is taken and blocks the row, while EEXIST from "create" concerns a temporary name and leaves
  // it unknown. D1SyncFailed comes with no target when the file sync fails, but with a whole one
  // when the folder sync does.
  const std::vector<Case> cases = {
      {"create", EACCES, SaveAsFailureCode::PermissionDenied, kBlocked, false, Target::Absent},
      {"create", ENOENT, SaveAsFailureCode::ParentMissing, kBlocked, false, Target::Absent},
      // Until the link the file has no name: nothing is left, though the row cannot know.
      {"write", ENOSPC, SaveAsFailureCode::D1WriteFailed, kUnknown, true, Target::Absent},
      {"sync", EIO, SaveAsFailureCode::D1SyncFailed, kUnknown, true, Target::Absent},
      {"link", EEXIST, SaveAsFailureCode::TargetAlreadyExists, kBlocked, false, Target::Absent},
      {"link", EPERM, SaveAsFailureCode::PermissionDenied, kBlocked, false, Target::Absent},
      {"link", EXDEV, SaveAsFailureCode::PathInvalid, kBlocked, false, Target::Absent},
      {"sync_directory", EIO, SaveAsFailureCode::D1SyncFailed, kUnknown, true, Target::Whole},
      // Without unnamed files the content is written under a temporary name, which a
      // failure removes: the target gets a name only once whole.
      {"create", EACCES, SaveAsFailureCode::PermissionDenied, kBlocked, false, Target::Absent, kNoUnnamed},
      // Every temporary name taken says nothing of the target.
      {"create", EEXIST, SaveAsFailureCode::D1WriteFailed, kUnknown, true, Target::Absent, kNoUnnamed},
      {"write", ENOSPC, SaveAsFailureCode::D1WriteFailed, kUnknown, true, Target::Absent, kNoUnnamed},
      {"sync", EIO, SaveAsFailureCode::D1SyncFailed, kUnknown, true, Target::Absent, kNoUnnamed},
      {"link", EEXIST, SaveAsFailureCode::TargetAlreadyExists, kBlocked, false, Target::Absent, kNoUnnamed},
      {"sync_directory", EIO, SaveAsFailureCode::D1SyncFailed, kUnknown, true, Target::Whole, kNoUnnamed},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A separate id gives each case its own row and target, so what one failure leaves cannot
    // affect the next.
    const std::string id = "op-" + std::to_string(n++);
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.error) + " " +
                 std::string(files::file_system_limit_name(c.limit)));
    // Stays in force until the end of this iteration, so it covers the command as well as the
    // checks after it.
    const test::ScopedFileSystemLimit limited(c.limit);
    const std::string text = "text of " + id + "\n";
    // The row and the guard are made before the failing calls exist; only the command below is
    // given them.
    const auto request = request_for(create(id, text), text);
    FailingOps ops;
    ops.call = c.call;
    ops.error = c.error;
    auto result = sa::save_as_create_new_with_readback(env(), *authority_, "main", request, ops);
    // Stops the whole test, since the error read next exists only on a failed result.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), sa::as_str(c.code));
    const auto after = row(id);
    EXPECT_EQ(sa::state_label(after), c.row_after);
    // Only a blocked row is expected to name its cause; an unknown row's blocking code is not
    // checked.
    if (after.stage == sa::SaveAsOperationStage::ReconciliationBlocked) {
      EXPECT_EQ(after.blocking_code, c.code);
    }
    EXPECT_EQ(guard_held(request), c.guard_held);
    switch (c.target) {
      case Target::Absent:
        EXPECT_FALSE(fs::exists(target_path(id)));
        break;
      case Target::Whole:
        // The folder sync comes after the link, so by then the complete file already has its name
        // and is left in place.
        EXPECT_EQ(file_contents(target_path(id)), text);
        break;
    }
    // The new file never has a second name.
    EXPECT_TRUE(test::hidden_entries(folder_).empty());
  }
}

// The longest names a folder can hold are created like any other: the new file never
// has a name longer than the target's own.
TEST_F(D1, TargetNamesOfUpTo255BytesAreCreated) {
  // A name made by adding to the target's own would still fit at 240 bytes but not at 255, the
  // usual limit for one name on Linux. The id is three bytes shorter to leave room for `.md`, and
  // its letter follows the length: 240 % 26 = 6 gives 237 times 'g', 254 gives 'u' and 255 gives
  // 'v'.
  for (const std::size_t length : {240u, 254u, 255u}) {
    SCOPED_TRACE(length);
    // The operation's target is `<id>.md`.
    const std::string id(length - 3, static_cast<char>('a' + length % 26));
    const std::string text = "long name " + std::to_string(length) + "\n";
    const auto request = request_for(create(id, text), text);
    auto result = sa::save_as_create_new_with_readback(env(), *authority_, "main", request);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(file_contents(target_path(id)), text);
    // Confirms in bytes that the name really has the intended length; otherwise the test could
    // pass on shorter names.
    EXPECT_EQ(target_path(id).filename().native().size(), length);
    EXPECT_EQ(sa::state_label(row(id)), "d1_confirmed/confirmed/not_started/resolved@2");
  }
  EXPECT_TRUE(test::hidden_entries(folder_).empty());
}

TEST_F(D1, AnEntryMadeByAnyoneElseIsNeverReplacedOrRemoved) {
  const std::string text = "mine\n";
  const auto request = request_for(create("op-race", text), text);
  FailingOps ops;
  // Makes the competing file after the command's early check for an existing target but before its
  // link. The stream is a temporary, so it is flushed and closed before the link is tried. `call`
  // is unset, so the refusal comes from the real file system.
  ops.before_link = [&] { std::ofstream(target_path("op-race")) << "theirs\n"; };
  auto result = sa::save_as_create_new_with_readback(env(), *authority_, "main", request, ops);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "SAVE_AS_TARGET_ALREADY_EXISTS");
  EXPECT_EQ(file_contents(target_path("op-race")), "theirs\n");
  EXPECT_TRUE(test::hidden_entries(folder_).empty());
  // The row had already entered the creation when the link was refused, so it is blocked. A target
  // found earlier leaves the row untouched, as the next test shows.
  EXPECT_EQ(row("op-race").blocking_code, SaveAsFailureCode::TargetAlreadyExists);
  EXPECT_FALSE(guard_held(request));
}

TEST_F(D1, RefusalsBeforeTheEffectLeaveTheRowAndReleaseOrKeepTheGuardAsTheySay) {
  const std::string text = "t\n";
  // A stale journal revision: released, row untouched.
  {
    const auto created = create("op-stale", text);
    auto request = request_for(created, text);
    // Everything else in the request still matches the row, so the conflict can come only from the
    // revision.
    request.j0_revision = 1;
    auto result = sa::save_as_create_new_with_readback(env(), *authority_, "main", request);
    EXPECT_EQ(result.error(), "SAVE_AS_J0_CAS_CONFLICT");
    // Compares the whole record, so a refusal that changed some other field would show as well.
    EXPECT_EQ(row("op-stale"), created);
    EXPECT_FALSE(guard_held(request));
  }
  // A target that exists before the create: released, row untouched, file untouched.
  {
    const auto created = create("op-exists", text);
    const auto request = request_for(created, text);
    // Written after the guard was taken and before the command starts, so the command finds it
    // before entering the creation.
    std::ofstream(target_path("op-exists")) << "already";
    auto result = sa::save_as_create_new_with_readback(env(), *authority_, "main", request);
    EXPECT_EQ(result.error(), "SAVE_AS_TARGET_ALREADY_EXISTS");
    EXPECT_EQ(row("op-exists"), created);
    EXPECT_EQ(file_contents(target_path("op-exists")), "already");
    EXPECT_FALSE(guard_held(request));
  }
  // A bad snapshot: nothing happens at all, the guard stays.
  {
    const auto created = create("op-snapshot", text);
    auto request = request_for(created, text);
    // Six bytes in place of the two that were frozen, so neither the length nor the digest fits.
    // This is refused before the guard is touched, unlike the stale revision above, which releases
    // it.
    request.frozen_raw_text = "other\n";
    auto result = sa::save_as_create_new_with_readback(env(), *authority_, "main", request);
    EXPECT_EQ(result.error(), "SAVE_AS_SOURCE_SNAPSHOT_INVALID");
    EXPECT_EQ(row("op-snapshot"), created);
    EXPECT_TRUE(guard_held(request));
  }
  // A guard of another window fails at the effect boundary: the row is blocked and
  // the guard, which the other window holds, stays.
  {
    const auto created = create("op-window", text);
    // The proof is genuine but was granted to "other", while the command runs for "main".
    const auto request = request_for(created, text, "other");
    auto result = sa::save_as_create_new_with_readback(env(), *authority_, "main", request);
    EXPECT_EQ(result.error(), "SAVE_AS_GUARD_STALE");
    const auto after = row("op-window");
    // The guard is checked after the row has entered the creation, so this refusal takes a second
    // move to block the row instead of leaving it as created.
    EXPECT_EQ(sa::state_label(after), "reconciliation_blocked/blocked/not_started/blocked@2");
    EXPECT_EQ(after.blocking_code, SaveAsFailureCode::GuardStale);
    EXPECT_FALSE(fs::exists(target_path("op-window")));
    // A window that does not hold the guard must not release it for the one that does.
    EXPECT_TRUE(guard_held(request, "other"));
  }
}

// Where a D1 can end: the frame's points in its two journal transactions (the enter
// move and the confirmation) and the points between the file calls.
struct KillPoint {
  const char* point;
  // Which pass through the point ends the process. The journal points are passed once per
  // transaction, so 1 is the enter move and 2 the confirmation.
  std::uint64_t nth;
  files::FileSystemLimit limit = files::FileSystemLimit::None;
};

// The parent plays the next process: it sees only the journal and the folder the child left. The
// stage is not tied to the point where the child ended; what must hold is that stage and disk
// agree.
TEST_F(D1, AProcessEndedAtAnyStepLeavesARowTheNextProcessCanHandleAndNoPartialTarget) {
  const std::vector<KillPoint> points = {
      {sqlite::kFaultBegin, 1},       {sqlite::kFaultWrite, 1},      {sqlite::kFaultCommit, 1},
      {sqlite::kFaultAfterCommit, 1}, {sa::d1_fault::kWrite, 1},      {sa::d1_fault::kSync, 1},
      {sa::d1_fault::kLink, 1},       {sa::d1_fault::kSyncFolder, 1},
      {sqlite::kFaultBegin, 2},       {sqlite::kFaultWrite, 2},      {sqlite::kFaultCommit, 2},
      {sqlite::kFaultAfterCommit, 2},
      // Without unnamed files: between the link that names the target and the drop of
      // the temporary name, where the target has two names.
      {sa::d1_fault::kDropTemporary, 1, files::FileSystemLimit::NoUnnamedFiles},
  };
  int n = 0;
  for (const auto& at : points) {
    const std::string id = "op-" + std::to_string(n++);
    SCOPED_TRACE(std::string(at.point) + "@" + std::to_string(at.nth));
    const test::ScopedFileSystemLimit limited(at.limit);
    const std::string text = "complete text of " + id + "\n";
    // Done in the parent, so the row is in the journal before the child exists and its
    // transactions are not among those counted in the child.
    const auto created = create(id, text);
    const auto journal = env();
    // From here the child has its own copy of memory. Guards it takes or releases do not reach the
    // parent's authority, which is why no guard is checked after it ends.
    const pid_t pid = fork();
    if (pid == 0) {
      // The child is the process that ends, with its copy of the guard authority.
      auto request = request_for(created, text);
      // Armed only after the request is ready, so the count begins with the command's own work.
      fault::arm(at.point, fault::Action::Exit, at.nth);
      (void)sa::save_as_create_new_with_readback(journal, *authority_, "main", request);
      // Leaves without unwinding into the test framework, which would otherwise go on running
      // tests in the child. The status differs from the one a reached point gives, so a point that
      // is no longer passed fails the check below.
      _exit(3);  // the point was never reached
    }
    int status = 0;
    (void)test::reap_within(pid, "the child process", &status);
    // An end by signal, such as a crash, does not count as reaching the point.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), fault::kDefaultExitStatus);

    const auto after = row(id);
    // Either answer can be right at this stage; the switch below decides which one the row allows.
    const bool exists = fs::exists(target_path(id));
    if (exists) {
      EXPECT_EQ(file_contents(target_path(id)), text);
      // What the process left beside the target goes with the next read of it.
      EXPECT_TRUE(files::read_explicit_physical_facts_with_limit(target_path(id), files::kMaxManuscriptBytes));
      // Checked after the read above because that read does the clearing: a process ended at
      // `kDropTemporary` leaves the temporary name behind.
      EXPECT_TRUE(test::hidden_entries(target_path(id).parent_path()).empty());
    }
    switch (after.stage) {
      case sa::SaveAsOperationStage::PreD1Claimed:
        // A row still at this stage has not recorded the enter move, and no file work may come
        // before that record. A target here would mean that a file was created without the journal
        // knowing.
        EXPECT_FALSE(exists);
        // Closable by the page.
        move(after, sa::ClosePreD1{SaveAsFailureCode::CancelledPreD1});
        break;
      case sa::SaveAsOperationStage::D1CommitUnknown: {
        // Whether the target exists is not asserted, since the process may have ended on either
        // side of the link. The row must instead be offered for reconciliation.
        auto listed = sa::list_reconcilable_save_as_operations(env(), 1000, after.producer_process_generation);
        ASSERT_TRUE(listed);
        // Searched by id because rows left by earlier iterations are in the same journal and may
        // be listed too.
        EXPECT_TRUE(std::any_of(listed->begin(), listed->end(),
                                [&](const auto& r) { return r.operation_id == id; }));
        break;
      }
      case sa::SaveAsOperationStage::D1Confirmed:
        // The confirmation is written only after the read-back, so a confirmed row without its
        // file would be a false record.
        EXPECT_TRUE(exists);
        EXPECT_EQ(after.d1_readback_sha256, created.snapshot_sha256);
        break;
      default:
        // Any other stage is a failure, reported with the row's label. It does not stop the loop,
        // so the remaining points are still tried.
        ADD_FAILURE() << "row left in " << sa::state_label(after);
    }
  }
}

}  // namespace
}  // namespace tarvend::test::save_as_journal
