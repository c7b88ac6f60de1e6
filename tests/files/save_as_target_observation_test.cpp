// What a Save As target is before anything is written: names, parents, links and the
// digest over the observed facts, on real folders.
#include "files/save_as_target_observation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "files_fixture.hpp"
#include "test_support.hpp"

using namespace tarvend;
using namespace tarvend::files;

namespace {

// Returns an empty string after an unexpected success, so the caller's comparison with an error
// code fails as well. The streamed message dereferences the observation, which is fine because it
// is evaluated only when the expectation fails, that is, when there is a value.
std::string observe_error(const std::string& path) {
  auto observed = observe_save_as_target_candidate(path);
  EXPECT_FALSE(observed) << path << " observed as " << to_json_value(*observed).dump();
  return observed ? "" : observed.error();
}

// Computes the expected hash independently from device and inode. It works for files as well as
// folders, and stat follows links, so a link would give the hash of what it points to.
std::string dir_hash(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return physical_identity_hash(st.st_dev, st.st_ino);
}

}  // namespace

TEST(SaveAsObservation, PathIdentityTable) {
  // Rows with a drive letter, a leading "//" or a backslash come out in lower case with forward
  // slashes, including the non-ASCII capital in the last row. The plain POSIX path keeps its case
  // and loses only its trailing slash, while "/" alone is left whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Docs\\A.md", "c:/docs/a.md"},
      {"/Docs/A.md/", "/Docs/A.md"},
      {"//Server/Share", "//server/share"},
      {"", ""},
      {"/", "/"},
      {"Rel\\\u00C4.md", "rel/\u00E4.md"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(save_as_path_identity(input), expected) << input;
}

TEST(SaveAsObservation, AbsentTargetReplyAndItsProof) {
  test::TempDir dir;
  const auto folder = dir.path() / "Drafts";
  std::filesystem::create_directories(folder);
  auto observed = observe_save_as_target_candidate((folder / "Notes.MD").string());
  ASSERT_TRUE(observed) << observed.error();
  // Parsing the dumped text gives a plain JSON object, so the comparison below ignores key order.
  // The order is checked separately, through the first key.
  const auto reply = nlohmann::json::parse(to_json_value(*observed).dump());
  const std::string generation = save_as_observation_generation();
  const std::string parent_hash = dir_hash(folder);
  const std::string target = (folder / "Notes.MD").string();
  // The case of a POSIX name is kept; the name check alone ignores it.
  const nlohmann::json expected = {
      {"normalizedTargetPath", target},
      {"proposedTargetPathIdentity", target},
      {"canonicalParentPathIdentity", folder.string()},
      {"parentPhysicalIdentityHash", parent_hash},
      {"normalizedFinalFilename", "Notes.MD"},
      {"observationGeneration", generation},
      {"observationProof",
       digest::sha256_hex(generation + "|" + target + "|" + folder.string() + "|" + parent_hash + "|false|missing")},
      {"parentExists", true},
      {"targetExists", false},
      {"targetPhysicalIdentityHash", nullptr}};
  // The proof hashes six parts joined by "|": generation, target, parent path, parent hash,
  // whether the target exists, and the target's hash. For an absent target the last two are
  // "false" and "missing", while the reply itself carries null for the hash.
  EXPECT_EQ(reply, expected);
  EXPECT_EQ(to_json_value(*observed).begin().key(), "normalizedTargetPath");

  // An unchanged path observed again gives the same reply, proof included.
  auto again = observe_save_as_target_candidate((folder / "Notes.MD").string());
  ASSERT_TRUE(again);
  // This holds within one process generation, since the generation is the first part of the hashed
  // text.
  EXPECT_EQ(to_json_value(*again), to_json_value(*observed));
}

TEST(SaveAsObservation, ExistingFileAndLexicalParentSteps) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "a" / "b");
  const auto existing = dir.path() / "a" / "c.md";
  test::write_file(existing, "# c\n");
  // The parent is reached through "..": the target is reported at its lexical place.
  auto observed = observe_save_as_target_candidate((dir.path() / "a" / "b" / ".." / "c.md").string());
  ASSERT_TRUE(observed) << observed.error();
  EXPECT_EQ(observed->normalized_target_path, existing.string());
  EXPECT_TRUE(observed->target_exists);
  EXPECT_EQ(observed->target_physical_identity_hash, dir_hash(existing));
  // For an existing file the proof ends in "true" and the file's own identity hash. Replacing the
  // file with one on another inode would therefore change the proof even at the same path.
  EXPECT_EQ(observed->observation_proof,
            digest::sha256_hex(save_as_observation_generation() + "|" + existing.string() + "|" +
                               (dir.path() / "a").string() + "|" + dir_hash(dir.path() / "a") + "|true|" +
                               dir_hash(existing)));
}

