// The immutable envelope and the attempt metadata: the encoder against bytes written
// by hand, the validation rules in their order, and the strict readers against every
// departure a stored document can show.
#include "formal_switch/envelope.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "envelope_fixture.hpp"
#include "formal_switch/attempt_metadata.hpp"

using namespace tarvend;
using namespace tarvend::formal_switch;
namespace hand = tarvend::test::canonical;

namespace {

// Folds the result into "ok" or the error code, so that a table of cases can hold accepted and
// refused envelopes side by side and compare both with one EXPECT_EQ.
std::string envelope_error(const FormalSwitchImmutableEnvelopeV1& e) {
  auto bytes = encode_envelope(e);
  return bytes ? "ok" : bytes.error();
}

std::string read_error(const hand::Bytes& bytes) {
  auto e = verify_canonical_bytes(bytes);
  return e ? "ok" : e.error();
}

// The fields are written as given, in the given order and number, which is what lets the reader's
// test build misordered and shortened documents.
hand::Bytes hand_envelope(const std::vector<hand::Field>& fields) { return hand::doc(hand::obj(fields)); }

// The time -5 and the phase revision 3 are fixed here and in metadata(), and the two must stay
// equal or the byte comparisons fail. The failure slot takes finished bytes, so that a test can
// put absent, null or a string there.
hand::Bytes hand_metadata(std::uint64_t version, std::uint64_t count, const std::string& generation,
                          const std::string& classification, const hand::Bytes& failure_slot) {
  return hand::doc(hand::obj({{"attemptMetadataVersion", hand::u64(version)},
                              {"attemptCount", hand::u64(count)},
                              {"lastAttemptAtEpochMs", hand::i64(-5)},
                              {"lastProcessGeneration", hand::str(generation)},
                              {"lastConsumerClassification", hand::str(classification)},
                              {"lastObservedPhaseRevision", hand::u64(3)},
                              {"lastTypedFailure", failure_slot}}));
}

// The value that hand_metadata writes for the same arguments under version 1. The negative time
// shows that the field is signed: written as a u64 it would carry another tag.
FormalSwitchAttemptMetadataV1 metadata(std::uint64_t count, std::string generation, std::string classification,
                                       std::optional<std::string> failure) {
  return {count, -5, std::move(generation), std::move(classification), 3, std::move(failure)};
}

}  // namespace

// Both directions are held against bytes from the hand helpers. A plain round trip would still
// pass if encoder and reader shared the same wrong field order.
TEST(Envelope, EncodesEveryFieldInItsOrderAndReadsBack) {
  const auto expected = hand::envelope_bytes({});
  auto bytes = encode_envelope(hand::sample_envelope());
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, expected);

  auto read = verify_canonical_bytes(expected);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->owner_id, "e1");
  EXPECT_FALSE(read->owner_subtype);
  ASSERT_EQ(read->replacement_dto.size(), 2u);
  EXPECT_EQ(read->replacement_dto[0].value, "new");
  EXPECT_FALSE(read->replacement_dto[1].value);
  EXPECT_EQ(read->settlement_plan.replacement_bytes, hand::raw("post"));
  EXPECT_EQ(read->created_at_epoch_ms, 1000);
}

TEST(Envelope, SlotsThatMayBeEmptyUseTheirOwnEmptyValue) {
  // A review's type is a string; every other owner writes the absent byte, never null.
  auto review = hand::sample_envelope();
  // The type and the subtype change together, because a review without a type is refused, and so
  // is a type on an experiment.
  review.owner_type = FormalSwitchOwnerType::Review;
  review.owner_subtype = FormalSwitchReviewType::Custom;
  hand::EnvelopeShape review_shape;
  review_shape.owner_type = "review";
  review_shape.owner_subtype = hand::str("custom");
  EXPECT_EQ(*encode_envelope(review), hand::envelope_bytes(review_shape));

  // An empty replacement list is the array tag and a zero count, and reads back.
  auto empty = hand::sample_envelope();
  empty.replacement_dto.clear();
  hand::EnvelopeShape empty_shape;
  empty_shape.replacements.clear();
  const auto empty_bytes = hand::envelope_bytes(empty_shape);
  EXPECT_EQ(*encode_envelope(empty), empty_bytes);
  EXPECT_EQ(read_error(empty_bytes), "ok");
  // Tag 0x30 and eight zero bytes. Finding them in the hand-built document makes sure that the
  // expectation itself writes an empty array; the comparison above would not notice if both sides
  // left it out.
  const auto dto = hand::from_hex("30 0000000000000000");
  EXPECT_NE(std::search(empty_bytes.begin(), empty_bytes.end(), dto.begin(), dto.end()), empty_bytes.end());
}

