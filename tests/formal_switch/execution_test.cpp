// The digests and identities of a switch against documents written by hand, the
// records and checks the coordinators meet the owners through, and the final
// revalidation before an operation is prepared, driven through a fake port.
#include "formal_switch/execution.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "envelope_fixture.hpp"
#include "hand_documents.hpp"
#include "formal_switch/digests.hpp"
#include "formal_switch/identities.hpp"
#include "formal_switch/phase_cas.hpp"
#include "schema_fixture.hpp"

using namespace tarvend;
using namespace tarvend::formal_switch;
namespace hand = tarvend::test::canonical;
namespace sqlite = tarvend::store::sqlite;

namespace {

// ASSERT cannot be used in a function that returns a value, so a failed result is reported here
// and the test goes on with empty bytes, which equal no 32-byte hash. An EXPECT_NE on them would
// pass, but by then the test has already failed.
hand::Bytes digest_bytes(const Result<Bytes32>& d) {
  EXPECT_TRUE(d) << d.error();
  return d ? hand::Bytes(d->begin(), d->end()) : hand::Bytes();
}

// Equals the row that BindingIsReadSoftDeletedOrNot inserts, apart from deleted_at. The values go
// by position: fr-old is the current file, fr-default the default manuscript, and the first empty
// slot the default folder.
BindingStateV1 sample_binding() {
  return {"b1", "experiment", "e1",     "primary",   "fr-old", "fr-default", std::nullopt,
          2,    "c-time",     "u-time", std::nullopt};
}

hand::Bytes hand_binding_document(const BindingStateV1& b) {
  return hand::binding_document({b.id, b.owner_type, b.owner_id, b.manuscript_channel, b.current_file_ref_id,
                                 b.default_manuscript_file_ref_id, b.default_folder_file_ref_id, b.schema_version,
                                 b.created_at, b.updated_at, b.deleted_at});
}

// No project, parent or review type is set, so that the three optional slots start out absent. The
// bytes 0xe1 and 0xe2 are repeated in hand_protected_document and must change together with it.
OwnerProtectedStateV1 bare_owner_state() {
  OwnerProtectedStateV1 s;
  s.protected_fields = {{"summary", "old"}, {"other", std::nullopt}};
  s.context_summary_input_digest = hand::digest_of(0xe1);
  s.unowned_state_digest = hand::digest_of(0xe2);
  return s;
}

// The owner protected row document with the three optional slots given as bytes.
hand::Bytes hand_protected_document(const hand::Bytes& project, const hand::Bytes& parent, const hand::Bytes& review) {
  return hand::protected_row_document({"experiment", "e1", "primary", "descriptor", hand::filled(0xd1), project, parent,
                                       review, hand::filled(0x77), hand::filled(0xe1),
                                       {{"summary", "old"}, {"other", std::nullopt}}, hand::filled(0xe2)});
}

MountedRuntimeEvidenceV1 mounted(std::string logical, std::string file_ref) {
  return {"handle-1", 3, "editor", std::move(logical), std::move(file_ref)};
}

// A revalidation port that reports what a fresh read would see: by default exactly
// what the envelope fixes, changed by the test where it wants a conflict.
class FakeRevalidationPort final : public FinalRevalidationPortV1 {
 public:
  // Runs last, on the finished snapshot, so a test alters one field and leaves the others as the
  // envelope has them.
  std::function<void(FinalRevalidationSnapshotV1&)> change;
  std::optional<std::string> error;
  std::string confirmation_identity;
  // The snapshot takes these from the test and not from the envelope; left alone, the port reports
  // no mounted runtime on either side.
  std::optional<MountedRuntimeEvidenceV1> old_mounted, target_mounted;
  int calls = 0;

