// Explicit manuscript read, save and byte-range replacement, and their two commands.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/description_lock.hpp"
#include "common/digest.hpp"
#include "common/fault_point.hpp"
#include "common/unicode.hpp"
#include "files/codes.hpp"
#include "files/commands.hpp"
#include "files/durable_write.hpp"
#include "files/markdown_file.hpp"
#include "files/markdown_file_explicit.hpp"
#include "files/save_as_target_observation.hpp"
#include "file_holder.hpp"
#include "files_fixture.hpp"
#include "test_support.hpp"

using namespace tarvend;
using namespace tarvend::files;
namespace fs = std::filesystem;

namespace {

// base/
//   root/notes.md      "# Notes\n"
//   root/dir.md/
//   root/bad.md        invalid UTF-8
//   root/big.md        one byte over the limit
//   root/note.txt
//   root/hard.md + root/hard-twin.md   one file, two links
//   real/x.md, linked -> real
class Explicit : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so a test may change or delete these files freely.
  // The base is made canonical because a path that runs through a linked folder is refused, and
  // the temporary directory itself might lie behind a link.
  void SetUp() override {
    base = fs::canonical(temp.path());
    root = base / "root";
    fs::create_directories(root / "dir.md");
    fs::create_directories(base / "real");
    notes = root / "notes.md";
    test::write_file(notes, "# Notes\n");
    test::write_file(root / "bad.md", "caf\xe9\n");
    test::write_file(root / "big.md", std::string(kMaxManuscriptBytes + 1, 'a'));
    test::write_file(root / "note.txt", "x");
    test::write_file(root / "hard.md", "x");
    fs::create_hard_link(root / "hard.md", root / "hard-twin.md");
    test::write_file(base / "real" / "x.md", "x");
    fs::create_directory_symlink(base / "real", base / "linked");
  }

  // Builds a target whose expectations agree with its path: the identity is the path itself and
  // the name its last component. Tests then spoil a single field to provoke a single refusal. No
  // root is configured, so managed mode needs one set by the caller.
  ExplicitManuscriptTarget target_of(const fs::path& path, std::string mode = "external") const {
    return {path.native(), path.native(), path.filename().native(), std::move(mode), std::nullopt};
  }

  test::TempDir temp;
  fs::path base, root, notes;
};

// The refusal of a file that has another name, `other`, in its folder.
std::string second_name_refusal(const fs::path& file, const fs::path& other) {
  return std::string(message::kIdentityAmbiguous) + " The file " + file.native() + " has another name: " +
         other.native() +
         " (a hard link). It is read and saved only while it has a single name: remove the other, or save a copy of "
         "it.";
}

// One value checks both flags, because they agree in each failure tested here: unset for a read,
// false for a save that left the file alone, true for a save that replaced the file but could not
// flush its folder. A failed result must also carry no content, revision, length or path identity,
// so a caller cannot mistake it for a usable one.
void expect_error(const ExplicitManuscriptFileResult& r, std::string_view code, std::string_view message,
                  std::optional<bool> flags, const std::string& label) {
  EXPECT_EQ(r.status, "error") << label;
  EXPECT_EQ(r.error_code.value_or("<none>"), code) << label;
  EXPECT_EQ(r.error_message.value_or("<none>"), message) << label;
  EXPECT_EQ(r.write_applied, flags) << label;
  EXPECT_EQ(r.recovery_required, flags) << label;
  EXPECT_FALSE(r.content || r.revision || r.byte_length || r.path_identity) << label;
}

}  // namespace

TEST_F(Explicit, ReadSucceedsWithEveryField) {
  auto target = target_of(notes);
  // The blanks around the path, the doubled slash, the backslash and the trailing slash all have
  // to vanish before this equals the real path.
  target.expected_path_identity = "  " + base.native() + "//root\\notes.md/ ";  // normalised before comparing
  const auto r = read_explicit_manuscript_file(target);
  ASSERT_TRUE(r.ok()) << r.error_code.value_or("");
  struct stat st {};
  ASSERT_EQ(::stat(notes.c_str(), &st), 0);
  EXPECT_EQ(r.content, "# Notes\n");
  EXPECT_EQ(r.file_name, "notes.md");
  EXPECT_EQ(r.path_identity, notes.native());
  // The physical identity is the device and inode number from stat, each as hex, so it stays with
  // the file and not with its path.
  EXPECT_EQ(r.physical_identity, "unix:" + digest::hex16(st.st_dev) + ":" + digest::hex16(st.st_ino));
  EXPECT_EQ(r.revision->size(), 154u);
  // The tail of the revision is a digest of the content, so changing the text changes the revision
  // even if the file keeps its identity.
  EXPECT_TRUE(r.revision->ends_with(":" + fnv1a_digest_text("# Notes\n")));
  EXPECT_EQ(r.byte_length, 8u);
  EXPECT_EQ(r.line_ending, "lf");
  EXPECT_EQ(r.encoding, "utf-8");
  // These are optionals, so the test is for presence, not truth: a read leaves both flags unset,
  // where a save that writes nothing sets them to false.
  EXPECT_FALSE(r.write_applied || r.recovery_required || r.error_code || r.error_message);

  const auto json = to_json_value(r);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // The order is compared too, and it is not alphabetical, so the JSON value must keep the order
  // of insertion. Fields without a value stay in the object as null, which is why writeApplied is
  // listed for a read.
  const std::vector<std::string> expected = {"status",     "content",  "fileName",     "pathIdentity", "physicalIdentity",
                                             "revision",   "byteLength", "lineEnding", "encoding",     "writeApplied",
                                             "recoveryRequired", "errorCode", "errorMessage"};
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(json["writeApplied"].is_null());
}

