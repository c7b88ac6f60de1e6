// The literature and research-output appliers on seeded rows: the codes of their array
// readers, which edits move which digest, and what a write leaves in the row.
#include <functional>

#include "formal_switch/envelope.hpp"
#include "records_fixture.hpp"
#include "switch_bridge/appliers.hpp"
#include "switch_fixture.hpp"

namespace fs = tarvend::formal_switch;
namespace sb = tarvend::switch_bridge;
using nlohmann::json;
using namespace tarvend::test::bridge;

namespace {

// A home with one finding, one output gap and one literature record.
struct ApplierHome {
  // As a member it is fully built before the constructor body inserts rows through h.db(). A test
  // that makes a new ApplierHome for each case therefore starts from the same three rows, whatever
  // an earlier case wrote.
  SwitchHome h;
  ApplierHome() {
    auto finding = tarvend::test::records::sample_record("findings", "f1");
    finding["summary"] = "lead";
    insert_row(h.db(), "findings", finding);
    insert_row(h.db(), "output_gaps", tarvend::test::records::sample_record("output_gaps", "g1"));
    auto literature = tarvend::test::records::sample_record("literatures", "l1");
    // The literature tests expect project_id "p1" in the state they read, so this column has to be
    // set before the row goes in.
    literature["primary_project_id"] = "p1";
    literature["abstract"] = "abstract text";
    insert_row(h.db(), "literatures", literature);
  }
  void exec(const std::string& sql) const { h.exec(sql); }
};

// Builds an envelope with just the members these tests depend on; the others keep their defaults.
// Reads can leave the replacements empty, while a call to apply_owned_fields needs one item for
// each field of the channel.
fs::FormalSwitchImmutableEnvelopeV1 applier_envelope(fs::FormalSwitchOwnerType type, const std::string& id,
                                                     fs::FormalSwitchManuscriptChannel channel,
                                                     std::vector<fs::ReplacementItemV1> replacements = {}) {
  fs::FormalSwitchImmutableEnvelopeV1 e;
  e.owner_type = type;
  e.owner_id = id;
  e.manuscript_channel = channel;
  e.replacement_dto = std::move(replacements);
  // The write tests rely on this zero: the applier stores the envelope's creation time as the
  // row's updated_at, so they expect exactly 1970-01-01T00:00:00.000Z and need no clock.
  e.created_at_epoch_ms = 0;
  return e;
}

// The three envelopes are shared constants. A test that needs another channel, id or replacement
// set changes a copy, so the order in which tests run doesn't matter.
const auto kFinding =
    applier_envelope(fs::FormalSwitchOwnerType::Finding, "f1", fs::FormalSwitchManuscriptChannel::Primary);
const auto kNotes =
    applier_envelope(fs::FormalSwitchOwnerType::Literature, "l1", fs::FormalSwitchManuscriptChannel::DedicatedNotes);
const auto kOutline =
    applier_envelope(fs::FormalSwitchOwnerType::Literature, "l1", fs::FormalSwitchManuscriptChannel::LiteratureOutline);

// Makes a SQL string literal by wrapping the text in single quotes and doubling the quotes inside
// it, so it's becomes 'it''s'. JSON needs no further escaping, because SQLite gives backslashes
// and double quotes no meaning inside such a literal.
std::string sql_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The outcome of reading the state: the error text, or "ok".
std::string read_outcome(const ApplierHome& a, const fs::FormalSwitchImmutableEnvelopeV1& e) {
  // The applier is looked up by the envelope's own owner type, so one helper serves both test
  // suites. value() throws if no applier is registered for that type, which ends the test instead
  // of passing as an error code.
  auto state = sb::applier(e.owner_type).value()->read_owner_state(a.h.db(), e);
  return state ? "ok" : state.error();
}

// Keeps the order of the pairs. A nullopt stands for a section without value and an empty string
// for a section whose text is empty; the literature applier writes the two differently, so they
// must not be merged here.
std::vector<fs::ReplacementItemV1> items_of(const std::vector<std::pair<std::string, std::optional<std::string>>>& kv) {
  std::vector<fs::ReplacementItemV1> out;
  for (const auto& [k, v] : kv) out.push_back({k, v});
  return out;
}

}  // namespace

