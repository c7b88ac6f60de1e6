// The start's housekeeping removes only what an ended program of its own left: a
// temporary no live program holds, an entry still the one it looked at, a folder still
// the one it emptied, nothing mounted.
#include "journal_fixtures.hpp"
#include "sqlite_peer.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvend::test::journal_guard {
namespace {

// A process number that named a process of this test, which has ended.
pid_t ended_process() {
  const pid_t ended = ::fork();
  if (ended == 0) std::_Exit(0);
  EXPECT_GT(ended, 0);
  EXPECT_EQ(::waitpid(ended, nullptr, 0), ended);
  return ended;
}

fs::path record_temporary(const fs::path& database, pid_t pid) {
  return database.string() + std::string(guard::kIdentitySuffix) + "." + std::to_string(pid) + ".tmp";
}

fs::path unfinished_set_aside(const fs::path& database, pid_t pid) {
  return database.string() + std::string(guard::kSetAsideMarker) + "20261215T000000Z-0a0b0c0d." +
         std::to_string(pid) + ".tmp";
}

// A folder as a set-aside leaves it half-filled: mode 0700, holding its copy of the file.
void make_unfinished_set_aside(const fs::path& folder, const fs::path& database) {
  ASSERT_TRUE(fs::create_directory(folder));
  fs::permissions(folder, fs::perms::owner_all);
  std::ofstream(folder / database.filename(), std::ios::binary) << "copy";
}

// The names in `folder`, sorted; none where it is no folder.
std::vector<std::string> names_within(const fs::path& folder) {
  std::vector<std::string> names;
  if (fs::is_directory(folder)) {
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A process of this test that lives until `end` (it waits on a pipe), started now.
class LiveProcess {
 public:
  LiveProcess() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      char byte = 0;
      ::close(ends[1]);
      (void)::read(ends[0], &byte, 1);
      std::_Exit(0);
    }
    ::close(ends[0]);
    to_child_ = ends[1];
  }
  ~LiveProcess() {
    ::close(to_child_);
    EXPECT_EQ(::waitpid(pid_, nullptr, 0), pid_);
  }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
};

// Waits until the system's clock stands well past the birth of `entry` (past the second
// housekeeping allows for the clocks' grain): a process started then started after the
// entry was made.
void wait_past_birth_of(const fs::path& entry) {
  struct statx st;
  ASSERT_EQ(::statx(AT_FDCWD, entry.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &st), 0);
  if ((st.stx_mask & STATX_BTIME) == 0) TARVEND_SKIP_UNLESS_EVERY_ROAD("this file system keeps no birth times");
  const auto past = std::chrono::system_clock::time_point(std::chrono::seconds(st.stx_btime.tv_sec) +
                                                          std::chrono::nanoseconds(st.stx_btime.tv_nsec) +
                                                          std::chrono::milliseconds(1200));
  std::this_thread::sleep_until(past);
}

// The name housekeeping moves a never-written journal of `database` to, of process
// `pid`.
fs::path moved_journal(const fs::path& database, pid_t pid, std::string_view random = "0a1b2c3d") {
  return database.string() + "-journal" + std::string(guard::kMovedJournalMarker) + std::to_string(pid) + "-" +
         std::string(random);
}

// The entries beside `database` under a name housekeeping moves a journal to.
std::vector<fs::path> moved_journals(const fs::path& database) {
  const std::string prefix = database.filename().string() + "-journal" + std::string(guard::kMovedJournalMarker);
  std::vector<fs::path> out;
  for (const auto& found : fs::directory_iterator(database.parent_path())) {
    if (found.path().filename().string().starts_with(prefix)) out.push_back(found.path());
  }
  return out;
}

// The first bytes of a journal SQLite takes as hot.
const std::string kHotJournal = std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) + std::string(504, '\1');

// A temporary of the identity record at the number of a process that ended here may
// still be a live writer's, in another namespace, where that number names another
// process: it stays while a lock holds it, and goes once that lock is let go. Where the
// file system has no open-file-description locks, whether one holds it cannot be
// asked, and it stays.
TEST(Housekeeping, RemovesARecordsTemporaryOnlyWhereNoProgramHoldsIt) {
  test::TempDir folder;
  const fs::path database = folder.path() / "morvik.sqlite3";
  std::ofstream(database) << "file";
  const fs::path temporary = record_temporary(database, ended_process());
  std::ofstream(temporary) << "1 2\n";
  {
    HeldTemporary holder(temporary);
    ASSERT_TRUE(holder.held());
    guard::remove_ended_temporaries(database);
    EXPECT_TRUE(fs::exists(temporary)) << "a held temporary was removed";
  }
  for (const char* cause : {"EINVAL", "ENOLCK", "EOPNOTSUPP"}) {
    SCOPED_TRACE(cause);
    fault::arm(guard::kFaultHousekeepingTemporaryLock, fault::Action::Fail, 1, cause);
    guard::remove_ended_temporaries(database);
    EXPECT_EQ(fault::hits(guard::kFaultHousekeepingTemporaryLock), 1u);
    fault::disarm_all();
    EXPECT_TRUE(fs::exists(temporary)) << "a temporary whose holders cannot be asked was removed";
  }
  guard::remove_ended_temporaries(database);
  EXPECT_FALSE(fs::exists(temporary));
}

