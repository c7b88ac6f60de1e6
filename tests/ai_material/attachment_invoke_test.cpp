// The attachment catalogue and the files chosen for one call, through tarvend-invoke
// as the page drives them, on real files in a temporary folder: the catalogue's exact
// reply text, and preparations that store, refuse and read back authorised files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ai_gateway/freshness_receipts.hpp"
#include "ai_gateway/prompt_composer.hpp"
#include "files/native_open.hpp"
#include "invoke_driver.hpp"
#include "ledger_fixture.hpp"
#include "preparation_fixture.hpp"
#include "store/db.hpp"
#include "test_connections.hpp"
#include "test_support.hpp"

namespace tarvend::test::ai_ledger_fixture {
namespace {

// A data home made by a first run of the program, with a managed root, and the file
// references a test adds straight into its database.
class AttachmentHome {
 public:
  // Starts the program once so that it makes the database itself, creates conversation c1 through
  // a command, and ends that run before adding rows directly. The order matters: db() opens the
  // file that the first run leaves behind, and the managed root row must be in place before a test
  // adds managed files.
  AttachmentHome() {
    InvokeDriver start(home_.path());
    start.ok("db_create_ai_conversation",
             {{"input", {{"id", "c1"}, {"stableKey", "global-ai-chat/c1"}, {"createdAt", "2025-01-02T03:04:05.000Z"}}}});
    EXPECT_EQ(start.finish(), 0);
    // Creating root/folder also creates the root. The folder doubles as the directory that tests
    // offer as a reference that is not a file.
    std::filesystem::create_directories(root() / "folder");
    std::filesystem::create_directories(outside());
    auto conn = db();
    insert_row(conn, "managed_root_settings",
               {{"id", "managed-root"}, {"configured_root", root().string()}, {"created_at", "t"}, {"updated_at", "t"}});
  }

  std::filesystem::path root() const { return home_.path() / "root"; }
  std::filesystem::path outside() const { return home_.path() / "outside"; }
  const std::filesystem::path& path() const { return home_.path(); }

  // A new connection (foreign keys off: rows are written without
  // their parents).
  store::sqlite::Connection db() const { return connections_.must_open(); }
  // Each call opens its own connection. A failed statement is reported with its SQL but does not
  // stop the test.
  void exec(const std::string& sql) const {
    auto conn = db();
    EXPECT_TRUE(conn.exec(sql)) << sql;
  }
  // Turns a query result into text that can be compared in one go: columns joined by "|" and a
  // line end after each row, so one row of three zeros reads "0|0|0\n" and no rows read as "".
  std::string rows(const std::string& sql) const {
    auto conn = db();
    auto stmt = conn.prepare(sql);
    // This check does not stop the function, so the loop tests stmt again before it steps a
    // statement that failed to prepare.
    EXPECT_TRUE(stmt);
    std::string out;
    while (stmt && stmt->step().value_or(false)) {
      for (int i = 0; i < stmt->column_count(); ++i) out += (i ? "|" : "") + stmt->column_text(i);
      out += "\n";
    }
    return out;
  }
  // What a preparation can write.
  std::string written() const {
    // The three counts come back as one row, so a single comparison shows whether messages,
    // attempts or authorizations were added.
    return rows("SELECT (SELECT COUNT(*) FROM ai_messages), (SELECT COUNT(*) FROM ai_call_attempts), "
                "(SELECT COUNT(*) FROM ai_call_attempt_file_ref_authorizations)");
  }

  // A file reference; `file` is written with `content` unless it is empty.
  void add_file(const std::string& id, const std::filesystem::path& file, const std::string& mode,
                const json& fields = json::object(), const std::string& content = "# Notes\n") {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the row that names it is added. Empty content leaves the disk alone, which is how a test
    // gets a missing file or points at an existing folder.
    if (!content.empty()) std::ofstream(file) << content;
    auto conn = db();
    insert_row(conn, "file_refs", file_ref_row(id, file, mode, fields));
  }

