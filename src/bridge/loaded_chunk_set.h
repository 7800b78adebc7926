#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "simulation/habitat_patch.h"

namespace fernmarch::bridge {

// The chunk columns the game reports as loaded: added by ChunkLoaded, removed
// by ChunkUnloaded, emptied when the world changes. A chunk is either loaded
// or not; loading it twice keeps one entry, unloading an unknown chunk
// changes nothing.
//
// Bounded: at most `maxChunks` chunks (default 1,048,576, far more than any
// game keeps loaded at once); Add refuses a new chunk beyond that.
//
// Owns the set and the latest count of its chunks by patch (CountByPatch).
// Safe for concurrent use: mu_ guards the set and its change count, held
// shared by the reads and exclusively by the changes; countMu_ guards the
// kept count and is taken before mu_. Nothing outside the set is called
// while mu_ is held, except the functions given to ForEach and CountByPatch.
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

  // Patch id -> number of loaded chunks the patch holds, in id order;
  // chunks without a patch are left out.
  using PatchCounts = std::vector<std::pair<std::string, int>>;
  // The loaded chunks counted by the patch `patchOf` gives for each (null
  // for none), `patchOf` being called with mu_ held shared as for ForEach.
  // `patches` stands for the state `patchOf` reads (the patch store's
  // shared list, which is a new object after every change): the count is
  // kept and handed out again, without a call to `patchOf`, until the set
  // changes or `patches` is another object. Concurrent callers wait for one
  // another's count.
  std::shared_ptr<const PatchCounts> CountByPatch(
      std::shared_ptr<const void> patches,
      const std::function<simulation::HabitatPatchPtr(const ChunkPos&)>& patchOf) const;

 private:
  // Constant after construction.
  const size_t maxChunks_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::set<ChunkPos> chunks_;
  uint64_t changes_ = 0;  // Grows with every change of chunks_.

  mutable std::mutex countMu_;
  // Guarded by countMu_: the latest count and what it was made from.
  mutable std::shared_ptr<const PatchCounts> counts_;
  mutable std::shared_ptr<const void> countedPatches_;
  mutable uint64_t countedChanges_ = 0;
};

}  // namespace fernmarch::bridge
