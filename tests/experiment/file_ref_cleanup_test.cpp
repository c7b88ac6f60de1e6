// The run file-reference clean-up: two run-owned aliases of the parent experiment's
// manuscripts go with one corrective log row, every other shape or reference stops it
// with nothing changed, and the manuscripts are never touched.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "experiment/experiment_run_file_ref_cleanup.hpp"
#include "file_ref_cleanup_fixture.hpp"

namespace tarvend::test::experiment_lifecycle {
namespace {

// Runs the clean-up command on a real database file with real manuscripts on disk, and compares
// replies, log rows and table contents as exact text. The fixture's `build()` lays down one valid
// set of rows, and a test then changes the single detail it is about before it calls the command.
// The command reads the manuscripts before and after the metadata is deleted, so both the outcome
// of the deletion and the comparison of those readings are checked. The last tests call `snapshot`
// and `cleanup_at_path` directly, without the command table or the fixture's rows.
std::pair<std::int64_t, std::int64_t> mtime_of(const std::filesystem::path& path) {
  struct stat info{};
  ::stat(path.c_str(), &info);
  // Nanoseconds are kept beside the seconds, so that a rewrite within the same second still shows
  // as a difference.
  return {info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

TEST_F(RunFileRefCleanup, RemovesBothAliasesWithOneLogRowAndLeavesTheFilesAlone) {
  const auto m1 = folder_ / "exp-a.md";
  // Contents and modification time are read before the command runs, because they are the baseline
  // for the two file checks further down.
  const auto bytes = file_contents(m1);
  const auto modified = mtime_of(m1);

  // The raw text is compared instead of a parsed object, so the order of the reply's keys is part
  // of what is fixed here.
  EXPECT_EQ(ok_text("db_cleanup_experiment_run_file_refs", {{"input", input()}}),
            R"({"status":"success","runId":"run-a","parentExperimentId":"exp-a","deletedFileRefIds":["t1","t2"],)"
            R"("operationLogId":"fix-1","physicalFileActionCount":0,"parentPhysicalFilesUnchanged":true})");
  // The inner query sorts before `group_concat` joins, which makes the list independent of storage
  // order. `run-own` belongs to the same run as the two aliases and stays because its id was not
  // among the targets.
  EXPECT_EQ(text("SELECT group_concat(id) FROM (SELECT id FROM file_refs ORDER BY id)"), "fr-folder,fr-m1,fr-m2,run-own");
  EXPECT_EQ(file_contents(m1), bytes);
  EXPECT_EQ(mtime_of(m1), modified);
  // Packing the 24 columns into one JSON array keeps types apart: a NULL column appears as null
  // and a number without quotes, so 0 cannot pass for "0". No WHERE clause is needed because
  // `build()` emptied the log table, which leaves the row of this clean-up alone in it.
  EXPECT_EQ(text("SELECT json_array(id, operation_type, source, module, status, risk_level, target, summary, "
                 "related_entities, impact_summary, confirmation, feedback, warnings, errors, skipped, "
                 "is_recoverable, recycle_entry_id, actor_id, actor_label, refresh_keys, schema_version, created_at, "
                 "updated_at, deleted_at) FROM operation_logs"),
            json::array({"fix-1", "custom", "system", "experiment", "success", "high",
                         R"({"entityId":"run-a","entityType":"experimentRun","title":"ExperimentRun FileRef metadata correction"})",
                         "Removed two incorrect ExperimentRun FileRef metadata rows; parent metadata and physical "
                         "manuscripts were preserved.",
                         R"([{"id":"run-a","relation":"corrected","type":"experimentRun"},)"
                         R"({"id":"exp-a","relation":"preserved","type":"experiment"},)"
                         R"({"id":"t1","relation":"hard_deleted_metadata","type":"fileRef"},)"
                         R"({"id":"t2","relation":"hard_deleted_metadata","type":"fileRef"}])",
                         R"({"affectedEntityCount":2,"affectedItems":[]})",
                         "Exact identity, reference, Session and physical-file safety preflight passed.",
                         "Two incorrect Run-owned metadata rows removed; no physical file action performed.", "[]",
                         "[]", "[]", 0, nullptr, "system", "Morvik maintenance",
                         R"(["fileRef.changed","operationLog.changed"])", 1, "2025-05-01T00:00:00.000Z",
                         "2025-05-01T00:00:00.000Z", nullptr})
                .dump());
}

TEST_F(RunFileRefCleanup, EveryWrongShapeOrReferenceStopsItWithNothingChanged) {
  // The expected messages share these prefixes and sentences; the full text is compared, so a
  // changed word in the command's messages fails the table.
  const std::string mismatch = "RUN_FILE_REF_CLEANUP_IDENTITY_MISMATCH: ";
  const std::string contract = mismatch + "Target FileRef identity is not the exact active Run managed manuscript contract.";
  const std::string outside = mismatch + "Target path is outside the parent Experiment workspace.";
  const std::string conflict = "RUN_FILE_REF_CLEANUP_REFERENCE_CONFLICT: Target FileRef is still referenced.";
  const std::string folder = folder_.string();
  struct Case {
    std::string name;
    std::string change;  // SQL run on the fixture first
    json input;
    std::string error;
  };
  // Each change breaks one detail of a valid fixture, so the message shows which rule caught it.
  // The key cases move only `path_identity_key`, while the file cases move only `path`; in the
  // latter the key still matches the parent manuscript, and the check of the physical file is
  // reached. The folder's own key ends in a slash, so a target key equal to the folder without the
  // slash does not count as inside it.
  const std::vector<Case> cases = {
      {"the same id twice", "", input("t1", "t1"), mismatch + "Cleanup requires two distinct exact FileRef ids."},
      {"a soft-deleted run", "UPDATE experiment_runs SET deleted_at = 'd'", input(),
       mismatch + "Target Run is missing or deleted."},
      {"another parent", "", [&] { json i = input(); i["parentExperimentId"] = "exp-b"; return i; }(),
       mismatch + "Target Run parent identity changed."},
      {"no live parent binding", "UPDATE manuscript_bindings SET deleted_at = 'd'", input(),
       mismatch + "Parent canonical workspace metadata is missing."},
      {"an external parent folder", "UPDATE file_refs SET location_mode = 'external' WHERE id = 'fr-folder'", input(),
       mismatch + "Parent canonical workspace metadata is missing."},
      {"a target of the parent", "", input("t1", "fr-m2"), contract},
      {"a missing target", "", input("t1", "nobody"), contract},
      {"an attachment", "UPDATE file_refs SET file_role = 'attachment' WHERE id = 't2'", input(), contract},
      {"an external target", "UPDATE file_refs SET location_mode = 'external' WHERE id = 't2'", input(), contract},
      {"another channel", "UPDATE file_refs SET manuscript_channel = 'dedicated_notes' WHERE id = 't2'", input(),
       contract},
      {"a soft-deleted target", "UPDATE file_refs SET deleted_at = 'd' WHERE id = 't2'", input(), contract},
      {"a blank key", "UPDATE file_refs SET path_identity_key = ' \t' WHERE id = 't2'", input(), contract},
      {"a key outside the folder", "UPDATE file_refs SET path_identity_key = '/elsewhere/x.md' WHERE id = 't2'",
       input(), outside},
      {"the folder key itself", "UPDATE file_refs SET path_identity_key = '" + folder + "' WHERE id = 't2'", input(),
       outside},
      {"a key no parent manuscript has",
       "UPDATE file_refs SET path_identity_key = '" + folder + "/other.md' WHERE id = 't2'", input(),
       mismatch + "Target path does not have exactly one active parent Experiment managed manuscript FileRef."},
      {"a soft-deleted parent manuscript", "UPDATE file_refs SET deleted_at = 'd' WHERE id = 'fr-m2'", input(),
       mismatch + "Target path does not have exactly one active parent Experiment managed manuscript FileRef."},
      {"a deleted binding names the second target",
       "INSERT INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, current_file_ref_id, "
       "created_at, updated_at, deleted_at) VALUES ('old', 'experimentRun', 'run-a', 'primary', 't2', 't', 't', 'd')",
       input(), conflict},
      {"a result item names the first target",
       "INSERT INTO result_items (id, project_id, source_type, source_id, title, result_type, file_ref_id, "
       "created_at, updated_at) VALUES ('ri', 'p1', 'manual', 's', 'R', 'observation', 't1', 't', 't')",
       input(), conflict},
      {"a missing manuscript", "UPDATE file_refs SET path = '" + folder + "/gone.md' WHERE id = 't2'", input(),
       mismatch + "Parent manuscript physical file is unavailable."},
      {"a folder for a manuscript", "UPDATE file_refs SET path = '" + folder + "' WHERE id = 't2'", input(),
       mismatch + "Parent manuscript physical path is not a file."},
      {"a log id already used",
       "INSERT INTO operation_logs (id, operation_type, source, module, status, risk_level, target, summary, "
       "actor_id, actor_label, created_at, updated_at) VALUES ('fix-1', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', "
       "'x', 't', 't')",
       input(), "RUN_FILE_REF_CLEANUP_FAILED: Corrective OperationLog write failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused clean-up leaves the rows as the case changed them, so the valid rows are rebuilt
    // before every case.
    build();
    if (!c.change.empty()) exec(c.change);
    // The dump is taken after the change, which makes the change part of the baseline. In the case
    // of the used log id it holds the planted log row and both aliases, so a refusal at the log
    // write must leave the aliases in place.
    const std::string before = dump_table("file_refs") + dump_table("operation_logs");
    EXPECT_EQ(err("db_cleanup_experiment_run_file_refs", {{"input", c.input}}), c.error);
    EXPECT_EQ(dump_table("file_refs") + dump_table("operation_logs"), before);
  }
}

TEST_F(RunFileRefCleanup, AManuscriptReachedThroughALinkIsComparedThroughIt) {
  // The link lies outside the parent's folder, yet the target is accepted, because the workspace
  // rule looks at the identity key and not at where `path` points.
  const auto link = root_.path() / "link.md";
  std::filesystem::create_symlink(folder_ / "exp-a-v2.md", link);
  // Only `path` is changed. The key still names `exp-a-v2.md` in the folder, so the target keeps
  // its one matching parent manuscript.
  exec("UPDATE file_refs SET path = '" + link.string() + "' WHERE id = 't2'");
  EXPECT_EQ(ok("db_cleanup_experiment_run_file_refs", {{"input", input()}})["deletedFileRefIds"],
            json::array({"t1", "t2"}));
}

TEST_F(RunFileRefCleanup, AFileThatChangedBetweenTheReadingsIsReportedWithTheDeletionKept) {
  // The scheduler's running time of this process: a regular file whose bytes differ
  // at every reading.
  const std::filesystem::path changing = "/proc/self/schedstat";
  if (!std::filesystem::exists(changing)) TARVEND_SKIP_UNLESS_EVERY_ROAD(changing.string() + " is not available here");
  // The key keeps its valid value, so the identity rules pass and the changing file matters only
  // when its readings are compared.
  exec("UPDATE file_refs SET path = '" + changing.string() + "' WHERE id = 't2'");
  // The second reading comes after the deletion has been committed, so this error does not mean
  // that nothing happened.
  EXPECT_EQ(err("db_cleanup_experiment_run_file_refs", {{"input", input()}}),
            "RUN_FILE_REF_CLEANUP_FAILED: Parent manuscript bytes or mtime changed during metadata cleanup.");
  // Both aliases are gone and the log row exists despite the error. A caller that simply repeats
  // the command would name targets that are no longer there.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_refs WHERE id IN ('t1', 't2')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs WHERE id = 'fix-1'"), 1);
}

TEST_F(RunFileRefCleanup, SnapshotsDifferWhenOnlyTheModificationTimeMoved) {
  const auto file = folder_ / "exp-a.md";
  const auto first = experiment::snapshot(file);
  ASSERT_TRUE(first) << first.error();
  // Two readings of an untouched file must be equal; without this the inequality at the end would
  // prove nothing.
  EXPECT_EQ(*experiment::snapshot(file), *first);
  // UTIME_OMIT leaves the access time as it is, and the modification time moves five seconds ahead
  // of the recorded seconds with its nanoseconds set to zero.
  const timespec times[2] = {{0, UTIME_OMIT}, {first->modified->first + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const auto touched = experiment::snapshot(file);
  // Equal bytes leave the modification time as the only source of the difference checked next.
  EXPECT_EQ(touched->bytes, first->bytes);
  EXPECT_FALSE(*touched == *first);
}

// SQLite opens a zero-length file as an empty database, so opening succeeds and the failure
// appears only when the run is looked up in a table that does not exist.
TEST(RunFileRefCleanupFile, AFileWithoutTablesFailsAtTheRunReadback) {
  TempDir dir;
  const experiment::ExperimentRunFileRefCleanupInput input{"run", "exp", {"a", "b"}, "op", "t"};
  { std::ofstream(dir.path() / "empty.sqlite3"); }
  EXPECT_EQ(experiment::cleanup_at_path(dir.path() / "empty.sqlite3", input).error(),
            "RUN_FILE_REF_CLEANUP_FAILED: Run readback failed.");
}

// The clean-up opens the file the start made and never makes one in its place.
TEST(RunFileRefCleanupFile, AFileGoneIsRefusedByNameAndNothingIsMade) {
  TempDir dir;
  const experiment::ExperimentRunFileRefCleanupInput input{"run", "exp", {"a", "b"}, "op", "t"};
  const auto missing = dir.path() / "morvik.sqlite3";
  EXPECT_EQ(experiment::cleanup_at_path(missing, input).error(),
            "RUN_FILE_REF_CLEANUP_FAILED: Development SQLite could not be opened: the database file " +
                missing.string() + " is gone: it was moved or removed while the program ran; start the program again");
  // SQLite can create a missing file when it opens one, so the refusal alone is not enough; the
  // path must still be absent afterwards.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace tarvend::test::experiment_lifecycle
