// The simulator's game calendar: dates at the boundaries of hours, days,
// months and years, and agreement with the month the server's simulation
// derives from the same world time (breeding months depend on it).

#include "calendar.h"

#include <gtest/gtest.h>

#include <cmath>

#include "simulation/population.h"

namespace fernmarch::bridge_sim {
namespace {

TEST(CalendarTest, DatesAtBoundaries) {
  struct Case {
    double worldTime;
    GameDate date;
  };
  const Case kCases[] = {
      {0, {0, 1, 1, 0}},
      {23.5, {0, 1, 1, 23.5f}},
      {24, {0, 1, 2, 0}},
      {215.75, {0, 1, 9, 23.75f}},
      {216, {0, 2, 1, 0}},
      {2591, {0, 12, 9, 23}},
      {2592, {1, 1, 1, 0}},
      {2592 + 6, {1, 1, 1, 6}},
      {2592 * 3 + 216 * 4 + 24 * 5 + 6.5, {3, 5, 6, 6.5f}},
      {-1, {-1, 12, 9, 23}},
      {-2592, {-1, 1, 1, 0}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Calendar::DateAt(c.worldTime), c.date) << c.worldTime;
  }
}

TEST(CalendarTest, MonthIndexAgreesWithTheSimulation) {
  // Every quarter hour of two years, and the last representable time
  // before each month boundary.
  for (double t = 0; t < 2 * Calendar::kHoursPerYear; t += 0.25) {
    ASSERT_EQ(Calendar::MonthIndex(t), simulation::WorldTimeToMonth(t)) << t;
  }
  for (int month = 1; month <= 24; ++month) {
    const double boundary = month * Calendar::kHoursPerMonth;
    const double before = std::nextafter(boundary, 0.0);
    EXPECT_EQ(Calendar::MonthIndex(before), simulation::WorldTimeToMonth(before)) << before;
    EXPECT_EQ(Calendar::MonthIndex(boundary), simulation::WorldTimeToMonth(boundary)) << boundary;
  }
}

TEST(CalendarTest, AdvancesByItsSpeedAndNamesSeasons) {
  Calendar calendar(2592 + 6, 0.5);
  for (int i = 0; i < 48; ++i) calendar.Advance();
  EXPECT_DOUBLE_EQ(calendar.Now(), 2592 + 30);
  EXPECT_EQ(calendar.Date(), (GameDate{1, 1, 2, 6}));
  EXPECT_EQ(Calendar::Text(calendar.Now()), "year 1, month 1, day 2, 06:00");
  EXPECT_EQ(Calendar::Season(0), "winter");
  EXPECT_EQ(Calendar::Season(2 * 216), "spring");
  EXPECT_EQ(Calendar::Season(5 * 216), "summer");
  EXPECT_EQ(Calendar::Season(8 * 216), "autumn");
  EXPECT_EQ(Calendar::Season(11 * 216), "winter");
}

}  // namespace
}  // namespace fernmarch::bridge_sim
