// The planning repository stored in the database: read, the one-time import and the
// optimistic commit.
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/fault_point.hpp"
#include "common/json.hpp"
#include "repository_fixture.hpp"

namespace tarvend::planning {
namespace {

using nlohmann::json;
using testing::envelope_of;
using testing::fresh_snapshot;
using testing::kEpoch;
using testing::linked_snapshot;
using testing::RepositoryTest;
using ordered_json = nlohmann::ordered_json;

// Tests the stored repository through its read, import and commit functions. An import writes the
// records, the metadata and a completion record and moves the task relations in one step; reads
// and commits afterwards compare that record with the caller's pairing before they answer. A
// commit names the epoch and revision it expects: if they match, a changed snapshot gets the next
// revision and an equal one is reported as unchanged, while a mismatch is a normal reply with a
// conflict status, not an error. The refusal tests also look at what is stored afterwards, because
// a refused step must leave no partial state.
constexpr const char* kMaxRevision = "340282366920938463463374607431768211455";

// Epoch and revision are json values instead of strings, so a test can send a wrong type, such as
// the number 1, and see how it is answered.
json commit_of(const json& snapshot, const json& epoch = kEpoch, const json& revision = "0") {
  return {{"expectedEpoch", epoch}, {"expectedRevision", revision}, {"nextSnapshot", snapshot}};
}

TEST_F(RepositoryTest, AnEmptyRepositoryReadsAsNothingAndAHalfStoredOneIsRefused) {
  auto empty = read_stored();
  ASSERT_TRUE(empty) << empty.error();
  // There are two layers here: the result says that the read worked, the optional inside it that
  // nothing is stored.
  EXPECT_FALSE(*empty);

  // The metadata is an envelope whose snapshot has no collections, since their records live in
  // tables of their own.
  const std::string metadata = tarvend::json::dump(
      json({{"envelopeVersion", 1}, {"repositoryEpoch", kEpoch}, {"revision", "0"},
            {"snapshot", {{"app", "MorVik"}, {"schemaVersion", 1}, {"exportedAt", "x"}}}}));
  struct Case {
    std::string name, sql, text;
  };
  // Each case leaves one of the three parts without the others. A lone record counts as a partial
  // target, while a completion row without metadata, or metadata without a completion row, is an
  // inconsistency.
  const std::vector<Case> cases = {
      {"a record without metadata or completion",
       R"(INSERT INTO planning_change_logs VALUES ('c1', 0, '{"id":"c1"}'))",
       "PLANNING_PARTIAL_TARGET_WITHOUT_COMPLETION"},
      {"a completion row alone", "INSERT INTO planning_import_completion VALUES (1, '{}')",
       "PLANNING_COMPLETION_INCONSISTENT"},
      {"metadata alone", "INSERT INTO planning_repository VALUES (1, '" + metadata + "')",
       "PLANNING_COMPLETION_INCONSISTENT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the case before has left, so that each statement meets an otherwise empty
    // repository and the refusal belongs to it alone.
    exec("DELETE FROM planning_change_logs; DELETE FROM planning_import_completion; DELETE FROM planning_repository;");
    exec(c.sql);
    auto refused = read_stored();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.text);
  }
}

TEST_F(RepositoryTest, AFreshImportStoresTheEnvelopeBindsItsWriterAndMovesTheTaskRelations) {
  const json envelope = envelope_of(fresh_snapshot());
  auto imported = import_envelope(envelope);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_TRUE(tarvend::json::same_value(*imported, envelope));
  EXPECT_TRUE(tarvend::json::same_value(stored(), envelope));

  auto conn = db();
  auto completion = store::sqlite::query_value(conn, "SELECT record_json FROM planning_import_completion");
  ASSERT_TRUE(completion && completion->has_value());
  // The text is compared byte for byte, so it pins the alphabetical key order and the absence of
  // blanks. `importedAt` comes from 1715846400123 milliseconds, whose last three digits become
  // .123. `sourceDigest` is null because no raw text was given. `targetSchemaAtImport` is 60
  // although this database is at version 61, so it does not follow the file's version.
  const std::string expected =
      R"({"importedAt":"2024-05-16T08:00:00.123+00:00","importedDigest":")" +
      digest::sha256_hex(tarvend::json::dump(envelope)) + R"(","pairing":)" + tarvend::json::dump(to_json(pairing)) +
      R"(,"protocol":1,"sourceDigest":null,"sourceEnvelopeVersion":1,"sourceEpoch":")" + kEpoch +
      R"(","sourceKey":"morvik.planning.v1","sourceKind":"fresh","sourceRevision":"0","sourceSchemaVersion":1,)"
      R"("targetSchemaAtImport":60})";
  EXPECT_EQ(std::get<std::string>(**completion), expected);
  EXPECT_EQ(count("SELECT COUNT(*) FROM planning_directions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM planning_change_logs"), 1);
  EXPECT_EQ(relation_target("outputs", "task_id"), "planning_tasks");
  EXPECT_EQ(relation_target("output_gaps", "related_task_id"), "planning_tasks");
  // Once a completion row exists, the shape check accepts the relations only on planning_tasks, so
  // this ties the two halves of the import together.
  auto shape = validate_schema(conn);
  EXPECT_TRUE(shape) << shape.error();

  // Imported once: a later import answers the stored envelope, whatever it brings.
  auto again = import_envelope(json("not an envelope"), std::string("{}"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(tarvend::json::same_value(*again, envelope));
  EXPECT_EQ(count("SELECT COUNT(*) FROM planning_import_completion"), 1);
}

TEST_F(RepositoryTest, ASourceImportMustHoldTheSameEnvelopeAsItsRawText) {
  // The page strips the reviews' second-layer keys from its older store; the rest
  // must be identical, key for key.
  json source = envelope_of(linked_snapshot(), "41");
  // These two keys exist only in the raw text. The envelope's review has just an id, a project and
  // a title, and the two must still count as the same.
  source["snapshot"]["reviews"][0]["reviewType"] = "stage";
  source["snapshot"]["reviews"][0]["outlineSections"] = json::array({"a"});
  // The raw text is indented, unlike the dumped envelope. The comparison therefore has to go by
  // parsed content, while the source digest below is taken over this exact text.
  const std::string raw = source.dump(2);
  const json envelope = envelope_of(linked_snapshot(), "41");
  json changed = envelope;
  changed["snapshot"]["tasks"][0]["title"] = "renamed";

  // The mismatch has to be tried first: after a successful import, any further one would simply
  // answer the stored envelope and compare nothing.
  auto mismatch = import_envelope(changed, raw);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "PLANNING_SOURCE_IMPORT_MISMATCH");
  expect_not_imported();

  auto imported = import_envelope(envelope, raw);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_TRUE(tarvend::json::same_value(*imported, envelope));
  EXPECT_EQ(count("SELECT COUNT(*) FROM planning_tasks"), 2);
  auto conn = db();
  auto completion = store::sqlite::query_value(conn, "SELECT record_json FROM planning_import_completion");
  const json record = json::parse(std::get<std::string>(**completion));
  EXPECT_EQ(record["sourceKind"], "envelope-v1");
  EXPECT_EQ(record["sourceDigest"], digest::sha256_hex(raw));
  EXPECT_EQ(record["sourceRevision"], "41");
  // The two digests cover different texts: `sourceDigest` the raw text as it came, with the two
  // extra review keys, and `importedDigest` the dumped envelope without them.
  EXPECT_EQ(record["importedDigest"], digest::sha256_hex(tarvend::json::dump(envelope)));
}

