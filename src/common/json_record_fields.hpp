#pragma once
// The members of one typed input record read from JSON: an object by its keys (keys the
// record does not name are ignored, or refused by a record that asks so) or an array of
// exactly the record's values in declared order. A missing required member or a value of another JSON type is the
// reader's message; an optional member missing or null means none.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace tarvend::json {

enum class UnlistedMembers { Ignored, Refused };

// The text of an enumeration value as JSON gives it: a string, or an object whose one
// member is the text with null as its value (the generic form of a unit variant).
// Any other value is the type error naming "enum TYPE_NAME".
Result<std::string> enumeration_text(const nlohmann::json& value, std::string_view type_name);

class RecordFields {
 public:
  // `record` names the record in messages ("struct NAME"); `keys` outlive the fields.
  // A refused unlisted member is "unknown field `KEY`, expected one of `A`, `B`".
  static Result<RecordFields> read(const nlohmann::json& value, std::string_view record,
                                   std::span<const std::string_view> keys,
                                   UnlistedMembers unlisted = UnlistedMembers::Ignored);

  // The member, or "missing field `KEY`".
  Result<const nlohmann::json*> member(std::size_t index) const;
  // The member unless it is missing or null.
  const nlohmann::json* present(std::size_t index) const;

  Result<std::string> text(std::size_t index) const;
  Result<std::optional<std::string>> optional_text(std::size_t index) const;
  Result<std::vector<std::string>> texts(std::size_t index) const;
  Result<std::int64_t> i64(std::size_t index) const;
  Result<std::optional<std::int64_t>> optional_i64(std::size_t index) const;
  Result<std::optional<bool>> optional_boolean(std::size_t index) const;

 private:
  explicit RecordFields(std::span<const std::string_view> keys) : keys_(keys) {}
  std::span<const std::string_view> keys_;
  std::vector<const nlohmann::json*> values_;
};

}  // namespace tarvend::json
