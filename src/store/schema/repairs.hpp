#pragma once
// Row rewrites that ladder steps call on their open connection inside the ladder
// transaction. Each returns its result or the SQLite error, which the calling step
// labels with its own stage.
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"

namespace tarvend::store::schema {

// The comparison key of a stored path: trimmed, "file:" URLs unwrapped and
// percent-decoded, backslashes as slashes, slash runs collapsed, trailing slashes
// removed, and lower-cased for network paths and drive-letter paths. Never fails.
std::string migration_path_identity_key(std::string_view path);

// "COALESCE(NULLIF(column, ''), fallback)" when the table has the column, otherwise
// the fallback itself.
sqlite::Result<std::string> created_local_value_expression(sqlite::Connection& db, std::string_view table,
                                                           std::string_view column, std::string_view fallback);

// Removes file references that collide on (owner_type, owner_id, path_identity_key,
// resource_kind, file_role) and points their users at the surviving row: a live row
// before a soft-deleted one, then the most recently updated, then the smallest id.
sqlite::Result<void> deduplicate_file_ref_identities(sqlite::Connection& db);

// Drops `markdown_body` from a table whose columns are exactly `expected_columns`
// plus that one; true when it dropped it. Any other shape is left alone.
sqlite::Result<bool> drop_output_database_body_column(sqlite::Connection& db, std::string_view table,
                                                      const std::vector<std::string>& expected_columns);

// Removes the array elements whose "name" is one of `field_names` from every
// row's `custom_fields` JSON array; rows without a match, and rows that are not a
// JSON array, stay byte for byte as they were.
sqlite::Result<void> remove_formal_outline_custom_fields(sqlite::Connection& db, std::string_view table,
                                                         const std::vector<std::string>& field_names);

}  // namespace tarvend::store::schema
