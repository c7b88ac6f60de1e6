/*
 * Keeps a review's outline as one canonical JSON text per row and ties each replacement to the
 * review's lifecycle actions. Input passes through validate_state, whose output is both what gets
 * stored and what a later read must reproduce byte for byte. Reads rebuild the record from the row
 * and then add evidence computed from the action table. Writes check lifecycle status inside an
 * immediate transaction, and a replacement also compares evidence, revision and descriptor before
 * updating. The functions at the end open a connection and hand over to the operations that take
 * one.
 */
#include "review/structured_state.hpp"

#include <array>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "review/input_readers.hpp"
#include "review/types.hpp"
#include "store/db.hpp"

namespace tarvend::review::structured_state {

namespace {

using namespace std::string_view_literals;

// The array has seven slots for every type, and count says how many leading slots hold real keys.
// Code that walks keys must stop at count.
struct TypeSections {
  ReviewType type;
  std::array<std::string_view, 7> keys;
  std::size_t count;
};

// Order is part of the stored format, because validate_state compares keys position by position.
// Renaming, adding or reordering a key makes existing rows of that type fail their next read with
// kShapeInvalid. Custom has six sections, so its seventh slot is only padding.
constexpr std::array<TypeSections, 5> kTypeSections = {{
    {ReviewType::Stage,
     {"stage_summary"sv, "key_progress"sv, "completed_items"sv, "major_problems"sv, "cause_analysis"sv, "next_plan"sv,
      "other"sv},
     7},
    {ReviewType::Periodic,
     {"period_summary"sv, "period_completed"sv, "period_pending"sv, "major_problems"sv, "cause_analysis"sv,
      "next_period_plan"sv, "other"sv},
     7},
    {ReviewType::ExperimentComparison,
     {"comparison_summary"sv, "comparison_targets"sv, "key_differences"sv, "main_conclusions"sv,
      "anomalies_and_problems"sv, "next_experiment_plan"sv, "other"sv},
     7},
    {ReviewType::LiteratureComparison,
     {"literature_overview"sv, "literature_scope"sv, "method_differences"sv, "consensus_and_divergence"sv,
      "research_gaps_and_references"sv, "next_reading_or_research_plan"sv, "other"sv},
     7},
    {ReviewType::Custom,
     {"custom_summary"sv, "completed_items"sv, "major_problems"sv, "cause_analysis"sv, "next_plan"sv, "other"sv, ""sv},
     6},
}};

// Adds no separator. Most codes passed here end in ":" already, but kStateCorrupt does not, so its
// callers append one first.
std::string with_detail(std::string_view code, std::string_view detail) { return std::string(code) + std::string(detail); }

// An empty text counts as blank too, since the search then finds nothing. Only ASCII whitespace is
// considered.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// The first row of a query, each column as text or null (TEXT and INTEGER columns).
struct EvidenceRow {
  std::string action_id;
  std::int64_t revision = 0;
  std::string operation_type;
  // Filled only when the query selects the stage; otherwise it stays empty.
  std::string current_stage;
  std::optional<std::string> committed_planning_revision;
};

// Columns are read by position, so the SELECT list must keep the order id, revision, operation,
// optional stage, planning revision. With the stage the planning revision is column 4, without it
// column 3; with_stage must therefore agree with the SQL text.
Result<std::optional<EvidenceRow>> evidence_row(sqlite::Connection& db, std::string_view sql, std::string_view review_id,
                                                bool with_stage) {
  const auto failed = [](const sqlite::Error& e) { return fail(with_detail(errors::kEvidenceReadFailed, e.message)); };
  auto stmt = db.prepare(sql);
  if (!stmt) return failed(stmt.error());
  if (auto b = stmt->bind_text(1, review_id); !b) return failed(b.error());
  auto row = stmt->step();
  if (!row) return failed(row.error());
  // No matching action is a normal answer, kept apart from a failed read by the empty optional.
  if (!*row) return std::optional<EvidenceRow>();
  EvidenceRow out;
  int i = 0;
  out.action_id = stmt->column_text(i++);
  out.revision = stmt->column_int(i++);
  out.operation_type = stmt->column_text(i++);
  if (with_stage) out.current_stage = stmt->column_text(i++);
  out.committed_planning_revision = stmt->column_optional_text(i);
  return std::optional<EvidenceRow>(std::move(out));
}

// Runs `work` between "BEGIN IMMEDIATE" and "COMMIT"; the begin's and the commit's
// failures carry their own codes, and any failure rolls back.
template <class T, class Work>
Result<T> in_write_transaction(sqlite::Connection& db, std::string_view begin_code, std::string_view commit_code,
                               Work&& work) {
  // Taking the write lock at the start means that no other connection can commit a change between
  // the checks made in work and the write that relies on them.
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return fail(with_detail(begin_code, tx.error().message));
  Result<T> result = work();
  // Returning before commit leaves the rollback to the transaction object as it goes out of scope.
  if (!result) return result;
  if (auto c = tx->commit(); !c) return fail(with_detail(commit_code, c.error().message));
  return result;
}

// INSERT OR IGNORE of a new state at revision 0; the number of rows inserted.
Result<std::int64_t> insert_initial(sqlite::Connection& db, const ProvisionInput& in, const std::string& descriptor,
                                    const std::string& canonical, const std::string& at, std::string_view failure) {
  // Parameter ?5 fills both timestamps, so a new row starts with created_at equal to updated_at.
  // OR IGNORE turns a uniqueness conflict into a skipped row instead of an error.
  auto r = sqlite::execute(db,
                           "INSERT OR IGNORE INTO review_structured_states (review_id, review_type, descriptor_identity, "
                           "outline_sections_json, structured_revision, created_at, updated_at) "
                           "VALUES(?1,?2,?3,?4,0,?5,?5)",
                           {in.review_id, in.review_type, descriptor, canonical, at});
  if (!r) return fail(with_detail(failure, r.error().message));
  // The count belongs to the latest write on this connection, so it must be read before another
  // statement changes rows. It is 1 for a new row and 0 for a skipped one.
  return db.changes();
}

// The descriptor and canonical text of a valid input.
struct ValidState {
  std::string descriptor;
  std::string canonical;
};

// The descriptor comes first, which decides the error when several things are wrong: an unknown
// type with a blank id gives kDescriptorInvalid here, while validate_state alone would report
// kOwnerIdInvalid.
Result<ValidState> checked(const ProvisionInput& in) {
  auto descriptor = descriptor_identity(in.review_type);
  if (!descriptor) return fail(descriptor.error());
  auto canonical = validate_state(in.review_id, in.review_type, in.outline_sections);
  if (!canonical) return fail(canonical.error());
  return ValidState{std::move(*descriptor), std::move(*canonical)};
}

// Turns a missing row into kNotProvisioned for callers that cannot go on without a state. Read and
// corruption errors pass through unchanged.
Result<StructuredStateRecord> require_state(sqlite::Connection& db, std::string_view review_id) {
  auto state = read_state_in_connection(db, review_id);
  if (!state) return fail(state.error());
  if (!*state) return fail(std::string(errors::kNotProvisioned));
  return std::move(**state);
}

// The clock for the functions that open their own connection; provision, replace and migrate take
// theirs as a parameter, so a caller can supply fixed times.
const NowText kStructuredStateNow = utc_now_text;

// The return type is spelled out because the error from fail and the result of work are different
// types, which plain deduction would reject. The connection lives until work has returned, so work
// must not hand back anything that refers to it.
template <class Work>
auto with_connection(app::AppHandle& app, Work&& work) -> decltype(work(std::declval<sqlite::Connection&>())) {
  auto db = store::open_connection(app);
  if (!db) return fail(db.error());
  return work(*db);
}

}  // namespace

// The views point at string literals, so they stay valid after the vector is gone.
std::vector<std::string_view> section_keys(std::string_view review_type) {
  const auto type = parse<ReviewType>(review_type);
  if (!type) return {};
  for (const auto& entry : kTypeSections) {
    // The end is taken from count, not from the array size: Custom yields six keys, the other
    // types seven.
    if (entry.type == *type) return {entry.keys.begin(), entry.keys.begin() + static_cast<std::ptrdiff_t>(entry.count)};
  }
  // Reached only if a type parses but has no table entry. validate_state treats the empty list as
  // an invalid descriptor, so a new review type needs an entry above.
  return {};
}

Result<std::string> descriptor_identity(std::string_view review_type) {
  const auto type = parse<ReviewType>(review_type);
  if (!type) return fail(std::string(errors::kDescriptorInvalid));
  return review::descriptor_identity(*type);
}

// Sections must match the type's keys in number and order; their content is not judged, so empty
// text is accepted. For Custom, seven sections fail, and so do six with "next_plan" and "other"
// swapped.
Result<std::string> validate_state(std::string_view review_id, std::string_view review_type,
                                   const std::vector<OutlineSection>& sections) {
  if (blank(review_id)) return fail(std::string(errors::kOwnerIdInvalid));
  const auto keys = section_keys(review_type);
  if (keys.empty()) return fail(std::string(errors::kDescriptorInvalid));
  // Must precede the loop, which indexes sections by the positions of keys.
  if (sections.size() != keys.size()) return fail(std::string(errors::kShapeInvalid));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (sections[i].key != keys[i]) return fail(std::string(errors::kShapeInvalid));
  }
  // Declared order: "key" before "content".
  json::OrderedJson array = json::OrderedJson::array();
  for (const auto& section : sections) {
    json::OrderedJson item = json::OrderedJson::object();
    item["key"] = section.key;
    item["content"] = section.content;
    array.push_back(std::move(item));
  }
  // The JSON library throws by default on strings that are not valid UTF-8; the catch turns such
  // an exception into an error value like the others.
  try {
    return json::dump(array);
  } catch (const std::exception& e) {
    return fail(with_detail(errors::kEncodingFailed, e.what()));
  }
}

