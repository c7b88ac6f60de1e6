// Switches driven through tarvend-invoke as the page drives them: begin, continue and
// resolveActivation on an experiment and a run with real manuscripts, the stored
// envelope compared with one written here by hand, the begin's refusals, a process
// ended at each step of a switch and one killed outright, and the switches that
// cannot go on parked where they stand.
#include <bit>
#include <chrono>
#include <functional>
#include <thread>

#include "files/markdown_file.hpp"
#include "hand_documents.hpp"
#include "invoke_driver.hpp"
#include "switch_fixture.hpp"

namespace hand = tarvend::test::canonical;
namespace sqlite = tarvend::store::sqlite;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace tarvend::test::bridge;

namespace {

constexpr const char* kExitedAtFault = "86";

// The statements whose rows the owner digests cover, as the appliers read them.
struct OwnerDigestSql {
  std::string context;
  std::string unowned;
  std::string descriptor_identity;
};

OwnerDigestSql digest_sql(const SwitchOwner& o) {
  if (o.type == "experiment") {
    return {"SELECT title,rating,tags,purpose_and_question,condition_summary,method_summary,result_summary,"
            "conclusion_and_next_steps,other FROM experiments WHERE id=?1",
            "SELECT id,project_id,route_id,task_id,title,status,rating,tags,usable_for_paper,usable_for_report,"
            "usable_for_patent,schema_version,source,condition_items,method_steps,variables,materials,custom_fields,"
            "legacy,migrated_from_legacy,experiment_name,machine_object,fault_type,speed,load,sensor_config,"
            "data_path,sampling_rate,duration,problem_notes,next_action,created_local_date,created_local_time,"
            "workspace_title_identity,created_at,deleted_at FROM experiments WHERE id=?1",
            "morvik.experiment.primary.formal-switch/v1"};
  }
  return {"SELECT r.title,r.rating,r.tags,e.title,r.condition_summary,r.variable_parameter_summary,r.method_summary,"
          "r.result_summary,r.conclusion,r.summary_other FROM experiment_runs r JOIN experiments e ON "
          "e.id=r.experiment_id WHERE r.id=?1",
          "SELECT id,experiment_id,project_id,route_id,task_id,title,run_label,status,started_at,completed_at,rating,"
          "tags,schema_version,source,condition_items,method_steps,variables,materials,custom_fields,legacy,"
          "created_local_date,created_local_time,workspace_title_identity,created_at,deleted_at FROM "
          "experiment_runs WHERE id=?1",
          "morvik.experiment-run.primary.formal-switch/v1"};
}

// The SHA-256 of a row's values in their self-delimiting tagged form, written here
// from the storage classes SQLite reports.
hand::Bytes hand_row_digest(sqlite::Connection& db, const std::string& sql, const std::string& id) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt && stmt->bind_text(1, id) && *stmt->step()) << sql;
  std::string tagged;
  for (int i = 0; i < stmt->column_count(); ++i) {
    switch (stmt->column_type(i)) {
      case SQLITE_NULL:
        tagged += "N;";
        break;
      case SQLITE_INTEGER:
        tagged += "I" + std::to_string(stmt->column_int(i)) + ";";
        break;
      case SQLITE_FLOAT:
        tagged += "R" + std::to_string(std::bit_cast<std::uint64_t>(stmt->column_double(i))) + ";";
        break;
      default: {
        const auto bytes = stmt->column_text(i);
        tagged += (stmt->column_type(i) == SQLITE_TEXT ? "T" : "B") + std::to_string(bytes.size()) + ":" + bytes + ";";
      }
    }
  }
  return hand::sha(hand::raw(tagged));
}

// What a switch of `o` with `input` must store and write, worked out here from the
// home as it stands before the begin.
struct ExpectedSwitch {
  hand::Bytes envelope;
  std::string finalization;
  std::string confirmation;  // the success entry's confirmation text
  hand::KeyValues replacements;
};

