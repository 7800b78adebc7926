#pragma once

#include <cstddef>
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
//
// Bounded: Store keeps at most `maxChunks` nodes (default 1,048,576) of at
// most `maxBytes` bytes together (default 2 GiB, as counted by NodeBytes;
// a node from the game takes about 2.3 KiB). Restore, for what was stored
// in the database, takes a node whatever the bounds; Store then refuses new
// nodes until the store is back within them.
class TerrainStore {
 public:
  struct Limits {
    size_t maxChunks = size_t{1} << 20;
    size_t maxBytes = size_t{2} << 30;
  };
  // What a node counts beyond its texts, and each annotation beyond its two.
  static constexpr size_t kAnnotationOverheadBytes = 64;
  static size_t NodeBytes(const ChunkNavNode& node);

  TerrainStore();
  explicit TerrainStore(Limits limits);
  TerrainStore(const TerrainStore&) = delete;
  TerrainStore& operator=(const TerrainStore&) = delete;

  // Stores `node` under its own coordinates, replacing any node of that chunk,
  // with its Passability computed from HeightVariance and HasWater and its
  // Connections built against the stored neighbours; the links of those
  // neighbours are rebuilt against the new node. Returns the stored node, or
  // null, changing nothing, when the store would pass a bound (a replacement
  // counts only the difference in bytes).
  ChunkNavNodePtr Store(ChunkNavNode node);
  // As Store, but never refused: for nodes restored from the database.
  ChunkNavNodePtr Restore(ChunkNavNode node);
  // The stored node of the chunk, or null.
  ChunkNavNodePtr Get(int32_t chunkX, int32_t chunkZ) const;
  // The stored nodes of the 8 x 8 chunks of simulation region (regionX,
  // regionZ): chunk (regionX * 8 + dx, regionZ * 8 + dz), dx from 0 to 7
  // (outer), dz from 0 to 7 (inner), in that order, skipping unknown chunks.
  std::vector<ChunkNavNodePtr> GetInRegion(int regionX, int regionZ) const;
  // Every stored node, in no fixed order.
  std::vector<ChunkNavNodePtr> All() const;
  int Count() const;
  // Bytes the stored nodes count for, the sum of their NodeBytes.
  size_t Bytes() const;
  // Removes every node.
  void Clear();

 private:
  using NodeMap = std::unordered_map<uint64_t, ChunkNavNodePtr>;

  // Store or Restore: `bounded` says whether the bounds apply.
  ChunkNavNodePtr put(ChunkNavNode node, bool bounded);

  // Sets node.Connections from the nodes stored around it. Requires mu_ held
  // exclusively.
  void computeConnections(ChunkNavNode& node) const;
  // The stored node at (x, z), given as 64-bit so that a neighbour beyond
  // the int32 grid is simply absent. Requires mu_ held.
  const ChunkNavNode* findLocked(int64_t x, int64_t z) const;

  // Constant after construction.
  const Limits limits_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  // Key: (uint32 ChunkX << 32) | uint32 ChunkZ.
  NodeMap chunks_;
  size_t bytes_ = 0;
};

}  // namespace fernmarch::world
