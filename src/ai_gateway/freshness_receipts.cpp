/*
 * Turns the metadata of an open file into a comparable token, and checks JSON receipts that carry
 * such tokens against the call they are presented with. On the file side, a path becomes a
 * descriptor, the descriptor's metadata becomes a text, and that text is hashed together with the
 * file ref id. On the receipt side, quick_followup_authorization_receipt picks out and decodes one
 * ref, while validate_quick_followup_body_authorization_receipt compares the decoded entries with
 * the authorized ids and the presented tokens, so a decoded receipt proves nothing until it has
 * been through the second step. The functions keep no state between calls.
 */
#include "ai_gateway/freshness_receipts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "ai_gateway/constraint_vocabulary.hpp"
#include "ai_gateway/context_source_refs.hpp"
#include "ai_gateway/response_contracts.hpp"
#include "common/digest.hpp"
#include "common/unicode.hpp"
#include "files/fs_ops.hpp"

namespace tarvend::ai_gateway {

namespace {

// Returned before any entry is looked at, when the counts differ or the receipt's own ids, owner
// or channel are not acceptable. The other two messages stand for a body entry and a metadata
// entry that fail.
constexpr std::string_view kQuickScopeMismatch =
    "The typed Quick Context follow-up BODY receipt does not match the authorized material cardinality or scope.";
constexpr std::string_view kQuickBodySetMismatch =
    "The durable typed Quick BODY receipt and Provider material set are not exactly equal.";
constexpr std::string_view kQuickMetadataMalformed =
    "The Quick Context follow-up metadata ledger is malformed or escalated.";

constexpr std::size_t kMaxQuickContractTextChars = 200;
// Inclusive: 24 projections pass and 25 are refused.
constexpr std::size_t kMaxParseProjections = 24;

constexpr std::string_view kRunScopedFrozenSource = "RUN_SCOPED_FROZEN_SOURCE";
constexpr std::string_view kContextRequestApproval = "CONTEXT_REQUEST_APPROVAL";

// A read-only open that never waits: O_NONBLOCK keeps a FIFO from holding the open
// until a writer appears, O_NOCTTY keeps a terminal from becoming ours.
constexpr int kMaterialOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

bool is_contract_text(std::string_view text) { return valid_contract_text(text, kMaxQuickContractTextChars); }

// A text that is not blank and has no white space at either end.
const std::string* quick_trimmed_text_member(const json::Json& object, std::string_view key) {
  const auto* text = json_text_member(object, key);
  // The encoding is checked first, so that the trimming below works on valid UTF-8 only.
  if (text == nullptr || !unicode::is_valid_utf8(*text)) return nullptr;
  const auto trimmed = unicode::trim_white_space_view(*text);
  // The trimmed view is a part of the same text, so equal sizes mean nothing was cut off. " run-1"
  // has 6 bytes and trims to 5, so it is refused rather than silently corrected.
  return !trimmed.empty() && trimmed.size() == text->size() ? text : nullptr;
}

// Reads a required array with one decoder per element and stops at the first element that fails,
// passing on its reason. An absent key is an error, whereas an empty array gives an empty vector.
template <class Entry>
std::expected<std::vector<Entry>, std::string> decode_entries(const json::Json& object, std::string_view key,
                                                              Decoded<Entry> (*decode_one)(const json::Json&)) {
  const auto* list = json_member(object, key);
  if (list == nullptr) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!list->is_array()) return std::unexpected(json::invalid_type(*list, "a sequence"));
  std::vector<Entry> entries;
  for (const auto& element : *list) {
    auto entry = decode_one(element);
    if (!entry) return std::unexpected(std::move(entry).error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// Compares whole vectors, so order and count matter: either origin alone, or both with the frozen
// source first. An empty list, a repeated origin or the reversed pair is refused.
bool exact_origins(const std::vector<std::string>& origins) {
  return origins == std::vector<std::string>{std::string(kRunScopedFrozenSource)} ||
         origins == std::vector<std::string>{std::string(kContextRequestApproval)} ||
         origins == std::vector<std::string>{std::string(kRunScopedFrozenSource), std::string(kContextRequestApproval)};
}

}  // namespace

// The text is hashed into the source token, so changing a field, its width or the order makes
// previously issued receipts stop matching. The status-change time is included because it moves
// even when a writer puts the modification time back. It also moves on a chmod or a new hard link,
// which therefore changes the token although the content is the same.
std::string physical_identity_text(const struct stat& metadata) {
  std::string text = "unix-v1:";
  text += digest::hex16(files::device_number(metadata.st_dev)) + ":";
  text += digest::hex16(static_cast<std::uint64_t>(metadata.st_ino)) + ":";
  text += digest::hex16(static_cast<std::uint64_t>(metadata.st_size)) + ":";
  // Seconds are signed, and going through int64 gives times before 1970 a fixed form: -1 becomes
  // ffffffffffffffff.
  text += digest::hex16(static_cast<std::uint64_t>(static_cast<std::int64_t>(metadata.st_mtim.tv_sec))) + ":";
  text += digest::hex8(static_cast<std::uint32_t>(metadata.st_mtim.tv_nsec)) + ":";
  text += digest::hex16(static_cast<std::uint64_t>(static_cast<std::int64_t>(metadata.st_ctim.tv_sec))) + ":";
  text += digest::hex8(static_cast<std::uint32_t>(metadata.st_ctim.tv_nsec)) + ":";
  text += digest::hex8(static_cast<std::uint32_t>(metadata.st_mode));
  return text;
}

std::string opaque_material_source_token(const std::array<std::uint8_t, 32>& digest) {
  // The size is passed explicitly because a digest may contain zero bytes, which would end a C
  // string early.
  return digest::to_hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The id is hashed as given, so the caller has to trim it first, as
// freshness_receipt_for_open_file does. Otherwise the same file would get a different token for
// "a" and "a ".
std::string material_source_token(std::string_view trimmed_file_ref_id, std::string_view identity_text) {
  std::string hashed(kMaterialReceiptVersion);
  // A char is appended here, since the string literal "\0" would add nothing. The separator keeps
  // the parts from running into each other.
  hashed += '\0';
  hashed += trimmed_file_ref_id;
  hashed += '\0';
  hashed += identity_text;
  return opaque_material_source_token(digest::sha256(hashed));
}

std::optional<MaterialFreshnessReceipt> freshness_receipt_for_open_file(int fd, std::string_view file_ref_id) {
  const std::string id = unicode::trim_white_space(file_ref_id);
  if (id.empty()) return std::nullopt;
  struct stat metadata {};
  // Asking the descriptor instead of the path describes the file that is really open, even if the
  // path has been pointed at another one meanwhile.
  if (::fstat(fd, &metadata) != 0) return std::nullopt;
  std::string token = material_source_token(id, physical_identity_text(metadata));
  // The receipt carries the trimmed id, the same bytes that went into the token.
  return MaterialFreshnessReceipt{id, std::string(kMaterialReceiptVersion), std::move(token)};
}

MaterialFile& MaterialFile::operator=(MaterialFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and go on holding its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    // Ownership moves with the number. If it stayed in both objects, the second destructor would
    // close a descriptor that may by then belong to another file.
    other.fd_ = -1;
  }
  return *this;
}

MaterialFile::~MaterialFile() {
  // 0 is a valid descriptor, so only negative values, such as the -1 of an empty or moved-from
  // object, are skipped.
  if (fd_ >= 0) ::close(fd_);
}

std::optional<MaterialFile> open_regular_file_for_material_read(const std::string& path) {
  const int fd = ::open(path.c_str(), kMaterialOpenFlags);
  if (fd < 0) return std::nullopt;
  // Takes ownership before the checks, so that each refusal below closes the descriptor.
  MaterialFile file(fd);
  struct stat metadata {};
  // The type is read from the descriptor, so replacing the path after the open cannot change the
  // answer.
  if (::fstat(file.fd(), &metadata) != 0 || !S_ISREG(metadata.st_mode)) return std::nullopt;
  return file;
}

std::optional<MaterialFreshnessReceipt> inspect_material_freshness_receipt(const std::string& path,
                                                                           std::string_view file_ref_id) {
  // A blank id cannot yield a receipt, so the file is not opened at all.
  if (unicode::trim_white_space_view(file_ref_id).empty()) return std::nullopt;
  auto file = open_regular_file_for_material_read(path);
  if (!file) return std::nullopt;
  // The file stays open while its metadata is read and is closed when this function returns.
  return freshness_receipt_for_open_file(file->fd(), file_ref_id);
}

// Literature owners are decided by the first return and never reach the table; the listed owners
// go with "primary" alone. So "finding" with "primary" is accepted, and "finding" with
// "dedicated_notes" is not.
bool is_canonical_quick_owner_channel(std::string_view owner_type, std::string_view channel) {
  static constexpr std::string_view kPrimaryOwners[] = {"review",         "finding",        "outputGap",
                                                        "experiment",     "resultItem",     "experimentRun",
                                                        "researchOutput", "outputCandidate"};
  if (owner_type == kLiteratureOwnerType) return channel == "dedicated_notes" || channel == kLiteratureOutlineChannel;
  return channel == "primary" && std::ranges::find(kPrimaryOwners, owner_type) != std::end(kPrimaryOwners);
}

// There are two levels to test: an error means the refs are malformed, and a value may still be an
// empty optional, meaning no follow-up was authorized. Entries are only decoded here; whether they
// agree with the receipt's project, owner and request is left to
// validate_quick_followup_body_authorization_receipt.
std::expected<std::optional<QuickFollowupAuthorizationReceipt>, std::string> quick_followup_authorization_receipt(
    const json::Json& context_source_refs) {
  using Result = std::expected<std::optional<QuickFollowupAuthorizationReceipt>, std::string>;
  const auto malformed = [](std::string why) -> Result { return std::unexpected(std::move(why)); };
  if (!context_source_refs.is_array()) return malformed("the context source refs are not a list");
  const auto found = context_source_refs_with_field(context_source_refs, kQuickFollowupAuthorizationField);
  if (found.empty()) return std::nullopt;
  // Two authorizations are refused instead of taking the first, as nothing here says which one
  // should count.
  if (found.size() > 1) return malformed("more than one follow-up authorization");
  const json::Json& ref = *found.front();
  if (!json_text_is(ref, "module", "ai") || !json_text_is(ref, "entityType", "system") ||
      !json_text_is(ref, "sourceKind", "systemGenerated") || !json_boolean_is(ref, "isVerified", true)) {
    return malformed("the follow-up authorization is not a verified system ref");
  }
  const auto* request_id = quick_trimmed_text_member(ref, "quickAnalysisFollowupContextRequestId");
  const auto* entity_id = json_text_member(ref, "entityId");
  // The request is named twice in the ref, and both must agree byte for byte. Only the request id
  // is tested for trimming, which the equality extends to entityId.
  if (request_id == nullptr || entity_id == nullptr || *entity_id != *request_id) {
    return malformed("the follow-up authorization does not name its context request");
  }
  auto body = decode_entries(ref, "quickAnalysisFollowupBodyAuthorizationEntries",
                             &decode_quick_followup_body_authorization_entry);
  if (!body) return malformed("BODY entries: " + body.error());
  auto metadata = decode_entries(ref, "quickAnalysisFollowupMetadataReferenceEntries",
                                 &decode_quick_followup_metadata_reference_entry);
  if (!metadata) return malformed("metadata entries: " + metadata.error());

  QuickFollowupAuthorizationReceipt receipt;
  // Pairs each key with the field it fills, so the loop writes straight into the receipt. If a
  // later key fails, the half-filled receipt is dropped and only the reason is returned.
  const std::pair<std::string_view, std::string*> texts[] = {
      {"quickAnalysisRunId", &receipt.run_id},         {"quickAnalysisProjectId", &receipt.project_id},
      {"quickAnalysisOwnerType", &receipt.owner_type}, {"quickAnalysisOwnerId", &receipt.owner_id},
      {"quickAnalysisChannel", &receipt.channel},
  };
  for (const auto& [key, out] : texts) {
    const auto* text = quick_trimmed_text_member(ref, key);
    if (text == nullptr) return malformed("`" + std::string(key) + "` is not a trimmed, non-blank text");
    *out = *text;
  }
  receipt.context_request_id = *request_id;
  receipt.body_entries = std::move(*body);
  receipt.metadata_entries = std::move(*metadata);
  return receipt;
}

// With no authorized files the body loop does not run, so a receipt without bodies passes if its
// scope and metadata entries are in order.
AIResult<void> validate_quick_followup_body_authorization_receipt(const QuickFollowupAuthorizationReceipt& receipt,
                                                                  std::span<const std::string> authorized_file_ref_ids,
                                                                  std::span<const MaterialFreshnessReceipt> presented) {
  const std::size_t files = authorized_file_ref_ids.size();
  // The count checks must come before the loop, which uses one index for all three lists. Two
  // authorized ids need exactly two body entries and two presented receipts.
  if (presented.size() != files || receipt.body_entries.size() != files || !is_contract_text(receipt.run_id) ||
      !is_contract_text(receipt.context_request_id) || !is_contract_text(receipt.project_id) ||
      !is_contract_text(receipt.owner_id) || !is_canonical_quick_owner_channel(receipt.owner_type, receipt.channel)) {
    return std::unexpected(material_prompt_assembly_failed(kQuickScopeMismatch));
  }

  // Origins and context request ids are not part of the key, so two entries that differ only in
  // those count as the same body.
  std::set<std::tuple<std::string, std::string, std::string, std::string, std::string, std::string, std::string>>
      seen_bodies;
  for (std::size_t i = 0; i < files; ++i) {
    const auto& entry = receipt.body_entries[i];
    const auto& identity = entry.source_freshness_identity;
    // The ids, entries and presented receipts must be in the same order, since nothing is searched
    // for. Comparing the identity with presented[i] covers the file id, version and token
    // together. The insertion comes last, so an entry is recorded only after its other conditions
    // hold, and a repeated one makes it return false.
    const bool equal = exact_origins(entry.authorization_origins) &&
                       (entry.context_request_ids.empty() ||
                        entry.context_request_ids == std::vector<std::string>{receipt.context_request_id}) &&
                       entry.file_ref_id == authorized_file_ref_ids[i] && entry.material_use == kBodyContent &&
                       entry.project_id == receipt.project_id && entry.owner_type == receipt.owner_type &&
                       entry.owner_id == receipt.owner_id && entry.channel == receipt.channel &&
                       identity.file_ref_id == entry.file_ref_id &&
                       identity.receipt_version == kMaterialReceiptVersion && identity == presented[i] &&
                       seen_bodies
                           .emplace(entry.file_ref_id, entry.project_id, entry.owner_type, entry.owner_id,
                                    entry.channel, identity.source_token, entry.material_use)
                           .second;
    if (!equal) return std::unexpected(material_prompt_assembly_failed(kQuickBodySetMismatch));
  }

  // Ordered by the whole record, so only a complete repeat is a duplicate; the same ref_id under
  // the two ref kinds is allowed.
  std::set<QuickFollowupMetadataReferenceEntry> seen_metadata;
  for (const auto& entry : receipt.metadata_entries) {
    const bool well_formed = (entry.ref_kind == kFileRefKind || entry.ref_kind == kResearchObjectKind) &&
                             entry.contribution_kind == kIdentityMetadata && entry.project_id == receipt.project_id &&
                             entry.context_request_id == receipt.context_request_id && is_contract_text(entry.ref_id) &&
                             seen_metadata.insert(entry).second;
    if (!well_formed) return std::unexpected(material_prompt_assembly_failed(kQuickMetadataMalformed));
  }
  return {};
}

bool has_exact_parse_automatic_followup_receipt(const json::Json& context_source_refs) {
  if (!context_source_refs.is_array()) return false;
  const auto found = context_source_refs_with_field(context_source_refs, kParseSupplementalContextWorkflowField);
  // None and several are both answered with false, unlike the Quick receipt, where none is a valid
  // outcome.
  if (found.size() != 1) return false;
  const json::Json& ref = *found.front();
  if (!json_text_is(ref, "module", "ai") || !json_text_is(ref, "entityType", "system") ||
      !json_text_is(ref, "sourceKind", "systemGenerated") || !json_boolean_is(ref, "isUserAuthored", false) ||
      !json_boolean_is(ref, "isAiGenerated", false) || !json_boolean_is(ref, "isVerified", true)) {
    return false;
  }
  if (!json_text_is(ref, "parseSupplementalContextWorkflowKind", kParseDraftCategory) ||
      !json_text_is(ref, "parseSupplementalContextPhase", "PHASE_B_AUTOMATIC")) {
    return false;
  }
  const auto* logical_attempt = json_text_member(ref, "parseSupplementalContextLogicalAttemptId");
  const auto* source_attempt = json_text_member(ref, "parseSupplementalContextSourceCallAttemptId");
  // Testing one of the two ids as contract text is enough, because the other must equal it. The
  // fingerprint and entityId below are handled in the same way.
  if (logical_attempt == nullptr || source_attempt == nullptr || !is_contract_text(*logical_attempt) ||
      *logical_attempt != *source_attempt) {
    return false;
  }
  const auto* fingerprint = json_text_member(ref, "parseSupplementalContextProjectionFingerprint");
  const auto* entity_id = json_text_member(ref, "entityId");
  if (fingerprint == nullptr || entity_id == nullptr || !is_contract_text(*fingerprint) || *entity_id != *fingerprint) {
    return false;
  }
  // The three numbers must tell one story: one request was allowed, none is left, and one
  // automatic continuation has been made. A remaining count of 1 would be refused.
  if (!json_non_negative_integer_is(ref, "parseSupplementalContextRequestLimit", 1) ||
      !json_non_negative_integer_is(ref, "parseSupplementalContextRequestRemaining", 0) ||
      !json_non_negative_integer_is(ref, "parseSupplementalContextAutomaticContinuationCount", 1)) {
    return false;
  }
  const auto* projections = json_member(ref, "parseSupplementalContextProjections");
  return projections != nullptr && projections->is_array() && !projections->empty() &&
         projections->size() <= kMaxParseProjections;
}

}  // namespace tarvend::ai_gateway
