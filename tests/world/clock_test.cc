/*
 * Checks that the clock starts at zero and returns the last time set, even an earlier, negative
 * one.
 */
#include "world/clock.h"

#include <gtest/gtest.h>

namespace fernmarch::world {
namespace {

TEST(ClockTest, StartsAtZeroAndKeepsTheLastTimeSet) {
  Clock clock;
  EXPECT_EQ(clock.WorldTime(), 0);
  clock.SetWorldTime(1234.5);
  clock.SetWorldTime(-2.25);
  EXPECT_EQ(clock.WorldTime(), -2.25);
}

}  // namespace
}  // namespace fernmarch::world
