// The operation store on a small file after migration 53: preparation and its five
// outcomes, the integrity check of a stored row, the phase compare-and-set with its
// pre-checks, write, read-back and zero-row classification, containment, and the
// listing of unresolved operations.
#include "formal_switch/operation_store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/fault_point.hpp"
#include "envelope_fixture.hpp"
#include "formal_switch/phase_cas.hpp"
#include "schema_fixture.hpp"

using namespace tarvend;
using namespace tarvend::formal_switch;
namespace hand = tarvend::test::canonical;
namespace sqlite = tarvend::store::sqlite;
using Kind = FormalSwitchPrepareOutcome::Kind;
using Cas = PhaseCasFailure::Kind;

namespace {

// An error is recorded as a failed expectation and then returned as InsertRejected without a
// record, so the test keeps running. Callers that read the record should first make sure of the
// kind.
FormalSwitchPrepareOutcome prepared_ok(sqlite::Connection& db, const FormalSwitchImmutableEnvelopeV1& e) {
  auto outcome = prepare_immutable_operation(db, e);
  EXPECT_TRUE(outcome) << outcome.error();
  return outcome ? *outcome : FormalSwitchPrepareOutcome{Kind::InsertRejected, std::nullopt};
}

std::int64_t row_count(sqlite::Connection& db) {
  return *sqlite::query_int(db, "SELECT COUNT(*) FROM formal_switch_operations");
}

// The digest the store is expected to hold for op-1. It is computed from the fixture's bytes and
// not read from the row, so an advance that passes it also confirms what preparation stored.
Bytes32 sample_digest() { return sha256_of(hand::envelope_bytes({})); }

// The four required parts are all strings, so a swapped pair compiles and only shows up as a
// refused move or a failed comparison. Here db is the database outcome, not a connection.
FormalSwitchOperationState op_state(std::string phase, std::string settlement, std::string db, std::string activation,
                                    std::optional<std::string> terminal = std::nullopt) {
  return {std::move(phase), std::move(settlement), std::move(db), std::move(activation), std::move(terminal)};
}

// An advance of the sample operation from its prepared state.
PhaseAdvance advance_to(FormalSwitchOperationState next, std::int64_t now = 2000) {
  PhaseAdvance a;
  a.operation_id = "op-1";
  // These expectations describe the row as preparation leaves it. Each case then spoils the one it
  // wants to test. Attempt metadata and last error code stay unset, which makes the write store
  // NULL for them.
  a.expected_phase = "prepared";
  a.expected_phase_revision = 0;
  a.expected_payload_sha256 = sample_digest();
  a.next = std::move(next);
  a.now_epoch_ms = now;
  return a;
}

// Turns both sides of the result into one comparable text, for example "ok:settlement_started@1"
// for a success at revision 1 or "PhaseConflict" for a failure.
std::string cas_outcome(const PhaseCasResult& r) {
  return r ? "ok:" + r->state.phase + "@" + std::to_string(r->phase_revision) : r.error().debug_text();
}

// Reads the table again instead of trusting what the advance returned, so a case can show that a
// failure wrote nothing. A failed read and an absent row both give "missing".
std::string stored_phase(sqlite::Connection& db) {
  auto row = read_operation(db, "op-1");
  return row && *row ? (*row)->state.phase + "@" + std::to_string((*row)->phase_revision) : "missing";
}

std::string integrity(const FormalSwitchOperationRecord& record) {
  auto r = verify_payload_integrity(record);
  return r ? "ok" : r.error();
}

// Each change made to a copy of `good`, with the integrity check's answer for it.
struct IntegrityCase {
  const char* what;
  std::function<void(FormalSwitchOperationRecord&)> change;
  const char* expected;
};

void expect_integrity_of_changes(const FormalSwitchOperationRecord& good, const std::vector<IntegrityCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case keeps the changes from adding up. The stored row is not touched,
    // since the check works on the record it is given.
    auto record = good;
    c.change(record);
    EXPECT_EQ(integrity(record), c.expected);
  }
}

}  // namespace

