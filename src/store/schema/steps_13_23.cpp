/*
 * Moves a SQLite schema through versions 13 to 23, one public step for each version. The SQL texts
 * come first, the private functions run them and return plain SQLite errors, and the public steps
 * attach a label to those errors. Steps 13, 20 and 23 stop when their row is already in
 * schema_migrations; the others test for what is there and can run again. The order is fixed by
 * what the steps leave behind: 19 needs the tables of 17, 20 needs the channels of 19, and 23
 * copies columns that 22 adds.
 */
#include "store/schema/steps_13_23.hpp"

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "store/schema/base_tables.hpp"
#include "store/schema/probes.hpp"
#include "store/schema/repairs.hpp"
#include "store/schema/shape_checks.hpp"
#include "store/schema/table_rebuild.hpp"

namespace tarvend::store::schema {

using sqlite::Connection;

// --- statement texts --------------------------------------------------------------------

const std::string_view kOutputsWithoutFilePathTableSql =
    R"sql(CREATE TABLE IF NOT EXISTS outputs_without_file_path (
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

// Both column lists are spelled out, so file_path is left behind. COALESCE is needed for the two
// columns that are NOT NULL in the new table: a column default applies only when the column is
// omitted, so a copied NULL would abort the INSERT. The other NOT NULL columns are copied as they
// are, and a NULL in one of them fails the step.
const std::string_view kOutputsWithoutFilePathCopySql =
    R"sql(INSERT INTO outputs_without_file_path (
  id, project_id, task_id, experiment_id, output_name, output_type, status,
  structured_summary, usable_for_paper, description, provenance,
  created_at, updated_at, deleted_at
)
SELECT
  id, project_id, task_id, experiment_id, output_name, output_type,
  COALESCE(status, 'draft'),
  COALESCE(structured_summary, '[]'),
  usable_for_paper, description, provenance, created_at, updated_at, deleted_at
FROM outputs;)sql";

// The drop frees the name that the rename then takes. It also removes the indexes of the old
// table, so the index text below has to run afterwards.
const std::string_view kOutputsWithoutFilePathSwapSql =
    R"sql(DROP TABLE outputs;
ALTER TABLE outputs_without_file_path RENAME TO outputs;)sql";

// Run whether or not the table was rebuilt: after a rebuild it restores the indexes lost with the
// old table, otherwise IF NOT EXISTS passes over those present. The version row comes last, behind
// the work it records, and OR IGNORE keeps an existing row.
const std::string_view kOutputsIndexesV13Sql =
    R"sql(CREATE INDEX IF NOT EXISTS idx_outputs_project_id ON outputs(project_id);
CREATE INDEX IF NOT EXISTS idx_outputs_task_id ON outputs(task_id);
CREATE INDEX IF NOT EXISTS idx_outputs_experiment_id ON outputs(experiment_id);
CREATE INDEX IF NOT EXISTS idx_outputs_status ON outputs(status);
CREATE INDEX IF NOT EXISTS idx_outputs_deleted_at ON outputs(deleted_at);

INSERT OR IGNORE INTO schema_migrations (version, name)
VALUES (13, 'output_file_ref_contract_schema');)sql";

// An owner or a source is given by a type and an id together, which a foreign key to one table
// cannot express, so the database does not check that either exists. Only source_id may be NULL;
// source_type and the title snapshot are required.
const std::string_view kOutputSourceLinksTableSql =
    R"sql(CREATE TABLE IF NOT EXISTS output_source_links (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  owner_type TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  source_type TEXT NOT NULL,
  source_id TEXT,
  source_title_snapshot TEXT NOT NULL,
  source_summary_snapshot TEXT,
  source_note TEXT,
  relation_type TEXT NOT NULL,
  order_index INTEGER NOT NULL DEFAULT 0,
  schema_version INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
))sql";

// The owner index holds order_index behind the two owner columns, so the links of one owner can be
// read in their order without a sort.
const std::string_view kOutputSourceLinksIndexesSql =
    R"sql(CREATE INDEX IF NOT EXISTS idx_output_source_links_owner
  ON output_source_links(owner_type, owner_id, order_index, deleted_at);
CREATE INDEX IF NOT EXISTS idx_output_source_links_source
  ON output_source_links(source_type, source_id, deleted_at);
CREATE INDEX IF NOT EXISTS idx_output_source_links_project_id
  ON output_source_links(project_id);
CREATE INDEX IF NOT EXISTS idx_output_source_links_deleted_at
  ON output_source_links(deleted_at);

INSERT OR IGNORE INTO schema_migrations (version, name)
VALUES (14, 'output_source_link_schema');)sql";

// Only output_gap_id is a foreign key. It has no ON DELETE action, so with enforcement on a gap
// cannot be deleted while a card refers to it, even a soft-deleted card.
const std::string_view kOutputGapFeedbackCardsTableSql =
    R"sql(CREATE TABLE IF NOT EXISTS output_gap_feedback_cards (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  output_gap_id TEXT NOT NULL,
  card_type TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT,
  status TEXT NOT NULL,
  priority TEXT NOT NULL,
  archived_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  FOREIGN KEY (output_gap_id) REFERENCES output_gaps(id)
))sql";

const std::string_view kOutputGapFeedbackCardsIndexesSql =
    R"sql(CREATE INDEX IF NOT EXISTS idx_output_gap_feedback_cards_gap
  ON output_gap_feedback_cards(output_gap_id);
CREATE INDEX IF NOT EXISTS idx_output_gap_feedback_cards_project
  ON output_gap_feedback_cards(project_id);
CREATE INDEX IF NOT EXISTS idx_output_gap_feedback_cards_type_status
  ON output_gap_feedback_cards(card_type, status);
CREATE INDEX IF NOT EXISTS idx_output_gap_feedback_cards_archived
  ON output_gap_feedback_cards(archived_at);

INSERT OR IGNORE INTO schema_migrations (version, name)
VALUES (15, 'output_gap_feedback_card_schema');)sql";

