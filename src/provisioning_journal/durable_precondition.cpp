/*
 * Reads the stored facts an operation depends on (owner, file references, bindings, managed root
 * and earlier attempts with their steps), writes them as one canonical JSON text and hashes it
 * into a token. Later the same facts are read again for a stored attempt, and a hash that differs
 * from the one kept in its plan shows that something changed. Both uses go through build_internal,
 * so they produce comparable text. The facts come from several separate queries, so a consistent
 * picture needs one transaction held by the caller around the whole call.
 */
#include "provisioning_journal/durable_precondition.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/ids.hpp"
#include "common/unicode.hpp"
#include "provisioning_journal/step_progress.hpp"

namespace tarvend::provisioning_journal {

namespace sqlite = store::sqlite;
using Failure = ProvisioningFailureCode;

namespace {

// Returns the bare error wrapper, which converts to whichever Precondition type the calling
// function returns.
std::unexpected<Failure> failed(Failure code) { return std::unexpected(code); }

// ---- Restricted canonical JSON ----

// The UTF-16 code units of a UTF-8 text; nothing when it is not UTF-8.
std::optional<std::u16string> utf16_units(std::string_view text) {
  // The decoder below depends on this check: it reads continuation bytes without testing bounds or
  // form, so invalid text could make it read past the end.
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t cp;
    int extra;
    // The lead byte tells how many bytes follow and holds the top bits; each continuation byte
    // adds six more. For E2 82 AC the parts 2, 2 and 2C combine to U+20AC.
    if (b < 0x80) {
      cp = b;
      extra = 0;
    } else if (b < 0xE0) {
      cp = b & 0x1F;
      extra = 1;
    } else if (b < 0xF0) {
      cp = b & 0x0F;
      extra = 2;
    } else {
      cp = b & 0x07;
      extra = 3;
    }
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += static_cast<std::size_t>(extra) + 1;
    // Characters above the 16-bit range become a surrogate pair. U+1F600 leaves F600 after the
    // subtraction, whose upper and lower ten bits give D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Appends the quoted text with the short escapes where JSON has them, and passes other characters
// through unchanged, including the slash and multi-byte UTF-8. Validity is tested before the first
// append, so a refused text leaves the output untouched.
Precondition<void> write_jcs_string(std::string_view text, std::string& out) {
  if (!unicode::is_valid_utf8(text)) return failed(Failure::DurableInternalFailure);
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters
    // below; the unsigned copy prevents that.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0x0F];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return {};
}

// ---- Owner statements ----

struct OwnerStatement {
  DurablePlanOwnerType owner_type;
  // Takes the owner id as its one parameter. The order of the selected columns is the order of the
  // identity parts in the hashed text, so rearranging them changes hashes.
  std::string_view sql;
  // Number of link columns before deleted_at, and therefore also the index of deleted_at. For an
  // experiment it is 2: columns 0 and 1 are links and column 2 is the deletion mark.
  std::size_t identity_count;
  // Entries not written in the table are false, so {true} requires the first column only. A
  // required column that holds null makes read_durable_owner fail.
  std::array<bool, 7> required;  // per identity column
};

// Each selects the owner's link columns, then `deleted_at`.
constexpr std::array<OwnerStatement, 8> kOwnerStatements{{
    {DurablePlanOwnerType::Experiment, "SELECT project_id,task_id,deleted_at FROM experiments WHERE id=?1", 2,
     {true}},
    {DurablePlanOwnerType::ExperimentRun,
     "SELECT experiment_id,project_id,route_id,task_id,deleted_at FROM experiment_runs WHERE id=?1", 4, {true}},
    {DurablePlanOwnerType::Literature, "SELECT primary_project_id,deleted_at FROM literatures WHERE id=?1", 1,
     {false}},
    {DurablePlanOwnerType::ResultItem,
     "SELECT project_id,route_id,task_id,experiment_id,experiment_run_id,source_type,source_id,deleted_at FROM "
     "result_items WHERE id=?1",
     7, {true, false, false, false, false, true, true}},
    {DurablePlanOwnerType::Finding,
     "SELECT project_id,route_id,task_id,experiment_id,deleted_at FROM findings WHERE id=?1", 4, {true}},
    {DurablePlanOwnerType::OutputCandidate,
     "SELECT project_id,route_id,task_id,deleted_at FROM output_candidates WHERE id=?1", 3, {true}},
    {DurablePlanOwnerType::OutputGap,
     "SELECT project_id,related_task_id,related_route_node_id,deleted_at FROM output_gaps WHERE id=?1", 3, {true}},
    {DurablePlanOwnerType::ResearchOutput,
     "SELECT project_id,task_id,experiment_id,deleted_at FROM outputs WHERE id=?1", 3, {true}},
}};

// Reduces the deletion mark to two texts, so the hash notices that a record was deleted but not
// when.
std::string_view lifecycle_text(bool deleted) { return deleted ? "deleted" : "active"; }

// Keeps an absent value apart from an empty text: one is written as null, the other as "".
json::Json text_or_json_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// The owner's file references or bindings of the scope's channels (all channels
// for a literature aggregate).
std::vector<sqlite::Value> owner_channel_params(const ProvisioningScopeIdentity& scope) {
  // Fills ?1 to ?4 for the file reference and binding queries. ?3 is 1 for an aggregate and
  // switches the channel filter off; otherwise the filter compares with ?4.
  std::vector<sqlite::Value> params{std::string(as_str(scope.owner_type)), scope.owner_id,
                                    std::int64_t{scope.scope_kind == DurablePlanScopeKind::LiteratureAggregate ? 1 : 0}};
  if (scope.manuscript_channel) {
    params.emplace_back(std::string(as_str(*scope.manuscript_channel)));
  } else {
    // The placeholder must still be bound. In SQL a comparison with NULL matches no row, so an
    // aggregate gets its rows through ?3 alone.
    params.emplace_back(sqlite::Null{});
  }
  return params;
}

// The indexes follow the column list of the file_refs query in build_internal, and both must
// change together. Every column is read first and the first failed one is reported; the deletion
// time is reduced to whether it is present.
Decoded<DurableFileRefFacts> file_ref_facts_from_row(const sqlite::Statement& row) {
  RowReader reader(row);
  DurableFileRefFacts f;
  auto role = reader.text(0), id = reader.text(1), channel = reader.text(2), kind = reader.text(3),
       mode = reader.text(4), key = reader.text(5);
  auto version = reader.integer(6);
  auto deleted = reader.optional_text(7);
  for (const auto* text : {&role, &id, &channel, &kind, &mode, &key}) {
    if (!*text) return std::unexpected(text->error());
  }
  if (!version) return std::unexpected(version.error());
  if (!deleted) return std::unexpected(deleted.error());
  return DurableFileRefFacts{*role, *id, *channel, *kind, *mode, *key, *version, deleted->has_value()};
}

Decoded<DurableBindingFacts> binding_facts_from_row(const sqlite::Statement& row) {
  RowReader reader(row);
  auto id = reader.text(0), channel = reader.text(1);
  // These three references may be null in the row and stay empty optionals, which payload_value
  // writes as null. The id, channel and version must be readable as non-optional values.
  auto folder = reader.optional_text(2), manuscript = reader.optional_text(3), current = reader.optional_text(4);
  auto version = reader.integer(5);
  auto deleted = reader.optional_text(6);
  if (!id) return std::unexpected(id.error());
  if (!channel) return std::unexpected(channel.error());
  for (const auto* text : {&folder, &manuscript, &current, &deleted}) {
    if (!*text) return std::unexpected(text->error());
  }
  if (!version) return std::unexpected(version.error());
  return DurableBindingFacts{*id, *channel, *folder, *manuscript, *current, *version, deleted->has_value()};
}

// Expects id, root, version and deletion mark in the order the managed_root_settings query selects
// them.
Decoded<DurableManagedRootFacts> managed_root_facts_from_row(const sqlite::Statement& row) {
  RowReader reader(row);
  auto id = reader.text(0), root = reader.text(1);
  auto version = reader.integer(2);
  auto deleted = reader.optional_text(3);
  if (!id) return std::unexpected(id.error());
  if (!root) return std::unexpected(root.error());
  if (!version) return std::unexpected(version.error());
  if (!deleted) return std::unexpected(deleted.error());
  return DurableManagedRootFacts{*id, *root, *version, deleted->has_value()};
}

// Any read failure of the builder is "durable-repository-unavailable"; the
// journal's own reader errors are dropped.
template <class T>
Precondition<T> unavailable_on_error(RepositoryResult<T> result) {
  if (!result) return failed(Failure::DurableRepositoryUnavailable);
  return std::move(*result);
}

// Compares the texts stored in the attempt with the texts of the scope, so the attempt need not be
// parsed. Two missing channels count as equal, while a missing one never equals a named one.
bool attempt_in_scope(const ProvisioningOperationAttempt& attempt, const ProvisioningScopeIdentity& scope) {
  std::optional<std::string> channel;
  if (scope.manuscript_channel) channel = std::string(as_str(*scope.manuscript_channel));
  return attempt.owner_type == as_str(scope.owner_type) && attempt.owner_id == scope.owner_id &&
         attempt.scope_kind == as_str(scope.scope_kind) && attempt.manuscript_channel == channel;
}

Precondition<ProvisioningOperationAttempt> read_fact_attempt(sqlite::Connection& db, std::string_view operation_id) {
  auto attempt = read_operation_attempt(db, operation_id);
  // Keeps two outcomes apart: a failed read is reported as unavailable, and a read that succeeded
  // without finding the attempt as not found.
  if (!attempt) return failed(Failure::DurableRepositoryUnavailable);
  if (!*attempt) return failed(Failure::DurableNotFound);
  return std::move(**attempt);
}

// Keeps the order of the rows. It reaches the hash, since JSON arrays are written in the order
// they stand.
std::vector<DurablePriorStepFacts> prior_steps_of(const std::vector<DurableStepProgressRow>& rows) {
  std::vector<DurablePriorStepFacts> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(prior_step_facts(row));
  return out;
}

// Whether the request itself can describe an operation.
bool request_is_admissible(const DurablePreconditionRequest& request) {
  if (!is_identifier(request.scope.owner_id)) return false;
  if (!scope_combination_is_legal(request.scope.owner_type, request.scope.scope_kind,
                                  request.scope.manuscript_channel))
    return false;
  // Limits the operation id by length alone, 1 to 128 bytes; the character rule of is_identifier
  // is applied to the owner id, not here.
  if (request.operation_id.empty() || request.operation_id.size() > 128) return false;
  // Without a predecessor just a first creation or a recovery makes sense, as retry and repair
  // continue an earlier attempt. With one, creation is excluded and the operation may not name
  // itself.
  if (!request.previous_operation_id)
    return request.intent == DurablePlanIntent::CreateDefault || request.intent == DurablePlanIntent::Recover;
  return request.intent != DurablePlanIntent::CreateDefault && *request.previous_operation_id != request.operation_id;
}

}  // namespace

// Appends the value without any white space and calls itself for nested values. A failure inside
// an array or object leaves the part written so far in the output, so the caller must discard the
// text.
Precondition<void> write_restricted_jcs(const json::Json& value, std::string& out) {
  using Type = json::Json::value_t;
  switch (value.type()) {
    case Type::null: out += "null"; return {};
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return {};
    case Type::number_integer: out += std::to_string(value.get<std::int64_t>()); return {};
    // Needs its own branch: an unsigned value above the signed 64-bit maximum would turn negative
    // if read as the signed type.
    case Type::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return {};
    case Type::string: return write_jcs_string(value.get_ref<const std::string&>(), out);
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (auto r = write_restricted_jcs(element, out); !r) return r;
      }
      out += ']';
      return {};
    }
    case Type::object: {
      // Pairs the UTF-16 form used for sorting with a pointer to the original key. The pointers
      // stay valid because the value is not changed while they are in use.
      std::vector<std::pair<std::u16string, const std::string*>> keys;
      for (auto it = value.begin(); it != value.end(); ++it) {
        auto units = utf16_units(it.key());
        if (!units) return failed(Failure::DurableInternalFailure);
        keys.emplace_back(std::move(*units), &it.key());
      }
      // UTF-16 order is not byte order. U+1F600 starts with the unit D83D and so sorts before
      // U+FF61, although its UTF-8 bytes sort after. Sorting by bytes would give a different text
      // and hash for such keys.
      std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      bool first = true;
      for (const auto& [units, key] : keys) {
        if (!first) out += ',';
        first = false;
        if (auto r = write_jcs_string(*key, out); !r) return r;
        out += ':';
        if (auto r = write_restricted_jcs(value.at(*key), out); !r) return r;
      }
      out += '}';
      return {};
    }
    default: return failed(Failure::DurableInternalFailure);  // floating point, binary
  }
}

