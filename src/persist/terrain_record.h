#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "world/chunk_nav_node.h"

namespace fernmarch::persist {

// The stored form of one chunk's terrain: a row of table `terrain`.
struct TerrainRecord {
  int32_t ChunkX = 0;
  int32_t ChunkZ = 0;
  // The terrain store's packed heights, unchanged; empty is stored as NULL.
  std::string RainHeightMap;
  float Temperature = 0;
  float Rainfall = 0;
  bool HasWater = false;
  std::string BiomeHint;
  float AvgHeight = 0;
  float HeightVariance = 0;
  float ForestDensity = 0;
  float ShrubDensity = 0;
  // Absent is stored as JSON null.
  std::optional<std::map<std::string, std::string>> Annotations;

  friend bool operator==(const TerrainRecord&, const TerrainRecord&) = default;
};

// The record of a stored node, and the node (without passability and links,
// which the terrain store computes) of a record.
TerrainRecord TerrainRecordFromNode(const world::ChunkNavNode& node);
world::ChunkNavNode NodeFromTerrainRecord(TerrainRecord record);

}  // namespace fernmarch::persist
