#pragma once
// Schema step 41 of the provisioning journal: the immutable step plans, the
// per-step progress and the rebuilt literature child summaries, and the exact-shape
// validation of the whole journal (`validate_provisioning_contract`).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/schema/owner_steps.hpp"
#include "store/sqlite.hpp"

namespace tarvend::provisioning_journal {

inline constexpr const char* kStepPlansTable = "manuscript_provisioning_step_plans";
inline constexpr const char* kStepProgressTable = "manuscript_provisioning_step_progress";
inline constexpr const char* kLiteratureChildStatesBuildTable = "manuscript_provisioning_literature_child_states_v41";

inline constexpr std::int64_t kStepProgressVersion = 41;
inline constexpr const char* kStepProgressMigrationName = "manuscript_provisioning_durable_step_progress";

// The creation statements of the three step-41 tables (the child table under its
// build name) and of the eleven indexes, each run on its own.
extern const std::string_view kStepPlansCreateSql;
extern const std::string_view kStepProgressCreateSql;
extern const std::string_view kLiteratureChildStatesBuildCreateSql;
extern const std::string_view kLiteratureChildStatesCopySql;
extern const std::string_view kLiteratureChildStatesReplaceSql;

// The step's failure: a code and a stage, nothing of the underlying error. It has
// the shape of the ladder's rejecting hook.
using V41MigrationFailure = store::schema::OwnerStepRejection;

// One expected column: declared type in upper case, default text as SQLite reports
// it (quotes kept), primary-key position (0 for none), not-null flag.
struct ExpectedColumn {
  std::string_view name;
  std::string_view type;
  std::optional<std::string_view> default_value;
  std::int64_t primary_key_position = 0;
  bool not_null = false;
};

struct ExpectedIndex {
  std::string_view table;
  std::string_view name;
  std::vector<std::string_view> columns;
  bool unique = false;
  std::string_view create_sql;
};

struct ExpectedForeignKey {
  std::string_view parent_table;
  std::vector<std::pair<std::string_view, std::string_view>> pairs;  // (child column, parent column)
};

const std::vector<ExpectedColumn>& step_plan_columns();
const std::vector<ExpectedColumn>& step_progress_columns();
const std::vector<ExpectedColumn>& literature_child_state_columns();
const std::vector<ExpectedIndex>& step_progress_indexes();

// Migration 41 on the ladder's open transaction: requires `user_version` 40 and
// four empty step-40 tables, creates the plan and progress tables, rebuilds the
// literature child states, creates the indexes, proves the structure, writes the
// ledger row 41, sets `user_version` 41 and checks foreign keys. Opens no
// transaction; the caller abandons its own on failure.
std::expected<void, V41MigrationFailure> apply_v41_in_transaction(store::sqlite::Connection& db);

// The complete contract of the journal: the step-40 tables (without the literature
// child states), the step-41 structure and exactly one ledger row 41.
store::sqlite::Result<bool> validate_provisioning_contract(store::sqlite::Connection& db);

// The structure of the three step-41 tables.
store::sqlite::Result<bool> validate_v41_structure(store::sqlite::Connection& db);

// Each foreign key's shape compared by the structure check (after migration 41, after
// a fresh start's commit, and at every start's check of an existing file): a Fail
// arming throws std::bad_alloc there, as a system that gives no memory for the
// comparison.
inline constexpr const char* kFaultShapeMemory = "provisioning_journal.shape.memory";

// Comparison helpers of the structure check.
store::sqlite::Result<bool> columns_match(store::sqlite::Connection& db, std::string_view table,
                                          const std::vector<ExpectedColumn>& expected);
store::sqlite::Result<bool> table_checks_match(store::sqlite::Connection& db, std::string_view table,
                                               std::string_view expected_create_sql);
store::sqlite::Result<bool> foreign_key_shape_matches(store::sqlite::Connection& db, std::string_view table,
                                                      const std::vector<ExpectedForeignKey>& expected);
store::sqlite::Result<bool> index_matches(store::sqlite::Connection& db, std::string_view table,
                                          std::string_view index, const std::vector<std::string_view>& columns,
                                          bool unique);

// The canonical CHECK expressions of a statement text, sorted; nothing when a
// "check" keyword is not followed by a parenthesised expression.
std::optional<std::vector<std::string>> check_expressions(std::string_view statement);
// An expression with white space outside string literals removed and the rest
// lower-cased; literals stay as written.
std::string canonicalize_expression(std::string_view expression);

}  // namespace tarvend::provisioning_journal