// An unfinished action outranks any committed one, and the highest rowid wins within each query.
// Id a1, revision 2, operation T, stage S and no planning revision give
// "review-lifecycle/v1:pending:a1:2:T:S:", with the last colon kept. Since id, revision and stage
// are in the text, a change to any of them makes evidence held by a caller stale.
Result<LifecycleEvidence> lifecycle_evidence(sqlite::Connection& db, std::string_view review_id) {
  auto pending = evidence_row(db,
                              "SELECT lifecycle_action_id, revision, operation_type, current_stage, "
                              "committed_planning_revision FROM review_lifecycle_actions "
                              "WHERE review_id=?1 AND terminal_result IS NULL ORDER BY rowid DESC LIMIT 1",
                              review_id, true);
  if (!pending) return fail(pending.error());
  if (*pending) {
    const auto& p = **pending;
    return LifecycleEvidence{"review-lifecycle/v1:pending:" + p.action_id + ":" + std::to_string(p.revision) + ":" +
                                 p.operation_type + ":" + p.current_stage + ":" +
                                 p.committed_planning_revision.value_or(""),
                             "transition_pending"};
  }
  // Reached only when no action is pending. Actions that ended without a committed planning
  // revision are passed over, so they change neither evidence nor status.
  auto committed = evidence_row(db,
                                "SELECT lifecycle_action_id, revision, operation_type, committed_planning_revision "
                                "FROM review_lifecycle_actions WHERE review_id=?1 AND committed_planning_revision IS "
                                "NOT NULL ORDER BY rowid DESC LIMIT 1",
                                review_id, false);
  if (!committed) return fail(committed.error());
  if (*committed) {
    const auto& c = **committed;
    const auto type = parse<LifecycleOperationType>(c.operation_type);
    // An unknown operation must stop here, because the choice below would otherwise report it as
    // permanently deleted.
    if (!type) return fail(std::string(errors::kEvidenceInvalid));
    // The last arm takes every operation other than Restore and SoftDelete, so a newly added
    // operation type would also read as "permanently_deleted" until it gets its own arm.
    const char* status = *type == LifecycleOperationType::Restore      ? "active"
                         : *type == LifecycleOperationType::SoftDelete ? "deleted"
                                                                       : "permanently_deleted";
    return LifecycleEvidence{"review-lifecycle/v1:committed:" + c.action_id + ":" + std::to_string(c.revision) + ":" +
                                 c.operation_type + ":" + c.committed_planning_revision.value_or(""),
                             status};
  }
  // A review without pending or committed actions counts as active, which lets a new review be
  // provisioned. Writers must then present kNoEvidence as their expected evidence.
  return LifecycleEvidence{std::string(kNoEvidence), "active"};
}

