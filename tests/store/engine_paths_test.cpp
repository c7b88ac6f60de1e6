// The paths of the schema engine on whole files: a fresh file reaches the target
// version in one go, and a run that fails in a later install stays at the last
// committed version and takes the right path at the next start.
#include <gtest/gtest.h>

#include "engine_fixtures.hpp"
#include "shell/schema_owners.hpp"
#include "store/schema/engine.hpp"

using namespace tarvend;
using namespace tarvend::test::store_engine;
namespace schema = store::schema;

namespace {

std::expected<void, std::string> refuse(sqlite::Connection&) { return std::unexpected("refused by test"); }

std::vector<std::string> ledger_versions(sqlite::Connection& db) {
  return rows(db, "SELECT version FROM schema_migrations ORDER BY version");
}

std::vector<std::string> expected_ledger() {
  std::vector<std::string> versions = {"1"};
  for (int v = 5; v <= 61; ++v) {
    if (v != 38) versions.push_back(std::to_string(v));
  }
  return versions;
}

class EnginePaths : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "morvik.sqlite3"; }
  schema::SchemaResult<void> start(const schema::OwnerSteps& owners) {
    auto db = open_file(file());
    return schema::run_migrations(db, owners);
  }
  std::int64_t stored_version() {
    auto db = open_file(file());
    return count(db, "PRAGMA user_version");
  }
  test::TempDir dir_;
};

}  // namespace

TEST_F(EnginePaths, AFreshFileReachesTheTargetAndASecondStartWritesNothing) {
  auto first = start(shell::all_owner_steps());
  ASSERT_TRUE(first) << first.error().display();
  {
    auto db = open_file(file());
    EXPECT_EQ(count(db, "PRAGMA user_version"), 61);
    EXPECT_EQ(ledger_versions(db), expected_ledger());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  }
  const auto before = file_contents(file());
  auto second = start(shell::all_owner_steps());
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(file_contents(file()), before);
}

TEST_F(EnginePaths, AFailedConversationInstallStaysAt60AndIsInstalledAtTheNextStart) {
  auto owners = shell::all_owner_steps();
  owners.conversation_lifecycle_v61 = &refuse;
  auto failed = start(owners);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), schema::schema_error("DB_MIGRATION_FAILED", "conversation-lifecycle-install", 61,
                                                 std::nullopt, "refused by test"));
  EXPECT_EQ(stored_version(), 60);

  auto next = start(shell::all_owner_steps());
  ASSERT_TRUE(next) << next.error().display();
  auto db = open_file(file());
  EXPECT_EQ(count(db, "PRAGMA user_version"), 61);
  EXPECT_EQ(ledger_versions(db), expected_ledger());
}

TEST_F(EnginePaths, AFailedPlanningInstallStaysAt59AndTakesTheVersion59PathNext) {
  auto owners = shell::all_owner_steps();
  owners.planning_install_schema = &refuse;
  auto failed = start(owners);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), schema::schema_error("DB_MIGRATION_FAILED", "planning-schema-install", 61, std::nullopt,
                                                 "refused by test"));
  EXPECT_EQ(stored_version(), 59);
  {
    auto db = open_file(file());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM schema_migrations WHERE version >= 60"), 0);
  }
  auto next = start(shell::all_owner_steps());
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(stored_version(), 61);
}

// The same owner checks run inside the ladder (its validation) and again after its
// commit; these answer truly the first time and then with `later`.
schema::OwnerCheck true_once_then(schema::OwnerCheck real, std::expected<bool, std::string> later) {
  auto calls = std::make_shared<int>(0);
  return [=](sqlite::Connection& db) -> std::expected<bool, std::string> {
    if ((*calls)++ == 0) return real(db);
    return later;
  };
}

TEST_F(EnginePaths, PostCommitChecksReportTheCommittedFileAsInvalid) {
  struct Case {
    const char* name;
    schema::OwnerCheck schema::OwnerSteps::*check;
    std::expected<bool, std::string> later;
    schema::SchemaInitializationError expected;
  };
  const Case cases[] = {
      {"provisioning contract false", &schema::OwnerSteps::provisioning_contract_is_valid, false,
       schema::schema_error("target-schema-invalid", "post-commit-provisioning-contract-validator", 59, std::nullopt,
                            "committed provisioning contract failed exact validation")},
      {"provisioning contract error", &schema::OwnerSteps::provisioning_contract_is_valid,
       std::unexpected("database is locked"),
       schema::schema_error("target-schema-invalid", "post-commit-provisioning-contract-validator", 59, std::nullopt,
                            "database is locked")},
      {"save as probe false", &schema::OwnerSteps::save_as_schema_is_current, false,
       schema::schema_error("target-schema-invalid", "post-commit-v42-validator", 59, "manuscript_save_as_operations",
                            "committed v42 typed Save As operation schema failed exact validation")},
      {"save as probe error", &schema::OwnerSteps::save_as_schema_is_current, std::unexpected("disk I/O error"),
       schema::schema_error("target-schema-invalid", "post-commit-v42-validator", 59, "manuscript_save_as_operations",
                            "disk I/O error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file());
    auto owners = shell::all_owner_steps();
    owners.*c.check = true_once_then(owners.*c.check, c.later);
    auto failed = start(owners);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), c.expected.display());
    // The ladder itself committed; the next start takes the version-59 path.
    EXPECT_EQ(stored_version(), 59);
    auto next = start(shell::all_owner_steps());
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_EQ(stored_version(), 61);
  }
}

TEST_F(EnginePaths, AFailedVersion59MigrationLeavesTheFileAt58WithForeignKeysOn) {
  {
    auto db = open_file(file());
    auto built = schema::run_ladder_through(db, shell::all_owner_steps(), 58);
    ASSERT_TRUE(built) << built.error().display();
    exec(db, "PRAGMA user_version = 58;");
    // A table in the way of the rebuild's copy makes the migration fail inside
    // its transaction, after the foreign keys were switched off.
    exec(db, "CREATE VIEW experiments_mv15_d4_relation AS SELECT 1 AS id;");
  }
  auto db = open_file(file());
  auto failed = schema::run_migrations(db, shell::all_owner_steps());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().stage, "v59-relation-migration") << failed.error().display();
  EXPECT_EQ(failed.error().table, std::optional<std::string>("experiments"));
  EXPECT_EQ(count(db, "PRAGMA user_version"), 58);
  EXPECT_EQ(count(db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM schema_migrations WHERE version = 59"), 0);
}
