// A stand-in for a program that the program starts, such as the viewer or file
// manager an opener launches. It records the descriptors it was started with and,
// when asked, leaves behind a process that keeps them, as a viewer that runs on after
// the opener has ended does.
//
//   TARVEND_PROBE_RECORD=FILE      where to write them: one line of numbers, "0 1 2"
//   TARVEND_PROBE_LINGER=SECONDS   leave a process holding them for that long; its id
//                                  is the record's second line
//
// Its arguments (the path an opener passes) are not looked at. Built without the
// sanitizers, whose runtime might hold descriptors of its own.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main() {
  const char* record = std::getenv("TARVEND_PROBE_RECORD");
  if (record == nullptr) return 2;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return 3;
  std::vector<int> descriptors;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(folder)) descriptors.push_back(fd);
  }
  ::closedir(folder);
  std::sort(descriptors.begin(), descriptors.end());
  std::string text;
  for (const int fd : descriptors) text += (text.empty() ? "" : " ") + std::to_string(fd);
  text += "\n";

  if (const char* linger = std::getenv("TARVEND_PROBE_LINGER")) {
    const pid_t pid = ::fork();
    if (pid < 0) return 4;
    if (pid == 0) {
      // Off the standard streams of whoever started the probe (a test may read those
      // to their end), keeping every other descriptor.
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      if (null > 2) ::close(null);
      ::sleep(static_cast<unsigned>(std::atoi(linger)));
      ::_exit(0);
    }
    text += std::to_string(pid) + "\n";
  }

  // Written whole under another name, so a reader never sees part of it.
  const std::string partial = std::string(record) + ".partial";
  FILE* out = std::fopen(partial.c_str(), "w");
  if (out == nullptr) return 5;
  std::fputs(text.c_str(), out);
  if (std::fclose(out) != 0) return 6;
  return std::rename(partial.c_str(), record) == 0 ? 0 : 7;
}
