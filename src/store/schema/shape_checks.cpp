/*
 * Decides whether a table already has a wanted shape by two tests in a row: its columns must match
 * first, then its stored CREATE text, stripped of white space and lower-cased, must contain
 * certain constraint clauses. A mismatch is a plain false, while an SQLite error is passed on. The
 * clauses searched for are written in that same compact form and must stay in step with the CREATE
 * statements that the steps run.
 */
#include "store/schema/shape_checks.hpp"

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "store/schema/probes.hpp"

namespace tarvend::store::schema {

using sqlite::Connection;

namespace {

const std::vector<std::string>& binding_columns() {
  static const std::vector<std::string> columns = {
      "id",         "owner_type",         "owner_id",   "default_folder_file_ref_id", "default_manuscript_file_ref_id",
      "current_file_ref_id", "schema_version", "created_at", "updated_at",                 "deleted_at"};
  return columns;
}

// Lower-cased, every white-space character removed.
std::string compact_lower(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::size_t occurrences(std::string_view text, std::string_view piece) {
  std::size_t count = 0;
  // The search resumes behind each hit, so hits never overlap.
  for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size())) ++count;
  return count;
}

sqlite::Result<std::string> normalized_table_text(Connection& db, std::string_view table) {
  auto sql = table_sql(db, table);
  if (!sql) return std::unexpected(std::move(sql).error());
  // An absent text becomes "", in which no clause is found.
  return compact_lower(sql->value_or(""));
}

}  // namespace

sqlite::Result<bool> manuscript_binding_schema_is_current(Connection& db) {
  auto exact = table_has_exact_columns(db, "manuscript_bindings", binding_columns());
  // Covers both an error and a false, which go back unchanged.
  if (!exact || !*exact) return exact;
  auto text = normalized_table_text(db, "manuscript_bindings");
  if (!text) return std::unexpected(std::move(text).error());
  // One clause for each of the three file reference columns: "REFERENCES file_refs(id) ON DELETE
  // RESTRICT" is compacted to the text searched for here.
  return text->contains("unique(owner_type,owner_id)") &&
         occurrences(*text, "referencesfile_refs(id)ondeleterestrict") == 3;
}

sqlite::Result<bool> manuscript_channel_schema_is_current(Connection& db) {
  auto with_channel = binding_columns();
  with_channel.emplace_back("manuscript_channel");
  auto exact = table_has_exact_columns(db, "manuscript_bindings", with_channel);
  if (!exact) return exact;
  // The shape without `revision` is tried first, then the same one with it; either has to pass the
  // same clause checks below.
  if (!*exact) {
    with_channel.emplace_back("revision");
    exact = table_has_exact_columns(db, "manuscript_bindings", with_channel);
    if (!exact || !*exact) return exact;
  }
  auto text = normalized_table_text(db, "manuscript_bindings");
  if (!text) return std::unexpected(std::move(text).error());
  return text->contains("unique(owner_type,owner_id,manuscript_channel)") &&
         text->contains("check(manuscript_channelin('primary','literature_outline','dedicated_notes'))") &&
         occurrences(*text, "referencesfile_refs(id)ondeleterestrict") == 3;
}

sqlite::Result<bool> managed_root_setting_schema_is_current(Connection& db) {
  auto exact = table_has_exact_columns(
      db, "managed_root_settings", {"id", "configured_root", "schema_version", "created_at", "updated_at", "deleted_at"});
  if (!exact || !*exact) return exact;
  auto text = normalized_table_text(db, "managed_root_settings");
  if (!text) return std::unexpected(std::move(text).error());
  return text->contains("check(id='managed-root')") && text->contains("check(schema_version=1)");
}

}  // namespace tarvend::store::schema
