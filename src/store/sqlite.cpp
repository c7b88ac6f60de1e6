#include "store/sqlite.hpp"

#include <algorithm>
#include <iterator>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>

#include "common/fault_point.hpp"
#include "common/work_done.hpp"
#include "platform/heap_policy.hpp"
#include "store/guard/guard.hpp"

namespace tarvend::store::sqlite {

Connection::~Connection() { close(); }

// Idle statements by their text, for the one connection that keeps them, until
// finalize_all; a statement given back after that is finalized by its user.
struct StatementCache {
  bool open = true;
  std::list<std::pair<std::string, sqlite3_stmt*>> order;
  std::unordered_multimap<std::string_view, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator> idle;

  sqlite3_stmt* take(std::string_view sql) {
    const auto found = idle.find(sql);
    if (found == idle.end()) return nullptr;
    const auto at = found->second;
    sqlite3_stmt* stmt = at->second;
    idle.erase(found);
    order.erase(at);
    return stmt;
  }

  // Keeps `stmt` (already reset); false when it cannot be kept. A lack of memory here
  // is met and gone past: the start's reserve it spent is taken again.
  bool keep(sqlite3_stmt* stmt) noexcept {
    if (!open) return false;
    try {
      order.emplace_back(sqlite3_sql(stmt), stmt);
      const auto at = std::prev(order.end());
      try {
        idle.emplace(std::string_view(at->first), at);
      } catch (...) {
        order.pop_back();
        platform::renew_start_reserve();
        return false;
      }
    } catch (...) {
      platform::renew_start_reserve();
      return false;
    }
    return true;
  }

  void finalize_all() noexcept {
    open = false;
    idle.clear();
    for (auto& [text, stmt] : order) sqlite3_finalize(stmt);
    order.clear();
  }
};

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    limits_ = std::move(other.limits_);
    other.db_ = nullptr;
  }
  return *this;
}

Connection::ReusedStatements::ReusedStatements(Connection& db) : db_(db) {
  if (db_.cache_) return;  // an outer scope keeps them already
  db_.cache_ = std::make_shared<StatementCache>();
  made_ = true;
}

Connection::ReusedStatements::~ReusedStatements() {
  if (!made_ || !db_.cache_) return;
  db_.cache_->finalize_all();
  db_.cache_.reset();
}

namespace {

// A connection that writes the file, found its header at write-ahead logging and set no
// journal mode itself (another program, such as the `sqlite3` shell, left the file so,
// and has quit since or still holds it) turns it back to the rollback journal as it
// ends, as the start does, so that the program leaves the file as every command of its
// own leaves it: SQLite folds the log as its close would, removes it, and writes the
// header's mode bytes in a transaction under the rollback journal. Where another
// connection uses the file (the shell still open in write-ahead logging, another
// command of the program), SQLite cannot have it to itself and answers busy at once:
// the file is left to that connection, and the last one to end turns it back. The
// command was answered by its own commit; what this meets is said to no one. A
// connection left within a transaction, which its close rolls back, is left as it is.
void leave_write_ahead_logging(sqlite3* db) noexcept {
  if (sqlite3_get_autocommit(db) == 0 || !guard::found_write_ahead_logging(db)) return;
  // No wait for a lock, and no stop of a command's limits, here.
  sqlite3_busy_handler(db, nullptr, nullptr);
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  (void)sqlite3_exec(db, kRollbackJournalPragma, nullptr, nullptr, nullptr);
}

}  // namespace

void Connection::close() {
  // A statement kept for reuse must not hold the connection open past its close.
  if (cache_) {
    cache_->finalize_all();
    cache_.reset();
  }
  if (db_ != nullptr) {
    // The handlers must not outlive what they look at.
    if (limits_) {
      sqlite3_busy_handler(db_, nullptr, nullptr);
      sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    }
    leave_write_ahead_logging(db_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  limits_.reset();
}

namespace {

// How long one step of a wait for a lock sleeps at most: also how late a stop is seen.
constexpr auto kLockWaitStep = std::chrono::milliseconds(10);
// How many virtual-machine steps SQLite runs between two looks at the limits.
constexpr int kLimitCheckSteps = 1000;

// Sleeps `pause` before the next try of a lock, or less where the wait ends at
// `waits_end` before: 1 to try again, 0 to give up (SQLITE_BUSY) once it has ended.
int pause_before_next_try(const TimeLimits& bounds, std::chrono::steady_clock::duration pause) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= bounds.waits_end) return 0;
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, bounds.waits_end - now));
  return 1;
}

