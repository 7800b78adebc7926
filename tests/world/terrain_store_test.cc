/*
 * Checks the store of chunk navigation nodes. Store derives a node's passability from its height
 * variance and water flag, then links the node with its stored neighbours in four directions,
 * writing both ends of each link. A pointer keeps the state it was read with, so the tests fetch a
 * node again to see later changes. Further tests cover the walk over a region's chunks, the ends
 * of the coordinate range, and the limits on chunks and bytes.
 */
#include "world/terrain_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace fernmarch::world {
namespace {

ChunkNavNode Node(int32_t x, int32_t z, float variance = 0, bool water = false) {
  ChunkNavNode node;
  node.ChunkX = x;
  node.ChunkZ = z;
  node.HeightVariance = variance;
  node.HasWater = water;
  return node;
}

TEST(TerrainStoreTest, PassabilityUsesStrictVarianceThresholdsAndWater) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float variance;
    bool water;
    double want;
  };
  // Passability is 1.0, falls to 0.9 above variance 5 and to 0.7 above 10, and water takes off a
  // further 0.2: variance 12 with water gives 0.7 - 0.2 = 0.5. The nextafter values are the
  // smallest floats above each threshold.
  const Case kCases[] = {
      {0, false, 1.0},    {-4, false, 1.0},
      {5, false, 1.0},  // Not above 5.
      {5, true, 0.8},     {std::nextafter(5.0f, 6.0f), false, 0.9},
      {10, false, 0.9},  // Not above 10.
      {10, true, 0.7},    {std::nextafter(10.0f, 11.0f), false, 0.7},
      {12, true, 0.5},    {kInf, false, 0.7},
      {kNaN, false, 1.0},  // Neither test holds for NaN.
      {kNaN, true, 0.8},
  };
  for (const Case& c : kCases) {
    TerrainStore store;
    ChunkNavNodePtr stored = store.Store(Node(0, 0, c.variance, c.water));
    EXPECT_DOUBLE_EQ(stored->Passability, c.want)
        << "variance " << c.variance << " water " << c.water;
    // A pointer comparison: Store returns the same record that Get finds, already carrying its
    // passability.
    EXPECT_EQ(store.Get(0, 0), stored);
  }
}

TEST(TerrainStoreTest, LoneNodeHasNoLinks) {
  TerrainStore store;
  ChunkNavNodePtr stored = store.Store(Node(4, -7));
  for (const auto& link : stored->Connections) EXPECT_FALSE(link.has_value());
}

TEST(TerrainStoreTest, StoringANodeLinksItAndItsNeighboursBothWays) {
  TerrainStore store;
  store.Store(Node(0, 0, 0, false));
  store.Store(Node(1, 0, 12, true));

  ChunkNavNodePtr west = store.Get(0, 0);
  ChunkNavNodePtr east = store.Get(1, 0);
  EXPECT_DOUBLE_EQ(east->Passability, 0.5);
  ASSERT_TRUE(west->Connections[kEast].has_value());
  ASSERT_TRUE(east->Connections[kWest].has_value());
  EXPECT_EQ(west->Connections[kEast]->ToChunkX, 1);
  EXPECT_EQ(west->Connections[kEast]->ToChunkZ, 0);
  EXPECT_EQ(east->Connections[kWest]->ToChunkX, 0);
  // A link costs one over the mean passability of its two ends, here (1.0 + 0.5) / 2 = 0.75, so
  // both directions cost the same.
  EXPECT_DOUBLE_EQ(west->Connections[kEast]->Cost, 1 / 0.75);
  EXPECT_DOUBLE_EQ(east->Connections[kWest]->Cost, 1 / 0.75);
  EXPECT_FALSE(west->Connections[kNorth].has_value());
  EXPECT_FALSE(west->Connections[kSouth].has_value());
  EXPECT_FALSE(west->Connections[kWest].has_value());
}

