#pragma once
// Writable admissions: an in-process permit that lets one window edit one explicit
// manuscript file as the holder of one logical editing session. At most one live
// admission holds a given file (by file reference, canonical path identity or
// physical identity) and at most one a given session key, across all windows. The
// front end renews its admission around every save, so that the admission follows the
// file through its atomic replacement. Nothing is stored on disk and nothing expires.
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/error.hpp"
#include "files/authority_state.hpp"

namespace tarvend::files {

namespace code {
inline constexpr std::string_view kAdmissionInvalidRequest = "MANUSCRIPT_ADMISSION_INVALID_REQUEST";
inline constexpr std::string_view kAdmissionTargetUnavailable = "MANUSCRIPT_ADMISSION_TARGET_UNAVAILABLE";
inline constexpr std::string_view kAdmissionTargetConflict = "MANUSCRIPT_ADMISSION_TARGET_CONFLICT";
inline constexpr std::string_view kAdmissionLogicalSessionConflict = "MANUSCRIPT_ADMISSION_LOGICAL_SESSION_CONFLICT";
inline constexpr std::string_view kAdmissionProofStale = "MANUSCRIPT_ADMISSION_PROOF_STALE";
inline constexpr std::string_view kAdmissionProofNotOwned = "MANUSCRIPT_ADMISSION_PROOF_NOT_OWNED";
inline constexpr std::string_view kAdmissionTargetChanged = "MANUSCRIPT_ADMISSION_TARGET_CHANGED";
inline constexpr std::string_view kAdmissionInternalFailure = "MANUSCRIPT_ADMISSION_INTERNAL_FAILURE";
}  // namespace code

// The target argument of the admission commands.
struct WritableTargetRequest {
  std::string file_ref_id;
  std::string file_path;
  std::string expected_path_identity;
  std::string expected_file_name;
  std::string location_mode;
  std::optional<std::string> configured_root;  // missing or null: none
};

Result<WritableTargetRequest> writable_target_request_from_json(const nlohmann::json& value);

// The resolved identity of an admitted file.
struct AuthoritativeTargetKey {
  std::string file_ref_id;
  std::string canonical_path_identity;
  std::string physical_identity;
  bool operator==(const AuthoritativeTargetKey&) const = default;
};

// Checks the request and the file on disk; the admission codes on failure (the file
// layer's own code is not passed on).
Result<AuthoritativeTargetKey> resolve_writable_target(const WritableTargetRequest& target);

struct WritableAdmissionGrant {
  std::string proof;
  std::string generation;
  std::string logical_session_key;
  std::string file_ref_id;
  std::string canonical_path_identity;
  std::uint32_t reference_count = 0;
  std::uint64_t renew_sequence = 0;
};

struct WritableAdmissionValidation {
  bool valid = true;
  std::string generation;
  std::uint32_t reference_count = 0;
  std::uint64_t renew_sequence = 0;
};

struct WritableAdmissionRelease {
  bool released = false;
  bool final_release = false;
  std::uint32_t reference_count = 0;
};

nlohmann::ordered_json to_json_value(const WritableAdmissionGrant& grant);
nlohmann::ordered_json to_json_value(const WritableAdmissionValidation& validation);
nlohmann::ordered_json to_json_value(const WritableAdmissionRelease& release);

class ManuscriptWritableAdmissionAuthority {
 public:
  // Armed by tests to play an abnormal failure inside the lock.
  static constexpr std::string_view kFaultLocked = "files.writable_admission.locked";
  // The renewal re-reads the whole file, up to this many bytes.
  static constexpr std::size_t kRenewReadLimit = 16'777'216;
  static constexpr std::string_view kRevisionPrefix = "manuscript-physical-v2:";

  static std::shared_ptr<ManuscriptWritableAdmissionAuthority> from_process_generation(
      std::string_view process_generation);

  explicit ManuscriptWritableAdmissionAuthority(std::string process_generation);

  const std::string& generation() const { return generation_; }

  Result<WritableAdmissionGrant> admit(std::string_view window_label, std::string_view request_id,
                                       std::string_view logical_session_key, const WritableTargetRequest& target);
  Result<WritableAdmissionGrant> retain(std::string_view window_label, std::string_view proof);
  Result<WritableAdmissionValidation> validate(std::string_view window_label, std::string_view proof,
                                               const WritableTargetRequest& target);
  // Without a revision: validates and raises the renew sequence. With one: re-reads the
  // file, requires that revision, and moves the admission to the file's new identity.
  Result<WritableAdmissionValidation> renew(std::string_view window_label, std::string_view proof,
                                            const WritableTargetRequest& target,
                                            const std::optional<std::string>& expected_revision);
  Result<WritableAdmissionRelease> release(std::string_view window_label, std::string_view proof);

  // Ends every admission of the window; how many. Never fails (0 when unusable).
  std::uint64_t detach_caller(std::string_view window_label);

 private:
  struct StoredAdmission {
    std::string proof;
    std::string window_label;
    std::string request_id;
    std::string logical_session_key;
    std::string generation;
    AuthoritativeTargetKey target;
    std::uint64_t renew_sequence = 0;
    std::uint32_t reference_count = 1;
  };
  struct AdmissionState {
    std::unordered_map<std::string, StoredAdmission> admissions;
    std::map<std::pair<std::string, std::string>, std::string> requests;  // (window, request id) -> proof
    std::unordered_map<std::string, std::string> released_proofs;         // proof -> window label
  };

  static WritableAdmissionGrant grant_of(const StoredAdmission& admission);
  WritableAdmissionValidation validation_of(const StoredAdmission& admission) const;
  // The caller's live admission under `proof` in this generation, or the stale or
  // not-owned code.
  Result<StoredAdmission*> owned_admission(AdmissionState& state, std::string_view window_label,
                                           std::string_view proof) const;
  static void end_admission(AdmissionState& state, const std::string& proof);
  Result<WritableAdmissionValidation> validate_with(std::string_view window_label, std::string_view proof,
                                                    const WritableTargetRequest& target, bool bump);
  Result<WritableAdmissionValidation> refresh_after_write(std::string_view window_label, std::string_view proof,
                                                          const WritableTargetRequest& target,
                                                          std::string_view expected_revision);

  const std::string generation_;
  PoisoningLock<AdmissionState> state_{kFaultLocked};
};

}  // namespace tarvend::files