std::string sha256_lowercase(std::string_view bytes) { return digest::sha256_hex(bytes); }

// Builds the object used for both the predecessor and the current leaf. The revision is part of
// it, so an attempt whose revision alone has moved already yields a different hash.
json::Json operation_value(const DurableOperationFacts& f) {
  return json::Json{{"finalVerificationOutcome", f.final_verification_outcome},
                    {"nextAction", text_or_json_null(f.next_action)},
                    {"operationId", f.operation_id},
                    {"operationStatus", f.operation_status},
                    {"phase", f.phase},
                    {"resultClassification", text_or_json_null(f.result_classification)},
                    {"revision", f.revision},
                    {"rootOperationId", f.root_operation_id}};
}

// Names and nests the facts as they are hashed. Renaming a member, adding one or changing what
// null means alters the hash of unchanged facts, and plans already stored would then be judged
// stale.
json::Json payload_value(const DurablePreconditionPayload& p) {
  // Null unless the payload has bindings. build_internal leaves them unset when the query finds
  // none, so "no bindings" appears as null and not as an empty entries list.
  json::Json binding = nullptr;
  if (p.bindings) {
    json::Json entries = json::Json::array();
    for (const auto& b : *p.bindings) {
      entries.push_back({{"bindingId", b.id},
                         {"currentFileRefId", text_or_json_null(b.current_file_ref_id)},
                         {"defaultFolderFileRefId", text_or_json_null(b.default_folder_file_ref_id)},
                         {"defaultManuscriptFileRefId", text_or_json_null(b.default_manuscript_file_ref_id)},
                         {"lifecycle", lifecycle_text(b.deleted)},
                         {"manuscriptChannel", b.manuscript_channel},
                         {"schemaVersion", b.schema_version}});
    }
    binding = json::Json{{"entries", std::move(entries)}};
  }
  json::Json owner = nullptr;
  if (p.owner) {
    owner = json::Json{{"identityParts", p.owner->identity_parts},
                       {"lifecycle", lifecycle_text(p.owner->deleted)},
                       {"ownerId", p.owner->owner_id},
                       {"ownerType", as_str(p.owner->owner_type)}};
  }
  // Unlike the bindings, file references always form an array, which is [] when there are none.
  // Its order is that of the rows, so the query has to sort them in a repeatable way.
  json::Json file_refs = json::Json::array();
  for (const auto& f : p.file_refs) {
    file_refs.push_back({{"fileRefId", f.id},
                         {"lifecycle", lifecycle_text(f.deleted)},
                         {"locationMode", f.location_mode},
                         {"manuscriptChannel", f.manuscript_channel},
                         {"pathIdentityKey", f.path_identity_key},
                         {"resourceKind", f.resource_kind},
                         {"schemaVersion", f.schema_version},
                         {"slot", f.file_role}});
  }
  json::Json root = nullptr;
  if (p.managed_root) {
    root = json::Json{{"configuredRootIdentity", p.managed_root->configured_root},
                      {"lifecycle", lifecycle_text(p.managed_root->deleted)},
                      {"rootId", p.managed_root->id},
                      {"schemaVersion", p.managed_root->schema_version}};
  }
  json::Json prior = json::Json::array();
  for (const auto& s : p.prior_steps) {
    prior.push_back({{"boundary", s.boundary},
                     {"effectDigest", s.effect_digest},
                     {"ordinal", s.step_ordinal},
                     {"progressRevision", s.progress_revision},
                     {"readbackDigest", s.readback_digest},
                     {"stepId", s.step_id},
                     {"stepKind", s.step_kind},
                     {"stepScope", s.step_scope}});
  }
  // Stays null for a scope without a channel, so the member is still present in the scope object.
  json::Json channel = nullptr;
  if (p.scope.manuscript_channel) channel = as_str(*p.scope.manuscript_channel);
  return json::Json{
      {"binding", std::move(binding)},
      {"currentLeaf", p.current_leaf ? operation_value(*p.current_leaf) : json::Json(nullptr)},
      {"domain", p.domain},
      {"durableOwner", std::move(owner)},
      {"fileRefs", std::move(file_refs)},
      {"intent", as_str(p.intent)},
      {"managedRoot", std::move(root)},
      {"predecessor", p.predecessor ? operation_value(*p.predecessor) : json::Json(nullptr)},
      {"priorSteps", std::move(prior)},
      {"scope",
       {{"manuscriptChannel", std::move(channel)},
        {"ownerId", p.scope.owner_id},
        {"ownerType", as_str(p.scope.owner_type)},
        {"scopeKind", as_str(p.scope.scope_kind)}}},
      {"version", p.version},
  };
}