TEST_F(Explicit, ReadErrorTable) {
  struct Case {
    const char* label;
    ExplicitManuscriptTarget target;
    std::string_view code, message;
  };
  // The target is copied in, changed and handed back, so the rows of the table cannot affect one
  // another.
  auto with = [&](const fs::path& path, auto change) {
    auto t = target_of(path);
    change(t);
    return t;
  };
  auto keep = [](ExplicitManuscriptTarget&) {};
  const std::string hard_link = second_name_refusal(root / "hard.md", root / "hard-twin.md");
  // The message tells the stage that refused: blank expectations first, then the checks on the
  // path, then the comparison with the expected name and identity, then the file's links and its
  // text. Several stages share one code, so code and message are both compared. The name is
  // matched exactly, including case and trailing blanks, while the path identity is normalised
  // first.
  const std::vector<Case> cases = {
      {"blank identity", with(notes, [](auto& t) { t.expected_path_identity = "  "; }), code::kFilePathMismatch,
       message::kIdentityRequired},
      {"blank name", with(notes, [](auto& t) { t.expected_file_name = ""; }), code::kFilePathMismatch,
       message::kIdentityRequired},
      {"linked folder", with(base / "linked" / "x.md", keep), code::kPhysicalIdentityAmbiguous,
       message::kIdentityAmbiguous},
      {"directory", with(root / "dir.md", keep), code::kTargetIsDirectory, message::kPathValidationFailed},
      {"not markdown", with(root / "note.txt", keep), code::kFilePathMismatch, message::kPathValidationFailed},
      {"relative", with("notes.md", keep), code::kFilePathMismatch, message::kPathValidationFailed},
      {"missing", with(root / "missing.md", keep), code::kFileNotFound, message::kPathValidationFailed},
      {"too large", with(root / "big.md", keep), code::kFileTooLarge, message::kPathValidationFailed},
      {"mode with capital", with(notes, [](auto& t) { t.location_mode = "Managed"; }), code::kFilePathMismatch,
       message::kPathValidationFailed},
      {"managed without root", with(notes, [](auto& t) { t.location_mode = "managed"; }), code::kPathOutsideRoot,
       message::kPathValidationFailed},
      {"managed outside root",
       with(base / "real" / "x.md",
            [&](auto& t) {
              // The file exists and is valid Markdown, but it lies in real/ while the root is
              // root/, so its place is the sole reason for the refusal.
              t.location_mode = "managed";
              t.configured_root = root.native();
            }),
       code::kPathOutsideRoot, message::kPathValidationFailed},
      {"name case differs", with(notes, [](auto& t) { t.expected_file_name = "Notes.md"; }), code::kFilePathMismatch,
       message::kIdentityMismatch},
      {"name with trailing blank", with(notes, [](auto& t) { t.expected_file_name = "notes.md "; }),
       code::kFilePathMismatch, message::kIdentityMismatch},
      {"other identity", with(notes, [&](auto& t) { t.expected_path_identity = (root / "other.md").native(); }),
       code::kFilePathMismatch, message::kIdentityMismatch},
      {"hard link", with(root / "hard.md", keep), code::kPhysicalIdentityAmbiguous, hard_link},
      {"not utf-8", with(root / "bad.md", keep), code::kEncodingInvalid, message::kEncodingInvalid},
  };
  for (const auto& c : cases) {
    expect_error(read_explicit_manuscript_file(c.target), c.code, c.message, std::nullopt, c.label);
  }
}

TEST_F(Explicit, ReadInManagedMode) {
  auto target = target_of(notes, "managed");
  // The configured root is normalised like the path identity: blanks around it and a trailing
  // slash do not put the file outside.
  target.configured_root = " " + root.native() + "/ ";
  const auto r = read_explicit_manuscript_file(target);
  ASSERT_TRUE(r.ok()) << r.error_code.value_or("");
  EXPECT_EQ(r.content, "# Notes\n");
}

TEST_F(Explicit, SaveErrorsBeforeTheWriteTable) {
  // This revision belongs to notes.md but is passed for other files as well. Those rows expect
  // their own codes, which shows that the path, link and encoding checks come before the revision
  // is compared.
  const auto revision = *read_explicit_manuscript_file(target_of(notes)).revision;
  auto off_by_one = revision;
  // The last character belongs to the content digest, so this stands for a file whose text has
  // changed since it was read. The length stays the same.
  off_by_one.back() = off_by_one.back() == '0' ? '1' : '0';
  struct Case {
    const char* label;
    ExplicitManuscriptTarget target;
    std::string expected_revision;
    std::string content;
    std::string_view code, message;
  };
  auto renamed = target_of(notes);
  renamed.expected_file_name = "Notes.md";
  auto blank_identity = target_of(notes);
  blank_identity.expected_path_identity = " ";
  const std::string hard_link = second_name_refusal(root / "hard.md", root / "hard-twin.md");
  // The same targets can fail differently here than in a read. A linked folder gives
  // kSymlinkEscape instead of kPhysicalIdentityAmbiguous, and a blank identity counts as a
  // mismatch instead of a missing value. A revision of blanks alone counts as missing, but one
  // with a trailing blank is compared as it stands and conflicts: it is not trimmed.
  const std::vector<Case> cases = {
      {"blank revision", target_of(notes), " \t", "new", code::kRevisionConflict, message::kRevisionRequired},
      {"too large", target_of(notes), revision, std::string(kMaxManuscriptBytes + 1, 'x'), code::kFileTooLarge,
       message::kTooLarge},
      {"linked folder", target_of(base / "linked" / "x.md"), revision, "new", code::kSymlinkEscape,
       message::kChangedBeforeCoordination},
      {"directory", target_of(root / "dir.md"), revision, "new", code::kTargetIsDirectory,
       message::kChangedBeforeCoordination},
      {"missing", target_of(root / "missing.md"), revision, "new", code::kFileNotFound,
       message::kChangedBeforeCoordination},
      {"name mismatch", renamed, revision, "new", code::kFilePathMismatch, message::kIdentityMismatch},
      {"blank identity", blank_identity, revision, "new", code::kFilePathMismatch, message::kIdentityMismatch},
      {"stale revision", target_of(notes), off_by_one, "new", code::kRevisionConflict, message::kRevisionChanged},
      {"padded revision", target_of(notes), revision + " ", "new", code::kRevisionConflict,
       message::kRevisionChanged},
      {"unreadable", target_of(root / "bad.md"), revision, "new", code::kEncodingInvalid, message::kEncodingInvalid},
      {"hard link", target_of(root / "hard.md"), revision, "new", code::kPhysicalIdentityAmbiguous, hard_link},
  };
  // One stamp is enough for the whole table, since no row may touch notes.md; a write by any of
  // them would show at the end.
  const auto before = test::stamp(notes);
  for (const auto& c : cases) {
    expect_error(save_explicit_manuscript_file_atomic(c.target, c.expected_revision, c.content), c.code, c.message,
                 false, c.label);
  }
  EXPECT_EQ(test::stamp(notes), before);
  EXPECT_TRUE(test::hidden_entries(root).empty());  // every lock file was released
}

