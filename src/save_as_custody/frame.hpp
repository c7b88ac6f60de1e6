#pragma once
// What every custody, finalization and recovery command shares: the refusal type
// (which keeps a failed COMMIT apart from a plain failure), the BEGIN IMMEDIATE frame,
// the in-connection reads of a receipt and a finalization row, and the finalization
// clock.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "save_as/journal_env.hpp"
#include "save_as/record.hpp"
#include "save_as_custody/records.hpp"
#include "store/sqlite.hpp"

namespace tarvend::save_as_custody {

namespace sqlite = store::sqlite;

// A refused call: the reply text, and whether the refusal is a COMMIT that failed, so
// that the write may have landed and the caller must read the rows back.
struct CustodyFailure {
  std::string text;
  bool commit_outcome_unknown = false;
  bool operator==(const CustodyFailure&) const = default;
};

template <class T>
using Outcome = std::expected<T, CustodyFailure>;

inline std::unexpected<CustodyFailure> refuse(std::string_view text) {
  return std::unexpected(CustodyFailure{std::string(text), false});
}

// What a command's work inside its transaction ends with: a value to reply, and
// whether it wrote (then the transaction commits) or not (then it rolls back).
template <class T>
struct Settled {
  T value;
  bool wrote = false;
};

// Runs `work` (returning Outcome<Settled<T>>) inside "BEGIN IMMEDIATE" on `db`. A
// failed BEGIN is `begin_failure`; a refusal or a reply without a write rolls back;
// a failed COMMIT is `commit_lost`, marked as an open outcome, after the guard rolled
// back whatever is still open.
template <class T, class Work>
Outcome<T> in_immediate_transaction(sqlite::Connection& db, std::string_view begin_failure,
                                    std::string_view commit_lost, Work&& work) {
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return refuse(begin_failure);
  Outcome<Settled<T>> settled = work();
  if (!settled) return std::unexpected(std::move(settled).error());
  if (!settled->wrote) return std::move(settled->value);
  if (auto committed = tx->commit(); !committed) {
    tx->rollback();
    return std::unexpected(CustodyFailure{std::string(commit_lost), true});
  }
  return std::move(settled->value);
}

// Opens the command's connection; the connection service's own text on failure.
Outcome<sqlite::Connection> open_connection(const save_as::JournalEnv& env);

using FinalizationWritten = Settled<SaveAsFinalizationRecord>;

// One finalization writer: its own connection and one BEGIN IMMEDIATE transaction, a
// failed BEGIN or COMMIT both SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN.
template <class Work>
Outcome<SaveAsFinalizationRecord> finalization_command(const save_as::JournalEnv& env, Work&& work);

// The finalization row as stored after the command's write, inside its transaction;
// no row is SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN.
Outcome<FinalizationWritten> finalization_after_write(sqlite::Connection& db, std::string_view operation_id);

// A compare-and-set write: an SQL failure is SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN, a
// changed-row count other than one is `conflict`.
Outcome<void> finalization_cas(sqlite::Connection& db, std::string_view sql,
                               const std::vector<sqlite::Value>& params, std::string_view conflict);

// The receipt of `operation_id` on the caller's connection; any failure is
// SAVE_AS_CUSTODY_READBACK_FAILED.
Outcome<std::optional<CandidateCustodyRecord>> readback_custody_in_connection(sqlite::Connection& db,
                                                                              std::string_view operation_id);

// The finalization row of `operation_id`; any failure is
// SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN.
Outcome<std::optional<SaveAsFinalizationRecord>> readback_finalization_in_connection(sqlite::Connection& db,
                                                                                     std::string_view operation_id);

// The rows of a query that selects finalization_select_list() first, in query order.
sqlite::Result<std::vector<SaveAsFinalizationRecord>> query_finalizations(sqlite::Connection& db,
                                                                          std::string_view sql,
                                                                          const std::vector<sqlite::Value>& params);

// The six custody texts the finalization decides by.
struct CustodyIdentity {
  std::string receipt_id;
  std::string owner_type;
  std::string owner_id;
  std::string channel;
  std::string candidate_file_ref_id;
  std::string current_custody_authority;
};

// The receipt's identity and holder; a missing receipt and every failure are
// SAVE_AS_FINALIZATION_CUSTODY_CONFLICT.
Outcome<CustodyIdentity> custody_identity(sqlite::Connection& db, std::string_view operation_id);

// The journal row of `operation_id` on the caller's connection, with the journal's
// read failure replaced by `read_failure` when one is given.
Outcome<std::optional<save_as::SaveAsOperationRecord>> journal_row(sqlite::Connection& db,
                                                                   std::string_view operation_id,
                                                                   std::optional<std::string_view> read_failure);

// The finalization clock: the current time, or `previous` plus one millisecond when
// `previous` lies ahead of it. The clock reads whole milliseconds, so a `previous` in
// the clock's own millisecond counts as earlier than the true current time and the
// result repeats it; a `previous` that is no RFC 3339 time counts as earlier.
std::string now_after(std::string_view previous, const time::RepositoryUtcClock& clock);

// Custody times: the current time alone.
std::string custody_now(const time::RepositoryUtcClock& clock);

// A value with no character left once Unicode white space is cut from both ends.
bool is_blank(std::string_view text);

// A store failure with its text after `prefix` ("CODE:" and the store's message).
CustodyFailure store_failure(std::string_view prefix, const sqlite::Error& error);

template <class Work>
Outcome<SaveAsFinalizationRecord> finalization_command(const save_as::JournalEnv& env, Work&& work) {
  auto db = open_connection(env);
  if (!db) return std::unexpected(db.error());
  constexpr std::string_view unknown = "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN";
  return in_immediate_transaction<SaveAsFinalizationRecord>(*db, unknown, unknown, [&]() { return work(*db); });
}

}  // namespace tarvend::save_as_custody
