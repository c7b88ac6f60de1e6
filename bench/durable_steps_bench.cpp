// The durable paths against their floor, the least the rule of one connection per
// command allows (the same SQL and file calls written by hand, each command on a fresh
// connection with the program's pragmas, the rollback journal, synchronous EXTRA):
// - one command's connection (take it, one indexed SELECT, give it up) against the
//   same SELECT on a connection opened by hand; and on a kept connection, for
//   information;
// - a whole Save As, from the target observation to the finalization, each step a
//   command served in process, against its writing commands' own writes and the
//   target's exclusive creation; and one durable file replace of the same text;
// - a formal switch of an experiment's manuscript (begin, then resolveActivation)
//   against its durable writes alone; and one UPDATE transaction;
// - the database's start-up on an existing version-61 file (the store's admission and
//   validation, then the provisioning runtime's installation) against the statements
//   it runs, replayed on one fresh connection; and opening the file and running
//   quick_check.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "journal_fixture.hpp"
#include "app/runtime_paths.hpp"
#include "common/digest.hpp"
#include "common/time.hpp"
#include "files/markdown_file_explicit.hpp"
#include "provisioning_journal/operation_state.hpp"
#include "provisioning_runtime/install.hpp"
#include "provisioning_runtime/runtime.hpp"
#include "shell/schema_owners.hpp"
#include "shell/startup.hpp"
#include "store/db.hpp"
#include "store/sqlite.hpp"

namespace tarvend::bench {

namespace {

using nlohmann::json;

// With the process's shared state (authorities, guards) that the journal commands use.
Workspace& durable_workspace() {
  // Built on the first call and kept until the program exits, so the benchmarks that call this
  // function work on one database. Rows written by one of them are still there for the next, which
  // is why the fixtures below need identifiers that do not repeat.
  static Workspace instance(scratch_directory("durable-home"));
  // A second static, initialised after `instance` because its lambda uses the finished workspace.
  // It runs once per process, however many benchmarks ask for the workspace, and a failed
  // registration stops the whole run.
  static const bool registered = [] {
    if (auto r = shell::register_process_state(instance.app(), shell::make_process_context()); !r) die(r.error());
    return true;
  }();
  (void)registered;
  return instance;
}

// Makes an SQL string literal by doubling each single quote, so it's becomes 'it''s'. The fixtures
// need it because exec_direct takes one SQL text and has no bound parameters.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// A value bound to a floor's statement; a column value read from a row the program wrote.
using Param = std::variant<std::nullptr_t, std::int64_t, std::string_view, const sqlite3_value*>;

// Chooses the SQLite bind call from the alternative the variant holds; whatever is none of the
// first three is the null pointer and is bound as NULL. `index` counts from 1, as SQLite numbers
// its parameters.
void bind_param(sqlite3_stmt* stmt, int index, const Param& param) {
  if (const auto* number = std::get_if<std::int64_t>(&param)) {
    sqlite3_bind_int64(stmt, index, *number);
  } else if (const auto* text = std::get_if<std::string_view>(&param)) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the viewed string has to
    // live no longer than the bind itself.
    sqlite3_bind_text(stmt, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
  } else if (const auto* value = std::get_if<const sqlite3_value*>(&param)) {
    // Binding the saved value carries its storage class along with its content, so an integer
    // column copied from the program's row stays an integer and a text stays a text.
    sqlite3_bind_value(stmt, index, *value);
  } else {
    sqlite3_bind_null(stmt, index);
  }
}

// One write of a floor as the program makes it: prepared, bound, stepped, finalized.
// It must change exactly one row, or the floor has drifted from the program's path.
void write_one(sqlite3* db, const char* sql, std::initializer_list<Param> params, benchmark::State& state) {
  // Prepared anew for each write and finalized below, with no statement cache, so the floor pays
  // for compiling its SQL as well as for running it.
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), db, &state);
  int index = 1;
  // Parameters are bound by position: the first in the list goes to ?1, the second to ?2. A number
  // used twice in the SQL, such as ?9 for two timestamps, therefore takes one entry in the list.
  for (const auto& param : params) bind_param(stmt, index++, param);
  check(sqlite3_step(stmt), db, &state);
  // An UPDATE whose WHERE clause matches nothing still steps to SQLITE_DONE, so the check above
  // lets it pass. The change count catches it: a compare-and-set given a stale revision reports 0
  // here and fails the benchmark.
  if (sqlite3_changes(db) != 1) state.SkipWithError((std::string("floor write changed no row: ") + sql).c_str());
  sqlite3_finalize(stmt);
}

// ---- one command's connection ----------------------------------------------------------

constexpr const char* kIndexedSelect = "SELECT path, updated_at FROM file_refs WHERE id = ?1";

// Inserts ref-0 to ref-199 once per process; later calls find the static already set. Each
// connection benchmark calls it before its timing loop, so the three of them read the same rows
// and none counts the filling.
void fill_file_refs() {
  static const bool filled = [] {
    // One transaction around the 200 inserts, so the fixture commits once instead of 200 times.
    std::string sql = "BEGIN;";
    for (int i = 0; i < 200; ++i) {
      const std::string id = "ref-" + std::to_string(i);
      sql += "INSERT INTO file_refs (id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, "
             "location_mode, file_type, path, path_identity_key, title, created_at, updated_at) VALUES (" +
             quoted(id) + ", 'experiment', 'bench', 'primary', 'file', 'manuscript', 'external', 'markdown', " +
             quoted("/tmp/" + id + ".md") + ", " + quoted("/tmp/" + id + ".md") + ", " + quoted(id) +
             ", '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z');";
    }
    // The owner 'bench' gets no experiment row here; exec_direct writes on a connection without
    // foreign keys, so the fixture does not depend on one.
    exec_direct(durable_workspace().database_path(), sql + "COMMIT;");
    return true;
  }();
  (void)filled;
}

// The work shared by the three connection benchmarks: prepare, bind, one step, read, finalize. As
// the statement is compiled on every call, also on the kept connection, the benchmarks differ in
// how they come by the connection and not in the query.
void select_one(sqlite3* db, int i, benchmark::State& state) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kIndexedSelect, -1, &stmt, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    return;
  }
  // The counter wraps over the 200 rows that fill_file_refs made, so iteration 205 asks for ref-5
  // and the lookup finds a row however long the benchmark runs.
  const std::string id = "ref-" + std::to_string(i % 200);
  sqlite3_bind_text(stmt, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError("no row");
  // Reads the column while the statement still stands on its row, since the returned pointer is no
  // longer valid after the finalize. DoNotOptimize keeps the compiler from dropping a read whose
  // result nobody uses.
  benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
}

// Takes the connection through the program's own store::open_connection. `db` is local to the loop
// body, so it is given up at the end of each iteration and its release is measured with the rest.
void BM_CommandConnection(benchmark::State& state) {
  auto& ws = durable_workspace();
  fill_file_refs();
  int i = 0;
  for (auto _ : state) {
    auto db = store::open_connection(ws.app());
    if (!db) {
      state.SkipWithError(db.error().c_str());
      // There is no connection to take a handle from, and SkipWithError alone does not leave a
      // range-based benchmark loop, so the loop is broken off before select_one is reached.
      break;
    }
    select_one(db->handle(), i++, state);
  }
}

// The floor: the same SELECT on a connection opened by hand per call, with the
// command's pragmas.
void BM_ConnectionFloor(benchmark::State& state) {
  auto& ws = durable_workspace();
  fill_file_refs();
  int i = 0;
  for (auto _ : state) {
    sqlite3* db = open_direct(ws.database_path(), &state);
    select_one(db, i++, state);
    sqlite3_close_v2(db);
  }
}

// Opens once before the loop and closes after it, so what is timed is select_one alone. The
// distance between this row and the floor is what a connection per command costs. Without a
// `state`, a failed open stops the run.
void BM_KeptConnection(benchmark::State& state) {
  auto& ws = durable_workspace();
  fill_file_refs();
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(ws.database_path().c_str(), &db, store::kReadWriteOpenFlags, nullptr), db);
  int i = 0;
  for (auto _ : state) select_one(db, i++, state);
  sqlite3_close_v2(db);
}

// ---- a whole Save As -------------------------------------------------------------------

