/*
 * Prepares a home by letting the program create two conversations, then writing the files and the
 * remaining rows directly. Tests then queue requests in RequestLines, send them in one run against
 * the home's path, and look up each answer by the id that add returned. Answers exist only after
 * run. The home's counting methods let a test compare the stored rows before and after such a run.
 */
#pragma once
// A data home made by tarvend-invoke for the ledger's end-to-end tests, and request
// lines sent to one run of the program with their members in the test's own order.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "common/json.hpp"
#include "invoke_driver.hpp"
#include "test_connections.hpp"
#include "store/db.hpp"
#include "test_support.hpp"

namespace tarvend::test::ai_ledger_fixture {

// A data home with conversation c1 and three file references: a managed file, an
// external one and a folder.
class PreparationHome {
 public:
  // The program's run comes first and must end before any row is written directly, since the
  // constructor creates no tables itself.
  PreparationHome() {
    InvokeDriver start(home_.path());
    start.ok("db_create_ai_conversation",
             {{"input", {{"id", "c1"}, {"stableKey", "global-ai-chat/c1"}, {"createdAt", "2025-01-02T03:04:05.000Z"}}}});
    start.ok("db_create_ai_conversation",
             {{"input", {{"id", "c2"}, {"stableKey", "global-ai-chat/c2"}, {"createdAt", "2025-01-02T03:04:05.000Z"}}}});
    // A bad exit status is reported but does not stop the set-up.
    EXPECT_EQ(start.finish(), 0);
    const auto root = home_.path() / "root";
    // Creates root and root/folder in one call. It has to come before the files, because an
    // ofstream does not create missing directories.
    std::filesystem::create_directories(root / "folder");
    { std::ofstream(root / "notes.md") << "# Notes\n"; }
    { std::ofstream(home_.path() / "outside.txt") << "outside\n"; }
    exec("INSERT INTO managed_root_settings(id,configured_root,created_at,updated_at) VALUES ('managed-root','" +
         root.string() + "','t','t')");
    add_file_ref("f-notes", (root / "notes.md").string(), "managed", "file");
    // outside.txt lies beside root, not under it, which is what its external mode stands for.
    add_file_ref("f-outside", (home_.path() / "outside.txt").string(), "external", "file");
    add_file_ref("f-folder", (root / "folder").string(), "managed", "folder");
    // Gives c2 an archived state at revision 1, while c1 gets no management row here.
    exec("INSERT INTO ai_conversation_management(conversation_id,stable_key,archived_at,revision) VALUES "
         "('c2','global-ai-chat/c2','2025-02-01T00:00:00.000Z',1)");
  }

  const std::filesystem::path& path() const { return home_.path(); }

  // A new connection (foreign keys off: rows are written without
  // their parents).
  store::sqlite::Connection db() const { return connections_.must_open(); }
  // Opens a connection for each statement and prints the SQL when it fails. The failure is
  // recorded and the caller carries on.
  void exec(const std::string& sql) const {
    auto conn = db();
    EXPECT_TRUE(conn.exec(sql)) << sql;
  }
  // Answers -1 when the query fails, a value no COUNT(*) can give, so a failure is not mistaken
  // for zero rows.
  std::int64_t count(const std::string& sql) const {
    auto conn = db();
    auto n = store::sqlite::query_int(conn, sql);
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }
  // What a preparation can write.
  std::string written() const {
    // A conversation counts as touched once its updated_at differs from its created_at. Straight
    // after construction the text is "0 messages, 0 attempts, 0 files, 0 touched".
    return std::to_string(count("SELECT COUNT(*) FROM ai_messages")) + " messages, " +
           std::to_string(count("SELECT COUNT(*) FROM ai_call_attempts")) + " attempts, " +
           std::to_string(count("SELECT COUNT(*) FROM ai_call_attempt_file_ref_authorizations")) + " files, " +
           std::to_string(count("SELECT COUNT(*) FROM ai_conversations WHERE updated_at!=created_at")) + " touched";
  }

 private:
  void add_file_ref(const std::string& id, const std::string& path, const std::string& mode,
                    const std::string& kind) const {
    exec("INSERT INTO file_refs(id,owner_type,owner_id,resource_kind,file_role,location_mode,file_type,path,"
         "path_identity_key,title,created_at,updated_at) VALUES ('" + id + "','project','p1','" + kind +
         "','attachment','" + mode + "','markdown','" + path + "','" + path + "','Title of " + id + "','t','t')");
  }

  // Must stay declared before connections_, whose initialiser reads home_.path(). The reverse
  // order at destruction also lets the connections go before the directory.
  TempDir home_;
  TestConnections connections_{database_in_home(home_.path()), false};
};

// Request lines written as text, so members keep the order the test gives them.
class RequestLines {
 public:
  // The line is assembled as text so that id, cmd and args keep this order. The command name is
  // inserted unescaped, so it must need no JSON escaping. Dumping the arguments escapes line
  // breaks, which keeps a request on one line.
  int add(const std::string& command, const nlohmann::ordered_json& args) {
    const int id = next_++;
    text_ += R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + command + R"(","args":)" + args.dump() + "}\n";
    return id;
  }
  // The queued text is kept, so a second call would send the earlier requests again.
  void run(const std::filesystem::path& home) {
    const ProgramRun run = run_invoke(home, text_);
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
      const nlohmann::json answer = nlohmann::json::parse(line);
      // Output lines without an integer id are parsed but not stored.
      if (answer.contains("id") && answer["id"].is_number_integer()) answers_[answer["id"].get<int>()] = answer;
    }
  }
  // An id without an answer throws from at(). An answer without "ok" fails the test and yields
  // null.
  nlohmann::json ok(int id) const {
    const auto& answer = answers_.at(id);
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.value("ok", nlohmann::json());
  }
  std::string err(int id) const {
    const auto& answer = answers_.at(id);
    EXPECT_TRUE(answer.contains("err")) << answer.dump();
    return answer.value("err", nlohmann::json("")).get<std::string>();
  }

 private:
  std::string text_;
  int next_ = 1;
  std::map<int, nlohmann::json> answers_;
};

// nlohmann::json sorts object keys, so the order in which a caller listed the members is already
// lost here. A test that needs its own order has to build an ordered_json.
inline nlohmann::ordered_json prepare_args(const nlohmann::json& input) { return {{"input", ::tarvend::json::to_ordered(input)}}; }

}  // namespace tarvend::test::ai_ledger_fixture
