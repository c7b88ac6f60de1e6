#pragma once
// Idle read-write connections of one process, kept for the next command instead of
// being closed. Opening a connection makes SQLite parse the whole schema again on
// its first statement; a kept connection has it parsed already.
//
// A command still owns its connection alone while it runs, and gets it in exactly
// the state a new open gives: the open flags, extended result codes, the busy
// timeout, foreign keys on, synchronous FULL, no open transaction, no statement
// running, no temporary object, no attached database and no pragma changed. What it
// keeps beyond a new open is parsed work: the schema, and up to kKeptStatements
// statements prepared by earlier commands, each reset with nothing bound, handed
// out again for the same text (see sqlite::make_statement_cache). A connection is
// kept only when it comes back in that state; anything else is closed:
// - an open transaction, or a statement still running or held outside the kept ones;
// - any statement that set a pragma, attached or detached a database, or created a
//   temporary object (seen while it was prepared);
// - a last error that says the file or the connection is in trouble (I/O, corrupt,
//   full, out of memory, misuse);
// - a database file that is no longer the one it opened (removed or replaced).
// Before the process forks, every idle connection is closed: a child must not use,
// nor a parent share, a connection across fork. So it is when the process exits
// normally, which folds the write-ahead log back into the file.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/app.hpp"
#include "store/sqlite.hpp"

namespace tarvend::store {

class ConnectionPool final : public sqlite::Recycler, public std::enable_shared_from_this<ConnectionPool> {
 public:
  // How many idle connections are kept at most; more come back only when commands
  // run side by side, and those are closed.
  static constexpr std::size_t kMaxIdle = 4;
  // How many prepared statements one connection keeps for later commands at most.
  static constexpr std::size_t kKeptStatements = 96;

  ConnectionPool();
  ~ConnectionPool() override;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The pool of the application (made on first use).
  static std::shared_ptr<ConnectionPool> of(app::AppHandle& app);

  // An idle connection to the file at `path`, when one is kept and the file is still
  // the one it opened; nullopt otherwise.
  std::optional<sqlite::Connection> acquire(const std::filesystem::path& path);
  // Takes a connection just opened (and set up) at `path` under the pool's watch, so
  // that it comes back here when its command is done.
  sqlite::Connection adopt(sqlite::Connection fresh, const std::filesystem::path& path);

  void take_back(sqlite3* db) noexcept override;

  // Closes every idle connection.
  void close_idle() noexcept;
  std::size_t idle_count() const;

 private:
  struct Entry {
    sqlite3* db = nullptr;
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    // Set while a statement is prepared that changes what a new open would give.
    bool tainted = false;
    std::shared_ptr<sqlite::StatementCache> statements;
  };
  // Finalizes what the entry keeps and closes its connection.
  static void close_entry(Entry& entry) noexcept;
  static bool reusable(const Entry& entry);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> idle_;
  std::unordered_map<sqlite3*, std::unique_ptr<Entry>> lent_;
};

}  // namespace tarvend::store
