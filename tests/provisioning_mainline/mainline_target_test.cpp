// The checks of a provisioning target without the database: the input readers, path
// normalisation, scope parsing, the three hashes against values worked out by hand,
// the lease's scope and the physical probes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "mainline_fixture.hpp"
#include "common/unicode.hpp"
#include "provisioning_mainline/mainline_records.hpp"

namespace tarvend::test::mainline {
namespace {

using nlohmann::json;

// The tests call the provisioning functions directly with small hand-made inputs and compare the
// answers, mostly exact error codes, messages and digests. The digest below ties two of them
// together: the hash test computes it for the review owner "r-1", and scope_input then declares it
// as the resource hash of that owner. If the hashed document changes, the scope cases fail along
// with the hash test. Most refusal cases start from an accepted input and change one thing, so the
// code they expect has a known cause. The last test works on real entries in a temporary folder.
constexpr const char* kReviewResourceHash = "10c84b8fe3158b673f6c8ee69ee5eae1b18bf6de41df1105d47d86897e1c8c22";

// Both readers are first given an input they accept; the refused ones are copies with one thing
// broken, except for the last, a bare string in place of the whole object. The accepted begin
// input also carries two keys the reader does not know, "unlisted" and "somethingElse", which must
// not make it fail.
TEST(MainlineReaders, ReadObjectsAndArraysWithDefaultsAndRefuseWrongShapes) {
  const json requests = json::array({{{"key", {{"kind", "managedRoot"}}}, {"mode", "read"}}});
  const json begin = {{"ownerType", "review"},
                      {"ownerId", " r-1 "},
                      {"scopeKind", "channel"},
                      {"canonicalResourceIdentityHash", "a"},
                      {"canonicalPlacementIdentityHash", "b"},
                      {"expectedDirectoryPath", "/w"},
                      {"expectedManuscriptPaths", json::array({{{"manuscriptChannel", "primary"}, {"path", "/w/x"}}})},
                      {"authority", {{"token", "t"}, {"requests", requests}, {"unlisted", 1}}},
                      {"somethingElse", true}};
  auto read = pm::read_mainline_begin_input(begin);
  ASSERT_TRUE(read) << read.error();
  // The reader passes the owner id on with its blanks. Stripping them is the work of parse_scope,
  // which the scope test checks with "  r-1\t".
  EXPECT_EQ(read->owner_id, " r-1 ");  // nothing trimmed here
  EXPECT_EQ(read->manuscript_channel, std::nullopt);
  EXPECT_EQ(read->parent_shared_identity_hash, std::nullopt);
  EXPECT_EQ(read->authority.requests.size(), 1u);

  // An explicit null must read the same as an absent key, so these two fields come out as nullopt
  // in both inputs.
  json with_nulls = begin;
  with_nulls["manuscriptChannel"] = nullptr;
  with_nulls["parentSharedIdentityHash"] = nullptr;
  // The same authority is given as an array: the token comes first and the requests second, so the
  // order of the fields matters to callers using this form.
  with_nulls["authority"] = json::array({"t", requests});  // by position
  auto nulls = pm::read_mainline_begin_input(with_nulls);
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(nulls->manuscript_channel, std::nullopt);
  EXPECT_EQ(nulls->authority.token, "t");

  // This input does not say whether the effect's outcome is unknown, and the reader must then
  // answer false. An empty list of steps is accepted too.
  const json finish = {{"operationId", "op"},
                       {"ready", true},
                       {"steps", json::array()},
                       {"expectedDirectoryPath", "/w"},
                       {"expectedManuscriptPaths", json::array()},
                       {"authority", {{"token", "t"}, {"requests", requests}}}};
  auto finished = pm::read_mainline_finish_input(finish);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_FALSE(finished->effect_outcome_unknown);
  EXPECT_TRUE(finished->steps.empty());

  struct Case {
    json value;
    std::string message;
  };
  json no_ready = finish;
  no_ready.erase("ready");
  json text_ready = finish;
  text_ready["ready"] = "true";
  json bad_step = finish;
  // The step has its kind and nothing else, so the message names the next field it lacks, without
  // saying which step or list it was in.
  bad_step["steps"] = json::array({{{"stepKind", "ensure-directory"}}});
  json steps_object = finish;
  steps_object["steps"] = json::object();
  // The messages are compared in full, so their wording is part of what the reader promises. A
  // wrong type shows the value found when it is a string, but just the word "map" for an object.
  const std::vector<Case> refused{
      {no_ready, "missing field `ready`"},
      {text_ready, "invalid type: string \"true\", expected a boolean"},
      {bad_step, "missing field `stepScope`"},
      {steps_object, "invalid type: map, expected a sequence"},
      {json("op"), "invalid type: string \"op\", expected struct MainlineFinishInput"},
  };
  for (const auto& c : refused) {
    auto r = pm::read_mainline_finish_input(c.value);
    // Reading error() from a result that holds a value is undefined, so the test stops here if an
    // input is accepted.
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error(), c.message) << c.value.dump();
  }
}

TEST(MainlinePaths, NormalizationOfDeclaredPaths) {
  // The work is done on the text: "/w/./a/../b" comes back unchanged. Blanks at the ends go before
  // trailing slashes do, so "  /w/a/// \t" becomes "/w/a", while "///" keeps one slash.
  // Backslashes turn into slashes, which makes "/w\a\b\" end as "/w/a/b". A "//?/" prefix is
  // dropped, and "C:/x" is then accepted without a leading slash.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/w/a", "/w/a"},         {"  /w/a/// \t", "/w/a"}, {"///", "/"},
      {"/w\\a\\b\\", "/w/a/b"}, {"//?/UNC/srv/x", "//srv/x"}, {"//?/C:/x", "C:/x"},
      {"/w/./a/../b", "/w/./a/../b"},
  };
  for (const auto& [in, out] : cases) {
    auto normalized = pm::normalized_declared_path(in);
    ASSERT_TRUE(normalized) << in;
    EXPECT_EQ(*normalized, out) << in;
  }
  // "\w\a" is refused although later backslashes are converted, so a leading one does not make a
  // path absolute. The length 6 keeps the zero byte in the last string; without it the text would
  // end at "/w/a", which is a valid path.
  for (const std::string& bad : std::vector<std::string>{"", "   ", "w/a", "\\w\\a", std::string("/w/a\0b", 6)}) {
    EXPECT_EQ(pm::normalized_declared_path(bad), std::unexpected(std::string(pm::kPathInvalid))) << bad;
  }
}

