// An explicit save's lock file names its maker: its number, its pid namespace, the boot
// it ran in and its start. On FUSE no lock answers for sure either way (two spellings of
// a name can be two inodes; a server that handles locks itself may answer held for a
// lock nobody holds), and that maker alone tells whether the save is gone, judged where
// its number belongs. Driven through tarvend-invoke as the page drives it, on a bindfs
// mount and on exFAT through exfat-fuse, from the host and from a container (a pid
// namespace below the host's with a /proc of its own), of makers of both: a killed save's
// lock file is taken over at once wherever its maker's namespace can be seen; a live
// save's is waited for and the save refused, naming the lock file and its maker; and a
// maker whose namespace cannot be seen (the host's, from a container) is never taken for
// gone. A writer's temporary follows the same maker.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bindfs_mount.hpp"
#include "child_process.hpp"
#include "common/fault_point.hpp"
#include "common/process_start.hpp"
#include "disk_image.hpp"
#include "explicit_save_page.hpp"
#include "files/durable_write.hpp"
#include "files/markdown_file.hpp"
#include "files/markdown_file_explicit.hpp"
#include "invoke_driver.hpp"
#include "test_support.hpp"

namespace tarvend::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

void put_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A manuscript "# Chapter" in a folder of its own under `root`.
fs::path new_chapter(const fs::path& root) {
  const fs::path note = root / "notes" / "chapter.md";
  fs::create_directories(note.parent_path());
  put_text(note, "# Chapter\n");
  return note;
}

// Names `release` as the scope ends, so that a held save never outlives a failed test.
struct LetGo {
  fs::path release;
  ~LetGo() { put_text(release, ""); }
};

std::vector<std::string> hidden_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".")) names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

constexpr const char* kRefused = "Exclusive manuscript save coordination failed. Its lock file ";
constexpr const char* kRuns = ", which still runs";
constexpr const char* kUnseen = ", which this program cannot tell from its own pid namespace (";

// A save refused after its wait for the lock file `lock` (as the judge spells it),
// whose content is `content`: it names the lock file and the maker that content names,
// and says `why`; nothing was written.
void expect_refused(const json& answer, const fs::path& lock, const std::string& content, const std::string& why) {
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["status"], "error") << answer.dump();
  EXPECT_EQ(answer["ok"]["errorCode"], "MANUSCRIPT_ATOMIC_WRITE_FAILED");
  EXPECT_EQ(answer["ok"]["writeApplied"], false);
  const auto named = files::lock_file_maker(content);
  ASSERT_TRUE(named && named->in_full) << content;
  const std::string message = answer["ok"]["errorMessage"];
  EXPECT_TRUE(message.starts_with(kRefused + lock.string() + " was made by " + maker_text(named->maker) + why))
      << message;
}

// Where a program of the test runs: the host, a container that stays (several programs
// one after another, as a container's own), or a container of its own that ends with
// the program (its entry point, process 1).
struct Place {
  std::string label;
  std::vector<std::string> wrapper;
};

// The two FUSE file systems the table runs on: a bindfs mount, where one path is one
// inode; exFAT through exfat-fuse, a case-insensitive store served by paths, where the
// judge meets the maker's lock file through another spelling (another inode).
class FuseFolders {
 public:
  FuseFolders(bool exfat, const fs::path& under) : exfat_(exfat) {
    if (exfat) {
      if (const auto why = cannot_mount_an_image(ImageFileSystem::ExfatFuse)) {
        why_not_ = *why;
        return;
      }
      image_.emplace(under);
      if (const auto failed = image_->set_up()) why_not_ = "exfat-fuse cannot mount here: " + *failed;
    } else {
      bindfs_.emplace();
      why_not_ = bindfs_->why_not();
    }
  }
  const std::string& why_not() const { return why_not_; }
  std::string label() const { return exfat_ ? "exFAT through exfat-fuse" : "bindfs"; }
  // The manuscript of case `n` as its maker names it, and as its judge does.
  fs::path as_made(int n) const { return root() / ("Case-" + std::to_string(n)) / "Note.md"; }
  fs::path as_judged(int n) const {
    return exfat_ ? root() / ("case-" + std::to_string(n)) / "note.md" : as_made(n);
  }
  fs::path root() const { return exfat_ ? image_->mount_point() : bindfs_->path(); }