// Any failure on the way is reported as an internal one, and the partly written text is dropped
// with it.
Precondition<std::string> canonical_payload_json(const DurablePreconditionPayload& payload) {
  static constexpr std::array<std::string_view, 11> kMembers{
      "binding",     "currentLeaf", "domain",     "durableOwner", "fileRefs", "intent",
      "managedRoot", "predecessor", "priorSteps", "scope",        "version"};
  const json::Json value = payload_value(payload);
  // The equal count and the presence of every listed name together prove that the object has
  // exactly these eleven members. A member added in payload_value must be added to the list too,
  // or every build fails.
  if (value.size() != kMembers.size()) return failed(Failure::DurableInternalFailure);
  for (auto member : kMembers) {
    if (!value.contains(member)) return failed(Failure::DurableInternalFailure);
  }
  std::string text;
  if (auto r = write_restricted_jcs(value, text); !r) return failed(Failure::DurableInternalFailure);
  return text;
}

// ---- Fact readers ----

Precondition<std::optional<DurableOwnerFacts>> read_durable_owner(sqlite::Connection& db,
                                                                  const ProvisioningScopeIdentity& scope) {
  // A review has no owner row to read. The empty result is a success and appears as null in the
  // hashed text, unlike a missing row of another owner type, which is an error.
  if (scope.owner_type == DurablePlanOwnerType::Review) return std::optional<DurableOwnerFacts>();
  const auto statement = std::find_if(kOwnerStatements.begin(), kOwnerStatements.end(),
                                      [&](const auto& s) { return s.owner_type == scope.owner_type; });
  if (statement == kOwnerStatements.end()) return failed(Failure::DurableRepositoryUnavailable);
  auto row = position_on_first_row(db, statement->sql, {scope.owner_id});
  if (!row) return failed(Failure::DurableRepositoryUnavailable);
  if (!*row) return failed(Failure::DurableNotFound);
  RowReader reader(**row);
  DurableOwnerFacts facts{scope.owner_type, scope.owner_id, {}, false};
  for (std::size_t i = 0; i < statement->identity_count; ++i) {
    auto part = reader.optional_text(static_cast<int>(i));
    // A null in a required link is reported as a repository failure, not as a missing owner,
    // because the row itself exists.
    if (!part || (statement->required[i] && !part->has_value())) return failed(Failure::DurableRepositoryUnavailable);
    // An optional link that is null becomes an empty text so that later parts keep their places. A
    // result item therefore always has seven parts, however many of its links are set.
    facts.identity_parts.push_back(part->value_or(""));
  }
  auto deleted = reader.optional_text(static_cast<int>(statement->identity_count));
  if (!deleted) return failed(Failure::DurableRepositoryUnavailable);
  facts.deleted = deleted->has_value();
  return std::optional<DurableOwnerFacts>(std::move(facts));
}

