// The attachment catalogue through the command table: its order, a file that exists
// but cannot be read, and the store failing under each of its reads.
#include <unistd.h>

#include <fstream>

#include "ai_material/attachment_catalogue.hpp"
#include "ledger_fixture.hpp"

namespace tarvend::test::ai_ledger_fixture {
namespace {

class AttachmentCatalogue : public LedgerTest {
 protected:
  void add_file(const std::string& id, const std::string& title, const std::string& name = "notes.md") {
    const auto path = work_dir() / name;
    if (!std::filesystem::exists(path)) std::ofstream(path) << "# Notes\n";
    insert("file_refs", file_ref_row(id, path, "external", {{"title", title}}));
  }
  json catalogue() { return ok("db_list_ai_attachment_file_refs", json::object()); }
};

TEST_F(AttachmentCatalogue, SortsByTheFullLowerCaseNameThenById) {
  // "Alpha" and "alpha" tie once lowered and fall back to their ids; "Ézra" lowers to
  // "ézra", which sorts after "éa" (an ASCII-only lowering would put it first).
  add_file("a", "Beta");
  add_file("c", "alpha");
  add_file("b", "Alpha");
  add_file("d", "\xC3\x89zra");
  add_file("e", "\xC3\xA9" "a");
  add_file("f", "Zed");
  std::string order;
  const json listed = catalogue();
  for (const auto& entry : listed["fileRefs"]) order += entry["fileRefId"].get<std::string>();
  EXPECT_EQ(order, "bcafed");
}

TEST_F(AttachmentCatalogue, AFileThatCannotBeOpenedIsAvailableButNotReadable) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser reads every file";
  add_file("locked", "Locked", "locked.md");
  std::filesystem::permissions(work_dir() / "locked.md", std::filesystem::perms::none);
  const json entry = catalogue()["fileRefs"][0];
  std::filesystem::permissions(work_dir() / "locked.md", std::filesystem::perms::owner_all);
  EXPECT_EQ(entry["availabilityStatus"], "available");
  EXPECT_EQ(entry["materialReadStatus"], "unavailable");
  EXPECT_FALSE(entry.contains("materialFreshnessReceipt"));
  // Its size is known without opening it, so its reservation is still given.
  EXPECT_TRUE(entry["materialPromptReservationCharacters"].is_number_unsigned());
}

TEST_F(AttachmentCatalogue, AStoreThatCannotBeReadGivesNoPartialCatalogue) {
  add_file("a", "Notes");
  // Each change stays for the next case: the root is read before the listing.
  const struct {
    const char* what;
    const char* change;
    const char* expected;
  } cases[] = {
      {"the file references", "ALTER TABLE file_refs RENAME COLUMN title TO heading",
       "code=AI_ATTACHMENT_SELECTOR_READ_FAILED message=no such column: title"},
      {"the managed root", "DROP TABLE managed_root_settings",
       "code=AI_DURABLE_READ_FAILED message=no such table: managed_root_settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec(c.change);
    EXPECT_EQ(err("db_list_ai_attachment_file_refs", json::object()), c.expected);
  }
}

TEST(SupportedMaterialPath, OnlyMdAndTxtExtensionsOfTheLastComponent) {
  const struct {
    const char* path;
    bool supported;
  } cases[] = {
      {"/r/notes.md", true},     {"/r/notes.MD", true},      {"/r/a.b.TxT", true},  {"/r/notes.markdown", false},
      {"/r/.md", false},         {"/r/notes.", false},       {"/r/notes", false},   {"/r/x.md/notes", false},
      {"/r/x.md/", true},        {"/r/n.m\xC3\xA9", false},  {"/r/n.\xFF", false},  {"/r/..md", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ai_material::is_supported_ai_material_path(c.path), c.supported) << c.path;
}

}  // namespace
}  // namespace tarvend::test::ai_ledger_fixture
