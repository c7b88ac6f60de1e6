/*
 * Keeps the active provider/model choice and the API keys in credential stores and answers from
 * them on each request. Public methods take the mutex and work through helpers that expect it to
 * be held; it guards the stores and the revision. Changes follow one order: write or remove, raise
 * the revision, then read back before reporting success. A provider call presents the revision it
 * last saw, and resolve_snapshot hands out key and preset only if that is still current.
 */
#include "ai_gateway/configuration.hpp"

#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/unicode.hpp"

namespace tarvend::ai_gateway {
namespace {

constexpr std::string_view kNotCurated = "The active AI provider/model selection is not a canonical curated preset.";
constexpr std::string_view kKeyShapeRefused =
    "The API key must be nonblank, contain no control characters, and be at most 2048 bytes.";
constexpr std::string_view kActiveTupleUnreadable =
    "The active AI provider selection could not be read from the operating system store.";
constexpr std::string_view kStoreUnavailableForCall =
    "The operating system credential store is unavailable. No environment fallback was attempted.";
constexpr std::string_view kConfigurationChanged =
    "AI provider configuration changed before network start. Retry the invocation.";
constexpr std::string_view kMissingApiKey =
    "No API key is configured for the selected AI provider. Open Settings to add one.";
constexpr std::string_view kAppKeyShape = "The application API key has an invalid local shape.";
constexpr std::string_view kEnvironmentKeyShape = "The environment API key has an invalid local shape.";
constexpr std::string_view kKeyNotSaved = "The API key could not be saved to the operating system credential store.";
constexpr std::string_view kKeyWriteUnverified =
    "The API key write could not be verified by authoritative secure readback.";
constexpr std::string_view kKeyNotCleared = "The application API key override could not be cleared.";
constexpr std::string_view kKeyClearUnverified =
    "The API key clear could not be verified by authoritative secure readback.";
constexpr std::string_view kActiveTupleNotSaved =
    "The active AI provider/model selection could not be saved and read back safely.";

SafeAIError not_curated() { return ai_error("invalid_provider_configuration", kNotCurated, false); }
SafeAIError persistence_failed(std::string_view message) {
  return ai_error("settings_persistence_failed", message, false);
}

// Puts a store back as an earlier read found it: bytes are written again, an absent
// item is removed, and nothing is done after an earlier store error.
void restore_store_value(platform::CredentialStore& store, const platform::CredentialRead& earlier) {
  // A read has two levels: the outer one is false when the store failed, the inner one when the
  // store answered but holds no item.
  if (!earlier) return;
  if (*earlier) {
    (void)store.write((*earlier)->view());
  } else {
    (void)store.remove();
  }
}

const char* eligibility_text(Eligibility value) {
  return value == Eligibility::Eligible ? "eligible" : "blocked";
}

// Yields a JSON boolean for the two known states and the string "unknown" for the third, so a
// reader must check the field's type.
json::OrderedJson configured_state_json(ConfiguredState value) {
  switch (value) {
    case ConfiguredState::True: return true;
    case ConfiguredState::False: return false;
    case ConfiguredState::Unknown: return "unknown";
  }
  return "unknown";
}

const char* configured_source_text(ConfiguredSource value) {
  switch (value) {
    case ConfiguredSource::AppConfig: return "app_config";
    case ConfiguredSource::EnvironmentFallback: return "environment_fallback";
    case ConfiguredSource::None: return "none";
    case ConfiguredSource::Unavailable: return "unavailable";
  }
  return "unavailable";
}

const char* local_state_text(LocalConfigurationState value) {
  switch (value) {
    case LocalConfigurationState::Valid: return "valid";
    case LocalConfigurationState::InvalidShape: return "invalid_shape";
    case LocalConfigurationState::SecureStoreUnavailable: return "secure_store_unavailable";
  }
  return "secure_store_unavailable";
}

}  // namespace

// The checks run on a view into the input's buffer, and the result is a fresh copy of the trimmed
// part, made before the input is destroyed. The size limit counts bytes after trimming: a
// 2048-byte key followed by a newline passes, a 2049-byte key does not.
std::optional<SecretValue> SecretValue::from_untrusted(secret::SecretBytes input) {
  const std::string_view bytes = input.view();
  if (!unicode::is_valid_utf8(bytes)) return std::nullopt;
  const std::string_view trimmed = unicode::trim_white_space_view(bytes);
  if (trimmed.empty() || trimmed.size() > kMaxApiKeyBytes || unicode::has_control_character(trimmed)) return std::nullopt;
  return SecretValue(secret::SecretBytes(trimmed));
}

EnvironmentSecret SystemEnvironmentSecretReader::read() {
  const char* raw = std::getenv("DEEPSEEK_API_KEY");
  if (raw == nullptr) return {};
  const std::string_view value(raw);
  if (!unicode::is_valid_utf8(value)) return {EnvironmentSecret::Kind::Invalid, {}};
  // A blank variable counts as absent, so it leads to missing_api_key in resolve_snapshot and not
  // to the invalid shape error.
  if (unicode::trim_white_space_view(value).empty()) return {};
  // Length and control characters are not checked here; the callers leave that to
  // SecretValue::from_untrusted, which also trims.
  return {EnvironmentSecret::Kind::Value, secret::SecretBytes(value)};
}

std::string persisted_active_tuple_json(const PersistedActiveTuple& tuple) {
  json::OrderedJson out = json::OrderedJson::object();
  out["version"] = tuple.version;
  out["provider"] = tuple.provider;
  out["model"] = tuple.model;
  return json::dump(out);
}

std::optional<PersistedActiveTuple> parse_persisted_active_tuple(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object() || parsed->size() != 3) return std::nullopt;
  const auto& v = *parsed;
  const auto version = v.find("version");
  const auto provider = v.find("provider");
  const auto model = v.find("model");
  if (version == v.end() || provider == v.end() || model == v.end()) return std::nullopt;
  // The range is tested before the cast to eight bits: 257 would otherwise narrow to 1 and pass
  // the version check in read_active_preset. Negative and fractional numbers are not unsigned and
  // fail the first test.
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > std::numeric_limits<std::uint8_t>::max()) {
    return std::nullopt;
  }
  if (!provider->is_string() || !model->is_string()) return std::nullopt;
  return PersistedActiveTuple{static_cast<std::uint8_t>(version->get<std::uint64_t>()), provider->get<std::string>(),
                              model->get<std::string>()};
}