TEST(SaveAsObservation, RefusedTargetsTable) {
  test::TempDir dir;
  const auto root = dir.path();
  std::filesystem::create_directories(root / "real");
  std::filesystem::create_directories(root / "folder.md");
  test::write_file(root / "plain.txt", "x");
  test::write_file(root / "linked.md", "x");
  // A hard link gives one file two names. Both are regular files, so the refusal of second.md
  // comes from the link count, not from a symbolic link.
  ASSERT_EQ(::link((root / "linked.md").c_str(), (root / "second.md").c_str()), 0);
  std::filesystem::create_symlink(root / "real", root / "alias");
  std::filesystem::create_symlink(root / "linked.md", root / "pointer.md");

  // Where several faults meet, the table fixes which one is reported. "alias/deeper" passes
  // through a link, but its parent does not exist, so it counts as missing. The NUL row passes 9
  // bytes explicitly, keeping the text after the NUL: it ends in ".md" and is still refused.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {(root / "notes.txt").string(), code::kSaveAsPathInvalid},
      {(root / "real" / "..").string(), code::kSaveAsPathInvalid},
      {(root / "   ").string(), code::kSaveAsPathInvalid},
      {"/", code::kSaveAsPathInvalid},
      {"relative/notes.md", code::kSaveAsPathInvalid},
      {(root / "real").string() + std::string("/x.md\0.md", 9), code::kSaveAsPathInvalid},
      {(root / "missing" / "notes.md").string(), code::kSaveAsParentMissing},
      {(root / "alias" / "notes.md").string(), code::kSaveAsTargetCandidateInvalid},
      {(root / "alias" / "deeper" / "notes.md").string(), code::kSaveAsParentMissing},
      {(root / "plain.txt" / "notes.md").string(), code::kSaveAsTargetCandidateInvalid},
      {(root / "folder.md").string(), code::kSaveAsTargetCandidateInvalid},
      {(root / "pointer.md").string(), code::kSaveAsTargetCandidateInvalid},
      {(root / "second.md").string(), code::kSaveAsTargetCandidateInvalid},
      // A path ending in "/" or "/." names a folder, never a file to create.
      {(root / "real" / "notes.md").string() + "/", code::kSaveAsPathInvalid},
      {(root / "real" / "notes.md").string() + "/.", code::kSaveAsPathInvalid},
      {(root / "real" / "notes.md").string() + "//", code::kSaveAsPathInvalid},
      {(root / "folder.md").string() + "/", code::kSaveAsPathInvalid},
  };
  for (const auto& [path, code] : cases) EXPECT_EQ(observe_error(path), code) << path;
}

// The direct parent "inner" is a real folder and only an ancestor is a link, so checking the last
// folder alone would accept this path.
TEST(SaveAsObservation, ParentBelowALinkIsRefused) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "real" / "inner");
  std::filesystem::create_symlink(dir.path() / "real", dir.path() / "alias");
  EXPECT_EQ(observe_error((dir.path() / "alias" / "inner" / "notes.md").string()), code::kSaveAsTargetCandidateInvalid);
  // The inspection gives the precise reason, a blocked link, which the observation reports under
  // its broader invalid-candidate code.
  auto inspected = inspect_save_as_physical_path(dir.path() / "alias" / "inner" / "notes.md");
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error(), PhysicalPathError::SymlinkBlocked);
}

TEST(SaveAsObservation, FinalComponentIgnoresTrailingSlashAndDot) {
  // Only the name is extracted here. The observation refuses these same trailing forms, so a
  // result from this function does not mean the path is acceptable as a target.
  EXPECT_EQ(save_as_final_component("/a/Notes.md/"), "Notes.md");
  EXPECT_EQ(save_as_final_component("/a/Notes.md/."), "Notes.md");
  // A path ending in ".." or consisting of the root has no final name, which is reported as no
  // value instead of an empty string.
  EXPECT_EQ(save_as_final_component("/a/.."), std::nullopt);
  EXPECT_EQ(save_as_final_component("/"), std::nullopt);
  EXPECT_EQ(save_as_final_component("/a/.md"), ".md");
}