ExpectedSwitch expected_switch(const SwitchHome& h, const SwitchOwner& o, const json& input) {
  auto& db = h.db();
  const std::string op = input["operationId"];
  const std::string prefix = o.type + ":" + o.id + ":primary";
  const auto sql = digest_sql(o);
  const auto old_bytes = h.content(o.old_ref);
  const auto target_bytes = h.content(o.target_ref);
  const std::string post = input["expectedOldCurrentPostText"];

  std::string descriptor_text = o.type + "|primary";
  for (const auto& key : o.keys) descriptor_text += "|" + key;
  const auto descriptor_hash = hand::sha(hand::raw(descriptor_text));

  ExpectedSwitch out;
  for (const auto& key : o.keys) {
    for (const auto& item : input["replacements"]) {
      if (item["stableKey"] != key) continue;
      std::optional<std::string> value;
      if (item.contains("value") && !item["value"].is_null()) value = item["value"].get<std::string>();
      // An experiment's result summary is never stored NULL.
      if (!value && o.type == "experiment" && key == "resultSummary") value = "";
      out.replacements.push_back({key, value});
    }
  }
  const auto replacement_sha = hand::sha(hand::doc(hand::key_values(out.replacements)));

  hand::HandBinding binding{o.binding,       o.type, o.id, "primary", o.old_ref, o.default_ref, std::nullopt, 2,
                            "2024-01-01T00:00:00.000Z", "2024-01-02T00:00:00.000Z", std::nullopt};
  std::vector<hand::HandParent> parents;
  if (o.type == "experimentRun") parents.push_back({"experiment", "e1", std::nullopt});
  const auto lifecycle = hand::sha(hand::lifecycle_document(o.type, o.id, std::nullopt, parents, o.binding, {}));
  hand::KeyValues before;
  for (std::size_t i = 0; i < o.keys.size(); ++i) before.push_back({o.keys[i], o.columns[i] + " before"});
  const auto unowned = hand_row_digest(db, sql.unowned, o.id);
  const auto protected_row = hand::sha(hand::protected_row_document(
      {o.type, o.id, "primary", sql.descriptor_identity, descriptor_hash, hand::str("p1"),
       o.type == "experimentRun" ? hand::obj({{"ownerType", hand::str("experiment")}, {"ownerId", hand::str("e1")}})
                                 : hand::absent(),
       hand::absent(), lifecycle, hand_row_digest(db, sql.context, o.id), before, unowned}));
  const auto binding_digest = hand::sha(hand::binding_document(binding));

  const hand::HandSwitchIdentity identity{op,     o.type,          o.id,          "primary",     o.target_ref,
                                          o.default_ref, op, prefix + ":current", replacement_sha, protected_row,
                                          binding_digest, lifecycle};
  const auto payload = hand::transaction_payload_document(identity);
  out.finalization = hand::identity_of(hand::finalization_document(identity, payload));
  const auto target_sha = hand::sha(hand::raw(target_bytes));
  const std::string target_revision = input["targetPhysicalRevision"];
  const auto custody = hand::identity_of(hand::confirmation_document(
      {op, o.type, o.id, "primary", "USER_CONFIRMED_SWITCH", o.old_ref, o.target_ref, o.target_ref, target_revision,
       target_sha, target_bytes.size(), replacement_sha, sql.descriptor_identity, descriptor_hash,
       input["previewSnapshotIdentity"].get<std::string>()}));
  const auto old_sha = hand::sha(hand::raw(old_bytes));

  out.envelope = hand::doc(hand::obj({
      {"operationId", hand::str(op)},
      {"payloadVersion", hand::u64(1)},
      {"canonicalEncodingVersion", hand::str("CanonicalEnvelopeEncodingV1")},
      {"engineContractVersion", hand::u64(1)},
      {"descriptorIdentity", hand::str(sql.descriptor_identity)},
      {"descriptorVersion", hand::u64(1)},
      {"descriptorHash", hand::bin(descriptor_hash)},
      {"candidateContractVersion", hand::u64(1)},
      {"settlementPlanVersion", hand::u64(1)},
      {"transactionPayloadVersion", hand::u64(1)},
      {"recoveryPayloadVersion", hand::u64(1)},
      {"ownerType", hand::str(o.type)},
      {"ownerId", hand::str(o.id)},
      {"manuscriptChannel", hand::str("primary")},
      {"entryKind", hand::str("USER_CONFIRMED_SWITCH")},
      {"ownerSubtype", hand::absent()},
      {"oldCurrentFileRefIdentity", hand::str(o.old_ref)},
      {"defaultFileRefIdentity", hand::str(o.default_ref)},
      {"targetFileRefIdentity", hand::str(o.target_ref)},
      {"oldCurrentLogicalSessionIdentity", hand::str(prefix + ":current:" + o.old_ref)},
      {"targetLogicalSessionIdentity", hand::str(prefix + ":independent:" + o.target_ref)},
      {"candidate", hand::obj({{"fileRefIdentity", hand::str(o.target_ref)},
                               {"physicalRevision", hand::str(target_revision)},
                               {"sha256", hand::bin(target_sha)},
                               {"byteLength", hand::u64(target_bytes.size())},
                               {"encoding", hand::str("utf-8")}})},
      {"replacementDto", hand::key_values(out.replacements)},
      {"ownerProtectedRowDigest", hand::bin(protected_row)},
      {"bindingDigest", hand::bin(binding_digest)},
      {"lifecycleCoverageDigest", hand::bin(lifecycle)},
      {"oldCurrentExpectedPhysicalRevision", hand::str(input["oldCurrentPhysicalRevision"].get<std::string>())},
      {"settlementPlan", hand::obj({{"byteStart", hand::u64(0)},
                                    {"byteEnd", hand::u64(old_bytes.size())},
                                    {"expectedWholeFileHash", hand::bin(old_sha)},
                                    {"expectedControlledRegionPreimageHash", hand::bin(old_sha)},
                                    {"replacementBytes", hand::bin(hand::raw(post))},
                                    {"expectedWholeFilePostHash", hand::bin(hand::sha(hand::raw(post)))},
                                    {"bomState", hand::str("ABSENT")},
                                    {"lineEndingPolicy", hand::str("PRESERVE_SNAPSHOT_EXACT")},
                                    {"boundaryNewlineOwnership", hand::str("NONE")},
                                    {"writeOnceOperationId", hand::str(op)}})},
      {"transactionPayload", hand::bin(payload)},
      {"successOperationLogId", hand::str(op)},
      {"formalSwitchOperationId", hand::str(op)},
      {"activationLogicalIdentity", hand::str(prefix + ":current")},
      {"finalizationIdentity", hand::str(out.finalization)},
      {"operationCustodyIdentity", hand::str(custody)},
      {"createdAtEpochMs", hand::i64(kOccurredAtMs)},
  }));

  auto switched = binding;
  switched.current = o.target_ref;
  switched.updated_at = kOccurredAt;
  out.confirmation = R"({"confirmationId":")" + custody + R"(","confirmedAt":")" + kOccurredAt +
                     R"(","confirmedByUser":true,"exactPostEvidence":{"bindingPostDigest":")" +
                     hand::identity_of(hand::binding_document(switched)) +
                     R"(","contractVersion":"FormalSwitchExactPostEvidenceV1","lifecyclePostDigest":")" +
                     hand::hex_text(lifecycle) + R"(","ownerUnownedPostDigest":")" + hand::hex_text(unowned) +
                     R"("},"required":true})";
  return out;
}