TEST_F(RepositoryTest, ARefusedImportLeavesNothingBehind) {
  struct Case {
    std::string name;
    std::string setup_sql;  // run before the import
    json envelope;
    std::optional<std::string> raw;
    std::string text;  // exact, or a prefix when it ends with ": "
  };
  const json linked = envelope_of(linked_snapshot());
  // The statement ends with a semicolon so that a case can append another one, as the output case
  // does.
  const std::string legacy_task =
      "INSERT INTO tasks(id,project_id,title,description,task_type,priority,status,acceptance_criteria,created_at,"
      "updated_at) VALUES ('{}','p1','T','d','study','medium','todo','a','t','t');";
  // Takes the statement by value and fills the first {} in that copy, so the template can be used
  // again. The placeholder must be there: without it `replace` would get npos and throw.
  const auto with_id = [](std::string sql, const std::string& id) { return sql.replace(sql.find("{}"), 2, id); };
  // Turns the one review into a bare text. The review keys cannot be stripped from something that
  // is not an object, so this gets an error of its own instead of a mismatch.
  json legacy_reviews = linked;
  legacy_reviews["snapshot"]["reviews"] = json::array({"v1"});
  // The collision cases use ids that the linked snapshot holds: t1 is one of its tasks and n2 one
  // of its route nodes, which is compared with the older milestones. The last case has no such
  // collision and fails later: output o1 names legacy-1, the snapshot brings only t1 and t2, and
  // so the relation cannot be moved to planning_tasks.
  const std::vector<Case> cases = {
      {"an invalid envelope", "", envelope_of(fresh_snapshot(), "-1"), std::nullopt, "PLANNING_REVISION_INVALID"},
      {"a fresh start with a project", "", envelope_of(fresh_snapshot({{"projects", json::array({{{"id", "p1"}}})}})),
       std::nullopt, "PLANNING_FRESH_INITIALIZATION_MUST_BE_EMPTY"},
      {"a fresh start over older work", with_id(legacy_task, "legacy-1"), envelope_of(fresh_snapshot()), std::nullopt,
       "PLANNING_MISSING_SOURCE_WITH_EXISTING_FACTS"},
      {"a raw source that is not JSON", "", linked, std::string(""), "PLANNING_SQLITE: "},
      {"a raw source whose reviews hold a text", "", linked, legacy_reviews.dump(), "PLANNING_REVIEW_INVALID"},
      {"a raw source that is not an object", "", linked, std::string("[]"), "PLANNING_SOURCE_IMPORT_MISMATCH"},
      {"a raw source without reviews", "",
       linked, [&] {
         // Edits a copy, because the same case sends `linked` itself as the envelope, with its
         // reviews in place.
         json source = linked;
         source["snapshot"].erase("reviews");
         return source.dump();
       }(),
       "PLANNING_SOURCE_IMPORT_MISMATCH"},
      {"a planning task with an older task's id", with_id(legacy_task, "t1"), linked, linked.dump(),
       "PLANNING_LEGACY_ID_COLLISION:tasks:\"t1\""},
      {"a route node with a milestone's id",
       "INSERT INTO milestones(id,project_id,title,description,time_scale,start_date,end_date,expected_output,status,"
       "created_at,updated_at) VALUES ('n2','p1','M','','month','2024-01-01','2024-02-01','','planned','t','t');",
       linked, linked.dump(), "PLANNING_LEGACY_ID_COLLISION:routeNodes:\"n2\""},
      {"an output whose task is no planning task",
       with_id(legacy_task, "legacy-1") +
           "INSERT INTO outputs(id,project_id,task_id,output_name,output_type,description,created_at,updated_at) "
           "VALUES ('o1','p1','legacy-1','O','paper','d','t','t');",
       linked, linked.dump(), "PLANNING_SQLITE: FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Outputs go before tasks, because an output may refer to a task and the foreign key could
    // refuse the other order.
    exec("DELETE FROM outputs; DELETE FROM tasks; DELETE FROM milestones;");
    if (!c.setup_sql.empty()) exec(c.setup_sql);
    auto refused = import_envelope(c.envelope, c.raw);
    ASSERT_FALSE(refused);
    // A text ending in ": " stands for an error whose detail is not pinned; the size check still
    // asks that some detail follows. The foreign key text goes on after its colon, so it is
    // compared in full.
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(refused.error().starts_with(c.text) && refused.error().size() > c.text.size()) << refused.error();
    } else {
      EXPECT_EQ(refused.error(), c.text);
    }
    // Run after every case, this also proves that the next one starts from an empty repository and
    // not from a leftover import.
    expect_not_imported();
  }
}

