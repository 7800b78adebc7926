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
#include "store/string_pool.h"
#include "util/grid.h"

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
// keeps packed by moving the last record into the gap. The texts many
// entities share (SpeciesID, OwnerModID, SimState, VsCode, AgeStage) are kept
// once in a pool counted by use, so a text goes away with the last entity
// holding it; every read builds whole copies from the record and the pool.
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

  // If `uuid` is stored, runs `fn` on the stored entity under the exclusive
  // lock, stores what `fn` leaves and returns true; otherwise returns false
  // without calling `fn`. `fn` may change any field, move the entity or change
  // its tags (the indexes follow), but must not call the store. The key is
  // fixed: a change of UUID by `fn` is undone.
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
  // them. `keep` runs with the lock held shared, sees each entity whole for
  // the length of its call only, and must not call back into the store.
  std::vector<EcoEntity> Select(const std::function<bool(const EcoEntity&)>& keep,
                                size_t limit = 0) const;

  // Replaces the whole contents with `entities`, keyed by their UUIDs; of
  // several entities with one UUID the later wins. An empty list empties the
  // store.
  void LoadFrom(std::vector<EcoEntity> entities);

  // Removes every entity.
  void Clear();

 private:
  // Lets tests see how many shared texts are held.
  friend struct EntityStoreInternals;

  // Position of a record in the packed array.
  using Index = uint32_t;

  // A stored entity and where the indexes find it: EcoEntity's fields, with
  // the shared texts as ids in pool_. Its chunk is always chunkOf(*this), and
  // its tags the ones the tag index lists it under. Aligned so that a record
  // takes three cache lines, not four.
  struct alignas(64) Slot {
    std::string uuid;
    std::string addonData;
    std::string parentUUID;
    BoxedOptional<EcoEntity::TagList> tags;
    BoxedOptional<HomeData> home;
    BoxedOptional<HerdMembership> herd;
    double x = 0;
    double y = 0;
    double z = 0;
    double birthTime = 0;
    double lastBreedTime = 0;
    float health = 0;
    float saturation = 0;
    StringPool::Id speciesID = StringPool::kEmpty;
    StringPool::Id ownerModID = StringPool::kEmpty;
    StringPool::Id simState = StringPool::kEmpty;
    StringPool::Id vsCode = StringPool::kEmpty;
    StringPool::Id ageStage = StringPool::kEmpty;
    uint32_t chunkSlot = 0;  // Position of this record in its chunk's list.
  };
  static_assert(sizeof(Slot) == 3 * 64, "a record grew past three cache lines");
  struct ChunkPosHash {
    size_t operator()(const ChunkPos& pos) const noexcept;
  };

  static constexpr uint32_t kBlockBits = 10;  // Records per block: 1024.
  static constexpr uint32_t kBlockSize = uint32_t{1} << kBlockBits;
  // Sentinel for "not in uuidTable_".
  static constexpr size_t kNoEntry = static_cast<size_t>(-1);

  static uint32_t UuidHash(std::string_view uuid);
  // EcoEntity::ChunkKey() of the stored entity.
  static ChunkPos chunkOf(const Slot& slot) {
    return {util::BlockToChunk(slot.x), util::BlockToChunk(slot.z)};
  }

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
  // Moves `entity` but its UUID into `slot` (its shared texts into pool_),
  // giving back the slot's old texts.
  void storeLocked(Slot& slot, EcoEntity&& entity);
  void releaseTextsLocked(const Slot& slot);
  // A copy of the entity `slot` holds, returned or appended to `out`.
  EcoEntity copyLocked(const Slot& slot) const;
  void appendCopyLocked(const Slot& slot, std::vector<EcoEntity>& out) const;
  // Storage for showing one stored entity after another whole (Select's
  // filter): `entity` is made equal to each in turn, reusing its strings and
  // boxes. Valid only while the pool does not change (one shared hold of mu_).
  struct View {
    static constexpr StringPool::Id kNone = static_cast<StringPool::Id>(-1);
    EcoEntity entity;
    // The pool ids entity's shared texts hold: species, owner mod, sim state,
    // code, age stage.
    StringPool::Id texts[5] = {kNone, kNone, kNone, kNone, kNone};
    // Boxes put aside while the entity shown has none.
    BoxedOptional<EcoEntity::TagList> spareTags;
    BoxedOptional<HomeData> spareHome;
    BoxedOptional<HerdMembership> spareHerd;
  };
  void showLocked(const Slot& slot, View& view) const;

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
  // The shared texts of the records, one use per field that holds one.
  StringPool pool_;
  // The entity Update hands to its fn, kept so that its strings' storage is
  // reused from call to call. Between calls its shared texts are those of the
  // ids in updatingTexts_ (kNone: unknown) as long as pool_'s generation is
  // updatingGeneration_; the rest of it is empty.
  EcoEntity updating_;
  StringPool::Id updatingTexts_[5] = {View::kNone, View::kNone, View::kNone, View::kNone,
                                      View::kNone};
  uint64_t updatingGeneration_ = 0;
};

}  // namespace fernmarch::store
