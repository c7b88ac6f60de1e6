#include "common/long_text.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <utility>

namespace tarvend {

namespace {

// Past this a text moves out of the heap: a request's answer of a few kilobytes (one
// record) never pays for a mapping of its own.
constexpr std::size_t kMappedFrom = std::size_t{1} << 20;
// A mapping is made and grown in whole huge pages.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t whole_huge_pages(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

LongText::LongText(LongText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

LongText& LongText::operator=(LongText&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

LongText::~LongText() { release(); }

void LongText::release() noexcept {
  if (mapped_) {
    ::munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  mapped_ = false;
}

void LongText::grow(std::size_t needed) {
  // `needed` wrapped around: more than the address space holds.
  if (needed < size_) throw std::length_error("LongText: text too long");
  // Doubling keeps the number of steps to the logarithm of the length.
  std::size_t wanted = std::max({needed, capacity_ * 2, std::size_t{64}});
  if (!mapped_ && wanted <= kMappedFrom) {
    void* grown = std::realloc(data_, wanted);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = wanted;
    return;
  }
  wanted = whole_huge_pages(wanted);
  if (mapped_) {
    // The kernel moves the pages themselves when the mapping cannot grow where it is;
    // the huge-page advice goes with them.
    void* grown = ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = wanted;
    return;
  }
  void* region = ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) throw std::bad_alloc();
  // One fault a huge page instead of five hundred and twelve; where the system offers
  // none (or refuses the advice), the pages are ordinary ones and only slower to come.
  (void)::madvise(region, wanted, MADV_HUGEPAGE);
  if (size_ > 0) std::memcpy(region, data_, size_);
  std::free(data_);
  data_ = static_cast<char*>(region);
  capacity_ = wanted;
  mapped_ = true;
}

}  // namespace tarvend
