// The managed root: validation of the chosen folder, the one stored row, the snapshot
// that checks the stored folder again, and the file commands that take the stored root.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "common/fault_point.hpp"
#include "common/time.hpp"
#include "files/managed_root_configuration.hpp"
#include "files_app_fixture.hpp"
#include "files_fixture.hpp"
#include "store/db.hpp"

using namespace tarvend;
using namespace tarvend::files;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Freezes the clock, so `checkedAt`, `created_at` and `updated_at` can be compared with literal
// text.
class FixedUtcClock final : public time::RepositoryUtcClock {
 public:
  // The millisecond part 089 has a leading zero, so the literals below also show that three digits
  // are written.
  std::int64_t sample_epoch_ms() const override { return 1'741'064'767'089; }  // 2025-03-04T05:06:07.089Z
};

// The probe's file calls, with the two failures the common fault seam lacks.
class ProbeOps : public test::FaultyOps {
 public:
  // 0 lets the call through. Only opens that carry O_CREAT are affected, so opening an existing
  // folder or file still works and the failure falls on the probe's creation.
  int fail_create = 0;
  // Every call succeeds and yet the content is wrong, a fault that no errno can express.
  bool corrupt_read = false;
  int open_at(int dir_fd, const char* name, int flags, mode_t mode) const override {
    if (fail_create != 0 && (flags & O_CREAT) != 0) {
      // A failed call follows the system call convention: -1 is returned and the reason is left in
      // errno.
      errno = fail_create;
      return -1;
    }
    return FaultyOps::open_at(dir_fd, name, flags, mode);
  }
  ssize_t read(int fd, void* buffer, std::size_t size) const override {
    const auto n = FaultyOps::read(fd, buffer, size);
    // The xor flips one bit, so the first byte is sure to differ from what was written. At end of
    // file or after an error (n <= 0) there is no byte to change.
    if (corrupt_read && n > 0) static_cast<char*>(buffer)[0] ^= 0x20;
    return n;
  }
};

// Gives each test an existing but unconfigured folder, and services with a fixed clock and, where
// asked for, failing file calls.
class ManagedRoot : public test::FilesAppTest {
 protected:
  void SetUp() override {
    FilesAppTest::SetUp();
    // Links in the work folder's own path are resolved first: validation refuses a path that runs
    // through a link, and the tests compare the stored path with `root.string()` literally. The
    // space in the name shows that inner blanks survive.
    root = fs::canonical(work_dir()) / "Research Root";
    fs::create_directories(root);
  }
  void TearDown() override {
    // Armed faults and the environment belong to the process and not to the fixture, so what is
    // left set here would reach the next test.
    fault::disarm_all();
    ::unsetenv("TARVEND_RESOURCE_DIR");
  }

  // The result holds only pointers, so `ops` must outlive the call it is passed to.
  ManagedRootServices services(const FileSystemOps& ops) const { return ManagedRootServices{&clock, &ops}; }
  ManagedRootServices services() const { return services(system_file_system_ops()); }

  // Runs the validation alone and stores nothing, so many folders can be tried in one test without
  // an earlier one counting as configured. Success becomes "OK" to fit in one table with the error
  // codes.
  std::string root_code(const std::string& path, const FileSystemOps& ops = system_file_system_ops()) {
    auto context = managed_root_command_context(app());
    EXPECT_TRUE(context) << context.error();
    auto valid = validate_selected_root(path, *context, ops);
    return valid ? "OK" : valid.error();
  }

  // Probe leftovers anywhere below the work folder.
  std::vector<std::string> probe_files() const {
    std::vector<std::string> out;
    // The iterator goes down into real folders but does not follow links to folders, so a file
    // reachable through a link is not listed twice.
    for (const auto& entry : fs::recursive_directory_iterator(work_dir())) {
      if (entry.path().filename().native().starts_with(kManagedRootProbePrefix)) out.push_back(entry.path());
    }
    return out;
  }

  // A member and not a local, because the services keep its address.
  FixedUtcClock clock;
  fs::path root;
};

}  // namespace

