// Refusals that quote a value the caller sent, driven through tarvend-invoke: a value
// within the bound is quoted byte for byte, a longer one as its first 64 bytes, "…"
// and its length, so that no argument, however long, makes a long answer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "envelope_fixture.hpp"
#include "invoke_driver.hpp"
#include "test_support.hpp"

using namespace tarvend;
using nlohmann::ordered_json;

namespace {

constexpr const char* kEpoch = "c56a4180-65aa-42ec-a945-5fd21dec0538";
constexpr const char* kBoundAt = "2024-01-01T00:00:00Z";

// A planning snapshot with one direction and one change-log entry, and `projects`.
ordered_json snapshot_with_projects(const ordered_json& projects) {
  // The ordered JSON type keeps members in the order they are added, so the envelope is sent in
  // the order written here.
  ordered_json snapshot = {{"app", "MorVik"}, {"schemaVersion", 1}, {"exportedAt", "2024-05-16T08:00:00.000Z"}};
  // Every list starts out empty, and three of them are replaced below. The one direction has the
  // id d1, so a project that names any other direction is an orphan.
  for (const char* key : {"researchDirections", "projects", "routeNodes", "routeCheckpoints", "tasks",
                          "taskCheckpoints", "reviews", "researchRoutines", "routineCheckIns", "experimentSummaries",
                          "entityLinks", "changeLogs"}) {
    snapshot[key] = ordered_json::array();
  }
  snapshot["researchDirections"] = ordered_json::array({{{"id", "d1"}, {"title", "Default direction"}}});
  snapshot["changeLogs"] = ordered_json::array({{{"id", "c1"}, {"action", "planning.initialized"}}});
  snapshot["projects"] = projects;
  return {{"envelopeVersion", 1}, {"repositoryEpoch", kEpoch}, {"revision", "0"}, {"snapshot", snapshot}};
}

// The owner id is fixed, so two calls with the same owner type and channel speak of the same
// binding. The defaults describe a binding that does not exist yet.
ordered_json binding_write(const std::string& operation, const std::string& owner_type, const std::string& channel,
                           ordered_json extra = ordered_json::object()) {
  ordered_json input = {{"operation", operation},
                        {"ownerType", owner_type},
                        {"ownerId", "lit-1"},
                        {"manuscriptChannel", channel},
                        {"expected", {{"exists", false}}},
                        {"occurredAt", kBoundAt}};
  // A member of `extra` replaces the default of the same name as a whole: an `expected` given
  // there drops {"exists": false} and is not merged with it.
  for (auto& [key, value] : extra.items()) input[key] = value;
  return {{"input", input}};
}

// Only the response format varies. The rest is fixed, so a refusal that differs between two calls
// differs because of the format.
ordered_json stream_request(const ordered_json& response_format) {
  ordered_json request = {{"promptEnvelope", test::ai_gateway::normal_qa_envelope()},
                          {"expectedConfigurationRevision", 1},
                          {"requestId", "r1"},
                          {"conversationId", "c1"},
                          {"triggerMessageId", "m1"},
                          {"callAttemptId", "r1"},
                          {"responseFormat", response_format}};
  return {{"request", request}, {"onEvent", "channel:9"}};
}

}  // namespace

