// Root's first start on a user's home (`sudo -E`, or any road that keeps HOME): what
// the program makes there is the user's, as the user's own start makes it, and the
// user's next start reads and saves.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fault_point.hpp"
#include "child_process.hpp"
#include "explicit_save_page.hpp"
#include "invoke_driver.hpp"
#include "test_support.hpp"

using namespace tarvend;
namespace fs = std::filesystem;

namespace {

// A user of its own, not nobody: other tests run as nobody at the same time. Its group
// differs from its uid, so a group taken from the wrong place shows.
constexpr uid_t kUser = 4242;
constexpr gid_t kGroup = 4343;

struct Entry {
  mode_t mode;
  uid_t uid;
  gid_t gid;
  bool operator==(const Entry&) const = default;
  friend void PrintTo(const Entry& entry, std::ostream* out) {
    *out << std::oct << entry.mode << std::dec << " " << entry.uid << ":" << entry.gid;
  }
};

// Every entry under `home` (links not followed), by its path under it.
std::map<std::string, Entry> entries_under(const fs::path& home) {
  std::map<std::string, Entry> entries;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
    entries[fs::relative(entry.path(), home).string()] = {st.st_mode & 07777, st.st_uid, st.st_gid};
  }
  return entries;
}

// The program behind `then` (empty: the program itself), run under `mask`.
std::vector<std::string> under_umask(mode_t mask, std::vector<std::string> then) {
  char text[8];
  std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mask));
  std::vector<std::string> wrapper = {"sh", "-c", std::string("umask ") + text + " && exec \"$@\"", "sh"};
  wrapper.insert(wrapper.end(), then.begin(), then.end());
  return wrapper;
}

const std::vector<std::string> kAsUser = {"setpriv", "--reuid=" + std::to_string(kUser),
                                          "--regid=" + std::to_string(kGroup), "--clear-groups"};

nlohmann::ordered_json literature(const std::string& id) {
  return {{"tableName", "literatures"},
          {"record", {{"id", id}, {"title", id}, {"reading_status", "unread"}, {"created_at", "t0"}, {"updated_at", "t0"}}}};
}

// A fresh home of the user's; its data folder, not made yet.
fs::path users_home(const test::TempDir& home) {
  EXPECT_EQ(::chown(home.path().c_str(), kUser, kGroup), 0);
  EXPECT_EQ(::chmod(home.path().c_str(), 0755), 0);
  return home.path() / ".local" / "share";
}

// The program started on `data` behind `wrapper`, saving the literature `id`; its exit
// status, after a failed expectation for any answer but success.
int start_and_save(const fs::path& data, const std::vector<std::string>& wrapper, const std::string& id) {
  test::InvokeDriver run(data, {}, wrapper);
  EXPECT_EQ(run.ok("app_health", nlohmann::json::object()), "Tarvend is running");
  EXPECT_EQ(run.ok("db_save_record", literature(id)), nullptr);
  const int status = run.finish();
  EXPECT_EQ(status, 0) << run.result().err;
  return status;
}

// Why this machine cannot run the program both as root and as the user, or nothing.
std::optional<std::string> cannot_run_as_root_and_as_the_user() {
  if (::geteuid() != 0) return "only root can start the program on another user's home";
  if (!test::program_on_path("setpriv")) return "the tests run as root and setpriv is not installed";
  test::TempDir home;
  (void)users_home(home);
  test::InvokeDriver probe(home.path() / "probe", {}, kAsUser);
  if (probe.finish() != 0) return "the program cannot be run as uid " + std::to_string(kUser) + " here";
  return std::nullopt;
}

class RootStartOnAUsersHome : public ::testing::TestWithParam<mode_t> {};

}  // namespace

TEST_P(RootStartOnAUsersHome, LeavesTheUserWhatTheUsersOwnStartWouldHaveMade) {
  if (const auto why = cannot_run_as_root_and_as_the_user()) TARVEND_SKIP_UNLESS_EVERY_ROAD(*why);
  const mode_t mask = GetParam();

  // The user's own first start, for what it makes and with which modes.
  test::TempDir own;
  const fs::path own_data = users_home(own);
  ASSERT_EQ(start_and_save(own_data, under_umask(mask, kAsUser), "by-user"), 0);
  const auto users_own = entries_under(own.path());

  test::TempDir home;
  const fs::path data = users_home(home);
  ASSERT_EQ(start_and_save(data, under_umask(mask, {}), "by-root"), 0);
  // Entry for entry: the same paths, modes, owner and group.
  EXPECT_EQ(entries_under(home.path()), users_own);

  // A save of root's killed before its commit leaves a journal that is the user's too.
  {
    test::InvokeDriver killed(data, {{"TARVEND_FAULT_POINTS", "store.commit=exit"}}, under_umask(mask, {}));
    killed.request("db_save_record", literature("killed"));
    EXPECT_EQ(killed.finish(), fault::kDefaultExitStatus) << killed.result().err;
  }
  const auto left = entries_under(home.path());
  const auto journal = left.find(".local/share/local.morvik.desktop/morvik.sqlite3-journal");
  ASSERT_NE(journal, left.end());
  EXPECT_EQ(journal->second, (Entry{journal->second.mode, kUser, kGroup}));

  // The user's next start plays it back, reads what root saved and saves.
  test::InvokeDriver next(data, {}, under_umask(mask, kAsUser));
  EXPECT_EQ(next.ok("db_get_record", {{"tableName", "literatures"}, {"id", "by-root"}})["title"], "by-root");
  EXPECT_EQ(next.ok("db_get_record", {{"tableName", "literatures"}, {"id", "killed"}}), nullptr);
  EXPECT_EQ(next.ok("db_save_record", literature("by-user")), nullptr);
  EXPECT_EQ(next.finish(), 0) << next.result().err;
  EXPECT_EQ(entries_under(home.path()), users_own);
}