// The steps build on each other: op-1 has to exist before it can be repeated, contradicted or
// block op-2, and has to be advanced before the same envelope can be answered with
// AlreadyAdvanced.
TEST(OperationStore, PreparationTellsItsFiveOutcomesApart) {
  auto db = test::formal_switch::migrated_schema_fixture();
  const auto envelope = hand::sample_envelope();

  auto first = prepared_ok(db, envelope);
  ASSERT_EQ(first.kind, Kind::Inserted);
  const auto& row = *first.record;
  EXPECT_EQ(row.immutable_payload, hand::envelope_bytes({}));
  EXPECT_EQ(row.payload_sha256, hand::sha(hand::envelope_bytes({})));
  EXPECT_EQ(row.state, op_state("prepared", "UNKNOWN", "NOT_APPLIED", "PENDING"));
  EXPECT_EQ(row.phase_revision, 0);
  // Preparation is given no time of its own, so both times come from the envelope. The update time
  // differs from the creation time only after an advance.
  EXPECT_EQ(row.created_at_epoch_ms, 1000);
  EXPECT_EQ(row.updated_at_epoch_ms, 1000);
  EXPECT_FALSE(row.resolved_at_epoch_ms);
  EXPECT_FALSE(row.attempt_metadata);
  EXPECT_EQ(row.owner_subtype, "");
  EXPECT_EQ(row.descriptor_hash, hand::filled(0xd1));

  auto again = prepared_ok(db, envelope);
  EXPECT_EQ(again.kind, Kind::AlreadyPrepared);
  EXPECT_EQ(again.record, first.record);
  EXPECT_EQ(row_count(db), 1);

  // The same operation id with one field different. The answer must be a conflict and not
  // AlreadyPrepared, or the caller would go on believing that its changed envelope had been
  // stored.
  auto changed = envelope;
  changed.old_current_expected_physical_revision = "rev-other";
  EXPECT_EQ(prepared_ok(db, changed).kind, Kind::PayloadConflict);

  // Another operation for the same owner channel and entry kind: the slot is taken.
  EXPECT_EQ(prepared_ok(db, hand::sample_envelope("op-2")).kind, Kind::InsertRejected);
  // The entry kind is part of the slot, so a repair can be prepared for the same owner while op-1
  // is still unresolved.
  auto repair = hand::sample_envelope("op-3");
  repair.entry_kind = FormalSwitchEntryKind::RepairConfirmedSwitch;
  EXPECT_EQ(prepared_ok(db, repair).kind, Kind::Inserted);

  // Every expectation holds here, yet staying in the same state is not a move. The refusal leaves
  // op-1 at revision 0, which the next advance relies on.
  EXPECT_EQ(cas_outcome(advance_phase_cas(db, advance_to(op_state("prepared", "UNKNOWN", "NOT_APPLIED", "PENDING")))),
            "InvalidTransition");
  ASSERT_TRUE(advance_phase_cas(db, advance_to(op_state("settlement_started", "UNKNOWN", "NOT_APPLIED", "PENDING"))));
  auto advanced = prepared_ok(db, envelope);
  EXPECT_EQ(advanced.kind, Kind::AlreadyAdvanced);
  EXPECT_EQ(advanced.record->phase_revision, 1);
  // The two rows are op-1 and op-3; neither the conflict, the taken slot nor the repeated
  // preparation added one.
  EXPECT_EQ(row_count(db), 2);

  // An envelope that cannot be encoded is an error of the call and not one of the five outcomes.
  // It names the same slot as op-1, so reaching the insert would have given InsertRejected
  // instead; validation comes first.
  auto invalid = hand::sample_envelope("op-4");
  invalid.descriptor_version = 0;
  EXPECT_EQ(prepare_immutable_operation(db, invalid).error(), "CANONICAL_REQUIRED_IDENTITY_MISSING");
  EXPECT_EQ(row_count(db), 2);
}

