/*
 * Keeps entity records packed at positions 0 to size_ - 1 and finds them through a UUID hash
 * table, per-chunk lists and per-tag sets, which hold positions rather than entities. The public
 * calls take the lock, and the helpers ending in Locked rely on it being held. A change takes a
 * record out of an index by its old chunk or tags and puts it back by the new ones, so the old
 * values must be used or saved before the record is overwritten. Removal renumbers the last
 * record, so a position is good only while the lock is held.
 */
#include "store/entity_store.h"

#include <algorithm>
#include <functional>
#include <mutex>

namespace fernmarch::store {
namespace {

constexpr uint64_t kEntryIndexMask = 0xffffffffULL;
// How many records ahead Select's walk asks for the strings it will copy.
constexpr size_t kPrefetchAhead = 8;
// Update's working entity keeps at most this much storage per text between
// calls.
constexpr size_t kKeptTextCapacity = 256;

// Makes `to` the text of `id`, unless `held` says it already is.
void ShowText(const StringPool& pool, StringPool::Id id, StringPool::Id& held, std::string& to) {
  // Neighbouring records often share a text, and then no string is copied. This is right only
  // while `held` truly describes `to` and the pool still gives that id the same text.
  if (held == id) return;
  to = pool.Text(id);
  held = id;
}

uint32_t EntryHash(uint64_t entry) { return static_cast<uint32_t>(entry >> 32); }
uint32_t EntryIndex(uint64_t entry) { return static_cast<uint32_t>(entry & kEntryIndexMask) - 1; }
// The index is stored plus one so that no entry is 0, the mark of a free place: hash 0 with index
// 0 gives 1. EntryIndex undoes this and must not be given a free entry.
uint64_t MakeEntry(uint32_t hash, uint32_t index) {
  return (static_cast<uint64_t>(hash) << 32) | (static_cast<uint64_t>(index) + 1);
}

}  // namespace

// Each coordinate goes through uint32_t first, so that a negative one does not spread its sign
// bits over the other half: (-1, 2) packs to 0xffffffff00000002.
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
  // Folds the upper half into the lower, so that both halves of a 64-bit hash count in the 32 bits
  // a table entry can keep.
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
  // The copy is finished before the lock is released, so it cannot mix the states before and after
  // a change.
  return copyLocked(slotLocked(EntryIndex(uuidTable_[entry])));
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
  Slot& slot = slotLocked(i);
  // Saved now because storeLocked overwrites the coordinates, and the old chunk is needed to take
  // the record out of its list.
  const ChunkPos oldChunk = chunkOf(slot);
  // fn works on a whole entity: the record's own strings and boxes move into
  // it and back (the tags are copied, the record's kept to unindex if they
  // change), the shared texts are copied into storage kept for the next call.
  EcoEntity& e = updating_;
  StringPool::Id* held = updatingTexts_;
  // A changed generation means the remembered ids may no longer stand for the texts left in e, so
  // they are forgotten and ShowText copies each text again.
  if (updatingGeneration_ != pool_.Generation()) std::fill_n(held, 5, View::kNone);
  e.UUID = slot.uuid;
  ShowText(pool_, slot.speciesID, held[0], e.SpeciesID);
  ShowText(pool_, slot.ownerModID, held[1], e.OwnerModID);
  e.X = slot.x;
  e.Y = slot.y;
  e.Z = slot.z;
  ShowText(pool_, slot.simState, held[2], e.SimState);
  e.Health = slot.health;
  e.Saturation = slot.saturation;
  e.AddonData = std::move(slot.addonData);
  e.Tags = slot.tags;
  ShowText(pool_, slot.vsCode, held[3], e.VsCode);
  e.BirthTime = slot.birthTime;
  ShowText(pool_, slot.ageStage, held[4], e.AgeStage);
  e.ParentUUID = std::move(slot.parentUUID);
  e.LastBreedTime = slot.lastBreedTime;
  e.Home = std::move(slot.home);
  e.Herd = std::move(slot.herd);
  fn(e);
  // Has to run before storeLocked, while slot.tags is still the list the record is indexed under.
  // Unchanged tags skip the index work altogether.
  if (e.Tags != slot.tags) {
    unindexTagsLocked(i, slot.tags);
    indexTagsLocked(i, e.Tags);
  }
  // The record keeps its UUID, whatever fn did to e's.
  storeLocked(slot, std::move(e));
  // The shared texts left in e are now those of the record's ids.
  const StringPool::Id ids[5] = {slot.speciesID, slot.ownerModID, slot.simState, slot.vsCode,
                                 slot.ageStage};
  std::string* texts[5] = {&e.SpeciesID, &e.OwnerModID, &e.SimState, &e.VsCode, &e.AgeStage};
  for (int k = 0; k < 5; ++k) {
    held[k] = ids[k];
    // Swapping with an empty string gives the storage back, which clear() need not do. The text is
    // then gone from e, so its id must be forgotten too, or the next call would take the empty
    // string for the record's text.
    if (texts[k]->capacity() > kKeptTextCapacity) {
      std::string().swap(*texts[k]);
      held[k] = View::kNone;
    }
  }
  updatingGeneration_ = pool_.Generation();
  // Moving from x = 31 to x = 33 changes the chunk from 0 to 1 and relists the record, while a
  // move within one chunk leaves the index alone.
  if (const ChunkPos chunk = chunkOf(slot); chunk != oldChunk) {
    unindexChunkLocked(i, oldChunk);
    indexChunkLocked(i, chunk);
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
  // Sorting brings repeated chunks together for std::unique to drop. As a record is in one chunk's
  // list only, distinct chunks are enough to answer each entity once. This is done on a private
  // copy before the lock is taken.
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
  for (const Index i : it->second) appendCopyLocked(slotLocked(i), out);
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
      const Slot& slot = slotLocked(i);
      // The UUID is passed as a reference into the record itself, so fn must copy it if it is to
      // outlast the call.
      fn(slot.uuid, pool_.Text(slot.speciesID));
    }
  }
}