TEST(OutputsApplier, StructuredSummaryCodes) {
  // The cases go from the outside in: the column must hold a JSON array, its elements must be
  // objects, and each needs a string key. Only then does a controlled key require a string value
  // and a single occurrence. The entry with key "note" passes with no value at all, since
  // uncontrolled entries aren't checked that far. Unlike the literature column, an empty text is
  // refused here.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "ok"},
      {"", "FORMAL_SWITCH_OUTPUTS_STRUCTURED_SUMMARY_INVALID"},
      {"{}", "FORMAL_SWITCH_OUTPUTS_STRUCTURED_SUMMARY_INVALID"},
      {"[1]", "FORMAL_SWITCH_OUTPUTS_STRUCTURED_FIELD_INVALID"},
      {"[{}]", "FORMAL_SWITCH_OUTPUTS_STRUCTURED_KEY_INVALID"},
      {R"([{"key":7}])", "FORMAL_SWITCH_OUTPUTS_STRUCTURED_KEY_INVALID"},
      {R"([{"key":"note"}])", "ok"},
      {R"([{"key":"other"}])", "FORMAL_SWITCH_OUTPUTS_CONTROLLED_VALUE_INVALID"},
      {R"([{"key":"other","value":null}])", "FORMAL_SWITCH_OUTPUTS_CONTROLLED_VALUE_INVALID"},
      {R"([{"key":"other","value":"a"},{"key":"other","value":"b"}])",
       "FORMAL_SWITCH_OUTPUTS_CONTROLLED_FIELD_DUPLICATE"},
      // The lead key counts as controlled inside the array too.
      {R"([{"key":"content"}])", "FORMAL_SWITCH_OUTPUTS_CONTROLLED_VALUE_INVALID"},
  };
  for (const auto& [text, expected] : cases) {
    ApplierHome a;
    a.exec("UPDATE findings SET structured_summary=" + sql_quoted(text) + " WHERE id='f1'");
    EXPECT_EQ(read_outcome(a, kFinding), expected) << text;
  }
}

TEST(OutputsApplier, RefusesOtherKindsAndChannelsBeforeReading) {
  ApplierHome a;
  const auto& outputs = sb::outputs_applier();
  // kOutline differs from an admitted envelope in both owner type and channel, and the code
  // expected is the one for the owner type.
  auto literature = outputs.read_owner_state(a.h.db(), kOutline);
  EXPECT_EQ(literature.error(), "FORMAL_SWITCH_OUTPUTS_OWNER_NOT_ADMITTED");
  // Here the owner is admitted and only the channel is wrong. The check goes through
  // read_owner_lifecycle, so that entry point is shown to refuse a bad channel as well.
  auto notes = kFinding;
  notes.manuscript_channel = fs::FormalSwitchManuscriptChannel::DedicatedNotes;
  EXPECT_EQ(outputs.read_owner_lifecycle(a.h.db(), notes).error(), "FORMAL_SWITCH_OUTPUTS_CHANNEL_INVALID");
  // With type and channel both valid the query does run, and the missing row comes back as the
  // read-failure code followed by the database's own message after a colon.
  auto missing = kFinding;
  missing.owner_id = "nobody";
  EXPECT_EQ(outputs.read_owner_state(a.h.db(), missing).error(),
            "FORMAL_SWITCH_OUTPUTS_OWNER_READ_FAILED:query returned no rows");
}

TEST(OutputsApplier, EmptyTextReadsAsNoValueAndTheLeadEntryIsNotTheLead) {
  ApplierHome a;
  // The array puts "other" before "noveltyDifference" and also has an entry for the lead key. The
  // result must still follow the fixed field order, and "content" must come from the summary
  // column, which is empty here, rather than from the entry's "ignored".
  a.exec(R"(UPDATE findings SET summary='', structured_summary='[{"key":"content","value":"ignored"},)"
         R"({"key":"other","value":""},{"key":"noveltyDifference","value":"novel"}]' WHERE id='f1')");
  auto state = sb::outputs_applier().read_owner_state(a.h.db(), kFinding);
  ASSERT_TRUE(state) << state.error();
  // An empty text and an absent entry both read as nullopt: "other" is present with "" and
  // "supportingEvidence" is not there at all, yet the two look the same. The literature applier
  // keeps them apart.
  std::vector<fs::ProtectedFieldV1> expected = {{"content", std::nullopt},
                                                {"supportingEvidence", std::nullopt},
                                                {"noveltyDifference", "novel"},
                                                {"reliabilityJudgement", std::nullopt},
                                                {"boundaryOrMissingEvidence", std::nullopt},
                                                {"other", std::nullopt}};
  EXPECT_EQ(state->protected_fields, expected);
  EXPECT_EQ(state->project_id, "p1");
}