  Result<FinalRevalidationSnapshotV1> fresh_revalidate(const FormalSwitchImmutableEnvelopeV1& e,
                                                       const Bytes32& payload_sha256) override {
    // Counted before the error is returned, so a port that fails still shows as asked once.
    ++calls;
    if (error) return fail(*error);
    // Filled by position, with neighbours of the same type, so reordering the struct's members
    // could compile and still mix up their values. The payload hash is the caller's own argument
    // handed back, and the final true is the fresh flag.
    FinalRevalidationSnapshotV1 s{confirmation_identity,
                                  payload_sha256,
                                  e.target_file_ref_identity,
                                  e.candidate.physical_revision,
                                  e.candidate.sha256,
                                  e.candidate.byte_length,
                                  e.old_current_file_ref_identity,
                                  e.old_current_expected_physical_revision,
                                  e.settlement_plan.expected_whole_file_hash,
                                  e.owner_protected_row_digest,
                                  e.binding_digest,
                                  e.lifecycle_coverage_digest,
                                  e.descriptor_identity,
                                  e.descriptor_version,
                                  e.descriptor_hash,
                                  old_mounted,
                                  target_mounted,
                                  true};
    if (change) change(s);
    return s;
  }
};

// Supplies the two reads and the write, and leaves the post evidence methods to the base class,
// whose defaults the last test examines.
class StatelessApplier final : public FormalSwitchOwnerApplierV1 {
 public:
  Result<OwnerProtectedStateV1> read_owner_state(sqlite::Connection&,
                                                 const FormalSwitchImmutableEnvelopeV1&) const override {
    return OwnerProtectedStateV1{};
  }
  Result<OwnerLifecycleV1> read_owner_lifecycle(sqlite::Connection&,
                                                const FormalSwitchImmutableEnvelopeV1&) const override {
    return OwnerLifecycleV1{};
  }
  Result<void> apply_owned_fields(sqlite::Connection&, const FormalSwitchImmutableEnvelopeV1&) const override {
    return {};
  }
};

}  // namespace

TEST(SwitchDigests, TheEmptyReplacementDocumentIs45Bytes) {
  const auto document = hand::doc(hand::arr({}));
  // The prefix takes 36 bytes, made of a tag, an 8-byte length and 27 characters; the array adds 9
  // for its tag and its zero count.
  ASSERT_EQ(document.size(), 45u);
  EXPECT_EQ(document, hand::cat(hand::str("CanonicalEnvelopeEncodingV1"), hand::from_hex("30 0000000000000000")));
  const auto digest = digest_bytes(replacement_dto_sha256({}));
  EXPECT_EQ(digest, hand::sha(document));
  // The digest is held as fixed text as well. The comparison above rests on the hand helpers,
  // while this one would still fail if they and the encoder changed in the same way.
  EXPECT_EQ(hex(Bytes(digest.begin(), digest.end())),
            "98b1d5f0ff88287218d7712ea47327332931a150875c053e0d33391f6b20902e");
}

TEST(SwitchDigests, ReplacementDigestCoversTheItemsInTheirOrder) {
  const std::vector<ReplacementItemV1> items = {{"a", "x"}, {"b", std::nullopt}};
  const auto expected = hand::doc(hand::arr({hand::obj({{"stableKey", hand::str("a")}, {"value", hand::str("x")}}),
                                             hand::obj({{"stableKey", hand::str("b")}, {"value", hand::null()}})}));
  EXPECT_EQ(digest_bytes(replacement_dto_sha256(items)), hand::sha(expected));
  // Order counts for the digest, whereas exact_replacement_matches ignores it: the same values in
  // another order satisfy the owner's fields but lead to other identities.
  const std::vector<ReplacementItemV1> reversed = {items[1], items[0]};
  EXPECT_NE(digest_bytes(replacement_dto_sha256(reversed)), hand::sha(expected));
}

