/*
 * Builds and upgrades the early tables of a SQLite database: constants hold the SQL, and step
 * functions run it on the caller's connection. Steps 1, 6, 7, 10 and 12 replay their batch on each
 * call and rely on IF NOT EXISTS and INSERT OR IGNORE, while steps 5, 8, 9 and 11 consult the
 * schema_migrations ledger, so step 1 must have created it first. Two repair steps compare present
 * tables with fixed column lists and, as a last resort, drop a table and create it empty. Results
 * pass through run_step, which attaches a stage name, a version and sometimes a table.
 */
#include "store/schema/base_tables.hpp"

#include <functional>
#include <initializer_list>
#include <optional>

#include "store/schema/probes.hpp"
#include "store/schema/repairs.hpp"

namespace tarvend::store::schema {

using sqlite::Connection;

namespace base_tables {

// A namespace-scope const has internal linkage by default; the extern on these constants lets
// other source files link to them. The drops use IF EXISTS, so a database that never had the
// triggers passes unchanged. Once this has run, the triggers stay gone until something creates
// them again.
extern const std::string_view kReviewGuardTriggerDrops = R"sql(DROP TRIGGER IF EXISTS file_refs_revision_guard;
DROP TRIGGER IF EXISTS manuscript_bindings_revision_guard;
DROP TRIGGER IF EXISTS manuscript_bindings_permanent_file_ref_reference_insert;
DROP TRIGGER IF EXISTS manuscript_bindings_permanent_file_ref_reference_update;
DROP TRIGGER IF EXISTS file_refs_permanent_terminal_immutable;
DROP TRIGGER IF EXISTS file_refs_permanent_terminal_binding_guard;
DROP TRIGGER IF EXISTS file_refs_permanent_terminal_delete_blocked;
DROP TRIGGER IF EXISTS file_refs_permanent_terminal_shape_insert;
DROP TRIGGER IF EXISTS file_refs_permanent_terminal_shape_update;
DROP TRIGGER IF EXISTS file_refs_permanent_identity_reuse_insert;
DROP TRIGGER IF EXISTS file_refs_permanent_identity_reuse_update;
DROP TRIGGER IF EXISTS recycle_entries_permanent_terminal_immutable;
DROP TRIGGER IF EXISTS recycle_entries_permanent_terminal_delete_blocked;
DROP TRIGGER IF EXISTS recycle_entries_permanent_terminal_shape_insert;
DROP TRIGGER IF EXISTS recycle_entries_permanent_terminal_shape_update;)sql";

// The ledger of applied steps. The version is the primary key, so INSERT OR IGNORE for a version
// already present leaves the first row as it was, with its name and applied_at. CURRENT_TIMESTAMP
// is in UTC. Table constants carry no closing semicolon; batch() adds it.
extern const std::string_view kSchemaMigrationsTable = R"sql(CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql";

// Both ends of the progress range are allowed: 0 and 100 pass, -1 and 101 fail the write. The
// project_id is plain text without a foreign key, so SQLite does not check that such a project
// exists. As elsewhere in this schema, deleted_at is NULL while the row is live.
extern const std::string_view kMilestonesTable = R"sql(CREATE TABLE IF NOT EXISTS milestones (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT NOT NULL,
  time_scale TEXT NOT NULL,
  start_date TEXT NOT NULL,
  end_date TEXT NOT NULL,
  expected_output TEXT NOT NULL,
  status TEXT NOT NULL,
  progress INTEGER NOT NULL DEFAULT 0 CHECK (progress >= 0 AND progress <= 100),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
))sql";

// The milestone is optional: a NULL milestone_id satisfies the foreign key, and any other value
// must name a milestone when SQLite's foreign key enforcement is on. Hours are REAL, so 1.5 is
// kept as it is.
extern const std::string_view kTasksTable = R"sql(CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  milestone_id TEXT,
  title TEXT NOT NULL,
  description TEXT NOT NULL,
  task_type TEXT NOT NULL,
  priority TEXT NOT NULL,
  status TEXT NOT NULL,
  start_date TEXT,
  due_date TEXT,
  estimated_hours REAL,
  actual_hours REAL,
  acceptance_criteria TEXT NOT NULL,
  blocker TEXT,
  review TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  FOREIGN KEY (milestone_id) REFERENCES milestones(id)
))sql";

// The first shape of the table; step_v5 adds the later columns. Changing this text alters new
// databases only, since IF NOT EXISTS skips a table that is already there. The local time is four
// digits without a colon: '0930' passes, '2460' fails because its first two digits give 24, above
// 23. The date must also come back unchanged from date(): '2023-02-30' becomes '2023-03-02' and is
// refused.
extern const std::string_view kExperimentsV1Table = R"sql(CREATE TABLE IF NOT EXISTS experiments (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  task_id TEXT,
  experiment_name TEXT NOT NULL,
  machine_object TEXT NOT NULL,
  fault_type TEXT NOT NULL,
  speed REAL,
  load REAL,
  sensor_config TEXT NOT NULL,
  data_path TEXT NOT NULL,
  sampling_rate REAL,
  duration REAL,
  result_summary TEXT NOT NULL,
  summary_other TEXT,
  problem_notes TEXT,
  next_action TEXT,
  created_local_date TEXT NOT NULL CHECK (
    length(created_local_date) = 10
    AND created_local_date GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'
    AND date(created_local_date) = created_local_date
  ),
  created_local_time TEXT NOT NULL CHECK (
    length(created_local_time) = 4
    AND created_local_time GLOB '[0-9][0-9][0-9][0-9]'
    AND CAST(substr(created_local_time, 1, 2) AS INTEGER) BETWEEN 0 AND 23
    AND CAST(substr(created_local_time, 3, 2) AS INTEGER) BETWEEN 0 AND 59
  ),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  FOREIGN KEY (task_id) REFERENCES tasks(id)
))sql";

// Already holds status, structured_summary and provenance, which steps 8 and 11 add to tables
// created without them; on a new database those additions find nothing to do. The same text serves
// the legacy rebuild, so its columns must agree with the "outputs" entry in
// legacy_output_tables().
extern const std::string_view kOutputsTable = R"sql(CREATE TABLE IF NOT EXISTS outputs (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  task_id TEXT,
  experiment_id TEXT,
  output_name TEXT NOT NULL,
  output_type TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'draft',
  structured_summary TEXT NOT NULL DEFAULT '[]',
  usable_for_paper INTEGER NOT NULL DEFAULT 0 CHECK (usable_for_paper IN (0, 1)),
  description TEXT NOT NULL,
  provenance TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  FOREIGN KEY (task_id) REFERENCES tasks(id),
  FOREIGN KEY (experiment_id) REFERENCES experiments(id)
))sql";

