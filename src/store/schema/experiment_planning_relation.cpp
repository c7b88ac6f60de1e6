/*
 * Rebuilds `experiments` without its key to `tasks` by copy, drop and rename, and decides whether
 * a database has the shape from before or after that change. Both decisions go through
 * validate_shape, which compares the stored CREATE statement with a generated one after
 * normalising the two. apply finishes with the target and integrity checks while the caller's
 * transaction is still open, so a bad result can still be rolled back. Errors carry no stage label
 * until step_v59 wraps them.
 */
#include "store/schema/experiment_planning_relation.hpp"

#include <sqlite3.h>

#include "store/schema/experiment_six_field_schema.hpp"
#include "store/schema/table_rebuild.hpp"

namespace tarvend::store::schema::experiment_planning_relation {

using sqlite::Connection;

namespace {

// Length of the UTF-8 sequence at `i` and its code point; an invalid byte counts as
// one character that is not white space.
std::pair<std::size_t, char32_t> decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const auto cont = [&](std::size_t k) {
    // The bounds test comes before the read, so a sequence cut off at the end of the text falls
    // through to the one-byte case.
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  const auto bits = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) return {1, b0};
  if ((b0 & 0xE0) == 0xC0 && cont(1)) return {2, (static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1)};
  // For example, the bytes E3 80 80 give (3 << 12) | 0 | 0 = 0x3000, which is_white_space accepts.
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    return {3, (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2)};
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    return {4, (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3)};
  }
  // A length of 1 keeps the caller's loop moving. normalized copies the source bytes, not this
  // code point, so an invalid byte still counts in the comparison.
  return {1, 0xFFFD};
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A wrong count becomes the same invalid-query error as any other wrong shape, while a failing
// query keeps its own SQLite error.
sqlite::Result<void> expect_count(Connection& db, const std::string& sql, std::int64_t expected) {
  auto count = sqlite::query_int(db, sql);
  if (!count) return std::unexpected(std::move(count).error());
  if (*count != expected) return std::unexpected(invalid_query_error());
  return {};
}

sqlite::Result<void> expect_no_row(Connection& db, const std::string& sql) {
  auto row = sqlite::query_value(db, sql);
  if (!row) return std::unexpected(std::move(row).error());
  if (row->has_value()) return std::unexpected(invalid_query_error());
  return {};
}

}  // namespace

// As an example, `CREATE TABLE "T" (Id TEXT);` becomes `createtablet(idtext)`, while a literal
// such as 'A b' keeps its case and its space.
std::string normalized(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  bool in_quote = false;
  for (std::size_t i = 0; i < sql.size();) {
    const auto [length, c] = decode(sql, i);
    // An escaped quote ('') flips the state twice, so the text after it is still treated as inside
    // the literal.
    if (c == '\'') {
      out += '\'';
      in_quote = !in_quote;
    } else if (in_quote) {
      out.append(sql.substr(i, length));
    } else if (is_white_space(c) || c == '"' || c == ';') {
      // dropped
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out.append(sql.substr(i, length));
    }
    i += length;
  }
  return out;
}

