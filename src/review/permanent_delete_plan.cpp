// The confirmed impact plan of a permanent delete: its canonical text and digest, its
// decoding and target rules, the review's metadata inventory it must reproduce, and
// the stored targets it is compared with.
#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/json_record_fields.hpp"
#include "common/unicode.hpp"
#include "review/permanent_delete.hpp"
#include "review/typed_row_reader.hpp"

namespace tarvend::review::permanent_delete {

namespace {

// Every decoding failure of a plan or target ends in this one code; which member was at fault is
// not reported.
constexpr std::string_view kContractInvalid = "impact_plan_contract_invalid";
constexpr std::string_view kTargetInvalid = "impact_plan_target_invalid";
constexpr std::string_view kTargetDispositionInvalid = "impact_plan_target_disposition_invalid";
constexpr std::string_view kTargetRevisionInvalid = "review_permanent_delete_target_revision_invalid";

// Members of a plan and of a target, in the order of their array form.
constexpr std::array<std::string_view, 16> kPlanMembers = {
    "impactPlanVersion",     "lifecycleActionId",      "reviewId",
    "projectId",             "exactRecycleEntryId",    "sourceDeleteActionId",
    "expectedRecycleEntryRevision", "expectedPlanningEpoch", "expectedPlanningRevision",
    "expectedReviewUpdatedAt", "expectedReviewDeletedAt", "bindingTargets",
    "fileRefTargets",        "entityLinkTargets",      "changeLogTargets",
    "physicalFilesPreserved"};
// PlanFieldReader goes by position, so this order must stay the order of the reads in
// decode_target.
constexpr std::array<std::string_view, 7> kTargetMembers = {
    "targetId", "expectedRevision", "ownerType", "ownerId", "manuscriptChannel", "disposition", "reason"};

// Reads the fields of one record in order; the first failure is kept.
class PlanFieldReader {
 public:
  // The fields are held by reference, so they must outlive the reader; both decoders keep them in
  // a local.
  explicit PlanFieldReader(const json::RecordFields& fields) : fields_(fields) {}

  // The index moves on even when a read fails, so a bad member never shifts the ones after it.
  void text(std::string& out) { take(out, fields_.text(index_++)); }
  void optional_text(std::optional<std::string>& out) { take(out, fields_.optional_text(index_++)); }
  void i64(std::int64_t& out) { take(out, fields_.i64(index_++)); }
  // Only a real JSON boolean is taken; 1 or "true" fails the record.
  void boolean(bool& out) {
    auto member = fields_.member(index_++);
    if (!member || !(*member)->is_boolean()) {
      ok_ = false;
      return;
    }
    out = (*member)->get<bool>();
  }
  // An empty array is valid and adds nothing. When an element fails, the ones before it are
  // already in the output, so the list means nothing unless ok() holds.
  template <class Reader>
  void targets(std::vector<PermanentDeleteTarget>& out, Reader reader) {
    auto member = fields_.member(index_++);
    if (!member || !(*member)->is_array()) {
      ok_ = false;
      return;
    }
    for (const auto& element : **member) {
      auto target = reader(element);
      if (!target) {
        ok_ = false;
        return;
      }
      out.push_back(std::move(*target));
    }
  }
  bool ok() const { return ok_; }

 private:
  // A failed read leaves the output as it was and clears the flag, which nothing sets again. That
  // is why a decoder can read every field and ask ok() once at the end.
  template <class T, class R>
  void take(T& out, R&& read) {
    if (!read) {
      ok_ = false;
      return;
    }
    out = std::move(*read);
  }

