// The engine's tick against a plain one written with std::map straight from
// the rules (capacities, seeding, the logistic and predator-prey steps,
// hunting decay, migration) over a small grid world that changes under it:
// patches removed and added between ticks, a species registered mid-run,
// repeated and long gaps. Any index the tick's flat layout gets wrong shows
// as a population or capacity that differs, or as a population history
// sample that is not the populations the tick left.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "simulation/engine.h"
#include "simulation/habitat_type.h"
#include "simulation/patch_store.h"
#include "simulation/population.h"
#include "simulation/population_history.h"
#include "simulation/spawn_evaluator.h"
#include "testing/engine_with_stores.h"
#include "util/logger.h"

namespace fernmarch::simulation {
namespace {

using Values = std::map<std::string, double>;

// One patch of the plain tick: its fixed parts and its maps.
struct PlainPatch {
  HabitatPatch geometry;  // ID, type, chunks, averages, neighbours.
  Values populations;
  Values capacities;
  Values pressure;
  // Zero marks a patch that no tick has stamped yet; Tick then sets the time and neither decays
  // its pressure nor steps it.
  double lastTick = 0;
};

// Patches and species sit in ordered maps and are looked up by id, so no stored position can go
// stale when either set changes. Suitability, hunting and predator-prey formulas are called from
// the simulation library rather than rewritten, so a comparison with this class tests the
// bookkeeping around those calls, not the formulas behind them.
class PlainTick {
 public:
  void Register(const SpeciesParams& params) {
    registry_[params.SpeciesID] = std::make_shared<const SpeciesParams>(params);
    // One species with prey moves the whole run to the predator-prey model, species without prey
    // included, and nothing here switches it back.
    if (!params.PreysOn.empty()) predation_ = true;
  }
  void Add(const HabitatPatch& patch) {
    PlainPatch plain;
    plain.geometry = patch;
    plain.populations = ToMap(patch.Populations);
    plain.pressure = ToMap(patch.HuntingPressure);
    plain.lastTick = patch.LastTickTime;
    // An id that is already held gets a whole new record, whose capacities stay empty until a step
    // writes them.
    patches_[patch.ID] = std::move(plain);
  }
  void Remove(const std::string& id) { patches_.erase(id); }
  void SetPopulation(const std::string& id, const std::string& species, double value) {
    patches_.at(id).populations[species] = value;
  }
  const std::map<std::string, PlainPatch>& patches() const { return patches_; }

  void Tick(double t) {
    for (auto& [id, patch] : patches_) {
      // Decay comes before any patch is stepped, since the step turns pressure into capacity and
      // growth. It needs the previous lastTick, which the second loop overwrites.
      if (patch.pressure.empty() || patch.lastTick == 0) continue;
      const double dt = t - patch.lastTick;
      if (dt <= 0) continue;
      // A gap of 336 hours halves the pressure; a gap of one hour multiplies it by about 0.998.
      const double factor = std::pow(0.5, dt / 336);
      for (auto it = patch.pressure.begin(); it != patch.pressure.end();) {
        it->second *= factor;
        // The erase call returns the following entry, which is why the loop head does not advance
        // the iterator.
        it = it->second < 0.01 ? patch.pressure.erase(it) : std::next(it);
      }
    }
    const int month = WorldTimeToMonth(t);
    for (auto& [id, patch] : patches_) {
      if (patch.lastTick == 0) {
        // A first visit has no earlier time to measure a gap from, so it seeds nothing and writes
        // no capacity.
        patch.lastTick = t;
        continue;
      }
      const double dt = t - patch.lastTick;
      if (dt <= 0) continue;
      step(patch, month, dt);
      // The stamp must follow the step, which reads lastTick as the hour its predator-prey
      // catch-up starts from.
      patch.lastTick = t;
    }
    // Migration runs even when the time repeats and no patch was stepped. Without an earlier pass
    // the gap counts as 10 hours, which makes the factor 1.
    migrate(lastMigration_ > 0 ? t - lastMigration_ : 10);
    lastMigration_ = t;
  }

