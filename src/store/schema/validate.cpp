/*
 * Decides whether an opened database has the shape the program expects and answers with the first
 * mismatch as a labelled error. validate_current_schema runs a fixed list of checks, and the
 * helpers above it turn three kinds of evidence into the same SchemaResult: catalogue queries made
 * here, probes from the store, and hooks that owners install in OwnerSteps.
 * validate_global_schema_current runs that list first, then compares user_version and calls two
 * further hooks. The queries written here only read. Required tables are tested first because
 * later checks query several of them directly.
 */
#include "store/schema/validate.hpp"

#include <array>
#include <cctype>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/schema/experiment_six_field_schema.hpp"
#include "store/schema/probes.hpp"
#include "store/schema/shape_checks.hpp"
#include "store/schema/steps_24_39.hpp"
#include "store/start_stage.hpp"

namespace tarvend::store::schema {

using sqlite::Connection;

namespace {

// The list order decides which missing table is reported, as the check stops at the first.
// ai_context_requests, ai_standard_results and manuscript_save_as_finalizations are not listed;
// the owner checks labelled with those names answer for them. The array size has to grow with each
// name added.
constexpr std::array<std::string_view, 40> kRequiredTables = {
    "schema_migrations",
    "milestones",
    "tasks",
    "experiments",
    "experiment_runs",
    "experiment_representative_runs",
    "result_metrics",
    "file_refs",
    "manuscript_bindings",
    "manuscript_save_as_candidate_custody",
    "managed_root_settings",
    "literatures",
    "literature_links",
    "result_items",
    "findings",
    "output_candidates",
    "output_gaps",
    "outputs",
    "output_conversion_relations",
    "output_source_links",
    "output_gap_feedback_cards",
    "research_trace_event_preferences",
    "operation_logs",
    "recycle_entries",
    "review_lifecycle_actions",
    "review_structured_states",
    "experiment_run_manuscript_switch_recoveries",
    "experiment_manuscript_switch_recoveries",
    "manuscript_provisioning_operation_attempts",
    "manuscript_provisioning_active_claims",
    "manuscript_provisioning_literature_child_states",
    "manuscript_provisioning_audit_outbox",
    "manuscript_provisioning_step_plans",
    "manuscript_provisioning_step_progress",
    "manuscript_save_as_operations",
    "formal_switch_operations",
    "ai_conversations",
    "ai_messages",
    "ai_call_attempts",
    "ai_call_attempt_file_ref_authorizations",
};

// Steps 43 and 44 drop these two, so either one still being present means the database does not
// match the result of the ladder.
constexpr std::array<std::string_view, 2> kRemovedTables = {"experiment_manuscript_save_as_operations",
                                                            "experiment_run_manuscript_save_as_operations"};

// One expected index. check_indexes hands these four fields to index_matches_contract, so when the
// ladder changes the table, uniqueness or columns of an index listed below, the entry has to
// change with it or validation fails.
struct IndexContract {
  std::string_view index;
  std::string_view table;
  bool unique;
  std::vector<std::string> columns;
};

// Built once, on the first call, and shared afterwards; the caller gets a reference to that
// constant list.
const std::vector<IndexContract>& index_contracts() {
  // The two default_folder_owner indexes have the same table, columns and uniqueness, so this
  // contract tells them apart by name alone. It has no field for a WHERE condition, so none is
  // compared through it.
  static const std::vector<IndexContract> contracts = {
      {"idx_file_refs_identity",
       "file_refs",
       true,
       {"owner_type", "owner_id", "manuscript_channel", "resource_kind", "file_role", "location_mode",
        "path_identity_key"}},
      {"idx_file_refs_experiment_default_folder_owner", "file_refs", true, {"owner_type", "owner_id"}},
      {"idx_file_refs_experiment_run_default_folder_owner", "file_refs", true, {"owner_type", "owner_id"}},
      {"idx_manuscript_bindings_default_folder", "manuscript_bindings", false, {"default_folder_file_ref_id"}},
      {"idx_file_refs_candidate_request", "file_refs", true, {"owner_type", "owner_id", "candidate_request_id"}},
      {"idx_manuscript_bindings_default_manuscript", "manuscript_bindings", false, {"default_manuscript_file_ref_id"}},
      {"idx_manuscript_bindings_current", "manuscript_bindings", false, {"current_file_ref_id"}},
  };
  return contracts;
}

// Each pair is an index name and the word for its owner in the error text. Unlike the contracts
// above, these must be absent.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kObsoleteIndexes = {{
    {"idx_file_refs_experiment_managed_manuscript_owner", "Experiment"},
    {"idx_file_refs_experiment_run_managed_manuscript_owner", "ExperimentRun"},
}};