// Returns a record only after the row has passed parsing, validation, the byte comparison and the
// descriptor check; an absent row gives an empty optional. Because replace and provision read
// through here, a corrupt row blocks them as well.
Result<std::optional<StructuredStateRecord>> read_state_in_connection(sqlite::Connection& db,
                                                                      std::string_view review_id) {
  const auto failed = [](const sqlite::Error& e) { return fail(with_detail(errors::kStateReadFailed, e.message)); };
  auto stmt = db.prepare(
      "SELECT review_type, descriptor_identity, outline_sections_json, structured_revision, created_at, updated_at "
      "FROM review_structured_states WHERE review_id=?1");
  if (!stmt) return failed(stmt.error());
  if (auto b = stmt->bind_text(1, review_id); !b) return failed(b.error());
  auto row = stmt->step();
  if (!row) return failed(row.error());
  if (!*row) return std::optional<StructuredStateRecord>();

  StructuredStateRecord record;
  record.review_id = std::string(review_id);
  record.review_type = stmt->column_text(0);
  record.descriptor_identity = stmt->column_text(1);
  // The raw text is kept so that it can be compared with the re-encoded sections further down.
  const std::string stored = stmt->column_text(2);
  record.structured_revision = stmt->column_int(3);
  record.created_at = stmt->column_text(4);
  record.updated_at = stmt->column_text(5);

  auto parsed = json::parse(stored);
  if (!parsed) return fail(with_detail(std::string(errors::kStateCorrupt) + ":", parsed.error()));
  auto sections = read_outline_sections(*parsed);
  if (!sections) return fail(with_detail(std::string(errors::kStateCorrupt) + ":", sections.error()));
  record.outline_sections = std::move(*sections);

  auto canonical = validate_state(review_id, record.review_type, record.outline_sections);
  // This error passes through as it is, so a stored row with wrong keys reports kShapeInvalid, not
  // kStateCorrupt.
  if (!canonical) return fail(canonical.error());
  // Only the exact bytes the writer produces are a sound state.
  if (*canonical != stored) return fail(std::string(errors::kStateCorrupt));
  auto descriptor = descriptor_identity(record.review_type);
  if (!descriptor) return fail(descriptor.error());
  // The stored descriptor must equal the one computed now, so changing the descriptor a type gives
  // invalidates the rows already written for it.
  if (*descriptor != record.descriptor_identity) return fail(std::string(errors::kStateCorrupt));

  auto evidence = lifecycle_evidence(db, review_id);
  if (!evidence) return fail(evidence.error());
  record.lifecycle_evidence = std::move(evidence->text);
  record.lifecycle_status = std::move(evidence->status);
  return std::optional<StructuredStateRecord>(std::move(record));
}

