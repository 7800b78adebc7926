#include "simulation/catch_up_calendar.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "simulation/population.h"

namespace fernmarch::simulation {
namespace {

// The seasonal entry a month index selects: months outside 0 to 11 read
// entry 0.
int EntryOf(int month) { return (month >= 0 && month < 12) ? month : 0; }

}  // namespace

CatchUpCalendar::CatchUpCalendar(MonthFunction month, double dt, double t0) {
  // An infinite gap would never finish and a NaN one means nothing: no steps.
  if (!std::isfinite(dt)) return;
  double t = t0;
  double remaining = dt;
  if (remaining > kMaxCatchUpHours) {
    t = t0 + (dt - kMaxCatchUpHours);
    remaining = kMaxCatchUpHours;
    truncated_ = true;
  }

  // The calendar month changes only at multiples of a month's hours. Where
  // `month` is WorldTimeToMonth, a step at least an hour away from such a
  // multiple takes the month of the previous step inside the same month
  // instead of asking again (within 2^50 hours, where the bounds are exact).
  // A step at the same time as the previous one (beyond 2^53 hours an hour
  // no longer moves t) takes its month too: fmod of so large a time is slow.
  const bool calendar = month == &WorldTimeToMonth;
  double low = 0;
  double high = -1;  // An empty range: nothing known yet.
  int known = 0;
  double previousT = std::numeric_limits<double>::quiet_NaN();
  int previousMonth = 0;
  while (remaining > 0) {
    const double step = std::min(1.0, remaining);
    int m;
    if (t - low >= 1 && high - t >= 1) {
      m = known;
    } else if (t == previousT) {
      m = previousMonth;
    } else {
      m = month != nullptr ? month(t) : 0;
      const double start = std::floor(t / kHoursPerMonth) * kHoursPerMonth;
      if (calendar && std::fabs(t) < 0x1p50 && t - start >= 1 && start + kHoursPerMonth - t >= 1) {
        low = start;
        high = start + kHoursPerMonth;
        known = m;
      }
    }
    previousT = t;
    previousMonth = m;
    const int entry = EntryOf(m);
    if (step < 1) {
      partialStep_ = step;
      partialEntry_ = entry;
    } else if (!runs_.empty() && runs_.back().entry == entry) {
      ++runs_.back().steps;
    } else {
      runs_.push_back({entry, 1});
    }
    remaining -= step;
    t += step;
  }

  // The last run is left out: the end of the gap may cut it short.
  periodicFrom_ = runs_.size();
  while (periodicFrom_ > 0) {
    const size_t j = periodicFrom_ - 1;
    if (j + kPeriod + 1 < runs_.size() && !(runs_[j] == runs_[j + kPeriod])) break;
    periodicFrom_ = j;
  }
}

}  // namespace fernmarch::simulation