// Which of the three views an edit of the row moves.
struct DigestEdit {
  std::string what;
  std::string sql;
  // True means the view must differ after the edit, false that it must stay equal. They stand for
  // the protected fields, the context summary digest and the unowned state digest, in that order.
  bool fields, context, unowned;
};

// Each edit gets a new home, is seeded, read, edited and read again, so edits never add up. The
// function returns void because the ASSERT macros require it; a failed one leaves the helper and
// skips the edits still to come.
void expect_digest_moves(const std::function<void(ApplierHome&)>& seed, const fs::FormalSwitchImmutableEnvelopeV1& e,
                         const std::vector<DigestEdit>& edits) {
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.what);
    ApplierHome a;
    seed(a);
    // The lookup result is dereferenced twice, first to get the stored pointer and then the
    // applier it points to.
    const auto& applier = **sb::applier(e.owner_type);
    auto before = applier.read_owner_state(a.h.db(), e);
    ASSERT_TRUE(before) << before.error();
    a.exec(edit.sql);
    auto after = applier.read_owner_state(a.h.db(), e);
    ASSERT_TRUE(after) << after.error();
    // Comparing the inequality with the flag catches both mistakes: a view that failed to move and
    // a view that moved when it should have stayed.
    EXPECT_EQ(before->protected_fields != after->protected_fields, edit.fields);
    EXPECT_EQ(before->context_summary_input_digest != after->context_summary_input_digest, edit.context);
    EXPECT_EQ(before->unowned_state_digest != after->unowned_state_digest, edit.unowned);
  }
}

TEST(OutputsApplier, EachEditMovesItsOwnDigest) {
  // Starts from one uncontrolled entry, "note", and one controlled entry, "other", so that each
  // edit can change exactly one of them while the rest of the array stays as it was.
  const auto seed = [](ApplierHome& a) {
    a.exec(R"(UPDATE findings SET structured_summary='[{"key":"note","value":"n"},{"key":"other","value":"o"}]' )"
           "WHERE id='f1'");
  };
  // The context digest covers whole controlled entries, not just their values: adding "x":1 to
  // "other" moves it while the protected fields stay equal. An array entry for the lead key counts
  // the same way. Changes to "note" or to the title reach only the unowned digest, and updated_at
  // is in none of the three, so a mere touch of the row isn't seen as a change.
  expect_digest_moves(
      seed, kFinding,
      {
          {"the lead", "UPDATE findings SET summary='new lead' WHERE id='f1'", true, true, false},
          {"a controlled entry",
           R"(UPDATE findings SET structured_summary='[{"key":"note","value":"n"},{"key":"other","value":"p"}]')", true,
           true, false},
          {"a controlled entry's extra member",
           R"(UPDATE findings SET structured_summary='[{"key":"note","value":"n"},{"key":"other","value":"o","x":1}]')",
           false, true, false},
          {"an entry for the lead key",
           R"(UPDATE findings SET structured_summary='[{"key":"note","value":"n"},{"key":"other","value":"o"},)"
           R"({"key":"content","value":"c"}]')",
           false, true, false},
          {"an uncontrolled entry",
           R"(UPDATE findings SET structured_summary='[{"key":"note","value":"m"},{"key":"other","value":"o"}]')",
           false, false, true},
          {"an unowned column", "UPDATE findings SET title='Other' WHERE id='f1'", false, false, true},
          {"the update time only", "UPDATE findings SET updated_at='2030-01-01T00:00:00Z' WHERE id='f1'", false, false,
           false},
      });
}

