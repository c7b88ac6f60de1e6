#include "common/user_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/fault_point.hpp"

namespace tarvend::user_folders {

std::optional<Owner> heir_of(int folder) {
  if (::geteuid() != 0) return std::nullopt;
  struct stat st {};
  if (::fstat(folder, &st) != 0 || st.st_uid == 0) return std::nullopt;
  return Owner{st.st_uid, st.st_gid};
}

void give(int made, const Owner& owner) { (void)::fchown(made, owner.uid, owner.gid); }

namespace {
// Flushes the folder open at `at` (an O_PATH descriptor), so that a folder made in it
// keeps its name through a power cut on every file system, not only where another
// flush happens to carry it: the database made in it is answered as on disk. A folder
// that may be written but not read cannot be opened to be flushed; its entry then
// rides on the file system's own commit, as nothing better can be had.
bool flush_folder(int at) {
  const int folder = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return errno == EACCES;
  bool flushed = false;
  if (fault::hit(kFaultFlushMadeFolder)) {
    errno = EIO;
  } else {
    flushed = ::fsync(folder) == 0;
  }
  const int error = errno;
  ::close(folder);
  errno = error;
  return flushed;
}

// The next folder of the chain, `name` in the folder open at `at`, made where it is
// missing; its descriptor, or -1 with errno set. A folder it made is opened without
// following a link and given away through that descriptor: what stands at the name
// once it is made is given only where it is that folder.
int next_folder(int at, const std::string& name) {
  if (fault::hit(kFaultMakeFolder)) {
    errno = EIO;
    return -1;
  }
  if (::mkdirat(at, name.c_str(), 0777) != 0) {
    if (errno != EEXIST) return -1;
    return ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  const int made = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (made < 0) return -1;
  if (const auto owner = heir_of(at)) give(made, *owner);
  if (!flush_folder(at)) {
    const int error = errno;
    ::close(made);
    errno = error;
    return -1;
  }
  return made;
}
}  // namespace

Result<void> make_folders(const std::filesystem::path& path) {
  const std::string text = path.string();
  // The folders of the chain: each one's name, and where the path up to it ends.
  struct Link {
    std::string name;
    std::size_t end;
  };
  std::vector<Link> chain;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t slash = text.find('/', pos);
    const std::size_t end = slash == std::string::npos ? text.size() : slash;
    if (end > pos) chain.push_back({text.substr(pos, end - pos), end});
    pos = end + 1;
  }
  // The deepest folder of the chain that stands already, looked for from the whole path
  // up, links followed as the walk follows them. Where the folder itself stands (every
  // start and command but the first) that is one open, and nothing is tried in the
  // folders above it: on a home on a network file system each try is a round trip.
  std::size_t standing = chain.size();
  int at = -1;
  while (true) {
    const std::string upto = standing > 0 ? text.substr(0, chain[standing - 1].end)
                             : text.starts_with('/') ? "/"
                                                     : ".";
    at = ::open(upto.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at >= 0) break;
    if (errno != ENOENT || standing == 0) return fail(std::strerror(errno));
    --standing;
  }
  // What is missing below it is made folder by folder, each through the one above it.
  for (std::size_t i = standing; i < chain.size(); ++i) {
    const int next = next_folder(at, chain[i].name);
    const int error = errno;
    ::close(at);
    if (next < 0) return fail(std::strerror(error));
    at = next;
  }
  ::close(at);
  return {};
}

}  // namespace tarvend::user_folders
