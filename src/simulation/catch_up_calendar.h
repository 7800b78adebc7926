#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fernmarch::simulation {

// Maps a world time to a month index; WorldTimeToMonth in the simulation.
using MonthFunction = int (*)(double worldTime);

// The longest stretch of a gap that a predator-prey catch-up steps hour by
// hour: a hundred years of 2,592 hours. A longer gap steps only through its
// last hundred years.
inline constexpr double kMaxCatchUpHours = 100 * 2592;

// The most predator-prey catch-up steps (one species, one hour) one tick
// takes over all patches together: about 20 ms of work at 10 ns a step.
inline constexpr int64_t kMaxCatchUpStepsPerTick = int64_t{1} << 21;

// The months of the hourly steps of one predator-prey catch-up of `dt` hours
// from world time `t0`: which seasonal entry each step reads, as runs of
// consecutive one-hour steps of the same entry, and the last step when it is
// shorter than an hour. Every species of every patch caught up over the same
// gap from the same time steps through the same months, so one calendar
// serves them all.
//
// The months are those of the steps' start times as the steps add up to them
// one hour at a time (t0, t0 + 1, ... in floating point), so a catch-up over
// the calendar is the hour-by-hour catch-up to the bit. With WorldTimeToMonth
// the month is asked only near month boundaries; any other function is asked
// for every step whose time differs from the previous one.
//
// Immutable once built; safe to share between threads.
class CatchUpCalendar {
 public:
  // Consecutive one-hour steps that read the same seasonal entry.
  struct Run {
    int entry = 0;  // 0 to 11: the month, or 0 for a month outside 0 to 11.
    int64_t steps = 0;

    friend bool operator==(const Run&, const Run&) = default;
  };

  // A year's worth of runs: the catch-up compares populations this many runs
  // apart.
  static constexpr size_t kPeriod = 12;

  // The calendar of a catch-up over `dt` hours from `t0`. A non-finite or
  // non-positive dt has no steps. A dt above kMaxCatchUpHours keeps only its
  // last kMaxCatchUpHours, starting at t0 + dt - kMaxCatchUpHours. `month`
  // may be null: every step then reads month 0. Costs one pass over the
  // steps (a few nanoseconds each).
  CatchUpCalendar(MonthFunction month, double dt, double t0);

  // The one-hour steps, in order.
  const std::vector<Run>& Runs() const { return runs_; }
  // Length of the last step when it is shorter than an hour (0 when there is
  // none), and the seasonal entry it reads.
  double PartialStep() const { return partialStep_; }
  int PartialEntry() const { return partialEntry_; }
  // True when the gap was longer than kMaxCatchUpHours.
  bool Truncated() const { return truncated_; }
  // The first run j from which every run but the last equals the run
  // kPeriod later (Runs().size() when there is none). A catch-up whose
  // population at the start of run i + kPeriod equals the one at run i, with
  // i at or past this, repeats that year of runs up to the last run.
  size_t PeriodicFrom() const { return periodicFrom_; }

 private:
  std::vector<Run> runs_;
  double partialStep_ = 0;
  int partialEntry_ = 0;
  bool truncated_ = false;
  size_t periodicFrom_ = 0;
};

}  // namespace fernmarch::simulation
