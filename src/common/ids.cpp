#include "common/ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "common/digest.hpp"

namespace tarvend::ids {

// Asked of the kernel's random source, as OpenSSL seeds its own from it: an id or
// two per command needs no generator of the program's, and setting one up was a
// tenth of a start's work.
std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t got = 0; got < count;) {
    const ssize_t n = ::getrandom(out.data() + got, count - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Without a working random source no identifier can be trusted.
    if (n <= 0) throw std::runtime_error("system random source unavailable");
    got += static_cast<std::size_t>(n);
  }
  return out;
}

std::string new_uuid_v4() {
  std::string b = random_bytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  const std::string hex = digest::to_hex_lower(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

bool is_uuid_v4(std::string_view t, bool lower_only) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    if (!(digit || lower || (!lower_only && upper))) return false;
  }
  if (t[14] != '4') return false;
  const char v = t[19];
  return v == '8' || v == '9' || v == 'a' || v == 'b' || (!lower_only && (v == 'A' || v == 'B'));
}

}  // namespace tarvend::ids
