#pragma once

#include <cstdint>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "world/climate_region.h"

namespace fernmarch::world {

// Owns the climate map of every climate region the bridge has exported or
// that was restored, keyed by (RegionX, RegionZ).
//
// Safe for concurrent use. Reads hand out the stored records themselves as
// ClimateRegionPtr; a stored record never changes, so callers read it without
// any lock. Records of any pixel count are stored (see ClimateRegion).
class ClimateRegionStore {
 public:
  ClimateRegionStore() = default;
  ClimateRegionStore(const ClimateRegionStore&) = delete;
  ClimateRegionStore& operator=(const ClimateRegionStore&) = delete;

  // Stores `region` under its own RegionX and RegionZ, replacing any record
  // of that pair. Returns the stored record.
  ClimateRegionPtr Store(ClimateRegion region);
  // The stored record, or null.
  ClimateRegionPtr Get(int regionX, int regionZ) const;
  int Count() const;
  // Every stored record, in no fixed order.
  std::vector<ClimateRegionPtr> All() const;
  // Removes every record.
  void Clear();

 private:
  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  // Key: (uint32 RegionX << 32) | uint32 RegionZ.
  std::unordered_map<uint64_t, ClimateRegionPtr> regions_;
};

}  // namespace fernmarch::world
