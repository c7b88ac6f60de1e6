#pragma once
// The planning repository: the page's whole planning state as one versioned JSON
// envelope {envelopeVersion, repositoryEpoch, revision, snapshot}, stored as one row
// per planning record plus the envelope's remaining metadata. The page owns the
// model and edits it in memory; the back end validates what it is given, stores it
// whole, and accepts a new snapshot only from a writer that still holds the current
// epoch and revision. The repository comes into being once, by import, which binds
// it to the importing writer's pairing; every later read refuses it when the pairing,
// the completion record or the stored records no longer agree.
//
// Every operation here works on the caller's connection; `commit` and `import`
// (and the read command) run their own planning transaction, the others run inside
// the caller's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/app.hpp"
#include "common/error.hpp"
#include "planning/planning_authority_transport.hpp"
#include "planning/writer_pairing.hpp"
#include "store/sqlite.hpp"

namespace tarvend::planning {

// Refusals of the repository operations (besides "PLANNING_SQLITE: ..." and
// "PLANNING_FK_REQUIRED", see transaction.hpp).
namespace repository_errors {
inline constexpr std::string_view kEnvelopeInvalid = "PLANNING_ENVELOPE_INVALID";
inline constexpr std::string_view kRevisionInvalid = "PLANNING_REVISION_INVALID";
inline constexpr std::string_view kSourceVersionUnsupported = "PLANNING_SOURCE_VERSION_UNSUPPORTED";
inline constexpr std::string_view kCollectionInvalid = "PLANNING_COLLECTION_INVALID:";  // + collection key
inline constexpr std::string_view kIdInvalid = "PLANNING_ID_INVALID";
inline constexpr std::string_view kDuplicateId = "PLANNING_DUPLICATE_ID:";  // + key + ":" + id
inline constexpr std::string_view kReviewSecondLayer = "PLANNING_REVIEW_SECOND_LAYER_NOT_OWNED";
inline constexpr std::string_view kOrphan = "PLANNING_ORPHAN:";  // + child key + ":" + JSON id + ":" + field
inline constexpr std::string_view kPartialTarget = "PLANNING_PARTIAL_TARGET_WITHOUT_COMPLETION";
inline constexpr std::string_view kCompletionInconsistent = "PLANNING_COMPLETION_INCONSISTENT";
inline constexpr std::string_view kCompletionIdentityConflict = "PLANNING_COMPLETION_IDENTITY_CONFLICT";
inline constexpr std::string_view kNotImported = "PLANNING_NOT_IMPORTED";
inline constexpr std::string_view kRevisionExhausted = "PLANNING_REPOSITORY_REVISION_EXHAUSTED";
inline constexpr std::string_view kReadbackMissing = "PLANNING_READBACK_MISSING";
// The import's own.
inline constexpr std::string_view kReviewInvalid = "PLANNING_REVIEW_INVALID";
inline constexpr std::string_view kSourceImportMismatch = "PLANNING_SOURCE_IMPORT_MISMATCH";
inline constexpr std::string_view kFreshMustBeEmpty = "PLANNING_FRESH_INITIALIZATION_MUST_BE_EMPTY";
inline constexpr std::string_view kMissingSourceWithFacts = "PLANNING_MISSING_SOURCE_WITH_EXISTING_FACTS";
inline constexpr std::string_view kLegacyIdCollision = "PLANNING_LEGACY_ID_COLLISION:";  // + key + ":" + JSON id
inline constexpr std::string_view kImportReadbackMissing = "PLANNING_IMPORT_READBACK_MISSING";
}  // namespace repository_errors

// The keys a review may not carry: its structured state lives with the review
// lifecycle, not in the planning repository.
inline constexpr std::string_view kReviewSecondLayerKeys[] = {
    "reviewType",          "outlineSections", "structuredRevision", "descriptorIdentity",
    "structuredLifecycleEvidence", "structuredLifecycleStatus"};

// The import's fault point: after the records are written and the task relations
// rebuilt, before the completion record (a crash there must leave nothing stored).
inline constexpr const char* kFaultImportCompletion = "planning.import.completion";

// A repository revision: an unsigned number below 2^128.
using Revision = unsigned __int128;

// The revision a JSON value names: a text in canonical decimal form ("0", or digits
// without a leading zero, no sign, no space) of at most 2^128 - 1; anything else,
// a JSON number included, is "PLANNING_REVISION_INVALID".
Result<Revision> decimal(const nlohmann::json& value);
// The canonical decimal text of a revision.
std::string decimal_text(Revision revision);

// Checks a whole envelope: its version, epoch and revision, the snapshot's header,
// the twelve collections and their record ids, the reviews' forbidden keys, and that
// every relation text names an existing parent record. The first failure's text.
Result<void> validate_envelope(const nlohmann::json& envelope);

// Validates `envelope` and stores it inside the caller's transaction: every record
// upserted at its position, the records no longer in a collection deleted, and the
// metadata (the envelope without its collections) upserted.
Result<void> write_envelope(store::sqlite::Connection& db, const nlohmann::json& envelope);

// The stored envelope, nullopt when nothing was ever imported, or the refusal: a
// partial or inconsistent store, a completion record of another writer or envelope,
// an invalid stored envelope, or a failed schema shape check.
Result<std::optional<nlohmann::json>> read(store::sqlite::Connection& db, const WriterPairing& pairing);

// Replaces the snapshot when the request's `expectedEpoch` and `expectedRevision`
// are still the stored ones, raising the revision by one; in its own planning
// transaction. The reply (keys in this order): {envelope, expectedIdentity, status:
// "committed" | "unchanged"} or {currentIdentity, expectedIdentity, status:
// "epoch_mismatch" | "revision_stale"}.
Result<nlohmann::ordered_json> commit(store::sqlite::Connection& db, const WriterPairing& pairing,
                                      const nlohmann::json& request);

// The one-time import of the first envelope, in its own planning transaction: from a
// fresh start (`source_raw` absent) or from the page's earlier local store, whose raw
// text must hold the same envelope. Stores it, moves the task relations of outputs
// and output gaps to the planning tasks, writes the completion record stamped
// `imported_at_epoch_ms`, and answers the envelope read back. When an envelope is
// stored already it is answered unchanged and nothing is examined or written.
Result<nlohmann::json> import(store::sqlite::Connection& db, const WriterPairing& pairing,
                              const nlohmann::json& envelope, const std::optional<std::string>& source_raw,
                              std::int64_t imported_at_epoch_ms);

// The three repository commands' operations: each runs through the writer gate of
// `transport` for `window` and `session`.
Result<std::optional<nlohmann::json>> planning_repository_read(app::AppHandle& app, std::string_view window,
                                                               PlanningAuthorityTransportFoundation& transport,
                                                               const WriterSession& session);
Result<nlohmann::ordered_json> planning_repository_commit(app::AppHandle& app, std::string_view window,
                                                          PlanningAuthorityTransportFoundation& transport,
                                                          const WriterSession& session, const nlohmann::json& request);
Result<nlohmann::json> planning_repository_import(app::AppHandle& app, std::string_view window,
                                                  PlanningAuthorityTransportFoundation& transport,
                                                  const WriterSession& session, const nlohmann::json& envelope,
                                                  const std::optional<std::string>& source_raw);

}  // namespace tarvend::planning