// Ledger rows that must exist. The list is not an unbroken run: rows 43 and 44, for example, are
// written by their steps but not looked for here, and the effect of those steps is covered by
// kRemovedTables.
constexpr std::array<std::int64_t, 31> kMarkers = {17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 32, 35, 39,
                                                  40, 41, 42, 45, 46, 47, 48, 50, 51, 53, 54, 55, 56, 57, 58};

// One check of the list: its stage, version label and table, and how it fails.
struct Check {
  // Kept as a bare pointer, so the text must outlive the check; the callers here pass string
  // literals.
  const char* stage;
  // A label for the error, such as 19 for the channel checks or 59 for the required tables. It is
  // not compared with the database's user_version.
  std::int64_t version;
  // Empty when the failure belongs to no single table, as with the foreign key check over the
  // whole database.
  std::optional<std::string> table;

  SchemaInitializationError error(const char* code, std::string message) const {
    return schema_error(code, stage, version, table, std::move(message));
  }
  // A query error of the check.
  SchemaInitializationError query_error(const sqlite::Error& e) const {
    // A query that could not run gets the same code as a broken invariant; the message of the
    // SQLite error is what tells the two apart.
    return error(kSchemaInvariantFailed, e.message);
  }
};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // Only A to Z are changed, so the result does not depend on the locale and the bytes of
  // non-ASCII text stay as they are: "TEXT Primary" becomes "text primary".
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

// An owner's shape check: an unset hook fails like a shape that is not current.
SchemaResult<void> owner_check(Connection& db, const OwnerCheck& hook, const Check& check, const char* message) {
  const StartStage stage(check.stage);
  if (!hook) return std::unexpected(check.error(kSchemaInvariantFailed, message));
  // An error from the hook is passed on in its own words, whereas an answer of false gets the
  // caller's fixed message.
  auto current = hook(db);
  if (!current) return std::unexpected(check.error(kSchemaInvariantFailed, std::move(current).error()));
  if (!*current) return std::unexpected(check.error(kSchemaInvariantFailed, message));
  return {};
}

SchemaResult<void> check_required_tables(Connection& db) {
  const StartStage stage("required-table-check");
  for (auto table : kRequiredTables) {
    // A failed lookup is reported without a table, since it shows nothing about that table; only
    // one found to be absent gets kRequiredTableMissing and its name.
    auto present = table_exists(db, table);
    if (!present) {
      return std::unexpected(Check{"required-table-check", 59, std::nullopt}.query_error(present.error()));
    }
    if (!*present) {
      return std::unexpected(schema_error(kRequiredTableMissing, "required-table-check", 59, std::string(table),
                                          "required table is missing: " + std::string(table)));
    }
  }
  return {};
}

// The switch-recovery tables keep only the canonical write-back shape: no column or
// text about appending, and the write-back columns and phases present.
struct RecoveryContract {
  std::string_view table;
  // The three stages separate three failures: column_stage when the columns cannot be read,
  // sql_stage when the stored text cannot be read, and stage when both were read but the shape is
  // wrong.
  const char* stage;
  const char* column_stage;
  const char* sql_stage;
  const char* message;
  std::vector<std::string_view> required_columns;
  // Searched for in the lower-cased text, so a piece written with a capital letter could not
  // match. required_exact_text is searched for in the text as stored, where case counts.
  std::vector<std::string_view> required_lower_text;
  std::vector<std::string_view> required_exact_text;
};

