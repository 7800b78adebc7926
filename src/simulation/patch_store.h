#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "simulation/habitat_patch.h"
#include "util/status.h"

namespace fernmarch::simulation {

// Owns every habitat patch, keyed by ID, an index from chunk to the patch
// holding it, and the patch numbering (`nextID_`: the highest patch number
// handed out or seen in an added ID).
//
// Safe for concurrent use. The store's lock guards only its maps and the
// numbering. Reads hand out the stored records themselves (HabitatPatchPtr);
// the contents of a stored patch are governed by the engine's lock (see
// HabitatPatch). No method calls out while holding the lock.
//
// The patch builder names its new patches in one step with AssignIDs (or one
// at a time with NextID), then adds them with Add; builds are serialised by
// the builder, not by the store.
class PatchStore {
 public:
  PatchStore() = default;
  PatchStore(const PatchStore&) = delete;
  PatchStore& operator=(const PatchStore&) = delete;

  // Stores `patch`, replacing any patch of the same ID, and points the chunk
  // index of each of its chunks at it. A patch without an ID is named
  // "patch-%04d" of the next number; an ID of the form "patch-%d" raises the
  // numbering to its number, an ID of another form is kept and leaves it
  // alone. Fails, storing nothing, only when the numbering is exhausted.
  util::StatusOr<HabitatPatchPtr> Add(HabitatPatch patch);
  // Removes the patch and the index entries of its chunks that still point at
  // it. Returns false, changing nothing, for an unknown id.
  bool Remove(const std::string& id);
  // The stored patch, or null.
  HabitatPatchPtr Get(const std::string& id) const;
  // The stored patch holding the chunk, or null.
  HabitatPatchPtr GetByChunk(int32_t chunkX, int32_t chunkZ) const;
  // Every stored patch, in no fixed order.
  std::vector<HabitatPatchPtr> All() const;
  // Each stored patch holding a chunk (x, z) with minX <= x <= maxX and
  // minZ <= z <= maxZ, once, found through the chunk index under one hold of
  // the lock: the cost follows the box's area, which the caller keeps small.
  std::vector<HabitatPatchPtr> InChunkBox(int32_t minX, int32_t minZ, int32_t maxX,
                                          int32_t maxZ) const;
  // Every stored patch as one shared, unchangeable list, shorter ids first
  // and equally long ones in text order (so "patch-%04d" ids in number
  // order). The same list
  // object is handed out until a patch is added, replaced or removed, so a
  // caller that keeps one can tell by comparing it with a later one whether
  // the store changed in between. Costs a copy of the list only on the first
  // call after a change.
  using PatchList = std::shared_ptr<const std::vector<HabitatPatchPtr>>;
  PatchList Snapshot() const;
  int Count() const;
  // Removes every patch and restarts the numbering at patch-0001.
  void Clear();
  // Number of the 256 chunks of climate region (regionX, regionZ), chunk
  // (regionX * 16 + i, regionZ * 16 + j) for i, j in 0 to 15, that stored
  // patches hold, counted under one hold of the lock; 0 for a region reaching
  // past the int32 chunk grid.
  int CoveredChunks(int32_t regionX, int32_t regionZ) const;
  // True when CoveredChunks is all 256.
  bool RegionFullyCovered(int32_t regionX, int32_t regionZ) const;

  // Hands out the next patch ID under the lock, as Add does for a patch
  // without one. Fails only when the numbering is exhausted.
  util::StatusOr<std::string> NextID();
  // Under one hold of the lock, names each patch in `patches` that has no ID,
  // in order, with the next patch IDs. Names none and fails when the
  // numbering cannot cover them all.
  util::Status AssignIDs(std::span<HabitatPatch> patches);

 private:
  // The next ID; requires mu_ held exclusively and nextID_ < INT64_MAX.
  std::string takeIDLocked();

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, HabitatPatchPtr> patches_;
  // Key: (uint32 chunk x << 32) | uint32 chunk z; value: patch ID.
  std::unordered_map<uint64_t, std::string> chunkIndex_;
  int64_t nextID_ = 0;
  // The list Snapshot hands out; null after a change until the next call.
  // Reset under mu_ held exclusively; made under mu_ held shared together
  // with snapshotMu_, which orders concurrent Snapshot calls.
  mutable std::mutex snapshotMu_;
  mutable PatchList snapshot_;
};

}  // namespace fernmarch::simulation
