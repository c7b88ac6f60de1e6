#pragma once
// A text that may grow long, written once from its start to its end: the answer to a
// list of a hundred thousand records (tens of megabytes).
//
// A string that doubles copies everything it holds at every step, and each new block
// of that size comes as fresh pages the kernel must fault in and zero one by one: for
// a 70 MB answer that is more than the query's own cost. Here a short text lives in
// the heap as a string would; once it passes a megabyte it moves, once, into pages
// mapped for it alone, asked for as huge pages, which the kernel grows in place or
// moves without copying a byte. When the text is destroyed its pages are kept for the
// next long text, up to as much as the heap keeps of freed memory, so the next answer
// of a few megabytes is written into pages already there rather than fresh ones the
// kernel must fault in one by one where it gives no huge pages; the pages past that
// go back to the system, so a very long answer leaves nothing more behind.
//
// Where the system gives no memory for a growth, the text stops where it stood, takes
// no further byte and says so (`lacks_memory`): a text cut short is never an answer,
// and the writer answers the lack instead.
#include <cstddef>
#include <cstring>
#include <string_view>

namespace tarvend {

// Each growth of a long text, as a system that gives no memory for it.
inline constexpr const char* kFaultLongTextGrow = "common.long_text.grow";

class LongText {
 public:
  // The most of the pages of texts let go that are kept for the next ones, across all
  // threads: as much as the process's heap keeps of freed memory for the next request.
  static constexpr std::size_t kKeptBytes = std::size_t{32} << 20;

  LongText() = default;
  explicit LongText(std::string_view text) { append(text); }
  LongText(LongText&& other) noexcept;
  LongText& operator=(LongText&& other) noexcept;
  LongText(const LongText&) = delete;
  LongText& operator=(const LongText&) = delete;
  ~LongText();

  void append(const char* bytes, std::size_t count) {
    if (count > capacity_ - size_ && !grow(size_ + count)) return;
    if (count == 0) return;
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
  }
  void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
  void push_back(char c) {
    if (size_ == capacity_ && !grow(size_ + 1)) return;
    data_[size_++] = c;
  }
  LongText& operator+=(std::string_view bytes) {
    append(bytes);
    return *this;
  }

  // Room for at least `bytes` in all, made now.
  void reserve(std::size_t bytes) {
    if (bytes > capacity_) (void)grow(bytes);
  }

  std::size_t size() const { return size_; }
  // The length the text may reach before it grows again.
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_ != nullptr ? data_ : "", size_}; }
  // True once the text has moved into pages of its own.
  bool mapped() const { return mapped_ != 0; }
  // True once a growth found no memory: the text is cut short where it stood then.
  bool lacks_memory() const { return lacks_memory_; }

 private:
  // False where the memory cannot be had; the text then takes no further byte.
  bool grow(std::size_t needed) noexcept;
  bool refuse_growth() noexcept;
  void make_ready(std::size_t from, std::size_t needed) noexcept;
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  // In the heap, the block's length; in a mapping, how far its pages are made ready
  // for writing, which a step at a time runs ahead of the text.
  std::size_t capacity_ = 0;
  // The length of the text's mapping; 0 while it lives in the heap.
  std::size_t mapped_ = 0;
  bool lacks_memory_ = false;
};

}  // namespace tarvend
