/*
 * Arms named fault points, by call or from text, and hits them to see on which hit they fire and
 * with what message or exit status. The armings are not held by the fixture but outlive a test, so
 * the fixture clears them after each one.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fault_point.hpp"

namespace tarvend {
namespace {

class FaultPointTest : public ::testing::Test {
 protected:
  void TearDown() override { fault::disarm_all(); }
};

TEST_F(FaultPointTest, UnarmedPointsNeverFire) {
  EXPECT_EQ(fault::hit("x"), std::nullopt);
  EXPECT_EQ(fault::hits("x"), 0u);
}

TEST_F(FaultPointTest, FailFiresOnTheNthHitOnly) {
  // With 3, the first two hits on a pass, the third gives "boom" and the fourth passes again. The
  // hit on b in between does not count towards a.
  fault::arm("a", fault::Action::Fail, 3, "boom");
  EXPECT_EQ(fault::hit("a"), std::nullopt);
  EXPECT_EQ(fault::hit("b"), std::nullopt);
  EXPECT_EQ(fault::hit("a"), std::nullopt);
  EXPECT_EQ(fault::hit("a"), std::optional<std::string>("boom"));
  EXPECT_EQ(fault::hit("a"), std::nullopt);
  EXPECT_EQ(fault::hits("a"), 4u);
}

TEST_F(FaultPointTest, DefaultMessageNamesThePoint) {
  fault::arm("store.commit", fault::Action::Fail);
  EXPECT_EQ(fault::hit("store.commit"), std::optional<std::string>("injected fault at store.commit"));
}

TEST_F(FaultPointTest, ExitEndsTheProcessWithItsStatus) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child must not return into GoogleTest. Its second hit ends it with 23; if the point did
  // not fire, _exit(0) would give a status the parent can tell apart.
  if (child == 0) {
    fault::arm("p", fault::Action::Exit, 2, {}, 23);
    (void)fault::hit("p");
    (void)fault::hit("p");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 23);
}

TEST_F(FaultPointTest, EnvironmentTextArmsEntries) {
  ASSERT_EQ(fault::arm_from_text(" a@2=fail:disk gone ; b=fail"), std::nullopt);
  EXPECT_EQ(fault::hit("a"), std::nullopt);
  EXPECT_EQ(fault::hit("a"), std::optional<std::string>("disk gone"));
  EXPECT_EQ(fault::hit("b"), std::optional<std::string>("injected fault at b"));
}

// "@N+" fires at the Nth hit and at every one after it: a step that fails each time.
TEST_F(FaultPointTest, AnOnwardArmingFiresFromItsHitOn) {
  ASSERT_EQ(fault::arm_from_text("a@2+=fail:again"), std::nullopt);
  EXPECT_EQ(fault::hit("a"), std::nullopt);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fault::hit("a"), std::optional<std::string>("again"));
}

TEST_F(FaultPointTest, EnvironmentTextRefusesWhatItCannotRead) {
  // Hits count from 1, so "a@0" is refused just as a missing or unreadable number is.
  for (const char* text : {"a", "a=explode", "a@0=fail", "a@x=exit", "=fail", "a=exit:z", "a@+=fail", "a@2++=fail"}) {
    EXPECT_NE(fault::arm_from_text(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace tarvend
