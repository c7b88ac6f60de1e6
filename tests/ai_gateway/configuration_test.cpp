// The provider configuration over scripted key-chain slots: the status record, the
// active choice, the keys, the snapshot a call takes, and what each failing store
// operation leaves behind.
#include <nlohmann/json.hpp>

#include "ai_gateway_fixture.hpp"

namespace tarvend::test::ai_gateway {
namespace {

using Kind = gw::EnvironmentSecret::Kind;

// Saving a choice, asking for a status, setting a key and taking a snapshot share this text.
// Errors are compared as whole records, so a change of wording in the service has to be made here
// too.
const std::string kNotCuratedText = "The active AI provider/model selection is not a canonical curated preset.";
const std::string kChoiceNotSavedText = "The active AI provider/model selection could not be saved and read back safely.";

// Turns a status result into plain json, or into null when the result is an error. It uses EXPECT
// because an ASSERT cannot stand in a function that returns a value. Parsing the dumped text again
// gives an object with sorted keys, so comparisons made through this helper do not see the member
// order.
json status_json(const gw::AIResult<gw::ProviderConfigurationStatus>& status) {
  EXPECT_TRUE(status.has_value()) << (status ? "" : gw::to_text(status.error()));
  return status ? json::parse(tarvend::json::dump(gw::to_json(*status))) : json();
}

// The last member stays empty and retryable defaults to false, so a test that expects a retryable
// error has to say so.
gw::SafeAIError safe_error(const std::string& code, const std::string& message, bool retryable = false) {
  return gw::SafeAIError{code, message, retryable, std::nullopt};
}

// The revision is read out of a status, which needs a readable and curated active choice. A test
// that makes the tuple slot fail its reads must turn that off before it calls this.
std::uint64_t revision_of(ConfigurationUnderTest& t) {
  return status_json(t.service->status(std::nullopt))["configurationRevision"].get<std::uint64_t>();
}

}  // namespace

TEST(ProviderConfiguration, AFreshSystemReportsTheDefaultPresetBlockedAtRevisionOne) {
  ConfigurationUnderTest t;
  const json expected = fresh_status();
  EXPECT_EQ(status_json(t.service->status(std::nullopt)), expected);
  // The reply keeps its declared member order.
  const auto status = t.service->status(std::nullopt);
  // The status is taken a second time as the typed record, because status_json has lost the member
  // order that is checked here.
  ASSERT_TRUE(status);
  std::vector<std::string> keys;
  const auto reply = gw::to_json(*status);
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "model", "activeProvider", "activeModel",
                                            "hasExplicitActiveTuple", "availablePresets", "configurationRevision",
                                            "eligibility", "effectiveConfigured", "configuredSource",
                                            "appOverrideConfigured", "localConfigurationState", "validationState"}));
}

TEST(ProviderConfiguration, TheActiveChoiceIsStoredTrimmedAndARequestedProviderGetsItsDefaultPreset) {
  ConfigurationUnderTest t;
  // Spaces and tabs around both names are dropped before the lookup, so the pair qwen and
  // qwen3.7-plus is what gets stored.
  const json saved = status_json(t.service->save_active_tuple(" qwen ", "\tqwen3.7-plus "));
  // The item is compared as text, which fixes its member order and its compact form as well as its
  // values.
  EXPECT_EQ(t.tuple_slot().stored(), R"({"version":1,"provider":"qwen","model":"qwen3.7-plus"})");
  EXPECT_EQ(saved["activeProvider"], "qwen");
  EXPECT_EQ(saved["provider"], "qwen");
  EXPECT_EQ(saved["hasExplicitActiveTuple"], true);
  // A fresh service stands at revision 1 and the save adds one.
  EXPECT_EQ(saved["configurationRevision"], 2);

  // The provider is known, but hy3 is not a curated model of it. The pair is judged as a whole.
  EXPECT_EQ(t.service->save_active_tuple("tencent_tokenhub", "hy3").error(), safe_error("invalid_provider_configuration", kNotCuratedText));
  ASSERT_TRUE(t.service->save_active_tuple("tencent_tokenhub", "minimax-m3"));
  // The revision was 2 after the first save. The refused pair adds nothing and the accepted one
  // brings it to 3.
  EXPECT_EQ(revision_of(t), 3u) << "a refused choice changes nothing";

  // Asked for a provider, the status reports that provider's default preset.
  const json tencent = status_json(t.service->status(std::string("tencent_tokenhub")));
  // The active choice belongs to this same provider, yet model shows the default preset and only
  // activeModel shows the choice in force.
  EXPECT_EQ(tencent["model"], "glm-5.1");
  EXPECT_EQ(tencent["activeModel"], "minimax-m3");
  // Unlike save_active_tuple, the status does not trim the name or ignore its case, and an empty
  // name is refused instead of being read as no name.
  for (const char* bad : {"Kimi", " kimi", ""}) {
    EXPECT_EQ(t.service->status(std::string(bad)).error(), safe_error("invalid_provider_configuration", kNotCuratedText)) << bad;
  }

  const json cleared = status_json(t.service->clear_active_tuple());
  // Without a stored choice the service falls back to the default preset. The clear counts as a
  // change too, from 3 to 4.
  EXPECT_EQ(cleared["activeProvider"], "deepseek");
  EXPECT_EQ(cleared["hasExplicitActiveTuple"], false);
  EXPECT_EQ(cleared["configurationRevision"], 4);
  EXPECT_FALSE(t.tuple_slot().stored());
}

