// Physical identity, physical revision, line endings and the stable read.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/digest.hpp"
#include "files/codes.hpp"
#include "files/markdown_file.hpp"

namespace tarvend::files {

Result<std::string> explicit_physical_identity(const FileStatus& status) {
  // No name at all is seen only through an open handle whose file another program
  // removed or replaced meanwhile (as editors and this program's saves do, by a
  // rename over it): the file changed under the reader, it has not got two names.
  if (status.link_count == 0) return fail_code(code::kPhysicalRereadFailed);
  if (status.link_count != 1) return fail_code(code::kPhysicalIdentityAmbiguous);
  return "unix:" + digest::hex16(status.device) + ":" + digest::hex16(status.inode);
}

std::string explicit_last_write_tick(std::int64_t seconds, std::uint32_t nanoseconds) {
  return digest::hex16(static_cast<std::uint64_t>(seconds)) + ":" + digest::hex8(nanoseconds);
}

std::string fnv1a_digest_text(std::uint64_t digest) { return "fnv1a64:" + digest::hex16(digest); }

std::string fnv1a_digest_text(std::string_view bytes) { return fnv1a_digest_text(digest::fnv1a64(bytes)); }

std::string manuscript_physical_revision(std::string_view path_identity, std::string_view physical_identity,
                                         const FileStatus& status, std::uint64_t content_size,
                                         std::uint64_t content_fnv1a64) {
  std::string revision = "manuscript-physical-v2:";
  revision += fnv1a_digest_text(path_identity);
  revision += ':';
  revision += physical_identity;
  revision += ':';
  revision += digest::hex16(content_size);
  revision += ':';
  revision += explicit_last_write_tick(status.modified_seconds, status.modified_nanoseconds);
  revision += ':';
  revision += fnv1a_digest_text(content_fnv1a64);
  return revision;
}

std::string manuscript_physical_revision(std::string_view path_identity, std::string_view physical_identity,
                                         const FileStatus& status, std::string_view content) {
  return manuscript_physical_revision(path_identity, physical_identity, status, content.size(),
                                      digest::fnv1a64(content));
}

std::string manuscript_physical_revision(std::string_view path_identity, const ExplicitPhysicalFacts& facts) {
  return manuscript_physical_revision(path_identity, facts.physical_identity, facts.status, facts.bytes.size(),
                                      facts.content_fnv1a64);
}

std::string_view manuscript_line_ending(std::string_view content) {
  // Without a carriage return every line feed is a bare one: two scans at memchr's
  // speed rather than a call per line.
  if (content.find('\r') == std::string_view::npos) return content.find('\n') == std::string_view::npos ? "none" : "lf";
  bool lf = false;
  bool crlf = false;
  // Only the line feeds are looked at, found with memchr rather than byte by byte.
  for (std::size_t i = content.find('\n'); i != std::string_view::npos; i = content.find('\n', i + 1)) {
    if (i > 0 && content[i - 1] == '\r') {
      crlf = true;
    } else {
      lf = true;
    }
    if (lf && crlf) break;
  }
  if (lf && crlf) return "mixed";
  if (crlf) return "crlf";
  if (lf) return "lf";
  return "none";
}

FileStatus to_file_status(const struct ::stat& st) {
  return FileStatus{static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec),
                    static_cast<std::uint32_t>(st.st_mtim.tv_nsec),
                    device_number(st.st_dev),
                    static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_nlink),
                    static_cast<std::int64_t>(st.st_ctim.tv_sec),
                    static_cast<std::uint32_t>(st.st_ctim.tv_nsec)};
}

namespace {

std::string_view read_failure(int error_number) {
  return error_kind(error_number) == ErrorKind::PermissionDenied ? code::kPermissionDenied
                                                                 : code::kPhysicalRereadFailed;
}

// Links are never followed and a FIFO swapped in cannot block the open.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

}  // namespace