SchemaResult<void> check_recovery_table(Connection& db, const RecoveryContract& contract) {
  const StartStage stage(contract.stage);
  const Check failed{contract.stage, 59, std::string(contract.table)};
  auto columns = table_columns(db, contract.table);
  if (!columns) {
    return std::unexpected(Check{contract.column_stage, 59, std::string(contract.table)}.query_error(columns.error()));
  }
  auto stored = table_sql(db, contract.table);
  if (!stored) {
    return std::unexpected(Check{contract.sql_stage, 59, std::string(contract.table)}.query_error(stored.error()));
  }
  // A table without a stored text counts as empty text. That lacks the phases both contracts
  // require, so it fails as not canonical and not as a query error.
  const std::string text = stored->value_or("");
  const std::string lower = lower_ascii(text);
  // The word is looked for anywhere in the CREATE text, also inside names and values, and then in
  // each column name: a column called Append_Digest would fail. From here on `ok` can only turn
  // from true to false, so one mismatch is enough and they share one message.
  bool ok = !contains(lower, "append");
  for (const auto& c : *columns) ok = ok && !contains(lower_ascii(c.name), "append");
  // Names are compared with their case. Extra columns are accepted as long as they do not contain
  // "append".
  for (auto required : contract.required_columns) {
    bool found = false;
    for (const auto& c : *columns) found = found || c.name == required;
    ok = ok && found;
  }
  for (auto piece : contract.required_lower_text) ok = ok && contains(lower, piece);
  for (auto piece : contract.required_exact_text) ok = ok && contains(text, piece);
  if (!ok) return std::unexpected(failed.error(kSchemaInvariantFailed, contract.message));
  return {};
}

SchemaResult<void> check_columns_exist(Connection& db, const Check& check, std::string_view table,
                                       std::initializer_list<std::string_view> columns,
                                       const std::function<std::string(std::string_view)>& message) {
  const StartStage stage(check.stage);
  // Stops at the first absent column. The message function is given the bare column name, so the
  // caller has to supply the table's name in the text.
  for (auto column : columns) {
    auto present = column_exists(db, table, column);
    if (!present) return std::unexpected(check.query_error(present.error()));
    if (!*present) return std::unexpected(check.error(kRequiredColumnMissing, message(column)));
  }
  return {};
}

// Columns that must exist and be NOT NULL, table by table, column by column.
SchemaResult<void> check_not_null_columns(Connection& db, const char* stage, std::int64_t version,
                                          std::initializer_list<std::string_view> tables,
                                          std::initializer_list<std::string_view> columns) {
  const StartStage note(stage);
  for (auto table : tables) {
    const Check check{stage, version, std::string(table)};
    for (auto column : columns) {
      // Both answers are fetched before either is judged, so a failed query is reported as such
      // and not as a missing column. An absent column and a nullable one then share one code and
      // one text.
      auto present = column_exists(db, table, column);
      if (!present) return std::unexpected(check.query_error(present.error()));
      auto not_null = column_is_not_null(db, table, column);
      if (!not_null) return std::unexpected(check.query_error(not_null.error()));
      if (!*present || !*not_null) {
        return std::unexpected(check.error(kRequiredColumnMissing, std::string(table) + "." + std::string(column) +
                                                                       " must exist and be NOT NULL"));
      }
    }
  }
  return {};
}

SchemaResult<void> check_probe(Connection& db, sqlite::Result<bool> (*probe)(Connection&), const Check& check,
                               const char* message) {
  const StartStage stage(check.stage);
  // A false answer carries kRequiredColumnMissing here, not kSchemaInvariantFailed as in
  // owner_check, even when the message also speaks of uniqueness or foreign keys.
  auto current = probe(db);
  if (!current) return std::unexpected(check.query_error(current.error()));
  if (!*current) return std::unexpected(check.error(kRequiredColumnMissing, message));
  return {};
}

