/*
 * Keeps climate regions in a map by coordinates, with a running byte total. Store and Restore
 * share put, which replaces the region at the same coordinates; only Store is held to the limits.
 * Readers take the lock shared and receive shared pointers, so a region they hold survives its
 * replacement or Clear.
 */
#include "world/climate_region_store.h"

#include <memory>
#include <mutex>
#include <utility>

namespace fernmarch::world {
namespace {

uint64_t Key(int x, int z) {
  // The cast of z to 32 bits stops a negative value from spreading its sign over x's half: (1, -1)
  // gives 0x00000001FFFFFFFF.
  return (static_cast<uint64_t>(static_cast<uint32_t>(x)) << 32) | static_cast<uint32_t>(z);
}

}  // namespace

size_t ClimateRegionStore::RegionBytes(const ClimateRegion& region) {
  size_t bytes = sizeof(ClimateRegion) + region.Climate.size() * sizeof(ClimatePixel);
  if (region.AnimalDensity.has_value()) {
    for (const auto& [key, map] : *region.AnimalDensity) {
      bytes += key.size() + map.size() + kMapOverheadBytes;
    }
  }
  return bytes;
}

ClimateRegionStore::ClimateRegionStore() : ClimateRegionStore(Limits{}) {}
ClimateRegionStore::ClimateRegionStore(Limits limits) : limits_(limits) {}

ClimateRegionPtr ClimateRegionStore::Store(ClimateRegion region) {
  return put(std::move(region), true);
}

ClimateRegionPtr ClimateRegionStore::Restore(ClimateRegion region) {
  return put(std::move(region), false);
}

ClimateRegionPtr ClimateRegionStore::put(ClimateRegion region, bool bounded) {
  const size_t bytes = RegionBytes(region);
  const uint64_t key = Key(region.RegionX, region.RegionZ);
  auto stored = std::make_shared<const ClimateRegion>(std::move(region));
  ClimateRegionPtr displaced;  // Freed after the lock is released.
  std::unique_lock lock(mu_);
  auto existing = regions_.find(key);
  const size_t replaced = existing == regions_.end() ? 0 : RegionBytes(*existing->second);
  // A replacement passes the count limit even when the store is full, and its old size is taken
  // off first: 1000 held, 300 replaced and 500 new are checked as 1200. A refusal returns null and
  // leaves the store unchanged.
  if (bounded && ((existing == regions_.end() && regions_.size() >= limits_.maxRegions) ||
                  bytes_ - replaced + bytes > limits_.maxBytes)) {
    return nullptr;
  }
  bytes_ = bytes_ - replaced + bytes;
  ClimateRegionPtr& slot = regions_[key];
  displaced = std::move(slot);
  slot = stored;
  lock.unlock();
  return stored;
}

ClimateRegionPtr ClimateRegionStore::Get(int regionX, int regionZ) const {
  std::shared_lock lock(mu_);
  auto it = regions_.find(Key(regionX, regionZ));
  return it == regions_.end() ? nullptr : it->second;
}

int ClimateRegionStore::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(regions_.size());
}

size_t ClimateRegionStore::Bytes() const {
  std::shared_lock lock(mu_);
  return bytes_;
}

std::vector<ClimateRegionPtr> ClimateRegionStore::All() const {
  std::shared_lock lock(mu_);
  std::vector<ClimateRegionPtr> out;
  out.reserve(regions_.size());
  for (const auto& [key, region] : regions_) out.push_back(region);
  return out;
}

void ClimateRegionStore::Clear() {
  // Declared before the lock, so the old regions are released after the lock is.
  std::unordered_map<uint64_t, ClimateRegionPtr> empty;
  std::unique_lock lock(mu_);
  regions_.swap(empty);
  bytes_ = 0;
}

}  // namespace fernmarch::world
