#include "store/entity_store.h"

#include <algorithm>
#include <mutex>

namespace fernmarch::store {

size_t EntityStore::ChunkPosHash::operator()(const ChunkPos& pos) const {
  // splitmix64 finaliser over both coordinates, so neighbouring chunks spread
  // over the buckets.
  uint64_t h = (static_cast<uint64_t>(static_cast<uint32_t>(pos.first)) << 32) |
               static_cast<uint32_t>(pos.second);
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return static_cast<size_t>(h);
}

void EntityStore::Add(EcoEntity entity) {
  std::unique_lock lock(mu_);
  auto [it, inserted] = entities_.try_emplace(entity.UUID);
  if (!inserted) unindexLocked(it->second);
  it->second.entity = std::move(entity);
  indexLocked(it->second);
}

std::optional<EcoEntity> EntityStore::Get(const std::string& uuid) const {
  std::shared_lock lock(mu_);
  auto it = entities_.find(uuid);
  if (it == entities_.end()) return std::nullopt;
  return it->second.entity;
}

bool EntityStore::Remove(const std::string& uuid) {
  std::unique_lock lock(mu_);
  auto it = entities_.find(uuid);
  if (it == entities_.end()) return false;
  unindexLocked(it->second);
  entities_.erase(it);
  return true;
}

size_t EntityStore::Count() const {
  std::shared_lock lock(mu_);
  return entities_.size();
}

bool EntityStore::Update(const std::string& uuid, const std::function<void(EcoEntity&)>& fn) {
  std::unique_lock lock(mu_);
  auto it = entities_.find(uuid);
  if (it == entities_.end()) return false;
  Slot& slot = it->second;
  fn(slot.entity);
  if (slot.entity.UUID != it->first) slot.entity.UUID = it->first;
  reindexLocked(slot);
  return true;
}

std::vector<EcoEntity> EntityStore::GetInChunk(int32_t chunkX, int32_t chunkZ) const {
  std::vector<EcoEntity> out;
  std::shared_lock lock(mu_);
  auto it = chunkIndex_.find({chunkX, chunkZ});
  if (it != chunkIndex_.end()) appendCopies(it->second, out);
  return out;
}

std::vector<EcoEntity> EntityStore::GetInChunks(const std::vector<ChunkPos>& chunks) const {
  std::vector<ChunkPos> unique = chunks;
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  std::vector<EcoEntity> out;
  std::shared_lock lock(mu_);
  for (const ChunkPos& pos : unique) {
    auto it = chunkIndex_.find(pos);
    if (it != chunkIndex_.end()) appendCopies(it->second, out);
  }
  return out;
}

std::vector<EcoEntity> EntityStore::GetByTag(const std::string& tag) const {
  std::vector<EcoEntity> out;
  std::shared_lock lock(mu_);
  auto it = tagIndex_.find(tag);
  if (it != tagIndex_.end()) appendCopies(it->second, out);
  return out;
}

bool EntityStore::UpdateFromVsState(const std::string& uuid, double x, double y, double z,
                                    float health, float saturation, std::string_view addonData) {
  std::unique_lock lock(mu_);
  auto it = entities_.find(uuid);
  if (it == entities_.end()) return false;
  Slot& slot = it->second;
  EcoEntity& e = slot.entity;
  e.X = x;
  e.Y = y;
  e.Z = z;
  e.Health = health;
  e.Saturation = saturation;
  if (!addonData.empty()) e.AddonData.assign(addonData);
  reindexLocked(slot);
  return true;
}

std::vector<EcoEntity> EntityStore::All() const {
  std::vector<EcoEntity> out;
  std::shared_lock lock(mu_);
  out.reserve(entities_.size());
  for (const auto& [uuid, slot] : entities_) out.push_back(slot.entity);
  return out;
}

std::vector<EcoEntity> EntityStore::Snapshot() const { return All(); }

std::vector<EcoEntity> EntityStore::Select(const std::function<bool(const EcoEntity&)>& keep,
                                           size_t limit) const {
  std::vector<EcoEntity> out;
  std::shared_lock lock(mu_);
  for (const auto& [uuid, slot] : entities_) {
    if (!keep(slot.entity)) continue;
    out.push_back(slot.entity);
    if (limit > 0 && out.size() >= limit) break;
  }
  return out;
}

void EntityStore::LoadFrom(std::vector<EcoEntity> entities) {
  std::unique_lock lock(mu_);
  clearLocked();
  entities_.reserve(entities.size());
  for (EcoEntity& entity : entities) {
    auto [it, inserted] = entities_.try_emplace(entity.UUID);
    if (!inserted) unindexLocked(it->second);
    it->second.entity = std::move(entity);
    indexLocked(it->second);
  }
}

void EntityStore::Clear() {
  std::unique_lock lock(mu_);
  clearLocked();
}

void EntityStore::indexLocked(Slot& slot) {
  indexChunkLocked(slot);
  indexTagsLocked(slot);
}

void EntityStore::unindexLocked(const Slot& slot) {
  unindexChunkLocked(slot);
  unindexTagsLocked(slot);
}

void EntityStore::reindexLocked(Slot& slot) {
  if (slot.entity.ChunkKey() != slot.indexedChunk) {
    unindexChunkLocked(slot);
    indexChunkLocked(slot);
  }
  if (slot.entity.Tags != slot.indexedTags) {
    unindexTagsLocked(slot);
    indexTagsLocked(slot);
  }
}

void EntityStore::indexChunkLocked(Slot& slot) {
  slot.indexedChunk = slot.entity.ChunkKey();
  chunkIndex_[slot.indexedChunk].insert(&slot);
}

void EntityStore::unindexChunkLocked(const Slot& slot) {
  if (auto it = chunkIndex_.find(slot.indexedChunk); it != chunkIndex_.end()) {
    it->second.erase(&slot);
    if (it->second.empty()) chunkIndex_.erase(it);
  }
}

void EntityStore::indexTagsLocked(Slot& slot) {
  slot.indexedTags = slot.entity.Tags;
  if (!slot.indexedTags.has_value()) return;
  for (const std::string& tag : *slot.indexedTags) tagIndex_[tag].insert(&slot);
}

void EntityStore::unindexTagsLocked(const Slot& slot) {
  if (!slot.indexedTags.has_value()) return;
  for (const std::string& tag : *slot.indexedTags) {
    // A tag listed twice is already gone on its second visit.
    if (auto it = tagIndex_.find(tag); it != tagIndex_.end()) {
      it->second.erase(&slot);
      if (it->second.empty()) tagIndex_.erase(it);
    }
  }
}

void EntityStore::clearLocked() {
  chunkIndex_.clear();
  tagIndex_.clear();
  entities_.clear();
}

void EntityStore::appendCopies(const SlotSet& slots, std::vector<EcoEntity>& out) {
  out.reserve(out.size() + slots.size());
  for (const Slot* slot : slots) out.push_back(slot->entity);
}

}  // namespace fernmarch::store
