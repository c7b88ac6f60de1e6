// Every command that creates or replaces a manuscript, driven through tarvend-invoke as
// the page drives it: the program is ended right before each step of its file work,
// on the usual file systems and on ones without unnamed files, without hard links, and
// without the exclusive rename (a USB stick's, a FUSE mount's). A later process must
// find the folder holding the target absent or whole under its one name, observe and
// read it normally, leave nothing else beside it once it saved in that folder, and
// succeed when it runs the command again. Names as long as a folder allows are created
// and replaced. An explicit save's lock file left by a save that ended never blocks the
// next save; one a live save holds does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/description_lock.hpp"
#include "common/fault_point.hpp"
#include "common/process_start.hpp"
#include "disk_image.hpp"
#include "explicit_save_page.hpp"
#include "file_holder.hpp"
#include "file_system_limit.hpp"
#include "files/candidate_markdown.hpp"
#include "files/durable_write.hpp"
#include "files/markdown_file.hpp"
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
  // Checks the answer of the command run again after the end, given whether the whole
  // target was there already; none: the writer's recovery is its journal's.
  std::function<void(const json& answer, bool existed)> retried;
};

// A run again that succeeds, or finds the whole file of the ended run and says so by
// `field` being `reused`.
std::function<void(const json&, bool)> succeeds_or_reuses(const std::string& field, const json& reused,
                                                          const json& created) {
  return [=](const json& answer, bool existed) {
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"][field], existed ? reused : created) << answer.dump();
  };
}

// The managed workspace copy and the candidate of these requests.
constexpr const char* kCopySource = "ref-17";
constexpr const char* kCopyName = "literature-outline_imported_62d00de900c9.md";
constexpr const char* kCandidateRequest = "req-1";
std::string candidate_name() {
  return "review_user_2024-03-05_090702_" + files::stable_request_short_id(kCandidateRequest, 8).value() + ".md";
}

const std::vector<std::string> kCreateSteps = {"write", "sync", "link", "sync_folder"};
const std::vector<std::string> kReplaceSteps = {"write", "sync", "link", "rename", "sync_folder"};

std::vector<Writer> writers() {
  return {
      {"save_markdown_file (new)", "files.create", kCreateSteps, false, "",
       [](InvokeDriver& p, const fs::path&, const fs::path& target, const std::string& text) {
         return p.call("save_markdown_file",
                       {{"filePath", target.string()}, {"content", text}, {"overwriteConfirmed", false}});
       },
       [](const json& answer, bool existed) {
         // The user has not agreed to replace what is there, though it is whole.
         if (existed) {
           EXPECT_EQ(answer["err"], "path_exists_requires_confirm") << answer.dump();
         } else {
           EXPECT_EQ(answer["ok"]["overwritten"], false) << answer.dump();
         }
       }},
      {"save_markdown_file (overwrite)", "files.replace", kReplaceSteps, true, "",
       [](InvokeDriver& p, const fs::path&, const fs::path& target, const std::string& text) {
         return p.call("save_markdown_file",
                       {{"filePath", target.string()}, {"content", text}, {"overwriteConfirmed", true}});
       },
       succeeds_or_reuses("overwritten", true, true)},
      {"write_current_markdown_file_atomic", "files.replace", kReplaceSteps, true, "",
       [](InvokeDriver& p, const fs::path&, const fs::path& target, const std::string& text) {
         return p.call("write_current_markdown_file_atomic", {{"filePath", target.string()},
                                                              {"content", text},
                                                              {"locationMode", "external"},
                                                              {"configuredRoot", nullptr}});
       },
       succeeds_or_reuses("encoding", "utf-8", "utf-8")},
      {"provision_managed_entry", "provisioning.entry", kCreateSteps, false, "review.md",
       [](InvokeDriver& p, const fs::path& root, const fs::path& target, const std::string& text) {
         return p.call("provision_managed_entry", {{"ownerType", "review"},
                                                   {"manuscriptChannel", "primary"},
                                                   {"configuredRoot", root.string()},
                                                   {"targetDirectory", target.parent_path().string()},
                                                   {"bodyPath", target.string()},
                                                   {"initialContent", text},
                                                   {"allowCreateBody", true}});
       },
       succeeds_or_reuses("status", "skipped", "success")},
      {"create_managed_candidate_markdown", "files.create", kCreateSteps, false, candidate_name(),
       [](InvokeDriver& p, const fs::path& root, const fs::path& target, const std::string& text) {
         return p.call("create_managed_candidate_markdown", {{"configuredRoot", root.string()},
                                                             {"workspaceDirectory", target.parent_path().string()},
                                                             {"layout", "workspaceRoot"},
                                                             {"ownerType", "review"},
                                                             {"manuscriptChannel", "primary"},
                                                             {"source", "user"},
                                                             {"occurredAt", "2024-03-05T09:07:02Z"},
                                                             {"requestId", kCandidateRequest},
                                                             {"expectedFileName", target.filename().string()},
                                                             {"content", text}});
       },
       succeeds_or_reuses("status", "skipped", "success")},
      {"create_managed_workspace_markdown_copy", "files.create", kCreateSteps, false, kCopyName,
       [](InvokeDriver& p, const fs::path& root, const fs::path& target, const std::string& text) {
         return p.call("create_managed_workspace_markdown_copy",
                       {{"configuredRoot", root.string()},
                        {"workspaceDirectory", target.parent_path().string()},
                        {"manuscriptChannel", "literature_outline"},
                        {"sourceFileRefId", kCopySource},
                        {"expectedFileName", target.filename().string()},
                        {"content", text}});
       },
       succeeds_or_reuses("status", "skipped", "success")},
      {"save_as_create_new_with_readback", "save_as.d1", kCreateSteps, false, "",
       [](InvokeDriver& p, const fs::path&, const fs::path& target, const std::string& text) {
         json d1;
         save_as_journal::start_save_as(p, target, "op-" + target.parent_path().filename().string(), text, d1);
         return p.call("save_as_create_new_with_readback", {{"input", d1}});
       },
       nullptr},
  };
}