std::filesystem::path save_as_folder() {
  // Resolving the path once removes symbolic links from it, and canonical fails on a path that
  // does not exist, so the scratch folder has to be there first. create_exclusively_by_hand opens
  // this folder with O_NOFOLLOW, which would refuse a link as the last component.
  static const auto folder = std::filesystem::canonical(scratch_directory("save-as-targets"));
  return folder;
}

// One Save As of `text` to a new file `<id>.md`, as the page drives it to its end,
// with the requests the Save As tests send.
void whole_save_as(Workspace& ws, const std::string& id, const std::string& text) {
  namespace page = test::save_as_journal;
  // Lets the shared test helpers send their commands through this workspace. Workspace::call stops
  // the whole run on a refusal, so the steps below need no check of their own for a refused
  // command.
  const page::PageCall call = [&ws](const std::string& command, const json& args) { return ws.call(command, args); };
  const auto folder = save_as_folder();
  const auto at = page::to_presentation(call, folder / (id + ".md"), id, text, "source", (folder / "source.md").string());
  const json claimed = page::claim_finalization(call, page::present_save_as(call, at.operation));
  // The inner call runs first: the claimed finalization is decided "prepared", and the answer to
  // that is what the outer call decides "installed". The order is the same as in the loop over the
  // two decisions in save_as_floor.
  const json installed = page::decide_lifecycle(call, page::decide_lifecycle(call, claimed, "prepared"), "installed");
  // Custody is handed on twice, first to the adapter and then to the lifecycle, before the
  // finalization is asked for. The floor's last write records 'outputs_lifecycle' as the custody
  // at finalization, which matches this order.
  page::transfer_custody(call, id, "outputs_adapter");
  page::transfer_custody(call, id, "outputs_lifecycle");
  const json finalized = ws.call("finalize_save_as_operation", {{"input", page::finalization_input(installed)}});
  // A command can answer without a refusal and still leave another state behind, so the state in
  // the answer is compared as well. Without this the benchmark could time a Save As that stopped
  // short of its end.
  if (finalized["finalizationState"] != "finalized") die("Save As not finalized: " + finalized.dump());
}

// The same text is saved by the program, by the floor and by the single durable replace, so the
// three rows of the summary write the same number of bytes.
const std::string kSaveAsText = "# Bearing notes\n\nThe 120 Hz peak grew by 3 % over nine load steps.\n";
// Has to stay below kSaveAsText: globals with run-time initialisers in one source file are
// initialised in the order of their definition, and the digest is computed from the finished
// string.
const std::string kSaveAsDigest = digest::sha256_hex(kSaveAsText);
// A physical identity hash as the rows hold one: 64 lowercase hexadecimal digits.
const std::string kFloorIdentityHash = digest::sha256_hex("floor identity");

// The library may call a benchmark function several times while it looks for an iteration count.
// The counter is static so that a later call goes on from the last number and does not ask for a
// target file and an operation that exist already.
void BM_WholeSaveAs(benchmark::State& state) {
  auto& ws = durable_workspace();
  static int next = 0;
  for (auto _ : state) whole_save_as(ws, "save-as-" + std::to_string(next++), kSaveAsText);
}

// Replaces the same file in each iteration, unlike the two Save As benchmarks, which leave a new
// file and new rows behind every time.
void BM_SaveAsByHand(benchmark::State& state) {
  const auto target = save_as_folder() / "by-hand.md";
  for (auto _ : state) replace_by_hand(target, kSaveAsText, state);
}

// The Save As's floor: the writes of its fifteen writing commands, each command on a
// fresh connection of its own, the same write statements in the same transactions (the
// exclusive creation's two, the registration's three writes in one), and the target
// written as the exclusive creation writes it. The reads, read-backs and checks around
// them, and the commands that only read, are left to the program.

