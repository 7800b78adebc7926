/*
 * Keeps one home record per owner in a map guarded by mu_ and copies changes into the entity
 * store. A mirroring operation takes mirrorMu_, edits the map under mu_, keeps a copy of the
 * result, releases mu_ and only then passes the copy to the store. SetAbandonedTime, PairMate,
 * TickHomes and Clear take mu_ alone, so an entity can lag behind the map until its owner's next
 * mirroring operation.
 */
#include "simulation/home_manager.h"

#include <iterator>
#include <utility>

#include "store/entity_store.h"

namespace fernmarch::simulation {

namespace {

// OwnerUUID, PatchID and AbandonedTime are not copied, so a change to the abandonment time alone
// gives the entity nothing new to show.
store::HomeData toHomeData(const HomeRecord& record) {
  store::HomeData home;
  home.X = record.X;
  home.Y = record.Y;
  home.Z = record.Z;
  home.HomeType = record.HomeType;
  home.EstablishedTime = record.EstablishedTime;
  home.MateUUID = record.MateUUID;
  home.State = record.State;
  home.EntranceSize = record.EntranceSize;
  return home;
}

HomeRecord newRecord(const std::string& ownerUUID, const std::string& homeType,
                     const std::string& entranceSize, double x, double y, double z,
                     double worldTime, std::string_view state) {
  // MateUUID, PatchID and AbandonedTime keep their defaults; this is what resets mate and
  // abandonment when the record replaces an older one.
  HomeRecord record;
  record.OwnerUUID = ownerUUID;
  record.X = x;
  record.Y = y;
  record.Z = z;
  record.HomeType = homeType;
  record.EstablishedTime = worldTime;
  record.State = std::string(state);
  record.EntranceSize = entranceSize;
  return record;
}

}  // namespace

HomeManager::HomeManager(store::EntityStore* entityStore) : entityStore_(entityStore) {}

void HomeManager::mirror(const std::string& ownerUUID, const std::optional<HomeRecord>& record) {
  if (entityStore_ == nullptr) return;
  // Stays empty when there is no record, so the update below clears the entity's Home.
  std::optional<store::HomeData> home;
  if (record) home = toHomeData(*record);
  entityStore_->Update(ownerUUID, [&home](store::EcoEntity& entity) { entity.Home = home; });
}

void HomeManager::createHome(HomeRecord record) {
  // Taken before the map changes and held through the mirror. If two calls for one owner changed
  // the map as A then B but mirrored as B then A, the entity would be left showing A.
  std::lock_guard order(mirrorMu_);
  {
    std::unique_lock lock(mu_);
    // Copied, not moved: the record and its OwnerUUID are still needed for the mirror.
    homes_[record.OwnerUUID] = record;
  }
  mirror(record.OwnerUUID, record);
}

void HomeManager::SeekHome(const std::string& ownerUUID, const std::string& homeType,
                           const std::string& entranceSize, double x, double y, double z,
                           double worldTime) {
  createHome(newRecord(ownerUUID, homeType, entranceSize, x, y, z, worldTime, kHomeSeeking));
}

void HomeManager::EstablishHome(const std::string& ownerUUID, const std::string& homeType,
                                const std::string& entranceSize, double x, double y, double z,
                                double worldTime) {
  createHome(newRecord(ownerUUID, homeType, entranceSize, x, y, z, worldTime, kHomeEstablishing));
}

void HomeManager::AbandonHome(const std::string& ownerUUID, double worldTime) {
  std::lock_guard order(mirrorMu_);
  std::optional<HomeRecord> changed;
  {
    std::unique_lock lock(mu_);
    auto it = homes_.find(ownerUUID);
    if (it == homes_.end()) return;
    it->second.State = std::string(kHomeAbandoned);
    it->second.AbandonedTime = worldTime;
    // The copy must be made under mu_: once it is released, TickHomes or Clear, which do not wait
    // for mirrorMu_, may erase the element behind the iterator.
    changed = it->second;
  }
  mirror(ownerUUID, changed);
}

void HomeManager::SetAbandonedTime(const std::string& ownerUUID, double worldTime) {
  std::unique_lock lock(mu_);
  auto it = homes_.find(ownerUUID);
  // TickHomes deletes an abandoned home only if this time is above 0, so storing 0 here suspends
  // its decay.
  if (it != homes_.end()) it->second.AbandonedTime = worldTime;
}

void HomeManager::SetHomeState(const std::string& ownerUUID, const std::string& state) {
  std::lock_guard order(mirrorMu_);
  std::optional<HomeRecord> changed;
  {
    std::unique_lock lock(mu_);
    auto it = homes_.find(ownerUUID);
    if (it == homes_.end()) return;
    // Both times stay as they are. A home set to "abandoned" here while AbandonedTime is 0 does
    // not decay until a time is set.
    it->second.State = state;
    changed = it->second;
  }
  mirror(ownerUUID, changed);
}

void HomeManager::PairMate(const std::string& ownerUUID, const std::string& mateUUID) {
  std::unique_lock lock(mu_);
  auto it = homes_.find(ownerUUID);
  if (it != homes_.end()) it->second.MateUUID = mateUUID;
}

bool HomeManager::UpdateHomeCoordinates(const std::string& ownerUUID, double x, double y,
                                        double z) {
  std::lock_guard order(mirrorMu_);
  std::optional<HomeRecord> changed;
  {
    std::unique_lock lock(mu_);
    auto it = homes_.find(ownerUUID);
    if (it == homes_.end()) return false;
    HomeRecord& record = it->second;
    record.X = x;
    record.Y = y;
    record.Z = z;
    // Other states survive a move: an abandoned home stays abandoned and keeps its AbandonedTime.
    if (record.State == kHomeSeeking) record.State = std::string(kHomeEstablishing);
    changed = record;
  }
  mirror(ownerUUID, changed);
  return true;
}

std::optional<HomeRecord> HomeManager::GetHome(const std::string& ownerUUID) const {
  std::shared_lock lock(mu_);
  auto it = homes_.find(ownerUUID);
  if (it == homes_.end()) return std::nullopt;
  return it->second;
}

void HomeManager::RemoveHome(const std::string& ownerUUID) {
  std::lock_guard order(mirrorMu_);
  {
    std::unique_lock lock(mu_);
    homes_.erase(ownerUUID);
  }
  // Runs even if the map held no record, so a Home left on the entity by Clear or by decay in
  // TickHomes is cleared too.
  mirror(ownerUUID, std::nullopt);
}

std::vector<HomeRecord> HomeManager::FindHomesNear(double x, double z, double radius) const {
  const double limit = radius * radius;
  std::shared_lock lock(mu_);
  std::vector<HomeRecord> found;
  for (const auto& [owner, record] : homes_) {
    const double dx = record.X - x;
    const double dz = record.Z - z;
    // Compares squares to avoid a root: with radius 5, a home 3 and 4 away gives 9 + 16 = 25 and
    // is included.
    if (dx * dx + dz * dz <= limit) found.push_back(record);
  }
  return found;
}

int HomeManager::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(homes_.size());
}