// The program holds its record's temporary from its creation to its rename. Renamed
// meanwhile to the number of a process that ended here (as housekeeping in another
// namespace sees a live writer's), it stays through housekeeping; the program's save
// into another program's log, whose record write then finds its temporary gone, is
// refused naming the record and the cause, and the next save goes; once the program has
// let the file go, the temporary goes.
TEST(Housekeeping, KeepsTheTemporaryOfARecordBeingWritten) {
  test::TempDir home;
  test::TempDir control;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 3);
  const fs::path record = database.string() + std::string(guard::kIdentitySuffix);
  const fs::path release = control.path() / "release";
  const std::string random = "0123456789abcdef";
  test::InvokeDriver writer(home.path(),
                            {{"TARVEND_FAULT_POINTS", fail_with_path(guard::kFaultRecordHoldBeforeRename, release) +
                                                          ";" + guard::kFaultRecordTemporaryName + "=fail:" + random}});
  EXPECT_EQ(literatures_answered(writer), 3);
  SqlitePeer other(database);
  into_write_ahead_logging_by(other);
  const int refused = writer.request("db_save_record", save_of("lit-3"));
  ASSERT_TRUE(holds(release)) << writer.err_so_far();
  const fs::path taken = record_temporary_named(database, random, ended_process());
  fs::rename(record_temporary_named(database, random, writer.pid()), taken);

  guard::remove_ended_temporaries(database);
  EXPECT_TRUE(fs::exists(taken)) << "the temporary of a record being written was removed";
  std::ofstream(release).flush();
  const std::string line = std::string(guard::kRefusalPrefix) + record.string() + std::string(guard::kRefusalCause) +
                           std::strerror(ENOENT);
  const std::string answer = writer.err_text(refused);
  EXPECT_NE(answer.find(line), std::string::npos) << answer;
  save_literatures(writer, 4, 5);
  EXPECT_EQ(literatures_answered(writer), 5);
  other.kill();
  EXPECT_EQ(writer.finish(), 0);
  EXPECT_NE(writer.result().err.find(line + "\n"), std::string::npos) << writer.result().err;
  EXPECT_TRUE(fs::exists(record));

  guard::remove_ended_temporaries(database);
  EXPECT_FALSE(fs::exists(taken));
}

// Housekeeping looks at each entry again right before it removes it, and at the
// folder's name before it removes the folder: what was put at a name meanwhile stays.
TEST(Housekeeping, RemovesOnlyWhatItLookedAt) {
  enum class Meanwhile {
    TemporaryReplaced,  // a second name of the database renamed over the record's temporary
    CopyReplaced,       // another file renamed over the unfinished set-aside's copy
    FolderReplaced,     // the emptied folder renamed away, another made at its name
  };
  const std::pair<const char*, Meanwhile> cases[] = {
      {"the record's temporary replaced", Meanwhile::TemporaryReplaced},
      {"the set-aside's copy replaced", Meanwhile::CopyReplaced},
      {"the set-aside's folder replaced", Meanwhile::FolderReplaced},
  };
  for (const auto& [name, meanwhile] : cases) {
    SCOPED_TRACE(name);
    test::TempDir folder;
    test::TempDir control;
    const fs::path database = folder.path() / "morvik.sqlite3";
    std::ofstream(database) << "file";
    const pid_t ended = ended_process();
    const fs::path temporary = record_temporary(database, ended);
    const fs::path unfinished = unfinished_set_aside(database, ended);
    const fs::path copy = unfinished / database.filename();
    if (meanwhile == Meanwhile::TemporaryReplaced) {
      std::ofstream(temporary) << "1 2\n";
    } else {
      make_unfinished_set_aside(unfinished, database);
    }
    const fs::path release = control.path() / "release";
    fault::arm(meanwhile == Meanwhile::FolderReplaced ? guard::kFaultHousekeepingHoldBeforeFolderRemoval
                                                      : guard::kFaultHousekeepingHoldBeforeRemoval,
               fault::Action::Fail, 1, release.string());
    std::thread housekeeping([&] { guard::remove_ended_temporaries(database); });
    const bool held = holds(release);
    fs::path put;
    if (held && meanwhile == Meanwhile::TemporaryReplaced) {
      put = temporary;
      fs::create_hard_link(database, folder.path() / "second-name");
      fs::rename(folder.path() / "second-name", temporary);
    } else if (held && meanwhile == Meanwhile::CopyReplaced) {
      put = copy;
      std::ofstream(unfinished / "other") << "other";
      fs::rename(unfinished / "other", copy);
    } else if (held) {
      put = unfinished;
      fs::rename(unfinished, control.path() / "emptied");
      ASSERT_TRUE(fs::create_directory(unfinished));
      fs::permissions(unfinished, fs::perms::owner_all);
    }
    std::ofstream(release).flush();
    housekeeping.join();
    fault::disarm_all();
    ASSERT_TRUE(held) << "housekeeping did not reach its hold";
    EXPECT_TRUE(fs::exists(put)) << "what was put at the name meanwhile was removed";
    EXPECT_EQ(file_contents(database), "file");
  }
}

