/*
 * Keeps one JSON envelope spread over a table per collection, a metadata row for everything else,
 * and a completion row that the functions here only read. Reading parses the metadata, puts the
 * records back into it, validates the whole and then matches it against the completion row and the
 * caller's pairing. Writing runs the same validation first, so reader and writer hold to one set
 * of rules. A commit reads, compares, writes and reads again inside one transaction, and the
 * caller's expected epoch and revision decide whether it writes at all.
 */
#include "planning/repository.hpp"

#include <array>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "planning/collections.hpp"
#include "planning/json_fields.hpp"
#include "planning/planning_authority_challenge.hpp"
#include "planning/schema.hpp"
#include "planning/transaction.hpp"

namespace tarvend::planning {

using nlohmann::json;
using nlohmann::ordered_json;
using store::sqlite::Connection;
namespace repo = repository_errors;

namespace {

// The member `key` of `value`, a JSON null standing in for a missing one.
const json& member_or_null(const json& value, std::string_view key) {
  // Static, so the reference handed out for a missing member stays valid. A found member is a
  // reference into `value`, which must outlive its use.
  static const json kNull;
  const json* found = member_of(value, key);
  return found != nullptr ? *found : kNull;
}

// The number must be of integer type: 1 passes, while 1.0, "1", true and a missing member (a null
// pointer) do not.
bool is_integer_one(const json* value) {
  return value != nullptr && value->is_number_integer() && tarvend::json::same_value(*value, json(1));
}

std::string with(std::string_view head, std::string_view tail) { return std::string(head) + std::string(tail); }

// A relation field of a child collection that must name a record of the parent.
struct RelationRule {
  std::string_view child;
  std::string_view field;
  std::string_view parent;
};

// `validate_relations` walks these in order, so the first broken rule in this list decides which
// orphan is reported. A collection may name itself as parent, as routeNodes does.
constexpr std::array<RelationRule, 11> kRelationRules = {{
    {"projects", "directionId", "researchDirections"},
    {"routeNodes", "projectId", "projects"},
    {"routeNodes", "parentNodeId", "routeNodes"},
    {"tasks", "projectId", "projects"},
    {"tasks", "routeNodeId", "routeNodes"},
    {"reviews", "projectId", "projects"},
    {"routeCheckpoints", "routeNodeId", "routeNodes"},
    {"taskCheckpoints", "taskId", "tasks"},
    {"researchRoutines", "projectId", "projects"},
    {"routineCheckIns", "routineId", "researchRoutines"},
    {"routineCheckIns", "projectId", "projects"},
}};

// An unknown key yields the collection count, one past the last valid index. `write_envelope`
// relies on that to tell header members from collections, so test the result before indexing with
// a key that may be unknown.
std::size_t collection_index(std::string_view key) {
  for (std::size_t i = 0; i < kPlanningCollections.size(); ++i) {
    if (kPlanningCollections[i].key == key) return i;
  }
  return kPlanningCollections.size();
}

// Checks the collections of a snapshot whose header passed; fills the ids of each.
Result<void> validate_collections(const json& snapshot,
                                  std::array<std::unordered_set<std::string_view>, 12>& ids) {
  // The position c ties `ids[c]` to `kPlanningCollections[c]`, the same index that
  // `collection_index` gives, so the array must have a slot for each collection.
  for (std::size_t c = 0; c < kPlanningCollections.size(); ++c) {
    const std::string_view key = kPlanningCollections[c].key;
    const json* records = member_of(snapshot, key);
    if (records == nullptr || !records->is_array()) return fail(with(repo::kCollectionInvalid, key));
    const bool reviews = key == "reviews";
    for (const json& record : *records) {
      const json* id = member_of(record, "id");
      // Ids must be non-empty strings; the later steps rely on this when they fetch an id by
      // reference without testing it again.
      if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
        return fail(std::string(repo::kIdInvalid));
      }
      const std::string& text = id->get_ref<const std::string&>();
      // The set holds views into the snapshot's own strings, so nothing is copied, but the
      // snapshot must stay alive and unmodified while the sets are in use. Uniqueness is per
      // collection: a task and a project may share an id.
      if (!ids[c].insert(text).second) {
        return fail(with(repo::kDuplicateId, key) + ":" + tarvend::json::excerpt(text));
      }
      if (reviews) {
        for (std::string_view forbidden : kReviewSecondLayerKeys) {
          if (record.contains(forbidden)) return fail(std::string(repo::kReviewSecondLayer));
        }
      }
    }
  }
  return {};
}

// Runs after `validate_collections` has filled every id set. Since all ids are known by then, a
// record may stand before its parent in the array.
Result<void> validate_relations(const json& snapshot, const std::array<std::unordered_set<std::string_view>, 12>& ids) {
  for (const RelationRule& rule : kRelationRules) {
    const auto& parents = ids[collection_index(rule.parent)];
    for (const json& record : snapshot.at(std::string(rule.child))) {
      const json* target = member_of(record, rule.field);
      // A relation that is missing, null or not a string is skipped here and counts as no
      // relation; only a text has to resolve. An empty text does count, and fails because no
      // record has an empty id.
      if (target == nullptr || !target->is_string()) continue;
      if (parents.contains(target->get_ref<const std::string&>())) continue;
      // The id is dumped as JSON, so it appears in quotes: PLANNING_ORPHAN:tasks:"t1":projectId.
      const std::string id = tarvend::json::excerpt(tarvend::json::dump(record.at("id")));
      return fail(with(repo::kOrphan, rule.child) + ":" + id + ":" + std::string(rule.field));
    }
  }
  return {};
}

// The first column of the first row as text, nullopt when there is no row.
Result<std::optional<std::string>> stored_text(Connection& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(err(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(err(row.error()));
  // No row is a normal answer here, kept apart from an SQL failure, because `read` decides by
  // which rows exist.
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->column_text(0));
}

Result<json> parse_stored(std::string_view text) {
  auto parsed = tarvend::json::parse(text);
  if (!parsed) return fail(err(parsed.error()));
  return std::move(*parsed);
}

// Whether any record table holds a row.
Result<bool> any_planning_record(Connection& db) {
  // Stops at the first table with a row; an error in a query is passed on rather than taken as an
  // empty table.
  for (const auto& collection : kPlanningCollections) {
    auto row = stored_text(db, "SELECT 1 FROM " + std::string(collection.table) + " LIMIT 1");
    if (!row) return fail(row.error());
    if (*row) return true;
  }
  return false;
}

// The envelope assembled from its stored metadata and records.
Result<json> assemble_envelope(Connection& db, const std::string& metadata_text) {
  auto envelope = parse_stored(metadata_text);
  if (!envelope) return envelope;
  if (!envelope->is_object()) return fail(err("the stored planning metadata is not a JSON object"));
  // A reference into the envelope, so the records added below land in the value that is returned.
  // The subscript creates a null member when there is none, which the next line turns into an
  // object.
  json& snapshot = (*envelope)["snapshot"];
  if (snapshot.is_null()) snapshot = json::object();
  if (!snapshot.is_object()) return fail(err("the stored planning snapshot is not a JSON object"));
  for (const auto& collection : kPlanningCollections) {
    // The ordinal is the record's position in its array when written; without this ordering the
    // arrays could come back shuffled and differ from the snapshot that was stored.
    auto stmt = db.prepare("SELECT record_json FROM " + std::string(collection.table) + " ORDER BY ordinal");
    if (!stmt) return fail(err(stmt.error()));
    json records = json::array();
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(err(row.error()));
      if (!*row) break;
      auto record = parse_stored(stmt->column_text(0));
      if (!record) return fail(record.error());
      records.push_back(std::move(*record));
    }
    // Set even when the table is empty, because validation demands an array for each collection
    // and refuses a missing one.
    snapshot[std::string(collection.key)] = std::move(records);
  }
  // Stored data passes the same checks as incoming data, so a damaged row or a dangling relation
  // is refused here instead of reaching the page.
  if (auto valid = validate_envelope(*envelope); !valid) return fail(valid.error());
  return envelope;
}

// The completion record must belong to this writer and this envelope.
Result<void> check_completion(Connection& db, const std::string& completion_text, const json& envelope,
                              const WriterPairing& pairing) {
  auto completion = parse_stored(completion_text);
  if (!completion) return fail(completion.error());
  const auto conflict = [] { return fail(std::string(repo::kCompletionIdentityConflict)); };
  if (!is_integer_one(member_of(*completion, "protocol"))) return conflict();
  if (!tarvend::json::same_value(member_or_null(*completion, "pairing"), to_json(pairing))) return conflict();
  // The epoch must equal the one recorded at import. `commit` copies the epoch unchanged, so this
  // keeps holding as the revision rises.
  if (!tarvend::json::same_value(member_or_null(*completion, "sourceEpoch"),
                                 member_or_null(envelope, "repositoryEpoch"))) {
    return conflict();
  }
  auto source_revision = decimal(member_or_null(*completion, "sourceRevision"));
  auto revision = decimal(member_or_null(envelope, "revision"));
  if (!source_revision || !revision) return fail(std::string(repo::kRevisionInvalid));
  const json* digest = member_of(*completion, "importedDigest");
  // The stored revision may have moved past the imported one but never fall behind it: imported at
  // 5, a stored 5 or 8 passes and 4 is a conflict. Of the digest only the form is checked, a text
  // of 64 characters.
  if (*revision < *source_revision || digest == nullptr || !digest->is_string() ||
      digest->get_ref<const std::string&>().size() != 64) {
    return conflict();
  }
  // Comes last, so a mismatch of identity is reported before a problem with the schema.
  if (auto shape = validate_schema(db); !shape) return fail(err(shape.error()));
  return {};
}

ordered_json identity(const json& epoch, const json& revision) {
  ordered_json out = ordered_json::object();
  out["repositoryEpoch"] = tarvend::json::to_ordered(epoch);
  out["revision"] = tarvend::json::to_ordered(revision);
  return out;
}

// `expected` repeats what the caller sent, not what is stored now; after a commit its revision is
// one below that of the envelope beside it.
ordered_json envelope_reply(const json& envelope, ordered_json expected, std::string_view status) {
  ordered_json reply = ordered_json::object();
  reply["envelope"] = tarvend::json::to_ordered(envelope);
  reply["expectedIdentity"] = std::move(expected);
  reply["status"] = status;
  return reply;
}

// Carries only the stored epoch and revision, not the envelope, so a refused writer has to read
// again to get the current snapshot.
ordered_json conflict_reply(const json& stored, ordered_json expected, std::string_view status) {
  ordered_json reply = ordered_json::object();
  reply["currentIdentity"] = identity(member_or_null(stored, "repositoryEpoch"), member_or_null(stored, "revision"));
  reply["expectedIdentity"] = std::move(expected);
  reply["status"] = status;
  return reply;
}

}  // namespace

