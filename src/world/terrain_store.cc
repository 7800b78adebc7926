/*
 * Maintains a navigation graph of immutable chunk nodes whose links carry travel costs to stored
 * neighbours. Store and Restore both go through put, which settles the node's passability first,
 * because link costs derive from it. Under one exclusive lock it then checks the bounds, links the
 * node and replaces each stored neighbour by a copy with fresh links, so All never returns a
 * half-linked graph.
 */
#include "world/terrain_store.h"

#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "util/grid.h"

namespace fernmarch::world {
namespace {

uint64_t Key(int32_t x, int32_t z) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(x)) << 32) | static_cast<uint32_t>(z);
}

bool InInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// Rough ground slows travel, water more so. Both variance tests are strict,
// and a NaN variance passes neither (full passability).
double ComputePassability(float heightVariance, bool hasWater) {
  // Variance 12 with water gives 0.7 - 0.2 = 0.5; variance of exactly 5 on dry ground stays at
  // 1.0.
  double passability = 1.0;
  if (heightVariance > 10) {
    passability = 0.7;
  } else if (heightVariance > 5) {
    passability = 0.9;
  }
  if (hasWater) passability -= 0.2;
  if (passability < 0.1) passability = 0.1;
  return passability;
}

}  // namespace

const ChunkNavNode* TerrainStore::findLocked(int64_t x, int64_t z) const {
  // The range check must precede the narrowing casts, which would wrap a coordinate past the
  // grid's edge onto a chunk at the opposite side.
  if (!InInt32(x) || !InInt32(z)) return nullptr;
  auto it = chunks_.find(Key(static_cast<int32_t>(x), static_cast<int32_t>(z)));
  return it == chunks_.end() ? nullptr : it->second.get();
}

void TerrainStore::computeConnections(ChunkNavNode& node) const {
  for (int i = 0; i < 4; ++i) {
    const int64_t nx = int64_t{node.ChunkX} + kNeighborOffsets[i][0];
    const int64_t nz = int64_t{node.ChunkZ} + kNeighborOffsets[i][1];
    const ChunkNavNode* neighbor = findLocked(nx, nz);
    if (neighbor == nullptr) {
      node.Connections[i].reset();
      continue;
    }
    // Cost is the inverse of the mean: passabilities 1.0 and 0.5 average 0.75, so the link costs
    // about 1.33, the same in both directions.
    const double mean = (node.Passability + neighbor->Passability) * 0.5;
    node.Connections[i] = ChunkConnection{
        .ToChunkX = static_cast<int32_t>(nx),
        .ToChunkZ = static_cast<int32_t>(nz),
        .Cost = mean > 0 ? 1.0 / mean : 1.0,
    };
  }
}

// Measures lengths, not capacities, so an unchanged node counts the same each time; put relies on
// this to subtract what a replaced node once added.
size_t TerrainStore::NodeBytes(const ChunkNavNode& node) {
  size_t bytes = sizeof(ChunkNavNode) + node.RainHeightMap.size() + node.BiomeHint.size();
  if (node.Annotations.has_value()) {
    for (const auto& [key, value] : *node.Annotations) {
      bytes += key.size() + value.size() + kAnnotationOverheadBytes;
    }
  }
  return bytes;
}

TerrainStore::TerrainStore() : TerrainStore(Limits{}) {}
TerrainStore::TerrainStore(Limits limits) : limits_(limits) {}

ChunkNavNodePtr TerrainStore::Store(ChunkNavNode node) { return put(std::move(node), true); }

ChunkNavNodePtr TerrainStore::Restore(ChunkNavNode node) { return put(std::move(node), false); }

ChunkNavNodePtr TerrainStore::put(ChunkNavNode node, bool bounded) {
  node.Passability = ComputePassability(node.HeightVariance, node.HasWater);
  const size_t bytes = NodeBytes(node);
  const uint64_t key = Key(node.ChunkX, node.ChunkZ);
  // Nodes displaced by this call are freed after the lock is released.
  std::vector<ChunkNavNodePtr> displaced;
  std::unique_lock lock(mu_);
  auto existing = chunks_.find(key);
  const size_t replaced = existing == chunks_.end() ? 0 : NodeBytes(*existing->second);
  // A replacement skips the count test but not the byte test: with 1,000 bytes held, swapping a
  // 300-byte node for one of 500 tests 1,200 against maxBytes.
  if (bounded && ((existing == chunks_.end() && chunks_.size() >= limits_.maxChunks) ||
                  bytes_ - replaced + bytes > limits_.maxBytes)) {
    return nullptr;
  }
  bytes_ = bytes_ - replaced + bytes;
  computeConnections(node);
  auto stored = std::make_shared<const ChunkNavNode>(std::move(node));
  // The new node must be in the map before the loop below, where each neighbour looks it up to
  // rebuild its link.
  ChunkNavNodePtr& slot = chunks_[key];
  displaced.push_back(std::move(slot));
  slot = stored;
  for (const auto& offset : kNeighborOffsets) {
    const ChunkNavNode* neighbor =
        findLocked(int64_t{stored->ChunkX} + offset[0], int64_t{stored->ChunkZ} + offset[1]);
    if (neighbor == nullptr) continue;
    // Only the links differ in this copy, and NodeBytes counts those through sizeof alone, so
    // bytes_ stays as it is.
    ChunkNavNode rebuilt = *neighbor;
    computeConnections(rebuilt);
    ChunkNavNodePtr& neighborSlot = chunks_[Key(rebuilt.ChunkX, rebuilt.ChunkZ)];
    displaced.push_back(std::move(neighborSlot));
    neighborSlot = std::make_shared<const ChunkNavNode>(std::move(rebuilt));
  }
  lock.unlock();
  return stored;
}

ChunkNavNodePtr TerrainStore::Get(int32_t chunkX, int32_t chunkZ) const {
  std::shared_lock lock(mu_);
  auto it = chunks_.find(Key(chunkX, chunkZ));
  return it == chunks_.end() ? nullptr : it->second;
}

std::vector<ChunkNavNodePtr> TerrainStore::GetInRegion(int regionX, int regionZ) const {
  std::vector<ChunkNavNodePtr> out;
  std::shared_lock lock(mu_);
  const util::ChunkBox box = util::ChunkBox::OfRegion(regionX, regionZ);
  for (int64_t x = box.minX; x <= box.maxX; ++x) {
    for (int64_t z = box.minZ; z <= box.maxZ; ++z) {
      // Far regions reach past the int32 chunk grid: regionX 300,000,000 starts at chunk
      // 2,400,000,000, which cannot be stored.
      if (!InInt32(x) || !InInt32(z)) continue;
      auto it = chunks_.find(Key(static_cast<int32_t>(x), static_cast<int32_t>(z)));
      if (it != chunks_.end()) out.push_back(it->second);
    }
  }
  return out;
}

std::vector<ChunkNavNodePtr> TerrainStore::All() const {
  std::shared_lock lock(mu_);
  std::vector<ChunkNavNodePtr> out;
  out.reserve(chunks_.size());
  for (const auto& [key, node] : chunks_) out.push_back(node);
  return out;
}

int TerrainStore::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(chunks_.size());
}

size_t TerrainStore::Bytes() const {
  std::shared_lock lock(mu_);
  return bytes_;
}

void TerrainStore::Clear() {
  // Outlives the lock, so the old nodes are freed once it is released.
  NodeMap empty;
  std::unique_lock lock(mu_);
  chunks_.swap(empty);
  bytes_ = 0;
}

}  // namespace fernmarch::world