// Each case changes a fresh valid sample. A case proves the order of two rules only where its
// envelope breaks both.
TEST(Envelope, ValidationRulesApplyInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(FormalSwitchImmutableEnvelopeV1&)> change;
    const char* expected;
  };
  // Several neighbours mark the edge of a rule: a range whose byte_start equals byte_end is empty
  // and allowed, while one byte more inverts it and is refused. The contract strings are compared
  // exactly, so UTF8_BOM passes and utf8_bom does not.
  const std::vector<Case> cases = {
      {"valid as built", [](auto&) {}, "ok"},
      {"empty owner id, before the other empty identities",
       [](auto& e) {
         // Two faults at once. Descriptor version 0 alone gives
         // CANONICAL_REQUIRED_IDENTITY_MISSING, as a later case shows, so the mismatch code proves
         // that the owner id is looked at before it.
         e.owner_id.clear();
         e.descriptor_version = 0;
       },
       "CANONICAL_OPERATION_IDENTITY_MISMATCH"},
      {"empty operation id", [](auto& e) { e.operation_id.clear(); }, "CANONICAL_OPERATION_IDENTITY_MISMATCH"},
      {"another formal switch operation id", [](auto& e) { e.formal_switch_operation_id = "op-2"; },
       "CANONICAL_OPERATION_IDENTITY_MISMATCH"},
      {"another write-once operation id", [](auto& e) { e.settlement_plan.write_once_operation_id = "op-2"; },
       "CANONICAL_OPERATION_IDENTITY_MISMATCH"},
      {"payload version 2", [](auto& e) { e.payload_version = 2; }, "CANONICAL_CONTRACT_VERSION_UNKNOWN"},
      {"recovery payload version 0", [](auto& e) { e.recovery_payload_version = 0; },
       "CANONICAL_CONTRACT_VERSION_UNKNOWN"},
      {"another encoding version", [](auto& e) { e.canonical_encoding_version = "CanonicalEnvelopeEncodingV2"; },
       "CANONICAL_CONTRACT_VERSION_UNKNOWN"},
      {"literature on primary", [](auto& e) { e.owner_type = FormalSwitchOwnerType::Literature; },
       "CANONICAL_OWNER_CHANNEL_MISMATCH"},
      {"experiment on dedicated notes",
       [](auto& e) { e.manuscript_channel = FormalSwitchManuscriptChannel::DedicatedNotes; },
       "CANONICAL_OWNER_CHANNEL_MISMATCH"},
      {"literature on its outline",
       [](auto& e) {
         e.owner_type = FormalSwitchOwnerType::Literature;
         e.manuscript_channel = FormalSwitchManuscriptChannel::LiteratureOutline;
       },
       "ok"},
      {"review without type", [](auto& e) { e.owner_type = FormalSwitchOwnerType::Review; },
       "CANONICAL_REVIEW_TYPE_REQUIRED"},
      {"finding with a review type",
       [](auto& e) {
         e.owner_type = FormalSwitchOwnerType::Finding;
         e.owner_subtype = FormalSwitchReviewType::Stage;
       },
       "CANONICAL_REVIEW_TYPE_FORBIDDEN"},
      {"descriptor version 0", [](auto& e) { e.descriptor_version = 0; }, "CANONICAL_REQUIRED_IDENTITY_MISSING"},
      {"empty candidate encoding", [](auto& e) { e.candidate.encoding.clear(); },
       "CANONICAL_REQUIRED_IDENTITY_MISSING"},
      {"empty custody identity", [](auto& e) { e.operation_custody_identity.clear(); },
       "CANONICAL_REQUIRED_IDENTITY_MISSING"},
      {"an empty stable key", [](auto& e) { e.replacement_dto[1].stable_key.clear(); },
       "CANONICAL_REQUIRED_IDENTITY_MISSING"},
      {"empty range", [](auto& e) { e.settlement_plan.byte_start = e.settlement_plan.byte_end; }, "ok"},
      {"inverted range", [](auto& e) { e.settlement_plan.byte_start = e.settlement_plan.byte_end + 1; },
       "CANONICAL_SETTLEMENT_RANGE_INVALID"},
      {"BOM state in lower case", [](auto& e) { e.settlement_plan.bom_state = "utf8_bom"; },
       "CANONICAL_SETTLEMENT_CONTRACT_INVALID"},
      {"BOM state UTF8_BOM", [](auto& e) { e.settlement_plan.bom_state = "UTF8_BOM"; }, "ok"},
      {"another line-ending policy", [](auto& e) { e.settlement_plan.line_ending_policy = "LF"; },
       "CANONICAL_SETTLEMENT_CONTRACT_INVALID"},
      {"boundary ownership BOTH", [](auto& e) { e.settlement_plan.boundary_newline_ownership = "BOTH"; }, "ok"},
      {"boundary ownership in lower case", [](auto& e) { e.settlement_plan.boundary_newline_ownership = "none"; },
       "CANONICAL_SETTLEMENT_CONTRACT_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = hand::sample_envelope();
    c.change(e);
    EXPECT_EQ(envelope_error(e), c.expected);
  }
}