std::string switched_owner_members(const SwitchOwner& o, const std::string& status, const std::string& op) {
  ordered_json out;
  out["status"] = status;
  out["operationId"] = op;
  out["ownerType"] = o.type;
  out["ownerId"] = o.id;
  out["manuscriptChannel"] = "primary";
  out["ownerSubtype"] = nullptr;
  out["targetFileRefId"] = o.target_ref;
  out["defaultFileRefId"] = o.default_ref;
  return out.dump();
}

std::string activation_required(const SwitchOwner& o, const std::string& op, const std::string& finalization) {
  auto out = ordered_json::parse(switched_owner_members(o, "activationRequired", op));
  out["activationLogicalIdentity"] = o.type + ":" + o.id + ":primary:current";
  out["finalizationIdentity"] = finalization;
  return out.dump();
}

std::string resolved(const SwitchOwner& o, const std::string& op) { return switched_owner_members(o, "resolved", op); }

std::string recovery_item(const SwitchOwner& o, const std::string& op, const std::string& phase, int revision,
                          const std::optional<std::string>& terminal = std::nullopt) {
  ordered_json out;
  out["operationId"] = op;
  out["ownerType"] = o.type;
  out["ownerId"] = o.id;
  out["manuscriptChannel"] = "primary";
  out["ownerSubtype"] = nullptr;
  out["phase"] = phase;
  out["phaseRevision"] = revision;
  out["terminalCode"] = terminal ? ordered_json(*terminal) : ordered_json(nullptr);
  out["oldCurrentFileRefId"] = o.old_ref;
  out["defaultFileRefId"] = o.default_ref;
  out["targetFileRefId"] = o.target_ref;
  out["parentOwnerId"] = o.type == "experimentRun" ? ordered_json("e1") : ordered_json(nullptr);
  out["projectId"] = "p1";
  out["createdAtEpochMs"] = kOccurredAtMs;
  return R"({"status":"recoveries","items":[)" + out.dump() + "]}";
}

std::string operation_state(const SwitchHome& h, const std::string& op) {
  return h.text("SELECT phase || '|' || phase_revision || '|' || settlement_outcome || '|' || db_outcome || '|' || "
                "activation_outcome || '|' || IFNULL(terminal_code, 'NULL') FROM formal_switch_operations WHERE "
                "operation_id='" + op + "'");
}

std::string owned_values(const SwitchHome& h, const SwitchOwner& o) {
  std::string columns;
  for (const auto& c : o.columns) columns += "IFNULL(" + c + ", 'NULL') || '|' || ";
  return h.text("SELECT " + columns + "updated_at FROM " + o.table + " WHERE id='" + o.id + "'");
}

