// A new manuscript on a file system without unnamed files is written under a hidden
// temporary name, named by a hard link, and the temporary name is dropped. A process
// killed between the link and the drop leaves the manuscript with two names. Whichever
// command meets the manuscript next on its own (the explicit read, the explicit save,
// the provisioning retry that reuses it) removes that ended process's name first and
// serves the manuscript; no hidden name stays.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "common/fault_point.hpp"
#include "file_system_limit.hpp"
#include "files/markdown_file.hpp"
#include "files/markdown_file_explicit.hpp"
#include "provisioning_fixture.hpp"
#include "test_support.hpp"

using namespace tarvend;
using namespace tarvend::test::provisioning;

namespace {

std::uint64_t name_count(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_nlink;
}

files::ExplicitManuscriptTarget external_manuscript(const fs::path& path) {
  return {path.native(), path.native(), path.filename().native(), "external", std::nullopt};
}

// The revision a read would answer, worked out without a read (which would remove the
// second name itself): only the link count differs, and the revision does not hold it.
std::string revision_without_reading(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  auto status = files::to_file_status(st);
  status.link_count = 1;
  return files::manuscript_physical_revision(files::explicit_path_identity(path),
                                             files::explicit_physical_identity(status).value(), status,
                                             file_contents(path));
}

provisioning_mainline::ManagedEntryRequest finding_request(const fs::path& root, const fs::path& folder,
                                                   const fs::path& body) {
  return {"finding", "primary", root.native(), folder.native(), body.native(), "", true};
}

class SecondNameDebris : public ManagedRoot {};

}  // namespace

TEST_F(SecondNameDebris, AWriterKilledBetweenLinkAndDropLeavesAManuscriptTheNextCommandServes) {
  struct Writer {
    std::string point;
    std::string content;  // what the writer gives the new manuscript
    std::function<void(const fs::path& root, const fs::path& folder, const fs::path& body)> write;
  };
  const std::vector<Writer> writers = {
      {"files.create.drop_temporary", "draft\n",
       [](const fs::path&, const fs::path&, const fs::path& body) {
         (void)files::atomic_create_new_markdown(body, "draft\n");
       }},
      {"provisioning.entry.drop_temporary", "",
       [](const fs::path& root, const fs::path& folder, const fs::path& body) {
         (void)provisioning_mainline::provision_managed_entry(finding_request(root, folder, body));
       }},
  };
  struct FollowUp {
    std::string label;
    std::string content_after;  // empty: the writer's content stays
    std::function<void(const fs::path& root, const fs::path& folder, const fs::path& body)> run;
  };
  const std::vector<FollowUp> follow_ups = {
      {"read", "",
       [](const fs::path&, const fs::path&, const fs::path& body) {
         const auto read = files::read_explicit_manuscript_file(external_manuscript(body));
         EXPECT_TRUE(read.ok()) << read.error_code.value_or("");
       }},
      {"save", "saved\n",
       [](const fs::path&, const fs::path&, const fs::path& body) {
         const auto saved = files::save_explicit_manuscript_file_atomic(external_manuscript(body),
                                                                        revision_without_reading(body), "saved\n");
         EXPECT_TRUE(saved.ok()) << saved.error_code.value_or("");
         EXPECT_EQ(saved.write_applied, true);
       }},
      {"provisioning retry", "",
       [](const fs::path& root, const fs::path& folder, const fs::path& body) {
         const auto retried = provisioning_mainline::provision_managed_entry(finding_request(root, folder, body));
         EXPECT_EQ(retried.status, provisioning_mainline::ProvisionStatus::Skipped) << actual_json(retried);
         EXPECT_TRUE(retried.reused_body);
       }},
  };

  const test::ScopedFileSystemLimit limited(files::FileSystemLimit::NoUnnamedFiles);
  int n = 0;
  for (const auto& writer : writers) {
    for (const auto& follow_up : follow_ups) {
      SCOPED_TRACE(writer.point + ", then " + follow_up.label);
      const auto folder = root / ("w" + std::to_string(n++));
      const auto body = folder / "finding.md";
      fs::create_directory(folder);
      const pid_t child = ::fork();
      if (child == 0) {
        fault::arm(writer.point, fault::Action::Exit);
        writer.write(root, folder, body);
        ::_exit(3);  // the point was never reached
      }
      int status = 0;
      (void)test::reap_within(child, "the child process", &status);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), fault::kDefaultExitStatus);
      // The window was hit: the whole manuscript under its name and the temporary one.
      ASSERT_EQ(test::hidden_entries(folder).size(), 1u);
      ASSERT_EQ(name_count(body), 2u);
      EXPECT_EQ(file_contents(body), writer.content);

      follow_up.run(root, folder, body);
      EXPECT_TRUE(test::hidden_entries(folder).empty());
      EXPECT_EQ(name_count(body), 1u);
      EXPECT_EQ(file_contents(body), follow_up.content_after.empty() ? writer.content : follow_up.content_after);
      EXPECT_TRUE(files::read_explicit_manuscript_file(external_manuscript(body)).ok());
    }
  }
}
