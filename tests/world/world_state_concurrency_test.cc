// The stores shared by every bridge call, exercised together from many
// threads: creatures added, moved, updated and read while other threads
// create simulation regions for chunks they have never seen.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/entity_store.h"
#include "util/grid.h"
#include "world/region_store.h"

namespace fernmarch {
namespace {

TEST(WorldStateConcurrencyTest, EntitiesMoveWhileRegionsAreCreated) {
  store::EntityStore entities;
  world::RegionStore regions;
  constexpr int kWriters = 4, kPerWriter = 400, kRegionThreads = 4, kRegionSide = 24;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        store::EcoEntity e;
        e.UUID = "w" + std::to_string(w) + "-" + std::to_string(i % 50);
        e.SpeciesID = "deer";
        e.X = (i * 37 % 400) - 200.0;
        e.Z = (i * 53 % 400) - 200.0;
        e.Tags = std::vector<std::string>{i % 2 ? "herd" : "solo"};
        entities.Add(e);
        entities.Update(e.UUID, [&](store::EcoEntity& stored) { stored.X += 64; });
        entities.UpdateFromVsState(e.UUID, e.X - 100, 0, e.Z + 100, 5, 1, "{}");
        if (i % 7 == 0) entities.Remove(e.UUID);
      }
    });
  }
  // Readers check that what the chunk index answers really lies in the chunk.
  std::atomic<int> misplaced{0};
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        for (int cx = -8; cx < 8; ++cx) {
          for (const auto& e : entities.GetInChunk(cx, 0)) {
            if (e.ChunkKey() != std::make_pair(cx, 0)) ++misplaced;
          }
        }
        (void)entities.GetByTag("herd");
        (void)entities.Count();
      }
    });
  }
  // Region threads race on the same new pairs from different directions.
  std::vector<std::vector<world::RegionPtr>> seen(kRegionThreads);
  for (int t = 0; t < kRegionThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kRegionSide * kRegionSide; ++k) {
        const int index = t % 2 ? k : kRegionSide * kRegionSide - 1 - k;
        seen[t].push_back(regions.GetOrCreate(index % kRegionSide - 12, index / kRegionSide - 12));
      }
    });
  }

  // Writers first; then the readers make their last pass and stop.
  for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
  stop.store(true);
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();

  EXPECT_EQ(misplaced.load(), 0);
  EXPECT_EQ(regions.Count(), kRegionSide * kRegionSide);
  // Every thread was handed the one stored record of each pair.
  for (int t = 1; t < kRegionThreads; ++t) {
    std::set<const world::Region*> first, other;
    for (const auto& r : seen[0]) first.insert(r.get());
    for (const auto& r : seen[t]) other.insert(r.get());
    EXPECT_EQ(first, other);
  }
  // The chunk index agrees with a scan once the dust has settled.
  size_t indexed = 0;
  std::set<std::pair<int32_t, int32_t>> chunks;
  for (const auto& e : entities.All()) chunks.insert(e.ChunkKey());
  for (const auto& [cx, cz] : chunks) indexed += entities.GetInChunk(cx, cz).size();
  EXPECT_EQ(indexed, entities.Count());
}

}  // namespace
}  // namespace fernmarch