TEST(SwitchDigests, BindingDigestCoversEveryColumn) {
  const auto base = sample_binding();
  EXPECT_EQ(digest_bytes(binding_digest(base)), hand::sha(hand_binding_document(base)));
  // Clearing current_file_ref_id and setting it to an empty text are separate cases. If null and
  // "" shared a digest, a binding that went from one to the other would pass as unchanged.
  const std::vector<std::function<void(BindingStateV1&)>> changes = {
      [](auto& b) { b.current_file_ref_id.reset(); },
      [](auto& b) { b.current_file_ref_id = ""; },
      [](auto& b) { b.default_folder_file_ref_id = "folder"; },
      [](auto& b) { b.updated_at = "u-time2"; },
      [](auto& b) { b.schema_version = 3; },
      [](auto& b) { b.deleted_at = "d-time"; },
  };
  // Keeps the base digest and those of the earlier changes, so that each new one must differ from
  // all before it: seven distinct digests at the end.
  std::vector<hand::Bytes> seen = {digest_bytes(binding_digest(base))};
  for (const auto& change : changes) {
    auto b = base;
    change(b);
    const auto d = digest_bytes(binding_digest(b));
    EXPECT_EQ(d, hand::sha(hand_binding_document(b)));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), d), 0);
    seen.push_back(d);
  }
}

TEST(SwitchDigests, LifecycleCoverageHasNoVersionTagOfItsOwn) {
  const auto envelope = hand::sample_envelope();
  auto binding = sample_binding();
  binding.deleted_at = "gone";
  // The parent chain comes first, the owner's own deletion time second. A deleted parent or
  // binding is not refused here; its time goes into the document, so a deletion shows as another
  // digest.
  OwnerLifecycleV1 lifecycle{{{"experiment", "e0", std::nullopt}, {"project", "p1", "t-deleted"}}, std::nullopt};
  // The object starts directly with ownerType, and the prefix that doc writes is the one version
  // in the document. A missing deletion time is null, unlike the optional slots of the protected
  // row, which use the absent byte.
  const auto expected = hand::doc(hand::obj({
      {"ownerType", hand::str("experiment")},
      {"ownerId", hand::str("e1")},
      {"ownerDeletedAt", hand::null()},
      {"parentChain", hand::arr({hand::obj({{"ownerType", hand::str("experiment")},
                                            {"ownerId", hand::str("e0")},
                                            {"deletedAt", hand::null()}}),
                                 hand::obj({{"ownerType", hand::str("project")},
                                            {"ownerId", hand::str("p1")},
                                            {"deletedAt", hand::str("t-deleted")}})})},
      {"bindingId", hand::str("b1")},
      {"bindingDeletedAt", hand::str("gone")},
  }));
  EXPECT_EQ(digest_bytes(lifecycle_coverage_digest(envelope, lifecycle, binding)), hand::sha(expected));

  // Without parents the parentChain key stays and holds an array of zero items. Leaving the key
  // out would change the field count and with it the digest.
  const auto empty_chain = hand::doc(hand::obj({{"ownerType", hand::str("experiment")},
                                                {"ownerId", hand::str("e1")},
                                                {"ownerDeletedAt", hand::str("t")},
                                                {"parentChain", hand::arr({})},
                                                {"bindingId", hand::str("b1")},
                                                {"bindingDeletedAt", hand::str("gone")}}));
  EXPECT_EQ(digest_bytes(lifecycle_coverage_digest(envelope, OwnerLifecycleV1{{}, "t"}, binding)),
            hand::sha(empty_chain));
}

TEST(SwitchDigests, OwnerProtectedRowWritesAbsentForMissingOptionalValues) {
  const auto envelope = hand::sample_envelope();
  const auto lifecycle = hand::digest_of(0x77);
  // Each of the three optional slots holds the absent byte. The check after it puts null in the
  // project slot alone and expects another digest, so exchanging the two kinds of empty would make
  // digests already fixed in envelopes stop matching.
  const auto bare = digest_bytes(owner_protected_row_digest(envelope, bare_owner_state(), lifecycle));
  EXPECT_EQ(bare, hand::sha(hand_protected_document(hand::absent(), hand::absent(), hand::absent())));
  EXPECT_NE(bare, hand::sha(hand_protected_document(hand::null(), hand::absent(), hand::absent())));

  auto full = bare_owner_state();
  full.project_id = "p1";
  full.parent_identity = OwnerIdentityV1{"experiment", "e0"};
  full.review_type = "stage";
  EXPECT_EQ(digest_bytes(owner_protected_row_digest(envelope, full, lifecycle)),
            hand::sha(hand_protected_document(
                hand::str("p1"), hand::obj({{"ownerType", hand::str("experiment")}, {"ownerId", hand::str("e0")}}),
                hand::str("stage"))));
}