const std::string_view kResearchTraceEventPreferencesTableSql =
    R"sql(CREATE TABLE IF NOT EXISTS research_trace_event_preferences (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  target_type TEXT NOT NULL,
  target_id TEXT NOT NULL,
  visibility TEXT NOT NULL CHECK (visibility IN ('auto', 'pinned', 'hidden')),
  note TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
))sql";

// Allows one preference for each target of a project. There is no WHERE clause, so a soft-deleted
// row still holds its target, and a second insert for that target fails.
const std::string_view kResearchTraceEventPreferencesTargetIndexSql =
    R"sql(CREATE UNIQUE INDEX IF NOT EXISTS idx_research_trace_event_preferences_target
  ON research_trace_event_preferences(project_id, target_type, target_id);)sql";

const std::string_view kResearchTraceEventPreferencesIndexesSql =
    R"sql(CREATE INDEX IF NOT EXISTS idx_research_trace_event_preferences_project
  ON research_trace_event_preferences(project_id);
CREATE INDEX IF NOT EXISTS idx_research_trace_event_preferences_deleted_at
  ON research_trace_event_preferences(deleted_at);
CREATE INDEX IF NOT EXISTS idx_research_trace_event_preferences_visibility
  ON research_trace_event_preferences(visibility);

INSERT OR IGNORE INTO schema_migrations (version, name)
VALUES (16, 'research_trace_event_preference_schema');)sql";

// Creates the table with the identity columns in place. On an older table IF NOT EXISTS does
// nothing, and v17 adds those columns one by one. The default '' of path_identity_key marks a key
// that has not been computed yet. The candidate columns are included too, so v21 has to add them
// only to older tables, while manuscript_channel comes from v19.
const std::string_view kFileRefsTableSql =
    R"sql(CREATE TABLE IF NOT EXISTS file_refs (
  id TEXT PRIMARY KEY,
  owner_type TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  resource_kind TEXT NOT NULL DEFAULT 'file' CHECK (resource_kind IN ('file', 'folder')),
  file_role TEXT NOT NULL DEFAULT 'attachment' CHECK (file_role IN ('manuscript', 'defaultFolder', 'attachment')),
  location_mode TEXT NOT NULL DEFAULT 'external' CHECK (location_mode IN ('managed', 'external')),
  file_type TEXT NOT NULL,
  path TEXT NOT NULL,
  path_identity_key TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  description TEXT,
  candidate_request_id TEXT,
  candidate_occurred_at TEXT,
  schema_version INTEGER NOT NULL DEFAULT 2,
  source TEXT NOT NULL DEFAULT 'user',
  custom_fields TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
))sql";

// v17 runs this before it adds any column, so an older file_refs must already have owner_type,
// owner_id and deleted_at.
const std::string_view kFileRefsBaseIndexesSql =
    R"sql(CREATE INDEX IF NOT EXISTS idx_file_refs_owner ON file_refs(owner_type, owner_id);
CREATE INDEX IF NOT EXISTS idx_file_refs_deleted_at ON file_refs(deleted_at);)sql";

// Soft-deleted rows count as well, so two rows of one identity make the CREATE fail even if one of
// them is deleted. v17 therefore merges duplicates before it builds this index.
const std::string_view kFileRefsIdentityIndexV17Sql =
    R"sql(CREATE UNIQUE INDEX IF NOT EXISTS idx_file_refs_identity
         ON file_refs(owner_type, owner_id, path_identity_key, resource_kind, file_role);)sql";

// An owner has one binding, and each of its three references may be NULL. RESTRICT stops a file
// reference from being deleted while a binding uses it. IF NOT EXISTS lets a table that already
// has channels pass through unchanged. The UNIQUE and RESTRICT clauses are what
// manuscript_binding_schema_is_current searches for, so a change here needs the same change there.
const std::string_view kManuscriptBindingsV17TableSql =
    R"sql(CREATE TABLE IF NOT EXISTS manuscript_bindings (
  id TEXT PRIMARY KEY,
  owner_type TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  default_folder_file_ref_id TEXT,
  default_manuscript_file_ref_id TEXT,
  current_file_ref_id TEXT,
  schema_version INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  UNIQUE(owner_type, owner_id),
  FOREIGN KEY (default_folder_file_ref_id) REFERENCES file_refs(id) ON DELETE RESTRICT,
  FOREIGN KEY (default_manuscript_file_ref_id) REFERENCES file_refs(id) ON DELETE RESTRICT,
  FOREIGN KEY (current_file_ref_id) REFERENCES file_refs(id) ON DELETE RESTRICT
))sql";

// IF NOT EXISTS compares the name alone and would accept an index of that name on another column.
// v17 therefore passes the same three indexes to ensure_named_index afterwards, together with the
// columns they must have.
const std::string_view kManuscriptBindingsV17IndexesSql =
    R"sql(CREATE INDEX IF NOT EXISTS idx_manuscript_bindings_default_folder
ON manuscript_bindings(default_folder_file_ref_id);
CREATE INDEX IF NOT EXISTS idx_manuscript_bindings_default_manuscript
ON manuscript_bindings(default_manuscript_file_ref_id);
CREATE INDEX IF NOT EXISTS idx_manuscript_bindings_current
ON manuscript_bindings(current_file_ref_id);
INSERT OR IGNORE INTO schema_migrations (version, name)
VALUES (17, 'file_identity_and_current_manuscript_binding');)sql";

const std::string_view kManuscriptBindingsDefaultFolderIndexSql =
    R"sql(CREATE INDEX IF NOT EXISTS idx_manuscript_bindings_default_folder
         ON manuscript_bindings(default_folder_file_ref_id);)sql";

const std::string_view kManuscriptBindingsDefaultManuscriptIndexSql =
    R"sql(CREATE INDEX IF NOT EXISTS idx_manuscript_bindings_default_manuscript
         ON manuscript_bindings(default_manuscript_file_ref_id);)sql";