  const json::RecordFields& fields_;
  std::size_t index_ = 0;
  bool ok_ = true;
};

Result<PermanentDeleteTarget> decode_target(const json::Json& value) {
  auto fields = json::RecordFields::read(value, "struct PermanentDeleteTarget", kTargetMembers);
  if (!fields) return fail(std::string(kContractInvalid));
  PermanentDeleteTarget t;
  PlanFieldReader r(*fields);
  r.text(t.target_id);
  r.text(t.expected_revision);
  // The three owner fields may be absent at this stage. Whether they must be present or must be
  // missing depends on the target's kind, which validate_target knows.
  r.optional_text(t.owner_type);
  r.optional_text(t.owner_id);
  r.optional_text(t.manuscript_channel);
  r.text(t.disposition);
  r.text(t.reason);
  if (!r.ok()) return fail(std::string(kContractInvalid));
  return t;
}

// An absent owner type compares unequal to "review", so it fails without a test of its own. The
// channel only has to be non-empty; its value is compared later with the inventory.
bool owned_by_review(const PermanentDeleteTarget& t, std::string_view review_id) {
  return t.owner_type == "review" && t.owner_id && *t.owner_id == review_id && t.manuscript_channel &&
         !t.manuscript_channel->empty();
}

// All three must be absent, not merely empty: an owner type of "" counts as present and fails.
bool unowned(const PermanentDeleteTarget& t) { return !t.owner_type && !t.owner_id && !t.manuscript_channel; }

// A record of the inventory and a target of the plan, as the tuple they are compared by.
using AgreementKey = std::array<std::string, 5>;

// The revision is compared as plain decimal text, so a stored 7 agrees with "7" but not with "07"
// or "+7".
AgreementKey key_of(const PermanentDeleteMetadataRecord& r) {
  return {r.id, std::to_string(r.revision), r.owner_type, r.owner_id, r.manuscript_channel};
}

// An absent owner field becomes "" and would equal an empty stored one. In prepare the targets
// have passed validate_target by then, so bindings and file references have all three fields
// filled.
AgreementKey key_of(const PermanentDeleteTarget& t) {
  return {t.target_id, t.expected_revision, t.owner_type.value_or(""), t.owner_id.value_or(""),
          t.manuscript_channel.value_or("")};
}

// Order counts as well as content. The inventory comes sorted by id, so a plan that lists b2
// before b1 disagrees with the rows b1, b2.
template <class Records>
bool same_sequence(const Records& records, const std::vector<PermanentDeleteTarget>& targets) {
  // Equal sizes are needed for the shared index below to stay in range.
  if (records.size() != targets.size()) return false;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (key_of(*records[i]) != key_of(targets[i])) return false;
  }
  return true;
}

// The rows of one inventory query.
Result<std::vector<PermanentDeleteMetadataRecord>> read_metadata_rows(sqlite::Connection& db, std::string_view sql,
                                                                      std::string_view review_id) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail("metadata_inventory_prepare_failed: " + stmt.error().message);
  if (auto b = stmt->bind_text(1, review_id); !b) return fail("metadata_inventory_query_failed: " + b.error().message);
  std::vector<PermanentDeleteMetadataRecord> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail("metadata_inventory_query_failed: " + row.error().message);
    // The end of the rows is the only successful way out; a review with no rows gives an empty
    // list.
    if (!*row) return out;
    // The seven reads follow the column order of both queries in read_inventory, so a column added
    // or moved there must be changed here too. The error is checked before the record is kept.
    PermanentDeleteMetadataRecord record;
    TypedRowReader r(*stmt);
    r.text(record.id);
    r.integer(record.revision);
    r.text(record.owner_type);
    r.text(record.owner_id);
    r.text(record.manuscript_channel);
    r.optional_text(record.deleted_at);
    r.optional_text(record.permanent_delete_status);
    if (r.error()) return fail("metadata_inventory_readback_failed: " + r.error()->message);
    out.push_back(std::move(record));
  }
}

}  // namespace

std::string canonicalize(const json::Json& value) { return json::dump_sorted(value); }

// The bytes are hashed as they come, so a caller who wants a digest of the canonical text must
// call canonicalize first, as checked_plan does.
std::string digest(std::string_view bytes) { return tarvend::digest::sha256_hex(bytes); }

// Checks only the shape: the members present, their types and no unlisted ones. Whether the values
// fit the request and the target rules is left to plan_identity_matches and validate_target.
Result<ConfirmedImpactPlan> decode_plan(const json::Json& value) {
  auto fields = json::RecordFields::read(value, "struct ConfirmedImpactPlan", kPlanMembers,
                                         json::UnlistedMembers::Refused);
  if (!fields) return fail(std::string(kContractInvalid));
  ConfirmedImpactPlan p;
  PlanFieldReader r(*fields);
  r.i64(p.impact_plan_version);
  r.text(p.lifecycle_action_id);
  r.text(p.review_id);
  r.text(p.project_id);
  r.text(p.exact_recycle_entry_id);
  r.text(p.source_delete_action_id);
  r.i64(p.expected_recycle_entry_revision);
  r.text(p.expected_planning_epoch);
  r.text(p.expected_planning_revision);
  r.text(p.expected_review_updated_at);
  r.text(p.expected_review_deleted_at);
  // The four lists have the same shape, so swapping two of these lines would still decode but put
  // targets under the wrong kind. They must follow the order in kPlanMembers.
  r.targets(p.binding_targets, decode_target);
  r.targets(p.file_ref_targets, decode_target);
  r.targets(p.entity_link_targets, decode_target);
  r.targets(p.change_log_targets, decode_target);
  r.boolean(p.physical_files_preserved);
  if (!r.ok()) return fail(std::string(kContractInvalid));
  return p;
}

