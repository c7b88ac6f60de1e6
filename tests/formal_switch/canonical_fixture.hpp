/*
 * Turns a plain struct of values into encoded envelope bytes and stores them in a database row.
 * Small writers return one value's tag, length and content, and the object and array writers join
 * such pieces into larger ones. An envelope goes from its shape to a list of named fields, then to
 * one object behind the version prefix. The row's own columns and state are passed separately from
 * the payload, so a test can make them disagree. No function keeps state between calls.
 */
#pragma once
// Canonical bytes written by hand for the tests, independent of the production
// encoder: a few-line writer of each tag's layout, an envelope built field by field
// from it, and the insert of an operation row around such bytes. Tests compare the
// program's encoder and readers against these, never against themselves.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/digest.hpp"
#include "store/sqlite.hpp"

namespace tarvend::test::canonical {

using Bytes = std::vector<std::uint8_t>;
using Field = std::pair<std::string, Bytes>;

// The parts one after the other.
template <class... Chunks>
Bytes cat(const Chunks&... parts) {
  // The fold below appends the parts from left to right. Each part must be a container, so a lone
  // tag is passed as Bytes{tag}; with no parts the result is empty.
  Bytes out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

// "10 00 ab" -> {0x10, 0x00, 0xab}; spaces are ignored.
inline Bytes from_hex(std::string_view text) {
  Bytes out;
  // -1 means that no half byte is waiting. Spaces are skipped before this is looked at, so they
  // may stand even between the two digits of a byte.
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    // Setting bit 0x20 folds upper case to lower: 'B' is 0x42, becomes 0x62, and 0x62 - 0x61 + 10
    // gives 11. The text must hold just hexadecimal digits and spaces, as nothing else is checked.
    const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      // For "ab" this is 10 * 16 + 11 = 171. A byte is written at its second digit, so an odd
      // digit at the end adds nothing.
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline Bytes be64(std::uint64_t v) {
  Bytes out;
  // Highest byte first: 258 becomes six zero bytes, then 01 02. The shift is a signed int, so it
  // can fall to -8 and end the loop.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  return out;
}

inline Bytes raw(std::string_view text) { return Bytes(text.begin(), text.end()); }
// The length counts the payload's bytes, not characters or the tag: str("ab") is 1 + 8 + 2 = 11
// bytes.
inline Bytes tagged(std::uint8_t tag, const Bytes& payload) { return cat(Bytes{tag}, be64(payload.size()), payload); }
inline Bytes str(std::string_view text) { return tagged(0x10, raw(text)); }
inline Bytes bin(const Bytes& bytes) { return tagged(0x20, bytes); }
// Numbers have a fixed width, so no length follows the tag.
inline Bytes u64(std::uint64_t v) { return cat(Bytes{0x12}, be64(v)); }
// The cast keeps the two's complement bits, so -1 is written as eight ff bytes.
inline Bytes i64(std::int64_t v) { return cat(Bytes{0x11}, be64(static_cast<std::uint64_t>(v))); }
inline Bytes absent() { return Bytes{0x00}; }
inline Bytes null() { return Bytes{0x01}; }
// The count is the number of fields, not of bytes. Names are neither sorted nor checked for
// repeats, so a test can write an object in a wrong order or with a duplicate.
inline Bytes obj(const std::vector<Field>& fields) {
  Bytes out = cat(Bytes{0x31}, be64(fields.size()));
  for (const auto& [name, value] : fields) out = cat(out, str(name), value);
  return out;
}
inline Bytes arr(const std::vector<Bytes>& items) {
  Bytes out = cat(Bytes{0x30}, be64(items.size()));
  for (const auto& item : items) out = cat(out, item);
  return out;
}
// The prefix is an ordinary string value of 1 + 8 + 27 = 36 bytes, and the value follows without a
// length of its own.
inline Bytes doc(const Bytes& value) { return cat(str("CanonicalEnvelopeEncodingV1"), value); }

inline Bytes sha(const Bytes& bytes) {
  const auto d = digest::sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return Bytes(d.begin(), d.end());
}
// The parentheses matter: they ask for n copies of the byte, where braces would mean a list of two
// elements.
inline Bytes filled(std::uint8_t byte, std::size_t n = 32) { return Bytes(n, byte); }

// The values an envelope is built from; the defaults make a valid experiment switch.
struct EnvelopeShape {
  std::string operation_id = "op-1";
  std::string owner_type = "experiment";
  std::string owner_id = "e1";
  std::string channel = "primary";
  std::string entry_kind = "USER_CONFIRMED_SWITCH";
  Bytes owner_subtype = absent();  // the slot's bytes: absent, or str("stage")
  std::string old_current = "fr-old";
  std::string default_ref = "fr-default";
  std::string target = "fr-target";
  // The order is kept in the encoding. A missing value is written as null, not as absent, so the
  // default gives one replacement with text and one with null.
  std::vector<std::pair<std::string, std::optional<std::string>>> replacements = {{"summary", "new"},
                                                                                  {"other", std::nullopt}};
  std::int64_t created_at = 1000;
};

inline Bytes replacement_items(const EnvelopeShape& s) {
  std::vector<Bytes> items;
  for (const auto& [key, value] : s.replacements) {
    // Both fields are written even without a value, so every item has a field count of 2.
    items.push_back(obj({{"stableKey", str(key)}, {"value", value ? str(*value) : null()}}));
  }
  return arr(items);
}

// The 35 fields in canonical order, so a test can change, drop or move one.
inline std::vector<Field> envelope_fields(const EnvelopeShape& s) {
  // Values that must agree come from one member: the operation id fills three fields directly and
  // is the tail of five more, as in "log-op-1", and the target is both a field and the candidate's
  // file reference. Changing the shape keeps them in step; changing a returned field breaks one
  // alone. The digests use different filler bytes, so a mix-up shows. The byte range 0 to 4 is as
  // long as the replacement "post".
  return {
      {"operationId", str(s.operation_id)},
      {"payloadVersion", u64(1)},
      {"canonicalEncodingVersion", str("CanonicalEnvelopeEncodingV1")},
      {"engineContractVersion", u64(1)},
      {"descriptorIdentity", str("descriptor")},
      {"descriptorVersion", u64(1)},
      {"descriptorHash", bin(filled(0xd1))},
      {"candidateContractVersion", u64(1)},
      {"settlementPlanVersion", u64(1)},
      {"transactionPayloadVersion", u64(1)},
      {"recoveryPayloadVersion", u64(1)},
      {"ownerType", str(s.owner_type)},
      {"ownerId", str(s.owner_id)},
      {"manuscriptChannel", str(s.channel)},
      {"entryKind", str(s.entry_kind)},
      {"ownerSubtype", s.owner_subtype},
      {"oldCurrentFileRefIdentity", str(s.old_current)},
      {"defaultFileRefIdentity", str(s.default_ref)},
      {"targetFileRefIdentity", str(s.target)},
      {"oldCurrentLogicalSessionIdentity", str("session-old")},
      {"targetLogicalSessionIdentity", str("session-target")},
      {"candidate", obj({{"fileRefIdentity", str(s.target)},
                         {"physicalRevision", str("rev-candidate")},
                         {"sha256", bin(filled(0xc1))},
                         {"byteLength", u64(12)},
                         {"encoding", str("utf-8")}})},
      {"replacementDto", replacement_items(s)},
      {"ownerProtectedRowDigest", bin(filled(0xa1))},
      {"bindingDigest", bin(filled(0xa2))},
      {"lifecycleCoverageDigest", bin(filled(0xa3))},
      {"oldCurrentExpectedPhysicalRevision", str("rev-old")},
      {"settlementPlan", obj({{"byteStart", u64(0)},
                              {"byteEnd", u64(4)},
                              {"expectedWholeFileHash", bin(filled(0xb1))},
                              {"expectedControlledRegionPreimageHash", bin(filled(0xb2))},
                              {"replacementBytes", bin(raw("post"))},
                              {"expectedWholeFilePostHash", bin(filled(0xb3))},
                              {"bomState", str("ABSENT")},
                              {"lineEndingPolicy", str("PRESERVE_SNAPSHOT_EXACT")},
                              {"boundaryNewlineOwnership", str("NONE")},
                              {"writeOnceOperationId", str(s.operation_id)}})},
      {"transactionPayload", bin(raw("payload"))},
      {"successOperationLogId", str("log-" + s.operation_id)},
      {"formalSwitchOperationId", str(s.operation_id)},
      {"activationLogicalIdentity", str("activation-" + s.operation_id)},
      {"finalizationIdentity", str("finalization-" + s.operation_id)},
      {"operationCustodyIdentity", str("custody-" + s.operation_id)},
      {"createdAtEpochMs", i64(s.created_at)},
  };
}

inline Bytes envelope_bytes(const EnvelopeShape& s) { return doc(obj(envelope_fields(s))); }

// A row's state columns.
struct RowState {
  // The defaults describe a new operation: nothing applied, revision 0, and no terminal code or
  // resolution time, both of which are stored as NULL.
  std::string phase = "prepared";
  std::string settlement = "UNKNOWN";
  std::string db = "NOT_APPLIED";
  std::string activation = "PENDING";
  std::optional<std::string> terminal;
  std::int64_t revision = 0;
  std::optional<std::int64_t> resolved_at;
};

inline RowState contained_state() {
  // Values go to members by position, here and in the next three functions, so reordering RowState
  // would silently mix up its texts. Contained and blocked rows have a terminal code but no
  // resolution time.
  return {"contained", "UNKNOWN", "NOT_APPLIED", "PENDING", "CONTAINED_CONTINUATION_BLOCKED", 1, std::nullopt};
}
inline RowState blocked_state() {
  return {"blocked", "UNKNOWN", "NOT_APPLIED", "PENDING", "BLOCKED_MANUAL_ADJUDICATION_REQUIRED", 1, std::nullopt};
}
inline RowState resolved_state(std::int64_t at) {
  return {"resolved", "APPLIED", "COMMITTED", "APPLIED", "RESOLVED", 5, at};
}
inline RowState cancelled_state(std::int64_t at) {
  // The outcomes stay as in a new row, since nothing was applied, but a cancelled row does have a
  // resolution time.
  return {"cancelled_safe", "UNKNOWN", "NOT_APPLIED", "PENDING", "CANCELLED_SAFE", 1, at};
}

// The identity columns the row repeats; by default those of the envelope shape.
struct RowColumns {
  std::string operation_id, owner_type, owner_id, channel, entry_kind, owner_subtype;
  std::int64_t created_at = 0;
};
inline RowColumns columns_of(const EnvelopeShape& s, std::string subtype = "") {
  // The subtype is a separate argument because the shape holds it as encoded bytes and the column
  // needs plain text. A test that sets str("stage") in the shape passes "stage" here too; the
  // empty default goes with an absent slot.
  return {s.operation_id, s.owner_type, s.owner_id, s.channel, s.entry_kind, std::move(subtype), s.created_at};
}

// Inserts one operation row around `payload`, stored with `digest` (by default the
// payload's own SHA-256). The store's text on failure.
inline std::string insert_operation_row(store::sqlite::Connection& db, const RowColumns& c, const Bytes& payload,
                                        const RowState& state = {}, std::optional<Bytes> digest = std::nullopt) {
  // The literals repeat what the envelope writer fixes: the versions of 1, the encoding name and
  // 'descriptor'. Change one there and it must change here as well, or the row no longer matches
  // its payload. The update time is the resolution time when there is one, otherwise the creation
  // time.
  auto stmt = db.prepare(
      "INSERT INTO formal_switch_operations (operation_id, owner_type, owner_id, manuscript_channel, entry_kind, "
      "owner_subtype, payload_version, canonical_encoding_version, engine_contract_version, descriptor_identity, "
      "descriptor_version, descriptor_hash, candidate_contract_version, settlement_plan_version, "
      "transaction_payload_version, recovery_payload_version, immutable_payload, payload_sha256, phase, "
      "phase_revision, settlement_outcome, db_outcome, activation_outcome, terminal_code, created_at_epoch_ms, "
      "updated_at_epoch_ms, resolved_at_epoch_ms) VALUES (?1,?2,?3,?4,?5,?6,1,'CanonicalEnvelopeEncodingV1',1,"
      "'descriptor',1,?7,1,1,1,1,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18)");
  if (!stmt) return stmt.error().message;
  const std::string texts[] = {c.operation_id, c.owner_type, c.owner_id, c.channel, c.entry_kind, c.owner_subtype};
  // SQLite numbers its parameters from 1, so the array must keep the order of ?1 to ?6.
  for (int i = 0; i < 6; ++i) (void)stmt->bind_text(i + 1, texts[i]);
  (void)stmt->bind_blob(7, filled(0xd1));
  (void)stmt->bind_blob(8, payload);
  (void)stmt->bind_blob(9, digest ? *digest : sha(payload));
  (void)stmt->bind_text(10, state.phase);
  (void)stmt->bind_int(11, state.revision);
  (void)stmt->bind_text(12, state.settlement);
  (void)stmt->bind_text(13, state.db);
  (void)stmt->bind_text(14, state.activation);
  (void)(state.terminal ? stmt->bind_text(15, *state.terminal) : stmt->bind_null(15));
  (void)stmt->bind_int(16, c.created_at);
  (void)stmt->bind_int(17, state.resolved_at.value_or(c.created_at));
  (void)(state.resolved_at ? stmt->bind_int(18, *state.resolved_at) : stmt->bind_null(18));
  auto done = stmt->run();
  // Returning text lets a test compare a refused insert, such as a broken table constraint, with
  // the message it expects.
  return done ? "ok" : done.error().message;
}

}  // namespace tarvend::test::canonical
