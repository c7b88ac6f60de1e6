/*
 * Builds INSERT statements as text, without touching a database, by laying maps of column to
 * literal over each other. The claimed form lays the caller's overrides over its claim values and
 * hands the result to the completed form, which lays it over its own defaults and joins names and
 * literals. A column that no map names is left out of the statement, so the table decides its
 * value.
 */
#include "journal_rows.hpp"

namespace tarvend::test::save_as_rows {

std::string insert_journal_row(const std::string& operation_id, const Overrides& overrides) {
  // The target paths follow the id, so rows with different ids do not contend for one target:
  // "op-1" aims at '/root/op-1.md'.
  Overrides values{
      {"operation_id", "'" + operation_id + "'"},
      {"revision", "3"},
      {"operation_generation", "1"},
      {"producer_process_generation", "'gen-a'"},
      {"owner_type", "'review'"},
      {"owner_id", "'r1'"},
      {"channel", "'primary'"},
      {"source_window_role", "'current'"},
      {"source_path_identity_key", "'/root/a.md'"},
      {"source_revision", "'rev'"},
      {"source_runtime_generation", "0"},
      {"snapshot_sha256", "'" + std::string(64, 'a') + "'"},
      {"snapshot_byte_length", "10"},
      {"encoding_contract_version", "'utf-8-v1'"},
      {"newline_contract_version", "'lf-v1'"},
      {"target_display_path", "'/root/" + operation_id + ".md'"},
      {"target_path_identity_key", "'/root/" + operation_id + ".md'"},
      {"target_location_mode", "'managed'"},
      {"target_parent_path_identity_key", "'/root'"},
      {"target_parent_physical_identity_hash", "'" + std::string(64, 'b') + "'"},
      {"stage", "'completed'"},
      {"d1_commit_state", "'confirmed'"},
      {"d2_commit_state", "'confirmed'"},
      {"reconciliation_state", "'resolved'"},
      {"created_at", "'2025-01-01T00:00:00.000Z'"},
      {"updated_at", "'2025-01-01T00:00:01.000Z'"},
  };
  // Assignment replaces a default or adds a column that has none, such as claim_token.
  for (const auto& [column, literal] : overrides) values[column] = literal;
  std::string columns;
  std::string literals;
  for (const auto& [column, literal] : values) {
    if (!columns.empty()) {
      columns += ", ";
      literals += ", ";
    }
    columns += column;
    literals += literal;
  }
  return "INSERT INTO manuscript_save_as_operations (" + columns + ") VALUES (" + literals + ")";
}

std::string insert_claimed_row(const std::string& operation_id, const Overrides& overrides) {
  Overrides values{{"stage", "'pre_d1_claimed'"},
                   {"d1_commit_state", "'not_started'"},
                   {"d2_commit_state", "'not_started'"},
                   {"reconciliation_state", "'not_required'"},
                   {"claim_token", "'tok'"},
                   {"claim_revision", "0"},
                   {"claim_process_generation", "'gen-a'"},
                   {"revision", "0"}};
  // The caller goes last and wins: claim_revision "NULL" replaces the 0 set above, while an
  // untouched revision still turns the completed row's 3 into 0.
  for (const auto& [column, literal] : overrides) values[column] = literal;
  return insert_journal_row(operation_id, values);
}

}  // namespace tarvend::test::save_as_rows
