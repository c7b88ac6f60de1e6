// The bridge command driven exactly as the page drives it: tarvend-invoke on a
// temporary data directory, with operations written into the database file around
// envelopes built by hand, and the file looked at afterwards.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "canonical_fixture.hpp"
#include "invoke_run.hpp"
#include "records_fixture.hpp"
#include "store/sqlite.hpp"
#include "test_support.hpp"

namespace hand = tarvend::test::canonical;
namespace sqlite = tarvend::store::sqlite;
using nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using tarvend::test::bridge::InvokeRun;
using tarvend::test::bridge::kBridge;
using tarvend::test::bridge::insert_legacy_recovery;
using tarvend::test::bridge::open_database;

namespace {

json with_fields(json record, const json& fields) {
  record.update(fields);
  return record;
}

// A data directory made by the real start-up, with the owners the operations name
// and the files and binding an older experiment switch recovery names.
void make_home_with_owners(const std::filesystem::path& home) {
  namespace records = tarvend::test::records;
  // Owners come before the rows that name them: e1 before its run r1, the files before the
  // binding. The project ids return in the expected summaries, p1 for e1 and r1, p9 for lit1. The
  // review rv1 gets no row here, and its summaries are expected without a project.
  const std::vector<std::pair<std::string, json>> rows = {
      {"experiments", records::experiment("e1", "p1")},
      {"experiment_runs", records::run("r1", "e1", "p1")},
      {"literatures", with_fields(records::sample_record("literatures", "lit1"), {{"primary_project_id", "p9"}})},
      {"result_items", with_fields(records::sample_record("result_items", "ri1"), {{"project_id", "p2"}})},
      {"file_refs",
       with_fields(records::sample_record("file_refs", "f-old"), {{"owner_type", "experiment"}, {"owner_id", "e1"}})},
      {"file_refs", with_fields(records::sample_record("file_refs", "f-default"),
                                {{"owner_type", "experiment"}, {"owner_id", "e1"}})},
      {"file_refs", with_fields(records::sample_record("file_refs", "f-target"),
                                {{"owner_type", "experiment"}, {"owner_id", "e1"}})},
      {"manuscript_bindings", with_fields(records::sample_record("manuscript_bindings", "b1"),
                                          {{"owner_type", "experiment"}, {"owner_id", "e1"}})},
  };
  InvokeRun setup;
  std::vector<int> saves;
  for (const auto& [table, record] : rows) {
    saves.push_back(setup.request("db_save_record", {{"tableName", table}, {"record", record}}));
  }
  // This start also creates the database file. open_database opens without the create flag, so a
  // test can write its own rows only after it.
  setup.run(home);
  for (int id : saves) EXPECT_EQ(setup.ok(id), "null");
}

// The three file reference ids are made from the operation id, op-a giving fr-old-op-a,
// fr-default-op-a and fr-target-op-a, so a summary that mixes up two operations, or two references
// of one, is caught.
hand::EnvelopeShape envelope_shape(const std::string& id, const std::string& owner_type, const std::string& owner_id,
                        const std::string& channel, std::int64_t created) {
  hand::EnvelopeShape s;
  s.operation_id = id;
  s.owner_type = owner_type;
  s.owner_id = owner_id;
  s.channel = channel;
  s.created_at = created;
  s.old_current = "fr-old-" + id;
  s.default_ref = "fr-default-" + id;
  s.target = "fr-target-" + id;
  return s;
}

// The columns and the payload are both built from s, but the subtype reaches them by two ways: the
// payload takes it from s, the column from the last argument. For a review a caller passes the
// same text to review_shape and here. A row with the default state is expected as prepared at
// revision 0. A failed assertion leaves this helper, not the calling test.
void insert(sqlite::Connection& db, const hand::EnvelopeShape& s, const hand::RowState& state = {},
            const std::string& subtype = "") {
  ASSERT_EQ(hand::insert_operation_row(db, hand::columns_of(s, subtype), hand::envelope_bytes(s), state), "ok")
      << s.operation_id;
}

hand::EnvelopeShape review_shape(const std::string& id, const std::string& subtype, std::int64_t created) {
  auto s = envelope_shape(id, "review", "rv1", "primary", created);
  s.owner_subtype = hand::str(subtype);
  return s;
}

// The expected summary, member by member.
std::string summary(const hand::EnvelopeShape& s, const std::optional<std::string>& subtype, const std::string& phase,
                    int revision, const std::optional<std::string>& terminal, const std::optional<std::string>& parent,
                    const std::optional<std::string>& project) {
  const auto or_null = [](const std::optional<std::string>& t) { return t ? OrderedJson(*t) : OrderedJson(nullptr); };
  // The ordered type keeps the members as they are assigned, where plain json would sort them by
  // name. The text is compared with the reply's bytes, so the order of these lines is part of the
  // expectation. An absent value is written as null, not left out.
  OrderedJson o;
  o["operationId"] = s.operation_id;
  o["ownerType"] = s.owner_type;
  o["ownerId"] = s.owner_id;
  o["manuscriptChannel"] = s.channel;
  o["ownerSubtype"] = or_null(subtype);
  o["phase"] = phase;
  o["phaseRevision"] = revision;
  o["terminalCode"] = or_null(terminal);
  o["oldCurrentFileRefId"] = s.old_current;
  o["defaultFileRefId"] = s.default_ref;
  o["targetFileRefId"] = s.target;
  o["parentOwnerId"] = or_null(parent);
  o["projectId"] = or_null(project);
  o["createdAtEpochMs"] = s.created_at;
  return o.dump();
}

// The finished summaries are joined as text and not parsed again, so the order of the items and
// their exact bytes are compared.
std::string recoveries(const std::vector<std::string>& items) {
  std::string out = R"({"status":"recoveries","items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]}";
}

