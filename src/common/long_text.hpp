#pragma once
// A text that may grow long, written once from its start to its end: the answer to a
// list of a hundred thousand records (tens of megabytes).
//
// A string that doubles copies everything it holds at every step, and each new block
// of that size comes as fresh pages the kernel must fault in and zero one by one: for
// a 70 MB answer that is more than the query's own cost. Here a short text lives in
// the heap as a string would; once it passes a megabyte it moves, once, into pages
// mapped for it alone, asked for as huge pages, which the kernel grows in place or
// moves without copying a byte. Those pages go back to the system as soon as the text
// is destroyed, so a long answer leaves nothing behind in the heap.
#include <cstddef>
#include <cstring>
#include <string_view>

namespace tarvend {

class LongText {
 public:
  LongText() = default;
  explicit LongText(std::string_view text) { append(text); }
  LongText(LongText&& other) noexcept;
  LongText& operator=(LongText&& other) noexcept;
  LongText(const LongText&) = delete;
  LongText& operator=(const LongText&) = delete;
  ~LongText();

  void append(const char* bytes, std::size_t count) {
    if (count > capacity_ - size_) grow(size_ + count);
    if (count == 0) return;
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
  }
  void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
  void push_back(char c) {
    if (size_ == capacity_) grow(size_ + 1);
    data_[size_++] = c;
  }
  LongText& operator+=(std::string_view bytes) {
    append(bytes);
    return *this;
  }

  // Room for at least `bytes` in all, made now.
  void reserve(std::size_t bytes) {
    if (bytes > capacity_) grow(bytes);
  }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_ != nullptr ? data_ : "", size_}; }
  // True once the text has moved into pages of its own.
  bool mapped() const { return mapped_; }

 private:
  void grow(std::size_t needed);
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace tarvend
