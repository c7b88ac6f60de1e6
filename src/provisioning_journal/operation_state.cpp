/*
 * Maps journal rows to records and runs the single-row statements on them. A read starts from a
 * fixed select text, is positioned on a row, and is decoded column by column through RowReader,
 * whose position numbers must agree with the column arrays behind the select. Writes bind their
 * values in the order of the numbered placeholders. In the row operations a SQLite failure and a
 * refused row both end as the same database error, while a lost compare-and-swap has its own code.
 * Since nothing here rolls back, a caller that receives an error must decide the fate of its
 * transaction.
 */
#include "provisioning_journal/operation_state.hpp"

#include <sqlite3.h>

#include <array>

#include "provisioning_journal/operation_state_schema.hpp"

namespace tarvend::provisioning_journal {

namespace sqlite = store::sqlite;

namespace {

// Joins the columns in array order, which fixes the position each decoder later reads. Columns "a"
// and "b" with table "t" give "SELECT a, b FROM t". The names go into the SQL unquoted, so they
// must be fixed identifiers and not input.
template <std::size_t N>
std::string select_list(const std::array<std::string_view, N>& columns, std::string_view table) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) sql += ", ";
    sql += columns[i];
  }
  sql += " FROM ";
  sql += table;
  return sql;
}

}  // namespace

// The text is built on the first call and kept for the life of the program, so the returned
// reference stays valid. Initialization of a local static is thread-safe. The same holds for the
// two selects below.
const std::string& attempt_select() {
  static const std::string sql = select_list(kAttemptColumns, kAttemptsTable);
  return sql;
}
const std::string& claim_select() {
  static const std::string sql = select_list(kActiveClaimColumns, kActiveClaimsTable);
  return sql;
}
const std::string& outbox_select() {
  static const std::string sql = select_list(kAuditOutboxColumns, kAuditOutboxTable);
  return sql;
}

ProvisioningOperationRepositoryError database_error(std::string_view context) {
  return ProvisioningOperationRepositoryError{
      kDatabaseErrorCode, std::string(context) + ": bounded SQLite operation failure", std::nullopt, std::nullopt};
}

// The error parameter is unnamed on purpose of the contract: callers can pass what they hold, and
// none of its text can reach the message.
ProvisioningOperationRepositoryError database_error(std::string_view context, const sqlite::Error&) {
  return database_error(context);
}

ProvisioningOperationRepositoryError repository_error(std::string_view code, std::string_view message) {
  return ProvisioningOperationRepositoryError{std::string(code), std::string(message), std::nullopt, std::nullopt};
}

std::optional<std::int64_t> ClaimOwnershipRepositoryContext::sample_epoch_ms() const {
  if (!clock) return std::nullopt;
  const std::int64_t ms = clock->sample_epoch_ms();
  // Zero is accepted, being 1970 itself; -1 is the first value refused.
  if (ms < 0) return std::nullopt;
  return ms;
}

Decoded<std::string> RowReader::text(int column) const {
  // The type is checked first because SQLite converts on reading: an integer 5 would otherwise
  // come back as the text "5" and hide a malformed row.
  if (stmt_.column_type(column) != SQLITE_TEXT) return std::unexpected(RowDecodeError{column, kColumnTypeInvalid});
  return stmt_.column_text(column);
}

Decoded<std::optional<std::string>> RowReader::optional_text(int column) const {
  const int type = stmt_.column_type(column);
  // NULL becomes an empty optional, while a stored empty text becomes an optional holding "", so
  // the two stay distinct.
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_TEXT) return std::unexpected(RowDecodeError{column, kColumnTypeInvalid});
  return std::optional<std::string>(stmt_.column_text(column));
}

Decoded<std::int64_t> RowReader::integer(int column) const {
  // Without this check SQLite would read a NULL as 0, which is also a valid revision. A real such
  // as 1.0 is refused too.
  if (stmt_.column_type(column) != SQLITE_INTEGER)
    return std::unexpected(RowDecodeError{column, kColumnTypeInvalid});
  return stmt_.column_int(column);
}