// There is no index on outputs.status here. This batch also runs against an existing outputs table
// that may lack the column, and CREATE INDEX fails on a column that does not exist; step_v11 adds
// the column first and then the index.
extern const std::string_view kV1Indexes = R"sql(CREATE INDEX IF NOT EXISTS idx_milestones_project_id ON milestones(project_id);
CREATE INDEX IF NOT EXISTS idx_tasks_project_id ON tasks(project_id);
CREATE INDEX IF NOT EXISTS idx_tasks_milestone_id ON tasks(milestone_id);
CREATE INDEX IF NOT EXISTS idx_experiments_project_id ON experiments(project_id);
CREATE INDEX IF NOT EXISTS idx_experiments_task_id ON experiments(task_id);
CREATE INDEX IF NOT EXISTS idx_outputs_project_id ON outputs(project_id);
CREATE INDEX IF NOT EXISTS idx_outputs_task_id ON outputs(task_id);
CREATE INDEX IF NOT EXISTS idx_outputs_experiment_id ON outputs(experiment_id);

CREATE INDEX IF NOT EXISTS idx_milestones_deleted_at ON milestones(deleted_at);
CREATE INDEX IF NOT EXISTS idx_tasks_deleted_at ON tasks(deleted_at);
CREATE INDEX IF NOT EXISTS idx_experiments_deleted_at ON experiments(deleted_at);
CREATE INDEX IF NOT EXISTS idx_outputs_deleted_at ON outputs(deleted_at);)sql";

// Stands last in the batch of step_v1, after the tables and indexes it records. On a replay the
// row exists and the insert is ignored.
extern const std::string_view kV1MigrationRow = R"sql(INSERT OR IGNORE INTO schema_migrations (version, name)
VALUES (1, 'initial_morvik_schema');)sql";

// Removes relations that have an output gap at either end. Used before output_gaps is emptied by a
// rebuild, so that no relation keeps an id whose row is gone. Relations have no foreign key on
// their ends, so SQLite would not catch these itself.
extern const std::string_view kDeleteOutputGapRelations = R"sql(DELETE FROM output_conversion_relations
             WHERE source_type = 'outputGap' OR target_type = 'outputGap')sql";

// Shared by step_v6 and the rebuild of output_gaps. It indexes related_route_node_id, so the table
// must already have that column when this runs; both users run it after the create statement that
// names it.
extern const std::string_view kOutputGapsIndexes = R"sql(CREATE INDEX IF NOT EXISTS idx_output_gaps_project_id ON output_gaps(project_id);
CREATE INDEX IF NOT EXISTS idx_output_gaps_related_route_node_id ON output_gaps(related_route_node_id);
CREATE INDEX IF NOT EXISTS idx_output_gaps_status ON output_gaps(status);
CREATE INDEX IF NOT EXISTS idx_output_gaps_gap_type ON output_gaps(gap_type);
CREATE INDEX IF NOT EXISTS idx_output_gaps_deleted_at ON output_gaps(deleted_at);)sql";

// The general form of the delete above. The parameter ?1 appears twice but is bound once, so a
// single label is matched against both ends of a relation.
extern const std::string_view kDeleteConversionRelationsOfType = R"sql(DELETE FROM output_conversion_relations
         WHERE source_type = ?1 OR target_type = ?1)sql";

// Unlike the index list of step_v6, this one includes status. DROP TABLE removes a table's indexes
// with it, and step_v11 would not bring the status index back when the ledger already holds
// version 11, so the rebuild has to create the full set itself.
extern const std::string_view kResultItemsRebuildIndexes = R"sql(CREATE INDEX IF NOT EXISTS idx_result_items_project_id ON result_items(project_id);
CREATE INDEX IF NOT EXISTS idx_result_items_experiment_id ON result_items(experiment_id);
CREATE INDEX IF NOT EXISTS idx_result_items_experiment_run_id ON result_items(experiment_run_id);
CREATE INDEX IF NOT EXISTS idx_result_items_source ON result_items(source_type, source_id);
CREATE INDEX IF NOT EXISTS idx_result_items_is_asset ON result_items(is_asset);
CREATE INDEX IF NOT EXISTS idx_result_items_status ON result_items(status);
CREATE INDEX IF NOT EXISTS idx_result_items_deleted_at ON result_items(deleted_at);)sql";

// Includes the status index for the same reason as the result_items list: after a rebuild nothing
// in step_v11 would restore it once version 11 is recorded.
extern const std::string_view kFindingsRebuildIndexes = R"sql(CREATE INDEX IF NOT EXISTS idx_findings_project_id ON findings(project_id);
CREATE INDEX IF NOT EXISTS idx_findings_experiment_id ON findings(experiment_id);
CREATE INDEX IF NOT EXISTS idx_findings_status ON findings(status);
CREATE INDEX IF NOT EXISTS idx_findings_deleted_at ON findings(deleted_at);)sql";

// One list serves both step_v6 and the rebuild, because status has been in this table's create
// statement without needing a later column addition.
extern const std::string_view kOutputCandidatesIndexes = R"sql(CREATE INDEX IF NOT EXISTS idx_output_candidates_project_id ON output_candidates(project_id);
CREATE INDEX IF NOT EXISTS idx_output_candidates_status ON output_candidates(status);
CREATE INDEX IF NOT EXISTS idx_output_candidates_candidate_type ON output_candidates(candidate_type);
CREATE INDEX IF NOT EXISTS idx_output_candidates_deleted_at ON output_candidates(deleted_at);)sql";

// The indexes of step_v1 plus the one on status, since a rebuilt table starts with none and always
// has the column.
extern const std::string_view kOutputsRebuildIndexes = R"sql(CREATE INDEX IF NOT EXISTS idx_outputs_project_id ON outputs(project_id);
CREATE INDEX IF NOT EXISTS idx_outputs_task_id ON outputs(task_id);
CREATE INDEX IF NOT EXISTS idx_outputs_experiment_id ON outputs(experiment_id);
CREATE INDEX IF NOT EXISTS idx_outputs_status ON outputs(status);
CREATE INDEX IF NOT EXISTS idx_outputs_deleted_at ON outputs(deleted_at);)sql";

// The unique index covers live rows only. A second live relation with the same source, target and
// relation type is refused; once the first has a deleted_at, the same five values can be inserted
// again, and any number of deleted copies may stay. The other two indexes serve lookups from
// either end.
extern const std::string_view kOutputConversionRelationsIndexes = R"sql(CREATE INDEX IF NOT EXISTS idx_output_conversion_relations_source
  ON output_conversion_relations(source_type, source_id, relation_type, deleted_at);
