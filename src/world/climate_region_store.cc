#include "world/climate_region_store.h"

#include <memory>
#include <mutex>
#include <utility>

namespace fernmarch::world {
namespace {

uint64_t Key(int x, int z) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(x)) << 32) | static_cast<uint32_t>(z);
}

}  // namespace

ClimateRegionPtr ClimateRegionStore::Store(ClimateRegion region) {
  auto stored = std::make_shared<const ClimateRegion>(std::move(region));
  ClimateRegionPtr displaced;  // Freed after the lock is released.
  std::unique_lock lock(mu_);
  ClimateRegionPtr& slot = regions_[Key(stored->RegionX, stored->RegionZ)];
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

std::vector<ClimateRegionPtr> ClimateRegionStore::All() const {
  std::shared_lock lock(mu_);
  std::vector<ClimateRegionPtr> out;
  out.reserve(regions_.size());
  for (const auto& [key, region] : regions_) out.push_back(region);
  return out;
}

void ClimateRegionStore::Clear() {
  std::unordered_map<uint64_t, ClimateRegionPtr> empty;
  std::unique_lock lock(mu_);
  regions_.swap(empty);
}

}  // namespace fernmarch::world
