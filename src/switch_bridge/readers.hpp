#pragma once
// The bridge's shared reads: the tagged text form of SQL values and the row digest
// built on it, one row's values read as they are stored, the managed root, and one
// file reference read and checked as a manuscript of a given owner and channel. All
// run on the caller's connection (inside its transaction when it has one) and keep
// nothing. A read failure is the code, ":" and the store's text; a failed check is the
// bare code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "files/markdown_file_explicit.hpp"
#include "formal_switch/canonical.hpp"
#include "store/sqlite.hpp"
#include "switch_bridge/request.hpp"

namespace tarvend::switch_bridge {

// One SQL value in the storage class it was read with.
struct SqlBlob {
  std::vector<std::uint8_t> bytes;
};
using SqlValue = std::variant<store::sqlite::Null, std::int64_t, double, std::string, SqlBlob>;

// Column `index` of the current row, as stored (no conversion).
SqlValue column_sql_value(const store::sqlite::Statement& row, int index);

// Appends the value's self-delimiting form: "N;", "I<decimal>;", "R<bit pattern as
// unsigned decimal>;", "T<byte length>:<bytes>;" or "B<byte length>:<bytes>;".
void append_sql_value(std::string& buffer, const SqlValue& value);

// SHA-256 of the tagged forms of columns 0 to n-1 of the current row; a column past
// the statement's last is the store's range error.
Result<formal_switch::Bytes32> digest_row(const store::sqlite::Statement& row, int column_count);

// The n values of the single row `sql` gives for ?1 = id; any failure (no row
// included) is `code`, ":" and the store's text.
Result<std::vector<SqlValue>> read_sql_values(store::sqlite::Connection& db, std::string_view sql, std::string_view id,
                                              int column_count, std::string_view code);

// The live managed-root setting's folder; none when there is no live row.
Result<std::optional<std::string>> managed_root(store::sqlite::Connection& db);

// The last component of a path as UTF-8 text; empty when there is none or it is not
// valid UTF-8.
std::string file_name(std::string_view path);

// One `file_refs` row checked as a live Markdown manuscript of the owner's channel.
struct FileRefFacts {
  std::string id;
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::string resource_kind;
  std::string file_role;
  std::string location_mode;  // "managed" or "external"
  std::string file_type;
  std::string path;
  std::string path_identity_key;
  std::string file_name;
  std::optional<std::string> managed_root;  // for "managed" references only
  std::optional<std::string> deleted_at;    // always none once checked
};

Result<FileRefFacts> read_file_ref(store::sqlite::Connection& db, ReferenceOwnerKind kind,
                                   ReferenceManuscriptChannel channel, std::string_view owner_id,
                                   std::string_view file_ref_id);

// The file behind the reference as it is on disk now, read once through the explicit
// manuscript checks (no link anywhere on the path, the name and path identity the
// reference records, at most 1 MiB of UTF-8). The file layer's codes pass unchanged.
Result<files::ExplicitPhysicalSnapshot> physical_snapshot(const FileRefFacts& facts);

}  // namespace tarvend::switch_bridge
