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

std::optional<std::string> cannot_mount_an_image() {
  if (::geteuid() != 0) return "only root can mount a file system image";
  for (const char* program : {"mkfs.ext4", "losetup", "mount", "umount", "timeout"}) {
    if (!program_on_path(program)) return std::string("no ") + program + " on this machine";
  }
  if (!fs::exists("/dev/loop-control")) return "no loop devices on this machine";
  return std::nullopt;
}

Ext4Image::Ext4Image(const fs::path& under)
    : folder_(under), image_(folder_.path() / "disk.img"), mount_(folder_.path() / "mnt") {}

Ext4Image::~Ext4Image() {
  if (!unmount()) {
    // A process still uses it: detached from the tree now, gone once that process is.
    mounted_ = command({"umount", "--lazy", mount_.string()}).exit_status != 0;
  }
  // Where the device is still open (a lazily unmounted file system, a copy of the mount
  // in another namespace), the kernel detaches it once it is closed.
  if (!device_.empty()) (void)command({"losetup", "-d", device_});
}

std::optional<std::string> Ext4Image::set_up(const std::string& options) {
  options_ = options;
  { std::ofstream(image_).flush(); }
  std::error_code ec;
  fs::resize_file(image_, kImageBytes, ec);
  if (ec) return "the image cannot be made: " + ec.message();
  // 256-byte inodes, whatever the machine's defaults for a disk this small: they keep
  // birth times.
  if (auto failed = expect_success({"mkfs.ext4", "-q", "-I", "256", image_.string()})) return failed;
  // --find --show takes a free device and attaches in one step: tests that run at once
  // each get their own.
  const ChildRun attached = command({"losetup", "--find", "--show", image_.string()});
  if (attached.exit_status != 0) return "no loop device can be attached: " + attached.err;
  device_ = attached.out.substr(0, attached.out.find('\n'));
  fs::create_directories(mount_);
  return mount();
}

std::optional<std::string> Ext4Image::mount() {
  std::vector<std::string> argv = {"mount", "-t", "ext4"};
  if (!options_.empty()) argv.insert(argv.end(), {"-o", options_});
  argv.insert(argv.end(), {device_, mount_.string()});
  auto failed = expect_success(argv);
  mounted_ = !failed;
  return failed;
}

bool Ext4Image::unmount() {
  if (!mounted_) return true;
  mounted_ = command({"umount", mount_.string()}).exit_status != 0;
  return !mounted_;
}

bool Ext4Image::released() const {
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

ChildRun Ext4Image::command(const std::vector<std::string>& argv) const {
  std::vector<std::string> bounded = {"timeout", "-s", "KILL", kStepSeconds};
  bounded.insert(bounded.end(), argv.begin(), argv.end());
  return run_child(bounded, {}, "", folder_.path());
}

std::optional<std::string> Ext4Image::expect_success(const std::vector<std::string>& argv) const {
  const ChildRun run = command(argv);
  if (run.exit_status == 0) return std::nullopt;
  return argv.front() + " ended with " + std::to_string(run.exit_status) + ": " + run.err;
}

}  // namespace tarvend::test