TEST_F(RepositoryTest, TheRewiredRelationsKeepEveryOutputGapAndFeedbackCard) {
  // Card f1 refers to gap g1, so moving the relation of output_gaps must not lose the cards below
  // it. Both task columns are NULL, because a task id that is not among the planning tasks would
  // have the import refused.
  exec(
      "INSERT INTO output_gaps(id,project_id,title,gap_type,status,related_task_id,created_at,updated_at) VALUES "
      "('g1','p1','G','data','open',NULL,'t','t');"
      "INSERT INTO output_gap_feedback_cards(id,project_id,output_gap_id,card_type,title,status,priority,created_at,"
      "updated_at) VALUES ('f1','p1','g1','hint','K','open','low','t','t');"
      "INSERT INTO outputs(id,project_id,task_id,output_name,output_type,description,created_at,updated_at) VALUES "
      "('o1','p1',NULL,'O','paper','d','t','t');");
  const json linked = envelope_of(linked_snapshot());
  auto imported = import_envelope(linked, linked.dump());
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_gap_feedback_cards WHERE output_gap_id='g1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_gaps"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outputs"), 1);
  // From now on outputs name planning tasks.
  json output = test::records::sample_record("outputs", "o2");
  // An older task with the id t1 would have made the import collide, so there is none. The save
  // can therefore only succeed against planning_tasks.
  output["task_id"] = "t1";
  save("outputs", output);
}

