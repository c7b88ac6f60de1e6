#pragma once
// The prompt composer: turns an admitted prompt envelope, the earlier conversation and
// the bodies of the authorised files into the one Markdown prompt the provider sees,
// made of fixed sections in a fixed order, one blank line between them. It decides
// nothing: it never refuses, never shortens and reads neither the store nor the files;
// the gate enforces every bound before and after it.
//
// Beside it: the reservation estimate that prices a selectable file before it is read,
// the safe display name of a file, the supported-extension test and the writer of the
// material segment, which the gate and the estimate share.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai_gateway/prompt_envelope.hpp"

namespace tarvend::ai_gateway {

inline constexpr std::string_view kMaterialRole = "USER_SUPPLIED_RESEARCH_MATERIAL";
inline constexpr std::string_view kJsonStringBoundaryEncoding = "json-string-escaped-v1";
inline constexpr std::size_t kMaxSafeLeafNameChars = 160;

// One authorised file body: position in the call's authorisation receipt (from 1),
// safe name, character count and content.
struct AuthorizedMaterialItem {
  std::uint64_t ordinal = 0;
  std::string safe_leaf_name;
  std::uint64_t content_characters = 0;
  std::string content;
};

// All bodies of one call, in the order of the authorisation receipt.
struct AuthorizedMaterialSegment {
  std::vector<AuthorizedMaterialItem> materials;
};

// Compact JSON in declared key order (role, boundaryEncoding, materials; per item
// ordinal, safeLeafName, contentCharacters, content), not sorted.
std::string write_authorized_material_segment(const AuthorizedMaterialSegment& segment);

// The provider prompt. `materials_text` is the written material segment when the call
// has authorised bodies. Relies on what the gate established: at least two constraint
// segments, contracts and capability validated.
std::string compose_prompt(const ProviderPromptEnvelope& envelope,
                           std::span<const ProviderPromptHistoryMessage> history,
                           std::optional<std::string_view> materials_text);

// The earlier conversation as the prompt shows it: a heading and one block per message.
std::string provider_conversation_history_markdown(std::span<const ProviderPromptHistoryMessage> history);

// The authorised research material section around a written segment.
std::string authorized_research_material_section(std::string_view materials_text);

// An upper bound of the characters the material section can take for one file, from
// its metadata alone (links followed); none for an unsupported extension, a missing or
// unreadable path, anything but a regular file, or a name that filters to nothing.
std::optional<std::size_t> estimate_material_prompt_reservation_characters(const std::string& path);

// The character filter of safe names: control characters (U+0000..U+001F,
// U+007F..U+009F), slashes and backslashes removed, then the first `max_chars` kept.
// Invalid UTF-8 becomes U+FFFD first.
std::string safe_name_characters(std::string_view text, std::size_t max_chars);

// The display name of a path's last component through the filter, at most 160
// characters, trimmed; empty when the path has no usable name.
std::string safe_leaf_name(std::string_view path);

// Whether the last component's extension is "md" or "txt", ASCII case ignored.
bool supported_extension(std::string_view path);

}  // namespace tarvend::ai_gateway
