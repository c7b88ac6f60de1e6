/*
 * Locates a test's database file and opens separately configured connections to it, passing on the
 * error or failing the test.
 */
#include "test_connections.hpp"

#include <gtest/gtest.h>

#include "store/db.hpp"

namespace tarvend::test {

std::filesystem::path database_in_home(const std::filesystem::path& data_home) {
  return data_home / "local.morvik.desktop" / store::kDatabaseFileName;
}

TestConnections::TestConnections(std::filesystem::path path, bool foreign_keys)
    : path_(std::move(path)), foreign_keys_(foreign_keys) {}

Result<store::sqlite::Connection> TestConnections::open() const {
  auto db = store::open_database_at(path_);
  if (!db) return db;
  // SQLite keeps both settings per connection, not in the file, so they are applied at each open.
  const char* setup = foreign_keys_ ? "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL;"
                                    : "PRAGMA foreign_keys = OFF; PRAGMA synchronous = FULL;";
  if (auto on = db->exec(setup); !on) return fail(on.error().message);
  return db;
}

store::sqlite::Connection TestConnections::must_open() const {
  auto db = open();
  EXPECT_TRUE(db) << db.error();
  // A failed expectation does not stop the test, so the caller then gets a default-constructed
  // connection.
  return db ? std::move(*db) : store::sqlite::Connection();
}

}  // namespace tarvend::test
