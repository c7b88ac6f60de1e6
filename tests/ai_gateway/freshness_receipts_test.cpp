// Material freshness receipts from real files, the Quick Analysis follow-up receipt
// and its check, and the Parse automatic follow-up receipt.
#include "ai_gateway/freshness_receipts.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "test_support.hpp"

using namespace tarvend::ai_gateway;
using nlohmann::json;

namespace {

// The stream is a temporary, so it is flushed and closed at the end of the statement. The size and
// times read afterwards are therefore final. An existing file is truncated first.
void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Follows symbolic links, as stat does. A failure is recorded without ending the test, and the
// zeroed struct is returned.
struct stat stat_of(const std::filesystem::path& path) {
  struct stat metadata {};
  EXPECT_EQ(::stat(path.c_str(), &metadata), 0);
  return metadata;
}

// The token as the receipt's definition spells it, built here without the gateway.
std::string token_by_hand(std::string_view id, const struct stat& m) {
  // The text has 119 characters and needs one more byte for its terminator, so 160 leaves room.
  char identity[160];
  // Every number has a fixed width, 16 hex digits for the 64-bit fields and 8 for the nanoseconds
  // and the mode, so the fields cannot run into each other. The casts match the format macros and
  // turn negative seconds into two's complement.
  std::snprintf(identity, sizeof identity,
                "unix-v1:%016" PRIx64 ":%016" PRIx64 ":%016" PRIx64 ":%016" PRIx64 ":%08" PRIx32 ":%016" PRIx64
                ":%08" PRIx32 ":%08" PRIx32,
                static_cast<std::uint64_t>(m.st_dev), static_cast<std::uint64_t>(m.st_ino),
                static_cast<std::uint64_t>(m.st_size), static_cast<std::uint64_t>(m.st_mtim.tv_sec),
                static_cast<std::uint32_t>(m.st_mtim.tv_nsec), static_cast<std::uint64_t>(m.st_ctim.tv_sec),
                static_cast<std::uint32_t>(m.st_ctim.tv_nsec), static_cast<std::uint32_t>(m.st_mode));
  // The hashed bytes are the version, a NUL, the id, a NUL and the identity text. The separators
  // mark where the id begins and ends. Each NUL is appended as a character, because a string
  // literal holding one would add nothing.
  std::string hashed = "material-source-v1";
  hashed += '\0';
  hashed += id;
  hashed += '\0';
  hashed += identity;
  return tarvend::digest::sha256_hex(hashed);
}

// Fails the test without stopping it and returns an empty string when there is no receipt, so
// callers can compare tokens without unwrapping anything.
std::string token_of(const std::filesystem::path& path, std::string_view id = "fr-1") {
  const auto receipt = inspect_material_freshness_receipt(path.string(), id);
  EXPECT_TRUE(receipt);
  return receipt ? receipt->source_token : std::string();
}

// Builds a receipt with no file behind it. The token is one hex digit repeated 64 times, the
// length of a SHA-256 in hex, so receipts with different digits stand for different file states.
MaterialFreshnessReceipt receipt_of(std::string id, char digit) {
  return {std::move(id), "material-source-v1", std::string(64, digit)};
}

// The project, owner and channel repeat those in `followup_ref`, since an entry is refused when
// its owner differs from that of the receipt around it. The defaults describe a file authorised by
// the run's frozen sources alone, with no context request ids. A file that was also approved
// through a request lists that origin second and names the request.
json body_entry(std::string_view file_ref_id, const MaterialFreshnessReceipt& freshness,
                json origins = json::array({"RUN_SCOPED_FROZEN_SOURCE"}), json request_ids = json::array()) {
  return {{"fileRefId", file_ref_id},
          {"materialUse", "BODY_CONTENT"},
          {"authorizationOrigins", std::move(origins)},
          {"projectId", "p1"},
          {"ownerType", "review"},
          {"ownerId", "rv-1"},
          {"channel", "primary"},
          {"sourceFreshnessIdentity", to_json(freshness)},
          {"contextRequestIds", std::move(request_ids)}};
}

// The default request "cr-1" is the one `followup_ref` is about. Tests override a single argument
// to get an entry of another kind, contribution or request.
json metadata_entry(std::string_view ref_id, std::string_view kind = "AI_RESEARCH_OBJECT",
                    std::string_view contribution = "IDENTITY_METADATA", std::string_view request = "cr-1") {
  return {{"refKind", kind},
          {"refId", ref_id},
          {"contributionKind", contribution},
          {"projectId", "p1"},
          {"contextRequestId", request}};
}

// "cr-1" appears twice, as the entity id and as the follow-up's context request id. The two must
// agree for the ref to be read, so a test that changes just one gets a malformed receipt.
json followup_ref(json body, json metadata = json::array()) {
  return {{"field", "quickAnalysisContextFollowupAuthorization"},
          {"module", "ai"},
          {"entityType", "system"},
          {"entityId", "cr-1"},
          {"sourceKind", "systemGenerated"},
          {"label", "Quick Analysis Context follow-up authorization"},
          {"isUserAuthored", false},
          {"isAiGenerated", false},
          {"isVerified", true},
          {"quickAnalysisRunId", "run-1"},
          {"quickAnalysisFollowupContextRequestId", "cr-1"},
          {"quickAnalysisProjectId", "p1"},
          {"quickAnalysisOwnerType", "review"},
          {"quickAnalysisOwnerId", "rv-1"},
          {"quickAnalysisChannel", "primary"},
          {"quickAnalysisFollowupBodyAuthorizationEntries", std::move(body)},
          {"quickAnalysisFollowupMetadataReferenceEntries", std::move(metadata)}};
}

// Several members depend on each other: the entity id equals the projection fingerprint "fp-1",
// and the source call attempt equals the logical attempt "att-1". The counts describe a spent
// allowance: a limit of 1, 0 remaining and 1 automatic continuation.
json parse_followup_ref() {
  return {{"field", "parseSupplementalContextWorkflow"},
          {"module", "ai"},
          {"entityType", "system"},
          {"entityId", "fp-1"},
          {"sourceKind", "systemGenerated"},
          {"isUserAuthored", false},
          {"isAiGenerated", false},
          {"isVerified", true},
          {"parseSupplementalContextWorkflowKind", "PARSE_DRAFT"},
          {"parseSupplementalContextPhase", "PHASE_B_AUTOMATIC"},
          {"parseSupplementalContextLogicalAttemptId", "att-1"},
          {"parseSupplementalContextSourceCallAttemptId", "att-1"},
          {"parseSupplementalContextProjectionFingerprint", "fp-1"},
          {"parseSupplementalContextRequestLimit", 1},
          {"parseSupplementalContextRequestRemaining", 0},
          {"parseSupplementalContextAutomaticContinuationCount", 1},
          {"parseSupplementalContextProjections", json::array({{{"kind", "p"}}})}};
}

}  // namespace