// The text is validated before any arithmetic, so the loop below needs no check for foreign
// characters or overflow.
Result<Revision> decimal(const json& value) {
  if (!value.is_string() || !is_valid_repository_revision(value.get_ref<const std::string&>())) {
    return fail(std::string(repo::kRevisionInvalid));
  }
  Revision revision = 0;
  // Takes the digits from the left: "305" goes 3, 30, 305.
  for (char digit : value.get_ref<const std::string&>()) revision = revision * 10 + static_cast<unsigned>(digit - '0');
  return revision;
}

// Builds the text from the last digit forward: 305 gives "5", "05", "305". The inverse of
// `decimal`, without leading zeros.
std::string decimal_text(Revision revision) {
  std::string digits;
  // The body runs at least once, so zero becomes "0" and not an empty text, which `decimal` would
  // refuse.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(revision % 10)));
    revision /= 10;
  } while (revision != 0);
  return digits;
}

// Goes from the outside in: envelope header, snapshot header, collections, relations. Each stage
// relies on the ones before it, so keep the order.
Result<void> validate_envelope(const json& envelope) {
  if (!is_integer_one(member_of(envelope, "envelopeVersion"))) return fail(std::string(repo::kEnvelopeInvalid));
  const json* epoch = member_of(envelope, "repositoryEpoch");
  if (epoch == nullptr || !epoch->is_string() || !is_version4_uuid_text(epoch->get_ref<const std::string&>())) {
    return fail(std::string(repo::kEnvelopeInvalid));
  }
  // A missing revision arrives as null and is refused by `decimal` like any other value that is
  // not a text.
  if (auto revision = decimal(member_or_null(envelope, "revision")); !revision) return fail(revision.error());

  const json* snapshot = member_of(envelope, "snapshot");
  const json* app = snapshot != nullptr ? member_of(*snapshot, "app") : nullptr;
  const json* exported_at = snapshot != nullptr ? member_of(*snapshot, "exportedAt") : nullptr;
  // `app` is null whenever the snapshot is missing, so testing it first keeps `*snapshot` from
  // being reached through a null pointer.
  if (app == nullptr || *app != "MorVik" || !is_integer_one(member_of(*snapshot, "schemaVersion")) ||
      exported_at == nullptr || !exported_at->is_string()) {
    return fail(std::string(repo::kSourceVersionUnsupported));
  }

  std::array<std::unordered_set<std::string_view>, 12> ids;
  if (auto collections = validate_collections(*snapshot, ids); !collections) return collections;
  return validate_relations(*snapshot, ids);
}

