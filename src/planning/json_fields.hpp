#pragma once
// Readers of the typed records that the planning commands take as JSON objects.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace tarvend::planning {

// The member `key` of `value`, or null when `value` is not an object or lacks it.
const nlohmann::json* member_of(const nlohmann::json& value, std::string_view key);

// "unknown variant `NAME`, expected `A`", "... `A` or `B`", "... one of `A`, `B` or `C`".
std::string unknown_variant(std::string_view name, const std::string_view* expected, std::size_t count);

// An enumeration read and written as its exact texts.
template <class E, std::size_t N>
struct EnumTexts {
  std::array<std::pair<E, std::string_view>, N> values;

  std::string_view text(E value) const {
    for (const auto& [v, t] : values) {
      if (v == value) return t;
    }
    return {};
  }

  Result<E> read(std::string_view name) const {
    for (const auto& [v, t] : values) {
      if (t == name) return v;
    }
    std::array<std::string_view, N> names;
    for (std::size_t i = 0; i < N; ++i) names[i] = values[i].second;
    return fail(unknown_variant(name, names.data(), N));
  }
};

// Reads the members of one JSON object in turn into typed fields; the first failure
// is kept and later reads do nothing. Other members of the object are ignored; an
// optional member may be absent or null.
class JsonFieldReader {
 public:
  explicit JsonFieldReader(const nlohmann::json& object) : object_(object) {}

  void text(std::string_view key, std::string& out);
  void optional_text(std::string_view key, std::optional<std::string>& out);
  void u64(std::string_view key, std::uint64_t& out);

  template <class Texts, class E>
  void enumeration(std::string_view key, const Texts& texts, E& out) {
    if (const std::string* name = variant_name(key, true)) take(texts.read(*name), out);
  }
  template <class Texts, class E>
  void optional_enumeration(std::string_view key, const Texts& texts, std::optional<E>& out) {
    if (const std::string* name = variant_name(key, false)) take(texts.read(*name), out.emplace());
  }

  const std::string& error() const { return error_; }

 private:
  const nlohmann::json* required(std::string_view key);
  const nlohmann::json* optional(std::string_view key);
  // The text of an enumeration member, or null when it is absent (and optional) or
  // not a text (the error is kept).
  const std::string* variant_name(std::string_view key, bool is_required);
  void read_text(const nlohmann::json* value, std::string& out);

  template <class E>
  void take(Result<E> read, E& out) {
    if (read) {
      out = *read;
    } else {
      error_ = read.error();
    }
  }

  const nlohmann::json& object_;
  std::string error_;
};

}  // namespace tarvend::planning
