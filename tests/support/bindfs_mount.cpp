/*
 * Shows one folder at a second place through bindfs, so that tests can work on a real FUSE file
 * system. The constructor tries the mount and, where it cannot, records the reason instead of
 * throwing it; the destructor unmounts only what was mounted. Leftovers are looked for in the
 * folder behind the mount, and the rename probe works on a folder of the caller's choice.
 */
#include "bindfs_mount.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>

#include "child_process.hpp"

namespace tarvend::test {

BindfsMount::BindfsMount(const std::vector<std::string>& options) {
  if (::geteuid() != 0) {
    why_not_ = "only root can mount a FUSE file system for the tests";
  } else if (!program_on_path("bindfs")) {
    why_not_ = "bindfs is not installed (scripts/install-deps.sh installs it)";
  } else if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why_not_ = "this machine has no /dev/fuse to open";
  } else {
    std::filesystem::create_directories(under_);
    std::filesystem::create_directories(at_);
    std::vector<std::string> argv = {"bindfs"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {under_.string(), at_.string()});
    const ChildRun mounted = run_child(argv, {}, "", scratch_.path());
    if (mounted.exit_status == 0) {
      mounted_ = true;
    } else {
      why_not_ = "bindfs cannot mount here: " + mounted.err;
    }
  }
}

BindfsMount::~BindfsMount() {
  // Lazily where something still holds it: its server ends once it is let go.
  if (mounted_ && run_child({"umount", at_.string()}, {}, "", scratch_.path()).exit_status != 0) {
    (void)run_child({"umount", "-l", at_.string()}, {}, "", scratch_.path());
  }
}

std::vector<std::filesystem::path> BindfsMount::hidden_under(const std::filesystem::path& mounted) const {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(underlying(mounted))) {
    // libfuse gives such a name to a file that is deleted while still open.
    if (entry.path().filename().string().starts_with(".fuse_hidden")) found.push_back(entry.path());
  }
  return found;
}

bool rename_takes_flag(const std::filesystem::path& folder) {
  const std::filesystem::path from = folder / "rename-probe";
  const std::filesystem::path to = folder / "rename-probed";
  std::ofstream(from).flush();
  // RENAME_NOREPLACE fails when the target exists, so removing both names below keeps a later
  // probe of the same folder valid.
  const bool takes = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
  std::filesystem::remove(from);
  std::filesystem::remove(to);
  return takes;
}

}  // namespace tarvend::test
