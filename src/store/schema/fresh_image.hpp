#pragma once
// What the fresh ladder leaves in an empty file, as the statements that build it
// directly. The ladder creates, rebuilds and drops tables along the way (its steps
// are those older files once took); an empty file needs none of that history, only
// its end. The image is made from the ladder itself when the program is built, so
// the ladder stays the one source of the schema.
#include <string>
#include <vector>

#include "store/sqlite.hpp"

namespace tarvend::store::schema {

// The statements that build, on an empty file and inside one transaction, what `db`
// holds now: every schema object in the order of sqlite_master, each table's rows
// right after its CREATE statement (a column whose default is the time of the insert
// is left to that default), and the stored version. Foreign-key checks are deferred
// to the last statement, as the ladder defers them.
sqlite::Result<std::vector<std::string>> fresh_image_statements(sqlite::Connection& db);

// Everything a file's schema and rows are compared by: the sqlite_master rows (type,
// name, table, text) in their stored order, every table's rows (each value quoted as
// SQL, time-of-insert defaults left out) and the stored version. Two files with the
// same contents give the same text; where a table's pages lie is no part of it.
sqlite::Result<std::string> schema_contents(sqlite::Connection& db);

}  // namespace tarvend::store::schema
