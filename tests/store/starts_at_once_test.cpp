// Starts of the program that meet each other on a file in write-ahead logging: each
// holds the file shared in write-ahead logging while it turns it back to the rollback
// journal, which SQLite takes exclusively without waiting, and one may be setting a
// log aside meanwhile. None of them fails for the other: each waits within the start's
// busy time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "guard/journal_fixtures.hpp"

using namespace tarvend;
using namespace tarvend::test::journal_guard;

// Two starts at once, each asking for a count, on a file whose header says write-ahead
// logging: with no log beside it, with its own log (folded by whichever start comes
// first), and, beside a backup put back under the rollback journal, with the log of a
// later state of the file that one start sets aside while the other meets it (the
// set-aside held a while, as a large file's copy holds it). Both serve the count the
// file holds, and the file is left whole under the rollback journal.
TEST(StartsAtOnce, OnAFileInWriteAheadLoggingBothServe) {
  enum class Beside { NoLog, OwnLog, AnotherFilesLog };
  const std::pair<const char*, Beside> cases[] = {
      {"no log", Beside::NoLog},
      {"its own log", Beside::OwnLog},
      {"another file's log, its set-aside held a while", Beside::AnotherFilesLog},
  };
  for (const auto& [name, beside] : cases) {
    SCOPED_TRACE(name);
    test::TempDir home;
    const auto database = test::database_in_home(home.path());
    test::TempDir elsewhere;
    const fs::path backup = elsewhere.path() / "backup";
    save_with_backup(home.path(), backup, 4, beside == Beside::AnotherFilesLog ? 6 : 4);
    std::int64_t served = 4;
    test::EnvChanges env;
    if (beside == Beside::NoLog) into_write_ahead_logging(database);
    if (beside != Beside::NoLog) {
      kill_log_writer(database, beside == Beside::AnotherFilesLog ? kLaterStatesLog : kAddInLog);
    }
    if (beside == Beside::OwnLog) served = 8;
    const fs::path release = elsewhere.path() / "release";
    const fs::path met = elsewhere.path() / "met";
    if (beside == Beside::AnotherFilesLog) {
      fs::rename(backup, database);
      env = {{"TARVEND_FAULT_POINTS", fail_with_path(guard::kFaultSetAsideHoldBeforeCopy, release) + ";" +
                                          fail_with_path(guard::kFaultSetAsideMetHolder, met)}};
    }

    test::InvokeDriver first(home.path(), env);
    test::InvokeDriver second(home.path(), env);
    if (beside == Beside::AnotherFilesLog) {
      // One holds the log's shared-memory file in its set-aside; the other meets it
      // meanwhile, as it would meet a large file's copy, and waits.
      ASSERT_TRUE(eventually([&] { return fs::exists(met); }));
      std::ofstream(release).flush();
    }
    EXPECT_EQ(literatures_answered(first), served);
    EXPECT_EQ(literatures_answered(second), served);
    EXPECT_EQ(first.finish(), 0) << first.result().err;
    EXPECT_EQ(second.finish(), 0) << second.result().err;
    if (beside == Beside::AnotherFilesLog) {
      EXPECT_EQ(set_aside_logs(database).size(), 1u);
      EXPECT_EQ(times_said(first.result().err + second.result().err, guard::kLogSetAsidePrefix), 1u);
    }
    EXPECT_TRUE(nothing_left_in_place(wal_of(database)));
    test::InvokeDriver next(home.path());
    EXPECT_EQ(literatures_answered(next), served);
    EXPECT_EQ(next.finish(), 0);
    expect_sound(database);
  }
}