  static Values ToMap(const SpeciesValues& values) {
    Values out;
    for (const auto& [id, value] : values) out[id] = value;
    return out;
  }

 private:
  void step(PlainPatch& patch, int month, double dt) {
    const double c = AreaFactor(patch.geometry.Area());
    Values K;
    Values hunting;
    for (const auto& [id, params] : registry_) {
      const auto& types = params->HabitatTypes;
      // An empty list admits any habitat type. An excluded species gets no entry in K, so the two
      // loops over K pass it by.
      if (!types.empty() && std::find(types.begin(), types.end(),
                                      patch.geometry.HabitatType.String()) == types.end()) {
        if (patch.populations.contains(id) && patch.populations[id] > 0)
          patch.populations.erase(id);
        patch.capacities.erase(id);
        continue;
      }
      const double suitability = EvaluatePatchSuitability(patch.geometry, params->Climate);
      const auto pressure = patch.pressure.find(id);
      hunting[id] = HuntingFactorOf(pressure == patch.pressure.end() ? 0 : pressure->second);
      K[id] = params->CarryingCap * c * suitability * hunting[id];
      // Only a species that can live in the patch keeps a capacity entry.
      if (K[id] > 0) {
        patch.capacities[id] = K[id];
      } else {
        patch.capacities.erase(id);
      }
      auto population = patch.populations.find(id);
      // A capacity above 0 but below 1 keeps its entry yet supports no animals: 0.6 times an area
      // factor of 1.5 is 0.9, so a living population is erased.
      if (K[id] < 1) {
        if (population != patch.populations.end() && population->second > 0) {
          patch.populations.erase(population);
        }
      } else if (population == patch.populations.end() || population->second <= 0) {
        // Seeding starts with at least one animal: a MinPop of 2 gives 3 at factor 1.5, but 1 at
        // factor 0.5 and below.
        patch.populations[id] = std::max(1.0, params->MinPop * c);
      }
    }
    // Taken once seeding and removal are over for the whole patch, so the predator-prey steps read
    // the same numbers whichever id comes first. Species with a capacity below 1 are left out and
    // so neither eat nor are eaten.
    std::map<std::string, double> snapshot;
    for (const auto& [id, k] : K) {
      if (k >= 1 && patch.populations.contains(id)) snapshot[id] = patch.populations[id];
    }
    for (const auto& [id, k] : K) {
      if (k < 1) continue;
      const SpeciesParams& params = *registry_.at(id);
      double next;
      if (predation_) {
        const double N = snapshot.contains(id) ? snapshot[id] : 0;
        if (N <= 0) continue;
        // A gap of up to one hour is a single step under the tick's month. A longer one is handed
        // over with its start time and the month function, and hunting reaches it only through k.
        next = dt > 1 ? RosenzweigMacArthurCatchUp(id, params, snapshot, registry_,
                                                   &WorldTimeToMonth, N, k, dt, patch.lastTick)
                      : RosenzweigMacArthurTick(id, params, snapshot, registry_, N, k, dt,
                                                SeasonalFactor(params, month) * hunting[id]);
      } else {
        const double N = patch.populations.contains(id) ? patch.populations[id] : 0;
        if (N <= 0) continue;
        const double r = params.GrowthRate * SeasonalFactor(params, month) * hunting[id];
        // With 10 animals, capacity 40 and r = 2, one hour gives 10 + 0.75 * 20 = 25. Longer gaps
        // use the closed form, with the r of the tick's month for the whole gap.
        next = dt > 1 ? LogisticModel::CatchUp(N, k, r, dt) : N + (1 - N / k) * (r * N) * dt;
      }
      const PopulationBounds bounds = BoundsFor(params, c);
      patch.populations[id] = Clamp(next, bounds.Floor, bounds.Ceiling);
    }
  }

