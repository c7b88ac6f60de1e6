#pragma once
// The store tables the formal switch's schema steps write into, as the ladder leaves
// them, for tests that run one step on a small in-memory file.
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

}  // namespace tarvend::test::formal_switch
