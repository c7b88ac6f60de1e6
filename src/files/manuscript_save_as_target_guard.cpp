/*
 * Keeps an in-memory table of reserved Save As targets, keyed by proof, and answers questions
 * about it under one lock. A candidate's texts become a GuardTargetKey before the lock is taken.
 * acquire scans the table for an overlapping key and either joins the matching reservation or
 * inserts a new guard. The proof in its grant is what the later calls present, together with the
 * window label, and held_guard checks both. A guard leaves the table on its last release, when its
 * window detaches before the effect boundary, or when release_after_effect drops it.
 */
#include "files/manuscript_save_as_target_guard.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "common/unicode.hpp"
#include "files/codes.hpp"
#include "files/json_record.hpp"
#include "files/physical_freshness.hpp"
#include "files/save_as_target_observation.hpp"

namespace tarvend::files {

namespace {

// Counting stops here instead of wrapping. A count wrapped to 0 would make the next release drop a
// guard that others still hold.
constexpr std::uint32_t kMaxGuardReferences = std::numeric_limits<std::uint32_t>::max();

// Requires 64 characters from 0-9 and a-f. Upper-case digits are refused because keys are compared
// as plain text, so one digest must have one spelling.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A guard overlaps a new key when both would create the same file: the same target
// path, the same name in the same parent (by path or by physical folder).
bool guard_keys_overlap(const GuardTargetKey& a, const GuardTargetKey& b) {
  // The third test catches one folder reached by two paths: /a/x.md and /b/x.md have different
  // path keys, but if both parents carry the same physical hash the names collide. Two different
  // names in one folder do not overlap by the parent tests.
  return a.path_identity_key == b.path_identity_key ||
         (a.parent_path_identity_key == b.parent_path_identity_key && a.final_file_name_key == b.final_file_name_key) ||
         (a.parent_physical_identity_hash == b.parent_physical_identity_hash &&
          a.final_file_name_key == b.final_file_name_key);
}

}  // namespace

// Checks the shape only. Blank texts, an unknown location mode or a malformed digest get through
// here and are refused later by save_as_guard_target_key.
Result<SaveAsTargetCandidate> save_as_target_candidate_from_json(const nlohmann::json& value) {
  auto reader = JsonRecordReader::of(value, "SaveAsTargetCandidate");
  if (!reader) return fail(reader.error());
  TARVEND_FIELD(display_path, reader->text("displayPath"));
  TARVEND_FIELD(normalized_path, reader->text("normalizedPath"));
  TARVEND_FIELD(path_identity_key, reader->text("pathIdentityKey"));
  TARVEND_FIELD(parent_path_identity_key, reader->text("parentPathIdentityKey"));
  TARVEND_FIELD(parent_physical_identity_hash, reader->text("parentPhysicalIdentityHash"));
  TARVEND_FIELD(normalized_final_filename, reader->text("normalizedFinalFilename"));
  TARVEND_FIELD(location_mode, reader->text("locationMode"));
  // Filled by position: all seven members are strings, so a swapped pair would still compile. Keep
  // this order equal to the struct's.
  return SaveAsTargetCandidate{std::move(display_path),
                               std::move(normalized_path),
                               std::move(path_identity_key),
                               std::move(parent_path_identity_key),
                               std::move(parent_physical_identity_hash),
                               std::move(normalized_final_filename),
                               std::move(location_mode)};
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// written keys.
nlohmann::ordered_json to_json_value(const SaveAsTargetCandidate& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["displayPath"] = c.display_path;
  out["normalizedPath"] = c.normalized_path;
  out["pathIdentityKey"] = c.path_identity_key;
  out["parentPathIdentityKey"] = c.parent_path_identity_key;
  out["parentPhysicalIdentityHash"] = c.parent_physical_identity_hash;
  out["normalizedFinalFilename"] = c.normalized_final_filename;
  out["locationMode"] = c.location_mode;
  return out;
}

nlohmann::ordered_json to_json_value(const SaveAsTargetGuardGrant& g) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["operationId"] = g.operation_id;
  out["operationGeneration"] = g.operation_generation;
  out["processGeneration"] = g.process_generation;
  out["proof"] = g.proof;
  // This is the target stored by the first acquire. A later caller who joins the guard gets that
  // text back, even if its own display path was spelled differently.
  out["target"] = to_json_value(g.target);
  out["referenceCount"] = g.reference_count;
  return out;
}

nlohmann::ordered_json to_json_value(const SaveAsTargetGuardRelease& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["released"] = r.released;
  out["finalRelease"] = r.final_release;
  out["referenceCount"] = r.reference_count;
  return out;
}

// Reduces the candidate to the four texts that decide identity. Every failure gives the same code,
// so the caller does not learn which text was refused.
Result<GuardTargetKey> save_as_guard_target_key(const SaveAsTargetCandidate& c) {
  auto invalid = [] { return fail_code(code::kSaveAsTargetCandidateInvalid); };
  if (c.location_mode != "managed" && c.location_mode != "external") return invalid();
  // Display path and normalized path must pass normalization but do not enter the key, so
  // candidates differing only there count as the same target.
  const auto display_path = normalized_authority_text(c.display_path);
  const auto normalized_path = normalized_authority_text(c.normalized_path);
  auto path_identity_key = normalized_authority_text(c.path_identity_key);
  auto parent_path_identity_key = normalized_authority_text(c.parent_path_identity_key);
  auto parent_physical_identity_hash = normalized_authority_text(c.parent_physical_identity_hash);
  auto final_file_name = normalized_authority_text(c.normalized_final_filename);
  if (!display_path || !normalized_path || !path_identity_key || !parent_path_identity_key ||
      !parent_physical_identity_hash || !final_file_name) {
    return invalid();
  }
  // Tested on the normalized text, since that is the form stored in the key and compared.
  if (!is_lower_hex_digest(*parent_physical_identity_hash)) return invalid();
  // A POSIX file system tells names apart by case; any other path is compared the way
  // a case-insensitive volume would.
  std::string final_file_name_key =
      is_posix_path(c.path_identity_key) ? std::move(*final_file_name) : unicode::to_lower_full(*final_file_name);
  // With a POSIX path identity "Draft.MD" stays as it is; otherwise it becomes "draft.md" and
  // collides with "DRAFT.md" in the same parent. Only the file name is folded, not the path keys.
  return GuardTargetKey{std::move(*path_identity_key), std::move(*parent_path_identity_key),
                        std::move(*parent_physical_identity_hash), std::move(final_file_name_key)};
}

// Windows must share this one object: a second authority has its own table and would not see the
// guards held here.
std::shared_ptr<ManuscriptSaveAsTargetGuardAuthority> ManuscriptSaveAsTargetGuardAuthority::from_process_generation(
    std::string_view process_generation) {
  return std::make_shared<ManuscriptSaveAsTargetGuardAuthority>(std::string(process_generation));
}

ManuscriptSaveAsTargetGuardAuthority::ManuscriptSaveAsTargetGuardAuthority(std::string process_generation)
    : process_generation_(std::move(process_generation)) {}

// Builds a copy while the lock is held, so a grant does not follow later changes of the count.
SaveAsTargetGuardGrant ManuscriptSaveAsTargetGuardAuthority::grant_of(const StoredGuard& guard) {
  return SaveAsTargetGuardGrant{guard.operation_id, guard.operation_generation, guard.process_generation, guard.proof,
                                guard.target,       guard.reference_count};
}

// Gives null for an unknown proof, another window's proof and another process generation alike;
// callers turn all three into kSaveAsGuardStale. The pointer refers into the table, so use it only
// inside the locked call that supplied `state`, and not after an erase.
ManuscriptSaveAsTargetGuardAuthority::StoredGuard* ManuscriptSaveAsTargetGuardAuthority::held_guard(
    GuardState& state, std::string_view window_label, std::string_view proof) const {
  const auto it = state.find(std::string(proof));
  if (it == state.end()) return nullptr;
  StoredGuard& guard = it->second;
  if (guard.window_label != window_label || guard.process_generation != process_generation_) return nullptr;
  return &guard;
}

// Reserves a target or joins the caller's earlier reservation of it. Arguments are checked and the
// key is built before locking, so bad input never touches the table. Generation 0 is refused.
Result<SaveAsTargetGuardGrant> ManuscriptSaveAsTargetGuardAuthority::acquire(std::string_view window_label,
                                                                             std::string_view operation_id,
                                                                             std::uint64_t operation_generation,
                                                                             const SaveAsTargetCandidate& target) {
  auto label = normalized_authority_text(window_label);
  auto operation = normalized_authority_text(operation_id);
  if (!label || !operation || operation_generation == 0) return fail_code(code::kSaveAsTargetCandidateInvalid);
  auto key = save_as_guard_target_key(target);
  if (!key) return fail(key.error());

  return state_.locked_result(
      code::kSaveAsGuardReleaseFailed, [&](GuardState& state) -> Result<SaveAsTargetGuardGrant> {
        // The table is keyed by proof, so overlap needs a full scan. Stored guards never overlap
        // one another, because an insert follows a scan that found none; a repeated reservation
        // therefore meets just its own guard.
        for (auto& [proof, guard] : state) {
          if (!guard_keys_overlap(guard.key, *key)) continue;
          // Overlap alone is not enough to share: operation, generation and the whole key must
          // match. If "op-1" generation 3 holds the target, a repeat joins it, while generation 4
          // gets a conflict.
          const bool same_reservation = guard.operation_id == *operation &&
                                        guard.operation_generation == operation_generation &&
                                        guard.process_generation == process_generation_ && guard.key == *key;
          if (!same_reservation) return fail_code(code::kSaveAsGuardConflict);
          // Another window presenting the same operation shares the guard, which stays
          // bound to the window that first acquired it.
          if (guard.reference_count == kMaxGuardReferences) return fail_code(code::kSaveAsGuardReleaseFailed);
          // The joined caller gets the same proof with a higher count, so a guard acquired twice
          // needs two releases.
          ++guard.reference_count;
          return grant_of(guard);
        }
        StoredGuard guard{std::move(*key),
                          target,
                          std::move(*operation),
                          process_generation_,
                          ids::new_uuid_v4(),
                          operation_generation,
                          std::move(*label),
                          1,
                          false};
        // Copied first because the guard, with its own proof text, is moved into the table by the
        // next call.
        const std::string proof = guard.proof;
        const auto [it, inserted] = state.emplace(proof, std::move(guard));
        return grant_of(it->second);
      });
}

// Adds a holder without looking at the target. Each successful retain must be paired with one
// release, or the target stays reserved.
Result<SaveAsTargetGuardGrant> ManuscriptSaveAsTargetGuardAuthority::retain(std::string_view window_label,
                                                                            std::string_view proof) {
  return state_.locked_result(code::kSaveAsGuardReleaseFailed,
                              [&](GuardState& state) -> Result<SaveAsTargetGuardGrant> {
                                StoredGuard* guard = held_guard(state, window_label, proof);
                                if (guard == nullptr) return fail_code(code::kSaveAsGuardStale);
                                if (guard->reference_count == kMaxGuardReferences)
                                  return fail_code(code::kSaveAsGuardReleaseFailed);
                                ++guard->reference_count;
                                return grant_of(*guard);
                              });
}

// Changes neither the count nor the mark. Targets are compared by key, so a different display path
// still passes, while another file name or parent is stale.
Result<SaveAsTargetGuardGrant> ManuscriptSaveAsTargetGuardAuthority::validate(std::string_view window_label,
                                                                              std::string_view proof,
                                                                              const SaveAsTargetCandidate& target) {
  auto key = save_as_guard_target_key(target);
  if (!key) return fail(key.error());
  return state_.locked_result(code::kSaveAsGuardReleaseFailed,
                              [&](GuardState& state) -> Result<SaveAsTargetGuardGrant> {
                                const StoredGuard* guard = held_guard(state, window_label, proof);
                                if (guard == nullptr || !(guard->key == *key))
                                  return fail_code(code::kSaveAsGuardStale);
                                return grant_of(*guard);
                              });
}

// Gives back one reference. With a count of 2, the first call answers released, not final, 1 left;
// the second answers released, final, 0; a third finds no guard and is stale.
Result<SaveAsTargetGuardRelease> ManuscriptSaveAsTargetGuardAuthority::release(std::string_view window_label,
                                                                               std::string_view proof) {
  return state_.locked_result(code::kSaveAsGuardReleaseFailed,
                              [&](GuardState& state) -> Result<SaveAsTargetGuardRelease> {
                                StoredGuard* guard = held_guard(state, window_label, proof);
                                if (guard == nullptr) return fail_code(code::kSaveAsGuardStale);
                                if (guard->reference_count <= 1) {
                                  // The erase ends the life of `guard`, so the answer is built
                                  // from constants and not read from it.
                                  state.erase(std::string(proof));
                                  return SaveAsTargetGuardRelease{true, true, 0};
                                }
                                --guard->reference_count;
                                return SaveAsTargetGuardRelease{true, false, guard->reference_count};
                              });
}

// Drops whole guards whatever their count: one with three references counts as one in the result.
// Marked guards stay, so a target whose file is being created is not freed by its window going
// away.
std::uint64_t ManuscriptSaveAsTargetGuardAuthority::detach_caller(std::string_view window_label) {
  auto removed = state_.locked([&](GuardState& state) {
    return std::erase_if(state, [&](const auto& entry) {
      return entry.second.window_label == window_label && !entry.second.effect_boundary_marked;
    });
  });
  return removed ? static_cast<std::uint64_t>(*removed) : 0;
}

// Checks the target again under the lock, so a proof acquired for one file cannot mark the
// creation of another. Marking twice has the same effect as once.
Result<void> ManuscriptSaveAsTargetGuardAuthority::mark_effect_boundary(std::string_view window_label,
                                                                        std::string_view proof,
                                                                        const SaveAsTargetCandidate& target) {
  auto key = save_as_guard_target_key(target);
  if (!key) return fail(key.error());
  return state_.locked_result(code::kSaveAsGuardReleaseFailed, [&](GuardState& state) -> Result<void> {
    StoredGuard* guard = held_guard(state, window_label, proof);
    if (guard == nullptr || !(guard->key == *key)) return fail_code(code::kSaveAsGuardStale);
    // Nothing here clears the mark again; it ends with the guard.
    guard->effect_boundary_marked = true;
    return {};
  });
}

// Erases the guard without counting down, so other holders of the proof find it stale afterwards.
// A second call is stale as well.
Result<void> ManuscriptSaveAsTargetGuardAuthority::release_after_effect(std::string_view window_label,
                                                                        std::string_view proof) {
  return state_.locked_result(code::kSaveAsGuardReleaseFailed, [&](GuardState& state) -> Result<void> {
    if (held_guard(state, window_label, proof) == nullptr) return fail_code(code::kSaveAsGuardStale);
    state.erase(std::string(proof));
    return {};
  });
}

}  // namespace tarvend::files
