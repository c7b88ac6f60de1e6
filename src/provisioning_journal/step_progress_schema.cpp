/*
 * Defines three SQLite tables for provisioning steps, tests whether a live database has exactly
 * their shape, and moves a database from the preceding operation-state schema to this one. The
 * migration checks its source, runs the SQL constants in order, creates the indexes, and then puts
 * the result through the same structural validator that the contract check uses later. Column
 * lists, index definitions and table shapes are static data shared by these paths, so a change to
 * a CREATE statement needs the matching change there, or the migration rejects its own output. No
 * function here begins, commits or rolls back a transaction.
 */
#include "provisioning_journal/step_progress_schema.hpp"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <new>
#include <set>
#include <tuple>

#include "common/fault_point.hpp"
#include "common/unicode.hpp"
#include "provisioning_journal/operation_state_schema.hpp"
#include "provisioning_journal/shape_probes.hpp"

namespace tarvend::provisioning_journal {

namespace sqlite = store::sqlite;

// Hash columns pair a length of 64 with NOT GLOB '*[^0-9a-f]*', which fails on a character outside
// lower-case hex, so an upper-case digest is refused. In the 'channel' scope, a 'literature' owner
// takes 'literature_outline' or 'dedicated_notes' while other owners take 'primary'. A step_count
// of 0 is accepted with intent 'recover' and refused with the other intents.
const std::string_view kStepPlansCreateSql = R"sql(CREATE TABLE manuscript_provisioning_step_plans (
  plan_id TEXT PRIMARY KEY CHECK (length(plan_id) = 64 AND plan_id NOT GLOB '*[^0-9a-f]*'),
  operation_id TEXT NOT NULL,
  plan_version INTEGER NOT NULL CHECK (plan_version = 1),
  plan_template_kind TEXT NOT NULL CHECK (plan_template_kind IN ('managed-primary', 'experiment-primary', 'experiment-run-primary', 'literature-aggregate', 'literature-channel')),
  plan_identity_fingerprint TEXT NOT NULL CHECK (length(plan_identity_fingerprint) = 64 AND plan_identity_fingerprint NOT GLOB '*[^0-9a-f]*'),
  precondition_snapshot_hash TEXT NOT NULL CHECK (length(precondition_snapshot_hash) = 64 AND precondition_snapshot_hash NOT GLOB '*[^0-9a-f]*'),
  fingerprint_profile TEXT NOT NULL DEFAULT 'restricted-jcs-sha256-v1' CHECK (fingerprint_profile = 'restricted-jcs-sha256-v1'),
  owner_type TEXT NOT NULL CHECK (owner_type IN ('experiment', 'experimentRun', 'literature', 'review', 'resultItem', 'finding', 'outputCandidate', 'outputGap', 'researchOutput')),
  owner_id TEXT NOT NULL CHECK (length(owner_id) BETWEEN 1 AND 128),
  scope_kind TEXT NOT NULL CHECK (scope_kind IN ('channel', 'literature-aggregate', 'literature-child')),
  manuscript_channel TEXT CHECK (manuscript_channel IS NULL OR manuscript_channel IN ('primary', 'literature_outline', 'dedicated_notes')),
  intent TEXT NOT NULL CHECK (intent IN ('create-default', 'retry', 'repair', 'recover')),
  canonical_resource_identity_hash TEXT NOT NULL CHECK (length(canonical_resource_identity_hash) = 64 AND canonical_resource_identity_hash NOT GLOB '*[^0-9a-f]*'),
  canonical_placement_identity_hash TEXT NOT NULL CHECK (length(canonical_placement_identity_hash) = 64 AND canonical_placement_identity_hash NOT GLOB '*[^0-9a-f]*'),
  parent_shared_identity_hash TEXT CHECK (parent_shared_identity_hash IS NULL OR (length(parent_shared_identity_hash) = 64 AND parent_shared_identity_hash NOT GLOB '*[^0-9a-f]*')),
  step_count INTEGER NOT NULL CHECK (step_count BETWEEN 0 AND 32),
  planner_version TEXT NOT NULL CHECK (length(planner_version) BETWEEN 1 AND 64),
  created_at TEXT NOT NULL CHECK (length(created_at) BETWEEN 20 AND 40),
  CHECK (
    (scope_kind = 'channel'
      AND manuscript_channel IS NOT NULL
      AND ((owner_type = 'literature' AND manuscript_channel IN ('literature_outline', 'dedicated_notes'))
        OR (owner_type <> 'literature' AND manuscript_channel = 'primary')))
    OR (scope_kind = 'literature-aggregate' AND owner_type = 'literature' AND manuscript_channel IS NULL)
    OR (scope_kind = 'literature-child' AND owner_type = 'literature'
      AND manuscript_channel IN ('literature_outline', 'dedicated_notes'))
  ),
  CHECK (step_count > 0 OR intent = 'recover'),
  FOREIGN KEY (operation_id)
    REFERENCES manuscript_provisioning_operation_attempts(operation_id) ON DELETE RESTRICT
))sql";