TEST_F(RepositoryTest, AnImportWhoseCommitFailsIsNotStored) {
  // The fault strikes at the commit itself, when the statements of the import have already run.
  // What they wrote must vanish with the transaction.
  fault::arm(store::sqlite::kFaultCommit, fault::Action::Fail, 1, "disk gone");
  auto refused = import_envelope(envelope_of(fresh_snapshot()));
  // Disarmed before the first assertion, since a failing ASSERT leaves the test at once and the
  // fault would stay armed for whatever runs next.
  fault::disarm_all();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "PLANNING_SQLITE: disk gone");
  expect_not_imported();
}

TEST_F(RepositoryTest, TheRepositoryIsReadOnlyByTheWriterThatImportedIt) {
  ASSERT_TRUE(import_envelope(envelope_of(fresh_snapshot())));
  // Each copy differs from the importing writer in one field, so window, origin and profile are
  // each shown to count on their own.
  std::vector<WriterPairing> others(3, pairing);
  others[0].window = "second";
  others[1].origin = "http://localhost:1420";
  others[2].profile += "-elsewhere";
  for (const auto& other : others) {
    auto refused = read_stored(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "PLANNING_COMPLETION_IDENTITY_CONFLICT");
    auto conn = db();
    // The epoch and revision sent here are the stored ones, so the refusal comes from the pairing
    // and not from a stale commit.
    auto commit_refused = commit(conn, other, commit_of(fresh_snapshot()));
    ASSERT_FALSE(commit_refused);
    EXPECT_EQ(commit_refused.error(), "PLANNING_COMPLETION_IDENTITY_CONFLICT");
  }
  // A completion record that no longer matches the envelope.
  struct Case {
    std::string name, sql, text;
  };
  // Protocol 1.0 equals 1 as a number but is refused, so the kind of number counts too. The source
  // revision may not be above the stored one: "1" against "0" is a conflict. As the number 0 it is
  // not a revision at all and gets the other text. The entry without a statement stands for a
  // changed table, which is made in the loop.
  const std::vector<Case> tampered = {
      {"another epoch",
       "UPDATE planning_import_completion SET record_json=json_set(record_json,'$.sourceEpoch','x')",
       "PLANNING_COMPLETION_IDENTITY_CONFLICT"},
      {"protocol 1.0", "UPDATE planning_import_completion SET record_json=json_set(record_json,'$.protocol',1.0)",
       "PLANNING_COMPLETION_IDENTITY_CONFLICT"},
      {"a source revision above the envelope's",
       "UPDATE planning_import_completion SET record_json=json_set(record_json,'$.sourceRevision','1')",
       "PLANNING_COMPLETION_IDENTITY_CONFLICT"},
      {"a source revision that is a number",
       "UPDATE planning_import_completion SET record_json=json_set(record_json,'$.sourceRevision',0)",
       "PLANNING_REVISION_INVALID"},
      {"a short digest",
       "UPDATE planning_import_completion SET record_json=json_set(record_json,'$.importedDigest','abc')",
       "PLANNING_COMPLETION_IDENTITY_CONFLICT"},
      {"outputs back on the older tasks", "", "PLANNING_SQLITE: Query is not read-only"},
  };
  auto conn = db();
  auto original = store::sqlite::query_value(conn, "SELECT record_json FROM planning_import_completion");
  for (const auto& c : tampered) {
    SCOPED_TRACE(c.name);
    // Puts the untouched record back before each case, so one change is tested at a time.
    exec("UPDATE planning_import_completion SET record_json='" + std::get<std::string>(**original) + "'");
    if (c.sql.empty()) {
      // Foreign keys are off so that the old table can be dropped, and the legacy rename mode
      // keeps references in other tables from following the rename to outputs_x. The new outputs
      // refers to tasks again although the completion row is there, which the shape check refuses.
      // Only the completion record is restored between cases, so this one has to stay last.
      exec("PRAGMA foreign_keys=OFF; PRAGMA legacy_alter_table=ON; ALTER TABLE outputs RENAME TO outputs_x;"
           "CREATE TABLE outputs (id TEXT PRIMARY KEY, task_id TEXT REFERENCES tasks(id)); DROP TABLE outputs_x;");
    } else {
      exec(c.sql);
    }
    auto refused = read_stored();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.text);
  }
}

