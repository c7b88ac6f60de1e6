// Under the rollback journal a save is made by the journal's removal, which is on disk
// only once the data folder is flushed. Where the folder cannot be opened for that
// flush, or its flush fails (a file system that a disk error shut down fails both), the
// save is answered as the disk I/O error it is, naming the folder and the cause, never
// as saved: a disk error right after could bring the journal back, and the next start
// would roll the answered save back with it.
#include <filesystem>
#include <string>

#include "common/fault_point.hpp"
#include "records_fixture.hpp"
#include "store/guard/guard.hpp"

namespace tarvend::test::records {
namespace {

namespace fs = std::filesystem;
namespace guard = store::guard;

// Each failing step of the flush: the save is refused by name; a folder that could not
// be opened leaves the journal beside the file, and the next command plays it back, so
// nothing of the refused save stays; a flush that failed once the journal was gone
// leaves the save in the file, unanswered. Either way what was answered before stays,
// and the next save goes through.
TEST_F(RecordsTest, ASaveWhoseJournalRemovalCannotBeFlushedIsRefusedNamingTheDataFolder) {
  const std::string folder = fs::path(database_path_).parent_path().string();
  const fs::path journal = database_path_ + std::string(guard::kJournalSuffix);
  struct Case {
    const char* name;
    const char* point;
    const char* error;
    std::string refusal;
    // Whether the refused save's journal is left beside the file, to be played back.
    bool journal_left;
  };
  const Case cases[] = {
      {"a folder that cannot be opened (a file system shut down by a disk error)",
       guard::kFaultJournalRemovalFolderOpen, "EIO",
       "disk I/O error (Input/output error): the data folder " + folder +
           std::string(guard::kFolderCannotBeOpenedToFlush),
       true},
      {"no descriptor left for the folder", guard::kFaultJournalRemovalFolderOpen, "EMFILE",
       "disk I/O error (Too many open files): the data folder " + folder +
           std::string(guard::kFolderCannotBeOpenedToFlush),
       true},
      {"a folder whose flush fails", guard::kFaultJournalRemovalFolderSync, "EIO",
       "disk I/O error (Input/output error): the data folder " + folder + std::string(guard::kFolderCannotBeFlushed),
       false},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answered = "lit-answered-" + std::to_string(++made);
    const std::string refused_id = "lit-refused-" + std::to_string(made);
    const std::string next = "lit-next-" + std::to_string(made);
    save("literatures", sample_record("literatures", answered));

    fault::arm(c.point, fault::Action::Fail, 1, c.error);
    const std::string refused =
        err("db_save_record", {{"tableName", "literatures"}, {"record", sample_record("literatures", refused_id)}});
    EXPECT_EQ(fault::hits(c.point), 1u);
    fault::disarm_all();
    EXPECT_EQ(refused, "failed to save SQLite record: " + c.refusal);
    EXPECT_EQ(fs::exists(journal), c.journal_left);

    // The next command is served, with every save answered before.
    EXPECT_EQ(count("SELECT count(*) FROM literatures WHERE id = '" + answered + "'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM literatures WHERE id = '" + refused_id + "'"), c.journal_left ? 0 : 1);
    EXPECT_FALSE(fs::exists(journal));
    save("literatures", sample_record("literatures", next));
    EXPECT_EQ(count("SELECT count(*) FROM literatures WHERE id IN ('" + answered + "', '" + next + "')"), 2);
  }
  EXPECT_EQ(count("SELECT count(*) FROM literatures WHERE id LIKE 'lit-answered-%' OR id LIKE 'lit-next-%'"),
            2 * made);
}

// The journal a refused save left is played back by the next command, at its first
// read of the file, and that play's removal is flushed the same way: while the folder
// still cannot be opened, that command is refused by name too and the journal stays;
// the command after it plays the journal, and serves what was answered.
TEST_F(RecordsTest, AJournalLeftByARefusedSaveIsPlayedOnlyOnceItsRemovalCanBeFlushed) {
  const std::string folder = fs::path(database_path_).parent_path().string();
  const fs::path journal = database_path_ + std::string(guard::kJournalSuffix);
  const std::string refusal = "disk I/O error (Input/output error): the data folder " + folder +
                              std::string(guard::kFolderCannotBeOpenedToFlush);
  save("literatures", sample_record("literatures", "lit-answered"));
  fault::arm(guard::kFaultJournalRemovalFolderOpen, fault::Action::Fail, 1, "EIO");
  EXPECT_EQ(err("db_save_record", {{"tableName", "literatures"}, {"record", sample_record("literatures", "lit-refused")}}),
            "failed to save SQLite record: " + refusal);
  ASSERT_TRUE(fs::exists(journal));

  fault::arm(guard::kFaultJournalRemovalFolderOpen, fault::Action::Fail, 1, "EIO");
  const std::string read_refused = err("db_get_record", {{"tableName", "literatures"}, {"id", "lit-answered"}});
  EXPECT_EQ(fault::hits(guard::kFaultJournalRemovalFolderOpen), 1u);
  fault::disarm_all();
  EXPECT_TRUE(read_refused.ends_with(refusal)) << read_refused;
  EXPECT_TRUE(fs::exists(journal));

  EXPECT_EQ(ok("db_get_record", {{"tableName", "literatures"}, {"id", "lit-answered"}})["id"], "lit-answered");
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_TRUE(ok("db_get_record", {{"tableName", "literatures"}, {"id", "lit-refused"}}).is_null());
}

}  // namespace
}  // namespace tarvend::test::records