INSTANTIATE_TEST_SUITE_P(Umasks, RootStartOnAUsersHome, ::testing::Values(mode_t{022}, mode_t{077}),
                         [](const auto& info) { return info.param == 022 ? "Umask022" : "Umask077"; });

namespace {

class RootExplicitSaveInAUsersFolder : public ::testing::TestWithParam<mode_t> {};

}  // namespace

// Root's explicit save of a user's manuscript (the program run by mistake on the user's
// home, as `sudo -E` would), killed while it holds its lock file and its temporary is
// named: both are the user's, as the folder is, and the lock file can be read by all
// whatever root's umask, so the user's next explicit save takes it over at once and goes
// through. A save of root's that goes through leaves the manuscript the user's. A lock
// file the user cannot read (an older copy's, root's of mode 0600) is refused at once,
// by name.
TEST_P(RootExplicitSaveInAUsersFolder, LeavesNothingThatBlocksTheUsersNextSave) {
  if (const auto why = cannot_run_as_root_and_as_the_user()) TARVEND_SKIP_UNLESS_EVERY_ROAD(*why);
  const mode_t mask = GetParam();
  test::TempDir home;
  const fs::path data = users_home(home);
  const fs::path notes = home.path() / "notes";
  fs::create_directory(notes);
  ASSERT_EQ(::chown(notes.c_str(), kUser, kGroup), 0);
  const fs::path chapter = notes / "chapter.md";
  { std::ofstream(chapter) << "# Chapter\n"; }
  ASSERT_EQ(::chown(chapter.c_str(), kUser, kGroup), 0);
  ASSERT_EQ(::chmod(chapter.c_str(), 0600), 0);
  const std::string lock = ".chapter.md.morvik-manuscript-save.lock";

  {
    test::InvokeDriver killed(data, {{"TARVEND_FAULT_POINTS", "files.replace.rename=exit"}}, under_umask(mask, {}));
    EXPECT_TRUE(test::save_explicit(killed, chapter, "never saved").is_null());
    EXPECT_EQ(killed.finish(), fault::kDefaultExitStatus) << killed.result().err;
  }
  const auto left = entries_under(notes);
  ASSERT_EQ(left.size(), 3u);  // the manuscript, the lock file and the temporary
  EXPECT_EQ(left.at(lock), (Entry{0644, kUser, kGroup}));
  for (const auto& [name, entry] : left) {
    SCOPED_TRACE(name);
    EXPECT_EQ(entry.uid, kUser);
    EXPECT_EQ(entry.gid, kGroup);
  }

  test::InvokeDriver user(data, {}, under_umask(mask, kAsUser));
  const nlohmann::json saved = test::save_explicit(user, chapter, "saved by the user");
  EXPECT_EQ(saved["ok"]["status"], "success") << saved.dump();
  EXPECT_EQ(entries_under(notes), (std::map<std::string, Entry>{{"chapter.md", {0600, kUser, kGroup}}}));

  {
    test::InvokeDriver root(data, {}, under_umask(mask, {}));
    EXPECT_EQ(test::save_explicit(root, chapter, "saved by root")["ok"]["status"], "success");
    EXPECT_EQ(root.finish(), 0) << root.result().err;
  }
  EXPECT_EQ(entries_under(notes), (std::map<std::string, Entry>{{"chapter.md", {0600, kUser, kGroup}}}));
  EXPECT_EQ(user.ok("read_explicit_manuscript_file", test::explicit_args(chapter))["content"], "saved by root");

  // An older copy of the program, run as root, made its lock file root's, of mode 0600.
  { std::ofstream(notes / lock) << "1\n"; }
  ASSERT_EQ(::chmod((notes / lock).c_str(), 0600), 0);
  const nlohmann::json refused = test::save_explicit(user, chapter, "not now");
  EXPECT_EQ(refused["ok"]["errorCode"], "MANUSCRIPT_ATOMIC_WRITE_FAILED") << refused.dump();
  EXPECT_EQ(refused["ok"]["errorMessage"], "Exclusive manuscript save coordination failed. Its lock file " +
                                               (notes / lock).string() +
                                               " cannot be read (Permission denied): remove it once no other save "
                                               "of this manuscript runs.");
  EXPECT_EQ(user.finish(), 0) << user.result().err;
}

