#pragma once
// A thin layer over the SQLite C interface: an owned connection, prepared statements
// with numbered parameters, and errors as values. A connection is owned by the one
// command that opened it and closed when that command is done with it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tarvend::store::sqlite {

// The store's fault points (see common/fault_point.hpp), shared by every journal
// that runs in this frame. A Fail arming returns an SQLITE_IOERR error carrying its
// message from the call that hit it.
// - before the first step of every write statement (INSERT, UPDATE, DELETE, DDL);
inline constexpr const char* kFaultWrite = "store.write";
// - right after "BEGIN IMMEDIATE" succeeded (the guard rolls back on a Fail);
inline constexpr const char* kFaultBegin = "store.begin";
// - before "COMMIT" (a Fail leaves the transaction to the guard's rollback);
inline constexpr const char* kFaultCommit = "store.commit";
// - after a successful "COMMIT" (a Fail plays a reply lost after the commit landed).
inline constexpr const char* kFaultAfterCommit = "store.commit.after";
// - before the first step of every read statement (SELECT, a reading PRAGMA): a read
//   that the disk or the file refuses.
inline constexpr const char* kFaultRead = "store.read";
// - right after a statement outside a transaction committed the rows it changed: a
//   Fail throws std::bad_alloc there, as a system that gives no memory for what
//   follows the write.
inline constexpr const char* kFaultAfterAutocommit = "store.autocommit.after";
// - each look of a connection under limit_time at its limits: each step of its wait for
//   a lock, and every so many steps of a running statement. A Fail ends the wait or the
//   statement there as a stop does; armed past any hit, it tells a test that a wait or
//   a statement is under way.
inline constexpr const char* kFaultLimitsLooked = "store.limits.looked";

// Takes the connection's file out of write-ahead logging, back to SQLite's default
// rollback journal: SQLite folds the log into the file, removes it and writes the
// header's mode bytes (18-19) as 1. It needs the file to itself, which SQLite asks for
// once, without waiting.
inline constexpr const char* kRollbackJournalPragma = "PRAGMA journal_mode = DELETE";

// An SQLite failure: the (extended) result code and the error's display text.
struct Error {
  int code = 0;
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// A lack of memory as SQLite reports its own: SQLITE_NOMEM, "out of memory".
Error lack_of_memory();

// A bound parameter or a column value.
struct Null {};
using Value = std::variant<Null, std::int64_t, double, std::string>;

class Statement;
struct StatementCache;

// Limits on the time one connection may spend, for a caller that has a moment of its
// own to keep and may be told to stop. A wait for a lock that another connection holds
// goes on until `waits_end` and no further, and ends at once when `stop` answers true
// (the statement then fails with SQLITE_BUSY). A statement still running at
// `deadline`, or once `stop` answers true, is interrupted (SQLITE_INTERRUPT).
struct TimeLimits {
  std::chrono::steady_clock::time_point waits_end;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::function<bool()> stop;
};

// Sets up the SQLite library once per process, before its first use: memory
// statistics off. With them on, every allocation of every connection takes one
// global mutex, so connections opened side by side (each parsing the whole schema)
// run one at a time. Called by Connection::open; start-up calls it first of all.
void configure_library() noexcept;

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection();
  Connection(Connection&& other) noexcept
      : db_(other.db_), cache_(std::move(other.cache_)), limits_(std::move(other.limits_)) {
    other.db_ = nullptr;
  }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens `path` with the given SQLite open flags, extended result codes on and a
  // busy timeout (milliseconds), through the file layer that keeps a rollback journal
  // from being played into a file that has replaced its own (store/guard/guard.hpp).
  // No pragma is run.
  static Result<Connection> open(const std::string& path, int flags, int busy_timeout_ms = 5000);

  sqlite3* handle() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

  // Puts the connection's waits and statements under `limits` from now on, in place of
  // the busy timeout it was opened with. The wait for a lock is taken in short steps,
  // each ending early when a step would pass `waits_end`, and `stop` is asked between
  // them, so a stop is seen within one step.
  void limit_time(TimeLimits limits);

  // Has each wait for a lock end at `end` by the clock, in place of the busy timeout:
  // SQLite's own wait counts only the time it sleeps between tries, so tries that take
  // time of their own (the guard's, where another program holds the file) would carry
  // the wait past its end. The tries are spaced as SQLite spaces them.
  void wait_for_locks_until(std::chrono::steady_clock::time_point end);

  // Runs one or more statements without results. Every write that takes effect marks
  // the thread's work as done (common/work_done.hpp): here and in a statement's steps,
  // a statement outside a transaction that changed rows, as it ends; a transaction,
  // at its commit.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);

  // Number of rows changed by the last INSERT/UPDATE/DELETE.
  std::int64_t changes() const;
  // The current error text of the connection.
  std::string last_error() const;
  Error error(int code) const;

  // Closes the connection now (the destructor does the same). A failure to close is
  // not reported. A connection that writes the file, found its header at write-ahead
  // logging and set no journal mode itself turns it back to the rollback journal
  // first, where no other connection uses the file; nothing it meets there is reported
  // either.
  void close();

