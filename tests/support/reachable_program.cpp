#include "reachable_program.hpp"

#include "child_process.hpp"
#include "test_support.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

namespace tarvend::test {
namespace {

namespace fs = std::filesystem;

// What the programs read from beside themselves.
constexpr const char* kResourceFolder = "resources";

std::string failure(const std::string& what, const fs::path& path, int error) {
  return what + " " + path.string() + ": " + std::strerror(error);
}

// Why a user other than its owner cannot reach `folder` (a folder on its way they may
// not pass), or "" where they can.
std::string unreachable(const fs::path& folder) {
  for (fs::path at = folder; ; at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) return failure("cannot look at", at, errno);
    if ((st.st_mode & S_IXOTH) == 0) return "other users cannot pass " + at.string();
    if (at == at.parent_path()) return "";
  }
}

// Copies the program at `from` to the new file `to`, which every user may run. The copy
// is written by a `cp` of its own, never through a descriptor of this process: a child
// this process forks meanwhile without starting another program (a test's
// run_in_child) would hold such a descriptor open for writing for its whole life, and
// the copy could not be run then ("Text file busy").
std::string copy_program(const fs::path& from, const fs::path& to) {
  if (::access(to.c_str(), F_OK) == 0) return failure("cannot make", to, EEXIST);
  const TempDir scratch;
  const ChildRun copied = run_child({"cp", "--", from.string(), to.string()}, {}, "", scratch.path());
  if (copied.exit_status != 0) return "cannot copy " + from.string() + " to " + to.string() + ": " + copied.err;
  if (::chmod(to.c_str(), 0755) != 0) return failure("cannot open to every user", to, errno);
  return "";
}

// The resources beside the program copied beside its copy, readable by every user.
std::string copy_resources(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::exists(from, ec)) return "";
  fs::copy(from, to, fs::copy_options::recursive, ec);
  if (ec) return "cannot copy " + from.string() + ": " + ec.message();
  const auto readable = [&](const fs::path& path) {
    auto others = fs::perms::group_read | fs::perms::others_read;
    if (fs::is_directory(path)) others |= fs::perms::group_exec | fs::perms::others_exec;
    fs::permissions(path, others, fs::perm_options::add, ec);
  };
  readable(to);
  for (auto it = fs::recursive_directory_iterator(to, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    readable(it->path());
  }
  if (ec) return "cannot open " + to.string() + " to every user: " + ec.message();
  return "";
}

// The copies this process made, in one folder of its own; removed when the process ends
// (not when a forked child of it does).
class Copies {
 public:
  ~Copies() {
    if (folder_.empty() || ::getpid() != maker_) return;
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  std::expected<fs::path, std::string> of(const fs::path& program) {
    const std::lock_guard lock(mutex_);
    if (const auto made = made_.find(program); made != made_.end()) return made->second;
    if (folder_.empty()) why_not_ = make_folder();
    if (!why_not_.empty()) return std::unexpected(why_not_);
    // A folder for each program, as the build lays it out: the program, its resources
    // beside it.
    const fs::path place = folder_ / std::to_string(made_.size());
    if (::mkdir(place.c_str(), 0755) != 0 || ::chmod(place.c_str(), 0755) != 0) {
      return std::unexpected(failure("cannot make", place, errno));
    }
    const fs::path copy = place / program.filename();
    if (auto failed = copy_program(program, copy); !failed.empty()) return std::unexpected(failed);
    const fs::path resources = program.parent_path() / kResourceFolder;
    if (auto failed = copy_resources(resources, place / kResourceFolder); !failed.empty()) {
      return std::unexpected(failed);
    }
    made_.emplace(program, copy);
    return copy;
  }

 private:
  // Makes the folder; why it cannot serve, or "".
  std::string make_folder() {
    std::error_code ec;
    const fs::path temporary = fs::temp_directory_path(ec);
    if (ec) return "no temporary folder: " + ec.message();
    std::string name = (temporary / "tarvend-programs-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) return failure("cannot make a folder in", temporary, errno);
    folder_ = name;
    maker_ = ::getpid();
    if (::chmod(folder_.c_str(), 0755) != 0) return failure("cannot open to every user", folder_, errno);
    return unreachable(folder_);
  }

  std::mutex mutex_;
  fs::path folder_;
  std::string why_not_;  // why the folder cannot serve, once made
  pid_t maker_ = 0;
  std::map<fs::path, fs::path> made_;
};

Copies& copies() {
  static Copies made;
  return made;
}

}  // namespace

std::expected<fs::path, std::string> program_every_user_runs(const fs::path& program) {
  return copies().of(program);
}

}  // namespace tarvend::test
