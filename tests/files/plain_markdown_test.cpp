// Plain Markdown files through the command table: reading one whole, saving to a path
// the user chose (never replacing a file the user has not agreed to lose), and the
// atomic replacement of an existing file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "file_system_limit.hpp"
#include "files/plain_markdown_file.hpp"
#include "files_app_fixture.hpp"
#include "files_fixture.hpp"

namespace tarvend::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the three commands that read, save and replace a plain Markdown file, and calls the save
// function directly where a failure or a race has to be staged. The text below is exactly as long
// as the largest content accepted, so adding one letter to it crosses the limit. Tables pair
// arguments with a reply or one error code, and the checks after them look at the disk to see that
// a refused call left it alone. Reading and replacing answer with MANUSCRIPT codes, saving with
// its own lower-case ones.
const std::string kOneMiB(1'048'576, 'a');

// Each test starts with two sibling folders: root, which managed calls may be confined to, and
// outside, which such calls must not reach.
class PlainMarkdownTest : public FilesAppTest {
 protected:
  void SetUp() override {
    FilesAppTest::SetUp();
    // The commands refuse a path that runs through a linked folder, and replies are compared with
    // these paths as text. A temporary directory reached through a link would turn the successful
    // rows into errors.
    base_ = fs::canonical(work_dir());
    root_ = base_ / "root";
    fs::create_directories(root_ / "notes");
    fs::create_directories(base_ / "outside");
  }
  fs::path base_;
  fs::path root_;
};

