#pragma once
// Custody receipt rows for schema tests.
#include <string>

namespace tarvend::test::custody_rows {

// A planned receipt of `operation_id` (state "activation_planned", authority
// "r3_authority"), with `extra_columns`/`extra_values` appended when given.
inline std::string insert_planned_receipt(const std::string& operation_id, const std::string& extra_columns = "",
                                          const std::string& extra_values = "") {
  return "INSERT INTO manuscript_save_as_candidate_custody (operation_id, revision, receipt_version, receipt_id, "
         "operation_generation, process_generation, owner_type, owner_id, channel, candidate_file_ref_id, "
         "candidate_role, runtime_consumer_id, activation_authority, current_custody_authority, custody_state, "
         "created_at, updated_at" +
         extra_columns + ") VALUES ('" + operation_id + "', 0, 1, 'rcpt-" + operation_id +
         "', 1, 'gen-a', 'review', 'r1', 'primary', 'fr-" + operation_id +
         "', 'save_as_target', 'consumer', 'r3_authority', 'r3_authority', 'activation_planned', 't', 't'" +
         extra_values + ")";
}

}  // namespace tarvend::test::custody_rows