SchemaResult<void> check_literature_channel(Connection& db) {
  const Check check{"literature-channel-data-check", 20, "manuscript_bindings"};
  const StartStage stage(check.stage);
  // Looks at rows, not at the shape of the tables. The two counts are added, so one offending file
  // reference and no binding gives 1 and fails; the error is labelled manuscript_bindings in
  // either case.
  auto count = sqlite::query_int(
      db,
      "SELECT (SELECT COUNT(*) FROM file_refs WHERE owner_type = 'literature' AND file_role = 'manuscript' AND "
      "manuscript_channel = 'primary') + (SELECT COUNT(*) FROM manuscript_bindings WHERE owner_type = 'literature' "
      "AND manuscript_channel = 'primary')");
  if (!count) return std::unexpected(check.query_error(count.error()));
  if (*count != 0) {
    return std::unexpected(
        check.error(kSchemaInvariantFailed, "Literature manuscript FileRefs and bindings must not use primary"));
  }
  return {};
}

SchemaResult<void> check_indexes(Connection& db) {
  const Check check{"required-index-check", 59, "manuscript_bindings"};
  const StartStage stage(check.stage);
  // The label says manuscript_bindings for the contracts on file_refs too, so the index name in
  // the text is what tells which one failed.
  for (const auto& c : index_contracts()) {
    auto matches = index_matches_contract(db, c.table, c.index, c.columns, c.unique);
    if (!matches) return std::unexpected(check.query_error(matches.error()));
    if (!*matches) {
      return std::unexpected(
          check.error(kSchemaInvariantFailed, "required index is missing or malformed: " + std::string(c.index)));
    }
  }
  const Check obsolete{"obsolete-index-check", 59, "file_refs"};
  const StartStage obsolete_stage(obsolete.stage);
  // Here finding the index is the failure, the reverse of the loop above. The lookup goes by name
  // alone.
  for (const auto& [index, owner] : kObsoleteIndexes) {
    auto present = index_exists(db, index);
    if (!present) return std::unexpected(obsolete.query_error(present.error()));
    if (*present) {
      return std::unexpected(obsolete.error(
          kSchemaInvariantFailed, "obsolete " + std::string(owner) + " per-owner manuscript index still exists"));
    }
  }
  return {};
}

SchemaResult<void> check_foreign_keys(Connection& db) {
  const Check check{"foreign-key-check", 59, std::nullopt};
  const StartStage stage(check.stage);
  // Without an argument the function scans the foreign keys of the whole database and gives one
  // row per violation. It does so whether or not enforcement is on, so rows written while it was
  // off are caught too.
  auto violations = sqlite::query_int(db, "SELECT COUNT(*) FROM pragma_foreign_key_check");
  if (!violations) return std::unexpected(check.query_error(violations.error()));
  if (*violations != 0) {
    return std::unexpected(check.error(kSchemaInvariantFailed, "SQLite foreign_key_check found " +
                                                                    std::to_string(*violations) + " violation(s)"));
  }
  // Enforcement is a setting of the connection and is not stored in the database file, so a file
  // without violations still fails here when this connection has it off.
  auto enabled = sqlite::query_int(db, "PRAGMA foreign_keys");
  if (!enabled) return std::unexpected(check.query_error(enabled.error()));
  if (*enabled != 1) return std::unexpected(check.error(kSchemaInvariantFailed, "SQLite foreign_keys pragma is not enabled"));
  return {};
}

SchemaResult<void> check_markers(Connection& db) {
  const StartStage stage("migration-marker-check");
  for (auto version : kMarkers) {
    const Check check{"migration-marker-check", version, std::nullopt};
    // Any count other than 1 fails. The version in the label is the marker itself, so the error
    // for row 32 carries 32 and not 59.
    auto count = sqlite::query_int(db, "SELECT COUNT(*) FROM schema_migrations WHERE version = ?1", {version});
    if (!count) return std::unexpected(check.query_error(count.error()));
    if (*count != 1) {
      return std::unexpected(
          check.error(kSchemaVersionInvalid, "schema migration marker " + std::to_string(version) + " is missing"));
    }
  }
  return {};
}

}  // namespace

