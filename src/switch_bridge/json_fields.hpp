#pragma once
// What the literature and research-output appliers share: owned sections kept as
// entries of a JSON array column beside plain columns. The array is read through the
// bounded reader, written and digested through the one sorted-key compact writer
// (standard escaping, non-ASCII as is), and framed in a row digest after the row's
// tagged values; the owner's update is one compare-and-set on a live row.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "formal_switch/execution.hpp"
#include "store/sqlite.hpp"
#include "switch_bridge/readers.hpp"

namespace tarvend::switch_bridge {

// The compact text of `elements` as one array, every object's members in ascending
// byte order of their names; elements keep their order.
std::string sorted_compact_array(const std::vector<nlohmann::json>& elements);

// Appends "J", the JSON text's byte length in decimal, ":" and the text.
void append_json_frame(std::string& buffer, std::string_view json_text);

// Runs an owner's UPDATE with `values`; exactly one changed row is success, any other
// count `cas_code`, a store error `failed_code`, ":" and the store's text.
Result<void> update_one_live_row(store::sqlite::Connection& db, std::string_view sql,
                                 const std::vector<store::sqlite::Value>& values, std::string_view failed_code,
                                 std::string_view cas_code);

// An owner without parents: its row's `deleted_at` (the single column `sql` reads);
// any failure, no row included, is `code`, ":" and the store's text.
Result<formal_switch::OwnerLifecycleV1> owner_lifecycle_of_row(store::sqlite::Connection& db, std::string_view sql,
                                                               std::string_view owner_id, std::string_view code);

// An optional text as the SQL value the digests append.
SqlValue optional_text_value(const std::optional<std::string>& text);

}  // namespace tarvend::switch_bridge
