/*
 * Inserts newly prepared switch operations and reads stored ones back with a full consistency
 * check. Preparing encodes the envelope, decodes those bytes again for the column values, inserts
 * the row, and then reads it back through the same check that later steps use. That check goes
 * from the digest to the decoded payload, then to the columns, the state and the attempt metadata.
 * A small per-thread memory of verified payloads spares repeated hashing and decoding; it holds no
 * row state, so columns and state are compared afresh on each read.
 */
#include "formal_switch/operation_store.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "formal_switch/attempt_metadata.hpp"
#include "formal_switch/operation_schema.hpp"
#include "formal_switch/registry.hpp"

namespace tarvend::formal_switch {

using store::sqlite::Connection;
using store::sqlite::Statement;

namespace {

// Marks failures of the read itself, so callers can tell them from integrity codes such as
// PAYLOAD_INTEGRITY_CONFLICT.
constexpr std::string_view kReadFailed = "FORMAL_SWITCH_OPERATION_READ_FAILED:";

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

// Reads the columns of one row in order; a value whose storage class does not
// convert to the field's type (a NULL in a required column included) is an error.
class OperationRowReader {
 public:
  // Keeps only a reference: the statement must stand on a row and outlive the reader.
  explicit OperationRowReader(const Statement& row) : row_(row) {}