TEST(Envelope, TheReaderRefusesEveryDeparture) {
  using hand::from_hex;
  const auto fields = hand::envelope_fields({});
  // Replaces the value of one named slot and keeps the names and the field count, so the reader
  // gets at least as far as that slot before it refuses.
  const auto with = [&](const std::string& name, hand::Bytes value) {
    return hand_envelope(hand::with_field(fields, name, std::move(value)));
  };
  auto moved = fields;  // ownerId before ownerType
  // The indices follow the field order of the fixture and shift if a field is added before them.
  // The expected error names the field that was due first, then the one found.
  std::swap(moved[11], moved[12]);
  auto short_fields = fields;
  // The object counts the fields it is given, so the document stays well formed but is one field
  // short: the reader answers with the field count, not with truncation.
  short_fields.pop_back();
  hand::Bytes trailing = hand::envelope_bytes({});
  // A reader that stopped after the last field would accept two different byte strings for the
  // same envelope.
  trailing.push_back(0);
  // A replacement count that no input could hold, the input ending after one item:
  // refused when the input runs out, with nothing reserved for the count.
  auto huge_count =
      with("replacementDto", hand::cat(hand::Bytes{0x30}, hand::be64(std::uint64_t{1} << 62),
                                       hand::obj({{"stableKey", hand::str("a")}, {"value", hand::null()}})));
  // The encoded key marks where the field after replacementDto begins, and erasing from there
  // leaves one item out of the claimed 2^62. With the rest left in, the reader would meet this key
  // where the second item should start and would not reach the end of the input.
  const auto next_field = hand::str("ownerProtectedRowDigest");
  huge_count.erase(std::search(huge_count.begin(), huge_count.end(), next_field.begin(), next_field.end()),
                   huge_count.end());
  struct Case {
    const char* what;
    hand::Bytes bytes;
    std::string expected;
  };
  // The codes tell how far the reader gets. A null ownerSubtype fails on its tag, "Stage" has the
  // right tag but is no known name, and "stage" decodes and then breaks the rule against a type on
  // an experiment, with the same code that the writer gives.
  const std::vector<Case> cases = {
      {"the envelope as written", hand::envelope_bytes({}), "ok"},
      {"null in an experiment's review type", with("ownerSubtype", hand::null()), "CANONICAL_OWNER_SUBTYPE_TAG"},
      {"a review type on an experiment", with("ownerSubtype", hand::str("stage")), "CANONICAL_REVIEW_TYPE_FORBIDDEN"},
      {"an unknown review type", with("ownerSubtype", hand::str("Stage")), "CANONICAL_REVIEW_TYPE_UNKNOWN"},
      {"absent in a replacement value",
       with("replacementDto", hand::arr({hand::obj({{"stableKey", hand::str("a")}, {"value", hand::absent()}})})),
       "CANONICAL_REPLACEMENT_VALUE_TAG"},
      {"an owner type in another case", with("ownerType", hand::str("Experiment")), "CANONICAL_OWNER_TYPE_UNKNOWN"},
      {"an unknown channel", with("manuscriptChannel", hand::str("notes")), "CANONICAL_MANUSCRIPT_CHANNEL_UNKNOWN"},
      {"an unknown entry kind", with("entryKind", hand::str("AUTO_SWITCH")), "CANONICAL_ENTRY_KIND_UNKNOWN"},
      {"payload version 2", with("payloadVersion", hand::u64(2)), "CANONICAL_CONTRACT_VERSION_UNKNOWN"},
      {"an i64 where a u64 stands", with("descriptorVersion", hand::i64(1)), "CANONICAL_TAG_MISMATCH:18:17"},
      {"a 31-byte binding digest", with("bindingDigest", hand::bin(hand::filled(1, 31))), "CANONICAL_BYTES32_REQUIRED"},
      {"a replacement count beyond the input", huge_count, "CANONICAL_TRUNCATED"},
      {"one byte appended", trailing, "CANONICAL_TRAILING_BYTES"},
      {"owner id before owner type", hand_envelope(moved), "CANONICAL_OBJECT_FIELD_ORDER:ownerType:ownerId"},
      {"a field left out", hand_envelope(short_fields), "CANONICAL_OBJECT_FIELD_COUNT"},
      {"the version prefix alone", hand::str("CanonicalEnvelopeEncodingV1"), "CANONICAL_TRUNCATED"},
      {"another version", hand::cat(hand::str("CanonicalEnvelopeEncodingV0"), hand::obj(fields)),
       "CANONICAL_ENCODING_VERSION_UNKNOWN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_error(c.bytes), c.expected);
  }
}

// A projection turns the enumerations into the text of a row, with an empty string where an owner
// has no subtype, and narrows the versions to signed 64 bits. That last step can fail for a valid
// envelope, which is why a result is returned.
TEST(Envelope, ProjectionRepeatsTheRowColumnsAndRefusesVersionsBeyondI64) {
  auto review = hand::sample_envelope();
  review.owner_type = FormalSwitchOwnerType::Review;
  review.owner_subtype = FormalSwitchReviewType::LiteratureComparison;
  review.entry_kind = FormalSwitchEntryKind::RepairConfirmedSwitch;
  auto p = review.projection();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->owner_type, "review");
  EXPECT_EQ(p->owner_subtype, "literature_comparison");
  EXPECT_EQ(p->entry_kind, "REPAIR_CONFIRMED_SWITCH");
  EXPECT_EQ(p->descriptor_version, 1);
  EXPECT_EQ(hand::sample_envelope().projection()->owner_subtype, "");

  // 2^63 is a valid descriptor version on the wire, but not a row's INTEGER.
  auto large = hand::sample_envelope();
  // One more than the largest signed 64-bit value, 9223372036854775807. Encoder and reader both
  // take it, so the limit belongs to the projection; moving it into the validation rules would
  // refuse envelopes that the format can carry.
  large.descriptor_version = std::uint64_t{1} << 63;
  auto bytes = encode_envelope(large);
  ASSERT_TRUE(bytes) << bytes.error();
  auto read = verify_canonical_bytes(*bytes);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->descriptor_version, std::uint64_t{1} << 63);
  EXPECT_EQ(read->projection().error(), "CANONICAL_VERSION_RANGE");
}

