/*
 * Creates the table that holds one structured outline state per review and tells whether a
 * database already carries it in the current form. Applying runs one script that makes the table
 * and adds row 54 to schema_migrations, so that ledger table has to exist beforehand. The check
 * only reads: it compares the catalogue, the columns, the ledger and the stored CREATE text with
 * what the script would leave.
 */
#include "review/structured_state_schema.hpp"

#include <string>

namespace tarvend::review {

namespace sqlite = store::sqlite;

// The last CHECK ties two columns together: a row of type 'stage' is accepted only with
// 'review/primary/stage/v1', the string descriptor_identity() builds for that type. IF NOT EXISTS
// leaves an existing table as it is, whatever its shape.
const std::string_view kStructuredStateSchemaSql = R"sql(CREATE TABLE IF NOT EXISTS review_structured_states (
  review_id TEXT PRIMARY KEY CHECK (length(review_id) > 0),
  review_type TEXT NOT NULL CHECK (review_type IN (
    'stage','periodic','experiment_comparison','literature_comparison','custom'
  )),
  descriptor_identity TEXT NOT NULL CHECK (descriptor_identity IN (
    'review/primary/stage/v1',
    'review/primary/periodic/v1',
    'review/primary/experiment_comparison/v1',
    'review/primary/literature_comparison/v1',
    'review/primary/custom/v1'
  )),
  outline_sections_json TEXT NOT NULL CHECK (json_valid(outline_sections_json)),
  structured_revision INTEGER NOT NULL DEFAULT 0 CHECK (structured_revision >= 0),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK (descriptor_identity = 'review/primary/' || review_type || '/v1')
);

INSERT OR IGNORE INTO schema_migrations(version, name)
VALUES (54, 'review_structured_state_canonical_authority');)sql";

sqlite::Result<void> apply_structured_state_schema(sqlite::Connection& db) { return db.exec(kStructuredStateSchemaSql); }

sqlite::Result<bool> structured_state_schema_is_current(sqlite::Connection& db) {
  auto table = sqlite::query_int(
      db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='review_structured_states'");
  if (!table) return std::unexpected(table.error());
  auto columns = sqlite::query_int(db,
                                   "SELECT COUNT(*) FROM pragma_table_info('review_structured_states') WHERE name IN "
                                   "('review_id', 'review_type', 'descriptor_identity', 'outline_sections_json', "
                                   "'structured_revision', 'created_at', 'updated_at')");
  if (!columns) return std::unexpected(columns.error());
  auto ledger = sqlite::query_int(
      db, "SELECT COUNT(*) FROM schema_migrations WHERE version=54 AND name='review_structured_state_canonical_authority'");
  if (!ledger) return std::unexpected(ledger.error());
  auto sql = sqlite::query_value(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name='review_structured_states'");
  if (!sql) return std::unexpected(sql.error());
  // Without the table there is no row here; the text stays empty and the answer is false, not an
  // error.
  const std::string* stored = *sql ? std::get_if<std::string>(&**sql) : nullptr;
  const std::string text = stored != nullptr ? *stored : std::string();
  // Both fragments must match the script character for character, spacing included, or a freshly
  // created table counts as not current.
  return *table == 1 && *columns == 7 && *ledger == 1 &&
         text.find("descriptor_identity = 'review/primary/' || review_type || '/v1'") != std::string::npos &&
         text.find("json_valid(outline_sections_json)") != std::string::npos;
}

}  // namespace tarvend::review
