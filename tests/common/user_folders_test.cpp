#include "common/user_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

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

}  // namespace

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
}
