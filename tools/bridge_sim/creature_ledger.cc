/*
 * Keeps creatures in two maps that must agree: one from uuid to creature, one from chunk to the
 * uuids standing in it. A creature's chunk is not stored but worked out from its x and z, so the
 * methods that add, remove or move one update both maps together. Lookups by chunk then need no
 * scan of the creatures.
 */
#include "creature_ledger.h"

namespace fernmarch::bridge_sim {

// Removing first matters twice: emplace would leave an existing uuid's old data in place, and the
// old entry may be indexed under another chunk.
void CreatureLedger::Put(Creature creature) {
  Remove(creature.uuid);
  const ChunkPos chunk = Movement::ChunkOf({creature.x, creature.z});
  byChunk_[chunk].insert(creature.uuid);
  std::string uuid = creature.uuid;
  creatures_.emplace(std::move(uuid), std::move(creature));
}

bool CreatureLedger::Remove(const std::string& uuid) {
  const auto it = creatures_.find(uuid);
  if (it == creatures_.end()) return false;
  const ChunkPos chunk = Movement::ChunkOf({it->second.x, it->second.z});
  auto indexed = byChunk_.find(chunk);
  if (indexed != byChunk_.end()) {
    indexed->second.erase(uuid);
    // Empty sets are dropped, so the index holds occupied chunks only.
    if (indexed->second.empty()) byChunk_.erase(indexed);
  }
  creatures_.erase(it);
  return true;
}

const Creature* CreatureLedger::Get(const std::string& uuid) const {
  const auto it = creatures_.find(uuid);
  return it == creatures_.end() ? nullptr : &it->second;
}

// Change x and z through MoveTo, not this pointer, or Remove will look in the wrong chunk.
Creature* CreatureLedger::Mutable(const std::string& uuid) {
  const auto it = creatures_.find(uuid);
  return it == creatures_.end() ? nullptr : &it->second;
}

void CreatureLedger::MoveTo(const std::string& uuid, double x, double y, double z) {
  const auto it = creatures_.find(uuid);
  if (it == creatures_.end()) return;
  Creature& creature = it->second;
  // Taken before the coordinates are overwritten, since they are the only record of the old chunk.
  const ChunkPos from = Movement::ChunkOf({creature.x, creature.z});
  const ChunkPos to = Movement::ChunkOf({x, z});
  creature.x = x;
  creature.y = y;
  creature.z = z;
  if (from == to) return;
  auto indexed = byChunk_.find(from);
  if (indexed != byChunk_.end()) {
    indexed->second.erase(uuid);
    if (indexed->second.empty()) byChunk_.erase(indexed);
  }
  byChunk_[to].insert(uuid);
}

std::vector<std::string> CreatureLedger::InChunk(ChunkPos chunk) const {
  const auto it = byChunk_.find(chunk);
  if (it == byChunk_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<std::string> CreatureLedger::Uuids() const {
  std::vector<std::string> uuids;
  uuids.reserve(creatures_.size());
  for (const auto& [uuid, creature] : creatures_) uuids.push_back(uuid);
  return uuids;
}

size_t CreatureLedger::CountIn(const std::set<ChunkPos>& chunks) const {
  size_t count = 0;
  for (const ChunkPos& chunk : chunks) {
    const auto it = byChunk_.find(chunk);
    if (it != byChunk_.end()) count += it->second.size();
  }
  return count;
}

}  // namespace fernmarch::bridge_sim
