// Candidate manuscripts and imported literature copies through the command table: the
// names the back end rebuilds (short ids checked against hashes computed by hand),
// the order of the checks, and creation that never overwrites and can be repeated.
#include <gtest/gtest.h>

#include "files/candidate_markdown.hpp"
#include "files_app_fixture.hpp"
#include "files_fixture.hpp"

namespace tarvend::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 32-bit FNV-1a of each id from 2166136261 and from 2654435761, worked out by hand
// (byte XOR, multiply by 16777619 modulo 2^32) outside this program.
TEST(CandidateShortId, TwoFnvPassesPrintedWithLeadingZeros) {
  // The length counts hex digits: 8 is the first hash alone, 12 adds the leading four digits of
  // the second, and 16 is both in full. So "req-1" gives db160f11 at 8 and db160f11d0b8 at 12.
  // Without zero padding "req-151017" would shrink to 79a1, and the second half of "ref-17" would
  // lose the 00 in front of c9. The ids also show that a hyphen, colon, underscore and dot are
  // accepted.
  const std::tuple<const char*, std::size_t, const char*> cases[] = {
      {"a", 16, "e40c292ce154c270"},
      {"req-1", 8, "db160f11"},
      {"req-1", 12, "db160f11d0b8"},
      {"file-ref:42", 12, "e6e3925d17df"},
      {"r_9.x", 16, "86e0f4ab893eecaf"},
      {"req-151017", 8, "000079a1"},   // the first hash begins with zeros
      {"ref-17", 12, "62d00de900c9"},  // so does the second
  };
  for (const auto& [id, length, expected] : cases) {
    const auto got = files::stable_request_short_id(id, length);
    // ASSERT rather than EXPECT, because the next line dereferences the result and must not run
    // when there is no value.
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(*got, expected) << id;
  }
  // One id for each reason to refuse: empty, one character over the limit, a blank, a path
  // separator, and a letter outside ASCII.
  for (const std::string& bad : {std::string(), std::string(257, 'a'), std::string("a b"), std::string("a/b"),
                                std::string("é")}) {
    const auto got = files::stable_request_short_id(bad, 8);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), "CANDIDATE_REQUEST_ID_INVALID");
  }
  // Together with the refused 257 above, this pins the limit at exactly 256 characters.
  EXPECT_TRUE(files::stable_request_short_id(std::string(256, 'a'), 8));
}

