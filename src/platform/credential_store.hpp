#pragma once
// One secret slot in the desktop key chain: read, write (replacing what is there)
// and remove. "Absent" and "the store cannot be used" are different answers: the
// caller must never mistake a store it cannot reach for an empty one.
//
// The production store is the Secret Service (libsecret over the session D-Bus);
// an in-memory store stands in for it in tests. Nothing here ever falls back to a
// file or anywhere else.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret_bytes.hpp"

namespace tarvend::platform {

// The store could not be used (no session bus, no Secret Service, a locked or
// missing collection, a refused call). `detail` is for diagnostics in tests only;
// it never reaches the page.
struct CredentialStoreError {
  std::string detail;
};

using CredentialRead = std::expected<std::optional<secret::SecretBytes>, CredentialStoreError>;
using CredentialWrite = std::expected<void, CredentialStoreError>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored bytes, nullopt when there is no item, or a store error.
  virtual CredentialRead read() = 0;
  // Stores `bytes`, replacing an existing item.
  virtual CredentialWrite write(std::string_view bytes) = 0;
  // Removes the item; removing an absent item succeeds.
  virtual CredentialWrite remove() = 0;
};

// A slot held in this process only, empty at start; its bytes are zeroed when they
// are replaced, removed or dropped.
class MemoryCredentialStore final : public CredentialStore {
 public:
  CredentialRead read() override;
  CredentialWrite write(std::string_view bytes) override;
  CredentialWrite remove() override;

 private:
  std::mutex mutex_;
  std::optional<secret::SecretBytes> value_;
};

// The Secret Service item with the attributes service = `service` and account =
// `account` in the default collection. Every call goes to the service anew.
std::shared_ptr<CredentialStore> make_secret_service_store(std::string service, std::string account);

}  // namespace tarvend::platform
