#pragma once
// The provider configuration: the user's active provider/model choice among the
// curated presets and one API key per provider, both kept in the key chain, with
// the DeepSeek key also accepted from the environment. Reported to the page as one
// status record, and handed to each provider call as a snapshot that is refused when
// anything changed since the page last looked (the configuration revision).
//
// Keys are never cached: every status, snapshot and change reads the key chain anew.
// Every buffer that carried a key is zeroed.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai_gateway/ai_error.hpp"
#include "ai_gateway/presets.hpp"
#include "common/json.hpp"
#include "common/secret_bytes.hpp"
#include "platform/credential_store.hpp"

namespace tarvend::ai_gateway {

inline constexpr std::size_t kMaxApiKeyBytes = 2048;

// A validated API key: UTF-8, trimmed, 1 to 2048 bytes, no control characters.
class SecretValue {
 public:
  // The input is consumed (and so zeroed) whatever the outcome.
  static std::optional<SecretValue> from_untrusted(secret::SecretBytes input);
  std::string_view text() const { return bytes_.view(); }

 private:
  explicit SecretValue(secret::SecretBytes bytes) : bytes_(std::move(bytes)) {}
  secret::SecretBytes bytes_;
};

// What the environment holds for a key.
struct EnvironmentSecret {
  enum class Kind { Absent, Invalid, Value };
  Kind kind = Kind::Absent;
  secret::SecretBytes value;  // set for Value, as set (untrimmed)
};

class EnvironmentSecretReader {
 public:
  virtual ~EnvironmentSecretReader() = default;
  virtual EnvironmentSecret read() = 0;
};

// DEEPSEEK_API_KEY, read on every call: unset or blank is absent, bytes that are not
// UTF-8 are invalid.
class SystemEnvironmentSecretReader final : public EnvironmentSecretReader {
 public:
  EnvironmentSecret read() override;
};

// The stored active choice: {"version":1,"provider":…,"model":…}, read strictly.
struct PersistedActiveTuple {
  std::uint8_t version = 1;
  std::string provider;
  std::string model;
};
std::string persisted_active_tuple_json(const PersistedActiveTuple& tuple);
std::optional<PersistedActiveTuple> parse_persisted_active_tuple(std::string_view text);

enum class Eligibility { Eligible, Blocked };
enum class ConfiguredState { True, False, Unknown };
enum class ConfiguredSource { AppConfig, EnvironmentFallback, None, Unavailable };
enum class LocalConfigurationState { Valid, InvalidShape, SecureStoreUnavailable };

struct ProviderConfigurationStatus {
  std::string provider;
  std::string model;
  std::string active_provider;
  std::string active_model;
  bool has_explicit_active_tuple = false;
  std::uint64_t configuration_revision = 0;
  Eligibility eligibility = Eligibility::Blocked;
  ConfiguredState effective_configured = ConfiguredState::False;
  ConfiguredSource configured_source = ConfiguredSource::None;
  ConfiguredState app_override_configured = ConfiguredState::False;
  LocalConfigurationState local_configuration_state = LocalConfigurationState::Valid;
};

// The reply of the five configuration commands; `availablePresets` lists the nine
// selectable rows and `validationState` is always "unverified".
json::OrderedJson to_json(const ProviderConfigurationStatus& status);

// What one provider call is given.
struct ProviderConfigurationSnapshot {
  SecretValue secret;
  // A copy of the active preset, its endpoint already pointed at the loopback test
  // server when start-up was told to.
  ProviderPreset preset;
  std::uint64_t revision = 0;
  bool from_environment = false;
};

using CredentialStoreFactory = std::function<std::shared_ptr<platform::CredentialStore>(const std::string& account)>;

// What the service is made from. The desktop program takes the defaults; the
// headless program may replace the stores and point the endpoints at a loopback
// server for tests.
struct ProviderConfigurationDeps {
  CredentialStoreFactory open_store;
  std::shared_ptr<EnvironmentSecretReader> environment;
  std::optional<std::string> endpoint_base;
};

// Secret Service stores, the system environment, the providers' own hosts.
ProviderConfigurationDeps default_provider_configuration_deps();
// In-memory stores, empty at start.
CredentialStoreFactory memory_credential_stores();

class ProviderConfigurationService {
 public:
  ProviderConfigurationService();
  explicit ProviderConfigurationService(ProviderConfigurationDeps deps);

  AIResult<ProviderConfigurationStatus> status(const std::optional<std::string>& requested_provider);
  AIResult<ProviderConfigurationSnapshot> resolve_snapshot(std::uint64_t expected_revision);
  // The key is consumed (and so zeroed) whatever the outcome.
  AIResult<ProviderConfigurationStatus> set_api_key(std::string_view provider, secret::SecretBytes api_key);
  AIResult<ProviderConfigurationStatus> clear_api_key(std::string_view provider);
  AIResult<ProviderConfigurationStatus> save_active_tuple(std::string_view provider, std::string_view model);
  AIResult<ProviderConfigurationStatus> clear_active_tuple();

 private:
  struct ActivePreset {
    const ProviderPreset* preset;
    bool explicit_choice;
  };
  struct KeyState;

  AIResult<ProviderConfigurationStatus> status_locked(std::uint64_t revision,
                                                      const std::optional<std::string>& requested_provider);
  AIResult<ActivePreset> read_active_preset();
  KeyState key_state(const ProviderPreset& preset);
  std::shared_ptr<platform::CredentialStore> slot(CanonicalAIProvider provider) const;
  void raise_revision();

  std::mutex mutex_;
  std::shared_ptr<platform::CredentialStore> active_tuple_store_;
  std::vector<std::pair<CanonicalAIProvider, std::shared_ptr<platform::CredentialStore>>> slots_;
  std::shared_ptr<EnvironmentSecretReader> environment_;
  std::optional<std::string> endpoint_base_;
  std::uint64_t revision_ = 1;
};

}  // namespace tarvend::ai_gateway
