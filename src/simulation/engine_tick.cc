// The simulation tick: hunting-pressure decay, capacities, population steps
// and migration, then the individual-creature passes, all under the
// engine's exclusive lock.

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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

// A registered species as the tick reads it, with what every patch step
// needs worked out once.
struct PlanSpecies {
  std::shared_ptr<const SpeciesParams> params;
  std::array<double, 12> seasonal{};
  // A non-empty HabitatTypes list, resolved for every in-range type.
  bool restricted = false;
  std::bitset<kHabitatTypeCount> allowed;
};

// A live cell of the patch being stepped: its population entry and this
// step's capacity and hunting factor.
struct Live {
  uint32_t cell = 0;
  uint32_t entry = 0;  // Index of the population entry.
  double* population = nullptr;
  double K = 0;
  double hunting = 1;
};

}  // namespace

// What the tick keeps from tick to tick: the registered species sorted by id
// (the plan) and, for the patch store's snapshot, every patch's cells, laid
// out flat by patch and species. The plan is remade when the registry
// changes, the cells when the registry or the snapshot does (a stored
// patch's type, chunks and averages never change). Guarded by the engine's
// lock.
struct TickState {
  uint64_t registryVersion = 0;
  bool planned = false;
  bool predation = false;
  std::vector<PlanSpecies> species;
  // The species ids in the same order: every patch map is laid out over
  // them, so species i is slot i of a map that shares them.
  SpeciesValues::KeySetPtr keys;
  // With the predator-prey model: the links between the species.
  std::vector<PredationLinks> links;

  // Per species: MinPop and MaxPop, for the bounds of its cells.
  std::vector<double> minPop;
  std::vector<double> maxPop;

  // The cells of `cells.patches` (the snapshot `snapshot`), indexed like
  // cells.cellSlot: a cell is a species that can live in a patch, of base
  // capacity K0 = CarryingCap x area factor x suitability (> 0).
  // cells.cellK holds each cell's latest capacity when some patch has an
  // edge (migration reads it only then).
  PatchStore::PatchList snapshot;
  PatchCells cells;
  std::vector<double> baseK;
  // Per patch: its area factor.
  std::vector<double> areaFactor;
  // Whether cells.cellK is kept.
  bool keepCellK = true;
  // Per patch: whether its CarryingCaps entries are its cells, in order.
  std::vector<uint8_t> capsMatch;

  // Per tick: each species' GrowthRate x seasonal factor of the month.
  std::vector<double> growth;
  int month = 0;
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
  // Where the next tick starts its catch-ups: the first patch left behind.
  size_t catchUpStart = 0;
  // Whether patches were left behind by the latest tick.
  bool catchingUp = false;

  // Scratch of one patch step.
  std::vector<Live> live;
  std::vector<double> snapshotValues;  // By species; 0 but during a step.
  std::vector<SpeciesValues::Entry> caps;
  std::vector<SpeciesValues::Entry> populations;
};

void Engine::TickStateDeleter::operator()(TickState* state) const { delete state; }

