/*
 * Turns a frozen text into a new file under a free name while a journal row and a target guard are
 * kept in step with the disk. The JSON readers build the request; the command checks text and
 * target, compares the journal row with the request and moves the row before it touches the disk.
 * The file step then creates the file, reads it back and returns a proof, which the row's second
 * move stores. On failure the code decides the rest: leaves_no_file tells whether the row is
 * blocked and the guard freed, or both stay as they are for reconciliation.
 */
#include "save_as/d1_create.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/fault_point.hpp"
#include "common/unicode.hpp"
#include "files/durable_write.hpp"
#include "files/markdown_file.hpp"
#include "files/save_as_target_observation.hpp"
#include "save_as/input_fields.hpp"
#include "save_as/transitions.hpp"

namespace tarvend::save_as {

namespace {

using Code = SaveAsFailureCode;
using files::FileSystemOps;
using files::UniqueFd;

constexpr std::size_t kMaxFrozenBytes = 16'777'216;
// One byte past the largest text that validate_snapshot accepts, so a target that yields
// 16,777,217 bytes is known to be too long without reading the rest of it.
constexpr std::size_t kReadbackLimit = kMaxFrozenBytes + 1;
// O_DIRECTORY makes the open fail on anything but a folder, and O_NOFOLLOW makes it fail when the
// last part of the folder's path is a symbolic link.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The positions matter: d1_request_from_json fetches members by index, so 3 is claimIdentity and 5
// is frozenRawText. A key moved or inserted here needs the same change there.
constexpr std::array<std::string_view, 7> kRequestKeys = {"source",        "target",        "j0Revision",
                                                          "claimIdentity", "guardProof",    "frozenRawText",
                                                          "sourcePhysicalIdentityHash"};
// Same order as the arguments of read_fields in source_from_json. Several neighbours share a type,
// so two swapped entries would still compile and fill the wrong fields.
constexpr std::array<std::string_view, 10> kSourceKeys = {
    "operationId",    "operationGeneration",     "processGeneration", "sourcePathIdentityKey",
    "sourceRevision", "sourceRuntimeGeneration", "snapshotSha256",    "snapshotByteLength",
    "encodingContractVersion", "newlineContractVersion"};
// Paired by position with the read_fields call in claim_identity_from_json.
constexpr std::array<std::string_view, 5> kClaimIdentityKeys = {"claimToken", "claimRevision", "claimProcessGeneration",
                                                                "observationGeneration", "observationRevision"};
// The order also defines the array form of a target: target_from_json gives element 0 the first
// key, element 1 the second, and so on.
constexpr std::array<std::string_view, 7> kTargetKeys = {"displayPath",           "normalizedPath",
                                                         "pathIdentityKey",       "parentPathIdentityKey",
                                                         "parentPhysicalIdentityHash", "normalizedFinalFilename",
                                                         "locationMode"};

Result<SaveAsD1SourceProof> source_from_json(const nlohmann::json& value) {
  auto f = InputFields::read(value, "struct SaveAsD1SourceProof", kSourceKeys);
  if (!f) return fail(f.error());
  SaveAsD1SourceProof s;
  auto read = read_fields(*f, s.operation_id, s.operation_generation, s.process_generation,
                          s.source_path_identity_key, s.source_revision, s.source_runtime_generation,
                          s.snapshot_sha256, s.snapshot_byte_length, s.encoding_contract_version,
                          s.newline_contract_version);
  if (!read) return fail(read.error());
  return s;
}

Result<SaveAsD1ClaimIdentity> claim_identity_from_json(const nlohmann::json& value) {
  auto f = InputFields::read(value, "struct SaveAsD1ClaimIdentity", kClaimIdentityKeys);
  if (!f) return fail(f.error());
  SaveAsD1ClaimIdentity c;
  auto read = read_fields(*f, c.claim_token, c.claim_revision, c.claim_process_generation, c.observation_generation,
                          c.observation_revision);
  if (!read) return fail(read.error());
  return c;
}

// The guard's candidate reader takes objects; an array of the seven texts in order is
// the same candidate.
Result<files::SaveAsTargetCandidate> target_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return files::save_as_target_candidate_from_json(value);
  auto f = InputFields::read(value, "struct SaveAsTargetCandidate", kTargetKeys);
  if (!f) return fail(f.error());
  // The array is rebuilt as an object so that both forms end in the same candidate reader and meet
  // the same checks. The loop relies on the read above having accepted the array, as value[i] on a
  // const array does not check its bound.
  nlohmann::json object = nlohmann::json::object();
  for (std::size_t i = 0; i < kTargetKeys.size(); ++i) object[std::string(kTargetKeys[i])] = value[i];
  return files::save_as_target_candidate_from_json(object);
}

bool is_blank(std::string_view text) { return unicode::trim_white_space_view(text).empty(); }

// How a failed call that would have made the target's name maps to a code.
Code naming_failure(int error_number) {
  // EEXIST is picked out by number before the kinds are looked at, because none of the kinds below
  // stands for a name that is already taken.
  if (error_number == EEXIST) return Code::TargetAlreadyExists;
  switch (files::error_kind(error_number)) {
    case files::ErrorKind::NotFound: return Code::ParentMissing;
    case files::ErrorKind::PermissionDenied: return Code::PermissionDenied;
    case files::ErrorKind::Other: break;
  }
  return Code::PathInvalid;
}

// The D1 file steps keep their own fault point names.
constexpr files::WriteStepPoints kD1Points{d1_fault::kWrite,      d1_fault::kSync,       d1_fault::kLink, nullptr,
                                           d1_fault::kSyncFolder, d1_fault::kDropTemporary};

// How a failed create maps to a code. Up to the name nothing of this operation exists
// (an unnamed file vanishes with its descriptor, a temporary one is removed); from the
// name on the file stays.
Code create_failure(const files::WriteFailure& failure) {
  switch (failure.step) {
    case files::WriteStep::Open:
      // Every temporary name was taken: that says nothing of the target.
      if (failure.error == EEXIST) return Code::D1WriteFailed;
      return naming_failure(failure.error);
    // Both steps give the file its target name without replacing an entry, so EEXIST here means
    // that another file took the name after the preflight, and it becomes TargetAlreadyExists.
    case files::WriteStep::Link:
    case files::WriteStep::Rename:
      return naming_failure(failure.error);
    case files::WriteStep::Write:
      return Code::D1WriteFailed;
    // Sync runs before the name is given, the other two after it. They share one code, which
    // therefore cannot tell whether the target exists, and for that reason leaves_no_file must not
    // list it.
    case files::WriteStep::Sync:
    case files::WriteStep::DropTemporary:
    case files::WriteStep::SyncFolder:
      return Code::D1SyncFailed;
  }
  return Code::PathInvalid;
}

// Builds the D1 proof from what the target's path now yields, not from what was written. It runs
// after the file has its name, so each failure here leaves a file behind; none of its codes may be
// added to leaves_no_file.
std::expected<SaveAsD1Result, Code> read_back(const SaveAsD1Request& request, const FileSystemOps& ops) {
  const std::filesystem::path target(request.target.display_path);
  auto facts = files::read_explicit_physical_facts_with_limit(target, kReadbackLimit, ops);
  if (!facts) return std::unexpected(Code::D1ReadbackFailed);
  const std::string& bytes = facts->bytes;
  // The size test comes first and settles an overlong file without a comparison. The limit itself
  // already counts as too long: 16,777,216 bytes can pass, 16,777,217 cannot.
  if (bytes.size() >= kReadbackLimit || bytes != request.frozen_raw_text) {
    return std::unexpected(Code::D1ReadbackMismatch);
  }
  // The bytes equal the frozen text at this point, so this refuses a frozen text that is not valid
  // UTF-8.
  if (!unicode::is_valid_utf8(bytes)) return std::unexpected(Code::EncodingNewlineMismatch);
  auto inspected = files::inspect_save_as_physical_path(target);
  if (!inspected || !inspected->target_physical_identity_hash) return std::unexpected(Code::D1ReadbackFailed);
  const std::string& physical = *inspected->target_physical_identity_hash;
  // Two different paths can lead to one physical file, which the path comparison in
  // validate_snapshot cannot see. When the request carries no source hash, this check is skipped.
  if (request.source_physical_identity_hash && *request.source_physical_identity_hash == physical) {
    return std::unexpected(Code::SourceTargetSamePhysical);
  }
  const std::string digest = digest::sha256_hex(bytes);
  if (digest != request.source.snapshot_sha256) return std::unexpected(Code::D1ReadbackMismatch);
  SaveAsD1Result result;
  result.proof.normalized_target_identity = request.target.path_identity_key;
  result.proof.physical_target_identity_hash = physical;
  result.proof.d1_readback_sha256 = digest;
  // The revision is derived from the path key, the physical identity, the status and the bytes.
  // Identity, status and bytes come from the one read above, so they describe the same look at the
  // file.
  result.proof.d1_readback_revision = files::manuscript_physical_revision(
      request.target.path_identity_key, facts->physical_identity, facts->status, bytes);
  result.proof.byte_length = request.frozen_raw_text.size();
  result.proof.encoding_contract_version = request.source.encoding_contract_version;
  result.proof.newline_contract_version = request.source.newline_contract_version;
  // The proof takes over the operation's generation, which validate_snapshot requires to be at
  // least 1; has_exact_d1_proof on the D2 side asks for the same minimum.
  result.proof.proof_generation = request.source.operation_generation;
  result.readback_text = bytes;
  result.write_applied = true;
  return result;
}

// Lists the codes that arise before this operation's file has the target name: those of the
// preflight, of opening the folder and of the naming step. A code missing here is treated as if a
// file may exist, so D1WriteFailed also leaves the row unresolved. Add a code only if no path
// returns it after the naming.
bool leaves_no_file(Code code) {
  return code == Code::TargetCandidateInvalid || code == Code::TargetAlreadyExists || code == Code::ParentMissing ||
         code == Code::PermissionDenied || code == Code::PathInvalid;
}

std::string code_text(Code code) { return std::string(as_str(code)); }

// The row matches the request exactly as the caller created and last read it.
bool row_matches_request(const SaveAsOperationRecord& row, const SaveAsD1Request& r) {
  const auto& s = r.source;
  const auto& c = r.claim_identity;
  // The stage and commit state are part of the match, so a request repeated after the row has
  // entered d1_commit_unknown is refused with J0CasConflict and cannot start a second file. The
  // operation id is not compared because the row was looked up by it.
  return row.revision == r.j0_revision && row.operation_generation == s.operation_generation &&
         row.producer_process_generation == s.process_generation &&
         row.source_path_identity_key == s.source_path_identity_key && row.source_revision == s.source_revision &&
         row.source_runtime_generation == s.source_runtime_generation && row.snapshot_sha256 == s.snapshot_sha256 &&
         row.snapshot_byte_length == s.snapshot_byte_length &&
         row.encoding_contract_version == s.encoding_contract_version &&
         row.newline_contract_version == s.newline_contract_version &&
         row.target_path_identity_key == r.target.path_identity_key &&
         row.target_parent_path_identity_key == r.target.parent_path_identity_key &&
         row.target_parent_physical_identity_hash == r.target.parent_physical_identity_hash &&
         row.stage == SaveAsOperationStage::PreD1Claimed && row.d1_commit_state == SaveAsCommitState::NotStarted &&
         row.claim_token == c.claim_token && row.claim_revision == c.claim_revision &&
         row.claim_process_generation == c.claim_process_generation &&
         row.observation_generation == c.observation_generation &&
         row.observation_revision == c.observation_revision;
}

// One journal move of the command, in a transaction of its own on the command's
// connection; the failure is the journal error's code.
Result<SaveAsOperationRecord> move_row(store::sqlite::Connection& db, const JournalEnv& env,
                                       const SaveAsOperationRecord& row, SaveAsOperationMutation mutation) {
  // The expectation is taken from the row passed in, so a caller must hand over the row as its
  // latest move returned it. After the first move the command therefore passes entered, not the
  // row it read at the start.
  auto moved = transition_in_connection(
      db, *env.clock, SaveAsOperationTransitionInput{row.operation_id, expectation_from_record(row), mutation});
  if (!moved) return fail(moved.error().code);
  return std::move(*moved);
}

}  // namespace

