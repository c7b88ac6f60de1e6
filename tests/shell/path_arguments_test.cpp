// Every command that hands a path to the file system, or to a program it starts, driven
// through tarvend-invoke with a path that holds a NUL. The system calls would stop at
// the NUL and act on the shorter path before it, so each command answers the path as
// its own invalid one, and nothing is read, written, created or started.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "invoke_driver.hpp"
#include "test_support.hpp"

using JsonValue = nlohmann::json;
namespace fs = std::filesystem;
namespace test = tarvend::test;

namespace {

// `before`, a NUL, then `after`: a text the checks see whole and the system calls cut.
std::string cut(const fs::path& before, const std::string& after) {
  // A single NUL byte is built by count because a literal "\0" would be read as an empty C string
  // and add nothing. With t.txt and ".md" the result is "t.txt", NUL, ".md": a check on the whole
  // string sees a name ending in .md, while a system call sees only t.txt.
  return before.string() + std::string(1, '\0') + after;
}

std::string read_file(const fs::path& path) {
  return test::file_contents(path);
}

// One request and the reply it must get. The position of a case in the list becomes the id of its
// request, so the list and the answers are matched by index.
struct Case {
  const char* command;
  JsonValue args;
  JsonValue answer;  // {"ok": VALUE-PART} members to find in the reply, or {"err": TEXT}
};

// Whether every member of `expected` stands in `actual` with the same value.
bool holds(const JsonValue& actual, const JsonValue& expected) {
  // Anything but an object must match exactly, so an array or a text is compared whole. Objects
  // are compared member by member below, and members of the reply that are not expected are
  // ignored.
  if (!expected.is_object()) return actual == expected;
  // A reply of another kind, such as the null of a missing answer, is a mismatch and must not
  // reach the member lookups below.
  if (!actual.is_object()) return false;
  for (const auto& [key, value] : expected.items()) {
    // The contains check comes first because indexing a const JSON object by an absent key is
    // undefined. The recursion lets {"ok": {"status": "error"}} match a reply whose "ok" also has
    // an errorCode.
    if (!actual.contains(key) || !holds(actual[key], value)) return false;
  }
  return true;
}

class PathArgumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links in the temporary folder's own path are resolved once here, so the paths built on base_
    // are spelled without them.
    base_ = fs::canonical(work_.path());
    // Only root/sub and root/projects/p1 exist below root at the start. The folders evil,
    // experiment and run are left out on purpose: if one of them exists later, a command created
    // it.
    fs::create_directories(base_ / "root" / "sub");
    fs::create_directories(base_ / "root" / "projects" / "p1");
    // Each temporary stream is closed at the end of its statement, so the contents are on disk
    // before the program starts. The three texts differ from the "evil" the write cases send,
    // which makes an overwrite visible.
    std::ofstream(base_ / "t.txt") << "keep";
    std::ofstream(base_ / "s.txt") << "secret";
    std::ofstream(base_ / "w.md") << "current";
    opener_record_ = base_ / "opened";
    const fs::path opener = base_ / "fake-open";
    // The script appends its arguments to the record, one to a line. The redirection creates the
    // record even when there are no arguments, so the mere existence of that file shows that the
    // opener ran. The path stands in single quotes and so must not contain one itself.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opener_record_.string() << "'\n";
    ::chmod(opener.c_str(), 0755);
    ::setenv("TARVEND_TEST_OPEN_PROGRAM", opener.c_str(), 1);
  }
  // The environment belongs to the process and outlives the fixture, so a later test in the same
  // process would otherwise still be pointed at this test's script.
  void TearDown() override { ::unsetenv("TARVEND_TEST_OPEN_PROGRAM"); }

  // The program's data goes in a folder apart from the work files, so what it stores for itself
  // cannot be mistaken for a file a case touched.
  test::TempDir data_;
  test::TempDir work_;
  fs::path base_;
  // Only named in SetUp, never created there.
  fs::path opener_record_;
};

