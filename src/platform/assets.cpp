/*
 * Looks up an embedded file by its exact path, unpacks it and pairs the bytes with a MIME type.
 * serve() goes through find(), then brotli_decompress(), then content_type_for(), and stops early
 * when the key is absent or the stream is bad. Nothing is cached, so each call unpacks into a new
 * string. The recorded size sets the output buffer and also checks the entry: a stream that yields
 * more or fewer bytes is an error.
 */
#include "platform/assets.hpp"

#include <brotli/decode.h>

#include <array>

namespace tarvend::platform {

// Scans in table order, so the first of two equal keys wins. The pointer leads into the array
// behind the span and is good for as long as that array lives.
const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  for (const auto& entry : entries_) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

std::optional<Result<ServedAsset>> AssetTable::serve(std::string_view path) const {
  const EmbeddedAsset* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  auto bytes = brotli_decompress(entry->compressed, entry->size);
  if (!bytes) return Result<ServedAsset>(fail("embedded asset " + std::string(path) + " is damaged: " + bytes.error()));
  return Result<ServedAsset>(ServedAsset{std::move(*bytes), content_type_for(path)});
}

Result<std::string> brotli_decompress(std::span<const unsigned char> compressed, std::size_t expected_size) {
  std::string out(expected_size, '\0');
  // One extra byte of room shows a stream that is longer than recorded.
  std::string spill(1, '\0');
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail("brotli decoder could not be created");

  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::size_t available_out = out.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  BrotliDecoderResult result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                                             &next_out, nullptr);
  bool too_long = false;
  if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t spill_out = spill.size();
    auto* next_spill = reinterpret_cast<std::uint8_t*>(spill.data());
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &spill_out, &next_spill, nullptr);
    too_long = spill_out == 0;
  }
  // Read before the state is destroyed, because the code is kept in it.
  const BrotliDecoderErrorCode code = BrotliDecoderGetErrorCode(state);
  BrotliDecoderDestroyInstance(state);

  if (too_long) return fail("more than the recorded " + std::to_string(expected_size) + " bytes");
  if (result == BROTLI_DECODER_RESULT_ERROR) return fail(std::string("invalid stream: ") + BrotliDecoderErrorString(code));
  // The whole input was offered at once, so a decoder that still wants more has a stream that was
  // cut short.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return fail("truncated stream");
  // With 10 bytes recorded and 7 produced, available_out is 3 and the message says 7 bytes instead
  // of 10.
  if (available_out != 0) {
    return fail(std::to_string(expected_size - available_out) + " bytes instead of the recorded " +
                std::to_string(expected_size));
  }
  if (available_in != 0) return fail("trailing bytes after the stream");
  return out;
}

std::string content_type_for(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  // Module scripts are refused unless served with a JavaScript type.
  static constexpr std::array<Type, 12> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".md", "text/markdown"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
  }};
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto& type : kTypes) {
    // The strict size test gives a file named just ".js" no script type. Case counts: "a.JS" falls
    // through to the octet stream.
    if (name.size() > type.extension.size() && name.ends_with(type.extension)) return std::string(type.mime);
  }
  return "application/octet-stream";
}

}  // namespace tarvend::platform
