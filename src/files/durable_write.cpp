#include "files/durable_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <limits>
#include <new>
#include <vector>

#include "common/description_lock.hpp"
#include "common/digest.hpp"
#include "common/fault_point.hpp"
#include "common/unicode.hpp"
#include "common/user_folders.hpp"
#include "common/work_done.hpp"

namespace tarvend::files {

namespace {

constexpr std::string_view kTemporaryInfix = ".morvik-atomic-";
constexpr std::string_view kTemporarySuffix = ".tmp";
// What follows a save lock's suffix in the name it is set aside under.
constexpr std::string_view kStaleInfix = ".stale-";
constexpr std::size_t kMaxNameBytes = 255;
constexpr int kNamedTemporaryAttempts = 32;
// Hexadecimal digits of a digest that stand for the cut-off part of a long name.
constexpr std::size_t kNameDigestDigits = 16;
constexpr int kExclusiveCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// A leftover is opened to be asked, never through a link, and a FIFO swapped in cannot
// block the open.
constexpr int kLeftoverOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr mode_t kNewFileMode = 0666;
// What a replacement keeps of the mode of the file it replaces.
constexpr mode_t kKeptPermissionBits = 0777;
// The coarsest grain a file system stamps a file's time in (FAT's two seconds): a time
// read back may be up to this much before the write.
constexpr std::int64_t kCoarsestFileTimeNs = 2'000'000'000;

// The call after `point`: an armed Fail stands for that call failing with EIO.
bool fault_fails(const char* point) {
  if (point != nullptr && fault::hit(point)) {
    errno = EIO;
    return true;
  }
  return false;
}

std::unexpected<WriteFailure> failed(WriteStep step, int error, std::optional<WrittenFile> named = std::nullopt) {
  return std::unexpected(WriteFailure{step, error, named});
}

// Device and inode of an open file; an identity that cannot be read is all zeros,
// which no file has, so that nobody mistakes another file for it.
WrittenFile identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return WrittenFile{device_number(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A file whose content reached its name, its folder flushed: the write stands, and the
// thread's work is marked done, so a lack of memory after it is not answered as failed
// work.
WrittenFile in_place(const WrittenFile& file) {
  work_done::mark();
  if (fault::hit(kFaultAfterWrite)) throw std::bad_alloc();
  return file;
}

// Gives the new file open at `fd`, made right before in the folder open at `folder_fd`,
// to that folder's owner where root makes it in another user's folder: a temporary and
// the file it becomes are that user's, as the folder is. Root's file of mode 0600 (made
// under umask 077, or replacing a manuscript of that mode) would be a manuscript its
// user can no longer read, or a leftover the user's sweep cannot ask.
void give_to_folder_owner(int folder_fd, int fd) {
  if (const auto heir = user_folders::heir_of(folder_fd)) user_folders::give(fd, *heir);
}

// Gives the new file open at `fd`, which is to replace a file of the folder open at
// `folder_fd`, to its heir: run as root, the owner and group of the file it replaces
// (`kept`), whoever owns the folder (one user's manuscript in another's shared folder
// stays its owner's); else, as every new file, to the folder's owner. Then it takes
// the permission bits of the file it replaces (after the owner: a change of owner
// clears the set-id bits), never its set-user-id, set-group-id and sticky bits: a
// program set-id by root's mistake is not made again in a user's folder.
void give_replacement(int folder_fd, int fd, const std::optional<KeptFromReplaced>& kept) {
  if (kept && ::geteuid() == 0) {
    user_folders::give(fd, user_folders::Owner{kept->uid, kept->gid});
  } else {
    give_to_folder_owner(folder_fd, fd);
  }
  if (kept) (void)::fchmod(fd, kept->mode & kKeptPermissionBits);
}

// Takes the write lock of the open file description of the new file open at `fd`, and a
// second descriptor of that description that keeps the lock once `fd` is closed (a
// close before the file is named tells a lost write, and must not let the lock go).
// Empty where the file system has no such locks: there the number in a temporary's
// name alone tells whether its maker has ended. The errno of a failure: EAGAIN or
// EACCES where another holds the file already.
std::expected<UniqueFd, int> hold_new_file(const FileSystemOps& ops, int fd) {
  if (ops.lock_file(fd, F_WRLCK) != 0) {
    const int error = errno;
    if (without_description_locks(error)) return UniqueFd();
    return std::unexpected(error);
  }
  UniqueFd held(::fcntl(fd, F_DUPFD_CLOEXEC, 0), ops);
  if (!held) return std::unexpected(errno);
  return held;
}

// Whether the entry `name` of the folder is still the file of `device` and `inode`.
bool still_names(int folder_fd, const char* name, std::uint64_t device, std::uint64_t inode) {
  struct stat st {};
  return ::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && device_number(st.st_dev) == device &&
         static_cast<std::uint64_t>(st.st_ino) == inode;
}

// Writes all bytes and flushes them; the failed step and its errno otherwise.
std::optional<std::pair<WriteStep, int>> write_and_flush(const FileSystemOps& ops, int fd, std::string_view content,
                                                         const WriteStepPoints& points) {
  if (fault_fails(points.write)) return std::pair{WriteStep::Write, EIO};
  if (const int error = write_all(ops, fd, content); error != 0) return std::pair{WriteStep::Write, error};
  if (fault_fails(points.sync) || ops.sync_file(fd) != 0) return std::pair{WriteStep::Sync, errno};
  return std::nullopt;
}

// A complete file, flushed and closed, under a temporary name of the folder, and the
// descriptor that keeps its lock until that name is gone.
struct FlushedTemporary {
  std::string name;
  WrittenFile identity;
  UniqueFd held;
};

// Writes `content` into a new temporary file for `name` (with what it keeps of the file
// it replaces, `kept`, else 0666 before the umask), flushes and closes it; a failure
// removes it.
// `open_step`: the step that a failure to make the file belongs to.
std::expected<FlushedTemporary, WriteFailure> write_flushed_temporary(const FileSystemOps& ops, int folder_fd,
                                                                      const std::string& name,
                                                                      std::string_view content,
                                                                      const std::optional<KeptFromReplaced>& kept,
                                                                      const WriteStepPoints& points,
                                                                      WriteStep open_step) {
  auto temporary = open_named_temporary_file(ops, folder_fd, name);
  if (!temporary) return failed(open_step, temporary.error());
  auto abandon = [&](WriteStep step, int error) {
    temporary->fd.reset();
    (void)ops.unlink_at(folder_fd, temporary->name.c_str());
    return failed(step, error);
  };
  if (kept) give_replacement(folder_fd, temporary->fd.get(), kept);
  if (auto step = write_and_flush(ops, temporary->fd.get(), content, points)) return abandon(step->first, step->second);
  const WrittenFile identity = identity_of(temporary->fd.get());
  // Closed before it is named: a file system that reports a lost write only at the
  // close (NFS, FUSE) never has an incomplete file named. It flushes at every close of a
  // descriptor, not at the last one only, so the one that keeps the lock takes nothing
  // from that check.
  if (const int error = temporary->fd.close(); error != 0) return abandon(WriteStep::Write, error);
  return FlushedTemporary{std::move(temporary->name), identity, std::move(temporary->held)};
}

// Without unnamed files: the content is written and flushed under a temporary name,
// and only then given the target's, by a step that refuses to replace.
WriteOutcome create_through_named_temporary(const FileSystemOps& ops, int folder_fd, const std::string& name,
                                            std::string_view content, const WriteStepPoints& points) {
  auto temporary = write_flushed_temporary(ops, folder_fd, name, content, std::nullopt, points, WriteStep::Open);
  if (!temporary) return std::unexpected(temporary.error());
  auto abandon = [&](int error) {
    (void)ops.unlink_at(folder_fd, temporary->name.c_str());
    return failed(WriteStep::Link, error);
  };
  if (fault_fails(points.link)) return abandon(EIO);
  const auto named = name_without_replacing(ops, folder_fd, temporary->name.c_str(), name.c_str());
  if (!named) return abandon(named.error());
  // Until the temporary name is gone the file has two names, and nobody can tell
  // its identity; a process that dies here leaves that name to the next sweep, which
  // removes that name only, whoever made it (as it may meanwhile, this writer's too: a
  // name found gone is dropped). The lock stays until the name is gone, or given up.
  if (*named == NamedBy::Link && (fault_fails(points.drop_temporary) ||
                                  (ops.unlink_at(folder_fd, temporary->name.c_str()) != 0 && errno != ENOENT))) {
    return failed(WriteStep::DropTemporary, errno, temporary->identity);
  }
  if (fault_fails(points.sync_folder) || ops.sync_directory(folder_fd) != 0) {
    return failed(WriteStep::SyncFolder, errno, temporary->identity);
  }
  return in_place(temporary->identity);
}

// Without unnamed files: the content goes to a named temporary file first.
WriteOutcome replace_through_named_temporary(const FileSystemOps& ops, int folder_fd, const std::string& name,
                                             std::string_view content, const std::optional<KeptFromReplaced>& kept,
                                             const WriteStepPoints& points) {
  if (fault_fails(points.link)) return failed(WriteStep::Link, EIO);
  auto temporary = write_flushed_temporary(ops, folder_fd, name, content, kept, points, WriteStep::Link);
  if (!temporary) return std::unexpected(temporary.error());
  if (fault_fails(points.rename) || ops.rename_at(folder_fd, temporary->name.c_str(), name.c_str()) != 0) {
    const int error = errno;
    (void)ops.unlink_at(folder_fd, temporary->name.c_str());
    return failed(WriteStep::Rename, error);
  }
  if (fault_fails(points.sync_folder) || ops.sync_directory(folder_fd) != 0) {
    return failed(WriteStep::SyncFolder, errno, temporary->identity);
  }
  return in_place(temporary->identity);
}

// A number in the form std::to_string writes it: decimal digits, no sign, no leading
// zero (but "0" itself), and at most `max`.
std::optional<std::int64_t> canonical_decimal(std::string_view text, std::int64_t max) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// The longest prefix of `text` of at most `max` bytes that does not end inside a
// UTF-8 character.
std::string_view cut_at_character(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

std::string temporary_file_name(const std::filesystem::path& target, const ProcessMaker& maker, std::int64_t unix_ns,
                                int attempt) {
  auto name = std::string(file_name_bytes(target.native()));
  if (name.empty() || !unicode::is_valid_utf8(name)) name = "manuscript";
  const bool whole = maker.complete();
  const std::string tail = std::string(kTemporaryInfix) + std::to_string(maker.pid) + "-" + std::to_string(unix_ns) +
                           "-" + std::to_string(attempt) + "-" + std::to_string(whole ? maker.pid_namespace : 0) + "-" +
                           std::to_string(whole ? maker.start_ns : 0) + "-" +
                           (whole ? maker.boot.substr(0, kShortBootDigits) : std::string("0")) +
                           std::string(kTemporarySuffix);
  // A target name may use the whole 255 bytes a name can have; its temporary name must
  // fit as well, so the copy of the target name gives way, never in mid-character. The
  // process id and time keep the name apart from every other.
  return "." + std::string(cut_at_character(name, kMaxNameBytes - 1 - tail.size())) + tail;
}

std::string name_within_limit(std::string_view head, std::string_view tail) {
  // The plain name is kept only where every spelling of the head that a
  // case-insensitive file system takes as this one would fit too: a spelling whose
  // characters are longer in UTF-8 (ı for I, ⱥ for Ⱥ) must not get the shortened name
  // while this one keeps the plain, for the two would never meet.
  if (unicode::longest_case_spelling_size(head) + tail.size() <= kMaxNameBytes) {
    return std::string(head) + std::string(tail);
  }
  // Both the part kept and the digest come from one form shared by every spelling a
  // case-insensitive file system takes as this head: two such spellings must meet at
  // one name (a lock), as their full names would on that file system.
  const std::string folded = unicode::to_upper_simple(head);
  const std::string digest = "~" + digest::sha256_hex(folded).substr(0, kNameDigestDigits);
  return std::string(cut_at_character(folded, kMaxNameBytes - digest.size() - tail.size())) + digest +
         std::string(tail);
}

std::string save_lock_name(std::string_view manuscript_name) {
  return name_within_limit("." + std::string(manuscript_name), kSaveLockSuffix);
}

std::string set_aside_lock_name(std::string_view manuscript_name, pid_t pid, std::int64_t unix_ns) {
  const std::string tail = std::string(kSaveLockSuffix) + std::string(kStaleInfix) + std::to_string(pid) + "-" +
                           std::to_string(unix_ns);
  return name_within_limit("." + std::string(manuscript_name), tail);
}

std::expected<NamedBy, int> name_without_replacing(const FileSystemOps& ops, int folder_fd, const char* from,
                                                   const char* to) {
  if (ops.link_at(folder_fd, from, to) == 0) return NamedBy::Link;
  if (!hard_links_unsupported(errno)) return std::unexpected(errno);
  if (ops.rename_noreplace(folder_fd, from, to) == 0) return NamedBy::Rename;
  if (!exclusive_rename_unsupported(errno)) return std::unexpected(errno);
  // Neither step exists here (FUSE mounts such as fusefat): the name is looked at
  // last thing before the rename, which replaces only what another program makes in
  // between.
  struct stat st {};
  if (::fstatat(folder_fd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return std::unexpected(EEXIST);
  if (errno != ENOENT) return std::unexpected(errno);
  if (ops.rename_at(folder_fd, from, to) != 0) return std::unexpected(errno);
  return NamedBy::Rename;
}

std::expected<NamedTemporaryFile, int> open_named_temporary_file(const FileSystemOps& ops, int folder_fd,
                                                                const std::filesystem::path& target) {
  const auto now = ops.now_unix_ns();
  if (!now) return std::unexpected(EINVAL);
  const ProcessMaker maker = ops.this_maker();
  for (int attempt = 0; attempt < kNamedTemporaryAttempts; ++attempt) {
    auto name = temporary_file_name(target, maker, *now, attempt);
    UniqueFd fd(ops.open_at(folder_fd, name.c_str(), kExclusiveCreateFlags, kNewFileMode), ops);
    if (!fd) {
      if (errno != EEXIST) return std::unexpected(errno);
      continue;
    }
    give_to_folder_owner(folder_fd, fd.get());
    const WrittenFile made = identity_of(fd.get());
    // Held from right after its creation until its name is gone: a sweep takes a
    // temporary whose lock is free for an ended process's, whatever number its name holds.
    auto held = hold_new_file(ops, fd.get());
    // A sweep met it in the moment between the create and the lock: it holds it to
    // remove it, or has removed it already. The name is the sweep's; the next is tried.
    if (!held && (held.error() == EAGAIN || held.error() == EACCES)) continue;
    const bool named = still_names(folder_fd, name.c_str(), made.device, made.inode);
    if (held && named) return NamedTemporaryFile{std::move(name), std::move(fd), std::move(*held)};
    if (held) continue;
    fd.reset();
    if (named) (void)ops.unlink_at(folder_fd, name.c_str());
    return std::unexpected(held.error());
  }
  return std::unexpected(EEXIST);
}

namespace {

// The maker the fields "PIDNS-START-BOOT" of a name write (`temporary_file_name`), `pid`
// its number; none for a form this program never writes. All 0: a maker that could not
// tell them, named in full all the same (never judged by its number alone).
std::optional<ProcessMaker> maker_in_name(pid_t pid, std::string_view fields) {
  const auto first = fields.find('-');
  const auto second = first == std::string_view::npos ? first : fields.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto pid_namespace = canonical_decimal(fields.substr(0, first), std::numeric_limits<std::int64_t>::max());
  const auto start =
      canonical_decimal(fields.substr(first + 1, second - first - 1), std::numeric_limits<std::int64_t>::max());
  const auto boot = fields.substr(second + 1);
  if (!pid_namespace || !start) return std::nullopt;
  ProcessMaker maker;
  maker.pid = pid;
  if (*pid_namespace == 0) {
    if (*start != 0 || boot != "0") return std::nullopt;
    return maker;
  }
  if (boot.size() != kShortBootDigits || boot.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return std::nullopt;
  }
  maker.pid_namespace = static_cast<std::uint64_t>(*pid_namespace);
  maker.start_ns = *start;
  maker.boot = std::string(boot);
  return maker;
}

}  // namespace

std::optional<NamedMaker> temporary_file_maker(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kTemporarySuffix)) return std::nullopt;
  name.remove_suffix(kTemporarySuffix.size());
  const auto infix = name.rfind(kTemporaryInfix);
  if (infix == std::string_view::npos || infix < 2) return std::nullopt;
  const auto numbers = name.substr(infix + kTemporaryInfix.size());
  const auto first = numbers.find('-');
  const auto second = first == std::string_view::npos ? first : numbers.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto third = numbers.find('-', second + 1);
  const auto pid = canonical_decimal(numbers.substr(0, first), std::numeric_limits<pid_t>::max());
  if (!pid || *pid == 0 ||
      !canonical_decimal(numbers.substr(first + 1, second - first - 1), std::numeric_limits<std::int64_t>::max()) ||
      !canonical_decimal(numbers.substr(second + 1, third == std::string_view::npos ? third : third - second - 1),
                         kNamedTemporaryAttempts - 1)) {
    return std::nullopt;
  }
  NamedMaker named;
  named.maker.pid = static_cast<pid_t>(*pid);
  // Named by an older copy of the program: the number alone.
  if (third == std::string_view::npos) return named;
  const auto maker = maker_in_name(named.maker.pid, numbers.substr(third + 1));
  if (!maker) return std::nullopt;
  return NamedMaker{*maker, true};
}

std::string lock_file_content(const ProcessMaker& maker) {
  const bool whole = maker.complete();
  return std::to_string(maker.pid) + " pidns=" + std::to_string(whole ? maker.pid_namespace : 0) +
         " boot=" + (whole ? maker.boot : std::string("0")) + " start=" + std::to_string(whole ? maker.start_ns : 0) +
         "\n";
}

std::optional<NamedMaker> lock_file_maker(std::string_view content) {
  if (content.size() < 2 || content.back() != '\n') return std::nullopt;
  content.remove_suffix(1);
  const auto space = content.find(' ');
  const auto pid = canonical_decimal(content.substr(0, space), std::numeric_limits<pid_t>::max());
  if (!pid || *pid == 0) return std::nullopt;
  NamedMaker named;
  named.maker.pid = static_cast<pid_t>(*pid);
  if (space == std::string_view::npos) return named;  // as older copies write it
  // "pidns=N boot=B start=S", then whatever a later copy adds.
  std::string_view fields[3];
  constexpr std::string_view kKeys[3] = {"pidns=", "boot=", "start="};
  std::string_view rest = content.substr(space + 1);
  for (int i = 0; i < 3; ++i) {
    const auto end = std::min(rest.find(' '), rest.size());
    const auto field = rest.substr(0, end);
    if (!field.starts_with(kKeys[i])) return std::nullopt;
    fields[i] = field.substr(kKeys[i].size());
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  const auto pid_namespace = canonical_decimal(fields[0], std::numeric_limits<std::int64_t>::max());
  const auto start = canonical_decimal(fields[2], std::numeric_limits<std::int64_t>::max());
  if (!pid_namespace || !start || fields[1].empty() || fields[1].size() > 64 ||
      fields[1].find_first_not_of("0123456789abcdef-") != std::string_view::npos) {
    return std::nullopt;
  }
  named.in_full = true;
  // A maker that could not tell itself in full is named with zeros: never judged gone.
  if (*pid_namespace == 0) return named;
  named.maker.pid_namespace = static_cast<std::uint64_t>(*pid_namespace);
  named.maker.boot = std::string(fields[1]);
  named.maker.start_ns = *start;
  return named;
}

std::optional<pid_t> set_aside_lock_owner(std::string_view name) {
  const std::string marker = std::string(kSaveLockSuffix) + std::string(kStaleInfix);
  const auto at = name.rfind(marker);
  // "." and at least one byte of a manuscript's name come first.
  if (!name.starts_with('.') || at == std::string_view::npos || at < 2) return std::nullopt;
  const auto numbers = name.substr(at + marker.size());
  const auto dash = numbers.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = canonical_decimal(numbers.substr(0, dash), std::numeric_limits<pid_t>::max());
  if (!pid || *pid == 0 ||
      !canonical_decimal(numbers.substr(dash + 1), std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<pid_t>(*pid);
}

namespace {

// The maker of the process that may hold the leftover `name` open at `fd`: for a
// temporary, its writer, in its name; for a set-aside lock file, the maker its content
// names, the save that made it (a live save's lock moved aside by mistake is held by that
// save), else the number in its name, of the save that set it aside.
NamedMaker maker_of(const FileSystemOps& ops, int fd, std::string_view name, const NamedMaker& named) {
  if (!set_aside_lock_owner(name)) return named;
  const auto content = read_up_to(ops, fd, kLockContentLimit);
  if (!content) return named;
  return lock_file_maker(*content).value_or(named);
}

// The names of the open folder's entries for which `wanted` holds, in the folder's
// order; read through a descriptor of its own (reading a folder moves its position).
// Those found before a failure where the folder cannot be read further.
std::vector<std::string> names_in(int folder_fd, const std::function<bool(std::string_view)>& wanted) {
  std::vector<std::string> names;
  const int listing_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return names;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return names;
  }
  try {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != ".." && wanted(name)) names.emplace_back(name);
    }
  } catch (const std::bad_alloc&) {
    // Those found so far.
  }
  ::closedir(listing);
  return names;
}

// Whether the entry `name` of the folder is a regular file of `device` and `inode`,
// looked at without following a link.
bool names_regular_file(int folder_fd, const char* name, std::uint64_t device, std::uint64_t inode) {
  struct stat st {};
  return ::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         device_number(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}

// Whether the temporary `name` of the folder, the file of `device` and `inode` with
// `links` names, is a second name of the very file its target's name names: its writer
// gave the file that name with a hard link (a create without unnamed files) and has
// nothing left to do with the temporary name but drop it. The target's name is what the
// temporary's holds between its leading "." and the pattern's mark; where a temporary's
// name was cut to fit in one name (one that fills a name to within a character), the
// target is a name of the folder that begins with it.
bool second_name_of_its_target(int folder_fd, std::string_view name, std::uint64_t device, std::uint64_t inode,
                               std::uint64_t links) {
  const std::string target(name.substr(1, name.rfind(kTemporaryInfix) - 1));
  if (names_regular_file(folder_fd, target.c_str(), device, inode)) return true;
  constexpr std::size_t kLongestCharacter = 4;
  if (name.size() + kLongestCharacter - 1 < kMaxNameBytes || links < 2) return false;
  const auto others = names_in(folder_fd, [&](std::string_view entry) {
    return entry != name && entry.starts_with(target) && !temporary_file_maker(entry);
  });
  return std::ranges::any_of(
      others, [&](const std::string& other) { return names_regular_file(folder_fd, other.c_str(), device, inode); });
}

// Removes the leftover `name` of the folder, whose name names `owner`, where its maker
// has ended. A temporary's maker holds it by the write lock of its open file description
// from right after its creation until its name is gone, and the lock goes with the
// maker however it ends; a set-aside lock file is held only by a save that still holds
// it as its lock file (its maker, had it been set aside by mistake). So it is ended
// where this call's own lock on it, asked without waiting, is granted, whatever number
// its name holds, as long as every opener of the file sees that lock; held so until it
// is removed, it cannot be taken by a maker that had not locked it yet either. Where no
// lock can be asked, or its answer proves nothing either way (FUSE: a writer that
// reached the folder by another spelling of its path holds the file through another
// inode, and a server that handles locks itself may answer held for a lock nobody
// holds), the maker tells (`maker_gone`): there a maker named in full and proven gone
// outweighs a lock answered held. Only this name is removed: where the leftover is a
// second name of a manuscript, the manuscript keeps its own.
//
// A `temporary` that is a second name of the very file its target's name names holds
// nothing a live writer still needs (its writer's next step is to drop that name): it
// goes whoever made it, a maker this process cannot judge (another container's) or a
// live writer included, and leaves the file the one name it was written for.
bool remove_if_ended(const FileSystemOps& ops, int folder_fd, const std::string& name, const NamedMaker& owner,
                     bool temporary) {
  struct stat seen {};
  if (::fstatat(folder_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) return false;
  const std::uint64_t device = device_number(seen.st_dev);
  const auto inode = static_cast<std::uint64_t>(seen.st_ino);
  if (temporary && second_name_of_its_target(folder_fd, name, device, inode, seen.st_nlink)) {
    return still_names(folder_fd, name.c_str(), device, inode) && ops.unlink_at(folder_fd, name.c_str()) == 0;
  }
  UniqueFd fd(ops.open_at(folder_fd, name.c_str(), kLeftoverOpenFlags, 0), ops);
  bool ended = false;
  if (!fd) {
    // A file this process may not read (a replacement keeps the permission bits of the
    // manuscript it replaces) cannot be asked: its maker tells.
    if (error_kind(errno) != ErrorKind::PermissionDenied) return false;
    ended = maker_gone(ops, owner, seen);
  } else {
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || device_number(opened.st_dev) != device ||
        static_cast<std::uint64_t>(opened.st_ino) != inode) {
      return false;
    }
    const bool granted = ops.lock_file(fd.get(), F_RDLCK) == 0;
    const int refusal = granted ? 0 : errno;
    const bool unaskable = !granted && without_description_locks(refusal);
    const bool held = refusal == EAGAIN || refusal == EACCES;
    const bool trusted = ops.locks_seen_by_every_opener(fd.get());
    const NamedMaker maker = maker_of(ops, fd.get(), name, owner);
    if (granted) {
      ended = trusted || maker_gone(ops, maker, opened);
    } else if (unaskable) {
      ended = maker_gone(ops, maker, opened);
    } else if (held) {
      // Held where every opener sees the lock: a live writer's. On FUSE the answer is
      // the server's and may be wrong: a maker named in full and proven gone decides.
      ended = !trusted && maker.in_full && maker_gone(ops, maker, opened, true);
    }
    // A question that failed otherwise: left as it is.
  }
  // Looked at again right before the removal, which cannot name the file it means.
  return ended && still_names(folder_fd, name.c_str(), device, inode) && ops.unlink_at(folder_fd, name.c_str()) == 0;
}

}  // namespace

bool maker_gone_by_number(const FileSystemOps& ops, pid_t pid, const struct stat& st) {
  const std::int64_t written = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return (pid != ops.process_id() && !ops.process_exists(pid)) ||
         ops.process_started_after(pid, written + kCoarsestFileTimeNs);
}

bool maker_gone(const FileSystemOps& ops, const NamedMaker& named, const struct stat& st, bool lock_held) {
  if (!named.in_full) return maker_gone_by_number(ops, named.maker.pid, st);
  const auto state = ops.maker_state(named.maker);
  return state == MakerState::Gone || (state == MakerState::OtherBoot && !lock_held);
}

int remove_dead_leftovers(const FileSystemOps& ops, int folder_fd) {
  const auto leftovers = names_in(folder_fd, [](std::string_view name) {
    return name.starts_with('.') && (temporary_file_maker(name) || set_aside_lock_owner(name));
  });
  int removed = 0;
  for (const auto& name : leftovers) {
    NamedMaker owner;
    const auto temporary = temporary_file_maker(name);
    if (temporary) {
      owner = *temporary;
    } else if (const auto setter = set_aside_lock_owner(name)) {
      owner.maker.pid = *setter;
    } else {
      continue;
    }
    if (remove_if_ended(ops, folder_fd, name, owner, temporary.has_value())) ++removed;
  }
  // A removed second name that came back after a power loss would make its file look
  // aliased again.
  if (removed > 0) (void)ops.sync_directory(folder_fd);
  return removed;
}

std::vector<std::string> other_names_beside(const std::filesystem::path& file) {
  const auto folder = parent_folder(file.native());
  const auto own = file_name_bytes(file.native());
  struct stat st {};
  if (!folder || ::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const int folder_fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return {};
  const auto device = device_number(st.st_dev);
  const auto inode = static_cast<std::uint64_t>(st.st_ino);
  auto names = names_in(folder_fd, [&](std::string_view name) {
    return name != own && names_regular_file(folder_fd, std::string(name).c_str(), device, inode);
  });
  ::close(folder_fd);
  return names;
}

int remove_dead_leftovers_beside(const std::filesystem::path& file, const FileSystemOps& ops) {
  const auto folder = parent_folder(file.native());
  if (!folder) return 0;
  UniqueFd fd(ops.open_at(AT_FDCWD, folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0), ops);
  if (!fd) return 0;
  return remove_dead_leftovers(ops, fd.get());
}

bool remove_created_file(const FileSystemOps& ops, int folder_fd, const std::string& name, const WrittenFile& file) {
  if (!still_names(folder_fd, name.c_str(), file.device, file.inode)) return false;
  if (ops.unlink_at(folder_fd, name.c_str()) != 0) return false;
  (void)ops.sync_directory(folder_fd);
  return true;
}

WriteOutcome create_file_exclusive(const FileSystemOps& ops, int folder_fd, const std::string& name,
                                   std::string_view content, const WriteStepPoints& points) {
  (void)remove_dead_leftovers(ops, folder_fd);
  UniqueFd file(ops.open_unnamed(folder_fd, kNewFileMode), ops);
  if (!file) {
    const int error = errno;
    if (unnamed_files_unsupported(error)) return create_through_named_temporary(ops, folder_fd, name, content, points);
    return failed(WriteStep::Open, error);
  }
  give_to_folder_owner(folder_fd, file.get());
  // Until the link the file has no name: a failure or a crash leaves nothing behind.
  if (auto step = write_and_flush(ops, file.get(), content, points)) return failed(step->first, step->second);
  const WrittenFile identity = identity_of(file.get());
  if (fault_fails(points.link) || ops.link_unnamed(file.get(), folder_fd, name.c_str()) != 0) {
    return failed(WriteStep::Link, errno);
  }
  if (const int error = file.close(); error != 0) return failed(WriteStep::Write, error, identity);
  if (fault_fails(points.sync_folder) || ops.sync_directory(folder_fd) != 0) {
    return failed(WriteStep::SyncFolder, errno, identity);
  }
  return in_place(identity);
}

WriteOutcome replace_file_atomic(const FileSystemOps& ops, int folder_fd, const std::string& name,
                                 std::string_view content, std::optional<KeptFromReplaced> kept,
                                 const WriteStepPoints& points) {
  (void)remove_dead_leftovers(ops, folder_fd);
  UniqueFd file(ops.open_unnamed(folder_fd, kNewFileMode), ops);
  if (!file) {
    const int error = errno;
    if (unnamed_files_unsupported(error)) {
      return replace_through_named_temporary(ops, folder_fd, name, content, kept, points);
    }
    return failed(WriteStep::Open, error);
  }
  give_replacement(folder_fd, file.get(), kept);
  // Locked before it gets its temporary name, and held until that name is gone.
  const auto held = hold_new_file(ops, file.get());
  if (!held) return failed(WriteStep::Open, held.error());
  if (auto step = write_and_flush(ops, file.get(), content, points)) return failed(step->first, step->second);
  const WrittenFile identity = identity_of(file.get());

  // The temporary name exists only from here to the rename.
  if (fault_fails(points.link)) return failed(WriteStep::Link, EIO);
  const auto now = ops.now_unix_ns();
  if (!now) return failed(WriteStep::Link, EINVAL);
  const ProcessMaker maker = ops.this_maker();
  std::string temporary;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kNamedTemporaryAttempts) return failed(WriteStep::Link, EEXIST);
    temporary = temporary_file_name(name, maker, *now, attempt);
    if (ops.link_unnamed(file.get(), folder_fd, temporary.c_str()) == 0) break;
    if (errno != EEXIST) return failed(WriteStep::Link, errno);
  }
  auto abandon = [&](WriteStep step, int error) {
    (void)ops.unlink_at(folder_fd, temporary.c_str());
    return failed(step, error);
  };
  if (const int error = file.close(); error != 0) return abandon(WriteStep::Write, error);
  if (fault_fails(points.rename) || ops.rename_at(folder_fd, temporary.c_str(), name.c_str()) != 0) {
    return abandon(WriteStep::Rename, errno);
  }
  if (fault_fails(points.sync_folder) || ops.sync_directory(folder_fd) != 0) {
    return failed(WriteStep::SyncFolder, errno, identity);
  }
  return in_place(identity);
}

}  // namespace tarvend::files
