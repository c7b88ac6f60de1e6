#pragma once
// The records of the two-call provisioning protocol: what the page sends to begin
// and to finish an operation, and the operation view both calls answer. Reading an
// input checks its JSON shape only (an object by key, other keys ignored, or an
// array by position; texts exactly as sent); every rule on the content belongs to
// the operations that use it.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "planning/owner_authority_lease.hpp"
#include "provisioning_journal/operation_state.hpp"
#include "store/sqlite.hpp"

namespace tarvend::provisioning_mainline {

inline constexpr const char* kPlanMissing = "PROVISIONING_MAINLINE_PLAN_MISSING";

struct MainlineExpectedManuscriptPath {
  std::string manuscript_channel;
  std::string path;
};

struct MainlineAuthorityInput {
  std::string token;
  std::vector<planning::AuthorityLeaseRequest> requests;
};

struct MainlineBeginInput {
  std::string owner_type;
  std::string owner_id;
  std::string scope_kind;
  std::optional<std::string> manuscript_channel;
  std::string canonical_resource_identity_hash;
  std::string canonical_placement_identity_hash;
  std::optional<std::string> parent_shared_identity_hash;
  std::string expected_directory_path;
  std::vector<MainlineExpectedManuscriptPath> expected_manuscript_paths;
  MainlineAuthorityInput authority;
};

struct MainlineObservedStepInput {
  std::string step_kind;
  std::string step_scope;
  std::string effect_outcome;
  std::string observed_identity_hash;
  std::optional<std::string> resource_record_id;
  std::optional<std::string> readback_path;
};

struct MainlineFinishInput {
  std::string operation_id;
  bool ready = false;
  bool effect_outcome_unknown = false;
  std::optional<std::string> cause_code;
  std::vector<MainlineObservedStepInput> steps;
  std::string expected_directory_path;
  std::vector<MainlineExpectedManuscriptPath> expected_manuscript_paths;
  MainlineAuthorityInput authority;
};

// The readers; the error is the reader's message, naming the key or the record
// ("struct MainlineBeginInput", ...). A key given twice is refused by the command,
// which still sees the request's text.
Result<MainlineBeginInput> read_mainline_begin_input(const nlohmann::json& value);
Result<MainlineFinishInput> read_mainline_finish_input(const nlohmann::json& value);

struct MainlineStepView {
  std::string step_kind;
  std::string step_scope;
  std::string boundary;
  std::string effect_outcome;
  std::optional<std::string> observed_identity_hash;
  std::optional<std::string> resource_record_id;
};

struct MainlineOperationView {
  std::string operation_id;
  std::string root_operation_id;
  std::string intent;
  std::string operation_status;
  std::optional<std::string> result_classification;
  std::optional<std::string> next_action;
  bool ready = false;
  bool resumed = false;
  std::string canonical_resource_identity_hash;
  std::string canonical_placement_identity_hash;
  std::vector<MainlineStepView> steps;
};

nlohmann::ordered_json to_json_value(const MainlineOperationView& view);

// The view of an attempt from its plan and step rows, read on the caller's
// connection inside whatever transaction it holds. Fails with a journal code or
// "PROVISIONING_MAINLINE_PLAN_MISSING".
Result<MainlineOperationView> view(store::sqlite::Connection& db,
                                   const provisioning_journal::ProvisioningOperationAttempt& attempt, bool resumed);

}  // namespace tarvend::provisioning_mainline
