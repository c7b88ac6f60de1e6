/*
 * Writes a batch as rows of ai_standard_results and, when a settlement is replayed, compares the
 * stored rows with the batch instead of writing. Both paths validate a batch that is present
 * before they use its results. The insert goes row by row and opens no transaction of its own, so
 * a failure midway leaves the earlier rows for the caller's rollback to remove. The comparison
 * reads through read_standard_results and pairs rows with replayed results by position, so it
 * depends on the order of that query.
 */
#include "ai_results/standard_result_store.hpp"

#include <array>

#include "ai_foundation/call_attempt.hpp"
#include "ai_foundation/foundation.hpp"
#include "ai_results/standard_result_batch.hpp"
#include "ai_results/standard_results.hpp"
#include "common/json.hpp"
#include "common/json_record_fields.hpp"

namespace tarvend::ai_results {

namespace {

// Seventeen columns take fifteen parameters: the disposition is a literal, and ?15 fills both
// created_at and updated_at, so a new row has the two equal.
constexpr std::string_view kInsertStandardResult =
    "INSERT INTO ai_standard_results(id,batch_id,ordinal,conversation_id,parse_call_attempt_id,category,action,"
    "target_json,source_json,original_payload_json,visible_payload_json,visible_payload_fingerprint,"
    "target_snapshot_fingerprint,validation_issues_json,disposition,created_at,updated_at) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,'PENDING',?15,?15)";

// The compact, key-sorted texts of one result's JSON columns, in column order.
Result<std::array<std::string, 5>> standard_result_json_texts(const NewAIStandardResultInput& r) {
  std::array<std::string, 5> texts;
  // The order here fixes the meaning of texts[0] to texts[4]. The caller binds the first four
  // together and the fifth apart, because the two fingerprint columns lie between them.
  const std::pair<std::string_view, const nlohmann::json*> columns[] = {
      {"standardResult.target", &r.target},
      {"standardResult.source", &r.source},
      {"standardResult.originalPayload", &r.original_payload},
      {"standardResult.visiblePayload", &r.visible_payload},
      {"standardResult.validationIssues", &r.validation_issues}};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto text = ai_foundation::json_text(columns[i].first, *columns[i].second);
    if (!text) return fail(text.error());
    texts[i] = std::move(*text);
  }
  return texts;
}

Result<void> insert_one_standard_result(store::sqlite::Connection& db,
                                        const ai_foundation::AICallAttemptRecord& attempt,
                                        const NewAIStandardResultBatchInput& batch, const NewAIStandardResultInput& r) {
  // Serialized before the statement is prepared, and held in this frame until after the step, so
  // the bound views stay valid throughout.
  auto texts = standard_result_json_texts(r);
  if (!texts) return fail(texts.error());
  const auto persistence_failed = [](const store::sqlite::Error& e) {
    return ai_foundation::fail(ai_foundation::code::kPostProviderPersistenceFailed, e.message);
  };
  auto stmt = db.prepare(kInsertStandardResult);
  if (!stmt) return persistence_failed(stmt.error());
  int index = 1;
  // Each call moves the shared `index` on, so the calls must follow the parameter order. The first
  // leaves it at 3 for the ordinal, the nine texts of the next fill 4 to 12, the snapshot
  // fingerprint takes 13, and the last two texts take 14 and 15.
  const auto bind_texts = [&](std::initializer_list<std::string_view> values) -> Result<void> {
    for (std::string_view text : values) {
      if (auto bound = stmt->bind_text(index++, text); !bound) return persistence_failed(bound.error());
    }
    return {};
  };
  if (auto bound = bind_texts({r.id, batch.id}); !bound) return bound;
  if (auto bound = stmt->bind_int(index++, r.ordinal); !bound) return persistence_failed(bound.error());
  if (auto bound = bind_texts({attempt.conversation_id, attempt.id, r.category, r.action, (*texts)[0], (*texts)[1],
                               (*texts)[2], (*texts)[3], r.visible_payload_fingerprint});
      !bound) {
    return bound;
  }
  // Neither branch moves `index`; the single increment below serves both, so an absent fingerprint
  // still uses up its position.
  auto snapshot = r.target_snapshot_fingerprint ? stmt->bind_text(index, *r.target_snapshot_fingerprint)
                                                : stmt->bind_null(index);
  if (!snapshot) return persistence_failed(snapshot.error());
  ++index;
  if (auto bound = bind_texts({(*texts)[4], batch.created_at}); !bound) return bound;
  // The row is written only by this step, so a constraint of the table that refuses it shows up
  // here and not at the binds.
  if (auto done = stmt->step(); !done) return persistence_failed(done.error());
  return {};
}

// Whether a stored result still carries the origin the replayed one names. What the
// user changed since (the visible payload, the decisions) is not looked at.
bool same_standard_result_origin(const AIStandardResultRecord& stored, const NewAIStandardResultBatchInput& batch,
                                 const NewAIStandardResultInput& replayed) {
  // The visible payload's fingerprint and the validation issues are not compared either, so a
  // difference in those alone does not count as a conflict here. Two absent snapshot fingerprints
  // are equal; an absent and a present one are not.
  return stored.id == replayed.id && stored.batch_id == batch.id && stored.ordinal == replayed.ordinal &&
         stored.category == replayed.category && stored.action == replayed.action &&
         json::same_value(stored.target, replayed.target) && json::same_value(stored.source, replayed.source) &&
         json::same_value(stored.original_payload, replayed.original_payload) &&
         stored.target_snapshot_fingerprint == replayed.target_snapshot_fingerprint &&
         stored.created_at == batch.created_at;
}

}  // namespace

