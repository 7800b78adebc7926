// Cost of one region build: OnRegionReceived for a climate region whose eight
// neighbours are stored too (2,304 pixels), on an empty patch store. The map
// has four large zones of different types, each grown as one patch of 360 to
// 840 chunks and split, sprinkled with forest spots that grow as small
// patches and are absorbed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "simulation/patch_builder.h"
#include "simulation/patch_store.h"
#include "util/random.h"
#include "world/climate_region.h"
#include "world/climate_region_store.h"

namespace {

using fernmarch::simulation::PatchBuilder;
using fernmarch::simulation::PatchStore;
using fernmarch::world::ClimatePixel;
using fernmarch::world::ClimateRegion;
using fernmarch::world::ClimateRegionStore;

// Regions -1..1 on both axes: chunks -16 to 31.
void StoreMixedClimate(ClimateRegionStore& climate) {
  fernmarch::util::Random random(42);
  for (int regionX = -1; regionX <= 1; ++regionX) {
    for (int regionZ = -1; regionZ <= 1; ++regionZ) {
      ClimateRegion region;
      region.RegionX = regionX;
      region.RegionZ = regionZ;
      for (int pz = 0; pz < 16; ++pz) {
        for (int px = 0; px < 16; ++px) {
          const int gx = (regionX + 1) * 16 + px;  // 0 to 47.
          const int gz = (regionZ + 1) * 16 + pz;
          ClimatePixel pixel;
          pixel.Temperature = gx < 20 ? 15.0f : 25.0f;                 // Temperate or warm.
          pixel.Rainfall = gz < 30 ? 0.5f : 0.8f;                      // Moderate or wet.
          pixel.ShrubDensity = 0.5f;                                   // Shrub...
          pixel.ForestDensity = random.Float64() < 0.1 ? 0.8f : 0.2f;  // ...or forest spots.
          region.Climate.push_back(pixel);
        }
      }
      climate.Store(std::move(region));
    }
  }
}

void BM_OnRegionReceivedWithEightNeighbours(benchmark::State& state) {
  ClimateRegionStore climate;
  StoreMixedClimate(climate);
  int64_t patches = 0;
  int64_t covered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<PatchStore>();
    PatchBuilder builder(*store, climate);
    state.ResumeTiming();

    benchmark::DoNotOptimize(builder.OnRegionReceived(0, 0));

    state.PauseTiming();
    patches = store->Count();
    covered = 0;
    for (const auto& patch : store->All()) covered += patch->Area();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["patches"] = static_cast<double>(patches);
  state.counters["covered"] = static_cast<double>(covered);  // Every spot absorbed: 2304.
  state.SetItemsProcessed(state.iterations() * 2304);
}
BENCHMARK(BM_OnRegionReceivedWithEightNeighbours)->Unit(benchmark::kMicrosecond);

}  // namespace
