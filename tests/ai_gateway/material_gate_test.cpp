// The authorised-material gate over a selection the test chooses, and the material
// reading over real files: the refusals in their order, the fixed Parse questions,
// the read and character budgets, and files that change after review.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <functional>

#include "ai_gateway/material_gate.hpp"
#include "common/unicode.hpp"
#include "envelope_fixture.hpp"
#include "store/sqlite.hpp"
#include "test_support.hpp"

namespace tarvend::test::ai_gateway {
namespace {

namespace gw = ::tarvend::ai_gateway;

// Written out in full so that a change of the wording is noticed; the tests that compare with
// gw::material_changed_since_review() would follow such a change silently.
constexpr std::string_view kChangedSinceReview =
    "An authorized material changed after review. Rebuild and review the current material scope before sending again.";

// Derives the committed side from an envelope, so that question and constraint refs agree to begin
// with. A test then alters one side to create a mismatch. No files are authorised here; tests that
// need them fill `files` afterwards.
gw::MaterialSelection chat_selection(const json& envelope) {
  gw::MaterialSelection selection;
  selection.purpose = "chat_response";
  selection.user_question = envelope["userQuestion"];
  selection.context_source_refs = committed_refs(envelope);
  return selection;
}

// One gate call with valid defaults. The envelope and the selection are separate copies, so
// changing the envelope's question after construction does not move the committed one along; that
// is how the mismatch cases work. A set `failure` takes precedence over the selection.
struct GateRun {
  json envelope = normal_qa_envelope();
  gw::MaterialSelection selection = chat_selection(normal_qa_envelope());
  std::optional<gw::MaterialSelectionFailure> failure;
  std::vector<gw::MaterialFreshnessReceipt> receipts;

