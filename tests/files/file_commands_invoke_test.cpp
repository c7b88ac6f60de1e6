// The file commands driven through tarvend-invoke itself, as the page drives them:
// the demo project found beside the program, Markdown saved and read, the save
// dialogs answered on the input, candidate files, and open_file starting a real
// program (in place of xdg-open) with the path as one argument.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/async_runtime.hpp"
#include "files/bundled_demo_resource.hpp"
#include "files_fixture.hpp"
#include "invoke_driver.hpp"
#include "test_support.hpp"

namespace tarvend::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string lines_of(const std::vector<json>& requests) {
  std::string input;
  for (const auto& request : requests) input += request.dump() + "\n";
  return input;
}

json cmd(int id, const std::string& name, const json& args) { return {{"id", id}, {"cmd", name}, {"args", args}}; }

class FileCommandsInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program must find its resources beside itself, not where a test pointed.
    ::unsetenv("TARVEND_RESOURCE_DIR");
    base_ = fs::canonical(work_.path());
    fs::create_directories(base_ / "docs");
  }
  void TearDown() override { ::unsetenv("TARVEND_TEST_OPEN_PROGRAM"); }
  std::map<int, json> run(const std::vector<json>& requests) {
    const ProgramRun ran = run_invoke(data_.path(), lines_of(requests));
    EXPECT_EQ(ran.status, 0) << ran.err;
    return answers_by_id(ran);
  }
  TempDir data_;
  TempDir work_;
  fs::path base_;
};

TEST_F(FileCommandsInvokeTest, DemoProjectMarkdownAndCandidateFiles) {
  const fs::path root = base_ / "root";
  const fs::path workspace = root / "reviews" / "r1";
  fs::create_directories(workspace);
  const std::string note = (base_ / "docs" / "note.md").string();
  const json candidate = {{"configuredRoot", root.string()},
                          {"workspaceDirectory", workspace.string()},
                          {"layout", "workspaceRoot"},
                          {"ownerType", "review"},
                          {"manuscriptChannel", "primary"},
                          {"source", "user"},
                          {"occurredAt", "2024-03-05T09:07:02Z"},
                          {"requestId", "req-151017"},
                          {"expectedFileName", "review_user_2024-03-05_090702_000079a1.md"},
                          {"content", "draft"}};
  auto answers = run({
      cmd(1, "read_bundled_demo_project_import", json::object()),
      cmd(2, "save_markdown_file", {{"filePath", note}, {"content", "# Note\n"}, {"overwriteConfirmed", false}}),
      cmd(3, "save_markdown_file", {{"filePath", note}, {"content", "again"}, {"overwriteConfirmed", false}}),
      cmd(4, "read_markdown_file", {{"filePath", note}, {"locationMode", nullptr}}),
      cmd(5, "create_managed_candidate_markdown", candidate),
      cmd(6, "create_managed_candidate_markdown", candidate),
      cmd(7, "validate_managed_folder", {{"configuredRoot", root.string()}, {"folderPath", workspace.string()}}),
      cmd(8, "inspect_local_path", {{"path", note}, {"expectedResourceKind", "file"}, {"configuredRoot", root.string()}}),
      cmd(9, "select_markdown_save_path", {{"defaultFileName", "notes.md"},
                                           {"defaultDirectory", (base_ / "docs").string()},
                                           {"title", "Save"},
                                           {"requestToken", "t-1"}}),
      {{"id", 10}, {"dialog", (base_ / "docs" / "picked.md").string()}},
  });

  const json& demo = answers[1]["ok"];
  const std::string shipped = read_file(fs::path(TARVEND_BUILD_RESOURCE_DIR) / files::kDemoResourceRelativePath);
  EXPECT_EQ(demo["content"], shipped);
  EXPECT_EQ(demo["byteLength"], shipped.size());
  EXPECT_EQ(demo["sha256"], files::kDemoResourceSha256);
  EXPECT_EQ(answers[2]["ok"], json({{"fileName", "note.md"}, {"sizeBytes", 7}, {"overwritten", false}}));
  EXPECT_EQ(answers[3]["err"], "path_exists_requires_confirm");
  EXPECT_EQ(answers[4]["ok"]["content"], "# Note\n");
  EXPECT_EQ(answers[5]["ok"]["status"], "success");
  EXPECT_EQ(answers[6]["ok"]["status"], "skipped");
  EXPECT_EQ(read_file(workspace / "review_user_2024-03-05_090702_000079a1.md"), "draft");
  EXPECT_EQ(answers[7]["ok"], json({{"path", workspace.string()}}));
  EXPECT_EQ(answers[8]["ok"]["errorCode"], "managed_path_outside_root");
  EXPECT_EQ(answers[9]["ok"],
            json({{"status", "SELECTED"}, {"path", (base_ / "docs" / "picked.md").string()}, {"requestToken", "t-1"}}));
  EXPECT_EQ(answers[10]["ok"], nullptr);
}

