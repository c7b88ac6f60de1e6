// Start-up housekeeping, for what a killed process leaves and SQLite itself leaves alone.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "store/guard/parts.hpp"
#include "store/guard/guard.hpp"

namespace tarvend::store::guard {
namespace {

bool process_ended(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// A journal SQLite never takes as hot: empty, or its first byte zero.
bool header_never_written(const std::string& journal) {
  struct statx st;
  const int fd = guard::open_regular(journal, st);
  if (fd < 0) return false;
  unsigned char first = 0;
  const bool unwritten = ::read(fd, &first, 1) >= 0 && first == 0;
  ::close(fd);
  return unwritten;
}

// The process id in NAME "PREFIX…PID.tmp", where the rest after PREFIX ends in
// ".PID.tmp" (`dotted`: a dot before the number); 0 where it does not.
pid_t temporary_of(std::string_view name, std::string_view prefix, bool dotted) {
  if (!name.starts_with(prefix) || !name.ends_with(guard::kTemporarySuffix)) return 0;
  std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - guard::kTemporarySuffix.size());
  if (dotted) {
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) return 0;
    rest.remove_prefix(dot + 1);
  }
  pid_t pid = 0;
  const auto read = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (read.ec != std::errc{} || read.ptr != rest.data() + rest.size()) return 0;
  return pid;
}

// A folder a set-aside was filling when its process ended: the journal or the log it
// was copying is still in its place. Only what the program made is removed: a folder
// (never one a link leads to) of the program's own user, holding nothing but the names
// a set-aside writes there, each a regular file. Anything else at such a name is left
// as it is, and nothing in it is read.
void remove_unfinished_set_aside(int parent, const std::string& name, const std::string& database_name) {
  const int folder = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (folder < 0) return;
  struct stat st;
  const std::string written[] = {database_name, database_name + std::string(kJournalSuffix),
                                 database_name + std::string(kWalSuffix)};
  std::vector<std::string> found;
  bool ours = ::fstat(folder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  DIR* listing = ours ? ::fdopendir(::dup(folder)) : nullptr;
  ours = ours && listing != nullptr;
  while (ours) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      ours = errno == 0;
      break;
    }
    const std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    struct stat file;
    ours = std::find(std::begin(written), std::end(written), entry_name) != std::end(written) &&
           ::fstatat(folder, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode);
    if (ours) found.emplace_back(entry_name);
  }
  if (listing != nullptr) ::closedir(listing);
  if (ours) {
    for (const std::string& file : found) ::unlinkat(folder, file.c_str(), 0);
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  }
  ::close(folder);
}

}  // namespace

void remove_ended_temporaries(const std::filesystem::path& database) {
  const std::string database_name = database.filename().string();
  const std::string record_prefix = guard::record_path(database_name) + ".";
  const std::string aside_prefix = database_name + std::string(kSetAsideMarker);
  const std::filesystem::path folder = database.has_parent_path() ? database.parent_path() : ".";
  const int parent = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (const pid_t pid = temporary_of(name, record_prefix, false); process_ended(pid)) {
      ::unlinkat(parent, name.c_str(), 0);
    } else if (const pid_t folder_pid = temporary_of(name, aside_prefix, true); process_ended(folder_pid)) {
      remove_unfinished_set_aside(parent, name, database_name);
    }
  }
  ::close(parent);
}

bool journal_lies_beside(const std::filesystem::path& database) {
  return guard::exists(guard::journal_path(database.string()));
}

void remove_unwritten_journal(const std::filesystem::path& database) {
  const std::string journal = guard::journal_path(database.string());
  if (header_never_written(journal) && ::unlink(journal.c_str()) == 0) guard::flush_folder(database.string());
}

}  // namespace tarvend::store::guard
