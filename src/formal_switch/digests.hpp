#pragma once
// The four digests through which a switch proves, at preparation, at commit and on
// every later recovery, that its owner is still in exactly the state it was
// confirmed against: the manuscript binding row, the lifecycle of the owner with its
// parents and binding, the owner's protected row, and the replacement list. Each is
// the SHA-256 of a small versioned canonical document built from the state it covers;
// no key, salt or secret constant enters them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "formal_switch/canonical.hpp"
#include "formal_switch/envelope.hpp"
#include "formal_switch/execution.hpp"
#include "store/sqlite.hpp"

namespace tarvend::formal_switch {

// One `manuscript_bindings` row as the formal switch sees it, soft-deleted or not.
struct BindingStateV1 {
  std::string id;
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::optional<std::string> current_file_ref_id;
  std::optional<std::string> default_manuscript_file_ref_id;
  std::optional<std::string> default_folder_file_ref_id;
  std::int64_t schema_version = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  bool operator==(const BindingStateV1&) const = default;
};

// The binding of the envelope's owner type, owner id and channel; any failure (no row
// included) is "FORMAL_SWITCH_BINDING_READ_FAILED:" and the store's text.
Result<BindingStateV1> read_binding(store::sqlite::Connection& db, const FormalSwitchImmutableEnvelopeV1& envelope);

Result<Bytes32> binding_digest(const BindingStateV1& binding);
Result<Bytes32> lifecycle_coverage_digest(const FormalSwitchImmutableEnvelopeV1& envelope,
                                          const OwnerLifecycleV1& lifecycle, const BindingStateV1& binding);
Result<Bytes32> owner_protected_row_digest(const FormalSwitchImmutableEnvelopeV1& envelope,
                                           const OwnerProtectedStateV1& state,
                                           const Bytes32& lifecycle_coverage_digest);
Result<Bytes32> replacement_dto_sha256(const std::vector<ReplacementItemV1>& items);

// True when the owner's fields hold exactly the replacement values: the same keys
// (a later item wins over an earlier one with the same key) and byte-equal values.
bool exact_replacement_matches(const std::vector<ProtectedFieldV1>& fields,
                               const std::vector<ReplacementItemV1>& items);

// The SHA-256 of the versioned canonical document holding `value`.
Result<Bytes32> document_sha256(const CanonicalValue& value);

}  // namespace tarvend::formal_switch