 private:
  // Must stay declared before connections_, whose initializer reads its path. Members are
  // destroyed in reverse order, so the connections go before the folder they point into.
  TempDir home_;
  TestConnections connections_{database_in_home(home_.path()), false};
};

// The answers of one run, by request id, with their members in the order written.
std::vector<ordered_json> run_lines(const std::filesystem::path& home, const std::vector<std::string>& requests) {
  // Each request is the inside of a JSON object without its braces. The loop adds the id and the
  // braces, one object per line, so the first request becomes {"id":1,"cmd":...}. Ids start at 1
  // and answers are stored from index 0.
  std::string input;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    input += R"({"id":)" + std::to_string(i + 1) + "," + requests[i] + "}\n";
  }
  const ProgramRun run = run_invoke(home, input);
  EXPECT_EQ(run.status, 0) << run.err;
  // Sized up front so that answers can arrive in any order. A request that gets no answer keeps a
  // null entry, for which contains("ok") is false.
  std::vector<ordered_json> answers(requests.size());
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    const ordered_json answer = ordered_json::parse(line);
    // Output lines without an integer id are passed over. The range check keeps an unexpected id
    // from writing outside the vector, and a negative one turns into a huge unsigned number that
    // fails the same check.
    if (answer.contains("id") && answer["id"].is_number_integer()) {
      const auto id = answer["id"].get<std::size_t>();
      if (id >= 1 && id <= answers.size()) answers[id - 1] = answer;
    }
  }
  return answers;
}

std::string catalogue_text(const std::filesystem::path& home) {
  // The call carries an argument named extra and must still be answered with ok, so the catalogue
  // command has to tolerate arguments it does not use.
  const auto answers = run_lines(home, {R"("cmd":"db_list_ai_attachment_file_refs","args":{"extra":1})"});
  EXPECT_TRUE(answers[0].contains("ok")) << answers[0].dump();
  return answers[0].value("ok", ordered_json()).dump();
}

// The entry the catalogue must give for a readable file: the gateway's own estimate
// and receipt of its canonical path, carried unchanged.
std::string supported_entry(const std::string& id, const std::string& name, const std::string& type,
                            const std::filesystem::path& file, const std::optional<std::string>& root) {
  // External files are looked up without a root and managed files with the configured one, as the
  // callers choose through the last parameter. Estimate and receipt are then taken from the
  // canonical path rather than the path given.
  const auto canonical = files::canonical_path_for_available_resource(file.string(), "file", root);
  EXPECT_TRUE(canonical) << file;
  const auto estimate = ai_gateway::estimate_material_prompt_reservation_characters(*canonical);
  const auto receipt = ai_gateway::inspect_material_freshness_receipt(*canonical, id);
  EXPECT_TRUE(estimate && receipt);
  // An ordered_json keeps its members as inserted and the result is compared as text, so moving a
  // member here changes what the test demands of the reply.
  ordered_json entry = {{"fileRefId", id},
                        {"displayName", name},
                        {"resourceKind", "file"},
                        {"fileType", type},
                        {"availabilityStatus", "available"},
                        {"materialReadStatus", "supported"},
                        {"materialPromptReservationCharacters", *estimate},
                        {"materialFreshnessReceipt", ai_gateway::to_json(*receipt)}};
  return entry.dump();
}

// The entry for a reference that cannot be read as material. It stops after the read status: the
// reservation and the freshness receipt must be absent, not null.
std::string plain_entry(const std::string& id, const std::string& name, const std::string& kind,
                        const std::string& type, const std::string& availability, const std::string& read) {
  return ordered_json({{"fileRefId", id},
                       {"displayName", name},
                       {"resourceKind", kind},
                       {"fileType", type},
                       {"availabilityStatus", availability},
                       {"materialReadStatus", read}})
      .dump();
}

// The entries are already JSON text, so they are joined by hand instead of being parsed again,
// which leaves their member order untouched. With no entries the list is [], while the selection
// limit and the extensions are still present.
std::string catalogue_of(const std::vector<std::string>& entries) {
  std::string list;
  for (const auto& entry : entries) list += (list.empty() ? "" : ",") + entry;
  return R"({"fileRefs":[)" + list + R"(],"effectiveReadableSelectionLimit":3,"supportedExtensions":[".md",".txt"]})";
}

