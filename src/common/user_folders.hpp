#pragma once
// Folders and files the program makes in a user's data folder. Run by root on another
// user's home (`sudo -E`, or any road that keeps HOME), what the program makes there
// must stay that user's: a folder or a database of root's, made under umask 077 or
// read-only to the user, would lock the user's own next start out of the data.
#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "common/error.hpp"

namespace tarvend::user_folders {

struct Owner {
  uid_t uid;
  gid_t gid;
};

// The owner a new entry of the folder open at `folder` is given: the folder's own
// owner and group, where the process runs as root and the folder is another user's;
// nullopt otherwise (the entry stays the process's, as the system makes it).
std::optional<Owner> heir_of(int folder);

// Gives the entry just made and open at `made` (never a path: a link put in its place
// is not followed) to `owner`. Best effort, as SQLite gives its journal: a file system
// that keeps no owners, or root in a user namespace that does not map the owner, has
// none to give, and refusing the start would help no one.
void give(int made, const Owner& owner);

// mkdir -p with mode 0777 before the umask; an existing folder is success, a link to
// one is followed. Where the whole path names a folder already, it is one open and
// nothing is made; else only what is missing below the deepest folder that stands is
// made. Each folder it makes is given to the owner of the folder above it (heir_of), so
// a chain made by root under another user's folder is all that user's, and flushed into
// that folder before the next is made, so that its name survives a power cut. The error
// is strerror's text of the first step that failed.
Result<void> make_folders(const std::filesystem::path& path);

// Each try to make a folder of the chain (one that stands already is not tried); a
// failure armed here fails the try as a disk that refuses it (EIO).
inline constexpr const char* kFaultMakeFolder = "user_folders.make";
// Each flush of the folder a folder was just made in; a failure armed here fails the
// flush as a disk that refuses it (EIO).
inline constexpr const char* kFaultFlushMadeFolder = "user_folders.flush";

}  // namespace tarvend::user_folders
