/*
 * Checks that a lock whose holder leaves by an exception reports itself broken to later holders,
 * while an exception the holder had no part in leaves it whole.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/breakable_lock.hpp"

using namespace tarvend;

TEST(BreakableLock, AnExceptionWhileHeldBreaksTheStateForEveryLaterHolder) {
  BreakableLock<int> lock(1);
  {
    auto held = lock.lock();
    EXPECT_FALSE(held.broken());
    *held = 2;
  }
  // An exception that passes by without the lock breaks nothing.
  try {
    throw std::runtime_error("elsewhere");
  } catch (const std::exception&) {
    auto held = lock.lock();
    EXPECT_FALSE(held.broken()) << "an exception in flight before the hold is not the holder's";
  }
  // The temporary hold ends with this statement, so the next lock() does not wait on it.
  EXPECT_FALSE(lock.lock().broken());

  EXPECT_THROW(
      {
        auto held = lock.lock();
        *held = 3;
        throw std::runtime_error("half-way");
      },
      std::runtime_error);
  auto after = lock.lock();
  EXPECT_TRUE(after.broken());
  // Broken is a mark, not a rollback: the 3 written before the throw stays.
  EXPECT_EQ(*after, 3);
}

TEST(BreakableLock, AHoldMovedOutKeepsTheLockAndItsDuty) {
  BreakableLock<int> lock(0);
  auto take = [&] { return lock.lock(); };
  EXPECT_THROW(
      {
        auto held = take();
        throw std::runtime_error("after the move");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.lock().broken());
}
