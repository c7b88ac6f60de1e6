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

}  // namespace

void remove_ended_temporaries(const std::filesystem::path& database) {
  const std::string prefix = guard::record_path(database.filename().string()) + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(database.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(guard::kTemporarySuffix)) continue;
    const std::string_view digits =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - guard::kTemporarySuffix.size());
    pid_t pid = 0;
    const auto read = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (read.ec != std::errc{} || read.ptr != digits.data() + digits.size()) continue;
    if (process_ended(pid)) ::unlink(entry.path().c_str());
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