// Four calls against one database: the first stores the folder, the same folder again changes
// nothing, another folder is refused, and an invalid path fails before the stored row matters.
TEST_F(ManagedRoot, FirstConfigurationStoresOneRowAndLaterOnesAreIdempotentOrRefused) {
  // Dumping and parsing gives a plain json value, whose comparison does not depend on the order of
  // the keys.
  const auto unconfigured = to_json_value(read_managed_root_configuration(app(), services()));
  EXPECT_EQ(json::parse(unconfigured.dump()), (json{{"durableState", "NOT_CONFIGURED"},
                                                    {"readinessState", "UNAVAILABLE"},
                                                    {"configuredPath", nullptr},
                                                    {"normalizedPath", nullptr},
                                                    {"pathIdentityKey", nullptr},
                                                    {"physicalIdentityHash", nullptr},
                                                    {"errorCode", "MANAGED_ROOT_UNCONFIGURED"},
                                                    {"checkedAt", "2025-03-04T05:06:07.089Z"}}));

  // The blanks around the path are dropped before it is stored; the row checked below holds
  // exactly `root.string()`.
  const auto first = configure_managed_root_first_time(app(), "  " + root.string() + "  ", services());
  const auto first_json = json::parse(to_json_value(first).dump());
  EXPECT_EQ(first_json["status"], "COMPLETED");
  EXPECT_TRUE(first.attempt_id.starts_with("managed-root-"));
  // The prefix has 13 characters and the part unique to the attempt 36, so 49 in all.
  EXPECT_EQ(first.attempt_id.size(), 13u + 36u);
  EXPECT_EQ(first_json["previousDurableState"], "NOT_CONFIGURED");
  EXPECT_EQ(first_json["errorCode"], nullptr);
  const auto& snapshot = first_json["snapshot"];
  EXPECT_EQ(snapshot["durableState"], "CONFIGURED");
  EXPECT_EQ(snapshot["readinessState"], "READY");
  EXPECT_EQ(snapshot["configuredPath"], root.string());
  EXPECT_EQ(snapshot["normalizedPath"], root.string());
  EXPECT_EQ(snapshot["pathIdentityKey"], root.string());
  // The target's identity is the physical hash and not the path key, which is the plain path here.
  EXPECT_EQ(snapshot["physicalIdentityHash"], first_json["targetPathIdentity"]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM managed_root_settings WHERE id = 'managed-root' AND configured_root = '" +
                  root.string() +
                  "' AND schema_version = 1 AND created_at = '2025-03-04T05:06:07.089Z' AND "
                  "updated_at = created_at AND deleted_at IS NULL"),
            1);

  // With a fixed clock a needless rewrite would store the same time again and go unseen. The
  // marker would be lost in such a rewrite, so finding it below proves that the row was left
  // alone.
  exec("UPDATE managed_root_settings SET updated_at = 'marker'");
  // A trailing slash names the same folder, so this is a repeat and not a conflict.
  const auto again = configure_managed_root_first_time(app(), root.string() + "/", services());
  EXPECT_EQ(again.status, ConfigurationOperationStatus::Idempotent);
  EXPECT_EQ(again.previous_durable_state, DurableConfigurationState::Configured);
  EXPECT_EQ(again.error_code, std::nullopt);
  // The id belongs to the call and not to the stored root, so a repeat gets a new one.
  EXPECT_NE(again.attempt_id, first.attempt_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM managed_root_settings WHERE updated_at = 'marker'"), 1);

  fs::create_directories(work_dir() / "other");
  const auto other = configure_managed_root_first_time(app(), (work_dir() / "other").string(), services());
  EXPECT_EQ(other.status, ConfigurationOperationStatus::Failed);
  EXPECT_EQ(other.error_code, code::kManagedRootAlreadyConfigured);
  // The folder itself is valid, so its identity is known when the stored root turns it down. The
  // snapshot goes on describing the stored root.
  EXPECT_TRUE(other.target_path_identity.has_value());
  EXPECT_EQ(other.snapshot.configured_path, root.string());

  // A bad folder reports its own code even with a root stored.
  const auto bad = configure_managed_root_first_time(app(), "relative/path", services());
  EXPECT_EQ(bad.error_code, code::kManagedRootNotAbsolute);
  // Validation stops before an identity is determined, unlike for the refused but valid folder
  // above.
  EXPECT_EQ(bad.target_path_identity, std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM managed_root_settings"), 1);
  EXPECT_TRUE(probe_files().empty());
}

TEST_F(ManagedRoot, ValidationCodesTable) {
  const fs::path work = fs::canonical(work_dir());
  fs::create_directories(work / "real" / "inner");
  // One link serves two cases: as a parent of the chosen folder it is reported as a blocked link,
  // as the chosen folder itself as not a directory.
  fs::create_directory_symlink(work / "real", work / "alias");
  test::write_file(work / "file", "x");
  // The name `projects` inside a root is reserved: a file or a link there is a conflict, a real
  // folder is accepted.
  fs::create_directories(work / "with-file" / "x");
  test::write_file(work / "with-file" / "projects", "x");
  fs::create_directories(work / "with-link");
  fs::create_directory_symlink(work / "real", work / "with-link" / "projects");
  fs::create_directories(work / "with-dir" / "projects");
  // The variable set next makes this the application's resource folder; the folder itself and one
  // below it are both refused.
  fs::create_directories(work / "resources" / "demo");
  ::setenv("TARVEND_RESOURCE_DIR", (work / "resources").c_str(), 1);

  // The conflict with the application data works in both directions: the data folder and a path
  // below it are refused, and so is "/", which contains it.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"", code::kManagedRootPathEmpty},
      {" \t ", code::kManagedRootPathEmpty},
      {"relative", code::kManagedRootNotAbsolute},
      {(work / "alias" / "inner").string(), code::kManagedRootReparseBlocked},
      {(work / "alias").string(), code::kManagedRootNotDirectory},
      {(work / "file").string(), code::kManagedRootNotDirectory},
      {(work / "missing").string(), code::kManagedRootUnavailable},
      {data_dir().string(), code::kManagedRootAppDataConflict},
      {(data_dir() / "EBWebView").string(), code::kManagedRootAppDataConflict},
      {"/", code::kManagedRootAppDataConflict},
      {(work / "resources").string(), code::kManagedRootAppResourceConflict},
      {(work / "resources" / "demo").string(), code::kManagedRootAppResourceConflict},
      {(work / "with-file").string(), code::kManagedRootReservedLayoutConflict},
      {(work / "with-link").string(), code::kManagedRootReservedLayoutConflict},
      {(work / "with-dir").string(), "OK"},
  };
  // The brackets make the empty and the blank path visible in a failure message.
  for (const auto& [path, expected] : cases) EXPECT_EQ(root_code(path), expected) << "[" << path << "]";
  // The folder around the application data and the resources conflicts with both;
  // the application data is checked first.
  EXPECT_EQ(root_code(app_.data_home().string()), code::kManagedRootAppDataConflict);
  // The accepted folder went through the whole validation, including the probe, so this also
  // covers the clean-up after a success.
  EXPECT_TRUE(probe_files().empty());
}

