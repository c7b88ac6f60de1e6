#pragma once
// Physical custody: no operation is opened, resumed or continued over a folder or a
// manuscript that already lies on disk but does not belong to the target. What
// exists at the expected paths must be registered as the owner's managed default
// folder or manuscript (and agree with the owner's binding), or have been created
// or reused by a converged step of the operation chain being resumed. Everything
// here only reads: the database on the caller's connection and file metadata.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "provisioning_journal/contract.hpp"
#include "provisioning_mainline/mainline_records.hpp"
#include "provisioning_mainline/mainline_target.hpp"
#include "store/sqlite.hpp"

namespace tarvend::provisioning_mainline {

inline constexpr const char* kFileRefReadFailed = "PROVISIONING_MAINLINE_FILE_REF_READ_FAILED";
inline constexpr const char* kFolderCustodyConflict = "PROVISIONING_MAINLINE_FOLDER_CUSTODY_CONFLICT";
inline constexpr const char* kManuscriptCustodyConflict = "PROVISIONING_MAINLINE_MANUSCRIPT_CUSTODY_CONFLICT";
inline constexpr const char* kUnknownPhysicalDirectory = "PROVISIONING_MAINLINE_UNKNOWN_PHYSICAL_DIRECTORY";
inline constexpr const char* kUnknownPhysicalManuscript = "PROVISIONING_MAINLINE_UNKNOWN_PHYSICAL_MANUSCRIPT";
inline constexpr const char* kBindingCustodyConflict = "PROVISIONING_MAINLINE_BINDING_CUSTODY_CONFLICT";
inline constexpr const char* kBindingCustodyMissing = "PROVISIONING_MAINLINE_BINDING_CUSTODY_MISSING";
inline constexpr const char* kPhysicalDirectoryMissing = "PROVISIONING_MAINLINE_PHYSICAL_DIRECTORY_MISSING";
inline constexpr const char* kPhysicalManuscriptMissing = "PROVISIONING_MAINLINE_PHYSICAL_MANUSCRIPT_MISSING";
inline constexpr const char* kOperationChainConflict = "PROVISIONING_MAINLINE_OPERATION_CHAIN_CONFLICT";
inline constexpr const char* kOperationChainTooDeep = "PROVISIONING_MAINLINE_OPERATION_CHAIN_TOO_DEEP";
inline constexpr const char* kAttemptMissing = "PROVISIONING_MAINLINE_ATTEMPT_MISSING";

// The walk of an operation chain stops after this many operations.
inline constexpr int kOperationChainDepthLimit = 32;

// The owner's live references, in no particular order.
Result<std::vector<FileRefEvidence>> active_owner_file_refs(store::sqlite::Connection& db,
                                                            std::string_view owner_type, std::string_view owner_id);
// One reference by id, soft-deleted rows included.
Result<std::optional<FileRefEvidence>> file_ref_evidence(store::sqlite::Connection& db, std::string_view id);
// The reference exists, is live, belongs to the owner channel and is a manuscript
// file (managed or external).
Result<bool> valid_current_file_ref(store::sqlite::Connection& db, std::string_view id, std::string_view owner_type,
                                    std::string_view owner_id, std::string_view channel);

// Whether an operation of the chain ending at `operation_id` converged a step of
// that kind and scope that created or reused exactly this path.
Result<bool> operation_chain_has_physical_custody(store::sqlite::Connection& db,
                                                  const std::optional<std::string>& operation_id,
                                                  const pj::ProvisioningScopeIdentity& scope, pj::DurableStepKind kind,
                                                  pj::DurableStepScope step_scope, std::string_view path);

Result<void> verify_existing_physical_custody(store::sqlite::Connection& db,
                                              const std::optional<std::string>& operation_id,
                                              const pj::ProvisioningScopeIdentity& scope, std::string_view directory,
                                              const std::vector<MainlineExpectedManuscriptPath>& paths);

// A completed target: the folder and every manuscript exist, each is registered
// exactly once, and the binding names exactly those and a valid current manuscript.
Result<void> verify_ready_paths_match_file_refs(store::sqlite::Connection& db,
                                                const pj::ProvisioningScopeIdentity& scope, std::string_view directory,
                                                const std::vector<MainlineExpectedManuscriptPath>& paths);

}  // namespace tarvend::provisioning_mainline
