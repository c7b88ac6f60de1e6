#include "common/secret_bytes.hpp"

#include <string.h>

#include <cstring>
#include <utility>

namespace tarvend::secret {

void secure_zero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

void secure_zero(std::string& text) noexcept {
  // The bytes past the size belong to the buffer too (an earlier, longer value may
  // have left a tail there); resizing to the capacity never reallocates.
  text.resize(text.capacity());
  secure_zero(text.data(), text.size());
  text.clear();
}

SecretBytes::SecretBytes(std::string_view bytes) : size_(bytes.size()) {
  if (size_ != 0) {
    data_ = std::make_unique_for_overwrite<char[]>(size_);
    std::memcpy(data_.get(), bytes.data(), size_);
  }
}

SecretBytes SecretBytes::take(std::string& text) {
  SecretBytes out(text);
  secure_zero(text);
  return out;
}

SecretBytes::~SecretBytes() { clear(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretBytes::clear() noexcept {
  secure_zero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

}  // namespace tarvend::secret
