#include "platform/heap_policy.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace tarvend::platform {

namespace {
// The most the C library accepts as the mapping threshold on a 64-bit system.
constexpr int kKeptBytes = 32 * 1024 * 1024;

// Many times what the start's unwinding allocates (a few KB to take apart its largest
// document, a few hundred bytes of text).
constexpr std::size_t kStartReserveBytes = 256 * 1024;
// The reserve, while a start holds one; any thread's lack of memory may let it go.
std::atomic<void*> g_start_reserve{nullptr};
// Whether a start is running with a reserve to renew.
std::atomic<bool> g_start_running{false};

void let_reserve_go() noexcept { std::free(g_start_reserve.exchange(nullptr)); }

// Called by operator new when the C library found no memory for it. Without a reserve
// left it throws all the same, as operator new does with no handler.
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
  g_start_reserve.store(std::malloc(kStartReserveBytes));
  // Without a reserve the start runs as it would without this: each lack of memory
  // throws where it is found.
  if (g_start_reserve.load() == nullptr) return;
  g_start_running.store(true);
  std::set_new_handler(&on_no_memory);
}

StartMemoryReserve::~StartMemoryReserve() { release(); }

void StartMemoryReserve::release() noexcept {
  if (!g_start_running.exchange(false)) return;
  std::set_new_handler(nullptr);
  let_reserve_go();
}

void renew_start_reserve() noexcept {
  if (!g_start_running.load() || g_start_reserve.load() != nullptr) return;
  void* taken = std::malloc(kStartReserveBytes);
  void* none = nullptr;
  if (taken != nullptr && !g_start_reserve.compare_exchange_strong(none, taken)) std::free(taken);
}

}  // namespace tarvend::platform