// The steps worth ending a writer at on a file system with `limit`. A replace takes no
// link and no exclusive rename, so those limits change nothing for it; a create's steps
// up to its `link` point are the same on every file system without unnamed files, and
// only how the name is given differs beyond them.
std::vector<std::string> steps_on(const Writer& writer, files::FileSystemLimit limit) {
  using files::FileSystemLimit;
  if (limit <= FileSystemLimit::NoUnnamedFiles) return writer.steps;
  if (writer.replace) return {};
  return {"link", "sync_folder"};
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
  for (const auto limit : kEveryFileSystemLimit) {
    const std::string limit_name(files::file_system_limit_name(limit));
    EnvChanges limited;
    if (limit != files::FileSystemLimit::None) limited.emplace_back("TARVEND_TEST_FILE_SYSTEM", limit_name);
    // The later process, one for every case on this file system: each case has a
    // folder of its own, and the ended process is gone before its case is looked at.
    const auto later_home = home_ / ("later-" + limit_name);
    fs::create_directories(later_home);
    InvokeDriver second(later_home, limited);
    for (const auto& writer : writers()) {
      for (const auto& step : steps_on(writer, limit)) {
        const std::string point = writer.points + "." + step;
        SCOPED_TRACE(writer.label + " ended at " + point + " on " + limit_name);
        const auto folder = root_ / ("case-" + std::to_string(n++));
        fs::create_directories(folder);
        const auto target = folder / (writer.file_name.empty() ? "note.md" : writer.file_name);
        if (writer.replace) write_file(target, old_text);
        {
          auto env = limited;
          env.emplace_back("TARVEND_FAULT_POINTS", point + "=exit");
          InvokeDriver first(home_, env);
          EXPECT_TRUE(writer.run(first, root_, target, text).is_null());
          EXPECT_EQ(first.finish(), fault::kDefaultExitStatus);
        }
        // The target is absent, old or new, whole; anything beside it is a copy of the
        // new text under a temporary name of the ended process: whole where unnamed
        // files exist (named only once flushed), perhaps cut short where they do not.
        const bool exists = fs::exists(target);
        if (exists) {
          const auto bytes = file_contents(target);
          EXPECT_TRUE(bytes == text || (writer.replace && bytes == old_text)) << bytes.substr(0, 40);
        } else {
          EXPECT_FALSE(writer.replace);
        }
        // A create ended before its first write leaves its temporary file exactly where
        // the file system has no unnamed files.
        if (!writer.replace && step == "write") {
          EXPECT_EQ(names_in(folder).size(), limit == files::FileSystemLimit::None ? 0u : 1u);
        }
        for (const auto& name : names_in(folder)) {
          if (name == target.filename()) continue;
          EXPECT_TRUE(name.starts_with("." + target.filename().string() + ".morvik-atomic-")) << name;
          const auto bytes = file_contents(folder / name);
          if (limit == files::FileSystemLimit::None) {
            EXPECT_TRUE(bytes == text) << name;
          } else {
            EXPECT_TRUE(text.starts_with(bytes)) << name;
          }
        }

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

        if (writer.retried) {
          writer.retried(writer.run(second, root_, target, text), exists && file_contents(target) == text);
          EXPECT_EQ(file_contents(target), text);
          expected = {"next.md", target.filename()};
          std::sort(expected.begin(), expected.end());
          EXPECT_EQ(names_in(folder), expected);
        }
      }
    }
    EXPECT_EQ(second.finish(), 0);
  }
}

