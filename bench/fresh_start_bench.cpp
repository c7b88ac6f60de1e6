// The schema part of a first start on an empty data folder: the schema engine as
// start-up runs it (built from the fresh image, then the version-60 and version-61
// installs and every validation) against one script that builds the same final file
// (every object and row of a started file, in one transaction), and against the
// ladder climbed step by step. Each iteration starts from a new, empty file.
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "shell/fresh_schema_image.hpp"
#include "shell/schema_owners.hpp"
#include "store/db.hpp"
#include "store/schema/engine.hpp"
#include "store/schema/fresh_image.hpp"

namespace tarvend::bench {

namespace {

namespace schema = store::schema;

store::sqlite::Connection open_empty(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  auto db = store::sqlite::Connection::open(file.string(), store::kReadWriteOpenFlags, store::kBusyTimeoutMs);
  if (!db) die(db.error().message);
  if (auto r = db->exec("PRAGMA foreign_keys = ON;"); !r) die(r.error().message);
  return std::move(*db);
}

// The whole final file as one script, taken from a file the real start built.
const std::string& final_schema_script() {
  static const std::string script = [] {
    const auto file = scratch_directory("fresh-start-source") / "started.sqlite3";
    auto db = open_empty(file);
    if (auto r = schema::run_migrations(db, shell::startup_owner_steps()); !r) die(r.error().display());
    auto statements = schema::fresh_image_statements(db);
    if (!statements) die(statements.error().message);
    std::string text = "BEGIN IMMEDIATE;\n";
    for (const auto& statement : *statements) text += statement + "\n";
    return text + "COMMIT;\n";
  }();
  return script;
}

void run_engine(benchmark::State& state, const schema::OwnerSteps& owners, const char* name) {
  const auto file = scratch_directory(name) / "morvik.sqlite3";
  for (auto _ : state) {
    auto db = open_empty(file);
    if (auto r = schema::run_migrations(db, owners); !r) die(r.error().display());
  }
}

void BM_FreshStartImage(benchmark::State& state) {
  run_engine(state, shell::startup_owner_steps(), "fresh-start-image");
}

void BM_FreshStartLadder(benchmark::State& state) {
  run_engine(state, shell::all_owner_steps(), "fresh-start-ladder");
}

void BM_FinalSchemaScript(benchmark::State& state) {
  const auto& script = final_schema_script();
  const auto file = scratch_directory("fresh-start-script") / "morvik.sqlite3";
  for (auto _ : state) {
    auto db = open_empty(file);
    if (auto r = db.exec(script); !r) die(r.error().message);
  }
}

const bool kFreshStartRegistered = [] {
  const std::string title = "First start's schema on an empty file";
  const std::string tarvend = title + ":Tarvend start-up (image, installs, validation)";
  const std::string script = title + ":one script of the final file";
  const std::string ladder = title + ":the ladder step by step";
  benchmark::RegisterBenchmark(tarvend.c_str(), BM_FreshStartImage)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(script.c_str(), BM_FinalSchemaScript)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(ladder.c_str(), BM_FreshStartLadder)->Unit(benchmark::kMillisecond);
  register_pair(title, tarvend, {script, ladder});
  return true;
}();

}  // namespace

}  // namespace tarvend::bench
