/*
 * Decides whether the files selected for a follow-up call are exactly those its approved context
 * request allows, and returns their ids in ascending order. If neither the source attempt nor the
 * follow-up carries a run authorization entry, the selection must equal the approved body files.
 * If both do, it must equal the source attempt's own files joined with the approved ones, and a
 * typed receipt must account for each file and each metadata entry. The steps build on one
 * another: scopes are matched before the file sets are formed, and the receipt is matched by size
 * before its entries are walked and compared with the store and the disk.
 */
#include "ai_material/followup_authorization.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "ai_foundation/foundation.hpp"
#include "ai_gateway/constraint_vocabulary.hpp"
#include "ai_gateway/context_source_refs.hpp"
#include "ai_gateway/freshness_receipts.hpp"
#include "ai_material/context_request_codes.hpp"
#include "ai_material/context_request_store.hpp"
#include "ai_material/file_ref_authorization.hpp"
#include "common/unicode.hpp"

namespace tarvend::ai_material {

namespace sqlite = store::sqlite;
using ai_foundation::fail;
using ai_foundation::kAvailable;
using ai_gateway::json_text_member;

namespace {

constexpr std::string_view kFileRef = "FILE_REF";
constexpr std::string_view kResearchObject = "AI_RESEARCH_OBJECT";
constexpr std::string_view kBodyContent = "BODY_CONTENT";
constexpr std::string_view kIdentityMetadata = "IDENTITY_METADATA";
// A run scope must name one of these two sources. The original run may carry either, but the
// follow-up must carry the derived one.
constexpr std::string_view kUserClickedAnalysis = "USER_CLICKED_AI_ANALYSIS";
constexpr std::string_view kDerivedFromRun = "DERIVED_FROM_QUICK_ANALYSIS_RUN_AUTHORIZATION";
constexpr std::string_view kFrozenSourceOrigin = "RUN_SCOPED_FROZEN_SOURCE";
constexpr std::string_view kApprovalOrigin = "CONTEXT_REQUEST_APPROVAL";

// One message covers each mismatch in a body entry, whether it lies in the receipt, the file's
// record or the file on disk.
constexpr std::string_view kBodyScopeChanged =
    "The typed Quick follow-up BODY scope or freshness identity changed before durable prepare";

// Deleted rows are not filtered out here; `deleted_at` is read so that `prove_body_entries` can
// refuse them itself.
constexpr std::string_view kFileRecordOfFollowup =
    "SELECT owner_type,owner_id,manuscript_channel,path,resource_kind,deleted_at FROM file_refs WHERE id=?1";

// Not blank and without White_Space at either end.
bool is_exact_text(std::string_view text) {
  return !text.empty() && unicode::trim_white_space_view(text).size() == text.size();
}

// Returns null for blank or padded text as well as for a member that `json_text_member` does not
// find, so callers need a single null test.
const std::string* exact_text_member(const nlohmann::json& object, std::string_view key) {
  const std::string* text = json_text_member(object, key);
  return text != nullptr && is_exact_text(*text) ? text : nullptr;
}

// A candidate's identity: a known kind and contribution, and a ref id of at most 200
// characters that is neither blank nor padded.
bool has_canonical_identity(const nlohmann::json& candidate) {
  const std::string* kind = json_text_member(candidate, "refKind");
  const std::string* contribution = json_text_member(candidate, "contributionKind");
  const std::string* ref_id = exact_text_member(candidate, "refId");
  return kind != nullptr && (*kind == kFileRef || *kind == kResearchObject) && contribution != nullptr &&
         (*contribution == kBodyContent || *contribution == kIdentityMetadata) && ref_id != nullptr &&
         unicode::is_valid_utf8(*ref_id) && unicode::scalar_count(*ref_id) <= 200;
}

// The distinct BODY file ids of the approved candidates, ascending.
Result<std::set<std::string>> approved_body_files(const nlohmann::json& approved_refs) {
  auto candidates = value_array(approved_refs, "contextRequest.reviewedCandidates", 8);
  if (!candidates) return fail(candidates.error());
  std::set<std::string> bodies;
  for (const nlohmann::json& candidate : **candidates) {
    if (!candidate.is_object()) return fail(code::kContextRequestInvalid, "A reviewed Context Request candidate is malformed");
    // Comes before the identity check, so a candidate that is both unavailable and malformed is
    // reported as unavailable.
    if (!ai_gateway::json_text_is(candidate, "availability", "available")) {
      return fail(code::kCandidateUnavailable, "An unavailable Context Request candidate cannot be approved");
    }
    if (!has_canonical_identity(candidate)) {
      return fail(code::kContextRequestInvalid, "A reviewed Context Request candidate has an invalid canonical identity");
    }
    // Both dereferences from here on rely on `has_canonical_identity` having found the two
    // members. A metadata candidate is checked like the others but adds no file, so approving it
    // never widens the set of bodies.
    if (*json_text_member(candidate, "contributionKind") != kBodyContent) continue;
    // A body must belong to a file reference and be flagged as needing authorization. A research
    // object's body is refused even when the flag is true.
    if (*json_text_member(candidate, "refKind") != kFileRef ||
        !ai_gateway::json_boolean_is(candidate, "fileBodyAuthorizationRequired", true)) {
      return fail(code::kContributionUnsupported,
                  "BODY_CONTENT is supported only through explicit FileRef authorization");
    }
    bodies.insert(*json_text_member(candidate, "refId"));
  }
  return bodies;
}

// Checks the values of a scope whose text members `quick_run_authorization_scope` has already
// found present and unpadded.
bool scope_members_are_valid(const nlohmann::json& entry, const QuickRunAuthorizationScope& scope) {
  // Budget and state must tell the same story: 1 goes with allowed and 0 with exhausted. A budget
  // of 1 marked exhausted, or a budget of 2 with either state, is refused.
  const bool paired = (scope.remaining_budget == 1 && scope.capability_state == ai_gateway::kContextAllowed) ||
                      (scope.remaining_budget == 0 && scope.capability_state == ai_gateway::kContextExhausted);
  return ai_gateway::json_text_is(entry, "module", "ai") && ai_gateway::json_text_is(entry, "entityType", "system") &&
         ai_gateway::json_text_is(entry, "entityId", scope.run_id) &&
         ai_gateway::json_text_is(entry, "sourceKind", "systemGenerated") &&
         ai_gateway::json_boolean_is(entry, "isVerified", true) &&
         ai_gateway::json_non_negative_integer_is(entry, "quickAnalysisAutoContextBudgetLimit", 1) && paired &&
         (scope.authorization_source == kUserClickedAnalysis || scope.authorization_source == kDerivedFromRun) &&
         ai_gateway::is_canonical_quick_analysis_owner_channel(scope.owner_type, scope.channel);
}

// Whether the two runs are one frozen run, the follow-up having spent its budget.
bool followup_spends_source_run(const QuickRunAuthorizationScope& source, const QuickRunAuthorizationScope& followup,
                                const nlohmann::json& request_source) {
  // Ties the eight members that must be identical in both runs. Budget, state and authorization
  // source are left out, since the first two have to change and the third may. A new scope member
  // that must not change between the runs has to be added here.
  const auto frozen = [](const QuickRunAuthorizationScope& s) {
    return std::tie(s.run_id, s.project_id, s.owner_type, s.owner_id, s.channel, s.source_file_ref_id,
                    s.source_directory_file_ref_id, s.whitelist_fingerprint);
  };
  const std::string* project = json_text_member(request_source, "projectId");
  // The source must still hold its one unit (1, allowed) and the follow-up must show it spent (0,
  // exhausted). A source already at 0 is refused, so a follow-up cannot itself serve as the source
  // of another. The request must also name the same project as the run.
  return source.capability_state == ai_gateway::kContextAllowed && source.remaining_budget == 1 &&
         followup.authorization_source == kDerivedFromRun &&
         followup.capability_state == ai_gateway::kContextExhausted && followup.remaining_budget == 0 &&
         frozen(source) == frozen(followup) && project != nullptr && *project == source.project_id;
}

// The metadata entries the approved IDENTITY_METADATA candidates oblige the receipt to
// list; every candidate must lie in the run's project.
Result<std::set<ai_gateway::QuickFollowupMetadataReferenceEntry>> expected_metadata_entries(
    const nlohmann::json& approved_refs, const QuickRunAuthorizationScope& scope, const std::string& request_id) {
  if (!approved_refs.is_array()) return fail(code::kContextRequestInvalid, "Approved Context Request candidates must be an array");
  std::set<ai_gateway::QuickFollowupMetadataReferenceEntry> expected;
  for (const nlohmann::json& candidate : approved_refs) {
    const std::string* project = json_text_member(candidate, "projectId");
    // Tested before the contribution filter below, so body candidates are held to the run's
    // project as well, although they add nothing to the result.
    if (project == nullptr || *project != scope.project_id) {
      return fail(code::kCrossProject, "A Context Request candidate crosses the frozen Quick Analysis Project");
    }
    if (!ai_gateway::json_text_is(candidate, "contributionKind", kIdentityMetadata)) continue;
    const std::string* kind = json_text_member(candidate, "refKind");
    const std::string* ref_id = exact_text_member(candidate, "refId");
    if (kind == nullptr || (*kind != kFileRef && *kind != kResearchObject) || ref_id == nullptr) {
      return fail(code::kContextRequestInvalid, "A metadata-only Context Request candidate is malformed");
    }
    // The project and request id are part of the entry, so comparing it with the receipt's entry
    // compares those too. Repeated candidates collapse into one.
    expected.insert({*kind, *ref_id, std::string(kIdentityMetadata), scope.project_id, request_id});
  }
  return expected;
}

// The source attempt's own files, every one still available and the run's source
// among them.
Result<std::set<std::string>> frozen_source_files(sqlite::Connection& db, const std::string& source_attempt_id,
                                                  const QuickRunAuthorizationScope& scope) {
  auto authorized = read_authorized_file_refs(db, source_attempt_id);
  if (!authorized) return fail(authorized.error());
  std::set<std::string> frozen;
  // One unavailable file spoils the whole set: with three files and one gone, the result is a
  // failure and not the remaining two. The status is the current one, worked out by
  // `read_authorized_file_refs`.
  bool all_available = true;
  for (const auto& file : *authorized) {
    all_available = all_available && file.availability_status == kAvailable;
    frozen.insert(file.file_ref_id);
  }
  // An attempt with no stored files is refused too, as is one whose files do not include the
  // source named in the scope.
  if (frozen.empty() || !all_available || !frozen.contains(scope.source_file_ref_id)) {
    return fail(code::kSourceStale, "The original Quick frozen source authorization is unavailable");
  }
  return frozen;
}

// Compares the receipt's header, its metadata entries and the number of its body entries. What the
// body entries say is left to `prove_body_entries`.
bool receipt_matches_ledgers(const ai_gateway::QuickFollowupAuthorizationReceipt& receipt,
                             const QuickRunAuthorizationScope& scope, const std::string& request_id,
                             std::size_t body_count,
                             const std::set<ai_gateway::QuickFollowupMetadataReferenceEntry>& metadata) {
  // Going through a set makes the order of the metadata entries irrelevant. The size comparison
  // below then catches repeats: a list of A and A becomes the set {A}, which would equal an
  // expected {A}, but 1 is not 2.
  const std::set<ai_gateway::QuickFollowupMetadataReferenceEntry> listed(receipt.metadata_entries.begin(),
                                                                         receipt.metadata_entries.end());
  return receipt.run_id == scope.run_id && receipt.project_id == scope.project_id &&
         receipt.owner_type == scope.owner_type && receipt.owner_id == scope.owner_id &&
         receipt.channel == scope.channel && receipt.context_request_id == request_id &&
         receipt.body_entries.size() == body_count && listed.size() == receipt.metadata_entries.size() &&
         listed == metadata;
}

// Each column may be NULL. An empty optional never equals a string, so a file with no owner or
// channel fails the comparison without a separate test.
struct FollowupFileRecord {
  std::optional<std::string> owner_type;
  std::optional<std::string> owner_id;
  std::optional<std::string> channel;
  std::optional<std::string> path;
  std::optional<std::string> resource_kind;
  std::optional<std::string> deleted_at;
};

// No row at all is a stale source, not a read failure, so the caller can tell a vanished reference
// from a store that could not be read.
Result<FollowupFileRecord> read_followup_file_record(sqlite::Connection& db, const std::string& file_ref_id) {
  auto stmt = db.prepare(kFileRecordOfFollowup);
  if (!stmt) return ai_foundation::read_failed(stmt.error());
  if (auto bound = stmt->bind_text(1, file_ref_id); !bound) return ai_foundation::read_failed(bound.error());
  auto row = stmt->step();
  if (!row) return ai_foundation::read_failed(row.error());
  if (!*row) return fail(code::kSourceStale, "A Quick follow-up FileRef is no longer canonical");
  FollowupFileRecord record;
  // The numbers are column positions in `kFileRecordOfFollowup`, so a change to that SELECT list
  // has to be made here as well.
  for (auto [index, into] : {std::pair{0, &record.owner_type}, std::pair{1, &record.owner_id},
                             std::pair{2, &record.channel}, std::pair{3, &record.path},
                             std::pair{4, &record.resource_kind}, std::pair{5, &record.deleted_at}}) {
    *into = stmt->column_optional_text(index);
  }
  return record;
}

// The order is fixed, frozen source first, because the result is compared with the receipt's list
// as a vector. A receipt naming the same two origins the other way round does not match.
std::vector<std::string> origins_of(bool frozen, bool approved) {
  std::vector<std::string> origins;
  if (frozen) origins.emplace_back(kFrozenSourceOrigin);
  if (approved) origins.emplace_back(kApprovalOrigin);
  return origins;
}

// Each body entry of the receipt, in the expected order, against the file's record
// and a receipt of the file as it is on disk now.
Result<void> prove_body_entries(sqlite::Connection& db, const ai_gateway::QuickFollowupAuthorizationReceipt& receipt,
                                const std::vector<std::string>& expected, const std::set<std::string>& frozen,
                                const std::set<std::string>& bodies, const QuickRunAuthorizationScope& scope,
                                const std::string& request_id) {
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
  // Indexing `body_entries` by `k` is in range only because `receipt_matches_ledgers` has found
  // the two sizes equal, so that check must run first. Entry `k` must also name `expected[k]`,
  // which obliges the receipt to list its files in ascending order.
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const auto& entry = receipt.body_entries[k];
    auto record = read_followup_file_record(db, entry.file_ref_id);
    if (!record) return fail(record.error());
    // A path that is no longer a regular file (a folder, a FIFO) gives no receipt: the
    // open never waits for a writer.
    const auto current = record->path ? ai_gateway::inspect_material_freshness_receipt(*record->path, entry.file_ref_id)
                                      : std::nullopt;
    // A file may be in both sets. With frozen {a} and approved {a, b}, the entry for a needs both
    // origins and the request id, and the entry for b needs the approval origin and the request
    // id. A file that is frozen only must list no request id.
    const bool in_frozen = frozen.contains(entry.file_ref_id);
    const bool in_bodies = bodies.contains(entry.file_ref_id);
    const std::vector<std::string> request_ids =
        in_bodies ? std::vector<std::string>{request_id} : std::vector<std::string>{};
    // The terms run left to right, so `current` is known to hold a value before it is
    // dereferenced; a record with no path, or a path that gives no receipt, stops there. The
    // comparison with the receipt's identity is what ties the authorization to the file's present
    // state on disk. The insert into `seen` comes last, so only an entry that passed the rest is
    // recorded.
    const bool fresh =
        entry.file_ref_id == expected[k] && entry.material_use == kBodyContent &&
        entry.authorization_origins == origins_of(in_frozen, in_bodies) && entry.project_id == scope.project_id &&
        entry.owner_type == scope.owner_type && entry.owner_id == scope.owner_id && entry.channel == scope.channel &&
        entry.context_request_ids == request_ids && entry.source_freshness_identity.file_ref_id == entry.file_ref_id &&
        record->owner_type == scope.owner_type && record->owner_id == scope.owner_id &&
        record->channel == scope.channel && record->resource_kind == "file" && !record->deleted_at && current &&
        *current == entry.source_freshness_identity &&
        seen.emplace(entry.file_ref_id, scope.run_id, entry.source_freshness_identity.source_token, entry.material_use)
            .second;
    if (!fresh) return fail(code::kSourceStale, kBodyScopeChanged);
  }
  return {};
}

}  // namespace