TEST_F(PlainMarkdownTest, ReadMarkdownFileRepliesTheWholeFileOrOneCode) {
  write_file(root_ / "notes" / "a.md", "# A\n");
  write_file(root_ / "notes" / "bom.md", "\xEF\xBB\xBFhi");
  write_file(root_ / "notes" / "full.md", kOneMiB);
  write_file(root_ / "notes" / "big.md", kOneMiB + "b");
  // In UTF-8 the byte 0xE9 opens a sequence of three bytes, but the text ends right after it, so
  // the content cannot be decoded.
  write_file(root_ / "notes" / "latin1.md", "caf\xE9");
  write_file(root_ / "notes" / "a.txt", "x");
  write_file(base_ / "outside" / "o.md", "outside");
  // The folder carries the extension so that it passes the name check and gets as far as the check
  // for a directory.
  fs::create_directories(root_ / "notes" / "folder.md");
  fs::create_symlink(root_ / "notes", base_ / "linked-notes");
  // One link stands for the file and the other, above, for a folder on the way to it; both must be
  // refused, though each leads to a readable file.
  fs::create_symlink(root_ / "notes" / "a.md", root_ / "notes" / "link.md");

  struct Case {
    const char* name;
    json args;
    std::optional<std::string> error;  // none: read
    // Rows that expect an error leave this empty, and it is not looked at for them.
    std::string content = "";
  };
  const std::string a = (root_ / "notes" / "a.md").string();
  // Without a location mode the root is not needed, and a null mode counts as a missing one. The
  // path is trimmed before it is judged, so a path of blanks is invalid rather than not found. The
  // row below outside uses a file that exists and is readable, which leaves the root as the one
  // reason to refuse it.
  const std::vector<Case> cases = {
      {"blanks around the path", {{"filePath", "  " + a + "\t"}}, std::nullopt, "# A\n"},
      {"location mode null and root missing", {{"filePath", a}, {"locationMode", nullptr}}, std::nullopt, "# A\n"},
      {"managed below the root", {{"filePath", a}, {"locationMode", "managed"}, {"configuredRoot", root_.string()}},
       std::nullopt, "# A\n"},
      {"a byte order mark stays", {{"filePath", (root_ / "notes" / "bom.md").string()}}, std::nullopt,
       "\xEF\xBB\xBFhi"},
      {"exactly one MiB", {{"filePath", (root_ / "notes" / "full.md").string()}}, std::nullopt, kOneMiB},
      {"blanks only", {{"filePath", "   "}}, "MANUSCRIPT_PATH_INVALID"},
      {"relative", {{"filePath", "notes/a.md"}}, "MANUSCRIPT_PATH_INVALID"},
      {"not Markdown", {{"filePath", (root_ / "notes" / "a.txt").string()}}, "MANUSCRIPT_EXTENSION_UNSUPPORTED"},
      {"missing", {{"filePath", (root_ / "notes" / "gone.md").string()}}, "MANUSCRIPT_FILE_NOT_FOUND"},
      {"a folder", {{"filePath", (root_ / "notes" / "folder.md").string()}}, "MANUSCRIPT_PATH_IS_DIRECTORY"},
      {"one byte over", {{"filePath", (root_ / "notes" / "big.md").string()}}, "MANUSCRIPT_FILE_TOO_LARGE"},
      {"not UTF-8", {{"filePath", (root_ / "notes" / "latin1.md").string()}}, "MANUSCRIPT_ENCODING_INVALID"},
      {"the file is a link", {{"filePath", (root_ / "notes" / "link.md").string()}}, "MANUSCRIPT_SYMLINK_NOT_ALLOWED"},
      {"through a linked folder", {{"filePath", (base_ / "linked-notes" / "a.md").string()}},
       "MANUSCRIPT_SYMLINK_NOT_ALLOWED"},
      {"managed outside the root",
       {{"filePath", (base_ / "outside" / "o.md").string()}, {"locationMode", "managed"},
        {"configuredRoot", root_.string()}},
       "MANUSCRIPT_PATH_OUTSIDE_ROOT"},
      {"unknown location mode", {{"filePath", a}, {"locationMode", "cloud"}}, "MANUSCRIPT_PATH_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      EXPECT_EQ(err("read_markdown_file", c.args), *c.error);
      continue;
    }
    const json reply = ok("read_markdown_file", c.args);
    EXPECT_EQ(reply["content"], c.content);
    // The size counts bytes and includes the byte order mark: that row's content is 3 + 2 = 5
    // bytes long.
    EXPECT_EQ(reply["sizeBytes"], c.content.size());
    EXPECT_EQ(reply["encoding"], "utf-8");
  }
  const json reply = ok("read_markdown_file", {{"filePath", a}});
  // The json type sorts its keys, so this compares the set of fields and their values, and a field
  // too many would fail it. The order is lost here and is checked on the raw reply below.
  EXPECT_EQ(reply.dump(), json({{"content", "# A\n"}, {"encoding", "utf-8"}, {"fileName", "a.md"},
                                {"path", a}, {"sizeBytes", 4}})
                              .dump());
  // Keys in their declared order.
  auto raw = call("read_markdown_file", {{"filePath", a}});
  ASSERT_TRUE(raw);
  std::vector<std::string> keys;
  for (const auto& [key, value] : raw->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"content", "fileName", "path", "sizeBytes", "encoding"}));
}

// With managed mode and no root in the call, the root stored by the configuration command takes
// its place.
TEST_F(PlainMarkdownTest, ManagedReadWithoutARootUsesTheStoredManagedRoot) {
  write_file(root_ / "notes" / "a.md", "stored");
  write_file(base_ / "outside" / "o.md", "x");
  // An assertion that stops the test: without a stored root, the reads below would say nothing
  // about its use.
  ASSERT_EQ(ok("configure_managed_root_first_time", {{"selectedPath", root_.string()}})["status"], "COMPLETED");
  EXPECT_EQ(ok("read_markdown_file", {{"filePath", (root_ / "notes" / "a.md").string()}, {"locationMode", "managed"}})
                ["content"],
            "stored");
  // The first read alone would also pass if no root were applied; this one shows that the stored
  // root confines the call.
  EXPECT_EQ(err("read_markdown_file", {{"filePath", (base_ / "outside" / "o.md").string()}, {"locationMode", "managed"}}),
            "MANUSCRIPT_PATH_OUTSIDE_ROOT");
}

