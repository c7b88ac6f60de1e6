#pragma once
// Secrets in memory: buffers that are overwritten with zeros before they are freed,
// with a zeroing the compiler cannot drop. A secret is never copied implicitly:
// SecretBytes moves, and every other buffer that carried one is zeroed by its owner
// with `secure_zero` as soon as it is no longer needed.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarvend::secret {

// Overwrites the bytes with zeros; never optimised away.
void secure_zero(void* data, std::size_t size) noexcept;
// Zeros the whole buffer of `text` (its capacity, not only its size) and empties it.
void secure_zero(std::string& text) noexcept;

class SecretBytes {
 public:
  SecretBytes() = default;
  // Copies `bytes` into a buffer of exactly their size.
  explicit SecretBytes(std::string_view bytes);
  // Copies `text` and zeros it.
  static SecretBytes take(std::string& text);
  ~SecretBytes();

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // An explicit copy, for the rare place that must hand one on and keep one.
  SecretBytes clone() const { return SecretBytes(view()); }
  void clear() noexcept;

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

}  // namespace tarvend::secret
