#pragma once

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "world/region.h"

namespace fernmarch::world {

// Owns one Region for every simulation region in which a chunk has been
// loaded, keyed by (X, Z).
//
// Safe for concurrent use. `Get` and `GetOrCreate` hand out the stored record
// itself as a RegionPtr: stored records are immutable, so callers read them
// without any lock. `SetSimTier`, the only writer of a tier, swaps in a new
// record for the pair; a RegionPtr obtained earlier keeps the tier it had when
// it was read. `All` and `Snapshot` hand out copies.
//
// Bounded: GetOrCreate creates no region beyond `maxRegions` (default
// 1,048,576 regions of 8 x 8 chunks, about 100 MiB). LoadFrom takes what was
// stored as it is.
class RegionStore {
 public:
  static constexpr size_t kDefaultMaxRegions = size_t{1} << 20;

  explicit RegionStore(size_t maxRegions = kDefaultMaxRegions);
  RegionStore(const RegionStore&) = delete;
  RegionStore& operator=(const RegionStore&) = delete;

  // The stored region (x, z), created with HabitatQuality 1, LastTickTime 0
  // and SimTier 0 when absent. Concurrent first calls for one pair create one
  // region and all get the same record. Null only when the region is absent
  // and the store holds its bound.
  RegionPtr GetOrCreate(int x, int z);
  // The stored region (x, z), or null when none is stored.
  RegionPtr Get(int x, int z) const;
  int Count() const;
  // A copy of every stored region, in no fixed order.
  std::vector<Region> All() const;
  // The same as All().
  std::vector<Region> Snapshot() const;
  // Replaces every stored region by exactly `regions`, keyed by their own X
  // and Z; of two records with the same pair the later one wins.
  void LoadFrom(const std::vector<Region>& regions);
  // Sets the tier of the stored region (x, z); does nothing when none is
  // stored.
  void SetSimTier(int x, int z, int tier);
  // Removes every region.
  void Clear();

 private:
  // Constant after construction.
  const size_t maxRegions_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  // Key: (uint32 X << 32) | uint32 Z.
  std::unordered_map<uint64_t, RegionPtr> regions_;
};

}  // namespace fernmarch::world
