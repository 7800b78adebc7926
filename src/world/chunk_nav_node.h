#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace fernmarch::world {

// A navigation link from one chunk to a direct neighbour.
struct ChunkConnection {
  int32_t ToChunkX = 0;
  int32_t ToChunkZ = 0;
  // 1 / (mean passability of the two chunks).
  double Cost = 0;

  friend bool operator==(const ChunkConnection&, const ChunkConnection&) = default;
};

// Slots of ChunkNavNode::Connections, also the order in which neighbours are
// visited.
inline constexpr int kNorth = 0;  // (x, z - 1)
inline constexpr int kEast = 1;   // (x + 1, z)
inline constexpr int kSouth = 2;  // (x, z + 1)
inline constexpr int kWest = 3;   // (x - 1, z)
// Chunk offsets (dx, dz) per slot.
inline constexpr std::array<std::array<int, 2>, 4> kNeighborOffsets = {
    {{0, -1}, {1, 0}, {0, 1}, {-1, 0}}};

// The terrain and climate summary of one chunk and its links to its four
// neighbours.
struct ChunkNavNode {
  int32_t ChunkX = 0;
  int32_t ChunkZ = 0;
  // Raw bytes: two per column, high byte first; empty when none were sent.
  std::string RainHeightMap;
  float Temperature = 0;
  float Rainfall = 0;  // 0 to 1.
  bool HasWater = false;
  std::string BiomeHint;
  float AvgHeight = 0;
  float HeightVariance = 0;
  float ForestDensity = 0;  // 0 to 1.
  float ShrubDensity = 0;   // 0 to 1.
  // Absent when the game sent none.
  std::optional<std::map<std::string, std::string>> Annotations;
  // Set by TerrainStore::Store, between 0.1 and 1.
  double Passability = 0;
  // Indexed by kNorth, kEast, kSouth, kWest; empty where the neighbour is not
  // stored. Set by TerrainStore::Store.
  std::array<std::optional<ChunkConnection>, 4> Connections;

  friend bool operator==(const ChunkNavNode&, const ChunkNavNode&) = default;
};

// A stored node as the terrain store hands it out: immutable and shared with
// the store.
using ChunkNavNodePtr = std::shared_ptr<const ChunkNavNode>;

}  // namespace fernmarch::world