  // May be called repeatedly: each run opens a new, empty in-memory database and decodes the
  // envelope as it stands at that moment. No tables are needed, because the injected reader
  // answers from the struct and never touches the connection.
  gw::AIResult<std::string> run() const {
    auto connection = store::sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(connection);
    gw::MaterialSelectionReader reader = [this](store::sqlite::Connection&, std::string_view attempt,
                                                std::string_view conversation, std::string_view trigger)
        -> std::expected<gw::MaterialSelection, gw::MaterialSelectionFailure> {
      // The reader also checks that the three ids arrive in the right order. They are all string
      // views, so swapping two would compile without complaint.
      EXPECT_EQ(attempt, "a1");
      EXPECT_EQ(conversation, "c1");
      EXPECT_EQ(trigger, "m1");
      if (failure) return std::unexpected(*failure);
      return selection;
    };
    const auto decoded_envelope = decoded(envelope);
    return gw::finalize_provider_prompt_in_connection(
        *connection, reader, gw::MaterialGateRequest{"a1", "c1", "m1", receipts, decoded_envelope});
  }
};

// Flattens a result to one comparable string. The prompt of an admitted call and the retry flag
// are dropped, so tests that care about either look at the result itself.
std::string refusal(const gw::AIResult<std::string>& result) {
  if (result) return "admitted";
  return result.error().code + ": " + result.error().message;
}

// Every case starts from a fresh, admissible GateRun and makes one change. Where that change
// breaks two rules, the expected text shows which check runs first.
TEST(MaterialGate, RefusesInItsOrderWithExactRecords) {
  const std::string assembly = "material_prompt_assembly_failed: ";
  const std::string mismatch = assembly + "The typed provider envelope does not match the committed canonical user message.";
  struct Case {
    const char* name;
    std::function<void(GateRun&)> change;
    std::string expected;
  };
  // The overlong and blank questions also differ from the committed "user question", yet the limit
  // is reported, so it is checked before the comparison. An overlong research context, by
  // contrast, gets the mismatch record, and so does a question with just one trailing space: the
  // comparison does not trim.
  const std::vector<Case> cases = {
      {"no such attempt", [](GateRun& g) { g.failure = gw::MaterialSelectionFailure::NotAuthorized; },
       "material_not_authorized: The canonical CallAttempt does not authorize this provider start identity."},
      {"settled attempt", [](GateRun& g) { g.failure = gw::MaterialSelectionFailure::NotActive; },
       "material_attempt_not_active: The canonical CallAttempt is already terminal and cannot be started again."},
      {"deleted file ref", [](GateRun& g) { g.failure = gw::MaterialSelectionFailure::Unavailable; },
       "material_unavailable: An authorized material is no longer an active canonical FileRef."},
      {"unreadable store", [](GateRun& g) { g.failure = gw::MaterialSelectionFailure::ReadFailed; },
       "material_read_failed: The canonical material authorization could not be read safely."},
      {"hard budget 30000", [](GateRun& g) { g.envelope["finalPromptHardBudget"] = 30000; },
       assembly + "The typed Provider envelope does not carry the canonical absolute technical safety guard."},
      {"parse budget on a chat call",
       [](GateRun& g) { g.envelope["parseDynamicContextBudget"] = parse_draft_envelope()["parseDynamicContextBudget"]; },
       assembly + "Parse dynamic-context budget metadata is restricted to PARSE_DRAFT."},
      {"refs not a list", [](GateRun& g) { g.selection.context_source_refs = json::object(); },
       assembly + "The durable CallAttempt constraint provenance is invalid."},
      {"question of 45001 characters", [](GateRun& g) { g.envelope["userQuestion"] = std::string(45001, 'q'); },
       assembly + "The provider user question is invalid or exceeds the backend hard limit."},
      {"question of blanks", [](GateRun& g) { g.envelope["userQuestion"] = " \t"; },
       assembly + "The provider user question is invalid or exceeds the backend hard limit."},
      {"research context of 45001", [](GateRun& g) { g.envelope["researchContext"] = std::string(45001, 'r'); }, mismatch},
      {"question with a trailing space", [](GateRun& g) { g.envelope["userQuestion"] = "What changed? "; }, mismatch},
      {"blank directive", [](GateRun& g) { g.envelope["runScopedDirective"] = " "; },
       assembly + "The typed Provider envelope contains an invalid run-scoped directive."},
      {"attachment named .markdown",
       [](GateRun& g) {
         // The size and character count are right for "abc" and the media type is Markdown, so the
         // name's ending alone causes the refusal.
         g.envelope["oneShotLocalAttachment"] = {{"safeLeafName", "a.markdown"}, {"mediaType", "text/markdown"},
                                                 {"sizeBytes", 3}, {"contentCharacters", 3}, {"content", "abc"}};
       },
       assembly + "The typed Provider envelope contains an invalid one-shot local attachment."},
      {"attachment miscounted",
       [](GateRun& g) {
         // "abc" is three bytes and three characters; the byte size agrees, but the declared
         // character count is 2.
         g.envelope["oneShotLocalAttachment"] = {{"safeLeafName", "a.MD"}, {"mediaType", "text/markdown"},
                                                 {"sizeBytes", 3}, {"contentCharacters", 2}, {"content", "abc"}};
       },
       assembly + "The typed Provider envelope contains an invalid one-shot local attachment."},
      {"unknown detail preference", [](GateRun& g) { g.envelope["outputDetailPreference"] = "SHORT"; },
       assembly + "The typed Provider envelope contains an invalid output detail preference."},
      {"13 history messages",
       [](GateRun& g) {
         // The history is emptied first so that it holds exactly 13 messages. With one character
         // each they are far from the character limit, so the message count is what trips.
         g.envelope["conversationHistory"] = json::array();
         for (int i = 0; i < 13; ++i) g.envelope["conversationHistory"].push_back({{"role", "user"}, {"content", "x"}});
       },
       assembly + "The typed provider envelope exceeds the bounded history message count."},
      {"system history message",
       [](GateRun& g) { g.envelope["conversationHistory"] = json::array({{{"role", "system"}, {"content", "x"}}}); },
       assembly + "The typed provider envelope contains an invalid history message."},
      {"4001 history characters",
       [](GateRun& g) {
         // 2000 + 2001 = 4001 characters: neither message reaches the limit alone, so the total
         // over both roles is what counts. Two messages are well within the message count.
         g.envelope["conversationHistory"] = json::array(
             {{{"role", "user"}, {"content", std::string(2000, 'u')}}, {{"role", "assistant"}, {"content", std::string(2001, 'a')}}});
       },
       assembly + "The typed provider envelope exceeds the bounded history character count."},
      {"follow-up without its state", [](GateRun& g) { g.selection.followup = true; },
       assembly + "A same-Conversation Context Request follow-up requires its exact exhausted state."},
      {"follow-up state on a first call",
       [](GateRun& g) {
         // The state itself is well formed, but the selection's `followup` is still false. The
         // same four values pass in the next test, where the committed side agrees.
         g.envelope["contextRequestFollowupState"] = {
             {"scope", "SAME_CONVERSATION_APPROVED_FOLLOWUP"}, {"limit", 1}, {"remaining", 0}, {"state", "CONTEXT_EXHAUSTED"}};
       },
       assembly + "The Context Request follow-up state does not match the committed one-round approval."},
      {"files without receipt lines",
       [](GateRun& g) { g.selection.files = {{"f1", "/x/a.md", "external", "file"}, {"f2", "/x/b.md", "external", "file"}}; },
       assembly + "The Provider material receipt does not match the committed authorization set."},
      {"receipt lines in the wrong order",
       [](GateRun& g) {
         // The ordinals run 1, 2 as they should, but the ids are swapped against the selection, so
         // the lines are matched by position and not as a set. The paths need not exist: the
         // refusal comes before any file is opened.
         g.selection.files = {{"f1", "/x/a.md", "external", "file"}, {"f2", "/x/b.md", "external", "file"}};
         g.envelope["currentCallAuthorizedMaterialRefs"] =
             json::array({{{"ordinal", 1}, {"refId", "f2"}}, {{"ordinal", 2}, {"refId", "f1"}}});
       },
       assembly + "The Provider material receipt has a noncanonical FileRef identity or ordinal."},
  };
  for (const auto& c : cases) {
    GateRun gate;
    c.change(gate);
    EXPECT_EQ(refusal(gate.run()), c.expected) << c.name;
  }
  // Only an unreadable store may be tried again.
  GateRun unreadable;
  // `refusal` leaves out the retry flag, so the one retryable failure is checked on the record
  // itself.
  unreadable.failure = gw::MaterialSelectionFailure::ReadFailed;
  EXPECT_TRUE(unreadable.run().error().retryable);
  // An unchanged GateRun must pass; otherwise the refusals above could stem from a faulty default
  // and not from their change.
  GateRun admitted;
  EXPECT_EQ(refusal(admitted.run()), "admitted");
}

// Counterpart of the two follow-up refusals above: the committed flag and the envelope's state
// have to be present together.
TEST(MaterialGate, AnApprovedFollowUpWithItsExhaustedStatePasses) {
  GateRun gate;
  gate.selection.followup = true;
  gate.envelope["contextRequestFollowupState"] = {
      {"scope", "SAME_CONVERSATION_APPROVED_FOLLOWUP"}, {"limit", 1}, {"remaining", 0}, {"state", "CONTEXT_EXHAUSTED"}};
  EXPECT_EQ(refusal(gate.run()), "admitted");
}

// A Parse Draft call asks the fixed Parse instruction; its semantic-correction call
// asks the fixed correction question, and each is refused in the other's place.
TEST(MaterialGate, ParseCallsCarryTheirFixedQuestion) {
  // Runs a Parse call with a given question, with or without the correction policy. The presence
  // of that policy is what turns the call into a correction and so decides which fixed question is
  // expected.
  const auto parse_run = [](bool correction, std::string_view question) {
    GateRun gate;
    gate.envelope = parse_draft_envelope();
    if (correction) {
      // The policy has to be entered twice, as a reference in the descriptor and as a segment with
      // its text, under the same id and version.
      gate.envelope["constraintDescriptor"]["executableBoundedPolicies"] = json::array(
          {{{"documentId", "morvik.ai.policy.parse_semantic_correction"}, {"semanticVersion", 1}}});
      gate.envelope["constraintSegments"].push_back({{"kind", "bounded_policy"},
                                                     {"ref", "morvik.ai.policy.parse_semantic_correction"},
                                                     {"version", 1},
                                                     {"text", "Policy text."}});
    }
    gate.envelope["userQuestion"] = question;
    // The selection is derived only now because its refs are taken from the envelope, which must
    // already contain the policy.
    gate.selection = chat_selection(gate.envelope);
    gate.selection.purpose = "parse_draft";
    // The committed question deliberately differs from both fixed ones. Parse calls are still
    // admitted, so the gate compares with the fixed text and not with what was stored; the last
    // expectation shows that sending the stored text is refused.
    gate.selection.user_question = "whatever the user wrote";
    return refusal(gate.run());
  };
  const std::string mismatch =
      "material_prompt_assembly_failed: The typed provider envelope does not match the committed canonical user message.";
  // Pins the length in Unicode characters, so an accidental edit of the instruction is caught even
  // though the other expectations use the constant itself.
  EXPECT_EQ(::tarvend::unicode::scalar_count(gw::kParseDraftInstruction), 1040U);
  EXPECT_EQ(parse_run(false, gw::kParseDraftInstruction), "admitted");
  EXPECT_EQ(parse_run(false, gw::kParseSemanticCorrectionQuestion), mismatch);
  EXPECT_EQ(parse_run(true, gw::kParseSemanticCorrectionQuestion), "admitted");
  EXPECT_EQ(parse_run(true, gw::kParseDraftInstruction), mismatch);
  EXPECT_EQ(parse_run(false, "whatever the user wrote"), mismatch);
}

TEST(MaterialGate, TheChatPromptMayReachTheHardBudgetButNotPassIt) {
  // Measures the finished prompt with a research context of one character, so that the real test
  // can be sized to the character without knowing how long the fixed parts are.
  GateRun probe;
  probe.envelope["researchContext"] = "r";
  const auto base = ::tarvend::unicode::scalar_count(*probe.run());
  for (std::size_t total : {std::size_t{45000}, std::size_t{45001}}) {
    GateRun gate;
    // The probe already contains one "r", hence the 1. If the probe came to 3000 characters, a
    // total of 45000 would need 1 + 45000 - 3000 = 42001 of them. This works because "r" is one
    // character and is not escaped in the prompt.
    gate.envelope["researchContext"] = std::string(1 + total - base, 'r');
    const auto result = gate.run();
    if (total == 45000) {
      ASSERT_TRUE(result) << refusal(result);
      // Confirms that the calculation hit the limit exactly; otherwise the pair would not show
      // that 45000 passes and 45001 fails.
      EXPECT_EQ(::tarvend::unicode::scalar_count(*result), 45000U);
    } else {
      EXPECT_EQ(refusal(result),
                "technical_capacity_or_safety_error: The complete Provider request exceeds the absolute technical safety "
                "guard. No user input, authorized material, conversation history, constraint, protocol, or research "
                "context was removed.");
    }
  }
}

TEST(MaterialGate, TheParseDynamicContextIsBoundedWhatEverTheWholePrompt) {
  GateRun gate;
  gate.envelope = parse_draft_envelope();
  // The fixed question is required, or the call would be refused as a mismatch before the budget
  // is looked at.
  gate.envelope["userQuestion"] = gw::kParseDraftInstruction;
  gate.envelope["researchContext"] = std::string(45001, 'r');  // allowed on Parse at the text check
  gate.selection = chat_selection(gate.envelope);
  gate.selection.purpose = "parse_draft";
  // The same 45001 characters on a chat call are refused as a mismatch. On Parse they pass that
  // check and fail here, against the budget for software-supplied context.
  EXPECT_EQ(refusal(gate.run()),
            "technical_capacity_or_safety_error: The Parse software dynamic context exceeds "
            "PARSE_DYNAMIC_CONTEXT_BUDGET. Fixed system content and user-explicit content were not counted, removed, "
            "or trimmed.");
  // History framing counts 31 + 11 per user turn + 16 and the content per assistant turn.
  gw::ProviderPromptEnvelope counted = decoded(parse_draft_envelope());
  counted.research_context = "abc";
  counted.conversation_history = {{"user", "not counted"}, {"assistant", "12345"}};
  // 3 for "abc", 31 for the history frame, 11 for the user turn, 16 for the assistant turn and 5
  // for "12345" make 66. The user's own words add nothing, and neither does any other part of the
  // envelope.
  EXPECT_EQ(gw::parse_software_dynamic_context_characters(counted), gw::AIResult<std::uint64_t>(3 + 31 + 11 + 16 + 5));
}

// ---- Material reading over real files ----

class MaterialFiles : public ::testing::Test {
 protected:
  // Writes a file and authorises it (external, so no managed root is involved).
  gw::MaterialSelectionFile add(const std::string& name, const std::string& bytes) {
    // Ids follow the order of adding: f1, f2 and so on. They come from the length of the list, so
    // after files_.clear() they start at f1 again, and a test that clears should use new file
    // names.
    const auto path = dir_.path() / name;
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // a receipt is taken. Binary mode keeps them exactly as given.
    std::ofstream(path, std::ios::binary) << bytes;
    gw::MaterialSelectionFile file{"f" + std::to_string(files_.size() + 1), path.string(), "external", "file"};
    files_.push_back(file);
    return file;
  }
  // Records the file as it is at this moment, which stands for the user's review. Take it before
  // changing the file if the change is to be detected.
  gw::MaterialFreshnessReceipt receipt_of(const gw::MaterialSelectionFile& file) {
    auto receipt = gw::inspect_material_freshness_receipt(file.path, file.file_ref_id);
    EXPECT_TRUE(receipt);
    return *receipt;
  }
  // The ordinary case: receipts are taken just before composing, so nothing has changed since
  // review unless the hook changes it.
  gw::AIResult<std::string> compose(const gw::MaterialVerificationHook& hook = nullptr) {
    std::vector<gw::MaterialFreshnessReceipt> receipts;
    for (const auto& file : files_) receipts.push_back(receipt_of(file));
    return compose_with(receipts, hook);
  }
  // For tests that bring altered or missing receipts. It calls the reading step directly, without
  // the gate, a database or an injected reader.
  gw::AIResult<std::string> compose_with(const std::vector<gw::MaterialFreshnessReceipt>& receipts,
                                         const gw::MaterialVerificationHook& hook = nullptr) {
    json envelope = normal_qa_envelope();
    envelope["currentCallAuthorizedMaterialRefs"] = json::array();
    // Ordinals start at 1 and follow files_, the same order the selection and the receipts use;
    // the three lists have to stay in step.
    for (std::size_t i = 0; i < files_.size(); ++i) {
      envelope["currentCallAuthorizedMaterialRefs"].push_back({{"ordinal", i + 1}, {"refId", files_[i].file_ref_id}});
    }
    gw::MaterialSelection selection = chat_selection(envelope);
    // Set after chat_selection, which fills in the question and refs but no files.
    selection.files = files_;
    return gw::read_materials_and_compose(decoded(envelope), selection, receipts, hook);
  }

