/*
 * Grants one logical session of one window the admission to write one file, and keeps these grants
 * in memory under one lock. Requests naming a target are first resolved against the file on disk,
 * outside the lock, and then compared with the table. The shared state has three linked parts:
 * admissions by proof, the requests that made them by window and request id, and the proofs
 * already ended. admit fills the first two together, and end_admission clears both and records the
 * proof in the third. The proof from admit is what the other calls need.
 */
#include "files/manuscript_writable_admission.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/ids.hpp"
#include "common/unicode.hpp"
#include "files/codes.hpp"
#include "files/json_record.hpp"
#include "files/markdown_file.hpp"
#include "files/markdown_file_explicit.hpp"

namespace tarvend::files {

namespace {

// Both counters refuse to go past their maximum. A reference count wrapped to 0 would end a shared
// admission on the next release, and a wrapped sequence would repeat earlier numbers.
constexpr std::uint32_t kMaxAdmissionReferences = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxRenewSequence = std::numeric_limits<std::uint64_t>::max();

// Another admission may not hold the same file by any of its three names.
bool holds_same_file(const AuthoritativeTargetKey& a, const AuthoritativeTargetKey& b) {
  // One match is enough: two requests with different reference ids and paths still collide when
  // both resolve to the same physical identity.
  return a.file_ref_id == b.file_ref_id || a.physical_identity == b.physical_identity ||
         a.canonical_path_identity == b.canonical_path_identity;
}

}  // namespace

// configuredRoot may be absent; the reader takes the other five as plain texts. Whether the target
// exists and matches is left to resolve_writable_target.
Result<WritableTargetRequest> writable_target_request_from_json(const nlohmann::json& value) {
  auto reader = JsonRecordReader::of(value, "WritableTargetRequest");
  if (!reader) return fail(reader.error());
  TARVEND_FIELD(file_ref_id, reader->text("fileRefId"));
  TARVEND_FIELD(file_path, reader->text("filePath"));
  TARVEND_FIELD(expected_path_identity, reader->text("expectedPathIdentity"));
  TARVEND_FIELD(expected_file_name, reader->text("expectedFileName"));
  TARVEND_FIELD(location_mode, reader->text("locationMode"));
  TARVEND_FIELD(configured_root, reader->optional_text("configuredRoot"));
  return WritableTargetRequest{
      std::move(file_ref_id),        std::move(file_path),     std::move(expected_path_identity),
      std::move(expected_file_name), std::move(location_mode), std::move(configured_root)};
}

// Turns a request into the identity that admissions are compared by. It inspects the file, so
// callers run it before taking the lock, and the answer describes the disk at that moment.
Result<AuthoritativeTargetKey> resolve_writable_target(const WritableTargetRequest& target) {
  auto file_ref_id = normalized_authority_text(target.file_ref_id);
  if (!file_ref_id) return fail_code(code::kAdmissionInvalidRequest);
  if (target.location_mode != kLocationExternal && target.location_mode != kLocationManaged) {
    return fail_code(code::kAdmissionInvalidRequest);
  }
  const ExplicitManuscriptTarget explicit_target{target.file_path, target.expected_path_identity,
                                                 target.expected_file_name, target.location_mode,
                                                 target.configured_root};
  auto inspected = inspect_explicit_admission_target(explicit_target);
  // The inspection's own error is replaced, so callers see one code for every reason the target
  // could not be inspected.
  if (!inspected) return fail_code(code::kAdmissionTargetUnavailable);
  // Only the reference id comes from the request. Both identities come from the inspection, so a
  // caller cannot choose what it is compared by.
  return AuthoritativeTargetKey{std::move(*file_ref_id), std::move(inspected->path_identity),
                                std::move(inspected->physical_identity)};
}

// Physical identity, window label and request id are held in the stored admission but are not part
// of the grant.
nlohmann::ordered_json to_json_value(const WritableAdmissionGrant& g) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["proof"] = g.proof;
  out["generation"] = g.generation;
  out["logicalSessionKey"] = g.logical_session_key;
  out["fileRefId"] = g.file_ref_id;
  out["canonicalPathIdentity"] = g.canonical_path_identity;
  out["referenceCount"] = g.reference_count;
  out["renewSequence"] = g.renew_sequence;
  return out;
}

nlohmann::ordered_json to_json_value(const WritableAdmissionValidation& v) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["valid"] = v.valid;
  out["generation"] = v.generation;
  out["referenceCount"] = v.reference_count;
  out["renewSequence"] = v.renew_sequence;
  return out;
}

