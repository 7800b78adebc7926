#pragma once

#include <cstddef>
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
//
// Bounded: Store keeps at most `maxRegions` records (default 65,536 climate
// regions, 16.7 million chunks) of at most `maxBytes` bytes together
// (default 512 MiB, as counted by RegionBytes; a region from the game takes
// about 4 KiB and its density maps). Restore, for what was stored in the
// database, takes a record whatever the bounds; Store then refuses new
// records until the store is back within them. The habitat patches are
// built from these records only, so this bounds them too.
class ClimateRegionStore {
 public:
  struct Limits {
    size_t maxRegions = size_t{1} << 16;
    size_t maxBytes = size_t{512} << 20;
  };
  // What each density map counts beyond its key and bytes.
  static constexpr size_t kMapOverheadBytes = 64;
  static size_t RegionBytes(const ClimateRegion& region);

  ClimateRegionStore();
  explicit ClimateRegionStore(Limits limits);
  ClimateRegionStore(const ClimateRegionStore&) = delete;
  ClimateRegionStore& operator=(const ClimateRegionStore&) = delete;

  // Stores `region` under its own RegionX and RegionZ, replacing any record
  // of that pair. Returns the stored record, or null, changing nothing, when
  // the store would pass a bound (a replacement counts only the difference
  // in bytes).
  ClimateRegionPtr Store(ClimateRegion region);
  // As Store, but never refused: for records restored from the database.
  ClimateRegionPtr Restore(ClimateRegion region);
  // The stored record, or null.
  ClimateRegionPtr Get(int regionX, int regionZ) const;
  int Count() const;
  // Bytes the stored records count for, the sum of their RegionBytes.
  size_t Bytes() const;
  // Every stored record, in no fixed order.
  std::vector<ClimateRegionPtr> All() const;
  // Removes every record.
  void Clear();

 private:
  // Store or Restore: `bounded` says whether the bounds apply.
  ClimateRegionPtr put(ClimateRegion region, bool bounded);

  // Constant after construction.
  const Limits limits_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  // Key: (uint32 RegionX << 32) | uint32 RegionZ.
  std::unordered_map<uint64_t, ClimateRegionPtr> regions_;
  size_t bytes_ = 0;
};

}  // namespace fernmarch::world
