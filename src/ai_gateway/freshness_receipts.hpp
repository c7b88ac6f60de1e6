#pragma once
// Receipts that carry what the user reviewed or approved to the moment of a provider
// call:
// - the material freshness receipt proves that a FileRef still points at the same
//   physical file with the same size, times and permission bits as when the user
//   reviewed it (from the open file's metadata, never its content);
// - the Quick Analysis follow-up authorisation receipt, a committed context source
//   ref, lists the bodies a follow-up call may read and the research objects it may
//   name;
// - the Parse automatic follow-up receipt marks the one automatic continuation of a
//   Parse Draft call.
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai_gateway/ai_error.hpp"
#include "ai_gateway/prompt_records.hpp"
#include "common/json.hpp"

namespace tarvend::ai_gateway {

inline constexpr std::string_view kMaterialReceiptVersion = "material-source-v1";

struct MaterialFreshnessReceipt {
  std::string file_ref_id;
  std::string receipt_version;
  std::string source_token;

  // Equal when all three fields are equal byte for byte.
  bool operator==(const MaterialFreshnessReceipt&) const = default;
};

Decoded<MaterialFreshnessReceipt> decode_material_freshness_receipt(const json::Json& value);
// A JSON array of receipts, each read as above; the first refused element refuses all.
Decoded<std::vector<MaterialFreshnessReceipt>> decode_material_freshness_receipts(const json::Json& value);
// {fileRefId, receiptVersion, sourceToken} in this order.
json::OrderedJson to_json(const MaterialFreshnessReceipt& receipt);

// "unix-v1:" and eight zero-padded lower-case hexadecimal fields joined by ":": device
// (sign-extended to 64 bits), inode, size, modification seconds and nanoseconds,
// status-change seconds and nanoseconds, mode.
std::string physical_identity_text(const struct stat& metadata);

// The digest as 64 lower-case hexadecimal digits.
std::string opaque_material_source_token(const std::array<std::uint8_t, 32>& digest);

// SHA-256 over "material-source-v1", NUL, the trimmed id, NUL, the identity text.
std::string material_source_token(std::string_view trimmed_file_ref_id, std::string_view identity_text);

// The receipt of a file already open; none when the trimmed id is empty or the open
// file's metadata cannot be read.
std::optional<MaterialFreshnessReceipt> freshness_receipt_for_open_file(int fd, std::string_view file_ref_id);

// An owned descriptor of a file opened for a material read.
class MaterialFile {
 public:
  MaterialFile() = default;
  explicit MaterialFile(int fd) : fd_(fd) {}
  MaterialFile(const MaterialFile&) = delete;
  MaterialFile& operator=(const MaterialFile&) = delete;
  MaterialFile(MaterialFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  MaterialFile& operator=(MaterialFile&& other) noexcept;
  ~MaterialFile();

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens a path (links followed) for reading without ever blocking: a path that has
// turned into a FIFO or a device would otherwise hold the caller until a writer
// appears. Only a regular file, as the open descriptor shows it, is handed back; none
// otherwise.
std::optional<MaterialFile> open_regular_file_for_material_read(const std::string& path);

// Opens the path as above and computes the receipt of the open file.
std::optional<MaterialFreshnessReceipt> inspect_material_freshness_receipt(const std::string& path,
                                                                           std::string_view file_ref_id);

// One file body a Quick Analysis follow-up may read.
struct QuickFollowupBodyAuthorizationEntry {
  std::string file_ref_id;
  std::string material_use;
  std::vector<std::string> authorization_origins;
  std::string project_id;
  std::string owner_type;
  std::string owner_id;
  std::string channel;
  MaterialFreshnessReceipt source_freshness_identity;
  std::vector<std::string> context_request_ids;

  bool operator==(const QuickFollowupBodyAuthorizationEntry&) const = default;
};

// One research object a Quick Analysis follow-up may reference by identity only.
struct QuickFollowupMetadataReferenceEntry {
  std::string ref_kind;
  std::string ref_id;
  std::string contribution_kind;
  std::string project_id;
  std::string context_request_id;

  bool operator==(const QuickFollowupMetadataReferenceEntry&) const = default;
  // By refKind, then refId, contributionKind, projectId and contextRequestId, bytes
  // compared, a prefix first.
  auto operator<=>(const QuickFollowupMetadataReferenceEntry&) const = default;
};

Decoded<QuickFollowupBodyAuthorizationEntry> decode_quick_followup_body_authorization_entry(const json::Json& value);
Decoded<QuickFollowupMetadataReferenceEntry> decode_quick_followup_metadata_reference_entry(const json::Json& value);
// Every key in record order.
json::OrderedJson to_json(const QuickFollowupBodyAuthorizationEntry& entry);
json::OrderedJson to_json(const QuickFollowupMetadataReferenceEntry& entry);

struct QuickFollowupAuthorizationReceipt {
  std::string run_id;
  std::string context_request_id;
  std::string project_id;
  std::string owner_type;
  std::string owner_id;
  std::string channel;
  std::vector<QuickFollowupBodyAuthorizationEntry> body_entries;
  std::vector<QuickFollowupMetadataReferenceEntry> metadata_entries;

  bool operator==(const QuickFollowupAuthorizationReceipt&) const = default;
};

// The follow-up receipt among a call attempt's committed context source refs: none
// when no ref is one, the receipt, or the reason it is malformed.
std::expected<std::optional<QuickFollowupAuthorizationReceipt>, std::string> quick_followup_authorization_receipt(
    const json::Json& context_source_refs);

// Whether an owner type and channel are a pair a Quick Analysis run may have.
bool is_canonical_quick_owner_channel(std::string_view owner_type, std::string_view channel);
// The same table under the name the context-request follow-up and the standard
// results use.
inline bool is_canonical_quick_analysis_owner_channel(std::string_view owner_type, std::string_view channel) {
  return is_canonical_quick_owner_channel(owner_type, channel);
}

// Checks a follow-up receipt against the call attempt's authorised FileRef ids
// (ascending) and the freshness receipts presented with the stream request, position
// by position.
AIResult<void> validate_quick_followup_body_authorization_receipt(const QuickFollowupAuthorizationReceipt& receipt,
                                                                  std::span<const std::string> authorized_file_ref_ids,
                                                                  std::span<const MaterialFreshnessReceipt> presented);

// Whether the committed context source refs hold exactly one well-formed Parse
// automatic follow-up receipt.
bool has_exact_parse_automatic_followup_receipt(const json::Json& context_source_refs);

}  // namespace tarvend::ai_gateway
