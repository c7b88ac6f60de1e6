#include "kept_connections.hpp"

#include <gtest/gtest.h>

#include "store/db.hpp"

namespace tarvend::test {

std::filesystem::path database_in_home(const std::filesystem::path& data_home) {
  return data_home / "local.morvik.desktop" / store::kDatabaseFileName;
}

KeptConnections::KeptConnections(std::filesystem::path path, bool foreign_keys)
    : path_(std::move(path)), foreign_keys_(foreign_keys), pool_(std::make_shared<store::ConnectionPool>()) {}

Result<store::sqlite::Connection> KeptConnections::open() const {
  if (auto kept = pool_->acquire(path_)) return std::move(*kept);
  auto db = store::open_database_at(path_);
  if (!db) return db;
  // Set before the pool watches it: a pragma run on a pooled connection marks it
  // as no longer in a new open's state.
  const char* setup = foreign_keys_ ? "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL;"
                                    : "PRAGMA foreign_keys = OFF; PRAGMA synchronous = FULL;";
  if (auto on = db->exec(setup); !on) {
    return fail(on.error().message);
  }
  return pool_->adopt(std::move(*db), path_);
}

store::sqlite::Connection KeptConnections::must_open() const {
  auto db = open();
  EXPECT_TRUE(db) << db.error();
  return db ? std::move(*db) : store::sqlite::Connection();
}

void KeptConnections::close_idle() const { pool_->close_idle(); }

}  // namespace tarvend::test