TEST(OperationStore, IntegrityCheckProvesColumnsPayloadAndDigestAgree) {
  auto db = test::formal_switch::migrated_schema_fixture();
  const hand::EnvelopeShape shape;
  const auto bytes = hand::envelope_bytes(shape);
  // The row is inserted directly, with columns and payload made from the same shape, so the check
  // is tested without relying on preparation.
  ASSERT_EQ(hand::insert_operation_row(db, hand::columns_of(shape), bytes), "ok");
  auto stored = read_operation(db, "op-1");
  ASSERT_TRUE(stored && *stored);
  const auto good = **stored;

  expect_integrity_of_changes(good, {
      {"as stored", [](auto&) {}, "ok"},
      {"a digest of 31 matching bytes", [](auto& r) { r.payload_sha256.pop_back(); }, "PAYLOAD_INTEGRITY_CONFLICT"},
      {"another digest", [](auto& r) { r.payload_sha256[0] ^= 1; }, "PAYLOAD_INTEGRITY_CONFLICT"},
      {"owner id changed beside the payload", [](auto& r) { r.owner_id = "e2"; },
       "MATERIALIZED_ENVELOPE_IDENTITY_MISMATCH"},
      {"subtype column set", [](auto& r) { r.owner_subtype = "stage"; }, "MATERIALIZED_ENVELOPE_IDENTITY_MISMATCH"},
      {"descriptor hash changed", [](auto& r) { r.descriptor_hash[31] ^= 1; },
       "MATERIALIZED_ENVELOPE_IDENTITY_MISMATCH"},
      {"creation time changed", [](auto& r) { r.created_at_epoch_ms = 999; },
       "MATERIALIZED_ENVELOPE_IDENTITY_MISMATCH"},
      {"a state the matrix does not know",
       [](auto& r) {
         // The payload and its columns still agree here, so only the comparison with the
         // transition matrix can refuse the record: this mix of outcomes is not a known contained
         // state.
         r.state = op_state("contained", "APPLIED", "NOT_APPLIED", "PENDING", "CONTAINED_CONTINUATION_BLOCKED");
       },
       "INVALID_TRANSITION_STATE"},
      {"attempt metadata that does not decode",
       [](auto& r) {
         // Attempt metadata lies outside the immutable payload and its digest, so damage to it is
         // found only by decoding it.
         r.attempt_metadata = Bytes{1, 2, 3};
       },
       "CANONICAL_TAG_MISMATCH:16:1"},
      {"a trailing byte under its own digest",
       [](auto& r) {
         // The digest is recomputed over the longer payload so that the hash comparison passes.
         // What remains is the decoder's rule that the envelope must use up all its bytes.
         r.immutable_payload.push_back(0);
         r.payload_sha256 = hand::sha(r.immutable_payload);
       },
       "CANONICAL_TRAILING_BYTES"},
  });

  // A row written with another owner id than its payload's fails on the way in.
  hand::EnvelopeShape other = shape;
  other.operation_id = "op-x";
  auto columns = hand::columns_of(other);
  // Only the column is changed, after the columns were taken from the shape. The table accepts the
  // row, so its own guards do not see the disagreement; the verified read has to.
  columns.owner_id = "e9";
  ASSERT_EQ(hand::insert_operation_row(db, columns, hand::envelope_bytes(other)), "ok");
  EXPECT_EQ(read_verified_operation_for_continuation(db, "op-x").error(), "MATERIALIZED_ENVELOPE_IDENTITY_MISMATCH");

  // The plain read treats an absent id as a success with an empty value, while the verified read
  // makes it the error NOT_FOUND. Callers of the first must test both levels.
  EXPECT_FALSE(*read_operation(db, "nobody"));
  EXPECT_EQ(read_verified_operation_for_continuation(db, "nobody").error(), "NOT_FOUND");
}

