/*
 * Reports claims that look abandoned and moves finished attempts from the audit outbox into the
 * operation log. The listing and counting functions are plain reads on the caller's connection.
 * deliver_audit checks the outbox row and its attempt, inserts the log row, reads it back and then
 * updates the outbox under a revision guard, in one immediate transaction, so the log row and the
 * outbox state are committed together or not at all. A failed log write can itself be a committed
 * result.
 */
#include "provisioning_journal/runtime_queries.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace tarvend::provisioning_journal {

namespace sqlite = store::sqlite;

namespace {

// Later of progress and heartbeat against now, in milliseconds. A heartbeat with a
// "T" is an RFC 3339 text compared with the progress time as text; otherwise it is a
// count of milliseconds since 1970 compared with the progress time converted to one.
// A time SQLite cannot read gives NULL, which counts as not stale. The difference is
// computed in floating-point days, so a claim exactly at the threshold may land on
// either side of it.
constexpr std::string_view kStaleClaimTest =
    "SELECT COALESCE( CASE WHEN instr(?3, 'T') > 0 THEN (julianday(?1) - julianday( CASE WHEN ?2 > ?3 THEN ?2 "
    "ELSE ?3 END )) * 86400000.0 >= ?4 ELSE ((julianday(?1) - 2440587.5) * 86400000.0) - CASE WHEN "
    "((julianday(?2) - 2440587.5) * 86400000.0) > CAST(?3 AS INTEGER) THEN ((julianday(?2) - 2440587.5) * "
    "86400000.0) ELSE CAST(?3 AS INTEGER) END >= ?4 END, 0 )";

// The subquery keeps claims of finished attempts out, and claim_id settles the order of claims
// taken at the same time.
constexpr std::string_view kActiveClaimFilter =
    " WHERE operation_id IN ( SELECT operation_id FROM manuscript_provisioning_operation_attempts WHERE "
    "operation_status='active' ) ORDER BY claimed_at, claim_id";

// OR IGNORE makes a repeated delivery harmless to an existing row, but it also reports success
// when nothing was inserted, so the insert must be followed by kOperationLogReadBack.
constexpr std::string_view kOperationLogInsert =
    "INSERT OR IGNORE INTO operation_logs (id, operation_type, source, module, status, risk_level, target, summary, "
    "related_entities, feedback, warnings, errors, skipped, is_recoverable, actor_id, actor_label, refresh_keys, "
    "schema_version, created_at, updated_at, deleted_at) VALUES (?1, 'provisioning', 'system', 'provisioning', ?2, "
    "'medium', ?3, ?4, '[]', ?5, '[]', '[]', '[]', ?6, 'local-user', 'Local user', '[\"operationLog.changed\"]', 1, "
    "?7, ?7, NULL)";

// A soft-deleted row with the same id blocks the insert and is not found here either, so such a
// delivery ends as "failed".
constexpr std::string_view kOperationLogReadBack =
    "SELECT id FROM operation_logs WHERE id=?1 AND module='provisioning' AND deleted_at IS NULL";

// Matches the row only while revision, status and attempt count are still the ones read. Both
// outcomes raise the two counters: a failed row at revision 3 with 2 attempts becomes revision 4
// with 3 attempts, whether it is delivered or fails again.
constexpr std::string_view kOutboxCas =
    "UPDATE manuscript_provisioning_audit_outbox SET delivery_status=?1, revision=revision+1, "
    "delivery_attempt_count=delivery_attempt_count+1, operation_log_id=?2, error_code=?3, updated_at=?4, "
    "delivered_at=?5 WHERE operation_id=?6 AND revision=?7 AND delivery_status=?8 AND delivery_attempt_count=?9";

// Binds now, progress, heartbeat and threshold as ?1 to ?4. With progress at 900000 ms, a
// heartbeat of "1000000" and now at 1310000 ms, the later time is the heartbeat, 310000 ms have
// passed, and the claim is stale at a threshold of 300000.
RepositoryResult<bool> claim_is_stale(sqlite::Connection& db, const ProvisioningActiveClaim& claim,
                                      std::string_view now) {
  auto row = position_on_first_row(
      db, kStaleClaimTest,
      {std::string(now), claim.last_progress_at, claim.last_heartbeat_at, kStaleClaimThresholdMs});
  if (!row || !*row) return std::unexpected(database_error("evaluate stale threshold"));
  return (*row)->column_int(0) != 0;
}

// Any status but "terminal-completed" is logged as "partial"; deliver_audit has turned active
// attempts away before this is asked.
std::string_view log_status_of(const ProvisioningOperationAttempt& attempt) {
  return attempt.operation_status == "terminal-completed" ? "success" : "partial";
}

bool log_is_recoverable(const ProvisioningOperationAttempt& attempt) {
  return attempt.operation_status == "terminal-recovery-required" ||
         attempt.operation_status == "terminal-lifecycle-required";
}

// The outcome of the log write inside the delivery transaction.
enum class LogOutcome { Delivered, Failed };

}  // namespace