// All the cases go to one run of the program, then each reply is checked by its id, and last the
// work folder is checked for traces.
TEST_F(PathArgumentsTest, EveryPathTakingCommandAnswersANulAsItsOwnInvalidPathAndTouchesNothing) {
  const fs::path root = base_ / "root";
  const std::string external = "external";
  // The arguments of the candidate command without its two paths, which the case adds. The
  // expected file name repeats the owner type, the source and the time: 09:07:02 on 2024-03-05
  // becomes 2024-03-05_090702.
  const JsonValue candidate_rest = {{"layout", "workspaceRoot"},
                               {"ownerType", "review"},
                               {"manuscriptChannel", "primary"},
                               {"source", "user"},
                               {"occurredAt", "2024-03-05T09:07:02Z"},
                               {"requestId", "req-151017"},
                               {"expectedFileName", "review_user_2024-03-05_090702_000079a1.md"},
                               {"content", "draft"}};
  // Takes the arguments by value, so the shared bases below stay unchanged between cases. update
  // replaces a member that is already there and adds one that is not: with(entry, {bodyPath})
  // changes the body path and keeps the target directory.
  auto with = [](JsonValue args, const JsonValue& more) {
    args.update(more);
    return args;
  };
  const JsonValue explicit_read = {{"expectedPathIdentity", (base_ / "s.md").string()},
                              {"expectedFileName", "s.md"},
                              {"locationMode", external}};
  // These paths are free of NULs and lie under root/projects/p1. A case puts a cut path in place
  // of one or adds one, so the cut path is what the refusal has to be about.
  const JsonValue experiment = {{"configuredRoot", root.string()},
                           {"projectWorkspace", (root / "projects" / "p1").string()},
                           {"targetWorkspace", (root / "projects" / "p1" / "experiment").string()},
                           {"defaultFilePath", (root / "projects" / "p1" / "experiment" / "experiment.md").string()},
                           {"initialContent", ""}};
  // Asks for a body to be created in root/evil, which does not exist, so a request that got
  // through would leave something there.
  const JsonValue entry = {{"ownerType", "finding"},
                      {"manuscriptChannel", "primary"},
                      {"configuredRoot", root.string()},
                      {"targetDirectory", (root / "evil").string()},
                      {"bodyPath", (root / "evil" / "f.md").string()},
                      {"initialContent", ""},
                      {"allowCreateBody", true}};
  const JsonValue provisioning_invalid = {{"ok", {{"status", "error"}, {"errorCode", "PROVISIONING_PATH_INVALID"}}}};

  // Where a command takes both a file and a root, a case cuts one and leaves the other whole, so
  // that each is checked by itself. The first case must stay the read of s.txt, since a check
  // after the loop looks into answer 0 for the text of that file.
  const std::vector<Case> cases = {
      {"read_markdown_file", {{"filePath", cut(base_ / "s.txt", ".md")}}, {{"err", "MANUSCRIPT_PATH_INVALID"}}},
      {"read_markdown_file",
       {{"filePath", (root / "sub" / "x.md").string()}, {"locationMode", "managed"},
        {"configuredRoot", cut(root / "sub", "/inner")}},
       {{"err", "MANUSCRIPT_PATH_INVALID"}}},
      {"save_markdown_file",
       {{"filePath", cut(base_ / "t.txt", ".md")}, {"content", "evil"}, {"overwriteConfirmed", true}},
       {{"err", "empty_path"}}},
      {"write_current_markdown_file_atomic",
       {{"filePath", cut(base_ / "w.md", ".md")}, {"content", "evil"}, {"locationMode", external}},
       {{"err", "MANUSCRIPT_PATH_INVALID"}}},
      {"write_current_markdown_file_atomic",
       {{"filePath", (base_ / "w.md").string()}, {"content", "evil"}, {"locationMode", "managed"},
        {"configuredRoot", cut(base_, "x")}},
       {{"err", "MANUSCRIPT_PATH_INVALID"}}},
      {"read_explicit_manuscript_file", with(explicit_read, {{"filePath", cut(base_ / "s.txt", ".md")}}),
       {{"ok", {{"status", "error"}, {"errorCode", "MANUSCRIPT_FILE_PATH_MISMATCH"}}}}},
      {"save_explicit_manuscript_file_atomic",
       with(explicit_read,
            {{"filePath", cut(base_ / "w.md", ".md")}, {"expectedRevision", "r"}, {"content", "evil"}}),
       {{"ok", {{"status", "error"}, {"errorCode", "MANUSCRIPT_FILE_PATH_MISMATCH"}, {"writeApplied", false}}}}},
      {"configure_managed_root_first_time", {{"selectedPath", cut(root, "x")}},
       {{"ok", {{"status", "FAILED"}, {"errorCode", "MANAGED_ROOT_NOT_ABSOLUTE"}}}}},
      {"inspect_local_path", {{"path", cut(base_ / "s.txt", "x")}, {"expectedResourceKind", "file"}},
       {{"ok", {{"status", "unavailable"}, {"errorCode", "invalid_path"}}}}},
      {"inspect_local_path",
       {{"path", (base_ / "s.txt").string()}, {"expectedResourceKind", "file"}, {"configuredRoot", cut(base_, "x")}},
       {{"ok", {{"status", "unavailable"}, {"errorCode", "invalid_path"}}}}},
      {"reveal_in_folder", {{"filePath", cut(base_ / "s.txt", "x")}}, {{"err", "path is not an absolute file path"}}},
      {"open_file", {{"filePath", cut(base_ / "s.txt", "x")}}, {{"err", "native_invalid_file_path"}}},
      {"open_folder", {{"folderPath", cut(root, "x")}}, {{"err", "WORKSPACE_FOLDER_INVALID"}}},
      {"validate_existing_folder", {{"folderPath", cut(root, "x")}}, {{"err", "WORKSPACE_FOLDER_INVALID"}}},
      {"validate_managed_folder", {{"configuredRoot", root.string()}, {"folderPath", cut(root / "sub", "/x")}},
       {{"err", "WORKSPACE_FOLDER_INVALID"}}},
      {"validate_managed_folder", {{"configuredRoot", cut(root, "/x")}, {"folderPath", (root / "sub").string()}},
       {{"err", "WORKSPACE_FOLDER_INVALID"}}},
      {"create_managed_candidate_markdown",
       with(candidate_rest, {{"configuredRoot", root.string()}, {"workspaceDirectory", cut(root / "sub", "/inner")}}),
       {{"ok", {{"status", "error"}, {"errorCode", "CANDIDATE_PATH_INVALID"}}}}},
      {"create_managed_workspace_markdown_copy",
       {{"configuredRoot", cut(root, "/x")},
        {"workspaceDirectory", (root / "sub").string()},
        {"manuscriptChannel", "dedicated_notes"},
        {"sourceFileRefId", "source-1"},
        {"expectedFileName", "x.md"},
        {"content", "c"}},
       {{"ok", {{"status", "error"}, {"errorCode", "MANAGED_COPY_PATH_OUTSIDE_ROOT"}}}}},
      {"provision_managed_entry", with(entry, {{"bodyPath", cut(root / "evil", ".md")}}), provisioning_invalid},
      {"provision_managed_entry", with(entry, {{"configuredRoot", cut(root / "sub", "/inner")}}),
       provisioning_invalid},
      {"provision_managed_entry", with(entry, {{"targetDirectory", cut(root / "evil", "/x")}}), provisioning_invalid},
      {"provision_experiment_manuscript", with(experiment, {{"projectWorkspace", cut(root / "projects", "/p1")}}),
       provisioning_invalid},
      {"provision_experiment_run_manuscript",
       with(experiment, {{"parentExperimentWorkspace", cut(root / "projects" / "p1" / "experiment", "x")},
                         {"targetWorkspace", (root / "projects" / "p1" / "run").string()},
                         {"defaultFilePath", (root / "projects" / "p1" / "run" / "experiment-run.md").string()}}),
       provisioning_invalid},
      {"select_markdown_save_path",
       {{"defaultFileName", "notes.md"}, {"defaultDirectory", cut(base_, "x")}, {"title", "Save"},
        {"requestToken", "t-1"}},
       {{"ok", {{"status", "PATH_INVALID"}, {"requestToken", "t-1"}}}}},
      {"observe_save_as_target_candidate", {{"targetPath", cut(base_ / "s.txt", ".md")}},
       {{"err", "SAVE_AS_PATH_INVALID"}}},
      // Paths inside the records of the two write authorities.
      {"manuscript_writable_admit",
       {{"requestId", "q-1"},
        {"logicalSessionKey", "s-1"},
        {"target",
         {{"fileRefId", "f-1"},
          {"filePath", cut(base_ / "w.md", ".md")},
          {"expectedPathIdentity", (base_ / "w.md").string()},
          {"expectedFileName", "w.md"},
          {"locationMode", external}}}},
       {{"err", "MANUSCRIPT_ADMISSION_TARGET_UNAVAILABLE"}}},
      {"acquire_save_as_target_guard",
       {{"operationId", "op-1"},
        {"operationGeneration", 1},
        {"target",
         {{"displayPath", cut(base_ / "n.md", ".md")},
          {"normalizedPath", cut(base_ / "n.md", ".md")},
          {"pathIdentityKey", cut(base_ / "n.md", ".md")},
          {"parentPathIdentityKey", base_.string()},
          {"parentPhysicalIdentityHash", std::string(64, 'a')},
          {"normalizedFinalFilename", "n.md"},
          {"locationMode", external}}}},
       {{"err", "SAVE_AS_TARGET_CANDIDATE_INVALID"}}},
  };

  std::string input;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    input += JsonValue{{"id", i}, {"cmd", cases[i].command}, {"args", cases[i].args}}.dump() + "\n";
  }
  // The id is one past the last index of the cases, so it cannot clash with theirs. The request
  // goes last so that its answer can show what the cases before it left behind.
  input += JsonValue{{"id", cases.size()}, {"cmd", "read_managed_root_configuration"}, {"args", JsonValue::object()}}.dump() +
           "\n";
  const auto run = test::run_invoke(data_.path(), input);
  // Without a clean exit the answers may be incomplete, so the test stops here.
  ASSERT_EQ(run.status, 0) << run.err;
  auto answers = test::answers_by_id(run);
  // Indexing the map by an id that was not answered yields null, which holds rejects. A missing
  // answer therefore fails its own case and the loop goes on to the next.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Several cases share a command, so the trace carries the arguments too.
    SCOPED_TRACE(std::string(cases[i].command) + " " + cases[i].args.dump());
    const JsonValue& answer = answers[static_cast<int>(i)];
    EXPECT_TRUE(holds(answer, cases[i].answer)) << answer.dump();
  }

  // Nothing was read into a reply, written, created or started.
  EXPECT_EQ(read_file(base_ / "t.txt"), "keep");
  // Several cases aim at w.md. In the one with the cut root the file path itself is whole, so a
  // root check that let it pass would show here as "evil".
  EXPECT_EQ(read_file(base_ / "w.md"), "current");
  EXPECT_EQ(answers[0].dump().find("secret"), std::string::npos);
  // The name that would result if the NUL were dropped and the two parts joined.
  EXPECT_FALSE(fs::exists(base_ / "t.txt.md"));
  // exists is true for a file as well as a folder, which covers both the target directory and the
  // body path cut down to root/evil.
  EXPECT_FALSE(fs::exists(root / "evil"));
  EXPECT_FALSE(fs::exists(root / "sub" / "evil"));
  // The candidate's workspace, cut at its NUL, is root/sub, a folder that does exist, so the draft
  // would have landed there under its expected name.
  EXPECT_FALSE(fs::exists(root / "sub" / "review_user_2024-03-05_090702_000079a1.md"));
  EXPECT_FALSE(fs::exists(root / "projects" / "p1" / "experiment"));
  EXPECT_FALSE(fs::exists(root / "projects" / "p1" / "run"));
  EXPECT_FALSE(fs::exists(opener_record_));
  // No managed root was stored. (A dialog that had opened would have been cancelled
  // when the input ended, not answered PATH_INVALID.)
  EXPECT_EQ(answers[static_cast<int>(cases.size())]["ok"]["durableState"], "NOT_CONFIGURED");
}

}  // namespace