// Fixed digests pin the exact bytes that are hashed. A change in the order of fields, the escaping
// or a separator shows up here even if the code still agrees with itself.
TEST(MainlineHashes, DocumentsHashToValuesWorkedOutByHand) {
  using pj::DurablePlanOwnerType;
  const auto review = journal::channel_scope(DurablePlanOwnerType::Review, "r-1");
  EXPECT_EQ(*pm::canonical_resource_identity_hash(review), kReviewResourceHash);
  // An aggregate names no channel; a literature child shares its channel scope's hash.
  EXPECT_EQ(*pm::canonical_resource_identity_hash(journal::literature_aggregate_scope("lit.7")),
            "5566fd27bb69ecf0f97626c60e7864ad1b3d857c5a0c2760a3ff9c5d3306cee8");
  auto child = journal::literature_channel_scope("lit.7", pj::DurableManuscriptChannel::DedicatedNotes);
  EXPECT_EQ(*pm::canonical_resource_identity_hash(child),
            "87706c5bb090d602cbecb4ba22e06fdc899e09476acd02e28682af8846ecbe61");
  // Just the scope kind changes between the two checks, and the digest must stay the same.
  child.scope_kind = pj::DurablePlanScopeKind::LiteratureChild;
  EXPECT_EQ(*pm::canonical_resource_identity_hash(child),
            "87706c5bb090d602cbecb4ba22e06fdc899e09476acd02e28682af8846ecbe61");

  // Quote, backslash, a control character, a tab and a non-ASCII letter: minimal
  // escapes, \u00xx in lower case, UTF-8 kept.
  EXPECT_EQ(*pm::step_evidence_hash(review, pj::DurableStepKind::EnsureManuscript, pj::DurableStepScope::Primary,
                                    "/w/q\"b\\c\x01\t\xC3\xA9/x", std::nullopt),
            "a070cb8e7c0b21183078498dff9475800c5c67973a68e7ab23929bc088cc65c7");
  EXPECT_EQ(*pm::step_evidence_hash(review, pj::DurableStepKind::ConvergeOwnerMetadata, pj::DurableStepScope::Primary,
                                    "review|r-1", std::string("rec\x1F")),
            "81a58d1ed01f1a8309ebf8793c4ae27805ba16a26d1fcf8f45ecef9c2560fcff");

  // Placement of an aggregate listed notes first: folder, outline, notes.
  const std::vector<pm::MainlineExpectedManuscriptPath> paths{{"dedicated_notes", "/w/lit/notes.md"},
                                                              {"literature_outline", "/w/lit/outline.md/"}};
  // The notes are listed before the outline and the outline path ends in a slash. Neither may
  // influence the digest, because the paths are normalised and put into a fixed order first.
  EXPECT_TRUE(pm::validate_expected_paths(pj::DurablePlanScopeKind::LiteratureAggregate, std::nullopt, "/w/lit", paths,
                                          "69549aef1c3991f06b75c0fa70170bcf873cfbd303643c4353e01a6a16452cd5"));

  // A target without a channel ends its root id's text with two line feeds.
  EXPECT_EQ(pm::root_operation_id(journal::literature_aggregate_scope("lit.7"),
                                  "5566fd27bb69ecf0f97626c60e7864ad1b3d857c5a0c2760a3ff9c5d3306cee8"),
            "prov-4ce1d52cd381ac2e02a00846d37f6a5e8889d3e36b7b4f66666571322579e32a");
  // A continuation's id is derived from an earlier operation id, a number, a word and the resource
  // hash, so the same four values give the same id again.
  EXPECT_EQ(pm::continuation_operation_id("prov-abc", 3, "retry", kReviewResourceHash),
            "prov-e91785dfe595e7eb830359367ea980e295b1fbbac8d315da539a78854ea296df");
}

