#include "platform/heap_policy.hpp"

#include <malloc.h>

namespace tarvend::platform {

namespace {
// The most the C library accepts as the mapping threshold on a 64-bit system.
constexpr int kKeptBytes = 32 * 1024 * 1024;
}  // namespace

void keep_freed_memory_for_reuse() {
  // Setting either value also ends the library's own adjustment of both. A library
  // that does not take a value (a sanitizer's allocator) leaves its own policy.
  (void)::mallopt(M_MMAP_THRESHOLD, kKeptBytes);
  (void)::mallopt(M_TRIM_THRESHOLD, kKeptBytes);
}

void return_freed_memory() { (void)::malloc_trim(0); }

LargeRequestMark mark_if_large(std::size_t request_bytes) {
  if (request_bytes < kLargeRequestBytes) return nullptr;
  static const char kMarked = 0;
  return LargeRequestMark(&kMarked, [](const void*) { return_freed_memory(); });
}

}  // namespace tarvend::platform
