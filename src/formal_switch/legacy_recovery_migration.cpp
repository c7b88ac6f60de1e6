/*
 * Turns the switch records kept as JSON in operation log feedback into rows of
 * experiment_manuscript_switch_recoveries, then records schema version 37 so that later calls do
 * nothing. The entry point loads the matching log rows, parses each one and hands those that name
 * an operation and an experiment to migrate_entry. That step weighs the record against the
 * database, the old manuscript's bytes on disk and later records in the same log, and settles a
 * phase. Entries that cannot become a recovery row for lack of identity leave only an audit row.
 * No transaction is opened here: the work runs in whatever transaction the caller holds on the
 * connection, and an error ends the pass before the version is recorded.
 */
#include "formal_switch/legacy_recovery_migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"

namespace tarvend::formal_switch {

using store::sqlite::Connection;
using store::sqlite::Null;
using store::sqlite::Value;
using nlohmann::json;

namespace {

// A stored feedback text, read by the bounded reader; a discarded value when it cannot
// be read (not JSON, or nested too deep to handle safely).
json read_stored_feedback(const std::string& text) {
  auto doc = tarvend::json::parse(text);
  // The callers react differently to a discarded value: the migration pass writes an
  // "invalid_json" audit row, the successor scan skips the text.
  return doc ? std::move(*doc) : json(json::value_t::discarded);
}

// LIKE is only a coarse filter, since it finds the word anywhere in the text, so each hit must
// still be parsed and checked with kRecordPointer. The column order is the index order used in
// read_legacy_entries.
constexpr const char* kLegacyEntriesSql =
    "SELECT id,feedback,status,created_at FROM operation_logs WHERE module='experiment' AND feedback LIKE "
    "'%manuscriptSwitchRecovery%'";
constexpr const char* kRecordPointer = "/details/manuscriptSwitchRecovery";

// Every legacy switch the migration settles asks its owner to clear all six outline
// sections before it is used again.
constexpr std::string_view kOutlineClearAll =
    R"([{"action":"clear","key":"purposeAndQuestion"},{"action":"clear","key":"conditionSummary"},)"
    R"({"action":"clear","key":"methodSummary"},{"action":"clear","key":"resultSummary"},)"
    R"({"action":"clear","key":"conclusionAndNextSteps"},{"action":"clear","key":"other"}])";

// Reads one statement's rows; a NULL where a text is required is a store error.
class Row {
 public:
  // Keeps a reference only, so the statement must outlive the Row and must stand on a row when a
  // column is read.
  explicit Row(store::sqlite::Statement& stmt) : stmt_(stmt) {}
  Result<std::string> required(int index) const {
    if (stmt_.column_is_null(index)) {
      return fail("Invalid column type Null at index: " + std::to_string(index) + ", name: " + stmt_.column_name(index));
    }
    return stmt_.column_text(index);
  }
  std::optional<std::string> optional(int index) const { return stmt_.column_optional_text(index); }