// released and finalRelease are separate answers: releasing an already ended admission gives
// released false with finalRelease true.
nlohmann::ordered_json to_json_value(const WritableAdmissionRelease& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["released"] = r.released;
  out["finalRelease"] = r.final_release;
  out["referenceCount"] = r.reference_count;
  return out;
}

// Exclusion works only among callers that share this object, since each authority starts with its
// own table.
std::shared_ptr<ManuscriptWritableAdmissionAuthority> ManuscriptWritableAdmissionAuthority::from_process_generation(
    std::string_view process_generation) {
  return std::make_shared<ManuscriptWritableAdmissionAuthority>(std::string(process_generation));
}

ManuscriptWritableAdmissionAuthority::ManuscriptWritableAdmissionAuthority(std::string process_generation)
    : generation_(std::move(process_generation)) {}

WritableAdmissionGrant ManuscriptWritableAdmissionAuthority::grant_of(const StoredAdmission& a) {
  return WritableAdmissionGrant{
      a.proof,           a.generation,    a.logical_session_key, a.target.file_ref_id, a.target.canonical_path_identity,
      a.reference_count, a.renew_sequence};
}

// Refusals travel as error codes, so a validation built here has valid set to true.
WritableAdmissionValidation ManuscriptWritableAdmissionAuthority::validation_of(const StoredAdmission& a) const {
  return WritableAdmissionValidation{true, generation_, a.reference_count, a.renew_sequence};
}

// Tells two refusals apart: an unknown proof or another generation is stale, another window's
// proof is not owned. The window is tested before the generation. The pointer refers into the
// table and must not be used after the lock is left or the admission is ended.
Result<ManuscriptWritableAdmissionAuthority::StoredAdmission*> ManuscriptWritableAdmissionAuthority::owned_admission(
    AdmissionState& state, std::string_view window_label, std::string_view proof) const {
  const auto it = state.admissions.find(std::string(proof));
  if (it == state.admissions.end()) return fail_code(code::kAdmissionProofStale);
  if (it->second.window_label != window_label) return fail_code(code::kAdmissionProofNotOwned);
  if (it->second.generation != generation_) return fail_code(code::kAdmissionProofStale);
  return &it->second;
}

// Moves an admission from live to ended, whatever its count. An unknown proof is ignored.
void ManuscriptWritableAdmissionAuthority::end_admission(AdmissionState& state, const std::string& proof) {
  const auto it = state.admissions.find(proof);
  if (it == state.admissions.end()) return;
  // Without this the request id would keep pointing at an ended proof, and a new admit with that
  // id would be answered as stale instead of being admitted afresh.
  state.requests.erase({it->second.window_label, it->second.request_id});
  // Keeps the owner's label so that release can answer a repeat from the same window and refuse
  // one from another. It is read through `it`, so the erase must come last.
  state.released_proofs[proof] = it->second.window_label;
  state.admissions.erase(it);
}

// Admits a window to a file, or repeats the answer to a request already admitted. The three texts
// and the target are settled before the lock; the repeat check, the conflict scan and the insert
// share one lock, so two callers cannot both find the file free.
Result<WritableAdmissionGrant> ManuscriptWritableAdmissionAuthority::admit(std::string_view window_label,
                                                                           std::string_view request_id,
                                                                           std::string_view logical_session_key,
                                                                           const WritableTargetRequest& target) {
  auto label = normalized_authority_text(window_label);
  if (!label) return fail_code(code::kAdmissionInvalidRequest);
  auto request = normalized_authority_text(request_id);
  if (!request) return fail_code(code::kAdmissionInvalidRequest);
  auto session = normalized_authority_text(logical_session_key);
  if (!session) return fail_code(code::kAdmissionInvalidRequest);
  auto resolved = resolve_writable_target(target);
  if (!resolved) return fail(resolved.error());

  return state_.locked_result(
      code::kAdmissionInternalFailure, [&](AdmissionState& state) -> Result<WritableAdmissionGrant> {
        // A repeated request answers with the admission it made, without another reference.
        if (const auto repeated = state.requests.find({*label, *request}); repeated != state.requests.end()) {
          const auto it = state.admissions.find(repeated->second);
          // end_admission removes the request entry along with its admission, so a hit here
          // normally leads to a live one.
          if (it == state.admissions.end()) return fail_code(code::kAdmissionProofStale);
          // A reused request id must ask for the same thing. Another session, or a file that now
          // resolves to a different identity, is an invalid request and not a repeat.
          if (it->second.logical_session_key != *session || !(it->second.target == *resolved)) {
            return fail_code(code::kAdmissionInvalidRequest);
          }
          return grant_of(it->second);
        }
        // The window plays no part in this scan: a new request id for a session already admitted
        // is refused even in its own window. A further holder of the same admission uses retain.
        for (const auto& [proof, admission] : state.admissions) {
          if (admission.logical_session_key == *session) return fail_code(code::kAdmissionLogicalSessionConflict);
          if (holds_same_file(admission.target, *resolved)) return fail_code(code::kAdmissionTargetConflict);
        }
        // Label and request id are copied here because the originals are moved into the request
        // key below.
        StoredAdmission admission{ids::new_uuid_v4(),   *label, *request, std::move(*session), generation_,
                                  std::move(*resolved), 0,      1};
        // Taken before the admission is moved into the table, as both maps need the text.
        const std::string proof = admission.proof;
        state.requests[{std::move(*label), std::move(*request)}] = proof;
        const auto [it, inserted] = state.admissions.emplace(proof, std::move(admission));
        return grant_of(it->second);
      });
}

