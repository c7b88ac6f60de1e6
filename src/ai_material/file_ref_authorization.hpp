#pragma once
// The files the user chose for one call attempt: the selection checked and put in
// order, each file resolved against the live file references and the disk, the
// snapshots written in the transaction that writes the attempt, and read back with
// each file's availability as it is now.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_foundation/authorized_file_ref.hpp"
#include "ai_foundation/call_attempt.hpp"
#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_material {

// At most this many distinct files are authorised for one call attempt.
inline constexpr std::size_t kMaxAuthorizedFileRefs = 10;

// The selection as distinct ids in ascending byte order. An id that is empty, has
// White_Space at either end, is longer than 200 characters or holds a control
// character is AI_ATTACHMENT_ID_INVALID (every id is checked before the count); more
// than 10 distinct ids is AI_ATTACHMENT_COUNT_EXCEEDED. Reads nothing.
Result<std::vector<std::string>> normalized_authorized_file_ref_ids(const std::vector<std::string>& ids);

// One snapshot per id, in the order given, each a live file reference of the kind
// "file" whose path inspects as an available file (inside the managed root for a
// managed location). The first id that fails ends it: AI_ATTACHMENT_ID_INVALID (no
// live reference), AI_ATTACHMENT_REFERENCE_KIND_UNSUPPORTED (a folder),
// AI_ATTACHMENT_UNAVAILABLE, or AI_DURABLE_READ_FAILED. Runs inside the caller's
// transaction, so the checks and the insert see one store.
Result<std::vector<ai_foundation::AIAuthorizedFileRefSnapshot>> resolve_authorized_file_refs(
    store::sqlite::Connection& db, const std::vector<std::string>& ids);

// One authorisation row per snapshot for the attempt, in order; the first failing
// insert is AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED and the caller rolls back.
Result<void> insert_authorized_file_refs(store::sqlite::Connection& db, std::string_view call_attempt_id,
                                         std::string_view authorized_at,
                                         const std::vector<ai_foundation::AIAuthorizedFileRefSnapshot>& snapshots);

// Reads the authorisations of one attempt after another on one connection: the
// managed root once, one prepared statement for all.
class AuthorizedFileRefReader {
 public:
  // Reads the managed root; its failure is returned unchanged.
  static Result<AuthorizedFileRefReader> open(store::sqlite::Connection& db);

  // The snapshots stored for the attempt in ascending `file_ref_id`, each with its
  // current availability ("unavailable" once the file reference row is gone).
  // AI_DURABLE_READ_FAILED with the store's text on a read failure.
  Result<std::vector<ai_foundation::AIAuthorizedFileRefSnapshot>> read(std::string_view call_attempt_id);

 private:
  AuthorizedFileRefReader(store::sqlite::Statement statement, std::optional<std::string> managed_root)
      : statement_(std::move(statement)), managed_root_(std::move(managed_root)) {}

  store::sqlite::Statement statement_;
  std::optional<std::string> managed_root_;
};

Result<std::vector<ai_foundation::AIAuthorizedFileRefSnapshot>> read_authorized_file_refs(
    store::sqlite::Connection& db, std::string_view call_attempt_id);

// The record with its `authorizedFileRefs` replaced by the stored authorisations.
Result<ai_foundation::AICallAttemptRecord> hydrate_authorized_file_refs(store::sqlite::Connection& db,
                                                                        ai_foundation::AICallAttemptRecord record);
// The same for every record in turn; the first failure ends it.
Result<void> hydrate_authorized_file_refs(store::sqlite::Connection& db,
                                          std::vector<ai_foundation::AICallAttemptRecord>& records);

// The call-attempt readers that every command answering with an attempt uses: each
// attempt with its authorised files.

// The attempt with that id; no row is AI_DURABLE_READ_FAILED "Query returned no rows".
Result<ai_foundation::AICallAttemptRecord> read_call_attempt_by_id(store::sqlite::Connection& db, std::string_view id);
// The attempt with that request id, or nothing.
Result<std::optional<ai_foundation::AICallAttemptRecord>> read_call_attempt_by_request_id(store::sqlite::Connection& db,
                                                                                          std::string_view request_id);
// Every attempt of the conversation in ascending sequence; the first failure ends the
// read.
Result<std::vector<ai_foundation::AICallAttemptRecord>> read_call_attempts(store::sqlite::Connection& db,
                                                                           std::string_view conversation_id);

}  // namespace tarvend::ai_material