const std::string_view kManuscriptBindingsCurrentIndexSql =
    R"sql(CREATE INDEX IF NOT EXISTS idx_manuscript_bindings_current
         ON manuscript_bindings(current_file_ref_id);)sql";

// The CHECK allows no other id than 'managed-root' and the primary key allows it once, which makes
// the table a singleton. Both CHECK clauses are searched for by
// managed_root_setting_schema_is_current. If this text no longer matched that test, v18 would drop
// and recreate the table each time it runs and so lose the stored root.
const std::string_view kManagedRootSettingsTableSql =
    R"sql(CREATE TABLE IF NOT EXISTS managed_root_settings (
  id TEXT PRIMARY KEY CHECK (id = 'managed-root'),
  configured_root TEXT NOT NULL,
  schema_version INTEGER NOT NULL DEFAULT 1 CHECK (schema_version = 1),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
))sql";

namespace {
// Kept apart from the table texts, because these steps run checks or loops between the DDL and the
// row. OR IGNORE lets the steps run again without a duplicate version.
constexpr std::string_view kV18MigrationRowSql =
    R"sql(INSERT OR IGNORE INTO schema_migrations (version, name)
VALUES (18, 'managed_root_setting_schema');)sql";
constexpr std::string_view kV19MigrationRowSql =
    R"sql(INSERT OR IGNORE INTO schema_migrations (version, name)
         VALUES (19, 'manuscript_channel_schema');)sql";
constexpr std::string_view kV21MigrationRowSql =
    R"sql(INSERT OR IGNORE INTO schema_migrations (version, name)
         VALUES (21, 'literature_candidate_file_ref_metadata');)sql";
constexpr std::string_view kV22MigrationRowSql =
    R"sql(INSERT OR IGNORE INTO schema_migrations (version, name)
         VALUES (22, 'experiment_run_business_model_and_structured_fields');)sql";
}  // namespace

// The last condition leaves rows alone that already have another channel, so a repeated run does
// not pull 'dedicated_notes' back to the outline.
const std::string_view kFileRefsLiteratureOutlineChannelSql =
    R"sql(UPDATE file_refs SET manuscript_channel = 'literature_outline'
         WHERE owner_type = 'literature' AND file_role = 'manuscript'
           AND manuscript_channel = 'primary')sql";

// There is no IF NOT EXISTS, because the old table must be gone by now and a survivor should fail
// the step. The channel is part of the UNIQUE key, so one owner can hold up to three bindings, one
// for each channel. manuscript_channel_schema_is_current searches for the UNIQUE clause, the
// channel list in this order and the three RESTRICT clauses; a text that misses one would cause a
// rebuild on every run.
const std::string_view kManuscriptBindingsTableSql =
    R"sql(CREATE TABLE manuscript_bindings (
               id TEXT PRIMARY KEY,
               owner_type TEXT NOT NULL,
               owner_id TEXT NOT NULL,
               manuscript_channel TEXT NOT NULL DEFAULT 'primary'
                 CHECK (manuscript_channel IN ('primary', 'literature_outline', 'dedicated_notes')),
               default_folder_file_ref_id TEXT,
               default_manuscript_file_ref_id TEXT,
               current_file_ref_id TEXT,
               schema_version INTEGER NOT NULL DEFAULT 2,
               created_at TEXT NOT NULL,
               updated_at TEXT NOT NULL,
               deleted_at TEXT,
               UNIQUE(owner_type, owner_id, manuscript_channel),
               FOREIGN KEY (default_folder_file_ref_id) REFERENCES file_refs(id) ON DELETE RESTRICT,
               FOREIGN KEY (default_manuscript_file_ref_id) REFERENCES file_refs(id) ON DELETE RESTRICT,
               FOREIGN KEY (current_file_ref_id) REFERENCES file_refs(id) ON DELETE RESTRICT
             ))sql";

// Each old row becomes one new row in a single channel: ('literature', 'L1') goes to
// 'literature_outline' and ('project', 'P1') to 'primary'. As the version 17 table holds one row
// per owner, the copy cannot collide on the new UNIQUE key. schema_version is set to 2 whatever
// the old row held.
const std::string_view kManuscriptBindingsCopyFromV18Sql =
    R"sql(INSERT INTO manuscript_bindings (
               id, owner_type, owner_id, manuscript_channel,
               default_folder_file_ref_id, default_manuscript_file_ref_id, current_file_ref_id,
               schema_version, created_at, updated_at, deleted_at
             )
             SELECT id, owner_type, owner_id,
               CASE WHEN owner_type = 'literature' THEN 'literature_outline' ELSE 'primary' END,
               default_folder_file_ref_id, default_manuscript_file_ref_id, current_file_ref_id,
               2, created_at, updated_at, deleted_at
             FROM manuscript_bindings_v18;)sql";

// The first placeholder takes the index name and the second its column, both from
// kManuscriptBindingIndexes.
const std::string_view kManuscriptBindingIndexTemplateSql =
    R"sql(CREATE INDEX IF NOT EXISTS {} ON manuscript_bindings({});)sql";