// Has three outcomes: an error, success without a statement when there is no row, and a statement
// already stepped once. Being free of the row type, it serves every instantiation of
// read_first_row.
sqlite::Result<std::optional<sqlite::Statement>> position_on_first_row(sqlite::Connection& db, std::string_view sql,
                                                                       const std::vector<sqlite::Value>& params) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_all(params); !bound) return std::unexpected(bound.error());
  auto more = stmt->step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<sqlite::Statement>();
  // The moved statement keeps its current row. The caller decodes it directly; another step would
  // skip that row.
  return std::optional<sqlite::Statement>(std::move(*stmt));
}

// Only an absent text becomes NULL; a present but empty one is bound as empty text.
sqlite::Value text_or_null(const std::optional<std::string>& text) {
  if (!text) return sqlite::Null{};
  return *text;
}

// Each reader fills the record's fields from its columns in table order; the
// first column that cannot be read ends the row.
#define TARVEND_PJ_READ(field, how, column)   \
  do {                                        \
    auto value = reader.how(column);          \
    if (!value) return std::unexpected(value.error()); \
    out.field = std::move(*value);            \
  } while (false)

// The numbers are positions in attempt_select(), so a column inserted in the middle shifts all
// those after it. The type check does not catch every slip: the effects at 17 to 20 are all
// required texts, and swapping two of them would decode without an error.
Decoded<ProvisioningOperationAttempt> attempt_from_row(const sqlite::Statement& row) {
  RowReader reader(row);
  ProvisioningOperationAttempt out;
  TARVEND_PJ_READ(operation_id, text, 0);
  TARVEND_PJ_READ(scope_kind, text, 1);
  TARVEND_PJ_READ(owner_type, text, 2);
  TARVEND_PJ_READ(owner_id, text, 3);
  TARVEND_PJ_READ(manuscript_channel, optional_text, 4);
  TARVEND_PJ_READ(aggregate_operation_id, optional_text, 5);
  TARVEND_PJ_READ(intent, text, 6);
  TARVEND_PJ_READ(trigger_kind, text, 7);
  TARVEND_PJ_READ(phase, text, 8);
  TARVEND_PJ_READ(operation_status, text, 9);
  TARVEND_PJ_READ(result_classification, optional_text, 10);
  TARVEND_PJ_READ(next_action, optional_text, 11);
  TARVEND_PJ_READ(original_cause_code, optional_text, 12);
  TARVEND_PJ_READ(partial_kind, optional_text, 13);
  TARVEND_PJ_READ(revision, integer, 14);
  TARVEND_PJ_READ(previous_operation_id, optional_text, 15);
  TARVEND_PJ_READ(root_operation_id, optional_text, 16);
  TARVEND_PJ_READ(folder_effect, text, 17);
  TARVEND_PJ_READ(manuscript_effect, text, 18);
  TARVEND_PJ_READ(file_ref_effect, text, 19);
  TARVEND_PJ_READ(binding_effect, text, 20);
  TARVEND_PJ_READ(default_folder_file_ref_id, optional_text, 21);
  TARVEND_PJ_READ(default_manuscript_file_ref_id, optional_text, 22);
  TARVEND_PJ_READ(binding_id, optional_text, 23);
  TARVEND_PJ_READ(final_verification_outcome, text, 24);
  TARVEND_PJ_READ(inspector_version, optional_text, 25);
  TARVEND_PJ_READ(verifier_version, optional_text, 26);
  TARVEND_PJ_READ(facts_schema_version, integer, 27);
  TARVEND_PJ_READ(started_at, text, 28);
  TARVEND_PJ_READ(updated_at, text, 29);
  TARVEND_PJ_READ(terminal_at, optional_text, 30);
  return out;
}

// Positions follow claim_select(). Here column 0 is the claim id and the operation id sits at 5,
// unlike the attempt and outbox rows, which start with the operation id.
Decoded<ProvisioningActiveClaim> claim_from_row(const sqlite::Statement& row) {
  RowReader reader(row);
  ProvisioningActiveClaim out;
  TARVEND_PJ_READ(claim_id, text, 0);
  TARVEND_PJ_READ(scope_kind, text, 1);
  TARVEND_PJ_READ(owner_type, text, 2);
  TARVEND_PJ_READ(owner_id, text, 3);
  TARVEND_PJ_READ(manuscript_channel, optional_text, 4);
  TARVEND_PJ_READ(operation_id, text, 5);
  TARVEND_PJ_READ(claim_owner_token, text, 6);
  TARVEND_PJ_READ(claim_revision, integer, 7);
  TARVEND_PJ_READ(claimed_at, text, 8);
  TARVEND_PJ_READ(last_heartbeat_at, text, 9);
  TARVEND_PJ_READ(last_progress_at, text, 10);
  TARVEND_PJ_READ(stale_observed_at, optional_text, 11);
  TARVEND_PJ_READ(stale_observed_by_token, optional_text, 12);
  return out;
}