// A subtype of nullopt leaves the member out, while json(nullptr) sends it as an explicit null.
// The lists for kinds without a subtype use both forms.
json list_request(const std::string& owner_type, const std::string& owner_id, const std::string& channel,
                  const std::optional<json>& subtype = std::nullopt) {
  json r = {
      {"action", "listRecoveries"}, {"ownerType", owner_type}, {"ownerId", owner_id}, {"manuscriptChannel", channel}};
  if (subtype) r["ownerSubtype"] = *subtype;
  return r;
}

json with_member(json object, const std::string& key, json value) {
  object[key] = std::move(value);
  return object;
}

json cancel_request(const std::string& id, std::int64_t at) {
  return {{"action", "cancelPrepared"}, {"operationId", id}, {"occurredAtEpochMs", at}};
}

std::string argument_error(const std::string& message) {
  return "invalid args `request` for command `reference_owner_formal_switch_bridge`: " + message;
}

// GoogleTest makes a new fixture object for each test, so each starts on its own temporary
// directory and sees no operation written by another.
class BridgeThroughInvoke : public ::testing::Test {
 protected:
  const std::filesystem::path& home() const { return home_.path(); }
  tarvend::test::TempDir home_;
};

}  // namespace

TEST_F(BridgeThroughInvoke, LegacyDrainIsReportedAndBlocksTheListsUntilDrained) {
  make_home_with_owners(home());
  InvokeRun fresh;
  const int drain = fresh.bridge({{"action", "inspectLegacyDrain"}});
  const int discover = fresh.bridge({{"action", "discoverRecoveries"}});
  fresh.run(home());
  EXPECT_EQ(fresh.ok(drain), R"({"status":"legacyDrain","experimentUnresolved":0,"experimentPreparedOrUnknown":0,)"
                             R"("experimentRunUnresolved":0,"experimentRunPreparedOrUnknown":0})");
  EXPECT_EQ(fresh.ok(discover), R"({"status":"recoveries","items":[]})");

  {
    // The block ends the connection's life before the program is started on the same file.
    auto db = open_database(home());
    // This one recovery is expected in two counts, the unresolved and the prepared or unknown,
    // while both counts for runs stay 0.
    insert_legacy_recovery(db, "writeback_unknown");
  }
  // A new object is needed: an InvokeRun keeps its request lines after a run, so using the first
  // one again would send its two requests a second time.
  InvokeRun undrained;
  const int counts = undrained.bridge({{"action", "inspectLegacyDrain"}});
  const int list = undrained.bridge(list_request("experiment", "e1", "primary"));
  // On a drained home an owner type or channel that is not admitted gets its own code, as the next
  // test shows. Here the drain's code has to come first.
  const int bad_owner = undrained.bridge(list_request("project", "x", "nowhere"));
  const int all = undrained.bridge({{"action", "discoverRecoveries"}});
  const int cancel = undrained.bridge(cancel_request("op-none", 1));
  undrained.run(home());
  EXPECT_EQ(undrained.ok(counts), R"({"status":"legacyDrain","experimentUnresolved":1,"experimentPreparedOrUnknown":1,)"
                                  R"("experimentRunUnresolved":0,"experimentRunPreparedOrUnknown":0})");
  EXPECT_EQ(undrained.err(list), "LEGACY_UNRESOLVED_REFERENCE_RECOVERY_NOT_DRAINED");
  EXPECT_EQ(undrained.err(bad_owner), "LEGACY_UNRESOLVED_REFERENCE_RECOVERY_NOT_DRAINED");
  EXPECT_EQ(undrained.err(all), "LEGACY_UNRESOLVED_REFERENCE_RECOVERY_NOT_DRAINED");
  // Cancelling does not wait for the drain.
  EXPECT_EQ(undrained.err(cancel), "NOT_FOUND");
}