json::OrderedJson to_json(const ProviderConfigurationStatus& status) {
  json::OrderedJson presets = json::OrderedJson::array();
  for (const auto& preset : preset_table()) {
    if (!preset.selectable) continue;
    presets.push_back(json::OrderedJson{
        {"provider", preset.provider}, {"displayName", preset.display_name}, {"model", preset.model}});
  }
  json::OrderedJson out = json::OrderedJson::object();
  out["provider"] = status.provider;
  out["model"] = status.model;
  out["activeProvider"] = status.active_provider;
  out["activeModel"] = status.active_model;
  out["hasExplicitActiveTuple"] = status.has_explicit_active_tuple;
  out["availablePresets"] = std::move(presets);
  out["configurationRevision"] = status.configuration_revision;
  out["eligibility"] = eligibility_text(status.eligibility);
  out["effectiveConfigured"] = configured_state_json(status.effective_configured);
  out["configuredSource"] = configured_source_text(status.configured_source);
  out["appOverrideConfigured"] = configured_state_json(status.app_override_configured);
  out["localConfigurationState"] = local_state_text(status.local_configuration_state);
  // Constant, because a status is built from the stores, the environment and a local shape check;
  // nothing here asks the provider whether it accepts the key.
  out["validationState"] = "unverified";
  return out;
}

CredentialStoreFactory memory_credential_stores() {
  return [](const std::string&) -> std::shared_ptr<platform::CredentialStore> {
    return std::make_shared<platform::MemoryCredentialStore>();
  };
}

ProviderConfigurationDeps default_provider_configuration_deps() {
  ProviderConfigurationDeps deps;
  deps.open_store = [](const std::string& account) {
    return platform::make_secret_service_store(std::string(kCredentialService), account);
  };
  deps.environment = std::make_shared<SystemEnvironmentSecretReader>();
  return deps;
}

ProviderConfigurationService::ProviderConfigurationService()
    : ProviderConfigurationService(default_provider_configuration_deps()) {}

