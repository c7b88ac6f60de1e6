#pragma once
// The journal's row records of attempts, active claims and audit outbox rows, the
// single-row operations on them, the journal's error record and the repository
// context (process generation and clock). Every operation runs on the caller's
// connection inside the caller's transaction: none begins, commits or rolls back.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "store/sqlite.hpp"

namespace tarvend::provisioning_journal {

// One row of `manuscript_provisioning_operation_attempts`, field by field in column
// order, texts as stored.
struct ProvisioningOperationAttempt {
  std::string operation_id;
  std::string scope_kind;
  std::string owner_type;
  std::string owner_id;
  std::optional<std::string> manuscript_channel;
  std::optional<std::string> aggregate_operation_id;
  std::string intent;
  std::string trigger_kind;
  std::string phase;
  std::string operation_status;
  std::optional<std::string> result_classification;
  std::optional<std::string> next_action;
  std::optional<std::string> original_cause_code;
  std::optional<std::string> partial_kind;
  std::int64_t revision = 0;
  std::optional<std::string> previous_operation_id;
  std::optional<std::string> root_operation_id;
  std::string folder_effect;
  std::string manuscript_effect;
  std::string file_ref_effect;
  std::string binding_effect;
  std::optional<std::string> default_folder_file_ref_id;
  std::optional<std::string> default_manuscript_file_ref_id;
  std::optional<std::string> binding_id;
  std::string final_verification_outcome;
  std::optional<std::string> inspector_version;
  std::optional<std::string> verifier_version;
  std::int64_t facts_schema_version = 1;
  std::string started_at;
  std::string updated_at;
  std::optional<std::string> terminal_at;
  bool operator==(const ProvisioningOperationAttempt&) const = default;
};

// One row of `manuscript_provisioning_active_claims`.
struct ProvisioningActiveClaim {
  std::string claim_id;
  std::string scope_kind;
  std::string owner_type;
  std::string owner_id;
  std::optional<std::string> manuscript_channel;
  std::string operation_id;
  std::string claim_owner_token;  // the process generation of the holder
  std::int64_t claim_revision = 0;
  std::string claimed_at;
  std::string last_heartbeat_at;  // milliseconds since 1970 as decimal text, or an RFC 3339 text
  std::string last_progress_at;
  std::optional<std::string> stale_observed_at;
  std::optional<std::string> stale_observed_by_token;
  bool operator==(const ProvisioningActiveClaim&) const = default;
};

// One row of `manuscript_provisioning_audit_outbox`.
struct ProvisioningAuditOutbox {
  std::string operation_id;
  std::string delivery_status;
  std::int64_t revision = 0;
  std::int64_t delivery_attempt_count = 0;
  std::optional<std::string> operation_log_id;
  std::optional<std::string> error_code;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> delivered_at;
  bool operator==(const ProvisioningAuditOutbox&) const = default;
};

// What a holder can show of its claim; kept by the runtime's slots, never stored.
struct ClaimOwnershipProof {
  std::string claim_id;
  std::string operation_id;
  std::string claim_owner_token;
  std::int64_t claim_revision = 0;
  bool operator==(const ClaimOwnershipProof&) const = default;
};

// The terminal write of one attempt (see terminalization.hpp). Optional texts
// write NULL when absent.
struct TerminalAttemptInput {
  std::string operation_id;
  std::string claim_id;
  std::string claim_owner_token;
  std::string expected_phase;
  std::string expected_operation_status;
  std::string phase;
  std::string operation_status;
  std::string result_classification;
  std::string next_action;
  std::optional<std::string> partial_kind;
  std::optional<std::string> original_cause_code;
  std::string folder_effect;
  std::string manuscript_effect;
  std::string file_ref_effect;
  std::string binding_effect;
  std::optional<std::string> default_folder_file_ref_id;
  std::optional<std::string> default_manuscript_file_ref_id;
  std::optional<std::string> binding_id;
  std::string final_verification_outcome;
  std::optional<std::string> inspector_version;
  std::optional<std::string> verifier_version;
  std::string terminal_at;  // also the attempt's `updated_at` and the outbox row's times
  std::int64_t expected_revision = 0;
  std::int64_t expected_claim_revision = 0;
};

// The journal's error. The code is one of the upper-case journal codes below or a
// lower-case code of the step-plan and progress repository; the message never
// carries SQLite's own text.
struct ProvisioningOperationRepositoryError {
  std::string code;
  std::string message;
  std::optional<ProvisioningOperationAttempt> current_attempt;
  std::optional<ProvisioningActiveClaim> current_claim;
};

template <class T>
using RepositoryResult = std::expected<T, ProvisioningOperationRepositoryError>;

inline constexpr const char* kDatabaseErrorCode = "PROVISIONING_OPERATION_DATABASE_ERROR";
inline constexpr const char* kNotFoundCode = "PROVISIONING_OPERATION_NOT_FOUND";
inline constexpr const char* kCasConflictCode = "PROVISIONING_OPERATION_CAS_CONFLICT";
inline constexpr const char* kInvalidInputCode = "PROVISIONING_OPERATION_INVALID_INPUT";

// "<context>: bounded SQLite operation failure" under the database code; whatever
// went wrong below (SQLite's error, a refused row) is dropped.
ProvisioningOperationRepositoryError database_error(std::string_view context);
ProvisioningOperationRepositoryError database_error(std::string_view context, const store::sqlite::Error& dropped);
ProvisioningOperationRepositoryError repository_error(std::string_view code, std::string_view message);

// Made once per process at start-up and shared: the process generation stored as
// the owner token of every claim this process takes, and the repository clock.
struct ClaimOwnershipRepositoryContext {
  std::string process_generation;
  std::shared_ptr<const time::RepositoryUtcClock> clock;

