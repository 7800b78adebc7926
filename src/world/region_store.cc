/*
 * Keeps immutable region records in a hash map behind one reader-writer lock. A tier change builds
 * a new record and swaps the pointer in the map, so pointers already handed out stay valid.
 * Lookups share the lock; whatever alters the map holds it exclusively.
 */
#include "world/region_store.h"

#include <memory>
#include <mutex>

namespace fernmarch::world {
namespace {

// The cast through uint32_t keeps a negative z from sign-extending over the x half: (1, -1) gives
// 0x00000001FFFFFFFF.
uint64_t Key(int x, int z) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(x)) << 32) | static_cast<uint32_t>(z);
}

}  // namespace

RegionStore::RegionStore(size_t maxRegions) : maxRegions_(maxRegions) {}

RegionPtr RegionStore::GetOrCreate(int x, int z) {
  const uint64_t key = Key(x, z);
  {
    std::shared_lock lock(mu_);
    if (auto it = regions_.find(key); it != regions_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  // At the bound nothing is inserted, but a region added since the shared lock was dropped is
  // still found.
  if (regions_.size() >= maxRegions_) {
    auto it = regions_.find(key);
    return it == regions_.end() ? nullptr : it->second;
  }
  // Another caller may have created it between the two locks.
  auto [it, inserted] = regions_.try_emplace(key);
  if (inserted) {
    Region region;
    region.X = x;
    region.Z = z;
    it->second = std::make_shared<const Region>(region);
  }
  return it->second;
}

RegionPtr RegionStore::Get(int x, int z) const {
  std::shared_lock lock(mu_);
  auto it = regions_.find(Key(x, z));
  return it == regions_.end() ? nullptr : it->second;
}

int RegionStore::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(regions_.size());
}

std::vector<Region> RegionStore::All() const {
  std::shared_lock lock(mu_);
  std::vector<Region> out;
  out.reserve(regions_.size());
  for (const auto& [key, region] : regions_) out.push_back(*region);
  return out;
}

std::vector<Region> RegionStore::Snapshot() const { return All(); }

void RegionStore::LoadFrom(const std::vector<Region>& regions) {
  std::unordered_map<uint64_t, RegionPtr> loaded;
  for (const Region& region : regions) {
    loaded.insert_or_assign(Key(region.X, region.Z), std::make_shared<const Region>(region));
  }
  std::unique_lock lock(mu_);
  regions_.swap(loaded);
}

void RegionStore::SetSimTier(int x, int z, int tier) {
  std::unique_lock lock(mu_);
  auto it = regions_.find(Key(x, z));
  if (it == regions_.end() || it->second->SimTier == tier) return;
  Region updated = *it->second;
  updated.SimTier = tier;
  it->second = std::make_shared<const Region>(updated);
}

void RegionStore::Clear() {
  // Declared before the lock and so destroyed after it: the old records are freed without holding
  // up readers.
  std::unordered_map<uint64_t, RegionPtr> empty;
  std::unique_lock lock(mu_);
  regions_.swap(empty);
}

}  // namespace fernmarch::world
