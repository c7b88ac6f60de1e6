// The generic record commands served as tarvend-invoke serves them (request line in,
// answer line out) against the same statements done with SQLite alone:
// - db_list_records and db_count_records at 10k and 100k rows against the same SELECT
//   written as JSON by SQLite itself (json_object), on a connection opened per call as
//   the command opens its own; peak memory of one list in a fresh process too. The
//   lists run as the machine's huge pages allow and again with them declined, where
//   every fresh page of a long answer costs a fault of its own;
// - db_save_record and db_get_record against their floor: the command's SQL by hand
//   (the upsert in its BEGIN IMMEDIATE transaction; SELECT * of one row written as the
//   answer line) on a fresh connection per call with the command's pragmas; and, for
//   information only, the same on one kept connection.
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"

namespace tarvend::bench {

namespace {

// Answers the same requests in two ways: as a command line served through a Workspace, and as SQL
// run by hand with the answer line put together here. task_row gives repeatable rows, which the
// filling code and the hand-written saves write through one upsert. Lists and counts use a
// database per row count and saves and gets share another, so both sides of a comparison work on
// the same data, and filling stays ahead of the timed loops. The static initializer at the end
// registers the benchmarks and passes the same names to the comparisons, so the two must agree.
constexpr int kSmallIds = 256;
// Owns one prepared statement and finalizes it when its scope ends. The callers put it in a block
// of its own or in a helper so that it is gone before sqlite3_close_v2; a statement still alive
// would put off the real closing of the connection. It must not be copied, as both copies would
// finalize the same handle.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement(sqlite3* db, const std::string& sql) {
    check(sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr), db);
  }
  ~Statement() { sqlite3_finalize(stmt); }
  void text(int index, const std::string& value) const {
    // SQLITE_TRANSIENT makes SQLite copy the text during the bind. get_by_hand relies on it: its
    // char array becomes a temporary string that is gone before the statement is stepped.
    sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
};

// A task row as a researcher's list holds them: texts with quotes, line breaks and
// non-ASCII letters, hours as real numbers, most columns filled.
nlohmann::json task_row(int i, int ids) {
  char id[32];
  // `ids` bounds the distinct ids while the other fields go on varying with i: with 256 ids, row
  // 300 is task-000044 again but is titled "Task 300".
  std::snprintf(id, sizeof id, "task-%06d", i % ids);
  char stamp[40];
  // Days stay within 1 to 28, so the date exists in every month. The stamps do not rise steadily
  // with i: the hour wraps, so row 1439 is at 23:59:53.439 and row 1440 is back at 00:00:00.440 of
  // the same day. A list ordered by updated_at therefore differs from the order of insertion.
  std::snprintf(stamp, sizeof stamp, "2024-%02d-%02dT%02d:%02d:%02d.%03dZ", 1 + (i / 86400) % 12, 1 + (i / 3600) % 28,
                (i / 60) % 24, i % 60, (i * 7) % 60, i % 1000);
  // Holds a null, text, integer and real value at least once, so every branch of bind_json is
  // used.
  return {{"id", id},
          {"project_id", "project-" + std::to_string(i % 10)},
          {"milestone_id", nullptr},
          {"title", "Task " + std::to_string(i) + ": measure the bearing vibration at load step " + std::to_string(i % 9)},
          {"description",
           "Run the \"step load\" series on rig B and log the spectra.\nCheck the Größe of the peak near 120 Hz "
           "against last week's baseline — note any drift above 5 % and attach the plots to the run."},
          {"task_type", "experiment"},
          {"priority", i % 3 == 0 ? "high" : "medium"},
          {"status", i % 4 == 0 ? "done" : "todo"},
          {"start_date", "2024-03-01"},
          {"due_date", "2024-04-15"},
          {"estimated_hours", 2.5 + (i % 7)},
          {"actual_hours", i % 5},
          {"acceptance_criteria", "Spectra for all nine load steps, drift table, one-paragraph summary."},
          {"blocker", nullptr},
          {"review", nullptr},
          {"created_at", stamp},
          {"updated_at", stamp}};
}

// The order here sets both the column list of upsert_sql and the order in which upsert binds, so
// the two cannot drift apart. Each name must also be a key of task_row: upsert looks it up in a
// const json, where operator[] requires the key to exist.
const std::vector<std::string>& task_columns() {
  static const std::vector<std::string> columns = {
      "id",          "project_id",      "milestone_id",  "title",       "description",         "task_type",
      "priority",    "status",          "start_date",    "due_date",    "estimated_hours",     "actual_hours",
      "acceptance_criteria", "blocker", "review",        "created_at",  "updated_at"};
  return columns;
}