// The table CHECK ties each boundary to the timestamps and outcomes it may carry:
// 'effect-observed' needs started_at, effect_observed_at and an identity hash, while
// readback_verified_at and converged_at must still be NULL. An update that moves the boundary
// therefore has to set the matching columns in the same statement. A failed readback such as
// 'conflict' stays at 'started' with outcome 'unobserved'. Ordinals 0 to 31 fit the plan's limit
// of 32 steps. The two-column foreign key needs the unique index on (plan_id, operation_id) in
// step_progress_indexes, because SQLite demands a unique parent key over exactly those columns.
const std::string_view kStepProgressCreateSql = R"sql(CREATE TABLE manuscript_provisioning_step_progress (
  step_id TEXT PRIMARY KEY CHECK (length(step_id) = 64 AND step_id NOT GLOB '*[^0-9a-f]*'),
  plan_id TEXT NOT NULL,
  operation_id TEXT NOT NULL,
  step_ordinal INTEGER NOT NULL CHECK (step_ordinal BETWEEN 0 AND 31),
  step_kind TEXT NOT NULL CHECK (step_kind IN ('ensure-directory', 'ensure-manuscript', 'register-folder-fileref', 'register-manuscript-fileref', 'establish-binding', 'converge-default-current', 'converge-owner-metadata')),
  step_scope TEXT NOT NULL CHECK (step_scope IN ('primary', 'literature-aggregate', 'literature_outline', 'dedicated_notes')),
  step_version INTEGER NOT NULL CHECK (step_version = 1),
  is_required INTEGER NOT NULL DEFAULT 1 CHECK (is_required = 1),
  boundary TEXT NOT NULL DEFAULT 'intended' CHECK (boundary IN ('intended', 'started', 'effect-observed', 'readback-verified', 'converged')),
  effect_outcome TEXT NOT NULL DEFAULT 'unobserved' CHECK (effect_outcome IN ('unobserved', 'created', 'reused', 'updated', 'preserved', 'no-effect-proven')),
  readback_outcome TEXT NOT NULL DEFAULT 'not-run' CHECK (readback_outcome IN ('not-run', 'effect-observed', 'verified', 'verified-absent', 'wrong-type', 'identity-mismatch', 'containment-failed', 'conflict', 'unavailable')),
  observed_identity_hash TEXT CHECK (observed_identity_hash IS NULL OR (length(observed_identity_hash) = 64 AND observed_identity_hash NOT GLOB '*[^0-9a-f]*')),
  resource_record_id TEXT CHECK (resource_record_id IS NULL OR length(resource_record_id) BETWEEN 1 AND 128),
  effect_facts_schema_version INTEGER NOT NULL DEFAULT 1 CHECK (effect_facts_schema_version = 1),
  progress_revision INTEGER NOT NULL DEFAULT 0 CHECK (progress_revision >= 0),
  created_at TEXT NOT NULL CHECK (length(created_at) BETWEEN 20 AND 40),
  updated_at TEXT NOT NULL CHECK (length(updated_at) BETWEEN 20 AND 40),
  started_at TEXT,
  effect_observed_at TEXT,
  readback_verified_at TEXT,
  converged_at TEXT,
  CHECK (
    (boundary = 'intended' AND effect_outcome = 'unobserved' AND readback_outcome = 'not-run'
      AND observed_identity_hash IS NULL AND resource_record_id IS NULL AND started_at IS NULL
      AND effect_observed_at IS NULL AND readback_verified_at IS NULL AND converged_at IS NULL)
    OR (boundary = 'started'
      AND ((effect_outcome = 'unobserved' AND readback_outcome IN ('not-run', 'wrong-type', 'identity-mismatch', 'containment-failed', 'conflict', 'unavailable'))
        OR (effect_outcome = 'no-effect-proven' AND readback_outcome = 'verified-absent'))
      AND effect_observed_at IS NULL AND readback_verified_at IS NULL AND converged_at IS NULL
      AND started_at IS NOT NULL)
    OR (boundary = 'effect-observed' AND effect_outcome IN ('created', 'reused', 'updated', 'preserved')
      AND readback_outcome = 'effect-observed' AND observed_identity_hash IS NOT NULL
      AND started_at IS NOT NULL AND effect_observed_at IS NOT NULL
      AND readback_verified_at IS NULL AND converged_at IS NULL)
    OR (boundary = 'readback-verified' AND effect_outcome IN ('created', 'reused', 'updated', 'preserved')
      AND readback_outcome = 'verified' AND observed_identity_hash IS NOT NULL
      AND started_at IS NOT NULL AND effect_observed_at IS NOT NULL
      AND readback_verified_at IS NOT NULL AND converged_at IS NULL)
    OR (boundary = 'converged' AND effect_outcome IN ('created', 'reused', 'updated', 'preserved')
      AND readback_outcome = 'verified' AND observed_identity_hash IS NOT NULL
      AND started_at IS NOT NULL AND effect_observed_at IS NOT NULL
      AND readback_verified_at IS NOT NULL AND converged_at IS NOT NULL)
  ),
  FOREIGN KEY (plan_id, operation_id)
    REFERENCES manuscript_provisioning_step_plans(plan_id, operation_id) ON DELETE RESTRICT
))sql";