// The home is not prepared, so no owner or operation is there before the run. The refusals have to
// come from the request itself, or from an operation id that finds no row.
TEST_F(BridgeThroughInvoke, RequestsAreRefusedInTheirOrderAndWriteNothing) {
  const json runtime = {{"actualRuntimeHandle", "h"},
                        {"runtimeGeneration", 1},
                        {"runtimeConsumerId", "c"},
                        {"logicalIdentity", "l"},
                        {"fileRefId", "f"}};
  json activation = runtime;
  activation.update({{"exactActive", true}, {"authoritativePhysicalRevision", "r"}, {"authoritativeRawByteLength", 1}});
  // Complete, so that the reader accepts it, but wrong in more than one value: "t" is no time and
  // the replacement set is empty. The time's code is the one expected, so the time is checked
  // before the set.
  const json begin_input = {{"ownerType", "experiment"},
                            {"ownerId", "e1"},
                            {"manuscriptChannel", "primary"},
                            {"operationId", "op-new"},
                            {"occurredAt", "t"},
                            {"occurredAtEpochMs", 1},
                            {"oldCurrentFileRefId", "a"},
                            {"defaultFileRefId", "b"},
                            {"targetFileRefId", "c"},
                            {"oldCurrentPhysicalRevision", "r"},
                            {"targetPhysicalRevision", "r"},
                            {"expectedOldCurrentPostText", ""},
                            {"replacements", json::array()},
                            {"previewSnapshotIdentity", "p"},
                            {"currentRuntime", runtime},
                            {"targetRuntime", runtime}};
  struct Case {
    json request;
    std::string expected;
  };
  // The first row has a wrong owner type and a wrong channel, the third a wrong channel and a
  // subtype an experiment may not have; the code expected is that of the earlier check. Names are
  // matched by case, so "Experiment" and "Stage" are refused. A review's missing type and its
  // unknown type have different codes.
  const std::vector<Case> cases = {
      // Owner type, then channel, then subtype.
      {list_request("Experiment", "e1", "nowhere"), "FORMAL_SWITCH_REFERENCE_OWNER_NOT_ADMITTED"},
      {list_request("literature", "lit1", "primary"), "FORMAL_SWITCH_REFERENCE_OWNER_CHANNEL_NOT_ADMITTED"},
      {list_request("experiment", "e1", "dedicated_notes", "Stage"),
       "FORMAL_SWITCH_REFERENCE_OWNER_CHANNEL_NOT_ADMITTED"},
      {list_request("experiment", "e1", "primary", "stage"), "FORMAL_SWITCH_REFERENCE_OWNER_SUBTYPE_FORBIDDEN"},
      {list_request("review", "rv1", "primary"), "FORMAL_SWITCH_REVIEW_SUBTYPE_REQUIRED"},
      {list_request("review", "rv1", "primary", "Stage"), "FORMAL_SWITCH_REVIEW_SUBTYPE_INVALID"},
      // The reader's refusals come back as the registry's argument error.
      {{{"action", "listRecoveries"}, {"ownerType", "experiment"}, {"manuscriptChannel", "primary"}},
       argument_error("missing field `ownerId`")},
      {{{"action", "cancel"}},
       argument_error("unknown variant `cancel`, expected one of `inspectLegacyDrain`, "
                      "`begin`, `continue`, `resolveActivation`, `cleanupTarget`, "
                      "`listRecoveries`, `discoverRecoveries`, `cancelPrepared`")},
      {with_member(cancel_request("op", 0), "occurredAtEpochMs", "0"),
       argument_error("occurredAtEpochMs: invalid type: string \"0\", expected i64")},
      // Read whole and checked; nothing is written.
      {{{"action", "begin"}, {"input", begin_input}}, "FORMAL_SWITCH_OCCURRED_AT_INVALID"},
      {{{"action", "continue"}, {"operationId", "op"}, {"occurredAt", "t"}, {"occurredAtEpochMs", 1}}, "NOT_FOUND"},
      {{{"action", "resolveActivation"}, {"operationId", "op"}, {"activation", activation}, {"occurredAtEpochMs", 1}},
       "NOT_FOUND"},
      {{{"action", "cleanupTarget"},
        {"operationId", "op"},
        {"cleanup",
         {{"expectedRevision", "r"},
          {"expectedPreByteLength", 0},
          {"expectedPostText", ""},
          {"exactMarkerSpans", json::array()}}}},
       "NOT_FOUND"},
      {{{"action", "begin"}, {"input", with_member(begin_input, "currentRuntime", json::object())}},
       argument_error("input.currentRuntime: missing field `actualRuntimeHandle`")},
      // A value of the wrong type is named by its whole path in the request.
      {{{"action", "begin"},
        {"input", with_member(begin_input, "currentRuntime",
                              with_member(begin_input["currentRuntime"], "runtimeGeneration", "5"))}},
       argument_error("input.currentRuntime.runtimeGeneration: invalid type: string \"5\", expected u64")},
  };
  InvokeRun run;
  std::vector<int> ids;
  // ids[i] belongs to cases[i]. One program answers the whole table and has to exit with 0, so a
  // refusal must not stop the lines after it.
  for (const auto& c : cases) ids.push_back(run.bridge(c.request));
  const int no_request = run.request(kBridge, json::object());
  run.run(home());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(run.err(ids[i]), cases[i].expected) << cases[i].request;
  EXPECT_EQ(run.err(no_request),
            "invalid args `request` for command `reference_owner_formal_switch_bridge`: command "
            "reference_owner_formal_switch_bridge missing required key request");
  auto db = open_database(home());
  EXPECT_EQ(*sqlite::query_int(db, "SELECT COUNT(*) FROM formal_switch_operations"), 0);
}