// Writes table by table and may fail halfway, so the caller's transaction has to undo what was
// already written. The validation up front makes the unchecked `at` and `get_ref` calls below
// valid.
Result<void> write_envelope(Connection& db, const json& envelope) {
  if (auto valid = validate_envelope(envelope); !valid) return valid;
  const json& snapshot = envelope.at("snapshot");
  for (const auto& collection : kPlanningCollections) {
    const std::string table(collection.table);
    // A table name cannot be a bound parameter, so it is joined into the text; it comes from the
    // constant collection list, while ids and records are bound.
    auto upsert = db.prepare("INSERT INTO " + table +
                             "(id,ordinal,record_json) VALUES(?,?,?) ON CONFLICT(id) DO UPDATE SET "
                             "ordinal=excluded.ordinal,record_json=excluded.record_json");
    if (!upsert) return fail(err(upsert.error()));
    json ids = json::array();
    // Counts from 0 within each collection. A record that only moved keeps its row and gets a new
    // ordinal through the conflict clause.
    std::int64_t ordinal = 0;
    for (const json& record : snapshot.at(std::string(collection.key))) {
      const std::string& id = record.at("id").get_ref<const std::string&>();
      if (auto b = upsert->bind_text(1, id); !b) return fail(err(b.error()));
      if (auto b = upsert->bind_int(2, ordinal++); !b) return fail(err(b.error()));
      if (auto b = upsert->bind_text(3, tarvend::json::dump(record)); !b) return fail(err(b.error()));
      if (auto r = upsert->run(); !r) return fail(err(r.error()));
      // The statement is reused for each record and must be reset before its parameters can be
      // bound again.
      if (auto r = upsert->reset(); !r) return fail(err(r.error()));
      ids.push_back(id);
    }
    // The ids to keep travel as one JSON array in one parameter, so their number does not change
    // the statement. An empty collection binds [], which excludes nothing, and the whole table is
    // cleared.
    if (auto r = store::sqlite::execute(db, "DELETE FROM " + table + " WHERE id NOT IN (SELECT value FROM json_each(?))",
                                        {tarvend::json::dump(ids)});
        !r) {
      return fail(err(r.error()));
    }
  }

  // The metadata: the envelope as it is, but for the collections of its snapshot.
  json metadata = json::object();
  for (auto it = envelope.begin(); it != envelope.end(); ++it) {
    if (it.key() != "snapshot") metadata[it.key()] = it.value();
  }
  json& header = metadata["snapshot"] = json::object();
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
    // Keeps the snapshot's other members, such as `app` and `exportedAt`. A collection copied here
    // would be stored twice.
    if (collection_index(it.key()) == kPlanningCollections.size()) header[it.key()] = it.value();
  }
  if (auto r = store::sqlite::execute(db,
                                      "INSERT INTO planning_repository(id,envelope_metadata) VALUES(1,?) "
                                      "ON CONFLICT(id) DO UPDATE SET envelope_metadata=excluded.envelope_metadata",
                                      {tarvend::json::dump(metadata)});
      !r) {
    return fail(err(r.error()));
  }
  return {};
}

