/*
 * Holds one credential in memory under a mutex: a read hands out a clone, or an empty optional
 * when none is held, and a write replaces the value.
 */
#include "platform/credential_store.hpp"

namespace tarvend::platform {

CredentialRead MemoryCredentialStore::read() {
  std::lock_guard lock(mutex_);
  if (!value_) return std::optional<secret::SecretBytes>();
  return std::optional<secret::SecretBytes>(value_->clone());
}

CredentialWrite MemoryCredentialStore::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  value_.emplace(bytes);
  return {};
}

CredentialWrite MemoryCredentialStore::remove() {
  std::lock_guard lock(mutex_);
  value_.reset();
  return {};
}

}  // namespace tarvend::platform