namespace {

void MakePlan(TickState& state, const SpeciesParamsMap& registry, bool predation,
              const SpeciesValues::KeySetPtr& previousKeys) {
  std::vector<std::pair<const std::string*, std::shared_ptr<const SpeciesParams>>> sorted;
  for (const auto& [id, params] : registry) {
    if (params != nullptr) sorted.emplace_back(&id, params);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  state.species.clear();
  state.species.reserve(sorted.size());
  for (const auto& [id, params] : sorted) {
    PlanSpecies species;
    species.params = params;
    species.seasonal = SeasonalFactors(*params);
    species.restricted = !params->HabitatTypes.empty();
    state.species.push_back(std::move(species));
  }
  const bool sameKeys =
      previousKeys != nullptr && previousKeys->size() == sorted.size() &&
      std::equal(sorted.begin(), sorted.end(), previousKeys->begin(),
                 [](const auto& s, const std::string& id) { return *s.first == id; });
  if (sameKeys) {
    state.keys = previousKeys;
  } else {
    auto keys = std::make_shared<SpeciesValues::KeySet>();
    keys->reserve(sorted.size());
    for (const auto& entry : sorted) keys->push_back(*entry.first);
    state.keys = std::move(keys);
  }

  const bool anyRestricted = std::any_of(state.species.begin(), state.species.end(),
                                         [](const PlanSpecies& s) { return s.restricted; });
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
    for (PlanSpecies& species : state.species) {
      if (!species.restricted) continue;
      const std::vector<std::string>& allowed = species.params->HabitatTypes;
      for (int i = 0; i < kHabitatTypeCount; ++i) {
        species.allowed[i] =
            std::find(allowed.begin(), allowed.end(), typeNames[i]) != allowed.end();
      }
    }
  }

  state.predation = predation;
  state.links.clear();
  if (predation) {
    std::vector<SpeciesEntry> entries;
    entries.reserve(state.species.size());
    for (size_t i = 0; i < state.species.size(); ++i) {
      entries.push_back({(*state.keys)[i], state.species[i].params.get()});
    }
    state.links = LinkPredation(entries);
  }
  state.growth.assign(state.species.size(), 0);
  state.snapshotValues.assign(state.species.size(), 0);
  state.minPop.clear();
  state.maxPop.clear();
  for (const PlanSpecies& species : state.species) {
    state.minPop.push_back(species.params->MinPop);
    state.maxPop.push_back(species.params->MaxPop);
  }
}

// The floor of species `slot` in patch p: that of BoundsFor.
inline double FloorOf(const TickState& state, size_t p, uint32_t slot) {
  return std::max(1.0, state.minPop[slot] * state.areaFactor[p]);
}

// The ceiling of species `slot` in patch p, whose floor is `floor`: that of
// BoundsFor.
inline double CeilingOf(const TickState& state, size_t p, uint32_t slot, double floor) {
  return std::max(floor, state.maxPop[slot] * state.areaFactor[p]);
}

// Clamps `value` to species `slot`'s bounds in patch p.
inline double ClampTo(const TickState& state, size_t p, uint32_t slot, double value) {
  const double floor = FloorOf(state, p, slot);
  return Clamp(value, floor, CeilingOf(state, p, slot, floor));
}

bool HabitatAllowed(const PlanSpecies& species, const HabitatPatch& patch, int patchTypeIndex) {
  if (!species.restricted) return true;
  if (patchTypeIndex >= 0) return species.allowed[patchTypeIndex];
  const std::vector<std::string>& allowed = species.params->HabitatTypes;
  return std::find(allowed.begin(), allowed.end(), patch.HabitatType.String()) != allowed.end();
}

// Lays out the cells of every patch of `snapshot`: the species its habitat
// type allows with a base capacity above 0, in species order.
void MakeCells(TickState& state, const PatchStore::PatchList& snapshot) {
  state.snapshot = snapshot;
  PatchCells& cells = state.cells;
  cells.keys = state.keys;
  cells.source = snapshot;
  cells.patches.clear();
  cells.cellStart.assign(1, 0);
  cells.cellSlot.clear();
  state.baseK.clear();
  state.areaFactor.clear();
  for (const HabitatPatchPtr& patch : *snapshot) {
    cells.patches.push_back(patch.get());
    const double c = AreaFactor(patch->Area());
    state.areaFactor.push_back(c);
    const int typeIndex = TypeIndex(patch->HabitatType);
    for (size_t i = 0; i < state.species.size(); ++i) {
      const PlanSpecies& species = state.species[i];
      if (!HabitatAllowed(species, *patch, typeIndex)) continue;
      const SpeciesParams& params = *species.params;
      const double suitability = EvaluatePatchSuitability(*patch, params.Climate);
      const double baseK = params.CarryingCap * c * suitability;
      if (!(baseK > 0)) continue;
      cells.cellSlot.push_back(static_cast<uint32_t>(i));
      state.baseK.push_back(baseK);
    }
    cells.cellStart.push_back(static_cast<uint32_t>(cells.cellSlot.size()));
  }
  cells.cellK.assign(cells.cellSlot.size(), 0);
  state.keepCellK = false;
  for (const HabitatPatchPtr& patch : *snapshot) state.keepCellK |= !patch->Neighbors.empty();
  state.capsMatch.assign(cells.patches.size(), 0);
  // Every tick walks the patches' entries in this order: give them buffers
  // made one after another, with room for every cell, so that they lie close
  // together instead of wherever the patches' first ticks left them.
  for (size_t p = 0; p < cells.patches.size(); ++p) {
    const size_t room = cells.cellStart[p + 1] - cells.cellStart[p];
    cells.patches[p]->CarryingCaps.Repack(room);
    cells.patches[p]->Populations.Repack(room);
  }
  cells.BuildLinks();
}

// The hunting factor of species `slot` in `patch` (1 without pressure).
double HuntingIn(const TickState& state, const HabitatPatch& patch, uint32_t slot) {
  if (patch.HuntingPressure.empty()) return 1;
  const double* pressure = patch.HuntingPressure.Value((*state.keys)[slot]);
  return HuntingFactorOf(pressure != nullptr ? *pressure : 0);
}

// Whether patch p's CarryingCaps entries are its cells, in order; copies
// their values into cellK when they are.
bool CheckCaps(TickState& state, size_t p) {
  const SpeciesValues& caps = state.cells.patches[p]->CarryingCaps;
  const uint32_t first = state.cells.cellStart[p];
  const uint32_t end = state.cells.cellStart[p + 1];
  if (caps.Keys() != state.keys || caps.size() != end - first) return false;
  std::span<const SpeciesValues::Entry> entries = caps.Entries();
  for (uint32_t c = first; c < end; ++c) {
    if (entries[c - first].slot != state.cells.cellSlot[c]) return false;
    state.cells.cellK[c] = entries[c - first].value;
  }
  return true;
}

// The logistic step of one population.
inline double LogisticNext(double N, double K, double r, double dt) {
  return dt > 1 ? LogisticModel::CatchUp(N, K, r, dt) : N + (1 - N / K) * (r * N) * dt;
}

// Lays patch p's maps out as this step leaves them and lists its live cells
// in state.live: CarryingCaps gets one entry per cell (K = base capacity x
// hunting factor); a registered species without a cell loses its
// CarryingCaps entry and its population if positive; a cell with K < 1 loses
// its population if positive; every other cell is seeded at its floor when
// it has no positive population. Both maps share the plan's keys. With
// `logistic`, also steps every live population (the fused fast path);
// otherwise leaves the populations for the predator-prey step.
void LayOutPatch(TickState& state, size_t p, double dt, bool logistic) {
  HabitatPatch& patch = *state.cells.patches[p];
  const bool hunted = !patch.HuntingPressure.empty();
  const uint32_t first = state.cells.cellStart[p];
  const uint32_t end = state.cells.cellStart[p + 1];
  const uint32_t* slots = state.cells.cellSlot.data();
  const double* baseK = state.baseK.data();
  double* cellK = state.cells.cellK.data();
  std::span<SpeciesValues::Entry> caps = patch.CarryingCaps.MutableEntries();
  std::span<SpeciesValues::Entry> pops = patch.Populations.MutableEntries();
  state.live.clear();

  // The usual logistic case, cell by cell from the first while it holds: no
  // hunting, the cell lives there with a positive population, and both maps'
  // entries are the cells. Kept to a few flat arrays; the capacity is written
  // only when it changes. The cells it steps are done; the loop below goes
  // on from the first it does not.
  const uint32_t n = end - first;
  uint32_t done = 0;
  if (logistic && !hunted && caps.size() == n && pops.size() == n) {
    const double* growth = state.growth.data();
    const double* minPop = state.minPop.data();
    const double* maxPop = state.maxPop.data();
    const double c = state.areaFactor[p];
    const auto step = [&](auto next) {
      uint32_t i = 0;
      for (; i < n; ++i) {
        const uint32_t slot = slots[first + i];
        const double K = baseK[first + i];
        if ((caps[i].slot != slot) | (pops[i].slot != slot) | !(pops[i].value > 0) | !(K >= 1)) {
          break;
        }
        if (caps[i].value != K) caps[i].value = K;
        // The bounds of BoundsFor.
        const double floor = std::max(1.0, minPop[slot] * c);
        const double ceiling = std::max(floor, maxPop[slot] * c);
        pops[i].value = Clamp(next(pops[i].value, K, growth[slot]), floor, ceiling);
      }
      return i;
    };
    if (dt > 1) {
      done =
          step([dt](double N, double K, double r) { return LogisticModel::CatchUp(N, K, r, dt); });
    } else {
      done = step([dt](double N, double K, double r) { return N + (1 - N / K) * (r * N) * dt; });
    }
    if (state.keepCellK) std::copy(baseK + first, baseK + first + done, cellK + first);
    if (done == n) return;
  }

  // In place while the entries are the cells.
  uint32_t c = first + done;
  size_t k = done;  // Population entries used.
  if (caps.size() == end - first) {
    for (; c < end; ++c) {
      const uint32_t slot = slots[c];
      if (caps[c - first].slot != slot) break;
      const double hunting = hunted ? HuntingIn(state, patch, slot) : 1;
      const double K = hunted ? baseK[c] * hunting : baseK[c];
      if (K < 1) {
        if (k < pops.size() && pops[k].slot == slot) break;
      } else {
        if (k >= pops.size() || pops[k].slot != slot || !(pops[k].value > 0)) break;
        if (logistic) {
          const double r = state.growth[slot] * hunting;
          pops[k].value = ClampTo(state, p, slot, LogisticNext(pops[k].value, K, r, dt));
        } else {
          state.live.push_back({c, static_cast<uint32_t>(k), &pops[k].value, K, hunting});
        }
        ++k;
      }
      caps[c - first].value = K;
      cellK[c] = K;
    }
    if (c == end && k == pops.size()) return;
  }

  // Otherwise rebuild both lists from where the entries stopped matching:
  // those before are done.
  std::vector<SpeciesValues::Entry>& newCaps = state.caps;
  std::vector<SpeciesValues::Entry>& newPops = state.populations;
  newCaps.assign(caps.begin(), caps.begin() + (c - first));
  newPops.assign(pops.begin(), pops.begin() + static_cast<std::ptrdiff_t>(k));
  size_t ci = c - first;  // Next old CarryingCaps entry.
  size_t pi = k;          // Next old Populations entry.
  // Old population entries of species without a cell (slot below `slot`):
  // positive ones go, the others stay.
  const auto dropPopulationsBelow = [&](size_t slot) {
    for (; pi < pops.size() && pops[pi].slot < slot; ++pi) {
      if (!(pops[pi].value > 0)) newPops.push_back(pops[pi]);
    }
  };
  for (; c < end; ++c) {
    const uint32_t slot = slots[c];
    while (ci < caps.size() && caps[ci].slot <= slot) ++ci;  // Replaced or dropped.
    dropPopulationsBelow(slot);
    const SpeciesValues::Entry* old =
        pi < pops.size() && pops[pi].slot == slot ? &pops[pi++] : nullptr;
    const double hunting = hunted ? HuntingIn(state, patch, slot) : 1;
    const double K = hunted ? baseK[c] * hunting : baseK[c];
    newCaps.push_back({slot, K});
    cellK[c] = K;
    if (K < 1) {
      if (old != nullptr && !(old->value > 0)) newPops.push_back(*old);
      continue;
    }
    // A species without a positive population colonises the patch at its
    // floor.
    double N = old != nullptr && old->value > 0 ? old->value : FloorOf(state, p, slot);
    if (logistic) {
      N = ClampTo(state, p, slot, LogisticNext(N, K, state.growth[slot] * hunting, dt));
    } else {
      state.live.push_back({c, static_cast<uint32_t>(newPops.size()), nullptr, K, hunting});
    }
    newPops.push_back({slot, N});
  }
  dropPopulationsBelow(SIZE_MAX);
  patch.CarryingCaps.AssignEntries(newCaps);
  patch.Populations.AssignEntries(newPops);
  // The entries before the rebuild moved with their vector: point the live
  // list at the new one.
  std::span<SpeciesValues::Entry> now = patch.Populations.MutableEntries();
  for (Live& live : state.live) live.population = &now[live.entry].value;
}

// The calendar of a catch-up over dt hours from t0, built once per tick for
// each start time and gap.
const CatchUpCalendar& CalendarFor(TickState& state, double t0, double dt) {
  for (const TickState::Calendar& entry : state.calendars) {
    if (entry.t0 == t0 && entry.dt == dt) return *entry.calendar;
  }
  // Patches out of step with each other each bring their own gap; a few
  // calendars cover the usual cases without keeping one per patch.
  constexpr size_t kMaxCalendars = 8;
  if (state.calendars.size() >= kMaxCalendars) state.calendars.erase(state.calendars.begin());
  state.calendars.push_back(
      {t0, dt, std::make_unique<const CatchUpCalendar>(&WorldTimeToMonth, dt, t0)});
  return *state.calendars.back().calendar;
}

// The predator-prey step of patch p's live cells in state.live over dt hours from
// `previousTick`: a catch-up hour by hour when `catchUp`, whose steps are
// added to `steps`.
void PredatorPreyStep(TickState& state, size_t p, double dt, double previousTick, bool catchUp,
                      int64_t* steps) {
  // Every species reads the populations as they stood before this step.
  for (const Live& live : state.live) {
    state.snapshotValues[state.cells.cellSlot[live.cell]] = *live.population;
  }
  const CatchUpCalendar* calendar = catchUp ? &CalendarFor(state, previousTick, dt) : nullptr;
  if (calendar != nullptr && calendar->Truncated()) {
    ++state.truncatedGaps;
    state.longestGap = std::max(state.longestGap, dt);
  }
  for (const Live& live : state.live) {
    const uint32_t slot = state.cells.cellSlot[live.cell];
    const double N = state.snapshotValues[slot];
    if (N <= 0) continue;
    const PredationLinks& links = state.links[slot];
    const double next =
        calendar != nullptr
            ? RosenzweigMacArthurCatchUp(links, state.snapshotValues, *calendar, N, live.K, steps)
            : RosenzweigMacArthurTick(links, state.snapshotValues, N, live.K, dt,
                                      SeasonalAt(links.seasonal, state.month) * live.hunting);
    *live.population = ClampTo(state, p, slot, next);
  }
  for (const Live& live : state.live) state.snapshotValues[state.cells.cellSlot[live.cell]] = 0;
}

// tickPatch for a patch whose maps do not share the plan's keys (they hold
// ids no species registered): the same step, looking every species up by
// id.
void TickPatchByID(TickState& state, size_t p, double dt) {
  HabitatPatch& patch = *state.cells.patches[p];
  SpeciesValues& populations = patch.Populations;
  SpeciesValues& capacities = patch.CarryingCaps;
  const uint32_t first = state.cells.cellStart[p];
  const uint32_t end = state.cells.cellStart[p + 1];
  const SpeciesValues::KeySet& keys = *state.keys;
  // Registered species without a cell lose their capacity and positive
  // population.
  const auto hasCell = [&](size_t slot) {
    return std::binary_search(state.cells.cellSlot.begin() + first,
                              state.cells.cellSlot.begin() + end, static_cast<uint32_t>(slot));
  };
  for (auto it = capacities.begin(); it != capacities.end();) {
    const auto registered = std::lower_bound(keys.begin(), keys.end(), (*it).first);
    if (registered != keys.end() && *registered == (*it).first &&
        !hasCell(static_cast<size_t>(registered - keys.begin()))) {
      it = capacities.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = populations.begin(); it != populations.end();) {
    const auto registered = std::lower_bound(keys.begin(), keys.end(), (*it).first);
    if (registered != keys.end() && *registered == (*it).first && (*it).second > 0 &&
        !hasCell(static_cast<size_t>(registered - keys.begin()))) {
      it = populations.erase(it);
    } else {
      ++it;
    }
  }
  struct Pending {
    uint32_t cell;
    double K;
    double hunting;
  };
  std::vector<Pending> pending;
  for (uint32_t c = first; c < end; ++c) {
    const uint32_t slot = state.cells.cellSlot[c];
    const std::string& id = keys[slot];
    const double hunting = HuntingIn(state, patch, slot);
    const double K = state.baseK[c] * hunting;
    capacities[id] = K;
    state.cells.cellK[c] = K;
    double* population = populations.Value(id);
    if (K < 1) {
      if (population != nullptr && *population > 0) populations.erase(id);
      continue;
    }
    if (population == nullptr || !(*population > 0)) populations[id] = FloorOf(state, p, slot);
    pending.push_back({c, K, hunting});
  }
  // Every map change is done: the addresses hold from here.
  state.live.clear();
  for (const Pending& entry : pending) {
    state.live.push_back({entry.cell, 0, populations.Value(keys[state.cells.cellSlot[entry.cell]]),
                          entry.K, entry.hunting});
  }
  if (state.predation) return;
  for (const Live& live : state.live) {
    const uint32_t slot = state.cells.cellSlot[live.cell];
    const double r = state.growth[slot] * live.hunting;
    *live.population = ClampTo(state, p, slot, LogisticNext(*live.population, live.K, r, dt));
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

  if (tickState_ == nullptr) tickState_.reset(new TickState());
  TickState& state = *tickState_;
  if (!state.planned || state.registryVersion != registryVersion_) {
    MakePlan(state, speciesParams_, usePredationModel_, state.keys);
    state.planned = true;
    state.registryVersion = registryVersion_;
    state.snapshot = nullptr;
  }
  if (state.snapshot != snapshot) MakeCells(state, snapshot);
  const int month = WorldTimeToMonth(worldTime);
  state.month = month;
  for (size_t i = 0; i < state.species.size(); ++i) {
    state.growth[i] =
        state.species[i].params->GrowthRate * SeasonalAt(state.species[i].seasonal, month);
  }
  state.calendars.clear();
  state.truncatedGaps = 0;
  state.longestGap = 0;

  // Predator-prey catch-ups share a budget of steps: a patch whose catch-up
  // does not fit is stepped through the hours that do (or, with no room at
  // all, left alone) and carries on from there on later ticks, which start
  // with it. Patches are stepped independently of each other, so the order
  // they are visited in changes nothing else.
  int64_t remaining = kMaxCatchUpStepsPerTick;
  int behind = 0;
  std::optional<size_t> firstBehind;
  bool capsMatch = true;
  // The population history's sample is taken as the patches are stepped,
  // each patch while its entries are at hand; the passes that change
  // populations later in the tick (migration) say which patches they
  // changed, and the sample copies those again when it is committed.
  PopulationHistory::Draft& sample = populationHistory_->Begin(snapshot);
  // One patch's step; the patch's record is being fetched.
  const auto stepPatch = [&](size_t p) {
    HabitatPatch& patch = *patches[p];
    // Every patch is laid out over the registered species (a no-op once it
    // is), which also gives the migration pass maps that share their slots.
    const bool shared =
        patch.Populations.AlignTo(state.keys) & patch.CarryingCaps.AlignTo(state.keys);
    if (patch.LastTickTime == 0) {
      // A new patch is first stepped on the next tick. Its pressure is kept:
      // there is no previous step to decay it from.
      patch.LastTickTime = worldTime;
      capsMatch = CheckCaps(state, p) && capsMatch;
      return;
    }
    const double dt = worldTime - patch.LastTickTime;
    if (dt <= 0) {
      capsMatch = CheckCaps(state, p) && capsMatch;
      return;
    }
    // The step: over stepDt hours from t0, to newLast.
    double t0 = patch.LastTickTime;
    double stepDt = dt;
    double newLast = worldTime;
    const bool catchUp = state.predation && dt > 1;
    if (catchUp) {
      // Each hour costs at most one step per cell.
      const int64_t cells = state.cells.cellStart[p + 1] - state.cells.cellStart[p];
      const double fit = cells > 0 ? std::floor(static_cast<double>(remaining) / cells) : dt;
      const double needed = std::min(dt, kMaxCatchUpHours);
      if (fit < 1 || needed > fit) {
        ++behind;
        if (!firstBehind) firstBehind = p;
        if (fit < 1) {
          capsMatch = CheckCaps(state, p) && capsMatch;
          return;
        }
        if (dt > kMaxCatchUpHours) {
          ++state.truncatedGaps;
          state.longestGap = std::max(state.longestGap, dt);
          t0 = worldTime - kMaxCatchUpHours;
        }
        stepDt = fit;
        newLast = t0 + fit;
      }
    }
    // Hunting pressure decays over the hours the patch is stepped through.
    if (!patch.HuntingPressure.empty()) decayHuntingPressure(patch, newLast - patch.LastTickTime);
    if (shared) {
      LayOutPatch(state, p, stepDt, !state.predation);
    } else {
      TickPatchByID(state, p, stepDt);
      capsMatch = false;
    }
    if (state.predation) {
      int64_t steps = 0;
      PredatorPreyStep(state, p, stepDt, t0, catchUp, &steps);
      remaining -= steps;
    }
    patch.LastTickTime = newLast;
    ++report.patchesStepped;
  };
  const size_t count = patches.size();
  const size_t start = count == 0 ? 0 : state.catchUpStart % count;
  // A patch the previous migration pass changed is likely to change in this
  // one too: it is left for the commit to copy rather than taken twice. (A
  // hint only: the commit copies whatever was not taken.)
  const std::vector<uint8_t>& migrated = migrationEngine_->ChangedPatches();
  const bool hinted = migrated.size() == count;
  for (size_t i = 0; i < count; ++i) {
    const size_t p = start + i < count ? start + i : start + i - count;
    PrefetchPatchesAhead(patches, p);
    stepPatch(p);
    if (!hinted || !migrated[p]) sample.Take(p, patches[p]->Populations);
  }
  if (firstBehind) state.catchUpStart = *firstBehind;
  if (behind > 0 && !state.catchingUp) {
    logAfterTick(
        "Simulation: predator-prey catch-up goes on over later ticks (patches behind={}; at most "
        "{} steps a tick)",
        behind, kMaxCatchUpStepsPerTick);
  } else if (behind == 0 && state.catchingUp) {
    logAfterTick("Simulation: predator-prey catch-up done");
  }
  state.catchingUp = behind > 0;
  if (state.truncatedGaps > 0) {
    logAfterTick(
        "Simulation: predator-prey catch-up stepped only the last {:.0f} hours (100 years) of a "
        "longer gap (patches={}, longest gap={:.0f} hours)",
        kMaxCatchUpHours, state.truncatedGaps, state.longestGap);
  }

  // Migration runs on every tick, whether or not time advanced.
  const double elapsed =
      lastMigrationTime_ > 0 ? worldTime - lastMigrationTime_ : kFirstMigrationElapsed;
  if (capsMatch && state.cells.plainEdges) {
    migrationEngine_->TickCells(elapsed, state.cells);
    const std::vector<uint8_t>& changed = migrationEngine_->ChangedPatches();
    for (size_t p = 0; p < changed.size(); ++p) {
      if (changed[p]) sample.Drop(p);
    }
  } else {
    migrationEngine_->Tick(elapsed, snapshot);
    sample.DropAll();
  }
  lastMigrationTime_ = worldTime;

  // The individual-creature passes, in this order, still under mu_.
  tickLifecycle(worldTime);
  tickBreeding(worldTime, month);

  // Homes: one configuration per home type; species sharing a type share one
  // of their configurations.
  HomeConfigs homeConfigs;
  for (const auto& [id, params] : speciesParams_) {
    if (params->HomeCfg) homeConfigs.emplace(params->HomeCfg->HomeType, *params->HomeCfg);
  }
  homeManager_->TickHomes(worldTime, homeConfigs);

  // The population history's sample, of every patch there is now (migration
  // and lifecycle have run; no pass since migration changes a population),
  // still under mu_ so that Clear orders with it.
  populationHistory_->Commit(std::chrono::duration<double>(wallClock_().time_since_epoch()).count(),
                             snapshot);

  if (std::optional<std::string> line = takeLimitLine()) tickLog_.push_back(std::move(*line));
  std::vector<std::string> lines;
  lines.swap(tickLog_);
  report.duration = std::chrono::steady_clock::now() - started;
  lock.unlock();
  for (const std::string& line : lines) logger_.Log(line);
  if (onTick_) onTick_(report);
}

}  // namespace fernmarch::simulation
