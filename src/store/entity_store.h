#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/eco_entity.h"

namespace fernmarch::store {

// Owns every EcoEntity of the world, keyed by UUID, together with an index by
// chunk and an index by tag that always agree with the stored records.
//
// Safe for concurrent use; reads hand out deep copies. One reader-writer lock
// guards everything: reads share it, changes hold it exclusively. The store
// calls out to nothing while holding it, except to the function given to
// Update and the filter given to Select. Lists come back in no fixed order.
//
// Each entity, and so its UUID, is stored once: the UUID, chunk and tag
// indexes hold positions in one packed array of records, which a removal
// keeps packed by moving the last record into the gap.
class EntityStore {
 public:
  using ChunkPos = std::pair<int32_t, int32_t>;

  EntityStore() = default;
  EntityStore(const EntityStore&) = delete;
  EntityStore& operator=(const EntityStore&) = delete;

  // Stores the entity under its UUID, replacing any entity stored under it.
  void Add(EcoEntity entity);

  // A copy of the entity stored under `uuid`, or nullopt.
  std::optional<EcoEntity> Get(const std::string& uuid) const;

  // Deletes the entity and returns true; an unknown UUID does nothing and
  // returns false.
  bool Remove(const std::string& uuid);

  // Number of stored entities.
  size_t Count() const;

  // If `uuid` is stored, runs `fn` on the stored record under the exclusive
  // lock and returns true; otherwise returns false without calling `fn`. `fn`
  // may move the entity or change its tags (the indexes follow) but must not
  // call the store. The key is fixed: a change of UUID by `fn` is undone.
  bool Update(const std::string& uuid, const std::function<void(EcoEntity&)>& fn);

  // Copies of every entity whose ChunkKey() is (chunkX, chunkZ).
  std::vector<EcoEntity> GetInChunk(int32_t chunkX, int32_t chunkZ) const;

  // Copies of every entity lying in any of `chunks`, each entity once even if
  // a chunk is listed twice. Costs the number of entities answered, not the
  // number stored.
  std::vector<EcoEntity> GetInChunks(const std::vector<ChunkPos>& chunks) const;

  // Calls `fn` with the UUID and species id of every entity lying in any of
  // `chunks`, each entity once even if a chunk is listed twice, in no fixed
  // order: GetInChunks without the copies. `fn` runs with the lock held
  // shared and must not call back into the store.
  void VisitSpeciesInChunks(
      const std::vector<ChunkPos>& chunks,
      const std::function<void(const std::string& uuid, const std::string& speciesID)>& fn) const;

  // Copies of every entity with at least one tag equal to `tag` (exact,
  // case-sensitive), each entity once even if it carries the tag twice.
  std::vector<EcoEntity> GetByTag(const std::string& tag) const;

  // Applies a state reported by the game: sets X, Y, Z, Health and Saturation,
  // and AddonData when `addonData` is non-empty (empty keeps the old value).
  // No other field changes. Returns false if `uuid` is not stored.
  bool UpdateFromVsState(const std::string& uuid, double x, double y, double z, float health,
                         float saturation, std::string_view addonData);

  // Deep copies of all entities, taken at one instant.
  std::vector<EcoEntity> All() const;

  // Same as All().
  std::vector<EcoEntity> Snapshot() const;

  // Deep copies of the entities `keep` accepts, taken at one instant, in the
  // order All() would list them; with `limit` > 0, only the first `limit` of
  // them. Only the accepted entities are copied. `keep` runs with the lock
  // held shared and must not call back into the store.
  std::vector<EcoEntity> Select(const std::function<bool(const EcoEntity&)>& keep,
                                size_t limit = 0) const;

  // Replaces the whole contents with `entities`, keyed by their UUIDs; of
  // several entities with one UUID the later wins. An empty list empties the
  // store.
  void LoadFrom(std::vector<EcoEntity> entities);

  // Removes every entity.
  void Clear();

 private:
  // Position of a record in the packed array.
  using Index = uint32_t;

  // A stored entity and where the indexes find it. Its chunk is always the
  // entity's current ChunkKey(), and its tags the entity's current Tags.
  struct Slot {
    EcoEntity entity;
    uint32_t hash = 0;       // UUID hash (UuidHash); its entry in uuidTable_ holds it too.
    uint32_t chunkSlot = 0;  // Position of this record in its chunk's list.
  };
  struct ChunkPosHash {
    size_t operator()(const ChunkPos& pos) const noexcept;
  };

  static constexpr uint32_t kBlockBits = 10;  // Records per block: 1024.
  static constexpr uint32_t kBlockSize = uint32_t{1} << kBlockBits;
  // Sentinel for "not in uuidTable_".
  static constexpr size_t kNoEntry = static_cast<size_t>(-1);

  static uint32_t UuidHash(std::string_view uuid);

  // Each of these requires mu_ held, exclusively for those that change.
  Slot& slotLocked(Index i) { return blocks_[i >> kBlockBits][i & (kBlockSize - 1)]; }
  const Slot& slotLocked(Index i) const { return blocks_[i >> kBlockBits][i & (kBlockSize - 1)]; }
  // The uuidTable_ position holding `uuid`, or kNoEntry.
  size_t findLocked(std::string_view uuid, uint32_t hash) const;
  void addLocked(EcoEntity entity);
  void removeAtLocked(size_t entry);
  void growTableLocked(size_t wanted);  // Room for `wanted` records.
  void insertEntryLocked(uint32_t hash, Index i);
  void eraseEntryLocked(size_t entry);
  void indexChunkLocked(Index i, const ChunkPos& chunk);
  void unindexChunkLocked(Index i, const ChunkPos& chunk);
  void indexTagsLocked(Index i, const BoxedOptional<EcoEntity::TagList>& tags);
  void unindexTagsLocked(Index i, const BoxedOptional<EcoEntity::TagList>& tags);
  void clearLocked();

  void appendCopiesLocked(const std::vector<Index>& indexes, std::vector<EcoEntity>& out) const;

  mutable std::shared_mutex mu_;
  // Guarded by mu_
  // The records, packed: positions 0 .. size_ - 1 hold entities, in blocks of
  // kBlockSize so that growing never moves a record; past the last block in
  // use at most one spare block is kept, its records empty.
  std::vector<std::unique_ptr<Slot[]>> blocks_;
  size_t size_ = 0;
  // UUID index, open addressing with linear probing: an entry is
  // (hash << 32) | (position + 1), 0 when free; a power of two in size, at
  // most 7/8 full.
  std::vector<uint64_t> uuidTable_;
  // Positions by chunk; each list is in no order. No empty lists.
  std::unordered_map<ChunkPos, std::vector<Index>, ChunkPosHash> chunkIndex_;
  // Positions by tag, each entity once per tag. No empty sets.
  std::unordered_map<std::string, std::unordered_set<Index>> tagIndex_;
};

}  // namespace fernmarch::store