// The probe creates a file, writes, flushes, reads it back and removes it. Each case breaks one of
// these steps and expects both the right code and an empty folder.
TEST_F(ManagedRoot, TheWritabilityProbeLeavesNothingBehind) {
  struct Case {
    const char* what;
    std::function<void(ProbeOps&)> arm;
    std::string_view code;
  };
  // The first three share a code but stop at different points: a failed creation leaves no file to
  // remove, while a failed write or flush comes when the file already exists and has to be taken
  // away.
  const std::vector<Case> cases = {
      {"cannot create", [](ProbeOps& o) { o.fail_create = EACCES; }, code::kManagedRootNotWritable},
      {"cannot write", [](ProbeOps& o) { o.fail_write = ENOSPC; }, code::kManagedRootNotWritable},
      {"cannot flush", [](ProbeOps& o) { o.fail_sync_file = EIO; }, code::kManagedRootNotWritable},
      {"reads back other bytes", [](ProbeOps& o) { o.corrupt_read = true; }, code::kManagedRootProbeReadbackMismatch},
  };
  for (const auto& c : cases) {
    // A new object for each case, because the fields stay set: the failed creation of the first
    // case would otherwise hide the later ones.
    ProbeOps ops;
    c.arm(ops);
    EXPECT_EQ(root_code(root.string(), ops), c.code) << c.what;
    EXPECT_TRUE(probe_files().empty()) << c.what;
  }
  // A probe that cannot be removed is reported; it is the only case that leaves one.
  ProbeOps stuck;
  // Every step before the removal works, so the file left behind holds the complete probe content.
  stuck.fail_unlink = EBUSY;
  EXPECT_EQ(root_code(root.string(), stuck), code::kManagedRootProbeCleanupFailed);
  EXPECT_EQ(probe_files().size(), 1u);
  const auto left = probe_files().front();
  EXPECT_EQ(test::read_file(left), kManagedRootProbeContent);
  // Only the length is checked here: the prefix, then 36 and 4 more characters.
  EXPECT_EQ(fs::path(left).filename().native().size(), kManagedRootProbePrefix.size() + 36 + 4);
}