 private:
  bool exfat_;
  std::optional<ExfatFuseImage> image_;
  std::optional<BindfsMount> bindfs_;
  std::string why_not_;
};

class ExplicitSaveLockMakers : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(dir_.path());
    home_ = base_ / "home";
    fs::create_directories(home_);
  }

  // A save of `note` from `place` killed while it holds its lock file; the lock file's
  // content.
  std::string killed_while_saving(const Place& place, const fs::path& note) {
    InvokeDriver killed(home_, {{"TARVEND_FAULT_POINTS", "files.replace.write=exit"}}, place.wrapper);
    EXPECT_TRUE(save_explicit(killed, note, "never saved").is_null());
    EXPECT_EQ(killed.finish(), fault::kDefaultExitStatus) << killed.result().err;
    return file_contents(files::explicit_save_lock_path(note));
  }

  // A write of `note` as `content` by the program run behind `container` (process 1 of a
  // pid namespace of its own), killed at the fault point `point`: it leaves one
  // temporary beside the note, which names that process in full.
  void killed_in_a_container(const std::vector<std::string>& container, const fs::path& note, const std::string& point,
                             const std::string& content, bool overwrite) {
    {
      InvokeDriver killed(home_, {{"TARVEND_FAULT_POINTS", point + "=exit"}}, container);
      EXPECT_TRUE(killed
                      .call("save_markdown_file",
                            {{"filePath", note.string()}, {"content", content}, {"overwriteConfirmed", overwrite}})
                      .is_null());
      EXPECT_EQ(killed.finish(), fault::kDefaultExitStatus) << killed.result().err;
    }
    const auto left = hidden_names(note.parent_path());
    ASSERT_EQ(left.size(), 1u);
    const auto named = files::temporary_file_maker(left[0]);
    ASSERT_TRUE(named && named->in_full && named->maker.complete()) << left[0];
    EXPECT_EQ(named->maker.pid, 1);
    EXPECT_NE(named->maker.pid_namespace, this_pid_namespace().value_or(0));
  }

  TempDir dir_;
  fs::path base_, home_;
};

