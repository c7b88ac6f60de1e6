#pragma once
// Another program on plain SQLite, driven statement by statement from a test and killed
// when the test is done with it, and what plain SQLite serves of a copy of the file.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "journal_fixtures.hpp"

namespace tarvend::test::journal_guard {

// How long a peer may take to answer one statement before the test fails.
inline constexpr int kPeerAnswerMs = 30'000;

// Another program on plain SQLite, in a process of its own, that runs the statements it
// is given one at a time on `database` and answers each; "keep the log" asks it to keep
// its log past the switch back (SQLITE_FCNTL_PERSIST_WAL), "close" closes its
// connection. It is killed (SIGKILL) once the test is done with it: whatever it left
// stays as a kill leaves it.
class SqlitePeer {
 public:
  explicit SqlitePeer(const fs::path& database) {
    int to_peer[2];
    int from_peer[2];
    if (::pipe(to_peer) != 0 || ::pipe(from_peer) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_peer[1]);
      ::close(from_peer[0]);
      serve(database, to_peer[0], from_peer[1]);
    }
    ::close(to_peer[0]);
    ::close(from_peer[1]);
    to_ = to_peer[1];
    from_ = from_peer[0];
  }
  ~SqlitePeer() { kill(); }
  SqlitePeer(const SqlitePeer&) = delete;
  SqlitePeer& operator=(const SqlitePeer&) = delete;

  // Runs `statement`; whether the peer answered that it went through.
  bool run(const std::string& statement) {
    if (pid_ <= 0) return false;
    const std::string line = statement + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    pollfd ready{from_, POLLIN, 0};
    char answer = 0;
    return ::poll(&ready, 1, kPeerAnswerMs) == 1 && ::read(from_, &answer, 1) == 1 && answer == 'y';
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)test::reap_within(pid_, "the other program");
    pid_ = -1;
    ::close(to_);
    ::close(from_);
  }

 private:
  [[noreturn]] static void serve(const fs::path& database, int in, int out) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::_Exit(1);
    std::string pending;
    char byte = 0;
    while (::read(in, &byte, 1) == 1) {
      if (byte != '\n') {
        pending += byte;
        continue;
      }
      bool done = false;
      if (pending == "keep the log") {
        int keep = 1;
        done = sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep) == SQLITE_OK;
      } else if (pending == "close") {
        done = sqlite3_close(db) == SQLITE_OK;
        db = nullptr;
      } else {
        done = db != nullptr && sqlite3_exec(db, pending.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
      }
      pending.clear();
      const char answer = done ? 'y' : 'n';
      if (::write(out, &answer, 1) != 1) break;
    }
    std::_Exit(0);
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// Runs `statements` on `peer`, each expected to go through.
inline void run_all(SqlitePeer& peer, const std::vector<std::string>& statements) {
  for (const auto& statement : statements) EXPECT_TRUE(peer.run(statement)) << statement;
}

inline std::string retitle(const std::string& id, const std::string& title) {
  return "UPDATE literatures SET title = '" + title + "' WHERE id = '" + id + "';";
}

// The rows plain SQLite serves of a copy of the file and its journal or its log as they
// stand: it plays the journal, or folds the log, into the copy.
inline std::vector<std::string> rows_of_a_copy(const fs::path& database, const fs::path& folder) {
  const fs::path copy = folder / "copy.sqlite3";
  fs::copy_file(database, copy, fs::copy_options::overwrite_existing);
  for (const auto& [beside, of_copy] : {std::pair{wal_of(database), wal_of(copy)},
                                        std::pair{journal_of(database), journal_of(copy)}}) {
    if (fs::exists(beside)) fs::copy_file(beside, of_copy, fs::copy_options::overwrite_existing);
  }
  auto rows = plain_rows(copy);
  for (const auto& left : {copy, wal_of(copy), shm_of(copy), journal_of(copy)}) fs::remove(left);
  return rows;
}

// `count` rows added in one statement, with ids PREFIX-1 to PREFIX-COUNT: enough of them
// grow the file, so that the commit writes the first page.
inline std::string add_rows(const std::string& prefix, int count) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
         ") INSERT INTO literatures (id, title, reading_status, created_at, updated_at) SELECT '" + prefix +
         "-' || i, 'Added by another program', 'unread', 't', 't' FROM n;";
}

