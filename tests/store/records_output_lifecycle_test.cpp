// The output lifecycle transaction: owner, operation log and recycle row move
// together or not at all.
#include "records_fixture.hpp"

namespace tarvend::test::records {
namespace {

// Drives the output lifecycle command for five kinds of owner, checking each reply and then the
// stored rows with direct SQL. The builders derive the log and recycle ids from the owner id, so a
// restore input finds the recycle row that the soft delete of the same owner wrote. A test
// therefore has to save the owner, commit a soft delete and only then commit a restore. Refused
// inputs are made by damaging one otherwise complete input, after which the row counts show
// whether anything stayed behind.
struct OwnerKind {
  std::string owner_type;
  std::string table;
  std::string entity_type;
};

// The tests pick kinds by position (1 finding, 2 candidate, 3 gap, 4 research output), so
// reordering the list silently changes what they cover. Owner type and entity type are equal
// except in the last row, where researchOutput pairs with the entity type output. The list is a
// function-local static, so references taken from it stay valid.
const std::vector<OwnerKind>& owner_kinds() {
  static const std::vector<OwnerKind> kinds = {
      {"resultItem", "result_items", "resultItem"},
      {"finding", "findings", "finding"},
      {"outputCandidate", "output_candidates", "outputCandidate"},
      {"outputGap", "output_gaps", "outputGap"},
      {"researchOutput", "outputs", "output"},
  };
  return kinds;
}

class OutputLifecycleTest : public RecordsTest {
 protected:
  // The row has to exist and be live before a soft delete, since an unknown id is refused with
  // OUTPUT_LIFECYCLE_OWNER_NOT_ACTIVE.
  void add_owner(const OwnerKind& kind, const std::string& id) { save(kind.table, sample_record(kind.table, id)); }
  static json log_record(const std::string& id, const json& fields = json::object()) {
    json record = {{"id", id}, {"operation_type", "softDelete"}, {"source", "user"}, {"module", "outputs"},
                   {"status", "succeeded"}, {"risk_level", "low"}, {"target", "x"}, {"summary", "s"},
                   {"actor_id", "me"}, {"actor_label", "Me"}, {"created_at", "t1"}, {"updated_at", "t1"}};
    // A caller that writes {} for the fields passes a null json, not an empty object, and update
    // throws on null. The guard treats it as no overrides.
    if (!fields.is_null()) record.update(fields);
    return record;
  }
  // The entity type, entity id and log id tie the row to its owner and its log. A soft delete is
  // refused when one of them disagrees with the rest of the input, so overrides of these three are
  // how a test provokes a mismatch.
  static json recycle_record(const std::string& id, const std::string& entity_type, const std::string& owner_id,
                             const std::string& log_id, const json& fields = json::object()) {
    json record = {{"id", id}, {"entity_type", entity_type}, {"entity_id", owner_id}, {"title", "t"},
                   {"module", "outputs"}, {"entity_deleted_at", "t1"}, {"deleted_by", "me"},
                   {"operation_log_id", log_id}, {"can_restore", true}, {"restore_status", "not_started"},
                   {"revision", 1}, {"created_at", "t1"}, {"updated_at", "t1"}};
    if (!fields.is_null()) record.update(fields);
    return record;
  }
  // For owner o1 this links log-del-o1 and bin-o1. The overrides are applied last and
  // independently: changing the log's id through log_fields leaves the recycle row's
  // operation_log_id at the derived value, so a test that wants a valid input must override both.
  static json soft_delete_input(const OwnerKind& kind, const std::string& owner_id, const json& recycle_fields = json::object(),
                                const json& log_fields = json::object()) {
    return {{"mode", "softDelete"},
            {"ownerType", kind.owner_type},
            {"ownerId", owner_id},
            {"occurredAt", "2024-05-01T10:00:00Z"},
            {"operationLogRecord", log_record("log-del-" + owner_id, log_fields)},
            {"recycleEntryRecord",
             recycle_record("bin-" + owner_id, kind.entity_type, owner_id, "log-del-" + owner_id, recycle_fields)}};
  }
  // Names the recycle row by id only, so it works once soft_delete_input for the same owner has
  // been committed. The time is a day later than the delete, which lets updated_at tell which of
  // the two steps wrote a row last.
  static json restore_input(const OwnerKind& kind, const std::string& owner_id) {
    return {{"mode", "restore"},
            {"ownerType", kind.owner_type},
            {"ownerId", owner_id},
            {"occurredAt", "2024-05-02T10:00:00Z"},
            {"operationLogRecord", log_record("log-res-" + owner_id)},
            {"recycleEntryId", "bin-" + owner_id}};
  }
  app::Reply commit(const json& input) { return call("commit_output_lifecycle_transaction", {{"input", input}}); }
  std::string commit_error(const json& input) { return err("commit_output_lifecycle_transaction", {{"input", input}}); }
};

TEST_F(OutputLifecycleTest, SoftDeleteAndRestoreEachOwnerKind) {
  for (const auto& kind : owner_kinds()) {
    add_owner(kind, "o1");
    auto deleted = commit(soft_delete_input(kind, "o1"));
    // Stops the test on failure, because the next check dereferences the reply.
    ASSERT_TRUE(deleted) << kind.owner_type << ": " << deleted.error().dump();
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(deleted->dump(),
              R"({"committed":true,"ownerDeletedAt":"2024-05-01T10:00:00Z","operationLogId":"log-del-o1",)"
              R"("recycleEntryId":"bin-o1","recycleRestoreStatus":"not_started","recycleCanRestore":true,)"
              R"("durableReadbackConfirmed":true})");
    // Both timestamps must equal the input's occurredAt, so the time comes from the caller and not
    // from a clock.
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + kind.table +
                    " WHERE id = 'o1' AND deleted_at = '2024-05-01T10:00:00Z' AND updated_at = '2024-05-01T10:00:00Z'"),
              1);