// The owner, binding, old file and success entry of a switch that went through.
void expect_switched(const SwitchHome& h, const SwitchOwner& o, const std::string& op, const ExpectedSwitch& expected) {
  std::string values;
  for (const auto& [key, value] : expected.replacements) values += value.value_or("NULL") + "|";
  EXPECT_EQ(owned_values(h, o), values + "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(h.content(o.old_ref), SwitchHome::post_text(o));
  EXPECT_EQ(h.content(o.target_ref), "# " + o.target_ref + "\n\ntext of " + o.target_ref + "\n");
  EXPECT_EQ(h.text("SELECT current_file_ref_id || '|' || default_manuscript_file_ref_id || '|' || updated_at FROM "
                   "manuscript_bindings WHERE id='" + o.binding + "'"),
            o.target_ref + "|" + o.default_ref + "|" + kOccurredAt);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM operation_logs"), 1);
  EXPECT_EQ(h.text("SELECT id || '|' || operation_type || '|' || source || '|' || module || '|' || status || '|' || "
                   "risk_level || '|' || target || '|' || summary || '|' || related_entities || '|' || warnings || "
                   "errors || skipped || '|' || is_recoverable || '|' || actor_id || '|' || actor_label || '|' || "
                   "refresh_keys || '|' || schema_version || '|' || created_at || '|' || updated_at || '|' || "
                   "formal_switch_operation_id || '|' || IFNULL(feedback, 'NULL') || IFNULL(impact_summary, 'NULL') "
                   "|| IFNULL(deleted_at, 'NULL') || IFNULL(recycle_entry_id, 'NULL') FROM operation_logs"),
            op + "|formal_switch|user|manuscript|success|high|" + o.id + "|Canonical Formal Switch|[]|[][][]|0|" +
                "local_user|Local user|[]|1|" + kOccurredAt + "|" + kOccurredAt + "|" + op + "|NULLNULLNULLNULL");
  EXPECT_EQ(h.text("SELECT confirmation FROM operation_logs"), expected.confirmation);
}

// The owner and its binding as before any switch.
void expect_unswitched_owner(const SwitchHome& h, const SwitchOwner& o) {
  std::string values;
  for (const auto& c : o.columns) values += c + " before|";
  EXPECT_EQ(owned_values(h, o), values + (o.type == "experiment" ? "2024-02-29T09:30:00Z" : "2024-03-01T14:05:00Z"));
  EXPECT_EQ(h.text("SELECT current_file_ref_id || '|' || updated_at FROM manuscript_bindings WHERE id='" + o.binding +
                   "'"),
            o.old_ref + "|2024-01-02T00:00:00.000Z");
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM operation_logs"), 0);
}

hand::Bytes stored_envelope(const SwitchHome& h, const std::string& op) {
  auto& db = h.db();
  auto stmt = db.prepare("SELECT immutable_payload FROM formal_switch_operations WHERE operation_id=?1");
  EXPECT_TRUE(stmt && stmt->bind_text(1, op) && *stmt->step());
  return stmt->column_blob(0);
}

void expect_whole_switch(const SwitchOwner& o) {
  SCOPED_TRACE(o.type);
  SwitchHome h;
  auto input = h.begin_input(o, "op-" + o.id);
  // The experiment's result summary without a value is stored as the empty text.
  if (o.type == "experiment") input["replacements"][3].erase("value");
  const auto expected = expected_switch(h, o, input);
  const std::string op = input["operationId"];

  InvokeRun run;
  const int begin = run.bridge(begin_request(input));
  const int listed = run.bridge({{"action", "listRecoveries"},
                                 {"ownerType", o.type},
                                 {"ownerId", o.id},
                                 {"manuscriptChannel", "primary"}});
  const int again = run.bridge(continue_request(op));
  const int resolve = run.bridge(resolve_request(op, h.activation(o)));
  const int repeated = run.bridge(resolve_request(op, h.activation(o, false)));
  const int after = run.bridge(continue_request(op));
  const int discovered = run.bridge({{"action", "discoverRecoveries"}});
  run.run(h.home());

  EXPECT_EQ(run.ok(begin), activation_required(o, op, expected.finalization));
  EXPECT_EQ(run.ok(listed), recovery_item(o, op, "activation_pending", 5));
  EXPECT_EQ(run.ok(again), activation_required(o, op, expected.finalization));
  EXPECT_EQ(run.ok(resolve), resolved(o, op));
  EXPECT_EQ(run.ok(repeated), resolved(o, op));
  EXPECT_EQ(run.ok(after), resolved(o, op));
  EXPECT_EQ(run.ok(discovered), R"({"status":"recoveries","items":[]})");

  EXPECT_EQ(stored_envelope(h, op), expected.envelope);
  EXPECT_EQ(operation_state(h, op), "resolved|6|APPLIED|COMMITTED|ALREADY_ACTIVE|RESOLVED");
  EXPECT_EQ(h.text("SELECT created_at_epoch_ms || '|' || updated_at_epoch_ms || '|' || resolved_at_epoch_ms FROM "
                   "formal_switch_operations"),
            std::to_string(kOccurredAtMs) + "|" + std::to_string(kOccurredAtMs + 2000) + "|" +
                std::to_string(kOccurredAtMs + 2000));
  expect_switched(h, o, op, expected);
}

}  // namespace