 private:
  store::sqlite::Statement& stmt_;
};

Value optional_value(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(Null{});
}

// Anything but an integer that fits in int64 becomes 0: a missing member, a string, 12.0, or
// 18446744073709551615. In the recovery row a stored 0 can therefore mean "unknown" as well as
// zero.
std::int64_t legacy_number(const json& record, const char* member) {
  if (!record.is_object()) return 0;
  auto it = record.find(member);
  if (it == record.end()) return 0;
  // This test must come before is_number_integer, which is also true for unsigned values; without
  // it a number above the int64 maximum would skip the range check.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(v)
                                                                                     : 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

bool is_nonempty_json_string(const json& record, const char* member) {
  if (!record.is_object()) return false;
  auto it = record.find(member);
  return it != record.end() && it->is_string() && !it->get<std::string>().empty();
}

// "fnv1a64:" and the 16-digit hash of the file at `path`, read in pieces. Only a
// regular file is read (opening a FIFO or a device could block start-up or never
// end); any failure gives no digest.
std::optional<std::string> observed_digest(const std::string& path) {
  // O_NONBLOCK lets the open return at once on a FIFO, so that the check below can turn it away.
  // The type is checked on the open descriptor, not on the path, so the file checked is the file
  // read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // The state is carried from one read to the next, so the digest does not depend on how the bytes
  // are split up. An empty file gives the hex form of the starting offset, not a missing digest.
  std::uint64_t state = digest::kFnv1a64Offset;
  std::array<char, 65536> buffer{};
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      ::close(fd);
      // The partial hash is dropped, because it would look like a valid digest of different
      // content.
      return std::nullopt;
    }
    if (n == 0) break;
    state = digest::fnv1a64_update(state, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return "fnv1a64:" + digest::hex16(state);
}

// The experiment's first three section texts joined under their headings.
std::optional<std::string> purpose_text(const std::array<std::optional<std::string>, 3>& sections) {
  // Paired by index with Experiment::purpose_sections, which read_experiment fills in the order
  // purpose, research question, hypothesis; change both together.
  static constexpr std::array<std::string_view, 3> kHeadings = {"实验目的", "研究问题", "研究假设"};
  std::string out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    // Trimming only decides whether a section counts as blank; the text itself is added untrimmed.
    // With sections "A", " " and "B" the result has the first heading with A, an empty line, then
    // the third heading with B.
    if (!sections[i] || unicode::trim_white_space(*sections[i]).empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += kHeadings[i];
    out += "：\n";  // full-width colon, then a line feed
    out += *sections[i];
  }
  // With no section left the column is stored as NULL rather than as an empty text.
  if (out.empty()) return std::nullopt;
  return out;
}

struct LegacyEntry {
  std::string id;
  std::string feedback;
  std::string status;
  std::string created_at;
};

// The non-optional fields are those for which read_experiment fails on NULL; the optional ones
// keep the difference between NULL and an empty text.
struct Experiment {
  std::string project_id;
  std::array<std::optional<std::string>, 3> purpose_sections;
  std::optional<std::string> condition_summary, method_summary;
  std::string result_summary;
  std::optional<std::string> conclusion, other;
  std::string title;
  std::optional<std::string> rating, tags;
};

struct FileRef {
  std::string updated_at, path_identity_key, location_mode, path;
};

// Without a current file the "stopped before writing" case in migrate_entry cannot hold, as it
// needs the binding to still name the old file.
struct Binding {
  std::optional<std::string> current_file_ref_id;
  std::string updated_at;
};

// Collects all rows before anything is written, so the audit rows that the migration adds to the
// same table cannot disturb an open cursor. A NULL in one of the four columns fails the whole
// read, not just that entry.
Result<std::vector<LegacyEntry>> read_legacy_entries(Connection& db) {
  auto stmt = db.prepare(kLegacyEntriesSql);
  if (!stmt) return fail(stmt.error().message);
  std::vector<LegacyEntry> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error().message);
    if (!*row) return out;
    Row r(*stmt);
    LegacyEntry e;
    for (auto [index, field] : {std::pair{0, &LegacyEntry::id}, {1, &LegacyEntry::feedback},
                                {2, &LegacyEntry::status}, {3, &LegacyEntry::created_at}}) {
      auto text = r.required(index);
      if (!text) return std::unexpected(text.error());
      e.*field = std::move(*text);
    }
    out.push_back(std::move(e));
  }
}

// The table's shape is told by one column: if "purpose" exists, the three purpose texts are stored
// separately. Column 1 of table_info is the column name. A missing table gives no rows and so
// false, and the SELECT that follows then fails.
Result<bool> experiments_have_older_shape(Connection& db) {
  auto stmt = db.prepare("PRAGMA table_info(experiments)");
  if (!stmt) return fail(stmt.error().message);
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error().message);
    if (!*row) return false;
    if (stmt->column_text(1) == "purpose") return true;
  }
}