// What a save meets, by where its lock file's maker ran and where the save runs: a killed
// maker's lock file is taken over at once where its namespace can be seen (its own, or
// one below the judge's, running or ended), and refused by name where it cannot (the
// host's from a container); a live maker's is waited for and the save refused by name,
// then goes through once that save has ended. On exFAT the judge spells the manuscript
// (and its folder) in another case than the maker: two spellings from two namespaces
// never both write, and the file system's server lives on.
TEST_F(ExplicitSaveLockMakers, AMakerIsJudgedWhereItsNumberBelongsOnFuse) {
  const auto ended_container = own_pid_namespace_with_proc();
  if (!ended_container) TARVEND_SKIP_UNLESS_EVERY_ROAD("this machine refuses a pid namespace with a /proc of its own");
  for (const bool exfat : {false, true}) {
    const FuseFolders folders(exfat, base_);
    SCOPED_TRACE(folders.label());
    if (!folders.why_not().empty()) TARVEND_SKIP_UNLESS_EVERY_ROAD(folders.why_not());
    // Made once the mount stands: its mounts are a copy of the host's at its making.
    const ChildPidNamespace container;
    if (!container.why_not().empty()) TARVEND_SKIP_UNLESS_EVERY_ROAD(container.why_not());
    const Place host{"the host", {}};
    const Place inside{"a container", container.wrapper()};
    const Place ended{"a container that ended with it", *ended_container};
    struct Case {
      const Place& maker;
      const Place& judge;
      bool live;
      const char* refused;  // null: taken over at once
    };
    const std::vector<Case> cases = {
        {host, host, false, nullptr},
        {inside, host, false, nullptr},
        {ended, host, false, nullptr},
        {inside, inside, false, nullptr},
        {host, inside, false, kUnseen},
        {host, host, true, kRuns},
        {inside, host, true, kRuns},
        {inside, inside, true, kRuns},
        {host, inside, true, kUnseen},
    };
    // The judges stay through the table, as running programs do.
    InvokeDriver host_judge(home_, {}, host.wrapper);
    InvokeDriver inside_judge(home_, {}, inside.wrapper);
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE((c.live ? "a live save of " : "a killed save of ") + c.maker.label + ", judged from " +
                   c.judge.label);
      const fs::path note = folders.as_made(n);
      const fs::path judged = folders.as_judged(n);
      ++n;
      fs::create_directories(note.parent_path());
      put_text(note, "# Note\n");
      InvokeDriver& judge = &c.judge == &host ? host_judge : inside_judge;

      std::unique_ptr<InvokeDriver> holding;
      int saving = 0;
      const fs::path release = base_ / ("release-" + std::to_string(exfat) + "-" + std::to_string(n));
      const LetGo let_go{release};
      std::string content;
      if (c.live) {
        holding = std::make_unique<InvokeDriver>(home_, holding_its_save_lock(release), c.maker.wrapper);
        saving = start_held_save(*holding, note, "saved by the maker", release);
        content = file_contents(files::explicit_save_lock_path(note));
      } else {
        content = killed_while_saving(c.maker, note);
      }
      const auto named = files::lock_file_maker(content);
      ASSERT_TRUE(named && named->in_full && named->maker.complete()) << content;
      if (&c.maker == &inside) {
        EXPECT_EQ(named->maker.pid_namespace, container.inode());
      }

      const json answer = save_explicit(judge, judged, "saved by the judge");
      if (c.refused == nullptr) {
        EXPECT_EQ(answer["ok"]["status"], "success") << answer.dump();
        EXPECT_EQ(file_contents(judged), "saved by the judge");
        EXPECT_TRUE(hidden_names(note.parent_path()).empty());
        continue;
      }
      expect_refused(answer, files::explicit_save_lock_path(judged), content, c.refused);
      EXPECT_EQ(file_contents(note), "# Note\n");
      // The lock file stands as its maker made it: never moved, not even for a moment.
      EXPECT_EQ(file_contents(files::explicit_save_lock_path(note)), content);
      if (c.live) {
        put_text(release, "");
        EXPECT_EQ(holding->answer(saving)["ok"]["status"], "success");
        EXPECT_EQ(holding->finish(), 0) << holding->result().err;
        EXPECT_EQ(file_contents(note), "saved by the maker");
        // Its save has ended: the judge's goes through. The kernel keeps each spelling's
        // entry a while (a second), so the judge's may still name the file the maker's
        // save replaced, and a save through it then meets a revision changed after its
        // read: the judge saves once its spelling names the file the maker left.
        ends_within([&] { return file_contents(judged) == "saved by the maker"; },
                    "the maker's file, by the judge's spelling");
        EXPECT_EQ(save_explicit(judge, judged, "saved by the judge")["ok"]["status"], "success");
        EXPECT_EQ(file_contents(judged), "saved by the judge");
      } else {
        // Where its namespace can be seen, the killed save's lock file goes at once.
        EXPECT_EQ(save_explicit(host_judge, judged, "saved by the host")["ok"]["status"], "success");
      }
      EXPECT_TRUE(hidden_names(note.parent_path()).empty());
      struct stat served {};
      EXPECT_EQ(::stat(note.c_str(), &served), 0) << "the file system's server: " << std::strerror(errno);
    }
    EXPECT_EQ(host_judge.finish(), 0) << host_judge.result().err;
    EXPECT_EQ(inside_judge.finish(), 0) << inside_judge.result().err;
  }
}

