// The three provisioning commands driven through tarvend-invoke exactly as the page
// sends them: arguments as top-level keys, one JSON line each, on a fresh data
// directory and a managed root in a temporary folder.
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "invoke_driver.hpp"
#include "provisioning_fixture.hpp"

using namespace tarvend;
using namespace tarvend::test::provisioning;

namespace {

using Ordered = nlohmann::ordered_json;

// Runs the program once over the requests (ids 1, 2, ...) and answers each id's reply
// line with its key order kept.
std::vector<Ordered> invoke_program(const fs::path& data_home, const std::vector<Ordered>& requests) {
  std::string input;
  int id = 0;
  for (auto request : requests) {
    // The loop variable is a copy, so the caller's requests keep no id and can be sent again. The
    // first request gets id 1, and since the keys keep their order the id is appended after cmd
    // and args.
    request["id"] = ++id;
    input += request.dump() + "\n";
  }
  // All requests go to one run, so a later one meets what an earlier one left on disk. A bad exit
  // status is recorded with the program's error output, and the replies that did arrive are still
  // collected.
  const test::ProgramRun run = test::run_invoke(data_home, input);
  EXPECT_EQ(run.status, 0) << run.err;
  // One slot is made for each request before reading. A request that gets no reply leaves its slot
  // null, which ok_of turns into "no ok in null" instead of failing on a missing element.
  std::vector<Ordered> replies(requests.size());
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto reply = json::parse_ordered(line);
    // Output that does not parse, or carries no integer id, is skipped, so lines that answer no
    // request do not disturb the result.
    if (!reply || !reply->contains("id") || !(*reply)["id"].is_number_integer()) continue;
    const auto reply_id = (*reply)["id"].get<std::size_t>();
    // Ids start at 1 and slots at 0, so id 3 lands in slot 2. The bounds drop id 0, and a negative
    // id turns into a huge unsigned number that the upper bound drops.
    if (reply_id >= 1 && reply_id <= replies.size()) replies[reply_id - 1] = std::move(*reply);
  }
  return replies;
}

Ordered request(std::string command, Ordered args) {
  Ordered line;
  line["cmd"] = std::move(command);
  line["args"] = std::move(args);
  return line;
}

std::string ok_of(const Ordered& reply) {
  // Without an ok value the text holds the whole reply, so a failed comparison shows the error the
  // program gave.
  return reply.contains("ok") ? json::dump(reply["ok"]) : "no ok in " + reply.dump();
}

class ProvisioningThroughInvoke : public ManagedRoot {
 protected:
  // The program's data directory is a temporary folder of its own, made anew for each test, so the
  // database files are not written among the managed folders the test compares.
  test::TempDir data;
};

}  // namespace