// The stored row says which folder was chosen and a fresh validation says whether it is usable.
// The folder is changed here while the row stays the same.
TEST_F(ManagedRoot, ReadinessIsCheckedAgainAtEveryRead) {
  ASSERT_EQ(configure_managed_root_first_time(app(), root.string(), services()).status,
            ConfigurationOperationStatus::Completed);
  ProbeOps read_only;
  // Even a read runs the write probe, so a file system that refuses new files shows up here and
  // not first at a save.
  read_only.fail_create = EROFS;
  const auto not_writable = read_managed_root_configuration(app(), services(read_only));
  EXPECT_EQ(not_writable.readiness_state, RuntimeReadinessState::NotWritable);
  EXPECT_EQ(not_writable.error_code, code::kManagedRootNotWritable);

  // This removes an empty folder only and throws on any other, so it also relies on the probes
  // having been cleaned up.
  fs::remove(root);
  test::write_file(root, "now a file");
  const auto replaced = read_managed_root_configuration(app(), services());
  EXPECT_EQ(replaced.durable_state, DurableConfigurationState::Configured);
  EXPECT_EQ(replaced.readiness_state, RuntimeReadinessState::InvalidPath);
  EXPECT_EQ(replaced.error_code, code::kManagedRootNotDirectory);

  // The path now names nothing. Both paths still come from the row, while the identities are null
  // since there is no folder to take them from.
  fs::remove(root);
  const auto gone = json::parse(to_json_value(read_managed_root_configuration(app(), services())).dump());
  EXPECT_EQ(gone, (json{{"durableState", "CONFIGURED"},
                        {"readinessState", "UNAVAILABLE"},
                        {"configuredPath", root.string()},
                        {"normalizedPath", root.string()},
                        {"pathIdentityKey", nullptr},
                        {"physicalIdentityHash", nullptr},
                        {"errorCode", "MANAGED_ROOT_UNAVAILABLE"},
                        {"checkedAt", "2025-03-04T05:06:07.089Z"}}));
  // A stored root that has disappeared keeps its place: another folder is refused and does not
  // quietly replace it.
  fs::create_directories(work_dir() / "other");
  EXPECT_EQ(configure_managed_root_first_time(app(), (work_dir() / "other").string(), services()).error_code,
            code::kManagedRootAlreadyConfigured);
}

TEST_F(ManagedRoot, ASoftDeletedRowCountsAsAbsentAndIsReplaced) {
  ASSERT_EQ(configure_managed_root_first_time(app(), root.string(), services()).status,
            ConfigurationOperationStatus::Completed);
  // The row stays in the table with only its deletion time set, which is enough for the read to
  // report that nothing is configured.
  exec("UPDATE managed_root_settings SET deleted_at = '2025-01-01T00:00:00.000Z'");
  EXPECT_EQ(read_managed_root_configuration(app(), services()).durable_state, DurableConfigurationState::NotConfigured);

  const auto other = fs::canonical(work_dir()) / "second";
  fs::create_directories(other);
  const auto configured = configure_managed_root_first_time(app(), other.string(), services());
  EXPECT_EQ(configured.status, ConfigurationOperationStatus::Completed) << configured.error_code.value_or("");
  EXPECT_EQ(configured.previous_durable_state, DurableConfigurationState::NotConfigured);
  // The count takes in deleted rows too, so one row means that the old one was replaced and not
  // joined by a second.
  EXPECT_EQ(count("SELECT COUNT(*) FROM managed_root_settings"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM managed_root_settings WHERE deleted_at IS NULL AND configured_root = '" +
                  other.string() + "'"),
            1);
}

// The folder is valid each time and the failure comes from the store. Each round must end with no
// row, or the next would find a configured root.
TEST_F(ManagedRoot, StoreFailuresLeaveNothingStored) {
  struct Case {
    const char* point;
    std::string_view code;
  };
  // A failure to begin and a failure to write share one code; a failed commit has its own.
  const std::vector<Case> cases = {
      {"store.begin", code::kManagedRootDurableWriteFailed},
      {"store.write", code::kManagedRootDurableWriteFailed},
      {"store.commit", code::kManagedRootDurableCommitFailed},
  };
  for (const auto& c : cases) {
    fault::arm(c.point, fault::Action::Fail);
    const auto result = configure_managed_root_first_time(app(), root.string(), services());
    // Disarmed before the checks, since they use the database as well.
    fault::disarm_all();
    EXPECT_EQ(result.status, ConfigurationOperationStatus::Failed) << c.point;
    EXPECT_EQ(result.error_code, c.code) << c.point;
    EXPECT_EQ(result.previous_durable_state, DurableConfigurationState::NotConfigured) << c.point;
    EXPECT_EQ(result.snapshot.durable_state, DurableConfigurationState::NotConfigured) << c.point;
    EXPECT_EQ(count("SELECT COUNT(*) FROM managed_root_settings"), 0) << c.point;
  }
  // The folder was probed before the store failed, and those probes are gone too.
  EXPECT_TRUE(probe_files().empty());
}

