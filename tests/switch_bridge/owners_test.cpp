// Owner kinds, channels and subtypes as the bridge admits them, and the relationship
// reads on a small file that holds only the owner tables' columns they read.
#include "switch_bridge/owners.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "store/sqlite.hpp"

using namespace tarvend::switch_bridge;
namespace sqlite = tarvend::store::sqlite;

namespace {

// The kind is parsed first because the channel check needs the parsed kind, so a bad kind is
// reported whatever the channel says. On success both values are turned back into text:
// "literature" with "dedicated_notes" gives "literature/dedicated_notes", while "literature" with
// "primary" passes the kind and stops at the channel's error.
std::string admitted(std::string_view kind_text, std::string_view channel_text) {
  auto kind = parse_reference_owner_kind(kind_text);
  if (!kind) return kind.error();
  auto channel = parse_reference_channel(*kind, channel_text);
  return channel ? std::string(as_str(*kind)) + "/" + std::string(as_str(*channel)) : channel.error();
}

// The kind is dereferenced unchecked, so callers must pass one that parse_reference_owner_kind
// admits. The result has three outcomes, which the text keeps apart: an error code, an admitted
// call without a subtype ("none"), and the subtype's own name.
std::string subtype_outcome(std::string_view kind_text, std::optional<std::string> subtype) {
  auto kind = parse_reference_owner_kind(kind_text);
  auto r = canonical_owner_subtype(*kind, subtype);
  if (!r) return r.error();
  return *r ? std::string(as_str(**r)) : "none";
}

// Writes parent and project as "parent/project", with "-" for an absent one. A run under e1 in p1
// reads "e1/p1", and an experiment, which has no parent, reads "-/p1".
std::string relationships_outcome(sqlite::Connection& db, ReferenceOwnerKind kind, std::string_view id) {
  auto r = reference_owner_relationships(db, kind, id);
  if (!r) return r.error();
  return r->parent_owner_id.value_or("-") + "/" + r->project_id.value_or("-");
}

}  // namespace

TEST(BridgeOwners, KindsAndChannelsAreAdmittedExactly) {
  struct Case {
    const char* kind;
    const char* channel;
    const char* expected;
  };
  // Matching is by exact case, so "Primary" and "Experiment" are refused like unknown words. A
  // channel is judged together with its kind: "primary" is admitted for an experiment but not for
  // a literature, and "dedicated_notes" the other way round.
  const std::vector<Case> cases = {
      {"experiment", "primary", "experiment/primary"},
      {"researchOutput", "primary", "researchOutput/primary"},
      {"literature", "literature_outline", "literature/literature_outline"},
      {"literature", "dedicated_notes", "literature/dedicated_notes"},
      {"literature", "primary", "FORMAL_SWITCH_REFERENCE_OWNER_CHANNEL_NOT_ADMITTED"},
      {"experiment", "dedicated_notes", "FORMAL_SWITCH_REFERENCE_OWNER_CHANNEL_NOT_ADMITTED"},
      {"review", "Primary", "FORMAL_SWITCH_REFERENCE_OWNER_CHANNEL_NOT_ADMITTED"},
      {"Experiment", "primary", "FORMAL_SWITCH_REFERENCE_OWNER_NOT_ADMITTED"},
      {"project", "primary", "FORMAL_SWITCH_REFERENCE_OWNER_NOT_ADMITTED"},
  };
  for (const auto& c : cases) EXPECT_EQ(admitted(c.kind, c.channel), c.expected) << c.kind << " " << c.channel;
}