// Shares an existing admission by proof and does not look at the file, so it says nothing about
// whether the target is still the same.
Result<WritableAdmissionGrant> ManuscriptWritableAdmissionAuthority::retain(std::string_view window_label,
                                                                            std::string_view proof) {
  return state_.locked_result(code::kAdmissionInternalFailure,
                              [&](AdmissionState& state) -> Result<WritableAdmissionGrant> {
                                auto admission = owned_admission(state, window_label, proof);
                                if (!admission) return fail(admission.error());
                                if ((*admission)->reference_count == kMaxAdmissionReferences)
                                  return fail_code(code::kAdmissionInternalFailure);
                                ++(*admission)->reference_count;
                                return grant_of(**admission);
                              });
}

// Common path of validate and of renew without a revision. The target is resolved anew on each
// call, so a file replaced at the same path shows up as a changed target.
Result<WritableAdmissionValidation> ManuscriptWritableAdmissionAuthority::validate_with(
    std::string_view window_label, std::string_view proof, const WritableTargetRequest& target, bool bump) {
  auto resolved = resolve_writable_target(target);
  if (!resolved) return fail(resolved.error());
  return state_.locked_result(code::kAdmissionInternalFailure,
                              [&](AdmissionState& state) -> Result<WritableAdmissionValidation> {
                                auto admission = owned_admission(state, window_label, proof);
                                if (!admission) return fail(admission.error());
                                // All of the stored target must match here, unlike
                                // refresh_after_write, which accepts a new physical identity.
                                if (!((*admission)->target == *resolved))
                                  return fail_code(code::kAdmissionTargetChanged);
                                if (bump) {
                                  if ((*admission)->renew_sequence == kMaxRenewSequence)
                                    return fail_code(code::kAdmissionInternalFailure);
                                  ++(*admission)->renew_sequence;
                                }
                                // With `bump` the answer already carries the raised sequence: an
                                // admission at 4 answers 5.
                                return validation_of(**admission);
                              });
}

Result<WritableAdmissionValidation> ManuscriptWritableAdmissionAuthority::validate(
    std::string_view window_label, std::string_view proof, const WritableTargetRequest& target) {
  return validate_with(window_label, proof, target, false);
}

// Without a revision the file must still be the one admitted. With one, the caller says it has
// written the file, so a new physical identity is accepted once the content proves that revision.
Result<WritableAdmissionValidation> ManuscriptWritableAdmissionAuthority::renew(
    std::string_view window_label, std::string_view proof, const WritableTargetRequest& target,
    const std::optional<std::string>& expected_revision) {
  if (!expected_revision) return validate_with(window_label, proof, target, true);
  return refresh_after_write(window_label, proof, target, *expected_revision);
}