// The handlers below are called from SQLite's own frames, which no exception may cross:
// a stop that cannot be asked (a test's armed point, a caller's check that throws) gives
// the wait up, and interrupts the statement.

// SQLite's busy handler: non-zero to try the lock again, zero to give up (SQLITE_BUSY).
int wait_within_limits(void* limits, int) noexcept {
  try {
    const auto& bounds = *static_cast<const TimeLimits*>(limits);
    if (fault::hit(kFaultLimitsLooked) || (bounds.stop && bounds.stop())) return 0;
    return pause_before_next_try(bounds, kLockWaitStep);
  } catch (...) {
    return 0;
  }
}

// SQLite's busy handler for a wait that ends at `waits_end` by the clock: the pauses
// between tries grow as SQLite's own do.
int wait_until_end(void* limits, int tries) noexcept {
  static constexpr int kPausesMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kLastPause = static_cast<int>(std::size(kPausesMs)) - 1;
  try {
    guard::mark_lock_wait();
    return pause_before_next_try(*static_cast<const TimeLimits*>(limits),
                                 std::chrono::milliseconds(kPausesMs[std::clamp(tries, 0, kLastPause)]));
  } catch (...) {
    return 0;
  }
}

// SQLite's progress handler: non-zero interrupts the running statement.
int past_limits(void* limits) noexcept {
  try {
    const auto& bounds = *static_cast<const TimeLimits*>(limits);
    if (fault::hit(kFaultLimitsLooked)) return 1;
    return std::chrono::steady_clock::now() >= bounds.deadline || (bounds.stop && bounds.stop()) ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

}  // namespace

namespace {

// The connection's error text for `code`, with the cause where the file layer knows it:
// why it refused a lock (the identity record could not be written, a neighbour of the
// file cannot be used), else, for an I/O error or a full disk, the system's text of the
// call that failed ("disk I/O error (File too large)") and the file a refused read was
// of, and for a lack of memory the layer met, where ("out of memory (in the guard's
// file layer, at a lock of the database file)").
std::string error_text(sqlite3* db, std::string text, int code) {
  // A lack of memory that the file layer answered SQLite with: SQLite says "disk I/O
  // error" of one that fails a commit, and "out of memory" of one it meets anywhere else.
  if (code == SQLITE_IOERR_NOMEM) text = sqlite3_errstr(SQLITE_NOMEM);
  if (auto refusal = guard::write_refusal(db); !refusal.empty()) return text + ": " + refusal;
  return text + guard::io_error_detail(code);
}

std::string error_text(sqlite3* db) { return error_text(db, sqlite3_errmsg(db), sqlite3_extended_errcode(db)); }

}  // namespace

void Connection::limit_time(TimeLimits limits) {
  if (db_ == nullptr) return;
  limits_ = std::make_unique<TimeLimits>(std::move(limits));
  sqlite3_busy_handler(db_, &wait_within_limits, limits_.get());
  sqlite3_progress_handler(db_, kLimitCheckSteps, &past_limits, limits_.get());
}

void Connection::wait_for_locks_until(std::chrono::steady_clock::time_point end) {
  if (db_ == nullptr) return;
  limits_ = std::make_unique<TimeLimits>(TimeLimits{.waits_end = end, .stop = {}});
  sqlite3_busy_handler(db_, &wait_until_end, limits_.get());
}

void configure_library() noexcept {
  static std::once_flag once;
  // Fails only when the library is already initialised (by a caller that did not
  // come through here), which leaves the statistics on: slower, never wrong.
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

Error lack_of_memory() { return Error{SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)}; }

Result<Connection> Connection::open(const std::string& path, int flags, int busy_timeout_ms) {
  configure_library();
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(Error{SQLITE_MISUSE, "path contains a NUL byte"});
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, guard::vfs_name());
  if (rc != SQLITE_OK) {
    // SQLite leaves no connection where its open found no memory: where the file layer
    // found none, it says so still.
    Error err{rc, db != nullptr ? error_text(db, sqlite3_errmsg(db), sqlite3_extended_errcode(db))
                                : std::string(sqlite3_errstr(rc)) + guard::io_error_detail(rc)};
    if (db != nullptr) sqlite3_close_v2(db);
    return std::unexpected(err);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busy_timeout_ms);
  return Connection(db);
}