// Nested objects are first fetched as raw members and then given to their own readers. Only
// sourcePhysicalIdentityHash is read as optional, and its absence turns off the same-file check in
// read_back.
Result<SaveAsD1Request> d1_request_from_json(const nlohmann::json& value) {
  auto f = InputFields::read(value, "struct SaveAsD1Request", kRequestKeys);
  if (!f) return fail(f.error());
  SAVE_AS_FIELD(source_value, f->member(0));
  SAVE_AS_FIELD(source, source_from_json(*source_value));
  SAVE_AS_FIELD(target_value, f->member(1));
  SAVE_AS_FIELD(target, target_from_json(*target_value));
  SAVE_AS_FIELD(j0_revision, f->i64(2));
  SAVE_AS_FIELD(claim_value, f->member(3));
  SAVE_AS_FIELD(claim, claim_identity_from_json(*claim_value));
  SAVE_AS_FIELD(guard_proof, f->text(4));
  SAVE_AS_FIELD(frozen, f->text(5));
  SAVE_AS_FIELD(source_physical, f->optional_text(6));
  return SaveAsD1Request{std::move(source), std::move(target), j0_revision,           std::move(claim),
                         std::move(guard_proof), std::move(frozen), std::move(source_physical)};
}

nlohmann::ordered_json to_json_value(const SaveAsD1Result& r) {
  // An ordered_json keeps its insertion order, so the order of these assignments is the order of
  // the keys in the output.
  nlohmann::ordered_json proof = nlohmann::ordered_json::object();
  proof["normalizedTargetIdentity"] = r.proof.normalized_target_identity;
  proof["physicalTargetIdentityHash"] = r.proof.physical_target_identity_hash;
  proof["d1ReadbackSha256"] = r.proof.d1_readback_sha256;
  proof["d1ReadbackRevision"] = r.proof.d1_readback_revision;
  proof["byteLength"] = r.proof.byte_length;
  proof["encodingContractVersion"] = r.proof.encoding_contract_version;
  proof["newlineContractVersion"] = r.proof.newline_contract_version;
  proof["proofGeneration"] = r.proof.proof_generation;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["proof"] = std::move(proof);
  out["readbackText"] = r.readback_text;
  out["writeApplied"] = r.write_applied;
  return out;
}

