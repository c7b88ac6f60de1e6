#pragma once
// Reading back the files authorised for a call attempt: the snapshot stored at
// authorisation with each file's availability as it is now.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_ledger/call_attempt.hpp"
#include "ai_material/authorized_file_ref.hpp"
#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_material {

// Reads the authorisations of one attempt after another on one connection: the
// managed root once, one prepared statement for all.
class AuthorizedFileRefReader {
 public:
  // Reads the managed root; its failure is returned unchanged.
  static Result<AuthorizedFileRefReader> open(store::sqlite::Connection& db);

  // The snapshots stored for the attempt in ascending `file_ref_id`, each with its
  // current availability ("unavailable" once the file reference row is gone).
  // AI_DURABLE_READ_FAILED with the store's text on a read failure.
  Result<std::vector<AIAuthorizedFileRefSnapshot>> read(std::string_view call_attempt_id);

 private:
  AuthorizedFileRefReader(store::sqlite::Statement statement, std::optional<std::string> managed_root)
      : statement_(std::move(statement)), managed_root_(std::move(managed_root)) {}

  store::sqlite::Statement statement_;
  std::optional<std::string> managed_root_;
};

Result<std::vector<AIAuthorizedFileRefSnapshot>> read_authorized_file_refs(store::sqlite::Connection& db,
                                                                           std::string_view call_attempt_id);

// The record with its `authorizedFileRefs` replaced by the stored authorisations.
Result<ai_ledger::AICallAttemptRecord> hydrate_authorized_file_refs(store::sqlite::Connection& db,
                                                                    ai_ledger::AICallAttemptRecord record);
// The same for every record in turn; the first failure ends it.
Result<void> hydrate_authorized_file_refs(store::sqlite::Connection& db,
                                          std::vector<ai_ledger::AICallAttemptRecord>& records);

}  // namespace tarvend::ai_material