// Tells whether no other attempt already continues the predecessor. The operation being checked is
// left out of the count: at revalidation it is already stored and names this predecessor, and
// would otherwise count as its own rival.
Precondition<bool> predecessor_is_current_leaf(sqlite::Connection& db, std::string_view predecessor_id,
                                               std::string_view operation_id) {
  auto count = sqlite::query_int(db,
                                 "SELECT COUNT(*) FROM manuscript_provisioning_operation_attempts WHERE "
                                 "previous_operation_id=?1 AND operation_id<>?2",
                                 {std::string(predecessor_id), std::string(operation_id)});
  if (!count) return failed(Failure::DurableRepositoryUnavailable);
  return *count == 0;
}

// Shared by retry and repair, which differ in the next action the predecessor must offer. The
// checks run from the attempt itself to its place in the chain and then to its steps, and the
// first that fails decides the error.
Precondition<std::pair<ProvisioningOperationAttempt, std::vector<DurableStepProgressRow>>> read_predecessor_and_steps(
    sqlite::Connection& db, const DurablePreconditionRequest& request, std::string_view expected_next_action) {
  if (!request.previous_operation_id) return failed(Failure::DurableInvalidOperationState);
  auto predecessor = read_fact_attempt(db, *request.previous_operation_id);
  if (!predecessor) return std::unexpected(predecessor.error());
  // The predecessor must be about the same resource, must offer exactly the expected action and
  // must no longer be active. An unset next action differs from any text and is refused as well.
  if (!attempt_in_scope(*predecessor, request.scope) || predecessor->next_action != expected_next_action ||
      predecessor->operation_status == "active")
    return failed(Failure::DurableInvalidOperationState);
  auto leaf = predecessor_is_current_leaf(db, predecessor->operation_id, request.operation_id);
  if (!leaf) return std::unexpected(leaf.error());
  // Another attempt has already continued this predecessor. Going on would split the chain into
  // two branches, so this is a conflict and not merely a wrong state.
  if (!*leaf) return failed(Failure::DurableIdentityConflict);
  auto steps = unavailable_on_error(read_attempt_step_progress(db, predecessor->operation_id));
  if (!steps) return std::unexpected(steps.error());
  // An attempt without recorded steps gives a retry or repair nothing to build on. Recovery, in
  // read_operation_facts, accepts such a predecessor.
  if (steps->empty()) return failed(Failure::DurableInvalidOperationState);
  return std::pair{std::move(*predecessor), std::move(*steps)};
}