  void migrate(double elapsed) {
    // Ten hours give factor 1; a repeated time or a single hour gives 0.1, and 30 hours or more
    // give 3.
    const double f = Clamp(elapsed / 10, 0.1, 3);
    struct Delta {
      std::string patch;
      std::string species;
      double amount;
    };
    // Moves are collected first and applied after the loop, so they are all computed from the
    // populations the steps left and no animal crosses two borders in one pass.
    std::vector<Delta> deltas;
    for (auto& [id, patch] : patches_) {
      int64_t total = 0;
      // Borders with patches that no longer exist count too, so their share stays at home instead
      // of going to the other neighbours.
      for (const PatchEdge& edge : patch.geometry.Neighbors) total += edge.BorderLength;
      if (total == 0) continue;
      for (const auto& [species, N] : patch.populations) {
        const auto cap = patch.capacities.find(species);
        const double K = cap == patch.capacities.end() ? 0 : cap->second;
        if (K <= 0 || N <= 0 || N / K < 0.7) continue;
        for (const PatchEdge& edge : patch.geometry.Neighbors) {
          const auto target = patches_.find(edge.TargetPatchID);
          if (target == patches_.end()) continue;
          const auto targetCap = target->second.capacities.find(species);
          if (targetCap == target->second.capacities.end() || targetCap->second <= 0) continue;
          // With 40 animals, factor 1 and borders of 4, 6, 8 and 10, the border of 4 with
          // permeability 0.5 carries 2 * 4 / 28 * 0.5, about 0.14 animals.
          const double amount = static_cast<double>(edge.BorderLength) * (N * 0.05 * f) /
                                static_cast<double>(total) * edge.Permeability;
          deltas.push_back({id, species, -amount});
          deltas.push_back({edge.TargetPatchID, species, amount});
        }
      }
    }
    for (const Delta& delta : deltas) {
      // The lookup creates an entry of 0 for a species that is new to the target patch.
      double& value = patches_.at(delta.patch).populations[delta.species];
      value += delta.amount;
      if (value < 0) value = 0;
    }
  }