// With its defaults and the owner "r-1" this builds an input that parse_scope accepts. The
// resource hash stays that of "r-1" whatever owner is passed, so another well-formed id such as
// "r-2" ends in a resource identity conflict.
pm::MainlineBeginInput scope_input(std::string owner_id, std::string owner_type = "review",
                                   std::optional<std::string> channel = "primary", std::string scope_kind = "channel") {
  pm::MainlineBeginInput in;
  in.owner_type = std::move(owner_type);
  in.owner_id = std::move(owner_id);
  in.scope_kind = std::move(scope_kind);
  in.manuscript_channel = std::move(channel);
  in.canonical_resource_identity_hash = kReviewResourceHash;
  in.expected_directory_path = "/w/r";
  in.expected_manuscript_paths = {{"primary", "/w/r/review.md"}};
  // The placement text is the folder, a bar and the manuscript path. A case that changes the paths
  // afterwards keeps this digest, which is then out of date.
  in.canonical_placement_identity_hash = pm::hash("/w/r|/w/r/review.md");
  return in;
}

// An input can break several rules at once and the first failed check decides the code, so the
// table also fixes the order of the checks.
TEST(MainlineScope, ParseScopeChecksInOrder) {
  auto parsed = pm::parse_scope(scope_input("  r-1\t"));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->owner_id, "r-1");

  struct Case {
    pm::MainlineBeginInput input;
    std::string code;
  };
  auto upper = scope_input("r-1");
  // These are the digits of the accepted hash in capitals. A hash must be written in lower case,
  // so this is an invalid identity and not a conflict.
  upper.canonical_resource_identity_hash = "10C84B8FE3158B673F6C8EE69EE5EAE1B18BF6DE41DF1105D47D86897E1C8C22";
  auto bad_parent = scope_input("r-1");
  bad_parent.parent_shared_identity_hash = "xyz";
  auto other_placement = scope_input("r-1");
  other_placement.expected_manuscript_paths = {{"primary", "/w/r/other.md"}};
  // The placement hash is out of date here as well, yet the path conflict is expected: the shape
  // of the paths is checked before the hash is compared.
  auto nested = scope_input("r-1");
  nested.expected_manuscript_paths = {{"primary", "/w/r/sub/review.md"}};
  auto twice = scope_input("r-1");
  twice.expected_manuscript_paths = {{"primary", "/w/r/a.md"}, {"primary", "/w/r/b.md"}};
  // "dedicated_notes" is a known channel that this scope does not have, whereas "notes" below is
  // no channel name at all and already fails when decoded.
  auto extra_channel = scope_input("r-1");
  extra_channel.expected_manuscript_paths = {{"primary", "/w/r/a.md"}, {"dedicated_notes", "/w/r/b.md"}};
  auto unknown_channel = scope_input("r-1");
  unknown_channel.expected_manuscript_paths = {{"notes", "/w/r/a.md"}};
  auto relative = scope_input("r-1");
  relative.expected_directory_path = "w/r";
  // A blank inside the id passes the identity checks and is refused later as a scope conflict,
  // unlike a control character. The literal "r\x01" "1" is in two pieces because a hex escape
  // would otherwise take the following 1 as another digit.
  const std::vector<Case> cases{
      {scope_input(std::string(128, 'a')), pm::kResourceIdentityConflict},  // 128 passes the identity checks
      {scope_input(std::string(129, 'a')), pm::kIdentityInvalid},
      {scope_input("   "), pm::kIdentityInvalid},
      {scope_input("r\x01" "1"), pm::kIdentityInvalid},
      {scope_input("r 1"), pm::kScopeConflict},
      {scope_input("r-1", "Review"), "enum-decode-invalid"},
      {scope_input("r-1", "review", "Primary"), "enum-decode-invalid"},
      {scope_input("r-1", "review", "primary", "aggregate"), "enum-decode-invalid"},
      {scope_input("r-1", "review", "dedicated_notes"), pm::kScopeConflict},
      {scope_input("r-1", "literature", std::nullopt, "channel"), pm::kScopeConflict},
      {upper, pm::kIdentityInvalid},
      {bad_parent, pm::kIdentityInvalid},
      {scope_input("r-2"), pm::kResourceIdentityConflict},
      {other_placement, pm::kPlacementHashConflict},
      {nested, pm::kPathIdentityConflict},
      {twice, pm::kPathIdentityConflict},
      {extra_channel, pm::kPathChannelConflict},
      {unknown_channel, "enum-decode-invalid"},
      {relative, pm::kPathInvalid},
  };
  for (const auto& c : cases) {
    auto r = pm::parse_scope(c.input);
    ASSERT_FALSE(r) << c.input.owner_id << " " << c.code;
    EXPECT_EQ(r.error(), c.code) << c.input.owner_id;
  }
}