// An empty subtype counts as given, not as absent: "" on a literature is forbidden, while no
// subtype at all on a finding gives "none". Nor is the text trimmed or folded to lower case, so "
// stage" and "Stage" are both invalid.
TEST(BridgeOwners, OnlyAReviewCarriesOneOfTheFiveReviewTypes) {
  EXPECT_EQ(subtype_outcome("review", "stage"), "stage");
  EXPECT_EQ(subtype_outcome("review", "literature_comparison"), "literature_comparison");
  EXPECT_EQ(subtype_outcome("review", std::nullopt), "FORMAL_SWITCH_REVIEW_SUBTYPE_REQUIRED");
  EXPECT_EQ(subtype_outcome("review", "Stage"), "FORMAL_SWITCH_REVIEW_SUBTYPE_INVALID");
  EXPECT_EQ(subtype_outcome("review", " stage"), "FORMAL_SWITCH_REVIEW_SUBTYPE_INVALID");
  EXPECT_EQ(subtype_outcome("experiment", "stage"), "FORMAL_SWITCH_REFERENCE_OWNER_SUBTYPE_FORBIDDEN");
  EXPECT_EQ(subtype_outcome("literature", ""), "FORMAL_SWITCH_REFERENCE_OWNER_SUBTYPE_FORBIDDEN");
  EXPECT_EQ(subtype_outcome("finding", std::nullopt), "none");
}

TEST(BridgeOwners, RelationshipsComeFromEachKindsOwnRow) {
  auto opened = sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(opened);
  auto& db = *opened;
  // The tables findings, output_gaps and output_candidates are absent on purpose, so that their
  // reads fail with "no such table". The column outputs.project_id has no declared type, which
  // lets the 7 stay an integer. Declared TEXT, SQLite would store it as '7' and the "not a text"
  // case could not arise.
  ASSERT_TRUE(db.exec(R"(
CREATE TABLE experiments (id TEXT PRIMARY KEY, project_id TEXT);
CREATE TABLE experiment_runs (id TEXT PRIMARY KEY, experiment_id TEXT, project_id TEXT);
CREATE TABLE literatures (id TEXT PRIMARY KEY, primary_project_id TEXT);
CREATE TABLE result_items (id TEXT PRIMARY KEY, project_id TEXT);
CREATE TABLE outputs (id TEXT PRIMARY KEY, project_id);
INSERT INTO experiments VALUES ('e1','p1'), ('e-null', NULL);
INSERT INTO experiment_runs VALUES ('r1','e1','p1'), ('r-orphan', NULL, 'p1');
INSERT INTO literatures VALUES ('l1','p2'), ('l-free', NULL);
INSERT INTO result_items VALUES ('ri1','p3');
INSERT INTO outputs VALUES ('o1', 7);
)"));
  using K = ReferenceOwnerKind;
  struct Case {
    K kind;
    const char* id;
    const char* expected;
  };
  // A null project is an answer for a literature ("-/-") but an error for an experiment, and
  // r-orphan fails on its null experiment_id although its project is set. A review is answered
  // with no row and no table behind it. In the errors, the part before the colon names the kind's
  // read and the rest carries the database's reason.
  const std::vector<Case> cases = {
      {K::Experiment, "e1", "-/p1"},
      {K::ExperimentRun, "r1", "e1/p1"},
      {K::Literature, "l1", "-/p2"},
      {K::Literature, "l-free", "-/-"},
      {K::ResultItem, "ri1", "-/p3"},
      {K::Review, "no review row at all", "-/-"},
      {K::Experiment, "e-missing", "FORMAL_SWITCH_EXPERIMENT_RELATIONSHIP_READ_FAILED:query returned no rows"},
      {K::Experiment, "e-null", "FORMAL_SWITCH_EXPERIMENT_RELATIONSHIP_READ_FAILED:column project_id is NULL"},
      {K::ExperimentRun, "r-orphan", "FORMAL_SWITCH_RUN_RELATIONSHIP_READ_FAILED:column experiment_id is NULL"},
      {K::ResearchOutput, "o1",
       "FORMAL_SWITCH_RESEARCH_OUTPUT_RELATIONSHIP_READ_FAILED:column project_id is not a text"},
      {K::Finding, "f1", "FORMAL_SWITCH_FINDING_RELATIONSHIP_READ_FAILED:no such table: findings"},
      {K::OutputGap, "g1", "FORMAL_SWITCH_OUTPUT_GAP_RELATIONSHIP_READ_FAILED:no such table: output_gaps"},
      {K::OutputCandidate, "c1",
       "FORMAL_SWITCH_OUTPUT_CANDIDATE_RELATIONSHIP_READ_FAILED:no such table: output_candidates"},
  };
  for (const auto& c : cases) EXPECT_EQ(relationships_outcome(db, c.kind, c.id), c.expected) << c.id;
}