// Returns the code of the first broken rule, or nothing when the target is acceptable. Wrong
// ownership is reported with the disposition code, as both are part of what a kind allows.
std::optional<std::string> validate_target(const PermanentDeleteTarget& t, PermanentDeleteTargetKind kind,
                                           std::string_view review_id) {
  if (t.target_id.empty() || t.expected_revision.empty() || unicode::trim_white_space_view(t.reason).empty()) {
    return std::string(kTargetInvalid);
  }
  // Stays false when no case matches, so a kind without a rule here is refused.
  bool allowed = false;
  switch (kind) {
    case PermanentDeleteTargetKind::Binding:
      allowed = t.disposition == as_str(PermanentDeleteDisposition::Delete) && owned_by_review(t, review_id);
      break;
    case PermanentDeleteTargetKind::FileRef:
      // A file reference may not be planned for deletion, only for terminalizing, while a binding
      // may only be deleted. Both must belong to this very review.
      allowed = t.disposition == as_str(PermanentDeleteDisposition::PermanentlyTerminalize) &&
                owned_by_review(t, review_id);
      break;
    case PermanentDeleteTargetKind::EntityLink:
      allowed = t.disposition == as_str(PermanentDeleteDisposition::Delete) && unowned(t);
      break;
    case PermanentDeleteTargetKind::ChangeLog:
      // Change log entries are the one kind with a choice of three dispositions. Like entity
      // links, they must carry no owner fields.
      allowed = (t.disposition == as_str(PermanentDeleteDisposition::Delete) ||
                 t.disposition == as_str(PermanentDeleteDisposition::Sanitize) ||
                 t.disposition == as_str(PermanentDeleteDisposition::KeepAuditOnly)) &&
                unowned(t);
      break;
  }
  if (!allowed) return std::string(kTargetDispositionInvalid);
  return std::nullopt;
}

// Puts the plan's targets in the order in which read_targets returns the stored ones: by kind,
// then by place in the list. Since the stored ones are sorted by id within a kind, each list of
// the plan must be in ascending id order to match. A change log list c2, c1 is read back as c1, c2
// and fails the comparison.
std::vector<PersistedPermanentDeleteTarget> expected_target_sequence(const ConfirmedImpactPlan& plan) {
  std::vector<PersistedPermanentDeleteTarget> out;
  const auto add = [&](const std::vector<PermanentDeleteTarget>& list, PermanentDeleteTargetKind kind) {
    for (const auto& t : list) out.push_back({std::string(as_str(kind)), t});
  };
  add(plan.binding_targets, PermanentDeleteTargetKind::Binding);
  add(plan.file_ref_targets, PermanentDeleteTargetKind::FileRef);
  add(plan.entity_link_targets, PermanentDeleteTargetKind::EntityLink);
  add(plan.change_log_targets, PermanentDeleteTargetKind::ChangeLog);
  return out;
}

// Takes an optional sign and decimal digits: "7", "+7" and "007" all give 7. An empty text, a lone
// sign, "-3" and "7a" are refused.
Result<std::int64_t> expected_target_revision(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return fail(std::string(kTargetRevisionInvalid));
  std::int64_t value = 0;
  // std::from_chars itself accepts a minus sign. Without this loop "+-5" would lose its plus,
  // parse as -5 and pass the later test, because the negative flag is not set.
  for (const char c : text) {
    if (c < '0' || c > '9') return fail(std::string(kTargetRevisionInvalid));
  }
  // A number above 9223372036854775807 consists of digits but does not fit, so it sets the error
  // and is refused.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return fail(std::string(kTargetRevisionInvalid));
  // "-0" is zero; any other negative value is refused.
  if (negative && value != 0) return fail(std::string(kTargetRevisionInvalid));
  return value;
}