// Two sandboxes, each running the program as process 1 of a pid namespace of its own
// without /proc: neither can read its own pid namespace, boot or start, and both name
// themselves "1 pidns=0 boot=0 start=0". On FUSE, where only the maker tells, the one
// that meets the other's live save's lock file never takes it for its own: its save
// waits, is refused by name and writes nothing; the holder's save lands, and the refused
// text is saved once that save has ended, from the revision it left.
TEST_F(ExplicitSaveLockMakers, TwoSandboxesWithoutProcNeverSaveOneManuscriptAtOnce) {
  const auto sandbox = own_pid_namespace_without_proc();
  if (!sandbox) TARVEND_SKIP_UNLESS_EVERY_ROAD("this machine refuses a pid namespace without /proc");
  const BindfsMount mount;
  if (!mount.why_not().empty()) TARVEND_SKIP_UNLESS_EVERY_ROAD(mount.why_not());
  const fs::path note = new_chapter(mount.path());
  const fs::path lock = files::explicit_save_lock_path(note);
  const fs::path release = base_ / "release";
  const LetGo let_go{release};

  // Built without the sanitizers: LeakSanitizer's check at the end reads /proc.
  InvokeDriver holder(home_, holding_its_save_lock(release), *sandbox, unsanitized_invoke_path());
  const int saving = start_held_save(holder, note, "saved by the holder", release);
  const std::string content = file_contents(lock);
  ASSERT_EQ(content, "1 pidns=0 boot=0 start=0\n");

  InvokeDriver waiter(home_, {}, *sandbox, unsanitized_invoke_path());
  expect_refused(save_explicit(waiter, note, "saved by the waiter"), lock, content,
                 ", which could not read its own pid namespace, boot or start (no /proc where it ran), so no "
                 "program can tell which process that is: that save may still run");
  EXPECT_EQ(file_contents(note), "# Chapter\n");
  EXPECT_EQ(file_contents(lock), content);

  put_text(release, "");
  EXPECT_EQ(holder.answer(saving)["ok"]["status"], "success");
  EXPECT_EQ(file_contents(note), "saved by the holder");
  EXPECT_EQ(save_explicit(waiter, note, "saved by the waiter")["ok"]["status"], "success");
  EXPECT_EQ(file_contents(note), "saved by the waiter");
  EXPECT_TRUE(hidden_names(note.parent_path()).empty());
  EXPECT_EQ(holder.finish(), 0) << holder.result().err;
  EXPECT_EQ(waiter.finish(), 0) << waiter.result().err;
}

// bindfs that handles locks itself, on its own threads, may answer held for a lock that
// nobody holds once the save that took it was killed: the lock file of a save killed on
// the host, whose maker is proven gone, is taken over at once all the same, every time.
TEST_F(ExplicitSaveLockMakers, AMountAnsweringHeldNeverKeepsTheLockOfAKilledSave) {
  const BindfsMount mount({"--enable-lock-forwarding", "--multithreaded"});
  if (!mount.why_not().empty()) TARVEND_SKIP_UNLESS_EVERY_ROAD(mount.why_not());
  const fs::path note = new_chapter(mount.path());
  InvokeDriver next(home_);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    (void)killed_while_saving(Place{"the host", {}}, note);
    ASSERT_TRUE(fs::exists(files::explicit_save_lock_path(note)));
    const json saved = save_explicit(next, note, "saved " + std::to_string(round));
    EXPECT_EQ(saved["ok"]["status"], "success") << saved.dump();
    EXPECT_EQ(file_contents(note), "saved " + std::to_string(round));
    EXPECT_TRUE(hidden_names(note.parent_path()).empty());
  }
  EXPECT_EQ(next.finish(), 0) << next.result().err;
}

