/*
 * Lines up the members of a JSON record with a fixed key list, so that callers fetch each value by
 * its index. read settles the shape and stores one pointer per key; the typed getters then check
 * presence and type when asked. The pointers refer into the caller's JSON and the keys are held as
 * a span, so both must outlive the record.
 */
#include "ai_ledger/input_record.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace tarvend::ai_ledger {

namespace {

// Keys `id` and `title` give "expected one of `id`, `title`".
std::string expected_members(std::span<const std::string_view> keys) {
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out.append("`").append(keys[i]).append("`");
  }
  return out;
}

}  // namespace

Result<InputRecord> InputRecord::read(const nlohmann::json& value, std::string_view record,
                                      std::span<const std::string_view> keys, UnlistedMembers unlisted) {
  InputRecord input(keys);
  if (value.is_array()) {
    // Position is the only thing that ties an array element to its key, so the length must match
    // exactly: two values for three keys fail with "invalid length 2".
    if (value.size() != keys.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected " + std::string(record) + " with " +
                  std::to_string(keys.size()) + " elements");
    }
    for (const auto& element : value) input.members_.push_back(&element);
    return input;
  }
  if (!value.is_object()) return fail(json::invalid_type(value, record));
  // Runs before any member is looked up, so an object with both an unknown and a missing member is
  // reported for the unknown one.
  if (unlisted == UnlistedMembers::Refused) {
    for (const auto& [key, member] : value.items()) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        return fail("unknown field `" + key + "`, " + expected_members(keys));
      }
    }
  }
  // Keeps members_[i] matched to keys_[i]. An absent member becomes nullptr and is no error until
  // a required getter asks for it.
  for (std::string_view key : keys) {
    const auto found = value.find(key);
    input.members_.push_back(found != value.end() ? &*found : nullptr);
  }
  return input;
}

// The index must be below the number of keys.
Result<const nlohmann::json*> InputRecord::value(std::size_t index) const {
  if (members_[index] == nullptr) return fail("missing field `" + std::string(keys_[index]) + "`");
  return members_[index];
}

const nlohmann::json* InputRecord::optional_value(std::size_t index) const {
  const nlohmann::json* member = members_[index];
  return member != nullptr && !member->is_null() ? member : nullptr;
}

// A JSON null counts as present, so it fails as a wrong type and not as a missing field.
Result<std::string> InputRecord::text(std::size_t index) const {
  auto member = value(index);
  if (!member) return fail(member.error());
  if (!(*member)->is_string()) return fail(json::invalid_type(**member, "a string"));
  return (*member)->get<std::string>();
}

Result<std::int64_t> InputRecord::i64(std::size_t index) const {
  auto member = value(index);
  if (!member) return fail(member.error());
  return json::read_i64(**member);
}

// A wrong type fails the outer Result; an absent or null member succeeds with an empty optional.
Result<std::optional<std::string>> InputRecord::optional_text(std::size_t index) const {
  const nlohmann::json* member = optional_value(index);
  if (member == nullptr) return std::optional<std::string>();
  if (!member->is_string()) return fail(json::invalid_type(*member, "a string"));
  return std::optional<std::string>(member->get<std::string>());
}

Result<std::optional<bool>> InputRecord::optional_boolean(std::size_t index) const {
  const nlohmann::json* member = optional_value(index);
  if (member == nullptr) return std::optional<bool>();
  if (!member->is_boolean()) return fail(json::invalid_type(*member, "a boolean"));
  return std::optional<bool>(member->get<bool>());
}

}  // namespace tarvend::ai_ledger
