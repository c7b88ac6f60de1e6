#pragma once
// The demo project that ships in the program's resource directory: a planning
// import document the page imports as the first project of an empty workspace. It is
// handed over only when its bytes are exactly the ones this program was built with.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace tarvend::files {

inline constexpr std::string_view kDemoResourceRelativePath = "demo/west-lake-vinegar-fish/project-import.json";
// SHA-256 of the shipped demo file, upper-case hexadecimal. The page holds the same
// value and repeats the comparison; both change only with the file.
inline constexpr std::string_view kDemoResourceSha256 =
    "91944A94F726C858E4E5107508B0D10AE817403EB4C5E6FE74AAC4B23E85BFD7";
// How the file was read, named in the reply and in three error texts.
inline constexpr std::string_view kDemoResourceReadMode = "appshell-resource";

struct BundledDemoResourcePayload {
  std::string content;
  std::uint64_t byte_length = 0;
  std::string sha256;  // upper-case hexadecimal
};
nlohmann::ordered_json to_json(const BundledDemoResourcePayload& payload);

// Reads the demo file below `resource_dir` (or fails with the directory's own error)
// and checks it against `expected_sha256`, then its encoding.
Result<BundledDemoResourcePayload> read_bundled_demo_project_import(
    const std::expected<std::filesystem::path, std::string>& resource_dir,
    std::string_view expected_sha256 = kDemoResourceSha256);

}  // namespace tarvend::files
