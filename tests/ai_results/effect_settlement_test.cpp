// The settlement on a copied database, in-process: the receipt's size bound, a write
// that fails and leaves everything as it was, and the same-batch parent resolver's
// answers for the shapes it must not take as a parent.
#include "ai_operations/effect_settlement.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai_operations/effect_receipt_matchers.hpp"
#include "common/fault_point.hpp"
#include "receipt_fixture.hpp"
#include "settlement_fixture.hpp"

namespace tarvend::test::receipts {
namespace {

// Only the receipt's content differs between two inputs built for the same result. The settlement
// time is a constant, so a second attempt is the same request as the first.
ai_operations::SettleAIStandardResultEffectInput input_of(const Json& doc) {
  ai_operations::SettleAIStandardResultEffectInput input;
  input.conversation_id = "c1";
  input.result_id = doc.at("result").at("id").get<std::string>();
  input.authorization_id = doc.at("aid").get<std::string>();
  input.effect_receipt = doc.at("receipt");
  input.settled_at = "2025-03-01T10:00:00.000Z";
  return input;
}

// A task creation whose receipt's compact text is exactly `bytes` long.
Json task_receipt_of_size(std::size_t bytes) {
  // The empty pad goes in before measuring, so its key, quotes and comma are already counted and
  // only the text itself is left to add. If the receipt measured 900 bytes here, a request for
  // 131072 would need 130172 bytes of text. `bytes` must not be below the measured size, because
  // the subtraction is unsigned.
  Json doc = changed(task_create(), {{"/receipt/canonicalReadback/pad", ""}});
  const std::size_t size = json::dump(doc.at("receipt")).size();
  doc["receipt"]["canonicalReadback"]["pad"] = text_of_bytes(bytes - size);
  EXPECT_EQ(json::dump(doc.at("receipt")).size(), bytes);
  return doc;
}

// 131072 bytes (128 * 1024) is the largest receipt accepted. The oversized one goes first: its
// refusal leaves the row pending, so the same result can then be settled at the exact limit.
TEST(EffectSettlement, ReceiptSizeBound) {
  SettlementHome home;
  const Json doc = task_create();
  home.add_result(doc, true);
  auto db = home.db();
  auto over = ai_operations::settle_ai_standard_result_effect_in_connection(db, input_of(task_receipt_of_size(131073)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "code=AI_DURABLE_INPUT_INVALID message=effectReceipt exceeds the safe trace limit");
  // The row text begins with the disposition and a bar, so eight characters cover `PENDING|` and
  // ten cover `CONFIRMED|`.
  EXPECT_EQ(home.row("r1").substr(0, 8), "PENDING|");
  auto exact =
      ai_operations::settle_ai_standard_result_effect_in_connection(db, input_of(task_receipt_of_size(131072)));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(home.row("r1").substr(0, 10), "CONFIRMED|");
}

TEST(EffectSettlement, FailedWriteChangesNothing) {
  SettlementHome home;
  const Json doc = task_create();
  home.add_result(doc, true);
  // Both values the settlement writes are recorded beforehand: the result's row and the
  // conversation's time.
  const std::string before = home.row("r1");
  const std::string touched = home.conversation_updated_at();
  auto db = home.db();
  // The second write (the conversation's time) fails after the result's row changed.
  fault::arm("store.write", fault::Action::Fail, 2, "disk I/O error");
  auto failed = ai_operations::settle_ai_standard_result_effect_in_connection(db, input_of(doc));
  // Disarming comes before the assertions because a failing ASSERT leaves the test at once, and an
  // armed fault would then carry over into later writes.
  fault::disarm_all();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "code=AI_STANDARD_RESULT_WRITE_FAILED message=disk I/O error");
  // The first write had already gone through when the second failed, so an equal row shows that it
  // was undone as well.
  EXPECT_EQ(home.row("r1"), before);
  EXPECT_EQ(home.conversation_updated_at(), touched);
  // Afterwards the same settlement succeeds.
  EXPECT_TRUE(ai_operations::settle_ai_standard_result_effect_in_connection(db, input_of(doc)));
}

TEST(EffectSettlement, SameBatchParentOnlyWhenUnambiguous) {
  const Json target = {{"module", "experiment"}, {"entityType", "experiment"}, {"projectId", kProject}};
  const auto meta = [](const std::string& ref, int ordinal) {
    return Json{{"_morvik",
                 {{"protocol", "morvik-standard-result-proposal-v1"}, {"proposalRef", ref}, {"originalOrdinal", ordinal}}}};
  };
  // In a matching receipt the operation id is the sibling result's own id, as with `s1` for
  // sibling s1.
  const auto receipt = [](const std::string& entity, const std::string& operation_id) {
    return Json{{"module", "experiment"},
                {"entityType", "experiment"},
                {"entityId", entity},
                {"operation", "CREATE"},
                {"service", "experimentService.createExperiment"},
                {"canonicalReadback", {{"id", entity}, {"projectId", kProject}, {"operationId", operation_id}}}};
  };
  // `parentProposalRef` points at the sibling whose `proposalRef` is `exp`, and the ordinal 3
  // repeats the one that `run_result` puts on the run.
  Json run_meta = {{"_morvik",
                    {{"protocol", "morvik-standard-result-proposal-v1"},
                     {"proposalRef", "run"},
                     {"parentProposalRef", "exp"},
                     {"originalOrdinal", 3}}}};
  const auto run_result = [&](const Json& original) {
    auto result = result_of(experiment_run_create());
    result.batch_id = "b1";
    result.ordinal = 3;
    result.original_payload = original;
    return result;
  };

  struct Setting {
    const char* name;
    std::vector<std::tuple<std::string, int, Json, Json>> siblings;  // id, ordinal, original, receipt
    Json run_original;
    // No value means that the resolver succeeds and reports no parent, which is not the same as an
    // error.
    std::optional<std::string> parent;
  };
  // The first setting resolves to exp-1. Each later one departs from it in a single point: a
  // second candidate, another proposal name, operation s9 in place of s1, no metadata on the run,
  // or ordinal 2 in the metadata of a run stored as 3.
  const std::vector<Setting> settings = {
      {"one confirmed parent", {{"s1", 1, meta("exp", 1), receipt("exp-1", "s1")}}, run_meta, "exp-1"},
      {"two confirmed parents",
       {{"s1", 1, meta("exp", 1), receipt("exp-1", "s1")}, {"s2", 2, meta("exp", 2), receipt("exp-2", "s2")}},
       run_meta,
       std::nullopt},
      {"a parent of another proposal", {{"s1", 1, meta("other", 1), receipt("exp-1", "s1")}}, run_meta, std::nullopt},
      {"a parent whose receipt names another operation", {{"s1", 1, meta("exp", 1), receipt("exp-1", "s9")}},
       run_meta, std::nullopt},
      {"a run without parent metadata", {{"s1", 1, meta("exp", 1), receipt("exp-1", "s1")}}, Json::object(),
       std::nullopt},
      {"a run whose ordinal differs", {{"s1", 1, meta("exp", 1), receipt("exp-1", "s1")}},
       changed(run_meta, {{"/_morvik/originalOrdinal", 2}}), std::nullopt},
  };
  for (const auto& setting : settings) {
    // A new home for each setting keeps the siblings apart, since the id s1 is used in all of
    // them.
    SettlementHome home;
    for (const auto& [id, ordinal, original, sibling_receipt] : setting.siblings) {
      home.add_confirmed(id, target, "b1", ordinal, original, sibling_receipt);
    }
    auto db = home.db();
    auto parent = ai_operations::confirmed_same_batch_experiment_parent_entity_id(db, run_result(setting.run_original));
    // Two levels are checked: first that the lookup itself worked, then the optional entity id
    // inside it.
    ASSERT_TRUE(parent) << parent.error();
    EXPECT_EQ(*parent, setting.parent) << setting.name;
  }
}

}  // namespace
}  // namespace tarvend::test::receipts
