#include "platform/heap_policy.hpp"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace tarvend::platform {

namespace {
// The most the C library accepts as the mapping threshold on a 64-bit system.
constexpr int kKeptBytes = 32 * 1024 * 1024;

// Many times what the start's unwinding allocates (a few KB to take apart its largest
// document, a few hundred bytes of text).
constexpr std::size_t kStartReserveBytes = 256 * 1024;
void* g_start_reserve = nullptr;

void let_reserve_go() noexcept {
  std::set_new_handler(nullptr);
  std::free(g_start_reserve);
  g_start_reserve = nullptr;
}

// Called by operator new when the C library found no memory for it.
void on_no_memory() {
  let_reserve_go();
  throw std::bad_alloc();
}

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

StartMemoryReserve::StartMemoryReserve() {
  g_start_reserve = std::malloc(kStartReserveBytes);
  // Without a reserve the start runs as it would without this: each lack of memory
  // throws where it is found.
  if (g_start_reserve != nullptr) std::set_new_handler(&on_no_memory);
}

StartMemoryReserve::~StartMemoryReserve() { release(); }

void StartMemoryReserve::release() noexcept {
  if (g_start_reserve != nullptr) let_reserve_go();
}

}  // namespace tarvend::platform