// Compares the whole reply three times: with no references, with one reference per special case,
// and after the managed root is withdrawn. The references are added out of display order, so the
// expected lists also prove the sorting by shown name.
TEST(AttachmentCatalogueThroughInvoke, EmptyThenEveryKindOfReferenceInItsOrder) {
  AttachmentHome home;
  EXPECT_EQ(catalogue_text(home.path()), catalogue_of({}));

  const auto out = home.outside();
  home.add_file("f-folder", home.root() / "folder", "managed", {{"resource_kind", "folder"}, {"title", "Data folder"}},
                "");
  home.add_file("f-missing", out / "missing.md", "external", {{"title", "Missing notes"}}, "");
  // Covers three rules at once: the title is cut to its last segment, "notes.MD"; the type loses
  // its slash and becomes "textmarkdown"; and the capital extension .MD still counts as supported.
  home.add_file("f-upper", out / "notes.MD", "external", {{"title", "Lab/ notes.MD"}, {"file_type", "text/markdown"}});
  // The extension .markdown is not among the supported ones, although the file exists, and a blank
  // stored type is shown as "unknown".
  home.add_file("f-markdown", out / "x.markdown", "external", {{"title", "x.markdown"}, {"file_type", " "}});
  // A title made of a separator and blanks has no usable segment, so the name comes from the path.
  // A file called just ".md" does not count as having that extension and ends up as
  // unsupported_type.
  home.add_file("f-dot", out / ".md", "external", {{"title", " / "}});
  home.add_file("f-managed", home.root() / "plan.txt", "managed", {{"title", "\xC3\x89tude plan"}});
  // This file is on disk and its title would place it between ".md" and "Data folder", so its
  // absence from the expected list can only come from deleted_at.
  home.add_file("f-deleted", out / "old.md", "external", {{"title", "Alpha old"}, {"deleted_at", "t2"}});

  const std::optional<std::string> root = home.root().string();
  const std::string folder = plain_entry("f-folder", "Data folder", "folder", "markdown", "unsupported_kind",
                                         "unsupported_kind");
  const std::string dot = plain_entry("f-dot", ".md", "file", "markdown", "available", "unsupported_type");
  const std::string missing = plain_entry("f-missing", "Missing notes", "file", "markdown", "unavailable", "unavailable");
  const std::string markdown = plain_entry("f-markdown", "x.markdown", "file", "unknown", "available", "unsupported_type");
  const std::string upper = supported_entry("f-upper", "notes.MD", "textmarkdown", out / "notes.MD", std::nullopt);
  // "É" sorts as "é", after every ASCII letter.
  EXPECT_EQ(catalogue_text(home.path()),
            catalogue_of({dot, folder, missing, upper, markdown,
                          supported_entry("f-managed", "\xC3\x89tude plan", "markdown", home.root() / "plan.txt", root)}));

  // Marking the root row as deleted leaves plan.txt on disk, yet the managed entry must turn
  // unavailable and lose its estimate and receipt. The external entries must stay exactly as they
  // were.
  home.exec("UPDATE managed_root_settings SET deleted_at='t3'");
  EXPECT_EQ(catalogue_text(home.path()),
            catalogue_of({dot, folder, missing, upper, markdown,
                          plain_entry("f-managed", "\xC3\x89tude plan", "file", "markdown", "unavailable",
                                      "unavailable")}));
}

// Builds the inside of a request for run_lines, hence the missing braces. The ids go in unsorted
// and unchecked, so the command does that work.
std::string prepare_request(const json& ids, const std::string& request = "r1") {
  json input = chat_input(request);
  input["authorizedFileRefIds"] = ids;
  return R"("cmd":"db_prepare_ai_call_attempt","args":)" + json{{"input", input}}.dump();
}