bool EntityStore::UpdateFromVsState(const std::string& uuid, double x, double y, double z,
                                    float health, float saturation, std::string_view addonData) {
  std::unique_lock lock(mu_);
  const size_t entry = findLocked(uuid, UuidHash(uuid));
  if (entry == kNoEntry) return false;
  const Index i = EntryIndex(uuidTable_[entry]);
  Slot& slot = slotLocked(i);
  // Tags and pooled texts stay as they are here, so the chunk index is the only one that may need
  // to follow.
  const ChunkPos oldChunk = chunkOf(slot);
  slot.x = x;
  slot.y = y;
  slot.z = z;
  slot.health = health;
  slot.saturation = saturation;
  if (!addonData.empty()) slot.addonData.assign(addonData);
  if (const ChunkPos chunk = chunkOf(slot); chunk != oldChunk) {
    unindexChunkLocked(i, oldChunk);
    indexChunkLocked(i, chunk);
  }
  return true;
}

std::vector<EcoEntity> EntityStore::All() const {
  std::vector<EcoEntity> out;
  std::shared_lock lock(mu_);
  out.reserve(size_);
  for (size_t i = 0; i < size_; ++i) appendCopyLocked(slotLocked(static_cast<Index>(i)), out);
  return out;
}

std::vector<EcoEntity> EntityStore::Snapshot() const { return All(); }

std::vector<EcoEntity> EntityStore::Select(const std::function<bool(const EcoEntity&)>& keep,
                                           size_t limit) const {
  std::vector<EcoEntity> out;
  // One entity at a time is made whole for `keep`, in storage reused from
  // record to record.
  View view;
  std::shared_lock lock(mu_);
  for (size_t i = 0; i < size_; ++i) {
    // The strings a record owns lie elsewhere on the heap: they are fetched
    // a few records ahead, so that the walk does not wait on each.
    if (i + kPrefetchAhead < size_) {
      // The bound keeps the look-ahead inside the stored records: with 10 of them, only i = 0 and
      // i = 1 fetch ahead.
      const Slot& ahead = slotLocked(static_cast<Index>(i + kPrefetchAhead));
      __builtin_prefetch(ahead.uuid.data());
      __builtin_prefetch(ahead.addonData.data());
      __builtin_prefetch(ahead.parentUUID.data());
    }
    showLocked(slotLocked(static_cast<Index>(i)), view);
    if (!keep(view.entity)) continue;
    // Copied, not moved: the view must keep its texts, because view.texts tells the next
    // showLocked which of them can stay.
    out.push_back(view.entity);
    // Checked after the append, so a limit of 1 stops at the first match and `keep` is not called
    // again. A limit of 0 never stops the walk.
    if (limit > 0 && out.size() >= limit) break;
  }
  return out;
}

void EntityStore::LoadFrom(std::vector<EcoEntity> entities) {
  std::unique_lock lock(mu_);
  clearLocked();
  // Sized once for the whole list, so that the additions below do not rebuild the table step by
  // step. Repeated UUIDs merely leave it roomier.
  growTableLocked(entities.size());
  for (EcoEntity& entity : entities) addLocked(std::move(entity));
}