  TempDir dir_;
  std::vector<gw::MaterialSelectionFile> files_;
};

TEST_F(MaterialFiles, AByteOrderMarkIsReadButNotSent) {
  // The literal is split in two because a hex escape takes in every hex digit that follows; joined
  // up, "\xBF0123..." would be read as one oversized escape.
  const auto file = add("notes.md", "\xEF\xBB\xBF" "0123456789");
  auto body = gw::read_one_material(file, std::nullopt, receipt_of(file));
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(body->content, "0123456789");
  // The mark's three bytes count as read, 3 + 10 = 13, although they are missing from the content.
  // The character count in the prompt below is 10.
  EXPECT_EQ(body->bytes_read, 13U);
  EXPECT_EQ(body->safe_leaf_name, "notes.md");
  auto prompt = compose();
  ASSERT_TRUE(prompt) << prompt.error().message;
  EXPECT_NE(prompt->find(R"("contentCharacters":10,"content":"0123456789")"), std::string::npos);
}

TEST_F(MaterialFiles, ThePerFileLimitIs65536Bytes) {
  const auto fits = add("fits.txt", std::string(65536, 'a'));
  EXPECT_TRUE(gw::read_one_material(fits, std::nullopt, receipt_of(fits)));
  // One byte over the limit, where the file before it fits exactly. The refusal names the size and
  // not the type, despite the upper-case ending.
  const auto over = add("over.TXT", std::string(65537, 'a'));
  EXPECT_EQ(gw::read_one_material(over, std::nullopt, receipt_of(over)).error(),
            gw::ai_error("material_too_large", "An authorized material exceeds the per-file read limit.", false));
}

TEST_F(MaterialFiles, AFileThatGrowsDuringTheReadOrIsTouchedAfterReviewIsRefused) {
  const auto file = add("a.md", "hello");
  const auto reviewed = receipt_of(file);
  // Growth seen by the re-check after the read.
  const gw::MaterialVerificationHook grow = [&](int fd, const gw::MaterialFreshnessReceipt& before, std::uint64_t read) {
    std::ofstream(file.path, std::ios::app) << " more";
    return gw::verify_material_unchanged_after_read(fd, before, read);
  };
  auto grown = gw::read_one_material_with_verification_hook(file, std::nullopt, reviewed, grow);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message, kChangedSinceReview);
  // Touched after review: the times differ, the content does not.
  const auto touched = add("b.md", "same");
  const auto before_touch = receipt_of(touched);
  // Sets both the access and the modification time to a fixed moment in the past. The bytes are
  // the same as at review, yet the file is refused: the receipt covers more than the content, and
  // a harmless touch calls for a new review.
  struct utimbuf times {1000000000, 1000000000};
  ASSERT_EQ(::utime(touched.path.c_str(), &times), 0);
  auto refused = gw::read_one_material(touched, std::nullopt, before_touch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), gw::material_changed_since_review());
}