// The rows share one folder and run in order. The confirmed save over old.md comes before the
// unconfirmed one and before those onto its link, so from then on the file holds the replaced
// text.
TEST_F(PlainMarkdownTest, SaveMarkdownFileAnswersEachTargetWithItsCode) {
  write_file(root_ / "notes" / "old.md", "old");
  fs::create_directories(root_ / "notes" / "dir.md");
  fs::create_symlink(root_ / "notes" / "old.md", root_ / "notes" / "link.md");
  fs::create_symlink(root_ / "notes", base_ / "linked-notes");
  write_file(base_ / "plain-file", "x");

  struct Case {
    const char* name;
    std::string path;
    bool confirmed;
    std::string content;
    std::optional<std::string> error;
    bool overwritten = false;
  };
  const std::string notes = (root_ / "notes").string();
  // When several things are wrong, the order of the checks shows: a relative path without the
  // Markdown extension answers empty_path, not invalid_extension. A folder is refused whether or
  // not the user confirmed. A link first asks for confirmation like a file and then fails all the
  // same, so confirming does not write through it. A parent that is a file counts as no folder.
  const std::vector<Case> cases = {
      {"a new file", notes + "/new.md", false, "new", std::nullopt, false},
      {"upper-case extension", "  " + notes + "/Notes.MD ", false, "upper", std::nullopt, false},
      {"confirmed over a file", notes + "/old.md", true, "replaced", std::nullopt, true},
      {"relative", "notes/x.md", false, "x", "empty_path"},
      {"relative and not Markdown", "x.txt", false, "x", "empty_path"},
      {"blank", "  ", false, "x", "empty_path"},
      {"not Markdown", notes + "/x.txt", false, "x", "invalid_extension"},
      {"one byte too many", notes + "/big.md", false, kOneMiB + "b", "content_too_large"},
      {"no such folder", notes + "/missing/x.md", false, "x", "parent_not_found"},
      {"parent is a file", (base_ / "plain-file" / "x.md").string(), false, "x", "parent_not_found"},
      {"unconfirmed over a file", notes + "/old.md", false, "x", "path_exists_requires_confirm"},
      {"onto a folder, unconfirmed", notes + "/dir.md", false, "x", "not_file_target"},
      {"onto a folder, confirmed", notes + "/dir.md", true, "x", "not_file_target"},
      {"onto a link, unconfirmed", notes + "/link.md", false, "x", "path_exists_requires_confirm"},
      {"onto a link, confirmed", notes + "/link.md", true, "x", "write_failed"},
      {"into a linked folder", (base_ / "linked-notes" / "via-link.md").string(), false, "x", "write_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json args = {{"filePath", c.path}, {"content", c.content}, {"overwriteConfirmed", c.confirmed}};
    if (c.error) {
      EXPECT_EQ(err("save_markdown_file", args), *c.error);
      continue;
    }
    const json reply = ok("save_markdown_file", args);
    EXPECT_EQ(reply["overwritten"], c.overwritten);
    // The size is that of the content given, in bytes.
    EXPECT_EQ(reply["sizeBytes"], c.content.size());
  }
  EXPECT_EQ(read_file(root_ / "notes" / "new.md"), "new");
  // Trimming takes the blanks around the path but leaves the case of the name and its extension.
  EXPECT_EQ(read_file(root_ / "notes" / "Notes.MD"), "upper");
  // Empty content is a valid save and makes a file of 0 bytes.
  EXPECT_EQ(ok("save_markdown_file", {{"filePath", notes + "/n.md"}, {"content", ""}, {"overwriteConfirmed", false}})
                .dump(),
            json({{"fileName", "n.md"}, {"overwritten", false}, {"sizeBytes", 0}}).dump());
  // Refused saves changed nothing: the link still names the file, which holds the
  // replacement of the confirmed case only.
  EXPECT_TRUE(fs::is_symlink(root_ / "notes" / "link.md"));
  EXPECT_EQ(read_file(root_ / "notes" / "old.md"), "replaced");
  EXPECT_FALSE(fs::exists(root_ / "notes" / "big.md"));
  // The linked folder leads to notes, so a save that followed it would have put its file here.
  EXPECT_FALSE(fs::exists(root_ / "notes" / "via-link.md"));
  // Neither a finished nor a refused save may leave a hidden entry beside the target.
  EXPECT_TRUE(hidden_entries(root_ / "notes").empty());
}

TEST_F(PlainMarkdownTest, ASaveToANewNameNeverReplacesAFileThatAppearedMeanwhile) {
  const fs::path target = root_ / "notes" / "race.md";
  // The second text equals the one being saved. Matching content must not be taken as proof that
  // the file is the program's own.
  for (const std::string appeared : {"someone else's text", "mine"}) {
    SCOPED_TRACE(appeared);
    // The pass before leaves its file behind, and the first look at the target would find it and
    // answer before the link is tried. Removing a file that is not there is no error, so the first
    // pass may do this too.
    fs::remove(target);
    FaultyOps ops;
    // Another program creates the file between the look at the target and the create.
    ops.before_link = [&](int, const char*, const char*) { write_file(target, appeared); };
    // The hook runs just before the link that gives the new file its name. Creating a link fails
    // if the name is taken, whereas a rename would silently replace what the other program wrote.
    const auto saved = files::save_markdown_file(target.string(), "mine", false, ops);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "path_exists_requires_confirm");
    // The error code alone does not show that the other program's text survived, so the file is
    // read back.
    EXPECT_EQ(read_file(target), appeared);
    EXPECT_TRUE(hidden_entries(target.parent_path()).empty());
  }
  // A folder that appeared is no file to replace, confirmed or not.
  fs::remove(target);
  FaultyOps ops;
  // The link fails on a folder just as it does on a file, so the code has to come from what now
  // stands at the name. Asking for confirmation would be pointless here, as a confirmed save onto
  // a folder is refused too.
  ops.before_link = [&](int, const char*, const char*) { fs::create_directory(target); };
  const auto saved = files::save_markdown_file(target.string(), "mine", false, ops);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "not_file_target");
}

