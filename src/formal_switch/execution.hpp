#pragma once
// What the switch coordinators meet the owners and the front end's runtime through:
// the per-owner applier, the final revalidation port and the runtime reacquisition
// port (all implemented by the bridge), the plain records that cross them, the check
// of a mounted runtime, and the process-wide engine through which the bridge reaches
// the coordinators (coordinators.hpp). The coordinators never learn how an owner
// stores its fields or how the editor mounts a manuscript.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "formal_switch/canonical.hpp"
#include "formal_switch/envelope.hpp"
#include "formal_switch/operation_store.hpp"
#include "store/sqlite.hpp"

namespace tarvend::formal_switch {

// One owner field that a switch may replace.
struct ProtectedFieldV1 {
  std::string stable_key;
  std::optional<std::string> value;
  bool operator==(const ProtectedFieldV1&) const = default;
};

struct OwnerIdentityV1 {
  std::string owner_type;
  std::string owner_id;
  bool operator==(const OwnerIdentityV1&) const = default;
};

// What an applier reads of its owner before and after a switch.
struct OwnerProtectedStateV1 {
  std::vector<ProtectedFieldV1> protected_fields;  // in the owner's key order
  std::optional<std::string> project_id;
  std::optional<OwnerIdentityV1> parent_identity;
  std::optional<std::string> review_type;
  Bytes32 context_summary_input_digest{};
  Bytes32 unowned_state_digest{};  // the owner row's values a switch must not change
  bool operator==(const OwnerProtectedStateV1&) const = default;
};

struct ParentLifecycleV1 {
  std::string owner_type;
  std::string owner_id;
  std::optional<std::string> deleted_at;
  bool operator==(const ParentLifecycleV1&) const = default;
};

struct OwnerLifecycleV1 {
  std::vector<ParentLifecycleV1> parent_chain;
  std::optional<std::string> owner_deleted_at;
  bool operator==(const OwnerLifecycleV1&) const = default;
};

// The front end's evidence that one manuscript is mounted in its editor.
struct MountedRuntimeEvidenceV1 {
  std::string actual_runtime_handle;
  std::uint64_t runtime_generation = 0;
  std::string runtime_consumer_id;
  std::string logical_identity;
  std::string file_ref_id;
  bool operator==(const MountedRuntimeEvidenceV1&) const = default;
};

// What the runtime port reports of the mounted target.
struct RuntimeActivationSnapshotV1 {
  MountedRuntimeEvidenceV1 mounted;
  bool exact_active = false;  // the target is the editor's active manuscript, exactly as expected
  bool operator==(const RuntimeActivationSnapshotV1&) const = default;
};

// The fresh re-read of everything a prepared switch depends on, made just before
// preparation and compared value by value with the envelope.
struct FinalRevalidationSnapshotV1 {
  std::string confirmation_identity;
  Bytes32 payload_sha256{};
  std::string target_file_ref_id;
  std::string candidate_physical_revision;
  Bytes32 candidate_sha256{};
  std::uint64_t candidate_byte_length = 0;
  std::string old_current_file_ref_id;
  std::string old_current_physical_revision;
  Bytes32 old_current_whole_file_sha256{};
  Bytes32 owner_protected_row_digest{};
  Bytes32 binding_digest{};
  Bytes32 lifecycle_coverage_digest{};
  std::string descriptor_identity;
  std::uint64_t descriptor_version = 0;
  Bytes32 descriptor_sha256{};
  std::optional<MountedRuntimeEvidenceV1> old_current_mounted;
  std::optional<MountedRuntimeEvidenceV1> target_mounted;
  bool fresh = false;  // set only on a snapshot read completely
};

// The old current manuscript file as the bridge resolved it from its file reference.
struct ResolvedOldCurrentFileV1 {
  std::string file_ref_id;
  std::string path;
  std::string path_identity_key;
  std::string file_name;
  std::string location_mode;
  std::optional<std::string> managed_root;  // present for a managed file
};

// The expected state of a finished switch, handed to activation.
struct CanonicalFormalSwitchFinalizationResultV1 {
  std::string operation_id;
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::string target_file_ref_identity;
  std::string activation_logical_identity;
  std::string finalization_identity;  // 64 lower-case hexadecimal digits
  Bytes32 payload_sha256{};
  bool operator==(const CanonicalFormalSwitchFinalizationResultV1&) const = default;
};

// What the durable database state of an operation is found to be.
enum class DurableDbState { CommittedExactly, NotApplied, Diverged, Unverifiable };

// One owner kind's reads and writes. Every operation runs on the caller's connection,
// inside the caller's transaction when there is one; errors are texts the
// coordinators return unchanged.
class FormalSwitchOwnerApplierV1 {
 public:
  virtual ~FormalSwitchOwnerApplierV1() = default;
  virtual Result<OwnerProtectedStateV1> read_owner_state(store::sqlite::Connection& db,
                                                         const FormalSwitchImmutableEnvelopeV1& envelope) const = 0;
  virtual Result<OwnerLifecycleV1> read_owner_lifecycle(store::sqlite::Connection& db,
                                                        const FormalSwitchImmutableEnvelopeV1& envelope) const = 0;
  // Writes the replacement values with the owner's own compare-and-set; only the
  // transaction coordinator calls it, inside its immediate transaction.
  virtual Result<void> apply_owned_fields(store::sqlite::Connection& db,
                                          const FormalSwitchImmutableEnvelopeV1& envelope) const = 0;
  // Owner-specific evidence of the exact post state; none by default.
  virtual Result<std::optional<nlohmann::json>> read_exact_post_evidence(
      store::sqlite::Connection& db, const FormalSwitchImmutableEnvelopeV1& envelope) const;
  // Whether the owner still matches the evidence stored at commit time; by default
  // exactly when no evidence is given.
  virtual Result<bool> exact_post_evidence_matches(store::sqlite::Connection& db,
                                                   const FormalSwitchImmutableEnvelopeV1& envelope,
                                                   const std::optional<nlohmann::json>& evidence) const;
};

class FinalRevalidationPortV1 {
 public:
  virtual ~FinalRevalidationPortV1() = default;
  virtual Result<FinalRevalidationSnapshotV1> fresh_revalidate(const FormalSwitchImmutableEnvelopeV1& envelope,
                                                               const Bytes32& payload_sha256) = 0;
};

class CanonicalRuntimeReacquisitionPortV1 {
 public:
  virtual ~CanonicalRuntimeReacquisitionPortV1() = default;
  virtual Result<RuntimeActivationSnapshotV1> fresh_reacquire(
      const CanonicalFormalSwitchFinalizationResultV1& expected) = 0;
  virtual Result<RuntimeActivationSnapshotV1> read_actual_state(const RuntimeActivationSnapshotV1& reacquired) = 0;
  // Makes the target active or does nothing if it already is; never trusted alone.
  virtual Result<void> activate_idempotently(const RuntimeActivationSnapshotV1& current,
                                             const CanonicalFormalSwitchFinalizationResultV1& expected) = 0;
};

// True exactly when the handle and consumer id are not blank and the logical
// identity and file reference id equal the expected ones (compared untrimmed).
bool validate_mounted_runtime(const MountedRuntimeEvidenceV1& evidence, std::string_view expected_logical_identity,
                              std::string_view expected_file_ref_id);

}  // namespace tarvend::formal_switch
