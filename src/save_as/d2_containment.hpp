#pragma once
// What a later process does with a bare D2 (a registration whose outcome an earlier
// process left open): contain it under a fresh fence token or record the conflict it
// finds, confirm a contained one as a terminal non-success with its file reference,
// record that the user dismissed its notice, and re-prove a terminal row's file.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "save_as/d2_commit.hpp"

namespace tarvend::save_as {

struct SaveAsD2ContainmentInput {
  std::string operation_id;
  SaveAsOperationExpectation expected;
  std::string action_id;
};

struct SaveAsD2ConfirmInput {
  std::string operation_id;
  SaveAsOperationExpectation expected;
  std::string containment_fence_token;
  std::string action_id;
};

struct SaveAsD2DismissInput {
  std::string operation_id;
  std::int64_t expected_operation_revision = 0;
  std::int64_t expected_fence_revision = 0;
  std::string containment_fence_token;
  std::string action_id;
};

struct SaveAsD2TerminalIntegrityInput {
  std::string operation_id;
};

struct SaveAsD2TerminalIntegrityResult {
  SaveAsOperationRecord operation;
  std::string integrity_state;  // "verified" or "incident"
  std::optional<SaveAsFailureCode> incident_code;
  bool file_use_allowed = false;
};

nlohmann::ordered_json to_json_value(const SaveAsD2TerminalIntegrityResult& result);

Result<SaveAsD2ContainmentInput> containment_input_from_json(const nlohmann::json& value);
Result<SaveAsD2ConfirmInput> confirm_input_from_json(const nlohmann::json& value);
Result<SaveAsD2DismissInput> dismiss_input_from_json(const nlohmann::json& value);
Result<SaveAsD2TerminalIntegrityInput> integrity_input_from_json(const nlohmann::json& value);

// The first conflict a bare D2 meets, in order: its file on disk, a file reference of
// its target identity, a competing active operation of the target, a finalization and
// a custody row of the operation.
JournalResult<std::optional<SaveAsFailureCode>> d2_containment_conflict(store::sqlite::Connection& db,
                                                                        const SaveAsOperationRecord& row);

JournalResult<SaveAsD2AuthorityResult> contain_unknown_save_as_d2(const JournalEnv& env,
                                                                  std::string_view process_generation,
                                                                  const SaveAsD2ContainmentInput& input);
JournalResult<SaveAsD2AuthorityResult> confirm_contained_save_as_d2(const JournalEnv& env,
                                                                    std::string_view process_generation,
                                                                    const SaveAsD2ConfirmInput& input);
JournalResult<SaveAsD2AuthorityResult> dismiss_contained_save_as_d2_notice(const JournalEnv& env,
                                                                           std::string_view process_generation,
                                                                           const SaveAsD2DismissInput& input);
JournalResult<SaveAsD2TerminalIntegrityResult> audit_terminal_save_as_d2_integrity(
    const JournalEnv& env, std::string_view process_generation, const SaveAsD2TerminalIntegrityInput& input);

}  // namespace tarvend::save_as
