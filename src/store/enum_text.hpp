#pragma once
// Enumerations stored as fixed texts. Each enumeration lists its texts once, in
// declaration order, through a specialisation of EnumTexts; the CHECK lists of the
// schema admit exactly those texts, and a text read back is accepted only when it
// equals one of them byte for byte.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tarvend::store {

// Specialise with `static constexpr std::array<std::string_view, N> texts` in the
// enumeration's declaration order. A specialisation is written beside its enumeration,
// outside this namespace, under its qualified name; the body of the class is still
// looked up in this namespace, so its texts may be written as "..."sv.
template <class E>
struct EnumTexts;

using std::string_view_literals::operator""sv;

template <class E>
constexpr std::string_view enum_text(E value) {
  return EnumTexts<E>::texts[static_cast<std::size_t>(value)];
}

// The value whose text is exactly `text`; no trimming, no case folding.
template <class E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  const auto& texts = EnumTexts<E>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <class E>
constexpr std::size_t enum_count() {
  return EnumTexts<E>::texts.size();
}

}  // namespace tarvend::store