CREATE INDEX IF NOT EXISTS idx_output_conversion_relations_target
  ON output_conversion_relations(target_type, target_id, relation_type, deleted_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_output_conversion_relations_active_unique
  ON output_conversion_relations(source_type, source_id, target_type, target_id, relation_type)
  WHERE deleted_at IS NULL;)sql";

// A run must name an experiment; project_id, route_id and task_id are optional and carry no
// foreign key. The list-like columns default to the text '[]', so a row inserted without them
// still reads as an empty JSON array and not as NULL. The local date and time follow the same
// checks as in experiments.
extern const std::string_view kExperimentRunsTable = R"sql(CREATE TABLE IF NOT EXISTS experiment_runs (
  id TEXT PRIMARY KEY,
  experiment_id TEXT NOT NULL,
  project_id TEXT,
  route_id TEXT,
  task_id TEXT,
  title TEXT NOT NULL,
  run_label TEXT,
  status TEXT NOT NULL,
  started_at TEXT,
  completed_at TEXT,
  condition_summary TEXT,
  variable_parameter_summary TEXT,
  method_summary TEXT,
  result_summary TEXT,
  conclusion TEXT,
  summary_other TEXT,
  rating TEXT,
  tags TEXT NOT NULL DEFAULT '[]',
  schema_version INTEGER NOT NULL DEFAULT 2,
  source TEXT NOT NULL DEFAULT 'user',
  condition_items TEXT NOT NULL DEFAULT '[]',
  method_steps TEXT NOT NULL DEFAULT '[]',
  variables TEXT NOT NULL DEFAULT '[]',
  materials TEXT NOT NULL DEFAULT '[]',
  custom_fields TEXT NOT NULL DEFAULT '[]',
  legacy TEXT,
  created_local_date TEXT NOT NULL CHECK (
    length(created_local_date) = 10
    AND created_local_date GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'
    AND date(created_local_date) = created_local_date
  ),
  created_local_time TEXT NOT NULL CHECK (
    length(created_local_time) = 4
    AND created_local_time GLOB '[0-9][0-9][0-9][0-9]'
    AND CAST(substr(created_local_time, 1, 2) AS INTEGER) BETWEEN 0 AND 23
    AND CAST(substr(created_local_time, 3, 2) AS INTEGER) BETWEEN 0 AND 59
  ),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  FOREIGN KEY (experiment_id) REFERENCES experiments(id)
))sql";

// The value, the baseline and the target are TEXT, so a number written there is stored as its text
// and compares as text in SQL: '10' sorts before '9'. A metric belongs to a run by NOT NULL, while
// its experiment is optional. A NULL higher_is_better leaves the direction unstated.
extern const std::string_view kResultMetricsTable = R"sql(CREATE TABLE IF NOT EXISTS result_metrics (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL,
  experiment_id TEXT,
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  unit TEXT,
  description TEXT,
  metric_group TEXT,
  higher_is_better INTEGER,
  value_type TEXT,
  baseline_value TEXT,
  target_value TEXT,
  order_index INTEGER,
  tags TEXT NOT NULL DEFAULT '[]',
  schema_version INTEGER NOT NULL DEFAULT 2,
  source TEXT NOT NULL DEFAULT 'user',
  custom_fields TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  FOREIGN KEY (run_id) REFERENCES experiment_runs(id),
  FOREIGN KEY (experiment_id) REFERENCES experiments(id)
))sql";

// The owner is a pair of type and id, which can point into different tables, so no foreign key can
// guard it. The experiment_id and run_id have none either: removing an owner's row leaves its file
// references in place as far as SQLite is concerned.
extern const std::string_view kFileRefsV5Table = R"sql(CREATE TABLE IF NOT EXISTS file_refs (
  id TEXT PRIMARY KEY,
  owner_type TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  experiment_id TEXT,
  run_id TEXT,
  file_type TEXT NOT NULL,
  path TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT,
  schema_version INTEGER NOT NULL DEFAULT 2,
  source TEXT NOT NULL DEFAULT 'user',
  custom_fields TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
))sql";

// Has to follow the three tables of step 5 in the batch. The owner index begins with owner_type,
// so it helps a search by type and id, or by type alone, but not one by id alone.
extern const std::string_view kV5Indexes = R"sql(CREATE INDEX IF NOT EXISTS idx_experiment_runs_experiment_id ON experiment_runs(experiment_id);
CREATE INDEX IF NOT EXISTS idx_experiment_runs_project_id ON experiment_runs(project_id);
CREATE INDEX IF NOT EXISTS idx_result_metrics_run_id ON result_metrics(run_id);
CREATE INDEX IF NOT EXISTS idx_result_metrics_experiment_id ON result_metrics(experiment_id);
CREATE INDEX IF NOT EXISTS idx_file_refs_owner ON file_refs(owner_type, owner_id);
CREATE INDEX IF NOT EXISTS idx_file_refs_experiment_id ON file_refs(experiment_id);
CREATE INDEX IF NOT EXISTS idx_file_refs_run_id ON file_refs(run_id);

CREATE INDEX IF NOT EXISTS idx_experiment_runs_deleted_at ON experiment_runs(deleted_at);
CREATE INDEX IF NOT EXISTS idx_result_metrics_deleted_at ON result_metrics(deleted_at);
CREATE INDEX IF NOT EXISTS idx_file_refs_deleted_at ON file_refs(deleted_at);)sql";

// Once this row exists, step_v5 skips its whole body, the column additions and the tables alike.
// It must therefore stay the last statement of that step.
extern const std::string_view kV5MigrationRow = R"sql(INSERT OR IGNORE INTO schema_migrations (version, name)
VALUES (5, 'experiment_data_standard_schema');)sql";

// Refers to experiment_runs and file_refs, which step_v5 creates. SQLite accepts a foreign key to
// a table that does not exist yet, but with enforcement on, later writes that need it would fail.
// The source is a free pair of type and id without a foreign key. The text must list the same
// columns as the "result_items" entry in legacy_output_tables().
extern const std::string_view kResultItemsTable = R"sql(CREATE TABLE IF NOT EXISTS result_items (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  route_id TEXT,
  task_id TEXT,
  experiment_id TEXT,
  experiment_run_id TEXT,
  source_type TEXT NOT NULL,
  source_id TEXT NOT NULL,
  title TEXT NOT NULL,
  result_type TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending_review',
  structured_summary TEXT NOT NULL DEFAULT '[]',
  summary TEXT,
  value_json TEXT,
  unit TEXT,
  file_ref_id TEXT,
  tags TEXT NOT NULL DEFAULT '[]',
  is_asset INTEGER NOT NULL DEFAULT 0,
  asset_marked_at TEXT,
  asset_reason TEXT,
  asset_quality TEXT,
  usable_for TEXT,
  schema_version INTEGER NOT NULL DEFAULT 1,
  custom_fields TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  FOREIGN KEY (experiment_id) REFERENCES experiments(id),
  FOREIGN KEY (experiment_run_id) REFERENCES experiment_runs(id),
  FOREIGN KEY (file_ref_id) REFERENCES file_refs(id)
))sql";