TEST(SwitchDigests, ExactReplacementMatchesComparesKeysAndValuesExactly) {
  const std::vector<ProtectedFieldV1> fields = {{"a", "x"}, {"b", std::nullopt}};
  struct Case {
    const char* what;
    std::vector<ProtectedFieldV1> fields;
    std::vector<ReplacementItemV1> items;
    bool expected;
  };
  // The outcome is as if the items were gathered by key with the last one winning: a=y, b=none,
  // a=x ends as a=x, b=none and matches. An extra key, another letter case or an empty text in
  // place of no value breaks the match.
  const std::vector<Case> cases = {
      {"same values in another order", fields, {{"b", std::nullopt}, {"a", "x"}}, true},
      {"an empty text where none stands", fields, {{"b", ""}, {"a", "x"}}, false},
      {"an extra item", fields, {{"a", "x"}, {"b", std::nullopt}, {"c", "y"}}, false},
      {"a later item wins", fields, {{"a", "y"}, {"b", std::nullopt}, {"a", "x"}}, true},
      {"a key in another case", fields, {{"A", "x"}, {"b", std::nullopt}}, false},
      {"both empty", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exact_replacement_matches(c.fields, c.items), c.expected);
  }
}

TEST(SwitchDigests, BindingIsReadSoftDeletedOrNot) {
  auto db = test::formal_switch::open_schema_fixture();
  // The table puts the folder before the default manuscript and the current file, the reverse of
  // their order in BindingStateV1, so a read that went by the wrong position would show in the
  // comparison below.
  ASSERT_TRUE(db.exec(
      "CREATE TABLE manuscript_bindings (id TEXT PRIMARY KEY, owner_type TEXT NOT NULL, owner_id TEXT NOT NULL, "
      "manuscript_channel TEXT NOT NULL, default_folder_file_ref_id TEXT, default_manuscript_file_ref_id TEXT, "
      "current_file_ref_id TEXT, schema_version INTEGER NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT "
      "NULL, deleted_at TEXT);"
      "INSERT INTO manuscript_bindings VALUES ('b1','experiment','e1','primary',NULL,'fr-default','fr-old',2,"
      "'c-time','u-time','gone');"));
  auto binding = read_binding(db, hand::sample_envelope());
  ASSERT_TRUE(binding) << binding.error();
  auto expected = sample_binding();
  // A soft-deleted row is still returned, with its time. The binding and lifecycle digests cover
  // that time, and a read that skipped such rows would report no binding instead of a changed one.
  expected.deleted_at = "gone";
  EXPECT_EQ(*binding, expected);

  auto other = hand::sample_envelope();
  // An owner without a binding gets an error that carries the store's own message, not an empty
  // binding.
  other.owner_id = "e2";
  EXPECT_EQ(read_binding(db, other).error(), "FORMAL_SWITCH_BINDING_READ_FAILED:query returned no rows");
}