// The order of the statements carries the logic. Notes files are recognised by path first, with
// backslashes turned and case folded for GLOB; only then do the remaining 'primary' manuscripts
// become outlines. A primary binding is renamed if its owner has no outline binding, since UNIQUE
// would reject a second one. Where both exist, the outline keeps its own values and takes the
// primary's only for NULLs: outline (NULL, m1, f2) and primary (d1, m3, f3) give (d1, m1, f2). The
// leftover primary is deleted last, after its values were read.
const std::string_view kLiteratureChannelPartialRepairSql =
    R"sql(        UPDATE file_refs
        SET manuscript_channel = 'dedicated_notes'
        WHERE owner_type = 'literature'
          AND file_role = 'manuscript'
          AND manuscript_channel IN ('primary', 'literature_outline')
          AND lower(replace(path, '\', '/')) GLOB '*/dedicated-notes*.md';

        UPDATE file_refs
        SET manuscript_channel = 'literature_outline'
        WHERE owner_type = 'literature'
          AND file_role = 'manuscript'
          AND manuscript_channel = 'primary';

        UPDATE manuscript_bindings
        SET manuscript_channel = 'literature_outline',
            schema_version = 2
        WHERE owner_type = 'literature'
          AND manuscript_channel = 'primary'
          AND NOT EXISTS (
            SELECT 1
            FROM manuscript_bindings AS existing_outline
            WHERE existing_outline.owner_type = manuscript_bindings.owner_type
              AND existing_outline.owner_id = manuscript_bindings.owner_id
              AND existing_outline.manuscript_channel = 'literature_outline'
          );

        UPDATE manuscript_bindings AS outline_binding
        SET default_folder_file_ref_id = COALESCE(
              outline_binding.default_folder_file_ref_id,
              (SELECT primary_binding.default_folder_file_ref_id
               FROM manuscript_bindings AS primary_binding
               WHERE primary_binding.owner_type = outline_binding.owner_type
                 AND primary_binding.owner_id = outline_binding.owner_id
                 AND primary_binding.manuscript_channel = 'primary')
            ),
            default_manuscript_file_ref_id = COALESCE(
              outline_binding.default_manuscript_file_ref_id,
              (SELECT primary_binding.default_manuscript_file_ref_id
               FROM manuscript_bindings AS primary_binding
               WHERE primary_binding.owner_type = outline_binding.owner_type
                 AND primary_binding.owner_id = outline_binding.owner_id
                 AND primary_binding.manuscript_channel = 'primary')
            ),
            current_file_ref_id = COALESCE(
              outline_binding.current_file_ref_id,
              (SELECT primary_binding.current_file_ref_id
               FROM manuscript_bindings AS primary_binding
               WHERE primary_binding.owner_type = outline_binding.owner_type
                 AND primary_binding.owner_id = outline_binding.owner_id
                 AND primary_binding.manuscript_channel = 'primary')
            ),
            schema_version = 2
        WHERE outline_binding.owner_type = 'literature'
          AND outline_binding.manuscript_channel = 'literature_outline'
          AND EXISTS (
            SELECT 1
            FROM manuscript_bindings AS primary_binding
            WHERE primary_binding.owner_type = outline_binding.owner_type
              AND primary_binding.owner_id = outline_binding.owner_id
              AND primary_binding.manuscript_channel = 'primary'
          );

        DELETE FROM manuscript_bindings
        WHERE owner_type = 'literature' AND manuscript_channel = 'primary';

        INSERT OR IGNORE INTO schema_migrations (version, name)
        VALUES (20, 'literature_channel_partial_repair');)sql";

// A request id can appear once for each owner, soft-deleted rows included. Rows without a request
// id stay out of the index.
const std::string_view kFileRefsCandidateRequestIndexSql =
    R"sql(CREATE UNIQUE INDEX IF NOT EXISTS idx_file_refs_candidate_request
         ON file_refs(owner_type, owner_id, candidate_request_id)
         WHERE candidate_request_id IS NOT NULL;)sql";

// The CREATE statements that follow have no IF NOT EXISTS, so a leftover table of the same name
// would stop them.
const std::string_view kCreatedLocalTimeLeftoverDropsSql =
    R"sql(DROP TABLE IF EXISTS experiments_created_local_time;
         DROP TABLE IF EXISTS experiment_runs_created_local_time;)sql";

// The CHECKs fix the stored form of the local date and time. The time is four digits without a
// colon: '0907' passes as hour 9 and minute 7, while '2460' fails on both ranges and '9:07' fails
// the GLOB. Both columns are NOT NULL without a default, so the copy has to supply a value for
// every row.
const std::string_view kExperimentsCreatedLocalTimeTableSql =
    R"sql(CREATE TABLE experiments_created_local_time (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  route_id TEXT,
  task_id TEXT,
  title TEXT,
  purpose TEXT,
  hypothesis TEXT,
  research_question TEXT,
  condition_summary TEXT,
  method_summary TEXT,
  conclusion TEXT,
  summary_other TEXT,
  status TEXT,
  rating TEXT,
  tags TEXT NOT NULL DEFAULT '[]',
  usable_for_paper INTEGER NOT NULL DEFAULT 0,
  usable_for_report INTEGER NOT NULL DEFAULT 0,
  usable_for_patent INTEGER NOT NULL DEFAULT 0,
  schema_version INTEGER NOT NULL DEFAULT 2,
  source TEXT NOT NULL DEFAULT 'user',
  condition_items TEXT NOT NULL DEFAULT '[]',
  method_steps TEXT NOT NULL DEFAULT '[]',
  variables TEXT NOT NULL DEFAULT '[]',
  materials TEXT NOT NULL DEFAULT '[]',
  custom_fields TEXT NOT NULL DEFAULT '[]',
  legacy TEXT,
  migrated_from_legacy INTEGER,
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

// The foreign key names experiments, not the temporary table, so that it refers to the new
// experiments table once the swap has given that table its final name.
const std::string_view kExperimentRunsCreatedLocalTimeTableSql =
    R"sql(CREATE TABLE experiment_runs_created_local_time (
  id TEXT PRIMARY KEY,
  experiment_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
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

