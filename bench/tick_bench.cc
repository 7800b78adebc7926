// Cost of the simulation tick: one tick over 10,000 patches of 64 chunks with
// 20 species, logistic and predator-prey, with and without neighbours (that
// is, with and without migration work), a predator-prey catch-up of a
// 1,000-hour gap over 1,000 patches, and the long predator-prey gaps of
// 40,000 and 260,000 hours over 10,000 patches. A tick takes at most
// kMaxCatchUpStepsPerTick catch-up steps (the rest goes on over later
// ticks), so the catch-up benchmarks measure the longest a catch-up holds
// the engine's lock in one tick; their step counters count the steps of
// the whole gap, which a tick no longer takes all of.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "simulation/catch_up_calendar.h"
#include "simulation/engine.h"
#include "simulation/patch_store.h"
#include "simulation/population.h"
#include "store/entity_store.h"
#include "store/event_log.h"
#include "testing/engine_with_stores.h"
#include "util/logger.h"
#include "world/terrain_store.h"

namespace fernmarch::simulation {
namespace {

constexpr int kSpecies = 20;
constexpr int kChunksPerPatch = 64;

std::string SpeciesID(int i) {
  return "bench:species-" + std::to_string(100 + i);  // Longer than the small-string buffer.
}

// 20 species; with `predators` > 0, the first `predators` of them each eat
// three of the others. `growthScale` scales every growth rate.
std::vector<SpeciesParams> MakeSpecies(int predators, double growthScale = 1) {
  std::vector<SpeciesParams> species;
  for (int i = 0; i < kSpecies; ++i) {
    SpeciesParams p;
    p.SpeciesID = SpeciesID(i);
    p.GrowthRate = (i < predators ? 0.05 : 0.5) * growthScale;
    p.CarryingCap = i < predators ? 8 : 40;
    p.MinPop = 2;
    p.MaxPop = 60;
    p.SeasonalPresence = {0.7, 0.7, 0.8, 1, 1, 1, 1, 1, 0.9, 0.8, 0.7, 0.7};
    p.PredationVulnerability = i < predators ? 0 : 1;
    if (i < predators) {
      for (int k = 0; k < 3; ++k) {
        const int prey = predators + (i * 3 + k) % (kSpecies - predators);
        p.PreysOn.push_back({SpeciesID(prey), 0.02, 0.1, 0.1});
      }
    }
    species.push_back(std::move(p));
  }
  return species;
}

// An engine over real stores with `patches` patches of 64 chunks laid out on
// a square grid, each linked to its four grid neighbours when `neighbors`.
class World {
 public:
  World(int patches, bool neighbors, int predators, double growthScale = 1)
      : logger_([](std::string_view) {}), stores_(logger_) {
    for (SpeciesParams& p : MakeSpecies(predators, growthScale)) {
      engine_.RegisterSpecies(std::move(p), {WeightedCode{"game:x", 1}}, "bench");
    }
    int side = 1;
    while (side * side < patches) ++side;
    for (int i = 0; i < patches; ++i) {
      const int gx = i % side;
      const int gz = i / side;
      HabitatPatch patch;
      patch.ID = FormatPatchID(i + 1);
      patch.HabitatType = {2, 2, 3};
      for (int c = 0; c < kChunksPerPatch; ++c) {
        patch.Chunks.push_back({gx * 8 + c % 8, gz * 8 + c / 8});
      }
      if (neighbors) {
        const int dx[] = {0, 1, 0, -1};
        const int dz[] = {-1, 0, 1, 0};
        for (int d = 0; d < 4; ++d) {
          const int nx = gx + dx[d];
          const int nz = gz + dz[d];
          if (nx < 0 || nz < 0 || nx >= side || nz >= side || nz * side + nx >= patches) continue;
          patch.Neighbors.push_back({FormatPatchID(nz * side + nx + 1), 8, 0.8});
        }
      }
      (void)patchStore_.Add(std::move(patch));
    }
    // Stamp every patch, then seed and settle the populations.
    for (int t = 0; t < 50; ++t) Tick(1);
  }

  void Tick(double hours) {
    now_ += hours;
    engine_.TickAllPatches(now_);
  }

  double TotalPopulation() const {
    double total = 0;
    engine_.VisitPatches([&](const HabitatPatch& p) {
      for (const auto& [id, n] : p.Populations) total += n;
    });
    return total;
  }