ProviderConfigurationService::ProviderConfigurationService(ProviderConfigurationDeps deps)
    : environment_(std::move(deps.environment)), endpoint_base_(std::move(deps.endpoint_base)) {
  // One slot per provider, under the account of the provider's first row.
  for (const auto& preset : preset_table()) {
    // slot() searches the list being filled, so a second row for the same provider finds the first
    // row's store and opens nothing.
    if (slot(preset.canonical_provider) == nullptr) {
      slots_.emplace_back(preset.canonical_provider, deps.open_store(preset.credential_account));
    }
  }
  active_tuple_store_ = deps.open_store(std::string(kActiveTupleAccount));
  if (!environment_) environment_ = std::make_shared<SystemEnvironmentSecretReader>();
}

// Returns null for a provider without a store. Callers dereference the result directly, which
// holds as long as their presets come from the table the constructor walked.
std::shared_ptr<platform::CredentialStore> ProviderConfigurationService::slot(CanonicalAIProvider provider) const {
  for (const auto& [key, store] : slots_) {
    if (key == provider) return store;
  }
  return nullptr;
}

void ProviderConfigurationService::raise_revision() {
  // Stops at the maximum instead of wrapping to 0, so the number never goes down. The caller must
  // hold the mutex.
  if (revision_ != std::numeric_limits<std::uint64_t>::max()) ++revision_;
}

// The verdict on one provider's key. app_override tells whether the store holds an item, even a
// malformed one, while effective tells whether a usable key was found in the store or the
// environment.
struct ProviderConfigurationService::KeyState {
  LocalConfigurationState local;
  ConfiguredSource source;
  ConfiguredState app_override;
  ConfiguredState effective;
  Eligibility eligibility;
};

// Tries the store first and the environment second, and gives back only the verdict, not the key.
// resolve_snapshot takes the same decisions with error codes in place of states, so a change to
// the order or the conditions belongs in both.
ProviderConfigurationService::KeyState ProviderConfigurationService::key_state(const ProviderPreset& preset) {
  using L = LocalConfigurationState;
  using S = ConfiguredSource;
  using C = ConfiguredState;
  auto stored = slot(preset.canonical_provider)->read();
  if (!stored) return {L::SecureStoreUnavailable, S::Unavailable, C::Unknown, C::Unknown, Eligibility::Blocked};
  if (*stored) {
    if (SecretValue::from_untrusted(std::move(**stored))) {
      return {L::Valid, S::AppConfig, C::True, C::True, Eligibility::Eligible};
    }
    // A malformed stored key blocks the provider and does not fall through to the environment:
    // app_override is True while effective is False.
    return {L::InvalidShape, S::AppConfig, C::True, C::False, Eligibility::Blocked};
  }
  // The environment stands in only for DeepSeek, and only when its item is absent.
  if (preset.canonical_provider != CanonicalAIProvider::Deepseek) {
    return {L::Valid, S::None, C::False, C::False, Eligibility::Blocked};
  }
  EnvironmentSecret environment = environment_->read();
  switch (environment.kind) {
    case EnvironmentSecret::Kind::Absent: return {L::Valid, S::None, C::False, C::False, Eligibility::Blocked};
    case EnvironmentSecret::Kind::Invalid:
      return {L::InvalidShape, S::EnvironmentFallback, C::False, C::False, Eligibility::Blocked};
    case EnvironmentSecret::Kind::Value: break;
  }
  if (SecretValue::from_untrusted(std::move(environment.value))) {
    // A usable environment key gives app_override False with effective True, a combination that no
    // stored key produces.
    return {L::Valid, S::EnvironmentFallback, C::False, C::True, Eligibility::Eligible};
  }
  return {L::InvalidShape, S::EnvironmentFallback, C::False, C::False, Eligibility::Blocked};
}

AIResult<ProviderConfigurationService::ActivePreset> ProviderConfigurationService::read_active_preset() {
  auto stored = active_tuple_store_->read();
  if (!stored) return std::unexpected(ai_error("secure_store_unavailable", kActiveTupleUnreadable, true));
  // No stored choice is a normal state: the first table row serves as the default, and the false
  // flag records that it was not chosen.
  if (!*stored) return ActivePreset{&preset_table().front(), false};
  const auto tuple = parse_persisted_active_tuple((*stored)->view());
  if (!tuple || tuple->version != 1) return std::unexpected(not_curated());
  // The stored pair is looked up again on each read, so a pair without a matching row is refused
  // instead of falling back to the default.
  const ProviderPreset* preset = provider_model_preset(tuple->provider, tuple->model);
  if (preset == nullptr) return std::unexpected(not_curated());
  return ActivePreset{preset, true};
}

