/*
 * Builds the expected bytes of a formal switch's documents from plain values held in small
 * structs. Each document function lists its keys beside their values and wraps the result with
 * doc(), with version tags written out as literals, so a key or tag that changes in the program
 * shows up as a mismatch. The documents are linked by digests: callers fill digest members with
 * hashes made beforehand, and finalization_document hashes the transaction payload it is given.
 * Finished bytes go through identity_of when a test needs an identity text.
 */
#pragma once
// The canonical documents behind a switch's digests and identities, written by hand
// with the writer of canonical_fixture.hpp from plain values, so tests can compare
// the program's digests, identities and whole envelopes with them.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "canonical_fixture.hpp"

namespace tarvend::test::canonical {

// Keeps a missing text apart from an empty one: nullopt becomes null(), while "" still goes
// through str().
inline Bytes text_or_null(const std::optional<std::string>& text) { return text ? str(*text) : null(); }

// Writes two lowercase digits per byte, so a 32-byte SHA-256 gives 64 characters and empty input
// gives an empty string.
inline std::string hex_text(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    // The high four bits must come first: 0x3f is written as "3f", and the reverse order would
    // give "f3".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The identity text of a document: the hexadecimal SHA-256 of its bytes.
inline std::string identity_of(const Bytes& document) { return hex_text(sha(document)); }

using KeyValues = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Entries keep the caller's order and duplicates are not merged, so the list must already be in
// the order the program is expected to use. A key without a value still gets its entry, with null
// as the value.
inline Bytes key_values(const KeyValues& items) {
  std::vector<Bytes> out;
  for (const auto& [key, value] : items) out.push_back(obj({{"stableKey", str(key)}, {"value", text_or_null(value)}}));
  return arr(out);
}

// Timestamps are plain text and are neither parsed nor normalised, so a test must give them
// exactly as they are stored.
struct HandBinding {
  std::string id, owner_type, owner_id, channel;
  std::optional<std::string> current, default_manuscript, default_folder;
  std::int64_t schema_version = 2;
  std::string created_at, updated_at;
  std::optional<std::string> deleted_at;
};

// All three file references and deletedAt keep their keys when unset and carry null, so clearing a
// reference changes a value and not the set of keys. The schema version is written as a signed
// integer, unlike the unsigned version numbers in the later documents.
inline Bytes binding_document(const HandBinding& b) {
  return doc(obj({{"digestVersion", str("BindingDigestV1")},
                  {"canonicalEncodingVersion", str("CanonicalEnvelopeEncodingV1")},
                  {"bindingId", str(b.id)},
                  {"ownerType", str(b.owner_type)},
                  {"ownerId", str(b.owner_id)},
                  {"manuscriptChannel", str(b.channel)},
                  {"currentFileRefId", text_or_null(b.current)},
                  {"defaultManuscriptFileRefId", text_or_null(b.default_manuscript)},
                  {"defaultFolderFileRefId", text_or_null(b.default_folder)},
                  {"schemaVersion", i64(b.schema_version)},
                  {"createdAt", str(b.created_at)},
                  {"updatedAt", str(b.updated_at)},
                  {"deletedAt", text_or_null(b.deleted_at)}}));
}

struct HandParent {
  std::string owner_type, owner_id;
  std::optional<std::string> deleted_at;
};

// Covers the deletion state of the owner, its parents and the binding together, so a deletion at
// any of these levels changes the bytes. This document carries no version tag of its own.
inline Bytes lifecycle_document(const std::string& owner_type, const std::string& owner_id,
                                const std::optional<std::string>& owner_deleted_at,
                                const std::vector<HandParent>& parents, const std::string& binding_id,
                                const std::optional<std::string>& binding_deleted_at) {
  // The chain follows the order of the parents argument. With no parents the parentChain key is
  // still written, holding an empty array.
  std::vector<Bytes> chain;
  for (const auto& p : parents) {
    chain.push_back(
        obj({{"ownerType", str(p.owner_type)}, {"ownerId", str(p.owner_id)}, {"deletedAt", text_or_null(p.deleted_at)}}));
  }
  return doc(obj({{"ownerType", str(owner_type)},
                  {"ownerId", str(owner_id)},
                  {"ownerDeletedAt", text_or_null(owner_deleted_at)},
                  {"parentChain", arr(chain)},
                  {"bindingId", str(binding_id)},
                  {"bindingDeletedAt", text_or_null(binding_deleted_at)}}));
}

// The owner protected row document; `project`, `parent` and `review` are the slots'
// bytes (absent(), str(...), obj(...)).
struct HandProtectedRow {
  std::string owner_type, owner_id, channel, descriptor_identity;
  // Two kinds of bytes share this line. The project, parent and review slots are already encoded
  // and go into the document unchanged, while the hash and digests are raw bytes that
  // protected_row_document wraps with bin(). Encoding a digest beforehand would wrap it twice.
  Bytes descriptor_hash, project, parent, review, lifecycle_coverage, context_digest;
  KeyValues fields;
  Bytes unowned_digest;
};

inline Bytes protected_row_document(const HandProtectedRow& r) {
  return doc(obj({{"digestVersion", str("FormalSwitchProtectedRowDigestV1")},
                  {"canonicalEncodingVersion", str("CanonicalEnvelopeEncodingV1")},
                  {"ownerType", str(r.owner_type)},
                  {"ownerId", str(r.owner_id)},
                  {"manuscriptChannel", str(r.channel)},
                  {"descriptorIdentity", str(r.descriptor_identity)},
                  {"descriptorVersion", u64(1)},
                  {"descriptorHash", bin(r.descriptor_hash)},
                  {"projectId", r.project},
                  {"parentIdentity", r.parent},
                  {"reviewType", r.review},
                  {"lifecycleCoverageDigest", bin(r.lifecycle_coverage)},
                  {"contextSummaryInputDigest", bin(r.context_digest)},
                  {"protectedFields", key_values(r.fields)},
                  {"unownedStateDigest", bin(r.unowned_digest)}}));
}

// What the transaction payload and the finalization identity cover.
struct HandSwitchIdentity {
  // The activation text enters only the finalization document. A test that changes it alone should
  // see the transaction payload stay the same.
  std::string operation_id, owner_type, owner_id, channel, target, default_ref, success_log_id, activation;
  Bytes replacement_sha, protected_row, binding, lifecycle;
};

inline Bytes transaction_payload_document(const HandSwitchIdentity& s) {
  return doc(obj({{"transactionPayloadVersion", u64(1)},
                  {"operationId", str(s.operation_id)},
                  {"ownerType", str(s.owner_type)},
                  {"ownerId", str(s.owner_id)},
                  {"manuscriptChannel", str(s.channel)},
                  {"targetFileRefIdentity", str(s.target)},
                  {"defaultFileRefIdentity", str(s.default_ref)},
                  {"replacementDtoSha256", bin(s.replacement_sha)},
                  {"ownerProtectedRowDigest", bin(s.protected_row)},
                  {"bindingDigest", bin(s.binding)},
                  {"lifecycleCoverageDigest", bin(s.lifecycle)},
                  {"successOperationLogId", str(s.success_log_id)}}));
}

// Expects the payload document itself, not its digest, built from the same identity values;
// nothing here checks that the two agree. Members such as default_ref and the binding digest are
// not listed directly, but a change in them still reaches this document through the payload's
// SHA-256.
inline Bytes finalization_document(const HandSwitchIdentity& s, const Bytes& transaction_payload) {
  return doc(obj({{"contractVersion", str("CanonicalFormalSwitchFinalizationResultV1")},
                  {"operationId", str(s.operation_id)},
                  {"ownerType", str(s.owner_type)},
                  {"ownerId", str(s.owner_id)},
                  {"manuscriptChannel", str(s.channel)},
                  {"targetFileRefIdentity", str(s.target)},
                  {"activationLogicalIdentity", str(s.activation)},
                  {"successOperationLogId", str(s.success_log_id)},
                  {"transactionPayloadSha256", bin(sha(transaction_payload))}}));
}

// The user's confirmation evidence, without its own identity.
struct HandConfirmation {
  // The old current file is a plain string, so this struct cannot express its absence as null; an
  // empty value is encoded as empty text.
  std::string operation_id, owner_type, owner_id, channel, entry_kind, old_current, target, candidate,
      candidate_revision;
  Bytes candidate_sha;
  std::uint64_t candidate_length = 0;
  Bytes replacement_sha;
  std::string descriptor_identity;
  Bytes descriptor_hash;
  std::string preview;
};

// The identity is left out because it is derived from these bytes: a test passes the result to
// identity_of. Both content hashes are given raw and wrapped here.
inline Bytes confirmation_document(const HandConfirmation& c) {
  return doc(obj({{"contractVersion", str("FormalSwitchFinalConfirmationEvidenceV1")},
                  {"operationId", str(c.operation_id)},
                  {"ownerType", str(c.owner_type)},
                  {"ownerId", str(c.owner_id)},
                  {"manuscriptChannel", str(c.channel)},
                  {"entryKind", str(c.entry_kind)},
                  {"oldCurrentFileRefIdentity", str(c.old_current)},
                  {"targetFileRefIdentity", str(c.target)},
                  {"candidateFileRefIdentity", str(c.candidate)},
                  {"candidatePhysicalRevision", str(c.candidate_revision)},
                  {"candidateSha256", bin(c.candidate_sha)},
                  {"candidateByteLength", u64(c.candidate_length)},
                  {"replacementDtoSha256", bin(c.replacement_sha)},
                  {"descriptorIdentity", str(c.descriptor_identity)},
                  {"descriptorVersion", u64(1)},
                  {"descriptorSha256", bin(c.descriptor_hash)},
                  {"previewSnapshotIdentity", str(c.preview)}}));
}

}  // namespace tarvend::test::canonical