// Without a named predecessor it searches the scope for the end of the existing chain and reports
// it as current leaf. With one, it checks the predecessor by the rules of the intent and reports
// it together with its steps.
Precondition<DurableChainFacts> read_operation_facts(sqlite::Connection& db,
                                                     const DurablePreconditionRequest& request) {
  DurableChainFacts facts;
  if (!request.previous_operation_id) {
    std::vector<sqlite::Value> params{std::string(as_str(request.scope.owner_type)), request.scope.owner_id,
                                      std::string(as_str(request.scope.scope_kind))};
    if (request.scope.manuscript_channel) {
      params.emplace_back(std::string(as_str(*request.scope.manuscript_channel)));
    } else {
      params.emplace_back(sqlite::Null{});
    }
    params.emplace_back(request.operation_id);
    // A leaf is an attempt that no other attempt names as its predecessor. The request's own
    // operation is excluded twice, as a candidate and as a child, so the answer is the same before
    // and after it is stored. Two rows are enough to tell none, one and several apart.
    auto stmt = db.prepare(
        "SELECT operation_id FROM manuscript_provisioning_operation_attempts AS candidate WHERE owner_type=?1 AND "
        "owner_id=?2 AND scope_kind=?3 AND ((?4 IS NULL AND manuscript_channel IS NULL) OR manuscript_channel=?4) AND "
        "operation_id<>?5 AND NOT EXISTS ( SELECT 1 FROM manuscript_provisioning_operation_attempts AS child WHERE "
        "child.previous_operation_id=candidate.operation_id AND child.operation_id<>?5 ) ORDER BY started_at "
        "DESC,operation_id LIMIT 2");
    if (!stmt || !stmt->bind_all(params)) return failed(Failure::DurableRepositoryUnavailable);
    std::vector<std::string> leaves;
    while (true) {
      auto more = stmt->step();
      if (!more) return failed(Failure::DurableRepositoryUnavailable);
      if (!*more) break;
      auto id = RowReader(*stmt).text(0);
      if (!id) return failed(Failure::DurableRepositoryUnavailable);
      leaves.push_back(std::move(*id));
    }
    // More than one leaf means the scope's history has branched, so there is no single attempt to
    // record as current.
    if (leaves.size() > 1) return failed(Failure::DurableIdentityConflict);
    if (leaves.size() == 1) {
      auto leaf = read_fact_attempt(db, leaves.front());
      if (!leaf) return std::unexpected(leaf.error());
      // Just the leaf is recorded. The predecessor stays empty and the prior steps stay an empty
      // list, because the request does not continue that attempt.
      facts.current_leaf = operation_facts(*leaf);
    }
    return facts;
  }

  ProvisioningOperationAttempt predecessor;
  std::vector<DurableStepProgressRow> steps;
  switch (request.intent) {
    // request_is_admissible refuses this combination before build_internal gets here; the case
    // covers direct callers.
    case DurablePlanIntent::CreateDefault: return failed(Failure::DurableInvalidOperationState);
    case DurablePlanIntent::Retry:
    case DurablePlanIntent::Repair: {
      auto read = read_predecessor_and_steps(db, request,
                                             request.intent == DurablePlanIntent::Retry ? "retry" : "repair");
      if (!read) return std::unexpected(read.error());
      predecessor = std::move(read->first);
      steps = std::move(read->second);
      break;
    }
    case DurablePlanIntent::Recover: {
      auto read = read_fact_attempt(db, *request.previous_operation_id);
      if (!read) return std::unexpected(read.error());
      predecessor = std::move(*read);
      // Recovery starts from an attempt that fully succeeded: terminal, classified as completed,
      // with no further action and a passed final verification. The last three alone would not
      // show that the attempt has ended.
      if (!attempt_in_scope(predecessor, request.scope) || predecessor.operation_status != "terminal-completed" ||
          predecessor.result_classification != "completed" || predecessor.next_action != "none" ||
          predecessor.final_verification_outcome != "passed")
        return failed(Failure::DurableInvalidOperationState);
      auto leaf = predecessor_is_current_leaf(db, predecessor.operation_id, request.operation_id);
      if (!leaf) return std::unexpected(leaf.error());
      // A rival successor counts as an invalid state here, whereas read_predecessor_and_steps
      // calls it an identity conflict. At revalidation the first is reported as stale and the
      // second as a conflict.
      if (!*leaf) return failed(Failure::DurableInvalidOperationState);
      auto rows = unavailable_on_error(read_attempt_step_progress(db, predecessor.operation_id));
      if (!rows) return std::unexpected(rows.error());
      steps = std::move(*rows);
      break;
    }
  }
  facts.predecessor = operation_facts(predecessor);
  // The predecessor has just been shown to have no other successor, so it is also the leaf. The
  // same facts therefore appear under both names in the hashed text.
  facts.current_leaf = facts.predecessor;
  facts.prior_steps = prior_steps_of(steps);
  return facts;
}

