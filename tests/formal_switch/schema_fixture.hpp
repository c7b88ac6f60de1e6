#pragma once
// The store tables the formal switch's schema steps write into, as the ladder leaves
// them, for tests that run one step on a small in-memory file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "formal_switch/foundation_schema.hpp"
#include "store/sqlite.hpp"

namespace tarvend::test::formal_switch {

inline constexpr const char* kMigrationsAndLogTables = R"(
CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL,
  applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE operation_logs (
  id TEXT PRIMARY KEY, operation_type TEXT NOT NULL, source TEXT NOT NULL, module TEXT NOT NULL,
  status TEXT NOT NULL, risk_level TEXT NOT NULL, target TEXT NOT NULL, summary TEXT NOT NULL,
  related_entities TEXT NOT NULL DEFAULT '[]', impact_summary TEXT, confirmation TEXT, feedback TEXT,
  warnings TEXT NOT NULL DEFAULT '[]', errors TEXT NOT NULL DEFAULT '[]', skipped TEXT NOT NULL DEFAULT '[]',
  is_recoverable INTEGER NOT NULL DEFAULT 0 CHECK (is_recoverable IN (0, 1)), recycle_entry_id TEXT,
  actor_id TEXT NOT NULL, actor_label TEXT NOT NULL, refresh_keys TEXT NOT NULL DEFAULT '[]',
  schema_version INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, deleted_at TEXT);
)";

// The two older switch recovery tables, reduced to what the drain counts read.
inline constexpr const char* kRecoveryTables = R"(
CREATE TABLE experiment_manuscript_switch_recoveries (operation_id TEXT PRIMARY KEY, phase TEXT NOT NULL);
CREATE TABLE experiment_run_manuscript_switch_recoveries (id TEXT PRIMARY KEY, operation_id TEXT NOT NULL UNIQUE,
  phase TEXT NOT NULL);
)";

// An in-memory file with the migrations, log and recovery tables.
inline store::sqlite::Connection open_schema_fixture() {
  auto db = store::sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db);
  EXPECT_TRUE(db->exec(kMigrationsAndLogTables));
  EXPECT_TRUE(db->exec(kRecoveryTables));
  return std::move(*db);
}

// The same file after migration 53.
inline store::sqlite::Connection migrated_schema_fixture() {
  auto db = open_schema_fixture();
  auto applied = tarvend::formal_switch::apply_schema_migration(db);
  EXPECT_TRUE(applied) << applied.error();
  return db;
}

}  // namespace tarvend::test::formal_switch