TEST(MaterialFreshness, TheIdentityTextOfTheWorkedExample) {
  // Starting from a zeroed struct and setting each field to its own small number makes a swapped
  // pair of fields show up in the text.
  struct stat m {};
  m.st_dev = 1;
  m.st_ino = 2;
  m.st_size = 3;
  m.st_mtim = {4, 5};
  m.st_ctim = {6, 7};
  // In octal this is 0100644, a regular file with permissions 0644. The whole mode is written,
  // file type included, and not just the permission bits.
  m.st_mode = 0x81a4;
  const std::string text = physical_identity_text(m);
  EXPECT_EQ(text,
            "unix-v1:0000000000000001:0000000000000002:0000000000000003:0000000000000004:00000005:0000000000000006:"
            "00000007:000081a4");
  // The sum is 8 for the prefix with its colon, 80 for five 16-digit fields, 24 for three 8-digit
  // fields and 7 colons between them.
  EXPECT_EQ(text.size(), 119U);
  // Times before the epoch are written in two's complement.
  m.st_mtim = {-1, 999999999};
  // The second -1 becomes sixteen f digits, and 999999999, the largest valid nanosecond count,
  // becomes 3b9ac9ff, which fits the 8 digits.
  EXPECT_NE(physical_identity_text(m).find(":ffffffffffffffff:3b9ac9ff:"), std::string::npos);
}