// Ids without a state are skipped, so results must be matched by review_id and not by index: for
// a, b, c with b missing, the result holds a and c. One failed read discards the whole list, and a
// repeated id appears twice.
Result<std::vector<StructuredStateRecord>> read_many_in_connection(sqlite::Connection& db,
                                                                   const std::vector<std::string>& review_ids) {
  std::vector<StructuredStateRecord> out;
  for (const auto& id : review_ids) {
    auto state = read_state_in_connection(db, id);
    if (!state) return fail(state.error());
    if (*state) out.push_back(std::move(**state));
  }
  return out;
}

// Checks run from the input alone, to the lifecycle, to the stored row, and nothing is written
// until all pass. The type itself may change: expected_descriptor_identity describes the stored
// row, while descriptor is computed from the new type.
Result<StructuredStateRecord> replace_in_existing_transaction(sqlite::Connection& db, const ReplaceInput& in,
                                                              std::string_view updated_at) {
  auto descriptor = descriptor_identity(in.review_type);
  if (!descriptor) return fail(descriptor.error());
  auto canonical = validate_state(in.review_id, in.review_type, in.outline_sections);
  if (!canonical) return fail(canonical.error());
  auto evidence = lifecycle_evidence(db, in.review_id);
  if (!evidence) return fail(evidence.error());
  // Compared before the status, so a caller whose evidence predates a deletion gets
  // kLifecycleStale. kLifecycleConflict is left for callers who hold current evidence of a review
  // that is not active.
  if (evidence->text != in.expected_lifecycle_evidence) return fail(std::string(errors::kLifecycleStale));
  if (evidence->status != "active") return fail(std::string(errors::kLifecycleConflict));

  auto current = require_state(db, in.review_id);
  if (!current) return fail(current.error());
  if (current->structured_revision != in.expected_structured_revision) return fail(std::string(errors::kRevisionStale));
  if (current->descriptor_identity != in.expected_descriptor_identity) {
    return fail(std::string(errors::kDescriptorStale));
  }

  // The WHERE clause repeats the revision and descriptor checks, so the update itself is
  // conditional. With expected revision 4 it matches only a row still at 4 and leaves it at 5.
  auto updated = sqlite::execute(db,
                                 "UPDATE review_structured_states SET review_type=?1,descriptor_identity=?2,"
                                 "outline_sections_json=?3,structured_revision=structured_revision+1,updated_at=?4 "
                                 "WHERE review_id=?5 AND structured_revision=?6 AND descriptor_identity=?7",
                                 {in.review_type, *descriptor, *canonical, std::string(updated_at), in.review_id,
                                  in.expected_structured_revision, in.expected_descriptor_identity});
  if (!updated) return fail(with_detail(errors::kWriteFailed, updated.error().message));
  // Zero changed rows means the condition no longer matched, which is reported as a stale
  // revision.
  if (db.changes() != 1) return fail(std::string(errors::kRevisionStale));

  // Reading back puts the new row through the full set of read checks and derives the evidence
  // again, so the comparison below covers what was stored, not what was meant to be stored.
  auto after = require_state(db, in.review_id);
  if (!after) return fail(after.error());
  const bool holds = after->review_type == in.review_type && after->descriptor_identity == *descriptor &&
                     after->outline_sections == in.outline_sections &&
                     after->structured_revision == current->structured_revision + 1 &&
                     after->lifecycle_evidence == in.expected_lifecycle_evidence &&
                     after->lifecycle_status == "active" && after->updated_at == updated_at;
  // The update has already been applied at this point. Under replace, in_write_transaction undoes
  // it when this error is returned.
  if (!holds) return fail(std::string(errors::kPostConditionFailed));
  return std::move(*after);
}

