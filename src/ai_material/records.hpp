#pragma once
// The vocabularies of the authorisation and context-request tables, each text the one
// the table's CHECK admits.
#include <array>
#include <string_view>

#include "store/enum_text.hpp"

namespace tarvend::ai_material {

// The decision an action message carries (`ai_messages.action_type`).
enum class MessageActionType { ApproveContextRequest, RejectContextRequest };
enum class ContextRequestState { Pending, Approved, Rejected, StaleOrInvalid };
enum class ContextRequestDecisionType { Approve, Reject, Stale };

}  // namespace tarvend::ai_material

template <>
struct tarvend::store::EnumTexts<tarvend::ai_material::MessageActionType> {
  static constexpr std::array<std::string_view, 2> texts = {"APPROVE_CONTEXT_REQUEST", "REJECT_CONTEXT_REQUEST"};
};
template <>
struct tarvend::store::EnumTexts<tarvend::ai_material::ContextRequestState> {
  static constexpr std::array<std::string_view, 4> texts = {"PENDING", "APPROVED", "REJECTED", "STALE_OR_INVALID"};
};
template <>
struct tarvend::store::EnumTexts<tarvend::ai_material::ContextRequestDecisionType> {
  static constexpr std::array<std::string_view, 3> texts = {"APPROVE", "REJECT", "STALE"};
};