// The four placeholders take, in this order, the date and time of experiments, then the date and
// time of experiment_runs. The filled-in expressions name plain columns, which resolve against the
// table in the FROM clause of their own SELECT. Since the columns are listed on both sides, the
// column order of the old tables does not matter.
const std::string_view kCreatedLocalTimeCopyTemplateSql =
    R"sql(INSERT INTO experiments_created_local_time (
           id, project_id, route_id, task_id, title, purpose, hypothesis, research_question,
           condition_summary, method_summary, conclusion, summary_other, status, rating, tags,
           usable_for_paper, usable_for_report, usable_for_patent, schema_version, source,
           condition_items, method_steps, variables, materials, custom_fields, legacy,
           migrated_from_legacy, experiment_name, machine_object, fault_type, speed, load,
           sensor_config, data_path, sampling_rate, duration, result_summary, problem_notes,
           next_action, created_local_date, created_local_time, created_at, updated_at, deleted_at
         )
         SELECT
           id, project_id, route_id, task_id, title, purpose, hypothesis, research_question,
           condition_summary, method_summary, conclusion, summary_other, status, rating, tags,
           usable_for_paper, usable_for_report, usable_for_patent, schema_version, source,
           condition_items, method_steps, variables, materials, custom_fields, legacy,
           migrated_from_legacy, experiment_name, machine_object, fault_type, speed, load,
           sensor_config, data_path, sampling_rate, duration, result_summary, problem_notes,
           next_action, {}, {}, created_at, updated_at, deleted_at
         FROM experiments;

         INSERT INTO experiment_runs_created_local_time (
           id, experiment_id, project_id, route_id, task_id, title, run_label, status,
           started_at, completed_at, condition_summary, variable_parameter_summary,
           method_summary, result_summary, conclusion, summary_other, rating, tags,
           schema_version, source, condition_items, method_steps, variables, materials,
           custom_fields, legacy, created_local_date, created_local_time, created_at,
           updated_at, deleted_at
         )
         SELECT
           id, experiment_id, project_id, route_id, task_id, title, run_label, status,
           started_at, completed_at, condition_summary, variable_parameter_summary,
           method_summary, result_summary, conclusion, summary_other, rating, tags,
           schema_version, source, condition_items, method_steps, variables, materials,
           custom_fields, legacy, {}, {}, created_at, updated_at, deleted_at
         FROM experiment_runs;)sql";

// experiment_runs refers to experiments, so the child table is dropped before its parent. Both
// names must be free before the renames.
const std::string_view kCreatedLocalTimeSwapSql =
    R"sql(DROP TABLE experiment_runs;
         DROP TABLE experiments;
         ALTER TABLE experiments_created_local_time RENAME TO experiments;
         ALTER TABLE experiment_runs_created_local_time RENAME TO experiment_runs;)sql";

// Plain CREATE INDEX works because the swap removed the old tables together with their indexes.
// The row is a plain INSERT too, since v23 returns early when row 23 exists.
const std::string_view kCreatedLocalTimeIndexesSql =
    R"sql(CREATE INDEX idx_experiments_project_id ON experiments(project_id);
         CREATE INDEX idx_experiments_task_id ON experiments(task_id);
         CREATE INDEX idx_experiments_deleted_at ON experiments(deleted_at);
         CREATE INDEX idx_experiment_runs_experiment_id ON experiment_runs(experiment_id);
         CREATE INDEX idx_experiment_runs_project_id ON experiment_runs(project_id);
         CREATE INDEX idx_experiment_runs_deleted_at ON experiment_runs(deleted_at);

         INSERT INTO schema_migrations (version, name)
         VALUES (23, 'experiment_run_created_local_time_freeze');)sql";

// Shared by two steps: v17 uses the complete statement of an entry, while v19 builds its own from
// the name and column. The name and column must therefore agree with the statement beside them.
const BindingIndex kManuscriptBindingIndexes[3] = {
    {"idx_manuscript_bindings_default_folder", "default_folder_file_ref_id", kManuscriptBindingsDefaultFolderIndexSql},
    {"idx_manuscript_bindings_default_manuscript", "default_manuscript_file_ref_id",
     kManuscriptBindingsDefaultManuscriptIndexSql},
    {"idx_manuscript_bindings_current", "current_file_ref_id", kManuscriptBindingsCurrentIndexSql},
};

// --- helpers ----------------------------------------------------------------------------

namespace ladder {

SchemaInitializationError label_error(const StepLabel& label, std::string message, const char* code) {
  std::optional<std::string> table;
  // A null table stays absent instead of being turned into a string, which a null pointer does not
  // allow.
  if (label.table != nullptr) table = label.table;
  return schema_error(code, label.stage, label.version, std::move(table), std::move(message));
}

// Joins the statements into one text and runs it with a single exec. A statement without a closing
// semicolon gets one, because the CREATE TABLE texts end in ")": {"A", "B;"} becomes "A;", a line
// break and "B;".
sqlite::Result<void> run_batch(Connection& db, std::initializer_list<std::string_view> statements) {
  std::string text;
  for (auto statement : statements) {
    if (!text.empty()) text += "\n";
    text += statement;
    if (!statement.ends_with(';')) text += ';';
  }
  return db.exec(text);
}

// Fills the "{}" marks from left to right. "a{}b{}" with x and y gives "axby", and with x alone
// "axb{}"; spare values are ignored. The search goes on in the template behind each mark, so a
// "{}" inside an inserted value is not filled again.
std::string fill_placeholders(std::string_view text, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find("{}", from);
    if (at == std::string_view::npos || value == values.end()) break;
    out.append(text.substr(from, at - from));
    out.append(*value++);
    from = at + 2;
  }
  out.append(text.substr(from));
  return out;
}

sqlite::Result<std::int64_t> migration_row_count(Connection& db, std::int64_t version) {
  return sqlite::query_int(db, "SELECT COUNT(*) FROM schema_migrations WHERE version = ?1", {version});
}

}  // namespace ladder