// Input is validated before the transaction, so bad input never takes the write lock. Repeating a
// call with the same content succeeds and leaves the stored revision and timestamps alone.
Result<StructuredStateRecord> provision(sqlite::Connection& db, const ProvisionInput& in, const NowText& now) {
  auto valid = checked(in);
  if (!valid) return fail(valid.error());
  auto stored = in_write_transaction<std::monostate>(
      db, errors::kProvisionBeginFailed, errors::kProvisionCommitFailed, [&]() -> Result<std::monostate> {
        auto evidence = lifecycle_evidence(db, in.review_id);
        if (!evidence) return fail(evidence.error());
        if (evidence->status != "active") return fail(std::string(errors::kLifecycleConflict));
        auto inserted = insert_initial(db, in, valid->descriptor, valid->canonical, now(), errors::kProvisionWriteFailed);
        if (!inserted) return fail(inserted.error());
        if (*inserted == 0) {
          // A state exists: provisioning confirms it only when it is the same state.
          auto existing = require_state(db, in.review_id);
          if (!existing) return fail(existing.error());
          // The revision is not compared: a state at revision 3 with equal type, descriptor and
          // sections is confirmed as it stands. Any difference in section text is a conflict,
          // since provisioning does not overwrite.
          if (existing->review_type != in.review_type || existing->descriptor_identity != valid->descriptor ||
              existing->outline_sections != in.outline_sections) {
            return fail(std::string(errors::kProvisionIdentityConflict));
          }
        }
        return std::monostate{};
      });
  if (!stored) return fail(stored.error());
  // Runs after the commit, so an error from this read does not mean that the state was not stored.
  return require_state(db, in.review_id);
}