TEST_F(Explicit, SaveReplacesAndReadsBack) {
  const auto read = read_explicit_manuscript_file(target_of(notes));
  // The new text changes both the length and the line endings, so the result cannot have been
  // copied from the earlier read.
  const auto r = save_explicit_manuscript_file_atomic(target_of(notes), *read.revision, "# Notes\r\nmore\r\n");
  ASSERT_TRUE(r.ok()) << r.error_code.value_or("");
  EXPECT_EQ(r.write_applied, true);
  EXPECT_EQ(r.recovery_required, false);
  EXPECT_EQ(r.content, "# Notes\r\nmore\r\n");
  EXPECT_EQ(r.line_ending, "crlf");
  EXPECT_NE(r.revision, read.revision);
  // The save returns the revision that a fresh read would compute, so a caller can pass it
  // straight to the next save without reading again.
  EXPECT_EQ(r.revision, read_explicit_manuscript_file(target_of(notes)).revision);
  EXPECT_EQ(test::read_file(notes), "# Notes\r\nmore\r\n");
  EXPECT_TRUE(test::hidden_entries(root).empty());
}

TEST_F(Explicit, SaveOfIdenticalContentWritesNothing) {
  const auto read = read_explicit_manuscript_file(target_of(notes));
  const auto before = test::stamp(notes);
  const auto r = save_explicit_manuscript_file_atomic(target_of(notes), *read.revision, "# Notes\n");
  ASSERT_TRUE(r.ok());
  // Success with write_applied false means the file already held this text. Callers must judge a
  // save by its status and not by this flag. The unchanged stamp below shows that the file was not
  // replaced by an equal copy.
  EXPECT_EQ(r.write_applied, false);
  EXPECT_EQ(r.recovery_required, false);
  EXPECT_EQ(r.revision, read.revision);
  EXPECT_EQ(test::stamp(notes), before);
}

TEST_F(Explicit, SaveInManagedMode) {
  // The same target, root included, serves the read and the save, so both accept the file as lying
  // inside the root.
  auto target = target_of(notes, "managed");
  target.configured_root = root.native();
  const auto read = read_explicit_manuscript_file(target);
  const auto r = save_explicit_manuscript_file_atomic(target, *read.revision, "managed");
  ASSERT_TRUE(r.ok()) << r.error_code.value_or("");
  EXPECT_EQ(test::read_file(notes), "managed");
}

TEST_F(Explicit, SaveWriteFailuresLeaveTheOriginal) {
  struct Case {
    const char* label;
    // A pointer to member lets each row choose which fault to set; it is applied through
    // ops.*c.field in the loop.
    int test::FaultyOps::*field;
    int error;
    std::string_view code;
  };
  // The step that fails and its errno decide the code: a rename refused with EPERM is a permission
  // problem, with EIO a failed replacement, and a failed flush is a failed temporary write. The
  // message is the same for all three.
  const std::vector<Case> cases = {
      {"rename fails", &test::FaultyOps::fail_rename, EIO, code::kAtomicReplaceFailed},
      {"rename refused", &test::FaultyOps::fail_rename, EPERM, code::kPermissionDenied},
      {"flush fails", &test::FaultyOps::fail_sync_file, EIO, code::kTemporaryWriteFailed},
  };
  const auto read = read_explicit_manuscript_file(target_of(notes));
  const auto before = test::stamp(notes);
  for (const auto& c : cases) {
    // A new object for each row keeps the fault of one row out of the next. The revision read
    // before the loop serves all rows, because no failure may change the file.
    test::FaultyOps ops;
    ops.*c.field = c.error;
    // Without this pass the flush fault would strike the lock file, which is flushed before the
    // temporary, and the row would test a different step.
    ops.sync_file_passes = 1;  // the lock file's own flush succeeds
    expect_error(save_explicit_manuscript_file_atomic(target_of(notes), *read.revision, "new", ops), c.code,
                 message::kReplacementFailed, false, c.label);
    EXPECT_EQ(test::stamp(notes), before) << c.label;
  }
  // Failure has to clean up too: neither the temporary nor the lock may stay behind.
  EXPECT_TRUE(test::hidden_entries(root).empty());
}