// Picks the SQLite type from the JSON type, so 2.5 is bound as a real and 3 as an integer.
void bind_json(sqlite3_stmt* stmt, int index, const nlohmann::json& value) {
  if (value.is_null()) {
    sqlite3_bind_null(stmt, index);
  } else if (value.is_number_float()) {
    sqlite3_bind_double(stmt, index, value.get<double>());
  } else if (value.is_number_integer()) {
    sqlite3_bind_int64(stmt, index, value.get<std::int64_t>());
  } else {
    // Whatever is left must be a string: get_ref throws a type error for a boolean, an array or an
    // object.
    const auto& text = value.get_ref<const std::string&>();
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
}

// Builds "INSERT INTO tasks (id, project_id, ...) VALUES (?, ?, ...) ON CONFLICT(id) DO UPDATE SET
// project_id = excluded.project_id, ...". A column that is not in task_columns, such as
// deleted_at, keeps its value when an existing row is updated.
std::string upsert_sql() {
  std::string names;
  std::string marks;
  std::string updates;
  for (const auto& column : task_columns()) {
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += column;
    marks += "?";
    // The id is inserted but not updated: it is the conflict key, so the stored and the new value
    // are already equal.
    if (column == "id") continue;
    if (!updates.empty()) updates += ", ";
    updates += column + " = excluded." + column;
  }
  return "INSERT INTO tasks (" + names + ") VALUES (" + marks + ") ON CONFLICT(id) DO UPDATE SET " + updates;
}

// Prepares the statement anew on each call, so every hand-written save pays for building and
// parsing the SQL, on a kept connection too.
void upsert(sqlite3* db, const nlohmann::json& row, benchmark::State* state = nullptr) {
  Statement insert(db, upsert_sql());
  // SQLite numbers its parameters from 1, not 0.
  int index = 1;
  for (const auto& column : task_columns()) bind_json(insert.stmt, index++, row[column]);
  check(sqlite3_step(insert.stmt), db, state);
}

// Fills the tasks table with `rows` rows once.
void fill_tasks(const std::string& database, int rows) {
  sqlite3* db = open_direct(database);
  {
    Statement count(db, "SELECT COUNT(*) FROM tasks");
    check(sqlite3_step(count.stmt), db);
    // A table that already holds enough rows is left alone. With fewer, all rows from 0 on are
    // written; as they are upserts, ids that a save benchmark stored before are rewritten rather
    // than doubled.
    if (sqlite3_column_int64(count.stmt, 0) >= rows) {
      // The count statement is still alive here. sqlite3_close_v2 accepts that and finishes
      // closing once the destructor finalizes it, whereas plain sqlite3_close would refuse with
      // SQLITE_BUSY.
      sqlite3_close_v2(db);
      return;
    }
  }
  // One transaction for all rows; without it each upsert would be a commit of its own, which makes
  // filling 100,000 rows far slower.
  check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
  // Passing `rows` as the number of ids keeps every id distinct, since i stays below it.
  for (int i = 0; i < rows; ++i) upsert(db, task_row(i, rows));
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close_v2(db);
}

// Builds and fills the database for a row count on first use and keeps it until the process ends.
// The benchmarks call this before their loops, so filling is not timed, and the second side finds
// the rows already there.
Workspace& list_workspace(int rows) {
  static std::map<int, std::unique_ptr<Workspace>> workspaces;
  auto& slot = workspaces[rows];
  if (!slot) {
    slot = std::make_unique<Workspace>(scratch_directory("list-" + std::to_string(rows)));
    fill_tasks(slot->database_path(), rows);
  }
  return *slot;
}

// Shared by the save and get benchmarks of both sides. Their saves keep to kSmallIds ids, so more
// iterations rewrite rows instead of growing the table.
Workspace& records_workspace() {
  static Workspace instance(scratch_directory("records"));
  return instance;
}

// The columns of SELECT * on tasks in ascending byte order of their names, as the
// command's rows carry them.
std::vector<std::string> sorted_table_columns(sqlite3* db) {
  std::vector<std::string> names;
  Statement info(db, "SELECT name FROM pragma_table_info('tasks')");
  while (sqlite3_step(info.stmt) == SQLITE_ROW) {
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(info.stmt, 0)));
  }
  // std::string compares its characters as unsigned bytes, which gives the byte order needed here
  // whatever the sign of char.
  std::sort(names.begin(), names.end());
  return names;
}