// Only the experiment is tied by a foreign key; the route and the task are plain ids. A new row
// without a status starts as 'pending_confirmation', the same default step_v11 uses when it adds
// the column to an older table. The two defaults have to stay equal, or rows would start
// differently by the age of the database.
extern const std::string_view kFindingsTable = R"sql(CREATE TABLE IF NOT EXISTS findings (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  route_id TEXT,
  task_id TEXT,
  experiment_id TEXT,
  title TEXT NOT NULL,
  summary TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending_confirmation',
  structured_summary TEXT NOT NULL DEFAULT '[]',
  finding_type TEXT,
  confidence TEXT,
  maturity TEXT,
  tags TEXT NOT NULL DEFAULT '[]',
  schema_version INTEGER NOT NULL DEFAULT 1,
  custom_fields TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  FOREIGN KEY (experiment_id) REFERENCES experiments(id)
))sql";

// No foreign keys at all, so the create statement does not depend on any other table. Status has
// no default: an insert that leaves it out fails, unlike in findings, result_items and outputs.
extern const std::string_view kOutputCandidatesTable = R"sql(CREATE TABLE IF NOT EXISTS output_candidates (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  route_id TEXT,
  task_id TEXT,
  title TEXT NOT NULL,
  description TEXT,
  candidate_type TEXT NOT NULL,
  status TEXT NOT NULL,
  structured_summary TEXT NOT NULL DEFAULT '[]',
  maturity TEXT,
  priority TEXT,
  tags TEXT NOT NULL DEFAULT '[]',
  schema_version INTEGER NOT NULL DEFAULT 1,
  custom_fields TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
))sql";

// Holds related_route_node_id and structured_summary from the start, so the additions in steps 9
// and 11 concern tables created without them. Its columns must match output_gap_columns() exactly:
// with a column in only one of the two, a freshly made table would itself count as needing repair.
extern const std::string_view kOutputGapsTable = R"sql(CREATE TABLE IF NOT EXISTS output_gaps (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT,
  gap_type TEXT NOT NULL,
  status TEXT NOT NULL,
  structured_summary TEXT NOT NULL DEFAULT '[]',
  priority TEXT,
  related_task_id TEXT,
  related_route_node_id TEXT,
  resolved_at TEXT,
  schema_version INTEGER NOT NULL DEFAULT 1,
  custom_fields TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  FOREIGN KEY (related_task_id) REFERENCES tasks(id)
))sql";

// Leaves out the status index, because step_v6 also runs on a table that may predate that column.
// The column and its index come in step_v11.
extern const std::string_view kV6ResultItemsIndexes = R"sql(CREATE INDEX IF NOT EXISTS idx_result_items_project_id ON result_items(project_id);
CREATE INDEX IF NOT EXISTS idx_result_items_experiment_id ON result_items(experiment_id);
CREATE INDEX IF NOT EXISTS idx_result_items_experiment_run_id ON result_items(experiment_run_id);
CREATE INDEX IF NOT EXISTS idx_result_items_source ON result_items(source_type, source_id);
CREATE INDEX IF NOT EXISTS idx_result_items_is_asset ON result_items(is_asset);
CREATE INDEX IF NOT EXISTS idx_result_items_deleted_at ON result_items(deleted_at);)sql";

// Without the status index, as for result_items above: step_v11 creates it after it has made sure
// of the column.
extern const std::string_view kV6FindingsIndexes = R"sql(CREATE INDEX IF NOT EXISTS idx_findings_project_id ON findings(project_id);
CREATE INDEX IF NOT EXISTS idx_findings_experiment_id ON findings(experiment_id);
CREATE INDEX IF NOT EXISTS idx_findings_deleted_at ON findings(deleted_at);)sql";

// For version 6 the row is a record only: step_v6 does not read it before running, so deleting it
// would merely have it inserted again with a new applied_at.
extern const std::string_view kV6MigrationRow = R"sql(INSERT OR IGNORE INTO schema_migrations (version, name)
VALUES (6, 'output_conversion_data_schema');)sql";

// The id is the only unique value here; two rows with the same doi or citation_key are both
// accepted. Authors and tags default to an empty JSON array, while keywords, external_ids and
// custom_fields may be NULL, so readers must handle both forms.
extern const std::string_view kLiteraturesTable = R"sql(CREATE TABLE IF NOT EXISTS literatures (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  authors TEXT NOT NULL DEFAULT '[]',
  year INTEGER,
  venue TEXT,
  publication_type TEXT,
  abstract TEXT,
  keywords TEXT,
  doi TEXT,
  url TEXT,
  pdf_path TEXT,
  local_file_path TEXT,
  bibtex_key TEXT,
  citation_key TEXT,
  external_ids TEXT,
  reading_status TEXT NOT NULL,
  importance TEXT,
  primary_project_id TEXT,
  tags TEXT NOT NULL DEFAULT '[]',
  is_archived INTEGER,
  archived_at TEXT,
  schema_version INTEGER NOT NULL DEFAULT 2,
  source TEXT,
  custom_fields TEXT,
  ai_metadata TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
))sql";

// Joins one literature record to a target given as type and id. The literature end has a foreign
// key, the target end cannot have one as it may lie in different tables. No unique index bars two
// identical live links.
extern const std::string_view kLiteratureLinksTable = R"sql(CREATE TABLE IF NOT EXISTS literature_links (
  id TEXT PRIMARY KEY,
  literature_id TEXT NOT NULL,
  target_type TEXT NOT NULL,
  target_id TEXT NOT NULL,
  project_id TEXT,
  relation_type TEXT NOT NULL,
  role TEXT,
  description TEXT,
  note TEXT,
  strength TEXT,
  confidence TEXT,
  schema_version INTEGER NOT NULL DEFAULT 1,
  tags TEXT,
  custom_fields TEXT,
  ai_metadata TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  FOREIGN KEY (literature_id) REFERENCES literatures(id)
))sql";

