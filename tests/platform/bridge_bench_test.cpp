// The bridge benchmark of the desktop program is off unless asked for, and only a
// plain count turns it on.
#include <gtest/gtest.h>

#include "platform/page_bridge.hpp"

namespace tarvend::platform {
namespace {

TEST(BridgeBench, OnlyAPlainCountTurnsItOn) {
  // An unset variable and an empty one both succeed without a count, which means off; 1 and
  // 1000000 are the ends of the accepted range.
  const std::vector<std::pair<const char*, std::optional<unsigned>>> accepted = {
      {nullptr, std::nullopt}, {"", std::nullopt}, {"1", 1}, {"500", 500}, {"1000000", 1'000'000}};
  for (const auto& [value, expected] : accepted) {
    const auto count = bridge_bench_count(value);
    ASSERT_TRUE(count) << (value != nullptr ? value : "unset");
    EXPECT_EQ(*count, expected) << (value != nullptr ? value : "unset");
  }
  // Signs, spaces, suffixes and exponents are refused, not read up to the first odd character.
  // 1000001 is one past the limit, and the twenty nines do not fit in 64 bits, so they must not
  // wrap round to an accepted count.
  for (const char* refused : {"0", "-3", "+3", " 3", "3 ", "3x", "1e3", "1000001", "99999999999999999999", "yes"}) {
    const auto count = bridge_bench_count(refused);
    ASSERT_FALSE(count) << refused;
    EXPECT_EQ(count.error(), "TARVEND_BRIDGE_BENCH must be a whole number from 1 to 1000000, not `" +
                                 std::string(refused) + "`");
  }
}

// The placeholder must be gone everywhere, and the script must post to the handler names held in
// the constants.
TEST(BridgeBench, TheScriptTimesTheAskedCount) {
  const std::string script = bridge_bench_script(37);
  EXPECT_NE(script.find("const count = 37;"), std::string::npos);
  EXPECT_EQ(script.find("__COUNT__"), std::string::npos);
  EXPECT_NE(script.find(std::string("handlers.") + kBridgeBenchEchoHandler + ".postMessage"), std::string::npos);
  EXPECT_NE(script.find(std::string("handlers.") + kBridgeBenchResultHandler + ".postMessage"), std::string::npos);
}

}  // namespace
}  // namespace tarvend::platform