TEST_F(BridgeThroughInvoke, PendingOperationsAreListedDiscoveredAndCancelled) {
  make_home_with_owners(home());
  // The creation times do not follow the ids, so sorting by id alone would fail: b at 1000, c and
  // d at 2000, a at 3000, g at 4000, h at 5000. The id settles the tie between c and d. e at 500
  // and f at 100 would come first if finished operations were not left out.
  const auto op_a = envelope_shape("op-a", "experiment", "e1", "primary", 3000);
  const auto op_b = envelope_shape("op-b", "experimentRun", "r1", "primary", 1000);
  const auto op_c = envelope_shape("op-c", "literature", "lit1", "dedicated_notes", 2000);
  const auto op_d = review_shape("op-d", "stage", 2000);
  auto op_e = envelope_shape("op-e", "resultItem", "ri1", "primary", 500);
  // op-f shares its owner and channel with op-a, so the list for e1 has to leave it out by its
  // state.
  auto op_f = envelope_shape("op-f", "experiment", "e1", "primary", 100);
  op_f.entry_kind = "REPAIR_CONFIRMED_SWITCH";
  const auto op_g = review_shape("op-g", "periodic", 4000);
  const auto op_h = envelope_shape("op-h", "literature", "lit1", "literature_outline", 5000);
  {
    auto db = open_database(home());
    insert(db, op_a);
    insert(db, op_b);
    insert(db, op_c, hand::contained_state());
    insert(db, op_d, hand::blocked_state(), "stage");
    insert(db, op_e, hand::resolved_state(600));
    insert(db, op_f, hand::cancelled_state(150));
    insert(db, op_g, {}, "periodic");
    insert(db, op_h);
  }
  const auto a = summary(op_a, std::nullopt, "prepared", 0, std::nullopt, std::nullopt, "p1");
  const auto b = summary(op_b, std::nullopt, "prepared", 0, std::nullopt, "e1", "p1");
  // A terminal code does not mean finished: the contained and the blocked operation carry one and
  // are still expected in the lists.
  const auto c = summary(op_c, std::nullopt, "contained", 1, "CONTAINED_CONTINUATION_BLOCKED", std::nullopt, "p9");
  const auto d =
      summary(op_d, "stage", "blocked", 1, "BLOCKED_MANUAL_ADJUDICATION_REQUIRED", std::nullopt, std::nullopt);
  const auto g = summary(op_g, "periodic", "prepared", 0, std::nullopt, std::nullopt, std::nullopt);
  const auto h = summary(op_h, std::nullopt, "prepared", 0, std::nullopt, std::nullopt, "p9");

  // The requests take effect in the order they are sent: the first discovery comes ahead of the
  // cancellations and still shows op-a, the last one follows them and must not.
  InvokeRun run;
  const int discover = run.bridge({{"action", "discoverRecoveries"}});
  const int experiment = run.bridge(list_request("experiment", "e1", "primary"));
  const int run_list = run.bridge(list_request("experimentRun", "r1", "primary", json(nullptr)));
  const int notes = run.bridge(list_request("literature", "lit1", "dedicated_notes"));
  const int outline = run.bridge(list_request("literature", "lit1", "literature_outline"));
  const int stage = run.bridge(list_request("review", "rv1", "primary", "stage"));
  const int periodic = run.bridge(list_request("review", "rv1", "primary", "periodic"));
  // rv1 has operations for stage and periodic but none for custom; a valid type without operations
  // gives an empty list, not an error.
  const int custom = run.bridge(list_request("review", "rv1", "primary", "custom"));
  const int resolved_owner = run.bridge(list_request("resultItem", "ri1", "primary"));
  const int cancel = run.bridge(cancel_request("op-a", 9000));
  // Cancelling cannot be repeated: op-a has left the prepared phase by now, and the later time
  // 9001 must not reach its row.
  const int cancel_again = run.bridge(cancel_request("op-a", 9001));
  const int cancel_contained = run.bridge(cancel_request("op-c", 9002));
  const int cancel_unknown = run.bridge(cancel_request("op-unknown", 9003));
  const int after = run.bridge({{"action", "discoverRecoveries"}});
  run.run(home());

  // Creation time first, then operation id; resolved and cancelled ones are out.
  EXPECT_EQ(run.ok(discover), recoveries({b, c, d, a, g, h}));
  EXPECT_EQ(run.ok(experiment), recoveries({a}));
  EXPECT_EQ(run.ok(run_list), recoveries({b}));
  EXPECT_EQ(run.ok(notes), recoveries({c}));
  EXPECT_EQ(run.ok(outline), recoveries({h}));
  EXPECT_EQ(run.ok(stage), recoveries({d}));
  EXPECT_EQ(run.ok(periodic), recoveries({g}));
  EXPECT_EQ(run.ok(custom), recoveries({}));
  EXPECT_EQ(run.ok(resolved_owner), recoveries({}));
  EXPECT_EQ(run.ok(cancel), R"({"status":"canceled","operationId":"op-a"})");
  EXPECT_EQ(run.err(cancel_again), "FORMAL_SWITCH_SAFE_CANCEL_NOT_ALLOWED");
  EXPECT_EQ(run.err(cancel_contained), "FORMAL_SWITCH_SAFE_CANCEL_NOT_ALLOWED");
  EXPECT_EQ(run.err(cancel_unknown), "NOT_FOUND");
  EXPECT_EQ(run.ok(after), recoveries({b, c, d, g, h}));

  auto db = open_database(home());
  // In SQL one null part makes the whole concatenation null, so this text also proves that the
  // nine columns are set.
  auto row = sqlite::query_value(db,
                                 "SELECT phase || '|' || phase_revision || '|' || settlement_outcome || '|' || "
                                 "db_outcome || '|' || activation_outcome || '|' || terminal_code || '|' || "
                                 "updated_at_epoch_ms || '|' || resolved_at_epoch_ms || '|' || created_at_epoch_ms "
                                 "FROM formal_switch_operations WHERE operation_id='op-a'");
  ASSERT_TRUE(row && *row);
  // The cancellation raises the revision from 0 to 1 and puts its own time, 9000, into both the
  // update and the resolution column, while the creation time stays 3000.
  EXPECT_EQ(std::get<std::string>(**row), "cancelled_safe|1|UNKNOWN|NOT_APPLIED|PENDING|CANCELLED_SAFE|9000|9000|3000");
  // Nothing else was touched: no log entry, no other operation.
  EXPECT_EQ(*sqlite::query_int(db, "SELECT COUNT(*) FROM operation_logs"), 0);
  // The ids left out were cancelled in this run or inserted in a later state, so op-b, op-g and
  // op-h must still be at revision 0. op-c and op-d are covered by the second discovery, which
  // expects their summaries unchanged.
  EXPECT_EQ(*sqlite::query_int(db,
                               "SELECT COUNT(*) FROM formal_switch_operations WHERE phase_revision > 0 AND "
                               "operation_id NOT IN ('op-a','op-c','op-d','op-e','op-f')"),
            0);
}

