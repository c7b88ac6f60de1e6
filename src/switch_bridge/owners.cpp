/*
 * Looks up which parent and project an owner row names, and checks whether a request's review
 * subtype fits the owner's kind. The lookup picks a statement and a failure code from a table
 * indexed by the kind's numeric value, runs the statement for one id and converts the cells under
 * strict type rules. The subtype functions touch no database: one validates the text of a request,
 * the other turns an envelope's stored subtype back into text.
 */
#include "switch_bridge/owners.hpp"

#include <sqlite3.h>

#include <array>

namespace tarvend::switch_bridge {

namespace {

// The owner kinds in their fixed order with their relationship reads. Only the run's
// statement names a parent; only the literature's project may be NULL.
struct OwnerKindEntry {
  std::string_view relationship_sql;  // empty: no read
  std::string_view failure_code;
};

// No entry names its kind: the position must equal the enumerator's value. Reordering either side
// would read the wrong table without an error at build time.
constexpr std::array<OwnerKindEntry, 9> kOwnerKinds{{
    {"SELECT project_id FROM experiments WHERE id=?1", "FORMAL_SWITCH_EXPERIMENT_RELATIONSHIP_READ_FAILED"},
    {"SELECT experiment_id,project_id FROM experiment_runs WHERE id=?1", "FORMAL_SWITCH_RUN_RELATIONSHIP_READ_FAILED"},
    {"SELECT primary_project_id FROM literatures WHERE id=?1", "FORMAL_SWITCH_LITERATURE_RELATIONSHIP_READ_FAILED"},
    {"", ""},
    {"SELECT project_id FROM result_items WHERE id=?1", "FORMAL_SWITCH_RESULT_ITEM_RELATIONSHIP_READ_FAILED"},
    {"SELECT project_id FROM findings WHERE id=?1", "FORMAL_SWITCH_FINDING_RELATIONSHIP_READ_FAILED"},
    {"SELECT project_id FROM output_candidates WHERE id=?1", "FORMAL_SWITCH_OUTPUT_CANDIDATE_RELATIONSHIP_READ_FAILED"},
    {"SELECT project_id FROM output_gaps WHERE id=?1", "FORMAL_SWITCH_OUTPUT_GAP_RELATIONSHIP_READ_FAILED"},
    {"SELECT project_id FROM outputs WHERE id=?1", "FORMAL_SWITCH_RESEARCH_OUTPUT_RELATIONSHIP_READ_FAILED"},
}};

// Column `index` as a text; NULL gives nothing when `nullable`, else the reason.
Result<std::optional<std::string>> relationship_text(const store::sqlite::Statement& row, int index, bool nullable) {
  // The stored type is tested before the text is fetched, because SQLite would otherwise convert a
  // number to text and hide the mismatch.
  const int type = row.column_type(index);
  if (type == SQLITE_TEXT) return std::optional<std::string>(row.column_text(index));
  if (type == SQLITE_NULL && nullable) return std::optional<std::string>();
  return fail("column " + row.column_name(index) + (type == SQLITE_NULL ? " is NULL" : " is not a text"));
}

}  // namespace

Result<ReferenceOwnerRelationships> reference_owner_relationships(store::sqlite::Connection& db,
                                                                  ReferenceOwnerKind kind, std::string_view owner_id) {
  // The kind's value must lie between 0 and 8, as the index is not checked.
  const auto& entry = kOwnerKinds[static_cast<std::size_t>(kind)];
  if (entry.relationship_sql.empty()) return ReferenceOwnerRelationships{};
  // Puts the kind's code in front of each failure, for example
  // FORMAL_SWITCH_FINDING_RELATIONSHIP_READ_FAILED:query returned no rows.
  const auto failed = [&](const std::string& text) { return fail(std::string(entry.failure_code) + ":" + text); };
  auto stmt = db.prepare(entry.relationship_sql);
  if (!stmt) return failed(stmt.error().message);
  if (auto b = stmt->bind_text(1, owner_id); !b) return failed(b.error().message);
  auto row = stmt->step();
  if (!row) return failed(row.error().message);
  // A missing row is a failure, so the empty result is left to kinds that have no statement.
  if (!*row) return failed("query returned no rows");
  if (kind == ReferenceOwnerKind::ExperimentRun) {
    // The parent is checked before the project, so if both cells are bad the parent is the one
    // reported.
    auto parent = relationship_text(*stmt, 0, false);
    if (!parent) return failed(parent.error());
    auto project = relationship_text(*stmt, 1, false);
    if (!project) return failed(project.error());
    return ReferenceOwnerRelationships{std::move(*parent), std::move(*project)};
  }
  auto project = relationship_text(*stmt, 0, kind == ReferenceOwnerKind::Literature);
  if (!project) return failed(project.error());
  return ReferenceOwnerRelationships{std::nullopt, std::move(*project)};
}

Result<std::optional<formal_switch::FormalSwitchReviewType>> canonical_owner_subtype(
    ReferenceOwnerKind kind, const std::optional<std::string>& review_type) {
  using Subtype = std::optional<formal_switch::FormalSwitchReviewType>;
  if (kind != ReferenceOwnerKind::Review) {
    // Presence alone decides: even an empty text is refused for a kind that is not a review.
    if (review_type) return fail("FORMAL_SWITCH_REFERENCE_OWNER_SUBTYPE_FORBIDDEN");
    return Subtype();
  }
  if (!review_type) return fail("FORMAL_SWITCH_REVIEW_SUBTYPE_REQUIRED");
  auto type = formal_switch::parse_review_type(*review_type);
  // The parser's own error is dropped for one fixed code, so callers see the same failure for any
  // unknown text.
  if (!type) return fail("FORMAL_SWITCH_REVIEW_SUBTYPE_INVALID");
  return Subtype(*type);
}

std::optional<std::string> envelope_subtype_text(const formal_switch::FormalSwitchImmutableEnvelopeV1& envelope) {
  if (!envelope.owner_subtype) return std::nullopt;
  return std::string(as_str(*envelope.owner_subtype));
}

}  // namespace tarvend::switch_bridge