// Preparation hands the bytes it has just decoded and hashed to the later reads; a
// record that differs from them in its payload or digest is still checked in full.
TEST(OperationStore, APreparedPayloadIsNotTakenOnTrustByLaterChecks) {
  auto db = test::formal_switch::migrated_schema_fixture();
  const auto envelope = hand::sample_envelope();
  auto bytes = encode_envelope(envelope);
  ASSERT_TRUE(bytes);
  auto prepared = prepare_encoded_operation(db, *bytes);
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_EQ(prepared->kind, Kind::Inserted);
  const auto good = *prepared->record;
  EXPECT_EQ(good.immutable_payload, hand::envelope_bytes({}));
  EXPECT_EQ(integrity(good), "ok");

  // The first two cases change one half of a known pair each. Recognising a prepared row by its
  // digest alone would let the first through, and by its payload alone the second. The third
  // changes both consistently, so it has to be decoded again.
  expect_integrity_of_changes(good, {
      {"one payload byte changed under the prepared digest",
       [](auto& r) { r.immutable_payload[r.immutable_payload.size() / 2] ^= 1; }, "PAYLOAD_INTEGRITY_CONFLICT"},
      {"the prepared payload under another digest", [](auto& r) { r.payload_sha256[5] ^= 1; },
       "PAYLOAD_INTEGRITY_CONFLICT"},
      {"a trailing byte under its own digest",
       [](auto& r) {
         r.immutable_payload.push_back(0);
         r.payload_sha256 = hand::sha(r.immutable_payload);
       },
       "CANONICAL_TRAILING_BYTES"},
  });
}

TEST(OperationStore, AColumnOfAnotherTypeIsAReadFailure) {
  auto db = test::formal_switch::migrated_schema_fixture();
  // The only way past the triggers is a row written that way from the start.
  hand::EnvelopeShape shape;
  shape.operation_id = "op-t";
  ASSERT_EQ(hand::insert_operation_row(db, hand::columns_of(shape), hand::envelope_bytes(shape)), "ok");
  // The trigger is dropped because it refuses updates of this column. The hex form of 32 bytes has
  // 64 characters, and taking the first 32 keeps the length at 32, so the value differs in type:
  // TEXT instead of BLOB.
  ASSERT_TRUE(
      db.exec("DROP TRIGGER trg_formal_switch_operations_immutable_update;"
              "UPDATE formal_switch_operations SET descriptor_hash=substr(hex(descriptor_hash),1,32) WHERE "
              "operation_id='op-t'"));
  EXPECT_EQ(read_operation(db, "op-t").error(),
            "FORMAL_SWITCH_OPERATION_READ_FAILED:column descriptor_hash holds TEXT, expected BLOB");
}

