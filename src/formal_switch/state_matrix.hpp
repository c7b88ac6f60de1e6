#pragma once
// The recovery state matrix "FormalSwitchRecoveryStateMatrixV1": the one document that
// fixes which composite states a formal switch operation may hold and which moves
// between them are allowed. It is loaded and validated once per process; the in-memory
// checks and the SQL guards of the operation table (state_guards.hpp) both come from it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarvend::formal_switch {

struct MatrixState {
  std::string phase;
  std::string settlement_outcome;
  std::string db_outcome;
  std::string activation_outcome;
  std::optional<std::string> terminal_code;
};

struct MatrixPhase {
  std::string name;
  bool terminal = false;
  bool occupies_unresolved_slot = false;
};

struct OutcomeMutationPhases {
  std::vector<std::string> settlement_outcome;
  std::vector<std::string> db_outcome;
  std::vector<std::string> activation_outcome;
};

struct MatrixTransition {
  std::string from;
  std::string to;
  std::vector<std::string> settlement;
  std::vector<std::string> db;
  std::vector<std::string> activation;
  std::optional<std::string> terminal_code;
  std::string effect_permission;
};

struct FormalSwitchRecoveryStateMatrixV1 {
  std::string matrix_id;
  std::uint64_t matrix_version = 0;
  MatrixState initial;
  std::vector<std::string> terminal_codes;
  std::vector<std::string> slot_releasing_terminal_codes;
  std::vector<MatrixPhase> phases;
  std::vector<std::string> settlement_outcomes;
  std::vector<std::string> db_outcomes;
  std::vector<std::string> activation_outcomes;
  OutcomeMutationPhases outcome_mutation_phases;
  std::vector<MatrixTransition> transitions;
};

// The composite state of one operation.
using FormalSwitchOperationState = MatrixState;
bool operator==(const MatrixState& a, const MatrixState& b);

// The shipped document.
std::string_view recovery_state_matrix_json();

// Parses and validates a matrix text (the shipped one in production).
Result<FormalSwitchRecoveryStateMatrixV1> parse_matrix(std::string_view text);
// The structural rules, in order; the code of the first rule broken.
Result<void> validate_matrix(const FormalSwitchRecoveryStateMatrixV1& matrix);

// The process-wide matrix, loaded once; a failed load keeps failing with its text.
const Result<FormalSwitchRecoveryStateMatrixV1>& load_matrix();

Result<FormalSwitchOperationState> initial_state();
bool transition_matches_state(const MatrixTransition& transition, const FormalSwitchOperationState& state);
Result<void> validate_state(const FormalSwitchOperationState& state);
Result<void> validate_transition(const FormalSwitchOperationState& from, const FormalSwitchOperationState& to);

// Against a given matrix (what the process-wide forms above use).
Result<void> validate_state_in(const FormalSwitchRecoveryStateMatrixV1& matrix, const FormalSwitchOperationState& state);
Result<void> validate_transition_in(const FormalSwitchRecoveryStateMatrixV1& matrix,
                                    const FormalSwitchOperationState& from, const FormalSwitchOperationState& to);

// SQL guards generated from the matrix.
std::string quoted(std::string_view text);
std::string in_list(const std::vector<std::string>& texts);
std::string terminal_sql(std::string_view column, const std::optional<std::string>& code);
std::string state_sql(std::string_view prefix, const MatrixTransition& transition);
// Each gives the text, or the matrix load error text unchanged.
Result<std::string> valid_state_sql(std::string_view prefix);
Result<std::string> valid_transition_sql();
Result<std::string> unresolved_slot_predicate_sql();

}  // namespace tarvend::formal_switch
