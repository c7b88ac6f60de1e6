#include "common/user_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>

#include "common/fault_point.hpp"
#include "test_support.hpp"

using namespace tarvend;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kUser = 4242;
constexpr gid_t kGroup = 4343;

using Owned = std::pair<uid_t, gid_t>;

Owned owner_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid};
}

const Owned kUsers{kUser, kGroup};
const Owned kRoots{0, 0};

// What a make of `path` tried: the folders it tried to make, and the flushes of the
// folders they were made in. The points, armed past any hit, count and never fire.
struct Tries {
  std::uint64_t made;
  std::uint64_t flushed;
  bool operator==(const Tries&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Tries& tries) {
  return out << "made " << tries.made << ", flushed " << tries.flushed;
}

Tries tries_of(const fs::path& path) {
  constexpr auto kPastAnyHit = std::numeric_limits<std::uint64_t>::max();
  fault::arm(user_folders::kFaultMakeFolder, fault::Action::Fail, kPastAnyHit);
  fault::arm(user_folders::kFaultFlushMadeFolder, fault::Action::Fail, kPastAnyHit);
  const auto made = user_folders::make_folders(path);
  const Tries tries{fault::hits(user_folders::kFaultMakeFolder), fault::hits(user_folders::kFaultFlushMadeFolder)};
  fault::disarm(user_folders::kFaultMakeFolder);
  fault::disarm(user_folders::kFaultFlushMadeFolder);
  EXPECT_TRUE(made) << path << ": " << made.error();
  return tries;
}

}  // namespace

// Every start and command makes its data folder where it is missing: where it stands,
// nothing is tried in it or above it (on a home on a network file system each try is a
// round trip). Only what is missing is made, each folder flushed into the one above it.
TEST(UserFolders, OnlyWhatIsMissingIsMadeAndEachFolderMadeIsFlushedIntoTheOneAboveIt) {
  test::TempDir base;
  const fs::path deep = base.path() / "a" / "b" / "c";
  EXPECT_EQ(tries_of(deep), (Tries{3, 3}));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(tries_of(deep), (Tries{0, 0}));
  EXPECT_EQ(tries_of(deep / "d"), (Tries{1, 1}));
  // Through a link to a folder, and with a slash at the end, the same.
  fs::create_directory_symlink(deep, base.path() / "link");
  EXPECT_EQ(tries_of(base.path() / "link" / "d" / "e/"), (Tries{1, 1}));
  EXPECT_TRUE(fs::is_directory(deep / "d" / "e"));
  EXPECT_EQ(tries_of(base.path() / "link" / "d" / "e/"), (Tries{0, 0}));
}

// A folder made is flushed into the one above it before the chain goes on: a flush the
// disk refuses fails the chain there, the folder made and nothing below it.
TEST(UserFolders, AFlushOfAFolderMadeThatFailsEndsTheChainThere) {
  test::TempDir base;
  fault::arm(user_folders::kFaultFlushMadeFolder, fault::Action::Fail);
  const auto made = user_folders::make_folders(base.path() / "a" / "b");
  fault::disarm(user_folders::kFaultFlushMadeFolder);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Input/output error");
  EXPECT_TRUE(fs::is_directory(base.path() / "a"));
  EXPECT_FALSE(fs::exists(base.path() / "a" / "b"));
}

// Run by root, each folder the chain makes is the nearest existing folder's owner's:
// what lies above a folder decides, what it only passes through does not change hands.
TEST(UserFolders, RootGivesEachFolderItMakesToTheOwnerOfTheFolderAboveIt) {
  if (::geteuid() != 0) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD("only root makes folders that another user's folder does not give it");
  }
  test::TempDir base;
  const fs::path home = base.path() / "home";
  const fs::path roots = base.path() / "roots";
  fs::create_directories(home / "existing-roots");
  fs::create_directories(roots);
  ASSERT_EQ(::chown(home.c_str(), kUser, kGroup), 0);
  fs::create_directory_symlink(roots, home / "link");
  ASSERT_EQ(::lchown((home / "link").c_str(), kUser, kGroup), 0);

  ASSERT_TRUE(user_folders::make_folders(home / ".local" / "share" / "app"));
  for (const auto* made : {".local", ".local/share", ".local/share/app"}) {
    EXPECT_EQ(owner_of(home / made), kUsers) << made;
  }

  // A folder of root's on the way keeps its owner, and what is made under it is root's.
  ASSERT_TRUE(user_folders::make_folders(home / "existing-roots" / "new"));
  EXPECT_EQ(owner_of(home / "existing-roots"), kRoots);
  EXPECT_EQ(owner_of(home / "existing-roots" / "new"), kRoots);

  // A link is followed to the folder it names, whose owner decides; neither the link
  // nor that folder changes hands.
  ASSERT_TRUE(user_folders::make_folders(home / "link" / "new"));
  EXPECT_EQ(owner_of(roots / "new"), kRoots);
  EXPECT_EQ(owner_of(roots), kRoots);
  EXPECT_EQ(owner_of(home / "link"), kUsers);

  // Everything already there is success, and changes nothing.
  ASSERT_TRUE(user_folders::make_folders(home / ".local" / "share" / "app"));
  EXPECT_EQ(owner_of(home / ".local" / "share" / "app"), kUsers);
}

TEST(UserFolders, AFileInTheChainIsNamedByItsCause) {
  test::TempDir base;
  { std::ofstream(base.path() / "file") << "x"; }
  const auto through = user_folders::make_folders(base.path() / "file" / "sub");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), "Not a directory");
  const auto at_end = user_folders::make_folders(base.path() / "file");
  ASSERT_FALSE(at_end);
  EXPECT_EQ(at_end.error(), "Not a directory");
  // A link that names nothing is not a folder to make where it points.
  fs::create_directory_symlink(base.path() / "nowhere", base.path() / "dangling");
  const auto dangling = user_folders::make_folders(base.path() / "dangling" / "sub");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(base.path() / "nowhere"));
}
