#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "simulation/species.h"

namespace fernmarch::store {
class EntityStore;
}  // namespace fernmarch::store

namespace fernmarch::simulation {

// The states of a home.
inline constexpr std::string_view kHomeSeeking = "seeking";
inline constexpr std::string_view kHomeEstablishing = "establishing";
inline constexpr std::string_view kHomeActive = "active";
inline constexpr std::string_view kHomeAbandoned = "abandoned";

// The simulation's record of one home, keyed by its owner.
struct HomeRecord {
  std::string OwnerUUID;
  // The owner's position when the search began, then the reported spot.
  double X = 0;
  double Y = 0;
  double Z = 0;
  std::string HomeType;
  std::string MateUUID;  // Empty when the owner has no mate.
  std::string PatchID;   // Not set by the manager; stays empty.
  // World hours when the record was created; establishment counts from it.
  double EstablishedTime = 0;
  double AbandonedTime = 0;  // World hours; 0 when not abandoned.
  std::string State;         // One of the kHome* states.
  std::string EntranceSize;

  friend bool operator==(const HomeRecord&, const HomeRecord&) = default;
};

// Home type -> the configuration that advances homes of that type.
using HomeConfigs = std::unordered_map<std::string, HomeConfig>;

// Owns one HomeRecord per home owner and mirrors records into the owner's
// `HomeData` in the entity store (when there is one): the mirrored values are
// those of the record when the operation released the manager's lock.
//
// Safe for concurrent use; reads hand out copies. The manager never holds its
// own lock while calling the entity store. Mirroring operations are applied
// to the entity store in the order in which they changed the records, so an
// owner's `HomeData` ends up showing the latest mirrored state. Lock order:
// (engine), mirrorMu_, mu_; then, after mu_ is released, the entity store.
class HomeManager {
 public:
  // `entityStore` may be null: then nothing is mirrored. It must outlive the
  // manager.
  explicit HomeManager(store::EntityStore* entityStore);
  HomeManager(const HomeManager&) = delete;
  HomeManager& operator=(const HomeManager&) = delete;

  // Gives the owner a new "seeking" home at (x, y, z) created at `worldTime`,
  // replacing any home it had (mate and abandonment are reset). Mirrors.
  void SeekHome(const std::string& ownerUUID, const std::string& homeType,
                const std::string& entranceSize, double x, double y, double z, double worldTime);
  // As SeekHome, but the new home starts "establishing". Mirrors.
  void EstablishHome(const std::string& ownerUUID, const std::string& homeType,
                     const std::string& entranceSize, double x, double y, double z,
                     double worldTime);
  // Marks the owner's home "abandoned" at `worldTime`. Mirrors; unknown owner:
  // nothing happens.
  void AbandonHome(const std::string& ownerUUID, double worldTime);
  // Sets the abandonment time only. Not mirrored; unknown owner: nothing.
  void SetAbandonedTime(const std::string& ownerUUID, double worldTime);
  // Sets the state to any text. Mirrors; unknown owner: nothing happens.
  void SetHomeState(const std::string& ownerUUID, const std::string& state);
  // Records the owner's mate. Not mirrored: the owner's `HomeData` shows the
  // mate only after the next mirroring operation. Unknown owner: nothing.
  void PairMate(const std::string& ownerUUID, const std::string& mateUUID);
  // Moves the home to the reported spot; a "seeking" home becomes
  // "establishing" (its EstablishedTime is kept). Mirrors. Returns false for
  // an unknown owner.
  bool UpdateHomeCoordinates(const std::string& ownerUUID, double x, double y, double z);

  // A copy of the owner's home, or none.
  std::optional<HomeRecord> GetHome(const std::string& ownerUUID) const;
  // Deletes the owner's home (if any) and clears the owner entity's `Home`.
  void RemoveHome(const std::string& ownerUUID);
  // Copies of every home within horizontal distance `radius` of (x, z),
  // boundary included; height is ignored. In no fixed order.
  std::vector<HomeRecord> FindHomesNear(double x, double z, double radius) const;
  int Count() const;
  // Copies of every home, in no fixed order.
  std::vector<HomeRecord> All() const;
  // Forgets every home; the entities' `HomeData` is left as it is.
  void Clear();

  // Advances homes whose type has an entry in `configs` (others are left
  // alone): "establishing" becomes "active" once EstablishmentDays have passed
  // since EstablishedTime; "abandoned" homes are deleted once DecayDays (> 0)
  // have passed since a non-zero AbandonedTime. Neither is mirrored.
  void TickHomes(double worldTime, const HomeConfigs& configs);

 private:
  // Writes `record` into its owner's `HomeData`, or clears it when `record`
  // is none. Requires mirrorMu_ and not mu_.
  void mirror(const std::string& ownerUUID, const std::optional<HomeRecord>& record);
  // Replaces the owner's record and mirrors it.
  void createHome(HomeRecord record);

  // Constant after construction
  store::EntityStore* const entityStore_;

  // Held by every mirroring operation from before it changes a record until
  // its mirror is written, so mirrors land in the order of the changes.
  std::mutex mirrorMu_;
  mutable std::shared_mutex mu_;
  // Guarded by mu_
  std::unordered_map<std::string, HomeRecord> homes_;  // Owner UUID -> home.
};

}  // namespace fernmarch::simulation
