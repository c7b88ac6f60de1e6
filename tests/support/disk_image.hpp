#pragma once
// A file system of a test's own: an image in a folder of its own, attached to a loop
// device and mounted. Nothing but the test makes files on it, so what the file system
// does next (the inode number it hands a new file, what a stop of it loses) depends on
// the test's own steps alone, never on another process of the machine. An ext4 one, or
// an exFAT one mounted by exfat-fuse (a case-insensitive store reached through a FUSE
// server that works by paths). Only root can make one.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "test_support.hpp"

namespace tarvend::test {

// Ext4SmallInodes: ext4 made with 128-byte inodes, which keep no birth time and keep
// times to the second, as ext2 and ext3 do: two writes within one second leave one
// modification time.
enum class ImageFileSystem { Ext4, Ext4SmallInodes, ExfatFuse };

// Why this machine cannot give a test an image of its own of `kind`, or nothing when it
// can.
std::optional<std::string> cannot_mount_an_image(ImageFileSystem kind = ImageFileSystem::Ext4);

class DiskImage {
 public:
  // The image is made in a folder of its own under `under`.
  DiskImage(const std::filesystem::path& under, ImageFileSystem kind);
  // Everything set up is undone, whatever failed in between: unmounted (lazily where a
  // process still uses it) and detached.
  ~DiskImage();
  DiskImage(const DiskImage&) = delete;
  DiskImage& operator=(const DiskImage&) = delete;

  // Makes, attaches and mounts the image, mounted with `options` ("" for none); what
  // failed, or nothing.
  std::optional<std::string> set_up(const std::string& options = "");

  const std::filesystem::path& mount_point() const { return mount_; }
  const std::string& device() const { return device_; }

  // Mounts the image again, with the options it was set up with; what failed, or nothing.
  std::optional<std::string> mount();
  // Unmounts it; whether it is no longer mounted.
  bool unmount();
  // Whether the device is free for a check, as e2fsck asks it (an exclusive open),
  // waiting for that a bounded time. A process that made a mount namespace of its own
  // while the image was mounted (another test's `unshare --mount`, run at the same time)
  // keeps a copy of the mount, and the file system with it, until it ends.
  bool released() const;

  // Runs `argv` in the image's folder, ended by a deadline.
  ChildRun command(const std::vector<std::string>& argv) const;

 private:
  std::optional<std::string> expect_success(const std::vector<std::string>& argv) const;

  // Declared first, so that it goes last, once nothing is mounted in it.
  TempDir folder_;
  ImageFileSystem kind_;
  std::filesystem::path image_;
  std::filesystem::path mount_;
  std::string device_;
  std::string options_;
  bool mounted_ = false;
};

class Ext4Image : public DiskImage {
 public:
  explicit Ext4Image(const std::filesystem::path& under = std::filesystem::current_path())
      : DiskImage(under, ImageFileSystem::Ext4) {}
};

// An ext4 file system whose clock ticks in whole seconds and which keeps no birth time.
class CoarseClockExt4Image : public DiskImage {
 public:
  explicit CoarseClockExt4Image(const std::filesystem::path& under = std::filesystem::current_path())
      : DiskImage(under, ImageFileSystem::Ext4SmallInodes) {}
};

// A case-insensitive file system that a FUSE server which works by paths serves: two
// spellings of one name are two inodes to the kernel.
class ExfatFuseImage : public DiskImage {
 public:
  explicit ExfatFuseImage(const std::filesystem::path& under = std::filesystem::current_path())
      : DiskImage(under, ImageFileSystem::ExfatFuse) {}
};

}  // namespace tarvend::test
