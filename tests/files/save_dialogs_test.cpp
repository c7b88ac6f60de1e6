// The two save dialogs through the command table, as tasks: the Markdown dialog, one
// at a time for the whole process, and the export dialog with its write, which never
// loses the file the user had.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "files/export_file.hpp"
#include "files/markdown_save_dialog.hpp"
#include "files_app_fixture.hpp"
#include "files_fixture.hpp"
#include "shell/commands.hpp"

namespace tarvend::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Drives the select_markdown_save_path and save_text_file commands from request to reply, with the
// user's side played by a scripted shell. A test queues the user's answer, sends the command, then
// compares the reply, the settings the shell recorded for the dialog and the files under docs.
// Where a dialog has to stay open, the command is started as a pending future and its answer is
// queued later. The tests without the fixture call the file name check and the slot guard
// directly, and the failing-write test calls the export writer itself so that it can hand in
// faulty file operations.
class SaveDialogsTest : public FilesAppTest {
 protected:
  void SetUp() override {
    FilesAppTest::SetUp();
    // Canonical, because the tests compare whole paths: if the work folder were itself reached
    // through a link, the resolved folder the dialog gets would differ from the expected one.
    base_ = fs::canonical(work_dir());
    fs::create_directories(base_ / "docs");
  }
  // A request that is valid in every field, so that a test changing one field knows which one
  // caused the outcome.
  json select_args(const std::string& token, const std::string& name = "notes.md") {
    return {{"defaultFileName", name},
            {"defaultDirectory", (base_ / "docs").string()},
            {"title", "Save notes"},
            {"requestToken", token}};
  }
  // Returns while the command may still be waiting for its dialog, which lets a test act in the
  // meantime; the future has to be passed to answer later.
  std::future<app::Reply> start(const std::string& name, const json& args) {
    return app_.start(shell::command_table(), name, args);
  }
  // Dumping and parsing again gives a plain json value to compare. A failed command also comes
  // back as null, just as a cancelled export does, so the expectation on the reply is what tells
  // the two apart.
  static json answer(std::future<app::Reply>& pending) {
    auto reply = test::answer_of(pending, "a save dialog's command");
    EXPECT_TRUE(reply) << reply.error().dump();
    return reply ? json::parse(reply->dump()) : json();
  }
  fs::path base_;
};

TEST_F(SaveDialogsTest, TheDialogShowsTheRequestedSettingsAndRepliesTheChoice) {
  fs::create_directory_symlink(base_ / "docs", base_ / "docs-link");
  const std::string chosen = (base_ / "docs" / "Chosen notes.md").string();
  app_.shell().queue_dialog_answer(chosen);
  json args = select_args("tok-1", "a.markdown");
  // The blanks around the folder have to be trimmed before it is resolved, or the path would name
  // no existing folder.
  args["defaultDirectory"] = "  " + (base_ / "docs-link").string() + " ";
  auto reply = call("select_markdown_save_path", args);
  ASSERT_TRUE(reply);
  // Keys in their declared order.
  EXPECT_EQ(reply->dump(),
            nlohmann::ordered_json({{"status", "SELECTED"}, {"path", chosen}, {"requestToken", "tok-1"}}).dump());

  const auto shown = app_.shell().save_dialogs_shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Save notes");
  EXPECT_EQ(shown[0].file_name, "a.markdown");
  // A folder given through a link opens at its canonical target.
  EXPECT_EQ(shown[0].folder, base_ / "docs");
  ASSERT_EQ(shown[0].filters.size(), 1u);
  EXPECT_EQ(shown[0].filters[0].name, "Markdown");
  EXPECT_EQ(shown[0].filters[0].extensions, (std::vector<std::string>{"md", "markdown"}));
  EXPECT_FALSE(shown[0].default_path);

  // Cancelled, and a location that is no local file.
  app_.shell().queue_dialog_answer(std::nullopt);
  // Comparing the whole text also proves that a reply without a selection carries no path key.
  EXPECT_EQ(ok("select_markdown_save_path", select_args("tok-2")).dump(),
            json({{"status", "CANCELLED"}, {"requestToken", "tok-2"}}).dump());
  app_.shell().queue_dialog_answer("sftp://host/notes.md");
  EXPECT_EQ(ok("select_markdown_save_path", select_args("tok-3")).dump(),
            json({{"status", "PATH_INVALID"}, {"requestToken", "tok-3"}}).dump());
}