// The target index takes target_type first, so a query by target_id alone does not profit from it.
extern const std::string_view kV7Indexes = R"sql(CREATE INDEX IF NOT EXISTS idx_literatures_primary_project_id ON literatures(primary_project_id);
CREATE INDEX IF NOT EXISTS idx_literatures_reading_status ON literatures(reading_status);
CREATE INDEX IF NOT EXISTS idx_literatures_deleted_at ON literatures(deleted_at);

CREATE INDEX IF NOT EXISTS idx_literature_links_literature_id ON literature_links(literature_id);
CREATE INDEX IF NOT EXISTS idx_literature_links_target ON literature_links(target_type, target_id);
CREATE INDEX IF NOT EXISTS idx_literature_links_project_id ON literature_links(project_id);
CREATE INDEX IF NOT EXISTS idx_literature_links_deleted_at ON literature_links(deleted_at);)sql";

// Ledger row for the two literature tables. It is ignored when present, like the version 1 row.
extern const std::string_view kV7MigrationRow = R"sql(INSERT OR IGNORE INTO schema_migrations (version, name)
VALUES (7, 'literature_data_schema');)sql";

// Written by step_v8 on its own, after the provenance column is known to exist.
extern const std::string_view kV8MigrationRow = R"sql(INSERT OR IGNORE INTO schema_migrations (version, name)
VALUES (8, 'formal_output_contract_provenance_schema');)sql";

// Needs the column related_route_node_id, which step_v9 adds just before. On a table created by
// the present statement, step_v6 has already made this index, and IF NOT EXISTS turns the line
// into nothing.
extern const std::string_view kV9Batch = R"sql(CREATE INDEX IF NOT EXISTS idx_output_gaps_related_route_node_id
  ON output_gaps(related_route_node_id);

INSERT OR IGNORE INTO schema_migrations (version, name)
VALUES (9, 'output_gap_closure_schema');)sql";

// An operation log and a recycle entry can name each other, through recycle_entry_id here and
// operation_log_id there. Neither column is a foreign key, so the two rows can be inserted in
// either order. The warnings, errors and skipped lists default to '[]', so an insert without them
// does not break their NOT NULL.
extern const std::string_view kOperationLogsTable = R"sql(CREATE TABLE IF NOT EXISTS operation_logs (
  id TEXT PRIMARY KEY,
  operation_type TEXT NOT NULL,
  source TEXT NOT NULL,
  module TEXT NOT NULL,
  status TEXT NOT NULL,
  risk_level TEXT NOT NULL,
  target TEXT NOT NULL,
  summary TEXT NOT NULL,
  related_entities TEXT NOT NULL DEFAULT '[]',
  impact_summary TEXT,
  confirmation TEXT,
  feedback TEXT,
  warnings TEXT NOT NULL DEFAULT '[]',
  errors TEXT NOT NULL DEFAULT '[]',
  skipped TEXT NOT NULL DEFAULT '[]',
  is_recoverable INTEGER NOT NULL DEFAULT 0 CHECK (is_recoverable IN (0, 1)),
  recycle_entry_id TEXT,
  actor_id TEXT NOT NULL,
  actor_label TEXT NOT NULL,
  refresh_keys TEXT NOT NULL DEFAULT '[]',
  schema_version INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
))sql";

// Two deletion times live side by side: entity_deleted_at is required and belongs to the entity
// described, deleted_at is NULL until the entry itself is deleted. Nothing makes the pair of
// entity_type and entity_id unique, so one entity can have several entries.
extern const std::string_view kRecycleEntriesTable = R"sql(CREATE TABLE IF NOT EXISTS recycle_entries (
  id TEXT PRIMARY KEY,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT,
  module TEXT NOT NULL,
  entity_deleted_at TEXT NOT NULL,
  deleted_by TEXT NOT NULL,
  operation_log_id TEXT,
  can_restore INTEGER NOT NULL DEFAULT 0 CHECK (can_restore IN (0, 1)),
  cannot_restore_reason TEXT,
  known_impact_summary TEXT,
  restore_status TEXT NOT NULL,
  refresh_keys TEXT NOT NULL DEFAULT '[]',
  schema_version INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
))sql";

// Both recycle_entries times are indexed separately, since they answer different questions. The
// entity index is an ordinary one and does not refuse duplicates.
extern const std::string_view kV10Indexes = R"sql(CREATE INDEX IF NOT EXISTS idx_operation_logs_created_at ON operation_logs(created_at);
CREATE INDEX IF NOT EXISTS idx_operation_logs_status ON operation_logs(status);
CREATE INDEX IF NOT EXISTS idx_operation_logs_module ON operation_logs(module);
CREATE INDEX IF NOT EXISTS idx_operation_logs_deleted_at ON operation_logs(deleted_at);
CREATE INDEX IF NOT EXISTS idx_recycle_entries_entity ON recycle_entries(entity_type, entity_id);
CREATE INDEX IF NOT EXISTS idx_recycle_entries_entity_deleted_at ON recycle_entries(entity_deleted_at);
CREATE INDEX IF NOT EXISTS idx_recycle_entries_deleted_at ON recycle_entries(deleted_at);)sql";

// Step_v10 does not consult this row; its tables are checked again by IF NOT EXISTS on each call.
extern const std::string_view kV10MigrationRow = R"sql(INSERT OR IGNORE INTO schema_migrations (version, name)
VALUES (10, 'operation_audit_schema');)sql";

// The three status indexes can only be created after step_v11 has added the columns, so this text
// must not be run on its own against an older database.
extern const std::string_view kV11Batch = R"sql(CREATE INDEX IF NOT EXISTS idx_result_items_status ON result_items(status);
CREATE INDEX IF NOT EXISTS idx_findings_status ON findings(status);
CREATE INDEX IF NOT EXISTS idx_outputs_status ON outputs(status);

INSERT OR IGNORE INTO schema_migrations (version, name)
VALUES (11, 'output_five_layer_contract_schema');)sql";

// Both ends are a type and an id without foreign keys, so code that removes an entity must remove
// or mark its relations itself, as the two repair steps do. The type labels are names such as
// 'outputGap' or 'resultItem', not table names.
extern const std::string_view kOutputConversionRelationsTable = R"sql(CREATE TABLE IF NOT EXISTS output_conversion_relations (
  id TEXT PRIMARY KEY,
  project_id TEXT,
  source_type TEXT NOT NULL,
  source_id TEXT NOT NULL,
  target_type TEXT NOT NULL,
  target_id TEXT NOT NULL,
  relation_type TEXT NOT NULL,
  note TEXT,
  schema_version INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
))sql";