// The start removes a journal whose header was never written, and what a start killed
// while it removed one left under the name it moved it to.
TEST(Housekeeping, RemovesANeverWrittenJournalAndAKilledStartsMoveOfOne) {
  test::TempDir home;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 3);
  std::ofstream(journal_of(database), std::ios::binary) << std::string(512, '\0');
  const fs::path left = moved_journal(database, ended_process());
  std::ofstream(left, std::ios::binary) << "";

  test::InvokeDriver program(home.path());
  EXPECT_EQ(literatures_answered(program), 3);
  EXPECT_EQ(program.finish(), 0) << program.result().err;
  EXPECT_FALSE(fs::exists(journal_of(database)));
  EXPECT_TRUE(moved_journals(database).empty());
  expect_sound(database);
}

// What a start left under the name it moves a journal to goes only where it is a
// never-written journal of the program's user, of one name, that no program holds,
// whatever process its name's number names: anything else stays as it is.
TEST(Housekeeping, RemovesAMovedJournalOnlyByTheRule) {
  enum class Left { NeverWritten, Written, OfALiveProcess, Held, TwoNames, NotOurName };
  const std::pair<const char*, Left> cases[] = {
      {"a never-written journal of an ended process", Left::NeverWritten},
      {"a written journal", Left::Written},
      {"named with a live process that holds nothing", Left::OfALiveProcess},
      {"held by a lock of an open file description", Left::Held},
      {"a second name of another file", Left::TwoNames},
      {"a name whose random part is not the program's", Left::NotOurName},
  };
  for (const auto& [name, left] : cases) {
    SCOPED_TRACE(name);
    test::TempDir folder;
    const fs::path database = folder.path() / "morvik.sqlite3";
    std::ofstream(database) << "file";
    const pid_t pid = left == Left::OfALiveProcess ? ::getpid() : ended_process();
    const fs::path moved = moved_journal(database, pid, left == Left::NotOurName ? "0A1B2C3D" : "0a1b2c3d");
    std::ofstream(moved, std::ios::binary) << (left == Left::Written ? kHotJournal : std::string(512, '\0'));
    if (left == Left::TwoNames) fs::create_hard_link(moved, folder.path() / "kept");
    std::optional<HeldTemporary> holder;
    if (left == Left::Held) {
      holder.emplace(moved);
      ASSERT_TRUE(holder->held());
    }
    guard::remove_ended_journal_moves(database);
    EXPECT_EQ(fs::exists(moved), left != Left::NeverWritten && left != Left::OfALiveProcess);
  }
}

// Another file's hot journal renamed over the never-written one while housekeeping is
// between its look and its move: it is moved, found not to be what was looked at, and
// put back whole; the next lock judges it and sets it aside, and nothing of it is
// served.
TEST(Housekeeping, LeavesAJournalPutInPlaceOfTheNeverWrittenOne) {
  HeldSetAside road(false);
  const auto& put = road.put;
  const fs::path other = road.control.path() / "journal";
  fs::rename(put.entry, other);
  const std::string journal = file_contents(other);
  std::ofstream(put.entry, std::ios::binary) << "";

  test::InvokeDriver program(road.home.path(), {{"TARVEND_FAULT_POINTS",
                                                 fail_with_path(guard::kFaultHousekeepingHoldBeforeJournalMove,
                                                                road.release)}});
  ASSERT_TRUE(holds(road.release))
      << program.err_so_far();
  fs::rename(other, put.entry);
  std::ofstream(road.release).flush();

  EXPECT_EQ(literatures_answered(program), 4);
  EXPECT_EQ(program.finish(), 0) << program.result().err;
  const auto folders = set_aside_folders(put.database);
  ASSERT_EQ(folders.size(), 1u) << program.result().err;
  EXPECT_TRUE(file_contents(folders[0] / put.entry.filename()) == journal);
  EXPECT_NE(program.result().err.find(set_aside_line(put.entry, folders[0], put.database)), std::string::npos)
      << program.result().err;
  EXPECT_EQ(plain_rows(put.database).size(), 4u);
  EXPECT_TRUE(moved_journals(put.database).empty());
  expect_sound(put.database);
}