// `other` takes the file into write-ahead logging and commits the row `id`-1 there,
// holding the file: the program, running since before, then saves into its log, which
// it keeps in its identity record first (the one write of the program that needs the
// record).
inline void into_write_ahead_logging_by(SqlitePeer& other, const std::string& id = "peer") {
  run_all(other, {"PRAGMA journal_mode = WAL;", "PRAGMA wal_autocheckpoint = 0;", add_rows(id, 1)});
}

// The change counters (bytes 24-27) of the first pages a log holds, in its order, up to
// its last commit frame: a test's look at what a road left, read as SQLite's recovery
// reads the frames (those with the header's salts), checksums taken on trust.
inline std::vector<std::uint32_t> page_one_counters_in_log(const fs::path& wal) {
  const std::string log = file_contents(wal);
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(log[at])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(log[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(log[at + 2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(log[at + 3])};
  };
  std::vector<std::uint32_t> committed;
  if (log.size() < 32) return committed;
  const std::size_t page_size = be32(8);
  std::vector<std::uint32_t> pending;
  for (std::size_t at = 32; at + 24 + page_size <= log.size(); at += 24 + page_size) {
    if (log.compare(at + 8, 8, log, 16, 8) != 0) break;
    if (be32(at) == 1) pending.push_back(be32(at + 24 + 24));
    if (be32(at + 4) != 0) {
      committed.insert(committed.end(), pending.begin(), pending.end());
      pending.clear();
    }
  }
  return committed;
}

// The change counter of the database file (bytes 24-27 of its header).
inline std::uint32_t change_counter(const fs::path& database) {
  std::ifstream in(database, std::ios::binary);
  unsigned char header[28] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  return (std::uint32_t{header[24]} << 24) | (std::uint32_t{header[25]} << 16) | (std::uint32_t{header[26]} << 8) |
         std::uint32_t{header[27]};
}

// The user moves the log and its shared-memory file into `folder`, and back.
inline void move_log_away(const fs::path& database, const fs::path& folder) {
  for (const fs::path& moved : {wal_of(database), shm_of(database)}) fs::rename(moved, folder / moved.filename());
}
inline void put_back_from(const fs::path& folder, const fs::path& database) {
  for (const fs::path& moved : {wal_of(database), shm_of(database)}) fs::rename(folder / moved.filename(), moved);
}

inline bool has_row(const std::vector<std::string>& rows, const std::string& id) {
  return std::any_of(rows.begin(), rows.end(), [&](const std::string& row) { return row.starts_with(id + "|"); });
}

// Runs `sql` on `database` with plain SQLite (its default file layer); the first
// column of the rows it answers, or nullopt where it fails.
inline std::optional<std::vector<std::string>> plain_sqlite_runs(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> answered;
  const auto collect = [](void* out, int, char** values, char**) {
    static_cast<std::vector<std::string>*>(out)->push_back(values[0] != nullptr ? values[0] : "NULL");
    return 0;
  };
  const bool ran = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                   sqlite3_exec(db, sql.c_str(), collect, &answered, nullptr) == SQLITE_OK;
  sqlite3_close_v2(db);
  if (!ran) return std::nullopt;
  return answered;
}

// Whether plain SQLite, reading a copy of the file and its log as they stand, keeps a
// whole database that holds every row of `ids`.
inline bool plain_sqlite_keeps(const fs::path& database, const fs::path& folder, const std::vector<std::string>& ids) {
  const fs::path copy = folder / "pair.sqlite3";
  fs::copy_file(database, copy, fs::copy_options::overwrite_existing);
  fs::copy_file(wal_of(database), wal_of(copy), fs::copy_options::overwrite_existing);
  const bool whole = plain_sqlite_runs(copy, "PRAGMA integrity_check;") == std::vector<std::string>{"ok"};
  const auto served = plain_rows(copy);
  for (const auto& left : {copy, wal_of(copy), shm_of(copy)}) fs::remove(left);
  return whole && std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return has_row(served, id); });
}

// What the next start serves (as plain SQLite then serves the file alone, the program's
// count the same) and says.
struct NextStart {
  std::vector<std::string> served;
  std::string said;
};
inline NextStart next_start(const fs::path& home, const test::EnvChanges& env = {}) {
  test::InvokeDriver next(home, env);
  const auto answered = literatures_answered(next);
  EXPECT_EQ(next.finish(), 0);
  NextStart start{plain_rows(test::database_in_home(home)), next.result().err};
  EXPECT_EQ(answered, static_cast<std::int64_t>(start.served.size()));
  return start;
}