TEST(MaterialFreshness, TheTokenOfARealFileIsTheHashOfItsOpenFileMetadata) {
  tarvend::test::TempDir dir;
  const auto path = dir.path() / "notes.md";
  write_text(path, "body");
  // The id is given with blanks around it. The receipt must hold the trimmed id, and the token
  // must be hashed from it too, or it would differ from the one built by hand below.
  const auto receipt = inspect_material_freshness_receipt(path.string(), "  fr-1 \t");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->file_ref_id, "fr-1");
  EXPECT_EQ(receipt->receipt_version, "material-source-v1");
  // The expected token comes from a separate stat call and a separate spelling of the format, so a
  // change to the gateway's format cannot pass by changing both sides at once.
  EXPECT_EQ(receipt->source_token, token_by_hand("fr-1", stat_of(path)));
  EXPECT_EQ(*receipt, *inspect_material_freshness_receipt(path.string(), "fr-1"));
  // The id is hashed: two FileRefs of one file differ.
  EXPECT_NE(token_of(path, "fr-2"), receipt->source_token);
  // Reading does not change it.
  EXPECT_EQ(token_of(path), receipt->source_token);
  // The open-file form agrees with the path form.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Both sides are optionals, so this checks that a receipt exists as well as that it is equal.
  // The descriptor stays open for the next call, so inspecting it must not close it.
  EXPECT_EQ(freshness_receipt_for_open_file(fd, "fr-1"), receipt);
  // An id made only of blanks, the ideographic space included, counts as empty after trimming,
  // even though the descriptor itself is good.
  EXPECT_FALSE(freshness_receipt_for_open_file(fd, " \u3000 "));
  ::close(fd);
  // A descriptor that is not open gives no receipt rather than a token of empty metadata.
  EXPECT_FALSE(freshness_receipt_for_open_file(-1, "fr-1"));
}

