#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "simulation/catch_up_calendar.h"
#include "simulation/species.h"
#include "simulation/species_values.h"

namespace fernmarch::simulation {

// Population dynamics of one species in one patch: the calendar, the logistic
// model, the Rosenzweig-MacArthur predator-prey model with a Holling type II
// functional response, and the factors that scale capacities and growth.
// Everything here is a pure function of its arguments and safe to call from
// any thread.

// World time is counted in hours.
inline constexpr double kHoursPerDay = 24;
inline constexpr double kHoursPerMonth = 216;
inline constexpr double kHoursPerYear = 2592;

// The month index of a world time: 0 for hours 0 to 215.99, 11 for 2,376 to
// 2,591.99, 0 again from 2,592. Negative times give 0 or a negative month
// (which SeasonalFactor reads as month 0); a non-finite time gives 0.
int WorldTimeToMonth(double t);

// The larger of lo and the smaller of hi and v: v limited to [lo, hi] when
// lo <= hi. A NaN v gives hi (or lo when lo > hi).
inline double Clamp(double v, double lo, double hi) { return std::max(lo, std::min(hi, v)); }

// The logistic model dN/dt = r N (1 - N / K). Holds no state.
class LogisticModel {
 public:
  // N after `t` hours, in closed form: N itself when K <= 0 or N <= 0, K when
  // N >= K, else K / (1 + ((K - N) / N) e^(-r t)). One evaluation whatever
  // the gap.
  static double CatchUp(double N, double K, double r, double t);
};

// Area factor of a patch of `area` chunks: sqrt(area / 64) limited to 0.1 to
// 1.5 (16 chunks give 0.5, 64 give 1, 144 or more give 1.5). Scales base
// capacity, floor and ceiling of every species in the patch.
double AreaFactor(int area);

// Growth multiplier of `species` in `month`: its SeasonalPresence entry
// (entry 0 for a month outside 0 to 11), except that an entry of 0 counts as
// 1 when all twelve entries are 0.
double SeasonalFactor(const SpeciesParams& species, int month);

// SeasonalFactor of every month 0 to 11, for loops that read it often.
std::array<double, 12> SeasonalFactors(const SpeciesParams& species);

// 1 - 0.7 p where p is the species' entry in `huntingPressure` and p > 0; 1
// when the entry is absent or not positive.
double HuntingFactor(const SpeciesValues& huntingPressure, const std::string& speciesID);
// The same from the pressure value itself (absent counts as 0).
double HuntingFactorOf(double pressure);

// The range a species' population is held to in a patch with area factor c:
// Floor = max(1, MinPop c), Ceiling = max(Floor, MaxPop c).
struct PopulationBounds {
  double Floor = 1;
  double Ceiling = 1;
};
PopulationBounds BoundsFor(const SpeciesParams& species, double areaFactor);

// A registered species as the predator-prey functions see it: its registry key
// and its record (not owned).
struct SpeciesEntry {
  std::string_view id;
  const SpeciesParams* params = nullptr;
};

// The predator-prey links of one species within a fixed list of species,
// resolved to positions in that list. A step then reads the populations from
// a snapshot vector indexed like the list instead of looking species up by id.
struct PredationLinks {
  // A species that eats this one.
  struct Predator {
    size_t index = 0;
    double attackRate = 0;
    double handlingTime = 0;
  };
  // A species this one eats.
  struct Prey {
    size_t index = 0;
    double attackRate = 0;
    double handlingTime = 0;
    double conversionEfficiency = 0;
  };

  double growthRate = 0;
  double vulnerability = 0;
  // Predators other than the species itself; empty when vulnerability <= 0
  // (the species is immune).
  std::vector<Predator> predators;
  // Entries of the species' own PreysOn whose prey is in the list.
  std::vector<Prey> prey;
  // SeasonalFactors of the species.
  std::array<double, 12> seasonal{};
};

// The links of every species of `species`, in the same order. Predators and
// prey that are not in the list are left out: they have no population there.
std::vector<PredationLinks> LinkPredation(std::span<const SpeciesEntry> species);

// One Rosenzweig-MacArthur step of length dt for the species whose links are
// `links`, at population N with capacity K and seasonal factor s, against the
// other species' populations in `snapshot` (indexed like the list the links
// were made from; absent species hold 0). Returns N itself when N <= 0 or
// K <= 0, else max(0, N + growth - losses to predators + gains from prey).
double RosenzweigMacArthurTick(const PredationLinks& links, std::span<const double> snapshot,
                               double N, double K, double dt, double s);

// Steps of at most one hour from world time t0 over dt hours, each with the
// seasonal factor of the month `month` gives for the step's start (month 0
// when `month` is null) and no hunting factor; the snapshot stays fixed.
// A non-finite dt leaves N unchanged; a gap longer than kMaxCatchUpHours
// steps only through its last kMaxCatchUpHours (see CatchUpCalendar).
double RosenzweigMacArthurCatchUp(const PredationLinks& links, std::span<const double> snapshot,
                                  MonthFunction month, double N, double K, double dt, double t0);
// The same catch-up over a calendar built for its gap and start time, which
// every species caught up over that gap may share. The result is that of
// the hourly steps to the bit, but steps that cannot change it are skipped:
// the rest of a month's run once a step leaves N unchanged (every later step
// of that month is the same step from the same N), and the rest of the gap
// once N at the start of a month equals N a year of runs earlier while the
// runs repeat yearly (each later year then repeats that one). Allocates
// nothing. When `steps` is given, the steps taken are added to it.
double RosenzweigMacArthurCatchUp(const PredationLinks& links, std::span<const double> snapshot,
                                  const CatchUpCalendar& calendar, double N, double K,
                                  int64_t* steps = nullptr);

// The same two steps for species `speciesID` with record `species`, reading
// other species' populations from `populations` (species id -> population,
// absent meaning 0; never written) and their prey lists from `allSpecies`,
// the registry.
double RosenzweigMacArthurTick(const std::string& speciesID, const SpeciesParams& species,
                               const std::map<std::string, double>& populations,
                               const SpeciesParamsMap& allSpecies, double N, double K, double dt,
                               double s);
double RosenzweigMacArthurCatchUp(const std::string& speciesID, const SpeciesParams& species,
                                  const std::map<std::string, double>& populations,
                                  const SpeciesParamsMap& allSpecies, MonthFunction month, double N,
                                  double K, double dt, double t0);

}  // namespace fernmarch::simulation
