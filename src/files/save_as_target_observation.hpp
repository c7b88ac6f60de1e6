#pragma once
// What a chosen Save As target is before anything is written: its file name, its
// parent folder and that folder's physical identity, and whether a file is already
// there, with normalized path identities and a digest over the observed facts. The
// front end turns the observation into the candidate it presents to the target guard
// and to the Save As journal; the journal's exclusive create observes again itself.
// Nothing here writes to disk.
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "files/physical_freshness.hpp"

namespace tarvend::files {

namespace code {
inline constexpr std::string_view kSaveAsPathInvalid = "SAVE_AS_PATH_INVALID";
inline constexpr std::string_view kSaveAsParentMissing = "SAVE_AS_PARENT_MISSING";
inline constexpr std::string_view kSaveAsTargetCandidateInvalid = "SAVE_AS_TARGET_CANDIDATE_INVALID";
}  // namespace code

// POSIX texts take the freshness path identity; any other text (the empty one too) has
// its backslashes turned into "/" and is lower-cased. Never fails.
std::string save_as_path_identity(std::string_view path);

struct SaveAsPhysicalPathObservation {
  std::string normalized_target_path;
  std::string parent_path_identity;
  std::string parent_physical_identity_hash;
  std::optional<std::string> target_physical_identity_hash;  // none: nothing exists at the target
};

// The parent must be a real directory (no link on its way) and the target absent or a
// single-linked regular file. A path ending in "/" or "/." is an InvalidPath: it can
// only name a folder.
std::expected<SaveAsPhysicalPathObservation, PhysicalPathError> inspect_save_as_physical_path(
    const std::filesystem::path& path);

struct SaveAsTargetCandidateObservation {
  std::string normalized_target_path;
  std::string proposed_target_path_identity;
  std::string canonical_parent_path_identity;
  std::string parent_physical_identity_hash;
  std::string normalized_final_filename;
  std::string observation_generation;
  std::string observation_proof;
  bool parent_exists = true;
  bool target_exists = false;
  std::optional<std::string> target_physical_identity_hash;
};

nlohmann::ordered_json to_json_value(const SaveAsTargetCandidateObservation& observation);

// One version-4 UUID made at the first observation of the process and kept until it
// ends (it is not the process generation).
const std::string& save_as_observation_generation();

// The final component of a path text, ignoring a trailing "/" or "."; none for the
// root and for a path that ends in "..".
std::optional<std::string> save_as_final_component(std::string_view path);

// Fails with SAVE_AS_PATH_INVALID, SAVE_AS_PARENT_MISSING or
// SAVE_AS_TARGET_CANDIDATE_INVALID.
Result<SaveAsTargetCandidateObservation> observe_save_as_target_candidate(std::string_view target_path);

}  // namespace tarvend::files