std::string audit_log_target_json(const ProvisioningOperationAttempt& attempt) {
  // Keys in byte order, as the sorted writer keeps them.
  json::Json target = json::Json::object();
  target["entityId"] = attempt.owner_id;
  target["entityType"] = attempt.owner_type;
  target["manuscriptChannel"] = attempt.manuscript_channel ? json::Json(*attempt.manuscript_channel) : json::Json();
  target["operationId"] = attempt.operation_id;
  return json::dump(target);
}

std::string audit_log_feedback_json(const ProvisioningOperationAttempt& attempt) {
  // A missing text becomes JSON null, so the five keys are present in each feedback object.
  auto optional = [](const std::optional<std::string>& text) { return text ? json::Json(*text) : json::Json(); };
  json::Json feedback = json::Json::object();
  feedback["classification"] = optional(attempt.result_classification);
  feedback["nextAction"] = optional(attempt.next_action);
  feedback["originalCauseCode"] = optional(attempt.original_cause_code);
  feedback["partialKind"] = optional(attempt.partial_kind);
  feedback["status"] = attempt.operation_status;
  return json::dump(feedback);
}

std::string audit_log_summary(const ProvisioningOperationAttempt& attempt) {
  return "Manuscript provisioning " + attempt.operation_status + " for " + attempt.owner_type + ".";
}

RepositoryResult<std::vector<StaleClaimCandidate>> list_stale_or_crash_claim_candidates(
    sqlite::Connection& db, std::string_view claim_owner_token, std::string_view now) {
  // The claims are collected in full before the loop runs further queries on the same connection.
  auto claims = read_rows<ProvisioningActiveClaim>(
      db, claim_select() + std::string(kActiveClaimFilter), {}, claim_from_row,
      {"prepare claim candidates", "query claim candidates", "collect claim candidates"});
  if (!claims) return std::unexpected(claims.error());
  std::vector<StaleClaimCandidate> out;
  for (auto& claim : *claims) {
    // A claim with another owner token is reported as a crash whatever its age, even if its
    // heartbeat is recent; the threshold is applied just to claims carrying the caller's token.
    std::string reason = kCrashReason;
    if (claim.claim_owner_token == claim_owner_token) {
      auto stale = claim_is_stale(db, claim, now);
      if (!stale) return std::unexpected(stale.error());
      if (!*stale) continue;
      reason = kStaleReason;
    }
    auto attempt = read_operation_attempt(db, claim.operation_id);
    if (!attempt) return std::unexpected(attempt.error());
    // The claim and the attempt come from separate statements, so without a surrounding
    // transaction the attempt can disappear between them.
    if (!*attempt) continue;
    out.push_back(StaleClaimCandidate{std::move(reason), std::move(claim), std::move(**attempt)});
  }
  return out;
}

RepositoryResult<std::optional<ProvisioningAuditOutbox>> read_audit_state(sqlite::Connection& db,
                                                                          std::string_view operation_id) {
  return read_first_row<ProvisioningAuditOutbox>(db, outbox_select() + " WHERE operation_id=?1",
                                                 {std::string(operation_id)}, outbox_from_row, "read audit outbox");
}

RepositoryResult<std::vector<ProvisioningAuditOutbox>> list_audit_delivery_candidates(sqlite::Connection& db,
                                                                                     std::uint64_t limit) {
  if (limit == 0) return std::vector<ProvisioningAuditOutbox>{};
  // The largest unsigned limit keeps its bits as -1, which SQLite reads as no limit.
  return read_rows<ProvisioningAuditOutbox>(
      db,
      outbox_select() +
          " WHERE delivery_status IN ('pending','failed') ORDER BY updated_at, operation_id LIMIT ?1",
      {static_cast<std::int64_t>(limit)}, outbox_from_row,
      {"prepare audit candidates", "query audit candidates", "collect audit candidates"});
}

// Uses the same status test as the list above; the two must change together, or the count would no
// longer describe the list.
RepositoryResult<std::uint64_t> count_audit_delivery_candidates(sqlite::Connection& db) {
  auto count = sqlite::query_int(
      db, "SELECT COUNT(*) FROM manuscript_provisioning_audit_outbox WHERE delivery_status IN ('pending','failed')");
  if (!count) return std::unexpected(database_error("count audit candidates"));
  // Guards the conversion: a negative number cast to unsigned would become a huge count.
  return *count < 0 ? 0 : static_cast<std::uint64_t>(*count);
}