// The exclusive creation by hand: an unnamed file in the folder, written and synced,
// linked under its name, the folder synced.
void create_exclusively_by_hand(const std::filesystem::path& folder, const std::string& name, const std::string& text,
                                benchmark::State& state) {
  // The folder is held open for the whole creation: the unnamed file is made relative to it, the
  // link is placed in it, and its own fsync comes last. O_NOFOLLOW makes the open fail if the last
  // path component is a symbolic link.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // O_TMPFILE gives a file without a name, so a stop before the link leaves no half-written file
  // in the folder. If the folder could not be opened, fd stays -1 and the steps after it are
  // skipped.
  const int fd = dir >= 0 ? ::openat(dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666) : -1;
  // The conditions run from left to right and stop at the first failure. A short write counts as a
  // failure too, and the content is synced before the file gets a name, so the name cannot appear
  // ahead of its bytes.
  bool done = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fsync(fd) == 0;
  if (done) {
    // The unnamed file is reached through its entry in /proc, and AT_SYMLINK_FOLLOW makes linkat
    // link the file behind that entry. The creation is exclusive because linkat fails when the
    // name is taken, where a rename would replace the old file.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    done = ::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }
  if (fd >= 0) ::close(fd);
  // The fsync of the file covers its content but not its new directory entry; syncing the folder
  // makes the name durable. It is reached only if the link was made.
  done = done && ::fsync(dir) == 0;
  if (dir >= 0) ::close(dir);
  if (!done) state.SkipWithError(("floor exclusive creation failed: " + std::string(std::strerror(errno))).c_str());
}

// Fixed values take the place of a clock reading and a generated identifier, so the floor spends
// no time on either. Rows of different operations are told apart by the operation id.
constexpr const char* kFloorStamp = "2026-01-01T00:00:00.000Z";
constexpr const char* kFloorGeneration = "00000000-0000-4000-8000-00000000f100";

// The operation row's move through its full compare-and-set update, from one
// (revision, stage, D1, D2, reconciliation) to the next.
struct OperationStep {
  // One number for two columns: move_operation compares it with both revision and
  // commit_fence_revision. That works because the insert starts both at 0 and each later move up
  // to 'p4_presentation_pending' raises both by one.
  std::int64_t revision;
  const char* stage;
  const char* d1;
  const char* d2;
  const char* reconciliation;
};

// The WHERE clause demands the complete `from` state, and the row then takes the stage and states
// of `to`. The new revision comes from the SQL's own revision + 1 and not from to.revision, so
// consecutive steps must carry consecutive numbers: claimed is 0, the row becomes 1, and unknown
// is 1.
void move_operation(sqlite3* db, const std::string& id, const OperationStep& from, const OperationStep& to,
                    const char* blocking, bool proved, const std::string& file_ref, benchmark::State& state) {
  const std::string claim = "claim-" + id;
  // The update rewrites the proof columns ?1 to ?5 on each move, so a false `proved` sets them to
  // NULL. Once the creation is confirmed, the later moves have to pass true, or they would wipe
  // the proof already stored.
  const auto when_proved = [&](Param value) { return proved ? value : Param(nullptr); };
  // The same rule for the registered file: an empty `file_ref` writes NULL to the target reference
  // and its read-back revision. Moves made after the registration must hand the reference in again
  // to keep it.
  const auto when_registered = [&](Param value) { return file_ref.empty() ? Param(nullptr) : value; };
  // The claim and observation columns are compared with IS, which also matches NULL with NULL,
  // where = would not. The claim written by the SET part is the one the WHERE part expects, so a
  // move leaves the claim as it was.
  write_one(db,
            "UPDATE manuscript_save_as_operations SET revision = revision + 1, commit_fence_revision = "
            "commit_fence_revision + 1, d1_physical_identity_hash = ?1, d1_readback_sha256 = ?2, "
            "d1_readback_revision = ?3, d1_byte_length = ?4, d1_proof_generation = ?5, target_file_ref_id = ?6, "
            "d2_readback_revision = ?7, stage = ?8, d1_commit_state = ?9, d2_commit_state = ?10, "
            "reconciliation_state = ?11, blocking_code = ?12, claim_token = ?13, claim_revision = ?14, "
            "claim_process_generation = ?15, observation_generation = ?16, observation_revision = ?17, "
            "updated_at = ?18, terminal_at = ?19 WHERE operation_id = ?20 AND revision = ?21 AND "
            "commit_fence_revision = ?22 AND stage = ?23 AND d1_commit_state = ?24 AND d2_commit_state = ?25 AND "
            "reconciliation_state = ?26 AND claim_token IS ?27 AND claim_revision IS ?28 AND "
            "claim_process_generation IS ?29 AND observation_generation IS ?30 AND observation_revision IS ?31",
            {when_proved(kFloorIdentityHash), when_proved(kSaveAsDigest), when_proved("floor-physical-revision"),
             when_proved(std::int64_t(kSaveAsText.size())), when_proved(std::int64_t{1}), when_registered(file_ref),
             when_registered(kFloorStamp), to.stage, to.d1, to.d2, to.reconciliation,
             blocking == nullptr ? Param(nullptr) : Param(blocking), claim, std::int64_t{0}, kFloorGeneration,
             std::int64_t{0}, std::int64_t{0}, kFloorStamp, nullptr, id, from.revision, from.revision, from.stage,
             from.d1, from.d2, from.reconciliation, claim, std::int64_t{0}, kFloorGeneration, std::int64_t{0},
             std::int64_t{0}},
            state);
}

// A command's writes on a fresh connection of its own; `transaction` wraps them in
// the command's BEGIN IMMEDIATE.
template <class Writes>
void floor_command(const std::string& database, bool transaction, benchmark::State& state, Writes&& writes) {
  // Opening and closing belong to the measured floor, since each command is granted one connection
  // of its own. `writes` runs before this function returns, so callers may capture their locals by
  // reference.
  sqlite3* db = open_direct(database, &state);
  // IMMEDIATE takes the write lock at the start of the transaction and not at its first write.
  // Without a transaction each statement commits by itself, which is enough for a command that
  // makes one write.
  if (transaction) exec_on(db, "BEGIN IMMEDIATE;", state);
  writes(db);
  if (transaction) exec_on(db, "COMMIT;", state);
  sqlite3_close_v2(db);
}

// A command whose one write is `sql`.
void floor_write(const std::string& database, bool transaction, const char* sql, std::initializer_list<Param> params,
                 benchmark::State& state) {
  // The list is captured by reference; its elements stay alive because floor_command calls the
  // lambda before the caller's full expression ends.
  floor_command(database, transaction, state, [&](sqlite3* db) { write_one(db, sql, params, state); });
}

// Three rows move forward by compare-and-set, and the literal revisions below follow them. The
// operation goes from 0 to 6, the custody from 0 to 3 and the finalization from 0 to 5. Leaving
// out or adding a write shifts the numbers after it, and the next write would then match no row
// and fail the benchmark.
void save_as_floor(const std::string& database, const std::string& id, benchmark::State& state) {
  const auto folder = save_as_folder();
  const std::string target = (folder / (id + ".md")).string();
  const std::string source = (folder / "source.md").string();
  const std::string file_ref = "save-as-d2-" + id;
  const std::string receipt = "receipt-" + id;
  const std::string claim_token = "finalization-claim-" + id;
  // The six states the operation passes through, numbered by the revision at which the row holds
  // them. Five are reached through the insert and move_operation; `registered` is reached by the
  // UPDATE of the registration command, whose literals have to agree with it.
  const OperationStep claimed{0, "pre_d1_claimed", "not_started", "not_started", "not_required"};
  const OperationStep unknown{1, "d1_commit_unknown", "unknown", "not_started", "pending"};
  const OperationStep confirmed{2, "d1_confirmed", "confirmed", "not_started", "resolved"};
  const OperationStep registered{3, "d2_confirmed", "confirmed", "confirmed", "resolved"};
  const OperationStep activating{4, "r3_activation_pending", "confirmed", "confirmed", "resolved"};
  const OperationStep presenting{5, "p4_presentation_pending", "confirmed", "confirmed", "resolved"};

  // The inserted row has to match `claimed` in full: revision 0, stage 'pre_d1_claimed', both
  // commits 'not_started' and the claim token "claim-" plus the id. The first move compares all of
  // these. The proof columns start as NULL because no file exists yet.
  floor_write(database, true,
              "INSERT INTO manuscript_save_as_operations (operation_id, revision, commit_fence_revision, "
              "operation_generation, producer_process_generation, owner_type, owner_id, channel, source_window_role, "
              "source_file_ref_id, source_path_identity_key, source_revision, source_runtime_generation, "
              "snapshot_sha256, snapshot_byte_length, encoding_contract_version, newline_contract_version, "
              "target_display_path, target_path_identity_key, target_location_mode, target_parent_path_identity_key, "
              "target_parent_physical_identity_hash, d1_physical_identity_hash, d1_readback_sha256, "
              "d1_readback_revision, d1_byte_length, d1_proof_generation, target_file_ref_id, d2_readback_revision, "
              "containment_fence_token, reconciliation_result_code, reconciliation_resolved_at, stage, "
              "d1_commit_state, d2_commit_state, reconciliation_state, blocking_code, claim_token, claim_revision, "
              "claim_process_generation, observation_generation, observation_revision, created_at, updated_at, "
              "terminal_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
              "?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34, ?35, ?36, ?37, "
              "?38, ?39, ?40, ?41, ?42, ?43, ?44, ?45)",
              {id, std::int64_t{0}, std::int64_t{0}, std::int64_t{1}, kFloorGeneration, "experiment", "exp-1",
               "primary", "current", "source", source, "manuscript-physical-v2:source", std::int64_t{0},
               kSaveAsDigest, std::int64_t(kSaveAsText.size()), "utf-8-v1", "lf-v1", target, target, "external",
               folder.native(), kFloorIdentityHash, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
               nullptr, nullptr, nullptr, nullptr, "pre_d1_claimed", "not_started", "not_started", "not_required",
               nullptr, "claim-" + id, std::int64_t{0}, kFloorGeneration, std::int64_t{0}, std::int64_t{0},
               kFloorStamp, kFloorStamp, nullptr},
              state);
  // The exclusive creation: its effect marked unknown, the file, the proof confirmed.
  {
    // One connection carries two transactions, with the file made between them. The unknown state
    // is committed before the file is touched, so a stop in between leaves a row that says the
    // physical effect is uncertain. A single transaction around everything would lose that mark,
    // and would cost one commit less.
    sqlite3* db = open_direct(database, &state);
    exec_on(db, "BEGIN IMMEDIATE;", state);
    move_operation(db, id, claimed, unknown, "SAVE_AS_PHYSICAL_EFFECT_UNKNOWN", false, "", state);
    exec_on(db, "COMMIT;", state);
    create_exclusively_by_hand(folder, id + ".md", kSaveAsText, state);
    exec_on(db, "BEGIN IMMEDIATE;", state);
    // The first move with `proved` set: the hash, digest, length and proof generation are stored
    // now that the file is on disk, and passing no blocking code clears the one set by the move
    // before.
    move_operation(db, id, unknown, confirmed, nullptr, true, "", state);
    exec_on(db, "COMMIT;", state);
    sqlite3_close_v2(db);
  }
  // The file reference, the operation's move and the audit event commit together, so the operation
  // cannot name a target reference that was never stored. The reference is inserted first because
  // the second write points to it.
  floor_command(database, true, state, [&](sqlite3* db) {
    write_one(db,
              "INSERT INTO file_refs (id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, "
              "location_mode, file_type, path, path_identity_key, title, description, candidate_request_id, "
              "candidate_occurred_at, schema_version, source, custom_fields, created_at, updated_at, deleted_at) "
              "VALUES (?1, ?2, ?3, ?4, 'file', 'manuscript', ?5, 'markdown', ?6, ?7, ?6, NULL, ?8, ?9, 2, 'system', "
              "'[]', ?9, ?9, NULL)",
              {file_ref, "experiment", "exp-1", "primary", "external", target, target, id + ":1", kFloorStamp}, state);
    // Takes the operation from revision 2 to 3 with the states written as literals. It leaves the
    // proof columns and the claim alone, so move_operation still finds the claim it expects
    // afterwards.
    write_one(db,
              "UPDATE manuscript_save_as_operations SET revision = revision + 1, commit_fence_revision = "
              "commit_fence_revision + 1, target_file_ref_id = ?1, d2_readback_revision = ?2, stage = 'd2_confirmed', "
              "d2_commit_state = 'confirmed', reconciliation_state = 'resolved', blocking_code = NULL, updated_at = ?3 "
              "WHERE operation_id = ?4 AND revision = ?5 AND commit_fence_revision = ?6 AND stage = 'd1_confirmed' "
              "AND d1_commit_state = 'confirmed' AND d2_commit_state = 'not_started'",
              {file_ref, kFloorStamp, kFloorStamp, id, std::int64_t{2}, std::int64_t{2}}, state);
    // The event id holds the operation id and the resulting revision, so it is new for each
    // operation. An ignored duplicate would change no row, and write_one would report it in spite
    // of the OR IGNORE.
    write_one(db,
              "INSERT OR IGNORE INTO save_as_reconciliation_audit_events (event_id, operation_id, event_type, "
              "action_type, action_id, resulting_fence_revision, actor_process_generation, created_at) VALUES (?1, "
              "?2, ?3, NULL, NULL, ?4, ?5, ?6)",
              {"save-as:" + id + ":3:d2_atomic_commit_confirmed", id, "d2_atomic_commit_confirmed", std::int64_t{3},
               kFloorGeneration, kFloorStamp},
              state);
  });
  floor_command(database, true, state, [&](sqlite3* db) {
    move_operation(db, id, registered, activating, nullptr, true, file_ref, state);
  });
  // The custody row starts at revision 0 with no runtime handle. The activation that follows fills
  // in the handle, and the transfers further down require it to be there.
  floor_write(database, true,
              "INSERT INTO manuscript_save_as_candidate_custody (operation_id, revision, receipt_version, receipt_id, "
              "operation_generation, process_generation, owner_type, owner_id, channel, candidate_file_ref_id, "
              "candidate_role, runtime_handle, runtime_consumer_id, runtime_generation, activation_authority, "
              "current_custody_authority, custody_state, cleanup_claim_token, initial_automatic_attempt_count, "
              "explicit_cleanup_cycle_count, total_close_attempt_count, last_attempt_at, last_error_code, "
              "final_close_result, resolved_reason, created_at, updated_at, resolved_at) VALUES (?1, 0, 1, ?2, ?3, "
              "?4, ?5, ?6, ?7, ?8, 'save_as_target', NULL, ?9, NULL, 'r3_authority', 'r3_authority', "
              "'activation_planned', NULL, 0, 0, 0, NULL, NULL, NULL, NULL, ?10, ?10, NULL)",
              {id, receipt, std::int64_t{1}, kFloorGeneration, "experiment", "exp-1", "primary", file_ref, "editor",
               kFloorStamp},
              state);
  // A single statement that commits on its own. It moves the custody to revision 1 and supplies
  // the runtime handle that the transfers test with IS NOT NULL.
  floor_write(database, false,
              "UPDATE manuscript_save_as_candidate_custody SET revision = revision + 1, runtime_handle = ?4, "
              "runtime_generation = ?5, custody_state = 'activated_held', updated_at = ?6 WHERE operation_id = ?1 "
              "AND revision = ?2 AND receipt_id = ?3 AND custody_state = 'activation_planned'",
              {id, std::int64_t{0}, receipt, "session-" + id, std::int64_t{1}, kFloorStamp}, state);
  floor_command(database, true, state, [&](sqlite3* db) {
    move_operation(db, id, activating, presenting, nullptr, true, file_ref, state);
  });
  floor_write(database, true,
              "INSERT INTO manuscript_save_as_finalizations (operation_id, revision, finalization_state, receipt_id, "
              "owner_type, owner_id, channel, candidate_file_ref_id, p4_permit_id, p4_operation_generation, "
              "p4_process_generation, terminal_outcome_id, terminal_outcome_code, terminal_outcome_revision, "
              "created_at, updated_at) VALUES (?1, 0, 'presentation_completed', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
              "?11, ?12, ?13, ?13)",
              {id, receipt, "experiment", "exp-1", "primary", file_ref, "permit-" + id, std::int64_t{1},
               kFloorGeneration, "outcome-" + id, "TERMINAL_SUCCESS", std::int64_t{1}, kFloorStamp},
              state);
  floor_write(database, true,
              "UPDATE manuscript_save_as_finalizations SET revision = revision + 1, finalization_state = "
              "'lifecycle_install_pending', finalization_request_id = ?3, acknowledgement_nonce = ?4, "
              "owner_instance_token = ?5, mount_token = ?6, lease_token = ?7, mount_generation = ?8, "
              "replacement_generation = ?9, updated_at = ?10 WHERE operation_id = ?1 AND revision = ?2 AND "
              "finalization_state='presentation_completed'",
              {id, std::int64_t{0}, "request-" + id, "nonce-" + id, "owner-1", "mount-1", "lease-1", std::int64_t{1},
               std::int64_t{0}, kFloorStamp},
              state);
  // SQLite evaluates the right-hand sides on the old row, so both revision and claim_revision
  // become the old revision plus one: from 1, both become 2. The decisions and the finalization
  // below must present the claim token stored here.
  floor_write(database, true,
              "UPDATE manuscript_save_as_finalizations SET revision = revision + 1, claim_token = ?3, claim_revision = "
              "revision + 1, claim_process_generation = ?4, claim_generation = ?5, claim_namespace = ?6, updated_at = "
              "?7 WHERE operation_id = ?1 AND revision = ?2",
              {id, std::int64_t{1}, claim_token, kFloorGeneration, std::int64_t{1}, "save_as_finalization",
               kFloorStamp},
              state);
  // The finalization row stands at 2 after its insert (0), the install request (1) and the claim
  // (2). The loop binds 2 for "prepared" and 3 for "installed" and leaves the row at 4, the number
  // the last transaction expects.
  std::int64_t revision = 2;
  for (const char* decision : {"prepared", "installed"}) {
    floor_write(database, true,
                "UPDATE manuscript_save_as_finalizations SET revision = revision + 1, finalization_state = ?4, "
                "provisional_install_id = ?5, lifecycle_decision_id = ?6, lifecycle_decision = ?7, "
                "lifecycle_decision_created_at = ?8, updated_at = ?9 WHERE operation_id = ?1 AND revision = ?2 AND "
                "claim_token = ?3",
                {id, revision++, claim_token, std::string("lifecycle_") + decision, "install-" + id, "decision-" + id,
                 decision, "2026-01-01T00:00:00Z", kFloorStamp},
                state);
  }
  // The activation left the custody row at revision 1, so the two transfers bind 1 and 2. Like the
  // activation, each is one statement that commits on its own.
  std::int64_t custody = 1;
  for (const char* next : {"outputs_adapter", "outputs_lifecycle"}) {
    floor_write(database, false,
                "UPDATE manuscript_save_as_candidate_custody SET revision = revision + 1, current_custody_authority = "
                "?4, custody_state = 'transferred', updated_at = ?5 WHERE operation_id = ?1 AND revision = ?2 AND "
                "receipt_id = ?3 AND runtime_handle IS NOT NULL AND custody_state IN ('activated_held', "
                "'transfer_pending', 'transferred')",
                {id, custody++, receipt, next, kFloorStamp}, state);
  }
  // The operation and its finalization are closed in one transaction, so neither can be stored as
  // finished without the other. They are at different revisions by now: 5 for the operation, 4 for
  // the finalization.
  floor_command(database, true, state, [&](sqlite3* db) {
    write_one(db,
              "UPDATE manuscript_save_as_operations SET revision = revision + 1, stage = 'completed', updated_at = ?3, "
              "terminal_at = ?3 WHERE operation_id = ?1 AND revision = ?2 AND stage = 'p4_presentation_pending'",
              {id, std::int64_t{5}, kFloorStamp}, state);
    write_one(db,
              "UPDATE manuscript_save_as_finalizations SET revision = revision + 1, finalization_state = 'finalized', "
              "custody_at_finalization = 'outputs_lifecycle', updated_at = ?4, terminal_at = ?4 WHERE operation_id = "
              "?1 AND revision = ?2 AND claim_token = ?3 AND finalization_state = 'lifecycle_installed'",
              {id, std::int64_t{4}, claim_token, kFloorStamp}, state);
  });
}

// Works on the same database and folder as the program's Save As. The prefix "floor-save-as-"
// keeps its rows and files apart from those named "save-as-", and the static counter goes on over
// repeated calls.
void BM_SaveAsFloor(benchmark::State& state) {
  auto& ws = durable_workspace();
  static int next = 0;
  for (auto _ : state) save_as_floor(ws.database_path(), "floor-save-as-" + std::to_string(next++), state);
}

// ---- a formal switch -------------------------------------------------------------------

// Each experiment's manuscripts in a folder of their own, as the managed layout keeps
// them: one shared folder would gather three files per iteration, and every save in it
// would pay for reading a folder whose size depends on how many iterations ran.
std::filesystem::path switch_folder(const std::string& id) {
  // The root is made once and resolved to a path without symbolic links. Creating a folder that
  // exists already does no harm, so the fixture calls this again whenever it needs a path in it.
  static const auto root = std::filesystem::canonical(scratch_directory("switch-manuscripts"));
  const auto folder = root / id;
  std::filesystem::create_directories(folder);
  return folder;
}

// Reads the file with the program's own reader, so the revision put into a request is computed as
// the program computes it. The file must have been written by then; an unreadable one stops the
// run.
std::string physical_revision(const std::filesystem::path& path) {
  const auto read = files::read_explicit_manuscript_file(
      {path.string(), path.string(), path.filename().string(), std::string("external"), std::nullopt});
  if (!read.ok()) die("cannot read " + path.string());
  return read.revision.value_or("");
}

constexpr const char* kOccurredAt = "2026-01-02T11:04:05.678+08:00";
// The same instant as kOccurredAt, in milliseconds: 11:04:05.678 at +08:00 is 03:04:05.678 UTC on
// 2 January 2026. Both go into the begin request, so a change to one needs the matching change to
// the other.
constexpr std::int64_t kOccurredAtMs = 1767323045678;

// An experiment with three manuscripts (old current, default, target) bound to the
// old one; the begin and activation requests of switching it to the target.
struct SwitchCase {
  json begin;
  json resolve;
};

// Writes the files and rows first and builds the requests afterwards, because the requests contain
// revisions read from those files. All identifiers derive from `id`, which therefore must not have
// been used before in this database.
SwitchCase prepare_switch(Workspace& ws, const std::string& id) {
  const std::string binding = "b-" + id, old_ref = "fr-" + id + "-old", default_ref = "fr-" + id + "-default",
                    target_ref = "fr-" + id + "-target";
  std::string sql = "BEGIN;";
  sql += "INSERT INTO experiments (id, project_id, title, experiment_name, machine_object, fault_type, sensor_config, "
         "data_path, purpose_and_question, condition_summary, method_summary, result_summary, "
         "conclusion_and_next_steps, other, rating, created_local_date, created_local_time, workspace_title_identity, "
         "created_at, updated_at) VALUES (" +
         quoted(id) + ", 'p1', " + quoted("Bearing " + id) + ", " + quoted("Bearing " + id) +
         ", 'rig', 'none', '[]', '', 'purpose before', 'condition before', 'method before', 'result before', "
         "'conclusion before', 'other before', 'A', '2024-02-29', '0930', " +
         quoted("bearing-" + id) + ", '2024-02-29T09:30:00Z', '2024-02-29T09:30:00Z');";
  for (const auto& ref : {old_ref, default_ref, target_ref}) {
    const auto path = switch_folder(id) / (ref + ".md");
    {
      // The stream is a temporary, so the file is flushed and closed at the end of the statement.
      // The revisions read further down depend on the complete text being there.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << "# " + ref + "\n\ntext of " + ref + "\n";
    }
    sql += "INSERT INTO file_refs (id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, "
           "location_mode, file_type, path, path_identity_key, title, created_at, updated_at) VALUES (" +
           quoted(ref) + ", 'experiment', " + quoted(id) + ", 'primary', 'file', 'manuscript', 'external', "
           "'markdown', " + quoted(path.string()) + ", " + quoted(path.string()) + ", " + quoted(ref) +
           ", '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z');";
  }
  // The binding starts with the old manuscript as the current one. The begin request names the
  // same file as oldCurrentFileRefId, and the switch has to move the binding to the target.
  sql += "INSERT INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, "
         "default_manuscript_file_ref_id, current_file_ref_id, created_at, updated_at) VALUES (" +
         quoted(binding) + ", 'experiment', " + quoted(id) + ", 'primary', " + quoted(default_ref) + ", " +
         quoted(old_ref) + ", '2024-01-01T00:00:00.000Z', '2024-01-02T00:00:00.000Z');";
  exec_direct(ws.database_path(), sql + "COMMIT;");

  const std::string prefix = "experiment:" + id + ":primary";
  // Describes a runtime for one file reference at generation 7. The activation further down is
  // built separately: it names the target at generation 8 and under the plain ":current" identity.
  const auto runtime = [&](const std::string& ref, const std::string& identity) {
    return json{{"actualRuntimeHandle", "editor-" + ref},
                {"runtimeGeneration", 7},
                {"runtimeConsumerId", "workspace"},
                {"logicalIdentity", identity},
                {"fileRefId", ref}};
  };
  json replacements = json::array();
  const char* keys[] = {"purposeAndQuestion", "conditionSummary", "methodSummary",
                        "resultSummary",      "conclusionAndNextSteps", "other"};
  // Each of the six fields gets a value other than the one inserted above, for example "other
  // after" in place of 'other before', so the switch has six real changes to store.
  for (const char* key : keys) replacements.push_back({{"stableKey", key}, {"value", std::string(key) + " after"}});
  const std::string op = "op-" + id;
  const auto target_path = switch_folder(id) / (target_ref + ".md");
  // The text expected in the old manuscript afterwards differs from what the loop above wrote into
  // it, so the begin command has a file to settle and not just rows to update. The revisions are
  // those of the files as they are now.
  const json begin_input = {{"ownerType", "experiment"},
                            {"ownerId", id},
                            {"manuscriptChannel", "primary"},
                            {"operationId", op},
                            {"occurredAt", kOccurredAt},
                            {"occurredAtEpochMs", kOccurredAtMs},
                            {"oldCurrentFileRefId", old_ref},
                            {"defaultFileRefId", default_ref},
                            {"targetFileRefId", target_ref},
                            {"oldCurrentPhysicalRevision", physical_revision(switch_folder(id) / (old_ref + ".md"))},
                            {"targetPhysicalRevision", physical_revision(target_path)},
                            {"expectedOldCurrentPostText", "# " + id + "\n\nsettled text\n"},
                            {"replacements", replacements},
                            {"previewSnapshotIdentity", "preview-" + op},
                            {"currentRuntime", runtime(old_ref, prefix + ":current:" + old_ref)},
                            {"targetRuntime", runtime(target_ref, prefix + ":independent:" + target_ref)}};
  // Must repeat byte for byte what the loop wrote to the target file, because its size is sent as
  // the raw byte length. For the id "x" the name is fr-x-target and the text has 35 bytes.
  const std::string target_text = "# " + target_ref + "\n\ntext of " + target_ref + "\n";
  const json activation = {{"actualRuntimeHandle", "editor-" + target_ref},
                           {"runtimeGeneration", 8},
                           {"runtimeConsumerId", "workspace"},
                           {"logicalIdentity", prefix + ":current"},
                           {"fileRefId", target_ref},
                           {"exactActive", true},
                           {"authoritativePhysicalRevision", physical_revision(target_path)},
                           {"authoritativeRawByteLength", target_text.size()}};
  // Both requests are built in advance, and the second carries the operation id of the first, so
  // they have to be sent in this order. The activation is dated 2000 ms after the begin.
  return SwitchCase{{{"request", {{"action", "begin"}, {"input", begin_input}}}},
                    {{"request",
                      {{"action", "resolveActivation"},
                       {"operationId", op},
                       {"activation", activation},
                       {"occurredAtEpochMs", kOccurredAtMs + 2000}}}}};
}

constexpr const char* kBridge = "reference_owner_formal_switch_bridge";

void BM_FormalSwitch(benchmark::State& state) {
  auto& ws = durable_workspace();
  static int next = 0;
  for (auto _ : state) {
    // The preparation inserts five rows, writes three files and reads them back. None of that
    // belongs to a switch, so the clock stands still until both requests are ready.
    state.PauseTiming();
    const auto c = prepare_switch(ws, "switch-" + std::to_string(next++));
    state.ResumeTiming();
    const json begun = ws.call(kBridge, c.begin);
    const json resolved = ws.call(kBridge, c.resolve);
    // A refusal has stopped the run inside call already. Looking for the word in the answer
    // catches a command that was accepted but did not bring the switch to its end.
    if (resolved.dump().find("resolved") == std::string::npos) die("switch not resolved: " + resolved.dump());
    benchmark::DoNotOptimize(begun);
  }
}

// The plain baseline: SQLite as a program gets it by default (rollback journal,
// synchronous FULL), on a copy of the same database; and the same with synchronous
// EXTRA, as the program commits: the two tell what the folder's flush after the
// journal's removal costs each commit.
void one_update_transaction(benchmark::State& state, const char* synchronous) {
  // The first of the two variants to run makes the copy and the other reuses it. The row to be
  // updated is inserted before the copy is taken, so it is present in the plain file too.
  static const std::string plain = [] {
    auto& ws = durable_workspace();
    prepare_switch(ws, "switch-baseline");
    const auto copy = scratch_directory("plain-sqlite") / "plain.sqlite3";
    // VACUUM INTO writes a compacted copy of the whole database to a new file and fails if that
    // file already has content, hence the scratch folder of its own.
    exec_direct(ws.database_path(), "VACUUM INTO " + quoted(copy.string()) + ";");
    exec_direct(copy.string(), "PRAGMA journal_mode = DELETE;");
    return copy.string();
  }();
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(plain.c_str(), &db, store::kReadWriteOpenFlags, nullptr), db);
  sqlite3_busy_timeout(db, 5000);
  // The synchronous level belongs to the connection and is not stored in the file, so the two
  // variants can share one database and each sets its own level after opening it.
  check(sqlite3_exec(db, synchronous, nullptr, nullptr, nullptr), db);
  int i = 0;
  for (auto _ : state) {
    // The seconds run from 10 to 59 and start again: i = 0 gives 10, i = 49 gives 59, i = 50 gives
    // 10. They stay two digits long, and consecutive updates store different values.
    const std::string sql = "BEGIN IMMEDIATE; UPDATE manuscript_bindings SET updated_at = " +
                            quoted("2024-01-03T00:00:" + std::to_string(10 + i++ % 50) + ".000Z") +
                            " WHERE id = 'b-switch-baseline'; COMMIT;";
    check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db);
  }
  sqlite3_close_v2(db);
}