// The program's own new file whose folder flush failed is no file of someone else's:
// the save failed, on any file system, and it says so.
TEST_F(PlainMarkdownTest, ASaveToANewNameWhoseFolderFlushFailsAnswersWriteFailed) {
  for (const auto limit : kEveryFileSystemLimit) {
    SCOPED_TRACE(std::string(files::file_system_limit_name(limit)));
    // The limit is tied to this object's scope, so each pass runs under its own.
    const ScopedFileSystemLimit limited(limit);
    // Each pass needs a name of its own, because the file stays on disk after the failed flush.
    // With a shared name the second pass would stop at path_exists_requires_confirm and not reach
    // the flush.
    const fs::path target = root_ / "notes" / ("unflushed-" + std::string(files::file_system_limit_name(limit)) + ".md");
    FaultyOps ops;
    ops.fail_sync_directory = EIO;
    const auto saved = files::save_markdown_file(target.string(), "mine", false, ops);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "write_failed");
    // The file already has its name and full content when the flush of the folder fails.
    // write_failed therefore does not mean that nothing is there: a second unconfirmed save to
    // this name would be asked to confirm.
    EXPECT_EQ(read_file(target), "mine");
    EXPECT_TRUE(hidden_entries(target.parent_path()).empty());
  }
}

// The new text must not be written into the old file itself. Had the target been emptied first,
// the full disk simulated here would have cost the user the old content.
TEST_F(PlainMarkdownTest, ConfirmedSaveThatFailsKeepsTheOldFile) {
  const fs::path target = root_ / "notes" / "keep.md";
  write_file(target, "precious");
  FaultyOps ops;
  ops.fail_write = ENOSPC;
  const auto saved = files::save_markdown_file(target.string(), "new", true, ops);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "write_failed");
  EXPECT_EQ(read_file(target), "precious");
  // The unfinished new content must be cleared away as well, or each failed save would leave one
  // more hidden entry in the user's folder.
  EXPECT_TRUE(hidden_entries(target.parent_path()).empty());
}

