#include "bridge/loaded_chunk_set.h"

#include <mutex>

#include "util/grid.h"

namespace fernmarch::bridge {

LoadedChunkSet::LoadedChunkSet(size_t maxChunks) : maxChunks_(maxChunks) {}

bool LoadedChunkSet::Add(int32_t chunkX, int32_t chunkZ) {
  const ChunkPos chunk{chunkX, chunkZ};
  std::unique_lock lock(mu_);
  if (chunks_.size() >= maxChunks_ && !chunks_.contains(chunk)) return false;
  chunks_.insert(chunk);
  return true;
}

void LoadedChunkSet::Remove(int32_t chunkX, int32_t chunkZ) {
  std::unique_lock lock(mu_);
  chunks_.erase(ChunkPos{chunkX, chunkZ});
}

void LoadedChunkSet::Clear() {
  std::set<ChunkPos> old;
  std::unique_lock lock(mu_);
  old.swap(chunks_);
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

}  // namespace fernmarch::bridge
