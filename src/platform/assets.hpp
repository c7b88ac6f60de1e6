#pragma once
// The front end's files, embedded in the program Brotli-compressed (RFC 7932) and
// served decompressed by their path. The table itself is generated at build time
// from frontend/ (see embedded_asset_table); the lookup works on any table, so it
// is tested without a window.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvend::platform {

struct EmbeddedAsset {
  std::string_view path;  // the key the web view requests, beginning with "/"
  std::span<const unsigned char> compressed;
  std::size_t size = 0;  // bytes after decompression
};

struct ServedAsset {
  std::string bytes;
  std::string content_type;
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const EmbeddedAsset> entries) : entries_(entries) {}

  std::span<const EmbeddedAsset> entries() const { return entries_; }

  // The entry whose key is exactly `path`; no normalisation, so "/a/../b" or a key
  // without its leading "/" is simply not in the table.
  const EmbeddedAsset* find(std::string_view path) const;

  // nullopt: no such key. An error: the entry is damaged (it does not decompress to
  // exactly its recorded size).
  std::optional<Result<ServedAsset>> serve(std::string_view path) const;

 private:
  std::span<const EmbeddedAsset> entries_;
};

// Decompresses one Brotli stream that must yield exactly `expected_size` bytes.
Result<std::string> brotli_decompress(std::span<const unsigned char> compressed, std::size_t expected_size);

// The MIME type the web view is told for a key, from its extension.
std::string content_type_for(std::string_view path);

// The table built into the program from frontend/.
const AssetTable& embedded_asset_table();

}  // namespace tarvend::platform
