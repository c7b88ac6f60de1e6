// A first start builds its file from the image of the ladder's result instead of
// climbing the ladder: the file must be the one the ladder builds, object for object
// and row for row, and a broken image must leave the file as empty as a broken ladder.
#include <gtest/gtest.h>

#include <array>

#include "engine_fixtures.hpp"
#include "shell/fresh_schema_image.hpp"
#include "shell/schema_owners.hpp"
#include "store/schema/engine.hpp"
#include "store/schema/fresh_image.hpp"

using namespace tarvend;
using namespace tarvend::test::store_engine;
namespace schema = store::schema;

namespace {

// The contents of a file after a whole start (the fresh path, the version-60 and
// version-61 installs, every validation) with the given owner steps.
std::string contents_after_start(const std::filesystem::path& file, const schema::OwnerSteps& owners) {
  {
    auto db = open_file(file);
    auto started = schema::run_migrations(db, owners);
    EXPECT_TRUE(started) << started.error().display();
  }
  auto db = open_file(file);
  auto contents = schema::schema_contents(db);
  EXPECT_TRUE(contents) << contents.error().message;
  return contents ? *contents : std::string();
}

}  // namespace

TEST(FreshImage, AFirstStartBuildsTheFileTheLadderBuilds) {
  const auto owners = shell::startup_owner_steps();
  ASSERT_FALSE(owners.fresh_image.empty()) << "start-up has no image and climbs the ladder";
  test::TempDir dir;
  const auto by_ladder = contents_after_start(dir.path() / "ladder.sqlite3", shell::all_owner_steps());
  const auto by_image = contents_after_start(dir.path() / "image.sqlite3", owners);
  EXPECT_NE(by_ladder.find("user_version 61\n"), std::string::npos) << by_ladder;
  EXPECT_NE(by_ladder.find("rows of schema_migrations"), std::string::npos) << by_ladder;
  EXPECT_EQ(by_image, by_ladder);

  // The rows whose value is the time of the insert are there in both.
  auto db = open_file(dir.path() / "image.sqlite3");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM schema_migrations WHERE applied_at IS NULL OR applied_at = ''"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

TEST(FreshImage, AFailingStatementLeavesTheFileWithoutSchema) {
  constexpr std::array<std::string_view, 3> broken = {"CREATE TABLE first_table (id TEXT PRIMARY KEY);",
                                                      "INSERT INTO missing_table VALUES (1);",
                                                      "PRAGMA user_version = 59;"};
  auto owners = shell::all_owner_steps();
  owners.fresh_image = broken;
  test::TempDir dir;
  auto db = open_file(dir.path() / "morvik.sqlite3");
  auto started = schema::run_migrations(db, owners);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, "DB_MIGRATION_FAILED");
  EXPECT_EQ(started.error().stage, "fresh-schema-image");
  EXPECT_EQ(started.error().version, 59);
  EXPECT_NE(started.error().message.find("no such table: missing_table"), std::string::npos) << started.error().message;
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master"), 0);
  EXPECT_EQ(count(db, "PRAGMA user_version"), 0);
}