// A file beside a never-written journal, with housekeeping armed to hold before it moves
// the journal to a name of its own and before it puts it back.
struct JournalMoveHolds {
  test::TempDir folder;
  test::TempDir control;
  fs::path database = folder.path() / "morvik.sqlite3";
  fs::path journal = journal_of(database);
  fs::path to_move = control.path() / "move";
  fs::path to_return = control.path() / "return";
  JournalMoveHolds() {
    std::ofstream(database) << "file";
    std::ofstream(journal, std::ios::binary) << "";
    fault::arm(guard::kFaultHousekeepingHoldBeforeJournalMove, fault::Action::Fail, 1, to_move.string());
    fault::arm(guard::kFaultHousekeepingHoldBeforeJournalReturn, fault::Action::Fail, 1, to_return.string());
  }
};

// Housekeeping removes only the never-written journal it looked at: another one renamed
// over it before the move is another file, and is put back as it was. While it is
// under the program's own name, the program holds it: another start's housekeeping, to
// which the program's process number names none (another pid namespace), leaves it.
TEST(Housekeeping, RemovesOnlyTheNeverWrittenJournalItLookedAt) {
  const JournalMoveHolds road;
  const fs::path& folder = road.folder.path();
  const fs::path& database = road.database;
  const fs::path& journal = road.journal;
  const fs::path& to_move = road.to_move;
  const fs::path& to_return = road.to_return;
  std::thread housekeeping([&] { guard::remove_unwritten_journal(database); });
  const bool at_move = holds(to_move);
  const std::string theirs(1024, '\0');
  std::ofstream(folder / "theirs", std::ios::binary) << theirs;
  fs::rename(folder / "theirs", journal);
  std::ofstream(to_move).flush();
  const bool at_return = holds(to_return);
  const auto moved = moved_journals(database);
  bool kept = false;
  if (moved.size() == 1) {
    const fs::path as_ended = moved_journal(database, ended_process());
    fs::rename(moved[0], as_ended);
    guard::remove_ended_journal_moves(database);
    kept = fs::exists(as_ended);
    if (kept) fs::rename(as_ended, moved[0]);
  }
  std::ofstream(to_return).flush();
  housekeeping.join();
  fault::disarm_all();
  ASSERT_TRUE(at_move && at_return) << "housekeeping did not reach its holds";
  EXPECT_TRUE(kept) << "another start's housekeeping removed what the program held";
  EXPECT_TRUE(fs::exists(journal) && file_contents(journal) == theirs);
  EXPECT_TRUE(moved_journals(database).empty());
}

// What housekeeping moved is not what it looked at, and before it is put back another
// file stands at the path again: nothing is replaced. The moved one stays under its
// own name, whole, and a line names both.
TEST(Housekeeping, LeavesWhatItMovedWhereThePathWasTakenAgain) {
  const JournalMoveHolds road;
  const fs::path& folder = road.folder.path();
  const fs::path& database = road.database;
  const fs::path& journal = road.journal;
  const fs::path& to_move = road.to_move;
  const fs::path& to_return = road.to_return;
  testing::internal::CaptureStderr();
  std::thread housekeeping([&] { guard::remove_unwritten_journal(database); });
  const bool at_move = holds(to_move);
  std::ofstream(folder / "hot", std::ios::binary) << kHotJournal;
  fs::rename(folder / "hot", journal);
  std::ofstream(to_move).flush();
  const bool at_return = holds(to_return);
  std::ofstream(journal, std::ios::binary) << "theirs";
  std::ofstream(to_return).flush();
  housekeeping.join();
  const std::string said = testing::internal::GetCapturedStderr();
  fault::disarm_all();
  ASSERT_TRUE(at_move && at_return) << "housekeeping did not reach its holds";

  EXPECT_EQ(file_contents(journal), "theirs");
  const auto moved = moved_journals(database);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(file_contents(moved[0]) == kHotJournal);
  const std::string line = std::string(guard::kJournalLeftPrefix) + moved[0].string() +
                           std::string(guard::kJournalLeftUnderOwnName) + journal.string() + ": " +
                           std::strerror(EEXIST) + "\n";
  EXPECT_NE(said.find(line), std::string::npos) << said;
}