TEST(SwitchThroughInvoke, AnExperimentIsSwitchedOnceAndResolved) { expect_whole_switch(experiment_owner()); }

TEST(SwitchThroughInvoke, ARunIsSwitchedWithItsParentsLifecycleAndProject) { expect_whole_switch(run_owner()); }

TEST(SwitchThroughInvoke, BeginRefusalsWriteNothing) {
  SwitchHome h;
  const auto& o = experiment_owner();
  const auto base = h.begin_input(o, "op-refused");
  const auto with = [&](const std::function<void(json&)>& change) {
    auto input = base;
    change(input);
    return input;
  };
  struct Case {
    const char* what;
    json input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"an owner type in another case", with([](json& i) { i["ownerType"] = "Experiment"; }),
       "FORMAL_SWITCH_REFERENCE_OWNER_NOT_ADMITTED"},
      {"a literature channel", with([](json& i) { i["manuscriptChannel"] = "dedicated_notes"; }),
       "FORMAL_SWITCH_REFERENCE_OWNER_CHANNEL_NOT_ADMITTED"},
      {"a review without its type", with([](json& i) { i["ownerType"] = "review"; }),
       "FORMAL_SWITCH_REVIEW_SUBTYPE_REQUIRED"},
      {"a review type for an experiment", with([](json& i) { i["ownerSubtype"] = "stage"; }),
       "FORMAL_SWITCH_REFERENCE_OWNER_SUBTYPE_FORBIDDEN"},
      {"a time that is not RFC 3339", with([](json& i) { i["occurredAt"] = "2026-01-02 11:04"; }),
       "FORMAL_SWITCH_OCCURRED_AT_INVALID"},
      {"milliseconds one off the text", with([](json& i) { i["occurredAtEpochMs"] = kOccurredAtMs + 1; }),
       "FORMAL_SWITCH_BRIDGE_INPUT_INVALID"},
      {"review evidence for an experiment", with([](json& i) { i["expectedStructuredRevision"] = 0; }),
       "FORMAL_SWITCH_BRIDGE_INPUT_INVALID"},
      {"a blank preview", with([](json& i) { i["previewSnapshotIdentity"] = " "; }),
       "FORMAL_SWITCH_BRIDGE_INPUT_INVALID"},
      {"the target session named as the current one",
       with([](json& i) { i["currentRuntime"]["logicalIdentity"] = "experiment:e1:primary:independent:fr-e1-old"; }),
       "FORMAL_SWITCH_BRIDGE_INPUT_INVALID"},
      {"a blank runtime handle", with([](json& i) { i["targetRuntime"]["actualRuntimeHandle"] = "\t"; }),
       "FORMAL_SWITCH_BRIDGE_INPUT_INVALID"},
      {"a target of another owner",
       with([](json& i) {
         i["targetFileRefId"] = "fr-r1-target";
         i["targetRuntime"]["fileRefId"] = "fr-r1-target";
         i["targetRuntime"]["logicalIdentity"] = "experiment:e1:primary:independent:fr-r1-target";
       }),
       "FORMAL_SWITCH_FILE_REF_IDENTITY_INVALID"},
      {"a target read before its last change", with([](json& i) { i["targetPhysicalRevision"] = "stale"; }),
       "FORMAL_SWITCH_PHYSICAL_REVISION_CONFLICT"},
      {"a post text with a byte-order mark the old file lacks",
       with([](json& i) { i["expectedOldCurrentPostText"] = "\xEF\xBB\xBFtext"; }),
       "FORMAL_SWITCH_OLD_CURRENT_ENCODING_CONFLICT"},
      // Either would be found only once the old file had been rewritten, leaving the
      // owner's slot held by a switch that can neither finish nor be cancelled.
      {"a time in year 0000, which the owner rows cannot be stamped with",
       with([](json& i) {
         i["occurredAt"] = "0000-01-01T00:00:00.000Z";
         i["occurredAtEpochMs"] = -62167219200000;
       }),
       "FORMAL_SWITCH_TIMESTAMP_INVALID"},
      {"a post text over 1 MiB", with([](json& i) { i["expectedOldCurrentPostText"] = std::string(1048577, 'a'); }),
       "MANUSCRIPT_FILE_TOO_LARGE"},
      {"a replacement set without one key", with([](json& i) { i["replacements"].erase(2); }),
       "FORMAL_SWITCH_OWNER_REPLACEMENT_SET_INVALID"},
      {"a default the binding does not name",
       with([](json& i) { i["defaultFileRefId"] = "fr-e1-target"; }), "FORMAL_SWITCH_BINDING_IDENTITY_CONFLICT"},
  };
  const auto before = h.everything();
  InvokeRun run;
  std::vector<int> ids;
  for (const auto& c : cases) ids.push_back(run.bridge(begin_request(c.input)));
  run.run(h.home());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(run.err(ids[i]), cases[i].expected) << cases[i].what;
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM formal_switch_operations"), 0);
  EXPECT_EQ(h.everything(), before);

  // A deleted parent, and an older switch recovery not yet settled.
  h.exec("UPDATE experiments SET deleted_at='2025-01-01T00:00:00Z' WHERE id='e1'");
  InvokeRun deleted;
  const int run_of_deleted = deleted.bridge(begin_request(h.begin_input(run_owner(), "op-run")));
  const int deleted_owner = deleted.bridge(begin_request(base));
  deleted.run(h.home());
  EXPECT_EQ(deleted.err(run_of_deleted), "FORMAL_SWITCH_OWNER_LIFECYCLE_CONFLICT");
  EXPECT_EQ(deleted.err(deleted_owner), "FORMAL_SWITCH_OWNER_LIFECYCLE_CONFLICT");
  h.exec("UPDATE experiments SET deleted_at=NULL WHERE id='e1'");
  {
    auto& db = h.db();
    insert_legacy_recovery(db, "db_commit_unknown", {o.binding, o.old_ref, o.default_ref, o.target_ref});
  }
  InvokeRun undrained;
  const int begin = undrained.bridge(begin_request(with([](json& i) { i["ownerType"] = "Experiment"; })));
  undrained.run(h.home());
  // Checked before anything else, the owner type included.
  EXPECT_EQ(undrained.err(begin), "LEGACY_UNRESOLVED_REFERENCE_RECOVERY_NOT_DRAINED");
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM formal_switch_operations"), 0);
}

