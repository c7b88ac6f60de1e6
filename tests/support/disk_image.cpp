#include "disk_image.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

namespace tarvend::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kImageBytes = 64u << 20;

// A deadline for each step of the set-up and the teardown: a guard against a hung
// device, not a measure of speed.
constexpr const char* kStepSeconds = "120";

// How long the teardown's check waits for a copy of the mount in another namespace to go.
constexpr auto kReleaseWait = std::chrono::minutes(2);

}  // namespace

std::optional<std::string> cannot_mount_an_image(ImageFileSystem kind) {
  if (::geteuid() != 0) return "only root can mount a file system image";
  const char* made_by = kind == ImageFileSystem::ExfatFuse ? "mkfs.exfat" : "mkfs.ext4";
  for (const char* program : {made_by, "losetup", "mount", "umount", "timeout"}) {
    if (!program_on_path(program)) {
      return std::string("no ") + program + " on this machine (scripts/install-deps.sh installs it)";
    }
  }
  if (!fs::exists("/dev/loop-control")) return "no loop devices on this machine";
  if (kind == ImageFileSystem::ExfatFuse) {
    if (!program_on_path("mount.exfat-fuse")) return "exfat-fuse is not installed (scripts/install-deps.sh installs it)";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "this machine has no /dev/fuse to open";
  }
  return std::nullopt;
}

DiskImage::DiskImage(const fs::path& under, ImageFileSystem kind)
    : folder_(under), kind_(kind), image_(folder_.path() / "disk.img"), mount_(folder_.path() / "mnt") {}

DiskImage::~DiskImage() {
  if (!unmount()) {
    // A process still uses it: detached from the tree now, gone once that process is.
    mounted_ = command({"umount", "--lazy", mount_.string()}).exit_status != 0;
  }
  // Where the device is still open (a lazily unmounted file system, a copy of the mount
  // in another namespace), the kernel detaches it once it is closed.
  if (!device_.empty()) (void)command({"losetup", "-d", device_});
}

std::optional<std::string> DiskImage::set_up(const std::string& options) {
  options_ = options;
  { std::ofstream(image_).flush(); }
  std::error_code ec;
  fs::resize_file(image_, kImageBytes, ec);
  if (ec) return "the image cannot be made: " + ec.message();
  // 256-byte inodes, whatever the machine's defaults for a disk this small: they keep
  // birth times and times to the nanosecond; 128-byte ones keep neither.
  const auto made = kind_ == ImageFileSystem::ExfatFuse
                        ? expect_success({"mkfs.exfat", image_.string()})
                        : expect_success({"mkfs.ext4", "-q", "-I", kind_ == ImageFileSystem::Ext4 ? "256" : "128",
                                          image_.string()});
  if (made) return made;
  // --find --show takes a free device and attaches in one step: tests that run at once
  // each get their own.
  const ChildRun attached = command({"losetup", "--find", "--show", image_.string()});
  if (attached.exit_status != 0) return "no loop device can be attached: " + attached.err;
  device_ = attached.out.substr(0, attached.out.find('\n'));
  fs::create_directories(mount_);
  return mount();
}

std::optional<std::string> DiskImage::mount() {
  // exfat-fuse's server is started by the mount and serves until the unmount.
  std::vector<std::string> argv = {"mount", "-t", kind_ == ImageFileSystem::ExfatFuse ? "exfat-fuse" : "ext4"};
  if (!options_.empty()) argv.insert(argv.end(), {"-o", options_});
  argv.insert(argv.end(), {device_, mount_.string()});
  auto failed = expect_success(argv);
  mounted_ = !failed;
  return failed;
}

bool DiskImage::unmount() {
  if (!mounted_) return true;
  mounted_ = command({"umount", mount_.string()}).exit_status != 0;
  return !mounted_;
}

bool DiskImage::released() const {
  const auto end = std::chrono::steady_clock::now() + kReleaseWait;
  while (true) {
    const int fd = ::open(device_.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (errno != EBUSY || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

ChildRun DiskImage::command(const std::vector<std::string>& argv) const {
  std::vector<std::string> bounded = {"timeout", "-s", "KILL", kStepSeconds};
  bounded.insert(bounded.end(), argv.begin(), argv.end());
  return run_child(bounded, {}, "", folder_.path());
}

std::optional<std::string> DiskImage::expect_success(const std::vector<std::string>& argv) const {
  const ChildRun run = command(argv);
  if (run.exit_status == 0) return std::nullopt;
  return argv.front() + " ended with " + std::to_string(run.exit_status) + ": " + run.err;
}

}  // namespace tarvend::test
