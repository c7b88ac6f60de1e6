#pragma once
// The vocabularies of `ai_standard_results`, each text the one the table's CHECK
// admits.
#include <array>
#include <string_view>

#include "store/enum_text.hpp"

namespace tarvend::ai_results {

enum class StandardResultCategory { DataOperation, ManuscriptResult };
enum class StandardResultAction { Create, Update, DeleteSuggestion, NewManuscript };
enum class StandardResultDisposition { Pending, Confirmed, Dismissed, Stale, Failed };

// A data operation creates, updates or suggests deleting a record; a manuscript
// result proposes a new manuscript. The table refuses every other pair.
constexpr bool action_allowed(StandardResultCategory category, StandardResultAction action) {
  if (category == StandardResultCategory::ManuscriptResult) return action == StandardResultAction::NewManuscript;
  return action != StandardResultAction::NewManuscript;
}

}  // namespace tarvend::ai_results

template <>
struct tarvend::store::EnumTexts<tarvend::ai_results::StandardResultCategory> {
  static constexpr std::array<std::string_view, 2> texts = {"DATA_OPERATION", "MANUSCRIPT_RESULT"};
};
template <>
struct tarvend::store::EnumTexts<tarvend::ai_results::StandardResultAction> {
  static constexpr std::array<std::string_view, 4> texts = {"CREATE", "UPDATE", "DELETE_SUGGESTION",
                                                             "NEW_MANUSCRIPT"};
};
template <>
struct tarvend::store::EnumTexts<tarvend::ai_results::StandardResultDisposition> {
  static constexpr std::array<std::string_view, 5> texts = {"PENDING", "CONFIRMED", "DISMISSED", "STALE",
                                                             "FAILED"};
};
