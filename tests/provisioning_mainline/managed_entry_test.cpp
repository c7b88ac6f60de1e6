// Managed entry provisioning on real folders: the contract, every failure the disk
// can produce on its own, the failures a broken disk produces (through the seam and
// the folder-creation fault points), and the races the exclusive link settles.
#include <sys/stat.h>
#include <unistd.h>

#include "common/fault_point.hpp"
#include "file_system_limit.hpp"
#include "provisioning_fixture.hpp"
#include "provisioning_mainline/managed_entry.hpp"

using namespace tarvend;
using namespace tarvend::provisioning_mainline;
using namespace tarvend::test::provisioning;

namespace {

// The tests run provision_managed_entry on a real folder tree and compare its whole reply, as
// JSON, with an expected record, so a wrong flag fails as surely as a wrong code. Small builders
// make the requests and the expected records for the usual outcomes; unusual ones are written out
// in place. Failures come from the request itself, from ScriptedOps, which can fail a chosen disk
// operation or run a hook before it, or from armed fault points. Cases that may create something
// get a target folder of their own, so one does not become the starting state of the next. The
// texts below are compared word for word.
constexpr const char* kContractText =
    "Owner, manuscript channel, and default filename do not match the provisioning contract.";
constexpr const char* kContentText = "Managed manuscript provisioning only permits empty initial UTF-8 content.";
constexpr const char* kAbsoluteText = "Configured root, target directory, and body path must be absolute.";
constexpr const char* kParentSegmentText = "Path contains an unsafe parent segment.";
constexpr const char* kRootMissingText = "Configured root does not exist or cannot be accessed.";
constexpr const char* kRootNotDirectoryText = "Configured root is not a directory.";
constexpr const char* kOutsideRootText = "Target directory must be a descendant of configured root.";
// This text also answers for names that are no usable Markdown name: a wrong extension, a bare
// ".md" or bytes that are not UTF-8.
constexpr const char* kDirectChildText = "The Markdown manuscript must be a direct child of the target directory.";
// A link, a file and an entry that cannot be inspected among the ancestors share this text; the
// code in the reply tells them apart.
constexpr const char* kConflictText = "Target path contains a conflict or symlink.";
constexpr const char* kRepairText =
    "The provisioned manuscript identity exists but the physical file is missing; explicit repair is required.";
constexpr const char* kOccupiedText = "Target directory path is occupied by a file.";
// Used when the parents of the target could not be made. The next text is for the target folder
// itself, when its parents may already be there.
constexpr const char* kParentsText =
    "Target parent directories could not be created; intermediate directories may remain.";
constexpr const char* kFolderText = "Target directory could not be created; intermediate directories may remain.";
constexpr const char* kMetadataText = "Manuscript metadata could not be inspected.";
constexpr const char* kCreateNewText = "The manuscript could not be created with create-new semantics.";
// A failed flush has two texts. This one goes with a manuscript that could not be removed again
// and is still there; kSyncUndoneText goes with one that was removed.
constexpr const char* kSyncText = "The manuscript was created but could not be synchronized before readback.";
constexpr const char* kWriteUndoneText =
    "The manuscript could not be created: its initial UTF-8 content could not be written, and nothing was left "
    "behind.";
constexpr const char* kSyncUndoneText =
    "The manuscript could not be created: it could not be synchronized before readback, and nothing was left behind.";
constexpr const char* kReadbackUndoneText =
    "The manuscript could not be created: its physical readback failed, and nothing was left behind.";
// Unlike the texts above, this one does not say whether the file was left behind, and it is
// expected in both situations. The flag for a created manuscript tells them apart.
constexpr const char* kMismatchText = "The manuscript physical readback did not match the requested UTF-8 content.";
constexpr const char* kExistingUnreadableText = "The existing manuscript could not be physically read back.";
constexpr const char* kNotUtf8Text = "The existing manuscript is not valid UTF-8 and was left unchanged.";
constexpr const char* kNotRegularText = "The manuscript path exists but is not a regular file.";

// Paths are passed as their native text without any cleaning, so a case can hand over dots,
// doubled slashes or bytes that are not UTF-8.
ManagedEntryRequest entry(std::string owner, std::string channel, const fs::path& root, const fs::path& target,
                          const fs::path& body, std::string content = "", bool allow = true) {
  return {std::move(owner), std::move(channel), root.native(), target.native(), body.native(), std::move(content),
          allow};
}

// A finding may have a Markdown name of its own choosing, which lets the path tests name the file
// freely. Its content must stay empty, or the contract refuses the request before the disk
// matters.
ManagedEntryRequest finding(const fs::path& root, const fs::path& target, const fs::path& body,
                            std::string content = "", bool allow = true) {
  return entry("finding", "primary", root, target, body, std::move(content), allow);
}

// The five flags stand for folder created, manuscript created, folder reused, manuscript reused
// and retryable, in this order. A refusal creates nothing, but it still reports a folder that was
// already there, so reused_dir depends on the disk and not on the reason for the refusal.
Expected refused(const fs::path& dir, const fs::path& body, bool reused_dir, std::string code, std::string message,
                 bool retryable = false) {
  return {"error", dir.native(), body.native(), false, false, reused_dir, false, retryable, std::move(code),
          std::move(message)};
}

// The folder is either made or reused, so its two flags are opposites. The status is "success" in
// both cases because the manuscript is new.
Expected created(const fs::path& dir, const fs::path& body, bool created_dir) {
  return {"success", dir.native(), body.native(), created_dir, true, !created_dir, false, false, "", ""};
}

// "skipped" means that nothing at all was made. If this call made the folder and then found a
// manuscript in it, which takes another caller at work, the status is "success".
Expected reused(const fs::path& dir, const fs::path& body, bool created_dir) {
  return {created_dir ? "success" : "skipped", dir.native(), body.native(), created_dir, false, !created_dir, true,
          false, "", ""};
}

// A failure at the manuscript: "partial" when this call made the folder.
Expected at_body(const fs::path& dir, const fs::path& body, bool created_dir, std::string code, std::string message,
                 bool retryable) {
  // Both manuscript flags are false: a file that failed its checks counts neither as created nor
  // as reused.
  return {created_dir ? "partial" : "error", dir.native(), body.native(), created_dir, false, !created_dir, false,
          retryable, std::move(code), std::move(message)};
}

// Each test gets its own fixture object and thus builds this tree anew. The entries are the
// obstacles that the refusal table points at, along with one sound manuscript.
class ManagedEntry : public ManagedRoot {
 protected:
  // root/existing/         a workspace folder
  //   good.md              "good"
  //   latin1.md            bytes that are not UTF-8
  //   alias.md -> good.md
  //   dir.md/              a folder with a Markdown name
  //   pipe.md              a FIFO
  // root/file              a regular file
  // root/linked -> outside
  void SetUp() override {
    // The base class's SetUp is not run unless it is called, and the paths below start from its
    // root.
    ManagedRoot::SetUp();
    existing = root / "existing";
    fs::create_directories(existing / "dir.md");
    write_bytes(existing / "good.md", "good");
    // In UTF-8 the byte E9 announces two continuation bytes, and the line feed after it is not
    // one, so the file is invalid.
    write_bytes(existing / "latin1.md", "caf\xe9\n");
    fs::create_symlink(existing / "good.md", existing / "alias.md");
    // Opening a FIFO for reading normally waits for a writer. Provisioning has to look at the type
    // of the entry before it opens it, or the test could hang.
    ASSERT_EQ(::mkfifo((existing / "pipe.md").c_str(), 0600), 0);
    write_bytes(root / "file", "x");
    // The link leads out of the root, so a path through it looks like a descendant by name but is
    // not one on disk.
    fs::create_directory_symlink(outside, root / "linked");
  }