void BM_OneUpdateTransaction(benchmark::State& state) { one_update_transaction(state, "PRAGMA synchronous = FULL;"); }
void BM_OneUpdateTransactionExtra(benchmark::State& state) {
  one_update_transaction(state, "PRAGMA synchronous = EXTRA;");
}

// The switch's floor: only the durable writes a switch makes, in their order and
// transactions, with none of its reads, checks, digests or answers. The begin command
// on a fresh connection: the prepared row, two phase advances, the settlement's locked
// file replacement, a third advance, the database step's one transaction, two more
// advances; then the activation command on a fresh connection: the last advance. Each
// advance commits on its own, as the program's do. The rows it writes copy those of
// one switch the program made (its payload, its success entry's confirmation).
struct SwitchTemplate {
  // ?2..?18 of the prepared row: owner to payload digest, as the program's row holds them.
  std::vector<sqlite3_value*> prepared;
  // Points to the last element of `prepared` and is no copy of its own, so it is valid as long as
  // that element. Moving the vector does not disturb it, because the vector holds pointers.
  const sqlite3_value* payload_sha256 = nullptr;
  std::string log_target;
  std::string log_confirmation;
};

// Makes one real switch, then reads back the operation row and the success entry it left. The
// floor thus writes a payload of true size without computing it. The work is done on the first
// call, which must come before a timing loop and not inside it.
const SwitchTemplate& switch_template() {
  static const SwitchTemplate made = [] {
    auto& ws = durable_workspace();
    const auto c = prepare_switch(ws, "switch-floor");
    ws.call(kBridge, c.begin);
    if (ws.call(kBridge, c.resolve).dump().find("resolved") == std::string::npos) die("floor switch not resolved");
    SwitchTemplate t;
    sqlite3* db = open_direct(ws.database_path());
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db,
                             "SELECT owner_type,owner_id,manuscript_channel,entry_kind,owner_subtype,payload_version,"
                             "canonical_encoding_version,engine_contract_version,descriptor_identity,descriptor_version,"
                             "descriptor_hash,candidate_contract_version,settlement_plan_version,"
                             "transaction_payload_version,recovery_payload_version,immutable_payload,payload_sha256 "
                             "FROM formal_switch_operations WHERE operation_id='op-switch-floor'",
                             -1, &stmt, nullptr),
          db);
    if (sqlite3_step(stmt) != SQLITE_ROW) die("the floor's switch row is missing");
    // A column value belongs to the statement and is gone after the next step or the finalize, so
    // each is duplicated. The 17 columns come in the order in which the floor's INSERT expects
    // them as ?2 to ?18.
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) t.prepared.push_back(sqlite3_value_dup(sqlite3_column_value(stmt, i)));
    // Relies on payload_sha256 being the last column of the SELECT; a column added behind it would
    // make the advances compare against the wrong value.
    t.payload_sha256 = t.prepared.back();
    sqlite3_finalize(stmt);
    check(sqlite3_prepare_v2(db,
                             "SELECT target,confirmation FROM operation_logs WHERE operation_type='formal_switch' AND "
                             "status='success' AND formal_switch_operation_id='op-switch-floor'",
                             -1, &stmt, nullptr),
          db);
    if (sqlite3_step(stmt) != SQLITE_ROW) die("the floor's success entry is missing");
    // Assigning to a std::string copies the text, which has to happen before the finalize below
    // makes the column pointers invalid.
    t.log_target = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    t.log_confirmation = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    return t;
  }();
  return made;
}

