/*
 * Reads rows through the caller's connection and turns them into tagged values, digests and
 * checked file facts. A stored value goes through column_sql_value, which keeps its storage class,
 * and then append_sql_value, whose text digest_row hashes. A file reference goes from its row
 * through the type and identity checks, takes its managed root when it needs one, and can then be
 * handed to physical_snapshot for the read from disk. Failures come back as results whose text
 * begins with the reading function's code, except in digest_row and physical_snapshot, which pass
 * on the message as it is.
 */
#include "switch_bridge/readers.hpp"

#include <sqlite3.h>

#include <bit>

#include "common/digest.hpp"
#include "common/unicode.hpp"
#include "files/fs_ops.hpp"

namespace tarvend::switch_bridge {

using store::sqlite::Connection;
using store::sqlite::Statement;

namespace {

// An empty result is a successful step without a row, so the store has no error text for it; this
// text takes that place after the code.
constexpr std::string_view kNoRow = "query returned no rows";

// The length counts bytes and comes first, so content holding ':' or ';' cannot be mistaken for a
// boundary: the text "a;b" becomes "T3:a;b;".
void append_sized(std::string& buffer, char tag, std::string_view bytes) {
  buffer.push_back(tag);
  buffer.append(std::to_string(bytes.size()));
  buffer.push_back(':');
  buffer.append(bytes);
  buffer.push_back(';');
}

bool is_blank_fact(std::string_view text) { return unicode::trim_white_space_view(text).empty(); }

// The first ten columns of a file reference must be non-NULL texts.
std::optional<std::string> null_text_column(const Statement& row) {
  // The bound follows the SELECT in read_file_ref: indexes 0 to 9 are id to path_identity_key, and
  // deleted_at at index 10 stays out because NULL is its normal value.
  for (int i = 0; i < 10; ++i) {
    if (row.column_type(i) != SQLITE_TEXT) return "column " + row.column_name(i) + " is not a text";
  }
  return std::nullopt;
}

}  // namespace

// The switch asks for the stored type before reading, so the integer 1 and the text "1" stay
// different values and get different digests.
SqlValue column_sql_value(const Statement& row, int index) {
  switch (row.column_type(index)) {
    case SQLITE_INTEGER:
      return row.column_int(index);
    case SQLITE_FLOAT:
      return row.column_double(index);
    case SQLITE_TEXT:
      return row.column_text(index);
    case SQLITE_BLOB:
      return SqlBlob{row.column_blob(index)};
    // What remains is SQLITE_NULL, the fifth SQLite storage class.
    default:
      return store::sqlite::Null{};
  }
}

void append_sql_value(std::string& buffer, const SqlValue& value) {
  if (std::holds_alternative<store::sqlite::Null>(value)) {
    buffer.append("N;");
  } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    buffer.append("I" + std::to_string(*integer) + ";");
  } else if (const auto* real = std::get_if<double>(&value)) {
    // The bit pattern avoids decimal rounding and keeps 0.0 apart from -0.0. The real 1.0 gives
    // "R4607182418800017408;", while the integer 1 gives "I1;".
    buffer.append("R" + std::to_string(std::bit_cast<std::uint64_t>(*real)) + ";");
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    append_sized(buffer, 'T', *text);
  } else {
    const auto& bytes = std::get<SqlBlob>(value).bytes;
    append_sized(buffer, 'B', std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
}

Result<formal_switch::Bytes32> digest_row(const Statement& row, int column_count) {
  std::string buffer;
  for (int i = 0; i < column_count; ++i) {
    // SQLite leaves reading a column past the last one undefined, so the index is checked first; a
    // statement with too few columns fails instead of giving a digest of a shorter row.
    if (i >= row.column_count()) return fail(sqlite3_errstr(SQLITE_RANGE));
    append_sql_value(buffer, column_sql_value(row, i));
  }
  return digest::sha256(buffer);
}

Result<std::vector<SqlValue>> read_sql_values(Connection& db, std::string_view sql, std::string_view id,
                                              int column_count, std::string_view code) {
  const auto failed = [&](std::string_view text) { return fail(std::string(code) + ":" + std::string(text)); };
  auto stmt = db.prepare(sql);
  if (!stmt) return failed(stmt.error().message);
  if (auto bound = stmt->bind_text(1, id); !bound) return failed(bound.error().message);
  auto row = stmt->step();
  if (!row) return failed(row.error().message);
  // The statement is stepped once, so a query that matches several rows yields the values of the
  // first.
  if (!*row) return failed(kNoRow);
  std::vector<SqlValue> values;
  for (int i = 0; i < column_count; ++i) {
    if (i >= stmt->column_count()) return failed(sqlite3_errstr(SQLITE_RANGE));
    values.push_back(column_sql_value(*stmt, i));
  }
  return values;
}

Result<std::optional<std::string>> managed_root(Connection& db) {
  const auto failed = [](std::string_view text) {
    return fail("FORMAL_SWITCH_MANAGED_ROOT_READ_FAILED:" + std::string(text));
  };
  auto stmt =
      db.prepare("SELECT configured_root FROM managed_root_settings WHERE id='managed-root' AND deleted_at IS NULL");
  if (!stmt) return failed(stmt.error().message);
  auto row = stmt->step();
  if (!row) return failed(row.error().message);
  // No live row is a success holding an empty optional, which lets read_file_ref tell an unset
  // root from a failed read.
  if (!*row) return std::optional<std::string>();
  if (stmt->column_type(0) != SQLITE_TEXT) return failed("column configured_root is not a text");
  return std::optional<std::string>(stmt->column_text(0));
}

std::string file_name(std::string_view path) { return files::utf8_file_name_or_empty(std::string(path)); }

Result<FileRefFacts> read_file_ref(Connection& db, ReferenceOwnerKind kind, ReferenceManuscriptChannel channel,
                                   std::string_view owner_id, std::string_view file_ref_id) {
  const auto failed = [](std::string_view text) {
    return fail("FORMAL_SWITCH_FILE_REF_READ_FAILED:" + std::string(text));
  };
  auto stmt = db.prepare(
      "SELECT id,owner_type,owner_id,manuscript_channel,resource_kind,file_role,location_mode,file_type,path,"
      "path_identity_key,deleted_at FROM file_refs WHERE id=?1");
  if (!stmt) return failed(stmt.error().message);
  if (auto bound = stmt->bind_text(1, file_ref_id); !bound) return failed(bound.error().message);
  auto row = stmt->step();
  if (!row) return failed(row.error().message);
  if (!*row) return failed(kNoRow);
  // This must come before the columns are read as text below, so a NULL or a number is reported as
  // a read failure and not as an identity mismatch.
  if (auto bad = null_text_column(*stmt)) return failed(*bad);
  FileRefFacts f{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                 stmt->column_text(4), stmt->column_text(5), stmt->column_text(6), stmt->column_text(7),
                 stmt->column_text(8), stmt->column_text(9), {},                   std::nullopt,
                 stmt->column_optional_text(10)};
  // The name is derived from the path, not stored in the row, and has to be set before the check
  // below, which refuses a blank one.
  f.file_name = file_name(f.path);
  // The row found by the id is the reference; it must be a live manuscript of this
  // owner's channel.
  const bool identity_holds =
      f.owner_type == as_str(kind) && f.owner_id == owner_id && f.manuscript_channel == as_str(channel) &&
      f.resource_kind == "file" && f.file_role == "manuscript" && f.file_type == "markdown" &&
      (f.location_mode == "external" || f.location_mode == "managed") && !is_blank_fact(f.path_identity_key) &&
      !is_blank_fact(f.file_name) && !f.deleted_at;
  if (!identity_holds) return fail("FORMAL_SWITCH_FILE_REF_IDENTITY_INVALID");
  // An external reference returns before the setting is read, so a missing managed root cannot
  // make it fail.
  if (f.location_mode == "external") return f;
  auto root = managed_root(db);
  if (!root) return std::unexpected(root.error());
  if (!*root) return fail("FORMAL_SWITCH_MANAGED_ROOT_UNAVAILABLE");
  f.managed_root = std::move(*root);
  return f;
}

Result<files::ExplicitPhysicalSnapshot> physical_snapshot(const FileRefFacts& facts) {
  // For an external reference managed_root is still none here.
  const files::ExplicitManuscriptTarget target{facts.path, facts.path_identity_key, facts.file_name,
                                               facts.location_mode, facts.managed_root};
  return files::read_explicit_physical_snapshot(target);
}

}  // namespace tarvend::switch_bridge