TEST(TerrainStoreTest, EachDirectionLinksToItsNeighbourAndBack) {
  struct Case {
    int slot;
    int32_t x, z;
    int backSlot;
  };
  const Case kCases[] = {
      {kNorth, 0, -1, kSouth},
      {kEast, 1, 0, kWest},
      {kSouth, 0, 1, kNorth},
      {kWest, -1, 0, kEast},
  };
  TerrainStore store;
  for (const Case& c : kCases) store.Store(Node(c.x, c.z, 12));  // Passability 0.7.
  // The centre goes in last, so this one call must build all eight link ends: four in the centre
  // and one in each neighbour. Each costs 1 / ((1.0 + 0.7) / 2) = 1 / 0.85.
  ChunkNavNodePtr center = store.Store(Node(0, 0));              // Passability 1.
  for (const Case& c : kCases) {
    ASSERT_TRUE(center->Connections[c.slot].has_value()) << c.slot;
    EXPECT_EQ(center->Connections[c.slot]->ToChunkX, c.x);
    EXPECT_EQ(center->Connections[c.slot]->ToChunkZ, c.z);
    EXPECT_DOUBLE_EQ(center->Connections[c.slot]->Cost, 1 / 0.85);
    ChunkNavNodePtr neighbour = store.Get(c.x, c.z);
    ASSERT_TRUE(neighbour->Connections[c.backSlot].has_value()) << c.slot;
    EXPECT_EQ(neighbour->Connections[c.backSlot]->ToChunkX, 0);
    EXPECT_EQ(neighbour->Connections[c.backSlot]->ToChunkZ, 0);
    EXPECT_DOUBLE_EQ(neighbour->Connections[c.backSlot]->Cost, 1 / 0.85);
  }
}

TEST(TerrainStoreTest, RestoringAChunkReplacesItAndRebuildsItsNeighboursLinks) {
  TerrainStore store;
  store.Store(Node(0, 0));
  store.Store(Node(0, 1));
  ChunkNavNode rough = Node(0, 0, 12);
  rough.BiomeHint = "hills";
  ChunkNavNodePtr before = store.Get(0, 1);
  // Replacing (0, 0) must also rewrite the link held by (0, 1): the mean passability drops from
  // 1.0 to 0.85, so the cost rises from 1 to 1 / 0.85.
  store.Store(rough);

  EXPECT_EQ(store.Count(), 2);
  EXPECT_EQ(store.Get(0, 0)->BiomeHint, "hills");
  EXPECT_DOUBLE_EQ(store.Get(0, 0)->Passability, 0.7);
  EXPECT_DOUBLE_EQ(store.Get(0, 0)->Connections[kSouth]->Cost, 1 / 0.85);
  EXPECT_DOUBLE_EQ(store.Get(0, 1)->Connections[kNorth]->Cost, 1 / 0.85);
  // A node read before keeps the links it was read with.
  EXPECT_DOUBLE_EQ(before->Connections[kNorth]->Cost, 1.0);
}

TEST(TerrainStoreTest, GetInRegionWalksXOuterZInnerWithinTheRegion) {
  TerrainStore store;
  // Regions -1 and 0 together span chunks -8 to 7. The stored square reaches one chunk further on
  // every side, so a walk that overran its region would return wrong nodes.
  for (int32_t x = -9; x <= 8; ++x) {
    for (int32_t z = -9; z <= 8; ++z) store.Store(Node(x, z));
  }
  struct Case {
    int regionX, regionZ;
    int32_t firstX, firstZ;
  };
  // Region r starts at chunk r * 8, so region -1 holds chunks -8 to -1. Division that rounds
  // toward zero would put chunk -1 in region 0.
  const Case kCases[] = {{0, 0, 0, 0}, {-1, 0, -8, 0}, {0, -1, 0, -8}, {-1, -1, -8, -8}};
  for (const Case& c : kCases) {
    std::vector<ChunkNavNodePtr> nodes = store.GetInRegion(c.regionX, c.regionZ);
    ASSERT_EQ(nodes.size(), 64u);
    for (int i = 0; i < 64; ++i) {
      // Z runs fastest: in region (0, 0), i = 10 is chunk (1, 2).
      EXPECT_EQ(nodes[i]->ChunkX, c.firstX + i / 8) << i;
      EXPECT_EQ(nodes[i]->ChunkZ, c.firstZ + i % 8) << i;
    }
  }
}

TEST(TerrainStoreTest, GetInRegionSkipsUnknownChunksKeepingTheOrder) {
  TerrainStore store;
  // Stored out of order, so the sequence 0, 3, 7 expected below must come from the walk and not
  // from the order of insertion.
  store.Store(Node(7, 0));
  store.Store(Node(0, 7));
  store.Store(Node(3, 3));
  store.Store(Node(8, 0));  // Next region.
  std::vector<ChunkNavNodePtr> nodes = store.GetInRegion(0, 0);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0]->ChunkX, 0);
  EXPECT_EQ(nodes[1]->ChunkX, 3);
  EXPECT_EQ(nodes[2]->ChunkX, 7);
  EXPECT_TRUE(store.GetInRegion(5, 5).empty());
}

