/*
 * Rewrites stored rows so that schema steps can rely on their form: it derives comparison keys for
 * paths, merges file references that share an identity, drops one column from a table of known
 * shape and strips retired custom fields. The row rewrites read their whole result into memory
 * first and write only once the reading statement is gone. The first SQLite error ends a function
 * without undoing its earlier writes, which is left to the surrounding transaction. Path keys must
 * be filled in before the merge, because it compares them as stored.
 */
#include "store/schema/repairs.hpp"

#include <sqlite3.h>

#include <map>
#include <optional>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "store/schema/probes.hpp"

namespace tarvend::store::schema {

using sqlite::Connection;

namespace {

// Only `text` is folded to lower case, so `prefix` must be given in lower case.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%XX" becomes its byte; nothing when an escape is malformed or the result
// is not UTF-8.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two more bytes must follow the '%': in "a%4" it stands at index 1, and 1 + 2 is not below
    // the size 3, so the escape is malformed.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Checked on the whole result, since one character may be spread over several escapes, as in
  // "%C3%A9".
  if (!unicode::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string collapse_slashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

// Byte length of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

bool has_drive_letter(std::string_view text) {
  if (text.empty()) return false;
  // Skips one whole character, not one byte: ":/" is looked for at offset 1 in "C:/x" and further
  // on after a multi-byte first character.
  const std::size_t first = sequence_length(static_cast<unsigned char>(text[0]));
  return text.size() >= first + 2 && text.substr(first, 2) == ":/";
}

sqlite::Error null_column_error(int index, std::string_view name) {
  return sqlite::Error{SQLITE_MISMATCH,
                       "Invalid column type Null at index: " + std::to_string(index) + ", name: " + std::string(name)};
}

// Reads column `index` of the current row as text; NULL is a type error.
sqlite::Result<std::string> required_text(const sqlite::Statement& stmt, int index) {
  if (stmt.column_is_null(index)) return std::unexpected(null_column_error(index, stmt.column_name(index)));
  return stmt.column_text(index);
}

}  // namespace

std::string migration_path_identity_key(std::string_view path) {
  std::string text = unicode::trim_white_space(path);
  const bool file_url = text.size() >= 5 && starts_with_ascii_ci(text, "file:");

  if (starts_with_ascii_ci(text, "file:///")) {
    text = text.substr(8);
  } else if (starts_with_ascii_ci(text, "file://")) {
    text = "//" + text.substr(7);
  }

  if (file_url) {
    // A malformed escape leaves the text undecoded instead of failing.
    if (auto decoded = percent_decode(text)) text = std::move(*decoded);
  }

  for (char& c : text) {
    if (c == '\\') c = '/';
  }

  bool network = false;
  if (text.starts_with("//")) {
    network = true;
    // The leading pair marks a network path and would shrink to one slash if the whole text were
    // collapsed.
    text = "//" + collapse_slashes(std::string_view(text).substr(2));
  } else {
    text = collapse_slashes(text);
  }

  // A lone "/" and a text that ends in ":/", such as "C:/", keep their slash, because it is the
  // root itself.
  if (unicode::scalar_count(text) > 1 && !text.ends_with(":/")) {
    while (!text.empty() && text.back() == '/') text.pop_back();
  }

  if (network || has_drive_letter(text)) text = unicode::to_lower_full(text);
  return text;
}

sqlite::Result<std::string> created_local_value_expression(Connection& db, std::string_view table,
                                                           std::string_view column, std::string_view fallback) {
  auto has = column_exists(db, table, column);
  if (!has) return std::unexpected(std::move(has).error());
  if (!*has) return std::string(fallback);
  // NULLIF turns '' into NULL, so an empty and a NULL column value both take the fallback.
  return "COALESCE(NULLIF(" + std::string(column) + ", ''), " + std::string(fallback) + ")";
}

sqlite::Result<void> deduplicate_file_ref_identities(Connection& db) {
  struct Row {
    std::string id;
    std::tuple<std::string, std::string, std::string, std::string, std::string> identity;
  };
  std::vector<Row> rows;
  {
    // The sort puts the row to keep first in its group: "deleted_at IS NOT NULL" is 0 for a live
    // row and 1 for a deleted one, so live rows lead.
    auto stmt = db.prepare(R"sql(SELECT id, owner_type, owner_id, path_identity_key, resource_kind, file_role
                 FROM file_refs
                 ORDER BY owner_type, owner_id, path_identity_key, resource_kind, file_role,
                          (deleted_at IS NOT NULL), updated_at DESC, id)sql");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    while (true) {
      auto more = stmt->step();
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) break;
      std::string values[6];
      for (int i = 0; i < 6; ++i) {
        auto value = required_text(*stmt, i);
        if (!value) return std::unexpected(std::move(value).error());
        values[i] = std::move(*value);
      }
      rows.push_back(Row{values[0], {values[1], values[2], values[3], values[4], values[5]}});
    }
  }