TEST_F(Explicit, CrashBetweenTemporaryWriteAndRenameKeepsTheReadRevisionValid) {
  const auto read = read_explicit_manuscript_file(target_of(notes));
  test::FaultyOps crashed;
  // The rename fault stops the save after its temporary is written; the unlink fault then leaves
  // both the temporary and the lock in the folder, as a killed process would.
  crashed.fail_rename = EIO;
  crashed.fail_unlink = EIO;  // the process is gone: nobody cleans up
  // The lock would otherwise name this test process, which is still alive, and the retry could not
  // be told from a save competing with a running one.
  crashed.fixed_pid = test::ended_process_id();  // and its lock file names an ended process
  const auto r = save_explicit_manuscript_file_atomic(target_of(notes), *read.revision, "lost", crashed);
  EXPECT_EQ(r.error_code, code::kAtomicReplaceFailed);
  EXPECT_EQ(test::read_file(notes), "# Notes\n");
  // The original is untouched, so the revision read before still holds and a retry lands.
  EXPECT_EQ(read_explicit_manuscript_file(target_of(notes)).revision, read.revision);
  // The retry runs without faults and has to get past the lock left above. It uses the old
  // revision on purpose: a failed save must not force the caller to read again.
  const auto retry = save_explicit_manuscript_file_atomic(target_of(notes), *read.revision, "kept");
  ASSERT_TRUE(retry.ok()) << retry.error_code.value_or("");
  EXPECT_EQ(test::read_file(notes), "kept");
}

TEST_F(Explicit, SaveWhoseFolderFlushFailsAsksForRecovery) {
  const auto read = read_explicit_manuscript_file(target_of(notes));
  test::FaultyOps ops;
  // The folder is flushed after the rename, so by the time this fails the new text is already in
  // place. That is why both flags are true and the file reads "new": the save reports an error,
  // yet the write must not be taken as undone.
  ops.fail_sync_directory = EIO;
  expect_error(save_explicit_manuscript_file_atomic(target_of(notes), *read.revision, "new", ops),
               code::kDirectorySyncFailed, message::kDirectorySyncFailed, true, "folder flush");
  EXPECT_EQ(test::read_file(notes), "new");
}

TEST_F(Explicit, SaveWaitsForALockFileLeftByAnEndedProcess) {
  // The lock holds the process id of its owner as text. This number is above the highest id Linux
  // hands out, so no running process can have it.
  test::write_file(root / ".notes.md.morvik-manuscript-save.lock", "999999999\n");
  const auto read = read_explicit_manuscript_file(target_of(notes));
  const auto r = save_explicit_manuscript_file_atomic(target_of(notes), *read.revision, "after crash");
  ASSERT_TRUE(r.ok()) << r.error_code.value_or("");
  // The old lock is gone as well as the save's own, so taking over leaves nothing for a later save
  // to deal with.
  EXPECT_TRUE(test::hidden_entries(root).empty());
}

// Every name a folder can hold is saved, and a lock left beside it by an ended process
// is taken over, though the lock's name with its suffix, or the name it is set aside
// under, would be longer than a name can be. The lock keeps its plain name wherever
// that fits (up to 226 bytes of manuscript name).
TEST_F(Explicit, SavesOfNamesUpTo255BytesTakeOverTheLocksOfEndedProcesses) {
  // Fills the name with whole characters and keeps 3 bytes for ".md", so no character is cut. For
  // 3-byte characters and a limit of 255 that is 84 characters, 252 + 3 = 255 bytes. A limit of
  // 229 gives 75 characters and 228 bytes, since a 76th would not fit.
  const auto name_of = [](const std::string& character, std::size_t length) {
    std::string name;
    while (name.size() + character.size() + 3 <= length) name += character;
    return name + ".md";
  };
  const std::string suffix = ".morvik-manuscript-save.lock";
  // The lengths lie around the point where the lock's name stops fitting. A leading dot and the
  // 28-byte suffix add 29 bytes: 226 gives exactly 255, 227 gives 256. The characters of two,
  // three and four bytes check that shortening works when a byte limit falls inside a character.
  const std::vector<std::string> names = {
      name_of("a", 195), name_of("a", 226), name_of("a", 227), name_of("a", 240), name_of("a", 255),
      name_of("\u00e9", 255), name_of("\u6587", 255), name_of("\U0001F600", 255), name_of("\u6587", 229),
  };
  for (const auto& name : names) {
    SCOPED_TRACE(std::to_string(name.size()) + " bytes: " + name.substr(0, 12));
    const auto path = root / name;
    test::write_file(path, "first");
    const auto lock = explicit_save_lock_path(path);
    EXPECT_EQ(lock.parent_path(), root);
    const std::string lock_name = lock.filename();
    EXPECT_LE(lock_name.size(), 255u);
    // A shortened name must be cut between characters; a cut inside one would leave invalid UTF-8.
    EXPECT_TRUE(unicode::is_valid_utf8(lock_name));
    EXPECT_TRUE(lock_name.ends_with(suffix));
    // Up to this length the lock's name is fixed, so a change here would make the program overlook
    // locks already lying in folders under the plain name. Longer names are held just to the
    // limit, the suffix and valid text.
    if (name.size() + 1 + suffix.size() <= 255) {
      EXPECT_EQ(lock_name, "." + name + suffix);
    }
    // The lock is planted under the name the program itself computes, so the save below must find
    // it and take it over even when that name was shortened.
    test::write_file(lock, std::to_string(test::ended_process_id()) + "\n");

    const auto read = read_explicit_manuscript_file(target_of(path));
    ASSERT_TRUE(read.ok()) << read.error_code.value_or("");
    const auto saved = save_explicit_manuscript_file_atomic(target_of(path), *read.revision, "second");
    ASSERT_TRUE(saved.ok()) << saved.error_code.value_or("");
    EXPECT_EQ(test::read_file(path), "second");
    // The second save uses the revision the first one returned and finds no old lock, so it also
    // shows that the first released its own.
    const auto again = save_explicit_manuscript_file_atomic(target_of(path), *saved.revision, "third");
    ASSERT_TRUE(again.ok()) << again.error_code.value_or("");
    EXPECT_EQ(test::read_file(path), "third");
    // Neither the lock nor the name it was set aside under is left.
    EXPECT_TRUE(test::hidden_entries(root).empty());
    fs::remove(path);
  }
}

