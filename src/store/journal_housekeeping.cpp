// Start-up housekeeping, for what a killed process leaves and SQLite itself leaves alone.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>

#include "store/journal_guard.hpp"
#include "store/journal_owner.hpp"

namespace tarvend::store::journal_owner {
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
// was copying is still in its place. Only what the set-aside puts there is removed;
// the folder goes only where that leaves it empty.
void remove_unfinished_set_aside(const std::filesystem::path& folder, const std::string& database_name) {
  for (const std::string& name : {database_name, database_name + std::string(kJournalSuffix),
                                 database_name + std::string(kWalSuffix)}) {
    ::unlink((folder / name).c_str());
  }
  ::rmdir(folder.c_str());
}

}  // namespace

void remove_ended_temporaries(const std::filesystem::path& database) {
  const std::string database_name = database.filename().string();
  const std::string record_prefix = guard::record_path(database_name) + ".";
  const std::string aside_prefix = database_name + std::string(kSetAsideMarker);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(database.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (const pid_t pid = temporary_of(name, record_prefix, false); process_ended(pid)) {
      ::unlink(entry.path().c_str());
    } else if (const pid_t folder_pid = temporary_of(name, aside_prefix, true); process_ended(folder_pid)) {
      std::error_code kind;
      if (entry.is_directory(kind) && !entry.is_symlink(kind)) remove_unfinished_set_aside(entry.path(), database_name);
    }
  }
}

bool journal_lies_beside(const std::filesystem::path& database) {
  return guard::exists(guard::journal_path(database.string()));
}

void remove_unwritten_journal(const std::filesystem::path& database) {
  const std::string journal = guard::journal_path(database.string());
  if (header_never_written(journal) && ::unlink(journal.c_str()) == 0) guard::flush_folder(database.string());
}

}  // namespace tarvend::store::journal_owner
