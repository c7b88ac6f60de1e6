#pragma once
// The members of one AI command's input record, read either from a JSON object
// (members in any order) or from a JSON array of exactly the record's values in key
// order. Records differ in whether an object may carry members they do not list. The
// errors are the reader's words ("missing field `id`"), which the registry wraps into
// its invalid-args text.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarvend::ai_ledger {

enum class UnlistedMembers { Ignored, Refused };

class InputRecord {
 public:
  // `record` names the expected shape in the reader's words ("struct
  // CreateAIConversationInput"); `keys` lists the members in declared order.
  static Result<InputRecord> read(const nlohmann::json& value, std::string_view record,
                                  std::span<const std::string_view> keys, UnlistedMembers unlisted);

  // A required member (null is a value).
  Result<const nlohmann::json*> value(std::size_t index) const;
  // A member that may be absent or null.
  const nlohmann::json* optional_value(std::size_t index) const;

  Result<std::string> text(std::size_t index) const;
  Result<std::int64_t> i64(std::size_t index) const;
  Result<std::optional<std::string>> optional_text(std::size_t index) const;
  Result<std::optional<bool>> optional_boolean(std::size_t index) const;

 private:
  explicit InputRecord(std::span<const std::string_view> keys) : keys_(keys) {}
  std::span<const std::string_view> keys_;
  std::vector<const nlohmann::json*> members_;
};

}  // namespace tarvend::ai_ledger