TEST_F(BridgeThroughInvoke, OneOperationThatFailsItsCheckFailsTheWholeList) {
  make_home_with_owners(home());
  const auto base = home() / "local.morvik.desktop";
  struct Case {
    const char* what;
    std::function<void(sqlite::Connection&)> write;
    const char* expected;
  };
  const auto bad = envelope_shape("op-bad", "experiment", "e1", "primary", 2000);
  const std::vector<Case> cases = {
      {"a payload under another digest",
       [&](auto& db) {
         // Columns and payload agree in this row; what differs is the digest stored with them,
         // given as the last argument.
         ASSERT_EQ(
             hand::insert_operation_row(db, hand::columns_of(bad), hand::envelope_bytes(bad), {}, hand::filled(0x00)),
             "ok");
       },
       "PAYLOAD_INTEGRITY_CONFLICT"},
      {"an identity column that differs from the payload",
       [&](auto& db) {
         // The columns name e1 and the payload e-other. The list for e1 still meets the row,
         // because it is found by its column.
         auto other_owner = bad;
         other_owner.owner_id = "e-other";
         ASSERT_EQ(hand::insert_operation_row(db, hand::columns_of(bad), hand::envelope_bytes(other_owner)), "ok");
       },
       "MATERIALIZED_ENVELOPE_IDENTITY_MISMATCH"},
      {"a trailing byte",
       [&](auto& db) {
         auto bytes = hand::envelope_bytes(bad);
         bytes.push_back(0);
         ASSERT_EQ(hand::insert_operation_row(db, hand::columns_of(bad), bytes), "ok");
       },
       "CANONICAL_TRAILING_BYTES"},
      {"a null review type",
       [&](auto& db) {
         // In the payload an explicit null is refused, although a list request for a kind without
         // subtypes may carry one.
         auto null_subtype = bad;
         null_subtype.owner_subtype = hand::null();
         ASSERT_EQ(hand::insert_operation_row(db, hand::columns_of(bad), hand::envelope_bytes(null_subtype)), "ok");
       },
       "CANONICAL_OWNER_SUBTYPE_TAG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tarvend::test::TempDir copy;
    // The whole folder is copied, with whatever the database keeps beside its file, after the
    // set-up run has ended. Each case then holds one bad row of its own, so a row from an earlier
    // case cannot cause its error.
    std::filesystem::copy(base, copy.path() / "local.morvik.desktop", std::filesystem::copy_options::recursive);
    {
      auto db = open_database(copy.path());
      // The good operation is the older one, 1000 against 2000, so it sorts first. Discovery has
      // to fail even so, and not answer with the part that could be read.
      insert(db, envelope_shape("op-good", "experimentRun", "r1", "primary", 1000));
      c.write(db);
    }
    InvokeRun run;
    const int discover = run.bridge({{"action", "discoverRecoveries"}});
    const int list = run.bridge(list_request("experiment", "e1", "primary"));
    const int other_owner = run.bridge(list_request("experimentRun", "r1", "primary"));
    // op-bad is in the same prepared state from which op-a could be cancelled, so the refusal
    // comes from the check of the row and not from its phase.
    const int cancel = run.bridge(cancel_request("op-bad", 5000));
    run.run(copy.path());
    EXPECT_EQ(run.err(discover), c.expected);
    EXPECT_EQ(run.err(list), c.expected);
    // The damage stays with its owner: the list for r1 does not meet the bad row of e1, while
    // discovery covers both owners and fails.
    EXPECT_NE(run.ok(other_owner).find("\"op-good\""), std::string::npos);
    EXPECT_EQ(run.err(cancel), c.expected);
  }
}
