#pragma once

#include <cstdint>
#include <string>

namespace fernmarch::bridge_sim {

// A date of the game calendar: 24 hours to a day, 9 days to a month, 12
// months to a year (2,592 hours), the calendar the server's simulation counts
// in. Year 0 begins at world time 0; `month` runs from 1 to 12 and
// `dayOfMonth` from 1 to 9, as the game shows them.
struct GameDate {
  int32_t year = 0;
  int32_t month = 1;
  int32_t dayOfMonth = 1;
  float hourOfDay = 0;

  friend bool operator==(const GameDate&, const GameDate&) = default;
};

// The game clock of one simulated bridge: world time in in-game hours,
// advanced by a fixed number of hours per tick. Not safe for concurrent use;
// each call driver owns its own.
class Calendar {
 public:
  static constexpr double kHoursPerDay = 24;
  static constexpr int32_t kDaysPerMonth = 9;
  static constexpr int32_t kMonthsPerYear = 12;
  static constexpr double kHoursPerMonth = kHoursPerDay * kDaysPerMonth;    // 216
  static constexpr double kHoursPerYear = kHoursPerMonth * kMonthsPerYear;  // 2592

  // A clock at `startTime` hours that moves `hoursPerTick` hours per tick.
  Calendar(double startTime, double hoursPerTick);

  double Now() const { return now_; }
  double HoursPerTick() const { return hoursPerTick_; }
  // Moves the clock one tick forward.
  void Advance() { now_ += hoursPerTick_; }

  GameDate Date() const { return DateAt(now_); }
  // The date at `worldTime`; times before 0 count back into year -1 and
  // earlier. Every finite time has a date.
  static GameDate DateAt(double worldTime);
  // The month index 0 to 11 of `worldTime`, the index species' breeding
  // months use.
  static int32_t MonthIndex(double worldTime);
  // The season of the northern year: "spring" for months 3 to 5, "summer"
  // 6 to 8, "autumn" 9 to 11, "winter" 12, 1 and 2.
  static std::string Season(double worldTime);
  // "year 1, month 3, day 4, 06:30".
  static std::string Text(double worldTime);

 private:
  double now_;
  double hoursPerTick_;
};

}  // namespace fernmarch::bridge_sim
