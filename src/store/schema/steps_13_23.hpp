#pragma once
// Ladder steps 13 to 23: the output file-reference contract, output source links,
// gap feedback cards, research-trace preferences, file identity and manuscript
// bindings, the managed root setting, manuscript channels, candidate metadata of
// file references, the business-model fields of experiments and runs, and the
// rebuild that freezes their created local date and time.
//
// Each step runs on the ladder's open transaction and returns its failure already
// labelled with its stage, version and table. The CREATE statements are exposed
// because the start-up validation compares stored schema texts with them: a step
// and its check use the same constant.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "store/schema/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::store::schema {

// --- version 13: outputs without file_path -------------------------------------
extern const std::string_view kOutputsWithoutFilePathTableSql;  // CREATE TABLE outputs_without_file_path
extern const std::string_view kOutputsWithoutFilePathCopySql;
extern const std::string_view kOutputsWithoutFilePathSwapSql;   // DROP outputs; rename the new table
extern const std::string_view kOutputsIndexesV13Sql;            // the five output indexes and row 13

// --- versions 14 to 16 -----------------------------------------------------------
extern const std::string_view kOutputSourceLinksTableSql;
extern const std::string_view kOutputSourceLinksIndexesSql;  // four indexes and row 14
extern const std::string_view kOutputGapFeedbackCardsTableSql;
extern const std::string_view kOutputGapFeedbackCardsIndexesSql;  // four indexes and row 15
extern const std::string_view kResearchTraceEventPreferencesTableSql;
extern const std::string_view kResearchTraceEventPreferencesTargetIndexSql;  // unique
extern const std::string_view kResearchTraceEventPreferencesIndexesSql;      // three indexes and row 16

// --- version 17: file identity and manuscript bindings ----------------------------
extern const std::string_view kFileRefsTableSql;
extern const std::string_view kFileRefsBaseIndexesSql;        // idx_file_refs_owner, idx_file_refs_deleted_at
extern const std::string_view kFileRefsIdentityIndexV17Sql;   // unique, five columns (widened at 30)
extern const std::string_view kManuscriptBindingsV17TableSql;
extern const std::string_view kManuscriptBindingsV17IndexesSql;  // three indexes and row 17
extern const std::string_view kManuscriptBindingsDefaultFolderIndexSql;
extern const std::string_view kManuscriptBindingsDefaultManuscriptIndexSql;
extern const std::string_view kManuscriptBindingsCurrentIndexSql;

// --- version 18: managed root ----------------------------------------------------
extern const std::string_view kManagedRootSettingsTableSql;

// --- version 19: manuscript channels ---------------------------------------------
extern const std::string_view kFileRefsLiteratureOutlineChannelSql;
// The binding table with channels, exactly as it is stored after version 19.
extern const std::string_view kManuscriptBindingsTableSql;
extern const std::string_view kManuscriptBindingsCopyFromV18Sql;
// "CREATE INDEX IF NOT EXISTS {} ON manuscript_bindings({});" for each binding index.
extern const std::string_view kManuscriptBindingIndexTemplateSql;

// --- version 20 and 21 -------------------------------------------------------------
extern const std::string_view kLiteratureChannelPartialRepairSql;
extern const std::string_view kFileRefsCandidateRequestIndexSql;  // unique, partial

// --- version 23: created-local-time freeze ------------------------------------------
extern const std::string_view kExperimentsCreatedLocalTimeTableSql;
extern const std::string_view kExperimentRunsCreatedLocalTimeTableSql;
// Four "{}" places: experiment date, experiment time, run date, run time expressions.
extern const std::string_view kCreatedLocalTimeCopyTemplateSql;
extern const std::string_view kCreatedLocalTimeLeftoverDropsSql;
extern const std::string_view kCreatedLocalTimeSwapSql;     // drop the old tables, rename the new ones
extern const std::string_view kCreatedLocalTimeIndexesSql;  // six indexes and row 23 (a plain INSERT)

// The binding indexes that versions 17 and 19 keep: name and column.
struct BindingIndex {
  std::string_view name;
  std::string_view column;
  std::string_view create_sql;
};
extern const BindingIndex kManuscriptBindingIndexes[3];

// --- the steps ------------------------------------------------------------------------
SchemaResult<void> step_v13(sqlite::Connection& db);
SchemaResult<void> step_v14(sqlite::Connection& db);
SchemaResult<void> step_v15(sqlite::Connection& db);
SchemaResult<void> step_v16(sqlite::Connection& db);
SchemaResult<void> step_v17(sqlite::Connection& db);
SchemaResult<void> step_v18(sqlite::Connection& db);
SchemaResult<void> step_v19(sqlite::Connection& db);
SchemaResult<void> step_v20(sqlite::Connection& db);
SchemaResult<void> step_v21(sqlite::Connection& db);
SchemaResult<void> step_v22(sqlite::Connection& db);
SchemaResult<void> step_v23(sqlite::Connection& db);

// The tail of version 23, run near the end of the ladder after the validation:
// "PRAGMA defer_foreign_keys = OFF;". Steps 19, 23 and 29 defer foreign-key checks
// so that a rebuild can drop a parent table whose rows come back. When they come
// back through a new table renamed onto the old name (version 23), SQLite keeps
// counting the references it saw dropped, as the rename does not recount them; so
// the ladder proves the references with "PRAGMA foreign_key_check" (the validation)
// and then ends the deferral, which clears that count before the commit.
inline constexpr const char* kForeignKeyReleaseStage = "experiment-created-local-time-foreign-key-release";
SchemaResult<void> step_v23_foreign_key_release(sqlite::Connection& db);

// --- small helpers shared by the ladder steps -------------------------------------------
namespace ladder {

// The label every failure of one step carries.
struct StepLabel {
  const char* stage;
  std::int64_t version;
  const char* table = nullptr;  // nullptr: the step names no table
};

// The failure of one step: `code` with the step's labels and `message`.
SchemaInitializationError label_error(const StepLabel& label, std::string message, const char* code = kMigrationFailed);

// Maps an SQLite failure to `code` ("DB_MIGRATION_FAILED" unless named) with the
// step's labels.
template <class T>
SchemaResult<T> labelled(const StepLabel& label, sqlite::Result<T> result, const char* code = kMigrationFailed) {
  if (!result) return std::unexpected(label_error(label, std::move(result.error().message), code));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Runs the statements in order as one batch; a statement without its closing
// semicolon (a CREATE TABLE constant) gets it here.
sqlite::Result<void> run_batch(sqlite::Connection& db, std::initializer_list<std::string_view> statements);

// Replaces each "{}" of `text`, left to right, by the next value.
std::string fill_placeholders(std::string_view text, std::initializer_list<std::string_view> values);

// "SELECT COUNT(*) FROM schema_migrations WHERE version = ?1" with the version bound.
sqlite::Result<std::int64_t> migration_row_count(sqlite::Connection& db, std::int64_t version);

}  // namespace ladder

}  // namespace tarvend::store::schema
