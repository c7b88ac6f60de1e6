#pragma once
// Helpers for tests that start from a current file: one file at version 61 built
// through the real start-up path, and a way to rewrite an object's stored CREATE text
// the way an older or foreign program could have left it.
#include <filesystem>
#include <string>

#include "engine_fixtures.hpp"
#include "shell/fresh_schema_image.hpp"
#include "shell/schema_owners.hpp"
#include "store/schema/engine.hpp"

namespace tarvend::test::store_engine {

// A file at version 61, built once per test binary (from the schema image a real start
// uses on an empty file); copy it before changing it.
inline const std::filesystem::path& current_file() {
  static TempDir dir;
  static const std::filesystem::path path = [] {
    const auto p = dir.path() / "current.sqlite3";
    auto db = open_file(p);
    auto built = store::schema::run_migrations(db, shell::startup_owner_steps());
    EXPECT_TRUE(built) << built.error().display();
    return p;
  }();
  return path;
}

// `text` as an SQL string literal.
inline std::string literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// SQL that replaces `from` by `to` in the stored CREATE text of object `name`.
inline std::string rewrite_sql(const std::string& name, const std::string& from, const std::string& to) {
  return "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql=replace(sql, " + literal(from) + ", " +
         literal(to) + ") WHERE name=" + literal(name) + "; PRAGMA writable_schema=OFF;";
}

}  // namespace tarvend::test::store_engine