// Positions follow outbox_select(). The log id, error code and delivery time may be NULL; a NULL
// in any other column refuses the row.
Decoded<ProvisioningAuditOutbox> outbox_from_row(const sqlite::Statement& row) {
  RowReader reader(row);
  ProvisioningAuditOutbox out;
  TARVEND_PJ_READ(operation_id, text, 0);
  TARVEND_PJ_READ(delivery_status, text, 1);
  TARVEND_PJ_READ(revision, integer, 2);
  TARVEND_PJ_READ(delivery_attempt_count, integer, 3);
  TARVEND_PJ_READ(operation_log_id, optional_text, 4);
  TARVEND_PJ_READ(error_code, optional_text, 5);
  TARVEND_PJ_READ(created_at, text, 6);
  TARVEND_PJ_READ(updated_at, text, 7);
  TARVEND_PJ_READ(delivered_at, optional_text, 8);
  return out;
}

#undef TARVEND_PJ_READ

namespace {

// Copies the view, so the bound value does not depend on the caller's buffer. An empty view is
// bound as empty text, never as NULL.
sqlite::Value text_value(std::string_view text) { return std::string(text); }

}  // namespace

RepositoryResult<void> insert_attempt(sqlite::Connection& db, std::string_view operation_id,
                                      std::string_view scope_kind, std::string_view owner_type,
                                      std::string_view owner_id, const std::optional<std::string>& manuscript_channel,
                                      const std::optional<std::string>& aggregate_operation_id,
                                      std::string_view intent, std::string_view trigger_kind,
                                      std::string_view started_at) {
  // Nine parameters fill nineteen columns: ?9 is used twice, so both times start equal, and the
  // rest are literals. Columns not listed, such as previous_operation_id, take the table's
  // default.
  static constexpr std::string_view kSql =
      "INSERT INTO manuscript_provisioning_operation_attempts (operation_id, scope_kind, owner_type, owner_id, "
      "manuscript_channel, aggregate_operation_id, intent, trigger_kind, phase, operation_status, revision, "
      "folder_effect, manuscript_effect, file_ref_effect, binding_effect, final_verification_outcome, "
      "facts_schema_version, started_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'preflight', 'active', "
      "0, 'none', 'none', 'none', 'none', 'not-run', 1, ?9, ?9)";
  auto r = sqlite::execute(db, kSql,
                           {text_value(operation_id), text_value(scope_kind), text_value(owner_type),
                            text_value(owner_id), text_or_null(manuscript_channel),
                            text_or_null(aggregate_operation_id), text_value(intent), text_value(trigger_kind),
                            text_value(started_at)});
  // A violated constraint gets the same code as any other SQLite failure, so the caller cannot
  // recognize a duplicate from this result.
  if (!r) return std::unexpected(database_error("insert operation attempt", r.error()));
  return {};
}

RepositoryResult<void> insert_claim(sqlite::Connection& db, std::string_view claim_id, std::string_view scope_kind,
                                    std::string_view owner_type, std::string_view owner_id,
                                    const std::optional<std::string>& manuscript_channel,
                                    std::string_view operation_id, std::string_view claim_owner_token,
                                    std::string_view claimed_at, std::string_view last_heartbeat_at) {
  // ?8 sets both the claim time and the first progress time. The heartbeat has its own ?9 because
  // it may be stored in another form than the other times.
  static constexpr std::string_view kSql =
      "INSERT INTO manuscript_provisioning_active_claims (claim_id, scope_kind, owner_type, owner_id, "
      "manuscript_channel, operation_id, claim_owner_token, claim_revision, claimed_at, last_heartbeat_at, "
      "last_progress_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9, ?8)";
  auto r = sqlite::execute(db, kSql,
                           {text_value(claim_id), text_value(scope_kind), text_value(owner_type),
                            text_value(owner_id), text_or_null(manuscript_channel), text_value(operation_id),
                            text_value(claim_owner_token), text_value(claimed_at), text_value(last_heartbeat_at)});
  if (!r) return std::unexpected(database_error("insert active claim", r.error()));
  return {};
}