  // Whole milliseconds since 1970; nothing when there is no clock or it reads a
  // time before 1970, which no claim may carry.
  std::optional<std::int64_t> sample_epoch_ms() const;
};

// ---- Row reading ----

// A row that a reader refuses: the zero-based column and the reason. A NULL where
// a value is required, or a value of another storage type, is
// "column-type-invalid"; the record rules give their own reasons.
struct RowDecodeError {
  int column = 0;
  std::string reason;
};
inline constexpr const char* kColumnTypeInvalid = "column-type-invalid";

template <class T>
using Decoded = std::expected<T, RowDecodeError>;

// Typed column access on the current row of a statement.
class RowReader {
 public:
  explicit RowReader(const store::sqlite::Statement& stmt) : stmt_(stmt) {}
  Decoded<std::string> text(int column) const;
  Decoded<std::optional<std::string>> optional_text(int column) const;
  Decoded<std::int64_t> integer(int column) const;

 private:
  const store::sqlite::Statement& stmt_;
};

// The texts that name the failing stage of a list read.
struct ListReadContexts {
  std::string_view prepare;
  std::string_view query;  // binding
  std::string_view collect;  // stepping or a refused row
};

// Reads every row of `sql` with `decode`; all or nothing.
template <class Row>
RepositoryResult<std::vector<Row>> read_rows(store::sqlite::Connection& db, std::string_view sql,
                                             const std::vector<store::sqlite::Value>& params,
                                             Decoded<Row> (*decode)(const store::sqlite::Statement&),
                                             const ListReadContexts& contexts) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(database_error(contexts.prepare));
  if (auto bound = stmt->bind_all(params); !bound) return std::unexpected(database_error(contexts.query));
  std::vector<Row> rows;
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(database_error(contexts.collect));
    if (!*more) return rows;
    auto row = decode(*stmt);
    if (!row) return std::unexpected(database_error(contexts.collect));
    rows.push_back(std::move(*row));
  }
}

// The prepared statement positioned on its first row, nothing when it has none.
store::sqlite::Result<std::optional<store::sqlite::Statement>> position_on_first_row(
    store::sqlite::Connection& db, std::string_view sql, const std::vector<store::sqlite::Value>& params);

// Reads the first row of `sql` (any further row is ignored); nothing when there is
// none. Every failure is the database error of `context`.
template <class Row>
RepositoryResult<std::optional<Row>> read_first_row(store::sqlite::Connection& db, std::string_view sql,
                                                    const std::vector<store::sqlite::Value>& params,
                                                    Decoded<Row> (*decode)(const store::sqlite::Statement&),
                                                    std::string_view context) {
  auto rows = position_on_first_row(db, sql, params);
  if (!rows) return std::unexpected(database_error(context));
  if (!*rows) return std::optional<Row>();
  auto row = decode(**rows);
  if (!row) return std::unexpected(database_error(context));
  return std::optional<Row>(std::move(*row));
}

// The fixed SELECT lists (every column in table order, then FROM and the table).
const std::string& attempt_select();
const std::string& claim_select();
const std::string& outbox_select();

Decoded<ProvisioningOperationAttempt> attempt_from_row(const store::sqlite::Statement& row);
Decoded<ProvisioningActiveClaim> claim_from_row(const store::sqlite::Statement& row);
Decoded<ProvisioningAuditOutbox> outbox_from_row(const store::sqlite::Statement& row);

// A text or NULL as a bound value.
store::sqlite::Value text_or_null(const std::optional<std::string>& text);

// ---- Single-row operations ----

// Inserts an active attempt in phase "preflight", revision 0, no effects, starting
// no chain; `started_at` and `updated_at` are `started_at`.
RepositoryResult<void> insert_attempt(store::sqlite::Connection& db, std::string_view operation_id,
                                      std::string_view scope_kind, std::string_view owner_type,
                                      std::string_view owner_id, const std::optional<std::string>& manuscript_channel,
                                      const std::optional<std::string>& aggregate_operation_id,
                                      std::string_view intent, std::string_view trigger_kind,
                                      std::string_view started_at);

// Inserts a claim with revision 0; `claimed_at` is also the first `last_progress_at`.
RepositoryResult<void> insert_claim(store::sqlite::Connection& db, std::string_view claim_id,
                                    std::string_view scope_kind, std::string_view owner_type,
                                    std::string_view owner_id, const std::optional<std::string>& manuscript_channel,
                                    std::string_view operation_id, std::string_view claim_owner_token,
                                    std::string_view claimed_at, std::string_view last_heartbeat_at);

RepositoryResult<std::optional<ProvisioningOperationAttempt>> read_operation_attempt(store::sqlite::Connection& db,
                                                                                    std::string_view operation_id);
RepositoryResult<std::optional<ProvisioningActiveClaim>> read_active_claim_for_operation(
    store::sqlite::Connection& db, std::string_view operation_id);

// Deletes the claim exactly as it was read (id, operation, owner token, revision).
RepositoryResult<void> release_active_claim_cas(store::sqlite::Connection& db, const ProvisioningActiveClaim& claim);

// Queues the 'pending' outbox row of a terminal operation and reads it back.
RepositoryResult<ProvisioningAuditOutbox> insert_pending_audit_outbox(store::sqlite::Connection& db,
                                                                     std::string_view operation_id,
                                                                     std::string_view created_at);

// Every attempt but the completed ones, by `started_at`, then `operation_id`.
RepositoryResult<std::vector<ProvisioningOperationAttempt>> list_runtime_issue_candidate_attempts(
    store::sqlite::Connection& db);

}  // namespace tarvend::provisioning_journal