DurableOperationFacts operation_facts(const ProvisioningOperationAttempt& a) {
  return DurableOperationFacts{a.operation_id,
                               a.root_operation_id.value_or(a.operation_id),
                               a.phase,
                               a.operation_status,
                               a.final_verification_outcome,
                               a.result_classification,
                               a.next_action,
                               a.revision};
}

// Condenses the outcome of a step into two digests, one over its effect and one over its readback,
// so the payload carries neither the resource id nor the observed identity in the clear.
DurablePriorStepFacts prior_step_facts(const DurableStepProgressRow& row) {
  using namespace std::string_literals;
  // Built by count because a "\0" literal converted to a string ends at its first character and
  // would be empty. The separator keeps neighbouring fields from running together.
  const std::string nul(1, '\0');
  const std::string boundary(as_str(row.boundary));
  // The boundary is hashed with the effect but not with the readback, so a step that only moves to
  // another boundary changes the first digest and leaves the second. A missing record id hashes
  // like an empty one.
  const std::string effect = "morvik.durable-step-effect.v1"s + nul + boundary + nul +
                             std::string(as_str(row.effect_outcome)) + nul + row.resource_record_id.value_or("");
  const std::string readback = "morvik.durable-step-readback.v1"s + nul + std::string(as_str(row.readback_outcome)) +
                               nul + row.observed_identity_hash.value_or("");
  return DurablePriorStepFacts{row.step_id,
                               std::string(as_str(row.step_kind)),
                               std::string(as_str(row.step_scope)),
                               boundary,
                               sha256_lowercase(effect),
                               sha256_lowercase(readback),
                               row.step_ordinal,
                               row.progress_revision};
}

// ---- The builder ----

const std::string& repository_generation() {
  // Created on the first call and then the same for the life of the process. A token from an
  // earlier process carries another value and is refused by canonical_hash_for_plan_insert.
  static const std::string generation = ids::new_uuid_v4();
  return generation;
}

DurablePreconditionBuilder::DurablePreconditionBuilder(std::string repository_generation)
    : generation_(std::move(repository_generation)) {}

const DurablePreconditionBuilder& DurablePreconditionBuilder::for_this_process() {
  // One builder for the process, so tokens made through it share a generation and are accepted by
  // it later.
  static const DurablePreconditionBuilder builder(repository_generation());
  return builder;
}