  // The index advances even when the value is refused, and the field then keeps its old value. The
  // other readers work the same way.
  void text(std::string& out) {
    if (expect(SQLITE_TEXT, false)) out = row_.column_text(index_);
    ++index_;
  }
  // NULL is accepted and leaves `out` untouched, which means empty for a freshly built record.
  void optional_text(std::optional<std::string>& out) {
    if (expect(SQLITE_TEXT, true) && !row_.column_is_null(index_)) out = row_.column_text(index_);
    ++index_;
  }
  void integer(std::int64_t& out) {
    if (expect(SQLITE_INTEGER, false)) out = row_.column_int(index_);
    ++index_;
  }
  void optional_integer(std::optional<std::int64_t>& out) {
    if (expect(SQLITE_INTEGER, true) && !row_.column_is_null(index_)) out = row_.column_int(index_);
    ++index_;
  }
  void blob(Bytes& out) {
    if (expect(SQLITE_BLOB, false)) out = row_.column_blob(index_);
    ++index_;
  }
  void optional_blob(std::optional<Bytes>& out) {
    if (expect(SQLITE_BLOB, true) && !row_.column_is_null(index_)) out = row_.column_blob(index_);
    ++index_;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // The first error sticks: every later call returns false, so the message names the first bad
  // column. The storage class must match exactly, without SQLite's own conversions; a text in the
  // seventh column gives "column payload_version holds TEXT, expected INTEGER".
  bool expect(int type, bool nullable) {
    if (error_) return false;
    const int found = row_.column_type(index_);
    if (found == type || (nullable && found == SQLITE_NULL)) return true;
    error_ = "column " + std::string(kOperationColumns[static_cast<std::size_t>(index_)].name) + " holds " +
             storage_class_name(found) + ", expected " + storage_class_name(type);
    return false;
  }

  const Statement& row_;
  int index_ = 0;
  std::optional<std::string> error_;
};

// The calls must follow kOperationColumns one for one. Two swapped columns of the same storage
// class would pass the type check and land in the wrong fields. Note that phase_revision sits
// between the phase and the outcomes but is not part of `state`.
Result<FormalSwitchOperationRecord> map_operation_row(const Statement& row) {
  FormalSwitchOperationRecord r;
  OperationRowReader in(row);
  in.text(r.operation_id);
  in.text(r.owner_type);
  in.text(r.owner_id);
  in.text(r.manuscript_channel);
  in.text(r.entry_kind);
  in.text(r.owner_subtype);
  in.integer(r.payload_version);
  in.text(r.canonical_encoding_version);
  in.integer(r.engine_contract_version);
  in.text(r.descriptor_identity);
  in.integer(r.descriptor_version);
  in.blob(r.descriptor_hash);
  in.integer(r.candidate_contract_version);
  in.integer(r.settlement_plan_version);
  in.integer(r.transaction_payload_version);
  in.integer(r.recovery_payload_version);
  in.blob(r.immutable_payload);
  in.blob(r.payload_sha256);
  in.text(r.state.phase);
  in.integer(r.phase_revision);
  in.text(r.state.settlement_outcome);
  in.text(r.state.db_outcome);
  in.text(r.state.activation_outcome);
  in.optional_text(r.state.terminal_code);
  in.optional_text(r.last_error_code);
  in.optional_text(r.last_diagnostic_summary);
  in.optional_blob(r.attempt_metadata);
  in.integer(r.created_at_epoch_ms);
  in.integer(r.updated_at_epoch_ms);
  in.optional_integer(r.resolved_at_epoch_ms);
  // One check at the end is enough because the reader keeps its first error; the half-filled
  // record is dropped.
  if (in.error()) return fail(*in.error());
  return r;
}

const std::string& insert_operation_sql() {
  static const std::string sql = [] {
    std::string s = "INSERT INTO formal_switch_operations(";
    for (std::size_t i = 0; i < kOperationColumns.size(); ++i) {
      if (i != 0) s += ',';
      s += kOperationColumns[i].name;
    }
    // The names are generated but the values are written by hand, so both must be kept at 30.
    // After ?19 (phase) come revision 0, the three outcomes as ?20 to ?22, NULL for terminal code,
    // error code, diagnostic summary and attempt metadata, ?23 for both created and updated time,
    // and NULL for the resolved time.
    return s +
           ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,0,?20,?21,?22,"
           "NULL,NULL,NULL,NULL,?23,?23,NULL)";
  }();
  return sql;
}

// The four-iterator form also compares lengths, so a 31-byte value never equals a 32-byte one.
bool same_record_bytes(const Bytes& a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The insert of step 6; the store's text of a failure.
Result<std::int64_t> insert_prepared_row(Connection& db, const FormalSwitchEnvelopeProjection& p, const Bytes& payload,
                                         const Bytes32& digest, const FormalSwitchOperationState& initial) {
  auto stmt = db.prepare(insert_operation_sql());
  if (!stmt) return fail(stmt.error().message);
  const std::string_view texts[] = {p.operation_id,       p.owner_type, p.owner_id,
                                    p.manuscript_channel, p.entry_kind, p.owner_subtype};
  // Starts as success; each step runs only if the one before it succeeded, so the first failure is
  // the one reported and the insert does not run with a missing value.
  store::sqlite::Result<void> bound;
  for (int i = 0; i < 6 && bound; ++i) bound = stmt->bind_text(i + 1, texts[i]);
  if (bound) bound = stmt->bind_int(7, p.payload_version);
  if (bound) bound = stmt->bind_text(8, p.canonical_encoding_version);
  if (bound) bound = stmt->bind_int(9, p.engine_contract_version);
  if (bound) bound = stmt->bind_text(10, p.descriptor_identity);
  if (bound) bound = stmt->bind_int(11, p.descriptor_version);
  if (bound) bound = stmt->bind_blob(12, p.descriptor_hash);
  if (bound) bound = stmt->bind_int(13, p.candidate_contract_version);
  if (bound) bound = stmt->bind_int(14, p.settlement_plan_version);
  if (bound) bound = stmt->bind_int(15, p.transaction_payload_version);
  if (bound) bound = stmt->bind_int(16, p.recovery_payload_version);
  if (bound) bound = stmt->bind_blob(17, payload);
  if (bound) bound = stmt->bind_blob(18, digest);
  if (bound) bound = stmt->bind_text(19, initial.phase);
  if (bound) bound = stmt->bind_text(20, initial.settlement_outcome);
  if (bound) bound = stmt->bind_text(21, initial.db_outcome);
  if (bound) bound = stmt->bind_text(22, initial.activation_outcome);
  // One value fills both time columns, which meets the CHECK that updated is not before created.
  if (bound) bound = stmt->bind_int(23, p.created_at_epoch_ms);
  if (bound) bound = stmt->run();
  if (!bound) return fail(bound.error().message);
  return db.changes();
}

// A switch reads its operation back after every step and checks it each time; the
// immutable payload is the same bytes each time. Its digest and decoding depend on
// those bytes alone, so the last few payloads this thread verified are remembered
// with their envelopes: bytes equal to a remembered payload, under the same stored
// digest, have that envelope without being hashed and decoded again. Any other bytes
// are checked in full.
struct VerifiedPayload {
  Bytes payload;
  Bytes32 digest;
  FormalSwitchImmutableEnvelopeV1 envelope;
};

constexpr std::size_t kRememberedPayloads = 4;

// Each thread has its own list, so no lock is needed and a payload verified on one thread is
// checked in full on another.
std::vector<VerifiedPayload>& remembered_payloads() {
  thread_local std::vector<VerifiedPayload> remembered;
  return remembered;
}

// Only for bytes whose digest is `digest` and which decode to `envelope`.
void remember_verified_payload(const Bytes& payload, const Bytes32& digest,
                               const FormalSwitchImmutableEnvelopeV1& envelope) {
  auto& remembered = remembered_payloads();
  // The oldest entry goes first, and a hit does not renew an entry: a fifth payload pushes out the
  // first, however often that was used.
  if (remembered.size() == kRememberedPayloads) remembered.erase(remembered.begin());
  remembered.push_back({payload, digest, envelope});
}

Result<FormalSwitchImmutableEnvelopeV1> decode_digested_payload(const Bytes& payload, const Bytes32& digest) {
  for (const auto& known : remembered_payloads()) {
    // Equal digests alone are not enough; the whole payload is compared too. The envelope is
    // returned as a copy, so later evictions do not affect the caller.
    if (known.digest == digest && known.payload == payload) return known.envelope;
  }
  // Hashing comes before decoding, so altered bytes are reported as an integrity conflict and not
  // as a decoding error. Failures are not remembered.
  if (digest != sha256_of(payload)) return fail("PAYLOAD_INTEGRITY_CONFLICT");
  auto envelope = verify_canonical_bytes(payload);
  if (!envelope) return envelope;
  remember_verified_payload(payload, digest, *envelope);
  return envelope;
}

}  // namespace

std::optional<Bytes32> exact_digest(const Bytes& bytes) {
  // Also keeps the copy below within the fixed 32-byte array.
  if (bytes.size() != 32) return std::nullopt;
  Bytes32 out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

Result<std::optional<FormalSwitchOperationRecord>> read_operation(Connection& db, std::string_view operation_id) {
  auto stmt = db.prepare(read_operation_sql());
  if (!stmt) return fail(std::string(kReadFailed) + stmt.error().message);
  if (auto b = stmt->bind_text(1, operation_id); !b) return fail(std::string(kReadFailed) + b.error().message);
  auto row = stmt->step();
  if (!row) return fail(std::string(kReadFailed) + row.error().message);
  // A missing row is a success with an empty optional; callers decide whether that is an error.
  if (!*row) return std::optional<FormalSwitchOperationRecord>();
  auto record = map_operation_row(*stmt);
  if (!record) return fail(std::string(kReadFailed) + record.error());
  return std::optional<FormalSwitchOperationRecord>(std::move(*record));
}

Result<FormalSwitchImmutableEnvelopeV1> verify_payload_integrity(const FormalSwitchOperationRecord& r) {
  const auto stored_digest = exact_digest(r.payload_sha256);
  if (!stored_digest) return fail("PAYLOAD_INTEGRITY_CONFLICT");
  auto envelope = decode_digested_payload(r.immutable_payload, *stored_digest);
  if (!envelope) return envelope;
  auto p = envelope->projection();
  if (!p) return std::unexpected(p.error());
  // These 17 columns repeat what the envelope says. With the payload and its digest they are the
  // 19 columns that may not change after the insert, so any difference means that row and payload
  // no longer belong together.
  const bool same =
      r.operation_id == p->operation_id && r.owner_type == p->owner_type && r.owner_id == p->owner_id &&
      r.manuscript_channel == p->manuscript_channel && r.entry_kind == p->entry_kind &&
      r.owner_subtype == p->owner_subtype && r.payload_version == p->payload_version &&
      r.canonical_encoding_version == p->canonical_encoding_version &&
      r.engine_contract_version == p->engine_contract_version && r.descriptor_identity == p->descriptor_identity &&
      r.descriptor_version == p->descriptor_version && same_record_bytes(r.descriptor_hash, p->descriptor_hash) &&
      r.candidate_contract_version == p->candidate_contract_version &&
      r.settlement_plan_version == p->settlement_plan_version &&
      r.transaction_payload_version == p->transaction_payload_version &&
      r.recovery_payload_version == p->recovery_payload_version && r.created_at_epoch_ms == p->created_at_epoch_ms;
  if (!same) return fail("MATERIALIZED_ENVELOPE_IDENTITY_MISMATCH");
  // The state changes during a switch and is not covered by the payload digest, so it is checked
  // on its own.
  if (auto valid = validate_state(r.state); !valid) return std::unexpected(valid.error());
  if (r.attempt_metadata) {
    // Only the error matters here; the decoded metadata is discarded.
    if (auto m = decode_attempt_metadata(*r.attempt_metadata); !m) return std::unexpected(m.error());
  }
  return envelope;
}

Result<VerifiedFormalSwitchOperation> read_verified_operation_for_continuation(Connection& db,
                                                                               std::string_view operation_id) {
  auto record = read_operation(db, operation_id);
  if (!record) return std::unexpected(record.error());
  if (!*record) return fail("NOT_FOUND");
  auto envelope = verify_payload_integrity(**record);
  if (!envelope) return std::unexpected(envelope.error());
  return VerifiedFormalSwitchOperation{std::move(**record), std::move(*envelope)};
}

Result<FormalSwitchPrepareOutcome> prepare_immutable_operation(Connection& db,
                                                               const FormalSwitchImmutableEnvelopeV1& envelope) {
  if (auto registry = validate_normative_registry(); !registry) return std::unexpected(registry.error());
  auto payload = encode_envelope(envelope);
  if (!payload) return std::unexpected(payload.error());
  return prepare_encoded_operation(db, *payload);
}

Result<FormalSwitchPrepareOutcome> prepare_encoded_operation(Connection& db, const Bytes& payload) {
  using Kind = FormalSwitchPrepareOutcome::Kind;
  // Repeated here because this function is also an entry point of its own.
  if (auto registry = validate_normative_registry(); !registry) return std::unexpected(registry.error());
  // The row's identity columns come from what the stored bytes decode to.
  auto decoded = verify_canonical_bytes(payload);
  if (!decoded) return std::unexpected(decoded.error());
  auto projection = decoded->projection();
  if (!projection) return std::unexpected(projection.error());
  const Bytes32 digest = sha256_of(payload);
  // The read-back below and the switch's later reads meet these very bytes: they are
  // decoded and hashed here already.
  remember_verified_payload(payload, digest, *decoded);
  auto initial = initial_state();
  if (!initial) return std::unexpected(initial.error());

  auto inserted = insert_prepared_row(db, *projection, payload, digest, *initial);
  if (inserted) {
    // An error from here on does not take the new row back; undoing it is up to the caller's
    // transaction.
    if (*inserted != 1) return fail("FORMAL_SWITCH_PREPARE_AFFECTED_ROW_COUNT");
    auto back = read_operation(db, projection->operation_id);
    if (!back) return std::unexpected(back.error());
    if (!*back) return fail("FORMAL_SWITCH_PREPARE_READBACK_MISSING");
    if (auto ok = verify_payload_integrity(**back); !ok) return std::unexpected(ok.error());
    return FormalSwitchPrepareOutcome{Kind::Inserted, std::move(*back)};
  }
  // Nothing was queried before the insert: tell the cases apart by operation id now.
  auto stored = read_operation(db, projection->operation_id);
  if (!stored) return std::unexpected(stored.error());
  // One cause is another operation with the same owner, channel, entry kind and subtype that still
  // holds the unique slot.
  if (!*stored) return FormalSwitchPrepareOutcome{Kind::InsertRejected, std::nullopt};
  // Compared before the integrity check, so that an id reused for other content is reported as a
  // conflict and not as an error.
  if ((*stored)->immutable_payload != payload || !same_record_bytes((*stored)->payload_sha256, digest)) {
    return FormalSwitchPrepareOutcome{Kind::PayloadConflict, std::nullopt};
  }
  if (auto ok = verify_payload_integrity(**stored); !ok) return std::unexpected(ok.error());
  // Repeating a prepare with identical bytes is therefore harmless to the row: the caller gets it
  // as stored and learns whether it has moved past prepared.
  const Kind kind = (*stored)->state.phase == "prepared" ? Kind::AlreadyPrepared : Kind::AlreadyAdvanced;
  return FormalSwitchPrepareOutcome{kind, std::move(*stored)};
}

}  // namespace tarvend::formal_switch
