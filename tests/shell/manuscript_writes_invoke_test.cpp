// Every command that creates or replaces a manuscript, driven through tarvend-invoke as
// the page drives it: the program is ended right before each step of its file work,
// and a later process must find the folder holding the target absent or whole under
// its one name, observe and read it normally, and leave nothing else beside it once it
// saved in that folder. Names as long as a folder allows are created and replaced.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "common/fault_point.hpp"
#include "invoke_driver.hpp"
#include "save_as_page.hpp"
#include "test_support.hpp"

namespace tarvend::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The arguments of an explicit manuscript read of `path` outside the managed root.
json explicit_args(const fs::path& path) {
  return {{"filePath", path.string()},
          {"expectedPathIdentity", path.string()},
          {"expectedFileName", path.filename().string()},
          {"locationMode", "external"},
          {"configuredRoot", nullptr}};
}

// One writer as the page uses it: the command (after the page steps it needs) for
// `target`, the managed root being `root`; the answer, null when the program ended.
// (The explicit manuscript save replaces through the same steps as the current file's
// write; its save lock is the next save of that manuscript's to take over.)
struct Writer {
  std::string label;
  std::string points;  // the prefix of its fault points
  std::vector<std::string> steps;
  bool replace;           // the target holds an older text before
  std::string file_name;  // empty: any
  std::function<json(InvokeDriver&, const fs::path& root, const fs::path& target, const std::string& text)> run;
};

const std::vector<std::string> kCreateSteps = {"write", "sync", "link", "sync_folder"};
const std::vector<std::string> kReplaceSteps = {"write", "sync", "link", "rename", "sync_folder"};

std::vector<Writer> writers() {
  return {
      {"save_markdown_file (new)", "files.create", kCreateSteps, false, "",
       [](InvokeDriver& p, const fs::path&, const fs::path& target, const std::string& text) {
         return p.call("save_markdown_file",
                       {{"filePath", target.string()}, {"content", text}, {"overwriteConfirmed", false}});
       }},
      {"save_markdown_file (overwrite)", "files.replace", kReplaceSteps, true, "",
       [](InvokeDriver& p, const fs::path&, const fs::path& target, const std::string& text) {
         return p.call("save_markdown_file",
                       {{"filePath", target.string()}, {"content", text}, {"overwriteConfirmed", true}});
       }},
      {"write_current_markdown_file_atomic", "files.replace", kReplaceSteps, true, "",
       [](InvokeDriver& p, const fs::path&, const fs::path& target, const std::string& text) {
         return p.call("write_current_markdown_file_atomic", {{"filePath", target.string()},
                                                              {"content", text},
                                                              {"locationMode", "external"},
                                                              {"configuredRoot", nullptr}});
       }},
      {"provision_managed_entry", "provisioning.entry", kCreateSteps, false, "review.md",
       [](InvokeDriver& p, const fs::path& root, const fs::path& target, const std::string& text) {
         return p.call("provision_managed_entry", {{"ownerType", "review"},
                                                   {"manuscriptChannel", "primary"},
                                                   {"configuredRoot", root.string()},
                                                   {"targetDirectory", target.parent_path().string()},
                                                   {"bodyPath", target.string()},
                                                   {"initialContent", text},
                                                   {"allowCreateBody", true}});
       }},
      {"save_as_create_new_with_readback", "save_as.d1", kCreateSteps, false, "",
       [](InvokeDriver& p, const fs::path&, const fs::path& target, const std::string& text) {
         json d1;
         save_as_journal::start_save_as(p, target, "op-" + target.parent_path().filename().string(), text, d1);
         return p.call("save_as_create_new_with_readback", {{"input", d1}});
       }},
  };
}

class ManuscriptWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(dir_.path());
    home_ = base_ / "home";
    root_ = base_ / "root";
    fs::create_directories(home_);
    fs::create_directories(root_);
  }

  TempDir dir_;
  fs::path base_, home_, root_;
};

