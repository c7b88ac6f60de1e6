// The paths of the schema engine on whole files: a fresh file reaches the target
// version in one go, and a run that fails in a later install stays at the last
// committed version and takes the right path at the next start.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <utility>

#include "engine_fixtures.hpp"
#include "shell/schema_owners.hpp"
#include "store/schema/engine.hpp"

using namespace tarvend;
using namespace tarvend::test::store_engine;
namespace schema = store::schema;

namespace {

// Fits the slot of an install step and touches nothing in the database, so a test that plugs it in
// sees a pure refusal; the text has to come out unchanged as the error's message.
std::expected<void, std::string> refuse(sqlite::Connection&) { return std::unexpected("refused by test"); }

// Compared with expected_ledger position by position, duplicates included, so the rows have to
// come in numeric order: "5" before "10".
std::vector<std::string> ledger_versions(sqlite::Connection& db) {
  return rows(db, "SELECT version FROM schema_migrations ORDER BY version");
}

// Versions 2, 3, 4 and 38 have no ledger row. That leaves 1 and the 56 numbers from 5 to 61
// without 38, so 57 rows.
std::vector<std::string> expected_ledger() {
  std::vector<std::string> versions = {"1"};
  for (int v = 5; v <= 61; ++v) {
    if (v != 38) versions.push_back(std::to_string(v));
  }
  return versions;
}

// The hook `member` replaced by one that throws std::bad_alloc, as an owner's check or
// step whose texts and maps find no memory.
using HookChange = std::function<void(schema::OwnerSteps&)>;
template <class Hook>
HookChange lacking_memory(Hook schema::OwnerSteps::*member) {
  return [member](schema::OwnerSteps& owners) {
    // The return type is spelled out because a body that only throws would deduce void, which does
    // not convert to the hook's answer; the open parameter list fits hooks of any signature.
    owners.*member = [](auto&&...) -> typename Hook::Answer { throw std::bad_alloc(); };
  };
}

// Each test gets its own directory. start() opens and gives up a connection per call, so two calls
// act like two starts of the program on one file, and the second knows only what the first
// committed.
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
    // This connection ends with the block, before the file's bytes are taken for the comparison.
    auto db = open_file(file());
    EXPECT_EQ(count(db, "PRAGMA user_version"), 61);
    EXPECT_EQ(ledger_versions(db), expected_ledger());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  }
  const auto before = file_contents(file());
  auto second = start(shell::all_owner_steps());
  ASSERT_TRUE(second) << second.error().display();
  // Whole bytes are compared: a second start that rewrote rows or schema to equal values could
  // still change the file and be caught.
  EXPECT_EQ(file_contents(file()), before);
}

TEST_F(EnginePaths, AFailedConversationInstallStaysAt60AndIsInstalledAtTheNextStart) {
  auto owners = shell::all_owner_steps();
  // Only the last install is refused; the ladder to 59 and the install of 60 run for real and
  // commit on their own, which is why 60 is the version found afterwards.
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
  // The error carries 61, the target, although the file stays at 59: its version does not tell
  // where the file stands.
  EXPECT_EQ(failed.error(), schema::schema_error("DB_MIGRATION_FAILED", "planning-schema-install", 61, std::nullopt,
                                                 "refused by test"));
  EXPECT_EQ(stored_version(), 59);
  {
    auto db = open_file(file());
    // Ledger and user_version have to agree: a row for 60 left behind would record an install that
    // version 59 denies.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM schema_migrations WHERE version >= 60"), 0);
  }
  auto next = start(shell::all_owner_steps());
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(stored_version(), 61);
}

// The same owner checks run inside the ladder (its validation) and again after its
// commit; these answer truly the first time and then with `later`.
schema::OwnerCheck true_once_then(schema::OwnerCheck real, std::expected<bool, std::string> later) {
  // The count lives behind a shared pointer so that copies of the returned hook go on with one
  // count, and so that the lambda, whose captures are const, can raise it.
  auto calls = std::make_shared<int>(0);
  return [=](sqlite::Connection& db) -> std::expected<bool, std::string> {
    // The old count is tested: call 1 sees 0 and asks the real check, call 2 sees 1 and gets the
    // later answer, as does each call after it.
    if ((*calls)++ == 0) return real(db);
    return later;
  };
}