TEST_F(Explicit, ConcurrentSavesWithOneRevisionLandOnce) {
  const auto revision = *read_explicit_manuscript_file(target_of(notes)).revision;
  // The vector gets its full size before the threads start, and each thread writes its own
  // element, so the results need no lock and never move.
  std::vector<ExplicitManuscriptFileResult> results(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      // Each writer saves different text. With equal texts a later writer could find its content
      // already in the file, and a conflict would be harder to tell from a save with nothing to
      // do.
      results[i] = save_explicit_manuscript_file_atomic(target_of(notes), revision, "writer " + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  int landed = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].ok()) {
      ++landed;
      EXPECT_EQ(test::read_file(notes), "writer " + std::to_string(i));
    } else {
      // The others must see a changed revision and not a lock error: they wait their turn, then
      // compare the revision under the lock and find that the winner has moved it on.
      EXPECT_EQ(results[i].error_code, code::kRevisionConflict);
      EXPECT_EQ(results[i].error_message, message::kRevisionChanged);
    }
  }
  // Two here would mean that one save silently overwrote another that started from the same text.
  EXPECT_EQ(landed, 1);
}

namespace {

Sha256 sha(std::string_view bytes) { return digest::sha256(bytes); }

}  // namespace

TEST_F(Explicit, ByteRangeDispositions) {
  const std::string current = "# Notes\n";
  const auto read = read_explicit_manuscript_file(target_of(notes));
  // Derives a request that agrees with itself from the current text: the digests of the whole
  // file, of the range and of the result all match. For 2 to 7 in "# Notes\n" the range is
  // "Notes", since the end is exclusive, and with "Plans" the result is "# Plans\n". The rows
  // below then break one part each.
  auto request_for = [&](std::uint64_t start, std::uint64_t end, std::string replacement) {
    ExplicitByteRangeRequest r;
    r.file_path = notes.native();
    r.expected_path_identity = notes.native();
    r.expected_file_name = "notes.md";
    r.expected_revision = *read.revision;
    r.expected_current_sha256 = sha(current);
    r.expected_range_sha256 = sha(current.substr(start, end - start));
    // This has to come before the move on the next line, which leaves the replacement's content
    // unspecified.
    const auto next = current.substr(0, start) + replacement + current.substr(end);
    r.replacement = std::move(replacement);
    r.expected_result_sha256 = sha(next);
    r.range_start = start;
    r.range_end = end;
    return r;
  };

  struct Case {
    const char* label;
    ExplicitByteRangeRequest request;
    ByteRangeDisposition disposition;
  };
  auto stale_revision = request_for(2, 7, "Plans");
  stale_revision.expected_revision.back() ^= 1;
  auto stale_digest = request_for(2, 7, "Plans");
  stale_digest.expected_current_sha256 = sha("other");
  auto beyond = request_for(2, 7, "Plans");
  // The file has 8 bytes, so an end of 9 lies just one past the largest valid end.
  beyond.range_end = 9;
  auto backwards = request_for(2, 7, "Plans");
  // Start 8 lies within the file but after the end, 7, so the order of the bounds is what is
  // wrong. An unsigned length computed from them would wrap to a huge number.
  backwards.range_start = 8;
  auto wrong_range = request_for(2, 7, "Plans");
  wrong_range.expected_range_sha256 = sha("Note");
  auto wrong_result = request_for(2, 7, "Plans");
  wrong_result.expected_result_sha256 = sha("# Plans\n!");
  // The digests are computed with this byte in place and so they match; what remains to refuse is
  // that FF cannot occur in UTF-8.
  auto not_utf8 = request_for(2, 7, "\xff");
  // Stale means the file is not the one the caller saw, by revision or by digest, and a new read
  // may help. Rejected means the request contradicts itself or the text, so sending it again
  // cannot succeed.
  const std::vector<Case> refused = {
      {"stale revision", stale_revision, ByteRangeDisposition::Stale},
      {"stale digest", stale_digest, ByteRangeDisposition::Stale},
      {"range beyond the file", beyond, ByteRangeDisposition::Rejected},
      {"range backwards", backwards, ByteRangeDisposition::Rejected},
      {"range digest", wrong_range, ByteRangeDisposition::Rejected},
      {"result digest", wrong_result, ByteRangeDisposition::Rejected},
      {"result not utf-8", not_utf8, ByteRangeDisposition::Rejected},
  };
  for (const auto& c : refused) {
    const auto outcome = apply_explicit_manuscript_byte_range_atomic(c.request);
    // A refusal is a value with a disposition, not an error. It carries the file's present
    // revision and digest, so the caller learns what it is up against without another read.
    ASSERT_TRUE(outcome) << c.label << ": " << outcome.error();
    EXPECT_EQ(outcome->disposition, c.disposition) << c.label;
    EXPECT_FALSE(outcome->write_applied) << c.label;
    EXPECT_EQ(outcome->revision, *read.revision) << c.label;
    EXPECT_EQ(outcome->content_sha256, sha(current)) << c.label;
  }
  EXPECT_EQ(test::read_file(notes), current);

  // The file is still as it was first read, so a consistent request with the original revision
  // must land even after seven refusals.
  const auto request = request_for(2, 7, "Plans");
  const auto applied = apply_explicit_manuscript_byte_range_atomic(request);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->disposition, ByteRangeDisposition::Applied);
  EXPECT_TRUE(applied->write_applied);
  EXPECT_EQ(test::read_file(notes), "# Plans\n");
  EXPECT_EQ(applied->revision, read_explicit_manuscript_file(target_of(notes)).revision);

  // Repeated after it landed, even with the old (now stale) revision.
  const auto again = apply_explicit_manuscript_byte_range_atomic(request);
  ASSERT_TRUE(again);
  // The file's digest now equals the expected result, while the revision and the current digest in
  // the request are both out of date. The result must therefore be compared before staleness is
  // judged, or a repeated request would come back as Stale.
  EXPECT_EQ(again->disposition, ByteRangeDisposition::AlreadyApplied);
  EXPECT_FALSE(again->write_applied);
  EXPECT_TRUE(test::hidden_entries(root).empty());
}