// Created under a temporary _v41 name because the old table still holds the final one;
// kLiteratureChildStatesReplaceSql renames it. The primary key and the two permitted channels
// limit an aggregate operation to two rows. An 'assigned' row must leave result_classification and
// next_action NULL, and when both are set on an unresolved row they must pair up, as 'retryable'
// does with 'retry'.
const std::string_view kLiteratureChildStatesBuildCreateSql =
    R"sql(CREATE TABLE manuscript_provisioning_literature_child_states_v41 (
  aggregate_operation_id TEXT NOT NULL,
  owner_type TEXT NOT NULL DEFAULT 'literature' CHECK (owner_type = 'literature'),
  owner_id TEXT NOT NULL CHECK (length(owner_id) BETWEEN 1 AND 128),
  manuscript_channel TEXT NOT NULL CHECK (manuscript_channel IN ('literature_outline', 'dedicated_notes')),
  current_operation_id TEXT NOT NULL,
  current_operation_scope_kind TEXT NOT NULL CHECK (current_operation_scope_kind IN ('literature-aggregate', 'literature-child')),
  revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
  child_summary_status TEXT NOT NULL DEFAULT 'assigned' CHECK (child_summary_status IN ('assigned', 'terminal-completed', 'terminal-unresolved')),
  result_classification TEXT CHECK (result_classification IS NULL OR result_classification IN ('completed', 'retryable', 'repair-required', 'provisioning-recovery-required', 'lifecycle-decision-required', 'blocked')),
  next_action TEXT CHECK (next_action IS NULL OR next_action IN ('none', 'retry', 'repair', 'recover', 'lifecycle-decision', 'stop')),
  default_readiness TEXT NOT NULL DEFAULT 'not-verified' CHECK (default_readiness IN ('ready', 'not-ready', 'not-verified')),
  final_verification_outcome TEXT NOT NULL DEFAULT 'not-run' CHECK (final_verification_outcome IN ('not-run', 'passed', 'not-passed', 'not-verified')),
  original_cause_code TEXT CHECK (original_cause_code IS NULL OR length(original_cause_code) BETWEEN 1 AND 128),
  updated_at TEXT NOT NULL CHECK (length(updated_at) BETWEEN 20 AND 40),
  PRIMARY KEY (aggregate_operation_id, manuscript_channel),
  CHECK (
    (child_summary_status = 'assigned' AND result_classification IS NULL AND next_action IS NULL)
    OR (child_summary_status = 'terminal-completed' AND result_classification = 'completed'
      AND next_action = 'none' AND default_readiness = 'ready' AND final_verification_outcome = 'passed')
    OR (child_summary_status = 'terminal-unresolved'
      AND ((result_classification = 'retryable' AND next_action = 'retry')
        OR (result_classification = 'repair-required' AND next_action = 'repair')
        OR (result_classification = 'provisioning-recovery-required' AND next_action = 'recover')
        OR (result_classification = 'lifecycle-decision-required' AND next_action = 'lifecycle-decision')
        OR (result_classification = 'blocked' AND next_action = 'stop')))
  ),
  FOREIGN KEY (aggregate_operation_id)
    REFERENCES manuscript_provisioning_operation_attempts(operation_id) ON DELETE RESTRICT,
  FOREIGN KEY (current_operation_id)
    REFERENCES manuscript_provisioning_operation_attempts(operation_id) ON DELETE RESTRICT
))sql";

// A row without a child operation falls back to its aggregate: with current_child_operation_id
// NULL and aggregate 'A', the new current_operation_id is 'A' and its scope
// 'literature-aggregate'. A NULL or 'active' status becomes 'assigned', 'terminal-completed' stays
// as it is, and other statuses become 'terminal-unresolved'. Copied rows must also satisfy the
// CHECK constraints of the new table.
const std::string_view kLiteratureChildStatesCopySql =
    R"sql(INSERT INTO manuscript_provisioning_literature_child_states_v41 (
  aggregate_operation_id, owner_type, owner_id, manuscript_channel, current_operation_id,
  current_operation_scope_kind, revision, child_summary_status, result_classification, next_action,
  default_readiness, final_verification_outcome, original_cause_code, updated_at
)
SELECT
  aggregate_operation_id, owner_type, owner_id, manuscript_channel,
  COALESCE(current_child_operation_id, aggregate_operation_id),
  CASE WHEN current_child_operation_id IS NULL THEN 'literature-aggregate' ELSE current_child_scope_kind END,
  revision,
  CASE
    WHEN operation_status = 'terminal-completed' THEN 'terminal-completed'
    WHEN operation_status IS NULL OR operation_status = 'active' THEN 'assigned'
    ELSE 'terminal-unresolved'
  END,
  result_classification, next_action, default_readiness, final_verification_outcome, original_cause_code,
  updated_at
FROM manuscript_provisioning_literature_child_states)sql";

// The drop has to come first, since SQLite refuses to rename a table to a name in use. Dropping
// the old table also removes its indexes, which is why the indexes for this table are created
// after this step. Both statements travel in one string, so they are run by a single exec call.
const std::string_view kLiteratureChildStatesReplaceSql =
    "DROP TABLE manuscript_provisioning_literature_child_states;\n"
    "ALTER TABLE manuscript_provisioning_literature_child_states_v41 "
    "RENAME TO manuscript_provisioning_literature_child_states;";

namespace {


// Builds the expected row for a TEXT column. A pk of 0 means the column is outside the primary
// key; otherwise it is the 1-based position within the key.
ExpectedColumn text(std::string_view name, bool not_null, std::optional<std::string_view> dflt = std::nullopt,
                    std::int64_t pk = 0) {
  return ExpectedColumn{name, "TEXT", dflt, pk, not_null};
}
// Integer columns in these tables are all NOT NULL and outside the primary key, so both facts are
// fixed here; a nullable integer column would need a different helper.
ExpectedColumn integer(std::string_view name, std::optional<std::string_view> dflt = std::nullopt) {
  return ExpectedColumn{name, "INTEGER", dflt, 0, true};
}

}  // namespace