// A returned value does not by itself mean the log row was written: when the insert fails but the
// transaction survives, the outbox row is committed as "failed" and returned as a normal result.
// Callers must look at its delivery_status. An error result means this call committed nothing.
RepositoryResult<ProvisioningAuditOutbox> deliver_audit(sqlite::Connection& db, const AuditDeliveryRequest& request,
                                                        std::string_view expected_status) {
  // The status is given twice, by the request and by the calling action, and both must agree.
  // "delivered" is refused as a starting state, so a finished row cannot be sent again. This is
  // settled before the database is touched.
  if (request.expected_delivery_status != expected_status ||
      (expected_status != "pending" && expected_status != "failed")) {
    return std::unexpected(
        repository_error(kOutboxDeliveryConflictCode, "outbox delivery action does not match expected status"));
  }
  // Rolls back on every failure below unless SQLite already ended the transaction.
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(database_error("begin audit delivery"));

  // Read after the write lock is taken, so no other connection can change the row between these
  // checks and the update.
  auto row = read_audit_state(db, request.operation_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(repository_error(kNotFoundCode, "audit outbox not found"));
  if ((*row)->revision != request.expected_revision || (*row)->delivery_status != expected_status) {
    return std::unexpected(repository_error(kOutboxDeliveryConflictCode, "outbox revision or status changed"));
  }
  // The request does not carry the attempt count, so the value just read serves as the last guard
  // of the update.
  const std::int64_t attempt_count = (*row)->delivery_attempt_count;

  auto attempt = read_operation_attempt(db, request.operation_id);
  if (!attempt) return std::unexpected(attempt.error());
  if (!*attempt) return std::unexpected(repository_error(kNotFoundCode, "terminal attempt not found"));
  const ProvisioningOperationAttempt& terminal = **attempt;
  if (terminal.operation_status == "active" || terminal.scope_kind == "literature-child") {
    return std::unexpected(repository_error(kOutboxDeliveryConflictCode,
                                            "only terminal root or aggregate attempts produce user audit"));
  }

  // Starts as Failed, so that an insert that was ignored and left no live row to read back is
  // recorded as a failure.
  LogOutcome outcome = LogOutcome::Failed;
  auto inserted = sqlite::execute(db, kOperationLogInsert,
                                  {request.operation_id, std::string(log_status_of(terminal)),
                                   audit_log_target_json(terminal), audit_log_summary(terminal),
                                   audit_log_feedback_json(terminal),
                                   std::int64_t{log_is_recoverable(terminal) ? 1 : 0}, request.delivered_at});
  if (!inserted) {
    // Some failures (a full disk, an I/O error, no memory) make SQLite roll the whole
    // transaction back itself. Recording "failed" then would commit the outbox change
    // on its own, outside the transaction the checks above ran in: end here instead,
    // with the row untouched, and let a later delivery take it.
    if (sqlite3_get_autocommit(db.handle()) != 0) {
      return std::unexpected(database_error("insert audit OperationLog"));
    }
  } else {
    // The one proof that a live log row exists, whether this call inserted it or an earlier one
    // did.
    auto written = position_on_first_row(db, kOperationLogReadBack, {request.operation_id});
    if (!written) return std::unexpected(database_error("verify idempotent OperationLog"));
    if (*written) outcome = LogOutcome::Delivered;
  }

  const bool delivered = outcome == LogOutcome::Delivered;
  // The columns switch together: "delivered" stores the log id and delivery time and clears the
  // error code, while "failed" stores the error code and leaves the other two NULL. updated_at is
  // set in both cases, which places a row that failed again behind older candidates in the list.
  auto moved = sqlite::execute(
      db, kOutboxCas,
      {std::string(delivered ? "delivered" : "failed"),
       delivered ? sqlite::Value(request.operation_id) : sqlite::Value(sqlite::Null{}),
       delivered ? sqlite::Value(sqlite::Null{}) : sqlite::Value(std::string(kDatabaseErrorCode)),
       request.delivered_at, delivered ? sqlite::Value(request.delivered_at) : sqlite::Value(sqlite::Null{}),
       request.operation_id, request.expected_revision, std::string(expected_status), attempt_count});
  if (!moved) return std::unexpected(database_error("CAS audit outbox"));
  // Returning here drops the uncommitted log insert as well, so no log row remains for an outbox
  // move that did not happen.
  if (db.changes() != 1) {
    return std::unexpected(repository_error(kOutboxDeliveryConflictCode, "outbox CAS affected no row"));
  }

  // Read before the commit, so the returned row has the new revision and cannot include a later
  // writer's change.
  auto after = read_audit_state(db, request.operation_id);
  if (!after) return std::unexpected(after.error());
  if (!*after) return std::unexpected(repository_error(kNotFoundCode, "outbox vanished"));
  if (auto committed = tx->commit(); !committed) return std::unexpected(database_error("commit audit delivery"));
  return std::move(**after);
}

}  // namespace tarvend::provisioning_journal