// A write killed in a container (its entry point, process 1, with a /proc of its own)
// before its rename leaves its temporary on FUSE, named with its maker in full; once
// that container has ended, the host's next save in the folder removes it.
TEST_F(ExplicitSaveLockMakers, AKilledContainersTemporaryOnFuseIsSweptOnceItsMakerIsGone) {
  const auto container = own_pid_namespace_with_proc();
  if (!container) TARVEND_SKIP_UNLESS_EVERY_ROAD("this machine refuses a pid namespace with a /proc of its own");
  const BindfsMount mount;
  if (!mount.why_not().empty()) TARVEND_SKIP_UNLESS_EVERY_ROAD(mount.why_not());
  const fs::path note = new_chapter(mount.path());
  killed_in_a_container(*container, note, "files.replace.rename", "never named", true);

  InvokeDriver next(home_);
  const json read = next.ok("read_explicit_manuscript_file", explicit_args(note));
  EXPECT_EQ(read["content"], "# Chapter\n");
  EXPECT_TRUE(hidden_names(note.parent_path()).empty());
  EXPECT_EQ(next.finish(), 0) << next.result().err;
}


// Where only its maker tells whether a lock file is held (FUSE), a held save's lock file
// is dated 2100-01-01, so that an older copy of the program, which takes it for a lock
// that names nobody yet and goes by its age, waits for it too: the date takes on FUSE
// servers that keep a time only when a call names both times.
TEST_F(ExplicitSaveLockMakers, AHeldSavesLockFileIsDatedAheadOnFuse) {
  for (const bool exfat : {false, true}) {
    const FuseFolders folders(exfat, base_);
    SCOPED_TRACE(folders.label());
    if (!folders.why_not().empty()) TARVEND_SKIP_UNLESS_EVERY_ROAD(folders.why_not());
    const fs::path note = folders.as_made(0);
    fs::create_directories(note.parent_path());
    put_text(note, "# Note\n");
    const auto held = files::acquire_explicit_save_lock(note);
    ASSERT_TRUE(held) << held.error().cause;
    struct stat lock {};
    ASSERT_EQ(::stat(files::explicit_save_lock_path(note).c_str(), &lock), 0) << std::strerror(errno);
    EXPECT_EQ(lock.st_mtime, 4'102'444'800);
  }
}

// A new manuscript on bindfs (no unnamed files there) whose writer, process 1 of a
// container, was killed between the hard link that named it and the drop of its
// temporary name: that name is the file's second name, and its maker's namespace has
// ended. The next start in a new container reads the manuscript, and so does the host,
// whichever comes first: the temporary is a second name of the very file its target's
// name names, which no writer needs, and goes whoever made it.
TEST_F(ExplicitSaveLockMakers, ASecondNameLeftByAKilledContainerNeverLocksTheManuscriptOut) {
  const auto container = own_pid_namespace_with_proc();
  if (!container) TARVEND_SKIP_UNLESS_EVERY_ROAD("this machine refuses a pid namespace with a /proc of its own");
  const BindfsMount mount;
  if (!mount.why_not().empty()) TARVEND_SKIP_UNLESS_EVERY_ROAD(mount.why_not());
  for (const bool container_first : {true, false}) {
    SCOPED_TRACE(container_first ? "a new container reads first" : "the host reads first");
    const fs::path note = mount.path() / (container_first ? "first" : "second") / "chapter.md";
    fs::create_directories(note.parent_path());
    killed_in_a_container(*container, note, "files.create.drop_temporary", "# Chapter\n", false);
    EXPECT_EQ(fs::hard_link_count(note), 2u);

    InvokeDriver next_container(home_, {}, *container);
    InvokeDriver host(home_);
    for (InvokeDriver* reader : container_first ? std::vector{&next_container, &host}
                                                : std::vector{&host, &next_container}) {
      const json read = reader->call("read_explicit_manuscript_file", explicit_args(note));
      EXPECT_EQ(read["ok"]["status"], "success") << read.dump();
      EXPECT_EQ(read["ok"]["content"], "# Chapter\n");
      EXPECT_TRUE(hidden_names(note.parent_path()).empty());
    }
    EXPECT_EQ(next_container.finish(), 0) << next_container.result().err;
    EXPECT_EQ(host.finish(), 0) << host.result().err;
  }
}

// On FUSE the kernel keeps a file's status a while, its count of names too: right after
// the read's sweep removed a second name through another name (another inode to the
// kernel), the file still shows two. The read judges it by what the file system says
// now. A second name of another kind stays, and the refusal names it.
TEST_F(ExplicitSaveLockMakers, TheReadAfterItsSweepOnFuseJudgesTheFileAfresh) {
  const BindfsMount mount;
  if (!mount.why_not().empty()) TARVEND_SKIP_UNLESS_EVERY_ROAD(mount.why_not());
  const fs::path note = mount.path() / "notes" / "chapter.md";
  fs::create_directories(note.parent_path());
  const files::ExplicitManuscriptTarget target{note.string(), note.string(), "chapter.md", "external", std::nullopt};
  // As a create names its temporary: the manuscript's name is the link.
  const fs::path temporary = note.parent_path() / files::temporary_file_name(note, this_process_maker(), 5, 0);
  put_text(temporary, "# Chapter\n");
  ASSERT_EQ(::link(temporary.c_str(), note.c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(fs::hard_link_count(note), 2u);
  const auto read = files::read_explicit_manuscript_file(target);
  EXPECT_TRUE(read.ok()) << read.error_message.value_or("");
  EXPECT_EQ(read.content, "# Chapter\n");
  EXPECT_FALSE(fs::exists(temporary));

  const fs::path copy = note.parent_path() / "copy.md";
  ASSERT_EQ(::link(note.c_str(), copy.c_str()), 0) << std::strerror(errno);
  const auto refused = files::read_explicit_manuscript_file(target);
  EXPECT_EQ(refused.error_code, "MANUSCRIPT_PHYSICAL_IDENTITY_AMBIGUOUS");
  EXPECT_EQ(refused.error_message,
            "Explicit manuscript physical identity is ambiguous or unavailable. The file " + note.string() +
                " has another name: " + copy.string() +
                " (a hard link). It is read and saved only while it has a single name: remove the other, or save a "
                "copy of it.");
}

// A save refused on FUSE for a live save of a container's: it waits its two seconds and
// judges that maker once, by one walk of /proc, not at each of its attempts.
TEST_F(ExplicitSaveLockMakers, ARefusedSaveOnFuseJudgesItsMakerOncePerWait) {
  const BindfsMount mount;
  if (!mount.why_not().empty()) TARVEND_SKIP_UNLESS_EVERY_ROAD(mount.why_not());
  const ChildPidNamespace container;
  if (!container.why_not().empty()) TARVEND_SKIP_UNLESS_EVERY_ROAD(container.why_not());
  const fs::path note = new_chapter(mount.path());
  const fs::path release = base_ / "release";
  const LetGo let_go{release};
  InvokeDriver holding(home_, holding_its_save_lock(release), container.wrapper());
  const int saving = start_held_save(holding, note, "saved in the container", release);

  fault::arm(kFaultMakerWalk, fault::Action::Fail, 1'000'000);
  const auto began = std::chrono::steady_clock::now();
  const auto refused = files::acquire_explicit_save_lock(note);
  const auto waited = std::chrono::steady_clock::now() - began;
  const auto walks = fault::hits(kFaultMakerWalk);
  fault::disarm_all();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().cause.find(", which still runs; on this file system (FUSE"), std::string::npos)
      << refused.error().cause;
  EXPECT_EQ(walks, 1u);
  RecordProperty("refusal_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));

  put_text(release, "");
  EXPECT_EQ(holding.answer(saving)["ok"]["status"], "success");
  EXPECT_EQ(holding.finish(), 0) << holding.result().err;
}

}  // namespace
}  // namespace tarvend::test
