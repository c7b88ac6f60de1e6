/*
 * Reduces SQLite reads, writes and open failures to the refusals that the custody, finalization
 * and recovery commands reply with. The two readback functions share read_one_record, which hands
 * up the store's own error, and each readback then puts its fixed code in its place. Nothing here
 * begins or commits a transaction: the functions work on the caller's connection, so a read that
 * follows a write in the same transaction sees that write before it is committed. now_after and
 * custody_now turn a clock sample into the text form of a timestamp.
 */
#include "save_as_custody/frame.hpp"

#include "common/unicode.hpp"
#include "save_as/transitions.hpp"
#include "save_as_custody/codes.hpp"

namespace tarvend::save_as_custody {

namespace {

// Runs `sql` with the operation id as its parameter ?1 and converts the first row through
// `reader`. Further rows are never stepped to, so the query must match at most one. The select
// list has to suit the reader, which takes columns by position.
template <class Record, class Reader>
sqlite::Result<std::optional<Record>> read_one_record(sqlite::Connection& db, const std::string& sql,
                                                      std::string_view operation_id, Reader reader) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_text(1, operation_id); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // No row is a successful empty result, kept apart from an error, so that a caller can answer
  // "not found" and "could not read" differently.
  if (!*row) return std::optional<Record>();
  auto record = reader(*stmt);
  if (!record) return std::unexpected(record.error());
  return std::optional<Record>(std::move(*record));
}

}  // namespace

Outcome<sqlite::Connection> open_connection(const save_as::JournalEnv& env) {
  auto db = env.open();
  if (!db) return refuse(db.error());
  return std::move(*db);
}

// The `true` marks the result as written, which makes in_immediate_transaction commit. A refusal
// from here ends that frame before its commit, so the write just made is rolled back.
Outcome<FinalizationWritten> finalization_after_write(sqlite::Connection& db, std::string_view operation_id) {
  auto back = readback_finalization_in_connection(db, operation_id);
  if (!back) return std::unexpected(back.error());
  if (!*back) return refuse(code::kFinalizationResponseUnknown);
  return FinalizationWritten{std::move(**back), true};
}

Outcome<void> finalization_cas(sqlite::Connection& db, std::string_view sql,
                               const std::vector<sqlite::Value>& params, std::string_view conflict) {
  auto written = sqlite::execute_exactly_one(db, sql, params);
  if (written) return {};
  // A code of -1 stands for a changed-row count other than one; SQLite's own result codes are not
  // negative, so the two cases cannot be mixed up. When a guarded UPDATE finds that the revision
  // has moved on, it changes 0 rows and the caller gets `conflict`.
  return refuse(written.error().code == -1 ? conflict : code::kFinalizationResponseUnknown);
}

Outcome<std::optional<CandidateCustodyRecord>> readback_custody_in_connection(sqlite::Connection& db,
                                                                              std::string_view operation_id) {
  // Built once, since the column list is fixed. It must stay the list that custody_row reads by
  // position.
  static const std::string sql =
      "SELECT " + custody_select_list() + " FROM manuscript_save_as_candidate_custody WHERE operation_id = ?1";
  auto read = read_one_record<CandidateCustodyRecord>(db, sql, operation_id, &custody_row);
  if (!read) return refuse(code::kCustodyReadbackFailed);
  return std::move(*read);
}

Outcome<std::optional<SaveAsFinalizationRecord>> readback_finalization_in_connection(sqlite::Connection& db,
                                                                                     std::string_view operation_id) {
  static const std::string sql =
      "SELECT " + finalization_select_list() + " FROM manuscript_save_as_finalizations WHERE operation_id=?1";
  auto read = read_one_record<SaveAsFinalizationRecord>(db, sql, operation_id, &finalization_row);
  if (!read) return refuse(code::kFinalizationResponseUnknown);
  return std::move(*read);
}

sqlite::Result<std::vector<SaveAsFinalizationRecord>> query_finalizations(sqlite::Connection& db,
                                                                          std::string_view sql,
                                                                          const std::vector<sqlite::Value>& params) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_all(params); !bound) return std::unexpected(bound.error());
  std::vector<SaveAsFinalizationRecord> out;
  // Leaves the loop only at the end of the rows or on an error. An error at a later row discards
  // the rows already gathered, so the caller never gets a partial list; a query without rows gives
  // an empty vector.
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    auto record = finalization_row(*stmt);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
}

Outcome<CustodyIdentity> custody_identity(sqlite::Connection& db, std::string_view operation_id) {
  auto stmt = db.prepare(
      "SELECT receipt_id, owner_type, owner_id, channel, candidate_file_ref_id, current_custody_authority "
      "FROM manuscript_save_as_candidate_custody WHERE operation_id=?1");
  if (!stmt || !stmt->bind_text(1, operation_id)) return refuse(code::kFinalizationCustodyConflict);
  auto row = stmt->step();
  if (!row || !*row) return refuse(code::kFinalizationCustodyConflict);
  // A NULL in any of the six columns is refused here, before the texts are taken, so an absent
  // value cannot pass for a text in the caller's comparisons.
  for (int i = 0; i < 6; ++i) {
    if (stmt->column_is_null(i)) return refuse(code::kFinalizationCustodyConflict);
  }
  return CustodyIdentity{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2),
                         stmt->column_text(3), stmt->column_text(4), stmt->column_text(5)};
}

Outcome<std::optional<save_as::SaveAsOperationRecord>> journal_row(sqlite::Connection& db,
                                                                   std::string_view operation_id,
                                                                   std::optional<std::string_view> read_failure) {
  auto row = save_as::readback_in_connection(db, operation_id);
  if (!row) return refuse(read_failure ? *read_failure : std::string_view(row.error()));
  return std::move(*row);
}

// With `previous` at 12:00:00.500 and the clock at 12:00:00.200 the result is 12:00:00.501; with
// the clock at 12:00:00.500 or later it is the clock's time.
std::string now_after(std::string_view previous, const time::RepositoryUtcClock& clock) {
  const std::int64_t now = clock.sample_epoch_ms();
  const auto parsed = time::parse_rfc3339_ms(previous);
  if (parsed && *parsed > now) return time::rfc3339_utc_millis(*parsed + 1);
  return time::rfc3339_utc_millis(now);
}

std::string custody_now(const time::RepositoryUtcClock& clock) { return time::rfc3339_utc_millis(clock.sample_epoch_ms()); }

bool is_blank(std::string_view text) { return unicode::trim_white_space_view(text).empty(); }

// The prefix and the message are joined with nothing between them, so the prefix has to bring its
// own colon.
CustodyFailure store_failure(std::string_view prefix, const sqlite::Error& error) {
  return CustodyFailure{std::string(prefix) + error.message, false};
}

}  // namespace tarvend::save_as_custody