// The requests must match what the scope writes in both directions: a missing key is refused and
// so is a surplus write. An extra project read is tolerated, and so is a channel named twice.
TEST(MainlineScope, AuthorityScopeMustBeExactlyWhatTheScopeWrites) {
  using planning::AuthorityKeyKind;
  using planning::AuthorityLeaseMode;
  const auto review = journal::channel_scope(pj::DurablePlanOwnerType::Review, "r-1");
  const auto aggregate = journal::literature_aggregate_scope("lit.7");
  const auto outline = journal::literature_channel_scope("lit.7", pj::DurableManuscriptChannel::LiteratureOutline);
  auto with = [](std::vector<planning::AuthorityLeaseRequest> requests, planning::AuthorityLeaseRequest extra) {
    requests.push_back(std::move(extra));
    return requests;
  };
  const planning::AuthorityLeaseRequest project_read{{AuthorityKeyKind::Project, {"p1"}}, AuthorityLeaseMode::Read};
  const planning::AuthorityLeaseRequest root_write{{AuthorityKeyKind::ManagedRoot, {}}, AuthorityLeaseMode::Write};
  // The second request is taken out, which must be enough for a refusal although the others are
  // still right.
  auto without_owner = lease_requests("review", "r-1", {"primary"});
  without_owner.erase(without_owner.begin() + 1);
  struct Case {
    std::vector<planning::AuthorityLeaseRequest> requests;
    pj::ProvisioningScopeIdentity scope;
    bool passes;
  };
  // The outline scope needs the primary and the outline channel: the outline alone is too little,
  // and adding the notes is too much. The aggregate needs those three names and
  // "literature-aggregate" as well.
  const std::vector<Case> cases{
      {lease_requests("review", "r-1", {"primary"}), review, true},
      {with(lease_requests("review", "r-1", {"primary"}), project_read), review, true},
      {with(lease_requests("review", "r-1", {"primary", "primary"}), project_read), review, true},
      {with(lease_requests("review", "r-1", {"primary"}), root_write), review, false},
      {without_owner, review, false},
      {lease_requests("review", "r-2", {"primary"}), review, false},
      {lease_requests("review", "r-1", {}), review, false},
      {lease_requests("literature", "lit.7", {"primary", "literature_outline"}), outline, true},
      {lease_requests("literature", "lit.7", {"literature_outline"}), outline, false},
      {lease_requests("literature", "lit.7", {"primary", "literature_outline", "dedicated_notes"}), outline, false},
      {lease_requests("literature", "lit.7",
                      {"primary", "literature_outline", "dedicated_notes", "literature-aggregate"}),
       aggregate, true},
      {lease_requests("literature", "lit.7", {"primary", "literature_outline", "dedicated_notes"}), aggregate, false},
  };
  // The cases have no label, so the index identifies a failing one. EXPECT lets the rest run.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto r = pm::validate_authority_scope(cases[i].requests, cases[i].scope);
    EXPECT_EQ(r.has_value(), cases[i].passes) << "case " << i;
    if (!r) {
      EXPECT_EQ(r.error(), pm::kAuthorityScopeConflict);
    }
  }
}