// Order matters, because columns_match compares by position. plan_id is listed as nullable since
// its declaration says PRIMARY KEY without NOT NULL, and SQLite does not infer NOT NULL for a TEXT
// key. The default for fingerprint_profile keeps its inner single quotes because SQLite reports a
// default as SQL text.
const std::vector<ExpectedColumn>& step_plan_columns() {
  static const std::vector<ExpectedColumn> columns{
      text("plan_id", false, std::nullopt, 1),
      text("operation_id", true),
      integer("plan_version"),
      text("plan_template_kind", true),
      text("plan_identity_fingerprint", true),
      text("precondition_snapshot_hash", true),
      text("fingerprint_profile", true, "'restricted-jcs-sha256-v1'"),
      text("owner_type", true),
      text("owner_id", true),
      text("scope_kind", true),
      text("manuscript_channel", false),
      text("intent", true),
      text("canonical_resource_identity_hash", true),
      text("canonical_placement_identity_hash", true),
      text("parent_shared_identity_hash", false),
      integer("step_count"),
      text("planner_version", true),
      text("created_at", true),
  };
  return columns;
}

// Follows the declaration order of kStepProgressCreateSql. Defaults are SQL text, so a string
// default carries quotes, as in "'intended'", while a numeric one is bare, as in "0". The four
// boundary timestamps are nullable because a step fills them as it advances.
const std::vector<ExpectedColumn>& step_progress_columns() {
  static const std::vector<ExpectedColumn> columns{
      text("step_id", false, std::nullopt, 1),
      text("plan_id", true),
      text("operation_id", true),
      integer("step_ordinal"),
      text("step_kind", true),
      text("step_scope", true),
      integer("step_version"),
      integer("is_required", "1"),
      text("boundary", true, "'intended'"),
      text("effect_outcome", true, "'unobserved'"),
      text("readback_outcome", true, "'not-run'"),
      text("observed_identity_hash", false),
      text("resource_record_id", false),
      integer("effect_facts_schema_version", "1"),
      integer("progress_revision", "0"),
      text("created_at", true),
      text("updated_at", true),
      text("started_at", false),
      text("effect_observed_at", false),
      text("readback_verified_at", false),
      text("converged_at", false),
  };
  return columns;
}

// Describes the table after its rename. The key spans two columns, so aggregate_operation_id has
// key position 1 and manuscript_channel position 2; swapping these numbers would make validation
// fail even with the same columns present.
const std::vector<ExpectedColumn>& literature_child_state_columns() {
  static const std::vector<ExpectedColumn> columns{
      text("aggregate_operation_id", true, std::nullopt, 1),
      text("owner_type", true, "'literature'"),
      text("owner_id", true),
      text("manuscript_channel", true, std::nullopt, 2),
      text("current_operation_id", true),
      text("current_operation_scope_kind", true),
      integer("revision", "0"),
      text("child_summary_status", true, "'assigned'"),
      text("result_classification", false),
      text("next_action", false),
      text("default_readiness", true, "'not-verified'"),
      text("final_verification_outcome", true, "'not-run'"),
      text("original_cause_code", false),
      text("updated_at", true),
  };
  return columns;
}

// Each entry states an index twice: create_sql builds it during the migration, while the name,
// column list and unique flag are what validation compares. Both halves must change together. The
// unique entries allow one plan per operation, one step per ordinal in a plan, and one step of a
// given kind per scope in a plan.
const std::vector<ExpectedIndex>& step_progress_indexes() {
  static const std::vector<ExpectedIndex> indexes{
      {kStepPlansTable, "uq_manuscript_provisioning_step_plan_operation", {"operation_id"}, true,
       "CREATE UNIQUE INDEX uq_manuscript_provisioning_step_plan_operation\n"
       "ON manuscript_provisioning_step_plans(operation_id)"},
      {kStepPlansTable, "uq_manuscript_provisioning_step_plan_identity", {"plan_id", "operation_id"}, true,
       "CREATE UNIQUE INDEX uq_manuscript_provisioning_step_plan_identity\n"
       "ON manuscript_provisioning_step_plans(plan_id, operation_id)"},
      {kStepPlansTable, "idx_manuscript_provisioning_step_plan_owner",
       {"owner_type", "owner_id", "manuscript_channel", "created_at"}, false,
       "CREATE INDEX idx_manuscript_provisioning_step_plan_owner\n"
       "ON manuscript_provisioning_step_plans(owner_type, owner_id, manuscript_channel, created_at)"},
      {kStepPlansTable, "idx_manuscript_provisioning_step_plan_fingerprint", {"plan_identity_fingerprint"}, false,
       "CREATE INDEX idx_manuscript_provisioning_step_plan_fingerprint\n"
       "ON manuscript_provisioning_step_plans(plan_identity_fingerprint)"},
      {kStepProgressTable, "uq_manuscript_provisioning_step_plan_ordinal", {"plan_id", "step_ordinal"}, true,
       "CREATE UNIQUE INDEX uq_manuscript_provisioning_step_plan_ordinal\n"
       "ON manuscript_provisioning_step_progress(plan_id, step_ordinal)"},
      {kStepProgressTable, "uq_manuscript_provisioning_step_plan_scope_kind", {"plan_id", "step_scope", "step_kind"},
       true,
       "CREATE UNIQUE INDEX uq_manuscript_provisioning_step_plan_scope_kind\n"
       "ON manuscript_provisioning_step_progress(plan_id, step_scope, step_kind)"},
      {kStepProgressTable, "idx_manuscript_provisioning_step_operation_boundary",
       {"operation_id", "boundary", "step_ordinal"}, false,
       "CREATE INDEX idx_manuscript_provisioning_step_operation_boundary\n"
       "ON manuscript_provisioning_step_progress(operation_id, boundary, step_ordinal)"},
      {kStepProgressTable, "idx_manuscript_provisioning_step_plan_scope", {"plan_id", "step_scope", "step_ordinal"},
       false,
       "CREATE INDEX idx_manuscript_provisioning_step_plan_scope\n"
       "ON manuscript_provisioning_step_progress(plan_id, step_scope, step_ordinal)"},
      {kStepProgressTable, "idx_manuscript_provisioning_step_updated", {"updated_at", "operation_id"}, false,
       "CREATE INDEX idx_manuscript_provisioning_step_updated\n"
       "ON manuscript_provisioning_step_progress(updated_at, operation_id)"},
      {kLiteratureChildStatesTable, "idx_manuscript_provisioning_literature_child_current_operation",
       {"current_operation_id"}, false,
       "CREATE INDEX idx_manuscript_provisioning_literature_child_current_operation\n"
       "ON manuscript_provisioning_literature_child_states(current_operation_id)"},
      {kLiteratureChildStatesTable, "idx_manuscript_provisioning_literature_child_summary",
       {"child_summary_status", "updated_at"}, false,
       "CREATE INDEX idx_manuscript_provisioning_literature_child_summary\n"
       "ON manuscript_provisioning_literature_child_states(child_summary_status, updated_at)"},
  };
  return indexes;
}