TEST(SwitchThroughInvoke, AnEndedProcessLeavesASwitchTheNextOneFinishesOnce) {
  struct Crash {
    std::string point;
    const char* phase;
    int revision;
    const char* settlement;
    const char* db;
  };
  const std::vector<Crash> crashes = {
      {"switch_bridge.prepare.after", "prepared", 0, "APPLIED", "COMMITTED"},
      {"formal_switch.begin_settlement.after", "settlement_started", 1, "APPLIED", "COMMITTED"},
      {"formal_switch.settlement_write.after", "settlement_started", 1, "ALREADY_APPLIED", "COMMITTED"},
      {"formal_switch.begin_db.after", "db_pending", 3, "APPLIED", "COMMITTED"},
      {"store.commit", "db_pending", 3, "APPLIED", "COMMITTED"},
      {"store.commit.after", "db_pending", 3, "APPLIED", "ALREADY_COMMITTED"},
      {"formal_switch.complete_db.after", "db_complete", 4, "APPLIED", "COMMITTED"},
      {"formal_switch.begin_activation.after", "activation_pending", 5, "APPLIED", "COMMITTED"},
  };
  const auto& o = experiment_owner();
  for (const auto& crash : crashes) {
    SCOPED_TRACE(crash.point);
    SwitchHome h;
    const auto input = h.begin_input(o, "op-crash");
    const auto expected = expected_switch(h, o, input);
    InvokeRun ended;
    const int begin = ended.bridge(begin_request(input));
    EXPECT_EQ(std::to_string(ended.run_armed(h.home(), crash.point + "=exit")), kExitedAtFault);
    EXPECT_FALSE(ended.answered(begin));

    InvokeRun next;
    const int discovered = next.bridge({{"action", "discoverRecoveries"}});
    const int continued = next.bridge(continue_request("op-crash"));
    const int resolve = next.bridge(resolve_request("op-crash", h.activation(o)));
    next.run(h.home());
    EXPECT_EQ(next.ok(discovered), recovery_item(o, "op-crash", crash.phase, crash.revision));
    EXPECT_EQ(next.ok(continued), activation_required(o, "op-crash", expected.finalization));
    EXPECT_EQ(next.ok(resolve), resolved(o, "op-crash"));
    EXPECT_EQ(operation_state(h, "op-crash"),
              std::string("resolved|6|") + crash.settlement + "|" + crash.db + "|ALREADY_ACTIVE|RESOLVED");
    expect_switched(h, o, "op-crash", expected);
  }
}

