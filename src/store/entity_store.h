#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
  // A stored entity and the chunk and tags it is currently indexed under.
  struct Slot {
    EcoEntity entity;
    ChunkPos indexedChunk;
    std::optional<std::vector<std::string>> indexedTags;
  };
  struct ChunkPosHash {
    size_t operator()(const ChunkPos& pos) const;
  };
  // Slots are nodes of entities_, whose addresses stay valid until erased.
  using SlotSet = std::unordered_set<const Slot*>;

  // Each of these requires mu_ held exclusively.
  void indexLocked(Slot& slot);
  void unindexLocked(const Slot& slot);
  void reindexLocked(Slot& slot);  // After the entity may have moved or retagged.
  void indexChunkLocked(Slot& slot);
  void unindexChunkLocked(const Slot& slot);
  void indexTagsLocked(Slot& slot);
  void unindexTagsLocked(const Slot& slot);
  void clearLocked();

  static void appendCopies(const SlotSet& slots, std::vector<EcoEntity>& out);

  mutable std::shared_mutex mu_;
  // Guarded by mu_
  std::unordered_map<std::string, Slot> entities_;
  std::unordered_map<ChunkPos, SlotSet, ChunkPosHash> chunkIndex_;  // No empty sets.
  std::unordered_map<std::string, SlotSet> tagIndex_;               // No empty sets.
};

}  // namespace fernmarch::store
