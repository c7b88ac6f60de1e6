// The literature applier. A literature record switches two manuscripts, its outline
// and its dedicated notes; their sections live in the record's row: the outline's
// summary in `abstract`, every other section as one entry of the JSON array in
// `custom_fields`, among entries that belong to the other channel or to nobody. A
// switch rewrites only its own channel's entries and leaves every other element in
// its place and order.
#include <sqlite3.h>

#include <array>
#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "switch_bridge/appliers.hpp"
#include "switch_bridge/descriptors.hpp"
#include "switch_bridge/json_fields.hpp"

namespace tarvend::switch_bridge {

namespace fs = formal_switch;
using nlohmann::json;
using store::sqlite::Connection;

namespace {

using Channel = ReferenceManuscriptChannel;

// The custom-field key of each section after the outline's summary, in section order.
constexpr std::array<std::string_view, 6> kOutlineCustomKeys = {"outlineResearchProblem", "outlineApplicationObject",
                                                                "outlineMethodOverview",  "outlineMainConclusion",
                                                                "outlineLimitations",     "outlineOther"};
// Position ties these arrays to the section lists: literature_custom_key pairs section and key by
// index, so each array must keep the order of its channel's sections. A swap here would store one
// section's text under another's key without raising any error.
constexpr std::array<std::string_view, 6> kNotesCustomKeys = {
    "knowledgeProjectSummary",  "knowledgeProjectRelevance",      "knowledgeRelatedObjectNotes",
    "knowledgeReusableMethods", "knowledgeComparableConclusions", "knowledgeOther"};

// Any channel other than the outline gets the notes' keys, so a caller has to rule out Primary
// first. The span points into constant arrays and stays valid for the whole run.
std::span<const std::string_view> owned_custom_keys(Channel channel) {
  return channel == Channel::LiteratureOutline ? std::span<const std::string_view>(kOutlineCustomKeys)
                                               : std::span<const std::string_view>(kNotesCustomKeys);
}

// The group goes into newly written entries only. Matching looks at `id` and `name`, so a stored
// entry with another group, or none, is still found.
std::string_view group_name(Channel channel) {
  return channel == Channel::LiteratureOutline ? "literatureStructuredOutline" : "literatureKnowledgeDeposit";
}

// The string test has to come before get_ref, which throws when the member holds another type. A
// number or null under `id` or `name` therefore counts as no match.
bool member_is(const json& element, const char* name, std::string_view key) {
  const auto it = element.find(name);
  return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == key;
}

// The sections' stored places, in section order; the outline's summary is `abstract`.
Result<Channel> literature_channel(const fs::FormalSwitchImmutableEnvelopeV1& e) {
  // Primary can parse as a channel yet has no sections here. Refusing it leaves two possible
  // channels, which the two-way choices in owned_custom_keys and group_name depend on.
  auto channel = parse_reference_channel(e.owner_type, as_str(e.manuscript_channel));
  if (!channel) return std::unexpected(channel.error());
  if (*channel == Channel::Primary) return fail("FORMAL_SWITCH_LITERATURE_CHANNEL_INVALID");
  return *channel;
}

// The result is dereferenced unchecked, so the channel must be one that has a literature section
// list. The callers pass one that came through literature_channel or the guard in
// literature_custom_key.
std::span<const std::string_view> section_keys(Channel channel) {
  return *owner_key_list(ReferenceOwnerKind::Literature, channel, std::nullopt);
}

// The 25 (outline) or 26 (dedicated notes: `abstract` is not its own) columns a
// switch of the channel must leave alone, besides the array's foreign elements.
constexpr std::string_view kOutlineUnownedSql =
    "SELECT id,title,authors,year,venue,publication_type,keywords,doi,url,pdf_path,local_file_path,bibtex_key,"
    "citation_key,external_ids,reading_status,importance,primary_project_id,tags,is_archived,archived_at,"
    "schema_version,source,ai_metadata,created_at,deleted_at FROM literatures WHERE id=?1";
constexpr std::string_view kNotesUnownedSql =
    "SELECT id,title,authors,year,venue,publication_type,abstract,keywords,doi,url,pdf_path,local_file_path,"
    "bibtex_key,citation_key,external_ids,reading_status,importance,primary_project_id,tags,is_archived,"
    "archived_at,schema_version,source,ai_metadata,created_at,deleted_at FROM literatures WHERE id=?1";

// The stored `custom_fields` cell: NULL and text both read; any other class is not an
// array.
Result<std::vector<json>> parse_cell(const SqlValue& cell) {
  // NULL becomes an empty list instead of an error, so a record that has no entries yet can still
  // be read and switched.
  if (std::holds_alternative<store::sqlite::Null>(cell)) return parse_literature_custom_fields(std::nullopt);
  if (const auto* text = std::get_if<std::string>(&cell)) return parse_literature_custom_fields(*text);
  return fail("FORMAL_SWITCH_LITERATURE_CUSTOM_FIELDS_INVALID");
}

// The class holds no state: each method works from the envelope and the connection it is given,
// which lets one shared instance serve every call. Reading and applying go through the same
// parse_cell, so an array that the read refuses is not rewritten either.
class LiteratureApplier final : public fs::FormalSwitchOwnerApplierV1 {
 public:
  // Builds three results from one record: the channel's section values, a digest of descriptive
  // columns plus those values, and a digest of what the channel does not own. Changing a section
  // moves the first digest but not the second; changing a foreign entry moves the second but not
  // the first.
  Result<fs::OwnerProtectedStateV1> read_owner_state(Connection& db,
                                                     const fs::FormalSwitchImmutableEnvelopeV1& e) const override {
    auto channel = literature_channel(e);
    if (!channel) return std::unexpected(channel.error());
    // The cells are used by position below: 0 is the project, 1 the abstract, 2 the array.
    auto row = read_sql_values(db, "SELECT primary_project_id,abstract,custom_fields FROM literatures WHERE id=?1",
                               e.owner_id, 3, "FORMAL_SWITCH_LITERATURE_OWNER_READ_FAILED");
    if (!row) return std::unexpected(row.error());
    auto fields = parse_cell((*row)[2]);
    if (!fields) return std::unexpected(fields.error());

    fs::OwnerProtectedStateV1 state;
    if (const auto* project = std::get_if<std::string>(&(*row)[0])) state.project_id = *project;
    for (const auto key : section_keys(*channel)) {
      // Starts empty for each section, so one without a stored entry is still pushed, without a
      // value. The list thus has one item per section, in section order.
      std::optional<std::string> value;
      const auto custom_key = literature_custom_key(*channel, key);
      // The summary has to be handled before the missing-key test, because literature_custom_key
      // gives nothing for the outline's first section. An abstract that is not text reads as no
      // value.
      if (*channel == Channel::LiteratureOutline && key == "summary") {
        if (const auto* text = std::get_if<std::string>(&(*row)[1])) value = *text;
      } else if (!custom_key) {
        // Reached when a section has no custom key and is not the outline's summary, which means
        // the section list and the key tables disagree.
        return fail("FORMAL_SWITCH_LITERATURE_MAPPING_INVALID");
      } else {
        // The first match settles the section, since parse_literature_custom_fields has already
        // refused a second element with the same key.
        for (const auto& element : *fields) {
          if (!literature_custom_field_matches(element, *custom_key)) continue;
          const auto it = element.find("value");
          // A text is taken as it stands, even an empty one. A missing or null `value` means the
          // section has none, and anything else, such as the number 5, fails the read.
          if (it != element.end() && it->is_string()) {
            value = it->get<std::string>();
          } else if (it != element.end() && !it->is_null()) {
            return fail("FORMAL_SWITCH_LITERATURE_CONTROLLED_VALUE_INVALID");
          }
          break;
        }
      }
      state.protected_fields.push_back({std::string(key), std::move(value)});
    }

    // Column order is part of the digest: values are appended as selected, so reordering this
    // SELECT changes the digest of every record.
    auto context = read_sql_values(
        db, "SELECT title,authors,year,publication_type,venue,doi,url,importance,keywords FROM literatures WHERE id=?1",
        e.owner_id, 9, "FORMAL_SWITCH_LITERATURE_CONTEXT_READ_FAILED");
    if (!context) return std::unexpected(context.error());
    std::string buffer;
    for (const auto& value : *context) append_sql_value(buffer, value);
    // Sections without a value are appended too, so each keeps its position in the digest input.
    for (const auto& field : state.protected_fields) append_sql_value(buffer, optional_text_value(field.value));
    state.context_summary_input_digest = digest::sha256(buffer);

    // The array parsed above is handed on, so the sections and the unowned digest rest on the same
    // reading of the cell.
    auto unowned = literature_unowned_digest(db, e.owner_id, *channel, *fields);
    if (!unowned) return std::unexpected(unowned.error());
    state.unowned_state_digest = *unowned;
    return state;
  }

