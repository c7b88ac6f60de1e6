// Storing a parse-draft batch in the settlement's transaction, and the comparison a
// replayed settlement makes with what was stored.
#include "ai_results/standard_result_store.hpp"

#include <gtest/gtest.h>

#include "ai_fixture.hpp"
#include "ai_foundation/call_attempt.hpp"
#include "batch_fixture.hpp"

namespace tarvend::ai_results {
namespace {

using namespace test::results;
using test::schema::exec;

constexpr std::string_view kOverwritten =
    "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt Standard Result batch cannot be overwritten";

class StandardResultStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ai::add_answered_turn(db, "c1", "m1", "m2", "a1", "parse_draft");
    // The read can fail or find no row, and the check tells the two apart. A fatal failure here
    // makes GoogleTest skip the test body, so no test runs on an empty attempt.
    auto read = ai_foundation::read_call_attempt_by_id_without_authorizations(db, "a1");
    ASSERT_TRUE(read && *read) << (read ? "no attempt" : read.error());
    attempt = std::move(**read);
  }

  // Gives r-1, r-2 and r-3 with ordinals 1 to 3, and the tests index results in that order: 0 is
  // the task, 1 the route, 2 the finding. Each call builds a fresh value, so a test can alter its
  // batch without touching another's.
  static NewAIStandardResultBatchInput three_results() {
    Json finding = result(3, "DATA_OPERATION", "UPDATE", target("finding", "finding", "f1"));
    finding["targetSnapshotFingerprint"] = "snap-1";
    Json route = route_update();
    route["id"] = "r-2";
    route["ordinal"] = 2;
    Json task = task_create();
    // Written as the integer 2, so that the replay test can offer 2.0 in its place.
    task["source"]["contextBudget"] = {{"limit", 2}};
    return read_new_standard_result_batch_input(batch_of({task, route, finding})).value();
  }

  // The attempt as read back, with the frozen context the batches of the fixture name.
  ai_foundation::AICallAttemptRecord framed() const {
    auto copy = attempt;
    copy.context_source_refs = parse_attempt().context_source_refs;
    return copy;
  }

  // The first column of the first row as text ("NULL" for a null).
  std::string column(std::string_view sql) {
    // A statement that does not prepare, a step that fails and an empty result all give "<no
    // row>", so a bad query shows up as a mismatch in the comparison.
    auto stmt = db.prepare(sql);
    if (!stmt || !stmt->step().value_or(false)) return "<no row>";
    return stmt->column_optional_text(0).value_or("NULL");
  }

  store::sqlite::Connection db = test::ai::open_db(58);
  ai_foundation::AICallAttemptRecord attempt;
};

TEST_F(StandardResultStoreTest, StoresEveryResultPendingWithKeySortedJson) {
  auto batch = three_results();
  ASSERT_TRUE(insert_standard_result_batch(db, framed(), batch));
  // The subquery fixes the row order. In SQL a null operand makes the whole || chain null, and
  // group_concat skips nulls, so a missing value in one of these columns would drop its row from
  // the text.
  EXPECT_EQ(column("SELECT group_concat(id||':'||ordinal||':'||batch_id||':'||conversation_id||':'||"
                   "parse_call_attempt_id||':'||disposition||':'||created_at||':'||updated_at, ' ') "
                   "FROM (SELECT * FROM ai_standard_results ORDER BY ordinal)"),
            "r-1:1:b1:c1:a1:PENDING:2026-01-01T00:00:00Z:2026-01-01T00:00:00Z "
            "r-2:2:b1:c1:a1:PENDING:2026-01-01T00:00:00Z:2026-01-01T00:00:00Z "
            "r-3:3:b1:c1:a1:PENDING:2026-01-01T00:00:00Z:2026-01-01T00:00:00Z");
  EXPECT_EQ(column("SELECT count(*) FROM ai_standard_results WHERE confirmation_started_at IS NULL AND "
                   "authorization_id IS NULL AND confirmed_payload_json IS NULL AND decided_at IS NULL"),
            "3");
  EXPECT_EQ(column("SELECT target_json FROM ai_standard_results WHERE id='r-2'"),
            R"({"entityId":"r1","entityType":"routeNode","module":"route","projectId":"p1"})");
  EXPECT_EQ(column("SELECT original_payload_json FROM ai_standard_results WHERE id='r-1'"),
            R"({"_morvik":{"originalOrdinal":1,"proposalRef":"p-1","protocol":"morvik-standard-result-proposal-v1"}})");
  EXPECT_EQ(column("SELECT coalesce(target_snapshot_fingerprint,'-') FROM ai_standard_results WHERE id='r-1'"), "-");
  EXPECT_EQ(column("SELECT target_snapshot_fingerprint FROM ai_standard_results WHERE id='r-3'"), "snap-1");
}

TEST_F(StandardResultStoreTest, ARefusedBatchStoresNothing) {
  auto batch = three_results();
  // The ordinals become 1, 2, 4: still unique, but with a gap.
  batch.results[2].ordinal = 4;
  EXPECT_EQ(insert_standard_result_batch(db, framed(), batch).error(),
            "code=AI_STANDARD_RESULT_INVALID message=Standard Result identities and ordinals must be unique and "
            "contiguous");
  EXPECT_EQ(column("SELECT count(*) FROM ai_standard_results"), "0");
}

