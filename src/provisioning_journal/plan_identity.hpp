#pragma once
// The immutable identity of a step plan, shared by the root and the chained
// initializations: the plan identity object (the initializer's members plus the
// family's steps) as compact canonical JSON, its fingerprint, the plan id and the
// step ids, all SHA-256 texts over line-feed-joined fields.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "provisioning_journal/contract.hpp"
#include "provisioning_journal/step_progress.hpp"

namespace tarvend::provisioning_journal {

inline constexpr const char* kPlanIdentityDomain = "morvik.provisioning-plan-identity";

struct CanonicalStep {
  std::string step_id;
  std::int64_t ordinal = 0;
  DurableStepScope scope = DurableStepScope::Primary;
  DurableStepKind kind = DurableStepKind::EnsureDirectory;
};

struct CanonicalPlan {
  FamilyDescriptor descriptor;
  std::string identity_text;
  std::string plan_identity_fingerprint;
  std::string plan_id;
  std::vector<CanonicalStep> steps;
};

// The members every plan identity object has; the chained initialization adds
// its own.
struct PlanIdentityRequest {
  std::string_view operation_id;
  const ProvisioningScopeIdentity& scope;
  std::string_view descriptor_key;
  std::string_view canonical_resource_identity_hash;
  std::string_view canonical_placement_identity_hash;
  const std::optional<std::string>& parent_shared_identity_hash;
  DurablePlanIntent intent;
  std::string_view planner_version;
};
json::Json plan_identity_members(const PlanIdentityRequest& request, const FamilyDescriptor& descriptor);

// The plan of `operation_id` for the family: `identity_members` (every member of the
// identity object but "steps") gains the steps array of the family's required
// steps. Nothing when the object cannot be written.
std::optional<CanonicalPlan> build_canonical_plan(const FamilyDescriptor& descriptor, json::Json identity_members,
                                                  std::string_view operation_id);

// The plan's steps as the skeleton rows a creation writes.
std::vector<DurableStepSkeletonInput> step_skeletons(const CanonicalPlan& plan);

}  // namespace tarvend::provisioning_journal