namespace {

// Gathers what the validator needs to know about one table, so that each pass can loop over the
// same list.
struct TableShape {
  const char* table;
  // A pointer to the accessor instead of a copy, so the column list stays in the single static
  // vector that the accessor returns.
  const std::vector<ExpectedColumn>& (*columns)();
  // Read for its CHECK expressions alone; the table name inside the statement plays no part in the
  // comparison.
  std::string_view create_sql;
  std::vector<ExpectedForeignKey> foreign_keys;
};

// The child-state entry pairs the final table name with the SQL that names the temporary table.
// That works because table_checks_match extracts just the CHECK bodies, which are the same before
// and after the rename.
const std::vector<TableShape>& table_shapes() {
  static const std::vector<TableShape> shapes{
      {kStepPlansTable, &step_plan_columns, kStepPlansCreateSql, {{kAttemptsTable, {{"operation_id", "operation_id"}}}}},
      {kStepProgressTable,
       &step_progress_columns,
       kStepProgressCreateSql,
       {{kStepPlansTable, {{"plan_id", "plan_id"}, {"operation_id", "operation_id"}}}}},
      {kLiteratureChildStatesTable,
       &literature_child_state_columns,
       kLiteratureChildStatesBuildCreateSql,
       {{kAttemptsTable, {{"aggregate_operation_id", "operation_id"}}},
        {kAttemptsTable, {{"current_operation_id", "operation_id"}}}}},
  };
  return shapes;
}

// Surrounding white space, then every leading "(" and trailing ")" removed, then
// ASCII lower case.
std::string normalize_default(std::string_view text) {
  const auto not_space = [](char c) { return !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'); };
  // The two searches find the first and last non-space characters; base() turns the reverse
  // iterator into a past-the-end position.
  auto begin = std::find_if(text.begin(), text.end(), not_space);
  auto end = std::find_if(text.rbegin(), text.rend(), not_space).base();
  // For text made of white space alone, the forward search stops at the end and the backward one
  // at the start, so begin lies after end. Building a view from that pair would be invalid, hence
  // the empty view.
  std::string_view t = begin < end ? std::string_view(begin, end) : std::string_view();
  while (!t.empty() && t.front() == '(') t.remove_prefix(1);
  while (!t.empty() && t.back() == ')') t.remove_suffix(1);
  // With the parentheses gone, " (1) " compares equal to "1". Lower-casing also reaches quoted
  // text, so defaults that differ just in ASCII case count as equal.
  return ascii_lower(t);
}

// Decides whether a neighbouring byte belongs to an identifier, which lets check_expressions tell
// the keyword from names such as "checked" or "step_check".
bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

using Group = std::tuple<std::string, std::string, std::vector<std::pair<std::string, std::string>>>;

// The code gives the class of failure and the stage the step that hit it. Several stages share a
// code: 'migration-failed' covers both 'plan-table-create' and 'user-version-write'.
V41MigrationFailure failure(const char* code, const char* stage) { return V41MigrationFailure{code, stage}; }

}  // namespace

// Produces a key for comparison, not SQL that can be run. Outside single-quoted literals, white
// space is dropped and letters are lower-cased; inside them each byte is kept. For example,
// "Length(X) = 64 AND Y = 'A b'" becomes "length(x)=64andy='A b'", so layout and keyword case do
// not matter but a changed literal does.
std::string canonicalize_expression(std::string_view expression) {
  std::string out;
  std::string plain;  // pending characters outside literals, white space already dropped
  // Lower-cases the pending run as a whole and appends it. It must run before a literal is
  // written, or the text in front of the literal would land behind it.
  const auto flush_plain = [&] {
    out += unicode::to_lower_full(plain);
    plain.clear();
  };
  const auto* p = reinterpret_cast<const std::uint8_t*>(expression.data());
  // The ICU macro below works with 32-bit signed offsets, so the length is narrowed once here.
  const auto n = static_cast<std::int32_t>(expression.size());
  bool in_literal = false;
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    // Advances i past one UTF-8 character and sets c to a negative value for ill-formed input. The
    // original bytes are copied from the slice between start and i, so such input is kept instead
    // of being replaced.
    U8_NEXT(p, i, n, c);
    const std::string_view bytes = expression.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    if (in_literal) {
      out += bytes;
      if (c == '\'') {
        // A doubled quote is an escaped quote, not the end of the literal. In 'it''s' the first
        // quote of the pair has already been appended, so the second is added here and skipped,
        // and the scan stays inside the literal.
        if (i < n && expression[static_cast<std::size_t>(i)] == '\'') {
          out += '\'';
          ++i;
        } else {
          in_literal = false;
        }
      }
      continue;
    }
    if (c == '\'') {
      // The text before the opening quote has to be written out first to keep the output in source
      // order.
      flush_plain();
      out += '\'';
      in_literal = true;
      continue;
    }
    // The sign test keeps the negative marker for ill-formed bytes away from the property lookup.
    // White space here means the Unicode property, which is wider than the ASCII set.
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) continue;
    plain += bytes;
  }
  // Writes what follows the last literal; without it, an expression that ends outside a literal
  // would lose its tail.
  flush_plain();
  return out;
}