  // While one lives, a statement prepared on the connection is kept when its user is
  // done with it (reset, bindings cleared) and handed out again for the same text,
  // instead of being parsed and planned anew. For a run of many small queries that
  // repeat their texts with other values, as a check of the whole schema makes. When
  // it ends, every kept statement is finalized; one still in use then is finalized
  // by its user as usual. The connection must not be moved while one lives; nothing
  // it keeps outlives the connection.
  class ReusedStatements {
   public:
    explicit ReusedStatements(Connection& db);
    ~ReusedStatements();
    ReusedStatements(const ReusedStatements&) = delete;
    ReusedStatements& operator=(const ReusedStatements&) = delete;

   private:
    Connection& db_;
    bool made_ = false;
  };

 private:
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
  // Where the handlers of limit_time look; it stays put when the connection moves.
  std::unique_ptr<TimeLimits> limits_;
};

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache)
      : db_(db), stmt_(stmt), cache_(std::move(cache)) {}
  ~Statement();
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(other.stmt_), cache_(std::move(other.cache_)), autocommit_from_(other.autocommit_from_) {
    other.stmt_ = nullptr;
  }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1 (?1, ?2, ...).
  Result<void> bind(int index, const Value& value);
  Result<void> bind_text(int index, std::string_view text);
  Result<void> bind_int(int index, std::int64_t value);
  Result<void> bind_double(int index, double value);
  Result<void> bind_null(int index);
  // A byte string stored as a BLOB (a zero-length one stays a BLOB, not NULL).
  Result<void> bind_blob(int index, std::span<const std::uint8_t> bytes);
  // Binds all values in order from ?1.
  Result<void> bind_all(const std::vector<Value>& values);

  // One step: true when a row is available, false when done.
  Result<bool> step();
  // Steps to completion, discarding rows.
  Result<void> run();
  Result<void> reset();

  int column_count() const;
  std::string column_name(int index) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int index) const;
  bool column_is_null(int index) const;
  std::int64_t column_int(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  std::optional<std::string> column_optional_text(int index) const;
  // The column's bytes as SQLite gives them for a BLOB (other classes are converted).
  std::vector<std::uint8_t> column_blob(int index) const;
  Value column_value(int index) const;

 private:
  // Finalizes the statement, or gives it back to the cache it came from.
  void let_go() noexcept;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
  // For a write begun outside a transaction, which commits on its own as it ends:
  // the connection's count of changed rows when it began.
  std::optional<std::int64_t> autocommit_from_;
};

// Convenience queries on a connection.
// The first column of the first row, or nullopt when there is no row.
Result<std::optional<Value>> query_value(Connection& db, std::string_view sql, const std::vector<Value>& params = {});
Result<std::int64_t> query_int(Connection& db, std::string_view sql, const std::vector<Value>& params = {});
Result<void> execute(Connection& db, std::string_view sql, const std::vector<Value>& params = {});

// "PRAGMA user_version" read and write.
Result<std::int64_t> user_version(Connection& db);
Result<void> set_user_version(Connection& db, std::int64_t version);

// A transaction that rolls back unless committed. `begin_immediate` runs
// "BEGIN IMMEDIATE;". A failed commit is reported to the caller, who decides whether
// it is a plain failure or an outcome that must be reconciled.
class Transaction {
 public:
  static Result<Transaction> begin_immediate(Connection& db);
  // "BEGIN DEFERRED;": one consistent snapshot for a group of reads. It writes nothing,
  // so the write frame's fault points (begin, commit) are not hit by it.
  static Result<Transaction> begin_deferred(Connection& db);
  ~Transaction();
  Transaction(Transaction&& other) noexcept : db_(other.db_), open_(other.open_), writes_(other.writes_) {
    other.open_ = false;
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;

  Result<void> commit();
  // Rolls back now; its own failure is ignored.
  void rollback();

 private:
  Transaction(Connection& db, bool writes) : db_(&db), open_(true), writes_(writes) {}
  Connection* db_;
  bool open_;
  bool writes_;
};

// Runs `work` (returning std::expected<T, std::string>) inside one "BEGIN IMMEDIATE"
// transaction: committed when the work succeeds, rolled back when it or the commit
// fails. The work's error is returned unchanged; a failed BEGIN or COMMIT is returned
// as `describe(error)`.
template <class T, class Describe, class Work>
std::expected<T, std::string> with_immediate_transaction(Connection& db, Describe&& describe, Work&& work) {
  auto tx = Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(describe(tx.error()));
  std::expected<T, std::string> result = work();
  if (!result) return result;
  if (auto committed = tx->commit(); !committed) return std::unexpected(describe(committed.error()));
  return result;
}

// Runs a statement that must change exactly one row (compare-and-set). Returns the
// number of changed rows when it is not exactly one, as an Error with code -1 and
// a message "expected exactly one changed row, changed N".
Result<void> execute_exactly_one(Connection& db, std::string_view sql, const std::vector<Value>& params);

// Quotes an identifier for SQL ("name" with inner quotes doubled). Used only with
// names from the program's own tables and whitelists, never with caller text.
std::string quote_identifier(std::string_view name);

}  // namespace tarvend::store::sqlite
