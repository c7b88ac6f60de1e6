// Whether an authorised file can be found now, and the managed root it is judged by.
#include <gtest/gtest.h>

#include <fstream>

#include "ai_fixture.hpp"
#include "ai_material/attachment_catalogue.hpp"
#include "test_support.hpp"

namespace tarvend::ai_material {
namespace {

// Judges files and folders made in a temporary directory, then follows read_managed_root as its
// settings row is absent, live, soft-deleted and finally unreadable. The two functions are tested
// apart: file_availability gets the root as an argument, so no database is needed for it. A
// managed file counts only inside a given root, while an external one is accepted with or without
// a root.
TEST(FileAvailability, LiveFilesInsideTheirRootAreAvailable) {
  test::TempDir dir;
  const auto root = dir.path() / "root";
  // Creates `root` as well as `folder`, which the file streams below need, since they do not make
  // directories.
  std::filesystem::create_directories(root / "folder");
  { std::ofstream(root / "notes.md") << "x"; }
  { std::ofstream(dir.path() / "outside.md") << "x"; }
  const std::string inside = (root / "notes.md").string();
  const std::string outside = (dir.path() / "outside.md").string();
  const std::optional<std::string> managed_root = root.string();
  const struct {
    std::string name;
    std::string kind, path, mode;
    bool live;
    std::optional<std::string> root;
    std::string expected;
  } cases[] = {
      {"managed file under the root", "file", inside, "managed", true, managed_root, "available"},
      {"managed file without a root", "file", inside, "managed", true, std::nullopt, "unavailable"},
      {"managed file outside the root", "file", outside, "managed", true, managed_root, "unavailable"},
      {"external file anywhere", "file", outside, "external", true, std::nullopt, "available"},
      {"external file, the root is not asked", "file", outside, "external", true, managed_root, "available"},
      {"soft-deleted reference", "file", inside, "managed", false, managed_root, "unavailable"},
      {"folder reference", "folder", (root / "folder").string(), "managed", true, managed_root, "unavailable"},
      {"a folder where a file was", "file", (root / "folder").string(), "managed", true, managed_root, "unavailable"},
      {"missing file", "file", (root / "gone.md").string(), "managed", true, managed_root, "unavailable"},
  };
  for (const auto& c : cases) {
    // STREQ compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(file_availability(c.kind, c.path, c.mode, c.live, c.root), c.expected.c_str()) << c.name;
  }
}

TEST(FileAvailability, TheManagedRootIsTheLiveRowAsStored) {
  auto db = test::schema::open_base_db();
  // A missing row is a successful read with no value, not an error.
  EXPECT_EQ(read_managed_root(db).value(), std::nullopt);
  test::schema::exec(db,
                     "INSERT INTO managed_root_settings(id,configured_root,created_at,updated_at) "
                     "VALUES('managed-root',' /data/root/ ','t','t')");
  // The spaces and the trailing slash come back untouched, so the reader does no trimming or path
  // clean-up.
  EXPECT_EQ(read_managed_root(db).value(), std::optional<std::string>(" /data/root/ "));
  test::schema::exec(db, "UPDATE managed_root_settings SET deleted_at='t2'");
  EXPECT_EQ(read_managed_root(db).value(), std::nullopt);
  // Has to stay last, as the table is gone afterwards. An unreadable setting must give an error,
  // distinct from the empty value above.
  test::schema::exec(db, "DROP TABLE managed_root_settings");
  EXPECT_EQ(read_managed_root(db).error(), "code=AI_DURABLE_READ_FAILED message=no such table: managed_root_settings");
}

}  // namespace
}  // namespace tarvend::ai_material
