#pragma once
// The one moment a Save As target comes into being (D1). The journal row moves to
// d1_commit_unknown before any byte is written; the text goes to an unnamed file in the
// target folder (a hidden temporary one where the file system has none) that is written
// and synced, takes the target name by a step that never replaces an entry, and the
// folder is flushed; then the target is read back byte for byte. The outcome is recorded in the journal
// (d1_confirmed with the D1 proof, or reconciliation_blocked when nothing bears the
// target name) and the target guard is released once that outcome is durable.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "files/fs_ops.hpp"
#include "files/manuscript_save_as_target_guard.hpp"
#include "save_as/journal_env.hpp"
#include "save_as/types.hpp"

namespace tarvend::save_as {

// The fault points of the file steps, each hit right before its call; a Fail makes
// that call fail (with EIO), an Exit ends the process there. On a file system without
// unnamed files the new file is written and flushed under a hidden temporary name, and
// the link point is hit right before the step that gives it the target's name.
namespace d1_fault {
inline constexpr const char* kWrite = "save_as.d1.write";              // the new file's bytes
inline constexpr const char* kSync = "save_as.d1.sync";                // the new file's sync
inline constexpr const char* kLink = "save_as.d1.link";                // the target name's exclusive link
inline constexpr const char* kSyncFolder = "save_as.d1.sync_folder";  // the folder's flush
// Without unnamed files: the drop of the temporary name after a hard link named the target.
inline constexpr const char* kDropTemporary = "save_as.d1.drop_temporary";
}  // namespace d1_fault

struct SaveAsD1SourceProof {
  std::string operation_id;
  std::int64_t operation_generation = 0;
  std::string process_generation;
  std::string source_path_identity_key;
  std::string source_revision;
  std::int64_t source_runtime_generation = 0;
  std::string snapshot_sha256;
  std::int64_t snapshot_byte_length = 0;
  std::string encoding_contract_version;
  std::string newline_contract_version;
};

struct SaveAsD1ClaimIdentity {
  std::string claim_token;
  std::int64_t claim_revision = 0;
  std::string claim_process_generation;
  std::int64_t observation_generation = 0;
  std::int64_t observation_revision = 0;
};

struct SaveAsD1Request {
  SaveAsD1SourceProof source;
  files::SaveAsTargetCandidate target;
  std::int64_t j0_revision = 0;
  SaveAsD1ClaimIdentity claim_identity;
  std::string guard_proof;
  std::string frozen_raw_text;
  std::optional<std::string> source_physical_identity_hash;
};

Result<SaveAsD1Request> d1_request_from_json(const nlohmann::json& value);

struct SaveAsD1Proof {
  std::string normalized_target_identity;
  std::string physical_target_identity_hash;
  std::string d1_readback_sha256;
  std::string d1_readback_revision;
  std::uint64_t byte_length = 0;
  std::string encoding_contract_version;
  std::string newline_contract_version;
  std::int64_t proof_generation = 0;
};

struct SaveAsD1Result {
  SaveAsD1Proof proof;
  std::string readback_text;
  bool write_applied = true;
};

nlohmann::ordered_json to_json_value(const SaveAsD1Result& result);

// The frozen text holds against its digest, size and contracts and is not aimed at
// its own source path.
std::optional<SaveAsFailureCode> validate_snapshot(const SaveAsD1Request& request);
// The target is still a free name under the expected parent folder.
std::optional<SaveAsFailureCode> preflight_target(const SaveAsD1Request& request);

// The physical step alone (no journal, no guard). The file that bears the target name
// is never removed here, whatever fails after it got that name.
std::expected<SaveAsD1Result, SaveAsFailureCode> create_new_with_readback(
    const SaveAsD1Request& request, const files::FileSystemOps& ops = files::system_file_system_ops());

// The command: rejects with a bare code text (or the store's text when a connection
// cannot be opened).
Result<SaveAsD1Result> save_as_create_new_with_readback(
    const JournalEnv& env, files::ManuscriptSaveAsTargetGuardAuthority& authority, std::string_view window_label,
    const SaveAsD1Request& request, const files::FileSystemOps& ops = files::system_file_system_ops());

}  // namespace tarvend::save_as