void EntityStore::Clear() {
  std::unique_lock lock(mu_);
  clearLocked();
}

size_t EntityStore::findLocked(std::string_view uuid, uint32_t hash) const {
  // An empty table has no valid mask, as size() - 1 would wrap around.
  if (uuidTable_.empty()) return kNoEntry;
  const size_t mask = uuidTable_.size() - 1;
  // Probing wraps from the last place to the first: in a table of 16, hash 31 starts at 15 and
  // goes on to 0. The loop ends because growTableLocked keeps some places free.
  for (size_t pos = hash & mask;; pos = (pos + 1) & mask) {
    const uint64_t entry = uuidTable_[pos];
    if (entry == 0) return kNoEntry;
    // The stored hash is compared first, so a record is read only when the full 32 bits agree. The
    // UUID comparison then settles hash collisions.
    if (EntryHash(entry) == hash && slotLocked(EntryIndex(entry)).uuid == uuid) return pos;
  }
}

void EntityStore::addLocked(EcoEntity entity) {
  // Taken before the UUID is moved into the record, as insertEntryLocked still needs it
  // afterwards.
  const uint32_t hash = UuidHash(entity.UUID);
  if (const size_t entry = findLocked(entity.UUID, hash); entry != kNoEntry) {
    const Index i = EntryIndex(uuidTable_[entry]);
    Slot& slot = slotLocked(i);
    // Both removals read the record's old position and tags, so they must come before storeLocked.
    // The position in the array, the UUID and the table entry stay the same.
    unindexChunkLocked(i, chunkOf(slot));
    unindexTagsLocked(i, slot.tags);
    storeLocked(slot, std::move(entity));
    indexChunkLocked(i, chunkOf(slot));
    indexTagsLocked(i, slot.tags);
    return;
  }
  growTableLocked(size_ + 1);
  if (size_ == blocks_.size() * kBlockSize) blocks_.push_back(std::make_unique<Slot[]>(kBlockSize));
  // The new record counts from here on. Its fields must be stored before it is indexed, since
  // chunkOf and slot.tags are read from the record.
  const Index i = static_cast<Index>(size_++);
  Slot& slot = slotLocked(i);
  slot.uuid = std::move(entity.UUID);
  storeLocked(slot, std::move(entity));
  insertEntryLocked(hash, i);
  indexChunkLocked(i, chunkOf(slot));
  indexTagsLocked(i, slot.tags);
}

void EntityStore::removeAtLocked(size_t entry) {
  const Index i = EntryIndex(uuidTable_[entry]);
  Slot& slot = slotLocked(i);
  unindexChunkLocked(i, chunkOf(slot));
  unindexTagsLocked(i, slot.tags);
  // Erasing can shift other table entries, so the last record's entry is looked up only after
  // this.
  eraseEntryLocked(entry);
  releaseTextsLocked(slot);

  // The last record moves into the gap; its entries in the indexes follow.
  const Index last = static_cast<Index>(size_ - 1);
  if (i != last) {
    Slot& moved = slotLocked(last);
    const uint32_t movedHash = UuidHash(moved.uuid);
    const size_t movedEntry = findLocked(moved.uuid, movedHash);
    uuidTable_[movedEntry] = MakeEntry(movedHash, i);
    // chunkSlot is read after the removed record left its chunk list, because that removal may
    // have given the last record a new place in the same list.
    chunkIndex_.find(chunkOf(moved))->second[moved.chunkSlot] = i;
    if (moved.tags.has_value()) {
      for (const std::string& tag : *moved.tags) {
        std::unordered_set<Index>& set = tagIndex_.find(tag)->second;
        // A tag listed twice is already moved on its second visit.
        if (set.erase(last) > 0) set.insert(i);
      }
    }
    slot = std::move(moved);
  }
  // Its texts now belong to the record at i.
  slotLocked(last) = Slot{};
  // With 1024 records left, three blocks shrink to two, since 3072 >= 1024 + 2048, and two blocks
  // stay.
  --size_;
  // One spare block stays, so that adding and removing at a block's edge
  // does not allocate each time.
  while (blocks_.size() * kBlockSize >= size_ + 2 * kBlockSize) blocks_.pop_back();
}