// The caller must hold the mutex; std::mutex is not recursive, so the changing methods call this
// and not status(). The active choice is read even when a provider is named, because the record
// carries both, so an unreadable choice fails the whole status.
AIResult<ProviderConfigurationStatus> ProviderConfigurationService::status_locked(
    std::uint64_t revision, const std::optional<std::string>& requested_provider) {
  auto active = read_active_preset();
  if (!active) return std::unexpected(active.error());
  const ProviderPreset* target = active->preset;
  if (requested_provider) {
    // With provider A active and B requested, provider and model come from B's row, the active
    // fields from A's, and the key state is B's.
    target = provider_preset(*requested_provider);
    if (target == nullptr) return std::unexpected(not_curated());
  }
  const KeyState key = key_state(*target);
  ProviderConfigurationStatus status;
  status.provider = target->provider;
  status.model = target->model;
  status.active_provider = active->preset->provider;
  status.active_model = active->preset->model;
  status.has_explicit_active_tuple = active->explicit_choice;
  status.configuration_revision = revision;
  status.eligibility = key.eligibility;
  status.effective_configured = key.effective;
  status.configured_source = key.source;
  status.app_override_configured = key.app_override;
  status.local_configuration_state = key.local;
  return status;
}

AIResult<ProviderConfigurationStatus> ProviderConfigurationService::status(
    const std::optional<std::string>& requested_provider) {
  std::lock_guard lock(mutex_);
  return status_locked(revision_, requested_provider);
}

AIResult<ProviderConfigurationSnapshot> ProviderConfigurationService::resolve_snapshot(std::uint64_t expected_revision) {
  std::lock_guard lock(mutex_);
  // The service starts at revision 1. If a key is then saved, the revision becomes 2 and a call
  // still bringing 1 is refused before a key is read. The lock is kept to the end, so preset and
  // key belong to the revision compared here.
  if (expected_revision != revision_) {
    return std::unexpected(ai_error("configuration_changed", kConfigurationChanged, true));
  }
  auto active = read_active_preset();
  if (!active) return std::unexpected(active.error());
  const ProviderPreset& preset = *active->preset;

  std::optional<SecretValue> secret;
  bool from_environment = false;
  auto stored = slot(preset.canonical_provider)->read();
  if (!stored) return std::unexpected(ai_error("secure_store_unavailable", kStoreUnavailableForCall, true));
  if (*stored) {
    secret = SecretValue::from_untrusted(std::move(**stored));
    if (!secret) return std::unexpected(ai_error("invalid_provider_configuration", kAppKeyShape, false));
  } else if (preset.canonical_provider != CanonicalAIProvider::Deepseek) {
    return std::unexpected(ai_error("missing_api_key", kMissingApiKey, false));
  } else {
    EnvironmentSecret environment = environment_->read();
    if (environment.kind == EnvironmentSecret::Kind::Absent) {
      return std::unexpected(ai_error("missing_api_key", kMissingApiKey, false));
    }
    // An Invalid kind leaves secret empty, so the test below covers both bytes that are not UTF-8
    // and text that SecretValue refuses.
    if (environment.kind == EnvironmentSecret::Kind::Value) secret = SecretValue::from_untrusted(std::move(environment.value));
    if (!secret) return std::unexpected(ai_error("invalid_provider_configuration", kEnvironmentKeyShape, false));
    from_environment = true;
  }

  // The endpoint is changed on a copy because the table row is shared with later calls.
  ProviderPreset copy = preset;
  if (endpoint_base_) copy.endpoint = rebase_endpoint(copy.endpoint, *endpoint_base_);
  return ProviderConfigurationSnapshot{std::move(*secret), std::move(copy), revision_, from_environment};
}

