#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fernmarch::bridge_sim {

// The size and place of a generated world.
struct WorldShape {
  uint64_t seed = 1;
  // The climate region (16 x 16 chunks) at the world's north-west corner.
  int32_t originRegionX = 0;
  int32_t originRegionZ = 0;
  // The world's extent in climate regions.
  int32_t regionsX = 3;
  int32_t regionsZ = 3;
  int32_t players = 2;
  int32_t villages = 3;
  // Prefix of every id the world makes (player uids, village ids).
  std::string idPrefix = "sim";
};

// The climate export of one climate region, in the protocol's encoding: 3
// bytes per chunk (temperature, rainfall, unused), then one byte per chunk of
// forest and of shrub density; chunk offset (x, z) is pixel z * 16 + x.
struct ClimateExport {
  int32_t regionX = 0;
  int32_t regionZ = 0;
  std::string climateMap;  // 768 bytes
  std::string forestMap;   // 256 bytes
  std::string shrubMap;    // 256 bytes
};

// The terrain summary of one chunk, as the game reports it.
struct ChunkTerrain {
  int32_t chunkX = 0;
  int32_t chunkZ = 0;
  // Rain heights of the 32 x 32 block columns, row by row (z outer).
  std::vector<int32_t> heights;
  float temperature = 0;
  float rainfall = 0;
  float forestDensity = 0;
  float shrubDensity = 0;
  float avgHeight = 0;
  float heightVariance = 0;
  bool hasWater = false;
  std::string biomeHint;
};

// A village of the world, as the game reports it to the settlement sync.
struct VillagePlan {
  std::string id;
  std::string name;
  std::string type;
  std::string biome;
  int32_t centerX = 0;
  int32_t centerY = 0;
  int32_t centerZ = 0;
  int32_t radius = 0;
  // Roles and how many villagers of each the village has.
  std::vector<std::pair<std::string, int32_t>> composition;
};

// A player and where it enters the world.
struct PlayerPlan {
  std::string uid;
  std::string name;
  double x = 0;
  double z = 0;
};

// Generates a world from a seed: smooth climate fields (temperature,
// rainfall, forest, shrubs, height) over a rectangle of climate regions, so
// neighbouring chunks mostly share a habitat type and the world holds a mix
// of them; a few villages near where the players enter; the players.
//
// Everything is a pure function of the shape: two generators of equal shapes
// produce the same world, chunk by chunk. Const methods are safe for
// concurrent use.
class WorldGenerator {
 public:
  explicit WorldGenerator(WorldShape shape);

  const WorldShape& Shape() const { return shape_; }

  // The world's chunk rectangle, bounds inclusive.
  int32_t MinChunkX() const;
  int32_t MinChunkZ() const;
  int32_t MaxChunkX() const;
  int32_t MaxChunkZ() const;
  bool ContainsChunk(int32_t chunkX, int32_t chunkZ) const;

  // The climate exports of every region, row by row from the north-west.
  std::vector<ClimateExport> ClimateExports() const;
  // The terrain of a chunk; defined for every chunk, inside the world or not.
  ChunkTerrain Terrain(int32_t chunkX, int32_t chunkZ) const;
  // The ground height at a block position.
  int32_t HeightAt(double x, double z) const;
  const std::vector<VillagePlan>& Villages() const { return villages_; }
  const std::vector<PlayerPlan>& Players() const { return players_; }
  // The world's spawn point: its centre.
  double SpawnX() const;
  double SpawnZ() const;

  // Climate of a chunk as the climate map encodes it (the chunk's pixel).
  float TemperatureOf(int32_t chunkX, int32_t chunkZ) const;
  float RainfallOf(int32_t chunkX, int32_t chunkZ) const;
  float ForestOf(int32_t chunkX, int32_t chunkZ) const;
  float ShrubOf(int32_t chunkX, int32_t chunkZ) const;

  // A 64-bit digest of the world: climate maps, the terrain of every fourth
  // chunk in each direction, villages and players. Equal worlds have equal
  // fingerprints.
  uint64_t Fingerprint() const;

 private:
  // Smooth noise in [0, 1) over chunk coordinates, one independent field per
  // `field` number.
  double noise(int field, double chunkX, double chunkZ) const;

  WorldShape shape_;
  std::vector<VillagePlan> villages_;
  std::vector<PlayerPlan> players_;
};

}  // namespace fernmarch::bridge_sim