std::string Connection::last_error() const { return db_ != nullptr ? error_text(db_) : "no connection"; }

Error Connection::error(int code) const { return Error{code, last_error()}; }

namespace {

// A write outside a transaction commits on its own as it ends: where it changed rows,
// they stand from then on, whatever comes after.
bool outside_transaction(sqlite3* db) { return sqlite3_get_autocommit(db) != 0; }

void mark_if_committed(sqlite3* db, std::int64_t changes_before) {
  if (!outside_transaction(db) || sqlite3_total_changes64(db) == changes_before) return;
  work_done::mark();
  if (fault::hit(kFaultAfterAutocommit)) throw std::bad_alloc();
}

}  // namespace

Result<void> Connection::exec(std::string_view sql) {
  char* message = nullptr;
  const std::string text(sql);
  const bool outside = outside_transaction(db_);
  const std::int64_t changes_before = sqlite3_total_changes64(db_);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error err{rc, error_text(db_, message != nullptr ? message : sqlite3_errstr(rc), rc)};
    sqlite3_free(message);
    return std::unexpected(err);
  }
  if (outside) mark_if_committed(db_, changes_before);
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (cache_) {
    if (sqlite3_stmt* kept = cache_->take(sql)) return Statement(db_, kept, cache_);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  // Kept for reuse only when its text is the whole of what was asked for, so the
  // next request of that text finds it.
  if (cache_ && stmt != nullptr && std::string_view(sqlite3_sql(stmt)) == sql) return Statement(db_, stmt, cache_);
  return Statement(db_, stmt);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Statement::~Statement() { let_go(); }

void Statement::let_go() noexcept {
  if (stmt_ == nullptr) return;
  if (cache_ && cache_->open) {
    // Reset ends its run (and the read it held); the next user binds its own values.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (cache_->keep(stmt_)) stmt_ = nullptr;
  }
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  cache_.reset();
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    let_go();
    db_ = other.db_;
    stmt_ = other.stmt_;
    cache_ = std::move(other.cache_);
    autocommit_from_ = other.autocommit_from_;
    other.stmt_ = nullptr;
  }
  return *this;
}

namespace {
Result<void> check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) return std::unexpected(Error{rc, error_text(db)});
  return {};
}
}  // namespace

Result<void> Statement::bind_text(int index, std::string_view text) {
  return check(db_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Result<void> Statement::bind_int(int index, std::int64_t value) {
  return check(db_, sqlite3_bind_int64(stmt_, index, value));
}
Result<void> Statement::bind_double(int index, double value) {
  return check(db_, sqlite3_bind_double(stmt_, index, value));
}
Result<void> Statement::bind_null(int index) { return check(db_, sqlite3_bind_null(stmt_, index)); }
Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // SQLite reads a null pointer as NULL, so an empty string of bytes points at a byte.
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? static_cast<const void*>(&kEmpty) : bytes.data();
  return check(db_, sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind(int index, const Value& value) {
  return std::visit(
      [&](const auto& v) -> Result<void> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          return bind_null(index);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return bind_int(index, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return bind_double(index, v);
        } else {
          return bind_text(index, v);
        }
      },
      value);
}

Result<void> Statement::bind_all(const std::vector<Value>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto r = bind(static_cast<int>(i + 1), values[i]); !r) return r;
  }
  return {};
}

