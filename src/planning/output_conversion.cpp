/*
 * Converts an output candidate into a stored output within one transaction. An earlier conversion
 * is answered first. Otherwise the candidate, its gaps, the provenance and the task are checked,
 * then the output is saved, the candidate is marked converted, the linking relation is saved and
 * the output is read back. Some refusals come after the first write, so the code depends on the
 * transaction undoing those writes when the body returns an error.
 */
#include "planning/output_conversion.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "planning/json_fields.hpp"
#include "planning/task_checks.hpp"
#include "planning/transaction.hpp"
#include "store/db.hpp"
#include "store/records/records.hpp"
#include "store/records/writes.hpp"

namespace tarvend::planning {

using nlohmann::json;
using nlohmann::ordered_json;
using store::sqlite::Connection;
namespace conv = conversion_errors;

namespace {

Result<ordered_json> refuse(std::string_view code) { return fail(std::string(code)); }

// Equal as JSON values; both absent counts as equal, one absent as different.
bool same_when_present(const json* a, const json* b) {
  // Once either pointer is null, comparing the pointers is true only if both are.
  if (a == nullptr || b == nullptr) return a == b;
  return tarvend::json::same_value(*a, *b);
}

// Equal as JSON values, an absent one counting as null.
bool same_or_null(const json* a, const json* b) {
  // Here a missing member equals one that holds null, whereas same_when_present treats those two
  // as different.
  static const json kNull;
  return tarvend::json::same_value(a != nullptr ? *a : kNull, b != nullptr ? *b : kNull);
}

bool is_text(const json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

ordered_json conversion_reply(bool created, const json& output) {
  ordered_json reply = ordered_json::object();
  reply["created"] = created;
  reply["output"] = tarvend::json::to_ordered(output);
  return reply;
}

// An earlier conversion of the candidate answers with its output, checking nothing else.
Result<std::optional<ordered_json>> existing_conversion(Connection& db, const std::string& candidate_id) {
  // There are three outcomes: an error, an empty optional when no live relation exists, or the
  // finished reply. The filter texts must stay equal to those relation_links demands, or a
  // repeated request would not find the relation saved by the first.
  auto target = store::sqlite::query_value(
      db,
      "SELECT target_id FROM output_conversion_relations WHERE source_type='outputCandidate' AND source_id=? AND "
      "target_type='researchOutput' AND relation_type='converted_to' AND deleted_at IS NULL",
      {candidate_id});
  if (!target) return fail(err(target.error()));
  if (!target->has_value()) return std::optional<ordered_json>();
  const auto* target_id = std::get_if<std::string>(&**target);
  auto output = record(db, "outputs", target_id != nullptr ? *target_id : std::string());
  if (!output) return fail(output.error());
  // A live relation whose output is missing or marked deleted is refused; it does not fall through
  // to a new conversion.
  if (!*output) return fail(std::string(conv::kTargetMissing));
  if (const json* deleted = member_of(**output, "deleted_at"); deleted != nullptr && !deleted->is_null()) {
    return fail(std::string(conv::kTargetDeleted));
  }
  return std::optional<ordered_json>(conversion_reply(false, **output));
}

Result<bool> has_unresolved_blocking_gap(Connection& db, const std::string& candidate_id) {
  // One matching row is enough to block. Deleted relations, deleted gaps and gaps with status
  // resolved or abandoned do not count.
  auto row = store::sqlite::query_value(
      db,
      "SELECT 1 FROM output_conversion_relations r JOIN output_gaps g ON g.id=r.source_id WHERE "
      "r.source_type='outputGap' AND r.target_type='outputCandidate' AND r.target_id=? AND "
      "r.relation_type='blocks' AND r.deleted_at IS NULL AND g.deleted_at IS NULL AND g.status NOT IN "
      "('resolved','abandoned')",
      {candidate_id});
  if (!row) return fail(err(row.error()));
  return row->has_value();
}

// The output's provenance must name this candidate and the user's confirmation.
Result<void> check_provenance(const json& output, const std::string& candidate_id) {
  const json* provenance = member_of(output, "provenance");
  if (provenance == nullptr || !provenance->is_string()) return fail(std::string(conv::kProvenanceRequired));
  // Provenance is stored as text that itself contains JSON, so it is parsed first. A parse failure
  // returns the parser's error and not one of the conversion codes.
  auto parsed = tarvend::json::parse(provenance->get_ref<const std::string&>());
  if (!parsed) return fail(err(parsed.error()));
  const json* confirmed = member_of(*parsed, "confirmedByUser");
  // The confirmation must be the JSON boolean true; the number 1 or the text "true" is a mismatch.
  if (!is_text(member_of(*parsed, "sourceCandidateId"), candidate_id) || confirmed == nullptr ||
      *confirmed != json(true)) {
    return fail(std::string(conv::kProvenanceMismatch));
  }
  return {};
}

bool relation_links(const json& relation, const json& candidate, const std::string& candidate_id,
                    const std::string& output_id) {
  // The project is compared by presence as well as value: a relation without project_id does not
  // match a candidate whose project_id is null.
  return same_when_present(member_of(relation, "project_id"), member_of(candidate, "project_id")) &&
         is_text(member_of(relation, "source_id"), candidate_id) && is_text(member_of(relation, "target_id"), output_id) &&
         is_text(member_of(relation, "relation_type"), "converted_to") &&
         is_text(member_of(relation, "source_type"), "outputCandidate") &&
         is_text(member_of(relation, "target_type"), "researchOutput");
}

Result<ordered_json> convert_in_transaction(Connection& db, const json& input) {
  if (const json* confirmed = member_of(input, "confirmedByUser"); confirmed == nullptr || *confirmed != json(true)) {
    return refuse(conv::kConfirmationRequired);
  }
  const json* candidate_field = member_of(input, "candidateId");
  if (candidate_field == nullptr || !candidate_field->is_string()) return refuse(conv::kCandidateRequired);
  const std::string& candidate_id = candidate_field->get_ref<const std::string&>();

  // This must come before the staleness check. A converted candidate has status converted, so in
  // the other order a repeated request would be refused instead of getting its output back.
  auto existing = existing_conversion(db, candidate_id);
  if (!existing) return fail(existing.error());
  if (*existing) return std::move(**existing);

  auto candidate_row = record(db, "output_candidates", candidate_id);
  if (!candidate_row) return fail(candidate_row.error());
  if (!*candidate_row) return refuse(conv::kCandidateMissing);
  const json& candidate = **candidate_row;
  const json* deleted = member_of(candidate, "deleted_at");
  // The caller sends the updated_at it last saw. If it read the candidate at 10:00 and the row now
  // says 10:05, the conversion is refused, so it cannot act on an outdated view.
  if ((deleted != nullptr && !deleted->is_null()) || is_text(member_of(candidate, "status"), "converted") ||
      !same_or_null(member_of(candidate, "updated_at"), member_of(input, "expectedCandidateUpdatedAt"))) {
    return refuse(conv::kCandidateStale);
  }

  // Only an explicit false turns the gap check on; an absent member, null or true skips it.
  if (const json* allow = member_of(input, "allowUnresolvedGaps"); allow != nullptr && *allow == json(false)) {
    auto blocked = has_unresolved_blocking_gap(db, candidate_id);
    if (!blocked) return fail(blocked.error());
    if (*blocked) return refuse(conv::kUnresolvedGaps);
  }

  const json* output_field = member_of(input, "outputRecord");
  if (output_field == nullptr || !output_field->is_object()) return refuse(conv::kRecordInvalid);
  const json& output = *output_field;
  if (auto provenance = check_provenance(output, candidate_id); !provenance) return fail(provenance.error());
  // The project must agree in presence and value, while a task_id missing on one side and null on
  // the other still matches.
  if (!same_when_present(member_of(output, "project_id"), member_of(candidate, "project_id")) ||
      !same_or_null(member_of(output, "task_id"), member_of(candidate, "task_id"))) {
    return refuse(conv::kRelationMismatchCandidate);
  }
  // The candidate's planning task must still take outputs, imported or not.
  if (const json* task = member_of(candidate, "task_id"); task != nullptr && task->is_string()) {
    const json* project = member_of(candidate, "project_id");
    // The task is validated against its project, so a candidate with a task needs a project_id
    // that is text. Without a task this whole step is skipped.
    if (project == nullptr || !project->is_string()) return refuse(conv::kProjectRequired);
    if (auto valid = validate_task(db, task->get_ref<const std::string&>(), project->get_ref<const std::string&>());
        !valid) {
      return fail(valid.error());
    }
  }

  const json* output_id_field = member_of(output, "id");
  if (output_id_field == nullptr || !output_id_field->is_string()) return refuse(conv::kIdRequired);
  const std::string& output_id = output_id_field->get_ref<const std::string&>();
  // An id already present in outputs is refused before saving, so the conversion does not write
  // over an existing output.
  auto taken = record(db, "outputs", output_id);
  if (!taken) return fail(taken.error());
  if (*taken) return refuse(conv::kIdCollision);
  if (auto saved = store::records::save_record(db, "outputs", output, &validate_task_write); !saved) {
    return fail(saved.error());
  }

  // The candidate takes the output's own updated_at, so both rows carry the same time. The output
  // is already saved at this point, and a refusal here needs the transaction to remove it.
  const json* updated_at = member_of(output, "updated_at");
  if (updated_at == nullptr || !updated_at->is_string()) return refuse(conv::kTimeRequired);
  if (auto r = store::sqlite::execute(db, "UPDATE output_candidates SET status='converted',updated_at=? WHERE id=?",
                                      {updated_at->get<std::string>(), candidate_id});
      !r) {
    return fail(err(r.error()));
  }

  const json* relation = member_of(input, "relationRecord");
  if (relation == nullptr || !relation->is_object()) return refuse(conv::kRelationInvalid);
  // The relation comes from the caller, so its ends and types are checked against this candidate
  // and the new output before it is saved.
  if (!relation_links(*relation, candidate, candidate_id, output_id)) return refuse(conv::kRelationMismatch);
  if (auto saved = store::records::save_record(db, "output_conversion_relations", *relation, &validate_task_write);
      !saved) {
    return fail(saved.error());
  }

  // The reply carries the row as read back from the table, not the record the caller sent.
  auto stored = record(db, "outputs", output_id);
  if (!stored) return fail(stored.error());
  if (!*stored) return refuse(conv::kReadbackMissing);
  return conversion_reply(true, **stored);
}

}  // namespace

// The lookup of an earlier conversion, the checks and the writes share one transaction; splitting
// them would let the candidate change between check and write.
Result<ordered_json> convert_output_candidate(Connection& db, const json& input) {
  return transaction<ordered_json>(db, [&] { return convert_in_transaction(db, input); });
}

// Opens a connection for this one call; code that already has one can call
// convert_output_candidate directly.
Result<ordered_json> db_convert_output_candidate(app::AppHandle& app, const json& input) {
  auto db = store::open_connection(app);
  if (!db) return fail(db.error());
  return convert_output_candidate(*db, input);
}

}  // namespace tarvend::planning