TEST(ProviderConfiguration, AStoredChoiceThatIsNotACuratedTupleBlocksUntilSavedAnewOrCleared) {
  // The items fail in different ways: a wrong version, an extra member, a pair that is not
  // curated, a missing model, text after a complete object, and no JSON at all.
  for (const char* stored : {R"({"version":2,"provider":"qwen","model":"qwen3.7-plus"})",
                             R"({"version":1,"provider":"qwen","model":"qwen3.7-plus","extra":1})",
                             R"({"version":1,"provider":"tencent_tokenhub","model":"hy3"})",
                             R"({"version":1,"provider":"qwen"})", R"({"version":1,"provider":"qwen","model":"qwen3.7-plus"} x)",
                             "not json"}) {
    SCOPED_TRACE(stored);
    // Each way out gets its own service and slot, so the save cannot hide a clear that does not
    // work.
    for (const bool by_saving : {true, false}) {
      ConfigurationUnderTest t;
      // Seeding goes past the service, so the revision is still 1. The snapshot below therefore
      // asks for the right revision, and its refusal comes from the stored choice.
      t.tuple_slot().seed(stored);
      EXPECT_EQ(t.service->status(std::nullopt).error(), safe_error("invalid_provider_configuration", kNotCuratedText));
      EXPECT_EQ(t.service->resolve_snapshot(1).error(), safe_error("invalid_provider_configuration", kNotCuratedText));
      if (by_saving) {
        // The change has to get past the broken item. A save or clear that insisted on a valid
        // earlier choice would leave no way out of this state.
        ASSERT_TRUE(t.service->save_active_tuple("kimi", "kimi-k2.6"));
      } else {
        ASSERT_TRUE(t.service->clear_active_tuple());
      }
      EXPECT_TRUE(t.service->status(std::nullopt));
    }
  }
}

