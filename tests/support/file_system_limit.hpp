#pragma once
// Makes every file system of this process refuse, for one scope, what a USB stick's or
// a network share's refuses (unnamed files, hard links, the exclusive rename), so that
// a test runs the writers' fallbacks on any disk. A forked child keeps the limit.
#include <array>

#include "files/fs_ops.hpp"

namespace tarvend::test {

inline constexpr std::array<files::FileSystemLimit, 4> kEveryFileSystemLimit = {
    files::FileSystemLimit::None, files::FileSystemLimit::NoUnnamedFiles, files::FileSystemLimit::NoHardLinks,
    files::FileSystemLimit::NoExclusiveRename};

class ScopedFileSystemLimit {
 public:
  explicit ScopedFileSystemLimit(files::FileSystemLimit limit) : before_(files::system_file_system_limit()) {
    files::limit_system_file_system(limit);
  }
  ScopedFileSystemLimit(const ScopedFileSystemLimit&) = delete;
  ScopedFileSystemLimit& operator=(const ScopedFileSystemLimit&) = delete;
  ~ScopedFileSystemLimit() { files::limit_system_file_system(before_); }

 private:
  files::FileSystemLimit before_;
};

}  // namespace tarvend::test
