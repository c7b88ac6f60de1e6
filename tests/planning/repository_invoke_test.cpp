// The planning repository commands as the page sends them, through the real
// start-up on the headless shell that tarvend-invoke runs: every one passes the
// writer gate of the current producer session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "live_invoke.hpp"
#include "repository_fixture.hpp"

namespace tarvend::planning {
namespace {

using nlohmann::json;
using testing::envelope_of;
using testing::fresh_snapshot;
using testing::LiveInvoke;

// Sends the repository commands through the running program and checks which producer session may
// use them. A test first registers a session and then passes the whole reply value on as the
// `session` argument. A session stops counting when its window registers again, when it is revoked
// or when the window is destroyed, and a call that still carries it is refused before the
// repository is touched. The helper returns a null json if the registration was refused, and its
// expectation prints the reply so the cause is seen before later calls fail.
json register_main(LiveInvoke& program, int channel = 1) {
  const json registration =
      program.call("planning_authority_register_producer", {{"challengeChannel", "channel:" + std::to_string(channel)}});
  EXPECT_TRUE(registration.contains("ok")) << registration;
  return registration.value("ok", json());
}

TEST(RepositoryThroughInvoke, OnlyTheCurrentProducerSessionOfItsWindowPassesTheGate) {
  LiveInvoke program;
  const json first = register_main(program);
  // The whole reply is compared, so the id matters: the registration was the first call and this
  // read is the second. `ok` is null because nothing has been imported yet.
  EXPECT_EQ(program.call("planning_repository_read", {{"session", first}}), json({{"id", 2}, {"ok", nullptr}}));
  // sourceRaw null is no source: a fresh start.
  const json imported = program.call("planning_repository_import",
                                     {{"session", first}, {"envelope", envelope_of(fresh_snapshot())}, {"sourceRaw", nullptr}});
  ASSERT_TRUE(imported.contains("ok")) << imported;

  const json second = register_main(program, 2);
  const json commit = {{"expectedEpoch", testing::kEpoch}, {"expectedRevision", "0"}, {"nextSnapshot", fresh_snapshot()}};
  // The commit names the stored epoch and revision 0, so its refusal can only come from the gate.
  // The import brings a null envelope and is still called stale, which puts the gate before the
  // check of the envelope. The last row uses the current session from a window that it was not
  // registered for.
  for (const auto& [name, args, window] : std::vector<std::tuple<std::string, json, std::string>>{
           {"planning_repository_read", {{"session", first}}, "main"},
           {"planning_repository_commit", {{"session", first}, {"request", commit}}, "main"},
           {"planning_repository_import", {{"session", first}, {"envelope", nullptr}}, "main"},
           {"planning_repository_read", {{"session", second}}, "second"},
       }) {
    SCOPED_TRACE(name + " from " + window);
    EXPECT_EQ(program.call(name, args, window)["err"], "PLANNING_REPOSITORY_WRITER_STALE");
  }
  // Missing and mistyped arguments are refused by the reader, before the gate.
  EXPECT_EQ(program.call("planning_repository_read", json::object())["err"],
            "invalid args `session` for command `planning_repository_read`: command planning_repository_read missing "
            "required key session");
  // Only a valid session shape gets as far as the gate. With -1 as a generation the reader refuses
  // the argument, so the reply is not the stale text.
  json mistyped = second;
  mistyped["transportGeneration"] = -1;
  EXPECT_TRUE(program.call("planning_repository_read", {{"session", mistyped}})["err"].get<std::string>().starts_with(
      "invalid args `session` for command `planning_repository_read`: "));
  EXPECT_EQ(program.call("planning_repository_commit", {{"session", second}})["err"],
            "invalid args `request` for command `planning_repository_commit`: command planning_repository_commit "
            "missing required key request");
  // A null envelope gets past the reader, so the error names `sourceRaw`.
  EXPECT_EQ(program.call("planning_repository_import", {{"session", second}, {"envelope", nullptr}, {"sourceRaw", 5}})["err"],
            "invalid args `sourceRaw` for command `planning_repository_import`: invalid type: integer `5`, expected a "
            "string");

  // The current session reads what the first one imported.
  const json read = program.call("planning_repository_read", {{"session", second}});
  EXPECT_EQ(read["ok"], imported["ok"]);

  // Revoked, or with its window gone, the session passes no more.
  EXPECT_TRUE(program.call("planning_authority_revoke_producer",
                           {{"producerCapability", second["producerCapability"]},
                            {"producerSessionGeneration", second["producerSessionGeneration"]},
                            {"transportGeneration", second["transportGeneration"]}})
                  .contains("ok"));
  EXPECT_EQ(program.call("planning_repository_read", {{"session", second}})["err"], "PLANNING_REPOSITORY_WRITER_STALE");
  // The second session is already revoked, so a new one is needed to show that destroying the
  // window is enough to make a session stale.
  const json third = register_main(program, 3);
  EXPECT_EQ(program.destroy_window("main")["ok"], nullptr);
  EXPECT_EQ(program.call("planning_repository_read", {{"session", third}})["err"], "PLANNING_REPOSITORY_WRITER_STALE");
  EXPECT_EQ(program.finish(), 0);
}

TEST(RepositoryThroughInvoke, ALaterStartReadsTheRepositoryTheFirstImported) {
  test::TempDir data;
  json imported;
  {
    // The inner scope ends the first program before the second one opens the same data directory.
    LiveInvoke first(data.path());
    const json session = register_main(first);
    imported = first.call("planning_repository_import", {{"session", session}, {"envelope", envelope_of(fresh_snapshot())}});
    ASSERT_TRUE(imported.contains("ok")) << imported;
    EXPECT_EQ(first.finish(), 0);
  }
  LiveInvoke second(data.path());
  const json session = register_main(second);
  // Compared with a null json, this asks only that the field holds a value, not that it differs
  // from the first start.
  EXPECT_NE(session["processGeneration"], json());
  const json read = second.call("planning_repository_read", {{"session", session}});
  EXPECT_EQ(read["ok"], imported["ok"]);
  EXPECT_EQ(second.finish(), 0);
}

}  // namespace
}  // namespace tarvend::planning