TEST(TerrainStoreTest, EdgesOfTheChunkGridAreSafe) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  TerrainStore store;
  store.Store(Node(kMax - 1, kMin));
  // The east neighbour would be at kMax + 1 and the north one at kMin - 1. Neither fits in
  // int32_t, where the sum would overflow, so those slots must stay empty.
  ChunkNavNodePtr corner = store.Store(Node(kMax, kMin));
  EXPECT_TRUE(corner->Connections[kWest].has_value());
  EXPECT_FALSE(corner->Connections[kEast].has_value());
  EXPECT_FALSE(corner->Connections[kNorth].has_value());
  // Regions whose chunks lie partly or wholly off the grid.
  EXPECT_EQ(store.GetInRegion(kMax / 8, kMin / 8).size(), 2u);
  // These region numbers times 8 do not fit in 32 bits; the answer must be an empty list, not
  // chunks found through a wrapped coordinate.
  EXPECT_TRUE(store.GetInRegion(std::numeric_limits<int>::max(), 0).empty());
  EXPECT_TRUE(store.GetInRegion(0, std::numeric_limits<int>::min()).empty());
}

TEST(TerrainStoreTest, AllCountAndClear) {
  TerrainStore store;
  store.Store(Node(0, 0));
  store.Store(Node(5, 5));
  // The second (0, 0) replaces the first, so three calls leave two nodes.
  store.Store(Node(0, 0));
  EXPECT_EQ(store.Count(), 2);
  EXPECT_EQ(store.All().size(), 2u);
  store.Clear();
  EXPECT_EQ(store.Count(), 0);
  EXPECT_EQ(store.Get(0, 0), nullptr);
  EXPECT_TRUE(store.All().empty());
}

// The edges of both bounds, as for every store the bridge fills: the last
// node that fits is stored and linked, the next is refused with nothing
// changed; a replacement counts only its difference; a restored node is
// taken whatever the bounds.
TEST(TerrainStoreTest, StoreRefusesWhatWouldPassEitherBound) {
  // The byte limits below are built from the measured size of a bare node, so they hold whatever
  // size the node type has.
  const size_t one = TerrainStore::NodeBytes(Node(0, 0));
  {
    TerrainStore store(TerrainStore::Limits{.maxChunks = 2, .maxBytes = 1 << 20});
    ASSERT_NE(store.Store(Node(0, 0)), nullptr);
    ASSERT_NE(store.Store(Node(1, 0)), nullptr);
    EXPECT_EQ(store.Store(Node(2, 0)), nullptr);
    EXPECT_EQ(store.Get(2, 0), nullptr);
    EXPECT_FALSE(store.Get(1, 0)->Connections[kEast].has_value());  // Not linked to the refused.
    ASSERT_NE(store.Store(Node(1, 0, 20)), nullptr);                // Replacing needs no room.
    // Restore goes past the limit of two chunks but still links: the east slot of (1, 0), empty
    // after the refusal, is filled now.
    ASSERT_NE(store.Restore(Node(2, 0)), nullptr);
    EXPECT_EQ(store.Count(), 3);
    EXPECT_TRUE(store.Get(1, 0)->Connections[kEast].has_value());
  }
  {
    // Room for two bare nodes and 100 bytes of text, with the chunk limit far out of reach.
    TerrainStore store(TerrainStore::Limits{.maxChunks = 100, .maxBytes = 2 * one + 100});
    ASSERT_NE(store.Store(Node(0, 0)), nullptr);
    ChunkNavNode wide = Node(0, 1);
    wide.RainHeightMap.assign(100, 'h');
    ASSERT_NE(store.Store(wide), nullptr);  // Exactly at the bound.
    EXPECT_EQ(store.Bytes(), 2 * one + 100);
    // Changing the local node does not touch the stored one. The replacement would total 2 * one +
    // 101 bytes, so it is refused and the stored hint stays empty.
    wide.BiomeHint = "x";
    EXPECT_EQ(store.Store(wide), nullptr);  // One byte over it.
    EXPECT_EQ(store.Get(0, 1)->BiomeHint, "");
    wide.RainHeightMap.clear();
    wide.Annotations = std::map<std::string, std::string>{{"k", "v"}};
    ASSERT_NE(store.Store(wide), nullptr);
    // Two bare nodes, one byte for "x", two for "k" and "v", and the annotation overhead. The 100
    // bytes of the replaced height map are no longer counted.
    EXPECT_EQ(store.Bytes(), 2 * one + 1 + 2 + TerrainStore::kAnnotationOverheadBytes);
    store.Clear();
    EXPECT_EQ(store.Bytes(), 0u);
  }
}

}  // namespace
}  // namespace fernmarch::world