SchemaResult<void> validate_current_schema(Connection& db, const OwnerSteps& owners) {
  using Step = std::function<SchemaResult<void>()>;
  // The lambdas capture db and owners by reference, which holds because the list lives only inside
  // this call. The order is part of the behaviour: the first failure is the one reported, so a new
  // check belongs after those whose tables or columns it relies on.
  const std::vector<Step> steps = {
      [&] { return check_required_tables(db); },
      [&]() -> SchemaResult<void> {
        constexpr const char* kStage = "experiment-six-field-column-check";
        const StartStage stage(kStage);
        // Calls the function of the same name in the experiment_six_field_schema namespace, so
        // this is no recursion. Only the message of its error is kept; the code, stage, version
        // and table are set here.
        auto six = experiment_six_field_schema::validate_current_schema(db);
        if (!six) {
          return std::unexpected(
              schema_error(kSchemaInvariantFailed, kStage, 59, "experiments", std::move(six).error().message));
        }
        return {};
      },
      [&] {
        // The label carries 59 where the text names version 53, so the stage is the surer guide to
        // this check. In the five owner checks that follow, label and text name the same version.
        return owner_check(db, owners.formal_switch_schema_is_current,
                           {"formal-switch-foundation-schema-check", 59, "formal_switch_operations"},
                           "v53 Formal Switch foundation schema is incomplete");
      },
      [&] {
        return owner_check(db, owners.review_structured_state_is_current,
                           {"review-structured-state-schema-check", 54, "review_structured_states"},
                           "v54 Review structured-state canonical authority is incomplete");
      },
      [&] {
        return owner_check(db, owners.ai_durable_foundation_is_current,
                           {"ai-durable-foundation-schema-check", 55, "ai_call_attempts"},
                           "v55 Conversation / Message / CallAttempt durable authority is incomplete");
      },
      [&] {
        return owner_check(db, owners.ai_attachment_authorization_is_current,
                           {"ai-attachment-authorization-schema-check", 56, "ai_call_attempt_file_ref_authorizations"},
                           "v56 CallAttempt FileRef authorization authority is incomplete");
      },
      [&] {
        return owner_check(db, owners.ai_context_request_is_current,
                           {"ai-context-request-schema-check", 57, "ai_context_requests"},
                           "v57 Same-Conversation Context Request authority is incomplete");
      },
      [&] {
        return owner_check(db, owners.ai_standard_result_is_current,
                           {"ai-standard-result-schema-check", 58, "ai_standard_results"},
                           "v58 Parse Draft / Standard Result durable authority is incomplete");
      },
      [&]() -> SchemaResult<void> {
        const StartStage stage("removed-table-check");
        // Presence is the failure here, even when the table holds no rows, because the lookup asks
        // only whether it exists.
        for (auto table : kRemovedTables) {
          const Check check{"removed-table-check", 59, std::string(table)};
          auto present = table_exists(db, table);
          if (!present) return std::unexpected(check.query_error(present.error()));
          if (*present) {
            return std::unexpected(check.error(kSchemaInvariantFailed, "removed owner-private Save As table is present"));
          }
        }
        return {};
      },
      [&] {
        // The empty list is required_lower_text: the declaration of operation_id is not tested for
        // the run table, unlike for the experiment table in the next check.
        return check_recovery_table(
            db, {"experiment_run_manuscript_switch_recoveries",
                 "experiment-run-switch-recovery-canonical-check",
                 "experiment-run-switch-recovery-column-check",
                 "experiment-run-switch-recovery-sql-check",
                 "Run switch recovery schema is not canonical writeback-only",
                 {"deterministic_writeback_version", "writeback_digest", "writeback_byte_length",
                  "writeback_verification_result"},
                 {},
                 {"writeback_unknown", "writeback_applied"}});
      },
      [&] {
        // Also requires operation_id to be declared as a text primary key. That piece is matched
        // in the lower-cased text with single spaces, so capitals in the stored text do not matter
        // but different spacing does. cancelled_safe is required here and not for the run table.
        return check_recovery_table(
            db, {"experiment_manuscript_switch_recoveries",
                 "experiment-switch-recovery-canonical-check",
                 "experiment-switch-recovery-column-check",
                 "experiment-switch-recovery-sql-check",
                 "Experiment switch recovery schema is not canonical writeback-only",
                 {"operation_id", "experiment_id", "manuscript_channel", "phase", "binding_id",
                  "outline_replacements_json", "deterministic_writeback_version", "writeback_digest",
                  "writeback_byte_length", "writeback_verification_result", "target_physical_revision"},
                 {"operation_id text primary key"},
                 {"writeback_unknown", "writeback_applied", "cancelled_safe"}});
      },
      [&] {
        return check_probe(db, manuscript_channel_schema_is_current,
                           {"manuscript-binding-check", 19, "manuscript_bindings"},
                           "manuscript binding channel columns, owner/channel uniqueness, or FileRef foreign keys "
                           "are invalid");
      },
      [&] {
        // The message function ignores its argument because a single column is checked; with a
        // second one it would have to use the name, as the next check does.
        return check_columns_exist(db, {"file-ref-channel-check", 19, "file_refs"}, "file_refs",
                                   {"manuscript_channel"},
                                   [](std::string_view) { return std::string("file_refs.manuscript_channel is missing"); });
      },
      [&] {
        return check_columns_exist(db, {"candidate-file-ref-metadata-check", 21, "file_refs"}, "file_refs",
                                   {"candidate_request_id", "candidate_occurred_at"},
                                   [](std::string_view c) { return "file_refs." + std::string(c) + " is missing"; });
      },
      [&]() -> SchemaResult<void> {
        // Makes the message function for one table: missing("experiments") applied to "other"
        // gives "experiments.other is missing". The table name is captured by value, so the
        // returned function does not refer to a parameter that is gone; its characters are those
        // of a string literal.
        const auto missing = [](std::string_view table) {
          return [table](std::string_view c) { return std::string(table) + "." + std::string(c) + " is missing"; };
        };
        // A Check labels one table, so the two tables need two calls under the same stage. A
        // failure on experiments returns before experiment_runs is looked at.
        if (auto r = check_columns_exist(db, {"experiment-business-model-check", 22, "experiments"}, "experiments",
                                         {"other"}, missing("experiments"));
            !r) {
          return r;
        }
        return check_columns_exist(db, {"experiment-business-model-check", 22, "experiment_runs"}, "experiment_runs",
                                   {"variable_parameter_summary", "summary_other"}, missing("experiment_runs"));
      },
      [&] {
        return check_not_null_columns(db, "experiment-workspace-title-identity-check", 24,
                                      {"experiments", "experiment_runs"}, {"workspace_title_identity"});
      },
      [&] {
        // Tests four pairs in this order: experiments.created_local_date,
        // experiments.created_local_time, then the same two columns of experiment_runs. The first
        // that is absent or nullable ends the check.
        return check_not_null_columns(db, "experiment-created-local-time-check", 23, {"experiments", "experiment_runs"},
                                      {"created_local_date", "created_local_time"});
      },
      [&] { return check_literature_channel(db); },
      [&] {
        return check_probe(db, managed_root_setting_schema_is_current,
                           {"managed-root-check", 18, "managed_root_settings"}, "managed root singleton schema is invalid");
      },
      [&] { return check_indexes(db); },
      [&] { return check_foreign_keys(db); },
      [&] {
        return owner_check(db, owners.provisioning_contract_is_valid,
                           {"manuscript-provisioning-operation-state-check", 40,
                            "manuscript_provisioning_operation_attempts"},
                           "Provisioning operation-state table, column, index, or ledger contract is invalid");
      },
      [&] {
        return owner_check(db, owners.save_as_schema_is_current,
                           {"manuscript-save-as-operation-check", 45, "manuscript_save_as_operations"},
                           "Typed owner-neutral Save As operation table or index contract is invalid");
      },
      [&] {
        return owner_check(db, owners.save_as_candidate_custody_is_current,
                           {"manuscript-save-as-candidate-custody-check", 46, "manuscript_save_as_candidate_custody"},
                           "Candidate custody receipt table or index contract is invalid");
      },
      [&] {
        return owner_check(db, owners.save_as_finalization_is_current,
                           {"manuscript-save-as-finalization-check", 47, "manuscript_save_as_finalizations"},
                           "Save As finalization request/decision/claim contract is invalid");
      },
      [&] {
        return owner_check(db, owners.review_lifecycle_action_is_current,
                           {"review-lifecycle-action-check", 50, "review_lifecycle_actions"},
                           "Review lifecycle action/effect schema contract is invalid");
      },
      [&] {
        // Labelled with the same table as the check before it but served by its own hook and
        // version, so the error shows whether version 50 or 51 is incomplete.
        return owner_check(db, owners.review_permanent_delete_is_current,
                           {"review-permanent-delete-foundation-check", 51, "review_lifecycle_actions"},
                           "Review permanent-delete durable authority foundation is invalid");
      },
      // The first form of this trigger collides with the unique sort index as soon as
      // rows are not stored in sort order; start-up replaces it before validating, so
      // only the current text is accepted here.
      [&]() -> SchemaResult<void> {
        const Check check{"representative-run-compact-trigger-check", 27, "experiment_representative_runs"};
        const StartStage stage(check.stage);
        // The answer does not tell an absent trigger from one with another text, so a single
        // message covers both. The comparison is on the exact text, so a change of spacing alone
        // counts as not current.
        auto current = representative_run_compact_trigger_is_current(db);
        if (!current) return std::unexpected(check.query_error(current.error()));
        if (!*current) {
          return std::unexpected(
              check.error(kSchemaInvariantFailed, "representative run compact trigger is missing or not current"));
        }
        return {};
      },
      [&] { return check_markers(db); },
  };
  // Nothing after a failed check runs, so one call reports one mismatch, and a database that gets
  // past it may still fail at a later entry.
  for (const auto& step : steps) {
    if (auto r = step(); !r) return r;
  }
  return {};
}

