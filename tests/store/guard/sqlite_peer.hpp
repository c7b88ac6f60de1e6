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
#include <string>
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

// The rows plain SQLite serves of a copy of the file and its log as they stand.
inline std::vector<std::string> rows_of_a_copy(const fs::path& database, const fs::path& folder) {
  const fs::path copy = folder / "copy.sqlite3";
  fs::copy_file(database, copy, fs::copy_options::overwrite_existing);
  if (fs::exists(wal_of(database))) {
    fs::copy_file(wal_of(database), wal_of(copy), fs::copy_options::overwrite_existing);
  }
  auto rows = plain_rows(copy);
  for (const auto& left : {copy, wal_of(copy), shm_of(copy)}) fs::remove(left);
  return rows;
}

// `count` rows added in one statement, with ids PREFIX-1 to PREFIX-COUNT: enough of them
// grow the file, so that the commit writes the first page.
inline std::string add_rows(const std::string& prefix, int count) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
         ") INSERT INTO literatures (id, title, reading_status, created_at, updated_at) SELECT '" + prefix +
         "-' || i, 'Added by another program', 'unread', 't', 't' FROM n;";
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

}  // namespace tarvend::test::journal_guard