TEST(SwitchThroughInvoke, AProcessKilledMidDriveLeavesASwitchTheNextOneFinishes) {
  SwitchHome h;
  const auto& o = experiment_owner();
  const auto input = h.begin_input(o, "op-killed");
  const auto expected = expected_switch(h, o, input);
  {
    // While the test holds the old file's save lock, the settlement waits for it:
    // the process is killed there, its operation in settlement_started.
    auto lock = tarvend::files::acquire_explicit_save_lock(h.file(o.old_ref));
    ASSERT_TRUE(lock) << lock.error().code;
    const auto line = json{{"id", 1}, {"cmd", kBridge}, {"args", {{"request", begin_request(input)}}}}.dump();
    tarvend::test::InvokeDriver invoke(h.home());
    ASSERT_TRUE(invoke.started());
    invoke.send_line(line);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string phase;
    while (phase != "settlement_started" && std::chrono::steady_clock::now() < deadline) {
      phase = h.text("SELECT IFNULL(MAX(phase), '') FROM formal_switch_operations");
      if (phase != "settlement_started") std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(invoke.kill(), -1) << "the drive ended before it was killed";
    ASSERT_EQ(phase, "settlement_started");
  }
  expect_unswitched_owner(h, o);
  EXPECT_EQ(h.content(o.old_ref), "# fr-e1-old\n\ntext of fr-e1-old\n");

  InvokeRun next;
  const int discovered = next.bridge({{"action", "discoverRecoveries"}});
  const int continued = next.bridge(continue_request("op-killed"));
  const int resolve = next.bridge(resolve_request("op-killed", h.activation(o)));
  next.run(h.home());
  EXPECT_EQ(next.ok(discovered), recovery_item(o, "op-killed", "settlement_started", 1));
  EXPECT_EQ(next.ok(continued), activation_required(o, "op-killed", expected.finalization));
  EXPECT_EQ(next.ok(resolve), resolved(o, "op-killed"));
  EXPECT_EQ(operation_state(h, "op-killed"), "resolved|6|APPLIED|COMMITTED|ALREADY_ACTIVE|RESOLVED");
  expect_switched(h, o, "op-killed", expected);
}

TEST(SwitchThroughInvoke, ASwitchThatCannotGoOnIsParkedWhereItStands) {
  struct Case {
    const char* what;
    std::string ended_at;
    std::function<void(const SwitchHome&)> disturb;
    std::string expected;
    std::string state;
    bool settled;  // whether the old file holds the post text
  };
  const auto& o = experiment_owner();
  const auto edit_target = [&](const SwitchHome& h) { h.write(o.target_ref, "edited target\n"); };
  const std::vector<Case> cases = {
      {"the target edited while prepared", "switch_bridge.prepare.after", edit_target,
       "FORMAL_SWITCH_TARGET_CANDIDATE_CONFLICT",
       "contained|1|UNKNOWN|NOT_APPLIED|PENDING|CONTAINED_CONTINUATION_BLOCKED", false},
      {"the old file edited before its settlement", "formal_switch.begin_settlement.after",
       [&](const SwitchHome& h) { h.write(o.old_ref, "edited old\n"); }, "FORMAL_SWITCH_SETTLEMENT_CONFLICT",
       "contained|2|UNKNOWN|NOT_APPLIED|PENDING|CONTAINED_CONTINUATION_BLOCKED", false},
      // Settled, the database step not begun: the matrix parks it only as blocked.
      {"the target edited after the settlement", "store.write@4", edit_target,
       "FORMAL_SWITCH_TARGET_CANDIDATE_CONFLICT",
       "blocked|3|APPLIED|NOT_APPLIED|PENDING|BLOCKED_MANUAL_ADJUDICATION_REQUIRED", true},
      // In the database step: contained with its outcome unknown.
      {"the target edited before the database step", "formal_switch.begin_db.after", edit_target,
       "FORMAL_SWITCH_TARGET_CANDIDATE_CONFLICT",
       "contained|4|APPLIED|UNKNOWN|PENDING|CONTAINED_CONTINUATION_BLOCKED", true},
      {"the owner renamed before the database step", "formal_switch.begin_db.after",
       [](const SwitchHome& h) { h.exec("UPDATE experiments SET title='renamed' WHERE id='e1'"); },
       "FORMAL_SWITCH_DB_CAS_CONFLICT", "contained|4|APPLIED|UNKNOWN|PENDING|CONTAINED_CONTINUATION_BLOCKED", true},
      {"a success entry of another switch's shape", "formal_switch.begin_db.after",
       [](const SwitchHome& h) {
         h.exec("INSERT INTO operation_logs(id,operation_type,source,module,status,risk_level,target,summary,"
                "confirmation,actor_id,actor_label,created_at,updated_at,formal_switch_operation_id) VALUES('other',"
                "'formal_switch','user','manuscript','success','high','e1','s','{}','me','Me','t','t','op-park')");
       },
       "FORMAL_SWITCH_DB_INCONSISTENT", "blocked|4|APPLIED|NOT_APPLIED|PENDING|BLOCKED_MANUAL_ADJUDICATION_REQUIRED",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SwitchHome h;
    const auto input = h.begin_input(o, "op-park");
    InvokeRun ended;
    ended.bridge(begin_request(input));
    EXPECT_EQ(std::to_string(ended.run_armed(h.home(), c.ended_at + "=exit")), kExitedAtFault);
    c.disturb(h);
    const auto old_text = h.content(o.old_ref);
    const auto target_text = h.content(o.target_ref);

    InvokeRun next;
    const int continued = next.bridge(continue_request("op-park"));
    const int again = next.bridge(continue_request("op-park"));
    const int discovered = next.bridge({{"action", "discoverRecoveries"}});
    const int cancel = next.bridge({{"action", "cancelPrepared"}, {"operationId", "op-park"}, {"occurredAtEpochMs", 1}});
    next.run(h.home());
    EXPECT_EQ(next.err(continued), c.expected);
    EXPECT_EQ(next.err(again), "FORMAL_SWITCH_OPERATION_REQUIRES_ADJUDICATION");
    EXPECT_NE(next.ok(discovered).find("\"phase\":\"" + c.state.substr(0, c.state.find('|')) + "\""),
              std::string::npos);
    EXPECT_EQ(next.err(cancel), "FORMAL_SWITCH_SAFE_CANCEL_NOT_ALLOWED");
    EXPECT_EQ(operation_state(h, "op-park"), c.state);
    // Nothing of the owner moved; the files are as the parked switch left them.
    std::string values;
    for (const auto& column : o.columns) values += column + " before|";
    EXPECT_EQ(owned_values(h, o), values + "2024-02-29T09:30:00Z");
    EXPECT_EQ(h.text("SELECT current_file_ref_id FROM manuscript_bindings WHERE id='b-e1'"), o.old_ref);
    EXPECT_EQ(h.content(o.old_ref), old_text);
    EXPECT_EQ(h.content(o.target_ref), target_text);
    EXPECT_EQ(old_text == SwitchHome::post_text(o), c.settled);
  }
}

TEST(SwitchThroughInvoke, AnActivationNotSeenYetLeavesTheSwitchWaitingForTheNextReport) {
  SwitchHome h;
  const auto& o = experiment_owner();
  const auto input = h.begin_input(o, "op-wait");
  auto independent = h.activation(o);
  independent["logicalIdentity"] = "experiment:e1:primary:independent:fr-e1-target";
  auto shorter = h.activation(o);
  shorter["authoritativeRawByteLength"] = 3;
  InvokeRun run;
  run.bridge(begin_request(input));
  const int not_active = run.bridge(resolve_request("op-wait", h.activation(o, false)));
  const int other_session = run.bridge(resolve_request("op-wait", independent));
  const int wrong_length = run.bridge(resolve_request("op-wait", shorter));
  const int listed = run.bridge({{"action", "discoverRecoveries"}});
  const int active = run.bridge(resolve_request("op-wait", h.activation(o)));
  run.run(h.home());
  EXPECT_EQ(run.err(not_active), "FORMAL_SWITCH_ACTIVATION_CONVERGENCE_UNKNOWN");
  EXPECT_EQ(run.err(other_session), "FORMAL_SWITCH_ACTIVATION_CONVERGENCE_UNKNOWN");
  EXPECT_EQ(run.err(wrong_length), "FORMAL_SWITCH_ACTIVATION_ACTUAL_TARGET_CONFLICT");
  EXPECT_EQ(run.ok(listed), recovery_item(o, "op-wait", "activation_pending", 5));
  EXPECT_EQ(run.ok(active), resolved(o, "op-wait"));
  EXPECT_EQ(operation_state(h, "op-wait"), "resolved|6|APPLIED|COMMITTED|ALREADY_ACTIVE|RESOLVED");
}

TEST(SwitchThroughInvoke, ABrokenCleanupStateFailsTheBeginAfterItsOperationWasPrepared) {
  SwitchHome h;
  const auto& o = experiment_owner();
  const auto input = h.begin_input(o, "op-poisoned");
  const auto expected = expected_switch(h, o, input);
  InvokeRun broken;
  const int first = broken.bridge(begin_request(input));
  const int repeated = broken.bridge(begin_request(input));
  const int continued = broken.bridge(continue_request("op-poisoned"));
  EXPECT_EQ(broken.run_armed(h.home(), "switch_bridge.target_cleanup.locked=fail"), 0);
  EXPECT_EQ(broken.err(first), "FORMAL_SWITCH_TARGET_CLEANUP_PROCESS_STATE_POISONED");
  EXPECT_EQ(broken.err(repeated), "FORMAL_SWITCH_TARGET_CLEANUP_PROCESS_STATE_POISONED");
  EXPECT_EQ(broken.ok(continued), activation_required(o, "op-poisoned", expected.finalization));
}