// Written on the first run of step_v12 and ignored afterwards.
extern const std::string_view kV12MigrationRow = R"sql(INSERT OR IGNORE INTO schema_migrations (version, name)
VALUES (12, 'output_conversion_relation_schema');)sql";

// The columns output_gaps must have to be left alone by its repair. Change this together with
// kOutputGapsTable: if they disagree, the rebuilt table fails the comparison as well, and the next
// run of the repair takes it for a legacy table again.
const std::vector<std::string>& output_gap_columns() {
  // Built on the first call and then shared, so the returned reference stays valid until the
  // program ends.
  static const std::vector<std::string> columns = {
      "id",           "project_id",            "title",       "description",    "gap_type",      "status",
      "structured_summary", "priority",        "related_task_id", "related_route_node_id", "resolved_at",
      "schema_version", "custom_fields",       "created_at",  "updated_at",     "deleted_at"};
  return columns;
}

// One entry per table that step_legacy_output_conversion_repair looks at: its expected columns,
// the label its rows have in relations, and the SQL to rebuild it. As with output_gaps, the column
// list and the create statement must be changed together.
const std::vector<LegacyOutputTable>& legacy_output_tables() {
  // The relations table comes last and has an empty label. Its rows are the relations, so there is
  // nothing to delete elsewhere before its rebuild, and the earlier entries clear their own
  // relations while it is still in place.
  static const std::vector<LegacyOutputTable> tables = {
      {"result_items",
       {"id", "project_id", "route_id", "task_id", "experiment_id", "experiment_run_id", "source_type", "source_id",
        "title", "result_type", "status", "structured_summary", "summary", "value_json", "unit", "file_ref_id", "tags",
        "is_asset", "asset_marked_at", "asset_reason", "asset_quality", "usable_for", "schema_version",
        "custom_fields", "created_at", "updated_at", "deleted_at"},
       "resultItem",
       kResultItemsTable,
       kResultItemsRebuildIndexes},
      {"findings",
       {"id", "project_id", "route_id", "task_id", "experiment_id", "title", "summary", "status", "structured_summary",
        "finding_type", "confidence", "maturity", "tags", "schema_version", "custom_fields", "created_at",
        "updated_at", "deleted_at"},
       "finding",
       kFindingsTable,
       kFindingsRebuildIndexes},
      {"output_candidates",
       {"id", "project_id", "route_id", "task_id", "title", "description", "candidate_type", "status",
        "structured_summary", "maturity", "priority", "tags", "schema_version", "custom_fields", "created_at",
        "updated_at", "deleted_at"},
       "outputCandidate",
       kOutputCandidatesTable,
       kOutputCandidatesIndexes},
      {"outputs",
       {"id", "project_id", "task_id", "experiment_id", "output_name", "output_type", "status", "structured_summary",
        "usable_for_paper", "description", "provenance", "created_at", "updated_at", "deleted_at"},
       "researchOutput",
       kOutputsTable,
       kOutputsRebuildIndexes},
      {"output_conversion_relations",
       {"id", "project_id", "source_type", "source_id", "target_type", "target_id", "relation_type", "note",
        "schema_version", "created_at", "updated_at", "deleted_at"},
       "",
       kOutputConversionRelationsTable,
       kOutputConversionRelationsIndexes},
  };
  return tables;
}

}  // namespace base_tables

using namespace base_tables;

