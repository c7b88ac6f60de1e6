#pragma once
// Read-write connections to one database file, kept between a test's helper calls the
// way the program keeps its own between commands (store::ConnectionPool). Each call
// still gets a connection of its own, in the state a new open gives (foreign keys as
// chosen, synchronous FULL, no transaction, nothing running); what it saves is SQLite parsing
// the whole schema again, which under the sanitizers is most of what a helper that
// opened a connection per query cost.
//
// A connection handed back in any other state (a pragma set, a transaction left open)
// is closed, not kept; before a fork every idle one is closed. A test that replaces or
// copies the file itself calls close_idle() first: an idle connection keeps the
// write-ahead log open, so the file alone is not the whole database.
#include <filesystem>
#include <memory>

#include "common/error.hpp"
#include "store/connection_pool.hpp"
#include "store/sqlite.hpp"

namespace tarvend::test {

// The database file of the program that runs with `data_home` as XDG_DATA_HOME.
std::filesystem::path database_in_home(const std::filesystem::path& data_home);

class KeptConnections {
 public:
  // Connections with foreign keys on, as the program's, unless `foreign_keys` is false:
  // for a helper that writes rows whose parents the test leaves out.
  explicit KeptConnections(std::filesystem::path path, bool foreign_keys = true);

  // A kept connection to the file, or a new one made keepable.
  Result<store::sqlite::Connection> open() const;
  // open(), and a failed expectation when it fails.
  store::sqlite::Connection must_open() const;
  void close_idle() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool foreign_keys_;
  std::shared_ptr<store::ConnectionPool> pool_;
};

}  // namespace tarvend::test