// Lengths are in bytes, not characters: a text "né" must come with a snapshot_byte_length of 3. An
// empty text passes if its length is 0 and its digest fits. Operation generations start at 1,
// while the runtime generation may be 0. The path comparison runs only on a valid snapshot, so
// SourceSnapshotInvalid wins when both are wrong.
std::optional<SaveAsFailureCode> validate_snapshot(const SaveAsD1Request& request) {
  const auto& s = request.source;
  const auto& text = request.frozen_raw_text;
  const bool valid = !is_blank(s.operation_id) && s.operation_generation >= 1 && !is_blank(s.process_generation) &&
                     !is_blank(s.source_revision) &&
                     s.snapshot_byte_length == static_cast<std::int64_t>(text.size()) &&
                     s.source_runtime_generation >= 0 && is_lower_hex_sha256(s.snapshot_sha256) &&
                     digest::sha256_hex(text) == s.snapshot_sha256 && !is_blank(s.encoding_contract_version) &&
                     !is_blank(s.newline_contract_version) && text.size() <= kMaxFrozenBytes;
  if (!valid) return Code::SourceSnapshotInvalid;
  if (s.source_path_identity_key == request.target.path_identity_key) return Code::SourceTargetSamePath;
  return std::nullopt;
}

// Inspects the path afresh instead of relying on the keys in the request. This is an early answer
// only: another process can take the name right afterwards, and the exclusive creation is what
// finally decides.
std::optional<SaveAsFailureCode> preflight_target(const SaveAsD1Request& request) {
  auto inspected = files::inspect_save_as_physical_path(std::filesystem::path(request.target.display_path));
  if (!inspected) return Code::TargetCandidateInvalid;
  // An existing target is reported before the keys are compared, so the caller hears that the name
  // is taken even if the parent folder differs too.
  if (inspected->target_physical_identity_hash) return Code::TargetAlreadyExists;
  // The path, the parent's path and the parent's physical identity must all agree. The last one
  // catches a parent folder that was replaced by another one under the same path.
  if (files::save_as_path_identity(inspected->normalized_target_path) != request.target.path_identity_key ||
      files::save_as_path_identity(inspected->parent_path_identity) != request.target.parent_path_identity_key ||
      inspected->parent_physical_identity_hash != request.target.parent_physical_identity_hash) {
    return Code::TargetCandidateInvalid;
  }
  return std::nullopt;
}