TEST_F(Explicit, ByteRangeInsertionAndErrors) {
  const auto read = read_explicit_manuscript_file(target_of(notes));
  ExplicitByteRangeRequest r;
  // Blanks around the path are trimmed, as the successful insertion shows.
  r.file_path = " " + notes.native() + " ";
  r.expected_path_identity = notes.native();
  r.expected_file_name = "notes.md";
  r.expected_revision = *read.revision;
  r.expected_current_sha256 = sha("# Notes\n");
  r.expected_range_sha256 = sha("");
  r.replacement = "Big ";
  r.expected_result_sha256 = sha("# Big Notes\n");
  // Equal bounds make an empty range: nothing is removed, the range digest covers no bytes, and
  // "Big " goes in before "Notes".
  r.range_start = r.range_end = 2;
  const auto inserted = apply_explicit_manuscript_byte_range_atomic(r);
  ASSERT_TRUE(inserted) << inserted.error();
  EXPECT_EQ(inserted->disposition, ByteRangeDisposition::Applied);
  EXPECT_EQ(test::read_file(notes), "# Big Notes\n");

  // The file already holds the result that r asks for, so a valid repeat would count as already
  // applied. The errors below show that a blank revision, a wrong name and a wrong kind of target
  // are refused before that comparison. They arrive as bare codes, without a message.
  auto blank = r;
  blank.expected_revision = " ";
  EXPECT_EQ(apply_explicit_manuscript_byte_range_atomic(blank).error(), code::kRevisionConflict);
  auto misnamed = r;
  misnamed.expected_file_name = "Notes.md";
  EXPECT_EQ(apply_explicit_manuscript_byte_range_atomic(misnamed).error(), code::kFilePathMismatch);
  auto directory = r;
  directory.file_path = (root / "dir.md").native();
  EXPECT_EQ(apply_explicit_manuscript_byte_range_atomic(directory).error(), code::kTargetIsDirectory);

  // A write that fails leaves the file and reports the primitive's code unmapped.
  const auto now = read_explicit_manuscript_file(target_of(notes));
  // The start stays at 2 from r and the end becomes 6, which covers "Big ". An empty replacement
  // deletes it, so the request is valid and just the rename can fail.
  auto failing = r;
  failing.expected_revision = *now.revision;
  failing.expected_current_sha256 = sha("# Big Notes\n");
  failing.expected_range_sha256 = sha("Big ");
  failing.range_end = 6;
  failing.replacement = "";
  failing.expected_result_sha256 = sha("# Notes\n");
  test::FaultyOps ops;
  ops.fail_rename = EIO;
  EXPECT_EQ(apply_explicit_manuscript_byte_range_atomic(failing, ops).error(), code::kAtomicReplaceFailed);
  EXPECT_EQ(test::read_file(notes), "# Big Notes\n");
}

// A manuscript whose only other name is a temporary that nobody holds (a create killed
// between its link and the drop of that name): each judge of its physical identity
// removes that name first and finds the file single, whatever process the name's
// number names by then: the ended maker, a live program (after a reboot), or the
// judge's own process (in a container, where every start is process 1).
TEST_F(Explicit, EveryJudgeOfIdentityRemovesASecondNameNobodyHoldsFirst) {
  // A child process that holds no file but stays alive, so its number names a running program that
  // has nothing to do with the manuscript.
  const test::FileHolder unrelated([] { return true; });
  ASSERT_TRUE(unrelated.ready());
  // The three numbers stand for an ended process, a running stranger and the test itself. A rule
  // that looked at the number alone would keep the last two names.
  const std::vector<std::string> numbers = {std::to_string(test::ended_process_id()),
                                            std::to_string(unrelated.pid()), std::to_string(::getpid())};
  // Each judge is reduced to one answer: did it accept the file as having a single name? The
  // functions differ in their results, so each entry unwraps its own.
  const std::vector<std::pair<std::string, std::function<bool(const fs::path&)>>> judges = {
      {"read", [&](const fs::path& p) { return read_explicit_manuscript_file(target_of(p)).ok(); }},
      {"stable read",
       [](const fs::path& p) { return read_explicit_physical_facts_with_limit(p, kMaxManuscriptBytes).has_value(); }},
      {"admission target",
       [&](const fs::path& p) { return inspect_explicit_admission_target(target_of(p)).has_value(); }},
      {"Save As target observation",
       [](const fs::path& p) {
         // An observation can succeed without a physical identity, so the hash itself must be
         // present for this to count as acceptance.
         const auto seen = inspect_save_as_physical_path(p);
         return seen && seen->target_physical_identity_hash.has_value();
       }},
  };
  int n = 0;
  for (const auto& [label, judge] : judges) {
    for (const auto& number : numbers) {
      SCOPED_TRACE(label + ", the name holding " + number);
      // The counter gives each of the twelve runs its own file, so nothing left by one can affect
      // the next.
      const std::string name = "judged-" + std::to_string(n++) + ".md";
      test::write_file(root / name, "x");
      // A hard link makes the temporary a second name of the same file, as a create leaves it when
      // stopped before dropping that name. The link count is then 2, which would make the identity
      // ambiguous.
      ASSERT_EQ(::link((root / name).c_str(), (root / ("." + name + ".morvik-atomic-" + number + "-1-0.tmp")).c_str()),
                0);
      EXPECT_TRUE(judge(root / name));
      EXPECT_TRUE(test::hidden_entries(root).empty());
      // Removing the extra name must leave the manuscript and its text in place.
      EXPECT_EQ(test::read_file(root / name), "x");
    }
  }
}

