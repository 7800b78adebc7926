// Cost of the individual-creature passes: one tick over 50,000 creatures of
// 20 species with lifecycles, half of them adults, in a breeding month (the
// lifecycle pass, then about 12,500 pairs bearing litters of 1 to 3 and, for
// half of the species, seeking homes) and outside it (the lifecycle pass
// alone). Every iteration starts from the same store.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "simulation/engine.h"
#include "simulation/home_manager.h"
#include "simulation/patch_store.h"
#include "store/entity_store.h"
#include "store/event_log.h"
#include "testing/engine_with_stores.h"
#include "util/logger.h"
#include "world/terrain_store.h"

namespace fernmarch::simulation {
namespace {

constexpr int kSpecies = 20;
constexpr int kCreatures = 50000;
// Month 3 of the second year; the species breed in month 3 only.
constexpr double kBreedingTime = 2592 + 700;
constexpr double kQuietTime = kBreedingTime + 216;

std::string SpeciesID(int i) {
  return "bench:species-" + std::to_string(100 + i);  // Longer than the small-string buffer.
}

// An engine with 20 species and 2,500 creatures of each: adults 12 days old
// (2 days past maturity, not yet looking for a home) and juveniles 2 days old,
// alternately, spread over a 1,000-block square.
class World {
 public:
  // Creatures' ages are counted at `worldTime`.
  explicit World(double worldTime) : logger_([](std::string_view) {}), stores_(logger_) {
    for (int i = 0; i < kSpecies; ++i) {
      SpeciesParams p;
      p.SpeciesID = SpeciesID(i);
      p.CarryingCap = 10000;  // No crowding stop.
      LifecycleConfig lifecycle;
      lifecycle.MaturityDays = 10;
      lifecycle.LifespanDays = 100;
      lifecycle.GestationDays = 5;
      lifecycle.LitterSizeMin = 1;
      lifecycle.LitterSizeMax = 3;
      lifecycle.BreedingMonths = {3};
      lifecycle.JuvenileEntityCode = "game:young";
      p.Lifecycle = lifecycle;
      if (i % 2 == 0) {
        HomeConfig home;
        home.HomeType = "den";
        home.EstablishmentDays = 3;
        home.RequiresMate = true;
        p.HomeCfg = home;
      }
      engine_.RegisterSpecies(std::move(p), {WeightedCode{"game:x", 1}}, "bench");
    }
    for (int n = 0; n < kCreatures; ++n) {
      store::EcoEntity entity;
      entity.UUID = "creature-" + std::to_string(1000000 + n);
      entity.SpeciesID = SpeciesID(n % kSpecies);
      entity.OwnerModID = "bench";
      entity.X = n % 1000;
      entity.Y = 64;
      entity.Z = (n / 1000) * 20;
      entity.SimState = "idle";
      entity.Health = 20;
      const bool adult = (n / kSpecies) % 2 == 0;
      entity.BirthTime = worldTime - (adult ? 12 : 2) * 24;
      entity.AgeStage = adult ? "adult" : "juvenile";
      initial_.push_back(std::move(entity));
    }
  }

  // Puts the store and the homes back as they were before the first tick.
  void Reset() {
    entities_.LoadFrom(initial_);
    engine_.HomeManager().Clear();
  }

  Engine& engine() { return engine_; }
  store::EntityStore& entities() { return entities_; }

 private:
  util::Logger logger_;
  testing::EngineWithStores stores_;
  store::EntityStore& entities_ = stores_.entities;
  Engine& engine_ = stores_.engine;
  std::vector<store::EcoEntity> initial_;
};

void runTick(benchmark::State& state, double worldTime) {
  World world(worldTime);
  size_t after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    world.Reset();
    state.ResumeTiming();
    world.engine().TickAllPatches(worldTime);
    state.PauseTiming();
    after = world.entities().Count();
    state.ResumeTiming();
  }
  state.counters["creatures"] = kCreatures;
  state.counters["offspring"] = static_cast<double>(after - kCreatures);
  state.counters["homes"] = world.engine().HomeManager().Count();
}

void BM_TickInBreedingMonth(benchmark::State& state) { runTick(state, kBreedingTime); }
void BM_TickOutsideBreedingMonths(benchmark::State& state) { runTick(state, kQuietTime); }

BENCHMARK(BM_TickInBreedingMonth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TickOutsideBreedingMonths)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fernmarch::simulation