TEST_F(StandardResultStoreTest, AResultIdOfAnotherBatchIsAPersistenceFailure) {
  // The batch is sound in itself, so the rules pass it. The clash on r-2 comes out only at the
  // table's unique id, with SQLite's own words as the message.
  test::ai::add_standard_result(db, "r-2", "c1", "a1", "older", 1);
  EXPECT_EQ(insert_standard_result_batch(db, framed(), three_results()).error(),
            "code=AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED message=UNIQUE constraint failed: ai_standard_results.id");
}

TEST_F(StandardResultStoreTest, ReplayComparesOnlyTheOrigin) {
  ASSERT_TRUE(insert_standard_result_batch(db, framed(), three_results()));
  // The user edited one result and dismissed another since.
  exec(db, "UPDATE ai_standard_results SET visible_payload_json='{\"title\":\"U\"}', visible_payload_fingerprint='v2',"
           " validation_issues_json='[1]', updated_at='later' WHERE id='r-1'");
  exec(db, "UPDATE ai_standard_results SET disposition='DISMISSED', decided_at='later', updated_at='later' "
           "WHERE id='r-3'");
  // The visible payload, validation issues, disposition and times now differ from the batch, yet
  // the replay passes because the comparison leaves them out. If it took them in, a settlement
  // could no longer be replayed once a user had touched a result.
  EXPECT_TRUE(assert_idempotent_standard_result_batch(db, framed(), three_results()));

  using Change = std::function<void(NewAIStandardResultBatchInput&)>;
  // Each change is made alone on a fresh batch and leaves it valid. The rules run before the
  // comparison, so a change that broke them would give AI_STANDARD_RESULT_INVALID and show nothing
  // about overwriting.
  const std::vector<std::pair<std::string, Change>> overwrites = {
      {"target and source of another project",
       [](auto& b) {
         b.results[0].target["projectId"] = "p2";
         b.results[0].source["projectId"] = "p2";
       }},
      {"original payload changed", [](auto& b) { b.results[1].original_payload["extra"] = true; }},
      {"source number 2 against 2.0",
       [](auto& b) {
         // The == of nlohmann::json holds 2 and 2.0 equal, so refusing this case takes a
         // comparison that keeps integers apart from fractions.
         b.results[0].source["contextBudget"]["limit"] = 2.0;
       }},
      {"snapshot fingerprint changed", [](auto& b) { b.results[2].target_snapshot_fingerprint = "snap-2"; }},
      {"snapshot fingerprint dropped", [](auto& b) { b.results[2].target_snapshot_fingerprint.reset(); }},
      {"result removed", [](auto& b) { b.results.pop_back(); }},
      {"createdAt changed", [](auto& b) { b.created_at = "2026-01-01T00:00:01Z"; }},
      {"batch id changed", [](auto& b) { b.id = "b2"; }},
  };
  for (const auto& [name, change] : overwrites) {
    auto batch = three_results();
    change(batch);
    EXPECT_EQ(assert_idempotent_standard_result_batch(db, framed(), batch).error(), kOverwritten) << name;
  }
  // The added result copies r-1 but takes a new id and ordinal 4, so the batch stays unique and
  // contiguous and the extra result is the only difference.
  auto grown = three_results();
  grown.results.push_back(grown.results[0]);
  grown.results.back().id = "r-4";
  grown.results.back().ordinal = 4;
  EXPECT_EQ(assert_idempotent_standard_result_batch(db, framed(), grown).error(), kOverwritten);

  // A replay still passes the rules first.
  auto invalid = three_results();
  // The ordinals become 2, 2, 3: a duplicate, and no 1.
  invalid.results[0].ordinal = 2;
  EXPECT_EQ(assert_idempotent_standard_result_batch(db, framed(), invalid).error(),
            "code=AI_STANDARD_RESULT_INVALID message=Standard Result identities and ordinals must be unique and "
            "contiguous");
  // Results are stored for a1, so a replay that brings no batch counts as a removal, with a
  // message of its own.
  EXPECT_EQ(assert_idempotent_standard_result_batch(db, framed(), std::nullopt).error(),
            "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt Standard Result batch cannot be removed on replay");
}

TEST_F(StandardResultStoreTest, ReplayWithoutBatchPassesWhenNoneWasStored) {
  EXPECT_TRUE(assert_idempotent_standard_result_batch(db, framed(), std::nullopt));
  // Results of another attempt of the conversation are not this attempt's.
  test::ai::add_message(db, "m3", "c1", 3);
  test::ai::add_message(db, "m4", "c1", 4, "assistant");
  test::ai::add_attempt(db, test::ai::Attempt("a2", "c1", 2, "m3").with_purpose("parse_draft").succeeded("m4"));
  // This row shares conversation c1 with a1 but belongs to a2. A lookup by conversation alone
  // would find it and report a removed batch.
  test::ai::add_standard_result(db, "other", "c1", "a2", "bx", 1);
  EXPECT_TRUE(assert_idempotent_standard_result_batch(db, framed(), std::nullopt));
}

}  // namespace
}  // namespace tarvend::ai_results