// Works from which rows exist: neither row and no records means never imported, neither row but
// some records means a partial store, one row without the other is inconsistent, and both lead on
// to the completion check.
Result<std::optional<json>> read(Connection& db, const WriterPairing& pairing) {
  auto completion = stored_text(db, "SELECT record_json FROM planning_import_completion WHERE id=1");
  if (!completion) return fail(completion.error());
  auto metadata = stored_text(db, "SELECT envelope_metadata FROM planning_repository WHERE id=1");
  if (!metadata) return fail(metadata.error());

  std::optional<json> envelope;
  if (*metadata) {
    auto assembled = assemble_envelope(db, **metadata);
    if (!assembled) return fail(assembled.error());
    // The envelope is assembled before the completion row's presence is judged, so an invalid
    // stored envelope reports its own error first.
    envelope = std::move(*assembled);
  }
  if (!*completion && !envelope) {
    auto partial = any_planning_record(db);
    if (!partial) return fail(partial.error());
    if (*partial) return fail(std::string(repo::kPartialTarget));
    return std::optional<json>();
  }
  if (!*completion || !envelope) return fail(std::string(repo::kCompletionInconsistent));
  if (auto checked = check_completion(db, **completion, *envelope, pairing); !checked) return fail(checked.error());
  return envelope;
}

