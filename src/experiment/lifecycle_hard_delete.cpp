// The permanent removal of a soft-deleted experiment's or run's metadata behind a
// single-use preflight token.
#include "experiment/experiment_run_lifecycle.hpp"
#include "store/db.hpp"

namespace tarvend::experiment {

namespace {

// Looks only at the kind and not at the count, so a listed dependency matches even if its count is
// 0.
bool has_kind(const LifecyclePreflight& preflight, std::initializer_list<std::string_view> kinds) {
  for (const auto& dependency : preflight.blocking_dependencies) {
    for (std::string_view kind : kinds) {
      if (dependency.kind == kind) return true;
    }
  }
  return false;
}

// One delete of the permanent removal; ?1 and ?2 take the owner id alone, or the
// owner type and the owner id.
struct HardDeleteStatement {
  std::string sql;
  // Must agree with the placeholders in `sql`: true for statements that use ?1 for the type and ?2
  // for the id, false where ?1 is the id.
  bool binds_owner_type = false;
};

// The deletes in their order. Relations go first so the row's own delete meets no
// reference; bindings go before file references because each of their file-reference
// columns restricts the deletion of the row it names. Only terminal switch recoveries
// and Save As operations are removed: open ones block in the preflight.
std::vector<HardDeleteStatement> hard_delete_statements(OwnerType type) {
  const bool experiment = type == OwnerType::Experiment;
  std::vector<HardDeleteStatement> out;
  // The same table serves both owner types through different columns: an experiment loses all its
  // representative rows, a run only the rows that name it.
  out.push_back({experiment ? "DELETE FROM experiment_representative_runs WHERE experiment_id=?1"
                            : "DELETE FROM experiment_representative_runs WHERE run_id=?1"});
  if (experiment) {
    out.push_back({"DELETE FROM experiment_manuscript_switch_recoveries\n"
                   "WHERE experiment_id=?1 AND phase IN ('resolved','cancelled_safe')"});
  }
  out.push_back({"DELETE FROM manuscript_bindings WHERE owner_type=?1 AND owner_id=?2", true});
  out.push_back({"DELETE FROM file_refs WHERE owner_type=?1 AND owner_id=?2", true});
  if (experiment) {
    // The owner type is written into the text here, so the id is the only parameter and the flag
    // stays false.
    out.push_back({"DELETE FROM manuscript_save_as_operations\n"
                   "WHERE owner_type='experiment' AND owner_id=?1 AND channel='primary'\n"
                   "AND stage IN ('completed','pre_d1_closed')"});
  }
  return out;
}

Result<void> run_hard_delete_statement(sqlite::Connection& db, const HardDeleteStatement& statement,
                                       std::string_view owner_type, std::string_view owner_id) {
  std::vector<sqlite::Value> params;
  // The type has to be added before the id, since parameters are bound by position.
  if (statement.binds_owner_type) params.emplace_back(std::string(owner_type));
  params.emplace_back(std::string(owner_id));
  // A failure makes the caller return before its commit, so none of the deletes is committed.
  if (auto r = sqlite::execute(db, statement.sql, params); !r) return fail(transaction_failed(r.error().message));
  return {};
}

// The checks after the commit: every query runs before the counts are judged.
Result<void> verify_after_commit(sqlite::Connection& db, OwnerType type, std::string_view owner_id,
                                 const std::string& log_id) {
  // Table names come from the owner type's constants, while ids are bound as parameters. The
  // owner, its relations, bindings and file references must count 0, and the log row written by
  // this removal must count 1.
  const std::string t(owner_type_text(type));
  const std::string id(owner_id);
  struct Check {
    std::string sql;
    std::vector<sqlite::Value> params;
    std::int64_t expected;
  };
  const std::vector<Check> checks = {
      {"SELECT COUNT(*) FROM " + std::string(owner_table(type)) + " WHERE id=?1", {id}, 0},
      {type == OwnerType::Experiment ? "SELECT COUNT(*) FROM experiment_representative_runs WHERE experiment_id=?1"
                                     : "SELECT COUNT(*) FROM experiment_representative_runs WHERE run_id=?1",
       {id},
       0},
      {"SELECT COUNT(*) FROM manuscript_bindings WHERE owner_type=?1 AND owner_id=?2", {t, id}, 0},
      {"SELECT COUNT(*) FROM file_refs WHERE owner_type=?1 AND owner_id=?2", {t, id}, 0},
      {"SELECT COUNT(*) FROM operation_logs WHERE id=?1 AND status='success'", {log_id}, 1},
  };
  // A flag rather than an early return: if the first count is wrong and a later query fails, the
  // error carries that query's message instead of the bare code.
  bool all_as_expected = true;
  for (const auto& check : checks) {
    auto value = sqlite::query_int(db, check.sql, check.params);
    if (!value) return fail(std::string(kPostCommitVerifyFailed) + ": " + value.error().message);
    if (*value != check.expected) all_as_expected = false;
  }
  if (!all_as_expected) return fail(std::string(kPostCommitVerifyFailed));
  return {};
}

}  // namespace

// The order of the tests decides the code when several apply. A soft-deleted experiment with both
// runs and literature links gives LIFECYCLE_RUNS_EXIST, and the links show up only once the runs
// are gone.
Result<void> validate_hard_delete_preflight(const LifecyclePreflight& preflight) {
  if (!preflight.deleted) return fail(std::string(kOwnerNotDeleted));
  if (has_kind(preflight, {"runs"})) return fail(std::string(kRunsExist));
  if (preflight.metric_count > 0) return fail(std::string(kMetricsExist));
  if (has_kind(preflight, {"resultItems", "literatureLinks", "outputSourceLinks", "fileRefInboundReferences",
                           "outputConversionRelations"})) {
    return fail(std::string(kSourceDependenciesExist));
  }
  // Catches every blocking kind not named above, so a kind newly added to the preflight stops the
  // removal even before it gets a code of its own here.
  if (!preflight.blocking_dependencies.empty()) return fail(std::string(kBusinessDependenciesExist));
  return {};
}

Result<LifecycleIssuedToken> issue_preflight_token_in_connection(sqlite::Connection& db, LifecycleTokenStore& store,
                                                                 const LifecycleTokenIssueInput& input) {
  auto preflight = preflight_in_connection(db, input.owner_type, input.owner_id);
  if (!preflight) return fail(preflight.error());
  // The rules come before the digest comparison, so an owner that is not soft-deleted is reported
  // as such even when the caller's digest is out of date.
  if (auto valid = validate_hard_delete_preflight(*preflight); !valid) return fail(valid.error());
  if (preflight->state_digest != input.expected_state_digest) return fail(std::string(kOwnerChanged));
  // Read last, so that a refused request never gets as far as the clock or the token store.
  auto now = store.unix_time_ms();
  if (!now) return fail(now.error());
  return store.issue(input, std::move(preflight->state_digest), *now);
}

// The token is kept in `store`, so the confirmation must be given the same store object.
Result<LifecycleIssuedToken> db_issue_experiment_run_lifecycle_preflight_token(app::AppHandle& app,
                                                                               LifecycleTokenStore& store,
                                                                               const LifecycleTokenIssueInput& input) {
  auto db = store::open_connection(app);
  if (!db) return fail(db.error());
  return issue_preflight_token_in_connection(*db, store, input);
}

Result<LifecycleMutationResult> db_confirm_experiment_run_hard_metadata_delete(app::AppHandle& app,
                                                                              LifecycleTokenStore& store,
                                                                              const HardMetadataDeleteInput& input) {
  // A clock failure leaves the token untouched; once it is consumed it stays spent.
  auto now = store.unix_time_ms();
  if (!now) return fail(now.error());
  // The token is spent before the database is opened. If opening then fails, nothing has been
  // deleted, but a new token must be issued for another attempt.
  auto token = store.consume(input.preflight_token, *now);
  if (!token) return fail(token.error());
  auto db = store::open_connection(app);
  if (!db) return fail(db.error());
  return confirm_hard_delete_in_connection(*db, *token, input);
}

Result<LifecycleMutationResult> confirm_hard_delete_in_connection(sqlite::Connection& db,
                                                                  const StoredLifecycleToken& token,
                                                                  const HardMetadataDeleteInput& input) {
  // Set before BEGIN IMMEDIATE, which asks for the write lock at once: with another writer active
  // it waits up to 5000 ms instead of failing immediately.
  if (auto r = db.exec("PRAGMA busy_timeout = 5000;"); !r) return fail(transaction_failed(r.error().message));
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return fail(transaction_failed(tx.error().message));

  // Inside the write transaction no other writer can change what the digest covers.
  auto preflight = preflight_in_connection(db, token.owner_type, token.owner_id);
  if (!preflight) return fail(preflight.error());
  if (auto valid = validate_hard_delete_preflight(*preflight); !valid) return fail(valid.error());
  // Catches changes made between issue and confirmation. If the digest covers a relation row added
  // in that time, the digests differ and the removal ends before its first delete.
  if (preflight->state_digest != token.state_digest) return fail(std::string(kOwnerChanged));
  // The preflight accepted the owner type, so it is one of the two.
  const OwnerType type = *parse_owner_type(token.owner_type);

  for (const auto& statement : hard_delete_statements(type)) {
    if (auto r = run_hard_delete_statement(db, statement, token.owner_type, token.owner_id); !r) return fail(r.error());
  }
  // The condition on deleted_at repeats the soft-delete rule in the statement itself, so an active
  // owner's row would not match.
  const std::string owner_delete =
      "DELETE FROM " + std::string(owner_table(type)) + " WHERE id=?1 AND deleted_at IS NOT NULL";
  if (auto r = sqlite::execute(db, owner_delete, {token.owner_id}); !r) {
    return fail(transaction_failed(r.error().message));
  }
  // changes() reports on the latest statement, so it must be read before write_log inserts its
  // row. A result of 0 means that no owner row matched, and the function returns without
  // committing.
  if (db.changes() != 1) return fail(std::string(kOwnerChanged));

  const LifecycleMutationInput log_input{token.owner_type, token.owner_id, input.occurred_at, input.operation_id};
  // The counts come from the preflight, which ran before the deletes in this same transaction.
  // With 2 representative relations, 1 binding and 3 file references, the log details hold 2, 1
  // and 3. The spent token serves as the correlation id.
  const LifecycleLogDetails details{"deleted",
                                    "hardDeleted",
                                    preflight->representative_relation_ids.size(),
                                    preflight->binding_ids.size(),
                                    preflight->file_ref_ids.size(),
                                    input.preflight_token};
  // Written before the commit so that the removal and its log row become permanent together or not
  // at all.
  auto log_id = write_log(db, log_input, "hard_delete", details);
  if (!log_id) return fail(log_id.error());
  if (auto committed = tx->commit(); !committed) return fail(transaction_failed(committed.error().message));

  // By now the removal is permanent. An error from this check reports a doubt about the outcome
  // and undoes nothing, so a caller must not read it as "nothing was deleted".
  if (auto verified = verify_after_commit(db, type, token.owner_id, *log_id); !verified) {
    return fail(verified.error());
  }
  // `changed` is always true here, as every other outcome is returned as an error.
  return LifecycleMutationResult{token.owner_type, token.owner_id, true, std::move(*log_id)};
}

}  // namespace tarvend::experiment