// The clock is read inside the transaction, after any wait for the write lock, so updated_at does
// not include that wait.
Result<StructuredStateRecord> replace(sqlite::Connection& db, const ReplaceInput& in, const NowText& now) {
  return in_write_transaction<StructuredStateRecord>(
      db, errors::kWriteBeginFailed, errors::kWriteCommitFailed,
      [&] { return replace_in_existing_transaction(db, in, now()); });
}

// All or nothing: every input is validated before the transaction begins, and a failure at the
// third insert also undoes the first two.
Result<std::vector<StructuredStateRecord>> migrate(sqlite::Connection& db, const std::vector<ProvisionInput>& inputs,
                                                   const NowText& now) {
  std::vector<ValidState> valid;
  valid.reserve(inputs.size());
  for (const auto& in : inputs) {
    auto v = checked(in);
    if (!v) return fail(v.error());
    valid.push_back(std::move(*v));
  }
  auto stored = in_write_transaction<std::monostate>(
      db, errors::kMigrationBeginFailed, errors::kMigrationCommitFailed, [&]() -> Result<std::monostate> {
        // One timestamp serves the whole batch, so all rows it inserts share created_at.
        const std::string at = now();
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          auto evidence = lifecycle_evidence(db, inputs[i].review_id);
          if (!evidence) return fail(evidence.error());
          // A review in the middle of a lifecycle step waits; a deleted one is
          // migrated all the same.
          if (evidence->status == "transition_pending") return fail(std::string(errors::kLifecycleConflict));
          // valid[i] belongs to inputs[i] because both were filled in the same order. A count of 0
          // is accepted without comparing content, unlike in provision, so a migration can be
          // repeated and an existing state is kept.
          auto inserted =
              insert_initial(db, inputs[i], valid[i].descriptor, valid[i].canonical, at, errors::kMigrationWriteFailed);
          if (!inserted) return fail(inserted.error());
        }
        return std::monostate{};
      });
  if (!stored) return fail(stored.error());
  std::vector<std::string> ids;
  ids.reserve(inputs.size());
  for (const auto& in : inputs) ids.push_back(in.review_id);
  // Returns what is stored, in input order; for a review that already had a state, this may differ
  // from the input given.
  return read_many_in_connection(db, ids);
}

// Opens no write transaction, so each id is read by its own statements and not under one lock for
// the list.
Result<std::vector<StructuredStateRecord>> read_review_structured_states(app::AppHandle& app,
                                                                        const std::vector<std::string>& review_ids) {
  return with_connection(app, [&](sqlite::Connection& db) { return read_many_in_connection(db, review_ids); });
}

Result<StructuredStateRecord> provision_review_structured_state(app::AppHandle& app, const ProvisionInput& input) {
  return with_connection(app, [&](sqlite::Connection& db) { return provision(db, input, kStructuredStateNow); });
}

Result<StructuredStateRecord> replace_review_structured_state(app::AppHandle& app, const ReplaceInput& input) {
  return with_connection(app, [&](sqlite::Connection& db) { return replace(db, input, kStructuredStateNow); });
}

// The connection, and with it the final read in migrate, ends before the records reach the caller,
// which owns them as plain values.
Result<std::vector<StructuredStateRecord>> migrate_review_structured_states(app::AppHandle& app,
                                                                           const std::vector<ProvisionInput>& inputs) {
  return with_connection(app, [&](sqlite::Connection& db) { return migrate(db, inputs, kStructuredStateNow); });
}

}  // namespace tarvend::review::structured_state
