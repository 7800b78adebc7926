/*
 * Keeps the set of loaded chunks together with a counter that grows on each real change of the
 * set. CountByPatch saves that counter beside its tally and later compares the two, so an
 * unchanged set is not walked again. Any new method that alters chunks_ must therefore also raise
 * changes_, under the exclusive lock.
 */
#include "bridge/loaded_chunk_set.h"

#include <map>
#include <mutex>

#include "util/grid.h"

namespace fernmarch::bridge {

LoadedChunkSet::LoadedChunkSet(size_t maxChunks) : maxChunks_(maxChunks) {}

bool LoadedChunkSet::Add(int32_t chunkX, int32_t chunkZ) {
  const ChunkPos chunk{chunkX, chunkZ};
  std::unique_lock lock(mu_);
  // A full set still answers true for a chunk it already holds: with a bound of 2 and both places
  // taken, adding either chunk again succeeds and a third is refused.
  if (chunks_.size() >= maxChunks_ && !chunks_.contains(chunk)) return false;
  if (chunks_.insert(chunk).second) ++changes_;
  return true;
}

void LoadedChunkSet::Remove(int32_t chunkX, int32_t chunkZ) {
  std::unique_lock lock(mu_);
  if (chunks_.erase(ChunkPos{chunkX, chunkZ}) > 0) ++changes_;
}

void LoadedChunkSet::Clear() {
  std::set<ChunkPos> old;
  std::unique_lock lock(mu_);
  old.swap(chunks_);
  if (!old.empty()) ++changes_;
  lock.unlock();
}

std::vector<LoadedChunkSet::ChunkPos> LoadedChunkSet::Snapshot() const {
  std::shared_lock lock(mu_);
  return {chunks_.begin(), chunks_.end()};
}

size_t LoadedChunkSet::Size() const {
  std::shared_lock lock(mu_);
  return chunks_.size();
}

bool LoadedChunkSet::Contains(int32_t chunkX, int32_t chunkZ) const {
  std::shared_lock lock(mu_);
  return chunks_.contains(ChunkPos{chunkX, chunkZ});
}

std::set<LoadedChunkSet::ChunkPos> LoadedChunkSet::Regions() const {
  std::set<ChunkPos> regions;
  std::shared_lock lock(mu_);
  for (const auto& [chunkX, chunkZ] : chunks_) {
    regions.emplace(util::ChunkToRegion(chunkX), util::ChunkToRegion(chunkZ));
  }
  return regions;
}

void LoadedChunkSet::ForEach(const std::function<void(const ChunkPos&)>& fn) const {
  std::shared_lock lock(mu_);
  for (const ChunkPos& chunk : chunks_) fn(chunk);
}

std::shared_ptr<const LoadedChunkSet::PatchCounts> LoadedChunkSet::CountByPatch(
    std::shared_ptr<const void> patches,
    const std::function<simulation::HabitatPatchPtr(const ChunkPos&)>& patchOf) const {
  std::lock_guard countLock(countMu_);
  std::map<std::string, int> byPatch;
  uint64_t changes = 0;
  {
    std::shared_lock lock(mu_);
    // countedPatches_ keeps the earlier object alive, so a new list cannot reuse its address and
    // pass for the old one.
    if (counts_ != nullptr && countedChanges_ == changes_ && countedPatches_ == patches) {
      return counts_;
    }
    // Read under the same hold as the walk, so a change made after the lock is released leaves the
    // stored number behind and forces a recount.
    changes = changes_;
    for (const ChunkPos& chunk : chunks_) {
      if (const simulation::HabitatPatchPtr patch = patchOf(chunk)) ++byPatch[patch->ID];
    }
  }
  counts_ = std::make_shared<const PatchCounts>(byPatch.begin(), byPatch.end());
  countedPatches_ = std::move(patches);
  countedChanges_ = changes;
  return counts_;
}

}  // namespace fernmarch::bridge
