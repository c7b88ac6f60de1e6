#pragma once
// Reading the store's neighbours as SQLite lays them out: its numbers are big-endian,
// and its readers stop quietly at a short read.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace tarvend::store::file_bytes {

inline std::uint32_t big_endian(const unsigned char* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         std::uint32_t{at[3]};
}

// Reads exactly `size` bytes at `offset`: false at the end of the file, or with `error`
// set on an error.
inline bool read_at(int fd, unsigned char* out, std::size_t size, std::uint64_t offset, int& error) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace tarvend::store::file_bytes