// Only what an ended writer of this program left goes, and a temporary that is a second
// name of the very file its name was made for, and the folder is flushed after it went;
// a second name of any other kind (another file's temporary that a live writer holds,
// whatever its number, included) keeps the identity ambiguous, named in the refusal,
// and stays.
TEST_F(Explicit, AReadRemovesOnlyTheDebrisOfEndedProcesses) {
  const auto path = root / "twice.md";
  test::write_file(path, "x");
  const auto ended = std::to_string(test::ended_process_id());
  // The parent process is alive while the test runs, so this number names a running program. Its
  // lock set aside below is still removed, because no process holds that file.
  const auto live = std::to_string(::getppid());
  const std::string held_aside = ".held.md.morvik-manuscript-save.lock.stale-" + ended + "-7";
  ASSERT_EQ(::link(path.c_str(), (root / (".twice.md.morvik-atomic-" + ended + "-5-0.tmp")).c_str()), 0);
  test::write_file(root / (".other.md.morvik-manuscript-save.lock.stale-" + ended + "-7"), "");
  test::write_file(root / (".other.md.morvik-manuscript-save.lock.stale-" + live + "-7"), "");
  test::write_file(root / held_aside, "");
  // Only its save, which set it aside by mistake, holds it: that save's to put back.
  const auto holding = [&](const fs::path& file) {
    // The file is captured by value, as the function runs later in the child. The descriptor is
    // left open on purpose: closing it would give up the lock that marks the file as held.
    return [file] {
      const int fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW);  // open for the child's life
      return fd >= 0 && lock_whole_file(fd) == 0;
    };
  };
  // An optional lets the test end the child at a chosen moment, through reset, instead of at the
  // end of the scope.
  std::optional<test::FileHolder> saver(std::in_place, holding(root / held_aside));
  ASSERT_TRUE(saver->ready());
  test::FaultyOps ops;
  const auto read = read_explicit_manuscript_file(target_of(path), ops);
  ASSERT_TRUE(read.ok()) << read.error_code.value_or("");
  // Three names go here, the temporary and two locks set aside, but one flush of the folder covers
  // them.
  EXPECT_EQ(ops.directory_syncs.load(), 1);
  // This lock also carries the number of an ended process, yet it stays: being held counts for
  // more than the number in its name.
  EXPECT_EQ(test::hidden_entries(root), std::vector<std::string>{held_aside});
  saver.reset();
  fs::remove(root / held_aside);

  // A temporary of this very file's name that is a second name of it: its writer, live
  // or not, has nothing left to do with it but drop it, so it goes whoever holds it.
  for (const auto& number : {ended, std::to_string(::getpid())}) {
    const std::string second = ".twice.md.morvik-atomic-" + number + "-5-0.tmp";
    SCOPED_TRACE(second);
    ASSERT_EQ(::link(path.c_str(), (root / second).c_str()), 0);
    const test::FileHolder writer(holding(root / second));
    ASSERT_TRUE(writer.ready());
    const auto single = read_explicit_manuscript_file(target_of(path));
    EXPECT_TRUE(single.ok()) << single.error_message.value_or("");
    EXPECT_TRUE(test::hidden_entries(root).empty());
  }

  // The flag tells whether a child holds the name during the read. The first name needs it,
  // because an abandoned temporary would be removed. The other two stay without a holder, since
  // their names do not have the form this program gives its temporaries; the second differs by
  // just a leading zero.
  const std::vector<std::pair<std::string, bool>> kept = {
      {".other.md.morvik-atomic-" + ended + "-5-0.tmp", true},  // a live writer's, of another file
      {".twice.md.morvik-atomic-0" + ended + "-5-0.tmp", false},  // a number this program never writes
      {"twice-copy.md", false},                                   // the user's
  };
  for (const auto& [second, held] : kept) {
    SCOPED_TRACE(second);
    ASSERT_EQ(::link(path.c_str(), (root / second).c_str()), 0);
    std::optional<test::FileHolder> writer;
    if (held) {
      writer.emplace(holding(root / second));
      ASSERT_TRUE(writer->ready());
    }
    // The refusal must give the exact name that is in the way, since removing it is what the user
    // is asked to do.
    expect_error(read_explicit_manuscript_file(target_of(path)), code::kPhysicalIdentityAmbiguous,
                 second_name_refusal(path, root / second), std::nullopt, second);
    EXPECT_TRUE(fs::exists(root / second));
    // The child ends and the name is removed before the next row, or the file would have two extra
    // names and the refusal could mention the wrong one.
    writer.reset();
    fs::remove(root / second);
  }
}

TEST_F(Explicit, AdmissionTarget) {
  const auto target = inspect_explicit_admission_target(target_of(notes));
  ASSERT_TRUE(target) << target.error();
  const auto read = read_explicit_manuscript_file(target_of(notes));
  // Admission and reading must agree on both identities, so that what was admitted can later be
  // matched with what is read.
  EXPECT_EQ(target->path_identity, read.path_identity);
  EXPECT_EQ(target->physical_identity, read.physical_identity);

  auto blank = target_of(notes);
  blank.expected_file_name = " ";
  // A blank name is refused here as in a read, but the error is a bare code with no message. The
  // linked folder, the hard link and the directory below also give the same codes as a read.
  EXPECT_EQ(inspect_explicit_admission_target(blank).error(), code::kFilePathMismatch);
  EXPECT_EQ(inspect_explicit_admission_target(target_of(base / "linked" / "x.md")).error(),
            code::kPhysicalIdentityAmbiguous);
  EXPECT_EQ(inspect_explicit_admission_target(target_of(root / "hard.md")).error(),
            code::kPhysicalIdentityAmbiguous);
  EXPECT_EQ(inspect_explicit_admission_target(target_of(root / "dir.md")).error(), code::kTargetIsDirectory);
}