// Has three outcomes: a failure for provenance that is malformed, an empty optional when no run
// entry is there, and the checked scope otherwise. The caller relies on the empty case to
// recognise an ordinary follow-up.
Result<std::optional<QuickRunAuthorizationScope>> quick_run_authorization_scope(const nlohmann::json& provenance) {
  if (!provenance.is_array()) {
    return fail(code::kFollowupInvalid, "Context Request follow-up provenance must be an array");
  }
  const auto entries =
      ai_gateway::context_source_refs_with_field(provenance, ai_gateway::kQuickAnalysisRunAuthorizationField);
  if (entries.empty()) return std::nullopt;
  // Two entries are refused even if they agree, so there is no question of which one governs.
  if (entries.size() > 1) {
    return fail(code::kSourceStale,
                "Quick Analysis follow-up provenance contains more than one run authorization receipt");
  }
  const nlohmann::json& entry = *entries.front();
  const auto incomplete = [] {
    return fail(code::kSourceStale, "Quick Analysis run authorization provenance is incomplete");
  };
  QuickRunAuthorizationScope scope;
  const std::string* run_id = exact_text_member(entry, "quickAnalysisRunId");
  if (run_id == nullptr) return incomplete();
  scope.run_id = *run_id;
  const auto remaining = ai_gateway::json_non_negative_integer(entry, "quickAnalysisAutoContextBudgetRemaining");
  if (!remaining) {
    return fail(code::kSourceStale, "Quick Analysis run authorization budget provenance is incomplete");
  }
  scope.remaining_budget = *remaining;
  // Pairs each JSON key with the scope member it fills. All nine are required, and a missing,
  // blank or padded one fails the read, so a returned scope has no empty text member.
  for (auto [key, into] : std::array{std::pair{"quickAnalysisContextCapabilityState", &scope.capability_state},
                                     std::pair{"quickAnalysisAuthorizationSource", &scope.authorization_source},
                                     std::pair{"quickAnalysisProjectId", &scope.project_id},
                                     std::pair{"quickAnalysisOwnerType", &scope.owner_type},
                                     std::pair{"quickAnalysisOwnerId", &scope.owner_id},
                                     std::pair{"quickAnalysisChannel", &scope.channel},
                                     std::pair{"quickAnalysisSourceFileRefId", &scope.source_file_ref_id},
                                     std::pair{"quickAnalysisSourceDirectoryFileRefId",
                                               &scope.source_directory_file_ref_id},
                                     std::pair{"quickAnalysisWhitelistFingerprint", &scope.whitelist_fingerprint}}) {
    const std::string* text = exact_text_member(entry, key);
    if (text == nullptr) return incomplete();
    *into = *text;
  }
  // Runs once the scope is filled, because it compares the members with each other and with the
  // rest of the entry.
  if (!scope_members_are_valid(entry, scope)) {
    return fail(code::kSourceStale, "Quick Analysis run authorization provenance is invalid or unsupported");
  }
  return scope;
}