struct FloorPhase {
  const char* from;
  const char* to;
  const char* settlement;
  const char* database;
  const char* activation;
  // Set for the last advance alone; it fills in the terminal code and the time of resolution,
  // which stay NULL on the advances before it.
  bool resolved;
};

// One phase advance, compare-and-set on phase, revision and payload digest; `revision`
// is the row's phase revision before it and is moved on.
void floor_advance(sqlite3* db, const std::string& id, const FloorPhase& p, std::int64_t& revision,
                   const SwitchTemplate& t, benchmark::State& state) {
  // The time is derived from the revision, so successive advances carry increasing stamps:
  // revision 0 gives kOccurredAtMs + 1000, revision 1 one millisecond more. There is no BEGIN
  // here, so the statement commits by itself.
  write_one(db,
            "UPDATE formal_switch_operations SET phase=?1,phase_revision=phase_revision+1,\n"
            "settlement_outcome=?2,db_outcome=?3,activation_outcome=?4,terminal_code=?5,\n"
            "last_error_code=?6,last_diagnostic_summary=?7,attempt_metadata=?8,\n"
            "updated_at_epoch_ms=?9,resolved_at_epoch_ms=?10\n"
            "WHERE operation_id=?11 AND phase=?12 AND phase_revision=?13 AND payload_sha256=?14",
            {p.to, p.settlement, p.database, p.activation, p.resolved ? Param("RESOLVED") : Param(nullptr), nullptr,
             nullptr, nullptr, kOccurredAtMs + 1000 + revision,
             p.resolved ? Param(kOccurredAtMs + 2000) : Param(nullptr), id, p.from, revision, t.payload_sha256},
            state);
  // Keeps the caller's count level with the phase_revision + 1 in the SQL, so that the next
  // advance presents the number now stored in the row.
  ++revision;
}

