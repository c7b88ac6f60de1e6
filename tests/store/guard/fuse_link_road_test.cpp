// On a FUSE file system the set-aside takes the link road: its rename takes no flag,
// and a file removed while it is open stays as a hidden entry (".fuse_hidden…") until
// its last close. Another file's journal or log beside a restored file is set aside
// there all the same, and nothing of the work is left behind.
#include <filesystem>
#include <string>
#include <vector>

#include "bindfs_mount.hpp"
#include "child_process.hpp"
#include "journal_fixtures.hpp"

namespace tarvend::test::journal_guard {
namespace {

// A journal or a log of another file beside a backup put back, on a bindfs mount: the
// start sets it aside in one folder, whole, and serves the backup; no filled folder is
// left, and once the program has ended nothing hidden is left in the data folder. Where
// the mount's rename takes the flag, the link road is taken at the test's word, so that
// it is walked on a file system that keeps a removed open file, whatever bindfs is
// installed.
TEST(SetAside, OnAFuseFileSystemTheLinkRoadSetsAsideAndLeavesNothing) {
  for (const bool log : {true, false}) {
    SCOPED_TRACE(log ? "a log" : "a journal");
    const BindfsMount mount;
    if (!mount.why_not().empty()) TARVEND_SKIP_UNLESS_EVERY_ROAD(mount.why_not());
    test::TempDir home(mount.path());
    test::TempDir backups(mount.path());
    const auto put = backup_beside_other_files_neighbour(home.path(), backups.path(), log);
    const std::string left = file_contents(put.entry);

    test::EnvChanges env;
    if (test::rename_takes_flag(home.path())) {
      env.push_back({"TARVEND_FAULT_POINTS", std::string(guard::kFaultSetAsideRenameFlag) + "=fail:EINVAL"});
    }
    test::InvokeDriver program(home.path(), env);
    EXPECT_EQ(literatures_answered(program), 4);
    EXPECT_EQ(program.finish(), 0) << program.result().err;
    EXPECT_TRUE(nothing_left_in_place(put.entry));
    const auto folders = set_aside_folders(put.database);
    ASSERT_EQ(folders.size(), 1u) << program.result().err;
    EXPECT_NE(program.result().err.find(set_aside_line(put.entry, folders[0], put.database)), std::string::npos)
        << program.result().err;
    EXPECT_TRUE(file_contents(folders[0] / put.entry.filename()) == left);
    EXPECT_TRUE(fs::exists(set_aside_database(folders[0])));
    const fs::path data = put.database.parent_path();
    for (const auto& entry : fs::directory_iterator(data)) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
    EXPECT_EQ(mount.hidden_under(data), std::vector<fs::path>{});
    expect_sound(put.database);
  }
}

}  // namespace
}  // namespace tarvend::test::journal_guard