TEST_F(ManuscriptWrites, AFileSystemLimitOutsideTheListIsRefusedAtStartUp) {
  const ProgramRun ran = run_invoke(home_, "", {{"TARVEND_TEST_FILE_SYSTEM", "vfat"}});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err, "TARVEND_TEST_FILE_SYSTEM must be no-unnamed-files, no-hard-links or no-exclusive-rename\n");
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
    // The explicit save, whose lock file beside the manuscript needs a name as well.
    const json saved = save_explicit(program, note, "four");
    EXPECT_EQ(saved["ok"]["status"], "success") << saved.dump();
    EXPECT_EQ(file_contents(note), "four");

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

constexpr const char* kNoteLock = ".note.md.morvik-manuscript-save.lock";

// The two ways the number a killed program left in a name can name a live process by
// the time the next program meets it: a live program's, as after a reboot (the test
// puts its own there), or the next program's own, where each is process 1 of a pid
// namespace of its own.
struct NumberRoad {
  std::string label;
  std::optional<std::vector<std::string>> wrapper;  // none: this machine gives no such road
  bool as_process_1;
};

std::vector<NumberRoad> number_roads() {
  return {
      {"its number now a live program's", std::vector<std::string>{}, false},
      {"each program process 1 of its own pid namespace", own_pid_namespace(), true},
  };
}

// An explicit save's lock file is held by the save that made it. One its maker left (a
// kill during the save; a power cut brings one back) is taken over by the next save
// without waiting, whatever process its number names by then: a live program's, as
// after a reboot, or the next program's own, where each is process 1 of a pid
// namespace of its own (a container's entry point).
TEST_F(ManuscriptWrites, AnExplicitSaveLockItsMakerLeftNeverBlocksTheNextSave) {
  const auto roads = number_roads();
  for (const auto& road : roads) {
    SCOPED_TRACE(road.label);
    if (!road.wrapper) TARVEND_SKIP_UNLESS_EVERY_ROAD("this machine refuses a pid namespace of its own");
    const auto folder = root_ / (road.as_process_1 ? "process-1" : "reused");
    fs::create_directories(folder);
    const auto note = folder / "note.md";
    write_file(note, "# Note\n");
    std::string named;
    {
      InvokeDriver killed(home_, {{"TARVEND_FAULT_POINTS", "files.replace.write=exit"}}, *road.wrapper);
      named = road.as_process_1 ? "1" : std::to_string(killed.pid());
      const json never = save_explicit(killed, note, "never saved");
      EXPECT_TRUE(never.is_null()) << never.dump();
      EXPECT_EQ(killed.finish(), fault::kDefaultExitStatus);
    }
    // The save ended while it held its lock: the file is left, naming the ended save.
    ASSERT_EQ(names_in(folder), (std::vector<std::string>{kNoteLock, "note.md"}));
    const auto maker = files::lock_file_maker(file_contents(folder / kNoteLock));
    ASSERT_TRUE(maker && maker->in_full);
    EXPECT_EQ(std::to_string(maker->maker.pid), named);
    // After a reboot, the maker it names is a live program: this test.
    if (!road.as_process_1) write_file(folder / kNoteLock, files::lock_file_content(this_process_maker()));

    InvokeDriver next(home_, {}, *road.wrapper);
    const json saved = save_explicit(next, note, "saved");
    EXPECT_EQ(saved["ok"]["status"], "success") << saved.dump();
    EXPECT_EQ(file_contents(note), "saved");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"note.md"});
    EXPECT_EQ(next.finish(), 0);
  }
}

