// The simulation tick: hunting-pressure decay, capacities, population steps
// and migration, then the individual-creature passes, all under the
// engine's exclusive lock.

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "simulation/catch_up_calendar.h"
#include "simulation/engine.h"
#include "simulation/habitat_patch.h"
#include "simulation/migration_engine.h"
#include "simulation/patch_store.h"
#include "simulation/population.h"
#include "simulation/spawn_evaluator.h"
#include "simulation/species_values.h"
#include "util/logger.h"

namespace fernmarch::simulation {
namespace {

// Hunting pressure halves every 14 days of world time.
constexpr double kHuntingHalfLifeHours = 336;
// Pressure entries that decay below this are dropped.
constexpr double kHuntingCut = 0.01;
// Elapsed time of a migration pass that has no previous one.
constexpr double kFirstMigrationElapsed = 10;

// Every habitat type with its bands in range, indexed by TypeIndex.
constexpr int kTempBands = 5;
constexpr int kRainBands = 4;
constexpr int kVegBands = 4;
constexpr int kHabitatTypeCount = kTempBands * kRainBands * kVegBands;

// Index of a type with bands in range, else -1.
int TypeIndex(const HabitatType& type) {
  if (type.TempBand < 0 || type.TempBand >= kTempBands || type.RainBand < 0 ||
      type.RainBand >= kRainBands || type.VegBand < 0 || type.VegBand >= kVegBands) {
    return -1;
  }
  return (type.TempBand * kRainBands + type.RainBand) * kVegBands + type.VegBand;
}

double SeasonalAt(const std::array<double, 12>& factors, int month) {
  return factors[(month >= 0 && month < 12) ? month : 0];
}

// The registered species as one tick reads them, sorted by id, with what
// every patch step needs worked out once, and scratch space for the patch
// being stepped (indexed like `species`).
struct TickPlan {
  struct Species {
    const std::string* id = nullptr;
    const SpeciesParams* params = nullptr;
    std::array<double, 12> seasonal{};
    // A non-empty HabitatTypes list, resolved for every in-range type.
    bool restricted = false;
    std::bitset<kHabitatTypeCount> allowed;
  };

  int month = 0;
  bool predation = false;
  std::vector<Species> species;
  // The species ids in the same order: every patch map is laid out over
  // them, so species i is slot i of a map that shares them.
  SpeciesValues::KeySetPtr keys;
  // With the predator-prey model: the links between the species.
  std::vector<PredationLinks> links;

  // Calendars of the predator-prey catch-ups of this tick, by start time and
  // gap: the patches stepped on every tick all share one.
  struct Calendar {
    double t0 = 0;
    double dt = 0;
    std::unique_ptr<const CatchUpCalendar> calendar;
  };
  std::vector<Calendar> calendars;
  // Patches whose gap was longer than kMaxCatchUpHours, and the longest gap.
  int truncatedGaps = 0;
  double longestGap = 0;