TEST_F(SaveDialogsTest, AnUnusableRequestAnswersPathInvalidWithoutADialog) {
  write_file(base_ / "plain-file", "x");
  struct Case {
    const char* name;
    std::string key;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"token of blanks", "requestToken", "   "},
      {"relative folder", "defaultDirectory", "docs"},
      {"missing folder", "defaultDirectory", (base_ / "nope").string()},
      {"folder is a file", "defaultDirectory", (base_ / "plain-file").string()},
      {"name not Markdown", "defaultFileName", "notes.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json args = select_args("tok");
    // Replaces one field only; the rest of the request stays usable.
    args[c.key] = c.value;
    const json reply = ok("select_markdown_save_path", args);
    EXPECT_EQ(reply["status"], "PATH_INVALID");
    EXPECT_EQ(reply["requestToken"], args["requestToken"]);  // echoed as sent, blanks too
  }
  // Checked once after the loop, as a dialog opened by any of the cases would still be in the
  // record.
  EXPECT_TRUE(app_.shell().save_dialogs_shown().empty());
}

// The ending is matched without regard to case, and a name may consist of it alone (.md). Windows
// device names are refused by the part before the first dot, in either case: com7.notes.md gives
// com7 and fails, while console.md gives console, which merely begins with CON, and passes. Both
// kinds of slash are refused, as are a leading blank and a trailing dot.
TEST(MarkdownSaveDialogFileName, AcceptsBareMarkdownNamesOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"notes.MD", true},         {"a.markdown", true},      {".md", true},          {"Plan v2.md", true},
      {"notes.txt", false},       {" notes.md", false},      {"notes.md.", false},   {"dir/notes.md", false},
      {"dir\\notes.md", false},   {"CON.md", false},         {"com7.notes.md", false}, {"LPT1.markdown", false},
      {"console.md", true},       {"", false},               {"md", false},          {"x.markdow", false},
  };
  for (const auto& [name, valid] : cases) {
    EXPECT_EQ(files::valid_markdown_save_dialog_filename(name), valid) << name;
  }
}

TEST_F(SaveDialogsTest, ASecondDialogWhileOneIsOpenAnswersBusyAndTheNextOneOpens) {
  auto first = start("select_markdown_save_path", select_args("first"));
  // Without this wait the next request could reach the slot first and open the dialog itself,
  // instead of being told BUSY.
  ASSERT_TRUE(app_.shell().wait_for_open_dialogs(1, 30s));

  // Any token, the same one too, is refused at once without a second dialog.
  for (const std::string token : {"second", "first"}) {
    EXPECT_EQ(ok("select_markdown_save_path", select_args(token)).dump(),
              json({{"status", "BUSY"}, {"requestToken", token}}).dump());
  }
  EXPECT_EQ(app_.shell().save_dialogs_shown().size(), 1u);
  // The export dialog does not share the slot.
  auto export_pending = start("save_text_file", {{"defaultFileName", "all.json"}, {"contents", "{}"}});
  // Both dialogs are open before any answer is queued, which shows that the export opened while
  // the slot was still held.
  ASSERT_TRUE(app_.shell().wait_for_open_dialogs(2, 30s));

  const std::string chosen = (base_ / "docs" / "first.md").string();
  app_.shell().queue_dialog_answer(chosen);
  app_.shell().queue_dialog_answer(std::nullopt);
  const json first_reply = answer(first);
  const json export_reply = answer(export_pending);
  // Which dialog took which answer is up to the threads; each took one.
  if (first_reply["status"] == "SELECTED") {
    EXPECT_EQ(first_reply["path"], chosen);
    EXPECT_TRUE(export_reply.is_null());
  } else {
    EXPECT_EQ(first_reply["status"], "CANCELLED");
    EXPECT_EQ(export_reply, chosen);
  }
  // Holds for either outcome, so it stands outside the branches.
  EXPECT_EQ(first_reply["requestToken"], "first");

  // The slot was freed before the answer: the next request opens a dialog.
  app_.shell().queue_dialog_answer(std::nullopt);
  EXPECT_EQ(ok("select_markdown_save_path", select_args("third"))["status"], "CANCELLED");
}

TEST(MarkdownSaveDialogSlot, AGuardFreesOnlyItsOwnToken) {
  auto held = files::acquire_markdown_save_dialog_request("a");
  ASSERT_TRUE(held);
  EXPECT_FALSE(files::acquire_markdown_save_dialog_request("b"));
  { files::MarkdownSaveDialogRequestGuard stranger("b"); }  // releasing another token frees nothing
  EXPECT_FALSE(files::acquire_markdown_save_dialog_request("c"));
  // Destroying the guard is what frees the slot; there is no separate release call.
  held.reset();
  // The guard returned here is a temporary that ends with the statement, so the process-wide slot
  // is free again for later tests.
  EXPECT_TRUE(files::acquire_markdown_save_dialog_request("c"));
}