TEST(SwitchIdentities, ConfirmationIdentityCoversEveryFieldButItself) {
  const auto e = hand::sample_envelope();
  auto ev = hand::evidence_for(e);
  // The replacement digest is copied from the evidence, so this comparison fixes its place in the
  // document and not its value, which ReplacementDigestCoversTheItemsInTheirOrder tests.
  const auto expected = hand::identity_of(hand::confirmation_document(
      {"op-1", "experiment", "e1", "primary", "USER_CONFIRMED_SWITCH", "fr-old", "fr-target", "fr-target",
       "rev-candidate", hand::filled(0xc1), 12,
       hand::Bytes(ev.replacement_dto_sha256.begin(), ev.replacement_dto_sha256.end()), "descriptor",
       hand::filled(0xd1), "preview-1"}));
  EXPECT_EQ(freeze_confirmation_identity(ev)->confirmation_identity, expected);
  // Freezing overwrites the identity without letting the old one in, so evidence may be frozen
  // again after a change. The refreeze cases of the confirmation binding test depend on this.
  ev.confirmation_identity = "left over from before";
  EXPECT_EQ(freeze_confirmation_identity(ev)->confirmation_identity, expected);

  // Only the confirmation identity sees the preview.
  const auto a = hand::bound_switch();
  auto preview_changed = hand::evidence_for(a.envelope);
  preview_changed.preview_snapshot_identity = "preview-2";
  EXPECT_NE(freeze_confirmation_identity(preview_changed)->confirmation_identity, a.evidence.confirmation_identity);
  EXPECT_EQ(*derive_finalization_identity(a.envelope), a.envelope.finalization_identity);
}

TEST(SwitchIdentities, TransactionPayloadAndFinalizationIdentityFollowTheirDocuments) {
  auto e = hand::sample_envelope();
  const auto replacement = digest_bytes(replacement_dto_sha256(e.replacement_dto));
  // Filled by position. The replacement digest is computed from the sample's items, while the
  // other three digests repeat filled bytes of the fixture and have to follow any change there.
  const hand::HandSwitchIdentity identity{"op-1",          "experiment",          "e1",
                                          "primary",       "fr-target",           "fr-default",
                                          "log-op-1",      "activation-op-1",     replacement,
                                          hand::filled(0xa1), hand::filled(0xa2), hand::filled(0xa3)};
  const auto payload = hand::transaction_payload_document(identity);
  EXPECT_EQ(*canonical_transaction_payload_bytes(e), payload);

  // The payload must stand in the envelope before the finalization identity is derived, because
  // the derivation covers the bytes found there. The flipped bit below shows it: the identity
  // changes although no other field did.
  e.transaction_payload = payload;
  const auto finalization = hand::identity_of(hand::finalization_document(identity, payload));
  EXPECT_EQ(*derive_finalization_identity(e), finalization);
  e.transaction_payload.back() ^= 1;
  EXPECT_NE(*derive_finalization_identity(e), finalization);

  // Reordering the replacements changes every identity that covers them.
  auto reordered = hand::sample_envelope();
  // The replacement digest enters the transaction payload and the payload enters the finalization
  // identity, while the evidence carries the same digest into the confirmation identity. One swap
  // therefore shows in all three.
  std::swap(reordered.replacement_dto[0], reordered.replacement_dto[1]);
  const auto before = hand::bound_switch();
  const auto after = hand::bound_switch(reordered);
  EXPECT_NE(after.envelope.transaction_payload, before.envelope.transaction_payload);
  EXPECT_NE(after.envelope.finalization_identity, before.envelope.finalization_identity);
  EXPECT_NE(after.evidence.confirmation_identity, before.evidence.confirmation_identity);
}