// Collects the body of each CHECK constraint in canonical form, sorted, with duplicates kept.
// "CHECK (b > 0), CHECK (a = 1)" yields "a=1" and "b>0". A statement without the keyword gives an
// empty list, whereas nullopt means that a CHECK could not be parsed.
std::optional<std::vector<std::string>> check_expressions(std::string_view statement) {
  std::vector<std::string> out;
  // Offsets found in the lower-cased copy are used to index the original statement, so the
  // conversion has to preserve byte positions. The bodies are cut from the original, because
  // literals must keep their case.
  const std::string lower = ascii_lower(statement);
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = lower.find("check", pos);
    if (at == std::string::npos) break;
    const std::size_t after = at + 5;
    // Accepts the keyword as a whole word only, testing the bytes on both sides with bounds checks
    // for a match at either end of the statement.
    if ((at > 0 && is_word_byte(statement[at - 1])) || (after < statement.size() && is_word_byte(statement[after]))) {
      pos = after;
      continue;
    }
    std::size_t open = after;
    while (open < statement.size() && (statement[open] == ' ' || statement[open] == '\t' || statement[open] == '\n' ||
                                       statement[open] == '\f' || statement[open] == '\r')) {
      ++open;
    }
    // A CHECK keyword without an opening parenthesis makes the whole statement unreadable to this
    // parser, rather than being passed over as if no constraint were there.
    if (open >= statement.size() || statement[open] != '(') return std::nullopt;
    int depth = 0;
    bool in_literal = false;
    std::size_t close = std::string::npos;
    // Starts on the opening parenthesis itself, so depth becomes 1 at once and returns to 0 at its
    // partner. For "(length(a) = 1)" it runs 1, 2, 1, 0. Parentheses inside literals are ignored,
    // as they would upset the count.
    for (std::size_t i = open; i < statement.size(); ++i) {
      const char c = statement[i];
      if (in_literal) {
        if (c == '\'') {
          // Steps over the second quote of an escaped pair, so that it is not taken for the end of
          // the literal.
          if (i + 1 < statement.size() && statement[i + 1] == '\'') {
            ++i;
          } else {
            in_literal = false;
          }
        }
        continue;
      }
      if (c == '\'') {
        in_literal = true;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) {
          close = i;
          break;
        }
      }
    }
    // The statement ended before the parentheses balanced, so there is no complete body to return.
    if (close == std::string::npos) return std::nullopt;
    // Leaves out the enclosing parentheses. In "CHECK (a = 1)" open is 6 and close is 12, so five
    // characters from offset 7 are taken, giving "a = 1" and then "a=1".
    out.push_back(canonicalize_expression(statement.substr(open + 1, close - open - 1)));
    pos = close + 1;
  }
  // Sorting makes the comparison independent of the order in which the constraints were declared.
  std::sort(out.begin(), out.end());
  return out;
}

// Separates two outcomes that callers treat differently: an error result means the columns could
// not be read, while false means they were read and differ. Extra, missing and reordered columns
// all give false.
sqlite::Result<bool> columns_match(sqlite::Connection& db, std::string_view table,
                                   const std::vector<ExpectedColumn>& expected) {
  auto actual = read_columns(db, table);
  if (!actual) return std::unexpected(actual.error());
  // Comes before the loop because the loop indexes both lists with the same i.
  if (actual->size() != expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& a = (*actual)[i];
    const auto& e = expected[i];
    if (a.name != e.name || a.type != e.type || a.not_null != e.not_null ||
        a.primary_key_position != e.primary_key_position) {
      return false;
    }
    // A column without a default differs from one that has a default. Once this test has passed,
    // both values are present or both absent, so the next line may dereference both after testing
    // one.
    if (a.default_value.has_value() != e.default_value.has_value()) return false;
    if (a.default_value && normalize_default(*a.default_value) != normalize_default(*e.default_value)) return false;
  }
  return true;
}