Result<std::optional<Experiment>> read_experiment(Connection& db, const std::string& id) {
  auto older = experiments_have_older_shape(db);
  if (!older) return std::unexpected(older.error());
  // Both queries return the same column positions, with NULL literals at 3 and 4 standing in for
  // the two texts that have no column of their own in the newer shape. Keep them aligned, because
  // the code below reads by index for both.
  const char* sql =
      *older ? "SELECT project_id,updated_at,purpose,research_question,hypothesis,condition_summary,method_summary,"
               "result_summary,conclusion,summary_other,title,rating,tags,deleted_at FROM experiments WHERE id=?1"
             : "SELECT project_id,updated_at,purpose_and_question,NULL,NULL,condition_summary,method_summary,"
               "result_summary,conclusion_and_next_steps,other,title,rating,tags,deleted_at FROM experiments WHERE "
               "id=?1";
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error().message);
  if (auto b = stmt->bind_text(1, id); !b) return fail(b.error().message);
  auto row = stmt->step();
  if (!row) return fail(row.error().message);
  // An unknown id is an empty optional, not an error, so that the caller can audit the entry as an
  // orphan and carry on.
  if (!*row) return std::optional<Experiment>();
  Row r(*stmt);
  Experiment e;
  auto project_id = r.required(0);
  auto updated_at = r.required(1);
  auto result_summary = r.required(7);
  auto title = r.required(10);
  // Errors are reported in this order, so the first NULL decides the message. updated_at is
  // checked although its value is not kept: a NULL there also fails the read.
  for (const auto* required : {&project_id, &updated_at, &result_summary, &title}) {
    if (!*required) return std::unexpected(required->error());
  }
  e.project_id = *project_id;
  e.purpose_sections = {r.optional(2), r.optional(3), r.optional(4)};
  e.condition_summary = r.optional(5);
  e.method_summary = r.optional(6);
  e.result_summary = *result_summary;
  e.conclusion = r.optional(8);
  e.other = r.optional(9);
  e.title = *title;
  e.rating = r.optional(11);
  e.tags = r.optional(12);
  return std::optional<Experiment>(std::move(e));
}

Result<std::optional<Binding>> read_binding(Connection& db, const std::string& id) {
  auto stmt = db.prepare(
      "SELECT current_file_ref_id,default_manuscript_file_ref_id,updated_at FROM manuscript_bindings WHERE id=?1");
  if (!stmt) return fail(stmt.error().message);
  if (auto b = stmt->bind_text(1, id); !b) return fail(b.error().message);
  auto row = stmt->step();
  if (!row) return fail(row.error().message);
  if (!*row) return std::optional<Binding>();
  Row r(*stmt);
  auto updated_at = r.required(2);
  if (!updated_at) return std::unexpected(updated_at.error());
  return std::optional<Binding>(Binding{r.optional(0), *updated_at});
}

// A file reference marked as deleted counts as absent here, which makes migrate_entry end with
// "identity_missing" instead of a recovery row.
Result<std::optional<FileRef>> read_file_ref(Connection& db, const std::string& id) {
  auto stmt =
      db.prepare("SELECT updated_at,path_identity_key,location_mode,path FROM file_refs WHERE id=?1 AND deleted_at IS NULL");
  if (!stmt) return fail(stmt.error().message);
  if (auto b = stmt->bind_text(1, id); !b) return fail(b.error().message);
  auto row = stmt->step();
  if (!row) return fail(row.error().message);
  if (!*row) return std::optional<FileRef>();
  Row r(*stmt);
  FileRef f;
  for (auto [index, field] : {std::pair{0, &FileRef::updated_at}, {1, &FileRef::path_identity_key},
                              {2, &FileRef::location_mode}, {3, &FileRef::path}}) {
    auto text = r.required(index);
    if (!text) return std::unexpected(text.error());
    f.*field = std::move(*text);
  }
  return std::optional<FileRef>(std::move(f));
}

// Every legacy record in the log, for the successor scans.
Result<std::vector<json>> legacy_records(Connection& db) {
  // The log is read and parsed afresh on each call, which happens up to twice per migrated entry.
  // The result also holds the record of the entry being migrated, so a predicate must rule that
  // one out itself where it matters.
  auto stmt = db.prepare("SELECT feedback FROM operation_logs WHERE module='experiment' AND feedback LIKE "
                         "'%manuscriptSwitchRecovery%'");
  if (!stmt) return fail(stmt.error().message);
  std::vector<json> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error().message);
    if (!*row) return out;
    auto feedback = Row(*stmt).required(0);
    if (!feedback) return std::unexpected(feedback.error());
    const json doc = read_stored_feedback(*feedback);
    const auto pointer = json::json_pointer(kRecordPointer);
    // Rows without a readable record are passed over silently, because auditing them is the job of
    // the main pass.
    if (doc.is_discarded() || !doc.contains(pointer)) continue;
    out.push_back(doc.at(pointer));
  }
}