namespace {

using ladder::labelled;
using ladder::run_batch;
using ladder::StepLabel;

// Each label holds the stage, the version and the table reported with an error. nullptr means that
// the error names no table.
constexpr StepLabel kV13{"output-file-ref-schema", 13, "file_refs"};
constexpr StepLabel kV14{"output-source-link-schema", 14, nullptr};
constexpr StepLabel kV15{"output-gap-feedback-schema", 15, nullptr};
constexpr StepLabel kV16{"research-trace-schema", 16, nullptr};
constexpr StepLabel kV17{"file-identity-binding-schema", 17, "manuscript_bindings"};
constexpr StepLabel kV18{"managed-root-schema", 18, "managed_root_settings"};
constexpr StepLabel kV19{"manuscript-channel-schema", 19, "manuscript_bindings"};
constexpr StepLabel kV20{"literature-channel-partial-repair", 20, "manuscript_bindings"};
constexpr StepLabel kV21{"literature-candidate-metadata", 21, "file_refs"};
constexpr StepLabel kV22{"experiment-business-model", 22, "experiment_runs"};
constexpr StepLabel kV23{"experiment-created-local-time", 23, "experiments"};
// A stage of its own tells a failure of the release apart from a failure of the version 23
// rebuild.
constexpr StepLabel kV23Release{kForeignKeyReleaseStage, 23, "experiments"};

// The presence of file_path decides whether outputs is rebuilt. Without it, only the indexes and
// the version row are written. The table must exist either way, because the index text refers to
// it.
sqlite::Result<void> v13(Connection& db) {
  auto done = migration_row_exists(db, 13);
  if (!done) return std::unexpected(std::move(done).error());
  if (*done) return {};
  auto legacy = column_exists(db, "outputs", "file_path");
  if (!legacy) return std::unexpected(std::move(legacy).error());
  if (*legacy) {
    // Asked before the first write, so a refusal leaves outputs as it was. The copy then has to be
    // complete before the swap drops its source.
    if (auto r = refuse_rebuild_losing_references(db, "outputs", RefusedReferences::FiringActions); !r) return r;
    if (auto r = run_batch(db, {kOutputsWithoutFilePathTableSql, kOutputsWithoutFilePathCopySql}); !r) return r;
    if (auto r = with_legacy_alter_table(db, kOutputsWithoutFilePathSwapSql); !r) return r;
  }
  return db.exec(kOutputsIndexesV13Sql);
}

// Does not look for row 17, so every part has to tolerate a database that already has it. The
// parts build on each other: the identity columns must exist before keys are stored in them, the
// keys before duplicates can be found, and duplicates must be gone before the unique index. File
// references are settled before the bindings that point at them.
sqlite::Result<void> v17(Connection& db) {
  // The table with its identity columns, and the same columns on an older table.
  if (auto r = run_batch(db, {kFileRefsTableSql, kFileRefsBaseIndexesSql}); !r) return r;
  struct Column {
    const char* name;
    const char* definition;
  };
  // The definitions repeat those in kFileRefsTableSql and must stay equal to them, or old and new
  // databases would differ. Each one has a default, because SQLite does not add a NOT NULL column
  // to existing rows without one.
  static constexpr Column kIdentityColumns[] = {
      {"resource_kind", "TEXT NOT NULL DEFAULT 'file' CHECK (resource_kind IN ('file', 'folder'))"},
      {"file_role",
       "TEXT NOT NULL DEFAULT 'attachment' CHECK (file_role IN ('manuscript', 'defaultFolder', 'attachment'))"},
      {"location_mode", "TEXT NOT NULL DEFAULT 'external' CHECK (location_mode IN ('managed', 'external'))"},
      {"path_identity_key", "TEXT NOT NULL DEFAULT ''"},
  };
  for (const auto& column : kIdentityColumns) {
    if (auto r = add_column_if_missing(db, "file_refs", column.name, column.definition); !r) return r;
  }

  // Identity keys for the rows that have none, every row read before the first write.
  std::vector<std::pair<std::string, std::string>> pending;
  {
    // An empty key means not computed yet, so keys stored earlier are not touched. A path whose
    // key comes out empty is simply taken up again on the next run.
    auto stmt = db.prepare("SELECT id, path FROM file_refs WHERE path_identity_key = ''");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row).error());
      if (!*row) break;
      pending.emplace_back(stmt->column_text(0), stmt->column_text(1));
    }
  }
  for (const auto& [id, path] : pending) {
    // A path such as "C:\Docs\A.md" gets the key "c:/docs/a.md", so spellings that differ only in
    // case or slashes can meet as duplicates below.
    if (auto r = sqlite::execute(db, "UPDATE file_refs SET path_identity_key = ?1 WHERE id = ?2",
                                 {migration_path_identity_key(path), id});
        !r)
      return r;
  }

  // The owner columns of the first layout go.
  if (auto r = db.exec("DROP INDEX IF EXISTS idx_file_refs_experiment_id; DROP INDEX IF EXISTS idx_file_refs_run_id;");
      !r)
    return r;
  // The indexes went first because SQLite refuses to drop a column that an index uses.
  for (const char* column : {"experiment_id", "run_id"}) {
    auto present = column_exists(db, "file_refs", column);
    if (!present) return std::unexpected(std::move(present).error());
    if (*present) {
      if (auto r = db.exec("ALTER TABLE file_refs DROP COLUMN " + std::string(column) + ";"); !r) return r;
    }
  }

  // Collisions on the identity go, so that its unique index can be built.
  if (auto r = deduplicate_file_ref_identities(db); !r) return r;

  // A binding table in neither known shape is dropped.
  auto bindings = table_exists(db, "manuscript_bindings");
  if (!bindings) return std::unexpected(std::move(bindings).error());
  if (*bindings) {
    auto v17_shape = manuscript_binding_schema_is_current(db);
    if (!v17_shape) return std::unexpected(std::move(v17_shape).error());
    auto v19_shape = manuscript_channel_schema_is_current(db);
    if (!v19_shape) return std::unexpected(std::move(v19_shape).error());
    // Either known shape is kept. The one with channels has to be accepted here because this step
    // can run again after version 19, and dropping the table then would lose its bindings. Rows of
    // a dropped table are not carried over; the CREATE below starts an empty one.
    if (!*v17_shape && !*v19_shape) {
      if (auto r = db.exec("DROP TABLE manuscript_bindings;"); !r) return r;
    }
  }

  // The identity index, the binding table with row 17, and the binding indexes.
  if (auto r = ensure_named_index(db, "file_refs", "idx_file_refs_identity",
                                  {"owner_type", "owner_id", "path_identity_key", "resource_kind", "file_role"}, true,
                                  kFileRefsIdentityIndexV17Sql);
      !r)
    return r;
  // This batch writes row 17 before the index checks below have run, so undoing it after a later
  // failure is up to the surrounding transaction.
  if (auto r = run_batch(db, {kManuscriptBindingsV17TableSql, kManuscriptBindingsV17IndexesSql}); !r) return r;
  for (const auto& index : kManuscriptBindingIndexes) {
    if (auto r = ensure_named_index(db, "manuscript_bindings", index.name, {std::string(index.column)}, false,
                                    index.create_sql);
        !r)
      return r;
  }
  return {};
}