TEST(OutputsApplier, WritesFiveEntriesInKeyOrderThenTheUncontrolledOnes) {
  ApplierHome a;
  // The old gapType entry must be replaced, not joined by a second one. The "note" entry has its
  // members out of alphabetical order and a non-ASCII character, to show how a kept entry is
  // written back.
  a.exec(
      R"(UPDATE output_gaps SET structured_summary='[{"key":"note","z":1,"a":"é"},{"key":"gapType","value":"old"}]' )"
      "WHERE id='g1'");
  // All six fields are listed, including those without value. The quote in t"1 checks that the
  // value is escaped when the array is written as JSON.
  const auto e =
      applier_envelope(fs::FormalSwitchOwnerType::OutputGap, "g1", fs::FormalSwitchManuscriptChannel::Primary,
                       items_of({{"gapDescription", std::nullopt},
                                 {"gapType", "t\"1"},
                                 {"affectedObject", std::nullopt},
                                 {"strengtheningPlan", "plan"},
                                 {"completionCriteria", std::nullopt},
                                 {"other", std::nullopt}}));
  auto applied = sb::outputs_applier().apply_owned_fields(a.h.db(), e);
  ASSERT_TRUE(applied) << applied.error();
  // The lead goes to the description column and has no array entry, so the entries start at order
  // 2. Sections without value are written as empty strings, and the lead too: a NULL description
  // would make the whole concatenation NULL instead of starting with "|". The kept entry comes
  // last, with sorted members and the é unescaped.
  EXPECT_EQ(a.h.text("SELECT description || '|' || structured_summary || '|' || updated_at FROM output_gaps"),
            R"(|[{"key":"gapType","order":2,"value":"t\"1"},{"key":"affectedObject","order":3,"value":""},)"
            R"({"key":"strengtheningPlan","order":4,"value":"plan"},{"key":"completionCriteria","order":5,"value":""},)"
            R"({"key":"other","order":6,"value":""},{"a":"é","key":"note","z":1}]|1970-01-01T00:00:00.000Z)");
  // The same envelope succeeded a moment ago, so the soft delete is the one thing that can make
  // the second write fail.
  a.exec("UPDATE output_gaps SET deleted_at='2026-01-01T00:00:00Z' WHERE id='g1'");
  EXPECT_EQ(sb::outputs_applier().apply_owned_fields(a.h.db(), e).error(), "FORMAL_SWITCH_OUTPUTS_APPLIER_CAS_FAILED");
}

TEST(LiteratureApplier, CustomFieldCodes) {
  struct Case {
    // nullopt is stored as SQL NULL, which is a different case from the empty text in the next row
    // of the table.
    std::optional<std::string> text;
    std::string notes, outline;  // the outcome of reading either channel
  };
  const std::string ok = "ok";
  // NULL, empty and blank texts count as an empty array, but any other text must parse as one.
  // Foreign elements may have any shape, even a number or an object with a numeric id. An entry is
  // ambiguous when its id and name point to two different controlled keys. A null value is
  // accepted, as the last case shows for outlineOther, whereas the outputs applier refuses it.
  const std::vector<Case> cases = {
      {std::nullopt, ok, ok},
      {"", ok, ok},
      {"  \n ", ok, ok},
      {"{}", "FORMAL_SWITCH_LITERATURE_CUSTOM_FIELDS_INVALID", "FORMAL_SWITCH_LITERATURE_CUSTOM_FIELDS_INVALID"},
      {"[", "FORMAL_SWITCH_LITERATURE_CUSTOM_FIELDS_INVALID", "FORMAL_SWITCH_LITERATURE_CUSTOM_FIELDS_INVALID"},
      {R"([1,"x",null,{"id":3}])", ok, ok},
      {R"([{"id":"outlineOther","name":"outlineLimitations"}])",
       "FORMAL_SWITCH_LITERATURE_CUSTOM_FIELD_IDENTITY_AMBIGUOUS",
       "FORMAL_SWITCH_LITERATURE_CUSTOM_FIELD_IDENTITY_AMBIGUOUS"},
      // Ambiguity is judged over the whole array before any duplicate.
      {R"([{"id":"knowledgeOther"},{"id":"knowledgeOther"},{"id":"outlineOther","name":"knowledgeOther"}])",
       "FORMAL_SWITCH_LITERATURE_CUSTOM_FIELD_IDENTITY_AMBIGUOUS",
       "FORMAL_SWITCH_LITERATURE_CUSTOM_FIELD_IDENTITY_AMBIGUOUS"},
      // Duplicates of either channel's keys stop both channels.
      {R"([{"id":"knowledgeOther"},{"name":"knowledgeOther"}])", "FORMAL_SWITCH_LITERATURE_CUSTOM_FIELD_DUPLICATE",
       "FORMAL_SWITCH_LITERATURE_CUSTOM_FIELD_DUPLICATE"},
      // A channel reads only its own entries' values.
      {R"([{"id":"knowledgeOther","value":3},{"id":"outlineOther","value":null}])",
       "FORMAL_SWITCH_LITERATURE_CONTROLLED_VALUE_INVALID", ok},
  };
  for (const auto& c : cases) {
    ApplierHome a;
    // NULL has to go in unquoted; passed through sql_quoted it would become the four-letter text
    // 'NULL', which is not valid JSON.
    a.exec("UPDATE literatures SET custom_fields=" + (c.text ? sql_quoted(*c.text) : std::string("NULL")) +
           " WHERE id='l1'");
    EXPECT_EQ(read_outcome(a, kNotes), c.notes) << c.text.value_or("NULL");
    EXPECT_EQ(read_outcome(a, kOutline), c.outline) << c.text.value_or("NULL");
  }
}