// The settlement's write: the lock file with the process id synced, the same durable
// replace by hand as the Save As row's baseline, the lock removed.
void floor_settlement(const std::filesystem::path& folder, const std::string& text, benchmark::State& state) {
  // The lock lies in the same folder as the manuscript. O_EXCL makes the open fail when the file
  // exists, so one left over from an earlier run ends the benchmark with an error and is not taken
  // over.
  const auto lock = folder / ".m.md.morvik-manuscript-save.lock";
  const std::string owner = std::to_string(::getpid()) + "\n";
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  const bool locked = fd >= 0 && ::write(fd, owner.data(), owner.size()) == static_cast<ssize_t>(owner.size()) &&
                      ::fsync(fd) == 0;
  // Closing the descriptor does not give the lock up, because the lock is the existence of the
  // file. It lasts until the unlink after the replacement.
  if (fd >= 0) ::close(fd);
  if (!locked) {
    state.SkipWithError("floor settlement lock failed");
    return;
  }
  replace_by_hand(folder / "m.md", text, state);
  if (::unlink(lock.c_str()) != 0) state.SkipWithError("floor settlement lock not removed");
}

// Replays the two commands of a switch on the rows of the experiment "switch-floor". Each call
// inserts an operation and a log entry under its own `id`, but updates the same experiment and
// binding. `to_old` says which manuscript the binding points to next.
void switch_floor(const std::string& database, const std::string& id, bool to_old, const SwitchTemplate& t,
                  benchmark::State& state) {
  const auto folder = scratch_directory("switch-floor");
  // Mirrors the phase_revision of the inserted row, written as the literal 0 in the INSERT. Six
  // advances take it to 6, and each presents the current number in its WHERE clause.
  std::int64_t revision = 0;
  sqlite3* db = open_direct(database, &state);
  {
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(
              db,
              "INSERT INTO formal_switch_operations(operation_id,owner_type,owner_id,manuscript_channel,entry_kind,"
              "owner_subtype,payload_version,canonical_encoding_version,engine_contract_version,descriptor_identity,"
              "descriptor_version,descriptor_hash,candidate_contract_version,settlement_plan_version,"
              "transaction_payload_version,recovery_payload_version,immutable_payload,payload_sha256,phase,"
              "phase_revision,settlement_outcome,db_outcome,activation_outcome,terminal_code,last_error_code,"
              "last_diagnostic_summary,attempt_metadata,created_at_epoch_ms,updated_at_epoch_ms,"
              "resolved_at_epoch_ms) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,0,"
              "?20,?21,?22,NULL,NULL,NULL,NULL,?23,?23,NULL)",
              -1, &insert, nullptr),
          db, &state);
    sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    // The template values follow the operation id: element 0 goes to ?2 and element 16 to ?18. The
    // parameters ?19 to ?23 are then the starting phase, the three outcomes and the time.
    for (std::size_t i = 0; i < t.prepared.size(); ++i) sqlite3_bind_value(insert, static_cast<int>(i + 2), t.prepared[i]);
    sqlite3_bind_text(insert, 19, "prepared", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 20, "UNKNOWN", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 21, "NOT_APPLIED", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 22, "PENDING", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 23, kOccurredAtMs);
    check(sqlite3_step(insert), db, &state);
    sqlite3_finalize(insert);
  }
  floor_advance(db, id, {"prepared", "settlement_started", "UNKNOWN", "NOT_APPLIED", "PENDING", false}, revision, t,
                state);
  // Stands between two commits: the phase 'settlement_started' is stored before the file is
  // touched and 'settlement_complete' after it, so the stored phase tells whether a replacement
  // may have begun.
  floor_settlement(folder, "# " + id + "\n\nsettled text\n", state);
  floor_advance(db, id, {"settlement_started", "settlement_complete", "APPLIED", "NOT_APPLIED", "PENDING", false},
                revision, t, state);
  floor_advance(db, id, {"settlement_complete", "db_pending", "APPLIED", "NOT_APPLIED", "PENDING", false}, revision, t,
                state);
  // The experiment, the binding and the log entry are committed together. The phase advances
  // before and after are commits of their own and have to stay outside this transaction.
  exec_on(db, "BEGIN IMMEDIATE;", state);
  write_one(db,
            "UPDATE experiments SET purpose_and_question=?1,condition_summary=?2,method_summary=?3,result_summary=?4,"
            "conclusion_and_next_steps=?5,other=?6,updated_at=?7 WHERE id=?8 AND deleted_at IS NULL",
            {"purpose " + id, "c", "m", "r", "x", "o", "2026-01-02T03:04:05.678Z", "switch-floor"}, state);
  // Alternates between the old and the target manuscript, so the update changes the stored
  // reference each time. The template's real switch left the binding on the target, and the first
  // floor iteration, with n = 0, moves it back to the old one.
  write_one(db, "UPDATE manuscript_bindings SET current_file_ref_id=?1,updated_at=?2 WHERE id=?3 AND deleted_at IS NULL",
            {to_old ? "fr-switch-floor-old" : "fr-switch-floor-target", "2026-01-02T03:04:05.678Z", "b-switch-floor"},
            state);
  write_one(db,
            "INSERT INTO operation_logs(id,operation_type,source,module,status,risk_level,target,summary,"
            "related_entities,confirmation,warnings,errors,skipped,is_recoverable,actor_id,actor_label,refresh_keys,"
            "schema_version,created_at,updated_at,formal_switch_operation_id) VALUES(?1,'formal_switch','user',"
            "'manuscript','success','high',?2,'Canonical Formal Switch','[]',?3,'[]','[]','[]',0,'local_user',"
            "'Local user','[]',1,?4,?4,?5)",
            {"log-" + id, t.log_target, t.log_confirmation, "2026-01-02T03:04:05.678Z", id}, state);
  exec_on(db, "COMMIT;", state);
  floor_advance(db, id, {"db_pending", "db_complete", "APPLIED", "COMMITTED", "PENDING", false}, revision, t, state);
  floor_advance(db, id, {"db_complete", "activation_pending", "APPLIED", "COMMITTED", "PENDING", false}, revision, t,
                state);
  // The begin command ends here. The activation is a command of its own, so it gets a newly opened
  // connection, and the floor pays for two connections per switch.
  sqlite3_close_v2(db);
  db = open_direct(database, &state);
  floor_advance(db, id, {"activation_pending", "resolved", "APPLIED", "COMMITTED", "ALREADY_ACTIVE", true}, revision,
                t, state);
  sqlite3_close_v2(db);
}