std::expected<SaveAsD1Result, SaveAsFailureCode> create_new_with_readback(const SaveAsD1Request& request,
                                                                          const FileSystemOps& ops) {
  // Both checks are repeated here because this function can be called without the command. Within
  // the command the second preflight also looks at the target again after the journal move, just
  // before the file is made.
  if (auto invalid = validate_snapshot(request)) return std::unexpected(*invalid);
  if (auto unusable = preflight_target(request)) return std::unexpected(*unusable);

  const std::filesystem::path target(request.target.display_path);
  const auto folder = files::parent_folder(target.native());
  if (!folder) return std::unexpected(Code::PathInvalid);
  // Every step happens relative to the folder opened once, so the folder cannot be
  // swapped between the checks and the link.
  UniqueFd folder_fd(ops.open_at(AT_FDCWD, folder->c_str(), kFolderFlags, 0), ops);
  // A folder that disappeared after the preflight is reported through the same mapping as a failed
  // naming, since the target could not be named either way.
  if (!folder_fd) return std::unexpected(naming_failure(errno));
  const std::string name(files::file_name_bytes(target.native()));
  // The complete file takes the target name only once flushed, and is never removed
  // once it bears it; the name is durable once the folder is flushed.
  auto created = files::create_file_exclusive(ops, folder_fd.get(), name, request.frozen_raw_text, kD1Points);
  if (!created) return std::unexpected(create_failure(created.error()));
  // The read-back goes through the display path again and not through folder_fd, so it tests what
  // a later reader of that path will find.
  return read_back(request, ops);
}