SchemaResult<void> validate_global_schema_current(Connection& db, const OwnerSteps& owners) {
  // Runs first because user_version is a plain number that a database can carry without having the
  // matching tables. validate_current_schema itself does not look at that number.
  if (auto r = validate_current_schema(db, owners); !r) return r;
  auto version = sqlite::user_version(db);
  if (!version) {
    return std::unexpected(
        schema_error(kSchemaVersionInvalid, "user-version-check", 61, std::nullopt, version.error().message));
  }
  // Tests for equality, not for a minimum: 60 and 62 are both refused. A newer version therefore
  // fails like an older one, and the text states the value found.
  if (*version != 61) {
    return std::unexpected(schema_error(kSchemaVersionInvalid, "user-version-check", 61, std::nullopt,
                                        "PRAGMA user_version is " + std::to_string(*version) + ", expected 61"));
  }
  // Holds pointers, so the hooks are not copied; they stay valid because owners outlives the loop.
  // The planning hook runs before the conversation hook, and a failure of the first skips the
  // second.
  const std::pair<const OwnerStep*, const char*> later[] = {
      {&owners.planning_validate_schema, "planning-schema-validate"},
      {&owners.conversation_validate_schema, "conversation-lifecycle-validate"},
  };
  for (const auto& [hook, stage] : later) {
    // An unset hook becomes an error with a text of its own, whereas owner_check gives it the same
    // text as a wrong shape. Either way the failure carries kMigrationFailed and version 61.
    auto checked = *hook ? (*hook)(db) : std::expected<void, std::string>(std::unexpect, "schema check is not installed");
    if (!checked) return std::unexpected(schema_error(kMigrationFailed, stage, 61, std::nullopt, checked.error()));
  }
  return {};
}

}  // namespace tarvend::store::schema
