#pragma once
// Registration of the new file (D2): the file reference registered or reused and the
// journal row moved to d2_confirmed in one transaction, trusting only the D1 proof the
// row holds. Also the pieces that the containment of a lost registration shares: the
// file-reference reads and test, the reply and the physical proof test.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "save_as/error.hpp"
#include "save_as/journal_env.hpp"
#include "save_as/record.hpp"
#include "save_as/transitions.hpp"
#include "store/sqlite.hpp"

namespace tarvend::save_as {

// One `file_refs` row as the journal reads it.
struct SaveAsD2FileRefRecord {
  std::string id;
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::string resource_kind;
  std::string file_role;
  std::string location_mode;
  std::string file_type;
  std::string path;
  std::string path_identity_key;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> candidate_request_id;
  std::optional<std::string> candidate_occurred_at;
  std::int64_t schema_version = 0;
  std::string source;
  std::string custom_fields;  // JSON text; written as JSON, an unreadable text as []
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  bool operator==(const SaveAsD2FileRefRecord&) const = default;
};

nlohmann::ordered_json to_json_value(const SaveAsD2FileRefRecord& file_ref);

struct SaveAsD2AuthorityResult {
  SaveAsOperationRecord operation;
  std::optional<SaveAsD2FileRefRecord> file_ref;
  std::string state;
};

nlohmann::ordered_json to_json_value(const SaveAsD2AuthorityResult& result);

struct SaveAsD2AtomicCommitInput {
  std::string operation_id;
  SaveAsOperationExpectation expected;
};

Result<SaveAsD2AtomicCommitInput> d2_commit_input_from_json(const nlohmann::json& value);

// "save-as-d2-" + operation id.
std::string d2_file_ref_id(std::string_view operation_id);

enum class FileRefDisposition { Created, Reused };
std::string_view disposition_label(FileRefDisposition disposition);

struct RegisteredFileRef {
  SaveAsD2FileRefRecord file_ref;
  FileRefDisposition disposition = FileRefDisposition::Created;
};

// Inside the caller's transaction: the exact file reference of the row's target,
// registered now or found.
JournalResult<RegisteredFileRef> register_or_reuse_d2_file_ref(store::sqlite::Connection& db,
                                                               const SaveAsOperationRecord& row, std::string_view now);

store::sqlite::Result<std::optional<SaveAsD2FileRefRecord>> read_d2_file_ref_by_identity(
    store::sqlite::Connection& db, const SaveAsOperationRecord& row);
store::sqlite::Result<std::optional<SaveAsD2FileRefRecord>> read_d2_file_ref_by_id(store::sqlite::Connection& db,
                                                                                   std::string_view id);

// Live, of the row's owner and channel, a manuscript file of its location mode and
// path identity.
bool d2_file_ref_exact(const SaveAsD2FileRefRecord& file_ref, const SaveAsOperationRecord& row);
// The row's D1 proof is complete and agrees with its snapshot (nothing is read from disk).
bool has_exact_d1_proof(const SaveAsOperationRecord& row);
// Whether the file at the row's target still holds exactly the bytes D1 proved; the
// failure code when it does not. Reads at most the snapshot's length plus one byte.
std::optional<SaveAsFailureCode> d2_physical_conflict(const SaveAsOperationRecord& row);

// The reply: the row and its file reference read back on the connection.
JournalResult<SaveAsD2AuthorityResult> d2_action_result(store::sqlite::Connection& db, std::string_view operation_id,
                                                        std::string_view state);

JournalResult<SaveAsD2AuthorityResult> atomic_commit_save_as_d2(const JournalEnv& env,
                                                                std::string_view process_generation,
                                                                const SaveAsD2AtomicCommitInput& input);

}  // namespace tarvend::save_as
