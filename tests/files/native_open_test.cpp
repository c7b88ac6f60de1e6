// Folder checks and handing paths to the desktop through the command table, with a
// recording opener in place of the desktop's own.
#include <gtest/gtest.h>

#include "files_app_fixture.hpp"
#include "files_fixture.hpp"
#include "recording_opener.hpp"

namespace tarvend::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Call = RecordingOpener::Call;

// Sends the folder and file commands through the fixture's command table by name and compares the
// reply or error text with the expected one. SetUp builds a small tree with two folder links and
// puts a RecordingOpener into the app's shell, so a test can read back which paths were handed on
// and by which opener method. The opener's start_error and exit_code choose the failure to
// simulate. They stay set until the test ends, so the successful calls come before them.
class NativeOpenTest : public FilesAppTest {
 protected:
  void SetUp() override {
    FilesAppTest::SetUp();
    // The base is resolved up front, because later tests compare canonicalPath with strings built
    // from it. A link in the work folder's own path would make them differ.
    base_ = fs::canonical(work_dir());
    root_ = base_ / "root";
    fs::create_directories(root_ / "projects" / "p1");
    fs::create_directories(base_ / "outside");
    write_file(root_ / "projects" / "p1" / "plan.md", "plan");
    // This link lies outside the root but leads into it, while p1-link below lies inside the root
    // and is itself the last component. The two separate "reached through a link" from "is a
    // link".
    fs::create_directory_symlink(root_ / "projects", base_ / "projects-link");
    fs::create_directory_symlink(root_ / "projects" / "p1", root_ / "projects" / "p1-link");
    opener_ = std::make_shared<RecordingOpener>();
    // The test keeps its own shared pointer, so it can change the opener and read its calls after
    // the shell has it.
    app_.shell().set_opener(opener_);
  }
  fs::path base_;
  fs::path root_;
  std::shared_ptr<RecordingOpener> opener_;
};

TEST_F(NativeOpenTest, ValidateExistingFolder) {
  const std::string p1 = (root_ / "projects" / "p1").string();
  // The padded path passes the absolute-path check, yet comes back with its spaces. The trimming
  // serves the check and does not change the reply.
  EXPECT_EQ(ok("validate_existing_folder", {{"folderPath", " " + p1 + "  "}}), json({{"path", " " + p1 + "  "}}));
  const std::pair<std::string, std::string> refused[] = {
      {"", "WORKSPACE_FOLDER_INVALID"},
      {"projects/p1", "WORKSPACE_FOLDER_INVALID"},
      {(root_ / "nope").string(), "WORKSPACE_FOLDER_NOT_FOUND"},
      {(root_ / "projects" / "p1" / "plan.md").string(), "WORKSPACE_FOLDER_INVALID"},
      {(root_ / "projects" / "p1-link").string(), "WORKSPACE_FOLDER_INVALID"},
  };
  for (const auto& [path, code] : refused) EXPECT_EQ(err("validate_existing_folder", {{"folderPath", path}}), code) << path;
  // A folder reached through a linked parent is itself no link.
  EXPECT_TRUE(call("validate_existing_folder", {{"folderPath", (base_ / "projects-link" / "p1").string()}}));
}

