#include "store/entity_store.h"

#include <algorithm>
#include <functional>
#include <mutex>

namespace fernmarch::store {
namespace {

constexpr uint64_t kEntryIndexMask = 0xffffffffULL;

uint32_t EntryHash(uint64_t entry) { return static_cast<uint32_t>(entry >> 32); }
uint32_t EntryIndex(uint64_t entry) { return static_cast<uint32_t>(entry & kEntryIndexMask) - 1; }
uint64_t MakeEntry(uint32_t hash, uint32_t index) {
  return (static_cast<uint64_t>(hash) << 32) | (static_cast<uint64_t>(index) + 1);
}

}  // namespace

size_t EntityStore::ChunkPosHash::operator()(const ChunkPos& pos) const noexcept {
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

uint32_t EntityStore::UuidHash(std::string_view uuid) {
  const uint64_t h = std::hash<std::string_view>{}(uuid);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

void EntityStore::Add(EcoEntity entity) {
  std::unique_lock lock(mu_);
  addLocked(std::move(entity));
}

std::optional<EcoEntity> EntityStore::Get(const std::string& uuid) const {
  std::shared_lock lock(mu_);
  const size_t entry = findLocked(uuid, UuidHash(uuid));
  if (entry == kNoEntry) return std::nullopt;
  return slotLocked(EntryIndex(uuidTable_[entry])).entity;
}

bool EntityStore::Remove(const std::string& uuid) {
  std::unique_lock lock(mu_);
  const size_t entry = findLocked(uuid, UuidHash(uuid));
  if (entry == kNoEntry) return false;
  removeAtLocked(entry);
  return true;
}

size_t EntityStore::Count() const {
  std::shared_lock lock(mu_);
  return size_;
}

bool EntityStore::Update(const std::string& uuid, const std::function<void(EcoEntity&)>& fn) {
  std::unique_lock lock(mu_);
  const size_t entry = findLocked(uuid, UuidHash(uuid));
  if (entry == kNoEntry) return false;
  const Index i = EntryIndex(uuidTable_[entry]);
  EcoEntity& e = slotLocked(i).entity;
  const ChunkPos oldChunk = e.ChunkKey();
  const BoxedOptional<EcoEntity::TagList> oldTags = e.Tags;
  fn(e);
  if (e.UUID != uuid) e.UUID = uuid;
  if (const ChunkPos chunk = e.ChunkKey(); chunk != oldChunk) {
    unindexChunkLocked(i, oldChunk);
    indexChunkLocked(i, chunk);
  }
  if (e.Tags != oldTags) {
    unindexTagsLocked(i, oldTags);
    indexTagsLocked(i, e.Tags);
  }
  return true;
}

std::vector<EcoEntity> EntityStore::GetInChunk(int32_t chunkX, int32_t chunkZ) const {
  std::vector<EcoEntity> out;
  std::shared_lock lock(mu_);
  auto it = chunkIndex_.find({chunkX, chunkZ});
  if (it != chunkIndex_.end()) appendCopiesLocked(it->second, out);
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
    if (it != chunkIndex_.end()) appendCopiesLocked(it->second, out);
  }
  return out;
}

std::vector<EcoEntity> EntityStore::GetByTag(const std::string& tag) const {
  std::vector<EcoEntity> out;
  std::shared_lock lock(mu_);
  auto it = tagIndex_.find(tag);
  if (it == tagIndex_.end()) return out;
  out.reserve(it->second.size());
  for (const Index i : it->second) out.push_back(slotLocked(i).entity);
  return out;
}

void EntityStore::VisitSpeciesInChunks(
    const std::vector<ChunkPos>& chunks,
    const std::function<void(const std::string& uuid, const std::string& speciesID)>& fn) const {
  std::vector<ChunkPos> unique = chunks;
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  std::shared_lock lock(mu_);
  for (const ChunkPos& pos : unique) {
    auto it = chunkIndex_.find(pos);
    if (it == chunkIndex_.end()) continue;
    for (const Index i : it->second) {
      const EcoEntity& entity = slotLocked(i).entity;
      fn(entity.UUID, entity.SpeciesID);
    }
  }
}

bool EntityStore::UpdateFromVsState(const std::string& uuid, double x, double y, double z,
                                    float health, float saturation, std::string_view addonData) {
  std::unique_lock lock(mu_);
  const size_t entry = findLocked(uuid, UuidHash(uuid));
  if (entry == kNoEntry) return false;
  const Index i = EntryIndex(uuidTable_[entry]);
  EcoEntity& e = slotLocked(i).entity;
  const ChunkPos oldChunk = e.ChunkKey();
  e.X = x;
  e.Y = y;
  e.Z = z;
  e.Health = health;
  e.Saturation = saturation;
  if (!addonData.empty()) e.AddonData.assign(addonData);
  if (const ChunkPos chunk = e.ChunkKey(); chunk != oldChunk) {
    unindexChunkLocked(i, oldChunk);
    indexChunkLocked(i, chunk);
  }
  return true;
}

std::vector<EcoEntity> EntityStore::All() const {
  std::vector<EcoEntity> out;
  std::shared_lock lock(mu_);
  out.reserve(size_);
  for (size_t i = 0; i < size_; ++i) out.push_back(slotLocked(static_cast<Index>(i)).entity);
  return out;
}

std::vector<EcoEntity> EntityStore::Snapshot() const { return All(); }

std::vector<EcoEntity> EntityStore::Select(const std::function<bool(const EcoEntity&)>& keep,
                                           size_t limit) const {
  std::vector<EcoEntity> out;
  std::shared_lock lock(mu_);
  for (size_t i = 0; i < size_; ++i) {
    const EcoEntity& e = slotLocked(static_cast<Index>(i)).entity;
    if (!keep(e)) continue;
    out.push_back(e);
    if (limit > 0 && out.size() >= limit) break;
  }
  return out;
}

void EntityStore::LoadFrom(std::vector<EcoEntity> entities) {
  std::unique_lock lock(mu_);
  clearLocked();
  growTableLocked(entities.size());
  for (EcoEntity& entity : entities) addLocked(std::move(entity));
}

void EntityStore::Clear() {
  std::unique_lock lock(mu_);
  clearLocked();
}

size_t EntityStore::findLocked(std::string_view uuid, uint32_t hash) const {
  if (uuidTable_.empty()) return kNoEntry;
  const size_t mask = uuidTable_.size() - 1;
  for (size_t pos = hash & mask;; pos = (pos + 1) & mask) {
    const uint64_t entry = uuidTable_[pos];
    if (entry == 0) return kNoEntry;
    if (EntryHash(entry) == hash && slotLocked(EntryIndex(entry)).entity.UUID == uuid) return pos;
  }
}

void EntityStore::addLocked(EcoEntity entity) {
  const uint32_t hash = UuidHash(entity.UUID);
  if (const size_t entry = findLocked(entity.UUID, hash); entry != kNoEntry) {
    const Index i = EntryIndex(uuidTable_[entry]);
    Slot& slot = slotLocked(i);
    unindexChunkLocked(i, slot.entity.ChunkKey());
    unindexTagsLocked(i, slot.entity.Tags);
    slot.entity = std::move(entity);
    indexChunkLocked(i, slot.entity.ChunkKey());
    indexTagsLocked(i, slot.entity.Tags);
    return;
  }
  growTableLocked(size_ + 1);
  if (size_ == blocks_.size() * kBlockSize) blocks_.push_back(std::make_unique<Slot[]>(kBlockSize));
  const Index i = static_cast<Index>(size_++);
  Slot& slot = slotLocked(i);
  slot.entity = std::move(entity);
  slot.hash = hash;
  insertEntryLocked(hash, i);
  indexChunkLocked(i, slot.entity.ChunkKey());
  indexTagsLocked(i, slot.entity.Tags);
}

void EntityStore::removeAtLocked(size_t entry) {
  const Index i = EntryIndex(uuidTable_[entry]);
  Slot& slot = slotLocked(i);
  unindexChunkLocked(i, slot.entity.ChunkKey());
  unindexTagsLocked(i, slot.entity.Tags);
  eraseEntryLocked(entry);

  // The last record moves into the gap; its entries in the indexes follow.
  const Index last = static_cast<Index>(size_ - 1);
  if (i != last) {
    Slot& moved = slotLocked(last);
    const size_t movedEntry = findLocked(moved.entity.UUID, moved.hash);
    uuidTable_[movedEntry] = MakeEntry(moved.hash, i);
    chunkIndex_.find(moved.entity.ChunkKey())->second[moved.chunkSlot] = i;
    if (moved.entity.Tags.has_value()) {
      for (const std::string& tag : *moved.entity.Tags) {
        std::unordered_set<Index>& set = tagIndex_.find(tag)->second;
        // A tag listed twice is already moved on its second visit.
        if (set.erase(last) > 0) set.insert(i);
      }
    }
    slot = std::move(moved);
  }
  slotLocked(last) = Slot{};
  --size_;
  // One spare block stays, so that adding and removing at a block's edge
  // does not allocate each time.
  while (blocks_.size() * kBlockSize >= size_ + 2 * kBlockSize) blocks_.pop_back();
}

void EntityStore::growTableLocked(size_t wanted) {
  size_t capacity = uuidTable_.empty() ? 16 : uuidTable_.size();
  while (wanted * 8 > capacity * 7) capacity *= 2;
  if (capacity == uuidTable_.size()) return;
  std::vector<uint64_t> old = std::move(uuidTable_);
  uuidTable_.assign(capacity, 0);
  for (const uint64_t entry : old) {
    if (entry != 0) insertEntryLocked(EntryHash(entry), EntryIndex(entry));
  }
}

void EntityStore::insertEntryLocked(uint32_t hash, Index i) {
  const size_t mask = uuidTable_.size() - 1;
  size_t pos = hash & mask;
  while (uuidTable_[pos] != 0) pos = (pos + 1) & mask;
  uuidTable_[pos] = MakeEntry(hash, i);
}

void EntityStore::eraseEntryLocked(size_t entry) {
  // Backward-shift deletion: each later entry of the run moves into the gap
  // unless its home position lies after the gap, so no probe ever stops at a
  // gap short of its key.
  const size_t mask = uuidTable_.size() - 1;
  size_t gap = entry;
  for (size_t pos = (entry + 1) & mask; uuidTable_[pos] != 0; pos = (pos + 1) & mask) {
    const size_t home = EntryHash(uuidTable_[pos]) & mask;
    const bool stays = gap <= pos ? (gap < home && home <= pos) : (gap < home || home <= pos);
    if (stays) continue;
    uuidTable_[gap] = uuidTable_[pos];
    gap = pos;
  }
  uuidTable_[gap] = 0;
}

void EntityStore::indexChunkLocked(Index i, const ChunkPos& chunk) {
  std::vector<Index>& list = chunkIndex_[chunk];
  slotLocked(i).chunkSlot = static_cast<uint32_t>(list.size());
  list.push_back(i);
}

void EntityStore::unindexChunkLocked(Index i, const ChunkPos& chunk) {
  auto it = chunkIndex_.find(chunk);
  std::vector<Index>& list = it->second;
  const uint32_t at = slotLocked(i).chunkSlot;
  const Index moved = list.back();
  list[at] = moved;
  slotLocked(moved).chunkSlot = at;
  list.pop_back();
  if (list.empty()) {
    chunkIndex_.erase(it);
  } else if (list.capacity() > 16 && list.size() * 4 < list.capacity()) {
    list.shrink_to_fit();
  }
}

void EntityStore::indexTagsLocked(Index i, const BoxedOptional<EcoEntity::TagList>& tags) {
  if (!tags.has_value()) return;
  for (const std::string& tag : *tags) tagIndex_[tag].insert(i);
}

void EntityStore::unindexTagsLocked(Index i, const BoxedOptional<EcoEntity::TagList>& tags) {
  if (!tags.has_value()) return;
  for (const std::string& tag : *tags) {
    // A tag listed twice is already gone on its second visit.
    if (auto it = tagIndex_.find(tag); it != tagIndex_.end()) {
      it->second.erase(i);
      if (it->second.empty()) tagIndex_.erase(it);
    }
  }
}

void EntityStore::clearLocked() {
  chunkIndex_.clear();
  tagIndex_.clear();
  std::vector<uint64_t>().swap(uuidTable_);
  blocks_.clear();
  size_ = 0;
}

void EntityStore::appendCopiesLocked(const std::vector<Index>& indexes,
                                     std::vector<EcoEntity>& out) const {
  out.reserve(out.size() + indexes.size());
  for (const Index i : indexes) out.push_back(slotLocked(i).entity);
}

}  // namespace fernmarch::store
