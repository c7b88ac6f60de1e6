#include "common/long_text.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <type_traits>
#include <utility>

#include "common/fault_point.hpp"

namespace tarvend {

namespace {

// Past this a text moves out of the heap: a request's answer of a few kilobytes (one
// record) never pays for a mapping of its own.
constexpr std::size_t kMappedFrom = std::size_t{1} << 20;
// A mapping is made and grown in whole huge pages.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Pages of finished texts are kept, up to LongText::kKeptBytes, so an answer of a few
// megabytes is written into pages already faulted in, as a heap string's would be. A
// longer text keeps its first part for the next one and gives the rest back. Texts
// finished on several threads at once each keep theirs, within the same bound.
constexpr std::size_t kKeptBytes = LongText::kKeptBytes;
constexpr std::size_t kKeptMappings = 4;
// What is kept of a longer mapping ends on a huge page, as the mapping itself does.
static_assert(kKeptBytes % kHugePage == 0);

// Longer than this, a length doubled and rounded up to whole huge pages wraps around.
constexpr std::size_t kLongest = static_cast<std::size_t>(PTRDIFF_MAX) / 2;

std::size_t whole_huge_pages(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

struct Mapping {
  char* data = nullptr;
  std::size_t capacity = 0;
};

// The mappings of finished texts whose pages are kept, shared by every thread.
class KeptMappings {
 public:
  // The largest kept mapping, or none: the one with the most pages faulted in.
  Mapping take() {
    const std::lock_guard lock(mutex_);
    Mapping* largest = find([](const Mapping& kept, const Mapping& best) { return kept.capacity > best.capacity; });
    if (largest == nullptr) return {};
    bytes_ -= largest->capacity;
    return std::exchange(*largest, Mapping{});
  }

  // Keeps the mapping's first kKeptBytes and gives the rest back. The pages just let
  // go are kept before any kept earlier: the smallest of those go back to make room,
  // so the next long text is written where the last one was.
  void give(Mapping mapping) noexcept {
    if (mapping.capacity > kKeptBytes) {
      (void)::munmap(mapping.data + kKeptBytes, mapping.capacity - kKeptBytes);
      mapping.capacity = kKeptBytes;
    }
    std::array<Mapping, kKeptMappings> let_go{};
    {
      const std::lock_guard lock(mutex_);
      const auto smaller = [](const Mapping& kept, const Mapping& best) { return kept.capacity < best.capacity; };
      // Ends at the latest once none is kept: the mapping is no longer than kKeptBytes.
      for (std::size_t n = 0;; ++n) {
        if (Mapping* const free = find_free(); free != nullptr && bytes_ + mapping.capacity <= kKeptBytes) {
          *free = mapping;
          bytes_ += mapping.capacity;
          break;
        }
        Mapping& smallest = *find(smaller);
        bytes_ -= smallest.capacity;
        let_go[n] = std::exchange(smallest, Mapping{});
      }
    }
    for (const Mapping& out : let_go) {
      if (out.data != nullptr) (void)::munmap(out.data, out.capacity);
    }
  }

 private:
  // The kept mapping that `better` puts before every other, or none when none is kept.
  template <class Better>
  Mapping* find(Better better) {
    Mapping* found = nullptr;
    for (Mapping& kept : kept_) {
      if (kept.data != nullptr && (found == nullptr || better(kept, *found))) found = &kept;
    }
    return found;
  }

  Mapping* find_free() {
    for (Mapping& kept : kept_) {
      if (kept.data == nullptr) return &kept;
    }
    return nullptr;
  }

  std::mutex mutex_;
  std::array<Mapping, kKeptMappings> kept_{};
  std::size_t bytes_ = 0;
};

// Never destroyed, so a text let go while the process exits still finds it; what it
// keeps then goes with the process.
static_assert(std::is_trivially_destructible_v<KeptMappings>);
constinit KeptMappings kept_mappings;

}  // namespace

LongText::LongText(LongText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      lacks_memory_(std::exchange(other.lacks_memory_, false)) {}

LongText& LongText::operator=(LongText&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    lacks_memory_ = std::exchange(other.lacks_memory_, false);
  }
  return *this;
}

LongText::~LongText() { release(); }

void LongText::release() noexcept {
  if (mapped_ != 0) {
    kept_mappings.give({data_, mapped_});
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  mapped_ = 0;
  lacks_memory_ = false;
}

bool LongText::refuse_growth() noexcept {
  lacks_memory_ = true;
  // No room is left, so every later byte comes to grow, which refuses it: nothing
  // shorter that still fits is written after the bytes that did not.
  capacity_ = size_;
  return false;
}

bool LongText::grow(std::size_t needed) noexcept {
  if (lacks_memory_ || fault::hit(kFaultLongTextGrow)) return refuse_growth();
  // `needed` wrapped around, or is more than the address space holds.
  if (needed < size_ || needed > kLongest) return refuse_growth();
  if (needed <= mapped_) {
    make_ready(capacity_, needed);
    return true;
  }
  // Doubling keeps the number of steps to the logarithm of the length.
  std::size_t wanted = std::max({needed, std::max(capacity_, mapped_) * 2, std::size_t{64}});
  if (mapped_ == 0 && wanted <= kMappedFrom) {
    void* grown = std::realloc(data_, wanted);
    if (grown == nullptr) return refuse_growth();
    data_ = static_cast<char*>(grown);
    capacity_ = wanted;
    return true;
  }
  wanted = whole_huge_pages(wanted);
  Mapping mapping = mapped_ != 0 ? Mapping{data_, mapped_} : kept_mappings.take();
  if (mapping.data == nullptr) {
    void* region = ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return refuse_growth();
    // One fault a huge page instead of five hundred and twelve; where the system
    // offers none (or refuses the advice), the pages are ordinary ones and only slower
    // to come. The advice stays with the mapping through every move and reuse.
    (void)::madvise(region, wanted, MADV_HUGEPAGE);
    mapping = {static_cast<char*>(region), wanted};
  } else if (mapping.capacity < wanted) {
    // The kernel moves the pages themselves when the mapping cannot grow where it is.
    void* grown = ::mremap(mapping.data, mapping.capacity, wanted, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) {
      // A mapping taken for this text is not lost: the next text may grow it.
      if (mapped_ == 0) kept_mappings.give(mapping);
      return refuse_growth();
    }
    mapping = {static_cast<char*>(grown), wanted};
  }
  const bool leaves_heap = mapped_ == 0;
  // How much of the mapping is ready: none of one the text only now comes to.
  const std::size_t ready = leaves_heap ? 0 : capacity_;
  char* const before = std::exchange(data_, mapping.data);
  mapped_ = mapping.capacity;
  make_ready(ready, needed);
  if (leaves_heap) {
    // Its bytes so far are copied, once.
    if (size_ > 0) std::memcpy(data_, before, size_);
    std::free(before);
  }
  return true;
}

void LongText::make_ready(std::size_t from, std::size_t needed) noexcept {
  // A step of a huge page past what is needed: the text's pages, and no more than a
  // step beyond, are resident as it grows.
  capacity_ = std::min(mapped_, whole_huge_pages(needed));
  // Pages the text has not touched yet are faulted in by one call rather than a
  // fault each, which costs the most where the system gives no huge pages; pages
  // kept from an earlier text are already there. A kernel without the call leaves
  // them to come one fault at a time.
  (void)::madvise(data_ + from, capacity_ - from, MADV_POPULATE_WRITE);
}

}  // namespace tarvend