    auto restored = commit(restore_input(kind, "o1"));
    ASSERT_TRUE(restored) << kind.owner_type << ": " << restored.error().dump();
    EXPECT_EQ(restored->dump(),
              R"({"committed":true,"ownerDeletedAt":null,"operationLogId":"log-res-o1",)"
              R"("recycleEntryId":"bin-o1","recycleRestoreStatus":"restored","recycleCanRestore":false,)"
              R"("durableReadbackConfirmed":true})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + kind.table + " WHERE id = 'o1' AND deleted_at IS NULL"), 1);
    // The recycle row is closed, not removed: it now points at the restore's log, its revision
    // goes from 1 to 2, and can_restore drops to 0 with a stored reason.
    EXPECT_EQ(count("SELECT COUNT(*) FROM recycle_entries WHERE id = 'bin-o1' AND can_restore = 0 "
                    "AND restore_status = 'restored' AND operation_log_id = 'log-res-o1' AND revision = 2 "
                    "AND updated_at = '2024-05-02T10:00:00Z' "
                    "AND cannot_restore_reason = 'Entity metadata has already been restored.'"),
              1);
    // The restore adds its own log row and leaves that of the soft delete in place.
    EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs WHERE id IN ('log-del-o1', 'log-res-o1')"), 2);
    // Each kind uses o1 again, so the next round writes the same log and recycle ids. Clearing
    // both tables makes sure its counts come from its own commits.
    exec("DELETE FROM recycle_entries; DELETE FROM operation_logs;");
  }
}

TEST_F(OutputLifecycleTest, RefusalsLeaveNothingBehind) {
  const OwnerKind& output = owner_kinds()[4];
  const OwnerKind& finding = owner_kinds()[1];
  add_owner(output, "o1");
  add_owner(finding, "f1");
  json bad_owner = soft_delete_input(output, "o1");
  bad_owner["ownerType"] = "project";
  // Two faults in one input: the expected answer names the owner type, which shows it is checked
  // before the log record.
  bad_owner["operationLogRecord"] = "not an object";
  json bad_log = soft_delete_input(output, "o1");
  bad_log["operationLogRecord"] = json::array();
  json log_without_id = soft_delete_input(output, "o1");
  // An id that is not text is treated like an absent one.
  log_without_id["operationLogRecord"]["id"] = 7;
  json bad_mode = soft_delete_input(output, "o1");
  bad_mode["mode"] = "purge";
  json no_recycle = soft_delete_input(output, "o1");
  no_recycle.erase("recycleEntryRecord");
  // A recycle id does not stand in for the record that a soft delete needs.
  no_recycle["recycleEntryId"] = "bin-o1";
  json recycle_without_id = soft_delete_input(output, "o1");
  recycle_without_id["recycleEntryRecord"].erase("id");
  json no_entity_type = soft_delete_input(output, "o1");
  no_entity_type["recycleEntryRecord"].erase("entity_type");
  json restore_without_id = restore_input(output, "o1");
  // Null passes the reading of the input as an absent value, so the refusal comes from the
  // transaction's own check and not from a type error.
  restore_without_id["recycleEntryId"] = nullptr;

  struct Case {
    json input;
    std::string text;
  };
  // The entity_type case passes researchOutput, which is the owner type; the recycle row must
  // carry output instead. The two deleted_at cases end differently: a log row marked deleted fails
  // the general readback, while a recycle row marked deleted is not found at all. The last case
  // restores o1 while no bin-o1 is stored, as no earlier case has committed.
  const std::vector<Case> cases = {
      {bad_owner, "OUTPUT_LIFECYCLE_OWNER_UNSUPPORTED: project"},
      {bad_log, "OUTPUT_LIFECYCLE_OPERATION_LOG_RECORD_INVALID"},
      {log_without_id, "OUTPUT_LIFECYCLE_OPERATION_LOG_ID_REQUIRED"},
      {bad_mode, "OUTPUT_LIFECYCLE_MODE_UNSUPPORTED"},
      {no_recycle, "OUTPUT_LIFECYCLE_RECYCLE_RECORD_REQUIRED"},
      {recycle_without_id, "OUTPUT_LIFECYCLE_RECYCLE_ID_REQUIRED"},
      {soft_delete_input(output, "o1", {{"entity_type", "researchOutput"}}), "OUTPUT_LIFECYCLE_RECYCLE_IDENTITY_MISMATCH"},
      {no_entity_type, "OUTPUT_LIFECYCLE_RECYCLE_IDENTITY_MISMATCH"},
      {soft_delete_input(output, "o1", {{"entity_id", "o2"}}), "OUTPUT_LIFECYCLE_RECYCLE_IDENTITY_MISMATCH"},
      {soft_delete_input(output, "o1", {{"operation_log_id", nullptr}}), "OUTPUT_LIFECYCLE_RECYCLE_IDENTITY_MISMATCH"},
      {soft_delete_input(output, "missing"), "OUTPUT_LIFECYCLE_OWNER_NOT_ACTIVE"},
      // Written, read back and rolled back.
      {soft_delete_input(output, "o1", {{"restore_status", "restored"}}), "OUTPUT_LIFECYCLE_TRANSACTION_READBACK_FAILED"},
      {soft_delete_input(output, "o1", {{"can_restore", false}}), "OUTPUT_LIFECYCLE_TRANSACTION_READBACK_FAILED"},
      {soft_delete_input(output, "o1", {}, {{"deleted_at", "t9"}}), "OUTPUT_LIFECYCLE_TRANSACTION_READBACK_FAILED"},
      {soft_delete_input(output, "o1", {{"deleted_at", "t9"}}), "OUTPUT_LIFECYCLE_RECYCLE_READBACK_FAILED: Query returned no rows"},
      {restore_without_id, "OUTPUT_LIFECYCLE_RECYCLE_ID_REQUIRED"},
      {restore_input(output, "o1"), "OUTPUT_LIFECYCLE_RECYCLE_IDENTITY_OR_STATE_MISMATCH"},
  };
  // All cases run on one database with no reset between them, so the counts that follow would
  // reveal a row left by a refusal.
  for (const auto& c : cases) EXPECT_EQ(commit_error(c.input), c.text) << c.input.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM outputs WHERE deleted_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recycle_entries"), 0);

  // Soft-deleting twice: the second call changes nothing.
  ASSERT_TRUE(commit(soft_delete_input(finding, "f1")));
  // The log id, the recycle id and the link between them change together. The input stays
  // consistent, leaving the already deleted owner as the reason to refuse, and a leftover row
  // would show under its new id instead of hiding behind the first delete's rows.
  json again = soft_delete_input(finding, "f1");
  again["operationLogRecord"]["id"] = "log-2";
  again["recycleEntryRecord"]["id"] = "bin-2";
  again["recycleEntryRecord"]["operation_log_id"] = "log-2";
  EXPECT_EQ(commit_error(again), "OUTPUT_LIFECYCLE_OWNER_NOT_ACTIVE");
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs WHERE id = 'log-2'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recycle_entries WHERE id = 'bin-2'"), 0);

  // Restoring twice: the closed recycle row is refused before the owner is touched.
  ASSERT_TRUE(commit(restore_input(finding, "f1")));
  // Marks the owner deleted again without reopening its recycle row. The refusal then cannot be
  // due to a live owner, and the marker value would vanish if the restore had touched the row.
  exec("UPDATE findings SET deleted_at = 'again' WHERE id = 'f1'");
  EXPECT_EQ(commit_error(restore_input(finding, "f1")), "OUTPUT_LIFECYCLE_RECYCLE_IDENTITY_OR_STATE_MISMATCH");
  EXPECT_EQ(count("SELECT COUNT(*) FROM findings WHERE deleted_at = 'again'"), 1);
}

TEST_F(OutputLifecycleTest, RestoreOfALiveOwnerRollsBack) {
  const OwnerKind& gap = owner_kinds()[3];
  add_owner(gap, "g1");
  ASSERT_TRUE(commit(soft_delete_input(gap, "g1")));
  // Revives the owner behind the command's back. The recycle row is still open, so the restore
  // passes that check and fails at the owner.
  exec("UPDATE output_gaps SET deleted_at = NULL WHERE id = 'g1'");
  EXPECT_EQ(commit_error(restore_input(gap, "g1")), "OUTPUT_LIFECYCLE_OWNER_NOT_DELETED");
  // The recycle row must still be open, with neither the closing status nor the flag change kept.
  EXPECT_EQ(count("SELECT COUNT(*) FROM recycle_entries WHERE restore_status = 'not_started' AND can_restore = 1"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs WHERE id = 'log-res-g1'"), 0);
}

TEST_F(OutputLifecycleTest, IgnoredValuesArraysAndReusedLogIds) {
  const OwnerKind& candidate = owner_kinds()[2];
  add_owner(candidate, "c1");
  add_owner(candidate, "c2");
  // On a soft delete a recycleEntryId is ignored; on a restore a recycle record is.
  json deleted = soft_delete_input(candidate, "c1");
  deleted["recycleEntryId"] = "elsewhere";
  ASSERT_TRUE(commit(deleted));
  // This restore asks for bin-c1 and succeeds, which proves that the soft delete stored the
  // record's own id and not "elsewhere".
  json restored = restore_input(candidate, "c1");
  // None of these values match the owner, so using the record in any way would break the restore
  // or add a row.
  restored["recycleEntryRecord"] = recycle_record("other", "finding", "zz", "zz");
  restored["unknownKey"] = 1;
  ASSERT_TRUE(commit(restored));
  EXPECT_EQ(count("SELECT COUNT(*) FROM recycle_entries"), 1);

  // The seven values as an array, reusing the first log id: the log row is overwritten.
  const json as_object = soft_delete_input(candidate, "c2", {{"operation_log_id", "log-del-c1"}},
                                           {{"id", "log-del-c1"}, {"summary", "overwritten"}});
  // The position decides the field here, so the order must stay as it is. The trailing null fills
  // the seventh place, since an array of the wrong length is refused.
  const json as_array = {as_object["mode"], as_object["ownerType"], as_object["ownerId"], as_object["occurredAt"],
                         as_object["operationLogRecord"], as_object["recycleEntryRecord"], nullptr};
  auto reply = commit(as_array);
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ((*reply)["operationLogId"], "log-del-c1");
  // The first delete stored the summary "s" under this id; finding the new text shows that the row
  // was replaced and not kept.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs WHERE id = 'log-del-c1' AND summary = 'overwritten'"), 1);
}

// No owner is saved here, so an input that got as far as the tables would give a different error
// from the argument errors expected.
TEST_F(OutputLifecycleTest, TheInputIsReadBeforeAnyDatabaseWork) {
  const std::string prefix = "invalid args `input` for command `commit_output_lifecycle_transaction`: ";
  EXPECT_EQ(err("commit_output_lifecycle_transaction", json::object()),
            "invalid args `input` for command `commit_output_lifecycle_transaction`: command "
            "commit_output_lifecycle_transaction missing required key input");
  // Each case starts from a fresh complete input so that it carries a single fault.
  json input = soft_delete_input(owner_kinds()[0], "x");
  input.erase("mode");
  EXPECT_EQ(commit_error(input), prefix + "missing field `mode`");
  input = soft_delete_input(owner_kinds()[0], "x");
  // A wrong type is reported with the field's name in front of the message, whereas a missing
  // field is named inside it.
  input["ownerId"] = 5;
  EXPECT_EQ(commit_error(input), prefix + "ownerId: invalid type: integer `5`, expected a string");
  input = soft_delete_input(owner_kinds()[0], "x");
  input.erase("operationLogRecord");
  EXPECT_EQ(commit_error(input), prefix + "missing field `operationLogRecord`");
  input = restore_input(owner_kinds()[0], "x");
  // Null is accepted for this field as absent, but a value of another type is still an argument
  // error.
  input["recycleEntryId"] = true;
  EXPECT_EQ(commit_error(input), prefix + "recycleEntryId: invalid type: boolean `true`, expected a string");
  EXPECT_EQ(commit_error(json::array({"softDelete"})),
            prefix + "invalid length 1, expected struct CommitOutputLifecycleTransactionInput with 7 elements");
  EXPECT_EQ(commit_error("text"),
            prefix + "invalid type: string \"text\", expected struct CommitOutputLifecycleTransactionInput");
}

}  // namespace
}  // namespace tarvend::test::records