sqlite::Result<void> validate_shape(Connection& db, bool without_task_foreign_key) {
  auto stored = sqlite::query_value(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name='experiments'");
  if (!stored) return std::unexpected(std::move(stored).error());
  // A missing table is reported as SQLITE_DONE, which keeps it apart from a table whose statement
  // differs.
  if (!stored->has_value()) return std::unexpected(sqlite::Error{SQLITE_DONE, "query returned no rows"});
  const auto* text = std::get_if<std::string>(&**stored);
  const std::string expected =
      experiment_six_field_schema::six_field_table_sql_for("experiments", !without_task_foreign_key);
  // SQLite writes the new name in double quotes when a table is renamed, so a rebuilt table would
  // not match the generated text without normalising.
  if (text == nullptr || normalized(*text) != normalized(expected)) return std::unexpected(invalid_query_error());
  for (const char* table : {"experiments", "experiment_runs"}) {
    // The count reaches 2 only when both columns exist and each meets all the conditions. The
    // brackets are needed because NOTNULL is an SQLite keyword.
    if (auto r = expect_count(db,
                              std::string("SELECT COUNT(*) FROM pragma_table_info('") + table +
                                  "') WHERE name IN ('route_id','task_id') AND upper(type)='TEXT' AND [notnull]=0 "
                                  "AND dflt_value IS NULL",
                              2);
        !r) {
      return r;
    }
  }
  return {};
}

sqlite::Result<void> validate_target(Connection& db) {
  if (auto r = validate_shape(db, true); !r) return r;
  return expect_count(db, "SELECT COUNT(*) FROM schema_migrations WHERE version=59", 1);
}

sqlite::Result<void> integrity(Connection& db) {
  auto quick = sqlite::query_value(db, "PRAGMA quick_check");
  if (!quick) return std::unexpected(std::move(quick).error());
  // A sound database gives the single row "ok"; otherwise the first row describes a problem.
  const auto* first = quick->has_value() ? std::get_if<std::string>(&**quick) : nullptr;
  if (first == nullptr || *first != "ok") return std::unexpected(invalid_query_error());
  return expect_no_row(db, "PRAGMA foreign_key_check");
}

sqlite::Result<void> apply(Connection& db) {
  // Dropping the table also drops its indexes and triggers, so their statements must be read
  // beforehand.
  auto recreate = experiment_six_field_schema::experiment_index_and_trigger_sql(db);
  if (!recreate) return std::unexpected(std::move(recreate).error());
  std::string create = experiment_six_field_schema::six_field_table_sql_for("experiments", false);
  const std::string head = "CREATE TABLE experiments";
  // The generated text begins with this head, so find returns 0. If that wording changed, find
  // would return npos and replace would throw.
  create.replace(create.find(head), head.size(), "CREATE TABLE " + std::string(kCopyTable));
  if (auto r = db.exec(create); !r) return r;
  // This has to come before the drop, so that an error here stops the rebuild while `experiments`
  // still holds its rows.
  if (auto r = refuse_rebuild_losing_references(db, "experiments", RefusedReferences::Any); !r) return r;
  // Triggers of other tables name `experiments` in their bodies; between the drop and
  // the rename they point at nothing, which the modern rename refuses. The legacy
  // rename leaves them alone and they resolve again once the copy carries the name.
  const std::string copy(kCopyTable);
  if (auto r = db.exec("PRAGMA legacy_alter_table=ON;"); !r) return r;
  // SELECT * pairs columns by position, so the source table must have the column order of the
  // generated statement.
  auto moved = db.exec("INSERT INTO " + copy + " SELECT * FROM experiments; DROP TABLE experiments; ALTER TABLE " +
                       copy + " RENAME TO experiments;");
  auto restored = db.exec("PRAGMA legacy_alter_table=OFF;");
  if (!moved) return moved;
  if (!restored) return restored;
  // These statements name `experiments`, so they can run only after the copy has taken that name.
  for (const auto& sql : *recreate) {
    if (auto r = db.exec(sql); !r) return r;
  }
  // The row must be in place before validate_target, which counts it.
  if (auto r = db.exec("INSERT INTO schema_migrations(version,name) VALUES (59,'experiment_current_planning_relations')");
      !r) {
    return r;
  }
  if (auto r = validate_target(db); !r) return r;
  return integrity(db);
}

sqlite::Result<void> preflight(Connection& db) {
  if (auto r = validate_shape(db, false); !r) return r;
  if (auto r = integrity(db); !r) return r;
  // validate_shape has already shown that both tables have these columns, so a row found here
  // means stored relations, not a wrong shape.
  for (const char* table : {"experiments", "experiment_runs"}) {
    if (auto r = expect_no_row(db, std::string("SELECT 1 FROM ") + table +
                                       " WHERE route_id IS NOT NULL OR task_id IS NOT NULL LIMIT 1");
        !r) {
      return r;
    }
  }
  return {};
}

SchemaResult<void> step_v59(Connection& db) {
  // apply runs while the argument is evaluated; the wrapper only labels the outcome.
  return run_schema_stage("v59-fresh-relation-contract", 59, "experiments", apply(db));
}

}  // namespace tarvend::store::schema::experiment_planning_relation
