#pragma once
// The operation store's core: one row of `formal_switch_operations` in memory, the
// insertion of a newly prepared operation, the read of one operation by id, and the
// payload integrity check every later step runs before it trusts a stored operation.
// Everything runs on the caller's connection; nothing here opens a transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "formal_switch/canonical.hpp"
#include "formal_switch/envelope.hpp"
#include "formal_switch/state_matrix.hpp"
#include "store/sqlite.hpp"

namespace tarvend::formal_switch {

// One table row, every value as read (the state fields stay texts).
struct FormalSwitchOperationRecord {
  std::string operation_id;
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::string entry_kind;
  std::string owner_subtype;
  std::int64_t payload_version = 0;
  std::string canonical_encoding_version;
  std::int64_t engine_contract_version = 0;
  std::string descriptor_identity;
  std::int64_t descriptor_version = 0;
  Bytes descriptor_hash;
  std::int64_t candidate_contract_version = 0;
  std::int64_t settlement_plan_version = 0;
  std::int64_t transaction_payload_version = 0;
  std::int64_t recovery_payload_version = 0;
  Bytes immutable_payload;
  Bytes payload_sha256;
  FormalSwitchOperationState state;  // phase, the three outcomes, terminal code
  std::int64_t phase_revision = 0;
  std::optional<std::string> last_error_code;
  std::optional<std::string> last_diagnostic_summary;
  std::optional<Bytes> attempt_metadata;
  std::int64_t created_at_epoch_ms = 0;
  std::int64_t updated_at_epoch_ms = 0;
  std::optional<std::int64_t> resolved_at_epoch_ms;

  bool operator==(const FormalSwitchOperationRecord&) const = default;
};

// A stored operation that passed the integrity check, with its decoded envelope.
struct VerifiedFormalSwitchOperation {
  FormalSwitchOperationRecord record;
  FormalSwitchImmutableEnvelopeV1 envelope;
};

struct FormalSwitchPrepareOutcome {
  enum class Kind {
    Inserted,         // a new row in the initial state (record: as read back)
    AlreadyPrepared,  // this id with the identical payload, still prepared (record: stored)
    AlreadyAdvanced,  // this id with the identical payload, past prepared (record: stored)
    PayloadConflict,  // this id with other payload bytes or digest
    InsertRejected,   // the insert failed and no row has this id (the store's reason is dropped)
  };
  Kind kind;
  std::optional<FormalSwitchOperationRecord> record;
};

Result<FormalSwitchPrepareOutcome> prepare_immutable_operation(store::sqlite::Connection& db,
                                                               const FormalSwitchImmutableEnvelopeV1& envelope);
// The same for an envelope already encoded: `encoded` must be `encode_envelope` of it,
// so that a caller which needs the bytes anyway encodes them once.
Result<FormalSwitchPrepareOutcome> prepare_encoded_operation(store::sqlite::Connection& db, const Bytes& encoded);

// The row with this id, nothing when there is none, or
// "FORMAL_SWITCH_OPERATION_READ_FAILED:" and the store's text.
Result<std::optional<FormalSwitchOperationRecord>> read_operation(store::sqlite::Connection& db,
                                                                  std::string_view operation_id);

// Digest, payload, projection against the columns, state, attempt metadata.
Result<FormalSwitchImmutableEnvelopeV1> verify_payload_integrity(const FormalSwitchOperationRecord& record);

// read_operation ("NOT_FOUND" for no row) followed by the integrity check.
Result<VerifiedFormalSwitchOperation> read_verified_operation_for_continuation(store::sqlite::Connection& db,
                                                                               std::string_view operation_id);

// A 32-byte digest held in a byte sequence: nothing when it is not exactly 32 bytes.
std::optional<Bytes32> exact_digest(const Bytes& bytes);

}  // namespace tarvend::formal_switch