// "SELECT json_object('a', a, ...) FROM tasks WHERE {condition}".
std::string json_select(sqlite3* db, const std::string& condition) {
  // The names go into the SQL as they are, once as a quoted key and once as a column, so they must
  // be plain identifiers. json_object writes its keys in the order of its arguments, which is why
  // the names are sorted first.
  std::string sql = "SELECT json_object(";
  bool first = true;
  for (const auto& name : sorted_table_columns(db)) {
    if (!first) sql += ", ";
    first = false;
    sql += "'" + name + "', " + name;
  }
  // `condition` brings its own WHERE and may go on with an ORDER BY; nothing is put in front of it
  // here.
  return sql + ") FROM tasks " + condition;
}

// The same answer line written with SQLite alone: "{"id":1,"ok":[ROW,...]}".
std::uint64_t sqlite_json_list(const std::string& database, std::ostream& out) {
  sqlite3* db = open_direct(database);
  std::uint64_t rows = 0;
  {
    // The block ends the statement's life before the connection is closed below.
    Statement select(db, json_select(db, "WHERE deleted_at IS NULL ORDER BY updated_at DESC"));
    out << "{\"id\":1,\"ok\":[";
    while (sqlite3_step(select.stmt) == SQLITE_ROW) {
      // The comma goes before every row but the first, so an empty table gives "ok":[] and no row
      // leaves a trailing comma.
      if (rows++ > 0) out.put(',');
      // Each row is written out at once, as the text SQLite returns is valid only until the next
      // step. The whole answer is thus never held in memory on this side.
      out.write(reinterpret_cast<const char*>(sqlite3_column_text(select.stmt, 0)),
                sqlite3_column_bytes(select.stmt, 0));
    }
    out << "]}\n";
    out.flush();
  }
  sqlite3_close_v2(db);
  return rows;
}

// The count covers the whole process since it started, so it is of use only as a difference
// between two readings. Minor faults are those served without reading from disk.
std::uint64_t minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_minflt);
}

// The page faults of the whole process per answer since `start`, beside the time
// they cost.
void report_faults(benchmark::State& state, std::uint64_t start) {
  // kAvgIterations divides by the number of iterations: 1,200 more faults over 40 iterations are
  // reported as 30.
  state.counters["faults"] =
      benchmark::Counter(static_cast<double>(minor_faults() - start), benchmark::Counter::kAvgIterations);
}

// The answers written by hand carry the same id 1 as these requests.
const std::string kListLine = R"({"id":1,"cmd":"db_list_records","args":{"tableName":"tasks"}})";
const std::string kCountLine = R"({"id":1,"cmd":"db_count_records","args":{"tableName":"tasks"}})";

void BM_ListTarvend(benchmark::State& state, int rows) {
  auto& ws = list_workspace(rows);
  CountingStream out;
  // Read after list_workspace, so that the faults of filling the database are not counted.
  const std::uint64_t faults = minor_faults();
  for (auto _ : state) {
    out.reset();
    ws.serve_line(kListLine, out);
  }
  report_faults(state, faults);
  // In a long list the "ok" at the start of the line may no longer be in the tail, so its absence
  // alone proves nothing. The benchmark reports an error only when the answer is also shorter than
  // 64 bytes.
  if (out.tail().find("\"ok\"") == std::string::npos && out.bytes() < 64) state.SkipWithError(out.tail().c_str());
  state.counters["answer_bytes"] = static_cast<double>(out.bytes());
}

void BM_ListSqlite(benchmark::State& state, int rows) {
  auto& ws = list_workspace(rows);
  CountingStream out;
  const std::uint64_t faults = minor_faults();
  for (auto _ : state) {
    out.reset();
    // Opening and closing the connection happen inside this call and are therefore part of the
    // time.
    benchmark::DoNotOptimize(sqlite_json_list(ws.database_path(), out));
  }
  report_faults(state, faults);
  state.counters["answer_bytes"] = static_cast<double>(out.bytes());
}

void BM_CountTarvend(benchmark::State& state, int rows) {
  auto& ws = list_workspace(rows);
  CountingStream out;
  for (auto _ : state) {
    out.reset();
    ws.serve_line(kCountLine, out);
  }
  // Looks for the digits of the row count, as in {"id":1,"ok":10000}; an error answer without them
  // is reported as the benchmark's error.
  if (out.tail().find(std::to_string(rows)) == std::string::npos) state.SkipWithError(out.tail().c_str());
}

