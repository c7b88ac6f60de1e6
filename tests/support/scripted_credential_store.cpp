/*
 * Keeps each account's secret in memory and lets a test steer the outcome of its operations. Each
 * operation locks, counts itself, checks its failure switch and only then touches the value, so a
 * failed attempt is counted too and leaves the slot unchanged.
 */
#include "scripted_credential_store.hpp"

namespace tarvend::test {

platform::CredentialRead ScriptedCredentialStore::read() {
  std::lock_guard lock(mutex_);
  ++reads;
  if (fail_reads) return std::unexpected(platform::CredentialStoreError{"scripted read failure"});
  // An empty slot is a successful read of nothing, distinct from the error above.
  if (!value_) return std::optional<secret::SecretBytes>();
  return std::optional<secret::SecretBytes>(secret::SecretBytes(*value_));
}

platform::CredentialWrite ScriptedCredentialStore::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  ++writes;
  if (fail_writes) return std::unexpected(platform::CredentialStoreError{"scripted write failure"});
  if (!lose_writes) value_ = std::string(bytes);
  return {};
}

platform::CredentialWrite ScriptedCredentialStore::remove() {
  std::lock_guard lock(mutex_);
  ++removes;
  if (fail_removes) return std::unexpected(platform::CredentialStoreError{"scripted remove failure"});
  if (!ignore_removes) value_.reset();
  return {};
}

void ScriptedCredentialStore::seed(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  value_ = std::string(bytes);
}

std::optional<std::string> ScriptedCredentialStore::stored() const {
  std::lock_guard lock(mutex_);
  return value_;
}

std::shared_ptr<platform::CredentialStore> ScriptedCredentialStores::open(const std::string& account) {
  // Indexing inserts a null pointer for a new account, filled below; opening the same account
  // again gives the same slot.
  auto& slot = slots_[account];
  if (!slot) slot = std::make_shared<ScriptedCredentialStore>();
  return slot;
}

ScriptedCredentialStore& ScriptedCredentialStores::slot(const std::string& account) {
  // The cast holds because open() puts only ScriptedCredentialStore objects in the map.
  return *std::static_pointer_cast<ScriptedCredentialStore>(open(account));
}

}  // namespace tarvend::test