// Each step changes the file in one way and compares with the token taken just before it, not with
// the first one. Otherwise an earlier change could hide a step that had no effect.
TEST(MaterialFreshness, TouchingRenamingOverAndChmodingChangeTheToken) {
  tarvend::test::TempDir dir;
  const auto path = dir.path() / "notes.md";
  write_text(path, "body");
  std::string token = token_of(path);

  // The access time is left as it is, and the modification time is moved ten seconds on. An
  // explicit time is used because a second write could fall within the same clock tick and leave
  // the old value.
  const struct timespec later[2] = {{UTIME_OMIT, 0}, {stat_of(path).st_mtim.tv_sec + 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_NE(token_of(path), token);
  token = token_of(path);

  // The same bytes copied over it through a rename: a new inode.
  const auto copy = dir.path() / "copy.tmp";
  // The copy is written while the original still exists, so the two must have different inodes.
  // The content and size are the same, which leaves only the metadata to tell them apart.
  write_text(copy, "body");
  ASSERT_EQ(::rename(copy.c_str(), path.c_str()), 0);
  EXPECT_NE(token_of(path), token);
  token = token_of(path);

  // The contents are untouched here. Changing the mode also updates the change time, and both are
  // part of the identity text.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_NE(token_of(path), token);
  // After all the changes the token must still be the one built from the current metadata, and so
  // not merely different from the earlier ones.
  EXPECT_EQ(token_of(path), token_by_hand("fr-1", stat_of(path)));
}

TEST(MaterialFreshness, NoReceiptForBlankIdsOrWhatIsNoRegularFile) {
  tarvend::test::TempDir dir;
  const auto file = dir.path() / "notes.md";
  write_text(file, "body");
  EXPECT_FALSE(inspect_material_freshness_receipt(file.string(), ""));
  EXPECT_FALSE(inspect_material_freshness_receipt(file.string(), " \t\n"));
  EXPECT_FALSE(inspect_material_freshness_receipt((dir.path() / "missing.md").string(), "fr-1"));
  // A directory can be opened for reading, so it has to be refused for its type and not because
  // the open fails.
  EXPECT_FALSE(inspect_material_freshness_receipt(dir.path().string(), "fr-1"));
  const auto link = dir.path() / "link.md";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  // A link is followed: its receipt is that of the target, with the same token, since the path is
  // not part of the hash.
  EXPECT_EQ(inspect_material_freshness_receipt(link.string(), "fr-1"),
            inspect_material_freshness_receipt(file.string(), "fr-1"));

  // A path that has turned into a FIFO with no writer: no receipt, and no wait for one.
  const auto fifo = dir.path() / "pipe.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The call runs on its own thread, because opening a FIFO for reading normally blocks until a
  // writer comes. On this thread a blocked open would hang the whole test run instead of failing
  // it.
  auto inspected =
      std::async(std::launch::async, [&] { return inspect_material_freshness_receipt(fifo.string(), "fr-1"); });
  // Thirty seconds is only an upper limit for slow machines. When the open does not block, the
  // wait ends as soon as the result is ready.
  if (inspected.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Free the blocked open so the test can end, then fail.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // A non-blocking open for writing succeeds only while a reader has the FIFO open or is waiting
    // in its open, so it may fail. It has to come before the failure below, which leaves the
    // function: the future's destructor waits for the thread and would hang otherwise.
    if (writer >= 0) ::close(writer);
    FAIL() << "the open of a FIFO waited for a writer";
  }
  EXPECT_FALSE(inspected.get());
  EXPECT_FALSE(open_regular_file_for_material_read(fifo.string()));
  // A character device opens without waiting, so this shows that the type of the opened file is
  // checked and not only the FIFO case.
  EXPECT_FALSE(open_regular_file_for_material_read("/dev/null"));
  EXPECT_TRUE(open_regular_file_for_material_read(file.string()));
}

TEST(QuickFollowupReceipt, IsReadFromTheOneCommittedRefOrIsMalformed) {
  const auto receipt = receipt_of("fr-1", 'a');
  const json good = followup_ref(json::array({body_entry("fr-1", receipt)}), json::array({metadata_entry("o-1")}));
  // An unrelated ref comes first, so the receipt has to be found by its field and not by its
  // position.
  const auto read = quick_followup_authorization_receipt(json::array({{{"field", "other"}}, good}));
  ASSERT_TRUE(read) << read.error();
  // The result has two layers: the outer one says whether the refs could be read, the inner one
  // whether they held a receipt. Both need checking before the double dereference below.
  ASSERT_TRUE(*read);
  const auto& quick = **read;
  EXPECT_EQ(quick.run_id, "run-1");
  EXPECT_EQ(quick.context_request_id, "cr-1");
  EXPECT_EQ(quick.owner_type, "review");
  ASSERT_EQ(quick.body_entries.size(), 1U);
  EXPECT_EQ(quick.body_entries[0].source_freshness_identity, receipt);
  EXPECT_EQ(quick.metadata_entries, (std::vector<QuickFollowupMetadataReferenceEntry>{
                                        {"AI_RESEARCH_OBJECT", "o-1", "IDENTITY_METADATA", "p1", "cr-1"}}));

  const auto none = quick_followup_authorization_receipt(json::array({{{"field", "constraintDescriptor"}}}));
  ASSERT_TRUE(none);
  // Refs without a follow-up receipt are no error: the read succeeds with nothing inside. Callers
  // must tell this from a malformed receipt, which fails the outer layer.
  EXPECT_FALSE(*none);

  // Changes a copy of the good ref and wraps it in a list, so each row departs from a readable
  // receipt in one way and no change leaks into the next row.
  const auto changed = [&](std::function<void(json&)> change) {
    json ref = good;
    change(ref);
    return json::array({ref});
  };
  // Reading is strict about shape and does no repair. The string "true" is not taken for the
  // boolean, "run-1 " is not trimmed, and an undeclared key in an entry spoils the whole receipt.
  // Two receipts are refused although each is good alone, since it would be unclear which of them
  // applies.
  const std::vector<std::pair<const char*, json>> malformed = {
      {"refs that are no list", good},
      {"two receipts, both well formed", json::array({good, good})},
      {"another module", changed([](json& r) { r["module"] = "planning"; })},
      {"not verified", changed([](json& r) { r["isVerified"] = "true"; })},
      {"a run id with a trailing space", changed([](json& r) { r["quickAnalysisRunId"] = "run-1 "; })},
      {"a blank owner id", changed([](json& r) { r["quickAnalysisOwnerId"] = " "; })},
      {"an entity id of another request", changed([](json& r) { r["entityId"] = "cr-2"; })},
      {"no BODY entries", changed([](json& r) { r.erase("quickAnalysisFollowupBodyAuthorizationEntries"); })},
      {"a BODY entry with an undeclared key",
       changed([](json& r) { r["quickAnalysisFollowupBodyAuthorizationEntries"][0]["extra"] = 1; })},
      {"a metadata entry that is no record",
       changed([](json& r) { r["quickAnalysisFollowupMetadataReferenceEntries"] = json::array({"o-1"}); })},
  };
  for (const auto& [what, refs] : malformed) {
    SCOPED_TRACE(what);
    const auto result = quick_followup_authorization_receipt(refs);
    EXPECT_FALSE(result);
  }
  // Positional entries are read as well.
  json positional = good;
  // The array holds the values in the order refKind, refId, contributionKind, projectId,
  // contextRequestId, without their names.
  positional["quickAnalysisFollowupMetadataReferenceEntries"] =
      json::array({json::array({"FILE_REF", "fr-9", "IDENTITY_METADATA", "p1", "cr-1"})});
  const auto from_array = quick_followup_authorization_receipt(json::array({positional}));
  ASSERT_TRUE(from_array && *from_array);
  EXPECT_EQ((*from_array)->metadata_entries.front().ref_id, "fr-9");
}

TEST(QuickFollowupReceipt, MustEqualTheAuthorisedFilesAndPresentedReceiptsPositionByPosition) {
  const std::string scope_message =
      "The typed Quick Context follow-up BODY receipt does not match the authorized material cardinality or scope.";
  const std::string body_message =
      "The durable typed Quick BODY receipt and Provider material set are not exactly equal.";
  const std::string metadata_message = "The Quick Context follow-up metadata ledger is malformed or escalated.";
  const auto a = receipt_of("fr-a", 'a');
  const auto b = receipt_of("fr-b", 'b');
  const std::vector<std::string> files = {"fr-a", "fr-b"};
  const std::vector<MaterialFreshnessReceipt> presented = {a, b};

  // Returns an empty string for an accepted receipt, the error message for a refused one, and
  // "unread" when the ref does not even parse. That last word matches no expected message, so a
  // case that breaks the reading cannot pass as a validation failure.
  const auto verdict = [&](const json& ref, const std::vector<std::string>& ids,
                           const std::vector<MaterialFreshnessReceipt>& receipts) {
    const auto read = quick_followup_authorization_receipt(json::array({ref}));
    if (!read || !*read) return std::string("unread");
    const auto checked = validate_quick_followup_body_authorization_receipt(**read, ids, receipts);
    if (checked) return std::string();
    EXPECT_EQ(checked.error().code, "material_prompt_assembly_failed");
    return checked.error().message;
  };
  // The two entries are in the order of `files`. The second has both origins, frozen source first,
  // and names request "cr-1", so the cases can disturb the order of origins and the request ids.
  const json bodies =
      json::array({body_entry("fr-a", a),
                   body_entry("fr-b", b, {"RUN_SCOPED_FROZEN_SOURCE", "CONTEXT_REQUEST_APPROVAL"}, {"cr-1"})});
  // Each call builds a new ref from `bodies`, so the change made for one case does not reach
  // another. The metadata list is empty unless it is given.
  const auto with = [&](std::function<void(json&)> change, json metadata = json::array()) {
    json ref = followup_ref(bodies, std::move(metadata));
    change(ref);
    return ref;
  };
  const auto nothing = [](json&) {};

  struct Case {
    const char* what;
    json ref;
    std::vector<std::string> ids;
    std::vector<MaterialFreshnessReceipt> receipts;
    std::string message;
  };
  // The expected message shows which check refused the case. Differing counts, an owner and
  // channel that do not belong together, and an overlong run id give the scope message. Entries
  // that differ in content or order from the files and receipts give the body message. Faults in
  // the reference entries give the metadata message.
  const std::vector<Case> cases = {
      {"equal sets", with(nothing), files, presented, ""},
      {"one receipt short", with(nothing), files, {a}, scope_message},
      {"one file more", with(nothing), {"fr-a", "fr-b", "fr-c"}, {a, b, receipt_of("fr-c", 'c')}, scope_message},
      {"literature on primary", with([](json& r) { r["quickAnalysisOwnerType"] = "literature"; }), files, presented,
       scope_message},
      {"literature on its outline", with([](json& r) {
         // The owner and channel have to change in the receipt and in each of its entries.
         // Changing only the receipt would leave entries of another owner, which is a refusal of
         // its own.
         r["quickAnalysisOwnerType"] = "literature";
         r["quickAnalysisChannel"] = "literature_outline";
         for (auto& entry : r["quickAnalysisFollowupBodyAuthorizationEntries"]) {
           entry["ownerType"] = "literature";
           entry["channel"] = "literature_outline";
         }
       }),
       files, presented, ""},
      {"a 201-character run id", with([](json& r) { r["quickAnalysisRunId"] = std::string(201, 'r'); }), files,
       presented, scope_message},
      {"origins reversed", with([](json& r) {
         // The same two origins in the other order are refused, so the origins are compared as a
         // sequence and not as a set.
         r["quickAnalysisFollowupBodyAuthorizationEntries"][1]["authorizationOrigins"] = {"CONTEXT_REQUEST_APPROVAL",
                                                                                          "RUN_SCOPED_FROZEN_SOURCE"};
       }),
       files, presented, body_message},
      {"another request's id",
       with([](json& r) { r["quickAnalysisFollowupBodyAuthorizationEntries"][1]["contextRequestIds"] = {"cr-2"}; }),
       files, presented, body_message},
      {"files in another order", with(nothing), {"fr-b", "fr-a"}, {b, a}, body_message},
      {"a presented receipt of another file state", with(nothing), files, {a, receipt_of("fr-b", 'c')}, body_message},
      {"an entry used as metadata", with([](json& r) {
         // The ids and the counts still match here, so the refusal comes from the declared use: an
         // entry in the body list has to authorise body content.
         r["quickAnalysisFollowupBodyAuthorizationEntries"][0]["materialUse"] = "IDENTITY_METADATA";
       }),
       files, presented, body_message},
      {"an entry of another owner",
       with([](json& r) { r["quickAnalysisFollowupBodyAuthorizationEntries"][0]["ownerId"] = "rv-2"; }), files,
       presented, body_message},
      {"a receipt of another version",
       with([](json& r) {
         // The presented receipt is given the same version "v2", so the two sides are equal. The
         // refusal shows that equality is not enough and the version itself is checked.
         r["quickAnalysisFollowupBodyAuthorizationEntries"][0]["sourceFreshnessIdentity"]["receiptVersion"] = "v2";
       }),
       files,
       {MaterialFreshnessReceipt{"fr-a", "v2", std::string(64, 'a')}, b},
       body_message},
      {"metadata by identity", with(nothing, json::array({metadata_entry("o-1"), metadata_entry("fr-9", "FILE_REF")})),
       files, presented, ""},
      {"metadata escalated to a body",
       with(nothing, json::array({metadata_entry("o-1", "AI_RESEARCH_OBJECT", "BODY_CONTENT")})), files, presented,
       metadata_message},
      {"metadata twice", with(nothing, json::array({metadata_entry("o-1"), metadata_entry("o-1")})), files, presented,
       metadata_message},
      {"metadata of another request",
       with(nothing, json::array({metadata_entry("o-1", "AI_RESEARCH_OBJECT", "IDENTITY_METADATA", "cr-2")})), files,
       presented, metadata_message},
      {"metadata of an unknown kind", with(nothing, json::array({metadata_entry("o-1", "TASK")})), files, presented,
       metadata_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verdict(c.ref, c.ids, c.receipts), c.message);
  }
  // No files and no entries pass.
  EXPECT_EQ(verdict(followup_ref(json::array()), {}, {}), "");
}

// Literature goes with its dedicated channels and not with "primary", while review and
// outputCandidate use "primary". A channel that is valid for one owner is refused for another, and
// the owner "task" is refused even with "primary".
TEST(QuickFollowupReceipt, CanonicalOwnerChannelPairs) {
  EXPECT_TRUE(is_canonical_quick_owner_channel("review", "primary"));
  EXPECT_TRUE(is_canonical_quick_owner_channel("outputCandidate", "primary"));
  EXPECT_TRUE(is_canonical_quick_owner_channel("literature", "dedicated_notes"));
  EXPECT_FALSE(is_canonical_quick_owner_channel("literature", "primary"));
  EXPECT_FALSE(is_canonical_quick_owner_channel("review", "dedicated_notes"));
  EXPECT_FALSE(is_canonical_quick_owner_channel("task", "primary"));
}

TEST(ParseAutomaticFollowup, OnlyTheExactReceiptCounts) {
  // An unrelated ref beside the receipt does no harm.
  EXPECT_TRUE(has_exact_parse_automatic_followup_receipt(json::array({parse_followup_ref(), {{"field", "x"}}})));
  // Each row breaks one rule of a receipt that otherwise counts. Numbers must be stored as
  // integers, so both "1" and 1.0 are refused although they mean the same amount. The untrimmed
  // attempt id is put in both members, so they still agree and only the trailing space can cause
  // the refusal.
  const std::vector<std::pair<const char*, std::function<void(json&)>>> departures = {
      {"25 projections", [](json& r) { r["parseSupplementalContextProjections"] = json(std::vector<int>(25, 1)); }},
      {"no projection", [](json& r) { r["parseSupplementalContextProjections"] = json::array(); }},
      {"two continuations", [](json& r) { r["parseSupplementalContextAutomaticContinuationCount"] = 2; }},
      {"a limit written as text", [](json& r) { r["parseSupplementalContextRequestLimit"] = "1"; }},
      {"a limit written as 1.0", [](json& r) { r["parseSupplementalContextRequestLimit"] = 1.0; }},
      {"user authored", [](json& r) { r["isUserAuthored"] = true; }},
      {"phase A", [](json& r) { r["parseSupplementalContextPhase"] = "PHASE_A"; }},
      {"another source attempt", [](json& r) { r["parseSupplementalContextSourceCallAttemptId"] = "att-2"; }},
      {"an untrimmed logical attempt",
       [](json& r) {
         r["parseSupplementalContextLogicalAttemptId"] = "att-1 ";
         r["parseSupplementalContextSourceCallAttemptId"] = "att-1 ";
       }},
      {"an entity id other than the fingerprint", [](json& r) { r["entityId"] = "fp-2"; }},
  };
  for (const auto& [what, change] : departures) {
    SCOPED_TRACE(what);
    // A new receipt is built for every row, so a departure is tested alone and not on top of
    // earlier ones.
    json ref = parse_followup_ref();
    change(ref);
    EXPECT_FALSE(has_exact_parse_automatic_followup_receipt(json::array({ref})));
  }
  // Two exact receipts are refused as well: there must be just one. The lines after it show that
  // the receipt must be inside a list and that an empty list holds none.
  EXPECT_FALSE(has_exact_parse_automatic_followup_receipt(json::array({parse_followup_ref(), parse_followup_ref()})));
  EXPECT_FALSE(has_exact_parse_automatic_followup_receipt(parse_followup_ref()));
  EXPECT_FALSE(has_exact_parse_automatic_followup_receipt(json::array()));
}