TEST_F(NativeOpenTest, ValidateManagedFolder) {
  const std::string p1 = (root_ / "projects" / "p1").string();
  // Here the reply carries the trimmed path, unlike validate_existing_folder, which echoes its
  // input.
  EXPECT_EQ(ok("validate_managed_folder", {{"configuredRoot", " " + root_.string()}, {"folderPath", p1 + " "}}),
            json({{"path", p1}}));
  struct Case {
    std::string root;
    std::string folder;
    std::string code;
  };
  // Placement is judged on more than where a path ends up: projects-link/p1 resolves to a folder
  // inside the root and is still refused. The root/../outside row begins with the root's text, so
  // a plain prefix comparison would let it through. The p1-link row gives OUTSIDE_ROOT here but
  // INVALID in the test above.
  const std::vector<Case> refused = {
      {"", p1, "WORKSPACE_FOLDER_INVALID"},
      {root_.string(), "projects/p1", "WORKSPACE_FOLDER_INVALID"},
      {root_.string(), (root_ / "projects" / "nope").string(), "WORKSPACE_FOLDER_NOT_FOUND"},
      {root_.string(), (root_ / "projects" / "p1" / "plan.md").string(), "WORKSPACE_FOLDER_INVALID"},
      {root_.string(), (root_ / "projects" / "p1-link").string(), "WORKSPACE_FOLDER_OUTSIDE_ROOT"},
      {root_.string(), (base_ / "projects-link" / "p1").string(), "WORKSPACE_FOLDER_OUTSIDE_ROOT"},
      {root_.string(), root_.string(), "WORKSPACE_FOLDER_OUTSIDE_ROOT"},
      {root_.string(), (base_ / "outside").string(), "WORKSPACE_FOLDER_OUTSIDE_ROOT"},
      {root_.string(), (root_ / ".." / "outside").string(), "WORKSPACE_FOLDER_OUTSIDE_ROOT"},
      {(base_ / "no-root").string(), p1, "WORKSPACE_FOLDER_OUTSIDE_ROOT"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(err("validate_managed_folder", {{"configuredRoot", c.root}, {"folderPath", c.folder}}), c.code)
        << c.root << " " << c.folder;
  }
  // A missing argument is reported by name, with no workspace code. Just the start of the message
  // is compared, leaving its ending free.
  EXPECT_TRUE(err("validate_managed_folder", {{"folderPath", p1}})
                  .starts_with("invalid args `configuredRoot` for command `validate_managed_folder`"));
}

TEST_F(NativeOpenTest, OpenFolderHandsTheCheckedFolderToTheOpener) {
  const std::string p1 = (root_ / "projects" / "p1").string();
  // Success is a reply holding JSON null, so the call's outcome and its value are checked
  // separately.
  auto opened = call("open_folder", {{"folderPath", "  " + p1 + " "}});
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->is_null());
  EXPECT_EQ(err("open_folder", {{"folderPath", (root_ / "nope").string()}}), "WORKSPACE_FOLDER_NOT_FOUND");
  EXPECT_EQ(err("open_folder", {{"folderPath", (root_ / "projects" / "p1" / "plan.md").string()}}),
            "WORKSPACE_FOLDER_INVALID");
  // One entry after three calls: the two refused folders never reached the opener, and the
  // accepted one arrived without its spaces.
  EXPECT_EQ(opener_->calls(), (std::vector<Call>{{"open", p1}}));

  opener_->start_error = "No such file or directory";
  EXPECT_EQ(err("open_folder", {{"folderPath", p1}}),
            "WORKSPACE_FOLDER_OPEN_FAILED: failed to open folder: No such file or directory");
}

TEST_F(NativeOpenTest, OpenFileWaitsForTheOpenerAndReportsIt) {
  const std::string plan = (root_ / "projects" / "p1" / "plan.md").string();
  auto reply = call("open_file", {{"filePath", plan}});
  ASSERT_TRUE(reply);
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(reply->dump(), R"({"received":true,"pathValidationPassed":true,"powershellStarted":false,)"
                           R"("powershellSuccess":false,"statusCode":0,"nativeBackend":"xdg-open",)"
                           R"("nativeStarted":true,"nativeSuccess":true})");
  EXPECT_EQ(opener_->calls(), (std::vector<Call>{{"open_and_wait", plan}}));

  // The last row is a valid path with one leading space. open_file does not trim, whereas
  // open_folder accepts such padding.
  const std::pair<std::string, std::string> refused[] = {
      {(root_ / "projects" / "gone.md").string(), "native_file_not_found"},
      {(root_ / "projects" / "p1").string(), "native_invalid_file_path"},
      {"projects/p1/plan.md", "native_invalid_file_path"},
      {" " + plan, "native_invalid_file_path"},
  };
  for (const auto& [path, text] : refused) EXPECT_EQ(err("open_file", {{"filePath", path}}), text) << path;
  EXPECT_EQ(opener_->calls().size(), 1u);  // nothing started for a refused path

  opener_->exit_code = 4;
  EXPECT_EQ(err("open_file", {{"filePath", plan}}),
            "native_open_status_failed: native command failed during open file; status 4");
  // An empty exit code stands for a process that ended without a status, and the message then says
  // "terminated" in place of a number.
  opener_->exit_code = std::nullopt;
  EXPECT_EQ(err("open_file", {{"filePath", plan}}),
            "native_open_status_failed: native command failed during open file; status terminated");
  // exit_code is still empty from the step above, so this also shows that a failure to start
  // decides the error before any exit status is considered.
  opener_->start_error = "Permission denied";
  EXPECT_EQ(err("open_file", {{"filePath", plan}}),
            "native_open_spawn_failed: failed to open file: Permission denied");
}

