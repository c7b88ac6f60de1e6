// The demo project that ships with the program: read from the resource directory,
// handed over only with the digest compiled into the program, and itself a planning
// import document whose records hang together.
#include <gtest/gtest.h>

#include <set>

#include "common/digest.hpp"
#include "files/bundled_demo_resource.hpp"
#include "files_fixture.hpp"
#include "planning/collections.hpp"
#include "test_support.hpp"

namespace tarvend::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The build passes this directory in as a macro. The tests below use it both through the reader
// and by opening the file directly, so the two views can be compared.
const fs::path kShippedResources = TARVEND_BUILD_RESOURCE_DIR;

// Upper case is the form the reader takes as its expected digest and prints in a mismatch. The
// cast to unsigned char is needed because toupper is undefined for negative values, which a plain
// char can hold.
std::string upper_sha256(std::string_view bytes) {
  std::string hex = digest::sha256_hex(bytes);
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

TEST(BundledDemoResource, TheShippedFileIsTheOneThisProgramExpects) {
  const auto payload = files::read_bundled_demo_project_import(kShippedResources);
  ASSERT_TRUE(payload) << payload.error();
  const std::string bytes = read_file(kShippedResources / files::kDemoResourceRelativePath);
  EXPECT_EQ(payload->content, bytes);
  EXPECT_EQ(payload->byte_length, bytes.size());
  EXPECT_EQ(payload->sha256, files::kDemoResourceSha256);
  const json reply = json::parse(files::to_json(*payload).dump());
  EXPECT_EQ(reply["relativePath"], "demo/west-lake-vinegar-fish/project-import.json");
  EXPECT_EQ(reply["readMode"], "appshell-resource");
}

// The page imports the document as a planning envelope whose raw text is its source;
// a document the import would refuse would strand a new user on an error.
TEST(BundledDemoResource, TheDocumentIsAPlanningImportWhoseRecordsHangTogether) {
  const json doc = json::parse(read_file(kShippedResources / files::kDemoResourceRelativePath));
  EXPECT_EQ(doc["envelopeVersion"], 1);
  // The comparison above would also accept 1.0, since the JSON library compares numbers across
  // types; this check insists on an integer.
  EXPECT_TRUE(doc["envelopeVersion"].is_number_integer());
  // A UUID's text is grouped 8-4-4-4-12 with hyphens at 8, 13, 18 and 23, so index 14 opens the
  // third group, where the version digit stands. The length is asserted first so that the index is
  // valid.
  const std::string epoch = doc["repositoryEpoch"];
  ASSERT_EQ(epoch.size(), 36u);
  EXPECT_EQ(epoch[14], '4');  // a version-4 UUID
  EXPECT_EQ(doc["revision"], "0");
  const json& snapshot = doc["snapshot"];
  EXPECT_EQ(snapshot["app"], "MorVik");
  EXPECT_EQ(snapshot["schemaVersion"], 1);
  EXPECT_TRUE(snapshot["exportedAt"].is_string());

  // Ids are gathered for the whole document before any reference is followed, so the order of the
  // collections does not matter.
  std::map<std::string, std::set<std::string>> ids;
  for (const auto& collection : planning::kPlanningCollections) {
    const std::string key(collection.key);
    ASSERT_TRUE(snapshot.contains(key) && snapshot[key].is_array()) << key;
    for (const auto& record : snapshot[key]) {
      ASSERT_TRUE(record.contains("id") && record["id"].is_string() && !record["id"].get<std::string>().empty());
      // insert reports false for an id already in the set. Ids must be unique within one
      // collection; the same id in two collections would pass.
      EXPECT_TRUE(ids[key].insert(record["id"]).second) << key << " repeats " << record["id"];
      if (key == "reviews") {
        for (const char* second_layer : {"reviewType", "outlineSections", "structuredRevision", "descriptorIdentity",
                                         "structuredLifecycleEvidence", "structuredLifecycleStatus"}) {
          EXPECT_FALSE(record.contains(second_layer)) << second_layer;
        }
      }
    }
  }
  EXPECT_EQ(ids["projects"].size(), 1u);
  // Each row reads: the child collection, its reference field, and the collection that must hold
  // the id. Route nodes refer to their own collection through parentNodeId.
  const std::tuple<const char*, const char*, const char*> relations[] = {
      {"projects", "directionId", "researchDirections"}, {"routeNodes", "projectId", "projects"},
      {"routeNodes", "parentNodeId", "routeNodes"},      {"tasks", "projectId", "projects"},
      {"tasks", "routeNodeId", "routeNodes"},            {"reviews", "projectId", "projects"},
      {"routeCheckpoints", "routeNodeId", "routeNodes"}, {"taskCheckpoints", "taskId", "tasks"},
      {"researchRoutines", "projectId", "projects"},     {"routineCheckIns", "routineId", "researchRoutines"},
      {"routineCheckIns", "projectId", "projects"},
  };
  for (const auto& [child, field, parent] : relations) {
    for (const auto& record : snapshot[child]) {
      // A missing or null reference is allowed, as for a node without a parent. A string must
      // resolve, so an empty one fails, because empty ids were refused above.
      if (!record.contains(field) || !record[field].is_string()) continue;
      EXPECT_TRUE(ids[parent].contains(record[field].get<std::string>()))
          << child << " " << record["id"] << " " << field;
    }
  }
}

TEST(BundledDemoResource, EachFailureHasItsText) {
  TempDir dir;
  const fs::path resources = dir.path() / "resources";
  const fs::path demo = resources / files::kDemoResourceRelativePath;

  // On an unexpected success this returns an empty string instead of calling error() on a value,
  // which is undefined; the caller's comparison then fails as well.
  auto error_of = [&](std::string_view expected_digest) {
    const auto read = files::read_bundled_demo_project_import(resources, expected_digest);
    EXPECT_FALSE(read);
    return read ? std::string() : read.error();
  };
  EXPECT_EQ(files::read_bundled_demo_project_import(std::unexpected(std::string("unknown path"))).error(),
            "MV15_B2_APPSHELL_RESOURCE_DIR_UNAVAILABLE:unknown path");
  EXPECT_EQ(error_of(files::kDemoResourceSha256), "MV15_B2_BUNDLED_DEMO_RESOURCE_NOT_FOUND");

  fs::create_directories(demo);  // a folder where the file belongs: found, then unreadable
  EXPECT_EQ(error_of(files::kDemoResourceSha256), "MV15_B2_DEMO_RESOURCE_READ_FAILED:appshell-resource:Is a directory");
  // This drops the last folder alone. Its parents stay, and the files written below need them.
  fs::remove(demo);

  // One byte changed: refused with the digest of what is there, in upper case.
  std::string bytes = read_file(kShippedResources / files::kDemoResourceRelativePath);
  // Flipping the lowest bit of the middle byte keeps the length, so the digest is what gives the
  // change away.
  bytes[bytes.size() / 2] ^= 0x01;
  write_file(demo, bytes);
  EXPECT_EQ(error_of(files::kDemoResourceSha256),
            "MV15_B2_DEMO_RESOURCE_HASH_MISMATCH:appshell-resource:" + upper_sha256(bytes));

  // The digest is checked first; only verified bytes are judged as text.
  const std::string latin1 = "{\"name\":\"caf\xE9\"}";
  // Byte E9 opens a three-byte sequence in UTF-8, but a quote follows, so the text is invalid.
  // Passing the file's own digest gets it past the digest check.
  write_file(demo, latin1);
  EXPECT_EQ(error_of(upper_sha256(latin1)), "MV15_B2_DEMO_RESOURCE_UTF8_INVALID:appshell-resource");

  // Three bytes of byte order mark and two braces make the 5 bytes expected below: the mark is
  // neither stripped from the content nor left out of the length.
  const std::string bom = "\xEF\xBB\xBF{}";
  write_file(demo, bom);
  const auto read = files::read_bundled_demo_project_import(resources, upper_sha256(bom));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->content, bom);
  EXPECT_EQ(read->byte_length, 5u);
}

}  // namespace
}  // namespace tarvend::test
