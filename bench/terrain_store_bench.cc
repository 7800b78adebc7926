// Cost of storing chunk terrain: every Store rebuilds the links of the stored
// neighbours by swapping in new copies of their nodes, each carrying its
// 2048-byte rain height map.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "world/terrain_store.h"

namespace {

using fernmarch::world::ChunkNavNode;
using fernmarch::world::TerrainStore;

ChunkNavNode Node(int32_t x, int32_t z) {
  ChunkNavNode node;
  node.ChunkX = x;
  node.ChunkZ = z;
  node.RainHeightMap.assign(32 * 32 * 2, '\x40');
  node.HeightVariance = static_cast<float>((x * 7 + z * 3) % 13);
  node.HasWater = (x + z) % 5 == 0;
  node.Annotations.emplace();
  (*node.Annotations)["biome"] = "taiga";
  return node;
}

// Re-stores chunks inside a filled 64 x 64 grid: four neighbours each.
void BM_StoreWithFourNeighbours(benchmark::State& state) {
  constexpr int32_t kSide = 64;
  TerrainStore store;
  for (int32_t x = 0; x < kSide; ++x) {
    for (int32_t z = 0; z < kSide; ++z) store.Store(Node(x, z));
  }
  int32_t i = 0;
  for (auto _ : state) {
    const int32_t x = 1 + i % (kSide - 2);
    const int32_t z = 1 + (i / (kSide - 2)) % (kSide - 2);
    benchmark::DoNotOptimize(store.Store(Node(x, z)));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreWithFourNeighbours);

// The spawn evaluator's region read: 64 lookups under one shared lock.
void BM_GetInRegion(benchmark::State& state) {
  TerrainStore store;
  for (int32_t x = 0; x < 64; ++x) {
    for (int32_t z = 0; z < 64; ++z) store.Store(Node(x, z));
  }
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.GetInRegion(i % 8, (i / 8) % 8));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetInRegion);

}  // namespace