// A lock file a live save holds (an older copy of the program, here a child that makes
// and holds it as that copy does, naming itself by its number alone) makes the save
// wait for it and be refused, naming the lock file and its maker, nothing written; once
// that save has ended, the next save goes through.
TEST_F(ManuscriptWrites, AnExplicitSaveLockALiveSaveHoldsRefusesTheSave) {
  const auto note = root_ / "note.md";
  write_file(note, "# Note\n");
  const auto lock = root_ / kNoteLock;
  FileHolder other([&] {
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    const std::string owner = std::to_string(::getpid()) + "\n";
    return fd >= 0 && lock_whole_file(fd) == 0 &&
           ::write(fd, owner.data(), owner.size()) == static_cast<ssize_t>(owner.size());
  });
  ASSERT_TRUE(other.ready());
  const std::string owner = std::to_string(other.pid()) + "\n";
  InvokeDriver program(home_);
  const json refused = save_explicit(program, note, "not now");
  EXPECT_EQ(refused["ok"]["status"], "error") << refused.dump();
  EXPECT_EQ(refused["ok"]["errorCode"], "MANUSCRIPT_ATOMIC_WRITE_FAILED");
  EXPECT_EQ(refused["ok"]["errorMessage"], "Exclusive manuscript save coordination failed. Its lock file " +
                                               lock.string() + " is held by a save that still runs: process " +
                                               std::to_string(other.pid()) +
                                               " (named by its number alone, as older copies of the program write "
                                               "it). Try again once that save has ended.");
  EXPECT_EQ(refused["ok"]["writeApplied"], false);
  EXPECT_EQ(file_contents(note), "# Note\n");
  EXPECT_EQ(file_contents(lock), owner);

  other.let_go();  // ended without removing its lock file, as a killed save does
  const json saved = save_explicit(program, note, "now");
  EXPECT_EQ(saved["ok"]["status"], "success") << saved.dump();
  EXPECT_EQ(file_contents(note), "now");
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"note.md"});
  EXPECT_EQ(program.finish(), 0);
}

// The hidden names in `folder`.
std::vector<std::string> hidden_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& name : names_in(folder)) {
    if (name.starts_with(".")) names.push_back(name);
  }
  return names;
}

