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

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "common/fault_point.hpp"
#include "disk_image.hpp"
#include "invoke_driver.hpp"
#include "records_fixture.hpp"
#include "store/guard/guard.hpp"
#include "test_connections.hpp"
#include "test_support.hpp"

namespace tarvend::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Why this machine cannot run the test, or nothing when it can.
std::optional<std::string> cannot_cut_power() {
  if (auto reason = cannot_mount_an_image()) return reason;
  if (!program_on_path("e2fsck")) return "no e2fsck on this machine";
  return std::nullopt;
}

// An ext4 image of the test's own, mounted with errors=remount-ro, so that an error
// stops the file system at once.
class PowerCutDisk {
 public:
  std::optional<std::string> set_up() { return image_.set_up("errors=remount-ro"); }

  // Stops the file system now: nothing written since its last commit reaches the disk.
  std::optional<std::string> cut_power() {
    const fs::path trigger = fs::path("/sys/fs/ext4") / fs::path(image_.device()).filename() / "trigger_fs_error";
    std::ofstream out(trigger);
    out << "1" << std::flush;
    if (!out) return "the file system cannot be stopped through " + trigger.string();
    return std::nullopt;
  }

  // What a reboot does: the file system checked and repaired, then mounted again. The
  // check waits for every copy of the mount in another namespace to go, as a reboot
  // would.
  std::optional<std::string> reboot() {
    if (!image_.unmount()) return "the stopped file system cannot be unmounted";
    if (!image_.released()) return "the stopped file system stays mounted in another mount namespace";
    const ChildRun checked = image_.command({"e2fsck", "-fy", image_.device()});
    // 1: errors were found and corrected, as the stop leaves them.
    if (checked.exit_status != 0 && checked.exit_status != 1) {
      return "e2fsck ended with " + std::to_string(checked.exit_status) + ": " + checked.out + checked.err;
    }
    return image_.mount();
  }

  const fs::path& mount_point() const { return image_.mount_point(); }

 private:
  Ext4Image image_;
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