TEST(CandidateOccurredAt, TheGrammarAndTheCalendar) {
  // The valid rows fix the edges of what is accepted: a fraction of up to nine digits, a numeric
  // offset with a colon, and 29 February in years divisible by 400, year 0000 included. 1900 is
  // refused because it divides by 100 but not by 400. Second 60 is refused too, so a leap second
  // cannot be expressed, and the T must be upper case.
  const std::pair<const char*, bool> cases[] = {
      {"2024-03-05T09:07:02Z", true},
      {"2024-03-05T23:30:00-05:00", true},
      {"2024-02-29T10:00:00.123456789+14:30", true},
      {"2000-02-29T00:00:00Z", true},
      {"0000-02-29T00:00:00Z", true},
      {"2024-12-31T23:59:59.5Z", true},
      {"2024-02-30T10:00:00Z", false},
      {"2023-02-29T10:00:00Z", false},
      {"1900-02-29T10:00:00Z", false},
      {"2024-04-31T10:00:00Z", false},
      {"2024-13-01T10:00:00Z", false},
      {"2024-00-10T10:00:00Z", false},
      {"2024-01-00T10:00:00Z", false},
      {"2024-01-01T24:00:00Z", false},
      {"2024-01-01T10:60:00Z", false},
      {"2024-01-01T10:00:60Z", false},
      {"2024-01-01t10:00:00Z", false},
      {"2024-01-01T10:00:00", false},
      {"2024-01-01T10:00:00.Z", false},
      {"2024-01-01T10:00:00.1234567890Z", false},
      {"2024-01-01T10:00:00+24:00", false},
      {"2024-01-01T10:00:00+05:60", false},
      {"2024-01-01T10:00:00+0500", false},
      {"2024-01-01T10:00:00ZZ", false},
      {"2024-01-01 10:00:00Z", false},
      {"2024/01/01T10:00:00Z", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(files::valid_candidate_occurred_at(text), valid) << text;
}

TEST(CandidateFileName, DirectMarkdownNames) {
  // The limit is 160 bytes with the extension: 157 + 3 passes and 158 + 3 does not. The extension
  // is case-sensitive, and a bare ".md" counts as a name. Both kinds of slash are refused, as are
  // control characters, including DEL and U+0085, which takes two bytes in UTF-8. The accented
  // letter is also two bytes and passes, so bytes above 0x7f are not refused as such.
  const std::pair<std::string, bool> cases[] = {
      {"a.md", true},          {".md", true},          {std::string(157, 'n') + ".md", true},
      {std::string(158, 'n') + ".md", false},          {"a.MD", false},     {"md", false},
      {"a/b.md", false},       {"a\\b.md", false},     {"a\tb.md", false},  {"a\x7f.md", false},
      {"a\xc2\x85.md", false}, {"caf\xc3\xa9.md", true},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(bool(files::validate_direct_markdown_filename(name)), valid) << name;
}

// Gives each test an empty managed workspace two levels below a configured root, and a set of
// arguments that is valid as it stands, so that a test changes only what it is about.
class CandidateMarkdownTest : public FilesAppTest {
 protected:
  void SetUp() override {
    FilesAppTest::SetUp();
    // canonical() resolves links in the working directory and throws if the path does not exist,
    // so "root" is appended afterwards. A link left in the prefix could get mixed up with the link
    // refusals tested below.
    root_ = fs::canonical(work_dir()) / "root";
    workspace_ = root_ / "reviews" / "r1";
    fs::create_directories(workspace_);
  }
  // With these defaults the only matching file name is kReviewName. A test that changes the owner,
  // channel, source, moment or request id must pass the matching name too, unless it wants a
  // refusal.
  json candidate(const std::string& file_name, const std::string& content = "draft") const {
    return {{"configuredRoot", root_.string()},
            {"workspaceDirectory", workspace_.string()},
            {"layout", "workspaceRoot"},
            {"ownerType", "review"},
            {"manuscriptChannel", "primary"},
            {"source", "user"},
            {"occurredAt", "2024-03-05T09:07:02Z"},
            {"requestId", "req-151017"},
            {"expectedFileName", file_name},
            {"content", content}};
  }
  // Built from the defaults of candidate(): owner, source, date, time without colons, then the
  // 8-digit short id of "req-151017". Changing one of those defaults means changing this name.
  static constexpr const char* kReviewName = "review_user_2024-03-05_090702_000079a1.md";
  fs::path root_;
  fs::path workspace_;
};

TEST_F(CandidateMarkdownTest, EachOwnerRebuildsItsName) {
  struct Case {
    std::string owner;
    std::string channel;
    std::string source;
    std::string occurred_at;
    std::string name;
  };
  // The first row keeps the clock time as written: 23:30 at -05:00 stays 2024-03-05_233000,
  // although in UTC it is already 04:30 on the 6th. The third row drops the fraction of a second.
  // For literature the prefix comes from the channel, not the owner, and owners in camel case are
  // written with hyphens.
  const std::vector<Case> cases = {
      {"review", "primary", "ai", "2024-03-05T23:30:00-05:00", "review_ai_2024-03-05_233000_db160f11.md"},
      {"experiment", "primary", "user", "2024-03-05T09:07:02Z", "experiment_user_2024-03-05_090702_db160f11.md"},
      {"literature", "dedicated_notes", "ai", "2024-03-05T09:07:02.5Z",
       "dedicated-notes_ai_2024-03-05_090702_db160f11.md"},
      {"literature", "literature_outline", "user", "2024-03-05T09:07:02Z",
       "literature-outline_user_2024-03-05_090702_db160f11.md"},
      {"finding", "primary", "ai", "2024-03-05T09:07:02Z", "finding_ai_2024-03-05_090702_db160f11.md"},
      {"outputGap", "primary", "ai", "2024-03-05T09:07:02Z", "output-gap_ai_2024-03-05_090702_db160f11.md"},
      {"resultItem", "primary", "ai", "2024-03-05T09:07:02Z", "result-item_ai_2024-03-05_090702_db160f11.md"},
      {"experimentRun", "primary", "ai", "2024-03-05T09:07:02Z", "experiment-run_ai_2024-03-05_090702_db160f11.md"},
      {"researchOutput", "primary", "ai", "2024-03-05T09:07:02Z",
       "research-output_ai_2024-03-05_090702_db160f11.md"},
      {"outputCandidate", "primary", "ai", "2024-03-05T09:07:02Z",
       "output-candidate_ai_2024-03-05_090702_db160f11.md"},
  };
  // All rows share one workspace and one request id, so the names must differ from each other; a
  // repeated name with other text would come back as a conflict.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json args = candidate(c.name, "text of " + c.name);
    args["ownerType"] = c.owner;
    args["manuscriptChannel"] = c.channel;
    args["source"] = c.source;
    args["occurredAt"] = c.occurred_at;
    args["requestId"] = "req-1";
    // ok() covers the command call only. A refused candidate also arrives as an ordinary reply, so
    // the status inside it has to be checked separately.
    const json reply = ok("create_managed_candidate_markdown", args);
    EXPECT_EQ(reply["status"], "success") << reply.dump();
    EXPECT_EQ(read_file(workspace_ / c.name), "text of " + c.name);
  }
}

TEST_F(CandidateMarkdownTest, CreatedOnceThenReusedAndNeverOverwritten) {
  json args = candidate(kReviewName, "draft");
  // Every argument but the content is trimmed.
  for (const char* key : {"configuredRoot", "workspaceDirectory", "ownerType", "occurredAt", "expectedFileName"}) {
    args[key] = " " + args[key].get<std::string>() + "\n";
  }
  // Taken from the unpadded values, so the comparison below also proves that the reply reports the
  // trimmed path and name.
  const std::string path = (workspace_ / kReviewName).string();
  const json created = ok("create_managed_candidate_markdown", args);
  // Comparing the dumped text checks the whole reply at once, so an extra or missing key fails as
  // well. Key order does not matter, since nlohmann::json keeps object keys sorted. The 5 is the
  // byte length of "draft".
  EXPECT_EQ(created.dump(), json({{"bytesWritten", 5},
                                  {"createdDirectories", false},
                                  {"createdFile", true},
                                  {"encoding", "utf-8"},
                                  {"errorCode", nullptr},
                                  {"errorMessage", nullptr},
                                  {"fileName", kReviewName},
                                  {"path", path},
                                  {"retryable", false},
                                  {"reusedFile", false},
                                  {"status", "success"}})
                                .dump());
  // The same request with the same content finds its own file and succeeds as a reuse.
  // bytesWritten still reports the 5 bytes of the content, so createdFile is the field that tells
  // whether a file was made.
  const json again = ok("create_managed_candidate_markdown", args);
  EXPECT_EQ(again["status"], "skipped");
  EXPECT_EQ(again["reusedFile"], true);
  EXPECT_EQ(again["createdFile"], false);
  EXPECT_EQ(again["bytesWritten"], 5);

  // The name depends on the request and not on the content, so new text under the same request id
  // leads to the same file and must be refused. Repeating the call would give the same answer,
  // hence not retryable.
  args["content"] = "another draft";
  const json conflict = ok("create_managed_candidate_markdown", args);
  EXPECT_EQ(conflict["status"], "error");
  EXPECT_EQ(conflict["errorCode"], "CANDIDATE_IDEMPOTENCY_CONFLICT");
  EXPECT_EQ(conflict["errorMessage"], "Candidate Markdown could not be created without overwrite.");
  EXPECT_EQ(conflict["retryable"], false);
  EXPECT_EQ(conflict["bytesWritten"], 0);
  EXPECT_EQ(read_file(workspace_ / kReviewName), "draft");
  // Neither the creation, the reuse nor the conflict may leave a hidden entry behind in the
  // workspace.
  EXPECT_TRUE(hidden_entries(workspace_).empty());
}

TEST_F(CandidateMarkdownTest, ChecksRunInOrderAndEachFailureHasItsCode) {
  write_file(root_ / "reviews" / "a-file", "x");
  fs::create_directories(root_ / ".." / "elsewhere");
  // The link points at the valid workspace inside the root, so a refusal can only be due to the
  // link itself and not to where it leads.
  fs::create_directory_symlink(workspace_, root_ / "reviews" / "linked");
  // Several different refusals share this message, so only the error code tells them apart.
  const std::string contract = "Candidate filename or layout contract is invalid.";
  struct Case {
    const char* name;
    json changes;
    std::string code;
    std::string message;
    bool retryable = false;
  };
  // Rows that break two things at once fix the order of the checks: a bad moment is reported
  // before a bad layout, and a bad channel before a bad source. The path that leaves the root and
  // comes back is refused although it ends up inside. In "name of another request" the name ends
  // in 000079a1 while "req-1" hashes to db160f11. The last content is 1024 * 1024 + 1 bytes, and
  // its row is the only retryable one.
  const std::vector<Case> cases = {
      {"relative root", {{"configuredRoot", "root"}}, "CANDIDATE_PATH_INVALID",
       "Candidate root and workspace must be absolute."},
      {"workspace is the root", {{"workspaceDirectory", root_.string()}}, "CANDIDATE_PATH_OUTSIDE_ROOT",
       "Candidate workspace must be a managed descendant of the configured root."},
      {"workspace outside the root", {{"workspaceDirectory", (root_.parent_path() / "elsewhere").string()}},
       "CANDIDATE_PATH_OUTSIDE_ROOT", "Candidate workspace must be a managed descendant of the configured root."},
      {"workspace out and back in", {{"workspaceDirectory", (root_ / ".." / "root" / "reviews").string()}},
       "CANDIDATE_PATH_OUTSIDE_ROOT", "Candidate workspace must be a managed descendant of the configured root."},
      {"bad moment, before the layout", {{"occurredAt", "2024-02-30T10:00:00Z"}, {"layout", "nested"}},
       "CANDIDATE_OCCURRED_AT_INVALID", "Candidate occurredAt is invalid."},
      {"layout", {{"layout", "nested"}}, "CANDIDATE_LAYOUT_INVALID", contract},
      {"owner outside the table", {{"ownerType", "task"}}, "CANDIDATE_LAYOUT_INVALID", contract},
      {"channel before source", {{"manuscriptChannel", "notes"}, {"source", "robot"}},
       "CANDIDATE_CHANNEL_UNSUPPORTED", contract},
      {"source", {{"source", "robot"}}, "CANDIDATE_SOURCE_INVALID", contract},
      {"a finding is the assistant's", {{"ownerType", "finding"}}, "CANDIDATE_SOURCE_INVALID", contract},
      {"request id with a blank", {{"requestId", "req 1"}}, "CANDIDATE_REQUEST_ID_INVALID", contract},
      {"request id too long", {{"requestId", std::string(257, 'r')}}, "CANDIDATE_REQUEST_ID_INVALID", contract},
      {"name in another case", {{"expectedFileName", "Review_user_2024-03-05_090702_000079a1.md"}},
       "CANDIDATE_FILENAME_INVALID", contract},
      {"name of another request", {{"requestId", "req-1"}}, "CANDIDATE_FILENAME_INVALID", contract},
      {"missing workspace", {{"workspaceDirectory", (root_ / "reviews" / "r2").string()}},
       "CANDIDATE_PATH_OUTSIDE_ROOT", "Candidate workspace is not a safe managed directory."},
      {"workspace through a link", {{"workspaceDirectory", (root_ / "reviews" / "linked").string()}},
       "CANDIDATE_PATH_OUTSIDE_ROOT", "Candidate workspace is not a safe managed directory."},
      {"workspace is a file", {{"workspaceDirectory", (root_ / "reviews" / "a-file").string()}},
       "CANDIDATE_FILE_CONFLICT", "Candidate directory conflicts with a file."},
      {"content over one MiB", {{"content", std::string(1'048'577, 'x')}}, "CANDIDATE_FILE_CREATE_FAILED",
       "Candidate Markdown could not be created without overwrite.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from fresh valid arguments, so no change carries over from the row before.
    json args = candidate(kReviewName);
    for (const auto& [key, value] : c.changes.items()) args[key] = value;
    const json reply = ok("create_managed_candidate_markdown", args);
    EXPECT_EQ(reply["status"], "error");
    EXPECT_EQ(reply["errorCode"], c.code);
    EXPECT_EQ(reply["errorMessage"], c.message);
    EXPECT_EQ(reply["retryable"], c.retryable);
    // The name and path are echoed even when the request is refused, the path being simply the
    // given workspace joined with the given name.
    EXPECT_EQ(reply["fileName"], args["expectedFileName"]);
    EXPECT_EQ(reply["path"], (fs::path(args["workspaceDirectory"].get<std::string>()) /
                              args["expectedFileName"].get<std::string>())
                                 .string());
  }
  // Covers the linked workspace as well: a write through that link would have landed here.
  EXPECT_FALSE(fs::exists(workspace_ / kReviewName));
}

TEST_F(CandidateMarkdownTest, WhatStandsAtTheTargetDecidesWhetherARetryCanHelp) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
    std::string code;
    bool retryable;
  };
  // A folder under the wanted name is a lasting conflict. A link is reported as outside the root
  // even though both targets here lie inside it, and whether or not the target exists, and it is
  // marked retryable.
  const std::vector<Case> cases = {
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "CANDIDATE_FILE_CONFLICT", false},
      {"a link to a file", [&](const fs::path& p) { fs::create_symlink(root_ / "other.md", p); },
       "CANDIDATE_PATH_OUTSIDE_ROOT", true},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(root_ / "gone.md", p); },
       "CANDIDATE_PATH_OUTSIDE_ROOT", true},
  };
  // Holds exactly the default content of candidate(). If the link were followed, the file would
  // look like an earlier identical creation and be reported as reused instead of refused.
  write_file(root_ / "other.md", "draft");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = workspace_ / kReviewName;
    // Clears what the previous row placed. remove_all deletes a link itself and not its target,
    // and does nothing when the path is absent.
    fs::remove_all(target);
    c.place(target);
    const json reply = ok("create_managed_candidate_markdown", candidate(kReviewName));
    EXPECT_EQ(reply["errorCode"], c.code);
    EXPECT_EQ(reply["retryable"], c.retryable);
  }
  EXPECT_EQ(read_file(root_ / "other.md"), "draft");
}

