/*
 * Splits a world time in hours into year, month, day and hour, and derives the season and a
 * display text from that date. MonthIndex, Season and Text all go through DateAt.
 */
#include "calendar.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace fernmarch::bridge_sim {

Calendar::Calendar(double startTime, double hoursPerTick)
    : now_(startTime), hoursPerTick_(hoursPerTick) {}

GameDate Calendar::DateAt(double worldTime) {
  // At time -1 the floor gives year -1 and a remainder of kHoursPerYear - 1, the last hour of that
  // year.
  const double yearFloor = std::floor(worldTime / kHoursPerYear);
  // The remainder from the floored quotient is never negative, also for
  // negative times, so month and day count forward inside the year.
  double inYear = worldTime - yearFloor * kHoursPerYear;
  // Rounding can push the remainder slightly out of range; both clamps keep it at or above zero
  // and below a full year.
  if (inYear < 0) inYear = 0;
  if (inYear >= kHoursPerYear) inYear = std::nextafter(kHoursPerYear, 0.0);
  // The cap guards against a quotient that rounds up to kMonthsPerYear.
  const int32_t monthIndex =
      std::min<int32_t>(kMonthsPerYear - 1, static_cast<int32_t>(inYear / kHoursPerMonth));
  const double inMonth = inYear - monthIndex * kHoursPerMonth;
  const int32_t dayIndex =
      std::min<int32_t>(kDaysPerMonth - 1, static_cast<int32_t>(inMonth / kHoursPerDay));
  const double hour = inMonth - dayIndex * kHoursPerDay;
  GameDate date;
  date.year = static_cast<int32_t>(yearFloor);
  date.month = monthIndex + 1;
  date.dayOfMonth = dayIndex + 1;
  date.hourOfDay = static_cast<float>(hour);
  return date;
}

int32_t Calendar::MonthIndex(double worldTime) { return DateAt(worldTime).month - 1; }

std::string Calendar::Season(double worldTime) {
  const int32_t month = DateAt(worldTime).month;
  if (month >= 3 && month <= 5) return "spring";
  if (month >= 6 && month <= 8) return "summer";
  if (month >= 9 && month <= 11) return "autumn";
  // Months 12, 1 and 2 end up here.
  return "winter";
}

std::string Calendar::Text(double worldTime) {
  const GameDate date = DateAt(worldTime);
  // Minutes are cut, not rounded: hour 13.99 gives 839 minutes, shown as 13:59.
  const int minutes = static_cast<int>(date.hourOfDay * 60);
  return fmt::format("year {}, month {}, day {}, {:02d}:{:02d}", date.year, date.month,
                     date.dayOfMonth, minutes / 60, minutes % 60);
}

}  // namespace fernmarch::bridge_sim