TEST_F(ProvisioningThroughInvoke, CreatesReusesAndRefusesExactlyAsThePageSeesIt) {
  const auto review = root / "reviews" / "r-1";
  const auto project = root / "projects" / "Alpha_0123456789ab";
  // The folder name repeats the date of its parents: 2025-07/15 goes with 2025-07-15, followed by
  // the time 0930, an id and a slug. The run folder below follows the same pattern for 2025-07-16.
  const auto experiment = project / "2025-07/15/experiment/2025-07-15_0930_exp_a1b2c3d4e5f6_first-trial";
  const auto run = experiment / "runs/2025-07/16/2025-07-16_1405_run_0f0f0f0f0f0f_repeat";
  const Ordered review_args = {{"ownerType", "review"},
                               {"manuscriptChannel", "primary"},
                               {"configuredRoot", root.native()},
                               {"targetDirectory", review.native()},
                               {"bodyPath", (review / "review.md").native()},
                               {"initialContent", "# Review\n"},
                               {"allowCreateBody", true}};
  // The order matters. The second request repeats the first to show reuse, and the fourth needs
  // the experiment folder that the third has just made.
  const auto replies = invoke_program(
      data.path(), {request("provision_managed_entry", review_args), request("provision_managed_entry", review_args),
                    request("provision_experiment_manuscript", {{"configuredRoot", root.native()},
                                                                {"projectWorkspace", project.native()},
                                                                {"targetWorkspace", experiment.native()},
                                                                {"defaultFilePath", (experiment / "experiment.md").native()},
                                                                {"initialContent", ""}}),
                    request("provision_experiment_run_manuscript",
                            {{"configuredRoot", root.native()},
                             {"projectWorkspace", project.native()},
                             {"parentExperimentWorkspace", experiment.native()},
                             {"targetWorkspace", run.native()},
                             {"defaultFilePath", (run / "experiment-run.md").native()},
                             {"initialContent", "# Run\n"}})});
  // A first call answers true, true, false, false in the leading four flags, and the identical
  // second call answers false, false, true, true with the status "skipped". Nothing is created
  // twice.
  EXPECT_EQ(ok_of(replies[0]), expected_json({"success", review.native(), (review / "review.md").native(), true, true,
                                              false, false, false, "", ""}));
  EXPECT_EQ(ok_of(replies[1]), expected_json({"skipped", review.native(), (review / "review.md").native(), false,
                                              false, true, true, false, "", ""}));
  EXPECT_EQ(ok_of(replies[2]), expected_json({"success", experiment.native(), (experiment / "experiment.md").native(),
                                              true, true, false, false, false, "", ""}));
  EXPECT_EQ(ok_of(replies[3]), expected_json({"success", run.native(), (run / "experiment-run.md").native(), true,
                                              true, false, false, false, "", ""}));
  EXPECT_EQ(file_contents(review / "review.md"), "# Review\n");
  // Empty initial content is valid: the call reported success and the manuscript reads back empty.
  EXPECT_EQ(file_contents(experiment / "experiment.md"), "");
  EXPECT_EQ(file_contents(run / "experiment-run.md"), "# Run\n");

  // Refusals: a bad hour, an absent parent experiment, a link among the ancestors,
  // an existing manuscript that is not UTF-8, and arguments of the wrong type.
  fs::create_directory_symlink(outside, root / "reviews" / "linked");
  fs::create_directories(root / "reviews" / "latin1");
  // In UTF-8 the byte 0xEF opens a three-byte sequence, and the letter after it is not a
  // continuation byte, so the file is invalid. The escape ends by itself at "v", which is no hex
  // digit.
  write_bytes(root / "reviews" / "latin1" / "review.md", "na\xefve");
  // The snapshot must come after the link and the badly encoded file are in place, because it is
  // compared with the tree once the refusals are done.
  const auto before = tree(base);

  // Hours run from 00 to 23, so 2430 is no time of day. The rest of the name has the form accepted
  // above, which leaves the hour as the reason for refusal.
  const auto bad_hour = project / "2025-07/15/experiment/2025-07-15_2430_exp_a1b2c3d4e5f6_late";
  const auto absent = project / "2025-07/15/experiment/2025-07-15_1000_exp_bbbbbbbbbbbb_absent";
  // The run's own name is well formed, so the refusal must come from the missing parent. The final
  // tree comparison also shows that the parent was not created on the way.
  const auto orphan = absent / "runs/2025-07/16/2025-07-16_1405_run_0f0f0f0f0f0f_orphan";
  // As text this path lies under the root, but its "linked" component leads to a folder elsewhere.
  // A check on the text alone would let it through.
  const auto linked = root / "reviews" / "linked" / "r-2";
  const auto latin1 = root / "reviews" / "latin1";
  // Each call copies the shared arguments and changes the folder and the manuscript path together,
  // so the two stay consistent and no other field differs from the accepted request.
  auto entry_args = [&](const fs::path& target) {
    Ordered args = review_args;
    args["targetDirectory"] = target.native();
    args["bodyPath"] = (target / "review.md").native();
    return args;
  };
  // The folder r-3 does not exist, so had either of the two malformed requests been carried out,
  // it would show up in the tree.
  auto text_flag = entry_args(root / "reviews" / "r-3");
  text_flag["allowCreateBody"] = "true";
  auto no_flag = entry_args(root / "reviews" / "r-3");
  no_flag.erase("allowCreateBody");
  const auto refusals = invoke_program(
      data.path(),
      {request("provision_experiment_manuscript", {{"configuredRoot", root.native()},
                                                   {"projectWorkspace", project.native()},
                                                   {"targetWorkspace", bad_hour.native()},
                                                   {"defaultFilePath", (bad_hour / "experiment.md").native()},
                                                   {"initialContent", ""}}),
       request("provision_experiment_run_manuscript", {{"configuredRoot", root.native()},
                                                       {"projectWorkspace", project.native()},
                                                       {"parentExperimentWorkspace", absent.native()},
                                                       {"targetWorkspace", orphan.native()},
                                                       {"defaultFilePath", (orphan / "experiment-run.md").native()},
                                                       {"initialContent", ""}}),
       request("provision_managed_entry", entry_args(linked)), request("provision_managed_entry", entry_args(latin1)),
       request("provision_managed_entry", text_flag), request("provision_managed_entry", no_flag)});

  // A refusal by the command itself still arrives under "ok", with the status "error", the paths
  // asked for, a code and a message. Only arguments that cannot be read answer with "err", as in
  // the last two replies.
  EXPECT_EQ(ok_of(refusals[0]),
            expected_json({"error", bad_hour.native(), (bad_hour / "experiment.md").native(), false, false, false,
                           false, false, "PROVISIONING_PATH_INVALID",
                           "Experiment workspace does not match the C-1 descriptor safety contract."}));
  EXPECT_EQ(ok_of(refusals[1]),
            expected_json({"error", orphan.native(), (orphan / "experiment-run.md").native(), false, false, false,
                           false, false, "PROVISIONING_DIRECTORY_CONFLICT",
                           "ExperimentRun provisioning requires an existing parent Experiment workspace."}));
  EXPECT_EQ(ok_of(refusals[2]),
            expected_json({"error", linked.native(), (linked / "review.md").native(), false, false, false, false,
                           false, "PROVISIONING_PATH_OUTSIDE_ROOT", "Target path contains a conflict or symlink."}));
  // The third flag is true here, unlike in the other refusals, because the folder was already
  // there when the manuscript was rejected.
  EXPECT_EQ(ok_of(refusals[3]),
            expected_json({"error", latin1.native(), (latin1 / "review.md").native(), false, false, true, false,
                           false, "PROVISIONING_BODY_ENCODING_UNSUPPORTED",
                           "The existing manuscript is not valid UTF-8 and was left unchanged."}));
  // The whole reply is compared, id included: slot 4 answers id 5. The backslashes inside the raw
  // string are the JSON escapes of the reply and belong to the expected text.
  EXPECT_EQ(refusals[4].dump(),
            R"({"id":5,"err":"invalid args `allowCreateBody` for command `provision_managed_entry`: )"
            R"(invalid type: string \"true\", expected a boolean"})");
  EXPECT_EQ(refusals[5].dump(),
            R"({"id":6,"err":"invalid args `allowCreateBody` for command `provision_managed_entry`: )"
            R"(command provision_managed_entry missing required key allowCreateBody"})");
  EXPECT_EQ(tree(base), before);
}