TEST(SwitchIdentities, ConfirmationBindingComparesEveryFieldWithTheEnvelope) {
  const auto bound = hand::bound_switch();
  struct Case {
    const char* what;
    std::function<void(FormalSwitchImmutableEnvelopeV1&, FormalSwitchFinalConfirmationEvidenceV1&)> change;
    // Recomputes the identity after the change. Without that, changed evidence already fails
    // because its identity no longer recomputes; with it the evidence agrees with itself, and only
    // a comparison with the envelope can refuse it.
    bool refreeze;
    const char* expected;
  };
  // The refusals share one code, so the refreeze flag is what separates their reasons. A preview
  // that was changed and frozen again fails because the new identity is not the one the envelope
  // keeps in operation_custody_identity.
  const std::vector<Case> cases = {
      {"as frozen", [](auto&, auto&) {}, false, "ok"},
      {"an identity that does not recompute", [](auto&, auto& ev) { ev.confirmation_identity[0] ^= 1; }, false,
       "FORMAL_SWITCH_CONFIRMATION_BINDING_MISMATCH"},
      {"a custody identity that is not the frozen one", [](auto& e, auto&) { e.operation_custody_identity = "x"; },
       false, "FORMAL_SWITCH_CONFIRMATION_BINDING_MISMATCH"},
      {"user-confirmed evidence for a repair switch",
       [](auto& e, auto&) { e.entry_kind = FormalSwitchEntryKind::RepairConfirmedSwitch; }, false,
       "FORMAL_SWITCH_CONFIRMATION_BINDING_MISMATCH"},
      {"another candidate length", [](auto&, auto& ev) { ev.candidate_byte_length = 13; }, true,
       "FORMAL_SWITCH_CONFIRMATION_BINDING_MISMATCH"},
      {"another replacement digest", [](auto&, auto& ev) { ev.replacement_dto_sha256[0] ^= 1; }, true,
       "FORMAL_SWITCH_CONFIRMATION_BINDING_MISMATCH"},
      {"another descriptor version", [](auto&, auto& ev) { ev.descriptor_version = 2; }, true,
       "FORMAL_SWITCH_CONFIRMATION_BINDING_MISMATCH"},
      {"another preview, frozen again", [](auto&, auto& ev) { ev.preview_snapshot_identity = "p2"; }, true,
       "FORMAL_SWITCH_CONFIRMATION_BINDING_MISMATCH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = bound.envelope;
    auto ev = bound.evidence;
    c.change(e, ev);
    if (c.refreeze) ev = *freeze_confirmation_identity(ev);
    auto r = validate_confirmation_binding(e, ev);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected);
  }
}

TEST(SwitchIdentities, PreActivationFinalizationNeedsAnExactCommit) {
  auto db = test::formal_switch::migrated_schema_fixture();
  const auto bound = hand::bound_switch();
  ASSERT_TRUE(prepare_immutable_operation(db, bound.envelope));
  auto operation = *read_verified_operation_for_continuation(db, "op-1");

  // The state is a precondition: unless the database change is known to be committed exactly, no
  // finalization is derived, even for an operation that is otherwise valid.
  EXPECT_EQ(derive_pre_activation_finalization(operation, DurableDbState::NotApplied).error(),
            "FORMAL_SWITCH_FINALIZATION_DB_POST_NOT_EXACT");
  auto result = derive_pre_activation_finalization(operation, DurableDbState::CommittedExactly);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->finalization_identity, bound.envelope.finalization_identity);
  EXPECT_EQ(result->activation_logical_identity, "activation-op-1");
  EXPECT_EQ(result->manuscript_channel, "primary");
  EXPECT_EQ(Bytes(result->payload_sha256.begin(), result->payload_sha256.end()), operation.record.payload_sha256);

  auto short_digest = operation;
  // The record keeps the hash as bytes of variable length, while the result holds a Bytes32. With
  // 31 bytes there is no valid value to hand on, so the length is refused under its own code.
  short_digest.record.payload_sha256.pop_back();
  EXPECT_EQ(derive_pre_activation_finalization(short_digest, DurableDbState::CommittedExactly).error(),
            "FORMAL_SWITCH_PAYLOAD_HASH_INVALID");
  auto other_bytes = operation;
  // The identity is derived again from the envelope, and one more payload byte yields another than
  // the envelope carries.
  other_bytes.envelope.transaction_payload.push_back(0);
  EXPECT_EQ(derive_pre_activation_finalization(other_bytes, DurableDbState::CommittedExactly).error(),
            "FORMAL_SWITCH_FINALIZATION_IDENTITY_MISMATCH");
}

