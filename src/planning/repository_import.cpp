// The one-time import of the planning repository.
#include <array>

#include <nlohmann/json.hpp>

#include "common/fault_point.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "planning/collections.hpp"
#include "planning/repository.hpp"
#include "planning/schema.hpp"
#include "planning/transaction.hpp"

namespace tarvend::planning {

using nlohmann::json;
using store::sqlite::Connection;
namespace repo = repository_errors;

namespace {

// The store's own tables whose rows show that the researcher already has work that
// a fresh planning start would orphan.
constexpr std::array<std::string_view, 7> kLegacyFactTables = {
    "tasks", "milestones", "experiments", "outputs", "output_candidates", "output_gaps", "review_structured_states"};

// Planning records whose ids must not repeat an id of the store's older table.
struct LegacyIdSpace {
  std::string_view collection;
  std::string_view legacy_table;
};
// The names differ between the two sides: planning routeNodes are checked against the older
// milestones table.
constexpr std::array<LegacyIdSpace, 2> kLegacyIdSpaces = {{{"tasks", "tasks"}, {"routeNodes", "milestones"}}};

// The two collections a fresh start may fill: its default research direction and
// the change-log entry that records the start.
bool fresh_start_may_fill(std::string_view key) { return key == "researchDirections" || key == "changeLogs"; }

// Reports only whether the query gave a row; the selected value is dropped. A failed query stays
// an error and is not read as "no row".
Result<bool> import_finds_row(Connection& db, const std::string& sql, const std::vector<store::sqlite::Value>& params = {}) {
  auto row = store::sqlite::query_value(db, sql, params);
  if (!row) return fail(err(row.error()));
  return row->has_value();
}

// The raw source as the envelope it must equal: reviews lose their second-layer
// keys. A source without a snapshot or reviews gets stand-ins that no valid
// envelope equals.
Result<json> stripped_source(const std::string& source_raw) {
  auto parsed = tarvend::json::parse(source_raw);
  if (!parsed) return fail(err(parsed.error()));
  json source = std::move(*parsed);
  // Shapes that cannot match are returned as they are rather than refused here; the comparison in
  // `import` then fails, as a validated envelope is always an object.
  if (!source.is_object()) return source;
  if (!source.contains("snapshot")) source["snapshot"] = json::object();
  json& snapshot = source["snapshot"];
  if (!snapshot.is_object()) return source;
  json& reviews = snapshot["reviews"];  // null when missing
  if (!reviews.is_array()) return source;
  for (json& review : reviews) {
    // A review that is not an object is refused before the erase below, which throws on other JSON
    // types.
    if (!review.is_object()) return fail(std::string(repo::kReviewInvalid));
    // Erasing a key that is absent does nothing, so reviews without these keys pass unchanged.
    for (std::string_view key : kReviewSecondLayerKeys) review.erase(std::string(key));
  }
  return source;
}

// Expects a validated envelope, since `at` throws on a missing collection. The envelope is judged
// before the database, so a filled collection is reported ahead of existing work in the older
// tables.
Result<void> check_fresh_start(Connection& db, const json& envelope) {
  const json& snapshot = envelope.at("snapshot");
  for (const auto& collection : kPlanningCollections) {
    if (fresh_start_may_fill(collection.key)) continue;
    if (!snapshot.at(std::string(collection.key)).empty()) return fail(std::string(repo::kFreshMustBeEmpty));
  }
  // One row in one of these tables is enough to refuse the start.
  for (std::string_view table : kLegacyFactTables) {
    auto found = import_finds_row(db, "SELECT 1 FROM " + std::string(table) + " LIMIT 1");
    if (!found) return fail(found.error());
    if (*found) return fail(std::string(repo::kMissingSourceWithFacts));
  }
  return {};
}

// Needs validated ids, which are read as strings without a test. After a fresh start both
// collections are empty, so this only has work to do for an import from a source.
Result<void> check_legacy_ids(Connection& db, const json& envelope) {
  const json& snapshot = envelope.at("snapshot");
  for (const auto& space : kLegacyIdSpaces) {
    // The table name comes from the constant list above; the id is bound as a parameter.
    const std::string sql = "SELECT 1 FROM " + std::string(space.legacy_table) + " WHERE id=?";
    for (const json& record : snapshot.at(std::string(space.collection))) {
      const json& id = record.at("id");
      auto found = import_finds_row(db, sql, {id.get<std::string>()});
      if (!found) return fail(found.error());
      if (*found) {
        return fail(std::string(repo::kLegacyIdCollision) + std::string(space.collection) + ":" +
                    tarvend::json::excerpt(tarvend::json::dump(id)));
      }
    }
  }
  return {};
}

}  // namespace

// The order is check, write records, rewire, write completion, read back. All of it shares one
// transaction, so a failure at any step must leave through an error return.
Result<json> import(Connection& db, const WriterPairing& pairing, const json& envelope,
                    const std::optional<std::string>& source_raw, std::int64_t imported_at_epoch_ms) {
  return transaction<json>(db, [&]() -> Result<json> {
    // Imported once: later imports answer the first one's envelope, whatever they bring.
    auto stored = read(db, pairing);
    // A partial or inconsistent store ends the import here; it is not repaired or overwritten.
    if (!stored) return fail(stored.error());
    if (*stored) return std::move(**stored);

    // Comes before the other checks because they fetch collections and ids without testing for
    // them.
    if (auto valid = validate_envelope(envelope); !valid) return fail(valid.error());
    if (auto keys = require_foreign_keys(db); !keys) return fail(keys.error());
    if (source_raw) {
      auto source = stripped_source(*source_raw);
      if (!source) return fail(source.error());
      // The validated envelope has no second-layer keys in its reviews, so the raw source can only
      // match after `stripped_source` has removed them.
      if (!tarvend::json::same_value(*source, envelope)) return fail(std::string(repo::kSourceImportMismatch));
    } else if (auto fresh = check_fresh_start(db, envelope); !fresh) {
      return fail(fresh.error());
    }
    if (auto ids = check_legacy_ids(db, envelope); !ids) return fail(ids.error());

    if (auto written = write_envelope(db, envelope); !written) return fail(written.error());
    // Runs after `write_envelope`, because the planning tasks that the relations are moved to must
    // already be stored.
    if (auto rewired = rewire_relations(db); !rewired) return fail(rewired.error());
    if (auto injected = fault::hit(kFaultImportCompletion)) return fail(err(*injected));
    // The completion record gets the raw source text as it came, not the stripped form used for
    // the comparison; a fresh start passes none.
    const json completion = import_completion_record(
        envelope, source_raw ? std::optional<std::string_view>(*source_raw) : std::nullopt, pairing,
        imported_at_epoch_ms);
    // A plain insert rather than an upsert: `read` above answered "nothing stored" only after
    // finding no completion row.
    if (auto r = store::sqlite::execute(db, "INSERT INTO planning_import_completion(id,record_json) VALUES(1,?)",
                                        {tarvend::json::dump(completion)});
        !r) {
      return fail(err(r.error()));
    }

    // Must follow the completion insert; with the metadata row alone, `read` would answer that the
    // store is inconsistent.
    auto read_back = read(db, pairing);
    if (!read_back) return fail(read_back.error());
    if (!*read_back) return fail(std::string(repo::kImportReadbackMissing));
    return std::move(**read_back);
  });
}

Result<json> planning_repository_import(app::AppHandle& app, std::string_view window,
                                        PlanningAuthorityTransportFoundation& transport, const WriterSession& session,
                                        const json& envelope, const std::optional<std::string>& source_raw) {
  return transport.with_current_writer<json>(app, window, session, [&](Connection& db, const WriterPairing& pairing) {
    // The import time is taken when the gate runs this callback, not when the command was called.
    return import(db, pairing, envelope, source_raw, time::system_epoch_ms());
  });
}

}  // namespace tarvend::planning