TEST_F(MaterialFiles, ReceiptsAreComparedWithTheAuthorisationBeforeAnyRead) {
  const auto file = add("a.md", "x");
  auto receipt = receipt_of(file);
  // The token is compared exactly, so a receipt that differs only in the case of its letters is
  // not accepted. The cast to unsigned char is needed because toupper is undefined for negative
  // values.
  for (char& c : receipt.source_token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(compose_with({receipt}).error(), gw::material_changed_since_review());
  // One authorised file and no receipt gives the same record as a wrong receipt, and so does a
  // receipt for another id below.
  EXPECT_EQ(compose_with({}).error(), gw::material_changed_since_review());
  auto other = receipt_of(file);
  other.file_ref_id = "f9";
  EXPECT_EQ(compose_with({other}).error(), gw::material_changed_since_review());
}

// Each file is given a fresh, matching receipt, so the refusal can only come from its type or its
// content.
TEST_F(MaterialFiles, TypeAndEncodingAreCheckedAfterTheReceipt) {
  const auto markdown = add("a.markdown", "x");
  EXPECT_EQ(gw::read_one_material(markdown, std::nullopt, receipt_of(markdown)).error().code, "material_type_unsupported");
  // 0xE9 is "é" in Latin-1, but in UTF-8 it opens a sequence of three bytes that never comes.
  const auto latin = add("b.md", "caf\xE9");
  EXPECT_EQ(gw::read_one_material(latin, std::nullopt, receipt_of(latin)).error().message,
            "An authorized material is not valid UTF-8 text.");
  // The explicit length is needed; without it the string would end at the NUL and the file would
  // hold only "a". A NUL is valid UTF-8, hence the separate check and message.
  const auto nul = add("c.md", std::string("a\0b", 3));
  EXPECT_EQ(gw::read_one_material(nul, std::nullopt, receipt_of(nul)).error().message,
            "An authorized material contains unsupported NUL bytes.");
}

TEST_F(MaterialFiles, FourFilesAreTooManyWhateverTheirSize) {
  // Four files of one byte each are far below every size budget, so only their number can be the
  // reason.
  for (int i = 0; i < 4; ++i) add("f" + std::to_string(i) + ".md", "x");
  EXPECT_EQ(compose().error().message, "The committed authorization set exceeds the bounded readable material count.");
}

TEST_F(MaterialFiles, TheCharacterBudgetCountsAllFiles) {
  // 16000 + 16000 = 32000 characters pass, and 16000 + 16001 = 32001 do not. Each file is well
  // below the limit per file, so the sum is what decides.
  add("a.md", std::string(16000, 'a'));
  add("b.md", std::string(16000, 'b'));
  EXPECT_TRUE(compose());
  // Without this the first two files would still count, and the second half would exceed the
  // budget for the wrong reason.
  files_.clear();
  add("c.md", std::string(16000, 'a'));
  add("d.md", std::string(16001, 'b'));
  EXPECT_EQ(compose().error(), gw::ai_error("material_budget_exceeded",
                                            "The authorized material set exceeds the injected material character limit.",
                                            false));
}

TEST_F(MaterialFiles, TheByteBudgetComesBeforeTheCharacterBudget) {
  std::string wide;
  for (int i = 0; i < 12500; ++i) wide += "\xF0\x9F\x98\x80";  // 50000 bytes, 12500 characters
  // Three such files make 150000 bytes and 37500 characters, over both budgets. Two make only
  // 25000 characters, so the character budget is not passed until the third file, and there the
  // byte budget is reported first.
  for (int i = 0; i < 3; ++i) add("w" + std::to_string(i) + ".md", wide);
  EXPECT_EQ(compose().error().message, "The authorized material set exceeds the total byte read limit.");
  files_.clear();
  // Again 150000 bytes in total, but now one byte is one character, and the first file alone
  // passes 32000 characters while the bytes are still within bounds. The different message shows
  // that the budgets are tallied file by file and not once at the end.
  for (int i = 0; i < 3; ++i) add("p" + std::to_string(i) + ".md", std::string(50000, 'p'));
  EXPECT_EQ(compose().error().message, "The authorized material set exceeds the injected material character limit.");
}

}  // namespace
}  // namespace tarvend::test::ai_gateway
