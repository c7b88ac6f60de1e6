#pragma once
// Read-write connections a test's helpers open on one database file, each its own
// and closed by its user, as a command of the program opens and closes its own.
#include <filesystem>

#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::test {

// The database file of the program that runs with `data_home` as XDG_DATA_HOME.
std::filesystem::path database_in_home(const std::filesystem::path& data_home);

class TestConnections {
 public:
  // Connections with foreign keys on, as the program's, unless `foreign_keys` is false:
  // for a helper that writes rows whose parents the test leaves out.
  explicit TestConnections(std::filesystem::path path, bool foreign_keys = true);

  // A new connection to the file (5000 ms busy wait, synchronous FULL).
  Result<store::sqlite::Connection> open() const;
  // open(), and a failed expectation when it fails.
  store::sqlite::Connection must_open() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool foreign_keys_;
};

}  // namespace tarvend::test