void EntityStore::growTableLocked(size_t wanted) {
  // Capacity starts at 16 and doubles while the load would pass 7/8. 14 records fit in 16 places
  // (112 is not above 112), and the 15th makes it 32. The table never shrinks here.
  size_t capacity = uuidTable_.empty() ? 16 : uuidTable_.size();
  while (wanted * 8 > capacity * 7) capacity *= 2;
  if (capacity == uuidTable_.size()) return;
  std::vector<uint64_t> old = std::move(uuidTable_);
  uuidTable_.assign(capacity, 0);
  for (const uint64_t entry : old) {
    // The hash kept in the entry is enough to place it again, so no UUID is read or hashed. Places
    // depend on the mask, so entries cannot simply be copied across.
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
  // With homes 5, 5 and 6 at places 5, 6 and 7, erasing place 5 moves the second entry to 5 and
  // the third to 6, and place 7 becomes free.
  for (size_t pos = (entry + 1) & mask; uuidTable_[pos] != 0; pos = (pos + 1) & mask) {
    const size_t home = EntryHash(uuidTable_[pos]) & mask;
    // The second form covers a run that wraps past the end. With the gap at 15 and an entry at 0,
    // home 0 stays, while home 15 moves back into the gap.
    const bool stays = gap <= pos ? (gap < home && home <= pos) : (gap < home || home <= pos);
    if (stays) continue;
    uuidTable_[gap] = uuidTable_[pos];
    gap = pos;
  }
  uuidTable_[gap] = 0;
}

void EntityStore::indexChunkLocked(Index i, const ChunkPos& chunk) {
  std::vector<Index>& list = chunkIndex_[chunk];
  // The size before the append is the place the record is about to take.
  slotLocked(i).chunkSlot = static_cast<uint32_t>(list.size());
  list.push_back(i);
}

void EntityStore::unindexChunkLocked(Index i, const ChunkPos& chunk) {
  auto it = chunkIndex_.find(chunk);
  std::vector<Index>& list = it->second;
  const uint32_t at = slotLocked(i).chunkSlot;
  // Filling the hole with the last element avoids shifting the list: taking 9 out of [4, 9, 7]
  // leaves [4, 7], and record 7 now has chunkSlot 1. If the record is itself the last, the two
  // writes change nothing. The chunk given must be the one it is listed under.
  const Index moved = list.back();
  list[at] = moved;
  slotLocked(moved).chunkSlot = at;
  list.pop_back();
  if (list.empty()) {
    chunkIndex_.erase(it);
  } else if (list.capacity() > 16 && list.size() * 4 < list.capacity()) {
    // Gives memory back after a crowd has left: a capacity of 32 holding 7 qualifies, as 28 < 32,
    // but one holding 8 does not. Small lists keep their storage.
    list.shrink_to_fit();
  }
}

void EntityStore::indexTagsLocked(Index i, const BoxedOptional<EcoEntity::TagList>& tags) {
  if (!tags.has_value()) return;
  // The set ignores a second insert, so a tag listed twice still gives one entry.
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
  // The swap frees the table's memory, where clear() would keep its capacity. findLocked and
  // growTableLocked both accept the empty table.
  std::vector<uint64_t>().swap(uuidTable_);
  blocks_.clear();
  size_ = 0;
  pool_.Clear();
  // The working entity's texts came from the pool just cleared, so they and their ids are dropped
  // together. An old id could otherwise be taken for a new text.
  updating_ = EcoEntity{};
  std::fill_n(updatingTexts_, 5, View::kNone);
}

// storeLocked, copyLocked, appendCopyLocked, showLocked and Update carry every field of EcoEntity
// one by one: a field added to it must be added to them (and to Slot).
static_assert(sizeof(EcoEntity) == 8 * sizeof(std::string) + 5 * sizeof(double) +
                                       2 * sizeof(float) + 3 * sizeof(void*),
              "EcoEntity changed: carry the new field through Slot");

// Pooled texts are handed over without a move, because Update goes on using the ones left in the
// entity. The UUID is left untouched, which is how Update keeps a record's key fixed.
void EntityStore::storeLocked(Slot& slot, EcoEntity&& entity) {
  pool_.Assign(&slot.speciesID, entity.SpeciesID);
  pool_.Assign(&slot.ownerModID, entity.OwnerModID);
  slot.x = entity.X;
  slot.y = entity.Y;
  slot.z = entity.Z;
  pool_.Assign(&slot.simState, entity.SimState);
  slot.health = entity.Health;
  slot.saturation = entity.Saturation;
  slot.addonData = std::move(entity.AddonData);
  slot.tags = std::move(entity.Tags);
  pool_.Assign(&slot.vsCode, entity.VsCode);
  slot.birthTime = entity.BirthTime;
  pool_.Assign(&slot.ageStage, entity.AgeStage);
  slot.parentUUID = std::move(entity.ParentUUID);
  slot.lastBreedTime = entity.LastBreedTime;
  slot.home = std::move(entity.Home);
  slot.herd = std::move(entity.Herd);
}

// The ids stay in the record after their uses are given back, so the caller must overwrite it
// before it is used again, as removeAtLocked does.
void EntityStore::releaseTextsLocked(const Slot& slot) {
  for (const StringPool::Id id :
       {slot.speciesID, slot.ownerModID, slot.simState, slot.vsCode, slot.ageStage}) {
    pool_.Release(id);
  }
}

EcoEntity EntityStore::copyLocked(const Slot& slot) const {
  return EcoEntity{.UUID = slot.uuid,
                   .SpeciesID = pool_.Text(slot.speciesID),
                   .OwnerModID = pool_.Text(slot.ownerModID),
                   .X = slot.x,
                   .Y = slot.y,
                   .Z = slot.z,
                   .SimState = pool_.Text(slot.simState),
                   .Health = slot.health,
                   .Saturation = slot.saturation,
                   .AddonData = slot.addonData,
                   .Tags = slot.tags,
                   .VsCode = pool_.Text(slot.vsCode),
                   .BirthTime = slot.birthTime,
                   .AgeStage = pool_.Text(slot.ageStage),
                   .ParentUUID = slot.parentUUID,
                   .LastBreedTime = slot.lastBreedTime,
                   .Home = slot.home,
                   .Herd = slot.herd};
}

void EntityStore::appendCopyLocked(const Slot& slot, std::vector<EcoEntity>& out) const {
  // Built in place, in EcoEntity's field order.
  out.emplace_back(slot.uuid, pool_.Text(slot.speciesID), pool_.Text(slot.ownerModID), slot.x,
                   slot.y, slot.z, pool_.Text(slot.simState), slot.health, slot.saturation,
                   slot.addonData, slot.tags, pool_.Text(slot.vsCode), slot.birthTime,
                   pool_.Text(slot.ageStage), slot.parentUUID, slot.lastBreedTime, slot.home,
                   slot.herd);
}

namespace {

// Makes `to` equal to `from`, keeping a value `to` no longer needs in
// `spare` and taking it back from there when a value is needed again.
template <typename T>
void ShowBox(const BoxedOptional<T>& from, BoxedOptional<T>& to, BoxedOptional<T>& spare) {
  // The unused box is put aside instead of freed. For records with tags, without and with again,
  // the third takes back the first one's storage.
  if (!from.has_value()) {
    if (to.has_value()) spare = std::move(to);
    return;
  }
  if (!to.has_value() && spare.has_value()) to = std::move(spare);
  // Assigning onto a value already there copies into it, without allocating a new box.
  to = from;
}

}  // namespace

void EntityStore::showLocked(const Slot& slot, View& view) const {
  EcoEntity& e = view.entity;
  e.UUID = slot.uuid;
  // The numbering of the five ids has to match the one in Update and in the View: species, owner,
  // state, code, age stage.
  ShowText(pool_, slot.speciesID, view.texts[0], e.SpeciesID);
  ShowText(pool_, slot.ownerModID, view.texts[1], e.OwnerModID);
  e.X = slot.x;
  e.Y = slot.y;
  e.Z = slot.z;
  ShowText(pool_, slot.simState, view.texts[2], e.SimState);
  e.Health = slot.health;
  e.Saturation = slot.saturation;
  e.AddonData = slot.addonData;
  ShowBox(slot.tags, e.Tags, view.spareTags);
  ShowText(pool_, slot.vsCode, view.texts[3], e.VsCode);
  e.BirthTime = slot.birthTime;
  ShowText(pool_, slot.ageStage, view.texts[4], e.AgeStage);
  e.ParentUUID = slot.parentUUID;
  e.LastBreedTime = slot.lastBreedTime;
  ShowBox(slot.home, e.Home, view.spareHome);
  ShowBox(slot.herd, e.Herd, view.spareHerd);
}

// Adds to what `out` already holds, which lets GetInChunks gather several chunks in one list.
void EntityStore::appendCopiesLocked(const std::vector<Index>& indexes,
                                     std::vector<EcoEntity>& out) const {
  out.reserve(out.size() + indexes.size());
  for (const Index i : indexes) appendCopyLocked(slotLocked(i), out);
}

}  // namespace fernmarch::store
