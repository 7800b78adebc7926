/*
 * Keeps three things in step under one reader-writer lock: the patches by ID, the index from chunk
 * to patch ID, and the highest patch number used. Add, Remove and Clear change the maps together
 * and drop the cached list, which Snapshot builds again on its next call. A lookup by chunk goes
 * through the index to an ID and from there to the patch. Methods that take a number test for
 * exhaustion before they call takeIDLocked, within the same hold of the lock.
 */
#include "simulation/patch_store.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "util/grid.h"

namespace fernmarch::simulation {
namespace {

constexpr int64_t kMaxPatchNumber = std::numeric_limits<int64_t>::max();

// The casts to uint32_t come before any widening, so a negative z cannot sign-extend over the x
// half: (1, -1) gives 0x00000001FFFFFFFF. Distinct pairs therefore have distinct keys.
uint64_t Key(int32_t x, int32_t z) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(x)) << 32) | static_cast<uint32_t>(z);
}

util::Status ExhaustedError() {
  return util::Status(util::StatusCode::kResourceExhausted, "patch ids exhausted");
}

}  // namespace

std::string PatchStore::takeIDLocked() { return FormatPatchID(++nextID_); }

util::StatusOr<HabitatPatchPtr> PatchStore::Add(HabitatPatch patch) {
  HabitatPatchPtr displaced;  // Freed after the lock is released.
  PatchList snapshot;
  std::unique_lock lock(mu_);
  if (patch.ID.empty()) {
    if (nextID_ == kMaxPatchNumber) return ExhaustedError();
    patch.ID = takeIDLocked();
  } else if (auto number = ScanPatchNumber(patch.ID); number && nextID_ < *number) {
    // The numbering only rises: after number 12, adding number 7 leaves it at 12, while adding 20
    // moves it to 20 and the next generated ID gets 21.
    nextID_ = *number;
  }
  auto stored = std::make_shared<HabitatPatch>(std::move(patch));
  // Creates a null slot for a new ID, so `displaced` is non-null only when a patch is being
  // replaced.
  HabitatPatchPtr& slot = patches_[stored->ID];
  displaced = std::move(slot);
  slot = stored;
  // Chunks of a replaced patch that the new one does not hold are no longer
  // held by any patch.
  if (displaced) {
    for (const auto& [x, z] : displaced->Chunks) {
      auto it = chunkIndex_.find(Key(x, z));
      // The ID test spares a chunk that a different patch has claimed since.
      if (it != chunkIndex_.end() && it->second == stored->ID) chunkIndex_.erase(it);
    }
  }
  // Has to follow the clean-up above: old and new patch share one ID, so erasing afterwards would
  // also drop the entries of chunks they have in common. Chunks held by another patch are taken
  // over here.
  for (const auto& [x, z] : stored->Chunks) chunkIndex_.insert_or_assign(Key(x, z), stored->ID);
  // The move leaves snapshot_ null, which is the signal for Snapshot to rebuild. Callers holding
  // the old list keep it alive and unchanged.
  snapshot = std::move(snapshot_);
  lock.unlock();
  return stored;
}

bool PatchStore::Remove(const std::string& id) {
  HabitatPatchPtr removed;  // Freed after the lock is released.
  PatchList snapshot;
  std::unique_lock lock(mu_);
  auto found = patches_.find(id);
  if (found == patches_.end()) return false;
  // Holding the record here lets the loop below read its chunks after the map entry is gone.
  removed = std::move(found->second);
  patches_.erase(found);
  // An entry that a later patch took over stays with that patch.
  for (const auto& [x, z] : removed->Chunks) {
    auto it = chunkIndex_.find(Key(x, z));
    if (it != chunkIndex_.end() && it->second == id) chunkIndex_.erase(it);
  }
  snapshot = std::move(snapshot_);
  lock.unlock();
  return true;
}

HabitatPatchPtr PatchStore::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = patches_.find(id);
  return it == patches_.end() ? nullptr : it->second;
}

HabitatPatchPtr PatchStore::GetByChunk(int32_t chunkX, int32_t chunkZ) const {
  std::shared_lock lock(mu_);
  auto indexed = chunkIndex_.find(Key(chunkX, chunkZ));
  if (indexed == chunkIndex_.end()) return nullptr;
  auto it = patches_.find(indexed->second);
  return it == patches_.end() ? nullptr : it->second;
}

std::vector<HabitatPatchPtr> PatchStore::All() const {
  std::shared_lock lock(mu_);
  std::vector<HabitatPatchPtr> out;
  out.reserve(patches_.size());
  for (const auto& [id, patch] : patches_) out.push_back(patch);
  return out;
}