RepositoryResult<std::optional<ProvisioningOperationAttempt>> read_operation_attempt(sqlite::Connection& db,
                                                                                    std::string_view operation_id) {
  // The concatenated SQL is a temporary that lives until the call returns, long enough for the
  // view passed on. An unknown id is a success with an empty optional, not an error.
  return read_first_row<ProvisioningOperationAttempt>(db, attempt_select() + " WHERE operation_id=?1",
                                                      {text_value(operation_id)}, attempt_from_row,
                                                      "read operation attempt");
}

RepositoryResult<std::optional<ProvisioningActiveClaim>> read_active_claim_for_operation(
    sqlite::Connection& db, std::string_view operation_id) {
  return read_first_row<ProvisioningActiveClaim>(db, claim_select() + " WHERE operation_id=?1",
                                                 {text_value(operation_id)}, claim_from_row, "read active claim");
}

// Compare-and-swap by DELETE: a claim read at revision 3 and since moved to 4 matches no row and
// stays in place. The heartbeat and progress times are not compared, so a change to them alone
// does not prevent the release.
RepositoryResult<void> release_active_claim_cas(sqlite::Connection& db, const ProvisioningActiveClaim& claim) {
  auto r = sqlite::execute(db,
                           "DELETE FROM manuscript_provisioning_active_claims WHERE claim_id=?1 AND operation_id=?2 "
                           "AND claim_owner_token=?3 AND claim_revision=?4",
                           {claim.claim_id, claim.operation_id, claim.claim_owner_token, claim.claim_revision});
  if (!r) return std::unexpected(database_error("CAS release claim", r.error()));
  // The count belongs to the latest write on this connection, so no other statement may come
  // between the DELETE and this check. A claim already gone gives the same conflict as one that
  // has changed.
  if (db.changes() != 1) return std::unexpected(repository_error(kCasConflictCode, "claim CAS affected no row"));
  return {};
}

RepositoryResult<ProvisioningAuditOutbox> insert_pending_audit_outbox(sqlite::Connection& db,
                                                                     std::string_view operation_id,
                                                                     std::string_view created_at) {
  auto r = sqlite::execute(db,
                           "INSERT INTO manuscript_provisioning_audit_outbox (operation_id, delivery_status, "
                           "revision, delivery_attempt_count, created_at, updated_at) VALUES (?1, 'pending', 0, 0, "
                           "?2, ?2)",
                           {text_value(operation_id), text_value(created_at)});
  if (!r) return std::unexpected(database_error("insert pending audit outbox", r.error()));
  // Reading the row back returns what the table really holds, including columns the INSERT did not
  // name.
  auto row = read_first_row<ProvisioningAuditOutbox>(db, outbox_select() + " WHERE operation_id=?1",
                                                     {text_value(operation_id)}, outbox_from_row,
                                                     "read pending audit outbox");
  if (!row) return std::unexpected(row.error());
  // An empty result directly after a successful insert is treated as a database error, so callers
  // always get a row on success.
  if (!*row) return std::unexpected(database_error("read pending audit outbox"));
  return std::move(**row);
}

// Statuses are listed by name, so a newly introduced one stays out until it is added here. The
// operation id breaks ties between equal start times and keeps the order repeatable. Start times
// are compared as stored text. No match gives an empty list, while one undecodable row fails the
// whole read.
RepositoryResult<std::vector<ProvisioningOperationAttempt>> list_runtime_issue_candidate_attempts(
    sqlite::Connection& db) {
  return read_rows<ProvisioningOperationAttempt>(
      db,
      attempt_select() +
          " WHERE operation_status IN ('active', 'terminal-failed', 'terminal-partial', 'terminal-blocked', "
          "'terminal-recovery-required', 'terminal-lifecycle-required') ORDER BY started_at, operation_id",
      {}, attempt_from_row,
      {"prepare operation query", "query operation attempts", "collect operation attempts"});
}

}  // namespace tarvend::provisioning_journal