TEST_F(CandidateMarkdownTest, ImportedCopiesAreNamedByChannelAndSource) {
  const fs::path literature = root_ / "literature" / "l1";
  fs::create_directories(literature);
  // The default content matters: two calls that leave it out carry identical text, which the
  // repeat below relies on to be skipped.
  auto copy = [&](const std::string& channel, const std::string& source, const std::string& name,
                  const std::string& content = "copied") {
    return ok("create_managed_workspace_markdown_copy", {{"configuredRoot", root_.string()},
                                                         {"workspaceDirectory", literature.string()},
                                                         {"manuscriptChannel", channel},
                                                         {"sourceFileRefId", source},
                                                         {"expectedFileName", name},
                                                         {"content", content}});
  };
  // Imported names carry the 12-digit short id of the source reference, here the "ref-17" value
  // from the first test, and no moment or user/ai part.
  const json outline = copy("literature_outline", "ref-17", "literature-outline_imported_62d00de900c9.md");
  EXPECT_EQ(outline["status"], "success");
  EXPECT_EQ(outline["path"], (literature / "literature-outline_imported_62d00de900c9.md").string());
  EXPECT_EQ(copy("dedicated_notes", "file-ref:42", "dedicated-notes_imported_e6e3925d17df.md")["status"], "success");
  EXPECT_EQ(copy("literature_outline", "ref-17", "literature-outline_imported_62d00de900c9.md")["status"], "skipped");

  struct Case {
    const char* name;
    std::string channel;
    std::string source;
    std::string file_name;
    std::string content;
    std::string code;
    std::string message;
  };
  // "primary" is a valid channel for candidates but not for copies. The "different content" row
  // depends on the outline file created above with "copied". The oversized row uses a name not yet
  // taken, so its refusal is about size; unlike the same failure for a candidate, it is not
  // retryable.
  const std::vector<Case> cases = {
      {"channel", "primary", "ref-17", "primary_imported_62d00de900c9.md", "x", "MANAGED_COPY_CHANNEL_INVALID",
       "Managed-copy channel is invalid."},
      {"source outside the set, name otherwise right", "literature_outline", "ref 17",
       "literature-outline_imported_62d00de900c9.md", "x", "MANAGED_COPY_SOURCE_INVALID",
       "Managed-copy source FileRef ID is invalid."},
      {"name of another source", "literature_outline", "ref-18", "literature-outline_imported_62d00de900c9.md", "x",
       "MANAGED_COPY_FILENAME_INVALID", "Managed-copy filename does not match its source identity."},
      {"different content", "literature_outline", "ref-17", "literature-outline_imported_62d00de900c9.md", "x",
       "CANDIDATE_IDEMPOTENCY_CONFLICT", "Managed-copy Markdown could not be created without overwrite."},
      {"too large, never retryable", "dedicated_notes", "ref-17", "dedicated-notes_imported_62d00de900c9.md",
       std::string(1'048'577, 'x'), "CANDIDATE_FILE_CREATE_FAILED",
       "Managed-copy Markdown could not be created without overwrite."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = copy(c.channel, c.source, c.file_name, c.content);
    EXPECT_EQ(reply["errorCode"], c.code);
    EXPECT_EQ(reply["errorMessage"], c.message);
    EXPECT_EQ(reply["retryable"], false);
  }
  // Both the root itself and its parent are refused: a copy needs a workspace strictly below the
  // root.
  for (const auto& workspace : {root_, root_.parent_path()}) {
    const json reply = ok("create_managed_workspace_markdown_copy",
                          {{"configuredRoot", root_.string()},
                           {"workspaceDirectory", workspace.string()},
                           {"manuscriptChannel", "dedicated_notes"},
                           {"sourceFileRefId", "ref-17"},
                           {"expectedFileName", "dedicated-notes_imported_62d00de900c9.md"},
                           {"content", "x"}});
    EXPECT_EQ(reply["errorMessage"], "Managed-copy workspace is outside the configured root.");
  }
  // The refused "x" for the same source must have left the first copy as it was.
  EXPECT_EQ(read_file(literature / "literature-outline_imported_62d00de900c9.md"), "copied");
  // The root is a required argument here.
  EXPECT_TRUE(err("create_managed_workspace_markdown_copy", {{"workspaceDirectory", literature.string()}})
                  .starts_with("invalid args `configuredRoot` for command `create_managed_workspace_markdown_copy`"));
}

}  // namespace
}  // namespace tarvend::test
