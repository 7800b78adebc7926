/*
 * Computes how a species' population in a patch changes, by one step or over a long gap, along
 * with the factors that scale capacity and growth. Species ids are first resolved to positions in
 * a population vector, by LinkPredation for a whole list or LinkAgainstMap for one species, so
 * that a step reads populations by index. The other catch-up overloads of the predator-prey model
 * lead to the one taking a calendar, which repeats the step over runs that share a seasonal
 * factor. During a catch-up only the species' own N moves.
 */
#include "simulation/population.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

namespace fernmarch::simulation {
namespace {

// Holling type II functional response: prey taken per predator per hour.
double HollingTypeII(double attackRate, double handlingTime, double prey) {
  // Rises almost linearly while prey is scarce and, for a positive handling time, levels off
  // towards 1 / handlingTime. Attack rate 0.1, handling time 2 and 10 prey give 1 / (2 + 1), about
  // 0.33.
  return attackRate * prey / (handlingTime * attackRate * prey + 1);
}

double SeasonalOf(const PredationLinks& links, int month) {
  return links.seasonal[(month >= 0 && month < 12) ? month : 0];
}

// Links of one species against a population map: every species the step
// reads gets a slot, and `snapshot` holds its population (0 when absent).
struct MapLinks {
  PredationLinks links;
  std::vector<double> snapshot;
};

MapLinks LinkAgainstMap(const std::string& speciesID, const SpeciesParams& species,
                        const std::map<std::string, double>& populations,
                        const SpeciesParamsMap& allSpecies) {
  MapLinks out;
  // The views point into ids owned by the caller's records, which outlive this local map.
  std::unordered_map<std::string_view, size_t> slots;
  auto slotOf = [&](const std::string& id) {
    // The current snapshot size is the next free position, so slot and population stay aligned. An
    // id met again, say as both predator and prey, reuses its slot.
    auto [it, inserted] = slots.try_emplace(id, out.snapshot.size());
    if (inserted) {
      auto population = populations.find(id);
      out.snapshot.push_back(population == populations.end() ? 0.0 : population->second);
    }
    return it->second;
  };

  out.links.growthRate = species.GrowthRate;
  out.links.vulnerability = species.PredationVulnerability;
  out.links.seasonal = SeasonalFactors(species);
  // The scan of the whole registry is skipped for an immune species, whose step reads no
  // predators.
  if (species.PredationVulnerability > 0) {
    for (const auto& [id, predator] : allSpecies) {
      if (id == speciesID || predator == nullptr) continue;
      for (const PredationParams& p : predator->PreysOn) {
        if (p.PreySpeciesID != speciesID) continue;
        out.links.predators.push_back({slotOf(id), p.AttackRate, p.HandlingTime});
      }
    }
  }
  for (const PredationParams& p : species.PreysOn) {
    out.links.prey.push_back(
        {slotOf(p.PreySpeciesID), p.AttackRate, p.HandlingTime, p.ConversionEfficiency});
  }
  return out;
}

}  // namespace

int WorldTimeToMonth(double t) {
  // Converting a NaN to int is undefined, and fmod gives NaN for an infinite time, so both leave
  // here.
  if (!std::isfinite(t)) return 0;
  // fmod keeps the sign of t, so the quotient lies in (-12, 12).
  const int month = static_cast<int>(std::fmod(t, kHoursPerYear) / kHoursPerMonth);
  return std::min(month, 11);
}

double LogisticModel::CatchUp(double N, double K, double r, double t) {
  // Also keeps a zero N out of the division below.
  if (K <= 0 || N <= 0) return N;
  // A population above capacity drops to K at once, whatever the gap.
  if (N >= K) return K;
  // With K 100, N 50 and r * t equal to ln 3, this is 100 / (1 + 1/3) = 75.
  return K / (1 + ((K - N) / N) * std::exp(-r * t));
}

double AreaFactor(int area) {
  // The constant is exactly 1/64, so 36 chunks give sqrt(0.5625) = 0.75.
  return Clamp(std::sqrt(static_cast<double>(area) * 0.015625), 0.1, 1.5);
}

double SeasonalFactor(const SpeciesParams& species, int month) {
  const auto& presence = species.SeasonalPresence;
  const double s = presence[(month >= 0 && month < 12) ? month : 0];
  if (s != 0) return s;
  // Tells a species with no seasonal entries at all, which grows all year, from one whose growth
  // stops in this month.
  const bool allZero =
      std::all_of(presence.begin(), presence.end(), [](double v) { return v == 0; });
  return allZero ? 1 : 0;
}

std::array<double, 12> SeasonalFactors(const SpeciesParams& species) {
  std::array<double, 12> factors;
  for (int m = 0; m < 12; ++m) factors[m] = SeasonalFactor(species, m);
  return factors;
}

// A pressure of 0.5 gives 0.65 and 1 gives 0.3. A NaN fails the comparison and gives 1.
double HuntingFactorOf(double pressure) { return pressure > 0 ? 1 - 0.7 * pressure : 1; }

double HuntingFactor(const SpeciesValues& huntingPressure, const std::string& speciesID) {
  auto it = huntingPressure.find(speciesID);
  return it == huntingPressure.end() ? 1 : HuntingFactorOf(it->second);
}

PopulationBounds BoundsFor(const SpeciesParams& species, double areaFactor) {
  PopulationBounds bounds;
  bounds.Floor = std::max(1.0, species.MinPop * areaFactor);
  // Uses the finished floor, so the range is never inverted: MinPop 2 and MaxPop 5 at factor 0.1
  // give 1 for both bounds.
  bounds.Ceiling = std::max(bounds.Floor, species.MaxPop * areaFactor);
  return bounds;
}

std::vector<PredationLinks> LinkPredation(std::span<const SpeciesEntry> species) {
  std::unordered_map<std::string_view, size_t> indexOf;
  indexOf.reserve(species.size());
  // With a repeated id, emplace keeps the first position, and links to that id resolve there.
  for (size_t i = 0; i < species.size(); ++i) indexOf.emplace(species[i].id, i);

  std::vector<PredationLinks> links(species.size());
  // This pass must finish before the next one, which reads the vulnerability of prey that may come
  // later in the list than its predator.
  for (size_t i = 0; i < species.size(); ++i) {
    const SpeciesParams& params = *species[i].params;
    links[i].growthRate = params.GrowthRate;
    links[i].vulnerability = params.PredationVulnerability;
    links[i].seasonal = SeasonalFactors(params);
  }
  for (size_t y = 0; y < species.size(); ++y) {
    for (const PredationParams& p : species[y].params->PreysOn) {
      auto prey = indexOf.find(p.PreySpeciesID);
      if (prey == indexOf.end()) continue;
      const size_t x = prey->second;
      links[y].prey.push_back({x, p.AttackRate, p.HandlingTime, p.ConversionEfficiency});
      // One PreysOn entry is recorded on both sides, as a gain for y and a loss for x. A species
      // that preys on itself gets only the gain.
      if (x != y && links[x].vulnerability > 0) {
        links[x].predators.push_back({y, p.AttackRate, p.HandlingTime});
      }
    }
  }
  return links;
}

double RosenzweigMacArthurTick(const PredationLinks& links, std::span<const double> snapshot,
                               double N, double K, double dt, double s) {
  // Returning early also means that gains from prey cannot revive a species at 0.
  if (N <= 0 || K <= 0) return N;
  // Turns negative above capacity: N 120, K 100, s 1, rate 0.01 and dt 1 give -0.2 * 1.2 = -0.24.
  const double growth = (1 - N / K) * (s * links.growthRate * N) * dt;
  double loss = 0;
  if (links.vulnerability > 0) {
    for (const PredationLinks::Predator& y : links.predators) {
      const double P = snapshot[y.index];
      if (P > 0) {
        // As prey, the species enters the response with its current N and is scaled by the
        // predator's number. In the gain below the roles swap: H is the prey and N the number of
        // predators.
        loss += P * HollingTypeII(y.attackRate, y.handlingTime, N) * links.vulnerability * dt;
      }
    }
  }
  double gain = 0;
  for (const PredationLinks::Prey& prey : links.prey) {
    const double H = snapshot[prey.index];
    if (H > 0) {
      gain +=
          HollingTypeII(prey.attackRate, prey.handlingTime, H) * prey.conversionEfficiency * N * dt;
    }
  }
  // Losses are computed from the N at the start of the step and can exceed it, hence the limit at
  // 0.
  return std::max(0.0, N + growth - loss + gain);
}

double RosenzweigMacArthurCatchUp(const PredationLinks& links, std::span<const double> snapshot,
                                  MonthFunction month, double N, double K, double dt, double t0) {
  return RosenzweigMacArthurCatchUp(links, snapshot, CatchUpCalendar(month, dt, t0), N, K);
}

double RosenzweigMacArthurCatchUp(const PredationLinks& links, std::span<const double> snapshot,
                                  const CatchUpCalendar& calendar, double N, double K,
                                  int64_t* steps) {
  int64_t taken = 0;
  constexpr size_t kPeriod = CatchUpCalendar::kPeriod;
  const std::vector<CatchUpCalendar::Run>& runs = calendar.Runs();
  const size_t n = runs.size();
  // N at the start of the last kPeriod runs: run j's at j % kPeriod.
  std::array<double, kPeriod> startOf{};
  for (size_t j = 0; j < n; ++j) {
    // Run j - kPeriod must itself lie in the repeating part, and a later run must exist to jump
    // to. The slot still holds that run's N because it is overwritten only below. Exact equality
    // is required: only an identical N makes all following steps identical.
    if (j >= calendar.PeriodicFrom() + kPeriod && j + 1 < n && N == startOf[j % kPeriod]) {
      // The runs from j - kPeriod on repeat every kPeriod runs up to the
      // last one, and so does N: at the start of the last run it stands
      // where it stood as many runs into that year as the last run lies
      // beyond whole years of runs.
      const size_t yearStart = j - kPeriod;
      const size_t last = n - 1;
      // For example, with a period of 12, j = 20 and 31 runs, yearStart is 8 and last is 30. (30 -
      // 8) % 12 = 10 points to run 18, whose starting N is in slot 6.
      N = startOf[(yearStart + (last - yearStart) % kPeriod) % kPeriod];
      // The last run is not part of the repetition, so its steps are still taken below before the
      // loop ends.
      j = last;
    }
    startOf[j % kPeriod] = N;
    const double s = SeasonalOf(links, runs[j].entry);
    for (int64_t k = 0; k < runs[j].steps; ++k) {
      const double next = RosenzweigMacArthurTick(links, snapshot, N, K, 1, s);
      ++taken;
      if (next == N) break;  // Every later step of this run leaves N where it is.
      N = next;
    }
  }
  // The shortcuts above skip only one-hour steps. This one has a different length, so it is taken
  // even if N had settled.
  if (calendar.PartialStep() > 0) {
    N = RosenzweigMacArthurTick(links, snapshot, N, K, calendar.PartialStep(),
                                SeasonalOf(links, calendar.PartialEntry()));
    ++taken;
  }
  if (steps != nullptr) *steps += taken;
  return N;
}

double RosenzweigMacArthurTick(const std::string& speciesID, const SpeciesParams& species,
                               const std::map<std::string, double>& populations,
                               const SpeciesParamsMap& allSpecies, double N, double K, double dt,
                               double s) {
  // The links are rebuilt on every call, which for a vulnerable species means a pass over the
  // registry. Loops over many species avoid that by using LinkPredation once.
  const MapLinks linked = LinkAgainstMap(speciesID, species, populations, allSpecies);
  return RosenzweigMacArthurTick(linked.links, linked.snapshot, N, K, dt, s);
}

double RosenzweigMacArthurCatchUp(const std::string& speciesID, const SpeciesParams& species,
                                  const std::map<std::string, double>& populations,
                                  const SpeciesParamsMap& allSpecies, MonthFunction month, double N,
                                  double K, double dt, double t0) {
  // The map is read once, before the first step, so the other species keep their starting
  // populations over the whole gap.
  const MapLinks linked = LinkAgainstMap(speciesID, species, populations, allSpecies);
  return RosenzweigMacArthurCatchUp(linked.links, linked.snapshot, month, N, K, dt, t0);
}

}  // namespace fernmarch::simulation