TEST(ProviderConfiguration, TheKeyStateFollowsTheSlotAndForDeepSeekAloneTheEnvironment) {
  struct Case {
    const char* name;
    const char* provider;
    std::optional<std::string> stored;  // nullopt: absent
    bool store_fails;
    Kind environment;
    std::string environment_value;
    // Expected: local state, source, app override, effective, eligibility; whether the environment was read.
    json expected;
    // Kept apart from the expected record because the status does not show whether the environment
    // was consulted.
    bool environment_read;
  };
  // The two flags are json and not bool because they turn into the text "unknown" when the store
  // cannot be read.
  const auto state = [](const char* local, const char* source, json app, json effective, const char* eligibility) {
    return json{{"localConfigurationState", local}, {"configuredSource", source}, {"appOverrideConfigured", app},
                {"effectiveConfigured", effective}, {"eligibility", eligibility}};
  };
  // An absent key has the local state "valid" with the source "none": nothing is malformed, there
  // is just nothing to use. A malformed stored key still counts as an app override, so for
  // deepseek it is not the same as an absent one. For the other providers a key in the environment
  // changes nothing.
  const std::vector<Case> cases = {
      {"valid stored key", "kimi", "sk-kimi", false, Kind::Absent, "", state("valid", "app_config", true, true, "eligible"), false},
      {"stored key with a line break", "kimi", "sk\nkimi", false, Kind::Absent, "",
       state("invalid_shape", "app_config", true, false, "blocked"), false},
      {"stored key is not UTF-8", "openai", std::string("sk-\xff"), false, Kind::Absent, "",
       state("invalid_shape", "app_config", true, false, "blocked"), false},
      {"absent, not deepseek", "gemini", std::nullopt, false, Kind::Value, "sk-env", state("valid", "none", false, false, "blocked"),
       false},
      {"absent, deepseek, no environment", "deepseek", std::nullopt, false, Kind::Absent, "",
       state("valid", "none", false, false, "blocked"), true},
      {"absent, deepseek, environment not Unicode", "deepseek", std::nullopt, false, Kind::Invalid, "",
       state("invalid_shape", "environment_fallback", false, false, "blocked"), true},
      {"absent, deepseek, valid environment key", "deepseek", std::nullopt, false, Kind::Value, " sk-env ",
       state("valid", "environment_fallback", false, true, "eligible"), true},
      {"absent, deepseek, environment key with a tab", "deepseek", std::nullopt, false, Kind::Value, "sk\tenv",
       state("invalid_shape", "environment_fallback", false, false, "blocked"), true},
      {"deepseek stored key wins over the environment", "deepseek", "sk-stored", false, Kind::Value, "sk\tenv",
       state("valid", "app_config", true, true, "eligible"), false},
      {"store error, deepseek", "deepseek", std::nullopt, true, Kind::Value, "sk-env",
       state("secure_store_unavailable", "unavailable", "unknown", "unknown", "blocked"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigurationUnderTest t;
    if (c.stored) t.key_slot(c.provider).seed(*c.stored);
    // The failure is set on the key slot alone. The active choice stays readable, so the status
    // succeeds and reports the trouble in its members instead of returning an error.
    t.key_slot(c.provider).fail_reads = c.store_fails;
    t.environment->kind = c.environment;
    t.environment->value = c.environment_value;
    // The provider is named because the active choice is still the default one, and without a name
    // every case would report on deepseek.
    const json status = status_json(t.service->status(std::string(c.provider)));
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(status[key], value) << key;
    // How often the environment is read is left open. What matters is that a stored key or a
    // failing store keeps it from being read at all.
    EXPECT_EQ(t.environment->reads > 0, c.environment_read);
  }
}

TEST(ProviderConfiguration, AKeyIsValidatedTrimmedAndStoredAndEachChangeRaisesTheRevisionByOne) {
  // One byte and 2047 more make exactly the longest key that is accepted.
  const std::string key_2048 = "k" + std::string(2047, 'x');
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::string> stored;  // nullopt: refused
  };
  // The limit applies to the trimmed key: two spaces, 2048 bytes and a tab are 2051 bytes, and the
  // key is taken. Some literals are split after a hex escape because the letters a, b and c are
  // hex digits and would be read as part of it. Trimming knows Unicode white space, so a key of
  // spaces around U+3000 is blank.
  const std::vector<Case> cases = {
      {"surrounding spaces", "  sk-abc \n", "sk-abc"},
      {"2048 bytes", key_2048, key_2048},
      {"2048 bytes after trimming", "  " + key_2048 + "\t", key_2048},
      {"2049 bytes", key_2048 + "x", std::nullopt},
      {"a tab inside", "sk\tabc", std::nullopt},
      {"a line break inside", "sk\nabc", std::nullopt},
      {"DEL", "sk\x7f" "abc", std::nullopt},
      {"U+0085", "sk\xC2\x85" "abc", std::nullopt},
      {"U+00A0 inside is no control character", "sk\xC2\xA0" "abc", "sk\xC2\xA0" "abc"},
      {"blank", " \u3000 ", std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8", "sk-\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigurationUnderTest t;
    // The provider name is trimmed as well, and the key lands in the slot of the plain name.
    const auto result = t.service->set_api_key(" kimi ", key_bytes(c.key));
    ASSERT_EQ(result.has_value(), c.stored.has_value());
    if (result) {
      EXPECT_EQ(t.key_slot("kimi").stored(), *c.stored);
      const json status = status_json(result);
      EXPECT_EQ(status["provider"], "kimi");
      EXPECT_EQ(status["configurationRevision"], 2);
      EXPECT_EQ(status["eligibility"], "eligible");
    } else {
      EXPECT_EQ(result.error(),
                safe_error("invalid_provider_configuration",
                       "The API key must be nonblank, contain no control characters, and be at most 2048 bytes."));
      // The key is refused before the store is touched, so a bad key cannot overwrite a good one.
      EXPECT_EQ(t.key_slot("kimi").writes, 0);
      EXPECT_EQ(revision_of(t), 1u);
    }
  }

  ConfigurationUnderTest t;
  // Trimming is as far as the leniency goes: a name in another case is refused, and the revision
  // stays at 1.
  EXPECT_EQ(t.service->set_api_key("Kimi", key_bytes("sk-x")).error(), safe_error("invalid_provider_configuration", kNotCuratedText));
  ASSERT_TRUE(t.service->set_api_key("gemini", key_bytes("sk-1")));
  ASSERT_TRUE(t.service->clear_api_key(" gemini "));
  ASSERT_TRUE(t.service->clear_api_key("gemini")) << "clearing a key that is not there succeeds";
  ASSERT_TRUE(t.service->save_active_tuple("openai", "gpt-5.4-mini"));
  ASSERT_TRUE(t.service->clear_active_tuple());
  // From 1, the set key gives 2, the two clears 3 and 4, the saved choice 5 and the cleared choice
  // 6. The second clear removed nothing and is counted all the same.
  EXPECT_EQ(revision_of(t), 6u);
}

TEST(ProviderConfiguration, ASnapshotIsRefusedWithTheRecordOfWhatIsMissing) {
  struct Case {
    const char* name;
    const char* active;  // provider made active, with its default model
    std::optional<std::string> stored;
    bool store_fails;
    Kind environment;
    std::string environment_value;
    // When this is set, the two members after it are not looked at.
    std::optional<gw::SafeAIError> error;  // nullopt: a snapshot is taken
    std::string key;
    bool from_environment;
  };
  const auto missing = safe_error("missing_api_key", "No API key is configured for the selected AI provider. Open Settings to add one.");
  const std::vector<Case> cases = {
      {"stored key", "kimi", " sk-kimi ", false, Kind::Absent, "", std::nullopt, "sk-kimi", false},
      {"no key", "kimi", std::nullopt, false, Kind::Value, "sk-env", missing, "", false},
      {"stored key of a bad shape", "kimi", "sk\x01", false, Kind::Absent, "",
       safe_error("invalid_provider_configuration", "The application API key has an invalid local shape."), "", false},
      {"deepseek from the environment", "deepseek", std::nullopt, false, Kind::Value, "  sk-env  ", std::nullopt,
       "sk-env", true},
      {"deepseek, no environment", "deepseek", std::nullopt, false, Kind::Absent, "", missing, "", false},
      {"deepseek, environment not Unicode", "deepseek", std::nullopt, false, Kind::Invalid, "",
       safe_error("invalid_provider_configuration", "The environment API key has an invalid local shape."), "", false},
      {"deepseek, environment key too long", "deepseek", std::nullopt, false, Kind::Value, std::string(2049, 'k'),
       safe_error("invalid_provider_configuration", "The environment API key has an invalid local shape."), "", false},
      {"store error never falls back to the environment", "deepseek", std::nullopt, true, Kind::Value, "sk-env",
       safe_error("secure_store_unavailable",
              "The operating system credential store is unavailable. No environment fallback was attempted.", true),
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigurationUnderTest t;
    // This is the one change made through the service, so every case stands at revision 2 from
    // here on.
    ASSERT_TRUE(t.service->save_active_tuple(c.active, gw::provider_preset(c.active)->model));
    // The key is seeded and not set, which keeps the revision at 2 and lets a key of a bad shape
    // get into the slot.
    if (c.stored) t.key_slot(c.active).seed(*c.stored);
    t.key_slot(c.active).fail_reads = c.store_fails;
    t.environment->kind = c.environment;
    t.environment->value = c.environment_value;
    // The save above answers with a status, and for deepseek without a stored key that status has
    // already read the environment. The count starts again so that it covers the snapshot alone.
    t.environment->reads = 0;
    auto snapshot = t.service->resolve_snapshot(2);
    ASSERT_EQ(snapshot.has_value(), !c.error.has_value());
    if (snapshot) {
      // The key is trimmed when it is read: the seeded " sk-kimi " arrives as "sk-kimi".
      EXPECT_EQ(snapshot->secret.text(), c.key);
      EXPECT_EQ(snapshot->from_environment, c.from_environment);
      EXPECT_EQ(snapshot->revision, 2u);
      EXPECT_EQ(snapshot->preset, *gw::provider_preset(c.active));
    } else {
      EXPECT_EQ(snapshot.error(), *c.error);
      // A store that fails is not a store without a key. Falling back here would send a call with
      // a key other than the one the user may have saved.
      if (c.store_fails) {
        EXPECT_EQ(t.environment->reads, 0);
      }
    }
  }

  ConfigurationUnderTest t;
  t.key_slot("deepseek").seed("sk-d");
  ASSERT_TRUE(t.service->resolve_snapshot(1));
  // The new key belongs to a provider that is not active, yet the revision goes to 2. A caller
  // that still holds revision 1 is refused and may retry, even though its own key is unchanged.
  ASSERT_TRUE(t.service->set_api_key("openai", key_bytes("sk-o")));
  EXPECT_EQ(t.service->resolve_snapshot(1).error(),
            safe_error("configuration_changed", "AI provider configuration changed before network start. Retry the invocation.", true));
  EXPECT_TRUE(t.service->resolve_snapshot(2));
  // The revision is right this time, so the error comes from reading the active choice. Its text
  // differs from the one for a key that cannot be read.
  t.tuple_slot().fail_reads = true;
  EXPECT_EQ(t.service->resolve_snapshot(2).error(),
            safe_error("secure_store_unavailable", "The active AI provider selection could not be read from the operating system store.",
                   true));
}

TEST(ProviderConfiguration, AnEndpointBaseMovesEveryCallToTheLoopbackServerAndKeepsThePath) {
  ScriptedCredentialStores stores;
  gw::ProviderConfigurationDeps deps;
  // The callback holds a reference to the local stores, so they are declared before the service
  // and outlive it.
  deps.open_store = [&](const std::string& account) { return stores.open(account); };
  deps.environment = std::make_shared<ScriptedEnvironment>();
  deps.endpoint_base = "http://127.0.0.1:4000";
  gw::ProviderConfigurationService service(std::move(deps));
  stores.slot(key_account("gemini")).seed("sk-g");
  ASSERT_TRUE(service.save_active_tuple("gemini", "gemini-3.8-flash"));
  // Saving the choice made it revision 2. The seeded key did not count.
  const auto snapshot = service.resolve_snapshot(2);
  ASSERT_TRUE(snapshot);
  // Scheme, host and port come from the base, and the path is the one of the preset.
  EXPECT_EQ(snapshot->preset.endpoint, "http://127.0.0.1:4000/v1beta/openai/chat/completions");
}

TEST(ProviderConfiguration, AKeyChangeThatFailsOrCannotBeReadBackIsReported) {
  const auto not_saved = safe_error("settings_persistence_failed", "The API key could not be saved to the operating system credential store.");
  const auto unverified = safe_error("settings_persistence_failed", "The API key write could not be verified by authoritative secure readback.");
  {
    ConfigurationUnderTest t;
    t.key_slot("kimi").fail_writes = true;
    EXPECT_EQ(t.service->set_api_key("kimi", key_bytes("sk-new")).error(), not_saved);
    // A write that the store refuses is no change, so snapshots asked for with the old revision
    // stay good.
    EXPECT_EQ(revision_of(t), 1u) << "nothing was written";
  }
  {
    ConfigurationUnderTest t;
    // The write is lost and the item still holds a key of a bad shape.
    t.key_slot("kimi").seed("sk\x01" "broken");
    // The store reports success and keeps the old item, so only the read-back can tell that the
    // new key did not arrive.
    t.key_slot("kimi").lose_writes = true;
    EXPECT_EQ(t.service->set_api_key("kimi", key_bytes("sk-new")).error(), unverified);
    EXPECT_EQ(revision_of(t), 2u) << "the write itself succeeded";
  }
  {
    ConfigurationUnderTest t;
    // The slot is empty here. The failure of the remove call itself is reported, whether or not
    // there was a key.
    t.key_slot("kimi").fail_removes = true;
    EXPECT_EQ(t.service->clear_api_key("kimi").error(),
              safe_error("settings_persistence_failed", "The application API key override could not be cleared."));
    EXPECT_EQ(revision_of(t), 1u);
  }
  {
    // The DeepSeek item goes, but the environment's bad key now shows through.
    ConfigurationUnderTest t;
    // With a stored key the environment is not consulted, so its bad value does no harm until the
    // item is gone.
    t.key_slot("deepseek").seed("sk-d");
    t.environment->kind = Kind::Value;
    t.environment->value = "bad\nkey";
    EXPECT_EQ(t.service->clear_api_key("deepseek").error(),
              safe_error("settings_persistence_failed", "The API key clear could not be verified by authoritative secure readback."));
    EXPECT_FALSE(t.key_slot("deepseek").stored());
    // The item really was removed, so the revision counts the change although the caller gets an
    // error.
    EXPECT_EQ(revision_of(t), 2u);
  }
  {
    ConfigurationUnderTest t;
    // The key goes to its own slot without trouble. The failure comes afterwards, when the status
    // for the reply has to read the active choice, and it is passed on with its own code instead
    // of being turned into a persistence error.
    t.tuple_slot().fail_reads = true;
    EXPECT_EQ(t.service->set_api_key("kimi", key_bytes("sk-new")).error(),
              safe_error("secure_store_unavailable", "The active AI provider selection could not be read from the operating system store.",
                     true))
        << "the read-back status fails as it is";
  }
}

TEST(ProviderConfiguration, AFailedChoiceChangePutsTheEarlierItemBack) {
  const auto failed = safe_error("settings_persistence_failed", kChoiceNotSavedText);
  const std::string earlier = R"({"version":1,"provider":"kimi","model":"kimi-k2.6"})";
  struct Case {
    const char* name;
    std::optional<std::string> before;
    bool clear;  // clear_active_tuple instead of saving qwen
    // Puts the tuple slot into its failing mode after the earlier item has been seeded.
    std::function<void(ScriptedCredentialStore&)> script;
    std::optional<std::string> after;
    std::uint64_t revision_after;
  };
  // The revision tells how far a change got. It stays at 1 when the earlier item could not be read
  // or the store refused the operation, and becomes 2 when the store reported success but the
  // read-back disagreed. The slot must hold the earlier item again in either case, or nothing if
  // there was none.
  const std::vector<Case> cases = {
      {"earlier read fails", earlier, false, [](auto& s) { s.fail_reads = true; }, earlier, 1},
      {"write fails", earlier, false, [](auto& s) { s.fail_writes = true; }, earlier, 1},
      {"write lost, earlier item", earlier, false, [](auto& s) { s.lose_writes = true; }, earlier, 2},
      {"write lost, no earlier item", std::nullopt, false, [](auto& s) { s.lose_writes = true; }, std::nullopt, 2},
      {"remove fails", earlier, true, [](auto& s) { s.fail_removes = true; }, earlier, 1},
      {"remove has no effect", earlier, true, [](auto& s) { s.ignore_removes = true; }, earlier, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigurationUnderTest t;
    if (c.before) t.tuple_slot().seed(*c.before);
    c.script(t.tuple_slot());
    const auto result = c.clear ? t.service->clear_active_tuple() : t.service->save_active_tuple("qwen", "qwen3.7-plus");
    EXPECT_EQ(result.error(), failed);
    // The first case leaves reads failing, and revision_of below needs a readable choice.
    t.tuple_slot().fail_reads = false;
    EXPECT_EQ(t.tuple_slot().stored(), c.after);
    EXPECT_EQ(revision_of(t), c.revision_after);
  }
  // A lost write that leaves an earlier item in place is written back over.
  ConfigurationUnderTest t;
  t.tuple_slot().seed(earlier);
  // This stays on for the restore too, so the second write is lost as well. The item survives
  // because neither write reached it, and the count is the only sign that a restore was tried.
  t.tuple_slot().lose_writes = true;
  ASSERT_FALSE(t.service->save_active_tuple("qwen", "qwen3.7-plus"));
  EXPECT_EQ(t.tuple_slot().writes, 2) << "the save and the restore";
}

}  // namespace tarvend::test::ai_gateway
