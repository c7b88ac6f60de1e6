// The headless shell hands a request's line to the registry as sent when parsing hid a
// repeated member name, so argument readers can refuse it, and keeps the common line
// free of that cost.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/headless_shell.hpp"

using namespace tarvend::platform;

TEST(HeadlessShell, KeepsTheLineForTheReadersOnlyWhenAMemberNameWasGivenTwice) {
  const std::string plain = R"({"id":1,"cmd":"db_save_record","args":{"record":{"a":1}}})";
  const std::string repeated = R"({"id":2,"cmd":"db_save_record","args":{"record":{"a":1,"a":2}}})";
  std::istringstream in(plain + "\n" + repeated + "\n");
  std::ostringstream out;
  HeadlessShell shell(in, out, "local.morvik.desktop");
  std::vector<RequestText> seen;
  ShellCallbacks callbacks;
  callbacks.on_invoke = [&](const std::string&, const nlohmann::json& args, const RequestText& text,
                            const std::string&, Responder respond) {
    seen.push_back(text);
    respond(true, args);
    return true;
  };
  ASSERT_EQ(shell.run(std::move(callbacks)), 0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].text, nullptr);
  ASSERT_NE(seen[1].text, nullptr);
  EXPECT_EQ(*seen[1].text, repeated);
  EXPECT_EQ(seen[1].args_path, std::vector<std::string>{"args"});
  EXPECT_EQ(out.str(), "{\"id\":1,\"ok\":{\"record\":{\"a\":1}}}\n{\"id\":2,\"ok\":{\"record\":{\"a\":2}}}\n");
}