// One program serves all the cases, and each case is refused twice, first with a short value and
// then with a long one. The texts are compared in full, so a refused request must leave nothing
// behind that would change a later refusal.
TEST(RefusalQuotes, EveryCommandQuotesALongValueAsAnExcerptAndAShortOneWhole) {
  test::TempDir home;
  test::InvokeDriver program(home.path());
  // The planning imports below send this session along, so it must be registered before the cases
  // run.
  const nlohmann::json session =
      program.ok("planning_authority_register_producer", {{"challengeChannel", "channel:1"}});
  // A binding to point at a file reference that does not exist.
  program.ok("db_write_manuscript_binding", binding_write("ensure", "literature", "literature_outline",
                                                          {{"bindingId", "b1"}}));

  using Args = std::function<ordered_json(const std::string&)>;
  // Turns a command and a builder of its arguments into a function from the value to the text of
  // the refusal. The command and the builder are captured by copy because the function is kept in
  // the list of cases and called after this call has returned; the program is captured by
  // reference and outlives the list.
  auto refusal_of = [&program](const std::string& command, const Args& args) {
    return [&program, command, args](const std::string& value) { return program.err_text(command, args(value)); };
  };
  // The value as the argument `key` beside the arguments `others`.
  auto as_argument = [&refusal_of](const std::string& command, const std::string& key, const ordered_json& others) {
    return refusal_of(command, [key, others](const std::string& value) {
      // The captured arguments are const inside the lambda, so each call fills in a copy of its
      // own.
      ordered_json args = others;
      args[key] = value;
      return args;
    });
  };
  // A refusal is expected to be `before`, the quoted value and `after`, with nothing else around
  // them.
  struct Case {
    std::string name;
    // Sends the value wherever the case puts it, which may be an argument, a nested member, a
    // member's name or a dialog's answer, and returns the refusal.
    std::function<std::string(const std::string&)> refused;
    std::string before;  // the refusal up to the quoted value
    // Empty where the refusal ends with the quoted value.
    std::string after = "";
    bool quoted_as_json = false;  // the value written as a JSON text ("…")
  };
  // The refusal shared by the commands that take a table name, whether they read, write or delete.
  const std::string table = "unsupported SQLite table: ";
  const ordered_json one = {{"id", "x"}};
  // Some cases capture the session and the program by reference, which is sound as long as the
  // list is used only within this test body.
  const std::vector<Case> cases = {
      {"get", as_argument("db_get_record", "tableName", one), table},
      {"list", as_argument("db_list_records", "tableName", ordered_json::object()), table},
      {"count", as_argument("db_count_records", "tableName", ordered_json::object()), table},
      {"get deleted", as_argument("db_get_deleted_record", "tableName", one), table},
      {"list deleted", as_argument("db_list_deleted_records", "tableName", ordered_json::object()), table},
      {"soft delete",
       as_argument("db_soft_delete_record", "tableName", {{"id", "x"}, {"updatedAt", "t"}, {"deletedAt", "t"}}), table},
      {"restore", as_argument("db_restore_record", "tableName", {{"id", "x"}, {"updatedAt", "t"}}), table},
      {"hard delete", as_argument("db_hard_delete_record", "tableName", one), table},
      {"save", as_argument("db_save_record", "tableName", {{"record", one}}), table},
      {"update", as_argument("db_update_record", "tableName", {{"id", "x"}, {"record", {{"title", "t"}}}}), table},
      {"binding read, owner type",
       as_argument("db_read_manuscript_binding_identity", "ownerType",
                   {{"ownerId", "o"}, {"manuscriptChannel", "primary"}}),
       "MANUSCRIPT_BINDING_OWNER_UNSUPPORTED: "},
      {"binding read, channel",
       as_argument("db_read_manuscript_binding_identity", "manuscriptChannel",
                   {{"ownerType", "literature"}, {"ownerId", "o"}}),
       "MANUSCRIPT_BINDING_CHANNEL_INVALID: literature/"},
      {"binding write, owner type",
       refusal_of("db_write_manuscript_binding", [](auto v) { return binding_write("ensure", v, "primary"); }),
       "MANUSCRIPT_BINDING_OWNER_UNSUPPORTED: "},
      {"binding write, channel",
       refusal_of("db_write_manuscript_binding", [](auto v) { return binding_write("ensure", "literature", v); }),
       "MANUSCRIPT_BINDING_CHANNEL_INVALID: literature/"},
      {"binding write, operation",
       refusal_of("db_write_manuscript_binding",
                  [](auto v) { return binding_write(v, "literature", "dedicated_notes"); }),
       "MANUSCRIPT_BINDING_OPERATION_UNSUPPORTED: "},
      {"binding write, file reference",
       refusal_of("db_write_manuscript_binding",
                  [](auto v) {
                    // Points at the binding ensured at the start of the test: same owner, same
                    // channel, and its kBoundAt as the expected time. The binding side of the
                    // request is thus in order, and the refusal is about the file reference.
                    return binding_write("setCurrent", "literature", "literature_outline",
                                         {{"fileRefId", v}, {"expected", {{"exists", true}, {"updatedAt", kBoundAt}}}});
                  }),
       "MANUSCRIPT_BINDING_FILE_REF_NOT_FOUND: currentFileRefId/"},
      {"output lifecycle owner type",
       refusal_of("commit_output_lifecycle_transaction",
                  [](auto v) {
                    // The value under test is the owner type. The empty log record and the null
                    // recycle members only fill the request, as the expected refusal speaks of the
                    // owner type alone.
                    return ordered_json{{"input",
                                         {{"mode", "recycle"},
                                          {"ownerType", v},
                                          {"ownerId", "o"},
                                          {"occurredAt", "t"},
                                          {"operationLogRecord", ordered_json::object()},
                                          {"recycleEntryRecord", nullptr},
                                          {"recycleEntryId", nullptr}}}};
                  }),
       "OUTPUT_LIFECYCLE_OWNER_UNSUPPORTED: "},
      {"representative relations owner type",
       refusal_of("db_cleanup_representative_run_relations",
                  [](auto v) {
                    // This refusal names the argument and lists the accepted variants after the
                    // quoted value, so the case needs a text on both sides of it.
                    return ordered_json{{"input", {{"ownerType", v}, {"ownerId", "o"}, {"occurredAt", "t"}}}};
                  }),
       "invalid args `input` for command `db_cleanup_representative_run_relations`: unknown variant `",
       "`, expected `experiment` or `experimentRun`"},
      {"planning duplicate id",
       refusal_of("planning_repository_import",
                  [&session](auto v) {
                    // Two projects with the same id. The id is the value under test, so the
                    // refusal has to quote it.
                    return ordered_json{{"session", session},
                                        {"envelope", snapshot_with_projects({{{"id", v}}, {{"id", v}}})},
                                        {"sourceRaw", nullptr}};
                  }),
       "PLANNING_DUPLICATE_ID:projects:"},
      {"planning orphan id",
       refusal_of("planning_repository_import",
                  [&session](auto v) {
                    // The only direction in the snapshot is d1, so a project that points at "none"
                    // is an orphan. The refusal quotes the project's id, not the missing
                    // direction's, and writes it as JSON text.
                    return ordered_json{{"session", session},
                                        {"envelope", snapshot_with_projects({{{"id", v}, {"directionId", "none"}}})},
                                        {"sourceRaw", nullptr}};
                  }),
       "PLANNING_ORPHAN:projects:", ":directionId", true},
      {"stream response format type",
       refusal_of("stream_ai_text", [](auto v) { return stream_request({{"type", v}}); }),
       "invalid args `request` for command `stream_ai_text`: unknown variant `", "`, expected `json_object`"},
      {"stream response format member",
       refusal_of("stream_ai_text", [](auto v) { return stream_request({{"type", "json_object"}, {v, 1}}); }),
       "invalid args `request` for command `stream_ai_text`: unknown field `", "`, expected `type`"},
      {"export dialog answer",
       [&program](const std::string& v) {
         // Here the value arrives as the dialog's answer and not in the arguments. The request is
         // sent first and only its id is kept, then the dialog is answered, and only then is the
         // refusal for that id read; asking for it earlier would wait on a dialog nobody had
         // answered.
         const int id = program.request("save_text_file", {{"defaultFileName", "notes.txt"}, {"contents", "x"}});
         program.dialog(v);
         return program.err_text(id);
       },
       "Invalid export file path: not a local file: "},
  };

  // Five bytes, well within the bound of 64, and a value that each of the cases has to refuse.
  const std::string shorter = "Tasks";
  // Plain ASCII, so characters and bytes are the same number and the cut at 64 bytes cannot fall
  // inside a character.
  const std::string longer(100000, 'v');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // As JSON text the value gains its two quotation marks: "Tasks" is then 7 bytes and still
    // quoted whole.
    const std::string short_quote = c.quoted_as_json ? "\"" + shorter + "\"" : shorter;
    EXPECT_EQ(c.refused(shorter), c.before + short_quote + c.after);
    // The bound applies to the JSON text, quotation marks included. Its first 64 bytes are the
    // opening mark and 63 letters, its length is 100000 + 2, and the closing mark falls in the
    // part cut off.
    const std::string long_quote = c.quoted_as_json ? "\"" + std::string(63, 'v') + "… (100002 bytes)"
                                                    : std::string(64, 'v') + "… (100000 bytes)";
    const std::string refused = c.refused(longer);
    EXPECT_EQ(refused, c.before + long_quote + c.after);
    // The excerpt takes 82 bytes: 64 of the value, 3 for "…" in UTF-8 and 15 for " (100000
    // bytes)". The rest of the 512 is room for the fixed text around it.
    EXPECT_LT(refused.size(), 512U);
  }
  // Checked last, since finish ends the program the cases talk to. A status of 0 shows that none
  // of the refusals, long values included, brought it down.
  EXPECT_EQ(program.finish(), 0) << program.result().err;
}
