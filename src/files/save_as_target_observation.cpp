/*
 * Describes a proposed Save As target before anything is written there: its names for comparison,
 * the physical identity of its folder and of a file already at the path, and a digest over these
 * facts. `observe_save_as_target_candidate` checks the final name first, lets
 * `inspect_save_as_physical_path` question the file system, and turns its errors into reply codes.
 * The digest includes a value drawn once per process, so equal facts give equal proofs only within
 * one run.
 */
#include "files/save_as_target_observation.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/digest.hpp"
#include "common/ids.hpp"
#include "common/unicode.hpp"
#include "files/codes.hpp"
#include "files/fs_ops.hpp"

namespace tarvend::files {

namespace {

// The components of a path text, read lexically: "." components are dropped, ".." is
// kept as it stands.
std::vector<std::string_view> save_as_lexical_components(std::string_view path) {
  // The parts are views, so the text behind `path` must outlive them.
  auto parts = path_name_parts(path);
  std::erase(parts, std::string_view("."));
  return parts;
}

// The path without its last component; none for the root or a text without one.
std::optional<std::string> save_as_parent_text(std::string_view path) {
  // Takes "/a/./b.md" to "/a" and "/b.md" to "/", while "b.md" leaves an empty text and so has no
  // parent. A ".." stays in the result, as in "/a/.." for "/a/../b.md", and is left to the file
  // system.
  const auto parts = save_as_lexical_components(path);
  if (parts.empty()) return std::nullopt;
  std::string parent = path.starts_with('/') ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) parent += '/';
    parent += parts[i];
  }
  if (parent.empty()) return std::nullopt;
  return parent;
}

bool has_markdown_suffix(std::string_view name) {
  // Lower-cased for the test only, so "Notes.MD" is accepted and keeps its spelling.
  const auto lower = unicode::to_lower_full(name);
  return lower.ends_with(".md") || lower.ends_with(".markdown");
}

std::string observation_proof_of(const SaveAsTargetCandidateObservation& o) {
  // The order, the "|" and the words for absent values are part of the proof: changing one changes
  // the digest for the same facts. "missing" cannot be confused with a physical hash, which is 64
  // hex digits.
  const std::string facts = o.observation_generation + "|" + o.proposed_target_path_identity + "|" +
                            o.canonical_parent_path_identity + "|" + o.parent_physical_identity_hash + "|" +
                            (o.target_exists ? "true" : "false") + "|" +
                            o.target_physical_identity_hash.value_or("missing");
  return digest::sha256_hex(facts);
}

}  // namespace

