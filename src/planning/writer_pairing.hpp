#pragma once
// The planning repository is bound, once, to the writer that imported it: the
// application identifier, the database file, the web view's profile directory, the
// origin of the page and the window. Every planning repository command builds the
// pairing of its calling window anew; the import stores it in the import completion
// record, and later reads and commits refuse the repository when the two differ.
// Every value therefore comes from this installation and the shell, never from the
// page's own word, and must be the same on every start.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/app.hpp"
#include "common/error.hpp"

namespace tarvend::planning {

// The pairing's key, also the local-storage key under which the page kept its
// planning data before the repository existed.
inline constexpr std::string_view kPlanningKey = "morvik.planning.v1";

struct WriterPairing {
  std::string app;       // the application identifier
  std::string database;  // the database file's path
  std::string key;       // "morvik.planning.v1"
  std::string origin;    // the origin of the calling window's page
  std::string profile;   // the web view's profile directory
  std::string window;    // the calling window's label
  bool operator==(const WriterPairing&) const = default;
};

// The stored form: keys in ascending byte order.
nlohmann::json to_json(const WriterPairing& pairing);

// The pairing of `window`. Fails with the runtime paths' or the database path's text
// unchanged, or "PLANNING_SQLITE: " + the shell's text when the window's page address
// cannot be read.
Result<WriterPairing> writer_pairing(app::AppHandle& app, std::string_view window);

// The ASCII serialization of a URL's origin: scheme, host and any non-default port
// for http, https, ws, wss and ftp; "null" (an opaque origin) for every other scheme,
// the page's own asset scheme and file included, and for an address that does not
// parse. Hosts are lower-cased; internationalized and IPv6 hosts are kept as written.
std::string serialize_origin(std::string_view url);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string hash(std::string_view bytes);

// The import completion record, written once by the import: the imported envelope's
// identity and digests, and the pairing of the importing window. Keys in ascending
// byte order.
// `source_raw` is the raw source text when one was given.
nlohmann::json import_completion_record(const nlohmann::json& envelope, std::optional<std::string_view> source_raw,
                                        const WriterPairing& pairing, std::int64_t imported_at_epoch_ms);

// "2026-12-13T07:11:30+00:00", or with ".123" before the offset when the
// milliseconds are not zero.
std::string import_timestamp(std::int64_t epoch_ms);

}  // namespace tarvend::planning