TEST_F(FileCommandsInvokeTest, DialogsAnsweredOnTheInputOrLeftOpenUntilItEnds) {
  const fs::path target = base_ / "docs" / "all.json";
  auto exported = run({
      cmd(1, "save_text_file", {{"defaultFileName", "all.json"}, {"contents", "{\"projects\":[]}"}}),
      {{"id", 2}, {"dialog", "file://" + target.string()}},
  });
  EXPECT_EQ(exported[1]["ok"], target.string());
  EXPECT_EQ(read_file(target), "{\"projects\":[]}");

  // No answer before the input ends: the user closed the dialog.
  auto cancelled = run({
      cmd(1, "select_markdown_save_path", {{"defaultFileName", "notes.md"},
                                           {"defaultDirectory", (base_ / "docs").string()},
                                           {"title", ""},
                                           {"requestToken", "t-2"}}),
  });
  EXPECT_EQ(cancelled[1]["ok"], json({{"status", "CANCELLED"}, {"requestToken", "t-2"}}));
}

TEST_F(FileCommandsInvokeTest, OpenFileStartsTheOpenerWithThePathAsOneArgument) {
  const fs::path record = base_ / "opened";
  const fs::path program = base_ / "fake-open";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string()
                         << "'\ncase \"$1\" in *fail*) exit 3;; esac\n";
  ::chmod(program.c_str(), 0755);
  ::setenv("TARVEND_TEST_OPEN_PROGRAM", program.c_str(), 1);
  const fs::path file = base_ / "docs" / "a b;$(touch pwned).md";
  const fs::path failing = base_ / "docs" / "fail.md";
  write_file(file, "x");
  write_file(failing, "x");

  auto opened = run({cmd(1, "open_file", {{"filePath", file.string()}})});
  EXPECT_EQ(opened[1]["ok"]["nativeBackend"], "xdg-open");
  EXPECT_EQ(opened[1]["ok"]["statusCode"], 0);
  EXPECT_EQ(read_file(record), "1\n" + file.string() + "\n");
  EXPECT_FALSE(fs::exists(base_ / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

  auto refused = run({cmd(1, "open_file", {{"filePath", failing.string()}})});
  EXPECT_EQ(refused[1]["err"], "native_open_status_failed: native command failed during open file; status 3");

  ::setenv("TARVEND_TEST_OPEN_PROGRAM", "fake-open", 1);
  const ProgramRun ran = run_invoke(data_.path(), "");
  EXPECT_NE(ran.status, 0);
  EXPECT_EQ(ran.err, "TARVEND_TEST_OPEN_PROGRAM must be an absolute path\n");
}

// A parent that ignores SIGCHLD passes that on to the program, whose started programs
// the kernel would then reap unasked, their exit status lost. The status is read right
// whatever the parent did: 0 is success, 3 is status 3, and only a program that a
// signal ended is "terminated".
TEST_F(FileCommandsInvokeTest, OpenFileReadsTheOpenersExitStatusWhateverTheParentDidWithSigchld) {
  const fs::path program = base_ / "fake-open";
  std::ofstream(program) << "#!/bin/sh\ncase \"$1\" in *three*) exit 3;; *killed*) kill -KILL $$;; esac\n";
  ::chmod(program.c_str(), 0755);
  const std::pair<std::string, json> outcomes[] = {
      {"zero.md", 0},
      {"three.md", "native_open_status_failed: native command failed during open file; status 3"},
      {"killed.md", "native_open_status_failed: native command failed during open file; status terminated"},
  };
  for (const auto disposition : {SIG_DFL, SIG_IGN}) {
    SCOPED_TRACE(disposition == SIG_IGN ? "SIGCHLD ignored" : "SIGCHLD at its default");
    struct sigaction parent {};
    parent.sa_handler = disposition;
    struct sigaction own {};
    ASSERT_EQ(::sigaction(SIGCHLD, &parent, &own), 0);
    InvokeDriver run(data_.path(), {{"TARVEND_TEST_OPEN_PROGRAM", program.string()}});
    // The test waits for its own children as before; the program keeps what it got.
    ASSERT_EQ(::sigaction(SIGCHLD, &own, nullptr), 0);
    ASSERT_TRUE(run.started());
    for (const auto& [name, expected] : outcomes) {
      write_file(base_ / "docs" / name, "x");
      const json answer = run.call("open_file", {{"filePath", (base_ / "docs" / name).string()}});
      const json got = answer.contains("ok") ? answer["ok"]["statusCode"] : answer.value("err", json());
      EXPECT_EQ(got, expected) << answer.dump();
    }
    EXPECT_EQ(run.finish(), 0) << run.result().err;
  }
}

// open_file waits for its opener on a thread of its own: while three openers run
// (a viewer that xdg-open keeps in the foreground), a request sent after them is
// answered at once, and each opener's end is still reported as it was.
TEST_F(FileCommandsInvokeTest, OpenFileWaitsForItsOpenerWithoutHoldingUpOtherRequests) {
  const fs::path program = base_ / "fake-open";
  const fs::path release = base_ / "release";
  // Runs until the test lets it go (20 s at most), then ends as its file's name says.
  std::ofstream(program) << "#!/bin/sh\ni=0\nwhile [ ! -e '" << release.string()
                         << "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
                            "case \"$1\" in *three*) exit 3;; *killed*) kill -KILL $$;; esac\n";
  ::chmod(program.c_str(), 0755);
  const std::pair<std::string, json> outcomes[] = {
      {"zero.md", 0},
      {"three.md", "native_open_status_failed: native command failed during open file; status 3"},
      {"killed.md", "native_open_status_failed: native command failed during open file; status terminated"},
  };
  InvokeDriver run(data_.path(), {{"TARVEND_TEST_OPEN_PROGRAM", program.string()}});
  ASSERT_TRUE(run.started());
  std::vector<int> opens;
  for (const auto& [name, expected] : outcomes) {
    write_file(base_ / "docs" / name, "x");
    opens.push_back(run.request("open_file", {{"filePath", (base_ / "docs" / name).string()}}));
  }
  const int health = run.request("app_health", json::object());
  EXPECT_EQ(run.ok(health), "Tarvend is running");
  // Only now are the openers let go: the answer above came while all three ran.
  write_file(release, "");
  for (std::size_t i = 0; i < opens.size(); ++i) {
    const json answer = run.answer(opens[i]);
    const json got = answer.contains("ok") ? answer["ok"]["statusCode"] : answer.value("err", json());
    EXPECT_EQ(got, outcomes[i].second) << answer.dump();
    EXPECT_LT(run.position(health), run.position(opens[i])) << outcomes[i].first;
  }
  EXPECT_EQ(run.finish(), 0) << run.result().err;
}

// open_file's path is checked where its request is read, before the request takes a
// place: a path it refuses (missing, relative, a folder) is answered at once, before a
// request sent after it, and no opener is started for it.
TEST_F(FileCommandsInvokeTest, OpenFileRefusesItsPathBeforeTheRequestsSentAfterIt) {
  const fs::path started = base_ / "opener-started";
  const fs::path program = base_ / "fake-open";
  std::ofstream(program) << "#!/bin/sh\ntouch '" << started.string() << "'\n";
  ::chmod(program.c_str(), 0755);
  write_file(base_ / "docs" / "note.md", "x");
  const std::pair<std::string, std::string> refused[] = {
      {(base_ / "docs" / "missing.md").string(), "native_file_not_found"},
      {"docs/note.md", "native_invalid_file_path"},
      {(base_ / "docs").string(), "native_invalid_file_path"},
  };
  InvokeDriver run(data_.path(), {{"TARVEND_TEST_OPEN_PROGRAM", program.string()}});
  ASSERT_TRUE(run.started());
  std::vector<int> sent;
  for (const auto& row : refused) {
    sent.push_back(run.request("open_file", {{"filePath", row.first}}));
    sent.push_back(run.request("app_health", json::object()));
  }
  for (const int id : sent) EXPECT_EQ(run.next_answer(), std::optional<int>(id));
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    EXPECT_EQ(run.err(sent[2 * i]), refused[i].second) << refused[i].first;
    EXPECT_EQ(run.ok(sent[2 * i + 1]), "Tarvend is running");
  }
  EXPECT_EQ(run.finish(), 0) << run.result().err;
  EXPECT_FALSE(fs::exists(started));
}

namespace {

// A gate that programs wait at until it opens: a FIFO whose one writer is this test.
// A program that has opened it for reading waits in a read until the writer is gone.
class Gate {
 public:
  explicit Gate(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0600) == 0) writer_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~Gate() { open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  bool ready() const { return writer_ >= 0; }
  void open() {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }

 private:
  int writer_ = -1;
};

// Whether `path` holds `count` lines within 30 seconds.
bool holds_lines(const fs::path& path, std::size_t count) {
  for (int i = 0; i < 1500; ++i) {
    const std::string text = file_contents(path);
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

// While 64 opens wait for openers that keep running, every place is taken: the next
// waiting request of each kind is refused at once in its command's own form, with a
// text that names what holds the places; an open of a missing path is still answered
// by its check. Once the openers end, each open is answered as it ended.
TEST_F(FileCommandsInvokeTest, OpenFilesWhoseOpenersRunHoldThePlacesAndTheRefusalNamesThem) {
  const std::string full =
      "Too many requests are waiting at once (at most 64 wait for a provider, a dialog or an opened file's program "
      "together); this one was not started. Try again when one has ended.";
  const fs::path running = base_ / "running";
  const fs::path gate_path = base_ / "gate";
  const fs::path program = base_ / "fake-open";
  // Says that it runs once it waits at the gate, and ends well once that opens.
  std::ofstream(program) << "#!/bin/sh\nexec 3< '" << gate_path.string() << "'\necho $$ >> '" << running.string()
                         << "'\nread -r _ <&3\nexit 0\n";
  ::chmod(program.c_str(), 0755);
  const fs::path note = base_ / "docs" / "note.md";
  write_file(note, "x");
  InvokeDriver run(data_.path(), {{"TARVEND_TEST_OPEN_PROGRAM", program.string()}});
  ASSERT_TRUE(run.started());
  // Made after the program, so that the openers are let go before it is ended.
  Gate gate(gate_path);
  ASSERT_TRUE(gate.ready());
  std::vector<int> opens;
  for (std::size_t i = 0; i < app::kMaxWaitingTasks; ++i) {
    opens.push_back(run.request("open_file", {{"filePath", note.string()}}));
  }
  ASSERT_TRUE(holds_lines(running, app::kMaxWaitingTasks));

  const std::pair<const char*, json> refused[] = {
      {"open_file", {{"filePath", note.string()}}},
      {"open_file", {{"filePath", (base_ / "docs" / "missing.md").string()}}},
      {"run_ai_text", {{"prompt", "p"}, {"expectedConfigurationRevision", 1}}},
      {"save_text_file", {{"defaultFileName", "a.json"}, {"contents", "{}"}}},
  };
  const std::string expected[] = {
      "native_open_spawn_failed: failed to open file: " + full,
      "native_file_not_found",
      R"({"code":"capacity_exhausted","message":)" + json(full).dump() + R"(,"retryable":true})",
      full,
  };
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    EXPECT_EQ(run.err_text(refused[i].first, refused[i].second), expected[i]) << refused[i].first;
  }

  gate.open();
  for (const int open : opens) EXPECT_EQ(run.ok(open)["statusCode"], 0);
  EXPECT_EQ(run.ok("app_health", json::object()), "Tarvend is running");
  EXPECT_EQ(run.finish(), 0) << run.result().err;
}

// What a program that open_folder starts writes on its standard output goes to the
// program's standard error: the answer stream holds only answers and ends with the
// program, however long the started one runs on.
TEST_F(FileCommandsInvokeTest, AFolderOpenersOutputStaysOutOfTheAnswersWhichEndWithTheProgram) {
  const fs::path program = base_ / "fake-open";
  const fs::path running = base_ / "opener-pid";
  std::ofstream(program) << "#!/bin/sh\necho 'a line from the opener'\necho $$ > '" << running.string()
                         << ".partial'\nmv '" << running.string() << ".partial' '" << running.string()
                         << "'\nexec sleep 60\n";
  ::chmod(program.c_str(), 0755);
  InvokeDriver run(data_.path(), {{"TARVEND_TEST_OPEN_PROGRAM", program.string()}});
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.ok("open_folder", {{"folderPath", (base_ / "docs").string()}}), nullptr);
  for (int i = 0; i < 500 && !fs::exists(running); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(running));
  const pid_t opener = static_cast<pid_t>(std::stol(read_file(running)));

  const auto finishing = std::chrono::steady_clock::now();
  EXPECT_EQ(run.finish(), 0) << run.result().err;
  // Far short of the opener's minute: the stream ended with the program.
  EXPECT_LT(std::chrono::steady_clock::now() - finishing, std::chrono::seconds(20));
  ::kill(opener, SIGKILL);
  std::istringstream lines(run.result().out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(json::accept(line) && json::parse(line).is_object()) << line;
  }
  EXPECT_NE(run.result().err.find("a line from the opener\n"), std::string::npos) << run.result().err;
}

}  // namespace
}  // namespace tarvend::test