// The predicate gets one record at a time and may meet one that is not a JSON object;
// legacy_string copes with that by returning an empty text.
template <class Predicate>
Result<bool> any_successor(Connection& db, Predicate matches) {
  auto records = legacy_records(db);
  if (!records) return std::unexpected(records.error());
  for (const auto& record : *records) {
    if (matches(record)) return true;
  }
  return false;
}

Result<void> run_sql(Connection& db, std::string_view sql, const std::vector<Value>& params) {
  if (auto r = store::sqlite::execute(db, sql, params); !r) return fail(r.error().message);
  return {};
}

// One legacy entry with a usable identity: reads the evidence, settles a phase,
// writes the recovery row, its verification result and the audit entry.
Result<void> migrate_entry(Connection& db, const LegacyEntry& entry, const json& record,
                           const std::string& operation_id, const std::string& experiment_id) {
  auto experiment = read_experiment(db, experiment_id);
  if (!experiment) return std::unexpected(experiment.error());
  // Returns the result of the audit, so a missing experiment does not stop the migration; only a
  // database error does.
  if (!*experiment) return migration_audit(db, operation_id, experiment_id, "orphan_skipped", entry.created_at);

  const std::string old_current_id = legacy_string(record, "oldCurrentFileRefId");
  const std::string target_id = legacy_string(record, "targetFileRefId");
  const std::string default_id = legacy_string(record, "defaultFileRefId");
  const std::string binding_id = legacy_string(record, "bindingId");
  auto binding = read_binding(db, binding_id);
  if (!binding) return std::unexpected(binding.error());
  auto old_current = read_file_ref(db, old_current_id);
  if (!old_current) return std::unexpected(old_current.error());
  auto default_ref = read_file_ref(db, default_id);
  if (!default_ref) return std::unexpected(default_ref.error());
  auto target = read_file_ref(db, target_id);
  if (!target) return std::unexpected(target.error());
  // All four rows must exist, because the insert below copies their timestamps, path identities
  // and location modes into the recovery row.
  if (!*binding || !*old_current || !*default_ref || !*target) {
    return migration_audit(db, operation_id, experiment_id, "identity_missing", entry.created_at);
  }

  const std::string legacy_phase = legacy_string(record, "phase");
  const std::string expected_post = legacy_string(record, "oldCurrentExpectedPostHash");
  const std::string post_revision = legacy_string(record, "oldCurrentPostRevision");
  const std::string verification = legacy_string(record, "writebackVerificationResult");
  const auto observed = observed_digest((*old_current)->path);
  // False when the file could not be read or the record has no expected hash. This affects only
  // the verification result written at the end; the phase is settled without it.
  const bool digest_matches = observed && !expected_post.empty() && *observed == expected_post;

  // Counts a live success row in the log whose own id is the operation id. One such row is enough
  // to rule out that the switch stopped before its commit.
  auto committed_logs = store::sqlite::query_int(
      db,
      "SELECT COUNT(*) FROM operation_logs WHERE id=?1 AND module='experiment' AND status='success' AND deleted_at "
      "IS NULL",
      {operation_id});
  if (!committed_logs) return fail(committed_logs.error().message);

  const auto& current = (*binding)->current_file_ref_id;
  // Every sign must agree that nothing was written: phase "prepared", no post revision, no
  // verification result, the binding still on the old file and no success row. The comparison with
  // target_id excludes a record whose old and target files are the same, where the binding proves
  // nothing.
  const bool pre_write = legacy_phase == "prepared" && post_revision.empty() && verification.empty() && current &&
                         *current == old_current_id && *current != target_id && *committed_logs == 0;
  // This is the record's own account, not a look at the file: the revision after the write equals
  // the expected hash, and no other verdict such as "conflict" was stored. It excludes pre_write,
  // which needs an empty post revision.
  const bool exact_post = !expected_post.empty() && post_revision == expected_post &&
                          (verification.empty() || verification == "exact-post");

  const std::string occurred_at = legacy_string(record, "occurredAt");
  auto proves_commit = legacy_successor_proves_commit(db, experiment_id, target_id, occurred_at);
  if (!proves_commit) return std::unexpected(proves_commit.error());
  auto observed_writeback = legacy_successor_observed_writeback(db, experiment_id, old_current_id, expected_post,
                                                                occurred_at);
  if (!observed_writeback) return std::unexpected(observed_writeback.error());

  // The first matching case wins. An exact write counts as resolved if this log row is the
  // operation's own success row or if a later record confirms it, and is blocked otherwise.
  // Without an exact write, only a later record that saw the written content resolves it;
  // proves_commit alone still ends as "blocked".
  std::string phase;
  if (pre_write) {
    phase = "cancelled_safe";
  } else if (exact_post && entry.status == "success" && entry.id == operation_id) {
    phase = "resolved";
  } else if (exact_post && (*proves_commit || *observed_writeback)) {
    phase = "resolved";
  } else if (exact_post) {
    phase = "blocked";
  } else if (*observed_writeback) {
    phase = "resolved";
  } else {
    phase = "blocked";
  }
  const bool settled = phase == "resolved" || phase == "cancelled_safe";

  const Experiment& e = **experiment;
  const FileRef& oc = **old_current;
  const FileRef& df = **default_ref;
  const FileRef& tg = **target;
  // The order is the numbering ?1 to ?43 in the INSERT below, so adding or moving a value means
  // renumbering there. The outline texts, title, rating and tags are those the experiment has now,
  // and the binding's updated_at is also read from its row, not from the record.
  const std::vector<Value> values = {
      operation_id,
      experiment_id,
      e.project_id,
      phase,
      binding_id,
      legacy_string(record, "expectedOwnerUpdatedAt"),
      (*binding)->updated_at,
      old_current_id,
      oc.updated_at,
      oc.path_identity_key,
      oc.location_mode,
      default_id,
      df.updated_at,
      df.path_identity_key,
      df.location_mode,
      target_id,
      tg.updated_at,
      tg.path_identity_key,
      tg.location_mode,
      optional_value(purpose_text(e.purpose_sections)),
      optional_value(e.condition_summary),
      optional_value(e.method_summary),
      e.result_summary,
      optional_value(e.conclusion),
      optional_value(e.other),
      std::string(kOutlineClearAll),
      e.title,
      optional_value(e.rating),
      e.tags.value_or("[]"),
      entry.created_at,
      legacy_string(record, "writebackDigest"),
      legacy_number(record, "writebackByteLength"),
      legacy_string(record, "oldCurrentPreRevision"),
      legacy_string(record, "oldCurrentPreHash"),
      expected_post,
      legacy_string(record, "targetRevision"),
      legacy_string(record, "targetHash"),
      legacy_number(record, "targetByteLength"),
      legacy_string(record, "correlationId"),
      std::string(phase == "resolved" ? "complete" : "pending"),
      phase == "blocked" ? Value(std::string("LEGACY_RECOVERY_EVIDENCE_UNCERTAIN")) : Value(Null{}),
      "evidence_classification:" + phase + ";legacy_log:" + entry.id,
      settled ? Value(entry.created_at) : Value(Null{}),
  };
  // ?30, the log entry's created_at, fills recorded_at, created_at and updated_at, so the row
  // carries the time of the old entry and not of the migration. This is a plain INSERT: a
  // constraint violation is returned as an error and stops the pass.
  if (auto r = run_sql(db,
                       "INSERT INTO experiment_manuscript_switch_recoveries ("
                       "operation_id, owner_type, experiment_id, project_id, manuscript_channel, phase, binding_id, "
                       "expected_owner_updated_at, expected_binding_updated_at, "
                       "old_current_file_ref_id, old_current_file_ref_updated_at, old_current_path_identity, "
                       "old_current_location_mode, default_file_ref_id, default_file_ref_updated_at, "
                       "default_path_identity, default_location_mode, target_file_ref_id, "
                       "target_file_ref_updated_at, target_path_identity, target_location_mode, "
                       "before_purpose_and_question, before_condition_summary, before_method_summary, "
                       "before_result_summary, before_conclusion_and_next_steps, before_other, "
                       "outline_replacements_json, experiment_title_snapshot, project_title_snapshot, "
                       "rating_snapshot, tags_json, deterministic_writeback_version, recorded_at, writeback_digest, "
                       "writeback_byte_length, old_current_pre_revision, old_current_pre_digest, "
                       "old_current_expected_post_digest, target_physical_revision, target_digest, "
                       "target_byte_length, old_current_file_name, target_file_name, default_file_name, "
                       "correlation_id, activation_status, last_error_code, last_diagnostic_summary, created_at, "
                       "updated_at, resolved_at) VALUES (?1, 'experiment', ?2, ?3, 'primary', ?4, ?5, ?6, ?7, ?8, "
                       "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, "
                       "?27, 'legacy migration', ?28, ?29, 1, ?30, ?31, ?32, ?33, ?34, ?35, ?36, ?37, ?38, "
                       "'previous manuscript.md', 'target manuscript.md', 'default manuscript.md', ?39, ?40, ?41, "
                       "?42, ?30, ?30, ?43)",
                       values);
      !r) {
    return r;
  }
  // Unlike the phase, this also takes the file on disk into account. A record without a post
  // revision whose file now hashes to the expected value gets "exact-post" even if its phase is
  // "blocked".
  const char* verification_result = pre_write ? "pre-write" : (digest_matches || exact_post) ? "exact-post" : "conflict";
  // The INSERT leaves this column out, so it is filled here; the IS NULL condition keeps a value
  // that is already set.
  if (auto r = run_sql(db,
                       "UPDATE experiment_manuscript_switch_recoveries SET writeback_verification_result=?1 WHERE "
                       "operation_id=?2 AND writeback_verification_result IS NULL",
                       {std::string(verification_result), operation_id});
      !r) {
    return r;
  }
  return migration_audit(db, operation_id, experiment_id, phase, entry.created_at);
}

}  // namespace