// A leftover's maker is told by what it holds, not by the process number in its name:
// in a container every start may be process 1, and a number names no process in
// another pid namespace. Named with a number that names a live process (the test's
// own), a record's temporary and a set-aside's folder go where no program holds them,
// and stay while one does, as a live writer holds its temporary and a live set-aside's
// work its folder and its copy of the database file (a lock of an open file
// description, which every namespace sees). An empty folder goes too, where no work
// holds it. A folder whose copy is linked into the folder under its name, its own name
// of it gone, is held through that name; one whose files are both linked there and
// whose copy is closed, through the folder itself.
TEST(Housekeeping, TellsALeftoversMakerByWhatItHoldsNotByItsNumber) {
  enum class Left { RecordTemporary, EmptyFolder, HalfFilledFolder, FolderBeingLinked, FolderLinked };
  // What a live maker holds: the file (its temporary, or the copy), or the folder.
  enum class Held { Nothing, File, Folder };
  struct Case {
    const char* name;
    Left left;
    Held held;
  };
  const Case cases[] = {
      {"a record's temporary that nothing holds", Left::RecordTemporary, Held::Nothing},
      {"a record's temporary its writer holds", Left::RecordTemporary, Held::File},
      {"an empty folder that nothing holds", Left::EmptyFolder, Held::Nothing},
      {"an empty folder its work holds", Left::EmptyFolder, Held::Folder},
      {"a half-filled folder that nothing holds", Left::HalfFilledFolder, Held::Nothing},
      {"a half-filled folder whose copy a work holds", Left::HalfFilledFolder, Held::File},
      {"a half-filled folder its work holds", Left::HalfFilledFolder, Held::Folder},
      {"a folder being linked under its name, nothing held", Left::FolderBeingLinked, Held::Nothing},
      {"a folder being linked under its name, its copy held there", Left::FolderBeingLinked, Held::File},
      {"a folder linked under its name, nothing held", Left::FolderLinked, Held::Nothing},
      {"a folder linked under its name, its copy closed and the folder held", Left::FolderLinked, Held::Folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder;
    const fs::path database = folder.path() / "morvik.sqlite3";
    const std::string journal = database.filename().string() + std::string(guard::kJournalSuffix);
    std::ofstream(database) << "file";
    fs::path left;
    fs::path held_file;
    fs::path named;
    if (c.left == Left::RecordTemporary) {
      left = record_temporary_named(database, "0123456789abcdef", ::getpid());
      std::ofstream(left) << "1 2\n";
      held_file = left;
    } else if (c.left == Left::EmptyFolder) {
      left = unfinished_set_aside(database, ::getpid());
      ASSERT_TRUE(fs::create_directory(left));
      fs::permissions(left, fs::perms::owner_all, fs::perm_options::replace);
    } else {
      left = unfinished_set_aside(database, ::getpid());
      make_unfinished_set_aside(left, database);
      held_file = left / database.filename();
    }
    if (c.left == Left::FolderBeingLinked || c.left == Left::FolderLinked) {
      // Both files linked into the folder under the set-aside's name; being linked, the
      // filled folder's name of the copy is gone: the journal's is left there.
      std::ofstream(left / journal) << "journal";
      const std::string filled_name = left.filename().string();
      named = folder.path() / filled_name.substr(0, filled_name.rfind('.', filled_name.rfind('.') - 1));
      ASSERT_TRUE(fs::create_directory(named));
      fs::permissions(named, fs::perms::owner_all, fs::perm_options::replace);
      for (const std::string& file : {journal, database.filename().string()}) {
        fs::create_hard_link(left / file, named / file);
      }
      if (c.left == Left::FolderBeingLinked) {
        ASSERT_TRUE(fs::remove(left / database.filename()));
        held_file = named / database.filename();
      }
    }
    std::optional<HeldTemporary> holder;
    if (c.held == Held::File) holder.emplace(held_file);
    if (c.held == Held::Folder) holder.emplace(left, F_RDLCK);
    if (holder) {
      ASSERT_TRUE(holder->held());
    }
    const std::vector<std::string> before = names_within(left);
    guard::remove_ended_temporaries(database);
    EXPECT_EQ(fs::exists(left), c.held != Held::Nothing)
        << "a leftover of a live process's number was judged by that number";
    if (c.held != Held::Nothing) {
      EXPECT_EQ(names_within(left), before) << "a held leftover was emptied";
    }
    if (!named.empty()) {
      // Whole, it stays either way: what goes is the filled folder's second names.
      EXPECT_EQ(file_contents(named / database.filename()), "copy");
      EXPECT_EQ(file_contents(named / journal), "journal");
    }
    EXPECT_EQ(file_contents(database), "file");
  }
}

// Where no lock can be asked (a file system without open-file-description locks), a
// set-aside's folder is its maker's while a process of the number in its name lives
// that started before the folder was made: one that started after it is not its maker.
// A folder made and not yet filled goes only empty.
TEST(Housekeeping, WithoutALockToAskTellsAFoldersMakerByItsStart) {
  enum class Maker { StartedBefore, StartedAfter, Ended };
  struct Case {
    const char* name;
    Maker maker;
    bool lockless;      // the file system answers no lock
    bool filled;        // the folder holds the copy of the file; else nothing
    bool stays;
  };
  const Case cases[] = {
      {"no locks, a live process that started before it", Maker::StartedBefore, true, true, true},
      {"no locks, a live process that started after it", Maker::StartedAfter, true, true, false},
      {"no locks, an ended process", Maker::Ended, true, true, false},
      {"no locks, an empty folder of a live process that started before it", Maker::StartedBefore, true, false,
       true},
      {"no locks, an empty folder of a live process that started after it", Maker::StartedAfter, true, false, false},
  };
  struct Row {
    test::TempDir folder;
    fs::path database = folder.path() / "morvik.sqlite3";
    fs::path made = unfinished_set_aside(database, 0);
  };
  std::vector<std::unique_ptr<Row>> rows;
  for (const auto& c : cases) {
    auto& row = *rows.emplace_back(std::make_unique<Row>());
    std::ofstream(row.database) << "file";
    ASSERT_TRUE(fs::create_directory(row.made));
    fs::permissions(row.made, fs::perms::owner_all, fs::perm_options::replace);
    if (c.filled) std::ofstream(row.made / row.database.filename()) << "copy";
  }
  wait_past_birth_of(rows.back()->made);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  const LiveProcess after;
  const pid_t ended = ended_process();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Row& row = *rows[i];
    const pid_t pid = c.maker == Maker::StartedBefore  ? ::getpid()
                      : c.maker == Maker::StartedAfter ? after.pid()
                                                       : ended;
    const fs::path left = unfinished_set_aside(row.database, pid);
    fs::rename(row.made, left);
    if (c.lockless) fault::arm(guard::kFaultHousekeepingTemporaryLock, fault::Action::Fail, 1, "EINVAL");
    guard::remove_ended_temporaries(row.database);
    fault::disarm_all();
    EXPECT_EQ(fs::exists(left), c.stays);
  }
}

