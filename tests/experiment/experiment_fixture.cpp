/*
 * Gives experiment and run tests a database of their own and two ways to reach it. SetUp copies a
 * template database to where the app looks for its own. Commands then go through the app's command
 * table, while rows are written and read back over a separate SQLite connection, opened at first
 * use and closed by TearDown or before work in a child process. The row builders make JSON objects
 * keyed by column name, which the insert helpers turn into SQL.
 */
#include "experiment_fixture.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "app/runtime_paths.hpp"
#include "records_fixture.hpp"
#include "common/fault_point.hpp"
#include "shell/commands.hpp"
#include "shell/schema_owners.hpp"
#include "store/db.hpp"

namespace tarvend::test::experiment_lifecycle {

json experiment_row(const std::string& id, const json& fields) {
  json row = records::experiment(id, "p1", {{"created_at", "2024-02-29T09:30:00.000Z"},
                                             {"updated_at", "2024-02-29T09:30:00.000Z"}});
  // `fields` wins over the defaults, key by key. A null there does not remove the key: it stays in
  // the row and is inserted as SQL NULL.
  row.update(fields);
  return row;
}

json run_row(const std::string& id, const std::string& experiment_id, const json& fields) {
  json row = records::run(id, experiment_id, "p1", {{"created_at", "2024-03-01T14:05:00.000Z"},
                                                    {"updated_at", "2024-03-01T14:05:00.000Z"}});
  row.update(fields);
  return row;
}

// Both path columns come from the id: "f1" gives "/root/f1.md" in each. A test that overrides
// `path` alone leaves `path_identity_key` at the value made from the id.
json file_ref_row(const std::string& id, const std::string& owner_type, const std::string& owner_id,
                  const json& fields) {
  json row = {{"id", id},
              {"owner_type", owner_type},
              {"owner_id", owner_id},
              {"resource_kind", "file"},
              {"file_role", "manuscript"},
              {"location_mode", "managed"},
              {"manuscript_channel", "primary"},
              {"file_type", "markdown"},
              {"path", "/root/" + id + ".md"},
              {"path_identity_key", "/root/" + id + ".md"},
              {"title", id},
              {"created_at", "2024-01-01T00:00:00.000Z"},
              {"updated_at", "2024-01-01T00:00:00.000Z"}};
  row.update(fields);
  return row;
}

// Sets just these six columns; whatever else a test needs in the row has to come in `fields`.
json binding_row(const std::string& id, const std::string& owner_type, const std::string& owner_id,
                 const json& fields) {
  json row = {{"id", id},
              {"owner_type", owner_type},
              {"owner_id", owner_id},
              {"manuscript_channel", "primary"},
              {"created_at", "2024-01-01T00:00:00.000Z"},
              {"updated_at", "2024-01-01T00:00:00.000Z"}};
  row.update(fields);
  return row;
}

void ExperimentTest::SetUp() {
  const auto source = template_database();
  // Building the template points XDG_DATA_HOME elsewhere the first time.
  ::setenv("XDG_DATA_HOME", app_.data_home().c_str(), 1);
  auto paths = app::RuntimePaths::resolve(app());
  ASSERT_TRUE(paths) << paths.error();
  ASSERT_TRUE(app::RuntimePaths::prepare(*paths));
  ASSERT_TRUE(app::runtime_paths::select(app(), *paths));
  auto path = store::database_path(app());
  ASSERT_TRUE(path) << path.error();
  database_path_ = *path;
  // Each test writes to its own copy, so the template stays as built. Without options copy_file
  // throws if the target exists, so nothing may have made a database there yet.
  std::filesystem::copy_file(source, database_path_);
  tokens_ = std::make_shared<experiment::LifecycleTokenStore>(clock_, kTestProcessId);
  ASSERT_TRUE(app().state().manage(tokens_));
}

// A fault left armed could fire in the next test of the same process.
void ExperimentTest::TearDown() {
  fault::disarm_all();
  connection_.reset();
}

app::Reply ExperimentTest::call(const std::string& name, const json& args) {
  return app_.invoke(shell::command_table(), name, args);
}

// A rejection is recorded as a failure but does not stop the test: the caller gets a null JSON
// value and goes on.
json ExperimentTest::ok(const std::string& name, const json& args) {
  auto reply = call(name, args);
  EXPECT_TRUE(reply) << name << " " << args.dump() << " rejected: " << reply.error().dump();
  return reply ? json::parse(reply->dump()) : json();
}

// The reply as serialized, for tests that compare its exact text; "" when the command was
// rejected.
std::string ExperimentTest::ok_text(const std::string& name, const json& args) {
  auto reply = call(name, args);
  EXPECT_TRUE(reply) << name << " " << args.dump() << " rejected: " << reply.error().dump();
  return reply ? reply->dump() : "";
}

// The reverse of `ok`: an answer is the failure, and gives "". An error that is not a string also
// fails the test, and comes back as its JSON text.
std::string ExperimentTest::err(const std::string& name, const json& args) {
  auto reply = call(name, args);
  EXPECT_FALSE(reply) << name << " " << args.dump() << " answered " << reply->dump();
  if (reply) return "";
  EXPECT_TRUE(reply.error().is_string()) << reply.error().dump();
  return reply.error().is_string() ? reply.error().get<std::string>() : reply.error().dump();
}

// SQLite keeps the foreign key setting per connection, so it is set at every open, also when the
// connection is opened anew after `in_child`.
sqlite::Connection& ExperimentTest::db() const {
  if (!connection_) {
    auto conn = sqlite::Connection::open(database_path_.string(), store::kReadWriteOpenFlags, store::kBusyTimeoutMs);
    EXPECT_TRUE(conn) << conn.error().message;
    // The fixture's own writes need no durability; the code under test keeps its own.
    EXPECT_TRUE(conn->exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = OFF;"));
    connection_ = std::move(*conn);
  }
  return *connection_;
}

// A SQLite connection must not be carried across a fork, so it is closed first and the next `db()`
// opens another. A reference taken from `db()` before this call is no longer valid after it.
int ExperimentTest::in_child(const std::function<void()>& work) const {
  connection_.reset();
  return run_in_child(work);
}

void ExperimentTest::exec(const std::string& sql) const {
  auto& conn = db();
  auto done = conn.exec(sql);
  ASSERT_TRUE(done) << done.error().message << "\n" << sql;
}

// -1 marks a failed query, a value no COUNT gives.
std::int64_t ExperimentTest::count(const std::string& sql) const {
  auto& conn = db();
  auto value = sqlite::query_int(conn, sql);
  EXPECT_TRUE(value) << value.error().message << "\n" << sql;
  return value ? *value : -1;
}

std::string ExperimentTest::text(const std::string& sql) const {
  auto& conn = db();
  auto value = sqlite::query_value(conn, sql);
  EXPECT_TRUE(value) << value.error().message << "\n" << sql;
  if (!value || !*value) return "<none>";
  if (const auto* s = std::get_if<std::string>(&**value)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&**value)) return std::to_string(*i);
  return "";
}

namespace {
sqlite::Value fixture_value(const json& value) {
  if (value.is_null()) return sqlite::Null{};
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Table and column names go into the SQL as they are, so they must be plain identifiers; the
// values are bound. A row of `id` and `title` gives "(id, title) VALUES (?1, ?2)". An empty row is
// a syntax error and fails the test.
void insert_on(sqlite::Connection& conn, const std::string& table, const json& row) {
  std::string columns, marks;
  std::vector<sqlite::Value> values;
  for (const auto& [key, value] : row.items()) {
    if (!values.empty()) {
      columns += ", ";
      marks += ", ";
    }
    columns += key;
    values.push_back(fixture_value(value));
    marks += "?" + std::to_string(values.size());
  }
  const std::string sql = "INSERT INTO " + table + " (" + columns + ") VALUES (" + marks + ")";
  auto done = sqlite::execute(conn, sql, values);
  ASSERT_TRUE(done) << done.error().message << "\n" << sql << "\n" << row.dump();
}
}  // namespace

void ExperimentTest::insert(const std::string& table, const json& row) const {
  auto& conn = db();
  insert_on(conn, table, row);
}

// Lets a test name only the columns it cares about: the schema is read for those that must have a
// value, and fillers go into the rest. Foreign keys can be switched off for this one insert, for a
// row whose parents do not exist.
void ExperimentTest::insert_filled(const std::string& table, const json& row, bool foreign_keys) const {
  auto& conn = db();
  if (!foreign_keys) {
    ASSERT_TRUE(conn.exec("PRAGMA foreign_keys = OFF;"));
  }
  // Puts both settings back on every way out from here, a failed assertion's early return
  // included, so later writes on the shared connection are checked again.
  struct Restore {
    sqlite::Connection& conn;
    ~Restore() { (void)conn.exec("PRAGMA foreign_keys = ON; PRAGMA ignore_check_constraints = OFF;"); }
  } restore{conn};
  json filled = row;
  auto stmt = conn.prepare("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?1)");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind_text(1, table));
  while (*stmt->step()) {
    const std::string name = stmt->column_text(0);
    // Skips columns that may be NULL, have a default or are named in the row. A null the row gives
    // counts as named, so it is not replaced.
    if (stmt->column_int(2) == 0 || !stmt->column_is_null(3) || filled.contains(name)) continue;
    if (stmt->column_text(1) == "INTEGER") {
      filled[name] = 1;
    } else {
      // Distinct per row, so no unique index meets a filler twice.
      static int filler = 0;
      filled[name] = "x" + std::to_string(++filler);
    }
  }
  // A filler such as "x7" would break a CHECK that lists allowed values. NOT NULL is still
  // enforced, which is why the fillers are needed.
  ASSERT_TRUE(conn.exec("PRAGMA ignore_check_constraints = ON;"));
  insert_on(conn, table, filled);
}

// The table as one JSON text, to compare before and after a command. A row of "r1", 3 and NULL
// gives [["r1",3,null]]. Rows are sorted by their first column; values that are neither text nor
// integer all show as null, so a change among those goes unnoticed.
std::string ExperimentTest::dump_table(const std::string& table) const {
  auto& conn = db();
  auto stmt = conn.prepare("SELECT * FROM " + table + " ORDER BY 1");
  EXPECT_TRUE(stmt);
  json rows = json::array();
  while (stmt && *stmt->step()) {
    json row = json::array();
    for (int i = 0; i < stmt->column_count(); ++i) {
      const auto value = stmt->column_value(i);
      if (const auto* s = std::get_if<std::string>(&value)) {
        row.push_back(*s);
      } else if (const auto* n = std::get_if<std::int64_t>(&value)) {
        row.push_back(*n);
      } else {
        row.push_back(nullptr);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows.dump();
}

json ExperimentTest::inspect(const std::string& owner_type, const std::string& owner_id) {
  return ok("db_inspect_experiment_run_lifecycle", {{"input", {{"ownerType", owner_type}, {"ownerId", owner_id}}}});
}

json ExperimentTest::soft_delete(const std::string& owner_type, const std::string& owner_id,
                                 const std::string& operation_id, const std::string& occurred_at) {
  return ok("db_soft_delete_experiment_run_metadata",
            {{"input",
              {{"ownerType", owner_type}, {"ownerId", owner_id}, {"occurredAt", occurred_at},
               {"operationId", operation_id}}}});
}

// Inspects first, because the request must carry the digest of the state as it is now; a test that
// wants a stale token changes the rows after this call. If the inspection is rejected, `value`
// throws on the null JSON.
json ExperimentTest::issue(const std::string& owner_type, const std::string& owner_id) {
  const json preflight = inspect(owner_type, owner_id);
  return ok("db_issue_experiment_run_lifecycle_preflight_token",
            {{"input",
              {{"ownerType", owner_type},
               {"ownerId", owner_id},
               {"expectedStateDigest", preflight.value("stateDigest", "")},
               {"sessionDigest", "0000000000000001"},
               {"externalDependencyDigest", "0000000000000002"}}}});
}

// Returns the raw reply, unlike the helpers above, so a test can expect either a deletion or a
// refusal.
app::Reply ExperimentTest::confirm(const std::string& token, const std::string& operation_id) {
  return call("db_confirm_experiment_run_hard_metadata_delete",
              {{"input",
                {{"preflightToken", token}, {"occurredAt", "2025-04-01T00:00:00.000Z"}, {"operationId", operation_id}}}});
}

}  // namespace tarvend::test::experiment_lifecycle