TEST_F(ManagedRoot, CommandsAlwaysReplyWithTheirRecord) {
  // The command runs on the application's own clock, so the time is checked by form:
  // "2025-03-04T05:06:07.089Z" has 24 characters.
  const json read = ok("read_managed_root_configuration", json::object());
  EXPECT_EQ(read["durableState"], "NOT_CONFIGURED");
  EXPECT_TRUE(time::parse_rfc3339_ms(read["checkedAt"].get<std::string>()).has_value());
  EXPECT_EQ(read["checkedAt"].get<std::string>().size(), 24u);
  // A refused folder is still a successful reply whose record says FAILED. Only malformed
  // arguments, as below, make the command itself fail.
  const json refused = ok("configure_managed_root_first_time", {{"selectedPath", (work_dir() / "nope").string()}});
  EXPECT_EQ(refused["status"], "FAILED");
  EXPECT_EQ(refused["errorCode"], "MANAGED_ROOT_UNAVAILABLE");
  EXPECT_EQ(err("configure_managed_root_first_time", json::object()),
            "invalid args `selectedPath` for command `configure_managed_root_first_time`: command "
            "configure_managed_root_first_time missing required key selectedPath");
  const json done = ok("configure_managed_root_first_time", {{"selectedPath", root.string()}});
  EXPECT_EQ(done["status"], "COMPLETED");
}

// The same file is refused before a root is stored and accepted after it, without any change to
// the request.
TEST_F(ManagedRoot, ManagedFileCommandsFallBackToTheStoredRoot) {
  const auto note = root / "projects" / "note.md";
  fs::create_directories(note.parent_path());
  test::write_file(note, "# Note\n");
  // Managed mode without `configuredRoot`, so the command has to look up the root itself.
  const json read_args = {{"filePath", note.string()},
                          {"expectedPathIdentity", note.string()},
                          {"expectedFileName", "note.md"},
                          {"locationMode", "managed"}};
  EXPECT_EQ(ok("read_explicit_manuscript_file", read_args)["errorCode"], "MANUSCRIPT_PATH_OUTSIDE_ROOT");

  ASSERT_EQ(ok("configure_managed_root_first_time", {{"selectedPath", root.string()}})["status"], "COMPLETED");
  const json read = ok("read_explicit_manuscript_file", read_args);
  EXPECT_EQ(read["status"], "success") << read.dump();
  EXPECT_EQ(read["content"], "# Note\n");

  // A root the caller names still decides; outside it the file is refused.
  json elsewhere = read_args;
  elsewhere["configuredRoot"] = (work_dir() / "other").string();
  EXPECT_EQ(ok("read_explicit_manuscript_file", elsewhere)["errorCode"], "MANUSCRIPT_PATH_OUTSIDE_ROOT");

  // An explicit null root counts as none given, so the stored one applies. The revision comes from
  // the read above, as the save checks it against the file.
  const json saved = ok("save_explicit_manuscript_file_atomic", {{"filePath", note.string()},
                                                                 {"expectedPathIdentity", note.string()},
                                                                 {"expectedFileName", "note.md"},
                                                                 {"expectedRevision", read["revision"]},
                                                                 {"content", "# Saved\n"},
                                                                 {"locationMode", "managed"},
                                                                 {"configuredRoot", nullptr}});
  EXPECT_EQ(saved["status"], "success") << saved.dump();
  EXPECT_EQ(test::read_file(note), "# Saved\n");

  // Admission resolves its nested target against the stored root in the same way.
  const json admitted = ok("manuscript_writable_admit", {{"requestId", "r1"},
                                                         {"logicalSessionKey", "s1"},
                                                         {"target",
                                                          {{"fileRefId", "ref-1"},
                                                           {"filePath", note.string()},
                                                           {"expectedPathIdentity", note.string()},
                                                           {"expectedFileName", "note.md"},
                                                           {"locationMode", "managed"}}}});
  EXPECT_EQ(admitted["canonicalPathIdentity"], note.string());
}
