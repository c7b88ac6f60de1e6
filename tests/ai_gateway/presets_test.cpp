/*
 * Checks the provider preset table through its two lookups, and the rule for replacing provider
 * hosts with a local address. A provider id alone leads to that provider's default row, and an id
 * with a model to the row matching both. Both lookups return pointers into the table that
 * preset_table() exposes, so some checks compare addresses. A base address has to pass the
 * loopback parser's rules, and rebasing then keeps the endpoint's path and swaps what stands
 * before it.
 */
#include <gtest/gtest.h>

#include <set>

#include "ai_gateway/presets.hpp"

using namespace tarvend::ai_gateway;

TEST(Presets, LookupsAreExactAndReturnOnlyCuratedRows) {
  struct Case {
    std::string provider;
    std::optional<std::string> model;  // nullopt: the provider's default preset
    std::optional<std::string> expected_model;
  };
  // Ids and models match byte for byte: a capital letter or a leading space finds nothing, and a
  // model listed under one provider is not found under another.
  const std::vector<Case> cases = {
      {"deepseek", std::nullopt, "deepseek-v4-flash"},
      {"tencent_tokenhub", std::nullopt, "glm-5.1"},
      {"kimi", std::nullopt, "kimi-k2.6"},
      {"Kimi", std::nullopt, std::nullopt},
      {" kimi", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"tencent_tokenhub", "hy3", std::nullopt},
      {"tencent_tokenhub", "glm-5.3-flash", std::nullopt},
      {"tencent_tokenhub", "kimi-k3", std::nullopt},
      {"tencent_tokenhub", "deepseek-v4-flash", "deepseek-v4-flash"},
      {"deepseek", "deepseek-v4-flash", "deepseek-v4-flash"},
      {"qwen", "qwen3.7-plus", "qwen3.7-plus"},
      {"qwen", " qwen3.7-plus", std::nullopt},
      {"openai", "glm-5.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + "/" + c.model.value_or("(default)"));
    const ProviderPreset* preset = c.model ? provider_model_preset(c.provider, *c.model) : provider_preset(c.provider);
    // An expected model of nullopt means the lookup must return null.
    ASSERT_EQ(preset != nullptr, c.expected_model.has_value());
    if (preset != nullptr) {
      EXPECT_EQ(preset->model, *c.expected_model);
      EXPECT_EQ(preset->provider, c.provider);
      EXPECT_TRUE(preset->selectable);
    }
  }
  // The Tencent default is row 4, not the earlier uncurated row 3.
  EXPECT_EQ(provider_preset("tencent_tokenhub"), &preset_table()[3]);
  // The same model name stands under two providers, so comparing the name alone could not tell row
  // 7 from row 0.
  EXPECT_EQ(provider_model_preset("tencent_tokenhub", "deepseek-v4-flash"), &preset_table()[7]);
  EXPECT_EQ(provider_model_preset("deepseek", "deepseek-v4-flash"), &preset_table()[0]);
}

TEST(Presets, NineCuratedRowsCoverEveryProviderAndEachProviderHasOneHostAndAccount) {
  const auto table = preset_table();
  ASSERT_EQ(table.size(), 12u);
  EXPECT_EQ(table.front().model, "deepseek-v4-flash");
  std::set<std::string> curated_providers;
  std::size_t curated = 0;
  for (const auto& row : table) {
    SCOPED_TRACE(row.provider + "/" + row.model);
    EXPECT_TRUE(row.endpoint.starts_with("https://")) << row.endpoint;
    EXPECT_EQ(provider_id(row.canonical_provider), row.provider);
    // Rows that are not selectable are held to the same rule: their provider needs a default row,
    // and they share its endpoint and credential account. One stored key therefore serves all
    // models of a provider.
    const ProviderPreset* first = provider_preset(row.provider);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(row.credential_account, first->credential_account);
    EXPECT_EQ(row.endpoint, first->endpoint);
    if (row.selectable) {
      ++curated;
      curated_providers.insert(row.provider);
    }
  }
  EXPECT_EQ(curated, 9u);
  EXPECT_EQ(curated_providers.size(), 6u);
  EXPECT_EQ(provider_preset("tencent_tokenhub")->credential_account,
            "Tarvend/local.morvik.desktop/ai/tencent-tokenhub/api-key");
  EXPECT_EQ(kActiveTupleAccount.size(), 53u);
}

TEST(Presets, OnlyALoopbackBaseMayReplaceTheProviderHosts) {
  // Ports 1 and 65535 are the two ends of the accepted range.
  for (const char* accepted : {"http://127.0.0.1:8080", "http://localhost:1", "http://[::1]:65535"}) {
    EXPECT_TRUE(parse_loopback_endpoint_base(accepted)) << accepted;
  }
  // Port 0, port 65536 and a leading zero are refused, as are a lone trailing slash, user
  // information and a host that merely begins with "localhost".
  for (const char* refused :
       {"", "https://127.0.0.1:8080", "http://127.0.0.1", "http://127.0.0.1:", "http://127.0.0.1:0",
        "http://127.0.0.1:65536", "http://127.0.0.1:80/", "http://127.0.0.1:80/v1", "http://127.0.0.2:80",
        "http://localhost.example.com:80", "http://127.0.0.1:8x", "http://127.0.0.1:08080", "http://10.0.0.1:80",
        "http://user@127.0.0.1:80"}) {
    EXPECT_FALSE(parse_loopback_endpoint_base(refused)) << refused;
  }
  // An accepted base has no trailing slash, so the endpoint's path can follow it directly without
  // doubling the slash.
  EXPECT_EQ(rebase_endpoint(provider_preset("qwen")->endpoint, "http://127.0.0.1:9000"),
            "http://127.0.0.1:9000/compatible-mode/v1/chat/completions");
  EXPECT_EQ(rebase_endpoint(provider_preset("deepseek")->endpoint, "http://[::1]:9000"),
            "http://[::1]:9000/chat/completions");
}
