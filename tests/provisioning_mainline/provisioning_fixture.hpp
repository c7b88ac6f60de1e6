#pragma once
// Shared helpers of the provisioning tests: a managed root in a temporary folder, the
// expected result record written out field by field, a picture of a folder tree to
// prove that nothing changed, and a file-system seam whose calls fail on request.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "files/fs_ops.hpp"
#include "provisioning_mainline/managed_entry.hpp"
#include "test_support.hpp"

namespace tarvend::test::provisioning {

namespace fs = std::filesystem;

void write_bytes(const fs::path& path, std::string_view bytes);
using test::file_contents;

// Every entry below a folder (links not followed): its kind and, for files, its bytes.
std::map<std::string, std::string> tree(const fs::path& folder);

// The expected record; `code` empty means a success or a skip (both texts null).
struct Expected {
  std::string status;
  std::string directory;
  std::string body;
  bool created_directory = false;
  bool created_body = false;
  bool reused_directory = false;
  bool reused_body = false;
  bool retryable = false;
  std::string code;
  std::string message;
};
// Both as compact JSON text, so that a mismatch shows the whole record.
std::string expected_json(const Expected& e);
std::string actual_json(const tarvend::provisioning_mainline::ProvisionManagedEntryResult& result);

// A seam that fails chosen calls with EIO (or the errno given).
class ScriptedOps : public files::FileSystemOps {
 public:
  int fail_create = 0;                  // the making of a new file (unnamed, or by a create-new open)
  std::function<void()> before_create;  // runs just before that call
  std::function<void()> before_write;      // runs before every write
  std::function<void()> before_sync_file;  // runs before every file flush
  int fail_write = 0;
  int fail_sync_file = 0;
  int fail_sync_directory_call = 0;  // which flush of a folder fails (1 = the first)
  int fail_read = 0;
  bool corrupt_read = false;  // flips the first byte of every read
  int fail_unlink = 0;

  mutable std::atomic<int> directory_syncs{0};
  mutable std::atomic<int> unlinks{0};

  int open_at(int dir_fd, const char* name, int flags, mode_t mode) const override;
  int open_unnamed(int dir_fd, mode_t mode) const override;
  ssize_t read(int fd, void* buffer, std::size_t size) const override;
  ssize_t write(int fd, const void* buffer, std::size_t size) const override;
  int sync_file(int fd) const override;
  int sync_directory(int dir_fd) const override;
  int unlink_at(int dir_fd, const char* name) const override;
};

// root/            the managed root (canonical)
// root-link -> root
// outside/         a folder beside the root
class ManagedRoot : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  TempDir temp;
  fs::path base, root, root_link, outside;
};

}  // namespace tarvend::test::provisioning
