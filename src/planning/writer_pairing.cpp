/*
 * Builds the identity of the window that works with the planning data, and the record an import
 * leaves behind. writer_pairing gathers the values from the shell and the selected paths, with
 * serialize_origin reducing the page address to its origin, and import_completion_record embeds
 * the result beside digests of the imported data. Pairings are compared field by field as exact
 * text, so a change in how a path, origin or key is written makes an already stored pairing
 * differ.
 */
#include "planning/writer_pairing.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "app/runtime_paths.hpp"
#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "platform/shell.hpp"
#include "planning/transaction.hpp"
#include "store/db.hpp"

namespace tarvend::planning {

using nlohmann::json;

namespace {

// The pairing is stored as JSON, which needs UTF-8, while a native path is in the platform's own
// encoding.
std::string pairing_path_text(const std::filesystem::path& path) { return unicode::to_utf8_lossy(path.native()); }

struct SpecialScheme {
  std::string_view name;
  int default_port;
};

// The URL standard's special schemes that have a tuple origin (file's is opaque).
constexpr std::array<SpecialScheme, 5> kOriginSchemes = {{
    {"ftp", 21}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be negative
// and count as spaces.
bool is_url_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

json to_json(const WriterPairing& pairing) {
  // A default nlohmann object is a sorted map, so the key order does not depend on the order of
  // these assignments.
  json out = json::object();
  out["app"] = pairing.app;
  out["database"] = pairing.database;
  out["key"] = pairing.key;
  out["origin"] = pairing.origin;
  out["profile"] = pairing.profile;
  out["window"] = pairing.window;
  return out;
}

std::string serialize_origin(std::string_view url) {
  constexpr std::string_view kOpaque = "null";
  // Leading and trailing C0 controls and spaces are not part of a URL.
  while (!url.empty() && is_url_c0_or_space(url.front())) url.remove_prefix(1);
  while (!url.empty() && is_url_c0_or_space(url.back())) url.remove_suffix(1);

  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::string(kOpaque);
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // Digits, plus, minus and dot are allowed only after the first character, so "1http:" is
    // opaque.
    if (!(alpha || (i > 0 && other))) return std::string(kOpaque);
    scheme.push_back(ascii_lower(c));
  }
  // The table holds lower-case names, which is why the scheme was lowered while it was collected:
  // "HTTPS" finds "https".
  const auto special = std::find_if(kOriginSchemes.begin(), kOriginSchemes.end(),
                                    [&](const SpecialScheme& s) { return s.name == scheme; });
  if (special == kOriginSchemes.end()) return std::string(kOpaque);

  // Special schemes take any run of slashes or backslashes before the authority.
  std::string_view rest = url.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  // Credentials are not part of an origin. They end at the last at sign, so "user:pw@host:8080"
  // leaves "host:8080", and cutting here keeps the colon in them from being taken for the port's.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host contains colons itself, so the port is looked for only after the closing
  // bracket: "[::1]:8080" splits into "[::1]" and "8080".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::string(kOpaque);
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::string(kOpaque);
      port = after.substr(1);
    }
  } else if (const auto sep = authority.rfind(':'); sep != std::string_view::npos) {
    host = authority.substr(0, sep);
    port = authority.substr(sep + 1);
  }
  if (host.empty()) return std::string(kOpaque);

  std::string out = scheme + "://";
  for (char c : host) out.push_back(ascii_lower(c));
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be a number in range: "80a" stops early, "70000" is too large, and a
    // value that overflows sets the error code.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::string(kOpaque);
    if (static_cast<int>(value) != special->default_port) out += ":" + std::to_string(value);
  }
  return out;
}

Result<WriterPairing> writer_pairing(app::AppHandle& app, std::string_view window) {
  WriterPairing pairing;
  pairing.app = app.shell().identifier();
  auto paths = app::runtime_paths::selected(app);
  if (!paths) return fail(paths.error());
  pairing.profile = pairing_path_text(paths->webview_profile_dir);
  auto url = app.shell().window_url(window);
  if (!url) return fail(err(url.error()));
  pairing.origin = serialize_origin(*url);
  pairing.window = std::string(window);
  pairing.key = std::string(kPlanningKey);
  auto database = store::database_path(app);
  if (!database) return fail(database.error());
  pairing.database = pairing_path_text(*database);
  return pairing;
}

std::string hash(std::string_view bytes) { return digest::sha256_hex(bytes); }

std::string import_timestamp(std::int64_t epoch_ms) {
  std::string text = time::rfc3339_utc_millis(epoch_ms);  // "...SS.mmmZ"
  // The Z has to go first, or the text would not end in ".000" for the next test. "07:11:30.000Z"
  // becomes "07:11:30+00:00", and "07:11:30.120Z" keeps its three digits as "07:11:30.120+00:00".
  if (text.ends_with('Z')) text.pop_back();
  if (text.ends_with(".000")) text.resize(text.size() - 4);
  return text + "+00:00";
}

json import_completion_record(const json& envelope, std::optional<std::string_view> source_raw,
                              const WriterPairing& pairing, std::int64_t imported_at_epoch_ms) {
  // Copies a member with whatever type it has. A missing member, or an envelope that is not an
  // object, gives null, so the record has the same keys in every case.
  const auto member = [&](std::string_view key) {
    const auto it = envelope.is_object() ? envelope.find(key) : envelope.end();
    return it == envelope.end() ? json(nullptr) : *it;
  };
  json record = json::object();
  record["importedAt"] = import_timestamp(imported_at_epoch_ms);
  // The envelope's canonical text: compact, keys sorted at every depth.
  record["importedDigest"] = hash(tarvend::json::dump(envelope));
  record["pairing"] = to_json(pairing);
  record["protocol"] = 1;
  // This digest covers the source bytes exactly as given, whereas importedDigest covers the
  // re-serialized envelope, so the two can differ for the same data. Without a source text it is
  // null and sourceKind reads "fresh".
  record["sourceDigest"] = source_raw ? json(hash(*source_raw)) : json(nullptr);
  record["sourceEnvelopeVersion"] = 1;
  record["sourceEpoch"] = member("repositoryEpoch");
  record["sourceKey"] = kPlanningKey;
  record["sourceKind"] = source_raw ? "envelope-v1" : "fresh";
  record["sourceRevision"] = member("revision");
  record["sourceSchemaVersion"] = 1;
  record["targetSchemaAtImport"] = 60;
  return record;
}

}  // namespace tarvend::planning
