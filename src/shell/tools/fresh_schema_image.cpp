// Makes the fresh schema image when the program is built: runs the whole ladder with
// every owner's steps on an empty in-memory database, turns what it left into the
// statements that build it directly, replays those on a second empty database and
// demands the same contents, then writes a source file that defines
// tarvend::shell::fresh_schema_image().
//
//   tarvend_fresh_schema_image OUTPUT.cpp
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "shell/schema_owners.hpp"
#include "store/schema/engine.hpp"
#include "store/schema/fresh_image.hpp"

namespace {

using tarvend::store::sqlite::Connection;

constexpr std::string_view kDelimiter = "tarvend_image";

int failed(const std::string& what) {
  std::cerr << "fresh schema image: " << what << std::endl;
  return 1;
}

std::expected<Connection, std::string> empty_database() {
  auto db = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) return std::unexpected(db.error().message);
  if (auto r = db->exec("PRAGMA foreign_keys = ON;"); !r) return std::unexpected(r.error().message);
  return std::move(*db);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return failed("usage: tarvend_fresh_schema_image OUTPUT.cpp");
  const std::filesystem::path output = argv[1];
  namespace schema = tarvend::store::schema;

  auto ladder = empty_database();
  if (!ladder) return failed(ladder.error());
  if (auto r = schema::run_ladder_through(*ladder, tarvend::shell::all_owner_steps(), schema::kLadderStepCount); !r) {
    return failed("the ladder failed: " + r.error().display());
  }
  auto statements = schema::fresh_image_statements(*ladder);
  if (!statements) return failed(statements.error().message);

  auto replay = empty_database();
  if (!replay) return failed(replay.error());
  std::string script = "BEGIN IMMEDIATE;\n";
  for (const auto& statement : *statements) script += statement + "\n";
  script += "COMMIT;\n";
  if (auto r = replay->exec(script); !r) return failed("the image does not build: " + r.error().message);

  auto expected = schema::schema_contents(*ladder);
  auto built = schema::schema_contents(*replay);
  if (!expected) return failed(expected.error().message);
  if (!built) return failed(built.error().message);
  if (*expected != *built) {
    return failed("the image builds other contents than the ladder\n--- the ladder:\n" + *expected +
                  "--- the image:\n" + *built);
  }

  std::string source =
      "// Made by tarvend_fresh_schema_image from the schema ladder; not edited by hand.\n"
      "#include \"shell/fresh_schema_image.hpp\"\n\n"
      "namespace tarvend::shell {\n\nnamespace {\n\nconstexpr std::string_view kStatements[] = {\n";
  for (const auto& statement : *statements) {
    if (statement.find(")" + std::string(kDelimiter) + "\"") != std::string::npos) {
      return failed("a statement holds the literal's delimiter: " + statement);
    }
    source += "    R\"" + std::string(kDelimiter) + "(" + statement + ")" + std::string(kDelimiter) + "\",\n";
  }
  source +=
      "};\n\n}  // namespace\n\n"
      "std::span<const std::string_view> fresh_schema_image() { return kStatements; }\n\n"
      "}  // namespace tarvend::shell\n";

  // Written beside the target and renamed over it, so a failed run leaves no half file.
  const std::filesystem::path partial = output.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << source;
    if (!out.flush()) return failed("cannot write " + partial.string());
  }
  std::error_code ec;
  std::filesystem::rename(partial, output, ec);
  if (ec) return failed("cannot rename " + partial.string() + ": " + ec.message());
  return 0;
}