TEST_F(RepositoryTest, ACommitReplacesTheSnapshotOnlyForTheCurrentEpochAndRevision) {
  ASSERT_TRUE(import_envelope(envelope_of(linked_snapshot()), envelope_of(linked_snapshot()).dump()));

  // Records dropped, reordered and changed; keys the page adds survive.
  json next = linked_snapshot();
  // Swaps the two tasks, so t1 is now at index 1. The new title goes to t1, its row must get
  // ordinal 1, and a read must list t2 first.
  next["tasks"] = json::array({next["tasks"][1], next["tasks"][0]});
  next["tasks"][1]["title"] = "first task";
  next["taskCheckpoints"] = json::array();
  next["entityLinks"] = json::array();
  next["uiState"] = {{"z", 1}, {"a", nullptr}};
  auto committed = commit_request(commit_of(next));
  ASSERT_TRUE(committed) << committed.error();
  const json envelope = envelope_of(next, "1");
  // Comparing the dumped texts pins the key order of the reply as well. `expectedIdentity` repeats
  // what the caller asked for, revision 0, while the envelope already carries revision 1.
  EXPECT_EQ(committed->dump(), ordered_json({{"envelope", tarvend::json::to_ordered(envelope)},
                                             {"expectedIdentity", {{"repositoryEpoch", kEpoch}, {"revision", "0"}}},
                                             {"status", "committed"}})
                                   .dump());
  EXPECT_TRUE(tarvend::json::same_value(stored(), envelope));
  EXPECT_EQ(count("SELECT COUNT(*) FROM planning_task_checkpoints"), 0);
  EXPECT_EQ(count("SELECT ordinal FROM planning_tasks WHERE id='t1'"), 1);
  EXPECT_EQ(stored()["snapshot"]["tasks"][0]["id"], "t2");

  // The same snapshot again, its keys in another order: unchanged, no new revision.
  const json reordered = json::parse(ordered_json::parse(next.dump()).dump());
  // Revision 1 is the current one after the commit above. Equal content must not use up a number,
  // so the reply still says 1.
  auto unchanged = commit_request(commit_of(reordered, kEpoch, "1"));
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_EQ((*unchanged)["status"], "unchanged");
  EXPECT_EQ((*unchanged)["envelope"]["revision"], "1");

  struct Case {
    std::string name;
    json request;
    std::string status;
    json expected_identity;
  };
  const json current = {{"repositoryEpoch", kEpoch}, {"revision", "1"}};
  const std::string other_epoch = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // These are successful results with a status, and the expected values are echoed as sent: the
  // number 1 stays a number and a missing key becomes null. The number 1 does not equal the text
  // "1", so it is stale. The epoch is judged before the revision, as the third case is wrong in
  // both and reports the epoch. The last two have no snapshot at all, so a conflict is answered
  // before the snapshot is checked.
  const std::vector<Case> conflicts = {
      {"stale revision", commit_of(fresh_snapshot(), kEpoch, "0"), "revision_stale",
       {{"repositoryEpoch", kEpoch}, {"revision", "0"}}},
      {"revision as a number", commit_of(fresh_snapshot(), kEpoch, 1), "revision_stale",
       {{"repositoryEpoch", kEpoch}, {"revision", 1}}},
      {"another epoch, stale too", commit_of(fresh_snapshot(), other_epoch, "0"), "epoch_mismatch",
       {{"repositoryEpoch", other_epoch}, {"revision", "0"}}},
      {"no expected epoch", {{"expectedRevision", "1"}}, "epoch_mismatch",
       {{"repositoryEpoch", nullptr}, {"revision", "1"}}},
      {"not an object", json::array({kEpoch}), "epoch_mismatch", {{"repositoryEpoch", nullptr}, {"revision", nullptr}}},
  };
  for (const auto& c : conflicts) {
    SCOPED_TRACE(c.name);
    auto reply = commit_request(c.request);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->dump(), ordered_json({{"currentIdentity", tarvend::json::to_ordered(current)},
                                           {"expectedIdentity", tarvend::json::to_ordered(c.expected_identity)},
                                           {"status", c.status}})
                                 .dump());
  }
  EXPECT_EQ(stored()["revision"], "1");
}