// Runs two separate queries. Prepare calls it inside its immediate transaction, so there both
// lists show the same state of the database. Rows with a deleted_at are not filtered out, so a
// plan has to list them too.
Result<PermanentDeleteMetadataInventory> read_inventory(sqlite::Connection& db, std::string_view review_id) {
  // Bindings have no terminal status to read; the NULL keeps the seven columns that
  // read_metadata_rows expects.
  auto bindings = read_metadata_rows(
      db,
      "SELECT id,revision,owner_type,owner_id,manuscript_channel,deleted_at,NULL FROM manuscript_bindings "
      "WHERE owner_type='review' AND owner_id=?1 ORDER BY id ASC",
      review_id);
  if (!bindings) return fail(bindings.error());
  auto file_refs = read_metadata_rows(
      db,
      "SELECT id,revision,owner_type,owner_id,manuscript_channel,deleted_at,permanent_delete_status FROM file_refs "
      "WHERE owner_type='review' AND owner_id=?1 ORDER BY id ASC",
      review_id);
  if (!file_refs) return fail(file_refs.error());
  return PermanentDeleteMetadataInventory{std::string(review_id), std::move(*bindings), std::move(*file_refs)};
}

// Returns nothing when plan and inventory agree. Only bindings and file references are compared,
// since the inventory holds no entity links or change logs.
std::optional<std::string> inventory_disagreement(const PermanentDeleteMetadataInventory& inventory,
                                                  const ConfirmedImpactPlan& plan) {
  // These pointers refer to records inside the inventory and are used only during this call.
  std::vector<const PermanentDeleteMetadataRecord*> bindings;
  std::vector<const PermanentDeleteMetadataRecord*> live_file_refs;
  for (const auto& r : inventory.file_refs) {
    // A single file reference that already has a permanent-delete status refuses the whole plan,
    // even if the plan does not list it. This comes before the comparison, so its code wins over
    // the inventory conflict.
    if (r.permanent_delete_status) return std::string(codes::kAlreadyTerminalByOther);
    live_file_refs.push_back(&r);
  }
  for (const auto& r : inventory.bindings) bindings.push_back(&r);
  if (!same_sequence(bindings, plan.binding_targets) || !same_sequence(live_file_refs, plan.file_ref_targets)) {
    return std::string("impact_plan_metadata_inventory_conflict");
  }
  return std::nullopt;
}

Result<std::vector<PersistedPermanentDeleteTarget>> read_targets(sqlite::Connection& db,
                                                                 std::string_view lifecycle_action_id) {
  // The CASE gives the kinds the same order as expected_target_sequence. Sorting by the kind's
  // name would put entity_link before file_ref, and an unchanged plan would no longer match.
  auto stmt = db.prepare(
      "SELECT target_kind,target_id,expected_revision,owner_type,owner_id,manuscript_channel,disposition,reason "
      "FROM review_lifecycle_action_targets WHERE lifecycle_action_id=?1 ORDER BY CASE target_kind WHEN 'binding' "
      "THEN 1 WHEN 'file_ref' THEN 2 WHEN 'entity_link' THEN 3 ELSE 4 END,target_id ASC");
  if (!stmt) return fail("permanent_action_target_readback_prepare_failed: " + stmt.error().message);
  if (auto b = stmt->bind_text(1, lifecycle_action_id); !b) {
    return fail("permanent_action_target_readback_failed: " + b.error().message);
  }
  std::vector<PersistedPermanentDeleteTarget> out;
  while (true) {
    auto row = stmt->step();
    if (!row) {
      // A failure before the first collected row has a different prefix from one that cuts the
      // list short.
      return fail(std::string(out.empty() ? "permanent_action_target_readback_failed: "
                                          : "permanent_action_target_collect_failed: ") +
                  row.error().message);
    }
    // An action without targets, or an unknown action id, gives an empty list and no error.
    if (!*row) return out;
    PersistedPermanentDeleteTarget stored;
    TypedRowReader r(*stmt);
    r.text(stored.target_kind);
    r.text(stored.target.target_id);
    r.text(stored.target.expected_revision);
    r.optional_text(stored.target.owner_type);
    r.optional_text(stored.target.owner_id);
    r.optional_text(stored.target.manuscript_channel);
    r.text(stored.target.disposition);
    r.text(stored.target.reason);
    if (r.error()) return fail("permanent_action_target_collect_failed: " + r.error()->message);
    out.push_back(std::move(stored));
  }
}

// A mismatch is a normal false, while an error means the rows could not be read. Prepare uses this
// both to recognise a repeated request and to verify what it has just written.
Result<bool> targets_match_plan(sqlite::Connection& db, std::string_view lifecycle_action_id,
                                const ConfirmedImpactPlan& plan) {
  auto stored = read_targets(db, lifecycle_action_id);
  if (!stored) return fail(stored.error());
  // The comparison covers the number of targets, their order and their stored values.
  return *stored == expected_target_sequence(plan);
}

}  // namespace tarvend::review::permanent_delete
