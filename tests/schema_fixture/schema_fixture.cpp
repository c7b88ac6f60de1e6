#include "schema_fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace tarvend::test::schema {

namespace sqlite = store::sqlite;

sqlite::Connection open_ledger_db() {
  auto db = sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db.has_value());
  exec(*db, "PRAGMA foreign_keys = ON;");
  exec(*db, R"sql(CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);)sql");
  return std::move(*db);
}

void create_base_tables(sqlite::Connection& db) {
  exec(db, R"sql(CREATE TABLE IF NOT EXISTS file_refs (
  id TEXT PRIMARY KEY,
  owner_type TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  resource_kind TEXT NOT NULL DEFAULT 'file' CHECK (resource_kind IN ('file', 'folder')),
  file_role TEXT NOT NULL DEFAULT 'attachment' CHECK (file_role IN ('manuscript', 'defaultFolder', 'attachment')),
  location_mode TEXT NOT NULL DEFAULT 'external' CHECK (location_mode IN ('managed', 'external')),
  file_type TEXT NOT NULL,
  path TEXT NOT NULL,
  path_identity_key TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  description TEXT,
  candidate_request_id TEXT,
  candidate_occurred_at TEXT,
  schema_version INTEGER NOT NULL DEFAULT 2,
  source TEXT NOT NULL DEFAULT 'user',
  custom_fields TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  manuscript_channel TEXT NOT NULL DEFAULT 'primary' CHECK (manuscript_channel IN ('primary', 'literature_outline', 'dedicated_notes'))
);
CREATE TABLE IF NOT EXISTS manuscript_bindings (
  id TEXT PRIMARY KEY,
  owner_type TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  manuscript_channel TEXT NOT NULL DEFAULT 'primary'
    CHECK (manuscript_channel IN ('primary', 'literature_outline', 'dedicated_notes')),
  default_folder_file_ref_id TEXT,
  default_manuscript_file_ref_id TEXT,
  current_file_ref_id TEXT,
  schema_version INTEGER NOT NULL DEFAULT 2,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  UNIQUE(owner_type, owner_id, manuscript_channel),
  FOREIGN KEY (default_folder_file_ref_id) REFERENCES file_refs(id) ON DELETE RESTRICT,
  FOREIGN KEY (default_manuscript_file_ref_id) REFERENCES file_refs(id) ON DELETE RESTRICT,
  FOREIGN KEY (current_file_ref_id) REFERENCES file_refs(id) ON DELETE RESTRICT
);
CREATE TABLE IF NOT EXISTS operation_logs (
  id TEXT PRIMARY KEY,
  operation_type TEXT NOT NULL,
  source TEXT NOT NULL,
  module TEXT NOT NULL,
  status TEXT NOT NULL,
  risk_level TEXT NOT NULL,
  target TEXT NOT NULL,
  summary TEXT NOT NULL,
  related_entities TEXT NOT NULL DEFAULT '[]',
  impact_summary TEXT,
  confirmation TEXT,
  feedback TEXT,
  warnings TEXT NOT NULL DEFAULT '[]',
  errors TEXT NOT NULL DEFAULT '[]',
  skipped TEXT NOT NULL DEFAULT '[]',
  is_recoverable INTEGER NOT NULL DEFAULT 0 CHECK (is_recoverable IN (0, 1)),
  recycle_entry_id TEXT,
  actor_id TEXT NOT NULL,
  actor_label TEXT NOT NULL,
  refresh_keys TEXT NOT NULL DEFAULT '[]',
  schema_version INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
);
CREATE TABLE IF NOT EXISTS recycle_entries (
  id TEXT PRIMARY KEY,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT,
  module TEXT NOT NULL,
  entity_deleted_at TEXT NOT NULL,
  deleted_by TEXT NOT NULL,
  operation_log_id TEXT,
  can_restore INTEGER NOT NULL DEFAULT 0 CHECK (can_restore IN (0, 1)),
  cannot_restore_reason TEXT,
  known_impact_summary TEXT,
  restore_status TEXT NOT NULL,
  refresh_keys TEXT NOT NULL DEFAULT '[]',
  schema_version INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
);)sql");
}

void exec(sqlite::Connection& db, std::string_view sql) {
  auto r = db.exec(sql);
  ASSERT_TRUE(r.has_value()) << r.error().message << "\nwhile running: " << sql;
}

std::string exec_error(sqlite::Connection& db, std::string_view sql) {
  auto r = db.exec(sql);
  EXPECT_FALSE(r.has_value()) << "expected a failure of: " << sql;
  return r ? std::string() : r.error().message;
}

std::int64_t count(sqlite::Connection& db, std::string_view sql) {
  auto v = sqlite::query_int(db, sql);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message) << "\nwhile running: " << sql;
  return v ? *v : -1;
}

std::string stored_sql(sqlite::Connection& db, std::string_view name) {
  auto v = sqlite::query_value(db, "SELECT sql FROM sqlite_master WHERE name = ?1", {std::string(name)});
  if (!v || !*v) return "";
  if (const auto* s = std::get_if<std::string>(&**v)) return *s;
  return "";
}

std::vector<std::string> quoted_list_after(std::string_view sql, std::string_view head) {
  const auto at = sql.find(head);
  EXPECT_NE(at, std::string_view::npos) << head;
  if (at == std::string_view::npos) return {};
  std::string_view rest = sql.substr(at + head.size());
  rest = rest.substr(0, rest.find(')'));
  std::vector<std::string> out;
  while (true) {
    const auto open = rest.find('\'');
    if (open == std::string_view::npos) return out;
    const auto close = rest.find('\'', open + 1);
    out.emplace_back(rest.substr(open + 1, close - open - 1));
    rest.remove_prefix(close + 1);
  }
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  int hits = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
    ++hits;
  }
  EXPECT_GT(hits, 0) << "no occurrence of: " << from;
  return text;
}

}  // namespace tarvend::test::schema