TEST(LiteratureApplier, ValuesByIdOrNameAndTheEmptyTextStaysText) {
  ApplierHome a;
  // One entry is matched by name alone and two by id. Their values cover the three kinds that must
  // stay apart: an empty text, a null and an ordinary text.
  a.exec(R"(UPDATE literatures SET abstract='', custom_fields='[{"name":"outlineOther","value":""},)"
         R"({"id":"outlineLimitations","value":null},{"id":"outlineMethodOverview","value":"m"}]' WHERE id='l1')");
  auto state = sb::literature_applier().read_owner_state(a.h.db(), kOutline);
  ASSERT_TRUE(state) << state.error();
  // "summary" comes from the abstract column and the other six from custom_fields. Empty texts
  // stay "", while a null value (limitations) and an absent entry (research_problem) both become
  // nullopt.
  std::vector<fs::ProtectedFieldV1> expected = {{"summary", ""},
                                                {"research_problem", std::nullopt},
                                                {"application_object", std::nullopt},
                                                {"method_overview", "m"},
                                                {"main_conclusion", std::nullopt},
                                                {"limitations", std::nullopt},
                                                {"other", ""}};
  EXPECT_EQ(state->protected_fields, expected);
  EXPECT_EQ(state->project_id, "p1");
  // A literature record has no primary channel for this applier. The refusal must come even though
  // the row exists and was read a moment ago through the outline channel.
  auto primary = kOutline;
  primary.manuscript_channel = fs::FormalSwitchManuscriptChannel::Primary;
  EXPECT_EQ(sb::literature_applier().read_owner_state(a.h.db(), primary).error(),
            "FORMAL_SWITCH_REFERENCE_OWNER_CHANNEL_NOT_ADMITTED");
}

