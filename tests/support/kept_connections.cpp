#include "kept_connections.hpp"

#include <gtest/gtest.h>

#include "store/db.hpp"

namespace tarvend::test {

KeptConnections::KeptConnections(std::filesystem::path path)
    : path_(std::move(path)), pool_(std::make_shared<store::ConnectionPool>()) {}

Result<store::sqlite::Connection> KeptConnections::open() const {
  if (auto kept = pool_->acquire(path_)) return std::move(*kept);
  auto db = store::open_database_at(path_);
  if (!db) return db;
  // Set before the pool watches it: a pragma run on a pooled connection marks it
  // as no longer in a new open's state.
  if (auto on = db->exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL;"); !on) {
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