  SpeciesParamsMap registry_;
  bool predation_ = false;
  double lastMigration_ = 0;
  std::map<std::string, PlainPatch> patches_;
};

SpeciesParams Species(const std::string& id, double growth, double cap) {
  SpeciesParams p;
  p.SpeciesID = id;
  p.GrowthRate = growth;
  p.CarryingCap = cap;
  p.MinPop = 2;
  p.MaxPop = 1.5 * cap + 3;
  // Indexed by month from 0. The run's times, 700 to 795, lie in month 3, where the value is 1.
  p.SeasonalPresence = {0.7, 0.7, 0.8, 1, 1, 1, 1, 1, 0.9, 0.8, 0.7, 0.7};
  p.PredationVulnerability = 1;
  return p;
}

// The species of a run: plain growers, one held below one animal in the
// drier patches (the others have every species alive, which the tick steps
// its quickest way), one kept to forest patches, one that wants warm
// patches, and with `predators` a predator of two of them.
std::vector<SpeciesParams> RunSpecies(bool predators) {
  // The settings below address these species by position, so their order matters.
  std::vector<SpeciesParams> species = {
      Species("m:hare", 0.5, 40), Species("m:deer", 0.2, 25), Species("m:tiny", 0.5, 0.6),
      Species("m:forest-only", 0.4, 30), Species("m:warm", 0.3, 20)};
  species[2].HabitatTypes = {HabitatType{2, 1, 1}.String()};
  species[3].HabitatTypes = {"temperate-moderate-forest"};
  species[4].Climate = ClimateRange{.MinTemp = 10, .MaxTemp = 30};
  if (predators) {
    SpeciesParams fox = Species("m:fox", 0.05, 8);
    fox.PredationVulnerability = 0;
    fox.PreysOn = {{"m:hare", 0.02, 0.1, 0.1}, {"m:deer", 0.01, 0.2, 0.05}};
    species.push_back(fox);
  }
  return species;
}

constexpr int kSide = 5;

// Patch `i` of the grid (1-based ids), with its four neighbours when
// `linked`.
HabitatPatch GridPatch(int i, bool linked = true) {
  HabitatPatch patch;
  patch.ID = FormatPatchID(i + 1);
  const int gx = i % kSide;
  const int gz = i / kSide;
  patch.HabitatType = (i % 3 == 0) ? HabitatType{2, 2, 3} : HabitatType{2, 1, 1};
  const int area = (i % 4 == 0) ? 16 : (i % 4 == 1 ? 64 : 144);
  // The largest area, 144 chunks, fills 9 rows of 16, so patches placed 16 chunks apart never
  // share a chunk.
  for (int c = 0; c < area; ++c) patch.Chunks.push_back({gx * 16 + c % 16, gz * 16 + c / 16});
  // The averages run from 5 to 23 in steps of 3, which puts patches on both sides of the 10
  // degrees that m:warm needs.
  patch.AvgTemperature = static_cast<float>(5 + 3 * (i % 7));
  patch.AvgRainfall = 0.5f;
  patch.AvgForest = 0.5f;
  const int dx[] = {0, 1, 0, -1};
  const int dz[] = {-1, 0, 1, 0};
  for (int d = 0; d < 4; ++d) {
    const int nx = gx + dx[d];
    const int nz = gz + dz[d];
    // Testing x and z separately keeps the last column from being linked to the first column of
    // the next row.
    if (!linked || nx < 0 || nz < 0 || nx >= kSide || nz >= kSide) continue;
    // Border and permeability depend on the direction: 6 and 0.6 to the right, 10 and 0.8 on the
    // way back. Edges that are mixed up therefore change the flow.
    patch.Neighbors.push_back({FormatPatchID(nz * kSide + nx + 1), 4 + d * 2, 0.5 + 0.1 * d});
  }
  // Crowded from the start in some patches, with pressure in others.
  if (i % 2 == 0) patch.Populations = {{"m:hare", 35.0 + i}, {"m:deer", 3}};
  if (i % 5 == 1) patch.HuntingPressure = {{"m:hare", 0.8}, {"m:deer", 0.3}};
  return patch;
}

void ExpectSame(const std::string& what, const Values& want, const SpeciesValues& got) {
  const Values have = PlainTick::ToMap(got);
  // The sizes must match as well, because the loop looks up wanted ids and would pass over an
  // extra entry.
  ASSERT_EQ(have.size(), want.size()) << what;
  for (const auto& [id, value] : want) {
    ASSERT_TRUE(have.contains(id)) << what << " " << id;
    EXPECT_NEAR(have.at(id), value, 1e-12 * std::max(1.0, std::fabs(value))) << what << " " << id;
  }
}

void RunAgainstPlainTick(bool predators, bool linked = true) {
  util::LogCapture log;
  testing::EngineWithStores world(log.logger());
  PlainTick plain;
  const auto registerBoth = [&](const SpeciesParams& params) {
    world.engine.RegisterSpecies(params, {WeightedCode{"game:x", 1}}, "m");
    plain.Register(params);
  };
  const auto addBoth = [&](const HabitatPatch& patch) {
    ASSERT_TRUE(world.patches.Add(patch).ok());
    plain.Add(patch);
  };
  for (const SpeciesParams& params : RunSpecies(predators)) registerBoth(params);
  for (int i = 0; i < kSide * kSide; ++i) addBoth(GridPatch(i, linked));

  // World times: hourly steps, a repeated time, gaps the catch-ups take.
  const std::vector<double> times = {700, 701, 702, 703, 703, 704, 711, 712, 713, 740,
                                     741, 742, 743, 744, 790, 791, 792, 793, 794, 795};
  for (size_t k = 0; k < times.size(); ++k) {
    SCOPED_TRACE("tick " + std::to_string(k));
    if (k == 8) {
      SpeciesParams late = Species("m:late", 0.6, 30);
      // Time 713 is one hour after the previous tick, so patches that already hold other species
      // take up the new one in a single step.
      registerBoth(late);
    }
    if (k == 11) {
      // Patch 7 is the one GridPatch(6) built. In a linked grid its neighbours go on naming it, so
      // migration meets a missing target, while no patch names the added id 30.
      ASSERT_TRUE(world.patches.Remove(FormatPatchID(7)));
      plain.Remove(FormatPatchID(7));
      HabitatPatch added = GridPatch(6, linked);
      added.ID = FormatPatchID(30);
      added.Chunks = {{1000, 1000}, {1000, 1001}};
      added.Populations = {{"m:hare", 9}};
      addBoth(added);
    }
    if (k == 13) {
      // A species dies out (0) among others that live: the patch's entries
      // stay those of its cells, one of them no longer alive.
      world.patches.Get(FormatPatchID(4))->Populations["m:hare"] = 0;
      plain.SetPopulation(FormatPatchID(4), "m:hare", 0);
    }
    if (k == 15) {
      // A replaced patch: same id, a new record with other numbers.
      HabitatPatch replaced = GridPatch(12, linked);
      replaced.Populations = {{"m:deer", 20}};
      // With the previous tick's time the new record is stepped at once; with 0 it would only be
      // stamped.
      replaced.LastTickTime = times[k - 1];
      ASSERT_TRUE(world.patches.Add(replaced).ok());
      plain.Add(replaced);
    }
    world.engine.TickAllPatches(times[k]);
    plain.Tick(times[k]);

    ASSERT_EQ(world.patches.Count(), static_cast<int>(plain.patches().size()));
    const PopulationHistory& history = world.engine.PopulationHistory();
    Values worldTotals;
    for (const auto& [id, want] : plain.patches()) {
      const HabitatPatchPtr patch = world.patches.Get(id);
      ASSERT_NE(patch, nullptr) << id;
      ExpectSame(id + " populations", want.populations, patch->Populations);
      ExpectSame(id + " capacities", want.capacities, patch->CarryingCaps);
      EXPECT_EQ(patch->LastTickTime, want.lastTick) << id;
      // The tick's sample is its newest: one value per population entry,
      // none for a species without one.
      Values sampled;
      for (const SpeciesParams& params : RunSpecies(predators)) {
        const PopulationSeries series = history.Patch(id, params.SpeciesID);
        if (!series.Populations.empty()) sampled[params.SpeciesID] = series.Populations.back();
      }
      // RunSpecies does not list the species registered mid-run, so its series is asked for
      // separately.
      if (const PopulationSeries late = history.Patch(id, "m:late"); !late.Populations.empty()) {
        sampled["m:late"] = late.Populations.back();
      }
      const SpeciesValues sample(sampled);
      ExpectSame(id + " sample", want.populations, sample);
      for (const auto& [species, N] : want.populations) worldTotals[species] += N;
    }
    Values worldSampled;
    for (const auto& [species, total] : worldTotals) {
      const PopulationSeries series = history.World(species);
      ASSERT_EQ(series.Populations.size(), series.Times.size());
      if (!series.Populations.empty()) worldSampled[species] = series.Populations.back();
    }
    ExpectSame("world sample", worldTotals, SpeciesValues(worldSampled));
  }
}

TEST(EngineTickReferenceTest, LogisticTicksMatchAPlainTickWhileTheWorldChanges) {
  // No species of this run has prey, so the plain tick stays on its logistic branch.
  RunAgainstPlainTick(false);
}

TEST(EngineTickReferenceTest, PredatorPreyTicksMatchAPlainTickWhileTheWorldChanges) {
  RunAgainstPlainTick(true);
}

// Without migration every patch is sampled as the tick steps it.
TEST(EngineTickReferenceTest, UnlinkedPatchesMatchAPlainTickWhileTheWorldChanges) {
  RunAgainstPlainTick(false, false);
  RunAgainstPlainTick(true, false);
}

}  // namespace
}  // namespace fernmarch::simulation