// The next start serves what plain SQLite serves of a copy of the pair as it stands
// (`expected`, taken before the start), sets nothing aside and leaves the file sound.
inline void expect_served_as_plain_sqlite(const fs::path& home, const std::vector<std::string>& expected) {
  const auto database = test::database_in_home(home);
  const auto start = next_start(home);
  EXPECT_EQ(start.served, expected);
  EXPECT_TRUE(set_aside_folders(database).empty()) << start.said;
  expect_sound(database);
}

// The next start meets the pair as it stands as plain SQLite meets a copy of it: plain
// SQLite folds the log into the copy as it opens and closes it; the program's start
// leaves the file with the same rows and the same answer to SQLite's integrity check
// (an old log folded over saves made since damages the file for both), and sets
// nothing aside.
inline void expect_met_as_plain_sqlite(const fs::path& home) {
  const auto database = test::database_in_home(home);
  test::TempDir copies;
  const fs::path copy = copies.path() / "pair.sqlite3";
  fs::copy_file(database, copy);
  if (fs::exists(wal_of(database))) fs::copy_file(wal_of(database), wal_of(copy));
  const auto checked = plain_sqlite_runs(copy, "PRAGMA integrity_check;");
  const auto served = plain_rows(copy);
  test::InvokeDriver start(home);
  (void)start.request("db_count_records", {{"tableName", "literatures"}});
  EXPECT_EQ(start.finish(), 0);
  EXPECT_EQ(plain_rows(database), served);
  EXPECT_EQ(plain_sqlite_runs(database, "PRAGMA integrity_check;"), checked);
  EXPECT_TRUE(set_aside_folders(database).empty()) << start.result().err;
}

// The data folder of `database` copied whole into `backup` (`cp -a`) while `peer` holds
// the file in write-ahead logging; then `peer` quits cleanly, its close folding its log
// into the file and removing it.
inline void backed_up_then_quit(SqlitePeer& peer, const fs::path& database, const fs::path& backup,
                                const fs::path& scratch) {
  const auto copied =
      test::run_child({"cp", "-a", database.parent_path().string() + "/.", backup.string()}, {}, "", scratch);
  ASSERT_EQ(copied.exit_status, 0) << copied.err;
  ASSERT_GT(fs::file_size(backup / wal_of(database).filename()), 0u);
  EXPECT_TRUE(peer.run("close"));
  peer.kill();
  ASSERT_FALSE(fs::exists(wal_of(database))) << "the other program's clean close left its log";
}

// The arguments of a save of the literature `id`.
inline json save_of(const std::string& id) { return {{"tableName", "literatures"}, {"record", literature(id)}}; }

// A save of the literature `id` by a run of the program of its own on `home`, which
// takes the file back to the rollback journal as it starts, and ends.
inline void saved_by_a_run(const fs::path& home, const std::string& id) {
  test::InvokeDriver run(home);
  run.ok("db_save_record", save_of(id));
  EXPECT_EQ(run.finish(), 0);
}

// A save of the literature `id`, answered by `program` (still running), or by a new run
// of the program on `home` (`new_run`).
inline void answered_save(test::InvokeDriver& program, const fs::path& home, bool new_run, const std::string& id) {
  if (new_run) {
    saved_by_a_run(home, id);
    return;
  }
  program.ok("db_save_record", save_of(id));
}

// The log `log` put back beside `database` was set aside once, whole, for `reason`, by
// the start that said `start.said`, the `set_aside`th log set aside beside the file; and
// the file is sound.
inline void expect_set_aside(const fs::path& database, const NextStart& start, std::string_view reason,
                             const std::string& log, std::size_t set_aside = 1) {
  EXPECT_EQ(times_said(start.said, reason), 1u) << start.said;
  const auto logs = set_aside_logs(database);
  ASSERT_EQ(logs.size(), set_aside) << start.said;
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const fs::path& kept) { return file_contents(kept) == log; }))
      << "the log set aside is not the one put back";
  EXPECT_TRUE(nothing_left_in_place(wal_of(database)));
  expect_sound(database);
}

// Another program on plain SQLite changes the program's rows in write-ahead logging
// (`change`), the program serves from its log meanwhile (`answered` rows), and it is
// killed: its log stays. The log's bytes.
inline std::string served_from_a_killed_editor(test::InvokeDriver& program, const fs::path& database,
                                               const std::string& change, std::int64_t answered) {
  SqlitePeer editor(database);
  run_all(editor, {"PRAGMA journal_mode = WAL;", "PRAGMA wal_autocheckpoint = 0;", change});
  EXPECT_EQ(literatures_answered(program), answered);
  editor.kill();
  return file_contents(wal_of(database));
}

}  // namespace tarvend::test::journal_guard
