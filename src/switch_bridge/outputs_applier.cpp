// The one applier of the five research-output owners (result items, findings, output
// candidates, output gaps, research outputs). Each keeps a lead section in a plain
// column and five structured sections as entries of the JSON array in
// `structured_summary`, beside entries of other keys that belong to nobody and that a
// switch leaves in place. Which table, columns and keys apply is fixed per owner type.
#include <array>
#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/json.hpp"
#include "switch_bridge/appliers.hpp"
#include "switch_bridge/descriptors.hpp"
#include "switch_bridge/json_fields.hpp"

namespace tarvend::switch_bridge {

namespace fs = formal_switch;
using nlohmann::json;
using store::sqlite::Connection;

namespace {

// The statements share fixed positions, so the methods need no knowledge of the table. `core`
// yields project, lead and array in that order; `update` takes lead, array, time and id as ?1 to
// ?4. `unowned_columns` must equal the number of columns that `unowned` selects.
struct OutputsOwnerSql {
  ReferenceOwnerKind kind;
  std::string_view core;
  std::string_view unowned;
  int unowned_columns;
  std::string_view update;
  std::string_view lifecycle;
};

// The lead column is `summary` for result items and findings and `description` for the other
// three. Each unowned list leaves out the lead, `structured_summary` and `updated_at`, the columns
// a switch writes, so the digest over it survives a switch.
constexpr std::array<OutputsOwnerSql, 5> kOutputsOwners{{
    {ReferenceOwnerKind::ResultItem, "SELECT project_id,summary,structured_summary FROM result_items WHERE id=?1",
     "SELECT id,project_id,route_id,task_id,experiment_id,experiment_run_id,source_type,source_id,title,result_type,"
     "status,value_json,unit,file_ref_id,tags,is_asset,asset_marked_at,asset_reason,asset_quality,usable_for,"
     "schema_version,custom_fields,created_at,deleted_at FROM result_items WHERE id=?1",
     24, "UPDATE result_items SET summary=?1,structured_summary=?2,updated_at=?3 WHERE id=?4 AND deleted_at IS NULL",
     "SELECT deleted_at FROM result_items WHERE id=?1"},
    {ReferenceOwnerKind::Finding, "SELECT project_id,summary,structured_summary FROM findings WHERE id=?1",
     "SELECT id,project_id,route_id,task_id,experiment_id,title,status,finding_type,confidence,maturity,tags,"
     "schema_version,custom_fields,created_at,deleted_at FROM findings WHERE id=?1",
     15, "UPDATE findings SET summary=?1,structured_summary=?2,updated_at=?3 WHERE id=?4 AND deleted_at IS NULL",
     "SELECT deleted_at FROM findings WHERE id=?1"},
    {ReferenceOwnerKind::OutputCandidate,
     "SELECT project_id,description,structured_summary FROM output_candidates WHERE id=?1",
     "SELECT id,project_id,route_id,task_id,title,candidate_type,status,maturity,priority,tags,schema_version,"
     "custom_fields,created_at,deleted_at FROM output_candidates WHERE id=?1",
     14,
     "UPDATE output_candidates SET description=?1,structured_summary=?2,updated_at=?3 WHERE id=?4 AND deleted_at IS "
     "NULL",
     "SELECT deleted_at FROM output_candidates WHERE id=?1"},
    {ReferenceOwnerKind::OutputGap, "SELECT project_id,description,structured_summary FROM output_gaps WHERE id=?1",
     "SELECT id,project_id,title,gap_type,status,priority,related_task_id,related_route_node_id,resolved_at,"
     "schema_version,custom_fields,created_at,deleted_at FROM output_gaps WHERE id=?1",
     13, "UPDATE output_gaps SET description=?1,structured_summary=?2,updated_at=?3 WHERE id=?4 AND deleted_at IS NULL",
     "SELECT deleted_at FROM output_gaps WHERE id=?1"},
    {ReferenceOwnerKind::ResearchOutput, "SELECT project_id,description,structured_summary FROM outputs WHERE id=?1",
     "SELECT id,project_id,task_id,experiment_id,output_name,output_type,status,usable_for_paper,provenance,"
     "created_at,deleted_at FROM outputs WHERE id=?1",
     11, "UPDATE outputs SET description=?1,structured_summary=?2,updated_at=?3 WHERE id=?4 AND deleted_at IS NULL",
     "SELECT deleted_at FROM outputs WHERE id=?1"},
}};

// Searches by kind, so the order of the table does not matter. A null result is how the rest of
// the code recognises a kind that this applier does not handle.
const OutputsOwnerSql* outputs_sql(ReferenceOwnerKind kind) {
  for (const auto& entry : kOutputsOwners) {
    if (entry.kind == kind) return &entry;
  }
  return nullptr;
}

// A missing key and a key that is not text give the same empty result.
// parse_outputs_structured_summary refuses both, which is why later code dereferences the result
// for parsed entries.
std::optional<std::string> entry_key(const json& element) {
  const auto it = element.find("key");
  if (it == element.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The empty text and no value are stored alike.
std::optional<std::string> non_empty(std::optional<std::string> text) {
  // Applying writes a missing value as "", and this turns it back into none on the next read, so a
  // section without a value survives the round trip.
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Holds no state. Each method first derives the contract from the envelope, which fixes the table
// and keys and rejects a wrong kind or channel before any row is touched.
class OutputsApplier final : public fs::FormalSwitchOwnerApplierV1 {
 public:
  // Reports the lead and structured sections, then splits the stored entries in two. Controlled
  // ones feed the context digest and uncontrolled ones the unowned digest, so each entry counts in
  // exactly one of them.
  Result<fs::OwnerProtectedStateV1> read_owner_state(Connection& db,
                                                     const fs::FormalSwitchImmutableEnvelopeV1& e) const override {
    auto contract = OutputsOwnerContract::from_envelope(e.manuscript_channel, e.owner_type);
    if (!contract) return std::unexpected(contract.error());
    auto core = read_outputs_owner_core(db, contract->kind, e.owner_id);
    if (!core) return std::unexpected(core.error());
    auto entries = parse_outputs_structured_summary(core->structured_summary, *contract);
    if (!entries) return std::unexpected(entries.error());

    fs::OwnerProtectedStateV1 state;
    state.project_id = core->project_id;
    // The lead goes first and the structured keys follow, the same order in which the contract cut
    // them from the section list.
    state.protected_fields.push_back({std::string(contract->lead_key), non_empty(core->lead)});
    for (const auto key : contract->structured_keys) {
      // A key without a stored entry is still reported, without a value, so the number of fields
      // does not depend on what the row holds.
      std::optional<std::string> value;
      for (const auto& element : *entries) {
        if (entry_key(element) != key) continue;
        const auto it = element.find("value");
        if (it == element.end() || !it->is_string()) return fail("FORMAL_SWITCH_OUTPUTS_CONTROLLED_VALUE_INVALID");
        value = non_empty(it->get<std::string>());
        // One match is enough, because parsing has refused a second entry for a controlled key.
        break;
      }
      state.protected_fields.push_back({std::string(key), std::move(value)});
    }

    std::vector<json> controlled, uncontrolled;
    // A stored entry under the lead key counts as controlled here. Its value does not appear among
    // the protected fields, since the lead is read from its column, but it does enter the context
    // digest.
    for (const auto& element : *entries) {
      (contract->controls(*entry_key(element)) ? controlled : uncontrolled).push_back(element);
    }
    std::string context;
    // The kind opens the digest input, so equal texts in two kinds of owner do not produce the
    // same input.
    append_sql_value(context, std::string(as_str(contract->kind)));
    append_sql_value(context, core->project_id);
    for (const auto& field : state.protected_fields) append_sql_value(context, optional_text_value(field.value));
    // Whole entries go in, not just their values. A changed `order` therefore alters the digest,
    // and so does an entry holding "" compared with no entry, though both read as no value above.
    append_json_frame(context, sorted_compact_array(controlled));
    state.context_summary_input_digest = digest::sha256(context);

    // The dereference holds because from_envelope admits only kinds that are in the table.
    const auto& sql = *outputs_sql(contract->kind);
    auto row =
        read_sql_values(db, sql.unowned, e.owner_id, sql.unowned_columns, "FORMAL_SWITCH_OUTPUTS_UNOWNED_READ_FAILED");
    if (!row) return std::unexpected(row.error());
    std::string unowned;
    for (const auto& value : *row) append_sql_value(unowned, value);
    // Uncontrolled entries enter in stored order, the order apply_owned_fields keeps, so moving
    // their block behind the controlled entries does not alter this digest.
    append_json_frame(unowned, sorted_compact_array(uncontrolled));
    state.unowned_state_digest = digest::sha256(unowned);
    return state;
  }

  // Unlike the literature lifecycle read, this one fails on a wrong channel, because the contract
  // is needed to choose the table.
  Result<fs::OwnerLifecycleV1> read_owner_lifecycle(Connection& db,
                                                    const fs::FormalSwitchImmutableEnvelopeV1& e) const override {
    auto contract = OutputsOwnerContract::from_envelope(e.manuscript_channel, e.owner_type);
    if (!contract) return std::unexpected(contract.error());
    return owner_lifecycle_of_row(db, outputs_sql(contract->kind)->lifecycle, e.owner_id,
                                  "FORMAL_SWITCH_OUTPUTS_LIFECYCLE_READ_FAILED");
  }

  // Rebuilds the whole array from a new read of the row and writes it together with the lead in
  // one UPDATE, so the two cannot be stored apart.
  Result<void> apply_owned_fields(Connection& db, const fs::FormalSwitchImmutableEnvelopeV1& e) const override {
    auto contract = OutputsOwnerContract::from_envelope(e.manuscript_channel, e.owner_type);
    if (!contract) return std::unexpected(contract.error());
    // The lead key is among the requested sections. The at() calls below throw on an absent key,
    // so each section must be in the map even when it has no value.
    auto values = replacement_map(e.replacement_dto, contract->section_keys());
    if (!values) return std::unexpected(values.error());
    auto core = read_outputs_owner_core(db, contract->kind, e.owner_id);
    if (!core) return std::unexpected(core.error());
    auto entries = parse_outputs_structured_summary(core->structured_summary, *contract);
    if (!entries) return std::unexpected(entries.error());

    // The five structured entries in key order, then the uncontrolled ones as they
    // stood; a stored entry for the lead key goes with the other controlled ones.
    std::vector<json> next;
    // Orders run from 2 for the first structured key to 6 for the fifth. Every key gets an entry,
    // with "" for a missing value, whereas the literature applier leaves such an entry out. With
    // structured keys A to E, a stored [X, B, A] becomes [A, B, C, D, E, X].
    for (std::size_t i = 0; i < contract->structured_keys.size(); ++i) {
      const auto key = contract->structured_keys[i];
      const auto& value = values->at(std::string(key));
      next.push_back(json{{"key", key}, {"order", static_cast<std::int64_t>(i) + 2}, {"value", value.value_or("")}});
    }
    // The key is tested before the element is moved, and the moved-from list is not used again.
    for (auto& element : *entries) {
      if (!contract->controls(*entry_key(element))) next.push_back(std::move(element));
    }
    const auto structured = sorted_compact_array(next);
    // The lead column is written as text, never NULL.
    const std::string lead = values->at(std::string(contract->lead_key)).value_or("");

    // The envelope's time, never the clock: a repeated write stores the same values.
    auto updated_at = timestamp_from_envelope(e.created_at_epoch_ms);
    if (!updated_at) return std::unexpected(updated_at.error());
    // The values follow the placeholders ?1 to ?4 shared by all five statements. A row deleted in
    // the meantime fails the `deleted_at IS NULL` condition, so nothing is written to it.
    return update_one_live_row(db, outputs_sql(contract->kind)->update, {lead, structured, *updated_at, e.owner_id},
                               "FORMAL_SWITCH_OUTPUTS_APPLIER_FAILED", "FORMAL_SWITCH_OUTPUTS_APPLIER_CAS_FAILED");
  }
};

}  // namespace

// Primary can be fixed here because from_envelope builds a contract for no other channel.
std::span<const std::string_view> OutputsOwnerContract::section_keys() const {
  return *owner_key_list(kind, ReferenceManuscriptChannel::Primary, std::nullopt);
}

// The lead key counts as controlled although its text lives in a column. That way a stray array
// entry under it is dropped on a switch instead of being kept as foreign.
bool OutputsOwnerContract::controls(std::string_view key) const {
  return key == lead_key || std::ranges::find(structured_keys, key) != structured_keys.end();
}

Result<OutputsOwnerContract> OutputsOwnerContract::from_envelope(ReferenceManuscriptChannel channel,
                                                                 ReferenceOwnerKind kind) {
  // The kind is tested first, so an owner of another kind gets the owner code whatever its
  // channel. The test also ensures that later outputs_sql lookups for this contract find an entry.
  if (!outputs_sql(kind)) return fail("FORMAL_SWITCH_OUTPUTS_OWNER_NOT_ADMITTED");
  if (channel != ReferenceManuscriptChannel::Primary) return fail("FORMAL_SWITCH_OUTPUTS_CHANNEL_INVALID");
  OutputsOwnerContract contract;
  contract.kind = kind;
  const auto keys = *owner_key_list(kind, channel, std::nullopt);
  // front() needs a non-empty list. A list of six keys splits into the lead and five structured
  // ones, keeping their order.
  contract.lead_key = keys.front();
  contract.structured_keys = keys.subspan(1);
  return contract;
}

// Can be called without a contract, so it checks the kind itself before using the table entry.
Result<OutputsOwnerCore> read_outputs_owner_core(Connection& db, ReferenceOwnerKind kind, std::string_view owner_id) {
  const auto* sql = outputs_sql(kind);
  if (!sql) return fail("FORMAL_SWITCH_OUTPUTS_OWNER_NOT_ADMITTED");
  constexpr std::string_view kFailed = "FORMAL_SWITCH_OUTPUTS_OWNER_READ_FAILED";
  auto row = read_sql_values(db, sql->core, owner_id, 3, kFailed);
  if (!row) return std::unexpected(row.error());
  const auto* project = std::get_if<std::string>(&(*row)[0]);
  const auto* structured = std::get_if<std::string>(&(*row)[2]);
  const auto* lead = std::get_if<std::string>(&(*row)[1]);
  // NULL has to be told apart from a wrong type: a NULL lead is allowed and means no value, while
  // a number or blob is an error. Project and array must both be text.
  const bool lead_null = std::holds_alternative<store::sqlite::Null>((*row)[1]);
  if (!project) return fail(std::string(kFailed) + ":column project_id is not a text");
  if (!lead && !lead_null) return fail(std::string(kFailed) + ":lead column is not a text");
  if (!structured) return fail(std::string(kFailed) + ":column structured_summary is not a text");
  // The lead stays empty for NULL and is filled only from text, so "" and NULL still differ in the
  // core. non_empty merges them later.
  OutputsOwnerCore core{*project, std::nullopt, *structured};
  if (lead) core.lead = *lead;
  return core;
}

// Stricter than the literature parser: blank text is refused because it is not JSON, and every
// element must be an object with a text key, even one nobody controls. "[]" gives an empty list.
Result<std::vector<json>> parse_outputs_structured_summary(std::string_view text,
                                                           const OutputsOwnerContract& contract) {
  auto parsed = tarvend::json::parse(text);
  if (!parsed || !parsed->is_array()) return fail("FORMAL_SWITCH_OUTPUTS_STRUCTURED_SUMMARY_INVALID");
  std::vector<json> elements(parsed->begin(), parsed->end());
  std::map<std::string, int, std::less<>> counted;
  for (const auto& element : elements) {
    if (!element.is_object()) return fail("FORMAL_SWITCH_OUTPUTS_STRUCTURED_FIELD_INVALID");
    const auto key = entry_key(element);
    if (!key) return fail("FORMAL_SWITCH_OUTPUTS_STRUCTURED_KEY_INVALID");
    // Entries of other keys skip the remaining checks, so they may repeat a key and hold a value
    // of any type, or none.
    if (!contract.controls(*key)) continue;
    ++counted[*key];
    const auto value = element.find("value");
    // Null is not accepted as "no value" for a controlled key; an entry without a value has to
    // carry "".
    if (value == element.end() || !value->is_string()) return fail("FORMAL_SWITCH_OUTPUTS_CONTROLLED_VALUE_INVALID");
  }
  // Duplicates are judged after the full pass, so a malformed element anywhere in the array is
  // reported ahead of a repeated key.
  for (const auto& [key, count] : counted) {
    if (count > 1) return fail("FORMAL_SWITCH_OUTPUTS_CONTROLLED_FIELD_DUPLICATE");
  }
  return elements;
}

const fs::FormalSwitchOwnerApplierV1& outputs_applier() {
  // One stateless instance, built on first use and valid until the program ends.
  static const OutputsApplier applier;
  return applier;
}

}  // namespace tarvend::switch_bridge