TEST_F(RepositoryTest, ARefusedCommitKeepsTheStoredEnvelope) {
  ASSERT_TRUE(import_envelope(envelope_of(linked_snapshot()), envelope_of(linked_snapshot()).dump()));
  const json before = stored();
  json orphaned = linked_snapshot();
  // The linked snapshot has only the projects p1 and p2, so t1 now points at nothing. The error
  // names the collection, the record and the key.
  orphaned["tasks"][0]["projectId"] = "p9";
  json no_app = linked_snapshot();
  no_app.erase("app");
  // The expected identity matches in all three, so the snapshot itself is checked. A missing one
  // gets the same text as one without `app`, whereas with a wrong epoch it would have been
  // answered as a conflict.
  const std::vector<std::pair<json, std::string>> cases = {
      {commit_of(orphaned), "PLANNING_ORPHAN:tasks:\"t1\":projectId"},
      {commit_of(no_app), "PLANNING_SOURCE_VERSION_UNSUPPORTED"},
      {{{"expectedEpoch", kEpoch}, {"expectedRevision", "0"}}, "PLANNING_SOURCE_VERSION_UNSUPPORTED"},
  };
  for (const auto& [request, text] : cases) {
    auto refused = commit_request(request);
    ASSERT_FALSE(refused) << request.dump();
    EXPECT_EQ(refused.error(), text);
    EXPECT_TRUE(tarvend::json::same_value(stored(), before));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM planning_tasks"), 2);
}

TEST_F(RepositoryTest, TheLastRevisionCannotBeRaised) {
  // Revisions are decimal texts, and this one is far beyond 64 bits, so it must not pass through a
  // built-in integer. An equal snapshot needs no new number and is still answered. A change of
  // `exportedAt` alone already needs the next one, and there is none.
  ASSERT_TRUE(import_envelope(envelope_of(fresh_snapshot(), kMaxRevision)));
  auto unchanged = commit_request(commit_of(fresh_snapshot(), kEpoch, kMaxRevision));
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_EQ((*unchanged)["status"], "unchanged");
  auto exhausted = commit_request(commit_of(fresh_snapshot({{"exportedAt", "later"}}), kEpoch, kMaxRevision));
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), "PLANNING_REPOSITORY_REVISION_EXHAUSTED");
}

TEST_F(RepositoryTest, CommitBeforeTheImportAndWithoutForeignKeysIsRefused) {
  auto not_imported = commit_request(commit_of(fresh_snapshot()));
  ASSERT_FALSE(not_imported);
  EXPECT_EQ(not_imported.error(), "PLANNING_NOT_IMPORTED");

  // Opened directly, with nothing here switching on foreign keys, which SQLite leaves off by
  // default. The import refuses such a connection, because its check of the moved relations
  // depends on their enforcement.
  auto conn = store::sqlite::Connection::open(database_path_, store::kReadWriteOpenFlags);
  ASSERT_TRUE(conn);
  auto without_keys = import(*conn, pairing, envelope_of(fresh_snapshot()), std::nullopt, testing::kImportedAtMs);
  ASSERT_FALSE(without_keys);
  EXPECT_EQ(without_keys.error(), "PLANNING_FK_REQUIRED");
  expect_not_imported();
}

TEST_F(RepositoryTest, AStoredRecordWhoseIdDiffersFromItsRowIsRefusedByTheDatabase) {
  auto conn = db();
  // The row says t1 and its record t2. The rule sits in the table itself, so it also holds for
  // statements that do not go through the repository. The message is SQLite's own, without the
  // PLANNING_SQLITE prefix that the repository functions add.
  auto refused = conn.exec(R"(INSERT INTO planning_tasks VALUES ('t1', 0, '{"id":"t2"}'))");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "CHECK constraint failed: json_valid(record_json) AND json_extract(record_json,'$.id')=id");
}

}  // namespace
}  // namespace tarvend::planning
