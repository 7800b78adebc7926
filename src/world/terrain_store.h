#pragma once

#include <cstdint>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "world/chunk_nav_node.h"

namespace fernmarch::world {

// Owns one ChunkNavNode per chunk whose terrain is known, keyed by
// (ChunkX, ChunkZ); the nodes' links form a navigation graph over the known
// chunks.
//
// Safe for concurrent use. Lookups hand out the stored nodes themselves as
// ChunkNavNodePtr. A stored node never changes: `Store` swaps in new nodes for
// the stored chunk and for each stored neighbour whose links it rebuilds, so a
// node read earlier keeps the links it had when it was read.
class TerrainStore {
 public:
  TerrainStore() = default;
  TerrainStore(const TerrainStore&) = delete;
  TerrainStore& operator=(const TerrainStore&) = delete;

  // Stores `node` under its own coordinates, replacing any node of that chunk,
  // with its Passability computed from HeightVariance and HasWater and its
  // Connections built against the stored neighbours; the links of those
  // neighbours are rebuilt against the new node. Returns the stored node.
  ChunkNavNodePtr Store(ChunkNavNode node);
  // The stored node of the chunk, or null.
  ChunkNavNodePtr Get(int32_t chunkX, int32_t chunkZ) const;
  // The stored nodes of the 8 x 8 chunks of simulation region (regionX,
  // regionZ): chunk (regionX * 8 + dx, regionZ * 8 + dz), dx from 0 to 7
  // (outer), dz from 0 to 7 (inner), in that order, skipping unknown chunks.
  std::vector<ChunkNavNodePtr> GetInRegion(int regionX, int regionZ) const;
  // Every stored node, in no fixed order.
  std::vector<ChunkNavNodePtr> All() const;
  int Count() const;
  // Removes every node.
  void Clear();

 private:
  using NodeMap = std::unordered_map<uint64_t, ChunkNavNodePtr>;

  // Sets node.Connections from the nodes stored around it. Requires mu_ held
  // exclusively.
  void computeConnections(ChunkNavNode& node) const;
  // The stored node at (x, z), given as 64-bit so that a neighbour beyond
  // the int32 grid is simply absent. Requires mu_ held.
  const ChunkNavNode* findLocked(int64_t x, int64_t z) const;

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  // Key: (uint32 ChunkX << 32) | uint32 ChunkZ.
  NodeMap chunks_;
};

}  // namespace fernmarch::world