// Has no check for row 18. A table of the current shape keeps its row, any other is dropped
// without copying, and the CREATE then either finds the table or makes it anew.
sqlite::Result<void> v18(Connection& db) {
  auto present = table_exists(db, "managed_root_settings");
  if (!present) return std::unexpected(std::move(present).error());
  if (*present) {
    auto current = managed_root_setting_schema_is_current(db);
    if (!current) return std::unexpected(std::move(current).error());
    if (!*current) {
      if (auto r = db.exec("DROP TABLE managed_root_settings;"); !r) return r;
    }
  }
  return run_batch(db, {kManagedRootSettingsTableSql, kV18MigrationRowSql});
}

// The binding table gains its channel. The rows are held aside, the table is
// dropped and created again under its own name, and the rows come back. Renaming
// the table away first would point every foreign key that refers to
// manuscript_bindings at the holding table, which is then dropped. Foreign-key
// checks are deferred, as for the rebuild of version 23: dropping the table counts
// the references to it, and the copied rows satisfy them again before the commit.
sqlite::Result<void> rebuild_bindings_with_channels(Connection& db) {
  // Must come before the batch, whose first DROP would already act on rows that refer to a
  // binding.
  if (auto r = refuse_rebuild_losing_references(db, "manuscript_bindings", RefusedReferences::FiringActions); !r) {
    return r;
  }
  // CREATE TABLE AS copies values but no keys or constraints, so the holding table adds no foreign
  // keys of its own. It is dropped only after its rows are back in the new table.
  return run_batch(db, {"PRAGMA defer_foreign_keys = ON;",
                        "CREATE TABLE manuscript_bindings_v18 AS SELECT * FROM manuscript_bindings;",
                        "DROP TABLE manuscript_bindings;", kManuscriptBindingsTableSql,
                        kManuscriptBindingsCopyFromV18Sql, "DROP TABLE manuscript_bindings_v18;"});
}

// Handles both tables that carry a channel. file_refs only gains a column, while
// manuscript_bindings has to be rebuilt, because SQLite cannot change a UNIQUE constraint in
// place.
sqlite::Result<void> v19(Connection& db) {
  if (auto r = add_column_if_missing(
          db, "file_refs", "manuscript_channel",
          "TEXT NOT NULL DEFAULT 'primary' CHECK (manuscript_channel IN ('primary', 'literature_outline', "
          "'dedicated_notes'))");
      !r)
    return r;
  // The new column gives existing rows 'primary'; this moves the literature manuscripts on to
  // their own channel.
  if (auto r = db.exec(kFileRefsLiteratureOutlineChannelSql); !r) return r;
  auto current = manuscript_channel_schema_is_current(db);
  if (!current) return std::unexpected(std::move(current).error());
  // A table that already has channels, with or without `revision`, is not rebuilt, since the copy
  // would assign channels afresh from the owner type.
  if (!*current) {
    if (auto r = rebuild_bindings_with_channels(db); !r) return r;
  }
  // A rebuild dropped the indexes together with the old table. Without a rebuild, IF NOT EXISTS
  // leaves them alone.
  for (const auto& index : kManuscriptBindingIndexes) {
    if (auto r = db.exec(ladder::fill_placeholders(kManuscriptBindingIndexTemplateSql, {index.name, index.column}));
        !r)
      return r;
  }
  return db.exec(kV19MigrationRowSql);
}

sqlite::Result<void> v20(Connection& db) {
  auto count = sqlite::query_int(db, "SELECT COUNT(*) FROM schema_migrations WHERE version = 20");
  if (!count) return std::unexpected(std::move(count).error());
  // The repair moves data rather than testing a shape, so its row alone decides whether it runs.
  // The batch writes that row at its end.
  if (*count == 1) return {};
  return db.exec(kLiteratureChannelPartialRepairSql);
}

// The columns are nullable and have no default, so existing rows get NULL and stay outside the
// partial unique index. That is why the index can be built here without looking for duplicates
// first.
sqlite::Result<void> v21(Connection& db) {
  for (const char* column : {"candidate_request_id", "candidate_occurred_at"}) {
    if (auto r = add_column_if_missing(db, "file_refs", column, "TEXT"); !r) return r;
  }
  if (auto r = ensure_named_index(db, "file_refs", "idx_file_refs_candidate_request",
                                  {"owner_type", "owner_id", "candidate_request_id"}, true,
                                  kFileRefsCandidateRequestIndexSql);
      !r)
    return r;
  return db.exec(kV21MigrationRowSql);
}

