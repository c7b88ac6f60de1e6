#pragma once
// Key-chain slots for tests: in memory, with switches that make an operation fail,
// or succeed without effect (as a store that loses a write would), and a record of
// every slot made, by account.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"

namespace tarvend::test {

class ScriptedCredentialStore final : public platform::CredentialStore {
 public:
  platform::CredentialRead read() override;
  platform::CredentialWrite write(std::string_view bytes) override;
  platform::CredentialWrite remove() override;

  // Puts bytes in the slot without counting as a write.
  void seed(std::string_view bytes);
  // A copy of what the slot holds.
  std::optional<std::string> stored() const;

  bool fail_reads = false;
  bool fail_writes = false;
  bool fail_removes = false;
  bool lose_writes = false;    // a write reports success and stores nothing
  bool ignore_removes = false;  // a remove reports success and keeps the item
  int reads = 0;
  int writes = 0;
  int removes = 0;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

// Makes one scripted slot per account and keeps them for the test to inspect.
class ScriptedCredentialStores {
 public:
  std::shared_ptr<platform::CredentialStore> open(const std::string& account);
  // The slot made for `account` (made now if the service has not asked for it).
  ScriptedCredentialStore& slot(const std::string& account);

 private:
  std::map<std::string, std::shared_ptr<ScriptedCredentialStore>> slots_;
};

}  // namespace tarvend::test