// Non-POSIX texts get forward slashes and lower case, so "C:\Work\A.md" becomes "c:/work/a.md".
// This is the opposite slash direction to `normalize_path_identity`, so the two forms must not be
// compared with each other.
std::string save_as_path_identity(std::string_view path) {
  if (is_posix_path(path)) return normalize_path_identity(path);
  std::string text(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return unicode::to_lower_full(text);
}

std::optional<std::string> save_as_final_component(std::string_view path) {
  const auto parts = save_as_lexical_components(path);
  // A path ending in ".." names a folder, so it has no final name. "/a/b.md/." still gives "b.md"
  // here, and `inspect_save_as_physical_path` refuses it by its ending.
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return std::string(parts.back());
}

std::expected<SaveAsPhysicalPathObservation, PhysicalPathError> inspect_save_as_physical_path(
    const std::filesystem::path& path) {
  const std::string& text = path.native();
  // A NUL byte would cut the path short in every system call below.
  if (!is_absolute_path(text) || text.find('\0') != std::string::npos) {
    return std::unexpected(PhysicalPathError::InvalidPath);
  }
  // A path ending in "/" or "/." names a folder: no file can be created under it, so
  // it is refused here rather than when its operation tries to create it.
  if (text.ends_with('/') || text.ends_with("/.")) return std::unexpected(PhysicalPathError::InvalidPath);
  const auto parent = save_as_parent_text(text);
  if (!parent) return std::unexpected(PhysicalPathError::InvalidPath);

  struct stat parent_status {};
  // `lstat` shows a link as itself, so a linked parent folder is refused as an unsupported kind
  // before `open_identity` runs.
  if (::lstat(parent->c_str(), &parent_status) != 0) return std::unexpected(PhysicalPathError::Unavailable);
  if (!S_ISDIR(parent_status.st_mode)) return std::unexpected(PhysicalPathError::UnsupportedKind);
  const auto parent_identity = open_identity(*parent);
  if (!parent_identity) return std::unexpected(parent_identity.error());

  std::optional<std::string> target_hash;
  struct stat target_status {};
  if (::lstat(text.c_str(), &target_status) != 0) {
    // Only ENOENT shows that nothing stands at the target, and then `target_hash` stays empty.
    // Another error, such as a denied search, leaves the question open and must not pass for a
    // free path.
    if (errno != ENOENT) return std::unexpected(PhysicalPathError::Unavailable);
  } else {
    // Because `lstat` does not follow links, a dangling link counts as an entry of the wrong kind
    // and not as a missing target.
    if (!S_ISREG(target_status.st_mode)) return std::unexpected(PhysicalPathError::UnsupportedKind);
    const auto target_identity = open_identity(path);
    if (!target_identity) return std::unexpected(target_identity.error());
    target_hash = target_identity->stable_hash();
  }

  // Here ".." is resolved by text alone. That fits the folder examined above, because
  // `open_identity` has already refused links on the parent path.
  auto normalized = normalize_absolute_requested_path(path);
  if (!normalized) return std::unexpected(normalized.error());
  return SaveAsPhysicalPathObservation{std::move(*normalized), normalize_path_identity(parent_identity->canonical_path),
                                       parent_identity->stable_hash(), std::move(target_hash)};
}

const std::string& save_as_observation_generation() {
  // Set on the first call and the same until the process ends; the language makes this first
  // setting safe when several threads call at once.
  static const std::string generation = ids::new_uuid_v4();
  return generation;
}

Result<SaveAsTargetCandidateObservation> observe_save_as_target_candidate(std::string_view target_path) {
  const auto final_name = save_as_final_component(target_path);
  // These tests need only the text, so a name that is blank or has another suffix is refused
  // before the file system is asked.
  if (!final_name || !unicode::is_valid_utf8(*final_name) || unicode::trim_white_space(*final_name).empty() ||
      !has_markdown_suffix(*final_name)) {
    return fail_code(code::kSaveAsPathInvalid);
  }
  auto physical = inspect_save_as_physical_path(std::filesystem::path(std::string(target_path)));
  if (!physical) {
    switch (physical.error()) {
      case PhysicalPathError::InvalidPath:
        return fail_code(code::kSaveAsPathInvalid);
      case PhysicalPathError::Unavailable:
        return fail_code(code::kSaveAsParentMissing);
      // Takes in blocked links, unsupported kinds and unstable identities: the path is well
      // formed, but what stands there cannot be used.
      default:
        return fail_code(code::kSaveAsTargetCandidateInvalid);
    }
  }
  SaveAsTargetCandidateObservation o;
  o.observation_generation = save_as_observation_generation();
  // Reads the normalised path before it is moved into the observation further down, so the two
  // assignments must keep this order.
  o.proposed_target_path_identity = save_as_path_identity(physical->normalized_target_path);
  o.canonical_parent_path_identity = save_as_path_identity(physical->parent_path_identity);
  o.parent_physical_identity_hash = std::move(physical->parent_physical_identity_hash);
  o.normalized_final_filename = *final_name;
  o.normalized_target_path = std::move(physical->normalized_target_path);
  // An absent parent has already ended the call with an error, so this holds whenever an
  // observation is returned.
  o.parent_exists = true;
  o.target_exists = physical->target_physical_identity_hash.has_value();
  o.target_physical_identity_hash = std::move(physical->target_physical_identity_hash);
  // Comes last because the digest reads the fields filled in above; one set later would be missing
  // from the proof.
  o.observation_proof = observation_proof_of(o);
  return o;
}

nlohmann::ordered_json to_json_value(const SaveAsTargetCandidateObservation& o) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["normalizedTargetPath"] = o.normalized_target_path;
  out["proposedTargetPathIdentity"] = o.proposed_target_path_identity;
  out["canonicalParentPathIdentity"] = o.canonical_parent_path_identity;
  out["parentPhysicalIdentityHash"] = o.parent_physical_identity_hash;
  out["normalizedFinalFilename"] = o.normalized_final_filename;
  out["observationGeneration"] = o.observation_generation;
  out["observationProof"] = o.observation_proof;
  out["parentExists"] = o.parent_exists;
  out["targetExists"] = o.target_exists;
  // An absent target is written as null, so the key is there in either case.
  out["targetPhysicalIdentityHash"] =
      o.target_physical_identity_hash ? nlohmann::ordered_json(*o.target_physical_identity_hash) : nullptr;
  return out;
}

}  // namespace tarvend::files
