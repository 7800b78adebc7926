#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace fernmarch::bridge {

// The chunk columns the game reports as loaded: added by ChunkLoaded, removed
// by ChunkUnloaded, emptied when the world changes. A chunk is either loaded
// or not; loading it twice keeps one entry, unloading an unknown chunk
// changes nothing.
//
// Bounded: at most `maxChunks` chunks (default 1,048,576, far more than any
// game keeps loaded at once); Add refuses a new chunk beyond that.
//
// Owns the set. Safe for concurrent use: mu_ guards the set, held shared by
// the reads and exclusively by the changes. Nothing outside the set is called
// while mu_ is held, except the function given to ForEach.
class LoadedChunkSet {
 public:
  using ChunkPos = std::pair<int32_t, int32_t>;

  static constexpr size_t kDefaultMaxChunks = size_t{1} << 20;

  explicit LoadedChunkSet(size_t maxChunks = kDefaultMaxChunks);
  LoadedChunkSet(const LoadedChunkSet&) = delete;
  LoadedChunkSet& operator=(const LoadedChunkSet&) = delete;

  // Marks the chunk loaded; true when it is. False, changing nothing, for a
  // chunk not yet loaded when the set holds its bound.
  bool Add(int32_t chunkX, int32_t chunkZ);
  // Marks the chunk unloaded.
  void Remove(int32_t chunkX, int32_t chunkZ);
  // Empties the set. The former entries are freed after the lock is released.
  void Clear();

  // A copy of the loaded chunks in (x, z) order; later changes do not touch it.
  std::vector<ChunkPos> Snapshot() const;
  // Number of loaded chunks.
  size_t Size() const;
  // True when the chunk is loaded.
  bool Contains(int32_t chunkX, int32_t chunkZ) const;
  // The simulation regions (util::ChunkToRegion on each axis) holding at
  // least one loaded chunk.
  std::set<ChunkPos> Regions() const;
  // Calls `fn` for every loaded chunk in (x, z) order while holding mu_
  // shared, so the set does not change during the pass. `fn` may take other
  // components' locks (mu_ comes first in the lock order) but must not call
  // back into the set.
  void ForEach(const std::function<void(const ChunkPos&)>& fn) const;

 private:
  // Constant after construction.
  const size_t maxChunks_;

  mutable std::shared_mutex mu_;
  std::set<ChunkPos> chunks_;  // Guarded by mu_.
};

}  // namespace fernmarch::bridge