TEST(PhaseCas, PreChecksRunInOrderAndNothingIsWrittenOnAFailure) {
  const auto started = op_state("settlement_started", "UNKNOWN", "NOT_APPLIED", "PENDING");
  struct Case {
    const char* what;
    std::function<void(sqlite::Connection&)> setup;
    std::function<void(PhaseAdvance&)> change;
    std::string expected;
    std::string row_after;
  };
  // Where a case breaks two expectations at once, the failure it expects tells which is checked
  // first: the digest before the phase, the phase before the revision. A contained row is reported
  // ahead of a wrong phase and a stale revision.
  const std::vector<Case> cases = {
      {"the move as expected", {}, {}, "ok:settlement_started@1", "settlement_started@1"},
      {"an unknown operation", {}, [](auto& a) { a.operation_id = "op-9"; }, "NotFound", "prepared@0"},
      {"another expected digest, before a wrong phase",
       {},
       [](auto& a) {
         a.expected_payload_sha256[0] ^= 1;
         a.expected_phase = "db_pending";
       },
       "PayloadIntegrityConflict",
       "prepared@0"},
      {"a wrong phase, before a stale revision",
       {},
       [](auto& a) {
         a.expected_phase = "settlement_started";
         a.expected_phase_revision = 4;
       },
       "PhaseConflict",
       "prepared@0"},
      {"a stale revision", {}, [](auto& a) { a.expected_phase_revision = 1; }, "RevisionConflict", "prepared@0"},
      {"a move the matrix refuses",
       {},
       [](auto& a) { a.next = op_state("db_pending", "NOT_REQUIRED", "NOT_APPLIED", "PENDING"); },
       "InvalidTransition",
       "prepared@0"},
      {"attempt metadata out of bounds",
       {},
       [](auto& a) { a.attempt_metadata = FormalSwitchAttemptMetadataV1{2'000'000, 1, "g", "c", 0, std::nullopt}; },
       "Persistence(\"FORMAL_SWITCH_ATTEMPT_METADATA_INVALID\")",
       "prepared@0"},
      {"a contained operation, whatever the expectations",
       [](auto& db) {
         // Containing the row raises its revision from 0 to 1, so the advance that follows is
         // wrong in phase and revision as well. TerminalConflict must still win, as it tells the
         // caller that no fresh expectation will help.
         ASSERT_TRUE(mark_contained_or_blocked_cas(db, "op-1", "prepared", 0, sample_digest(), true,
                                                   {"UNKNOWN", "NOT_APPLIED", "PENDING"}, 1500));
       },
       [](auto& a) { a.expected_phase = "settlement_complete"; }, "TerminalConflict", "contained@1"},
      {"a store failure on the write",
       [](auto&) { fault::arm(sqlite::kFaultWrite, fault::Action::Fail, 1, "disk gone"); },
       {},
       "Persistence(\"disk gone\")",
       "prepared@0"},
      // Zero rows changed although the pre-checks held: the row is read again and
      // the expectation it no longer meets is named.
      {"a writer that contained the row meanwhile",
       [](auto& db) {
         // The trigger plays a second writer between the pre-checks and the write. It contains the
         // row itself, then RAISE(IGNORE) abandons the outer update without undoing that change,
         // so zero rows are counted. Its own update sets another phase and does not meet the WHEN
         // condition again.
         ASSERT_TRUE(
             db.exec("CREATE TEMP TRIGGER race BEFORE UPDATE OF phase ON formal_switch_operations "
                     "WHEN NEW.phase='settlement_started' BEGIN UPDATE formal_switch_operations SET "
                     "phase='contained',phase_revision=phase_revision+1,terminal_code="
                     "'CONTAINED_CONTINUATION_BLOCKED' WHERE operation_id=OLD.operation_id; "
                     "SELECT RAISE(IGNORE); END;"));
       },
       {},
       "TerminalConflict",
       "contained@1"},
      {"a writer that moved the phase meanwhile",
       [](auto& db) {
         // The condition waits for settlement_complete, so this case must ask for that move; the
         // trigger's own step to settlement_started passes it by. Phase and revision have both
         // changed afterwards, and the phase is named first.
         ASSERT_TRUE(
             db.exec("CREATE TEMP TRIGGER race BEFORE UPDATE OF phase ON formal_switch_operations "
                     "WHEN NEW.phase='settlement_complete' BEGIN UPDATE formal_switch_operations SET "
                     "phase='settlement_started',phase_revision=phase_revision+1 WHERE "
                     "operation_id=OLD.operation_id; SELECT RAISE(IGNORE); END;"));
       },
       [](auto& a) { a.next = op_state("settlement_complete", "NOT_REQUIRED", "NOT_APPLIED", "PENDING"); },
       "PhaseConflict", "settlement_started@1"},
      {"an update that changed nothing while every expectation held",
       [](auto& db) {
         // Every update is dropped and nothing else changes, so the second read finds no broken
         // expectation to name. The result must then be a persistence failure, since reporting
         // success would claim a move that never happened.
         ASSERT_TRUE(
             db.exec("CREATE TEMP TRIGGER race BEFORE UPDATE ON formal_switch_operations BEGIN "
                     "SELECT RAISE(IGNORE); END;"));
       },
       {},
       "Persistence(\"FORMAL_SWITCH_PHASE_CAS_FAILED\")",
       "prepared@0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto db = test::formal_switch::migrated_schema_fixture();
    ASSERT_EQ(prepared_ok(db, hand::sample_envelope()).kind, Kind::Inserted);
    // The setup runs after preparation, because it contains op-1 or places triggers and faults
    // that are meant for the advance and not for the insert.
    if (c.setup) c.setup(db);
    auto advance = advance_to(started);
    if (c.change) c.change(advance);
    EXPECT_EQ(cas_outcome(advance_phase_cas(db, advance)), c.expected);
    // Disarmed before the row is read back, so that a fault left over from this case cannot reach
    // the later cases.
    fault::disarm_all();
    EXPECT_EQ(stored_phase(db), c.row_after);
  }
}

TEST(PhaseCas, TheWriteSetsTimesAndMetadataAndReadsTheRowBack) {
  auto db = test::formal_switch::migrated_schema_fixture();
  ASSERT_EQ(prepared_ok(db, hand::sample_envelope()).kind, Kind::Inserted);
  auto with_metadata = advance_to(op_state("settlement_started", "UNKNOWN", "NOT_APPLIED", "PENDING"), 2500);
  const FormalSwitchAttemptMetadataV1 metadata{1, 2400, "generation", "bridge", 0, "WRITE_FAILED"};
  with_metadata.attempt_metadata = metadata;
  with_metadata.last_error_code = "WRITE_FAILED";
  auto started = advance_phase_cas(db, with_metadata);
  ASSERT_TRUE(started) << started.error().debug_text();
  EXPECT_EQ(started->phase_revision, 1);
  EXPECT_EQ(started->updated_at_epoch_ms, 2500);
  EXPECT_EQ(started->created_at_epoch_ms, 1000);
  EXPECT_FALSE(started->resolved_at_epoch_ms);
  EXPECT_EQ(started->last_error_code, "WRITE_FAILED");
  ASSERT_TRUE(started->attempt_metadata);
  // The column holds encoded bytes, so they are decoded before the comparison with the value
  // passed in.
  EXPECT_EQ(*decode_attempt_metadata(*started->attempt_metadata), metadata);

  // The next advance names none of the three: they are written NULL again.
  auto blocked = mark_contained_or_blocked_cas(db, "op-1", "settlement_started", 1, sample_digest(), false,
                                               {"UNKNOWN", "NOT_APPLIED", "PENDING"}, 2600);
  ASSERT_TRUE(blocked) << blocked.error().debug_text();
  // The false argument chooses blocked over contained, and the terminal code follows from that
  // choice. A terminal code does not mean resolved: the row still has no resolution time.
  EXPECT_EQ(blocked->state,
            op_state("blocked", "UNKNOWN", "NOT_APPLIED", "PENDING", "BLOCKED_MANUAL_ADJUDICATION_REQUIRED"));
  EXPECT_FALSE(blocked->attempt_metadata);
  EXPECT_FALSE(blocked->last_error_code);
  EXPECT_FALSE(blocked->resolved_at_epoch_ms);

  // Cancelling sets the resolution time to the time given.
  auto other = hand::sample_envelope("op-2");
  // Another owner is needed because op-1 is blocked, which is still unresolved, and so keeps its
  // slot.
  other.owner_id = "e2";
  ASSERT_EQ(prepared_ok(db, other).kind, Kind::Inserted);
  auto cancel = advance_to(op_state("cancelled_safe", "UNKNOWN", "NOT_APPLIED", "PENDING", "CANCELLED_SAFE"), 3000);
  cancel.operation_id = "op-2";
  // The default digest belongs to the payload of op-1. Leaving it here would end in
  // PayloadIntegrityConflict before the cancellation was considered.
  cancel.expected_payload_sha256 = sha256_of(*encode_envelope(other));
  auto cancelled = advance_phase_cas(db, cancel);
  ASSERT_TRUE(cancelled) << cancelled.error().debug_text();
  EXPECT_EQ(cancelled->resolved_at_epoch_ms, 3000);
  EXPECT_EQ(cancelled->updated_at_epoch_ms, 3000);
}

TEST(PhaseCas, ContainmentFromActivationPendingNeedsAnUnknownActivation) {
  auto db = test::formal_switch::migrated_schema_fixture();
  hand::EnvelopeShape shape;
  const auto bytes = hand::envelope_bytes(shape);
  // The row starts directly in activation_pending at revision 5, so the test need not walk through
  // the earlier phases.
  const hand::RowState pending{"activation_pending", "APPLIED", "COMMITTED", "PENDING", std::nullopt, 5, std::nullopt};
  ASSERT_EQ(hand::insert_operation_row(db, hand::columns_of(shape), bytes, pending), "ok");
  const auto digest = sha256_of(bytes);

  // The refused call must leave the row alone: the next one passes the same phase and revision 5
  // and succeeds. The difference between them is the activation outcome, PENDING against UNKNOWN.
  auto refused = mark_contained_or_blocked_cas(db, "op-1", "activation_pending", 5, digest, true,
                                               {"APPLIED", "COMMITTED", "PENDING"}, 4000);
  EXPECT_EQ(refused.error().kind, Cas::InvalidTransition);
  auto contained = mark_contained_or_blocked_cas(db, "op-1", "activation_pending", 5, digest, true,
                                                 {"APPLIED", "COMMITTED", "UNKNOWN"}, 4000);
  ASSERT_TRUE(contained) << contained.error().debug_text();
  EXPECT_EQ(contained->state.terminal_code, "CONTAINED_CONTINUATION_BLOCKED");
  EXPECT_EQ(contained->phase_revision, 6);
}

TEST(PhaseCas, PersistenceDebugTextEscapesItsMessage) {
  // Quotes, backslashes and the newline are each written as an escape, which keeps the text on one
  // line and its closing quote unambiguous. Other kinds print their bare name, as the next check
  // shows.
  EXPECT_EQ((PhaseCasFailure{Cas::Persistence, "a \"b\" \\c\nd"}.debug_text()),
            "Persistence(\"a \\\"b\\\" \\\\c\\nd\")");
  EXPECT_EQ((PhaseCasFailure{Cas::RevisionConflict, {}}.debug_text()), "RevisionConflict");
}

TEST(UnresolvedListing, HoldsTheSlotHoldersInCreationOrder) {
  auto db = test::formal_switch::migrated_schema_fixture();
  // Each row gets its own owner, so the unresolved ones do not collide over a slot.
  const auto add = [&](const std::string& id, const std::string& owner, std::int64_t created,
                       const hand::RowState& state) {
    hand::EnvelopeShape s;
    s.operation_id = id;
    s.owner_id = owner;
    s.created_at = created;
    ASSERT_EQ(hand::insert_operation_row(db, hand::columns_of(s), hand::envelope_bytes(s), state), "ok");
  };
  // Rows go in out of order on purpose. op-a and op-b share the time 2000 and are listed by id,
  // although op-b was inserted first. The two resolved rows are the oldest, at 100, and would head
  // the list if they were not left out.
  add("op-late", "e1", 3000, {});
  add("op-b", "e2", 2000, hand::contained_state());
  add("op-a", "e3", 2000, hand::blocked_state());
  add("op-done", "e4", 100, hand::resolved_state(200));
  add("op-gone", "e5", 100, hand::cancelled_state(200));
  auto listing = read_unresolved_operation_summaries(db);
  ASSERT_TRUE(listing) << listing.error();
  std::vector<std::string> seen;
  for (const auto& s : *listing) seen.push_back(s.operation_id + ":" + s.phase + ":" + s.terminal_code.value_or("-"));
  EXPECT_EQ(seen, (std::vector<std::string>{"op-a:blocked:BLOCKED_MANUAL_ADJUDICATION_REQUIRED",
                                            "op-b:contained:CONTAINED_CONTINUATION_BLOCKED", "op-late:prepared:-"}));
  EXPECT_EQ((*listing)[0].owner_id, "e3");
  EXPECT_EQ((*listing)[0].entry_kind, "USER_CONFIRMED_SWITCH");
  EXPECT_EQ((*listing)[0].phase_revision, 1);

  // With the table renamed the query cannot be prepared, and the listing must pass on SQLite's
  // message instead of returning an empty list, which would read as nothing left to resolve.
  ASSERT_TRUE(db.exec("ALTER TABLE formal_switch_operations RENAME TO moved_away"));
  EXPECT_EQ(read_unresolved_operation_summaries(db).error(), "no such table: formal_switch_operations");
}