std::vector<HomeRecord> HomeManager::All() const {
  std::shared_lock lock(mu_);
  std::vector<HomeRecord> all;
  all.reserve(homes_.size());
  for (const auto& [owner, record] : homes_) all.push_back(record);
  return all;
}

void HomeManager::Clear() {
  std::unique_lock lock(mu_);
  homes_ = {};
}

void HomeManager::TickHomes(double worldTime, const HomeConfigs& configs) {
  std::unique_lock lock(mu_);
  for (auto it = homes_.begin(); it != homes_.end();) {
    HomeRecord& record = it->second;
    auto config = configs.find(record.HomeType);
    bool decayed = false;
    if (config != configs.end()) {
      const HomeConfig& cfg = config->second;
      if (record.State == kHomeAbandoned) {
        // Hours are divided by 24 to get days: abandoned at hour 100 with DecayDays 3, a home is
        // deleted from hour 172 on, as 72 / 24 = 3.
        decayed = cfg.DecayDays > 0 && record.AbandonedTime > 0 &&
                  (worldTime - record.AbandonedTime) / 24 >= cfg.DecayDays;
      } else if (record.State == kHomeEstablishing &&
                 (worldTime - record.EstablishedTime) / 24 >= cfg.EstablishmentDays) {
        record.State = std::string(kHomeActive);
      }
    }
    // Erasing waits until here because record refers into the element; erase returns the next
    // valid iterator, which keeps the loop going.
    it = decayed ? homes_.erase(it) : std::next(it);
  }
}

}  // namespace fernmarch::simulation
