/*
 * Turns a selection of file ids into rows stored with a call attempt, and reads those rows back
 * with availability worked out afresh. On the write path the ids are first reduced to a sorted,
 * distinct list, then resolved to snapshots against `file_refs` and the managed root, then
 * inserted under the attempt id; the later steps do not repeat the checks of the earlier ones, so
 * the order matters. On the read path the call-attempt readers fetch bare records and fill in
 * their files through `AuthorizedFileRefReader`. Name, kind and file type come from the stored
 * row, while availability comes from the current file reference.
 */
#include "ai_material/file_ref_authorization.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "ai_foundation/foundation.hpp"
#include "ai_foundation/json_form.hpp"
#include "ai_material/attachment_catalogue.hpp"
#include "common/unicode.hpp"

namespace tarvend::ai_material {

namespace sqlite = store::sqlite;
using ai_foundation::AIAuthorizedFileRefSnapshot;
using ai_foundation::AICallAttemptRecord;
using ai_foundation::fail;
using ai_foundation::kAvailable;
using ai_foundation::kNoRowsMessage;
using ai_foundation::kUnavailable;
using ai_foundation::read_call_attempt_by_id_without_authorizations;
using ai_foundation::read_call_attempt_by_request_id_without_authorizations;
using ai_foundation::read_call_attempts_without_authorizations;
using ai_foundation::read_failed;

namespace {

// The stored snapshot beside the file reference as it is now (NULL once its row is
// gone).
constexpr std::string_view kAuthorizationsOfAttempt =
    "SELECT authorization.file_ref_id, authorization.display_name, authorization.resource_kind, "
    "authorization.file_type, current.resource_kind, current.path, current.location_mode, current.deleted_at "
    "FROM ai_call_attempt_file_ref_authorizations authorization "
    "LEFT JOIN file_refs current ON current.id=authorization.file_ref_id "
    "WHERE authorization.call_attempt_id=?1 ORDER BY authorization.file_ref_id ASC";

constexpr std::string_view kIdInvalid = "AI_ATTACHMENT_ID_INVALID";
constexpr std::string_view kCountExceeded = "AI_ATTACHMENT_COUNT_EXCEEDED";
constexpr std::string_view kKindUnsupported = "AI_ATTACHMENT_REFERENCE_KIND_UNSUPPORTED";
constexpr std::string_view kUnavailableCode = "AI_ATTACHMENT_UNAVAILABLE";

// Counted in Unicode scalars, not bytes: 200 two-byte letters take 400 bytes and still pass.
constexpr std::size_t kMaxFileRefIdChars = 200;

// A deleted reference gives no row, so the caller sees it exactly as it sees an unknown id.
constexpr std::string_view kLiveFileRef =
    "SELECT title,resource_kind,file_type,path,location_mode FROM file_refs WHERE id=?1 AND deleted_at IS NULL";
constexpr std::string_view kInsertAuthorization =
    "INSERT INTO ai_call_attempt_file_ref_authorizations(call_attempt_id,file_ref_id,display_name,resource_kind,"
    "file_type,authorized_at) VALUES (?1,?2,?3,?4,?5,?6)";

// Refuses an unfit id instead of repairing it: a trimmed view shorter than the id means there was
// white space at an end. UTF-8 validity is tested ahead of the trimming and counting, which read
// the bytes as text.
bool is_canonical_file_ref_id(const std::string& id) {
  return !id.empty() && unicode::is_valid_utf8(id) && unicode::trim_white_space_view(id).size() == id.size() &&
         unicode::scalar_count(id) <= kMaxFileRefIdChars && !unicode::has_control_character(id);
}

std::string attachment_message(std::string_view display_name, std::string_view what) {
  return "Attachment \"" + std::string(display_name) + "\" " + std::string(what);
}

}  // namespace

Result<std::vector<std::string>> normalized_authorized_file_ref_ids(const std::vector<std::string>& ids) {
  std::set<std::string> distinct;
  for (const auto& id : ids) {
    if (!is_canonical_file_ref_id(id)) {
      return ai_foundation::fail(kIdInvalid, "A selected attachment no longer has a valid canonical FileRef identity.");
    }
    distinct.insert(id);
  }
  // Counted after repeats are dropped, so 12 ids of which 3 are repeats come to 9 and pass, while
  // 11 distinct ids fail. An empty selection passes and gives an empty list.
  if (distinct.size() > kMaxAuthorizedFileRefs) {
    return ai_foundation::fail(kCountExceeded, "At most " + std::to_string(kMaxAuthorizedFileRefs) +
                                                   " FileRefs may be authorized for one AI call.");
  }
  return std::vector<std::string>(distinct.begin(), distinct.end());
}

// Takes the ids as they come: a repeated id would give two snapshots, so the list should already
// have been through `normalized_authorized_file_ref_ids`.
Result<std::vector<AIAuthorizedFileRefSnapshot>> resolve_authorized_file_refs(sqlite::Connection& db,
                                                                              const std::vector<std::string>& ids) {
  // Read once ahead of the loop, so one root value serves the whole selection. A failure here is
  // returned even when `ids` is empty.
  auto root = read_managed_root(db);
  if (!root) return fail(root.error());
  std::vector<AIAuthorizedFileRefSnapshot> snapshots;
  for (const auto& id : ids) {
    struct LiveRow {
      std::string title, kind, file_type, path, mode;
    };
    // Stays empty unless the row callback runs, which is how a missing row is told apart from a
    // failed read.
    std::optional<LiveRow> live;
    auto read = ai_foundation::read_rows(db, kLiveFileRef, {id}, [&](const sqlite::Statement& row) -> Result<void> {
      ai_foundation::ColumnReader c(row);
      live = LiveRow{c.text(0), c.text(1), c.text(2), c.text(3), c.text(4)};
      if (!c.ok()) return fail(c.error());
      return {};
    });
    if (!read) return fail(read.error());
    if (!live)
      return ai_foundation::fail(kIdInvalid, "A selected attachment is no longer an active canonical FileRef.");
    std::string name = safe_display_name(live->title, live->path);
    // Tested before availability so that a folder gets its own error code and not the general
    // unavailable one.
    if (live->kind != "file") {
      return ai_foundation::fail(kKindUnsupported,
                                 attachment_message(name, "is a directory and cannot be authorized."));
    }
    // The `true` says the reference is not deleted, which the query has already made sure of.
    if (std::string_view(file_availability(live->kind, live->path, live->mode, true, *root)) != kAvailable) {
      return ai_foundation::fail(kUnavailableCode, attachment_message(name, "is unavailable or no longer a file."));
    }
    snapshots.push_back({id, std::move(name), live->kind, safe_file_type(live->file_type), kAvailable});
  }
  return snapshots;
}

// Opens no transaction of its own, so rows inserted before a failing one stay until the caller
// rolls back. The snapshot's availability is not written, because it is worked out again on each
// read.
Result<void> insert_authorized_file_refs(sqlite::Connection& db, std::string_view call_attempt_id,
                                         std::string_view authorized_at,
                                         const std::vector<AIAuthorizedFileRefSnapshot>& snapshots) {
  for (const auto& s : snapshots) {
    auto inserted = sqlite::execute(db, kInsertAuthorization,
                                    {std::string(call_attempt_id), s.file_ref_id, s.display_name, s.resource_kind,
                                     s.file_type, std::string(authorized_at)});
    if (!inserted)
      return ai_foundation::fail(ai_foundation::code::kPreProviderPersistenceFailed, inserted.error().message);
  }
  return {};
}

// The statement is prepared on `db`, so the connection has to outlive the reader.
Result<AuthorizedFileRefReader> AuthorizedFileRefReader::open(sqlite::Connection& db) {
  auto root = read_managed_root(db);
  if (!root) return fail(root.error());
  auto stmt = db.prepare(kAuthorizationsOfAttempt);
  if (!stmt) return read_failed(stmt.error());
  return AuthorizedFileRefReader(std::move(*stmt), std::move(*root));
}

Result<std::vector<AIAuthorizedFileRefSnapshot>> AuthorizedFileRefReader::read(std::string_view call_attempt_id) {
  // The reset comes before the bind because SQLite refuses to bind a statement that has been
  // stepped and not reset, as it is after an earlier attempt's rows or a read that stopped on an
  // error.
  if (auto reset = statement_.reset(); !reset) return read_failed(reset.error());
  if (auto bound = statement_.bind_text(1, call_attempt_id); !bound) return read_failed(bound.error());
  std::vector<AIAuthorizedFileRefSnapshot> snapshots;
  while (true) {
    auto row = statement_.step();
    if (!row) return read_failed(row.error());
    if (!*row) break;
    ai_foundation::ColumnReader c(statement_);
    AIAuthorizedFileRefSnapshot s{c.text(0), c.text(1), c.text(2), c.text(3), {}};
    const auto kind = c.optional_text(4);
    const auto path = c.optional_text(5);
    const auto mode = c.optional_text(6);
    const auto deleted_at = c.optional_text(7);
    if (!c.ok()) return fail(c.error());
    // Judged by the reference's current kind, path and mode, not by the stored kind. The left join
    // gives NULL in all four columns once the row is gone, so a NULL `deleted_at` alone does not
    // show a live file; the other three must be present too. A row marked deleted still has them
    // and goes to `file_availability` with `false`.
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

Result<ai_foundation::AICallAttemptRecord> hydrate_authorized_file_refs(sqlite::Connection& db,
                                                                        ai_foundation::AICallAttemptRecord record) {
  auto files = read_authorized_file_refs(db, record.id);
  if (!files) return fail(files.error());
  record.authorized_file_refs = std::move(*files);
  return record;
}

Result<void> hydrate_authorized_file_refs(sqlite::Connection& db,
                                          std::vector<ai_foundation::AICallAttemptRecord>& records) {
  // With no records there is nothing to fill, so the root is not read and no statement is
  // prepared.
  if (records.empty()) return {};
  auto reader = AuthorizedFileRefReader::open(db);
  if (!reader) return fail(reader.error());
  for (auto& record : records) {
    auto files = reader->read(record.id);
    // Records handled before the failure keep their new file lists, so after an error the vector
    // is only partly filled and should not be used.
    if (!files) return fail(files.error());
    record.authorized_file_refs = std::move(*files);
  }
  return {};
}

namespace {

// Passes a failed read and an absent attempt through untouched, so each caller decides what a
// missing row means. Only a record that was found costs the second query.
Result<std::optional<AICallAttemptRecord>> with_authorizations(store::sqlite::Connection& db,
                                                               Result<std::optional<AICallAttemptRecord>> read) {
  if (!read || !*read) return read;
  auto hydrated = ai_material::hydrate_authorized_file_refs(db, std::move(**read));
  if (!hydrated) return fail(hydrated.error());
  return std::optional<AICallAttemptRecord>(std::move(*hydrated));
}

}  // namespace

Result<AICallAttemptRecord> read_call_attempt_by_id(store::sqlite::Connection& db, std::string_view id) {
  auto read = with_authorizations(db, read_call_attempt_by_id_without_authorizations(db, id));
  if (!read) return fail(read.error());
  // A lookup by id treats absence as a failure, whereas the lookup by request id hands the empty
  // optional back.
  if (!*read) return fail(ai_foundation::code::kReadFailed, kNoRowsMessage);
  return std::move(**read);
}

Result<std::optional<AICallAttemptRecord>> read_call_attempt_by_request_id(store::sqlite::Connection& db,
                                                                           std::string_view request_id) {
  return with_authorizations(db, read_call_attempt_by_request_id_without_authorizations(db, request_id));
}

Result<std::vector<AICallAttemptRecord>> read_call_attempts(store::sqlite::Connection& db,
                                                            std::string_view conversation_id) {
  auto records = read_call_attempts_without_authorizations(db, conversation_id);
  if (!records) return records;
  // The records are filled in place, so the same result object is returned below.
  if (auto hydrated = ai_material::hydrate_authorized_file_refs(db, *records); !hydrated) return fail(hydrated.error());
  return records;
}

}  // namespace tarvend::ai_material
