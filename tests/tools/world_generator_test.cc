// World generation: equal seeds make equal worlds and different seeds
// different ones; the climate maps decode, the server's way, to the climate
// the chunks' terrain reports; a world holds several habitat types in
// patch-sized areas; villages and players stand where the game will load
// chunks around them.

#include "world_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "simulation/habitat_type.h"

namespace fernmarch::bridge_sim {
namespace {

// The origin puts the first chunk at x -16 and z 32, as a region is 16 chunks wide. Worlds built
// from this shape therefore reach across x = 0, and chunk arithmetic is tested with negative
// coordinates too.
WorldShape Shape(uint64_t seed) {
  WorldShape shape;
  shape.seed = seed;
  shape.originRegionX = -1;
  shape.originRegionZ = 2;
  return shape;
}

TEST(WorldGeneratorTest, EqualSeedsMakeEqualWorlds) {
  const WorldGenerator a(Shape(5)), b(Shape(5)), c(Shape(6));
  EXPECT_EQ(a.Fingerprint(), b.Fingerprint());
  EXPECT_NE(a.Fingerprint(), c.Fingerprint());
  const auto exportsA = a.ClimateExports();
  const auto exportsB = b.ClimateExports();
  ASSERT_EQ(exportsA.size(), 9u);
  for (size_t i = 0; i < exportsA.size(); ++i) {
    EXPECT_EQ(exportsA[i].climateMap, exportsB[i].climateMap);
    EXPECT_EQ(exportsA[i].forestMap, exportsB[i].forestMap);
  }
  ASSERT_EQ(a.Villages().size(), b.Villages().size());
  for (size_t i = 0; i < a.Villages().size(); ++i) {
    EXPECT_EQ(a.Villages()[i].centerX, b.Villages()[i].centerX);
    EXPECT_EQ(a.Villages()[i].composition, b.Villages()[i].composition);
  }
  // Chunk (-7, 40) lies in the origin region, which spans x -16 to -1 and z 32 to 47.
  EXPECT_EQ(a.Terrain(-7, 40).heights, b.Terrain(-7, 40).heights);
}

TEST(WorldGeneratorTest, ClimateMapsDecodeToTheTerrainsClimate) {
  const WorldGenerator world(Shape(11));
  for (const ClimateExport& region : world.ClimateExports()) {
    // One pixel stands for one chunk of a 16 by 16 region: the climate map has three bytes a
    // pixel, the forest and shrub maps one each.
    ASSERT_EQ(region.climateMap.size(), 768u);
    ASSERT_EQ(region.forestMap.size(), 256u);
    ASSERT_EQ(region.shrubMap.size(), 256u);
    for (int pixel = 0; pixel < 256; ++pixel) {
      // Pixels run row by row along x. In region (-1, 2), pixel 37 is column 5 of row 2, which is
      // chunk (-11, 34).
      const int32_t chunkX = region.regionX * 16 + pixel % 16;
      const int32_t chunkZ = region.regionZ * 16 + pixel / 16;
      const ChunkTerrain terrain = world.Terrain(chunkX, chunkZ);
      const auto byte = [](const std::string& map, int i) {
        // The cast to uint8_t comes first because char may be signed: byte 200 would otherwise
        // read as -56.
        return static_cast<float>(static_cast<uint8_t>(map[i]));
      };
      // The decoding the server applies to ExportRegionData.
      ASSERT_EQ(byte(region.climateMap, 3 * pixel) / 255.0f * 60.0f - 20.0f, terrain.temperature)
          << chunkX << "," << chunkZ;
      // Exact equality holds only if the terrain reports the value after its rounding to a byte.
      // An unrounded climate value in Terrain would differ from what the server decodes. Rainfall
      // is the second of the pixel's three bytes.
      ASSERT_EQ(byte(region.climateMap, 3 * pixel + 1) / 255.0f, terrain.rainfall);
      ASSERT_EQ(byte(region.forestMap, pixel) / 255.0f, terrain.forestDensity);
      ASSERT_EQ(byte(region.shrubMap, pixel) / 255.0f, terrain.shrubDensity);
    }
  }
}

TEST(WorldGeneratorTest, WorldsHoldSeveralHabitatsInPatchSizedAreas) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    const WorldGenerator world(Shape(seed));
    std::map<std::string, int> types;
    std::map<std::pair<int32_t, int32_t>, std::string> typeOf;
    // Both chunk limits are inclusive; three regions of 16 chunks a side give 48 by 48, or 2304
    // chunks.
    for (int32_t cz = world.MinChunkZ(); cz <= world.MaxChunkZ(); ++cz) {
      for (int32_t cx = world.MinChunkX(); cx <= world.MaxChunkX(); ++cx) {
        const std::string type =
            simulation::ClassifyHabitat(world.TemperatureOf(cx, cz), world.RainfallOf(cx, cz),
                                        std::max(world.ForestOf(cx, cz), world.ShrubOf(cx, cz)))
                .String();
        ++types[type];
        typeOf[{cx, cz}] = type;
      }
    }
    int same = 0, pairs = 0;
    for (const auto& [chunk, type] : typeOf) {
      // Looking only east and south counts each pair of neighbours once: 2 * 48 * 47 = 4512 pairs
      // in the whole world.
      const auto east = typeOf.find({chunk.first + 1, chunk.second});
      const auto south = typeOf.find({chunk.first, chunk.second + 1});
      for (auto it : {east, south}) {
        // Chunks on the far edges have no neighbour on that side, and such a pair must not enter
        // the total.
        if (it == typeOf.end()) continue;
        ++pairs;
        same += it->second == type;
      }
    }
    const int largest = std::max_element(types.begin(), types.end(), [](auto& a, auto& b) {
                          return a.second < b.second;
                        })->second;
    EXPECT_GE(types.size(), 4u) << "seed " << seed;
    // The commonest type must hold fewer than 2304 * 8 / 10 = 1843 chunks. Multiplying first
    // matters, since 8 / 10 alone is 0 in integers.
    EXPECT_LT(largest, 2304 * 8 / 10) << "seed " << seed;
    // Neighbours agreeing in over 70% of pairs shows that habitats form areas; types scattered
    // chunk by chunk could satisfy the two checks above but not this one.
    EXPECT_GT(same, pairs * 7 / 10) << "seed " << seed;
  }
}