TEST(FinalRevalidation, PreparesOnlyWhatTheFreshReadStillShows) {
  const auto bound = hand::bound_switch();
  const auto old_runtime = mounted("session-old", "fr-old");
  const auto target_runtime = mounted("session-target", "fr-target");
  struct Case {
    const char* what;
    // Receives the port and the old runtime that the caller will pass, so a case can make the two
    // disagree.
    std::function<void(FakeRevalidationPort&, std::optional<MountedRuntimeEvidenceV1>&)> setup;
    std::string expected;
    int port_calls;
  };
  // In the blank handle case port and caller agree, so an equality check alone would let it pass;
  // the refusal shows that mounted evidence is also judged by itself. The port's own error comes
  // back unchanged and is not turned into a conflict.
  const std::vector<Case> cases = {
      {"everything as confirmed", [](auto&, auto&) {}, "ok", 1},
      {"no mounted runtime on either side",
       [](auto& port, auto& old_arg) {
         port.old_mounted.reset();
         old_arg.reset();
       },
       "ok", 1},
      {"a snapshot not read completely", [](auto& port, auto&) { port.change = [](auto& s) { s.fresh = false; }; },
       "FORMAL_SWITCH_FINAL_REVALIDATION_CONFLICT", 1},
      {"the old file changed meanwhile",
       [](auto& port, auto&) { port.change = [](auto& s) { s.old_current_physical_revision = "rev-new"; }; },
       "FORMAL_SWITCH_FINAL_REVALIDATION_CONFLICT", 1},
      {"another binding digest", [](auto& port, auto&) { port.change = [](auto& s) { s.binding_digest[0] ^= 1; }; },
       "FORMAL_SWITCH_FINAL_REVALIDATION_CONFLICT", 1},
      {"mounted evidence the caller did not give", [](auto&, auto& old_arg) { old_arg.reset(); },
       "FORMAL_SWITCH_FINAL_REVALIDATION_CONFLICT", 1},
      {"a mounted runtime whose handle is blank",
       [](auto& port, auto& old_arg) {
         port.old_mounted->actual_runtime_handle = "   ";
         old_arg = port.old_mounted;
       },
       "FORMAL_SWITCH_FINAL_REVALIDATION_CONFLICT", 1},
      {"the port's own failure", [](auto& port, auto&) { port.error = "MANUSCRIPT_FILE_NOT_FOUND"; },
       "MANUSCRIPT_FILE_NOT_FOUND", 1},
      {"a confirmation that does not bind, before the port is asked",
       [](auto& port, auto&) { port.confirmation_identity = "unused"; }, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new database for each case, so the row count at the end can only be what this case wrote.
    auto db = test::formal_switch::migrated_schema_fixture();
    FakeRevalidationPort port;
    port.confirmation_identity = bound.evidence.confirmation_identity;
    port.old_mounted = old_runtime;
    port.target_mounted = target_runtime;
    std::optional<MountedRuntimeEvidenceV1> old_arg = old_runtime;
    c.setup(port, old_arg);
    auto evidence = bound.evidence;
    std::string expected = c.expected;
    // The setup function cannot reach the evidence, so a port count of zero selects this case and
    // the fault is put in here. With another owner the confirmation no longer binds, and the port
    // must not be asked at all.
    if (c.port_calls == 0) {
      evidence.owner_id = "e2";
      expected = "FORMAL_SWITCH_CONFIRMATION_BINDING_MISMATCH";
    }
    auto prepared = revalidate_and_prepare_exact(db, bound.envelope, evidence, old_arg, target_runtime, port);
    EXPECT_EQ(prepared ? std::string("ok") : prepared.error(), expected);
    EXPECT_EQ(port.calls, c.port_calls);
    const std::int64_t rows = *sqlite::query_int(db, "SELECT COUNT(*) FROM formal_switch_operations");
    // A refusal leaves no operation behind, whether it came from the binding, the port or the
    // comparison.
    EXPECT_EQ(rows, expected == "ok" ? 1 : 0);
    if (prepared) {
      EXPECT_EQ(prepared->envelope_bytes, *encode_envelope(bound.envelope));
      EXPECT_EQ(prepared->payload_sha256, sha256_of(prepared->envelope_bytes));
      EXPECT_EQ(prepared->operation.record.state.phase, "prepared");
    }
  }
}

TEST(FinalRevalidation, ARepeatedBeginPassesUntilTheOperationAdvanced) {
  auto db = test::formal_switch::migrated_schema_fixture();
  const auto bound = hand::bound_switch();
  FakeRevalidationPort port;
  port.confirmation_identity = bound.evidence.confirmation_identity;
  ASSERT_TRUE(revalidate_and_prepare_exact(db, bound.envelope, bound.evidence, std::nullopt, std::nullopt, port));
  // Repeating the begin with the same envelope and evidence returns the operation that is already
  // stored, still at revision 0, so a caller that lost the first answer can ask again.
  auto again = revalidate_and_prepare_exact(db, bound.envelope, bound.evidence, std::nullopt, std::nullopt, port);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->operation.record.phase_revision, 0);

  PhaseAdvance start;
  start.operation_id = "op-1";
  start.expected_phase = "prepared";
  start.expected_payload_sha256 = again->payload_sha256;
  start.next = {"settlement_started", "UNKNOWN", "NOT_APPLIED", "PENDING", std::nullopt};
  start.now_epoch_ms = 1500;
  ASSERT_TRUE(advance_phase_cas(db, start));
  // The envelope is the same to the byte, but the operation has left the prepared phase. Returning
  // it as just prepared could let a second run start from the beginning.
  EXPECT_EQ(revalidate_and_prepare_exact(db, bound.envelope, bound.evidence, std::nullopt, std::nullopt, port).error(),
            "FORMAL_SWITCH_DURABLE_PREPARE_CONFLICT");
}