// In contrast to a save, this command needs the file to exist already and takes no confirmation.
TEST_F(PlainMarkdownTest, WriteCurrentMarkdownFileReplacesOnlyAnExistingAllowedFile) {
  const fs::path current = root_ / "notes" / "current.md";
  write_file(current, "v1");
  ::chmod(current.c_str(), 0600);
  write_file(base_ / "outside" / "o.md", "outside");
  fs::create_symlink(root_ / "notes", base_ / "linked-notes");

  // The blank before the path is trimmed, and the reply names the path without it.
  const json reply = ok("write_current_markdown_file_atomic",
                        {{"filePath", " " + current.string()}, {"content", "v2"}, {"locationMode", "managed"},
                         {"configuredRoot", root_.string()}});
  EXPECT_EQ(reply.dump(), json({{"bytesWritten", 2}, {"encoding", "utf-8"}, {"path", current.string()}}).dump());
  EXPECT_EQ(read_file(current), "v2");
  struct stat st {};
  ASSERT_EQ(::stat(current.c_str(), &st), 0);
  // The replacement must carry over the old file's permission bits. A new file made with the usual
  // mode would, under a umask of 022, end up as 0644 and open a private text to other users.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  // The last row names the same file as current.md, by way of the linked folder. It is refused for
  // the route, although the direct path was accepted above.
  const std::vector<Case> cases = {
      {"blank", {{"filePath", " "}, {"content", "x"}, {"locationMode", "external"}}, "MANUSCRIPT_PATH_INVALID"},
      {"missing file",
       {{"filePath", (root_ / "notes" / "nope.md").string()}, {"content", "x"}, {"locationMode", "external"}},
       "MANUSCRIPT_FILE_NOT_FOUND"},
      {"too large", {{"filePath", current.string()}, {"content", kOneMiB + "b"}, {"locationMode", "external"}},
       "MANUSCRIPT_FILE_TOO_LARGE"},
      {"outside the root",
       {{"filePath", (base_ / "outside" / "o.md").string()}, {"content", "x"}, {"locationMode", "managed"},
        {"configuredRoot", root_.string()}},
       "MANUSCRIPT_PATH_OUTSIDE_ROOT"},
      {"through a linked folder",
       {{"filePath", (base_ / "linked-notes" / "current.md").string()}, {"content", "x"}, {"locationMode", "external"}},
       "MANUSCRIPT_SYMLINK_NOT_ALLOWED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(err("write_current_markdown_file_atomic", c.args), c.error);
  }
  // A missing target is not created on the way to the error.
  EXPECT_FALSE(fs::exists(root_ / "notes" / "nope.md"));
  // Both the oversized content and the write through the linked folder were aimed at this file, so
  // v2 shows that neither reached it.
  EXPECT_EQ(read_file(current), "v2");
  EXPECT_EQ(read_file(base_ / "outside" / "o.md"), "outside");
  // Arguments are read before anything runs.
  EXPECT_EQ(err("write_current_markdown_file_atomic", {{"filePath", current.string()}, {"content", "x"}}),
            "invalid args `locationMode` for command `write_current_markdown_file_atomic`: command "
            "write_current_markdown_file_atomic missing required key locationMode");
  // The argument must be a boolean, and the text yes is not converted to one. Just the fixed start
  // of the message is compared, which leaves the wording of the mismatch after it free.
  EXPECT_EQ(err("save_markdown_file", {{"filePath", current.string()}, {"content", "x"}, {"overwriteConfirmed", "yes"}})
                .starts_with("invalid args `overwriteConfirmed` for command `save_markdown_file`: "),
            true);
}

}  // namespace
}  // namespace tarvend::test
