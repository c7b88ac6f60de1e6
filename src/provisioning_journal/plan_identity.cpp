/*
 * Builds the canonical JSON text of a plan and derives the plan's and its steps' ids from it.
 * plan_identity_members gives the base object; build_canonical_plan adds the steps and hashes in a
 * chain, from text to fingerprint to plan id to step ids, so a change in the text carries through
 * to the ids. step_skeletons then turns the finished steps into rows for insertion.
 */
#include "provisioning_journal/plan_identity.hpp"

#include <nlohmann/json.hpp>

#include "provisioning_journal/durable_precondition.hpp"

namespace tarvend::provisioning_journal {

json::Json plan_identity_members(const PlanIdentityRequest& r, const FamilyDescriptor& descriptor) {
  // An absent channel or parent hash is written as JSON null, not left out, so the key is part of
  // the hashed text either way.
  json::Json channel = nullptr;
  if (r.scope.manuscript_channel) channel = as_str(*r.scope.manuscript_channel);
  json::Json parent = nullptr;
  if (r.parent_shared_identity_hash) parent = *r.parent_shared_identity_hash;
  return json::Json{{"canonicalPlacementIdentityHash", r.canonical_placement_identity_hash},
                    {"canonicalResourceIdentityHash", r.canonical_resource_identity_hash},
                    {"descriptorKey", r.descriptor_key},
                    {"domain", kPlanIdentityDomain},
                    {"intent", as_str(r.intent)},
                    {"manuscriptChannel", std::move(channel)},
                    {"operationId", r.operation_id},
                    {"ownerId", r.scope.owner_id},
                    {"ownerType", as_str(r.scope.owner_type)},
                    {"parentSharedIdentityHash", std::move(parent)},
                    {"planTemplateKind", as_str(descriptor.template_kind)},
                    {"planVersion", 1},
                    {"plannerVersion", r.planner_version},
                    {"scopeKind", as_str(r.scope.scope_kind)}};
}

std::optional<CanonicalPlan> build_canonical_plan(const FamilyDescriptor& descriptor, json::Json identity_members,
                                                  std::string_view operation_id) {
  json::Json steps = json::Json::array();
  for (std::size_t i = 0; i < descriptor.required_steps.size(); ++i) {
    const auto& step = descriptor.required_steps[i];
    steps.push_back({{"kind", as_str(step.kind)},
                     {"ordinal", static_cast<std::int64_t>(i)},
                     {"scope", as_str(step.scope)},
                     {"version", 1}});
  }
  identity_members["steps"] = std::move(steps);

  CanonicalPlan plan;
  plan.descriptor = descriptor;
  // The fingerprint covers exactly these bytes, so a failed write ends here, before a partial text
  // could be hashed.
  if (!write_restricted_jcs(identity_members, plan.identity_text)) return std::nullopt;
  plan.plan_identity_fingerprint = sha256_lowercase(plan.identity_text);
  // The line feeds keep the fields apart: without them "ab" + "c" and "a" + "bc" would hash alike.
  plan.plan_id = sha256_lowercase("morvik.provisioning-plan-id\n" + std::string(operation_id) + "\n" +
                                  plan.plan_identity_fingerprint);
  // A second pass over the same steps, because a step id needs the plan id, which exists only
  // after the steps were hashed.
  for (std::size_t i = 0; i < descriptor.required_steps.size(); ++i) {
    const auto& step = descriptor.required_steps[i];
    const auto ordinal = static_cast<std::int64_t>(i);
    plan.steps.push_back({canonical_step_id(plan.plan_id, ordinal, step.kind, step.scope), ordinal, step.scope,
                          step.kind});
  }
  return plan;
}

std::vector<DurableStepSkeletonInput> step_skeletons(const CanonicalPlan& plan) {
  std::vector<DurableStepSkeletonInput> out;
  // The literal 1 is the step version, matching the "version" in the hashed steps and the value
  // validate_plan_and_steps demands.
  for (const auto& step : plan.steps) out.push_back({step.step_id, step.ordinal, 1, step.scope, step.kind});
  return out;
}

}  // namespace tarvend::provisioning_journal