// Reads the CREATE statement that SQLite keeps in sqlite_master, as the CHECK bodies are needed
// and are taken from that text. Column types, keys and indexes are compared by the other
// functions.
sqlite::Result<bool> table_checks_match(sqlite::Connection& db, std::string_view table,
                                        std::string_view expected_create_sql) {
  auto stmt = db.prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name=?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_text(1, table); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // A table that does not exist gives no row and counts as a mismatch, not as an error.
  if (!*row || stmt->column_is_null(0)) return false;
  const auto actual = check_expressions(stmt->column_text(0));
  const auto expected = check_expressions(expected_create_sql);
  // Both sides must have parsed; two failed parses would otherwise compare equal as empty
  // optionals and pass for a match.
  return actual && expected && *actual == *expected;
}

// Compares parent table, delete action and column pairs for each foreign key, whatever order the
// keys come in. Update actions are not part of the comparison.
sqlite::Result<bool> foreign_key_shape_matches(sqlite::Connection& db, std::string_view table,
                                               const std::vector<ExpectedForeignKey>& expected) {
  auto rows = read_foreign_keys(db, table);
  if (!rows) return std::unexpected(rows.error());
  // When this fault point hits, the failure leaves as a std::bad_alloc exception and not through
  // the Result, so it bypasses the error checks of the callers.
  if (fault::hit(kFaultShapeMemory)) throw std::bad_alloc();
  std::map<std::int64_t, Group> by_id;
  for (const auto& r : *rows) {
    // SQLite reports one row per column pair, with rows of the same constraint sharing an id. The
    // first row creates the group and later ones add their pair, so the two-column key from step
    // progress to step plans becomes one group with two pairs.
    auto [it, inserted] = by_id.try_emplace(r.id, Group{r.table, r.on_delete, {}});
    std::get<2>(it->second).emplace_back(r.from, r.to);
  }
  std::vector<Group> actual;
  for (auto& [id, group] : by_id) actual.push_back(std::move(group));
  if (actual.size() != expected.size()) return false;
  std::vector<Group> wanted;
  for (const auto& fk : expected) {
    // The expectation has no field for the delete action, so RESTRICT is required of every foreign
    // key checked here.
    Group g{std::string(fk.parent_table), "RESTRICT", {}};
    for (const auto& [from, to] : fk.pairs) std::get<2>(g).emplace_back(std::string(from), std::string(to));
    wanted.push_back(std::move(g));
  }
  // The ids SQLite assigns need not follow declaration order, so both lists are sorted first. The
  // two child-state keys share a parent table and action, and are told apart by their column
  // pairs. Pairs within one key are not sorted, so their order still counts.
  std::sort(actual.begin(), actual.end());
  std::sort(wanted.begin(), wanted.end());
  return actual == wanted;
}

sqlite::Result<bool> index_matches(sqlite::Connection& db, std::string_view table, std::string_view index,
                                   const std::vector<std::string_view>& columns, bool unique) {
  auto list = read_index_list(db, table);
  if (!list) return std::unexpected(list.error());
  auto row = std::find_if(list->begin(), list->end(), [&](const IndexListRow& r) { return r.name == index; });
  // Origin "c" marks an index made by CREATE INDEX. One that SQLite built for a UNIQUE or PRIMARY
  // KEY clause has another origin and is refused, even if its columns agree.
  if (row == list->end() || row->unique != unique || row->origin != "c") return false;
  auto actual = read_index_columns(db, index);
  if (!actual) return std::unexpected(actual.error());
  // This form of std::equal takes both end iterators, so a shorter or longer index fails as well
  // as one with its columns in another order.
  return std::equal(actual->begin(), actual->end(), columns.begin(), columns.end());
}

// Runs columns, CHECK constraints, foreign keys and indexes in turn and stops at the first
// mismatch or read error. It does not look at the migration ledger, which lets the migration call
// it before the ledger row is written.
sqlite::Result<bool> validate_v41_structure(sqlite::Connection& db) {
  for (const auto& shape : table_shapes()) {
    auto ok = columns_match(db, shape.table, shape.columns());
    // Returning ok passes on either case unchanged: the error if reading failed, or false if the
    // shape differs.
    if (!ok || !*ok) return ok;
  }
  for (const auto& shape : table_shapes()) {
    auto ok = table_checks_match(db, shape.table, shape.create_sql);
    if (!ok || !*ok) return ok;
  }
  for (const auto& shape : table_shapes()) {
    auto ok = foreign_key_shape_matches(db, shape.table, shape.foreign_keys);
    if (!ok || !*ok) return ok;
  }
  for (const auto& ix : step_progress_indexes()) {
    auto ok = index_matches(db, ix.table, ix.name, ix.columns, ix.unique);
    if (!ok || !*ok) return ok;
  }
  // The pass above proves that the expected indexes exist; this one refuses additional ones by
  // requiring equal name sets. The tables have TEXT keys, for which SQLite creates automatic
  // indexes, so the match depends on read_named_indexes leaving those out.
  for (const auto& shape : table_shapes()) {
    auto named = read_named_indexes(db, shape.table);
    if (!named) return std::unexpected(named.error());
    std::set<std::string> expected;
    for (const auto& ix : step_progress_indexes()) {
      if (ix.table == shape.table) expected.emplace(ix.name);
    }
    if (*named != expected) return false;
  }
  // The temporary name must be gone after the rename. The query has no type filter, so an index or
  // view with that name fails the check too.
  auto leftover = sqlite::query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name=?1",
                                    {std::string(kLiteratureChildStatesBuildTable)});
  if (!leftover) return std::unexpected(leftover.error());
  return *leftover == 0;
}