Result<bool> Statement::step() {
  // Every write statement is a place where a journaled step can fail or the process
  // can end, and every read one where the disk can refuse; the fault point fires
  // before the statement's first step.
  if (sqlite3_stmt_busy(stmt_) == 0) {
    const bool writes = sqlite3_stmt_readonly(stmt_) == 0;
    if (auto fault = fault::hit(writes ? kFaultWrite : kFaultRead)) return std::unexpected(Error{SQLITE_IOERR, *fault});
    autocommit_from_.reset();
    if (writes && outside_transaction(db_)) autocommit_from_ = sqlite3_total_changes64(db_);
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  const std::optional<std::int64_t> from = std::exchange(autocommit_from_, std::nullopt);
  if (rc == SQLITE_DONE) {
    if (from) mark_if_committed(db_, *from);
    return false;
  }
  return std::unexpected(Error{rc, error_text(db_)});
}

Result<void> Statement::run() {
  while (true) {
    auto r = step();
    if (!r) return std::unexpected(std::move(r).error());
    if (!*r) return {};
  }
}

Result<void> Statement::reset() {
  sqlite3_clear_bindings(stmt_);
  return check(db_, sqlite3_reset(stmt_));
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : "";
}
int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }
bool Statement::column_is_null(int index) const { return column_type(index) == SQLITE_NULL; }
std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }
double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }
std::string Statement::column_text(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return text != nullptr ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}
std::optional<std::string> Statement::column_optional_text(int index) const {
  if (column_is_null(index)) return std::nullopt;
  return column_text(index);
}
std::vector<std::uint8_t> Statement::column_blob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr || size <= 0) return {};
  return std::vector<std::uint8_t>(data, data + size);
}
Value Statement::column_value(int index) const {
  switch (column_type(index)) {
    case SQLITE_INTEGER: return column_int(index);
    case SQLITE_FLOAT: return column_double(index);
    case SQLITE_NULL: return Null{};
    default: return column_text(index);
  }
}

Result<std::optional<Value>> query_value(Connection& db, std::string_view sql, const std::vector<Value>& params) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  if (auto b = stmt->bind_all(params); !b) return std::unexpected(std::move(b).error());
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row) return std::optional<Value>();
  return std::optional<Value>(stmt->column_value(0));
}

Result<std::int64_t> query_int(Connection& db, std::string_view sql, const std::vector<Value>& params) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  if (auto b = stmt->bind_all(params); !b) return std::unexpected(std::move(b).error());
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row) return std::unexpected(Error{SQLITE_DONE, "query returned no rows"});
  return stmt->column_int(0);
}

Result<void> execute(Connection& db, std::string_view sql, const std::vector<Value>& params) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  if (auto b = stmt->bind_all(params); !b) return std::unexpected(std::move(b).error());
  return stmt->run();
}

Result<void> execute_exactly_one(Connection& db, std::string_view sql, const std::vector<Value>& params) {
  if (auto r = execute(db, sql, params); !r) return r;
  const auto changed = db.changes();
  if (changed != 1) {
    return std::unexpected(Error{-1, "expected exactly one changed row, changed " + std::to_string(changed)});
  }
  return {};
}

Result<std::int64_t> user_version(Connection& db) { return query_int(db, "PRAGMA user_version"); }

Result<void> set_user_version(Connection& db, std::int64_t version) {
  return db.exec("PRAGMA user_version = " + std::to_string(version) + ";");
}

Result<Transaction> Transaction::begin_immediate(Connection& db) {
  if (auto r = db.exec("BEGIN IMMEDIATE;"); !r) return std::unexpected(std::move(r).error());
  Transaction tx(db, true);
  if (auto fault = fault::hit(kFaultBegin)) return std::unexpected(Error{SQLITE_IOERR, *fault});
  return tx;
}

Result<Transaction> Transaction::begin_deferred(Connection& db) {
  if (auto r = db.exec("BEGIN DEFERRED;"); !r) return std::unexpected(std::move(r).error());
  return Transaction(db, false);
}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  if (!open_) return std::unexpected(Error{SQLITE_MISUSE, "transaction is not open"});
  if (auto fault = writes_ ? fault::hit(kFaultCommit) : std::nullopt) {
    return std::unexpected(Error{SQLITE_IOERR, *fault});
  }
  auto r = db_->exec("COMMIT;");
  if (r) {
    open_ = false;
    if (writes_) work_done::mark();
    // The commit landed; a failure armed here plays a reply lost after the commit.
    if (auto fault = writes_ ? fault::hit(kFaultAfterCommit) : std::nullopt) {
      return std::unexpected(Error{SQLITE_IOERR, *fault});
    }
    return {};
  }
  // A failed COMMIT may leave the transaction open (e.g. SQLITE_BUSY); the guard
  // still rolls it back when it goes out of scope.
  if (sqlite3_get_autocommit(db_->handle()) != 0) open_ = false;
  return r;
}

void Transaction::rollback() {
  if (!open_) return;
  open_ = false;
  // Straight to SQLite, whose failure here says nothing to anyone: the destructor runs
  // this while a lack of memory unwinds too, and the text of a failure would need
  // memory of its own (a destructor that throws ends the program).
  (void)sqlite3_exec(db_->handle(), "ROLLBACK;", nullptr, nullptr, nullptr);
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace tarvend::store::sqlite