// Whether a program holds the file at `path` by a lock (of any kind, on any byte).
bool held_by_a_program(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool held = fd >= 0 && ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  if (fd >= 0) ::close(fd);
  return held;
}

// A start run as process 1 of a pid namespace of its own, as a container's entry point
// runs it, killed while it fills a set-aside (a backup put back beside another file's
// journal), or once it made its folder and before it put anything there, leaves that
// folder named with process 1, a number that names a live process in every namespace
// and on the machine. The next start, there or on the machine itself, removes it and
// sets the journal aside anew.
TEST(Housekeeping, RemovesTheHalfFilledFolderOfAStartKilledAsProcess1) {
  const auto wrapper = own_pid_namespace();
  if (!wrapper) TARVEND_SKIP_UNLESS_EVERY_ROAD("this machine refuses a pid namespace to the tests");
  struct Case {
    const char* name;
    bool filling;  // killed with the copy of the file in its folder; else with nothing there
    bool next_in_namespace;
  };
  const Case cases[] = {
      {"half-filled, the next start as process 1", true, true},
      {"half-filled, the next start on the machine", true, false},
      {"empty, the next start as process 1", false, true},
      {"empty, the next start on the machine", false, false},
  };
  for (const auto& [name, filling, next_in_namespace] : cases) {
    SCOPED_TRACE(name);
    const char* hold = filling ? guard::kFaultSetAsideHoldWhileFilling : guard::kFaultSetAsideHoldOnceMade;
    HeldSetAside road(false);
    const auto& put = road.put;
    test::InvokeDriver killed(road.home.path(), {{"TARVEND_FAULT_POINTS", fail_with_path(hold, road.release)}},
                              *wrapper);
    ASSERT_TRUE(holds(road.release)) << killed.err_so_far();
    std::vector<fs::path> filled;
    for (const auto& entry : fs::directory_iterator(put.database.parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name.find(guard::kSetAsideMarker) != std::string::npos && name.ends_with(".1.tmp")) {
        filled.push_back(entry.path());
      }
    }
    ASSERT_EQ(filled.size(), 1u) << "no folder of process 1 being filled";
    const fs::path copy = filled[0] / put.database.filename();
    EXPECT_EQ(fs::exists(copy), filling);
    EXPECT_TRUE(held_by_a_program(filled[0])) << "the work fills its folder without holding it";
    if (filling) {
      EXPECT_TRUE(held_by_a_program(copy)) << "the work fills its folder without holding its copy";
    }
    killed.kill();
    // The namespace ends with its process 1: once its work is gone, it holds nothing.
    ASSERT_TRUE(eventually([&] { return !held_by_a_program(filled[0]); }));
    ASSERT_TRUE(fs::exists(filled[0]));

    test::InvokeDriver next(road.home.path(), {}, next_in_namespace ? *wrapper : std::vector<std::string>{});
    EXPECT_EQ(literatures_answered(next), 4);
    EXPECT_EQ(next.finish(), 0) << next.result().err;
    EXPECT_FALSE(fs::exists(filled[0])) << "the half-filled folder of process 1 was left";
    EXPECT_TRUE(nothing_left_in_place(put.entry));
    const auto folders = set_aside_folders(put.database);
    ASSERT_EQ(folders.size(), 1u) << next.result().err;
    EXPECT_TRUE(fs::exists(folders[0] / put.entry.filename()));
    EXPECT_TRUE(fs::exists(set_aside_database(folders[0])));
    expect_sound(put.database);
  }
}