void BM_SwitchFloor(benchmark::State& state) {
  // Fetched before the loop because the first call makes a complete switch through the program,
  // which must not be counted as part of the floor.
  const auto& t = switch_template();
  auto& ws = durable_workspace();
  static int next = 0;
  for (auto _ : state) {
    const int n = next++;
    switch_floor(ws.database_path(), "floor-switch-" + std::to_string(n), n % 2 == 0, t, state);
  }
}

// ---- start-up on an existing file ------------------------------------------------------

std::filesystem::path existing_home() {
  // The temporary Workspace creates the database and is destroyed when the lambda returns; the
  // folder and its file stay. Later calls return the same path, so the start-up benchmarks meet an
  // existing file from their first iteration on.
  static const auto home = [] {
    auto path = scratch_directory("existing-home");
    Workspace made(path);  // builds the version-61 file once
    return path;
  }();
  return home;
}

// The set-up step's database work on `app`: the store's start-up on the file, then the
// provisioning runtime installed over it.
void start_up(app::AppHandle& app) {
  // Takes the application handle as its one argument, so that both the timed benchmark and the
  // statement recording can pass it to with_existing_app. The installation needs the path returned
  // by the store's initialisation, which fixes the order.
  std::ostringstream diagnostics;
  auto database = store::initialize_database(app, shell::all_owner_steps(), diagnostics);
  if (!database) die(database.error());
  provisioning_runtime::RuntimeInstallation installation;
  installation.database_path = database->string();
  installation.claim_context = std::make_shared<const provisioning_journal::ClaimOwnershipRepositoryContext>(
      provisioning_journal::ClaimOwnershipRepositoryContext{"bench-generation",
                                                            std::make_shared<time::SystemRepositoryUtcClock>()});
  installation.process_generation = "bench-generation";
  installation.monotonic_clock = std::make_shared<time::SystemMonotonicClock>();
  installation.owners = shell::all_owner_steps();
  // initialize_database has just run on this file in the same start, and the flag tells the
  // installation so.
  installation.schema_validated_at_startup = true;
  if (!provisioning_runtime::install_provisioning_runtime(app, std::move(installation))) {
    die("provisioning runtime not installed");
  }
}

// Runs `work(app)` on an application handle for the existing home; with a `state`, the
// shell and its threads are made and ended outside the measured time.
template <class Work>
void with_existing_app(benchmark::State* state, Work&& work) {
  // A null `state` means nothing is being timed, as when the start-up's statements are recorded;
  // each use of the timer is guarded for that reason.
  if (state != nullptr) state->PauseTiming();
  // Other benchmarks' workspaces point it elsewhere between runs.
  ::setenv("XDG_DATA_HOME", existing_home().c_str(), 1);
  std::istringstream in;
  std::ostringstream out;
  // The identifier is also the name of the folder under the data home in which the floor and the
  // quick_check benchmark look for the database, so it has to agree with theirs.
  platform::HeadlessShell shell(in, out, "local.morvik.desktop");
  app::AsyncRuntime runtime(1, 1);
  {
    // The inner block ends the application handle before the runtime is shut down and the shell
    // goes away, since the handle was made from both of them.
    app::AppHandle app(shell, runtime);
    auto paths = app::RuntimePaths::resolve(app);
    if (!paths || !app::runtime_paths::select(app, *paths)) die("runtime paths unavailable");
    if (state != nullptr) state->ResumeTiming();
    work(app);
    // Stops the clock while the handle still exists, so neither its destruction nor the runtime's
    // shutdown is counted.
    if (state != nullptr) state->PauseTiming();
  }
  runtime.shutdown();
  // The timer has to be running again when control returns to the benchmark loop, because the
  // library stops it itself at the end of the last iteration.
  if (state != nullptr) state->ResumeTiming();
}