// The flag separates a first build from a later comparison. A first build refuses deleted records
// outright; a revalidation reads them like any others, because the deletion changes the lifecycle
// text and so shows up as a different hash.
Precondition<DurablePreconditionToken> DurablePreconditionBuilder::build_internal(
    sqlite::Connection& db, const DurablePreconditionRequest& request, bool revalidation) const {
  // Runs before the first query, so the readers below can rely on a legal scope and a fitting pair
  // of intent and predecessor.
  if (!request_is_admissible(request)) return failed(Failure::DurableInvalidOperationState);

  DurablePreconditionPayload payload;
  payload.scope = request.scope;
  payload.intent = request.intent;
  auto owner = read_durable_owner(db, request.scope);
  if (!owner) return std::unexpected(owner.error());
  // The inner test is needed because a review yields no owner facts at all.
  if (!revalidation && *owner && (*owner)->deleted) return failed(Failure::DurableInvalidOperationState);
  payload.owner = std::move(*owner);

  const auto params = owner_channel_params(request.scope);
  // Deleted references are selected too and reach the hash with their lifecycle. Sorting by role
  // and then by id gives rows of one role a fixed order; without it, unchanged data could produce
  // another hash.
  auto file_refs = unavailable_on_error(read_rows<DurableFileRefFacts>(
      db,
      "SELECT file_role,id,manuscript_channel,resource_kind,location_mode,path_identity_key,schema_version,deleted_at "
      "FROM file_refs WHERE owner_type=?1 AND owner_id=?2 AND file_role IN ('defaultFolder','manuscript') AND (?3=1 "
      "OR manuscript_channel=?4) ORDER BY file_role,id",
      params, file_ref_facts_from_row, {"", "", ""}));
  if (!file_refs) return std::unexpected(file_refs.error());
  payload.file_refs = std::move(*file_refs);

  auto bindings = unavailable_on_error(read_rows<DurableBindingFacts>(
      db,
      "SELECT id,manuscript_channel,default_folder_file_ref_id,default_manuscript_file_ref_id,current_file_ref_id,"
      "schema_version,deleted_at FROM manuscript_bindings WHERE owner_type=?1 AND owner_id=?2 AND (?3=1 OR "
      "manuscript_channel=?4) ORDER BY manuscript_channel,id",
      params, binding_facts_from_row, {"", "", ""}));
  if (!bindings) return std::unexpected(bindings.error());
  // An empty result leaves the member unset, which payload_value writes as null.
  if (!bindings->empty()) payload.bindings = std::move(*bindings);

  // The settings row may be absent, which is not an error and is written as null. A row marked
  // deleted is refused below on a first build.
  auto root = unavailable_on_error(read_first_row<DurableManagedRootFacts>(
      db, "SELECT id,configured_root,schema_version,deleted_at FROM managed_root_settings WHERE id='managed-root'", {},
      managed_root_facts_from_row, ""));
  if (!root) return std::unexpected(root.error());
  payload.managed_root = std::move(*root);

  if (!revalidation) {
    // One deleted binding among those of the scope is enough to refuse a first build. For an
    // aggregate this covers the bindings of all the owner's channels.
    const bool binding_deleted =
        payload.bindings && std::any_of(payload.bindings->begin(), payload.bindings->end(),
                                        [](const auto& b) { return b.deleted; });
    if (binding_deleted || (payload.managed_root && payload.managed_root->deleted))
      return failed(Failure::DurableInvalidOperationState);
  }

  // Read last because it depends on nothing collected above; its three parts are then moved into
  // the payload before the text is made.
  auto chain = read_operation_facts(db, request);
  if (!chain) return std::unexpected(chain.error());
  payload.current_leaf = std::move(chain->current_leaf);
  payload.predecessor = std::move(chain->predecessor);
  payload.prior_steps = std::move(chain->prior_steps);

  auto text = canonical_payload_json(payload);
  if (!text) return std::unexpected(text.error());
  DurablePreconditionToken token;
  token.operation_id = request.operation_id;
  token.scope = request.scope;
  // The hash must be taken before the next statement moves the text away. The request's own
  // operation id is not in the text, only in the token, so two operations over the same facts get
  // the same hash.
  token.precondition_hash = sha256_lowercase(*text);
  token.canonical_text = std::move(*text);
  token.payload = std::move(payload);
  token.domain = kPreconditionDomain;
  token.version = kPreconditionVersion;
  token.repository_generation = generation_;
  // Fresh for each token and not hashed, like the generation, so building again over unchanged
  // facts gives the same hash under a new token id.
  token.token_id = ids::new_uuid_v4();
  token.intent = request.intent;
  return token;
}

// Reads the predecessor's facts for a retry without building or hashing a payload. The returned
// root id and revision describe the predecessor as it was at this read.
Precondition<ChainedPredecessorFacts> DurablePreconditionBuilder::read_retry_facts_in_transaction(
    sqlite::Connection& db, const DurablePreconditionRequest& request) const {
  // A request with another intent is refused as a conflict before the database is touched.
  if (request.intent != DurablePlanIntent::Retry) return failed(Failure::DurableIdentityConflict);
  auto read = read_predecessor_and_steps(db, request, "retry");
  if (!read) return std::unexpected(read.error());
  // A step that was begun but of which nothing is known cannot simply be retried,
  // unless the predecessor's own terminal record calls it retryable: that record was
  // written over these very steps (a transient store failure between two moves of a
  // finish, or a process that ended half-way, leaves such a step), and a retry plans
  // every step afresh and proves what is on disk again. Refusing it here would leave
  // the owner with a record that offers a retry nobody may take.
  if (read->first.result_classification != "retryable") {
    for (const auto& step : read->second) {
      // All three conditions must hold. A started step with any recorded effect or readback
      // passes, since something is known about it. An unset classification differs from
      // "retryable", so such a predecessor is checked as well.
      if (step.boundary == DurableStepBoundary::Started && step.effect_outcome == DurableStepEffectOutcome::Unobserved &&
          step.readback_outcome == DurableStepReadbackOutcome::NotRun)
        return failed(Failure::DurableInvalidOperationState);
    }
  }
  const auto facts = operation_facts(read->first);
  return ChainedPredecessorFacts{facts.operation_id, facts.root_operation_id, prior_steps_of(read->second),
                                 facts.revision};
}

// Takes the same path as the retry facts but looks for the repair action and does not examine
// steps whose outcome is unknown.
Precondition<ChainedPredecessorFacts> DurablePreconditionBuilder::read_repair_facts_in_transaction(
    sqlite::Connection& db, const DurablePreconditionRequest& request) const {
  if (request.intent != DurablePlanIntent::Repair) return failed(Failure::DurableIdentityConflict);
  auto read = read_predecessor_and_steps(db, request, "repair");
  if (!read) return std::unexpected(read.error());
  const auto facts = operation_facts(read->first);
  return ChainedPredecessorFacts{facts.operation_id, facts.root_operation_id, prior_steps_of(read->second),
                                 facts.revision};
}

