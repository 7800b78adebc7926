/*
 * Checks the set of loaded chunks: its ordering and idempotent changes, its grouping into regions
 * of 8 by 8 chunks, its size bound, its use from several threads and its cached count by patch.
 * Changes go in through Add, Remove and Clear, and the tests compare what Snapshot, ForEach,
 * Regions and CountByPatch then return. Results come in ascending order, by x and then z, so whole
 * lists can be compared directly.
 */
#include "bridge/loaded_chunk_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace fernmarch::bridge {
namespace {

using ChunkPos = LoadedChunkSet::ChunkPos;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

TEST(LoadedChunkSetTest, AddAndRemoveAreIdempotentAndSnapshotIsOrderedAndDetached) {
  LoadedChunkSet chunks;
  chunks.Add(3, 1);
  chunks.Add(-1, 5);
  chunks.Add(3, 1);  // Loading twice keeps one entry.
  chunks.Add(3, -2);
  chunks.Remove(7, 7);  // Unloading an unknown chunk changes nothing.
  // Kept across the removals below to show that a snapshot is a copy and not a view.
  const std::vector<ChunkPos> before = chunks.Snapshot();
  EXPECT_THAT(before, ElementsAre(ChunkPos{-1, 5}, ChunkPos{3, -2}, ChunkPos{3, 1}));
  EXPECT_EQ(chunks.Size(), 3u);

  EXPECT_TRUE(chunks.Contains(3, 1));
  // The coordinates are not interchangeable: (3, 1) is loaded, (1, 3) is not.
  EXPECT_FALSE(chunks.Contains(1, 3));

  chunks.Remove(3, 1);
  chunks.Remove(3, 1);
  EXPECT_FALSE(chunks.Contains(3, 1));
  EXPECT_THAT(chunks.Snapshot(), ElementsAre(ChunkPos{-1, 5}, ChunkPos{3, -2}));
  EXPECT_EQ(before.size(), 3u);  // An earlier snapshot is not touched.

  std::vector<ChunkPos> visited;
  chunks.ForEach([&](const ChunkPos& chunk) { visited.push_back(chunk); });
  EXPECT_EQ(visited, chunks.Snapshot());

  chunks.Clear();
  EXPECT_THAT(chunks.Snapshot(), IsEmpty());
  EXPECT_EQ(chunks.Size(), 0u);
  EXPECT_THAT(chunks.Regions(), IsEmpty());
}

TEST(LoadedChunkSetTest, RegionsRoundTowardsMinusInfinityAndMergeChunks) {
  LoadedChunkSet chunks;
  // Plain integer division would put chunk -1 in region 0, since -1 / 8 truncates to 0. Rounding
  // down gives -1 for both -1 and -8, and -2 for -9. The extremes check that the rounding does not
  // overflow.
  for (const ChunkPos& chunk : std::vector<ChunkPos>{
           {0, 0}, {7, 7}, {8, 0}, {-1, 0}, {-8, -9}, {kMin, kMax}, {kMax, kMin}}) {
    chunks.Add(chunk.first, chunk.second);
  }
  // Seven chunks give six regions, as (0, 0) and (7, 7) share one. Dividing kMin by 8 is exact and
  // kMax is positive, so plain division already rounds down for these expected values.
  EXPECT_THAT(chunks.Regions(),
              ElementsAre(ChunkPos{kMin / 8, kMax / 8}, ChunkPos{-1, -2}, ChunkPos{-1, 0},
                          ChunkPos{0, 0}, ChunkPos{1, 0}, ChunkPos{kMax / 8, kMin / 8}));
}

// Loads, unloads and reads from several threads at once: the set ends as the
// sequential rules say, and readers only ever see whole entries.
TEST(LoadedChunkSetConcurrencyTest, ConcurrentChangesAndReads) {
  constexpr int kThreads = 4;
  constexpr int kChunks = 501;  // Ends on i % 3 == 2, so every i % 3 == 1 is unloaded.
  LoadedChunkSet chunks;
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  // Reads until the writers have joined, so it overlaps their changes. Failures are counted in an
  // atomic and checked after the join.
  std::thread reader([&] {
    while (!done.load()) {
      for (const auto& [x, z] : chunks.Snapshot()) {
        if (x < 0 || x >= kThreads || z < 0 || z >= kChunks) ++badReads;
      }
      chunks.ForEach([&](const ChunkPos& chunk) {
        if (chunk.first < 0 || chunk.first >= kThreads) ++badReads;
      });
      // A region exists only through a chunk in it, so there can never be more regions than
      // chunks.
      if (chunks.Regions().size() > static_cast<size_t>(kThreads * kChunks)) ++badReads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&chunks, t] {
      for (int i = 0; i < kChunks; ++i) {
        chunks.Add(t, i);
        // Each writer keeps to its own x, so the final set does not depend on how the threads
        // interleave. At i = 2 it unloads chunk 1, and at i = 500 chunk 499.
        if (i % 3 == 2) chunks.Remove(t, i - 1);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  done.store(true);
  reader.join();

  EXPECT_EQ(badReads.load(), 0);
  // Built in ascending x, then z, to match the snapshot's order: 334 chunks for each thread.
  std::vector<ChunkPos> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kChunks; ++i) {
      if (i % 3 != 1) expected.emplace_back(t, i);
    }
  }
  EXPECT_EQ(chunks.Snapshot(), expected);
}

TEST(LoadedChunkSetTest, AddRefusesANewChunkBeyondTheBound) {
  LoadedChunkSet set(2);
  EXPECT_TRUE(set.Add(0, 0));
  EXPECT_TRUE(set.Add(0, 1));
  EXPECT_FALSE(set.Add(0, 2));
  EXPECT_FALSE(set.Contains(0, 2));
  EXPECT_TRUE(set.Add(0, 1));  // Loaded already: still true, still two.
  EXPECT_EQ(set.Size(), 2u);
  // Unloading frees a place, so the chunk refused above now fits.
  set.Remove(0, 0);
  EXPECT_TRUE(set.Add(0, 2));
}

// The count by patch is kept until the set changes or the patches are
// another list, and only then made again.
TEST(LoadedChunkSetTest, CountByPatchIsMadeAgainOnlyAfterAChange) {
  LoadedChunkSet chunks;
  auto west = std::make_shared<simulation::HabitatPatch>();
  west->ID = "patch-0001";
  auto east = std::make_shared<simulation::HabitatPatch>();
  east->ID = "patch-0002";
  int calls = 0;
  // Counts its calls, which shows whether a result was computed or reused. A chunk with x of 10 or
  // more has no patch.
  const auto patchOf = [&](const ChunkPos& chunk) -> simulation::HabitatPatchPtr {
    ++calls;
    if (chunk.first < 0) return west;
    return chunk.first < 10 ? east : nullptr;
  };
  for (const ChunkPos& chunk : std::vector<ChunkPos>{{-2, 0}, {-1, 0}, {3, 0}, {20, 0}}) {
    chunks.Add(chunk.first, chunk.second);
  }
  // An int stands in for the patch list, since only the pointer's identity matters here.
  auto patches = std::make_shared<int>(1);
  using Counts = LoadedChunkSet::PatchCounts;
  // Chunk (20, 0) has no patch and is left out of the counts, though it still costs a lookup: four
  // calls for three counted chunks.
  const Counts expected{{"patch-0001", 2}, {"patch-0002", 1}};
  EXPECT_EQ(*chunks.CountByPatch(patches, patchOf), expected);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(*chunks.CountByPatch(patches, patchOf), expected);
  chunks.Add(3, 0);     // Already loaded: no change.
  chunks.Remove(7, 7);  // Not loaded: no change.
  EXPECT_EQ(*chunks.CountByPatch(patches, patchOf), expected);
  EXPECT_EQ(calls, 4);

  chunks.Add(4, 0);
  EXPECT_EQ(*chunks.CountByPatch(patches, patchOf), (Counts{{"patch-0001", 2}, {"patch-0002", 2}}));
  // One added chunk recounts the whole set: 4 earlier calls plus 5.
  EXPECT_EQ(calls, 9);
  // Another list: counted again, even with the set unchanged.
  west->ID = "patch-0003";
  // The new pointer holds an equal value, yet it forces a recount of 5 chunks, which also picks up
  // the renamed patch.
  EXPECT_EQ(*chunks.CountByPatch(std::make_shared<int>(1), patchOf),
            (Counts{{"patch-0002", 2}, {"patch-0003", 2}}));
  EXPECT_EQ(calls, 14);
  chunks.Clear();
  EXPECT_THAT(*chunks.CountByPatch(patches, patchOf), IsEmpty());
}

}  // namespace
}  // namespace fernmarch::bridge
