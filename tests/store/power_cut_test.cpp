// What the program answered as saved is still there after a power cut right after the
// answer. The data folder lives on an ext4 image of its own; the moment the answer
// comes, the file system is stopped (its journal aborted, as a power cut, a kernel panic
// or a disk error that remounts it read-only leaves it), then checked and mounted again,
// and a new start serves what was saved. Whatever was not flushed by then, such as a
// change of a folder's names, is lost as it would be: the rollback journal's removal,
// which is the commit, included.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "common/fault_point.hpp"
#include "invoke_driver.hpp"
#include "records_fixture.hpp"
#include "store/guard/guard.hpp"
#include "test_connections.hpp"
#include "test_support.hpp"

namespace tarvend::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uintmax_t kImageBytes = 64u << 20;

// Why this machine cannot run the test, or nothing when it can.
std::optional<std::string> cannot_cut_power() {
  if (::geteuid() != 0) return "only root can mount a file system image";
  for (const char* program : {"mkfs.ext4", "e2fsck", "losetup", "mount", "umount"}) {
    if (!program_on_path(program)) return std::string("no ") + program + " on this machine";
  }
  if (!fs::exists("/dev/loop-control")) return "no loop devices on this machine";
  return std::nullopt;
}

// An ext4 image in a folder of its own, attached to a loop device and mounted with
// errors=remount-ro, so that an error stops the file system at once. Everything it set
// up is undone when it goes, whatever failed in between.
class PowerCutDisk {
 public:
  PowerCutDisk() : folder_(fs::current_path()), image_(folder_.path() / "disk.img"), mount_(folder_.path() / "mnt") {}
  ~PowerCutDisk() {
    unmount();
    if (!device_.empty()) (void)command({"losetup", "-d", device_});
  }
  PowerCutDisk(const PowerCutDisk&) = delete;
  PowerCutDisk& operator=(const PowerCutDisk&) = delete;

  // Makes, attaches and mounts the image; what failed, or nothing.
  std::optional<std::string> set_up() {
    { std::ofstream(image_).flush(); }
    std::error_code ec;
    fs::resize_file(image_, kImageBytes, ec);
    if (ec) return "the image cannot be made: " + ec.message();
    if (auto failed = expect_success({"mkfs.ext4", "-q", image_.string()})) return failed;
    // --find --show takes a free device and attaches in one step: tests that run at
    // once each get their own.
    const ChildRun attached = command({"losetup", "--find", "--show", image_.string()});
    if (attached.exit_status != 0) return "no loop device can be attached: " + attached.err;
    device_ = attached.out.substr(0, attached.out.find('\n'));
    fs::create_directories(mount_);
    return mount();
  }

  // Stops the file system now: nothing written since its last commit reaches the disk.
  std::optional<std::string> cut_power() {
    const fs::path trigger = fs::path("/sys/fs/ext4") / fs::path(device_).filename() / "trigger_fs_error";
    std::ofstream out(trigger);
    out << "1" << std::flush;
    if (!out) return "the file system cannot be stopped through " + trigger.string();
    return std::nullopt;
  }

  // What a reboot does: the file system checked and repaired, then mounted again.
  std::optional<std::string> reboot() {
    if (!unmount()) return "the stopped file system cannot be unmounted";
    if (!released()) return "the stopped file system stays mounted in another mount namespace";
    const ChildRun checked = command({"e2fsck", "-fy", device_});
    // 1: errors were found and corrected, as the stop leaves them.
    if (checked.exit_status != 0 && checked.exit_status != 1) {
      return "e2fsck ended with " + std::to_string(checked.exit_status) + ": " + checked.out + checked.err;
    }
    return mount();
  }

  const fs::path& mount_point() const { return mount_; }

  // Whether the device is free for the check, as e2fsck asks it (an exclusive open). A
  // process that made a mount namespace of its own while the image was mounted (another
  // test's `unshare --mount`, run at the same time) keeps a copy of the mount, and the
  // file system with it, until it ends: the check waits for that, as a reboot would.
  bool released() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (true) {
      const int fd = ::open(device_.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      if (errno != EBUSY || std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  ChildRun command(const std::vector<std::string>& argv) const {
    return run_child(argv, {}, "", folder_.path());
  }
  std::optional<std::string> expect_success(const std::vector<std::string>& argv) const {
    const ChildRun run = command(argv);
    if (run.exit_status == 0) return std::nullopt;
    return argv.front() + " ended with " + std::to_string(run.exit_status) + ": " + run.err;
  }
  std::optional<std::string> mount() {
    auto failed = expect_success({"mount", "-t", "ext4", "-o", "errors=remount-ro", device_, mount_.string()});
    mounted_ = !failed;
    return failed;
  }
  bool unmount() {
    if (!mounted_) return true;
    mounted_ = command({"umount", mount_.string()}).exit_status != 0;
    return !mounted_;
  }

  // Declared first, so that it goes last, once nothing is mounted in it.
  TempDir folder_;
  fs::path image_;
  fs::path mount_;
  std::string device_;
  bool mounted_ = false;
};

// A disk ready for a power cut, or the test skipped with the reason it cannot be.
class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = cannot_cut_power()) TARVEND_SKIP_UNLESS_EVERY_ROAD(*reason);
    if (const auto failed = disk_.set_up()) {
      TARVEND_SKIP_UNLESS_EVERY_ROAD("the disk image cannot be set up here: " + *failed);
    }
    fs::create_directories(home_);
  }