// Expects `selected_file_ref_ids` in ascending order without repeats, as
// `normalized_authorized_file_ref_ids` gives it. Both comparisons below are between vectors, so
// for approved files a and b the selection {a, b} passes while {b, a} or {a, a, b} fails.
Result<std::vector<std::string>> validate_context_request_followup_authorization_set(
    sqlite::Connection& db, const FollowupAuthorizationRequest& approval) {
  auto bodies = approved_body_files(approval.approved_refs);
  if (!bodies) return fail(bodies.error());
  auto source_scope = quick_run_authorization_scope(approval.source_attempt.context_source_refs);
  if (!source_scope) return fail(source_scope.error());
  auto followup_scope = quick_run_authorization_scope(approval.context_source_refs);
  if (!followup_scope) return fail(followup_scope.error());
  // A malformed receipt fails here for both kinds of follow-up. A receipt that is simply absent
  // comes back as an empty optional and is judged later, since an ordinary follow-up must have
  // none and a run's follow-up must have one.
  auto receipt = ai_gateway::quick_followup_authorization_receipt(approval.context_source_refs);
  if (!receipt) {
    return fail(code::kBodyAuthorizationRequired, "The typed Quick Context follow-up authorization receipt is malformed");
  }
  const std::vector<std::string> body_list(bodies->begin(), bodies->end());

  if (!*source_scope && !*followup_scope) {
    // An ordinary follow-up: exactly the approved bodies, and no Quick receipt.
    if (*receipt || approval.selected_file_ref_ids != body_list) {
      return fail(code::kBodyAuthorizationRequired,
                  "Every BODY_CONTENT FileRef requires exact explicit per-call authorization, with no extras");
    }
    return approval.selected_file_ref_ids;
  }
  // From here at least one side carries a run entry. These two tests refuse the case where only
  // one does, and make the dereferences below valid.
  if (!*source_scope) {
    return fail(code::kSourceStale, "The durable source CallAttempt does not carry the Quick run authorization");
  }
  if (!*followup_scope) {
    return fail(code::kSourceStale, "The Quick Context follow-up does not carry its derived run authorization");
  }
  const QuickRunAuthorizationScope& scope = **source_scope;
  if (!followup_spends_source_run(scope, **followup_scope, approval.request.source)) {
    return fail(code::kSourceStale, "The Quick Context follow-up scope does not exactly match its durable frozen run");
  }
  auto metadata = expected_metadata_entries(approval.approved_refs, scope, approval.request.id);
  if (!metadata) return fail(metadata.error());
  auto frozen = frozen_source_files(db, approval.source_attempt.id, scope);
  if (!frozen) return fail(frozen.error());
  // Joins the two sets, counting a shared file once: frozen {a, c} and approved {b, c} give {a, b,
  // c}, so the receipt needs three body entries, not four.
  std::set<std::string> union_set = *frozen;
  union_set.insert(bodies->begin(), bodies->end());
  const std::vector<std::string> expected(union_set.begin(), union_set.end());
  // Equality refuses a missing file as well as an extra one, so a follow-up cannot quietly drop
  // part of the frozen source.
  if (approval.selected_file_ref_ids != expected) {
    return fail(code::kBodyAuthorizationRequired,
                "The follow-up BODY authorization must exactly equal frozen Quick source UNION approved Context "
                "Request BODY entries");
  }
  if (!*receipt) {
    return fail(code::kBodyAuthorizationRequired, "The Quick Context follow-up is missing its typed BODY authorization receipt");
  }
  // Has to come before `prove_body_entries`, which walks the receipt's entries by the length of
  // `expected`.
  if (!receipt_matches_ledgers(**receipt, scope, approval.request.id, expected.size(), *metadata)) {
    return fail(code::kBodyAuthorizationRequired,
                "The typed Quick follow-up authorization receipt does not match the canonical BODY/metadata ledgers");
  }
  // Left until last because it queries the store and inspects the disk for each file, which is
  // worth doing only once the selection and the receipt agree.
  if (auto proved = prove_body_entries(db, **receipt, expected, *frozen, *bodies, scope, approval.request.id); !proved) {
    return fail(proved.error());
  }
  return expected;
}

}  // namespace tarvend::ai_material