  // Scratch for one patch step.
  std::vector<double> capacity;     // 0 for a species without one.
  std::vector<double> hunting;      // Hunting factor.
  std::vector<double*> population;  // Entry in Populations; null if none.
  std::vector<double> snapshot;
};

// `previousKeys` is the key set of the previous tick, reused when the
// registered species have not changed.
TickPlan MakeTickPlan(const SpeciesParamsMap& registry, bool predation, int month,
                      const SpeciesValues::KeySetPtr& previousKeys) {
  TickPlan plan;
  plan.month = month;
  plan.predation = predation;
  for (const auto& [id, params] : registry) {
    if (params == nullptr) continue;
    TickPlan::Species species;
    species.id = &id;
    species.params = params.get();
    species.seasonal = SeasonalFactors(*params);
    species.restricted = !params->HabitatTypes.empty();
    plan.species.push_back(species);
  }
  std::sort(plan.species.begin(), plan.species.end(),
            [](const TickPlan::Species& a, const TickPlan::Species& b) { return *a.id < *b.id; });

  const bool sameKeys =
      previousKeys != nullptr && previousKeys->size() == plan.species.size() &&
      std::equal(plan.species.begin(), plan.species.end(), previousKeys->begin(),
                 [](const TickPlan::Species& s, const std::string& id) { return *s.id == id; });
  if (sameKeys) {
    plan.keys = previousKeys;
  } else {
    auto keys = std::make_shared<SpeciesValues::KeySet>();
    keys->reserve(plan.species.size());
    for (const TickPlan::Species& species : plan.species) keys->push_back(*species.id);
    plan.keys = std::move(keys);
  }

  const bool anyRestricted = std::any_of(plan.species.begin(), plan.species.end(),
                                         [](const TickPlan::Species& s) { return s.restricted; });
  if (anyRestricted) {
    std::vector<std::string> typeNames(kHabitatTypeCount);
    for (int t = 0; t < kTempBands; ++t) {
      for (int r = 0; r < kRainBands; ++r) {
        for (int v = 0; v < kVegBands; ++v) {
          const HabitatType type{t, r, v};
          typeNames[TypeIndex(type)] = type.String();
        }
      }
    }
    for (TickPlan::Species& species : plan.species) {
      if (!species.restricted) continue;
      const std::vector<std::string>& allowed = species.params->HabitatTypes;
      for (int i = 0; i < kHabitatTypeCount; ++i) {
        species.allowed[i] =
            std::find(allowed.begin(), allowed.end(), typeNames[i]) != allowed.end();
      }
    }
  }

  if (predation) {
    std::vector<SpeciesEntry> entries;
    entries.reserve(plan.species.size());
    for (const TickPlan::Species& species : plan.species) {
      entries.push_back({*species.id, species.params});
    }
    plan.links = LinkPredation(entries);
  }
  const size_t n = plan.species.size();
  plan.capacity.resize(n);
  plan.hunting.resize(n);
  plan.population.resize(n);
  plan.snapshot.resize(n);
  return plan;
}

bool HabitatAllowed(const TickPlan::Species& species, const HabitatPatch& patch,
                    int patchTypeIndex) {
  if (!species.restricted) return true;
  if (patchTypeIndex >= 0) return species.allowed[patchTypeIndex];
  const std::vector<std::string>& allowed = species.params->HabitatTypes;
  return std::find(allowed.begin(), allowed.end(), patch.HabitatType.String()) != allowed.end();
}

void LogisticStep(TickPlan& plan, double dt, double areaFactor) {
  for (size_t i = 0; i < plan.species.size(); ++i) {
    const double K = plan.capacity[i];
    if (K < 1) continue;
    double* population = plan.population[i];
    if (population == nullptr || *population <= 0) continue;
    const double N = *population;
    const SpeciesParams& params = *plan.species[i].params;
    const double r =
        params.GrowthRate * SeasonalAt(plan.species[i].seasonal, plan.month) * plan.hunting[i];
    const double next =
        dt > 1 ? LogisticModel::CatchUp(N, K, r, dt) : N + (1 - N / K) * (r * N) * dt;
    const PopulationBounds bounds = BoundsFor(params, areaFactor);
    *population = Clamp(next, bounds.Floor, bounds.Ceiling);
  }
}

// The calendar of a catch-up over dt hours from t0, built once per tick for
// each start time and gap.
const CatchUpCalendar& CalendarFor(TickPlan& plan, double t0, double dt) {
  for (const TickPlan::Calendar& entry : plan.calendars) {
    if (entry.t0 == t0 && entry.dt == dt) return *entry.calendar;
  }
  // Patches out of step with each other each bring their own gap; a few
  // calendars cover the usual cases without keeping one per patch.
  constexpr size_t kMaxCalendars = 8;
  if (plan.calendars.size() >= kMaxCalendars) plan.calendars.erase(plan.calendars.begin());
  plan.calendars.push_back(
      {t0, dt, std::make_unique<const CatchUpCalendar>(&WorldTimeToMonth, dt, t0)});
  return *plan.calendars.back().calendar;
}

void PredatorPreyStep(TickPlan& plan, double dt, double areaFactor, double previousTick) {
  // Every species reads the populations as they stood before this step.
  for (size_t i = 0; i < plan.species.size(); ++i) {
    plan.snapshot[i] =
        plan.capacity[i] >= 1 && plan.population[i] != nullptr ? *plan.population[i] : 0;
  }
  const CatchUpCalendar* calendar = dt > 1 ? &CalendarFor(plan, previousTick, dt) : nullptr;
  if (calendar != nullptr && calendar->Truncated()) {
    ++plan.truncatedGaps;
    plan.longestGap = std::max(plan.longestGap, dt);
  }
  for (size_t i = 0; i < plan.species.size(); ++i) {
    const double K = plan.capacity[i];
    if (K < 1) continue;
    const double N = plan.snapshot[i];
    if (N <= 0) continue;
    const PredationLinks& links = plan.links[i];
    const double next =
        calendar != nullptr
            ? RosenzweigMacArthurCatchUp(links, plan.snapshot, *calendar, N, K)
            : RosenzweigMacArthurTick(links, plan.snapshot, N, K, dt,
                                      SeasonalAt(links.seasonal, plan.month) * plan.hunting[i]);
    const PopulationBounds bounds = BoundsFor(*plan.species[i].params, areaFactor);
    *plan.population[i] = Clamp(next, bounds.Floor, bounds.Ceiling);
  }
}

// The slot of plan species `i` in `values`, laid out by AlignTo over (at
// least) the plan's keys.
size_t SlotIn(const SpeciesValues& values, const TickPlan& plan, size_t i) {
  if (values.Keys() == plan.keys) return i;
  return *values.SlotOf(*plan.species[i].id);
}

// Recomputes the patch's capacities, removes species it cannot hold, seeds
// the ones it can and steps every population over dt hours. The patch's
// LastTickTime is still the time of its previous step, and its Populations
// and CarryingCaps are laid out over the plan's keys.
void tickPatch(HabitatPatch& patch, double dt, TickPlan& plan) {
  const double c = AreaFactor(patch.Area());
  const int typeIndex = TypeIndex(patch.HabitatType);
  const bool hunted = !patch.HuntingPressure.empty();
  SpeciesValues& populations = patch.Populations;
  SpeciesValues& capacities = patch.CarryingCaps;

  for (size_t i = 0; i < plan.species.size(); ++i) {
    const TickPlan::Species& species = plan.species[i];
    const SpeciesParams& params = *species.params;
    plan.capacity[i] = 0;
    plan.hunting[i] = 1;
    plan.population[i] = nullptr;
    const size_t populationSlot = SlotIn(populations, plan, i);
    const size_t capacitySlot = SlotIn(capacities, plan, i);
    double* population = populations.ValueAt(populationSlot);

    if (!HabitatAllowed(species, patch, typeIndex)) {
      if (population != nullptr && *population > 0) populations.EraseAt(populationSlot);
      capacities.EraseAt(capacitySlot);
      continue;
    }

    const double suitability = EvaluatePatchSuitability(patch, params.Climate);
    if (hunted) {
      const double* pressure = patch.HuntingPressure.Value(*species.id);
      plan.hunting[i] = HuntingFactorOf(pressure != nullptr ? *pressure : 0);
    }
    const double K = params.CarryingCap * c * suitability * plan.hunting[i];
    capacities.SetAt(capacitySlot, K);
    plan.capacity[i] = K;

    if (K < 1) {
      if (population != nullptr && *population > 0) populations.EraseAt(populationSlot);
      continue;
    }
    // A species without a positive population colonises the patch at its
    // floor.
    const double seed = std::max(1.0, params.MinPop * c);
    if (population == nullptr || *population <= 0) {
      population = &populations.SetAt(populationSlot, seed);
    }
    plan.population[i] = population;
  }

  if (plan.predation) {
    PredatorPreyStep(plan, dt, c, patch.LastTickTime);
  } else {
    LogisticStep(plan, dt, c);
  }
}

// Decays the patch's hunting pressures over dt hours and drops those that
// fall below the cut.
void decayHuntingPressure(HabitatPatch& patch, double dt) {
  const double factor = std::pow(0.5, dt / kHuntingHalfLifeHours);
  for (auto it = patch.HuntingPressure.begin(); it != patch.HuntingPressure.end();) {
    it->second *= factor;
    if (it->second < kHuntingCut) {
      it = patch.HuntingPressure.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

void Engine::TickAllPatches(double worldTime) {
  // A time that is not a number or infinite would be stamped on every patch
  // and on the migration clock, and no later time could ever step them again.
  if (!std::isfinite(worldTime)) return;

  std::unique_lock lock(mu_);
  const auto started = std::chrono::steady_clock::now();
  TickReport report;
  lastWorldTime_ = worldTime;
  cleanStalePendingSpawns(tickLog_);

  const PatchStore::PatchList snapshot = patchStore_.Snapshot();
  const std::vector<HabitatPatchPtr>& patches = *snapshot;

  // Hunting pressure decays over the time since the patch was last stepped.
  // A patch not stepped yet keeps its pressure: its first tick only stamps
  // it, so there is no previous step to measure from.
  for (const HabitatPatchPtr& patch : patches) {
    if (patch->HuntingPressure.empty() || patch->LastTickTime == 0) continue;
    const double dt = worldTime - patch->LastTickTime;
    if (dt > 0) decayHuntingPressure(*patch, dt);
  }

  TickPlan plan =
      MakeTickPlan(speciesParams_, usePredationModel_, WorldTimeToMonth(worldTime), tickKeys_);
  tickKeys_ = plan.keys;
  for (const HabitatPatchPtr& patch : patches) {
    // Every patch is laid out over the registered species (a no-op once it
    // is), which also gives the migration pass maps that share their slots.
    patch->Populations.AlignTo(plan.keys);
    patch->CarryingCaps.AlignTo(plan.keys);
    if (patch->LastTickTime == 0) {
      // A new patch is first stepped on the next tick.
      patch->LastTickTime = worldTime;
      continue;
    }
    const double dt = worldTime - patch->LastTickTime;
    if (dt <= 0) continue;
    tickPatch(*patch, dt, plan);
    patch->LastTickTime = worldTime;
    ++report.patchesStepped;
  }
  if (plan.truncatedGaps > 0) {
    logAfterTick(
        "Simulation: predator-prey catch-up stepped only the last {:.0f} hours (100 years) of a "
        "longer gap (patches={}, longest gap={:.0f} hours)",
        kMaxCatchUpHours, plan.truncatedGaps, plan.longestGap);
  }

  // Migration runs on every tick, whether or not time advanced.
  const double elapsed =
      lastMigrationTime_ > 0 ? worldTime - lastMigrationTime_ : kFirstMigrationElapsed;
  migrationEngine_->Tick(elapsed, snapshot);
  lastMigrationTime_ = worldTime;

  // The individual-creature passes, in this order, still under mu_.
  tickLifecycle(worldTime);
  tickBreeding(worldTime, plan.month);

  // Homes: one configuration per home type; species sharing a type share one
  // of their configurations.
  HomeConfigs homeConfigs;
  for (const auto& [id, params] : speciesParams_) {
    if (params->HomeCfg) homeConfigs.emplace(params->HomeCfg->HomeType, *params->HomeCfg);
  }
  homeManager_->TickHomes(worldTime, homeConfigs);

  // The population history's sample, of every patch there is now (migration
  // and lifecycle have run), still under mu_ so that Clear orders with it.
  std::vector<PatchPopulationSample> samples;
  samples.reserve(patches.size());
  for (const HabitatPatchPtr& patch : patches) {
    PatchPopulationSample sample;
    sample.patchID = patch->ID;
    sample.populations.reserve(patch->Populations.size());
    for (const auto& [species, population] : patch->Populations) {
      sample.populations.emplace_back(species, population);
    }
    samples.push_back(std::move(sample));
  }
  populationHistory_->Record(std::chrono::duration<double>(wallClock_().time_since_epoch()).count(),
                             samples);

  if (std::optional<std::string> line = takeLimitLine()) tickLog_.push_back(std::move(*line));
  std::vector<std::string> lines;
  lines.swap(tickLog_);
  report.duration = std::chrono::steady_clock::now() - started;
  lock.unlock();
  for (const std::string& line : lines) logger_.Log(line);
  if (onTick_) onTick_(report);
}

}  // namespace fernmarch::simulation