AIResult<ProviderConfigurationStatus> ProviderConfigurationService::set_api_key(std::string_view provider,
                                                                                secret::SecretBytes api_key) {
  const ProviderPreset* preset = provider_preset(unicode::trim_white_space(provider));
  if (preset == nullptr) return std::unexpected(not_curated());
  auto secret = SecretValue::from_untrusted(std::move(api_key));
  if (!secret) return std::unexpected(ai_error("invalid_provider_configuration", kKeyShapeRefused, false));

  std::lock_guard lock(mutex_);
  if (!slot(preset->canonical_provider)->write(secret->text())) return std::unexpected(persistence_failed(kKeyNotSaved));
  // Raised as soon as the write succeeded, even if the checks below fail, because the store may
  // hold a new key and calls bringing the old revision have to be refused.
  raise_revision();
  auto status = status_locked(revision_, preset->provider);
  if (!status) return status;
  // Success needs a fresh read that finds a well-formed key in the store itself; an environment
  // key reports another source and would not satisfy this.
  if (status->eligibility != Eligibility::Eligible || status->configured_source != ConfiguredSource::AppConfig ||
      status->local_configuration_state != LocalConfigurationState::Valid) {
    return std::unexpected(persistence_failed(kKeyWriteUnverified));
  }
  return status;
}

AIResult<ProviderConfigurationStatus> ProviderConfigurationService::clear_api_key(std::string_view provider) {
  const ProviderPreset* preset = provider_preset(unicode::trim_white_space(provider));
  if (preset == nullptr) return std::unexpected(not_curated());

  std::lock_guard lock(mutex_);
  if (!slot(preset->canonical_provider)->remove()) return std::unexpected(persistence_failed(kKeyNotCleared));
  raise_revision();
  auto status = status_locked(revision_, preset->provider);
  if (!status) return status;
  // The store's item has to be gone, but another key may take over: with a usable DEEPSEEK_API_KEY
  // set, clearing DeepSeek's item succeeds and the returned status names the environment as the
  // source.
  if (status->local_configuration_state != LocalConfigurationState::Valid ||
      status->app_override_configured != ConfiguredState::False) {
    return std::unexpected(persistence_failed(kKeyClearUnverified));
  }
  return status;
}

AIResult<ProviderConfigurationStatus> ProviderConfigurationService::save_active_tuple(std::string_view provider,
                                                                                      std::string_view model) {
  const ProviderPreset* preset =
      provider_model_preset(unicode::trim_white_space(provider), unicode::trim_white_space(model));
  if (preset == nullptr) return std::unexpected(not_curated());
  const std::string stored_text = persisted_active_tuple_json({1, preset->provider, preset->model});

  std::lock_guard lock(mutex_);
  // Read before writing, since this is the copy from which the old choice can be put back; if it
  // cannot be read, nothing is written.
  const platform::CredentialRead earlier = active_tuple_store_->read();
  if (!earlier) return std::unexpected(persistence_failed(kActiveTupleNotSaved));
  if (!active_tuple_store_->write(stored_text)) return std::unexpected(persistence_failed(kActiveTupleNotSaved));
  raise_revision();
  const auto check = read_active_preset();
  // The flag matters as well as the row: had the item vanished, the default row could equal the
  // requested one by chance. After a restore the revision stays raised, so calls bringing the
  // older number are still refused.
  if (!check || !check->explicit_choice || !(*check->preset == *preset)) {
    restore_store_value(*active_tuple_store_, earlier);
    return std::unexpected(persistence_failed(kActiveTupleNotSaved));
  }
  return status_locked(revision_, std::nullopt);
}

AIResult<ProviderConfigurationStatus> ProviderConfigurationService::clear_active_tuple() {
  std::lock_guard lock(mutex_);
  const platform::CredentialRead earlier = active_tuple_store_->read();
  if (!earlier) return std::unexpected(persistence_failed(kActiveTupleNotSaved));
  if (!active_tuple_store_->remove()) return std::unexpected(persistence_failed(kActiveTupleNotSaved));
  raise_revision();
  const platform::CredentialRead again = active_tuple_store_->read();
  // Both a failed read and an item that is still there count as not cleared. Once the item is
  // absent, the first table row is active again.
  if (!again || *again) {
    restore_store_value(*active_tuple_store_, earlier);
    return std::unexpected(persistence_failed(kActiveTupleNotSaved));
  }
  return status_locked(revision_, std::nullopt);
}

}  // namespace tarvend::ai_gateway
