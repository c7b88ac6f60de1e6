#pragma once
// The base tables of the schema ladder: the guard-trigger prologue, version 1, the
// two legacy output-layer repairs and versions 5 to 12.
//
// Every statement lives in one constant below, used by the step that runs it and
// by any check that compares the schema SQLite stored. A table constant is the
// statement without its semicolon ("CREATE TABLE IF NOT EXISTS name (...)");
// `stored_create_text` gives the text SQLite keeps for it in sqlite_master.sql.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/schema/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::store::schema {

namespace base_tables {

// Opening of the ladder: drops the fifteen guard triggers that the review permanent-delete step creates again later, so none fires while earlier steps run.
extern const std::string_view kReviewGuardTriggerDrops;

// Version 1.
extern const std::string_view kSchemaMigrationsTable;
extern const std::string_view kMilestonesTable;
extern const std::string_view kTasksTable;
extern const std::string_view kExperimentsV1Table;
extern const std::string_view kOutputsTable;
extern const std::string_view kV1Indexes;
extern const std::string_view kV1MigrationRow;

// Legacy repairs (between versions 1 and 5).
extern const std::string_view kDeleteOutputGapRelations;
extern const std::string_view kOutputGapsIndexes;
extern const std::string_view kDeleteConversionRelationsOfType;
extern const std::string_view kResultItemsRebuildIndexes;
extern const std::string_view kFindingsRebuildIndexes;
extern const std::string_view kOutputCandidatesIndexes;
extern const std::string_view kOutputsRebuildIndexes;
extern const std::string_view kOutputConversionRelationsIndexes;

// Version 5.
extern const std::string_view kExperimentRunsTable;
extern const std::string_view kResultMetricsTable;
extern const std::string_view kFileRefsV5Table;
extern const std::string_view kV5Indexes;
extern const std::string_view kV5MigrationRow;

// Version 6.
extern const std::string_view kResultItemsTable;
extern const std::string_view kFindingsTable;
extern const std::string_view kOutputCandidatesTable;
extern const std::string_view kOutputGapsTable;
extern const std::string_view kV6ResultItemsIndexes;
extern const std::string_view kV6FindingsIndexes;
extern const std::string_view kV6MigrationRow;

// Version 7.
extern const std::string_view kLiteraturesTable;
extern const std::string_view kLiteratureLinksTable;
extern const std::string_view kV7Indexes;
extern const std::string_view kV7MigrationRow;

// Versions 8 and 9.
extern const std::string_view kV8MigrationRow;
extern const std::string_view kV9Batch;

// Version 10.
extern const std::string_view kOperationLogsTable;
extern const std::string_view kRecycleEntriesTable;
extern const std::string_view kV10Indexes;
extern const std::string_view kV10MigrationRow;

// Version 11.
extern const std::string_view kV11Batch;

// Version 12.
extern const std::string_view kOutputConversionRelationsTable;
extern const std::string_view kV12MigrationRow;

// A legacy output-layer table that the conversion repair checks: its current
// column set, the label under which its rows appear in output_conversion_relations
// (empty for that table itself), its creation statement and its index batch.
struct LegacyOutputTable {
  std::string_view table;
  std::vector<std::string> columns;
  std::string_view conversion_label;
  std::string_view create_statement;
  std::string_view indexes;
};
// The sixteen columns of the current output_gaps.
const std::vector<std::string>& output_gap_columns();
// result_items, findings, output_candidates, outputs, output_conversion_relations,
// in the order the repair visits them.
const std::vector<LegacyOutputTable>& legacy_output_tables();

}  // namespace base_tables

// "CREATE TABLE IF NOT EXISTS x (...);" -> "CREATE TABLE x (...)": what SQLite keeps
// in sqlite_master.sql for a creation statement (also for indexes and triggers).
std::string stored_create_text(std::string_view create_statement);

// The ledger test of the steps that run once: "SELECT COUNT(*) FROM
// schema_migrations WHERE version = ?1" above zero.
sqlite::Result<bool> migration_row_exists(sqlite::Connection& db, std::int64_t version);

// The steps, in ladder order. Each returns its failure labelled with its stage,
// version and table.
SchemaResult<void> step_review_guard_suspension(sqlite::Connection& db);
SchemaResult<void> step_v1(sqlite::Connection& db);
SchemaResult<void> step_legacy_output_gap_repair(sqlite::Connection& db);
SchemaResult<void> step_legacy_output_conversion_repair(sqlite::Connection& db);
SchemaResult<void> step_v5(sqlite::Connection& db);
SchemaResult<void> step_v6(sqlite::Connection& db);
SchemaResult<void> step_v7(sqlite::Connection& db);
SchemaResult<void> step_v8(sqlite::Connection& db);
SchemaResult<void> step_v9(sqlite::Connection& db);
SchemaResult<void> step_v10(sqlite::Connection& db);
SchemaResult<void> step_v11(sqlite::Connection& db);
SchemaResult<void> step_v12(sqlite::Connection& db);

}  // namespace tarvend::store::schema
