/*
 * Builds a temporary home with a real database, one experiment, one run and their manuscript
 * files, and makes the requests that switch those manuscripts. The database is copied from a
 * template that one application start creates for the test binary. SwitchHome then fills it
 * through a single connection, opened at first use and shared by all later reads and writes.
 * Request builders take revisions and lengths from the files at the moment they are called, so a
 * file must be in its intended state before its input is built. The readers turn rows and files
 * into plain text that tests can compare.
 */
#include "switch_fixture.hpp"

#include <memory>

#include "files/markdown_file_explicit.hpp"
#include "records_fixture.hpp"

namespace tarvend::test::bridge {

namespace sqlite = store::sqlite;
using nlohmann::json;

namespace {

// The database file of the real start-up, made once per test binary.
const std::filesystem::path& template_database() {
  // A function-local static runs the start-up at the first call and not again. It holds the
  // directory itself rather than just the path, so the template stays in place for later copies.
  static const std::unique_ptr<TempDir> dir = [] {
    auto made = std::make_unique<TempDir>();
    InvokeRun first;
    first.request("app_health", json::object());
    first.run(made->path());
    return made;
  }();
  static const std::filesystem::path path = database_of(dir->path());
  return path;
}

// The path serves as its own identity key. That works because home_ is canonical, so the path
// holds no symbolic links.
json file_ref_row(const SwitchOwner& owner, const std::string& id, const std::filesystem::path& path) {
  return {{"id", id},
          {"owner_type", owner.type},
          {"owner_id", owner.id},
          {"manuscript_channel", owner.channel},
          {"resource_kind", "file"},
          {"file_role", "manuscript"},
          {"location_mode", "external"},
          {"file_type", "markdown"},
          {"path", path.string()},
          {"path_identity_key", path.string()},
          {"title", id},
          {"created_at", "2024-01-01T00:00:00.000Z"},
          {"updated_at", "2024-01-01T00:00:00.000Z"}};
}

// Gives each column a text naming itself, such as "method_summary before", so that values swapped
// between columns can be told apart.
json summaries(const SwitchOwner& owner) {
  json fields = json::object();
  for (const auto& column : owner.columns) fields[column] = column + " before";
  return fields;
}

// Writes one line per row with "|" after each column, so a row of e1 and a null reads "e1|NULL|".
// Null is spelled out because an empty text would otherwise look the same.
std::string dump_rows(sqlite::Connection& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  std::string out;
  while (stmt && *stmt->step()) {
    for (int i = 0; i < stmt->column_count(); ++i) {
      out += stmt->column_is_null(i) ? "NULL" : stmt->column_text(i);
      out += "|";
    }
    out += "\n";
  }
  return out;
}

}  // namespace

// Keys and columns correspond by position: purposeAndQuestion is the page's name for
// purpose_and_question, and so on through six pairs. A new pair must go into both lists at the
// same place.
const SwitchOwner& experiment_owner() {
  static const SwitchOwner owner{
      "experiment",
      "e1",
      "b-e1",
      "fr-e1-old",
      "fr-e1-default",
      "fr-e1-target",
      {"purposeAndQuestion", "conditionSummary", "methodSummary", "resultSummary", "conclusionAndNextSteps", "other"},
      {"purpose_and_question", "condition_summary", "method_summary", "result_summary", "conclusion_and_next_steps",
       "other"},
      "experiments"};
  return owner;
}

// Here the column cannot be derived from the key: conclusionNotes pairs with conclusion, and other
// with summary_other. The position in the two lists is the link.
const SwitchOwner& run_owner() {
  static const SwitchOwner owner{
      "experimentRun",
      "r1",
      "b-r1",
      "fr-r1-old",
      "fr-r1-default",
      "fr-r1-target",
      {"conditionSummary", "variableParameterSummary", "methodSummary", "resultSummary", "conclusionNotes", "other"},
      {"condition_summary", "variable_parameter_summary", "method_summary", "result_summary", "conclusion",
       "summary_other"},
      "experiment_runs"};
  return owner;
}

// Makes the column list and the placeholders in one pass over the row, so names, marks and values
// stay in step: {"id":"x","title":null} gives (id,title) and (?,?). Table and column names go into
// the SQL as text, because SQLite cannot bind names; the values are bound.
void insert_row(sqlite::Connection& db, const std::string& table, const json& row) {
  std::string columns, marks;
  std::vector<sqlite::Value> values;
  for (const auto& [key, value] : row.items()) {
    columns += (columns.empty() ? "" : ",") + key;
    marks += (marks.empty() ? "?" : ",?");
    if (value.is_null()) {
      // The integer test must come before the general number test, which is also true for integers
      // and would store them as floating point. What falls through must be a text, since
      // get<std::string> throws on a boolean, list or object.
      values.emplace_back(sqlite::Null{});
    } else if (value.is_number_integer()) {
      values.emplace_back(value.get<std::int64_t>());
    } else if (value.is_number()) {
      values.emplace_back(value.get<double>());
    } else {
      values.emplace_back(value.get<std::string>());
    }
  }
  auto done = sqlite::execute(db, "INSERT INTO " + table + " (" + columns + ") VALUES (" + marks + ")", values);
  // ASSERT returns from this function alone; the caller goes on with the failure recorded.
  ASSERT_TRUE(done) << table << " " << row.dump() << ": " << done.error().message;
}

SwitchHome::SwitchHome() {
  // Symbolic links are resolved once here, so the paths stored in file_refs and those given to the
  // file reader have the same form.
  home_ = std::filesystem::canonical(dir_.path());
  files_ = home_ / "manuscripts";
  std::filesystem::create_directories(home_ / "local.morvik.desktop");
  std::filesystem::create_directories(files_);
  // Must follow the directory creation, because copy_file does not make parent directories, and
  // come before the first db() call, which opens the file at this place.
  std::filesystem::copy_file(template_database(), database_of(home_));
  auto& db = this->db();
  // add_manuscripts uses the same connection, so its inserts join this transaction and the whole
  // setup is committed at once.
  EXPECT_TRUE(db.exec("BEGIN IMMEDIATE;"));
  json experiment_fields = summaries(experiment_owner());
  experiment_fields["rating"] = "A";
  insert_row(db, "experiments", records::experiment("e1", "p1", experiment_fields));
  insert_row(db, "experiment_runs", records::run("r1", "e1", "p1", summaries(run_owner())));
  for (const auto* owner : {&experiment_owner(), &run_owner()}) add_manuscripts(*owner);
  EXPECT_TRUE(db.exec("COMMIT;"));
}

// Writes the three files and their file_refs rows, then the binding that names two of them. The
// current manuscript is old_ref, not the default, and the target appears in no binding until a
// switch puts it there.
void SwitchHome::add_manuscripts(const SwitchOwner& owner) const {
  auto& db = this->db();
  for (const auto& ref : {owner.old_ref, owner.default_ref, owner.target_ref}) {
    write(ref, "# " + ref + "\n\ntext of " + ref + "\n");
    insert_row(db, "file_refs", file_ref_row(owner, ref, file(ref)));
  }
  insert_row(db, "manuscript_bindings",
             {{"id", owner.binding},
              {"owner_type", owner.type},
              {"owner_id", owner.id},
              {"manuscript_channel", owner.channel},
              {"default_manuscript_file_ref_id", owner.default_ref},
              {"current_file_ref_id", owner.old_ref},
              {"created_at", "2024-01-01T00:00:00.000Z"},
              {"updated_at", "2024-01-02T00:00:00.000Z"}});
}

sqlite::Connection& SwitchHome::db() const {
  // Opening is delayed so that the constructor can copy the file first. The method is const yet
  // sets db_, which lets const readers share the connection.
  if (!db_) db_ = open_database(home_);
  return *db_;
}

void SwitchHome::write(const std::string& file_ref, const std::string& content) const {
  // Binary mode keeps newlines as written, so the size on disk equals the content's. The stream is
  // a temporary and closes at the end of the statement, so a following read sees the full text.
  std::ofstream(file(file_ref), std::ios::binary | std::ios::trunc) << content;
}

// Uses the program's own reader, so the revision has the form the bridge compares with. A failed
// read is recorded as a test failure and yields an empty text.
std::string SwitchHome::revision(const std::string& file_ref) const {
  const auto path = file(file_ref).string();
  const auto read = files::read_explicit_manuscript_file(
      {path, path, file_ref + ".md", std::string("external"), std::nullopt});
  EXPECT_TRUE(read.ok()) << file_ref << ": " << read.error_code.value_or("");
  return read.revision.value_or("");
}

void SwitchHome::exec(const std::string& sql) const {
  auto& db = this->db();
  auto done = db.exec(sql);
  ASSERT_TRUE(done) << done.error().message << "\n" << sql;
}

std::string SwitchHome::text(const std::string& sql) const {
  auto& db = this->db();
  auto value = sqlite::query_value(db, sql);
  EXPECT_TRUE(value) << value.error().message << "\n" << sql;
  if (!value || !*value) return "<none>";
  if (std::holds_alternative<sqlite::Null>(**value)) return "NULL";
  if (const auto* i = std::get_if<std::int64_t>(&**value)) return std::to_string(*i);
  return std::get<std::string>(**value);
}

std::int64_t SwitchHome::count(const std::string& sql) const {
  auto& db = this->db();
  auto value = sqlite::query_int(db, sql);
  EXPECT_TRUE(value) << value.error().message << "\n" << sql;
  // A count cannot be negative, so -1 cannot pass for a real result after a failed query.
  return value ? *value : -1;
}

// The optional subtype and structured revision are left out; a test for an owner that needs them
// adds them to the returned object. File revisions are taken now, so changing a file afterwards
// makes the input stale.
json SwitchHome::begin_input(const SwitchOwner& owner, const std::string& operation_id) const {
  const std::string prefix = owner.type + ":" + owner.id + ":" + owner.channel;
  const auto runtime = [&](const std::string& ref, const std::string& identity) {
    return json{{"actualRuntimeHandle", "editor-" + ref},
                {"runtimeGeneration", 7},
                {"runtimeConsumerId", "workspace"},
                {"logicalIdentity", identity},
                {"fileRefId", ref}};
  };
  json replacements = json::array();
  for (std::size_t i = 0; i < owner.keys.size(); ++i) {
    json item = {{"stableKey", owner.keys[i]}};
    // The last key gets no value member, so every input also covers a replacement without a value.
    // With six keys, five become "... after" and the sixth is sent by key alone.
    if (i + 1 < owner.keys.size()) item["value"] = owner.keys[i] + " after";
    replacements.push_back(item);
  }
  return {{"ownerType", owner.type},
          {"ownerId", owner.id},
          {"manuscriptChannel", owner.channel},
          {"operationId", operation_id},
          {"occurredAt", kOccurredAt},
          {"occurredAtEpochMs", kOccurredAtMs},
          {"oldCurrentFileRefId", owner.old_ref},
          {"defaultFileRefId", owner.default_ref},
          {"targetFileRefId", owner.target_ref},
          {"oldCurrentPhysicalRevision", revision(owner.old_ref)},
          {"targetPhysicalRevision", revision(owner.target_ref)},
          {"expectedOldCurrentPostText", post_text(owner)},
          {"replacements", replacements},
          {"previewSnapshotIdentity", "preview-" + operation_id},
          {"currentRuntime", runtime(owner.old_ref, prefix + ":current:" + owner.old_ref)},
          {"targetRuntime", runtime(owner.target_ref, prefix + ":independent:" + owner.target_ref)}};
}

// Describes the target as the editor would report it once open: generation 8 where begin named 7,
// and an identity ending in ":current" where begin's target had ":independent:" and the file's id.
json SwitchHome::activation(const SwitchOwner& owner, bool exact_active) const {
  return {{"actualRuntimeHandle", "editor-" + owner.target_ref},
          {"runtimeGeneration", 8},
          {"runtimeConsumerId", "workspace"},
          {"logicalIdentity", owner.type + ":" + owner.id + ":" + owner.channel + ":current"},
          {"fileRefId", owner.target_ref},
          {"exactActive", exact_active},
          {"authoritativePhysicalRevision", revision(owner.target_ref)},
          {"authoritativeRawByteLength", content(owner.target_ref).size()}};
}

// One text for comparing before and after, to show that nothing moved. Tables that may hold
// several rows are ordered by id to keep the text stable. File contents and revisions cover the
// experiment and the run; for owners added later, their rows in bindings and file_refs are
// included but not their files.
std::string SwitchHome::everything() const {
  auto& db = this->db();
  std::string out = dump_rows(db, "SELECT * FROM experiments") + dump_rows(db, "SELECT * FROM experiment_runs") +
                    dump_rows(db, "SELECT * FROM manuscript_bindings ORDER BY id") +
                    dump_rows(db, "SELECT * FROM file_refs ORDER BY id") +
                    dump_rows(db, "SELECT * FROM operation_logs ORDER BY id");
  for (const auto* owner : {&experiment_owner(), &run_owner()}) {
    for (const auto& ref : {owner->old_ref, owner->default_ref, owner->target_ref}) {
      out += ref + ":" + content(ref) + revision(ref) + "\n";
    }
  }
  return out;
}

}  // namespace tarvend::test::bridge