namespace {

Result<ExplicitPhysicalFacts> stable_read(const std::filesystem::path& path, std::size_t limit,
                                          const DigestedContent* expected, const FileSystemOps& ops) {
  // A second name that an ended process left (a create killed between its link and the
  // drop of its temporary name) is debris, not an alias: it goes, with the other
  // leftovers of ended processes in the folder, before the link count is judged.
  (void)remove_dead_leftovers_beside(path, ops);
  UniqueFd first(ops.open_at(AT_FDCWD, path.c_str(), kReadFlags, 0), ops);
  if (!first) return fail_code(read_failure(errno));
  struct stat raw_a {};
  if (::fstat(first.get(), &raw_a) != 0) return fail_code(read_failure(errno));
  // A count of names the kernel may have kept from before a removal (FUSE, right after
  // a sweep, this one or another process's) is asked again of the file system, which
  // brings the kernel's up to date for the looks that follow.
  if (raw_a.st_nlink != 1 && fresh_status_at(first.get(), "", AT_EMPTY_PATH, raw_a) != 0) {
    return fail_code(read_failure(errno));
  }
  if (!S_ISREG(raw_a.st_mode)) return fail_code(code::kPhysicalRereadFailed);
  const auto a = to_file_status(raw_a);
  if (a.size > limit) return fail_code(code::kFileTooLarge);
  auto identity = explicit_physical_identity(a);
  if (!identity) return fail(identity.error());

  // The digest of the revision is made in the same pass as the read, unless the bytes
  // are expected to be ones whose digest is known: they are compared instead.
  std::uint64_t digest = digest::kFnv1a64Offset;
  auto bytes = expected != nullptr
                   ? read_up_to(ops, first.get(), static_cast<std::size_t>(a.size))
                   : read_up_to(ops, first.get(), static_cast<std::size_t>(a.size), [&digest](std::string_view piece) {
                       digest = digest::fnv1a64_update(digest, piece);
                     });
  if (!bytes) return fail_code(read_failure(bytes.error()));
  if (expected != nullptr) digest = *bytes == expected->bytes ? expected->fnv1a64 : digest::fnv1a64(*bytes);

  struct stat raw_b {};
  if (::fstat(first.get(), &raw_b) != 0) return fail_code(code::kPhysicalRereadFailed);
  UniqueFd second(ops.open_at(AT_FDCWD, path.c_str(), kReadFlags, 0), ops);
  if (!second) return fail_code(read_failure(errno));
  struct stat raw_c {};
  if (::fstat(second.get(), &raw_c) != 0) return fail_code(code::kPhysicalRereadFailed);
  const auto b = to_file_status(raw_b);
  const auto c = to_file_status(raw_c);

  // Whether B and C are still the file A was is asked before their link counts: a file
  // that another replaced changed while it was read, whatever names either has now.
  for (const auto* later : {&b, &c}) {
    if (later->device != a.device || later->inode != a.inode || later->size != a.size ||
        later->modified_seconds != a.modified_seconds || later->modified_nanoseconds != a.modified_nanoseconds) {
      return fail_code(code::kPhysicalRereadFailed);
    }
  }
  if (bytes->size() != a.size) return fail_code(code::kPhysicalRereadFailed);
  for (const auto* later : {&b, &c}) {
    if (auto later_identity = explicit_physical_identity(*later); !later_identity) return fail(later_identity.error());
  }
  // A rewrite in place at the same length can leave the modification time where it
  // was (both writes in one tick of a coarse clock, or the time put back as `cp -p`
  // does), and the bytes read may then be two versions mixed; the change time moves
  // all the same. Asked after the link counts: a second name given meanwhile moves it
  // too, and stays an ambiguous identity.
  for (const auto* later : {&b, &c}) {
    if (later->changed_seconds != a.changed_seconds || later->changed_nanoseconds != a.changed_nanoseconds) {
      return fail_code(code::kPhysicalRereadFailed);
    }
  }
  return ExplicitPhysicalFacts{std::move(*bytes), b, std::move(*identity), digest};
}

}  // namespace

Result<ExplicitPhysicalFacts> read_explicit_physical_facts_with_limit(const std::filesystem::path& path,
                                                                     std::size_t limit, const FileSystemOps& ops) {
  return stable_read(path, limit, nullptr, ops);
}

Result<ExplicitPhysicalFacts> read_explicit_physical_facts_expecting(const std::filesystem::path& path,
                                                                     std::size_t limit,
                                                                     const DigestedContent& expected,
                                                                     const FileSystemOps& ops) {
  return stable_read(path, limit, &expected, ops);
}

}  // namespace tarvend::files