void BM_CountSqlite(benchmark::State& state, int rows) {
  auto& ws = list_workspace(rows);
  CountingStream out;
  for (auto _ : state) {
    out.reset();
    sqlite3* db = open_direct(ws.database_path());
    {
      // The count is finalized at the end of this block, before the connection is closed.
      Statement count(db, "SELECT COUNT(*) FROM tasks");
      check(sqlite3_step(count.stmt), db, &state);
      out << "{\"id\":1,\"ok\":" << sqlite3_column_int64(count.stmt, 0) << "}\n";
      out.flush();
    }
    sqlite3_close_v2(db);
  }
}

// ---- save and get of one record ----------------------------------------------------------

std::string save_line(int i) {
  const nlohmann::json line = {{"id", 1},
                               {"cmd", "db_save_record"},
                               {"args", {{"tableName", "tasks"}, {"record", task_row(i, kSmallIds)}}}};
  return line.dump();
}

std::string get_line(int i) {
  char id[32];
  // Must format the id exactly as task_row does, or the lookup finds no row.
  std::snprintf(id, sizeof id, "task-%06d", i % kSmallIds);
  const nlohmann::json line = {{"id", 1}, {"cmd", "db_get_record"}, {"args", {{"tableName", "tasks"}, {"id", id}}}};
  return line.dump();
}

void BM_SaveTarvend(benchmark::State& state) {
  auto& ws = records_workspace();
  std::vector<std::string> lines;
  // Two rounds over the ids, so that a rewrite brings changed values: task-000000 is saved as
  // "Task 0" and 256 saves later as "Task 256". The lines are built ahead of the loop, so only
  // serving them is timed.
  for (int i = 0; i < 2 * kSmallIds; ++i) lines.push_back(save_line(i));
  CountingStream out;
  std::size_t i = 0;
  for (auto _ : state) ws.serve_line(lines[i++ % lines.size()], out);
  if (out.tail().find("\"ok\"") == std::string::npos) state.SkipWithError(out.tail().c_str());
}

// The command's write by hand: its upsert in its BEGIN IMMEDIATE transaction.
void save_by_hand(sqlite3* db, const nlohmann::json& row, benchmark::State& state) {
  // BEGIN IMMEDIATE takes the write lock at once instead of at the first write.
  exec_on(db, "BEGIN IMMEDIATE;", state);
  upsert(db, row, &state);
  exec_on(db, "COMMIT;", state);
}

void BM_SaveFloor(benchmark::State& state) {
  auto& ws = records_workspace();
  int i = 0;
  for (auto _ : state) {
    // Built inside the timed loop, so the cost of making the row counts towards the floor.
    const auto row = task_row(i++, kSmallIds);
    sqlite3* db = open_direct(ws.database_path(), &state);
    save_by_hand(db, row, state);
    sqlite3_close_v2(db);
  }
}

void BM_SaveSqliteKept(benchmark::State& state) {
  auto& ws = records_workspace();
  // Only opening and closing move out of the loop compared with BM_SaveFloor; the transaction and
  // the preparing of the upsert remain in each iteration.
  sqlite3* db = open_direct(ws.database_path());
  int i = 0;
  for (auto _ : state) save_by_hand(db, task_row(i++, kSmallIds), state);
  sqlite3_close_v2(db);
}

