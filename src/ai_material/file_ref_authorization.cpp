#include "ai_material/file_ref_authorization.hpp"

#include <nlohmann/json.hpp>

#include "ai_ledger/foundation.hpp"
#include "ai_ledger/json_form.hpp"
#include "ai_material/attachment_catalogue.hpp"

namespace tarvend::ai_material {

namespace sqlite = store::sqlite;
using ai_ledger::read_failed;

namespace {

// The stored snapshot beside the file reference as it is now (NULL once its row is
// gone).
constexpr std::string_view kAuthorizationsOfAttempt =
    "SELECT authorization.file_ref_id, authorization.display_name, authorization.resource_kind, "
    "authorization.file_type, current.resource_kind, current.path, current.location_mode, current.deleted_at "
    "FROM ai_call_attempt_file_ref_authorizations authorization "
    "LEFT JOIN file_refs current ON current.id=authorization.file_ref_id "
    "WHERE authorization.call_attempt_id=?1 ORDER BY authorization.file_ref_id ASC";

}  // namespace

nlohmann::ordered_json to_json(const AIAuthorizedFileRefSnapshot& s) {
  nlohmann::ordered_json out = ai_ledger::object_with_room(5);
  out["fileRefId"] = s.file_ref_id;
  out["displayName"] = s.display_name;
  out["resourceKind"] = s.resource_kind;
  out["fileType"] = s.file_type;
  out["availabilityStatus"] = s.availability_status;
  return out;
}

Result<AuthorizedFileRefReader> AuthorizedFileRefReader::open(sqlite::Connection& db) {
  auto root = read_managed_root(db);
  if (!root) return fail(root.error());
  auto stmt = db.prepare(kAuthorizationsOfAttempt);
  if (!stmt) return read_failed(stmt.error());
  return AuthorizedFileRefReader(std::move(*stmt), std::move(*root));
}

Result<std::vector<AIAuthorizedFileRefSnapshot>> AuthorizedFileRefReader::read(std::string_view call_attempt_id) {
  if (auto reset = statement_.reset(); !reset) return read_failed(reset.error());
  if (auto bound = statement_.bind_text(1, call_attempt_id); !bound) return read_failed(bound.error());
  std::vector<AIAuthorizedFileRefSnapshot> snapshots;
  while (true) {
    auto row = statement_.step();
    if (!row) return read_failed(row.error());
    if (!*row) break;
    ai_ledger::ColumnReader c(statement_);
    AIAuthorizedFileRefSnapshot s{c.text(0), c.text(1), c.text(2), c.text(3), {}};
    const auto kind = c.optional_text(4);
    const auto path = c.optional_text(5);
    const auto mode = c.optional_text(6);
    const auto deleted_at = c.optional_text(7);
    if (!c.ok()) return fail(c.error());
    s.availability_status =
        kind && path && mode ? file_availability(*kind, *path, *mode, !deleted_at, managed_root_) : kUnavailable;
    snapshots.push_back(std::move(s));
  }
  return snapshots;
}

Result<std::vector<AIAuthorizedFileRefSnapshot>> read_authorized_file_refs(sqlite::Connection& db,
                                                                           std::string_view call_attempt_id) {
  auto reader = AuthorizedFileRefReader::open(db);
  if (!reader) return fail(reader.error());
  return reader->read(call_attempt_id);
}

Result<ai_ledger::AICallAttemptRecord> hydrate_authorized_file_refs(sqlite::Connection& db,
                                                                    ai_ledger::AICallAttemptRecord record) {
  auto files = read_authorized_file_refs(db, record.id);
  if (!files) return fail(files.error());
  record.authorized_file_refs = std::move(*files);
  return record;
}

Result<void> hydrate_authorized_file_refs(sqlite::Connection& db,
                                          std::vector<ai_ledger::AICallAttemptRecord>& records) {
  if (records.empty()) return {};
  auto reader = AuthorizedFileRefReader::open(db);
  if (!reader) return fail(reader.error());
  for (auto& record : records) {
    auto files = reader->read(record.id);
    if (!files) return fail(files.error());
    record.authorized_file_refs = std::move(*files);
  }
  return {};
}

}  // namespace tarvend::ai_material
