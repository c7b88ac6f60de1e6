/*
 * Gives the provisioning tests their folders, comparable texts of results and folder trees, and
 * file-system calls that misbehave on demand. A ScriptedOps override first runs its hook or raises
 * its counter, where it has one, then returns -1 with errno set if a failure is scripted, and
 * otherwise hands the call to FileSystemOps. A scripted failure therefore leaves the disk
 * untouched, although its hook has already run. SetUp lays out the folders before a test and
 * TearDown disarms the fault points after it.
 */
#include "provisioning_fixture.hpp"

#include <fcntl.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "common/fault_point.hpp"
#include "common/json.hpp"

namespace tarvend::test::provisioning {

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const auto relative = fs::relative(entry.path(), folder).native();
    // Links are tested first because is_directory and is_regular_file follow them: a link to a
    // folder would otherwise be recorded as "folder" and its target lost.
    if (entry.is_symlink()) {
      out[relative] = "link -> " + fs::read_symlink(entry.path()).native();
    } else if (entry.is_directory()) {
      out[relative] = "folder";
    } else if (entry.is_regular_file()) {
      out[relative] = "file: " + file_contents(entry.path());
    } else {
      out[relative] = "other";
    }
  }
  return out;
}

std::string expected_json(const Expected& e) {
  // This type keeps keys in insertion order and the records are compared as text, so moving these
  // lines can break a match.
  nlohmann::ordered_json out;
  out["status"] = e.status;
  out["directoryPath"] = e.directory;
  out["bodyPath"] = e.body;
  out["createdDirectory"] = e.created_directory;
  out["createdBody"] = e.created_body;
  out["reusedDirectory"] = e.reused_directory;
  out["reusedBody"] = e.reused_body;
  out["retryable"] = e.retryable;
  out["errorCode"] = e.code.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(e.code);
  out["errorMessage"] = e.code.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(e.message);
  return json::dump(out);
}

std::string actual_json(const tarvend::provisioning_mainline::ProvisionManagedEntryResult& result) {
  return json::dump(tarvend::provisioning_mainline::to_json_value(result));
}

int ScriptedOps::open_at(int dir_fd, const char* name, int flags, mode_t mode) const {
  if ((flags & O_CREAT) != 0) {
    if (before_create) before_create();
    if (fail_create != 0) {
      errno = fail_create;
      return -1;
    }
  }
  return FileSystemOps::open_at(dir_fd, name, flags, mode);
}

int ScriptedOps::open_unnamed(int dir_fd, mode_t mode) const {
  // Refused by the file system: the hooks belong to the call that makes the file then.
  if (files::system_file_system_limit() >= files::FileSystemLimit::NoUnnamedFiles) {
    return FileSystemOps::open_unnamed(dir_fd, mode);
  }
  if (before_create) before_create();
  if (fail_create != 0) {
    errno = fail_create;
    return -1;
  }
  return FileSystemOps::open_unnamed(dir_fd, mode);
}

ssize_t ScriptedOps::read(int fd, void* buffer, std::size_t size) const {
  if (fail_read != 0) {
    errno = fail_read;
    return -1;
  }
  const auto n = FileSystemOps::read(fd, buffer, size);
  // End of file (0) and errors (-1) pass unchanged. Flipping the lowest bit turns 0x61 into 0x60
  // and keeps the length.
  if (corrupt_read && n > 0) static_cast<char*>(buffer)[0] ^= 0x01;
  return n;
}

ssize_t ScriptedOps::write(int fd, const void* buffer, std::size_t size) const {
  if (before_write) before_write();
  if (fail_write != 0) {
    errno = fail_write;
    return -1;
  }
  return FileSystemOps::write(fd, buffer, size);
}

int ScriptedOps::sync_file(int fd) const {
  if (before_sync_file) before_sync_file();
  if (fail_sync_file != 0) {
    errno = fail_sync_file;
    return -1;
  }
  return FileSystemOps::sync_file(fd);
}

int ScriptedOps::sync_directory(int dir_fd) const {
  // The count rises before the comparison, so the default 0 fails no call. With 2, the first flush
  // passes, the second fails and later ones pass again.
  if (++directory_syncs == fail_sync_directory_call) {
    errno = EIO;
    return -1;
  }
  return FileSystemOps::sync_directory(dir_fd);
}

int ScriptedOps::unlink_at(int dir_fd, const char* name) const {
  // Counts attempts, including those that are scripted to fail.
  ++unlinks;
  if (fail_unlink != 0) {
    errno = fail_unlink;
    return -1;
  }
  return FileSystemOps::unlink_at(dir_fd, name);
}

void ManagedRoot::SetUp() {
  // Resolved first so that root itself contains no link and root_link is the path that reaches it
  // through one.
  base = fs::canonical(temp.path());
  root = base / "root";
  root_link = base / "root-link";
  outside = base / "outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  fs::create_directory_symlink(root, root_link);
}

void ManagedRoot::TearDown() { fault::disarm_all(); }

}  // namespace tarvend::test::provisioning
