#pragma once
// The vocabularies of the ledger's tables. Each text is the one the table's CHECK
// admits; the schema accepts exactly these texts and nothing else.
#include <array>
#include <string_view>

#include "store/enum_text.hpp"

namespace tarvend::ai_foundation {

enum class MessageRole { User, Assistant };
enum class MessageKind { Text, ContextRequestAction };
enum class CallAttemptPurpose { ChatResponse, ActionDraftGeneration, ParseDraft };
enum class CallAttemptStatus { Started, Succeeded, Failed };

}  // namespace tarvend::ai_foundation

template <>
struct tarvend::store::EnumTexts<tarvend::ai_foundation::MessageRole> {
  static constexpr std::array<std::string_view, 2> texts = {"user", "assistant"};
};
template <>
struct tarvend::store::EnumTexts<tarvend::ai_foundation::MessageKind> {
  static constexpr std::array<std::string_view, 2> texts = {"text", "context_request_action"};
};
template <>
struct tarvend::store::EnumTexts<tarvend::ai_foundation::CallAttemptPurpose> {
  static constexpr std::array<std::string_view, 3> texts = {"chat_response", "action_draft_generation",
                                                             "parse_draft"};
};
template <>
struct tarvend::store::EnumTexts<tarvend::ai_foundation::CallAttemptStatus> {
  static constexpr std::array<std::string_view, 3> texts = {"started", "succeeded", "failed"};
};