Result<void> insert_standard_result_batch(store::sqlite::Connection& db,
                                          const ai_foundation::AICallAttemptRecord& attempt,
                                          const NewAIStandardResultBatchInput& batch) {
  // The whole batch is checked before the first insert, so one that breaks a rule writes no row,
  // whichever result is at fault.
  if (auto valid = validate_standard_result_batch(attempt, batch); !valid) return valid;
  for (const NewAIStandardResultInput& r : batch.results) {
    if (auto inserted = insert_one_standard_result(db, attempt, batch, r); !inserted) return inserted;
  }
  return {};
}

Result<void> assert_idempotent_standard_result_batch(store::sqlite::Connection& db,
                                                     const ai_foundation::AICallAttemptRecord& attempt,
                                                     const std::optional<NewAIStandardResultBatchInput>& batch) {
  auto records = read_standard_results(db, attempt.conversation_id);
  if (!records) return fail(records.error());
  // Points into `records`, which must stay alive and unchanged until the comparison is done.
  std::vector<const AIStandardResultRecord*> kept;
  for (const AIStandardResultRecord& record : *records) {
    if (record.parse_call_attempt_id == attempt.id) kept.push_back(&record);
  }
  // No batch is not the same as a batch with an empty list: the latter goes on to validation
  // below.
  if (!batch) {
    if (kept.empty()) return {};
    return ai_foundation::fail(ai_foundation::code::kTerminalConflict,
                               "CallAttempt Standard Result batch cannot be removed on replay");
  }
  if (auto valid = validate_standard_result_batch(attempt, *batch); !valid) return valid;
  // The sizes are compared first because the loop indexes the replayed results by the stored
  // count. With 3 rows stored and 2 replayed, `same` is already false and the loop never runs.
  bool same = kept.size() == batch->results.size();
  // Rows of one batch share created_at and batch_id, so they arrive by ascending ordinal, and the
  // replayed results must be listed in that order to match.
  for (std::size_t k = 0; same && k < kept.size(); ++k) {
    same = same_standard_result_origin(*kept[k], *batch, batch->results[k]);
  }
  if (!same)
    return ai_foundation::fail(ai_foundation::code::kTerminalConflict,
                               "CallAttempt Standard Result batch cannot be overwritten");
  return {};
}

}  // namespace tarvend::ai_results