// A missing member, a value of another type and a non-object all give an empty text. Two missing
// members therefore compare as equal, which is why callers test for empty before they treat
// equality as evidence.
std::string legacy_string(const json& value, std::string_view member) {
  if (!value.is_object()) return {};
  auto it = value.find(std::string(member));
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Result<void> migration_audit(Connection& db, std::string_view key, std::string_view entity_id,
                             std::string_view classification, std::string_view created_at) {
  // ordered_json keeps the keys in the order they are added, so equal input gives the same stored
  // text.
  nlohmann::ordered_json target;
  target["entityId"] = std::string(entity_id);
  target["entityType"] = "experiment";
  nlohmann::ordered_json details;
  details["classification"] = std::string(classification);
  details["code"] = "LEGACY_EXPERIMENT_SWITCH_MIGRATED";
  // This feedback does not contain the word that the legacy queries search for, so audit rows are
  // not picked up as legacy entries although their module is also 'experiment'.
  nlohmann::ordered_json feedback;
  feedback["details"] = details;
  feedback["status"] = "success";
  // The id is built from the key, which is the operation id where one is known and the log entry's
  // id otherwise. OR IGNORE lets a row that breaks a uniqueness rule be dropped without an error,
  // so a repeated key does not stop the migration.
  return run_sql(db,
                 "INSERT OR IGNORE INTO operation_logs (id, operation_type, source, module, status, risk_level, "
                 "target, summary, related_entities, confirmation, feedback, warnings, errors, skipped, "
                 "is_recoverable, actor_id, actor_label, refresh_keys, schema_version, created_at, updated_at) "
                 "VALUES (?1, 'custom', 'system', 'experiment', 'success', 'low', ?2, "
                 "'Legacy Experiment switch recovery reconciled', '[]', '{}', ?3, '[]', '[]', '[]', 0, 'system', "
                 "'MorVik migration', '[]', 1, ?4, ?4)",
                 {"legacy-experiment-switch-migration-" + std::string(key), target.dump(), feedback.dump(),
                  std::string(created_at)});
}

// Looks for a later switch that started from this one's outcome. If a switch from F1 to F2
// occurred at T, a record of the same experiment with F2 as its old file and T as both expected
// timestamps shows that F2 had become current at T.
Result<bool> legacy_successor_proves_commit(Connection& db, std::string_view experiment_id,
                                            std::string_view target_file_ref_id, std::string_view occurred_at) {
  // Without this guard a record that lacks both expected timestamps would match, since empty
  // equals empty.
  if (occurred_at.empty()) return false;
  return any_successor(db, [&](const json& r) {
    return legacy_string(r, "experimentId") == experiment_id &&
           legacy_string(r, "oldCurrentFileRefId") == target_file_ref_id &&
           legacy_string(r, "expectedOwnerUpdatedAt") == occurred_at &&
           legacy_string(r, "expectedBindingUpdatedAt") == occurred_at;
  });
}

Result<bool> legacy_successor_observed_writeback(Connection& db, std::string_view experiment_id,
                                                 std::string_view old_current_file_ref_id,
                                                 std::string_view expected_post_digest, std::string_view occurred_at) {
  // An empty hash would match any record without oldCurrentPreHash, and an empty time would sort
  // before every real one, so either gives no evidence.
  if (expected_post_digest.empty() || occurred_at.empty()) return false;
  // A match means that a later switch found the old file with exactly the content this one was to
  // write. The times are compared as text, which follows time order only if all share one
  // fixed-width format. The strict comparison also keeps a record from confirming itself.
  return any_successor(db, [&](const json& r) {
    // std::string comparison is by unsigned bytes (char_traits<char>::compare uses memcmp).
    return legacy_string(r, "experimentId") == experiment_id &&
           legacy_string(r, "oldCurrentFileRefId") == old_current_file_ref_id &&
           legacy_string(r, "oldCurrentPreHash") == expected_post_digest &&
           legacy_string(r, "occurredAt") > occurred_at;
  });
}

Result<void> migrate_legacy_experiment_switch_recoveries_in_connection(Connection& db) {
  auto done = store::sqlite::query_int(db, "SELECT COUNT(*) FROM schema_migrations WHERE version=37");
  if (!done) return fail(done.error().message);
  // Makes repeated calls harmless: once version 37 is recorded, the log is not even read.
  if (*done > 0) return {};
  auto entries = read_legacy_entries(db);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    const json doc = read_stored_feedback(entry.feedback);
    if (doc.is_discarded()) {
      // No operation id can be read from broken JSON, so the log entry's own id serves as the
      // audit key.
      if (auto r = migration_audit(db, entry.id, "unknown", "invalid_json", entry.created_at); !r) return r;
      continue;
    }
    const auto pointer = json::json_pointer(kRecordPointer);
    // The LIKE filter also finds texts that mention the word elsewhere; these are no legacy
    // records and get no audit row.
    if (!doc.contains(pointer)) continue;
    const json& record = doc.at(pointer);
    const std::string operation_id = legacy_string(record, "operationId");
    const std::string experiment_id = legacy_string(record, "experimentId");
    // Both ids must be non-empty strings. For example, a numeric experimentId reads as empty, so
    // the entry is audited as "invalid_identity" with an empty entity id.
    if (!is_nonempty_json_string(record, "experimentId") || operation_id.empty()) {
      if (auto r = migration_audit(db, entry.id, experiment_id, "invalid_identity", entry.created_at); !r) return r;
      continue;
    }
    // A database error on one entry ends the whole pass, whereas unusable evidence is settled
    // inside migrate_entry and returns success.
    if (auto r = migrate_entry(db, entry, record, operation_id, experiment_id); !r) return r;
  }
  // Must stay last: written earlier, it would mark the migration as done even if a later entry
  // failed, and the check at the top would then skip the rest for good.
  return run_sql(db, "INSERT INTO schema_migrations(version,name) VALUES(37,'experiment_manuscript_canonical_recovery')",
                 {});
}

}  // namespace tarvend::formal_switch
