#pragma once
// The Save As target guard: an in-process reservation of one Save As target for one
// Save As operation of one window, so that no two Save As operations, in any window,
// aim at the same target file at once. Nothing is stored on disk and nothing expires:
// a guard lives until it is released, consumed by the journal's create step, dropped
// with its window, or the process ends. A guard marked at the effect boundary (its
// file is being created) outlives its window until the journal releases it.
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"
#include "files/authority_state.hpp"

namespace tarvend::files {

namespace code {
// kSaveAsTargetCandidateInvalid ("SAVE_AS_TARGET_CANDIDATE_INVALID") is shared with the
// observation of a target.
inline constexpr std::string_view kSaveAsGuardConflict = "SAVE_AS_GUARD_CONFLICT";
inline constexpr std::string_view kSaveAsGuardStale = "SAVE_AS_GUARD_STALE";
inline constexpr std::string_view kSaveAsGuardReleaseFailed = "SAVE_AS_GUARD_RELEASE_FAILED";
}  // namespace code

// The target description the front end builds from an observation. Seven texts, kept
// exactly as received; written back in this order.
struct SaveAsTargetCandidate {
  std::string display_path;
  std::string normalized_path;
  std::string path_identity_key;
  std::string parent_path_identity_key;
  std::string parent_physical_identity_hash;
  std::string normalized_final_filename;
  std::string location_mode;
  bool operator==(const SaveAsTargetCandidate&) const = default;
};

// Every key required and a string; other keys ignored. The Save As create request
// reads its embedded `target` with the same reader.
Result<SaveAsTargetCandidate> save_as_target_candidate_from_json(const nlohmann::json& value);
nlohmann::ordered_json to_json_value(const SaveAsTargetCandidate& candidate);

// The identity of a reserved target.
struct GuardTargetKey {
  std::string path_identity_key;
  std::string parent_path_identity_key;
  std::string parent_physical_identity_hash;
  std::string final_file_name_key;  // lower-cased unless the path identity is a POSIX path
  bool operator==(const GuardTargetKey&) const = default;
};

// Trims and checks the candidate; SAVE_AS_TARGET_CANDIDATE_INVALID on any failure.
Result<GuardTargetKey> save_as_guard_target_key(const SaveAsTargetCandidate& candidate);

struct SaveAsTargetGuardGrant {
  std::string operation_id;
  std::uint64_t operation_generation = 0;
  std::string process_generation;
  std::string proof;
  SaveAsTargetCandidate target;
  std::uint32_t reference_count = 0;
};

struct SaveAsTargetGuardRelease {
  bool released = false;
  bool final_release = false;
  std::uint32_t reference_count = 0;
};

nlohmann::ordered_json to_json_value(const SaveAsTargetGuardGrant& grant);
nlohmann::ordered_json to_json_value(const SaveAsTargetGuardRelease& release);

class ManuscriptSaveAsTargetGuardAuthority {
 public:
  // Armed by tests to play an abnormal failure inside the lock.
  static constexpr std::string_view kFaultLocked = "files.save_as_guard.locked";

  // An empty authority stamped with a copy of the process generation's text.
  static std::shared_ptr<ManuscriptSaveAsTargetGuardAuthority> from_process_generation(
      std::string_view process_generation);

  explicit ManuscriptSaveAsTargetGuardAuthority(std::string process_generation);

  // Fixed at construction; read without the lock.
  const std::string& process_generation() const { return process_generation_; }

  // The commands. `window_label` is the calling window's label as the shell reports it.
  Result<SaveAsTargetGuardGrant> acquire(std::string_view window_label, std::string_view operation_id,
                                         std::uint64_t operation_generation, const SaveAsTargetCandidate& target);
  Result<SaveAsTargetGuardGrant> retain(std::string_view window_label, std::string_view proof);
  Result<SaveAsTargetGuardGrant> validate(std::string_view window_label, std::string_view proof,
                                          const SaveAsTargetCandidate& target);
  Result<SaveAsTargetGuardRelease> release(std::string_view window_label, std::string_view proof);

  // Removes every guard of the window that is not past its effect boundary and says
  // how many; never fails (0 when the table is unusable).
  std::uint64_t detach_caller(std::string_view window_label);

  // The Save As journal's create step: marks the guard just before the physical create
  // (the file is not created when this fails) ...
  Result<void> mark_effect_boundary(std::string_view window_label, std::string_view proof,
                                    const SaveAsTargetCandidate& target);
  // ... and removes it whenever the step ends, whatever its count and mark.
  Result<void> release_after_effect(std::string_view window_label, std::string_view proof);

 private:
  struct StoredGuard {
    GuardTargetKey key;
    SaveAsTargetCandidate target;
    std::string operation_id;
    std::string process_generation;
    std::string proof;
    std::uint64_t operation_generation = 0;
    std::string window_label;
    std::uint32_t reference_count = 1;
    bool effect_boundary_marked = false;
  };
  using GuardState = std::unordered_map<std::string, StoredGuard>;

  static SaveAsTargetGuardGrant grant_of(const StoredGuard& guard);
  // The guard under `proof` held by `window_label` in this process generation.
  StoredGuard* held_guard(GuardState& state, std::string_view window_label, std::string_view proof) const;

  const std::string process_generation_;
  PoisoningLock<GuardState> state_{kFaultLocked};
};

}  // namespace tarvend::files