 private:
  util::Logger logger_;
  testing::EngineWithStores stores_;
  PatchStore& patchStore_ = stores_.patches;
  Engine& engine_ = stores_.engine;
  double now_ = 700;
};

// Args: neighbours (0 or 1), predators among the 20 species.
void BM_Tick10000Patches(benchmark::State& state) {
  World world(10000, state.range(0) != 0, static_cast<int>(state.range(1)));
  for (auto _ : state) world.Tick(1);
  benchmark::DoNotOptimize(world.TotalPopulation());
  state.counters["patches"] = 10000;
  state.counters["species"] = kSpecies;
}
BENCHMARK(BM_Tick10000Patches)
    ->ArgNames({"neighbors", "predators"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 5})
    ->Args({1, 5})
    ->Unit(benchmark::kMillisecond);

// A logistic tick after a gap: the closed form costs the same as one step.
void BM_Tick10000PatchesLogisticGap(benchmark::State& state) {
  World world(10000, false, 0);
  for (auto _ : state) world.Tick(1000);
  state.counters["patches"] = 10000;
}
BENCHMARK(BM_Tick10000PatchesLogisticGap)->Unit(benchmark::kMillisecond);

// 1,000 patches, 20 species of which 5 predators, each tick a 1,000-hour gap:
// 1,000 hourly steps per species per patch, of which one tick takes at most
// kMaxCatchUpStepsPerTick.
void BM_PredatorPreyCatchUp1000Hours1000Patches(benchmark::State& state) {
  World world(1000, false, 5);
  for (auto _ : state) world.Tick(1000);
  const double steps = 1000.0 * kSpecies * 1000;
  state.counters["steps"] = steps;
  state.counters["steps_per_tick_at_most"] = static_cast<double>(kMaxCatchUpStepsPerTick);
  // Seconds per species step of the gap ("15n" is 15 ns).
  state.counters["time_per_step"] =
      benchmark::Counter(steps * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PredatorPreyCatchUp1000Hours1000Patches)->Unit(benchmark::kMillisecond);

// One tick after a long gap (Arg: hours) over 10,000 patches of 20 species,
// 5 of them predators, from a world that had settled over 50 hourly ticks.
// Each iteration builds a fresh world; only the long tick is timed. Every
// hour of the gap is stepped up to 100 years (259,200 hours, so 260,000
// steps the last 259,200); steps that cannot change a population are
// skipped, so the cost follows how soon each population settles.
void BM_PredatorPreyLongGap10000Patches(benchmark::State& state) {
  const double gap = static_cast<double>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto world = std::make_unique<World>(10000, false, 5);
    state.ResumeTiming();
    world->Tick(gap);
    state.PauseTiming();
    benchmark::DoNotOptimize(world->TotalPopulation());
    world.reset();
    state.ResumeTiming();
  }
  state.counters["patches"] = 10000;
  state.counters["hours"] = gap;
}
BENCHMARK(BM_PredatorPreyLongGap10000Patches)
    ->Arg(40000)
    ->Arg(260000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// The case no skip helps: every species grows 10,000 times slower, too slowly
// to settle within the gap, so all 40,000 hourly steps of each of the 20
// species are taken. 100 patches; the cost grows linearly with the patches.
void BM_SlowSpeciesGap40000Hours100Patches(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto world = std::make_unique<World>(100, false, 5, 1e-4);
    state.ResumeTiming();
    world->Tick(40000);
    state.PauseTiming();
    world.reset();
    state.ResumeTiming();
  }
  const double steps = 100.0 * kSpecies * 40000;
  state.counters["time_per_step"] =
      benchmark::Counter(steps * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SlowSpeciesGap40000Hours100Patches)->Iterations(2)->Unit(benchmark::kMillisecond);

// One species' catch-up alone: 1,000 hourly steps over a fixed snapshot.
void BM_RosenzweigMacArthurCatchUp1000Hours(benchmark::State& state) {
  std::vector<SpeciesParams> species = MakeSpecies(5);
  std::vector<SpeciesEntry> entries;
  for (const SpeciesParams& p : species) entries.push_back({p.SpeciesID, &p});
  const std::vector<PredationLinks> links = LinkPredation(entries);
  const std::vector<double> snapshot(kSpecies, 20);
  const size_t prey = 7;  // Eaten by some of the predators.
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        RosenzweigMacArthurCatchUp(links[prey], snapshot, &WorldTimeToMonth, 20, 40, 1000, 700));
  }
  state.counters["time_per_step"] =
      benchmark::Counter(1000.0 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RosenzweigMacArthurCatchUp1000Hours);

}  // namespace
}  // namespace fernmarch::simulation