TEST(LiteratureApplier, EachEditMovesItsOwnDigest) {
  const auto seed = [](ApplierHome& a) {
    a.exec(R"(UPDATE literatures SET custom_fields='[{"id":"foreign","value":"f"},{"id":"knowledgeOther","value":"k"},)"
           R"({"id":"outlineOther","value":"o"}]' WHERE id='l1')");
  };
  // Changes only knowledgeOther, from "k" to "K". The same statement serves both channels: it is
  // an owned edit for the notes and an unowned one for the outline.
  const std::string owned_changed =
      R"(UPDATE literatures SET custom_fields='[{"id":"foreign","value":"f"},{"id":"knowledgeOther","value":"K"},)"
      R"({"id":"outlineOther","value":"o"}]')";
  const std::string foreign_changed =
      R"(UPDATE literatures SET custom_fields='[{"id":"foreign","value":"g"},{"id":"knowledgeOther","value":"k"},)"
      R"({"id":"outlineOther","value":"o"}]')";
  // Swaps the foreign entry with the outline's entry and leaves knowledgeOther in the middle with
  // its value, so for the notes channel nothing but the order of unowned elements changes.
  const std::string reordered =
      R"(UPDATE literatures SET custom_fields='[{"id":"outlineOther","value":"o"},{"id":"knowledgeOther","value":"k"},)"
      R"({"id":"foreign","value":"f"}]')";
  // The title moves two digests, because it feeds the context summary and is also a column the
  // channel doesn't own. The unowned digest depends on the order of foreign elements, so the
  // reordering must move it.
  expect_digest_moves(
      seed, kNotes,
      {
          {"an owned entry", owned_changed, true, true, false},
          {"a foreign entry", foreign_changed, false, false, true},
          {"the other channel's entries reordered", reordered, false, false, true},
          {"the abstract", "UPDATE literatures SET abstract='new'", false, false, true},
          {"a context column", "UPDATE literatures SET title='T2'", false, true, true},
          {"the update time", "UPDATE literatures SET updated_at='2030-01-01T00:00:00Z'", false, false, false},
      });
  // Ownership turns round with the channel: the abstract is the outline's own "summary" field, and
  // the knowledge entry now belongs to the unowned state.
  expect_digest_moves(seed, kOutline,
                      {
                          {"the abstract", "UPDATE literatures SET abstract='new'", true, true, false},
                          {"a notes entry", owned_changed, false, false, true},
                      });
}

TEST(LiteratureApplier, AnOutlineSwitchKeepsForeignElementsFirstAndDropsSectionsWithoutValue) {
  ApplierHome a;
  // Mixes one owned entry known by its name only, a bare number, an entry of the other channel and
  // a foreign object whose members are out of order. All but the first must survive.
  a.exec(R"(UPDATE literatures SET custom_fields='[{"name":"outlineOther","value":"old"},7,)"
         R"({"id":"knowledgeOther","value":"k"},{"value":"x","id":"mine"}]' WHERE id='l1')");
  auto e = kOutline;
  // Holds the contrast under test: method_overview has an empty text and must still get an
  // element, while the sections given as nullopt must get none.
  e.replacement_dto = items_of({{"summary", std::nullopt},
                                {"research_problem", "problem"},
                                {"application_object", std::nullopt},
                                {"method_overview", ""},
                                {"main_conclusion", std::nullopt},
                                {"limitations", std::nullopt},
                                {"other", std::nullopt}});
  auto applied = sb::literature_applier().apply_owned_fields(a.h.db(), e);
  ASSERT_TRUE(applied) << applied.error();
  // IFNULL is needed because a summary without value writes NULL to the abstract, and NULL would
  // swallow the whole concatenation. The three kept elements come first in their old order, with
  // members sorted, then the two sections that have a value. The old outlineOther entry is gone,
  // since its replacement is nullopt.
  EXPECT_EQ(
      a.h.text("SELECT IFNULL(abstract,'NULL') || '|' || custom_fields || '|' || updated_at FROM literatures"),
      R"(NULL|[7,{"id":"knowledgeOther","value":"k"},{"id":"mine","value":"x"},)"
      R"({"group":"literatureStructuredOutline","id":"outlineResearchProblem","name":"outlineResearchProblem",)"
      R"("value":"problem","valueType":"text"},{"group":"literatureStructuredOutline","id":"outlineMethodOverview",)"
      R"("name":"outlineMethodOverview","value":"","valueType":"text"}]|1970-01-01T00:00:00.000Z)");
  a.exec("UPDATE literatures SET deleted_at='2026-01-01T00:00:00Z'");
  EXPECT_EQ(sb::literature_applier().apply_owned_fields(a.h.db(), e).error(),
            "FORMAL_SWITCH_LITERATURE_APPLIER_CAS_FAILED");
  // Leaves six of the seven items. The row is still soft-deleted, yet the expected code is the one
  // for the replacement set, so the set is checked before the row update can fail.
  e.replacement_dto.pop_back();
  EXPECT_EQ(sb::literature_applier().apply_owned_fields(a.h.db(), e).error(),
            "FORMAL_SWITCH_OWNER_REPLACEMENT_SET_INVALID");
}