TEST_F(NativeOpenTest, RevealShowsAnExistingFile) {
  const std::string plan = (root_ / "projects" / "p1" / "plan.md").string();
  auto reply = call("reveal_in_folder", {{"filePath", plan}});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(err("reveal_in_folder", {{"filePath", "plan.md"}}), "path is not an absolute file path");
  EXPECT_EQ(err("reveal_in_folder", {{"filePath", (root_ / "gone.md").string()}}), "file does not exist");
  EXPECT_EQ(err("reveal_in_folder", {{"filePath", root_.string()}}), "path is not a file");
  // The three refused paths left no entry, so the list holds just the first call.
  EXPECT_EQ(opener_->calls(), (std::vector<Call>{{"reveal", plan}}));
  opener_->start_error = "No such file or directory";
  EXPECT_EQ(err("reveal_in_folder", {{"filePath", plan}}), "failed to reveal file in folder: No such file or directory");
}

// Bad input comes back as a status or errorCode inside a successful reply, which is why these
// calls go through ok() and none through err().
TEST_F(NativeOpenTest, InspectLocalPathNeverRejects) {
  const std::string plan = (root_ / "projects" / "p1" / "plan.md").string();
  const json available = ok("inspect_local_path", {{"path", plan}, {"expectedResourceKind", "file"},
                                                   {"configuredRoot", root_.string()}});
  // Both sides are nlohmann::json objects, which sort their keys by name, so this compares content
  // and not the order in which the command wrote it.
  EXPECT_EQ(available.dump(), json({{"actualResourceKind", "file"},
                                    {"canonicalPath", plan},
                                    {"errorCode", nullptr},
                                    {"expectedResourceKind", "file"},
                                    {"path", plan},
                                    {"status", "available"},
                                    {"symlinkDetected", false}})
                                  .dump());
  const json through_link =
      ok("inspect_local_path", {{"path", (root_ / "projects" / "p1-link" / "plan.md").string()},
                                {"expectedResourceKind", "file"}, {"configuredRoot", root_.string()}});
  EXPECT_EQ(through_link["status"], "available");  // only the entry itself counts as a link
  EXPECT_EQ(through_link["canonicalPath"], plan);
  const json link = ok("inspect_local_path", {{"path", (root_ / "projects" / "p1-link").string()},
                                              {"expectedResourceKind", "folder"}, {"configuredRoot", root_.string()}});
  EXPECT_EQ(link["status"], "managed_placement_invalid");
  EXPECT_EQ(link["symlinkDetected"], true);
  // Both arguments are wrong here and invalid_path is reported, so the path is judged before the
  // kind.
  EXPECT_EQ(ok("inspect_local_path", {{"path", "rel"}, {"expectedResourceKind", "File"}})["errorCode"],
            "invalid_path");
  // With a good path the kind decides: "File" is refused where "file" passed above, so case
  // matters. A null configuredRoot is accepted as an argument.
  EXPECT_EQ(ok("inspect_local_path", {{"path", plan}, {"expectedResourceKind", "File"}, {"configuredRoot", nullptr}})
                ["errorCode"],
            "invalid_resource_kind");
}

}  // namespace
}  // namespace tarvend::test
