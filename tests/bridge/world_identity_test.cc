/*
 * Checks that connecting replaces the server id and spawn offset, hands back the id that was held
 * before, and leaves the calendar alone.
 */
#include "bridge/world_identity.h"

#include <gtest/gtest.h>

#include <utility>

namespace fernmarch::bridge {
namespace {

TEST(WorldIdentityTest, ConnectReturnsThePreviousIdentityAndKeepsTheCalendar) {
  WorldIdentity world;
  EXPECT_EQ(world.ServerId(), "");
  EXPECT_EQ(world.SpawnOffset(), std::make_pair(0.0, 0.0));
  // Set before both connects, so the checks at the end show that neither call resets it.
  world.SetCalendar(Calendar{.year = 3, .month = 4, .dayOfMonth = 5, .hourOfDay = 6.5f});
  EXPECT_EQ(world.Connect("world-a", 10, -20), "");
  EXPECT_EQ(world.Connect("world-b", 1, 2), "world-a");
  EXPECT_EQ(world.ServerId(), "world-b");
  EXPECT_EQ(world.SpawnOffset(), std::make_pair(1.0, 2.0));
  const Calendar calendar = world.CalendarDate();
  EXPECT_EQ(calendar.year, 3);
  EXPECT_EQ(calendar.month, 4);
  EXPECT_EQ(calendar.dayOfMonth, 5);
  EXPECT_EQ(calendar.hourOfDay, 6.5f);
}

}  // namespace
}  // namespace fernmarch::bridge