  PowerCutDisk disk_;
  const fs::path home_ = disk_.mount_point() / "home";
};

// On ext4 a flush of any folder commits every change made before it, in every folder:
// each test ends on the one save it proves, so that no later flush hides a change of
// names that the save itself never flushed.

// With synchronous FULL the journal's removal was never flushed: after the reboot the
// journal was back beside the file and the next start rolled the answered save back.
TEST_F(PowerCut, ARecordAnsweredAsSavedIsServedAfterAStopRightAfterTheAnswer) {
  const json record = records::sample_record("tasks", "task-kept");
  {
    InvokeDriver program(home_);
    program.ok("db_save_record", {{"tableName", "tasks"}, {"record", record}});
    ASSERT_EQ(disk_.cut_power(), std::nullopt);
    program.finish();
  }
  ASSERT_EQ(disk_.reboot(), std::nullopt);

  EXPECT_FALSE(fs::exists(database_in_home(home_).string() + "-journal"))
      << "the save's journal came back: its removal was lost";
  InvokeDriver program(home_);
  const json kept = program.ok("db_get_record", {{"tableName", "tasks"}, {"id", "task-kept"}});
  EXPECT_EQ(kept["id"], "task-kept");
  EXPECT_EQ(kept["title"], record["title"]);
}

// A journal that a killed save left is played by the start's first pragma, which reads
// the file before it has set EXTRA: the play's removal must flush the folder all the
// same, or a stop right after the start's answer brings the journal back.
TEST_F(PowerCut, AJournalTheStartPlayedStaysGoneAfterAStopRightAfterTheStart) {
  const fs::path journal = database_in_home(home_).string() + "-journal";
  {
    InvokeDriver program(home_);
    program.ok("db_save_record", {{"tableName", "tasks"}, {"record", records::sample_record("tasks", "task-kept")}});
    program.finish();
  }
  {
    InvokeDriver dying(home_, {{"TARVEND_FAULT_POINTS", std::string(store::guard::kFaultDatabaseSync) + "=exit"}});
    EXPECT_TRUE(
        dying.call("db_save_record", {{"tableName", "tasks"}, {"record", records::sample_record("tasks", "task-lost")}})
            .is_null());
    EXPECT_EQ(dying.finish(), fault::kDefaultExitStatus);
  }
  // All of it on disk, as a save killed long before the start leaves it.
  ASSERT_TRUE(fs::exists(journal));
  {
    const int folder = ::open(home_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_EQ(::syncfs(folder), 0);
    ::close(folder);
  }
  {
    InvokeDriver program(home_);
    EXPECT_EQ(program.ok("db_get_record", {{"tableName", "tasks"}, {"id", "task-kept"}})["id"], "task-kept");
    ASSERT_FALSE(fs::exists(journal));
    ASSERT_EQ(disk_.cut_power(), std::nullopt);
    program.finish();
  }
  ASSERT_EQ(disk_.reboot(), std::nullopt);

  EXPECT_FALSE(fs::exists(journal)) << "the journal the start played came back: its removal was lost";
}

// The explicit save holds a lock file beside the manuscript, which the save's own flush
// of the folder makes durable: unless its removal is flushed too, it comes back with a
// process id that the next boot may give to a live program.
TEST_F(PowerCut, AManuscriptAnsweredAsSavedIsThereWithNothingBesideItAfterAStopRightAfterTheAnswer) {
  const fs::path notes = disk_.mount_point() / "notes";
  fs::create_directories(notes);
  const fs::path note = notes / "draft.md";
  {
    InvokeDriver program(home_);
    program.ok("save_markdown_file", {{"filePath", note.string()}, {"content", "first"}, {"overwriteConfirmed", false}});
    const json args = {{"filePath", note.string()},
                       {"expectedPathIdentity", note.string()},
                       {"expectedFileName", note.filename().string()},
                       {"locationMode", "external"},
                       {"configuredRoot", nullptr}};
    const json read = program.ok("read_explicit_manuscript_file", args);
    json save = args;
    save["expectedRevision"] = read["revision"];
    save["content"] = "kept";
    const json saved = program.ok("save_explicit_manuscript_file_atomic", save);
    ASSERT_EQ(saved["status"], "success") << saved.dump();
    ASSERT_EQ(disk_.cut_power(), std::nullopt);
    program.finish();
  }
  ASSERT_EQ(disk_.reboot(), std::nullopt);

  EXPECT_EQ(file_contents(note), "kept");
  EXPECT_EQ(hidden_entries(notes), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvend::test