Result<SaveAsD1Result> save_as_create_new_with_readback(const JournalEnv& env,
                                                        files::ManuscriptSaveAsTargetGuardAuthority& authority,
                                                        std::string_view window_label, const SaveAsD1Request& request,
                                                        const FileSystemOps& ops) {
  // A failed release replaces the step's own answer with the release's code.
  auto release_then = [&](std::string answer) -> Result<SaveAsD1Result> {
    // The release is tried before the answer is given. Both branches return a failure, so this
    // helper fits only the paths on which no file of this operation bears the target name.
    if (auto released = authority.release_after_effect(window_label, request.guard_proof); !released) {
      return fail(released.error());
    }
    return fail(std::move(answer));
  };

  // An invalid snapshot returns at once and leaves the guard as it is. From the preflight on,
  // failures before the effect boundary go through release_then.
  if (auto invalid = validate_snapshot(request)) return fail(code_text(*invalid));
  if (auto unusable = preflight_target(request)) return release_then(code_text(*unusable));

  // The command's one connection serves its read and both of its moves; between them,
  // while the file is made, it holds no transaction and so no lock.
  auto db = env.open();
  if (!db) return release_then(db.error());
  SaveAsOperationRecord row;
  {
    // A read that failed and a row that does not fit get different codes: the first says nothing
    // about the row, the second covers both a missing row and one that differs from the request.
    auto read = readback_in_connection(*db, request.source.operation_id);
    if (!read) return release_then(code_text(Code::J0ResponseLoss));
    if (!*read || !row_matches_request(**read, request)) return release_then(code_text(Code::J0CasConflict));
    row = std::move(**read);
  }
  // This must be durable before the file is attempted. If the process ends at any later point, the
  // row already says that a target may exist, and reconciliation can look for it.
  auto entered = move_row(*db, env, row, EnterD1CommitUnknown{});
  if (!entered) return release_then(entered.error());

  // The file is not attempted unless the guard accepts the boundary. On refusal the row is blocked
  // with GuardStale, as no file was made, and the guard is not released from here. The caller gets
  // the guard's error, or the journal's if blocking the row failed too.
  if (auto marked = authority.mark_effect_boundary(window_label, request.guard_proof, request.target); !marked) {
    auto blocked = move_row(*db, env, *entered, BlockReconciliation{Code::GuardStale});
    return fail(blocked ? marked.error() : blocked.error());
  }

  auto created = create_new_with_readback(request, ops);
  if (created) {
    const auto& p = created->proof;
    // The proof is stored before the guard is released. If this move fails, the file exists
    // without a recorded confirmation, so the guard is kept.
    auto confirmed = move_row(*db, env, *entered,
                              ConfirmD1{p.physical_target_identity_hash, p.d1_readback_sha256, p.d1_readback_revision,
                                        static_cast<std::int64_t>(p.byte_length), p.proof_generation});
    if (!confirmed) return fail(confirmed.error());
    // A failed release hides the success from the caller, although the file exists and the row is
    // already confirmed.
    if (auto released = authority.release_after_effect(window_label, request.guard_proof); !released) {
      return fail(released.error());
    }
    return std::move(*created);
  }
  if (leaves_no_file(created.error())) {
    // The row is blocked first and the guard released second. If the row cannot be blocked, the
    // guard stays held and the journal's error is returned in place of the file step's code.
    auto blocked = move_row(*db, env, *entered, BlockReconciliation{created.error()});
    if (!blocked) return fail(blocked.error());
    return release_then(code_text(created.error()));
  }
  // A file may bear the target name: the row stays d1_commit_unknown for
  // reconciliation and the guard stays held with its effect boundary marked.
  return fail(code_text(created.error()));
}

}  // namespace tarvend::save_as