PatchStore::PatchList PatchStore::Snapshot() const {
  std::shared_lock lock(mu_);
  // Needed even when the list is already built: other readers also hold mu_ shared, so without
  // this lock one could write snapshot_ while another reads it.
  std::lock_guard snapshotLock(snapshotMu_);
  if (snapshot_ == nullptr) {
    auto list = std::make_shared<std::vector<HabitatPatchPtr>>();
    list->reserve(patches_.size());
    for (const auto& [id, patch] : patches_) list->push_back(patch);
    // In id order, which for "patch-%04d" ids is the order they were made
    // in: neighbours are then mostly close together in the list (and in
    // memory), which keeps a pass over them in the cache.
    std::sort(list->begin(), list->end(), [](const HabitatPatchPtr& a, const HabitatPatchPtr& b) {
      // Length decides first because plain text order would put "patch-10000" before "patch-9999".
      return a->ID.size() != b->ID.size() ? a->ID.size() < b->ID.size() : a->ID < b->ID;
    });
    snapshot_ = std::move(list);
  }
  return snapshot_;
}

std::vector<HabitatPatchPtr> PatchStore::InChunkBox(int32_t minX, int32_t minZ, int32_t maxX,
                                                    int32_t maxZ) const {
  std::vector<HabitatPatchPtr> out;
  std::unordered_set<const HabitatPatch*> seen;
  std::shared_lock lock(mu_);
  // The counters are 64-bit so that a box ending at the largest int32 terminates; a 32-bit counter
  // would overflow on its last increment. A box with min above max yields an empty result.
  for (int64_t z = minZ; z <= maxZ; ++z) {
    for (int64_t x = minX; x <= maxX; ++x) {
      auto indexed = chunkIndex_.find(Key(static_cast<int32_t>(x), static_cast<int32_t>(z)));
      if (indexed == chunkIndex_.end()) continue;
      auto it = patches_.find(indexed->second);
      // A patch covering several chunks of the box is met several times, and only its first
      // insertion succeeds. The lock keeps the patches stored, so the raw pointers stay valid as
      // set keys.
      if (it != patches_.end() && seen.insert(it->second.get()).second) out.push_back(it->second);
    }
  }
  return out;
}

int PatchStore::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(patches_.size());
}

void PatchStore::Clear() {
  // Locals are destroyed in reverse order, so the lock is released first and the old contents are
  // freed afterwards, without keeping other threads waiting.
  std::unordered_map<std::string, HabitatPatchPtr> patches;
  std::unordered_map<uint64_t, std::string> chunkIndex;
  PatchList snapshot;
  std::unique_lock lock(mu_);
  patches_.swap(patches);
  chunkIndex_.swap(chunkIndex);
  snapshot = std::move(snapshot_);
  nextID_ = 0;
}

int PatchStore::CoveredChunks(int32_t regionX, int32_t regionZ) const {
  if (!util::ClimateRegionOnChunkGrid(regionX, regionZ)) return 0;
  const util::ChunkBox box = util::ChunkBox::OfClimateRegion(regionX, regionZ);
  int covered = 0;
  std::shared_lock lock(mu_);
  for (int64_t x = box.minX; x <= box.maxX; ++x) {
    for (int64_t z = box.minZ; z <= box.maxZ; ++z) {
      if (chunkIndex_.contains(Key(static_cast<int32_t>(x), static_cast<int32_t>(z)))) ++covered;
    }
  }
  return covered;
}

// A region reaching past the chunk grid counts 0 and so is never fully covered.
bool PatchStore::RegionFullyCovered(int32_t regionX, int32_t regionZ) const {
  return CoveredChunks(regionX, regionZ) == util::kClimateRegionChunkCount;
}

util::StatusOr<std::string> PatchStore::NextID() {
  std::unique_lock lock(mu_);
  if (nextID_ == kMaxPatchNumber) return ExhaustedError();
  return takeIDLocked();
}

util::Status PatchStore::AssignIDs(std::span<HabitatPatch> patches) {
  int64_t unnamed = 0;
  for (const HabitatPatch& patch : patches) {
    if (patch.ID.empty()) ++unnamed;
  }
  std::unique_lock lock(mu_);
  // Comparing with the remaining room avoids an overflowing sum. With two numbers left, two
  // unnamed patches pass and three fail before any of them is named.
  if (unnamed > kMaxPatchNumber - nextID_) return ExhaustedError();
  for (HabitatPatch& patch : patches) {
    if (patch.ID.empty()) patch.ID = takeIDLocked();
  }
  return util::Status::Ok();
}

}  // namespace fernmarch::simulation
