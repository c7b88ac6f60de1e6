// The command adapters in process: the shared service looked up before any
// argument is read, and argument errors as the registry's own texts.
#include "ai_gateway/commands.hpp"
#include "ai_gateway_fixture.hpp"

namespace tarvend::test::ai_gateway {
namespace {

// The table is built on the first call and handed out by reference, so each invoke in these tests
// sees the same entries. A command left out here is skipped by the loop of the first test without
// notice.
const std::vector<app::CommandEntry>& gateway_commands() {
  static const std::vector<app::CommandEntry> commands = {
      {"clear_ai_provider_active_tuple", app::RunMode::AtOnce, &gw::clear_ai_provider_active_tuple_command},
      {"clear_ai_provider_api_key", app::RunMode::AtOnce, &gw::clear_ai_provider_api_key_command},
      {"get_ai_provider_configuration_status", app::RunMode::AtOnce, &gw::get_ai_provider_configuration_status_command},
      {"run_ai_text", app::RunMode::TaskBlocking, &gw::run_ai_text_command},
      {"save_ai_provider_active_tuple", app::RunMode::AtOnce, &gw::save_ai_provider_active_tuple_command},
      {"set_ai_provider_api_key", app::RunMode::AtOnce, &gw::set_ai_provider_api_key_command},
  };
  return commands;
}

}  // namespace

TEST(GatewayCommands, WithoutTheServiceEveryCommandIsRejectedBeforeItsArgumentsAreRead) {
  TestApp t;
  // No service is managed in this app. The argument object is empty, so a command with a required
  // key would answer with a missing-key text if it read its arguments first.
  for (const auto& entry : gateway_commands()) {
    const std::string name(entry.name);
    const auto reply = t.invoke(gateway_commands(), name, json::object());
    ASSERT_FALSE(reply) << name;
    EXPECT_EQ(reply.error(), "state not managed for field `state` on command `" + name + "`");
  }
}

TEST(GatewayCommands, ArgumentErrorsAreTheRegistrysTextsAndTheKeyIsNotEchoed) {
  TestApp t;
  ConfigurationUnderTest c;
  // The move leaves c.service null, so from here on the service is reached through invoke alone.
  ASSERT_TRUE(t.app().state().manage(std::shared_ptr<gw::ProviderConfigurationService>(std::move(c.service))));
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  // Each case breaks one argument and leaves the others good. In the -1 case the prompt is
  // present, so the refusal can only be about the revision.
  const std::vector<Case> cases = {
      {"get_ai_provider_configuration_status", {{"provider", 7}},
       "invalid args `provider` for command `get_ai_provider_configuration_status`: invalid type: integer `7`, expected a string"},
      {"save_ai_provider_active_tuple", {{"provider", "kimi"}},
       "invalid args `model` for command `save_ai_provider_active_tuple`: command save_ai_provider_active_tuple missing required key model"},
      {"run_ai_text", {{"prompt", "hi"}, {"expectedConfigurationRevision", -1}},
       "invalid args `expectedConfigurationRevision` for command `run_ai_text`: invalid value: integer `-1`, expected u64"},
      {"run_ai_text", {{"expectedConfigurationRevision", 1}},
       "invalid args `prompt` for command `run_ai_text`: command run_ai_text missing required key prompt"},
      {"clear_ai_provider_api_key", json::object(),
       "invalid args `provider` for command `clear_ai_provider_api_key`: command clear_ai_provider_api_key missing required key provider"},
  };
  // Inside this loop c is the case and hides the ConfigurationUnderTest of the same name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto reply = t.invoke(gateway_commands(), c.command, c.args);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
  }
  // A rejected key is not repeated in the rejection.
  const auto refused = t.invoke(gateway_commands(), "set_ai_provider_api_key", {{"provider", "kimi"}, {"apiKey", "sk\x01secret"}});
  ASSERT_FALSE(refused);
  // The search is for the part after the control character, so an error that quoted only the tail
  // of the key would be caught too.
  EXPECT_EQ(refused.error().get<std::string>().find("secret"), std::string::npos);
  // The key taken from the arguments is wiped there.
  json args = {{"provider", "kimi"}, {"apiKey", "sk-kimi-wiped-after-use"}};
  // The arguments are a named object here, unlike the temporaries of the other calls, because the
  // wiping happens in the caller's own object and has to be visible after the call returns.
  ASSERT_TRUE(t.invoke(gateway_commands(), "set_ai_provider_api_key", args));
  EXPECT_EQ(args["apiKey"], "");
  // Null and a missing provider both ask for the active preset.
  const auto with_null = t.invoke(gateway_commands(), "get_ai_provider_configuration_status", {{"provider", nullptr}});
  const auto without = t.invoke(gateway_commands(), "get_ai_provider_configuration_status", json::object());
  // Both replies must hold a value before they are dereferenced below.
  ASSERT_TRUE(with_null && without);
  EXPECT_EQ(*with_null, *without);
}

}  // namespace tarvend::test::ai_gateway