// Lets an admission follow its file through a write that replaced it. The caller's revision must
// match the file now on disk; then the stored target takes over the new physical identity, so that
// later validate calls compare against the new file.
Result<WritableAdmissionValidation> ManuscriptWritableAdmissionAuthority::refresh_after_write(
    std::string_view window_label, std::string_view proof, const WritableTargetRequest& target,
    std::string_view expected_revision) {
  const auto revision = normalized_authority_text(expected_revision);
  // A revision without the expected prefix is refused before the disk is touched.
  if (!revision || !revision->starts_with(kRevisionPrefix)) return fail_code(code::kAdmissionInvalidRequest);
  auto resolved = resolve_writable_target(target);
  if (!resolved) return fail(resolved.error());
  // The file is read before the lock; requiring the read to be of the resolved file
  // guards against a replacement between the resolution and the read.
  const auto facts =
      read_explicit_physical_facts_with_limit(unicode::trim_white_space(target.file_path), kRenewReadLimit);
  // A failed read gets the same code as a failed resolution; both mean the file could not be
  // examined.
  if (!facts) return fail_code(code::kAdmissionTargetUnavailable);
  if (facts->physical_identity != resolved->physical_identity) return fail_code(code::kAdmissionTargetChanged);
  // The revision covers path identity, physical identity, status and bytes, so the caller must
  // pass the one that holds after its write; an earlier one no longer matches.
  const auto actual_revision = manuscript_physical_revision(resolved->canonical_path_identity, facts->physical_identity,
                                                            facts->status, facts->bytes);
  if (actual_revision != *revision) return fail_code(code::kAdmissionTargetChanged);

  return state_.locked_result(code::kAdmissionInternalFailure,
                              [&](AdmissionState& state) -> Result<WritableAdmissionValidation> {
                                // Ownership needs the table, so it is checked only now, after the
                                // file has been read.
                                auto admission = owned_admission(state, window_label, proof);
                                if (!admission) return fail(admission.error());
                                StoredAdmission& held = **admission;
                                // The stored physical identity is what the write replaced, so it is not compared.
                                if (held.target.file_ref_id != resolved->file_ref_id ||
                                    held.target.canonical_path_identity != resolved->canonical_path_identity) {
                                  return fail_code(code::kAdmissionTargetChanged);
                                }
                                // The new physical identity may already belong to another
                                // admission. The admission's own entry is skipped because it would
                                // match itself by reference id and path.
                                for (const auto& [other_proof, other] : state.admissions) {
                                  if (other_proof != held.proof && holds_same_file(other.target, *resolved)) {
                                    return fail_code(code::kAdmissionTargetConflict);
                                  }
                                }
                                held.target = std::move(*resolved);
                                if (held.renew_sequence == kMaxRenewSequence)
                                  return fail_code(code::kAdmissionInternalFailure);
                                ++held.renew_sequence;
                                return validation_of(held);
                              });
}

// Gives back one reference. From a count of 2 the answers are released, not final, 1 left, then
// released, final, 0; another call finds the proof among the ended ones and answers not released,
// final, 0.
Result<WritableAdmissionRelease> ManuscriptWritableAdmissionAuthority::release(std::string_view window_label,
                                                                               std::string_view proof) {
  return state_.locked_result(
      code::kAdmissionInternalFailure, [&](AdmissionState& state) -> Result<WritableAdmissionRelease> {
        // Releasing an ended admission again is answered, not refused, for its own window.
        if (const auto ended = state.released_proofs.find(std::string(proof)); ended != state.released_proofs.end()) {
          // Checked before answering, so another window gets the same refusal for an ended proof
          // as for a live one.
          if (ended->second != window_label) return fail_code(code::kAdmissionProofNotOwned);
          return WritableAdmissionRelease{false, true, 0};
        }
        auto admission = owned_admission(state, window_label, proof);
        if (!admission) return fail(admission.error());
        if ((*admission)->reference_count <= 1) {
          // This ends the life of the entry `admission` points to, so the answer below uses fixed
          // values.
          end_admission(state, std::string(proof));
          return WritableAdmissionRelease{true, true, 0};
        }
        --(*admission)->reference_count;
        return WritableAdmissionRelease{true, false, (*admission)->reference_count};
      });
}

// Ends every admission of the window regardless of its count and returns how many admissions, not
// references, there were. Their proofs are recorded as ended, so a late release from that window
// is still answered without an error.
std::uint64_t ManuscriptWritableAdmissionAuthority::detach_caller(std::string_view window_label) {
  auto moved = state_.locked([&](AdmissionState& state) {
    // Proofs are collected first because end_admission erases from the map this loop walks, which
    // would invalidate the iterator in use.
    std::vector<std::string> proofs;
    for (const auto& [proof, admission] : state.admissions) {
      if (admission.window_label == window_label) proofs.push_back(proof);
    }
    for (const auto& proof : proofs) end_admission(state, proof);
    return static_cast<std::uint64_t>(proofs.size());
  });
  // If the locked call yields no value, the answer is 0 and no error reaches the caller.
  return moved.value_or(0);
}

}  // namespace tarvend::files
