// Cost of one SyncEntities: 1,000 entity states from 100 loaded patches,
// with 1,000 stored entities (all in the loaded patches) and with 50,000
// (49,000 more in patches the game has not loaded). A sync should cost what
// the loaded patches hold, so the second may be at most a few times the
// first; the program prints the ratio.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "app/components.h"
#include "app/flags.h"
#include "fernmarch.pb.h"
#include "simulation/engine.h"
#include "simulation/habitat_patch.h"
#include "simulation/patch_store.h"
#include "store/entity_store.h"
#include "util/logger.h"

namespace fernmarch {
namespace {

constexpr char kHare[] = "bench:hare";
constexpr int kLoadedPatches = 100;
constexpr int kPerLoadedPatch = 10;  // 1,000 entities and states.
constexpr int kPerUnloadedPatch = 100;

store::EcoEntity Hare(int patch, int k, int32_t chunkZ) {
  store::EcoEntity entity;
  entity.UUID = "bench:hare-" + std::to_string(patch) + "-" + std::to_string(k);
  entity.SpeciesID = kHare;
  entity.OwnerModID = "bench";
  entity.X = 64.0 * patch + k;
  entity.Y = 70;
  entity.Z = 32.0 * chunkZ + 5;
  entity.SimState = "idle";
  entity.Health = 20;
  entity.Saturation = 10;
  entity.VsCode = "game:hare";
  entity.AgeStage = "adult";
  return entity;
}

// Every component of the server with one species, 100 loaded patches of four
// chunks holding 10 hares each (their population, so a sync changes nothing),
// and enough unloaded patches for `storedEntities` in all.
class SyncWorld {
 public:
  explicit SyncWorld(int storedEntities)
      : logger_([](std::string_view) {}), components_(Flags(), logger_) {
    components_.CreateService();
    simulation::SpeciesParams hare;
    hare.SpeciesID = kHare;
    hare.CarryingCap = 10;
    components_.engine().RegisterSpecies(hare, {{"game:hare", 1}}, "bench");

    for (int i = 0; i < kLoadedPatches; ++i) {
      addPatch(i, 0, kPerLoadedPatch);
      for (int32_t dx = 0; dx < 2; ++dx) {
        for (int32_t dz = 0; dz < 2; ++dz) {
          v1::ChunkLoadedRequest load;
          load.set_chunk_x(2 * i + dx);
          load.set_chunk_z(dz);
          v1::ChunkLoadedResponse loaded;
          (void)components_.service().ChunkLoaded(nullptr, &load, &loaded);
        }
      }
      for (int k = 0; k < kPerLoadedPatch; ++k) {
        const store::EcoEntity entity = Hare(i, k, 0);
        v1::VsEntityState* state = request_.add_entities();
        state->set_uuid(entity.UUID);
        state->set_x(entity.X);
        state->set_y(entity.Y);
        state->set_z(entity.Z);
        state->set_health(entity.Health);
        state->set_saturation(entity.Saturation);
        components_.entityStore().Add(entity);
      }
    }
    // Unloaded patches far from the loaded ones.
    int remaining = storedEntities - kLoadedPatches * kPerLoadedPatch;
    for (int j = 0; remaining > 0; ++j) {
      const int count = std::min(remaining, kPerUnloadedPatch);
      addPatch(j, 100, count);
      for (int k = 0; k < count; ++k) components_.entityStore().Add(Hare(j, 1000 + k, 100));
      remaining -= count;
    }
    request_.set_world_time(1000);
  }

  // One sync; returns spawns + despawns (0 when the world is steady).
  int Sync() {
    v1::SyncEntitiesResponse response;
    (void)components_.service().SyncEntities(nullptr, &request_, &response);
    return response.spawn_entities_size() + response.despawn_uuids_size();
  }

  size_t StoredEntities() { return components_.entityStore().Count(); }

 private:
  static app::Flags Flags() {
    app::Flags flags;
    flags.noWeb = true;
    return flags;
  }

  // A patch of the 2 x 2 chunks at (2i, z0) holding `population` hares.
  void addPatch(int i, int32_t z0, int population) {
    simulation::HabitatPatch patch;
    for (int32_t dx = 0; dx < 2; ++dx) {
      for (int32_t dz = 0; dz < 2; ++dz) patch.Chunks.push_back({2 * i + dx, z0 + dz});
    }
    patch.Populations[kHare] = population;
    (void)components_.patchStore().Add(std::move(patch));
  }

  util::Logger logger_;
  app::Components components_;
  v1::SyncEntitiesRequest request_;
};

void BM_SyncEntities(benchmark::State& state) {
  SyncWorld world(static_cast<int>(state.range(0)));
  if (world.Sync() != 0) state.SkipWithError("the world is not steady");
  for (auto _ : state) benchmark::DoNotOptimize(world.Sync());
  state.counters["stored"] = static_cast<double>(world.StoredEntities());
}
BENCHMARK(BM_SyncEntities)->Arg(1000)->Arg(50000)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration so that main can print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace fernmarch

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fernmarch::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& times = reporter.times();
  const auto small = times.find("BM_SyncEntities/1000");
  const auto large = times.find("BM_SyncEntities/50000");
  if (small != times.end() && large != times.end() && small->second > 0) {
    std::printf("SyncEntities with 50,000 vs 1,000 stored entities: %.2fx (should stay under 3)\n",
                large->second / small->second);
  }
  benchmark::Shutdown();
  return 0;
}