// A case-insensitive file system that a FUSE server working by paths serves (exFAT
// through exfat-fuse): saves of `Folder/Case.md` and of `folder/case.md` reach one lock
// file, but as two inodes to the kernel (the lock's own name is the same text for both
// spellings where it is shortened, the folder's spelling still differs), neither of
// which sees a lock taken through the other. A save
// that meets the other spelling's live lock file waits for it and is refused, nothing
// written, and never takes it over (both would write, and the server dies of the file
// removed while the other holds it open); once that save has ended the next goes
// through, and a lock file a killed save left is taken over at once. A short name, and
// one long enough for the lock's shortened name.
TEST_F(ManuscriptWrites, OnACaseInsensitiveFuseMountALiveSaveLockOfAnotherSpellingIsNeverTakenOver) {
  if (const auto why = cannot_mount_an_image(ImageFileSystem::ExfatFuse)) TARVEND_SKIP_UNLESS_EVERY_ROAD(*why);
  ExfatFuseImage image(base_);
  if (const auto failed = image.set_up()) TARVEND_SKIP_UNLESS_EVERY_ROAD("exfat-fuse cannot mount here: " + *failed);
  const std::string tail(236, 'a');
  const std::vector<std::pair<std::string, std::string>> spellings = {{"Case.md", "case.md"},
                                                                      {"C" + tail + ".md", "c" + tail + ".md"}};
  int n = 0;
  for (const auto& [first, second] : spellings) {
    SCOPED_TRACE(std::to_string(first.size()) + " bytes");
    const std::string folder_name = "older-" + std::to_string(n++);
    const fs::path folder = image.mount_point() / ("F" + folder_name);
    fs::create_directories(folder);
    const fs::path note = folder / first;
    const fs::path other = image.mount_point() / ("f" + folder_name) / second;
    const std::string lock = files::save_lock_name(first);
    write_file(note, "# Note\n");

    const fs::path release = base_ / ("release-" + std::to_string(n));
    InvokeDriver holding(home_, holding_its_save_lock(release));
    InvokeDriver meeting(home_);
    // Let go however the test leaves, before the program is waited for.
    struct LetGo {
      fs::path release;
      ~LetGo() { write_file(release, ""); }
    } let_go{release};
    const int saving = start_held_save(holding, note, "first spelling", release);

    const json refused = save_explicit(meeting, other, "second spelling");
    EXPECT_EQ(refused["ok"]["status"], "error") << refused.dump();
    EXPECT_EQ(refused["ok"]["errorCode"], "MANUSCRIPT_ATOMIC_WRITE_FAILED");
    EXPECT_EQ(refused["ok"]["writeApplied"], false);
    EXPECT_EQ(file_contents(note), "# Note\n");
    // The lock file stands as its save made it: never moved, not even for a moment.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{lock, first}));
    const auto maker = files::lock_file_maker(file_contents(folder / lock));
    ASSERT_TRUE(maker && maker->in_full);
    EXPECT_EQ(maker->maker.pid, holding.pid());

    write_file(release, "");
    EXPECT_EQ(holding.answer(saving)["ok"]["status"], "success");
    EXPECT_EQ(file_contents(note), "first spelling");
    EXPECT_EQ(holding.finish(), 0);
    struct stat served {};
    EXPECT_EQ(::stat(note.c_str(), &served), 0) << "the file system's server: " << std::strerror(errno);

    // Its save ended, the other spelling saves. The kernel keeps each spelling's entry
    // a while (a second), so a spelling may still name the file a save through the
    // other replaced, and a save through it then meets a revision changed after its
    // read: each save waits until its spelling names the file the last save left.
    const auto shows = [](const fs::path& spelling, const std::string& text) {
      ends_within([&] { return file_contents(spelling) == text; }, "the file the last save left, by its other spelling");
    };
    shows(other, "first spelling");
    EXPECT_EQ(save_explicit(meeting, other, "second spelling")["ok"]["status"], "success");
    EXPECT_EQ(file_contents(other), "second spelling");
    shows(note, "second spelling");

    // A save killed while it holds its lock file leaves it; the other spelling's next
    // save takes it over at once.
    {
      InvokeDriver killed(home_, {{"TARVEND_FAULT_POINTS", "files.replace.write=exit"}});
      const json never = save_explicit(killed, note, "never saved");
      EXPECT_TRUE(never.is_null()) << never.dump();
      EXPECT_EQ(killed.finish(), fault::kDefaultExitStatus);
    }
    EXPECT_TRUE(fs::exists(folder / lock));
    const json saved = save_explicit(meeting, other, "after the kill");
    EXPECT_EQ(saved["ok"]["status"], "success") << saved.dump();
    EXPECT_EQ(file_contents(other), "after the kill");
    EXPECT_TRUE(hidden_in(folder).empty());
    EXPECT_EQ(meeting.finish(), 0);
    EXPECT_EQ(::stat(note.c_str(), &served), 0) << "the file system's server: " << std::strerror(errno);
  }
}