// All five refusals and the later success use request id r1. The success therefore also shows that
// a refused preparation does not use up its id.
TEST(FileAuthorizationThroughInvoke, RefusalsLeaveNothingAndTheStoredFilesReadBackAsAuthorized) {
  AttachmentHome home;
  home.add_file("a", home.root() / "a.md", "managed", {{"title", "Notes A"}});
  home.add_file("b", home.outside() / "b.txt", "external", {{"title", "Notes B"}, {"file_type", "text/plain"}});
  home.add_file("folder", home.root() / "folder", "managed", {{"resource_kind", "folder"}, {"title", "Raw data"}}, "");
  home.add_file("gone", home.root() / "gone.md", "managed", {{"title", "Gone notes"}}, "");
  // Shares a.md with reference "a", so the file itself is available and only deleted_at can cause
  // the refusal.
  home.add_file("deleted", home.root() / "a.md", "managed", {{"deleted_at", "t2"}});
  // None of these ids has a row. Eleven is one over the limit of ten, and the count is the error
  // reported, not an unknown id.
  json eleven = json::array();
  for (int i = 0; i < 11; ++i) eleven.push_back("id-" + std::to_string(i));

  // " b" is refused for its leading blank and not trimmed into the existing "b". In the pair with
  // the folder, the valid "a" does not get through by itself: one bad reference refuses the whole
  // call.
  const auto refusals = run_lines(home.path(), {prepare_request(eleven), prepare_request({"a", " b"}),
                                                prepare_request({"a", "folder"}), prepare_request({"gone"}),
                                                prepare_request({"deleted"})});
  const std::string expected[] = {
      "code=AI_ATTACHMENT_COUNT_EXCEEDED message=At most 10 FileRefs may be authorized for one AI call.",
      "code=AI_ATTACHMENT_ID_INVALID message=A selected attachment no longer has a valid canonical FileRef identity.",
      "code=AI_ATTACHMENT_REFERENCE_KIND_UNSUPPORTED message=Attachment \"Raw data\" is a directory and cannot be "
      "authorized.",
      "code=AI_ATTACHMENT_UNAVAILABLE message=Attachment \"Gone notes\" is unavailable or no longer a file.",
      "code=AI_ATTACHMENT_ID_INVALID message=A selected attachment is no longer an active canonical FileRef.",
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(refusals[i].value("err", ordered_json()), expected[i]) << i;
  }
  EXPECT_EQ(home.written(), "0|0|0\n");

  const auto prepared = run_lines(home.path(), {prepare_request({"b", "a", "b"})});
  ASSERT_TRUE(prepared[0].contains("ok")) << prepared[0].dump();
  const std::string started_at = chat_input("r1")["startedAt"];
  // Sorting by rowid shows the order of insertion. The selection b, a, b must be stored as a then
  // b, with the repeat dropped, and each row carries the start time of the call as its
  // authorization time.
  EXPECT_EQ(home.rows("SELECT call_attempt_id,file_ref_id,display_name,resource_kind,file_type,authorized_at FROM "
                      "ai_call_attempt_file_ref_authorizations ORDER BY rowid"),
            "r1|a|Notes A|file|markdown|" + started_at + "\nr1|b|Notes B|file|textplain|" + started_at + "\n");
  // The attempt's view of a file has five members, without the read status, estimate or receipt
  // that the catalogue gives. Texts are compared, so the member order counts here too.
  const auto snapshot = [](const std::string& id, const std::string& name, const std::string& type,
                           const std::string& availability) {
    return ordered_json({{"fileRefId", id},
                         {"displayName", name},
                         {"resourceKind", "file"},
                         {"fileType", type},
                         {"availabilityStatus", availability}});
  };
  EXPECT_EQ(prepared[0]["ok"]["readback"]["callAttempts"][0]["authorizedFileRefs"].dump(),
            ordered_json::array({snapshot("a", "Notes A", "markdown", "available"),
                                 snapshot("b", "Notes B", "textplain", "available")})
                .dump());

  // The file of b leaves the disk and its reference gets another title and type: the
  // attempt still shows what was authorised, now unavailable.
  std::filesystem::remove(home.outside() / "b.txt");
  home.exec("UPDATE file_refs SET title='Renamed', file_type='other' WHERE id='b'");
  // This is a new run of the program, so the names and types it returns come from the database and
  // not from memory kept since the preparation.
  const auto read = run_lines(home.path(), {R"("cmd":"db_read_ai_conversation","args":{"conversationId":"c1"})"});
  ASSERT_TRUE(read[0].contains("ok")) << read[0].dump();
  EXPECT_EQ(read[0]["ok"]["callAttempts"][0]["authorizedFileRefs"].dump(),
            ordered_json::array({snapshot("a", "Notes A", "markdown", "available"),
                                 snapshot("b", "Notes B", "textplain", "unavailable")})
                .dump());
}

}  // namespace
}  // namespace tarvend::test::ai_ledger_fixture