// A set-aside's work holds its folder from right after making it until it ends: the
// folder made and empty, or, where the rename takes no flag, once both files are linked
// into the folder under its name and the copy of the database file is closed (the copy
// then holds nothing), housekeeping leaves it and all it holds; the work then sets the
// journal aside whole, and nothing of its filled folder is left.
TEST(Housekeeping, LeavesTheFolderOfALiveWorkWhateverItHolds) {
  struct Case {
    const char* name;
    const char* hold;
    bool rename_takes_no_flag;
  };
  const Case cases[] = {
      {"its folder made, empty", guard::kFaultSetAsideHoldOnceMade, false},
      {"its files linked under the folder's name, its copy closed", guard::kFaultSetAsideHoldOnceLinked, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldSetAside road(false);
    const auto& put = road.put;
    std::vector<std::string> armed{fail_with_path(c.hold, road.release)};
    if (c.rename_takes_no_flag) armed.push_back(std::string(guard::kFaultSetAsideRenameFlag) + "=fail");
    test::InvokeDriver program(road.home.path(), {{"TARVEND_FAULT_POINTS", faults(armed)}});
    const int count = program.request("db_count_records", {{"tableName", "literatures"}});
    ASSERT_TRUE(holds(road.release)) << program.err_so_far();
    const std::string filled_suffix = "." + std::to_string(program.pid()) + ".tmp";
    std::vector<fs::path> filled;
    for (const auto& entry : fs::directory_iterator(put.database.parent_path())) {
      if (entry.path().filename().string().ends_with(filled_suffix)) filled.push_back(entry.path());
    }
    ASSERT_EQ(filled.size(), 1u);
    const std::vector<std::string> before = names_within(filled[0]);
    EXPECT_EQ(before.empty(), !c.rename_takes_no_flag);
    guard::remove_ended_temporaries(put.database);
    EXPECT_TRUE(fs::is_directory(filled[0])) << "housekeeping took a live work's folder for a leftover";
    EXPECT_EQ(names_within(filled[0]), before) << "housekeeping took a live work's folder for a leftover";
    std::ofstream(road.release).flush();

    EXPECT_EQ(program.ok(count), 4);
    EXPECT_EQ(program.finish(), 0) << program.result().err;
    EXPECT_FALSE(fs::exists(filled[0]));
    EXPECT_TRUE(nothing_left_in_place(put.entry));
    const auto folders = set_aside_folders(put.database);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(fs::exists(folders[0] / put.entry.filename()));
    EXPECT_TRUE(fs::exists(set_aside_database(folders[0])));
    expect_sound(put.database);
  }
}

// A folder mounted at the name of a set-aside's unfinished folder (a bind mount, in a
// mount namespace of its own) is another folder, whatever it holds: nothing in it is
// removed.
TEST(Housekeeping, LeavesAFolderMountedAtAnUnfinishedSetAsidesName) {
  if (::geteuid() != 0) TARVEND_SKIP_UNLESS_EVERY_ROAD("only root can mount a folder");
  test::TempDir folder;
  test::TempDir theirs;
  const fs::path database = folder.path() / "morvik.sqlite3";
  std::ofstream(database) << "file";
  // Just as a set-aside leaves one: a folder of mode 0700 holding a copy of the file.
  fs::permissions(theirs.path(), fs::perms::owner_all);
  std::ofstream(theirs.path() / database.filename()) << "theirs";
  const fs::path unfinished = unfinished_set_aside(database, ended_process());
  ASSERT_TRUE(fs::create_directory(unfinished));
  fs::permissions(unfinished, fs::perms::owner_all);
  constexpr int kNoMount = 2;
  const int status = test::run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(theirs.path().c_str(), unfinished.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      std::_Exit(kNoMount);
    }
    guard::remove_ended_temporaries(database);
    const std::string kept = (unfinished / database.filename()).string();
    std::_Exit(::access(kept.c_str(), F_OK) == 0 ? 0 : 1);
  });
  if (status == kNoMount) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD("this machine refuses a bind mount in a mount namespace of its own");
  }
  EXPECT_EQ(status, 0) << "a file in the mounted folder was removed";
  EXPECT_EQ(file_contents(theirs.path() / database.filename()), "theirs");
}