// What a write killed between its steps leaves beside a manuscript, a temporary nobody
// holds any more, is removed by the next command that saves in that folder or judges a
// file there, whatever process its number names by then: a live program's, as after a
// reboot, or the next program's own, where each is process 1 of a pid namespace of its
// own (a container's entry point). Among them a temporary that is a second name of a new
// manuscript (a create without unnamed files killed between its hard link and the drop
// of that name), which would otherwise keep every read of that manuscript refused as an
// ambiguous identity: the name goes, the manuscript stays whole under its own.
TEST_F(ManuscriptWrites, AWritersLeftoverNobodyHoldsIsRemovedWhateverProcessItsNumberNames) {
  const auto roads = number_roads();
  struct Kill {
    std::string label;
    EnvChanges env;
    bool replace;  // the manuscript holds this text before, and keeps it
  };
  const std::vector<Kill> kills = {
      {"a replace killed before its rename", {{"TARVEND_FAULT_POINTS", "files.replace.rename=exit"}}, true},
      {"a create without unnamed files killed between its link and the drop of its temporary name",
       {{"TARVEND_TEST_FILE_SYSTEM", "no-unnamed-files"}, {"TARVEND_FAULT_POINTS", "files.create.drop_temporary=exit"}},
       false},
  };
  int n = 0;
  for (const auto& road : roads) {
    if (!road.wrapper) {
      SCOPED_TRACE(road.label);
      TARVEND_SKIP_UNLESS_EVERY_ROAD("this machine refuses a pid namespace of its own");
    }
    for (const auto& kill : kills) {
      SCOPED_TRACE(road.label + ", " + kill.label);
      const auto folder = root_ / ("case-" + std::to_string(n++));
      fs::create_directories(folder);
      const auto note = folder / "note.md";
      if (kill.replace) write_file(note, "# Note\n");
      std::string number;
      {
        InvokeDriver killed(home_, kill.env, *road.wrapper);
        number = road.as_process_1 ? "1" : std::to_string(killed.pid());
        EXPECT_TRUE(killed
                        .call("save_markdown_file", {{"filePath", note.string()},
                                                     {"content", kill.replace ? "never named" : "# Note\n"},
                                                     {"overwriteConfirmed", kill.replace}})
                        .is_null());
        EXPECT_EQ(killed.finish(), fault::kDefaultExitStatus);
      }
      const auto left = hidden_in(folder);
      ASSERT_EQ(left.size(), 1u);
      const std::string prefix = ".note.md.morvik-atomic-";
      EXPECT_TRUE(left[0].starts_with(prefix + number + "-")) << left[0];
      // A create's temporary name is the new manuscript's second name.
      EXPECT_EQ(fs::hard_link_count(note), kill.replace ? 1u : 2u);
      // After a reboot, the number is a live program's: this test's.
      if (!road.as_process_1) {
        fs::rename(folder / left[0],
                   folder / (prefix + std::to_string(::getpid()) + left[0].substr(prefix.size() + number.size())));
      }

      InvokeDriver next(home_, {}, *road.wrapper);
      const json read = next.ok("read_explicit_manuscript_file", explicit_args(note));
      EXPECT_EQ(read["status"], "success") << read.dump().substr(0, 300);
      EXPECT_EQ(read["content"], "# Note\n");
      EXPECT_EQ(names_in(folder), std::vector<std::string>{"note.md"});
      EXPECT_EQ(fs::hard_link_count(note), 1u);
      EXPECT_EQ(next.finish(), 0);
    }
  }
}

// A temporary a live writer holds (another copy of the program, here a child that makes
// and holds it the same way) stays through the saves in its folder, whatever number its
// name holds (here an ended process's); once that writer has ended, the next save
// removes it.
TEST_F(ManuscriptWrites, ATemporaryALiveWriterHoldsStaysUntilItEnds) {
  const auto note = root_ / "note.md";
  write_file(note, "# Note\n");
  FileHolder gone([] { return true; });
  const std::string temporary = ".note.md.morvik-atomic-" + std::to_string(gone.pid()) + "-5-0.tmp";
  gone.let_go();
  FileHolder writer([&] {
    const int fd = ::open((root_ / temporary).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return fd >= 0 && lock_whole_file(fd) == 0 && ::write(fd, "half", 4) == 4;
  });
  ASSERT_TRUE(writer.ready());
  InvokeDriver program(home_);
  const json saved = save_explicit(program, note, "saved");
  EXPECT_EQ(saved["ok"]["status"], "success") << saved.dump();
  program.ok("save_markdown_file",
             {{"filePath", (root_ / "next.md").string()}, {"content", "next"}, {"overwriteConfirmed", false}});
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{temporary, "next.md", "note.md"}));

  writer.let_go();  // ended without removing its temporary, as a killed writer does
  program.ok("save_markdown_file",
             {{"filePath", (root_ / "next.md").string()}, {"content", "again"}, {"overwriteConfirmed", true}});
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"next.md", "note.md"}));
  EXPECT_EQ(file_contents(note), "saved");
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace tarvend::test