TEST_F(SaveDialogsTest, SaveTextFileWritesTheExportWhereTheUserChose) {
  const fs::path target = base_ / "docs" / "export.json";
  app_.shell().queue_dialog_answer(target.string());
  auto saved = call("save_text_file", {{"defaultFileName", "morvik-all-1.json"}, {"contents", "{\"a\":1}\r\n"}});
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, target.string());
  EXPECT_EQ(read_file(target), "{\"a\":1}\r\n");  // byte for byte, no mark, no line-ending change
  const auto shown = app_.shell().save_dialogs_shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].file_name, "morvik-all-1.json");
  EXPECT_FALSE(shown[0].title);
  EXPECT_FALSE(shown[0].folder);
  EXPECT_TRUE(shown[0].filters.empty());

  // Over an existing file the whole content is replaced, its permissions kept; empty
  // contents empty it.
  ::chmod(target.c_str(), 0600);
  app_.shell().queue_dialog_answer(target.string());
  // The suggested name x plays no part in where the file goes: the path the dialog returned
  // decides.
  EXPECT_EQ(ok("save_text_file", {{"defaultFileName", "x"}, {"contents", ""}}), target.string());
  EXPECT_EQ(read_file(target), "");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Never its set-id bits.
  ASSERT_EQ(::chmod(target.c_str(), 06750), 0);
  app_.shell().queue_dialog_answer(target.string());
  EXPECT_EQ(ok("save_text_file", {{"defaultFileName", "x"}, {"contents", "x"}}), target.string());
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask 07777 takes in the set-id bits that 0777 would hide: of 06750, the 06000 part must be
  // gone and 0750 left.
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // Cancelled: null and nothing written.
  app_.shell().queue_dialog_answer(std::nullopt);
  auto cancelled = call("save_text_file", {{"defaultFileName", "x.json"}, {"contents", "x"}});
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());

  app_.shell().queue_dialog_answer("smb://server/share/x.json");
  EXPECT_EQ(err("save_text_file", {{"defaultFileName", "x.json"}, {"contents", "x"}}),
            "Invalid export file path: not a local file: smb://server/share/x.json");
  app_.shell().queue_dialog_answer((base_ / "nope" / "x.json").string());
  // The chosen file's folder does not exist, and the export reports that instead of creating it.
  EXPECT_EQ(err("save_text_file", {{"defaultFileName", "x.json"}, {"contents", "x"}}),
            "Failed to write export file: No such file or directory");
  // Neither the finished saves nor the cancelled and refused ones may leave a hidden working file
  // beside the target.
  EXPECT_TRUE(hidden_entries(base_ / "docs").empty());
}

TEST_F(SaveDialogsTest, AFailedExportWriteLeavesThePreviousFileWhole) {
  const fs::path target = base_ / "docs" / "export.json";
  write_file(target, "the export from last week");
  for (const int error : {ENOSPC, EIO}) {
    // Fresh operations for each round, so one fault is set at a time: ENOSPC fails the write
    // itself, EIO the sync of the file after it.
    FaultyOps ops;
    if (error == ENOSPC) ops.fail_write = error;
    if (error == EIO) ops.fail_sync_file = error;
    const auto written = files::write_selected_export(target, "new export", ops);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Failed to write export file: " + std::string(std::strerror(error)));
    EXPECT_EQ(read_file(target), "the export from last week");
    EXPECT_TRUE(hidden_entries(base_ / "docs").empty());
  }
  // A link at the path is never followed: the export replaces the link, and the file it
  // names stays as it was.
  fs::create_symlink(target, base_ / "docs" / "latest.json");
  ASSERT_TRUE(files::write_selected_export(base_ / "docs" / "latest.json", "over the link"));
  EXPECT_FALSE(fs::is_symlink(base_ / "docs" / "latest.json"));
  EXPECT_EQ(read_file(base_ / "docs" / "latest.json"), "over the link");
  EXPECT_EQ(read_file(target), "the export from last week");

  // The byte 0xff occurs in no valid UTF-8 text, so the path is refused with its own message,
  // without the prefix used for write errors.
  const auto not_utf8 = files::write_selected_export(base_ / "docs" / "bad\xff.json", "x");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), "Export path is not valid UTF-8");
}

}  // namespace
}  // namespace tarvend::test
