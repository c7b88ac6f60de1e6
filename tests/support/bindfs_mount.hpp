#pragma once
// A FUSE file system of a test's own: bindfs showing a folder of its own (`underlying`)
// at another, unmounted at the end. Only root can mount one.
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace tarvend::test {

class BindfsMount {
 public:
  // Mounts with bindfs's `options` (none: its defaults; "--enable-lock-forwarding",
  // "--multithreaded": a server that handles locks itself, on its own threads).
  explicit BindfsMount(const std::vector<std::string>& options = {});
  ~BindfsMount();
  BindfsMount(const BindfsMount&) = delete;
  BindfsMount& operator=(const BindfsMount&) = delete;

  // Why it cannot be had on this machine; empty once mounted.
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return at_; }
  // What stands at `mounted`, a path under the mount, in the folder it shows.
  std::filesystem::path underlying(const std::filesystem::path& mounted) const {
    return under_ / std::filesystem::relative(mounted, at_);
  }
  // The hidden entries (".fuse_hidden…") under `mounted`, at any depth, in the folder it
  // shows: FUSE keeps a file removed or renamed over while it is open so, until its last
  // close.
  std::vector<std::filesystem::path> hidden_under(const std::filesystem::path& mounted) const;

 private:
  // Declared first, so that it goes last, once nothing is mounted in it.
  TempDir scratch_;
  std::filesystem::path under_ = scratch_.path() / "under";
  std::filesystem::path at_ = scratch_.path() / "at";
  bool mounted_ = false;
  std::string why_not_;
};

// Whether a rename in `folder` takes the flag that refuses to replace: a FUSE server
// built on a newer library may pass it on, and the program's roads for a rename that
// takes no flag are then walked at a test's word.
bool rename_takes_flag(const std::filesystem::path& folder);

}  // namespace tarvend::test