TEST_F(EnginePaths, PostCommitChecksReportTheCommittedFileAsInvalid) {
  struct Case {
    const char* name;
    schema::OwnerCheck schema::OwnerSteps::*check;
    // A false answer and an error part here: for false the expected message is the engine's own
    // sentence, for an error it is the hook's text; stage, version and table stay the same.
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
    // The case before left the file at 61, where the ladder would not run again. In the first
    // round there is no file to remove, which is no error.
    std::filesystem::remove(file());
    auto owners = shell::all_owner_steps();
    // The real check is copied into the wrapper before the assignment replaces it, so the wrapper
    // does not call itself.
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

// Every owner's hook, in its turn, finding no memory: the start is refused with the
// stage that called it and "out of memory", as for a lack of memory SQLite meets there;
// no exception leaves the start. A fresh start calls every hook.
TEST_F(EnginePaths, AnOwnersHookThatFindsNoMemoryRefusesTheStart) {
  using O = schema::OwnerSteps;
  // Nothing lists the members of OwnerSteps by itself: a hook added there is covered only once it
  // gets a row here. The string serves just to name the row in a failure.
  const std::pair<const char*, HookChange> hooks[] = {
      {"legacy_experiment_switch_recoveries", lacking_memory(&O::legacy_experiment_switch_recoveries)},
      {"provisioning_v40_tables", lacking_memory(&O::provisioning_v40_tables)},
      {"provisioning_operation_state_contract", lacking_memory(&O::provisioning_operation_state_contract)},
      {"provisioning_v41_step_progress", lacking_memory(&O::provisioning_v41_step_progress)},
      {"save_as_v42_tables", lacking_memory(&O::save_as_v42_tables)},
      {"save_as_v45_deterministic_ordering", lacking_memory(&O::save_as_v45_deterministic_ordering)},
      {"save_as_custody_v46", lacking_memory(&O::save_as_custody_v46)},
      {"save_as_finalization_v47_v48", lacking_memory(&O::save_as_finalization_v47_v48)},
      {"review_lifecycle_v50", lacking_memory(&O::review_lifecycle_v50)},
      {"review_permanent_delete_v51", lacking_memory(&O::review_permanent_delete_v51)},
      {"formal_switch_v53", lacking_memory(&O::formal_switch_v53)},
      {"review_structured_state_v54", lacking_memory(&O::review_structured_state_v54)},
      {"ai_ledger_v55", lacking_memory(&O::ai_ledger_v55)},
      {"ai_material_v56", lacking_memory(&O::ai_material_v56)},
      {"ai_material_v57", lacking_memory(&O::ai_material_v57)},
      {"ai_results_v58", lacking_memory(&O::ai_results_v58)},
      {"provisioning_contract_is_valid", lacking_memory(&O::provisioning_contract_is_valid)},
      {"save_as_schema_is_current", lacking_memory(&O::save_as_schema_is_current)},
      {"planning_install_schema", lacking_memory(&O::planning_install_schema)},
      {"planning_validate_schema", lacking_memory(&O::planning_validate_schema)},
      {"conversation_lifecycle_v61", lacking_memory(&O::conversation_lifecycle_v61)},
      {"conversation_validate_schema", lacking_memory(&O::conversation_validate_schema)},
      {"formal_switch_schema_is_current", lacking_memory(&O::formal_switch_schema_is_current)},
      {"review_structured_state_is_current", lacking_memory(&O::review_structured_state_is_current)},
      {"ai_durable_foundation_is_current", lacking_memory(&O::ai_durable_foundation_is_current)},
      {"ai_attachment_authorization_is_current", lacking_memory(&O::ai_attachment_authorization_is_current)},
      {"ai_context_request_is_current", lacking_memory(&O::ai_context_request_is_current)},
      {"ai_standard_result_is_current", lacking_memory(&O::ai_standard_result_is_current)},
      {"save_as_candidate_custody_is_current", lacking_memory(&O::save_as_candidate_custody_is_current)},
      {"save_as_finalization_is_current", lacking_memory(&O::save_as_finalization_is_current)},
      {"review_lifecycle_action_is_current", lacking_memory(&O::review_lifecycle_action_is_current)},
      {"review_permanent_delete_is_current", lacking_memory(&O::review_permanent_delete_is_current)},
  };
  for (const auto& [name, change] : hooks) {
    SCOPED_TRACE(name);
    // Late hooks fail after the ladder has committed; on such a file the next start would skip the
    // ladder's steps and not reach a hook that runs in them.
    std::filesystem::remove(file());
    auto owners = shell::all_owner_steps();
    change(owners);
    const auto refused = start(owners);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "out of memory") << refused.error().display();
    EXPECT_FALSE(refused.error().stage.empty()) << refused.error().display();
  }
}

TEST_F(EnginePaths, AFailedVersion59MigrationLeavesTheFileAt58WithForeignKeysOn) {
  {
    auto db = open_file(file());
    auto built = schema::run_ladder_through(db, shell::all_owner_steps(), 58);
    ASSERT_TRUE(built) << built.error().display();
    // The start chooses its path by user_version, so the file built by hand is marked as a version
    // 58 predecessor.
    exec(db, "PRAGMA user_version = 58;");
    // A table in the way of the rebuild's copy makes the migration fail inside
    // its transaction, after the foreign keys were switched off.
    exec(db, "CREATE VIEW experiments_mv15_d4_relation AS SELECT 1 AS id;");
  }
  // The same connection has to be kept for the checks below: foreign_keys is a setting of the
  // connection, not of the file, and a new one would say nothing about the failed run.
  auto db = open_file(file());
  auto failed = schema::run_migrations(db, shell::all_owner_steps());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().stage, "v59-relation-migration") << failed.error().display();
  EXPECT_EQ(failed.error().table, std::optional<std::string>("experiments"));
  EXPECT_EQ(count(db, "PRAGMA user_version"), 58);
  EXPECT_EQ(count(db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM schema_migrations WHERE version = 59"), 0);
}