// The count is read at the start, since the row is written at the end. Columns are added on every
// run if they are missing, while the custom fields are cleaned only on the first.
sqlite::Result<void> v22(Connection& db) {
  auto count = ladder::migration_row_count(db, 22);
  if (!count) return std::unexpected(std::move(count).error());
  if (auto r = add_column_if_missing(db, "experiments", "summary_other", "TEXT"); !r) return r;
  if (auto r = add_column_if_missing(db, "experiment_runs", "variable_parameter_summary", "TEXT"); !r) return r;
  if (auto r = add_column_if_missing(db, "experiment_runs", "summary_other", "TEXT"); !r) return r;
  // Once row 22 exists the custom fields are left alone, so an entry added later under one of
  // these names is not removed.
  if (*count == 0) {
    if (auto r = remove_formal_outline_custom_fields(db, "experiments", {"summaryOther"}); !r) return r;
    if (auto r = remove_formal_outline_custom_fields(
            db, "experiment_runs",
            {"summaryOther", "variableParameterSummary", "runVariableParameterSummary", "runSummaryOther"});
        !r)
      return r;
  }
  return db.exec(kV22MigrationRowSql);
}

// Rebuilds experiments and experiment_runs together, because both gain the same two NOT NULL
// columns and one refers to the other. All checks and expressions come before the first new table,
// then both copies are filled, and only then are the old tables swapped out. The columns of
// version 22 must be present, since the copy reads them by name.
sqlite::Result<void> v23(Connection& db) {
  auto done = migration_row_exists(db, 23);
  if (!done) return std::unexpected(std::move(done).error());
  if (*done) return {};
  if (auto r = db.exec("DROP TABLE IF EXISTS experiment_representative_runs;"); !r) return r;

  // The entries must stay in the order of the placeholders in kCreatedLocalTimeCopyTemplateSql,
  // because the values are passed on by position.
  struct Expression {
    const char* table;
    const char* column;
    const char* fallback;
  };
  static constexpr Expression kExpressions[] = {
      {"experiments", "created_local_date", "strftime('%Y-%m-%d', created_at)"},
      {"experiments", "created_local_time", "strftime('%H%M', created_at)"},
      {"experiment_runs", "created_local_date", "strftime('%Y-%m-%d', created_at)"},
      {"experiment_runs", "created_local_time", "strftime('%H%M', created_at)"},
  };
  std::vector<std::string> values;
  for (const auto& e : kExpressions) {
    // A table without the column yields the strftime call alone; one with it yields
    // COALESCE(NULLIF(created_local_time, ''), strftime('%H%M', created_at)), which keeps a stored
    // value. A created_at of 09:07 gives '0907'. If SQLite cannot read created_at, the result is
    // NULL and the NOT NULL column fails the copy.
    auto value = created_local_value_expression(db, e.table, e.column, e.fallback);
    if (!value) return std::unexpected(std::move(value).error());
    values.push_back(std::move(*value));
  }

  // With enforcement on, dropping a table deletes its rows first and counts the references to
  // them. Deferring moves that check to the commit, when the renamed tables satisfy the references
  // again.
  if (auto r = db.exec("PRAGMA defer_foreign_keys = ON;"); !r) return r;
  // Both tables are checked before either is touched, so a refusal leaves no half-done rebuild.
  for (const char* table : {"experiment_runs", "experiments"}) {
    if (auto r = refuse_rebuild_losing_references(db, table, RefusedReferences::FiringActions); !r) return r;
  }
  if (auto r = run_batch(db, {kCreatedLocalTimeLeftoverDropsSql, kExperimentsCreatedLocalTimeTableSql,
                              kExperimentRunsCreatedLocalTimeTableSql});
      !r)
    return r;
  // Filled and run apart from run_batch, as the placeholders have to be replaced first.
  if (auto r = db.exec(ladder::fill_placeholders(kCreatedLocalTimeCopyTemplateSql,
                                                 {values[0], values[1], values[2], values[3]}));
      !r)
    return r;
  // The old tables are the only source of the rows, so this must follow a successful copy of both.
  if (auto r = with_legacy_alter_table(db, kCreatedLocalTimeSwapSql); !r) return r;
  return db.exec(kCreatedLocalTimeIndexesSql);
}

}  // namespace

// The public steps only add the label; the work and the SQLite error come from the function or
// batch inside.
SchemaResult<void> step_v13(Connection& db) { return labelled(kV13, v13(db)); }
// Steps 14 to 16 need no function of their own: their texts use IF NOT EXISTS and OR IGNORE, so a
// second run changes nothing.
SchemaResult<void> step_v14(Connection& db) {
  return labelled(kV14, run_batch(db, {kOutputSourceLinksTableSql, kOutputSourceLinksIndexesSql}));
}
SchemaResult<void> step_v15(Connection& db) {
  return labelled(kV15, run_batch(db, {kOutputGapFeedbackCardsTableSql, kOutputGapFeedbackCardsIndexesSql}));
}
// The unique target index is a separate text and comes before the batch that writes row 16, so the
// version is not recorded if that index cannot be built.
SchemaResult<void> step_v16(Connection& db) {
  return labelled(kV16, run_batch(db, {kResearchTraceEventPreferencesTableSql,
                                       kResearchTraceEventPreferencesTargetIndexSql,
                                       kResearchTraceEventPreferencesIndexesSql}));
}
SchemaResult<void> step_v17(Connection& db) { return labelled(kV17, v17(db)); }
SchemaResult<void> step_v18(Connection& db) { return labelled(kV18, v18(db)); }
SchemaResult<void> step_v19(Connection& db) { return labelled(kV19, v19(db)); }
SchemaResult<void> step_v20(Connection& db) { return labelled(kV20, v20(db)); }
SchemaResult<void> step_v21(Connection& db) { return labelled(kV21, v21(db)); }
SchemaResult<void> step_v22(Connection& db) { return labelled(kV22, v22(db)); }
SchemaResult<void> step_v23(Connection& db) { return labelled(kV23, v23(db)); }

// Ends the deferral that v23 switched on, and one left on by the channel rebuild in the same
// transaction. It has to run after the swap, when the references fit again. From then on immediate
// constraints are checked at each statement, not at the commit. Without this call the deferral
// would last until the transaction ends.
SchemaResult<void> step_v23_foreign_key_release(Connection& db) {
  return labelled(kV23Release, db.exec("PRAGMA defer_foreign_keys = OFF;"));
}

}  // namespace tarvend::store::schema