// Input is neither trimmed nor folded to one case, so "primary " with its trailing space is
// unknown. Each enumeration has its own code, which tells the caller what kind of value was wrong.
TEST(Envelope, ParsingTheEnumerationsIsExact) {
  EXPECT_EQ(parse_owner_type("Experiment").error(), "CANONICAL_OWNER_TYPE_UNKNOWN");
  EXPECT_EQ(*parse_owner_type("researchOutput"), FormalSwitchOwnerType::ResearchOutput);
  EXPECT_EQ(parse_manuscript_channel("primary ").error(), "CANONICAL_MANUSCRIPT_CHANNEL_UNKNOWN");
  EXPECT_EQ(parse_entry_kind("user_confirmed_switch").error(), "CANONICAL_ENTRY_KIND_UNKNOWN");
  EXPECT_EQ(parse_review_type("Custom").error(), "CANONICAL_REVIEW_TYPE_UNKNOWN");
  EXPECT_EQ(as_str(FormalSwitchReviewType::ExperimentComparison), "experiment_comparison");
}

TEST(AttemptMetadata, TheSmallestDocumentIs307BytesAndReadsBack) {
  const auto expected = hand_metadata(1, 0, "g", "c", hand::absent());
  // The prefix takes 36 bytes (tag, 8-byte length, 27 characters), the object's tag and count 9,
  // the seven keys 205 (142 characters and 9 bytes for each key), the four numbers 36, "g" and "c"
  // 10 each and the absent byte 1. Nothing valid is shorter, since generation and classification
  // may not be empty.
  ASSERT_EQ(expected.size(), 307u);
  const auto m = metadata(0, "g", "c", std::nullopt);
  EXPECT_EQ(*encode_attempt_metadata(m), expected);
  EXPECT_EQ(*decode_attempt_metadata(expected), m);

  // A present empty failure is the string tag and a zero length, not a missing one.
  const auto with_empty = hand_metadata(1, 0, "g", "c", hand::str(""));
  EXPECT_EQ(*encode_attempt_metadata(metadata(0, "g", "c", "")), with_empty);
  EXPECT_EQ(decode_attempt_metadata(with_empty)->last_typed_failure, std::optional<std::string>(""));
}