TEST_F(ManuscriptWrites, AProgramEndedAtAnyStepLeavesOnlyTheTargetAbsentOrWhole) {
  const std::string old_text = "# Old\n\nthe text before\n";
  const std::string text = "# New\n\nthe text saved ✓\n" + std::string(64 * 1024, 'x') + "\n";
  int n = 0;
  for (const auto& writer : writers()) {
    for (const auto& step : writer.steps) {
      const std::string point = writer.points + "." + step;
      SCOPED_TRACE(writer.label + " ended at " + point);
      const auto folder = root_ / ("case-" + std::to_string(n++));
      fs::create_directories(folder);
      const auto target = folder / (writer.file_name.empty() ? "note.md" : writer.file_name);
      if (writer.replace) write_file(target, old_text);
      {
        InvokeDriver first(home_, {{"TARVEND_FAULT_POINTS", point + "=exit"}});
        EXPECT_TRUE(writer.run(first, root_, target, text).is_null());
        EXPECT_EQ(first.finish(), fault::kDefaultExitStatus);
      }
      // The target is absent, old or new, whole; anything beside it is a whole copy of
      // the new text under a temporary name of the ended process.
      const bool exists = fs::exists(target);
      if (exists) {
        const auto bytes = file_contents(target);
        EXPECT_TRUE(bytes == text || (writer.replace && bytes == old_text)) << bytes.substr(0, 40);
      } else {
        EXPECT_FALSE(writer.replace);
      }
      for (const auto& name : names_in(folder)) {
        if (name == target.filename()) continue;
        EXPECT_TRUE(name.starts_with("." + target.filename().string() + ".morvik-atomic-")) << name;
        EXPECT_EQ(file_contents(folder / name), text) << name;
      }

      InvokeDriver second(home_);
      const json seen = second.ok("observe_save_as_target_candidate", {{"targetPath", target.string()}});
      EXPECT_EQ(seen["targetExists"], exists);
      if (exists) {
        const json read = second.ok("read_explicit_manuscript_file", explicit_args(target));
        EXPECT_EQ(read["status"], "success") << read.dump().substr(0, 300);
        EXPECT_EQ(read["content"], file_contents(target));
      }
      second.ok("save_markdown_file",
                {{"filePath", (folder / "next.md").string()}, {"content", "next"}, {"overwriteConfirmed", false}});
      std::vector<std::string> expected = {"next.md"};
      if (exists) expected.push_back(target.filename());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(names_in(folder), expected);
      EXPECT_EQ(second.finish(), 0);
    }
  }
}

TEST_F(ManuscriptWrites, NamesOfUpTo255BytesAreCreatedAndReplaced) {
  InvokeDriver program(home_);
  for (const std::size_t length : {240u, 254u, 255u}) {
    SCOPED_TRACE(length);
    const auto folder = root_ / ("long-" + std::to_string(length));
    fs::create_directories(folder);
    const auto target = [&](char letter) { return folder / (std::string(length - 3, letter) + ".md"); };

    const auto note = target('n');
    program.ok("save_markdown_file", {{"filePath", note.string()}, {"content", "one"}, {"overwriteConfirmed", false}});
    program.ok("save_markdown_file", {{"filePath", note.string()}, {"content", "two"}, {"overwriteConfirmed", true}});
    program.ok("write_current_markdown_file_atomic", {{"filePath", note.string()},
                                                      {"content", "three"},
                                                      {"locationMode", "external"},
                                                      {"configuredRoot", nullptr}});
    EXPECT_EQ(file_contents(note), "three");

    const auto finding = target('f');
    const json provisioned = program.ok("provision_managed_entry", {{"ownerType", "finding"},
                                                                    {"manuscriptChannel", "primary"},
                                                                    {"configuredRoot", root_.string()},
                                                                    {"targetDirectory", folder.string()},
                                                                    {"bodyPath", finding.string()},
                                                                    {"initialContent", ""},
                                                                    {"allowCreateBody", true}});
    EXPECT_EQ(provisioned["status"], "success") << provisioned.dump();
    EXPECT_EQ(provisioned["createdBody"], true);
    EXPECT_TRUE(fs::is_regular_file(finding));

    const auto saved_as = target('s');
    json d1;
    save_as_journal::start_save_as(program, saved_as, "op-long-" + std::to_string(length), "saved as\n", d1);
    const json created = program.ok("save_as_create_new_with_readback", {{"input", d1}});
    EXPECT_EQ(created["writeApplied"], true);
    EXPECT_EQ(file_contents(saved_as), "saved as\n");

    std::vector<std::string> expected = {finding.filename(), note.filename(), saved_as.filename()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(folder), expected);
  }
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace tarvend::test