// A JSON string of `n` bytes as a careful hand-written writer escapes it.
void append_json_text(std::string& out, const char* text, int n) {
  out.push_back('"');
  for (int i = 0; i < n; ++i) {
    const char c = text[i];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where char is signed: the bytes of a letter such as ö (C3 B6) would be
        // negative there, count as below 0x20 and be escaped. With it they are copied unchanged as
        // UTF-8.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// The command's read by hand: SELECT * of one row, written as the answer line with
// the columns in ascending byte order of their names, as the command's rows carry
// them. `members` holds each `"name":` with its column, in that order.
using Members = std::vector<std::pair<std::string, int>>;

Members sorted_members(sqlite3* db) {
  Members members;
  // cid is the zero-based place of the column in the table, which is also its index in the result
  // of SELECT *, so get_by_hand can pass it straight to the sqlite3_column functions.
  Statement info(db, "SELECT name, cid FROM pragma_table_info('tasks')");
  while (sqlite3_step(info.stmt) == SQLITE_ROW) {
    std::string key;
    append_json_text(key, reinterpret_cast<const char*>(sqlite3_column_text(info.stmt, 0)),
                     sqlite3_column_bytes(info.stmt, 0));
    members.emplace_back(key + ":", sqlite3_column_int(info.stmt, 1));
  }
  // Sorting the quoted keys gives the same order as sorting the bare names: after a shared
  // beginning the closing quote sorts below letters, digits and underscores, so "a": still comes
  // before "a_b":.
  std::sort(members.begin(), members.end());
  return members;
}

void get_by_hand(sqlite3* db, const Members& members, int i, std::ostream& out) {
  char id[32];
  std::snprintf(id, sizeof id, "task-%06d", i % kSmallIds);
  Statement get(db, "SELECT * FROM tasks WHERE id = ?1 AND deleted_at IS NULL LIMIT 1");
  get.text(1, id);
  std::string line = "{\"id\":1,\"ok\":";
  // An id that is missing or marked as deleted gives {"id":1,"ok":null}.
  if (sqlite3_step(get.stmt) == SQLITE_ROW) {
    // The first member is preceded by the opening brace and each later one by a comma, which
    // spares a separate check for the first.
    char sep = '{';
    for (const auto& [key, column] : members) {
      line.push_back(sep);
      sep = ',';
      line += key;
      switch (sqlite3_column_type(get.stmt, column)) {
        case SQLITE_NULL: line += "null"; break;
        case SQLITE_INTEGER: line += std::to_string(sqlite3_column_int64(get.stmt, column)); break;
        case SQLITE_FLOAT: {
          char number[32];
          // std::to_chars writes the shortest text that reads back as the same double: 2.5 stays
          // "2.5", while a whole 3.0 becomes "3". It adds no terminator, so the end pointer marks
          // how much to append.
          const auto end = std::to_chars(number, number + sizeof number, sqlite3_column_double(get.stmt, column)).ptr;
          line.append(number, end);
          break;
        }
        default:
          append_json_text(line, reinterpret_cast<const char*>(sqlite3_column_text(get.stmt, column)),
                           sqlite3_column_bytes(get.stmt, column));
      }
    }
    line.push_back('}');
  } else {
    line += "null";
  }
  line += "}\n";
  // The line is complete before it reaches the stream, so the stream gets it in one write.
  out << line;
  out.flush();
}

// Makes sure that every id the get benchmarks ask for exists, even when a filter runs them without
// the saves. The static makes it happen once per process.
void fill_small_ids() {
  static const bool filled = [] {
    fill_tasks(records_workspace().database_path(), kSmallIds);
    return true;
  }();
  (void)filled;
}

void BM_GetTarvend(benchmark::State& state) {
  fill_small_ids();
  auto& ws = records_workspace();
  std::vector<std::string> lines;
  for (int i = 0; i < kSmallIds; ++i) lines.push_back(get_line(i));
  CountingStream out;
  int i = 0;
  for (auto _ : state) ws.serve_line(lines[static_cast<std::size_t>(i++ % kSmallIds)], out);
  // A null answer has no "task-" in it, so a lookup that finds nothing is reported as an error
  // too.
  if (out.tail().find("task-") == std::string::npos) state.SkipWithError(out.tail().c_str());
}

const Members& task_members() {
  static const Members members = [] {
    sqlite3* db = open_direct(records_workspace().database_path());
    auto sorted = sorted_members(db);
    sqlite3_close_v2(db);
    return sorted;
  }();
  return members;
}

void BM_GetFloor(benchmark::State& state) {
  fill_small_ids();
  auto& ws = records_workspace();
  const auto& members = task_members();
  CountingStream out;
  int i = 0;
  for (auto _ : state) {
    // The connection is new for each call, so the SELECT also pays for reading the schema again.
    sqlite3* db = open_direct(ws.database_path(), &state);
    get_by_hand(db, members, i++, out);
    sqlite3_close_v2(db);
  }
  if (out.tail().find("task-") == std::string::npos) state.SkipWithError(out.tail().c_str());
}

void BM_GetSqliteKept(benchmark::State& state) {
  fill_small_ids();
  auto& ws = records_workspace();
  const auto& members = task_members();
  // Kept for all iterations; get_by_hand still prepares its SELECT each time, so the difference
  // from BM_GetFloor is the cost of the connection.
  sqlite3* db = open_direct(ws.database_path());
  CountingStream out;
  int i = 0;
  for (auto _ : state) get_by_hand(db, members, i++, out);
  sqlite3_close_v2(db);
}

// These strings must stay above kRecordBenchmarksRegistered: its initializer reads them, and
// globals of one source file are initialized in the order of their definition.
const std::string kTarvend = "Tarvend";
const std::string kSqliteJson = "SQLite alone, JSON by json_object";
const std::string kSqlitePerCall = "SQLite alone, connection per call";
const std::string kFloor = "floor: the same SQL by hand, fresh connection";
const std::string kSqliteKept = "the same SQL by hand, one kept connection";

// Joins the comparison and its side into one name, such as "db_get_record, one task:Tarvend".
std::string side(const std::string& pair, const std::string& who) { return pair + ":" + who; }

// Runs during static initialization, so the benchmarks are registered before main begins.
const bool kRecordBenchmarksRegistered = [] {
  for (const int rows : {10'000, 100'000}) {
    const std::string k = std::to_string(rows / 1000) + "k";
    const std::string list = "db_list_records " + k + " rows";
    benchmark::RegisterBenchmark(side(list, kTarvend).c_str(), BM_ListTarvend, rows)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(side(list, kSqliteJson).c_str(), BM_ListSqlite, rows)->Unit(benchmark::kMillisecond);
    // With huge pages declined a long answer stays within half again SQLite's own
    // time; as the machine allows, the 100k list costs no more than SQLite's.
    register_pair(list, side(list, kTarvend), {side(list, kSqliteJson)},
                  {.huge_pages_declined_too = true, .goal = rows >= 100'000 ? 1.0 : 0, .declined_goal = 1.5});

    const std::string count = "db_count_records " + k + " rows";
    benchmark::RegisterBenchmark(side(count, kTarvend).c_str(), BM_CountTarvend, rows)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(side(count, kSqlitePerCall).c_str(), BM_CountSqlite, rows)
        ->Unit(benchmark::kMicrosecond);
    register_pair(count, side(count, kTarvend), {side(count, kSqlitePerCall)});

    // The callbacks capture `rows` by value, since they may run after this loop has ended. The
    // inner ones refer to a workspace that list_workspace keeps alive until the process ends.
    register_peak_probe(PeakProbe{
        .title = list,
        .prepare = [rows] { list_workspace(rows); },
        .side = [rows](const std::string& who) {
          auto& ws = list_workspace(rows);
          // Warm: the connection's first schema read and the first answer are behind us.
          CountingStream warm;
          ws.serve_line(kCountLine, warm);
          // Any name other than "tarvend" selects the SQLite side. The warm-up is already done for
          // both, so the returned function does nothing but write one list and give its size in
          // bytes.
          if (who == "tarvend") {
            return PeakSide{[&ws] {
              CountingStream out;
              ws.serve_line(kListLine, out);
              return out.bytes();
            }};
          }
          return PeakSide{[&ws] {
            CountingStream out;
            sqlite_json_list(ws.database_path(), out);
            return out.bytes();
          }};
        },
        .huge_pages_declined_too = true,
        .answer_goal = rows >= 100'000 ? 1.15 : 0,
        .declined_answer_goal = rows >= 100'000 ? 1.5 : 0});
  }

  const std::string save = "db_save_record, one task";
  benchmark::RegisterBenchmark(side(save, kTarvend).c_str(), BM_SaveTarvend)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(side(save, kFloor).c_str(), BM_SaveFloor)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(side(save, kSqliteKept).c_str(), BM_SaveSqliteKept)->Unit(benchmark::kMicrosecond);
  // The fresh connection is the floor, as it repeats the command's work per call; the kept one
  // goes only into the pair below.
  register_floor(save, side(save, kTarvend), side(save, kFloor), 2.0);
  register_pair(save, side(save, kTarvend), {side(save, kSqliteKept)});

  const std::string get = "db_get_record, one task";
  benchmark::RegisterBenchmark(side(get, kTarvend).c_str(), BM_GetTarvend)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(side(get, kFloor).c_str(), BM_GetFloor)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(side(get, kSqliteKept).c_str(), BM_GetSqliteKept)->Unit(benchmark::kMicrosecond);
  register_floor(get, side(get, kTarvend), side(get, kFloor), 2.0);
  register_pair(get, side(get, kTarvend), {side(get, kSqliteKept)});
  return true;
}();

}  // namespace

}  // namespace tarvend::bench