void BM_StartupExisting(benchmark::State& state) {
  for (auto _ : state) with_existing_app(&state, start_up);
}

// The start-up's floor: the statements a start-up runs on the existing file, the same
// ones in the same order with their bound values written in, recorded once from a real
// start through SQLite's statement trace, then run by hand on one fresh connection
// (each stepped to its end), after the same mkdir -p of the database's folder. They are the checks a start must make; what the program adds to
// them is its own.
std::vector<std::string>& recorded_statements() {
  // Shared by the trace callback, which fills it, and the floor, which replays it. The list has to
  // stay unchanged once recorded, because the floor keeps views of its strings.
  static std::vector<std::string> statements;
  return statements;
}

// Called by SQLite when a statement starts to run. Statements of all connections opened during the
// recorded start go into one list, in the order in which they began, and the return value is not
// used by SQLite.
int record_statement(unsigned type, void*, void* statement, void* text) {
  const auto* sql = static_cast<const char*>(text);
  // Statements that run inside another (a trigger's, a pragma's table) are marked "--".
  if (type != SQLITE_TRACE_STMT || std::string_view(sql).starts_with("--")) return 0;
  // The expanded text has the bound values written in, so it can be replayed without parameters.
  // SQLite returns null when it lacks the memory or the text would exceed its length limit, and
  // the unexpanded text is kept then.
  char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
  recorded_statements().emplace_back(expanded != nullptr ? expanded : sql);
  // The string was allocated by SQLite and has to be released with its own function, after the
  // list has taken its copy. Freeing null does nothing.
  sqlite3_free(expanded);
  return 0;
}

// SQLite calls it for each connection opened while it is registered. In that way the trace reaches
// connections that the start-up opens for itself, whose handles are not at hand here.
int trace_new_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, record_statement, nullptr);
  return SQLITE_OK;
}

const std::vector<std::string>& startup_statements() {
  static const bool recorded = [] {
    // The file is made first: its making is no part of the start recorded.
    existing_home();
    // sqlite3_auto_extension takes a pointer to a function without parameters but calls it with
    // the three of an extension entry point, so the cast is part of its interface.
    const auto entry = reinterpret_cast<void (*)()>(&trace_new_connection);
    sqlite3_auto_extension(entry);
    with_existing_app(nullptr, start_up);
    // Cancelled directly after the start, so that connections opened later by other benchmarks are
    // neither traced nor slowed down, and the list stops growing.
    sqlite3_cancel_auto_extension(entry);
    // A recording that caught next to nothing would make the floor look very cheap and the ratio
    // meaningless, so fewer than ten statements stop the run.
    if (recorded_statements().size() < 10) die("the start-up's statements were not recorded");
    return true;
  }();
  (void)recorded;
  return recorded_statements();
}

void BM_StartupFloor(benchmark::State& state) {
  // Fetched before the loop, because the first call makes a complete start-up to record it.
  const auto& statements = startup_statements();
  const auto folder = existing_home() / "local.morvik.desktop";
  const auto database = (folder / store::kDatabaseFileName).string();
  for (auto _ : state) {
    std::error_code ec;
    // The folder exists already, so the call finds it and creates nothing; it is repeated because
    // its cost is part of the floor. With an error code passed in, it reports a failure there and
    // does not throw it.
    std::filesystem::create_directories(folder, ec);
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(database.c_str(), &db, store::kReadWriteOpenFlags, nullptr), db, &state);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, store::kStartupBusyTimeoutMs);
    // A text met again is run again on the statement already prepared for it, as the
    // rule lets a command reuse its statements within its connection.
    std::unordered_map<std::string_view, sqlite3_stmt*> prepared;
    for (const auto& sql : statements) {
      // A text not met before on this connection gets a null entry, which tells the next line to
      // prepare it. The keys are views into the recorded list. The map is made anew for each
      // iteration, since statements do not outlive their connection.
      sqlite3_stmt*& stmt = prepared[sql];
      if (stmt == nullptr) {
        check(sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr), db, &state);
      }
      // Starts as SQLITE_ROW to enter the loop, then steps until something else comes back. All
      // rows are drawn, so a check that returns many rows costs what it costs in full.
      int rc = SQLITE_ROW;
      while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
      check(rc, db, &state);
      // Puts the statement back to its start, so that the same text can be run again if it comes
      // up later in the list.
      sqlite3_reset(stmt);
    }
    // All statements are finalized before the close, because sqlite3_close_v2 would otherwise keep
    // the connection open until the last of them is gone.
    for (const auto& [sql, stmt] : prepared) sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
  }
}

void BM_OpenAndQuickCheck(benchmark::State& state) {
  const auto database = (existing_home() / "local.morvik.desktop" / store::kDatabaseFileName).string();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(database.c_str(), &db, store::kReadWriteOpenFlags, nullptr), db);
    // No callback is given, so the rows of the check are stepped through and dropped; the timing
    // includes the whole check, and only the result code is looked at.
    check(sqlite3_exec(db, "PRAGMA quick_check;", nullptr, nullptr, nullptr), db);
    sqlite3_close_v2(db);
  }
}

// A path's rows: the program and its floor, and baselines kept for information.
void register_path(const std::string& title, void (*tarvend)(benchmark::State&), void (*floor)(benchmark::State&),
                   const std::string& floor_name, double goal, benchmark::TimeUnit unit,
                   const std::vector<std::pair<std::string, void (*)(benchmark::State&)>>& others) {
  benchmark::RegisterBenchmark((title + ":Tarvend").c_str(), tarvend)->Unit(unit);
  benchmark::RegisterBenchmark((title + ":" + floor_name).c_str(), floor)->Unit(unit);
  // The summary finds its medians by benchmark name, so the two names passed here have to be put
  // together exactly as in the registrations above.
  register_floor(title, title + ":Tarvend", title + ":" + floor_name, goal);
  std::vector<std::string> names;
  for (const auto& [name, run] : others) {
    benchmark::RegisterBenchmark((title + ":" + name).c_str(), run)->Unit(unit);
    names.push_back(title + ":" + name);
  }
  // The program's benchmark is registered once and named both here and in the floor entry, so it
  // is run once and compared twice. A path without further baselines gets no pair.
  if (!names.empty()) register_pair(title, title + ":Tarvend", names);
}

// The initialiser of this constant registers the benchmarks before main runs. It passes function
// pointers and names and nothing more, so no workspace or database is made until a benchmark is
// run.
const bool kDurableStepBenchmarksRegistered = [] {
  register_path("one command's connection, indexed SELECT", BM_CommandConnection, BM_ConnectionFloor,
                "floor: the same SELECT, fresh connection by hand", 2.0, benchmark::kMicrosecond,
                {{"the same SELECT on a kept connection", BM_KeptConnection}});
  register_path("a whole Save As, observation to finalization", BM_WholeSaveAs, BM_SaveAsFloor,
                "floor: its writes by hand, fresh connection per command", 2.0, benchmark::kMillisecond,
                {{"one durable replace by hand", BM_SaveAsByHand}});
  // The goal is the most the ratio to the floor may be; it is 2.5 for the switch and 2.0 for the
  // other three paths. The two UPDATE rows differ in the synchronous level alone and have no goal.
  register_path("a formal switch, begin and resolveActivation", BM_FormalSwitch, BM_SwitchFloor,
                "floor: its durable writes by hand, fresh connection per command", 2.5, benchmark::kMillisecond,
                {{"one UPDATE transaction", BM_OneUpdateTransaction},
                 {"one UPDATE transaction, synchronous EXTRA", BM_OneUpdateTransactionExtra}});
  register_path("start-up on an existing version-61 file", BM_StartupExisting, BM_StartupFloor,
                "floor: its statements by hand, one fresh connection", 2.0, benchmark::kMillisecond,
                {{"open and quick_check", BM_OpenAndQuickCheck}});
  return true;
}();

}  // namespace

}  // namespace tarvend::bench