namespace {

// The tests hand this table to the app, so a command is found by its string name and gets its
// arguments as JSON, on the path a request from the page would take.
const std::vector<app::CommandEntry> kCommands = {
    {"read_explicit_manuscript_file", app::RunMode::AtOnce, &read_explicit_manuscript_file_command},
    {"save_explicit_manuscript_file_atomic", app::RunMode::AtOnce, &save_explicit_manuscript_file_atomic_command},
    {"save_markdown_file", app::RunMode::AtOnce, &save_markdown_file_command},
};

}  // namespace

TEST_F(Explicit, CommandsReadAndSaveThroughTheRegistry) {
  test::TestApp app;
  const nlohmann::json args = {{"filePath", notes.native()},
                               {"expectedPathIdentity", notes.native()},
                               {"expectedFileName", "notes.md"},
                               {"locationMode", "external"},
                               {"configuredRoot", nullptr}};
  const auto read = app.invoke(kCommands, "read_explicit_manuscript_file", args);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["status"], "success");
  EXPECT_EQ((*read)["content"], "# Notes\n");

  auto save_args = args;
  // The read above passed the root as null; here the key is missing altogether. For an optional
  // argument both mean that no root is configured.
  save_args.erase("configuredRoot");
  save_args["expectedRevision"] = (*read)["revision"];
  save_args["content"] = "saved through the registry\n";
  const auto saved = app.invoke(kCommands, "save_explicit_manuscript_file_atomic", save_args);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["status"], "success");
  EXPECT_EQ((*saved)["writeApplied"], true);
  EXPECT_EQ(test::read_file(notes), "saved through the registry\n");

  // A failure is a reply, never a rejection.
  const auto stale = app.invoke(kCommands, "save_explicit_manuscript_file_atomic", save_args);
  ASSERT_TRUE(stale);
  EXPECT_EQ((*stale)["errorCode"], "MANUSCRIPT_REVISION_CONFLICT");
  EXPECT_EQ((*stale)["writeApplied"], false);

  auto missing = save_args;
  // A missing required key is different: the command cannot run at all, so the call itself is
  // rejected and the error names the key and the command.
  missing.erase("expectedRevision");
  const auto rejected = app.invoke(kCommands, "save_explicit_manuscript_file_atomic", missing);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(),
            "invalid args `expectedRevision` for command `save_explicit_manuscript_file_atomic`: command "
            "save_explicit_manuscript_file_atomic missing required key expectedRevision");
}

// A save whose file is in place and flushed when no memory is left (for its read-back,
// for its answer) is answered as done, not as failed: the file holds what was saved,
// nothing of the save is left beside it, and the next save goes through.
TEST_F(Explicit, ASaveThatLandedIsAnsweredAsDoneWhenNoMemoryFollows) {
  test::TestApp app;
  const nlohmann::json target = {{"filePath", notes.native()},
                                 {"expectedPathIdentity", notes.native()},
                                 {"expectedFileName", "notes.md"},
                                 {"locationMode", "external"}};
  // Reads the revision anew on each call, because each save below changes it. If the read fails it
  // yields null, and the save that follows then fails its own check.
  const auto revision = [&] {
    auto with_root = target;
    with_root["configuredRoot"] = nullptr;
    const auto read = app.invoke(kCommands, "read_explicit_manuscript_file", with_root);
    return read ? nlohmann::json((*read)["revision"]) : nlohmann::json();
  };
  struct Row {
    const char* command;
    // The arguments come from a function and not from a stored value, so that the revision is
    // fetched just before each save and not when the table is built.
    std::function<nlohmann::json(const std::string&)> args;
  };
  const Row rows[] = {
      {"save_explicit_manuscript_file_atomic",
       [&](const std::string& content) {
         auto args = target;
         args["expectedRevision"] = revision();
         args["content"] = content;
         return args;
       }},
      {"save_markdown_file",
       [&](const std::string& content) {
         // This command takes no revision; the file exists already, so the request confirms the
         // overwrite instead.
         return nlohmann::json{{"filePath", notes.native()}, {"content", content}, {"overwriteConfirmed", true}};
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    const std::string content = std::string("saved by ") + row.command + "\n";
    // Built before the fault is armed, because for the first row this runs a read command of its
    // own.
    const auto args = row.args(content);
    // The fault strikes after the write, so what fails is the work that follows: the file already
    // holds the new text.
    fault::arm(kFaultAfterWrite, fault::Action::Fail);
    const auto saved = app.invoke(kCommands, row.command, args);
    // Disarmed before the first assertion, as a failed ASSERT leaves the test at once and would
    // otherwise leave the fault armed for later tests.
    fault::disarm_all();
    ASSERT_FALSE(saved) << saved->dump();
    // The reply takes the form of an error because there is no answer to show, but its text says
    // that the command succeeded. A caller must not take it as a reason to save the same text
    // again.
    EXPECT_EQ(saved.error(),
              "command " + std::string(row.command) + " succeeded, but its answer cannot be shown: out of memory");
    EXPECT_EQ(test::read_file(notes), content);
    EXPECT_EQ(test::hidden_entries(root), std::vector<std::string>());
    // The arguments are built anew, so the first command gets the revision of the text that
    // landed. This save would fail if the interrupted one had left its lock in force.
    const auto again = app.invoke(kCommands, row.command, row.args("saved again\n"));
    EXPECT_TRUE(again) << again.error().dump();
    EXPECT_EQ(test::read_file(notes), "saved again\n");
  }
}
