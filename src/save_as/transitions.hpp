#pragma once
// Moves of a journal row by compare-and-set: the seven mutation intents under a full
// expectation of the row, the observation claim of an operation whose outcome is
// open, and the reads every other journal step builds on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/time.hpp"
#include "save_as/error.hpp"
#include "save_as/journal_env.hpp"
#include "save_as/record.hpp"
#include "store/sqlite.hpp"

namespace tarvend::save_as {

// The 19 fields of a row that never change after creation.
struct SaveAsOperationIdentityExpectation {
  std::int64_t operation_generation = 0;
  std::string producer_process_generation;
  std::string owner_type;
  std::string owner_id;
  std::string channel;
  std::string source_window_role;
  std::optional<std::string> source_file_ref_id;
  std::string source_path_identity_key;
  std::string source_revision;
  std::int64_t source_runtime_generation = 0;
  std::string snapshot_sha256;
  std::int64_t snapshot_byte_length = 0;
  std::string encoding_contract_version;
  std::string newline_contract_version;
  std::string target_display_path;
  std::string target_path_identity_key;
  std::string target_location_mode;
  std::string target_parent_path_identity_key;
  std::string target_parent_physical_identity_hash;
  bool operator==(const SaveAsOperationIdentityExpectation&) const = default;
};

// The caller's image of a row's mutable part and identity, as it last read the row.
struct SaveAsOperationExpectation {
  std::int64_t revision = 0;
  std::int64_t commit_fence_revision = 0;
  SaveAsOperationStage stage = SaveAsOperationStage::PreD1Claimed;
  SaveAsCommitState d1_commit_state = SaveAsCommitState::NotStarted;
  SaveAsCommitState d2_commit_state = SaveAsCommitState::NotStarted;
  SaveAsReconciliationState reconciliation_state = SaveAsReconciliationState::NotRequired;
  std::optional<std::string> claim_token;
  std::optional<std::int64_t> claim_revision;
  std::optional<std::string> claim_process_generation;
  std::optional<std::int64_t> observation_generation;
  std::optional<std::int64_t> observation_revision;
  SaveAsOperationIdentityExpectation identity;
  bool operator==(const SaveAsOperationExpectation&) const = default;
};

// The seven mutation intents.
struct EnterD1CommitUnknown {};
struct ConfirmD1 {
  std::string d1_physical_identity_hash;
  std::string d1_readback_sha256;
  std::string d1_readback_revision;
  std::int64_t d1_byte_length = 0;
  std::int64_t d1_proof_generation = 0;
};
struct ClosePreD1 {
  SaveAsFailureCode blocking_code = SaveAsFailureCode::CancelledPreD1;
};
struct EnterD2CommitUnknown {};
struct EnterR3ActivationPending {};
struct EnterP4PresentationPending {};
struct BlockReconciliation {
  SaveAsFailureCode blocking_code = SaveAsFailureCode::PhysicalEffectUnknown;
};
using SaveAsOperationMutation =
    std::variant<EnterD1CommitUnknown, ConfirmD1, ClosePreD1, EnterD2CommitUnknown, EnterR3ActivationPending,
                 EnterP4PresentationPending, BlockReconciliation>;

struct SaveAsOperationTransitionInput {
  std::string operation_id;
  SaveAsOperationExpectation expected;
  SaveAsOperationMutation mutation;
};

struct SaveAsObservationClaimInput {
  std::string operation_id;
  SaveAsOperationExpectation expected;
  std::int64_t observation_generation = 0;
};

// Readers of the JSON inputs (objects or arrays in declared order; the mutation is an
// object tagged by `intent`, with snake_case field keys).
Result<SaveAsOperationExpectation> expectation_from_json(const nlohmann::json& value);
Result<SaveAsOperationMutation> mutation_from_json(const nlohmann::json& value);
Result<SaveAsOperationTransitionInput> transition_input_from_json(const nlohmann::json& value);
Result<SaveAsObservationClaimInput> claim_input_from_json(const nlohmann::json& value);

// The intent text of a mutation ("confirm_d1", ...).
std::string_view intent_name(const SaveAsOperationMutation& mutation);

// Not empty, and only ASCII letters, digits, ":", "_" and "-".
bool is_operation_id(std::string_view id);
// The refusal of an id outside that domain.
SaveAsOperationAuthorityError operation_id_error();

// The end stages that no intent may leave.
bool is_terminal_stage(SaveAsOperationStage stage);

// "stage/d1/d2/reconciliation@revision".
std::string state_label(const SaveAsOperationRecord& row);
std::string expectation_label(const SaveAsOperationExpectation& expected);

SaveAsOperationIdentityExpectation operation_identity(const SaveAsOperationRecord& row);
SaveAsOperationExpectation expectation_from_record(const SaveAsOperationRecord& row);

// The first mismatch of the row against the expectation, in the fixed order:
// generations, owner, identity, revision, commit fence, composite state, claim,
// observation.
JournalResult<void> validate_expectation(const SaveAsOperationRecord& row, const SaveAsOperationExpectation& expected);

// The failure text of the journal's reads.
inline constexpr std::string_view kReadFailure = "SAVE_AS_J0_RESPONSE_LOSS";

// One row by id on the caller's connection, inside whatever transaction it has open;
// none when no row has that id. Any failure is kReadFailure.
Result<std::optional<SaveAsOperationRecord>> readback_in_connection(store::sqlite::Connection& db,
                                                                    std::string_view operation_id);

// The journal rows a query gives (it must select journal_select_list() first), in
// query order; the first row that does not convert fails the whole read.
store::sqlite::Result<std::vector<SaveAsOperationRecord>> query_records(
    store::sqlite::Connection& db, std::string_view sql, const std::vector<store::sqlite::Value>& params);

// A whole transition on a connection with no open transaction: it begins, commits or
// rolls back its own transaction.
JournalResult<SaveAsOperationRecord> transition_in_connection(store::sqlite::Connection& db,
                                                              const time::RepositoryUtcClock& clock,
                                                              const SaveAsOperationTransitionInput& input);

// The commands.
JournalResult<SaveAsOperationRecord> transition_save_as_operation(const JournalEnv& env,
                                                                  const SaveAsOperationTransitionInput& input);
JournalResult<SaveAsOperationRecord> claim_save_as_operation_observation(const JournalEnv& env,
                                                                         std::string_view process_generation,
                                                                         const SaveAsObservationClaimInput& input);
// The row or none; the store's text when the connection fails, else kReadFailure.
Result<std::optional<SaveAsOperationRecord>> readback_save_as_operation(const JournalEnv& env,
                                                                        std::string_view operation_id);

// Opens the env's connection, or the storage error "could not open J0".
JournalResult<store::sqlite::Connection> open_journal(const JournalEnv& env, std::string_view reason);

// Commits the journal step's transaction; a failed COMMIT is the storage error with
// `reason`, marked as a write whose outcome is unknown.
JournalResult<void> commit_or_lost(store::sqlite::Transaction& tx, std::string_view reason);

}  // namespace tarvend::save_as