Result<ordered_json> commit(Connection& db, const WriterPairing& pairing, const json& request) {
  // The read, the comparison and the write share one transaction, so the identity compared is the
  // one being replaced. A conflict is an ordinary reply, not an error.
  return transaction<ordered_json>(db, [&]() -> Result<ordered_json> {
    auto stored = read(db, pairing);
    if (!stored) return fail(stored.error());
    if (!*stored) return fail(std::string(repo::kNotImported));
    const json& current = **stored;

    const json& expected_epoch = member_or_null(request, "expectedEpoch");
    const json& expected_revision = member_or_null(request, "expectedRevision");
    const json& stored_epoch = member_or_null(current, "repositoryEpoch");
    const json& stored_revision = member_or_null(current, "revision");
    ordered_json expected = identity(expected_epoch, expected_revision);
    // The epoch goes first: if both differ, the answer is "epoch_mismatch". A request lacking the
    // member compares as null and never matches a stored text.
    if (!tarvend::json::same_value(expected_epoch, stored_epoch)) {
      return conflict_reply(current, std::move(expected), "epoch_mismatch");
    }
    if (!tarvend::json::same_value(expected_revision, stored_revision)) {
      return conflict_reply(current, std::move(expected), "revision_stale");
    }
    const json& next_snapshot = member_or_null(request, "nextSnapshot");
    // Checked only after the identity, so a stale writer is told so even when its snapshot equals
    // the stored one. Nothing is written and the revision stays.
    if (tarvend::json::same_value(next_snapshot, member_or_null(current, "snapshot"))) {
      return envelope_reply(current, std::move(expected), "unchanged");
    }

    auto revision = decimal(stored_revision);
    if (!revision) return fail(revision.error());
    // All bits set is 2^128 - 1, the largest revision; adding one would wrap to 0.
    if (*revision == ~Revision{0}) return fail(std::string(repo::kRevisionExhausted));
    json next = json::object();
    next["envelopeVersion"] = 1;
    next["repositoryEpoch"] = stored_epoch;
    // Stored as text, since `decimal` refuses JSON numbers: "41" becomes "42".
    next["revision"] = decimal_text(*revision + 1);
    next["snapshot"] = next_snapshot;
    if (auto written = write_envelope(db, next); !written) return fail(written.error());
    // The reply is built from what the tables now hold, so it has passed assembly, validation and
    // the completion check once more.
    auto read_back = read(db, pairing);
    if (!read_back) return fail(read_back.error());
    if (!*read_back) return fail(std::string(repo::kReadbackMissing));
    return envelope_reply(**read_back, std::move(expected), "committed");
  });
}

Result<std::optional<json>> planning_repository_read(app::AppHandle& app, std::string_view window,
                                                     PlanningAuthorityTransportFoundation& transport,
                                                     const WriterSession& session) {
  return transport.with_current_writer<std::optional<json>>(
      app, window, session, [](Connection& db, const WriterPairing& pairing) {
        // `read` issues several queries and opens no transaction itself; this one lets them all
        // see the same state.
        return transaction<std::optional<json>>(db, [&] { return read(db, pairing); });
      });
}

Result<ordered_json> planning_repository_commit(app::AppHandle& app, std::string_view window,
                                                PlanningAuthorityTransportFoundation& transport,
                                                const WriterSession& session, const json& request) {
  return transport.with_current_writer<ordered_json>(
      app, window, session,
      [&request](Connection& db, const WriterPairing& pairing) { return commit(db, pairing, request); });
}

}  // namespace tarvend::planning