  // Which users of a file reference exist in this database.
  auto result_items = table_exists(db, "result_items");
  if (!result_items) return std::unexpected(std::move(result_items).error());
  // The column is looked up as well as the table, because an UPDATE that names a missing column
  // would fail.
  bool result_items_point_at_refs = false;
  if (*result_items) {
    auto has = column_exists(db, "result_items", "file_ref_id");
    if (!has) return std::unexpected(std::move(has).error());
    result_items_point_at_refs = *has;
  }
  std::vector<std::string> binding_columns;
  auto bindings = table_exists(db, "manuscript_bindings");
  if (!bindings) return std::unexpected(std::move(bindings).error());
  if (*bindings) {
    for (const char* column : {"default_folder_file_ref_id", "default_manuscript_file_ref_id", "current_file_ref_id"}) {
      auto has = column_exists(db, "manuscript_bindings", column);
      if (!has) return std::unexpected(std::move(has).error());
      if (*has) binding_columns.emplace_back(column);
    }
  }

  std::map<decltype(Row::identity), std::string> survivors;
  for (const auto& row : rows) {
    // emplace inserts only an unseen identity, so the first row of a group becomes the survivor.
    // With rows a, b and c of one identity in that order, b and c are replaced by a.
    auto [it, first] = survivors.emplace(row.identity, row.id);
    if (first) continue;
    const std::string& survivor = it->second;
    if (result_items_point_at_refs) {
      if (auto r = sqlite::execute(db, "UPDATE result_items SET file_ref_id = ?1 WHERE file_ref_id = ?2",
                                   {survivor, row.id});
          !r) {
        return r;
      }
    }
    for (const auto& column : binding_columns) {
      if (auto r = sqlite::execute(db, "UPDATE manuscript_bindings SET " + column + " = ?1 WHERE " + column + " = ?2",
                                   {survivor, row.id});
          !r) {
        return r;
      }
    }
    // The users are moved to the survivor before the delete; a binding with ON DELETE RESTRICT
    // would otherwise block it when foreign keys are enforced.
    if (auto r = sqlite::execute(db, "DELETE FROM file_refs WHERE id = ?1", {row.id}); !r) return r;
  }
  return {};
}

sqlite::Result<bool> drop_output_database_body_column(Connection& db, std::string_view table,
                                                      const std::vector<std::string>& expected_columns) {
  auto present = table_exists(db, table);
  if (!present) return std::unexpected(std::move(present).error());
  if (!*present) return false;
  auto columns = table_columns(db, table);
  if (!columns) return std::unexpected(std::move(columns).error());
  // Compared as sets, so column order does not matter, but one missing or one extra column does. A
  // second run finds no markdown_body and returns false.
  std::set<std::string> actual;
  for (const auto& column : *columns) actual.insert(column.name);
  std::set<std::string> expected(expected_columns.begin(), expected_columns.end());
  expected.insert("markdown_body");
  if (actual != expected) return false;
  if (auto r = db.exec("ALTER TABLE " + std::string(table) + " DROP COLUMN markdown_body;"); !r) {
    return std::unexpected(std::move(r).error());
  }
  return true;
}

sqlite::Result<void> remove_formal_outline_custom_fields(Connection& db, std::string_view table,
                                                         const std::vector<std::string>& field_names) {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto stmt = db.prepare("SELECT id, custom_fields FROM " + std::string(table) + " WHERE custom_fields IS NOT NULL");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    while (true) {
      auto more = stmt->step();
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) break;
      auto id = required_text(*stmt, 0);
      if (!id) return std::unexpected(std::move(id).error());
      auto fields = required_text(*stmt, 1);
      if (!fields) return std::unexpected(std::move(fields).error());
      rows.emplace_back(std::move(*id), std::move(*fields));
    }
  }

  const std::set<std::string> retired(field_names.begin(), field_names.end());
  const std::string update = "UPDATE " + std::string(table) + " SET custom_fields = ?1 WHERE id = ?2";
  for (const auto& [id, text] : rows) {
    auto parsed = json::parse_ordered(text);
    if (!parsed || !parsed->is_array()) continue;
    json::OrderedJson kept = json::OrderedJson::array();
    bool removed = false;
    for (const auto& element : *parsed) {
      // An element that is not an object, or whose "name" is not a string, is kept.
      if (element.is_object()) {
        auto name = element.find("name");
        if (name != element.end() && name->is_string() && retired.contains(name->get<std::string>())) {
          removed = true;
          continue;
        }
      }
      kept.push_back(element);
    }
    // Only changed rows are written, since a parse and dump could alter the spacing of the others.
    // [{"name":"summaryOther"},{"name":"x"}] shrinks to [{"name":"x"}] when "summaryOther" is
    // retired.
    if (!removed) continue;
    if (auto r = sqlite::execute(db, update, {json::dump(kept), id}); !r) return r;
  }
  return {};
}

}  // namespace tarvend::store::schema