// Turns a create statement into the form SQLite keeps in its schema table, which omits the IF NOT
// EXISTS clause. For example "CREATE TABLE IF NOT EXISTS tasks (" becomes "CREATE TABLE tasks (".
// It expects a single statement: only the first clause is removed and only the end of the text is
// trimmed.
std::string stored_create_text(std::string_view statement) {
  std::string text(statement);
  // The head of the statement ends at the first bracket or line break. The clause counts only
  // before that point, so the same words in a column definition or a default further down are left
  // as they are.
  const std::size_t head_end = text.find_first_of("(\n");
  const std::size_t clause = text.find(" IF NOT EXISTS ");
  if (clause != std::string::npos && (head_end == std::string::npos || clause < head_end)) {
    // Erases 14 characters, from the space before IF to the last S. The search text is one longer
    // because of its closing space; that space stays and separates the keyword from the name.
    text.erase(clause, std::string_view(" IF NOT EXISTS").size());
  }
  while (!text.empty() && (text.back() == ';' || text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text;
}

// Fails with SQLite's error, and does not answer false, when schema_migrations does not exist.
// Callers must therefore run step_v1 before any step that asks the ledger.
sqlite::Result<bool> migration_row_exists(Connection& db, std::int64_t version) {
  // The version is the primary key, so the count is 0 or 1.
  auto count = sqlite::query_int(db, "SELECT COUNT(*) FROM schema_migrations WHERE version = ?1", {version});
  if (!count) return std::unexpected(std::move(count).error());
  return *count > 0;
}

namespace {

// One batch of statements, separated by blank lines; a table constant gets its
// semicolon here.
std::string batch(std::initializer_list<std::string_view> parts) {
  // Two parts "A" and "B;" give "A;", a blank line and "B;": the first gets its semicolon, the
  // second keeps its own. Without the added one, a table statement would run into the index
  // statement after it and fail to parse.
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += "\n\n";
    out += part;
    if (!part.ends_with(';')) out += ';';
  }
  return out;
}

// The rebuild of a legacy table: drop it and create it empty with its indexes.
std::string rebuild_batch(std::string_view table, std::string_view create_statement, std::string_view indexes) {
  // The rows of the old table are lost. Its drop comes first because the create text has lost its
  // IF NOT EXISTS and would fail on a table still present. The temporary strings live until
  // batch() has copied them, so the views into them stay valid.
  return batch({"DROP TABLE IF EXISTS " + std::string(table) + ";", stored_create_text(create_statement), indexes});
}

// What an error is reported under. The version is a label only: run_step does not compare it with
// the ledger, and the repairs carry 11 without recording or reading that version.
struct BaseStepLabel {
  const char* stage;
  std::int64_t version;
  const char* table;  // nullptr when the step names none
};

// Joins a step's label to its outcome. The body is called while the arguments of run_schema_stage
// are evaluated, so it has finished by the time that function starts, which receives the finished
// result and not something to run.
SchemaResult<void> run_step(const BaseStepLabel& label, const std::function<sqlite::Result<void>()>& body) {
  std::optional<std::string> table;
  // A std::string must not be built from a null pointer, so a label without a table leaves the
  // optional empty.
  if (label.table != nullptr) table = label.table;
  return run_schema_stage(label.stage, label.version, std::move(table), body());
}

// Runs `body` unless the ledger already holds `version`.
sqlite::Result<void> unless_recorded(Connection& db, std::int64_t version,
                                     const std::function<sqlite::Result<void>()>& body) {
  // The body has to insert the ledger row itself; this function only reads it. If the body fails
  // before that insert, the version stays unrecorded and the next call tries again, so a body must
  // tolerate work that is already half done. An error from the ledger query is returned and the
  // body does not run.
  auto recorded = migration_row_exists(db, version);
  if (!recorded) return std::unexpected(std::move(recorded).error());
  if (*recorded) return {};
  return body();
}

// One column to add. The definition is the SQL that follows the column name: its type, and where
// needed NOT NULL with a default.
struct ColumnAddition {
  const char* table;
  const char* column;
  const char* definition;
};

// Adds the columns in the given order and stops at the first error. Columns added before the error
// are not undone here; a repeated call passes over them, as they are no longer missing.
sqlite::Result<void> add_columns(Connection& db, std::initializer_list<ColumnAddition> additions) {
  for (const auto& a : additions) {
    if (auto r = add_column_if_missing(db, a.table, a.column, a.definition); !r) return r;
  }
  return {};
}

// Whether a present table differs from its current column set; absent tables
// never need a repair.
sqlite::Result<bool> needs_repair(Connection& db, std::string_view table, const std::vector<std::string>& columns) {
  // The existence test comes first so that a missing table gives false and not a mismatch. On a
  // new database the repairs thus leave the creation to the numbered steps.
  auto present = table_exists(db, table);
  if (!present) return std::unexpected(std::move(present).error());
  if (!*present) return false;
  // The comparison goes both ways: a table with a surplus column and one that lacks a column both
  // need the repair.
  auto current = table_has_exact_columns(db, table, columns);
  if (!current) return std::unexpected(std::move(current).error());
  return !*current;
}

}  // namespace

// Runs whatever the ledger holds and does not read it, so it works even on an empty database.
// After it, writes to the tables concerned are no longer held by these triggers, and the steps
// that follow can change rows the triggers would have refused.
SchemaResult<void> step_review_guard_suspension(Connection& db) {
  return run_step({"review-permanent-delete-guard-replay-suspension", 51, nullptr},
                  [&] { return db.exec(kReviewGuardTriggerDrops); });
}

// Must come before the steps that read the ledger or extend experiments and outputs. The tables
// are listed parents first: tasks refers to milestones, experiments to tasks, and outputs to both
// tasks and experiments. The indexes follow the tables they name.
SchemaResult<void> step_v1(Connection& db) {
  return run_step({"initial-schema", 1, nullptr}, [&] {
    return db.exec(batch({kSchemaMigrationsTable, kMilestonesTable, kTasksTable, kExperimentsV1Table, kOutputsTable,
                          kV1Indexes, kV1MigrationRow}));
  });
}

// Tries the mild way first and the destructive one last: nothing when the table is absent or
// already matches, then removal of the surplus body column, and only if that reports false a
// rebuild that empties the table.
SchemaResult<void> step_legacy_output_gap_repair(Connection& db) {
  return run_step({"legacy-output-gap-repair", 11, "output_gaps"}, [&]() -> sqlite::Result<void> {
    auto repair = needs_repair(db, "output_gaps", output_gap_columns());
    if (!repair) return std::unexpected(std::move(repair).error());
    if (!*repair) return {};
    auto dropped = drop_output_database_body_column(db, "output_gaps", output_gap_columns());
    if (!dropped) return std::unexpected(std::move(dropped).error());
    // True means the table has been dealt with. Returning here keeps its rows and the relations
    // that point to them; going on would delete both.
    if (*dropped) return {};
    // The relations table comes from step_v12, so an older database may not have it, and a DELETE
    // on a missing table is an error.
    auto relations = table_exists(db, "output_conversion_relations");
    if (!relations) return std::unexpected(std::move(relations).error());
    if (*relations) {
      // Relations go before the table, so that ids of the vanished gaps are not left behind in
      // them.
      if (auto r = db.exec(kDeleteOutputGapRelations); !r) return r;
    }
    return db.exec(rebuild_batch("output_gaps", kOutputGapsTable, kOutputGapsIndexes));
  });
}

// The same repair as for output_gaps, applied table by table in list order. A table that matches
// or is settled by the column removal is passed over with continue, so the others are still looked
// at. An error ends the loop, with the tables already handled left as they are by this function.
SchemaResult<void> step_legacy_output_conversion_repair(Connection& db) {
  return run_step({"legacy-output-conversion-repair", 11, nullptr}, [&]() -> sqlite::Result<void> {
    for (const auto& legacy : legacy_output_tables()) {
      auto repair = needs_repair(db, legacy.table, legacy.columns);
      if (!repair) return std::unexpected(std::move(repair).error());
      if (!*repair) continue;
      auto dropped = drop_output_database_body_column(db, legacy.table, legacy.columns);
      if (!dropped) return std::unexpected(std::move(dropped).error());
      if (*dropped) continue;
      // Without this test the relations table itself would be searched for relations with an empty
      // type just before being dropped.
      if (!legacy.conversion_label.empty()) {
        auto relations = table_exists(db, "output_conversion_relations");
        if (!relations) return std::unexpected(std::move(relations).error());
        if (*relations) {
          // The label is a value and is bound as a parameter. The table name in the rebuild cannot
          // be bound in SQL, so it is put into the text; it comes from the fixed list and not from
          // input.
          if (auto r = sqlite::execute(db, kDeleteConversionRelationsOfType, {std::string(legacy.conversion_label)});
              !r) {
            return r;
          }
        }
      }
      // The table's relations are gone by now, and the new table is empty, so the two agree.
      if (auto r = db.exec(rebuild_batch(legacy.table, legacy.create_statement, legacy.indexes)); !r) return r;
    }
    return {};
  });
}

// With version 5 on record nothing here runs, not even the table creation: a table missing from
// such a database would not be restored by this step. Step_v1 must have run, for both the ledger
// and the experiments table.
SchemaResult<void> step_v5(Connection& db) {
  return run_step({"experiment-schema", 5, nullptr}, [&] {
    return unless_recorded(db, 5, [&]() -> sqlite::Result<void> {
      // SQLite adds a NOT NULL column to an existing table only with a default that is not NULL.
      // The default also fills the rows already there, which then read as an empty JSON array.
      const char* const kJsonArray = "TEXT NOT NULL DEFAULT '[]'";
      // Columns given as plain TEXT or INTEGER read NULL in older rows, so a NULL status or title
      // is a normal state here. Those with defaults give older rows the same values as new ones,
      // for instance schema_version 2 and source 'user'. A new database takes this path as well,
      // since the create statement of step_v1 lacks these columns.
      if (auto r = add_columns(db, {{"experiments", "route_id", "TEXT"},
                                    {"experiments", "title", "TEXT"},
                                    {"experiments", "purpose", "TEXT"},
                                    {"experiments", "hypothesis", "TEXT"},
                                    {"experiments", "research_question", "TEXT"},
                                    {"experiments", "condition_summary", "TEXT"},
                                    {"experiments", "method_summary", "TEXT"},
                                    {"experiments", "conclusion", "TEXT"},
                                    {"experiments", "status", "TEXT"},
                                    {"experiments", "rating", "TEXT"},
                                    {"experiments", "tags", kJsonArray},
                                    {"experiments", "usable_for_paper", "INTEGER NOT NULL DEFAULT 0"},
                                    {"experiments", "usable_for_report", "INTEGER NOT NULL DEFAULT 0"},
                                    {"experiments", "usable_for_patent", "INTEGER NOT NULL DEFAULT 0"},
                                    {"experiments", "schema_version", "INTEGER NOT NULL DEFAULT 2"},
                                    {"experiments", "source", "TEXT NOT NULL DEFAULT 'user'"},
                                    {"experiments", "condition_items", kJsonArray},
                                    {"experiments", "method_steps", kJsonArray},
                                    {"experiments", "variables", kJsonArray},
                                    {"experiments", "materials", kJsonArray},
                                    {"experiments", "custom_fields", kJsonArray},
                                    {"experiments", "legacy", "TEXT"},
                                    {"experiments", "migrated_from_legacy", "INTEGER"}});
          !r) {
        return r;
      }
      // The runs come before the metrics that refer to them, and the ledger row last. If something
      // above fails, the version is not recorded and the columns already added are skipped on the
      // next attempt.
      return db.exec(batch({kExperimentRunsTable, kResultMetricsTable, kFileRefsV5Table, kV5Indexes, kV5MigrationRow}));
    });
  });
}

// Replayed on each call without asking the ledger, so a table that has gone missing is created
// again, empty. Existing tables are not altered, and they must already have the columns the index
// lists name. Later steps rely on these tables: 9 extends output_gaps, 11 all four.
SchemaResult<void> step_v6(Connection& db) {
  return run_step({"output-conversion-schema", 6, nullptr}, [&] {
    return db.exec(batch({kResultItemsTable, kFindingsTable, kOutputCandidatesTable, kOutputGapsTable,
                          kV6ResultItemsIndexes, kV6FindingsIndexes, kOutputCandidatesIndexes, kOutputGapsIndexes,
                          kV6MigrationRow}));
  });
}

// Safe to repeat in the same way as step_v6. The error label names literatures even when the
// failing statement concerns literature_links.
SchemaResult<void> step_v7(Connection& db) {
  return run_step({"literature-schema", 7, "literatures"}, [&] {
    return db.exec(batch({kLiteraturesTable, kLiteratureLinksTable, kV7Indexes, kV7MigrationRow}));
  });
}

// Concerns an outputs table created before it had provenance; older rows read NULL there. The
// column comes first and the ledger row second, so a failed addition is tried again on the next
// call.
SchemaResult<void> step_v8(Connection& db) {
  return run_step({"formal-output-schema", 8, "outputs"}, [&] {
    return unless_recorded(db, 8, [&]() -> sqlite::Result<void> {
      if (auto r = add_column_if_missing(db, "outputs", "provenance", "TEXT"); !r) return r;
      return db.exec(kV8MigrationRow);
    });
  });
}

// The column must exist before the batch, whose first statement indexes it. Needs output_gaps, and
// so step_v6, to have run, as well as the ledger from step_v1.
SchemaResult<void> step_v9(Connection& db) {
  return run_step({"output-gap-closure-schema", 9, "output_gaps"}, [&] {
    return unless_recorded(db, 9, [&]() -> sqlite::Result<void> {
      if (auto r = add_column_if_missing(db, "output_gaps", "related_route_node_id", "TEXT"); !r) return r;
      return db.exec(kV9Batch);
    });
  });
}

// Does not read the ledger. The two tables do not refer to each other by foreign key, so their
// order in the batch is free; the indexes must follow both.
SchemaResult<void> step_v10(Connection& db) {
  return run_step({"operation-audit-schema", 10, nullptr}, [&] {
    return db.exec(batch({kOperationLogsTable, kRecycleEntriesTable, kV10Indexes, kV10MigrationRow}));
  });
}

// Works in two parts: one column outside the ledger check, the rest inside it. A database that has
// recorded version 11 but whose output_gaps lacks structured_summary is thus still completed.
// Output_gaps must exist, so step_v6 comes first.
SchemaResult<void> step_v11(Connection& db) {
  return run_step({"output-five-layer-schema", 11, nullptr}, [&]() -> sqlite::Result<void> {
    const char* const kSummary = "TEXT NOT NULL DEFAULT '[]'";
    // This column is checked whatever the ledger says.
    if (auto r = add_column_if_missing(db, "output_gaps", "structured_summary", kSummary); !r) return r;
    // From here on the work is done once. A table made by the present create statements already
    // has these columns, so on a new database only the indexes and the ledger row are added.
    return unless_recorded(db, 11, [&]() -> sqlite::Result<void> {
      // Existing rows take the defaults at once: older results become 'pending_review', findings
      // 'pending_confirmation' and outputs 'draft'. These literals repeat those in the create
      // statements and have to be kept equal to them.
      if (auto r = add_columns(db, {{"result_items", "status", "TEXT NOT NULL DEFAULT 'pending_review'"},
                                    {"result_items", "structured_summary", kSummary},
                                    {"findings", "status", "TEXT NOT NULL DEFAULT 'pending_confirmation'"},
                                    {"findings", "structured_summary", kSummary},
                                    {"output_candidates", "structured_summary", kSummary},
                                    {"outputs", "status", "TEXT NOT NULL DEFAULT 'draft'"},
                                    {"outputs", "structured_summary", kSummary}});
          !r) {
        return r;
      }
      return db.exec(kV11Batch);
    });
  });
}

// Replayed on each call. If a relations table exists without the unique index, creating the index
// fails while it holds two live rows with the same ends and relation type; such duplicates would
// have to be removed or marked deleted first.
SchemaResult<void> step_v12(Connection& db) {
  return run_step({"output-relation-schema", 12, nullptr}, [&] {
    return db.exec(batch({kOutputConversionRelationsTable, kOutputConversionRelationsIndexes, kV12MigrationRow}));
  });
}

}  // namespace tarvend::store::schema