TEST(WorldGeneratorTest, TerrainSummariesMatchTheirHeights) {
  const WorldGenerator world(Shape(3));
  const ChunkTerrain terrain = world.Terrain(-16, 33);
  ASSERT_EQ(terrain.heights.size(), 1024u);
  double sum = 0, squares = 0;
  int32_t lowest = INT32_MAX;
  for (int32_t h : terrain.heights) {
    sum += h;
    squares += static_cast<double>(h) * h;
    lowest = std::min(lowest, h);
    EXPECT_GE(h, 90);
    EXPECT_LE(h, 140);
  }
  EXPECT_FLOAT_EQ(terrain.avgHeight, static_cast<float>(sum / 1024));
  // The variance is recomputed as the mean of the squares minus the square of the mean, over all
  // 1024 columns.
  EXPECT_NEAR(terrain.heightVariance, squares / 1024 - (sum / 1024) * (sum / 1024), 1e-3);
  // One column below 104 is enough for water: a lowest height of 103 sets the flag, 104 does not.
  EXPECT_EQ(terrain.hasWater, lowest < 104);
  EXPECT_FALSE(terrain.biomeHint.empty());
  // Heights are sampled at column centres, hence the 0.5; the first entry is the column at the
  // chunk's lowest x and z.
  EXPECT_EQ(terrain.heights[0], world.HeightAt(-16 * 32 + 0.5, 33 * 32 + 0.5));
}

TEST(WorldGeneratorTest, PlayersAndVillagesStandInsideTheWorld) {
  WorldShape shape = Shape(9);
  shape.players = 3;
  shape.villages = 5;
  const WorldGenerator world(shape);
  ASSERT_EQ(world.Players().size(), 3u);
  ASSERT_EQ(world.Villages().size(), 5u);
  // Players must keep 6 chunks, or 192 blocks, from each edge. MaxChunkX is inclusive, so the far
  // edge is one chunk further: x may run from -512 + 192 = -320 to 1024 - 192 = 832.
  const double minX = world.MinChunkX() * 32.0 + 6 * 32,
               maxX = (world.MaxChunkX() + 1) * 32.0 - 6 * 32;
  const double minZ = world.MinChunkZ() * 32.0 + 6 * 32,
               maxZ = (world.MaxChunkZ() + 1) * 32.0 - 6 * 32;
  for (const PlayerPlan& player : world.Players()) {
    EXPECT_GE(player.x, minX);
    EXPECT_LE(player.x, maxX);
    EXPECT_GE(player.z, minZ);
    EXPECT_LE(player.z, maxZ);
  }
  std::set<std::string> ids;
  for (size_t v = 0; v < world.Villages().size(); ++v) {
    const VillagePlan& village = world.Villages()[v];
    ids.insert(village.id);
    // Villages are dealt to the players in turn: 0 to 4 belong to players 0, 1, 2, 0 and 1.
    const PlayerPlan& near = world.Players()[v % 3];
    // Close enough to the player that its chunks load with the player's.
    EXPECT_LE(std::hypot(village.centerX - near.x, village.centerZ - near.z), 92) << village.id;
    EXPECT_GE(village.radius, 20);
    EXPECT_EQ(village.centerY, world.HeightAt(village.centerX, village.centerZ));
    int32_t settlers = 0;
    for (const auto& [role, count] : village.composition) settlers += count;
    EXPECT_GE(settlers, 2);
  }
  // The set drops duplicates, so a size of 5 proves that the village ids are distinct.
  EXPECT_EQ(ids.size(), 5u);
}

}  // namespace
}  // namespace fernmarch::bridge_sim