// Rebuilds the request from the stored attempt, builds its facts anew and compares the hash with
// the one in the plan. A token is returned only when they match; every other outcome carries the
// kind alone.
ShortRevalidationOutcome DurablePreconditionBuilder::short_revalidate_in_transaction(
    sqlite::Connection& db, std::string_view operation_id) const {
  using K = ShortRevalidationKind;
  auto attempt = read_operation_attempt(db, operation_id);
  if (!attempt) return {K::RepositoryUnavailable, std::nullopt};
  auto plan = read_attempt_plan(db, operation_id);
  if (!plan) return {K::RepositoryUnavailable, std::nullopt};
  // Both records are needed, so a missing plan counts as not found even when the attempt exists.
  // Read failures have already been answered above.
  if (!*attempt || !*plan) return {K::NotFound, std::nullopt};
  const auto& a = **attempt;
  const auto& p = **plan;
  std::optional<std::string> plan_channel;
  if (p.manuscript_channel) plan_channel = std::string(as_str(*p.manuscript_channel));
  // The attempt and its plan each store owner, scope, channel and intent. If they disagree, the
  // stored hash cannot be said to belong to this attempt, so no facts are read.
  if (a.owner_type != as_str(p.owner_type) || a.owner_id != p.owner_id || a.scope_kind != as_str(p.scope_kind) ||
      a.manuscript_channel != plan_channel || a.intent != as_str(p.intent))
    return {K::IdentityConflict, std::nullopt};

  DurablePreconditionRequest request;
  request.operation_id = a.operation_id;
  request.previous_operation_id = a.previous_operation_id;
  // The attempt holds texts, and one outside the listed vocabulary makes the result Invalid. The
  // comparison with the plan normally rules this out, as the plan's side comes from enum values.
  auto owner_type = from_str<DurablePlanOwnerType>(a.owner_type);
  auto scope_kind = from_str<DurablePlanScopeKind>(a.scope_kind);
  auto intent = from_str<DurablePlanIntent>(a.intent);
  if (!owner_type || !scope_kind || !intent) return {K::Invalid, std::nullopt};
  if (a.manuscript_channel) {
    auto channel = from_str<DurableManuscriptChannel>(*a.manuscript_channel);
    if (!channel) return {K::Invalid, std::nullopt};
    request.scope.manuscript_channel = *channel;
  }
  request.scope.owner_type = *owner_type;
  request.scope.owner_id = a.owner_id;
  request.scope.scope_kind = *scope_kind;
  request.intent = *intent;

  // The last argument lets deleted records through to the hash, so a deletion is found by the
  // comparison below and reported as stale.
  auto token = build_internal(db, request, true);
  if (!token) {
    switch (token.error()) {
      case Failure::DurableIdentityConflict: return {K::IdentityConflict, std::nullopt};
      case Failure::DurableNotFound: return {K::NotFound, std::nullopt};
      // An invalid state means here that the chain no longer meets the conditions of the intent,
      // for example because the predecessor now offers another action. The plan is outdated, so
      // the kind is Stale and not Invalid.
      case Failure::DurableInvalidOperationState: return {K::Stale, std::nullopt};
      case Failure::DurableRepositoryUnavailable: return {K::RepositoryUnavailable, std::nullopt};
      case Failure::DurableInternalFailure: return {K::InternalFailure, std::nullopt};
      default: return {K::Invalid, std::nullopt};
    }
  }
  // The stored hash covers all facts at once, so the result tells that something differs but not
  // which fact.
  if (token->precondition_hash != p.precondition_snapshot_hash) return {K::Stale, std::nullopt};
  return {K::Current, std::move(*token)};
}

// Hands out the hash after checking that the token was made by a builder of this generation for
// exactly this operation, scope and intent. It compares values in memory and reads no rows, so it
// does not notice facts that changed since the token was built.
Precondition<std::string> DurablePreconditionBuilder::canonical_hash_for_plan_insert(
    const DurablePreconditionToken& token, std::string_view operation_id, const ProvisioningScopeIdentity& scope,
    DurablePlanIntent intent) const {
  static constexpr std::string_view kNilUuid = "00000000-0000-0000-0000-000000000000";
  // The operation id must be compared here because the hash does not cover it: without this test,
  // a token for one operation could be used for another over the same facts. An empty or all-zero
  // token id is refused as well.
  const bool belongs = token.domain == kPreconditionDomain && token.version == kPreconditionVersion &&
                       token.repository_generation == generation_ && token.operation_id == operation_id &&
                       token.intent == intent && token.scope.owner_type == scope.owner_type &&
                       token.scope.owner_id == scope.owner_id && token.scope.scope_kind == scope.scope_kind &&
                       token.scope.manuscript_channel == scope.manuscript_channel && !token.token_id.empty() &&
                       token.token_id != kNilUuid;
  if (!belongs) return failed(Failure::DurableIdentityConflict);
  return token.precondition_hash;
}

}  // namespace tarvend::provisioning_journal
