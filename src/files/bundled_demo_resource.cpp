/*
 * Loads the demo document below a resource directory and turns it into a payload for the page. A
 * load passes a row of gates, namely the directory, the file's presence, the read, the digest and
 * the encoding, and the first that fails ends it with its own code. No content is handed out
 * before the last gate.
 */
#include "files/bundled_demo_resource.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/unicode.hpp"
#include "files/fs_ops.hpp"

namespace tarvend::files {

namespace {

// Joins the parts with colons, as code:appshell-resource:detail.
std::string demo_failure_in_read_mode(std::string_view code, std::string_view detail) {
  return std::string(code) + ":" + std::string(kDemoResourceReadMode) + ":" + std::string(detail);
}

std::string sha256_upper_hex(std::string_view bytes) {
  std::string hex = digest::sha256_hex(bytes);
  // The expected digest is upper-case and compared byte by byte, so lower-case digits would never
  // match.
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// The whole file, or the system's error text (a directory fails here, not before).
std::expected<std::string, std::string> read_whole_demo_file(const std::filesystem::path& path) {
  const auto& ops = system_file_system_ops();
  UniqueFd fd(ops.open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0), ops);
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const auto n = ops.read(fd.get(), chunk, sizeof chunk);
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) return bytes;
    // A read may deliver less than a full chunk, so only n bytes are added and the loop ends at 0,
    // not at a short read.
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

nlohmann::ordered_json to_json(const BundledDemoResourcePayload& payload) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["content"] = payload.content;
  out["byteLength"] = payload.byte_length;
  out["sha256"] = payload.sha256;
  out["relativePath"] = kDemoResourceRelativePath;
  out["readMode"] = kDemoResourceReadMode;
  return out;
}

Result<BundledDemoResourcePayload> read_bundled_demo_project_import(
    const std::expected<std::filesystem::path, std::string>& resource_dir, std::string_view expected_sha256) {
  if (!resource_dir) return fail("MV15_B2_APPSHELL_RESOURCE_DIR_UNAVAILABLE:" + resource_dir.error());
  const std::filesystem::path path = *resource_dir / kDemoResourceRelativePath;
  struct stat st {};
  // Any failure of stat gives this code, a denied folder as well as a missing file.
  if (::stat(path.c_str(), &st) != 0) return fail("MV15_B2_BUNDLED_DEMO_RESOURCE_NOT_FOUND");
  auto bytes = read_whole_demo_file(path);
  if (!bytes) return fail(demo_failure_in_read_mode("MV15_B2_DEMO_RESOURCE_READ_FAILED", bytes.error()));
  // The digest is checked before the encoding: a changed file is reported as changed.
  std::string digest = sha256_upper_hex(*bytes);
  // The detail is the digest found, not the one expected.
  if (digest != expected_sha256) return fail(demo_failure_in_read_mode("MV15_B2_DEMO_RESOURCE_HASH_MISMATCH", digest));
  if (!unicode::is_valid_utf8(*bytes)) {
    return fail("MV15_B2_DEMO_RESOURCE_UTF8_INVALID:" + std::string(kDemoResourceReadMode));
  }
  BundledDemoResourcePayload payload;
  // The size must be taken before the next line moves the bytes away.
  payload.byte_length = bytes->size();
  payload.content = std::move(*bytes);
  payload.sha256 = std::move(digest);
  return payload;
}

}  // namespace tarvend::files