// Root's save of one user's manuscript in another user's shared folder (group-writable):
// what replaces the manuscript is its owner's, with its group and mode, as before the
// save; only what root makes anew there (the lock file, a temporary) is the folder
// owner's.
TEST(RootSaveInASharedFolder, TheManuscriptKeepsItsOwner) {
  if (const auto why = cannot_run_as_root_and_as_the_user()) TARVEND_SKIP_UNLESS_EVERY_ROAD(*why);
  constexpr uid_t kOtherUser = 4244;
  constexpr gid_t kOtherGroup = 4345;
  test::TempDir home;
  const fs::path data = users_home(home);
  const fs::path shared = home.path() / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chown(shared.c_str(), kUser, kGroup), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0775), 0);
  const fs::path chapter = shared / "chapter.md";
  { std::ofstream(chapter) << "# Chapter\n"; }
  ASSERT_EQ(::chown(chapter.c_str(), kOtherUser, kOtherGroup), 0);
  ASSERT_EQ(::chmod(chapter.c_str(), 0640), 0);

  test::InvokeDriver root(data, {}, under_umask(077, {}));
  EXPECT_EQ(test::save_explicit(root, chapter, "saved by root")["ok"]["status"], "success");
  root.ok("save_markdown_file",
          {{"filePath", chapter.string()}, {"content", "saved again"}, {"overwriteConfirmed", true}});
  EXPECT_EQ(root.finish(), 0) << root.result().err;
  EXPECT_EQ(entries_under(shared), (std::map<std::string, Entry>{{"chapter.md", {0640, kOtherUser, kOtherGroup}}}));
  std::ifstream read(chapter);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(read), {}), "saved again");
}

INSTANTIATE_TEST_SUITE_P(Umasks, RootExplicitSaveInAUsersFolder, ::testing::Values(mode_t{077}, mode_t{027}),
                         [](const auto& info) { return info.param == 077 ? "Umask077" : "Umask027"; });

// Root's export (the program run by mistake as root, its save dialog in a user's
// folder) over what stands at the chosen path. A link there to a set-id program of
// root's is never followed: the link is replaced by a new file of the folder's owner,
// and the program stays as it was. A set-id file of root's at the path itself is
// replaced by one that keeps its owner and permission bits, never its set-id bits.
TEST(RootExportInAUsersFolder, NeverFollowsALinkNorKeepsASetIdBit) {
  if (const auto why = cannot_run_as_root_and_as_the_user()) TARVEND_SKIP_UNLESS_EVERY_ROAD(*why);
  test::TempDir home;
  const fs::path data = users_home(home);
  const fs::path docs = home.path() / "docs";
  fs::create_directory(docs);
  ASSERT_EQ(::chown(docs.c_str(), kUser, kGroup), 0);
  const fs::path program = home.path() / "tool";
  { std::ofstream(program) << "#!/bin/sh\n"; }
  ASSERT_EQ(::chmod(program.c_str(), 04755), 0);
  const fs::path linked = docs / "export.json";
  fs::create_symlink(program, linked);
  const fs::path set_id = docs / "set-id.json";
  { std::ofstream(set_id) << "old"; }
  ASSERT_EQ(::chmod(set_id.c_str(), 06750), 0);

  test::InvokeDriver root(data, {}, under_umask(022, {}));
  for (const auto& path : {linked, set_id}) {
    const int id = root.request("save_text_file", {{"defaultFileName", "export.json"}, {"contents", "{}"}});
    root.dialog(path.string());
    EXPECT_EQ(root.ok(id), path.string());
  }
  EXPECT_EQ(root.finish(), 0) << root.result().err;

  const auto contents = [](const fs::path& path) {
    std::ifstream read(path);
    return std::string(std::istreambuf_iterator<char>(read), {});
  };
  EXPECT_EQ(contents(program), "#!/bin/sh\n");
  EXPECT_EQ(entries_under(home.path()).at("tool"), (Entry{04755, 0, 0}));
  EXPECT_EQ(entries_under(docs), (std::map<std::string, Entry>{{"export.json", {0644, kUser, kGroup}},
                                                               {"set-id.json", {0750, 0, 0}}}));
  EXPECT_EQ(contents(linked), "{}");
  EXPECT_EQ(contents(set_id), "{}");
}