  // No channel check is made, because `deleted_at` belongs to the record and holds for both of its
  // manuscripts.
  Result<fs::OwnerLifecycleV1> read_owner_lifecycle(Connection& db,
                                                    const fs::FormalSwitchImmutableEnvelopeV1& e) const override {
    return owner_lifecycle_of_row(db, "SELECT deleted_at FROM literatures WHERE id=?1", e.owner_id,
                                  "FORMAL_SWITCH_LITERATURE_LIFECYCLE_READ_FAILED");
  }

  // Reads the array again, swaps the channel's entries in memory and writes the whole cell back
  // with one UPDATE. Each step that can fail comes before that statement, so an early return
  // leaves the row as it was.
  Result<void> apply_owned_fields(Connection& db, const fs::FormalSwitchImmutableEnvelopeV1& e) const override {
    auto channel = literature_channel(e);
    if (!channel) return std::unexpected(channel.error());
    // The at() calls below throw on a key the map lacks, so every section of the channel must be
    // in it, with an empty optional where there is no value.
    auto values = replacement_map(e.replacement_dto, section_keys(*channel));
    if (!values) return std::unexpected(values.error());
    auto cell = read_sql_values(db, "SELECT custom_fields FROM literatures WHERE id=?1", e.owner_id, 1,
                                "FORMAL_SWITCH_LITERATURE_CUSTOM_FIELDS_READ_FAILED");
    if (!cell) return std::unexpected(cell.error());
    auto fields = parse_cell((*cell)[0]);
    if (!fields) return std::unexpected(fields.error());

    // The channel's own entries go; everything else keeps its place and order, and the
    // new entries follow in section order. A section without a value has no entry.
    const auto owned = owned_custom_keys(*channel);
    std::vector<json> next;
    // For an outline switch, a stored [X, outlineOther, Y] with new limitations and other texts
    // becomes [X, Y, outlineLimitations, outlineOther], where X and Y are foreign.
    for (auto& element : *fields) {
      // Only this channel's keys are tested, so the other manuscript's entries count as foreign
      // here, as do elements that are not objects.
      const bool is_owned = std::ranges::any_of(
          owned, [&](std::string_view key) { return literature_custom_field_matches(element, key); });
      if (!is_owned) next.push_back(std::move(element));
    }
    for (const auto key : section_keys(*channel)) {
      const auto custom_key = literature_custom_key(*channel, key);
      const auto& value = values->at(std::string(key));
      // The outline's summary has no custom key and is skipped here; it goes to `abstract` below.
      if (!custom_key || !value) continue;
      // The entry is built anew from five members, so extra members of the replaced entry are
      // lost. Either `id` or `name` would be enough for a later read to find it.
      next.push_back(json{{"group", group_name(*channel)},
                          {"id", *custom_key},
                          {"name", *custom_key},
                          {"value", *value},
                          {"valueType", "text"}});
    }
    const auto custom_fields = sorted_compact_array(next);

    // The envelope's time, never the clock: a repeated write stores the same values.
    auto updated_at = timestamp_from_envelope(e.created_at_epoch_ms);
    // `updated_at` is in neither unowned column list, so setting it leaves the unowned digest
    // unchanged.
    if (!updated_at) return std::unexpected(updated_at.error());
    constexpr std::string_view kFailed = "FORMAL_SWITCH_LITERATURE_APPLIER_FAILED";
    constexpr std::string_view kCasFailed = "FORMAL_SWITCH_LITERATURE_APPLIER_CAS_FAILED";
    if (*channel == Channel::LiteratureOutline) {
      const auto& summary = values->at("summary");
      // A missing summary is stored as NULL, which the next read reports as no value.
      store::sqlite::Value abstract = summary ? store::sqlite::Value(*summary) : store::sqlite::Null{};
      return update_one_live_row(
          db, "UPDATE literatures SET abstract=?1,custom_fields=?2,updated_at=?3 WHERE id=?4 AND deleted_at IS NULL",
          {abstract, custom_fields, *updated_at, e.owner_id}, kFailed, kCasFailed);
    }
    // The notes' statement leaves `abstract` out, because for this channel it is an unowned column
    // and part of the unowned digest.
    return update_one_live_row(
        db, "UPDATE literatures SET custom_fields=?1,updated_at=?2 WHERE id=?3 AND deleted_at IS NULL",
        {custom_fields, *updated_at, e.owner_id}, kFailed, kCasFailed);
  }
};

}  // namespace

// Blank text gives an empty list, while valid JSON of another shape, such as {}, is refused. Both
// channels' keys are checked whichever one is being switched, so a duplicate among the notes'
// entries also stops an outline switch.
Result<std::vector<json>> parse_literature_custom_fields(const std::optional<std::string>& text) {
  constexpr std::string_view kInvalid = "FORMAL_SWITCH_LITERATURE_CUSTOM_FIELDS_INVALID";
  if (!text || unicode::trim_white_space_view(*text).empty()) return std::vector<json>();
  auto parsed = tarvend::json::parse(*text);
  if (!parsed || !parsed->is_array()) return fail(std::string(kInvalid));
  std::vector<json> elements(parsed->begin(), parsed->end());
  // Every element is checked for matching two keys before any key is checked for two
  // elements, so one element named twice reads as ambiguous, not as a duplicate.
  const auto all_keys = {owned_custom_keys(Channel::LiteratureOutline), owned_custom_keys(Channel::DedicatedNotes)};
  for (const auto& element : elements) {
    // An element with id outlineOther and name outlineLimitations counts 2 and is refused. The
    // same key in both members counts 1.
    int matched = 0;
    for (const auto keys : all_keys) {
      for (const auto key : keys) matched += literature_custom_field_matches(element, key) ? 1 : 0;
    }
    if (matched > 1) return fail("FORMAL_SWITCH_LITERATURE_CUSTOM_FIELD_IDENTITY_AMBIGUOUS");
  }
  for (const auto keys : all_keys) {
    for (const auto key : keys) {
      // Two elements clash even when one carries the key in `id` and the other in `name`.
      const auto count = std::ranges::count_if(
          elements, [&](const json& element) { return literature_custom_field_matches(element, key); });
      if (count > 1) return fail("FORMAL_SWITCH_LITERATURE_CUSTOM_FIELD_DUPLICATE");
    }
  }
  return elements;
}

// The object test comes first, so bare strings, numbers or nulls in the array match no key and are
// carried along as foreign elements.
bool literature_custom_field_matches(const json& element, std::string_view key) {
  return element.is_object() && (member_is(element, "id", key) || member_is(element, "name", key));
}

std::optional<std::string_view> literature_custom_key(ReferenceManuscriptChannel channel, std::string_view section) {
  // This guard must precede the two lookups: section_keys dereferences its list unchecked, and
  // owned_custom_keys would answer any other channel with the notes' keys.
  if (channel != Channel::LiteratureOutline && channel != Channel::DedicatedNotes) return std::nullopt;
  const auto keys = section_keys(channel);
  const auto custom = owned_custom_keys(channel);
  // The outline's first section is `abstract`; the notes' first is a custom field.
  const std::size_t first = channel == Channel::LiteratureOutline ? 1 : 0;
  // For the outline, section 1 maps to custom key 0 and section 6 to key 5; section 0 is never
  // compared, so it gives nothing. For the notes both indexes are equal.
  for (std::size_t i = first; i < keys.size(); ++i) {
    if (keys[i] == section) return custom[i - first];
  }
  return std::nullopt;
}

// Expects elements that parse_literature_custom_fields accepted. The digest takes the unowned
// columns in SELECT order, then the foreign elements as one JSON frame.
Result<formal_switch::Bytes32> literature_unowned_digest(Connection& db, std::string_view owner_id,
                                                         ReferenceManuscriptChannel channel,
                                                         const std::vector<json>& custom_fields) {
  const bool outline = channel == Channel::LiteratureOutline;
  // The column count must change together with the SELECT it belongs to.
  auto row = read_sql_values(db, outline ? kOutlineUnownedSql : kNotesUnownedSql, owner_id, outline ? 25 : 26,
                             "FORMAL_SWITCH_LITERATURE_UNOWNED_READ_FAILED");
  if (!row) return std::unexpected(row.error());
  const auto owned = owned_custom_keys(channel);
  std::vector<json> kept;
  // This filter is the exact complement of what apply_owned_fields removes, and it keeps the order
  // too. That is why the digest comes out the same before and after a switch that touched only its
  // own channel.
  for (const auto& element : custom_fields) {
    if (std::ranges::none_of(owned,
                             [&](std::string_view key) { return literature_custom_field_matches(element, key); }))
      kept.push_back(element);
  }
  std::string buffer;
  for (const auto& value : *row) append_sql_value(buffer, value);
  append_json_frame(buffer, sorted_compact_array(kept));
  return digest::sha256(buffer);
}

const fs::FormalSwitchOwnerApplierV1& literature_applier() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const LiteratureApplier applier;
  return applier;
}

}  // namespace tarvend::switch_bridge