// Where the rename takes no flag, a set-aside makes its folder under its name and links
// its filled folder's files into it, the journal first and the copy of the file last,
// before the filled folder goes. Ended on the way, it leaves both folders: one that
// holds the copy is whole and stays, with its files of one name again; one that does
// not is a naming that did not finish, of copies of a journal still in its place, and
// goes with the filled folder. Where anything else stands in the folder, or the folder
// is not as a set-aside makes it, it stays as it is, and so does every file of two
// names.
TEST(Housekeeping, FinishesOrRemovesAFolderWhoseNamingByLinksEnded) {
  struct Case {
    const char* name;
    std::vector<std::string> linked;     // into the named folder, from the filled one
    std::vector<std::string> unlinked;   // from the filled folder once linked
    // In the named folder, at the journal's name: a file of its own, or a second name of
    // the database file.
    enum class Stranger { None, OwnFile, SecondNameOfTheFile } stranger = Stranger::None;
    fs::perms mode = fs::perms::owner_all;
    bool named_stays;
    bool filled_stays;
  };
  const std::string file = "morvik.sqlite3";
  const std::string journal = file + std::string(guard::kJournalSuffix);
  const Case cases[] = {
      {"ended once the folder was made", {}, {}, Case::Stranger::None, fs::perms::owner_all, false, false},
      {"ended once the journal was linked", {journal}, {}, Case::Stranger::None, fs::perms::owner_all, false, false},
      {"ended once both were linked", {journal, file}, {}, Case::Stranger::None, fs::perms::owner_all, true, false},
      {"ended as the filled folder went", {journal, file}, {file}, Case::Stranger::None, fs::perms::owner_all, true,
       false},
      {"another journal in the folder", {}, {}, Case::Stranger::OwnFile, fs::perms::owner_all, true, false},
      {"a second name of the database file in the folder", {}, {}, Case::Stranger::SecondNameOfTheFile,
       fs::perms::owner_all, true, false},
      {"a folder of another mode", {journal}, {}, Case::Stranger::None, fs::perms(0755), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder;
    const fs::path database = folder.path() / file;
    std::ofstream(database) << "file";
    const fs::path filled = unfinished_set_aside(database, ended_process());
    make_unfinished_set_aside(filled, database);
    std::ofstream(filled / journal) << "journal";
    // "X.PID.tmp" is named "X".
    const std::string filled_name = filled.filename().string();
    const fs::path named = folder.path() / filled_name.substr(0, filled_name.rfind('.', filled_name.rfind('.') - 1));
    ASSERT_TRUE(fs::create_directory(named));
    fs::permissions(named, c.mode, fs::perm_options::replace);
    for (const std::string& linked : c.linked) fs::create_hard_link(filled / linked, named / linked);
    for (const std::string& unlinked : c.unlinked) ASSERT_TRUE(fs::remove(filled / unlinked));
    if (c.stranger == Case::Stranger::OwnFile) std::ofstream(named / journal) << "theirs";
    if (c.stranger == Case::Stranger::SecondNameOfTheFile) fs::create_hard_link(database, named / journal);

    guard::remove_ended_temporaries(database);
    EXPECT_EQ(fs::exists(named), c.named_stays);
    EXPECT_EQ(fs::exists(filled), c.filled_stays);
    if (c.named_stays && !c.filled_stays && c.stranger == Case::Stranger::None) {
      EXPECT_EQ(file_contents(named / file), "copy");
      EXPECT_EQ(file_contents(named / journal), "journal");
      EXPECT_EQ(fs::hard_link_count(named / file), 1u);
      EXPECT_EQ(fs::hard_link_count(named / journal), 1u);
    }
    if (c.stranger != Case::Stranger::None) {
      EXPECT_EQ(file_contents(named / journal), c.stranger == Case::Stranger::OwnFile ? "theirs" : "file");
    }
    if (c.filled_stays) {
      EXPECT_EQ(file_contents(filled / journal), "journal");
    }
    EXPECT_EQ(file_contents(database), "file");
  }
}

}  // namespace
}  // namespace tarvend::test::journal_guard