TEST(MainlinePhysical, PresenceAndIdentityOfEntries) {
  TempDir temp;
  // The temporary folder may itself be reached through a link. Resolving it first makes the paths
  // built from it comparable with the resolved identity checked below.
  const fs::path base = fs::canonical(temp.path());
  fs::create_directories(base / "Dir");
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before it is probed.
  std::ofstream(base / "Dir" / "File.md") << "x";
  fs::create_symlink(base / "Dir" / "File.md", base / "link.md");
  const auto file = (base / "Dir" / "File.md").string();
  const auto folder = (base / "Dir").string();

  EXPECT_EQ(pm::physical_presence(file, pm::EntryKind::File), true);
  EXPECT_EQ(pm::physical_presence(folder, pm::EntryKind::Folder), true);
  // A missing parent folder counts as plain absence and not as an error.
  EXPECT_EQ(pm::physical_presence((base / "none" / "x.md").string(), pm::EntryKind::File), false);
  EXPECT_EQ(pm::physical_presence(file, pm::EntryKind::Folder), std::unexpected(std::string(pm::kPhysicalIdentityConflict)));
  EXPECT_EQ(pm::physical_presence((base / "link.md").string(), pm::EntryKind::File),
            std::unexpected(std::string(pm::kPhysicalIdentityConflict)));
  // Here a regular file stands in the middle of the path. That is not taken for absence: the probe
  // reports that it could not read the place.
  EXPECT_EQ(pm::physical_presence(file + "/below", pm::EntryKind::File),
            std::unexpected(std::string(pm::kPhysicalReadbackFailed)));

  // Resolved through the "..", lower-cased; a link or a missing entry is refused.
  EXPECT_EQ(pm::canonical_physical_identity(folder + "/../Dir/File.md", pm::EntryKind::File),
            unicode::to_lower_full(file));
  EXPECT_EQ(pm::canonical_physical_identity((base / "link.md").string(), pm::EntryKind::File),
            std::unexpected(std::string(pm::kPhysicalIdentityConflict)));
  EXPECT_EQ(pm::canonical_physical_identity((base / "none.md").string(), pm::EntryKind::File),
            std::unexpected(std::string(pm::kPhysicalReadbackFailed)));

  // Only converged rows count, a created one wins.
  pj::DurableStepProgressRow row;
  row.step_kind = pj::DurableStepKind::EnsureDirectory;
  row.boundary = pj::DurableStepBoundary::EffectObserved;
  row.effect_outcome = pj::DurableStepEffectOutcome::Created;
  // The vector holds a copy of the row, so the changes below go to rows[0] and no longer to row.
  std::vector<pj::DurableStepProgressRow> rows{row};
  EXPECT_EQ(pm::aggregate_effect(rows, {pj::DurableStepKind::EnsureDirectory}), "none");
  rows[0].boundary = pj::DurableStepBoundary::Converged;
  rows[0].effect_outcome = pj::DurableStepEffectOutcome::Reused;
  EXPECT_EQ(pm::aggregate_effect(rows, {pj::DurableStepKind::EnsureDirectory}), "reused");
  // One reused and one created row together must give "created". Asking for the manuscript kind
  // afterwards gives "none", since both rows are for the directory step.
  rows.push_back(rows[0]);
  rows[1].effect_outcome = pj::DurableStepEffectOutcome::Created;
  EXPECT_EQ(pm::aggregate_effect(rows, {pj::DurableStepKind::EnsureDirectory}), "created");
  EXPECT_EQ(pm::aggregate_effect(rows, {pj::DurableStepKind::EnsureManuscript}), "none");
}

}  // namespace
}  // namespace tarvend::test::mainline