  fs::path existing;
};

}  // namespace

// Accepted rows must create the file with the given content; refused ones must not even create the
// target folder.
TEST_F(ManagedEntry, ContractRowsDecideWhichOwnerChannelAndNameReachTheDisk) {
  struct Case {
    std::string owner, channel, name, content;
    std::string code;  // empty: created
    // Rows that give no text of their own expect the contract text, which covers a wrong owner,
    // channel or fixed file name.
    std::string message = kContractText;
  };
  // Owner, channel and fixed names are compared with their case: "Review", "Primary" and
  // "Review.md" are refused. The extension of a freely chosen name is not, as "Notes.MD" and
  // "candidate.Markdown" show. The rows also separate the codes: a known owner with the wrong
  // channel gets the channel code, and a right channel with the name of another manuscript gets
  // the path code.
  const std::vector<Case> cases = {
      {"review", "primary", "review.md", "# Review\n\nfirst draft\n", ""},
      {"experiment", "primary", "experiment.md", "", ""},
      {"experimentRun", "primary", "experiment-run.md", "", ""},
      {"literature", "literature_outline", "literature-outline.md", "", ""},
      {"literature", "dedicated_notes", "dedicated-notes.md", "", ""},
      {"resultItem", "primary", "result-item.md", "", ""},
      {"finding", "primary", "Notes.MD", "", ""},
      {"outputCandidate", "primary", "candidate.Markdown", "", ""},
      {"outputGap", "primary", "output-gap.md", "", ""},
      {"researchOutput", "primary", "research-output.md", "", ""},
      {"literature", "literature_outline", "dedicated-notes.md", "", "PROVISIONING_PATH_INVALID"},
      {"literature", "primary", "literature-outline.md", "", "PROVISIONING_MANUSCRIPT_CHANNEL_INVALID"},
      {"Review", "primary", "review.md", "", "PROVISIONING_OWNER_NOT_FOUND"},
      {"experimentrun", "primary", "experiment-run.md", "", "PROVISIONING_OWNER_NOT_FOUND"},
      {"review", "Primary", "review.md", "", "PROVISIONING_MANUSCRIPT_CHANNEL_INVALID"},
      {"review", "primary", "Review.md", "", "PROVISIONING_PATH_INVALID"},
      {"experiment", "primary", "review.md", "", "PROVISIONING_PATH_INVALID"},
      // Only the review manuscript may start with content.
      {"experiment", "primary", "experiment.md", "x", "PROVISIONING_BODY_CREATE_FAILED", kContentText},
      {"finding", "primary", "finding.md", " ", "PROVISIONING_BODY_CREATE_FAILED", kContentText},
      {"finding", "primary", "finding.txt", "", "PROVISIONING_PATH_INVALID", kDirectChildText},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner + "/" + c.channel + "/" + c.name);
    // The counter gives each row a folder that does not exist yet, which is why the expected
    // records say that it was created, or not reused.
    const auto target = root / ("owner-" + std::to_string(i++));
    const auto body = target / c.name;
    const auto result = provision_managed_entry(entry(c.owner, c.channel, root, target, body, c.content));
    if (c.code.empty()) {
      EXPECT_EQ(actual_json(result), expected_json(created(target, body, true)));
      EXPECT_EQ(file_contents(body), c.content);
    } else {
      EXPECT_EQ(actual_json(result), expected_json(refused(target, body, false, c.code, c.message)));
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

TEST_F(ManagedEntry, TextsAreTrimmedOfUnicodeWhiteSpaceButTheContentIsWrittenAsGiven) {
  const auto target = root / "review-1";
  const auto body = target / "review.md";
  // The content has blanks at both ends on purpose: trimming it like the other texts would alter
  // the manuscript.
  const std::string content = "  \tindented\n\n";
  // U+3000, U+00A0 and U+2003 are white space outside ASCII, so trimming just blanks, tabs and
  // line ends would leave the owner, the channel and the target wrong.
  const ManagedEntryRequest request{"\u3000review\t", " primary\u00a0", "\n" + root.native() + " ",
                                    "\u2003" + target.native() + "  ", "  " + body.native() + "\r\n", content, true};
  EXPECT_EQ(actual_json(provision_managed_entry(request)), expected_json(created(target, body, true)));
  EXPECT_EQ(file_contents(body), content);

  // The refusals report the trimmed texts.
  auto wrong = request;
  // The folder exists by now, so the refusal reports it as reused, and that works only if the
  // target was trimmed before it was looked up.
  wrong.owner_type = " reviewer ";
  EXPECT_EQ(actual_json(provision_managed_entry(wrong)),
            expected_json(refused(target, body, true, "PROVISIONING_OWNER_NOT_FOUND", kContractText)));
}

TEST_F(ManagedEntry, EachRefusalIsAnsweredExactlyAndChangesNothing) {
  const auto good = existing / "good.md";
  // With 300 bytes the name exceeds the 255 that common Linux file systems allow. Looking it up
  // fails with an error instead of "not found", and this reaches the branches for entries that
  // cannot be inspected.
  const std::string long_name(300, 'a');
  const auto r = root.native();
  struct Case {
    std::string label;
    ManagedEntryRequest request;
    Expected expected;
  };
  // The cases use a valid finding, so it is the paths and the disk that decide. The reply repeats
  // the paths as they were sent, dots included, except that the byte FF, which cannot stand in
  // JSON text, appears as U+FFFD. Most refusals are final; the missing root and the manuscript
  // that cannot be inspected are marked retryable. When creation is not allowed, the missing
  // folders "new/deep" must not be made before the refusal.
  const std::vector<Case> cases = {
      {"relative root", finding("root", existing, good), refused(existing, good, true, "PROVISIONING_PATH_INVALID", kAbsoluteText)},
      {"relative body", finding(root, existing, "good.md"),
       refused(existing, "good.md", true, "PROVISIONING_PATH_INVALID", kAbsoluteText)},
      {"dot-dot in the body", finding(root, existing, existing / ".." / "existing" / "good.md"),
       refused(existing, existing / ".." / "existing" / "good.md", true, "PROVISIONING_PATH_OUTSIDE_ROOT",
               kParentSegmentText)},
      {"dot-dot in the target", finding(root, root / "new" / "..", root / "new" / ".." / "a.md"),
       refused(root / "new" / "..", root / "new" / ".." / "a.md", false, "PROVISIONING_PATH_OUTSIDE_ROOT",
               kParentSegmentText)},
      {"dot-dot in the root", finding(root / ".." / "root", existing, good),
       refused(existing, good, true, "PROVISIONING_PATH_OUTSIDE_ROOT", kParentSegmentText)},
      {"missing root", finding(base / "missing", base / "missing" / "x", base / "missing" / "x" / "a.md"),
       refused(base / "missing" / "x", base / "missing" / "x" / "a.md", false, "PROVISIONING_ROOT_INVALID",
               kRootMissingText, true)},
      {"root is a file", finding(root / "file", root / "file" / "x", root / "file" / "x" / "a.md"),
       refused(root / "file" / "x", root / "file" / "x" / "a.md", false, "PROVISIONING_ROOT_INVALID",
               kRootNotDirectoryText)},
      {"target is the root", finding(root, root, root / "a.md"),
       refused(root, root / "a.md", true, "PROVISIONING_PATH_OUTSIDE_ROOT", kOutsideRootText)},
      {"target is the root with a slash", finding(root, r + "/", root / "a.md"),
       refused(r + "/", root / "a.md", true, "PROVISIONING_PATH_OUTSIDE_ROOT", kOutsideRootText)},
      {"target outside", finding(root, outside / "x", outside / "x" / "a.md"),
       refused(outside / "x", outside / "x" / "a.md", false, "PROVISIONING_PATH_OUTSIDE_ROOT", kOutsideRootText)},
      {"body two levels down", finding(root, existing, existing / "sub" / "a.md"),
       refused(existing, existing / "sub" / "a.md", true, "PROVISIONING_PATH_INVALID", kDirectChildText)},
      {"body in another folder", finding(root, existing, root / "other" / "a.md"),
       refused(existing, root / "other" / "a.md", true, "PROVISIONING_PATH_INVALID", kDirectChildText)},
      {"body is the folder", finding(root, existing, existing),
       refused(existing, existing, true, "PROVISIONING_PATH_INVALID", kDirectChildText)},
      {"name without extension", finding(root, existing, existing / ".md"),
       refused(existing, existing / ".md", true, "PROVISIONING_PATH_INVALID", kDirectChildText)},
      {"name not UTF-8", finding(root, existing, existing / "\xff.md"),
       refused(existing, r + "/existing/\uFFFD.md", true, "PROVISIONING_PATH_INVALID", kDirectChildText)},
      {"link among the ancestors", finding(root, root / "linked" / "x", root / "linked" / "x" / "a.md"),
       refused(root / "linked" / "x", root / "linked" / "x" / "a.md", false, "PROVISIONING_PATH_OUTSIDE_ROOT",
               kConflictText)},
      {"workspace folder is a link", finding(root, root / "linked", root / "linked" / "a.md"),
       refused(root / "linked", root / "linked" / "a.md", true, "PROVISIONING_PATH_OUTSIDE_ROOT", kConflictText)},
      {"file among the ancestors", finding(root, root / "file" / "x", root / "file" / "x" / "a.md"),
       refused(root / "file" / "x", root / "file" / "x" / "a.md", false, "PROVISIONING_DIRECTORY_CONFLICT",
               kConflictText)},
      {"uninspectable ancestor", finding(root, root / long_name / "x", root / long_name / "x" / "a.md"),
       refused(root / long_name / "x", root / long_name / "x" / "a.md", false,
               "PROVISIONING_DIRECTORY_CREATE_FAILED", kConflictText)},
      {"missing body, creation not allowed", finding(root, root / "new" / "deep", root / "new" / "deep" / "a.md", "", false),
       refused(root / "new" / "deep", root / "new" / "deep" / "a.md", false,
               "PROVISIONING_BODY_MISSING_REPAIR_REQUIRED", kRepairText)},
      {"folder is a file", finding(root, root / "file", root / "file" / "a.md"),
       refused(root / "file", root / "file" / "a.md", false, "PROVISIONING_DIRECTORY_CONFLICT", kOccupiedText)},
      {"existing body not UTF-8", finding(root, existing, existing / "latin1.md"),
       refused(existing, existing / "latin1.md", true, "PROVISIONING_BODY_ENCODING_UNSUPPORTED", kNotUtf8Text)},
      {"body is a folder", finding(root, existing, existing / "dir.md"),
       refused(existing, existing / "dir.md", true, "PROVISIONING_BODY_CONFLICT", kNotRegularText)},
      {"body is a link to a manuscript", finding(root, existing, existing / "alias.md"),
       refused(existing, existing / "alias.md", true, "PROVISIONING_BODY_CONFLICT", kNotRegularText)},
      {"body is a FIFO", finding(root, existing, existing / "pipe.md"),
       refused(existing, existing / "pipe.md", true, "PROVISIONING_BODY_CONFLICT", kNotRegularText)},
      {"body name too long to inspect", finding(root, existing, existing / (long_name + ".md")),
       refused(existing, existing / (long_name + ".md"), true, "PROVISIONING_BODY_CREATE_FAILED", kMetadataText,
               true)},
  };
  // One snapshot serves all cases, since each must leave the tree as it found it. A case that
  // changes something therefore makes the following ones fail as well, and the first failure is
  // the one to look at.
  const auto before = tree(base);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(actual_json(provision_managed_entry(c.request)), expected_json(c.expected));
    EXPECT_EQ(tree(base), before);
  }
}

TEST_F(ManagedEntry, CreatesTheFolderWithItsParentsAndTheManuscriptThenReusesThem) {
  // Three levels are missing here, so the first call has to make the parents as well as the
  // folder.
  const auto target = root / "reviews" / "2025" / "r-1";
  const auto body = target / "review.md";
  const auto request = entry("review", "primary", root, target, body, "# Title\n");
  EXPECT_EQ(actual_json(provision_managed_entry(request)), expected_json(created(target, body, true)));
  EXPECT_EQ(file_contents(body), "# Title\n");

  // The same call again reuses both; a different content does not touch the file.
  EXPECT_EQ(actual_json(provision_managed_entry(request)), expected_json(reused(target, body, false)));
  auto other = request;
  other.initial_content = "something else";
  EXPECT_EQ(actual_json(provision_managed_entry(other)), expected_json(reused(target, body, false)));
  EXPECT_EQ(file_contents(body), "# Title\n");

  // An existing folder with a missing manuscript: only the file is created.
  fs::remove(body);
  EXPECT_EQ(actual_json(provision_managed_entry(request)), expected_json(created(target, body, false)));

  // With creation refused an existing manuscript is still reused.
  auto no_create = request;
  // The permission to create matters when the manuscript is missing. Here it exists, so the answer
  // is the same as with permission.
  no_create.allow_create_body = false;
  EXPECT_EQ(actual_json(provision_managed_entry(no_create)), expected_json(reused(target, body, false)));

  // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the checks below expect 0755 for the folder and 0644 for the file, that is, no tighter
  // mode left over from a temporary file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0777 & ~mask));
  EXPECT_EQ(fs::status(body).permissions(), static_cast<fs::perms>(0666 & ~mask));
}

TEST_F(ManagedEntry, PathsAreComparedByComponentsAndReportedCanonically) {
  const auto target = root / "a" / "b";
  const auto body = target / "n.md";
  // As a string the root is easy to join with odd slashes and dots, which the path operators would
  // partly tidy up.
  const std::string r = root.native();
  // Doubled and trailing slashes and "." make no difference; the reply names the
  // folder and the file as they are on disk.
  const auto result = provision_managed_entry(
      {"finding", "primary", r + "/./", r + "//a/./b/", r + "/a//b/./n.md", "", true});
  EXPECT_EQ(actual_json(result), expected_json(created(target, body, true)));

  // A root reached through a link is accepted and resolved.
  const auto linked_target = root_link / "c";
  // The request uses the link for the root, target and manuscript alike, while the reply must use
  // the resolved root. This differs from a link below the root, which is refused.
  EXPECT_EQ(actual_json(provision_managed_entry(finding(root_link, linked_target, linked_target / "n.md"))),
            expected_json(created(root / "c", root / "c" / "n.md", true)));
  EXPECT_TRUE(fs::is_regular_file(root / "c" / "n.md"));
}

TEST_F(ManagedEntry, FolderCreationFailuresSayWhatWasLeftBehind) {
  const auto target = root / "p" / "q" / "r";
  const auto body = target / "n.md";
  const auto request = finding(root, target, body);

  // An armed failure serves one call: the next call makes the parents without disarming this
  // point. It strikes before the first parent, so nothing may exist afterwards, though the text
  // allows for leftovers.
  fault::arm(std::string(kFaultCreateParents), fault::Action::Fail);
  EXPECT_EQ(actual_json(provision_managed_entry(request)),
            expected_json({"partial", target.native(), body.native(), false, false, false, false, true,
                           "PROVISIONING_DIRECTORY_CREATE_FAILED", kParentsText}));
  EXPECT_FALSE(fs::exists(root / "p"));

  fault::arm(std::string(kFaultCreateDirectory), fault::Action::Fail);
  EXPECT_EQ(actual_json(provision_managed_entry(request)),
            expected_json({"partial", target.native(), body.native(), false, false, false, false, true,
                           "PROVISIONING_DIRECTORY_CREATE_FAILED", kFolderText}));
  // The parents made before the failure stay. The next call finds them and has just the last
  // folder to make.
  EXPECT_TRUE(fs::is_directory(root / "p" / "q"));
  EXPECT_FALSE(fs::exists(target));

  // The folder was made but its name could not be flushed: the answer owns up to it.
  ScriptedOps ops;
  // With the parents in place, the first directory flush of this call is the one for the new
  // target folder. The folder exists by then, so the reply says it was created although the call
  // failed, and the manuscript is not attempted.
  ops.fail_sync_directory_call = 1;
  EXPECT_EQ(actual_json(provision_managed_entry(request, ops)),
            expected_json({"partial", target.native(), body.native(), true, false, false, false, true,
                           "PROVISIONING_DIRECTORY_CREATE_FAILED", kFolderText}));
  EXPECT_FALSE(fs::exists(body));

  // Every created folder's parent is flushed: two parents, the folder, then the file.
  const auto fresh = root / "s" / "t" / "u";
  ScriptedOps counting;
  EXPECT_EQ(actual_json(provision_managed_entry(finding(root, fresh, fresh / "n.md"), counting)),
            expected_json(created(fresh, fresh / "n.md", true)));
  // The flushes are root for "s", "s" for "t", "t" for "u", and "u" for the manuscript. A missing
  // one would mean that a name could be lost in a crash after the call had reported success.
  EXPECT_EQ(counting.directory_syncs.load(), 4);
}

// A manuscript that this call could not finish is not left behind, and the answer
// says so: the next call creates it again instead of reusing a cut-short file. Without
// unnamed files the manuscript is written under a temporary name, removed again.
TEST_F(ManagedEntry, AFailedNewManuscriptIsNotLeftBehindAndTheNextCallCreatesItAgain) {
  struct Case {
    std::string label;
    // The number tells which directory flush of the call belongs to the manuscript; the cases that
    // do not fail a folder flush ignore it.
    std::function<void(ScriptedOps&, int file_flush_call)> arm;
    std::string code, message;
  };
  // A failed write means the manuscript was never complete and gives the create code. From the
  // flush onwards the failures give the read-back code, and the text tells which step it was.
  const std::vector<Case> cases = {
      {"write", [](ScriptedOps& o, int) { o.fail_write = EIO; }, "PROVISIONING_BODY_CREATE_FAILED", kWriteUndoneText},
      {"file flush", [](ScriptedOps& o, int) { o.fail_sync_file = EIO; }, "PROVISIONING_BODY_READBACK_FAILED",
       kSyncUndoneText},
      {"folder flush", [](ScriptedOps& o, int call) { o.fail_sync_directory_call = call; },
       "PROVISIONING_BODY_READBACK_FAILED", kSyncUndoneText},
      {"read-back", [](ScriptedOps& o, int) { o.fail_read = EIO; }, "PROVISIONING_BODY_READBACK_FAILED",
       kReadbackUndoneText},
      {"read-back differs", [](ScriptedOps& o, int) { o.corrupt_read = true; }, "PROVISIONING_BODY_READBACK_FAILED",
       kMismatchText},
  };
  int i = 0;
  for (const auto limit : test::kEveryFileSystemLimit) {
    // The limit holds until the end of this pass, so the repeated call below runs under the same
    // restriction as the failed one.
    const test::ScopedFileSystemLimit limited(limit);
    for (const auto& c : cases) {
      for (const bool folder_exists : {true, false}) {
        SCOPED_TRACE(c.label + (folder_exists ? " in an existing folder" : " in a new folder") + " " +
                     std::string(files::file_system_limit_name(limit)));
        // The counter runs on through all three loops, so no combination meets a folder left by
        // another.
        const auto target = root / ("w" + std::to_string(i++));
        const auto body = target / "review.md";
        if (folder_exists) fs::create_directory(target);
        ScriptedOps ops;
        // The target lies directly in the root and needs no parents. If the folder exists, the
        // manuscript's flush is the first; if this call makes the folder, that flush is the first
        // and the manuscript's is the second.
        c.arm(ops, folder_exists ? 1 : 2);
        const auto request = entry("review", "primary", root, target, body, "# Draft\n");
        EXPECT_EQ(actual_json(provision_managed_entry(request, ops)),
                  expected_json(at_body(target, body, !folder_exists, c.code, c.message, true)));
        // An empty folder rules out a leftover temporary name as well as the manuscript itself.
        // The folder is kept even when this call made it.
        EXPECT_TRUE(fs::is_empty(target));
        // The second call uses the real operations. It finds the folder in both variants, so the
        // expected record no longer depends on folder_exists.
        EXPECT_EQ(actual_json(provision_managed_entry(request)), expected_json(created(target, body, false)));
        EXPECT_EQ(file_contents(body), "# Draft\n");
      }
    }
  }
}

// The manuscript's name appears only once its whole content is on disk: a process
// that dies while writing leaves no short manuscript for the next call to reuse.
TEST_F(ManagedEntry, TheManuscriptNameNeverHoldsPartOfItsContent) {
  const auto target = root / "whole";
  const auto body = target / "review.md";
  fs::create_directory(target);
  ScriptedOps ops;
  int writes = 0;
  // The hook looks before each write. symlink_status does not follow links, so even a dangling
  // link under the manuscript's name would be noticed.
  ops.before_write = [&] {
    ++writes;
    EXPECT_FALSE(fs::exists(fs::symlink_status(body)));
  };
  // The name must still be missing when the file is flushed. Naming it earlier could leave a file
  // with lost content after a crash, and the next call would reuse it.
  ops.before_sync_file = [&] { EXPECT_FALSE(fs::exists(fs::symlink_status(body))); };
  EXPECT_EQ(actual_json(provision_managed_entry(entry("review", "primary", root, target, body, "# Draft\n"), ops)),
            expected_json(created(target, body, false)));
  // Without this count the test would also pass if the hook never ran.
  EXPECT_GT(writes, 0);
  EXPECT_EQ(file_contents(body), "# Draft\n");
  // The single entry is the manuscript, so no temporary name was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
}

TEST_F(ManagedEntry, AFailedNewManuscriptThatCannotBeRemovedIsReportedAsCreated) {
  struct Case {
    std::string label;
    std::function<void(ScriptedOps&, int file_flush_call)> arm;
    std::string code, message;
    // Cases that do not name a limit run without one.
    files::FileSystemLimit limit = files::FileSystemLimit::None;
  };
  const std::vector<Case> cases = {
      {"read-back differs", [](ScriptedOps& o, int) { o.corrupt_read = true; }, "PROVISIONING_BODY_READBACK_FAILED",
       kMismatchText},
      // Named by a rename: no temporary name is left to remove beside it.
      {"folder flush without hard links", [](ScriptedOps& o, int call) { o.fail_sync_directory_call = call; },
       "PROVISIONING_BODY_READBACK_FAILED", kSyncText, files::FileSystemLimit::NoHardLinks},
  };
  int i = 0;
  for (const auto& c : cases) {
    for (const bool folder_exists : {true, false}) {
      SCOPED_TRACE(c.label + (folder_exists ? " in an existing folder" : " in a new folder"));
      const test::ScopedFileSystemLimit limited(c.limit);
      const auto target = root / ("kept" + std::to_string(i++));
      const auto body = target / "review.md";
      if (folder_exists) fs::create_directory(target);
      ScriptedOps ops;
      c.arm(ops, folder_exists ? 1 : 2);
      // The removal fails as well, so the file that failed its checks stays under its name. The
      // reply must then admit it.
      ops.fail_unlink = EIO;
      // The record is written out because at_body would say that no manuscript was created. Here
      // that flag is true and the status is "partial" even in a folder that already existed.
      EXPECT_EQ(actual_json(provision_managed_entry(entry("review", "primary", root, target, body, "text"), ops)),
                expected_json({"partial", target.native(), body.native(), !folder_exists, true, folder_exists, false,
                               true, c.code, c.message}));
      EXPECT_TRUE(fs::is_regular_file(body));
    }
  }
}

TEST_F(ManagedEntry, OpeningAndReadingFailuresAtTheManuscript) {
  // The create-new open fails: "partial" whether or not the folder was made.
  for (const bool folder_exists : {true, false}) {
    const auto target = root / (folder_exists ? "open-old" : "open-new");
    const auto body = target / "n.md";
    if (folder_exists) fs::create_directory(target);
    ScriptedOps ops;
    ops.fail_create = EIO;
    // at_body does not fit here: it gives "error" for a folder that was already there, while a
    // failed create-new open is "partial" in both variants.
    EXPECT_EQ(actual_json(provision_managed_entry(finding(root, target, body), ops)),
              expected_json({"partial", target.native(), body.native(), !folder_exists, false, folder_exists, false,
                             true, "PROVISIONING_BODY_CREATE_FAILED", kCreateNewText}));
    EXPECT_FALSE(fs::exists(body));
  }

  // An existing manuscript that cannot be read is left alone.
  ScriptedOps unreadable;
  unreadable.fail_read = EIO;
  // This call made neither the folder nor the file, so the status is "error". The scripted failure
  // concerns reading, and the file must keep its content.
  EXPECT_EQ(actual_json(provision_managed_entry(finding(root, existing, existing / "good.md"), unreadable)),
            expected_json(at_body(existing, existing / "good.md", false, "PROVISIONING_BODY_READBACK_FAILED",
                                  kExistingUnreadableText, true)));
  EXPECT_EQ(file_contents(existing / "good.md"), "good");

  // A name the folder cannot hold, in a folder this call made.
  const auto target = root / "made";
  // The folder does not exist at first, so the failed inspection comes after it was made and the
  // status is "partial". The same kind of name in an existing folder gives "error" in the refusal
  // table.
  const auto body = target / (std::string(300, 'n') + ".md");
  EXPECT_EQ(actual_json(provision_managed_entry(finding(root, target, body))),
            expected_json(at_body(target, body, true, "PROVISIONING_BODY_CREATE_FAILED", kMetadataText, true)));
}

// Another caller creates the manuscript between the inspection and the create-new
// open: what it left is checked like any existing manuscript, never through a link.
TEST_F(ManagedEntry, AManuscriptThatAppearsBeforeTheCreateIsCheckedLikeAnExistingOne) {
  struct Case {
    std::string label;
    std::function<void(const fs::path& body)> appear;
    // The third argument tells whether this call made the folder, which decides between "skipped"
    // and "success" for a reused file and between "error" and "partial" for a refused one.
    std::function<Expected(const fs::path&, const fs::path&, bool)> expected;
  };
  // The link points at a sound manuscript and must still be refused, which shows that it is not
  // followed. In the bytes C3 28 the first announces a continuation byte and the second is a plain
  // bracket, so the text is not UTF-8. None of the refusals is retryable, since the same entry
  // would be met again.
  const std::vector<Case> cases = {
      {"sound file", [](const fs::path& b) { write_bytes(b, "theirs"); },
       [](const fs::path& d, const fs::path& b, bool c) { return reused(d, b, c); }},
      {"link to a sound file",
       [this](const fs::path& b) { fs::create_symlink(existing / "good.md", b); },
       [](const fs::path& d, const fs::path& b, bool c) {
         return at_body(d, b, c, "PROVISIONING_BODY_CONFLICT", kNotRegularText, false);
       }},
      {"file that is not UTF-8", [](const fs::path& b) { write_bytes(b, "\xc3\x28"); },
       [](const fs::path& d, const fs::path& b, bool c) {
         return at_body(d, b, c, "PROVISIONING_BODY_ENCODING_UNSUPPORTED", kNotUtf8Text, false);
       }},
      {"folder", [](const fs::path& b) { fs::create_directory(b); },
       [](const fs::path& d, const fs::path& b, bool c) {
         return at_body(d, b, c, "PROVISIONING_BODY_CONFLICT", kNotRegularText, false);
       }},
  };
  int i = 0;
  for (const auto& c : cases) {
    for (const bool folder_exists : {true, false}) {
      SCOPED_TRACE(c.label + (folder_exists ? " in an existing folder" : " in a new folder"));
      const auto target = root / ("race" + std::to_string(i++));
      const auto body = target / "n.md";
      if (folder_exists) fs::create_directory(target);
      ScriptedOps ops;
      // The hook runs after the inspection has found no manuscript and just before it is created.
      // The exclusive creation then fails on the new entry, and the call has to judge that entry
      // instead of replacing it.
      ops.before_create = [&] { c.appear(body); };
      EXPECT_EQ(actual_json(provision_managed_entry(finding(root, target, body), ops)),
                expected_json(c.expected(target, body, !folder_exists)));
      // What the other caller left stands alone: nothing of this call's remains.
      EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
    }
  }
}