// Checks a finished migration: first the operation-state contract, then the structure defined
// here, and last the ledger. False means a readable database that does not conform, while an error
// means that a query failed.
sqlite::Result<bool> validate_provisioning_contract(sqlite::Connection& db) {
  auto v40 = validate_operation_state_contract(db, false);
  if (!v40 || !*v40) return v40;
  auto v41 = validate_v41_structure(db);
  if (!v41 || !*v41) return v41;
  // Two counts are needed, because the first would not notice the same migration name recorded
  // again under another version. In that case exact is 1 but named is 2, and the result is false.
  auto exact = sqlite::query_int(db, "SELECT COUNT(*) FROM schema_migrations WHERE version=?1 AND name=?2",
                                 {kStepProgressVersion, std::string(kStepProgressMigrationName)});
  if (!exact) return std::unexpected(exact.error());
  auto named = sqlite::query_int(db, "SELECT COUNT(*) FROM schema_migrations WHERE name=?1",
                                 {std::string(kStepProgressMigrationName)});
  if (!named) return std::unexpected(named.error());
  return *exact == 1 && *named == 1;
}

// Must run inside a transaction opened by the caller, who also has to roll back on failure: once
// the first batch has run, an error return leaves the new tables in place until then. The source
// checks come before the first write, so a refusal by them changes nothing.
std::expected<void, V41MigrationFailure> apply_v41_in_transaction(sqlite::Connection& db) {
  auto version = sqlite::user_version(db);
  if (!version) return std::unexpected(failure("source-schema-invalid", "source-version-read"));
  // The upgrade accepts one source version exactly; older and newer databases are both turned
  // away.
  if (*version != kOperationStateVersion) {
    return std::unexpected(failure("source-version-unsupported", "source-version-check"));
  }
  auto source = validate_operation_state_contract(db, true);
  // A failed read and a shape mismatch end in the same failure here, so the underlying SQLite
  // error is not passed on.
  if (!source || !*source) return std::unexpected(failure("source-schema-invalid", "source-schema-validator"));
  // A single row in one of these four tables stops the migration. The copy further down therefore
  // finds no rows on this path, though SQLite still compiles it against the old columns. Table
  // names cannot be bound as parameters, so they are joined into the query from constants.
  for (const char* table : {kAttemptsTable, kActiveClaimsTable, kLiteratureChildStatesTable, kAuditOutboxTable}) {
    auto count = sqlite::query_int(db, std::string("SELECT COUNT(*) FROM ") + table);
    if (!count) return std::unexpected(failure("source-schema-invalid", "source-operation-state-count"));
    if (*count != 0) {
      return std::unexpected(failure("source-operation-state-nonempty", "source-operation-state-nonempty"));
    }
  }
  // The sequence is fixed: the temporary table must exist before the copy fills it, and the copy
  // must read the old table before the replacement drops it. The second member of each pair is the
  // stage reported if that batch fails.
  const std::pair<std::string_view, const char*> batches[] = {
      {kStepPlansCreateSql, "plan-table-create"},
      {kStepProgressCreateSql, "step-table-create"},
      {kLiteratureChildStatesBuildCreateSql, "child-temp-table-create"},
      {kLiteratureChildStatesCopySql, "child-mechanical-copy"},
      {kLiteratureChildStatesReplaceSql, "child-table-replace"},
  };
  for (const auto& [sql, stage] : batches) {
    if (!db.exec(sql)) return std::unexpected(failure("migration-failed", stage));
  }
  // Runs after the replacement because the child-state indexes refer to the final table name.
  // Created any earlier, they would be attached to the old table and vanish with it.
  for (const auto& ix : step_progress_indexes()) {
    if (!db.exec(ix.create_sql)) return std::unexpected(failure("migration-failed", "target-index-create"));
  }
  // Reads the shape back before recording success, so that a disagreement between the CREATE
  // statements and the expected lists ends the migration without a ledger row.
  auto structure = validate_v41_structure(db);
  if (!structure || !*structure) {
    return std::unexpected(failure("target-schema-invalid", "transaction-structure-readback"));
  }
  // validate_provisioning_contract later looks for this exact version and name, and requires the
  // name to occur once.
  if (!sqlite::execute(db, "INSERT INTO schema_migrations(version, name) VALUES (?1, ?2)",
                       {kStepProgressVersion, std::string(kStepProgressMigrationName)})) {
    return std::unexpected(failure("migration-failed", "migration-ledger-write"));
  }
  // SQLite keeps user_version in the database header and covers it by the transaction, so a
  // rollback restores the old number along with the tables.
  if (!sqlite::set_user_version(db, kStepProgressVersion)) {
    return std::unexpected(failure("migration-failed", "user-version-write"));
  }
  // Returns one row per violating reference, so zero is the passing count. The check reads
  // existing data and does not depend on foreign key enforcement being switched on for the
  // connection. A failed query is reported like a violation.
  auto violations = sqlite::query_int(db, "SELECT COUNT(*) FROM pragma_foreign_key_check");
  if (!violations || *violations != 0) return std::unexpected(failure("target-schema-invalid", "foreign-key-check"));
  return {};
}

}  // namespace tarvend::provisioning_journal