TEST(AttemptMetadata, BoundsAreCheckedWhenWritten) {
  const std::string g128(128, 'g'), c64(64, 'c'), f128(128, 'f');
  struct Case {
    const char* what;
    FormalSwitchAttemptMetadataV1 value;
    const char* expected;
  };
  // The single-field cases keep the other texts short, so that the field's own bound decides: a
  // failure of 129 bytes makes a document of only 444. With all three texts at their bounds each
  // field is valid, and the total is refused under a code of its own.
  const std::vector<Case> cases = {
      {"a million attempts", metadata(1'000'000, "g", "c", std::nullopt), "ok"},
      {"one more", metadata(1'000'001, "g", "c", std::nullopt), "FORMAL_SWITCH_ATTEMPT_METADATA_INVALID"},
      {"generation of 128 bytes", metadata(1, g128, "c", std::nullopt), "ok"},
      {"generation of 129 bytes", metadata(1, g128 + "g", "c", std::nullopt), "FORMAL_SWITCH_ATTEMPT_METADATA_INVALID"},
      {"empty generation", metadata(1, "", "c", std::nullopt), "FORMAL_SWITCH_ATTEMPT_METADATA_INVALID"},
      {"classification of 64 bytes", metadata(1, "g", c64, std::nullopt), "ok"},
      {"classification of 65 bytes", metadata(1, "g", c64 + "c", std::nullopt),
       "FORMAL_SWITCH_ATTEMPT_METADATA_INVALID"},
      {"empty classification", metadata(1, "g", "", std::nullopt), "FORMAL_SWITCH_ATTEMPT_METADATA_INVALID"},
      {"failure of 129 bytes", metadata(1, "g", "c", f128 + "f"), "FORMAL_SWITCH_ATTEMPT_METADATA_INVALID"},
      // Every text at its bound: 633 bytes, more than a row may hold.
      {"all at their bounds", metadata(1, g128, c64, f128), "FORMAL_SWITCH_ATTEMPT_METADATA_OVERSIZE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = encode_attempt_metadata(c.value);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected);
  }
  // A refused encoding leaves no bytes to measure, so the size is taken from the hand-built twin:
  // 307 plus 127, 63 and 136 for the longer texts.
  EXPECT_EQ(hand_metadata(1, 1, g128, c64, hand::str(f128)).size(), 633u);
}

TEST(AttemptMetadata, TheReaderRefusesWhatTheWriterWouldNotWrite) {
  hand::Bytes oversize(513, 0xee);  // not even a prefix: refused by its size alone
  hand::Bytes trailing = hand_metadata(1, 0, "g", "c", hand::absent());
  trailing.push_back(0);
  struct Case {
    const char* what;
    hand::Bytes bytes;
    const char* expected;
  };
  // The documents are built by hand because the encoder does not produce them. Two million
  // attempts and an empty generation meet the same bounds as in the writer, while a null failure
  // is refused by its form: only absent means that there was none. Trailing or truncated input
  // keeps the general CANONICAL codes.
  const std::vector<Case> cases = {
      {"513 bytes", oversize, "FORMAL_SWITCH_ATTEMPT_METADATA_OVERSIZE"},
      {"version 2", hand_metadata(2, 0, "g", "c", hand::absent()), "FORMAL_SWITCH_ATTEMPT_METADATA_VERSION_UNKNOWN"},
      {"null failure", hand_metadata(1, 0, "g", "c", hand::null()), "FORMAL_SWITCH_ATTEMPT_METADATA_FIELD_INVALID"},
      {"two million attempts", hand_metadata(1, 2'000'000, "g", "c", hand::absent()),
       "FORMAL_SWITCH_ATTEMPT_METADATA_INVALID"},
      {"empty generation", hand_metadata(1, 0, "", "c", hand::absent()), "FORMAL_SWITCH_ATTEMPT_METADATA_INVALID"},
      {"a byte appended", trailing, "CANONICAL_TRAILING_BYTES"},
      {"the prefix alone", hand::str("CanonicalEnvelopeEncodingV1"), "CANONICAL_TRUNCATED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode_attempt_metadata(c.bytes);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected);
  }
}