TEST(CoordinatorInterfaces, MountedRuntimeAndLifecycleComparisons) {
  const auto ok = mounted("session", "fr");
  EXPECT_TRUE(validate_mounted_runtime(ok, "session", "fr"));
  auto blank_handle = ok;
  // Three spaces here and a tab below count as blank, so a test for an empty string would not be
  // enough.
  blank_handle.actual_runtime_handle = "   ";
  EXPECT_FALSE(validate_mounted_runtime(blank_handle, "session", "fr"));
  auto blank_consumer = ok;
  blank_consumer.runtime_consumer_id = "\t";
  EXPECT_FALSE(validate_mounted_runtime(blank_consumer, "session", "fr"));
  // The logical identity is compared without trimming, so a trailing space makes it another
  // session.
  EXPECT_FALSE(validate_mounted_runtime(mounted("session ", "fr"), "session", "fr"));
  EXPECT_FALSE(validate_mounted_runtime(ok, "session", "fr2"));

  const OwnerLifecycleV1 a{{{"experiment", "e0", std::nullopt}, {"project", "p1", "t1"}}, std::nullopt};
  auto b = a;
  // The project is deleted in both chains and only the time differs. That alone makes them
  // unequal, so a project restored and deleted again at another time is noticed.
  b.parent_chain[1].deleted_at = "t2";
  EXPECT_NE(a, b);
  EXPECT_EQ(a, OwnerLifecycleV1(a));
}

TEST(CoordinatorInterfaces, DefaultPostEvidenceIsNoneAndAcceptsOnlyNone) {
  auto db = test::formal_switch::open_schema_fixture();
  const StatelessApplier applier;
  const auto envelope = hand::sample_envelope();
  // The result says that the read worked, and the optional inside it says that there is no
  // evidence.
  auto evidence = applier.read_exact_post_evidence(db, envelope);
  ASSERT_TRUE(evidence);
  EXPECT_FALSE(*evidence);
  EXPECT_TRUE(*applier.exact_post_evidence_matches(db, envelope, std::nullopt));
  // An empty object still counts as evidence. The default answers with false and not with an
  // error, so the caller sees a mismatch and not a failed read.
  EXPECT_FALSE(*applier.exact_post_evidence_matches(db, envelope, nlohmann::json::object()));
}
