// The lifecycle pass: ageing, backdating, death of old age and the search for
// a home of adults that have none. Runs inside the tick under mu_.

#include <algorithm>
#include <string>
#include <vector>

#include "simulation/engine.h"
#include "simulation/home_manager.h"
#include "simulation/lifecycle.h"
#include "simulation/population.h"
#include "store/entity_store.h"

namespace fernmarch::simulation {

namespace {

// The lifecycle of `entity`'s species, or null when it has none.
const SpeciesParams* WithLifecycle(const SpeciesParamsMap& registry,
                                   const store::EcoEntity& entity) {
  const auto species = registry.find(entity.SpeciesID);
  if (species == registry.end() || !species->second->Lifecycle.has_value()) return nullptr;
  return species->second.get();
}

// True when the pass has nothing to do for `entity` at `worldTime`: its age
// is known, its stage is current, it is within its lifespan, and it is not
// a homeless adult due to look for a home.
bool Settled(const store::EcoEntity& entity, const SpeciesParams& species, double worldTime) {
  const LifecycleConfig& lifecycle = *species.Lifecycle;
  if (entity.BirthTime <= 0) return false;
  const double age = (worldTime - entity.BirthTime) / kHoursPerDay;
  if (AgeStageAt(age, lifecycle) != entity.AgeStage || PastLifespan(age, lifecycle)) return false;
  const bool seeking = entity.AgeStage == kStageAdult && species.HomeCfg.has_value() &&
                       !entity.Home.has_value() &&
                       age - lifecycle.MaturityDays >= kHomelessAdultDays;
  return !seeking;
}

}  // namespace

void Engine::tickLifecycle(double worldTime) {
  // Without a species that ages there is nothing to walk.
  if (std::none_of(speciesParams_.begin(), speciesParams_.end(),
                   [](const auto& entry) { return entry.second && entry.second->Lifecycle; })) {
    return;
  }
  // Only the creatures the pass acts on are copied, in the order All() would
  // list them: most creatures, most of the time, are settled.
  const std::vector<store::EcoEntity> unsettled =
      entityStore_.Select([&](const store::EcoEntity& entity) {
        const SpeciesParams* species = WithLifecycle(speciesParams_, entity);
        return species != nullptr && !Settled(entity, *species, worldTime);
      });
  for (store::EcoEntity entity : unsettled) {
    const SpeciesParams* species = WithLifecycle(speciesParams_, entity);
    const LifecycleConfig& lifecycle = *species->Lifecycle;
    const std::optional<HomeConfig>& home = species->HomeCfg;

    if (entity.BirthTime <= 0) {
      entity.BirthTime = BackdatedBirthTime(worldTime, lifecycle);
      entity.AgeStage = std::string(kStageAdult);
      const bool stored = entityStore_.Update(entity.UUID, [&entity](store::EcoEntity& e) {
        e.BirthTime = entity.BirthTime;
        e.AgeStage = entity.AgeStage;
      });
      // Removed since the snapshot: nothing left to age or house.
      if (!stored) continue;
      if (home.has_value() && !homeManager_->GetHome(entity.UUID).has_value()) {
        homeManager_->SeekHome(entity.UUID, home->HomeType, home->EntranceSize, entity.X, entity.Y,
                               entity.Z, worldTime);
        logAfterTick("Home: seeding {} for backdated adult {} ({})", home->HomeType, entity.UUID,
                     entity.SpeciesID);
      }
    }

    const double age = (worldTime - entity.BirthTime) / kHoursPerDay;
    const std::string_view stage = AgeStageAt(age, lifecycle);
    if (stage != entity.AgeStage) {
      entityStore_.Update(entity.UUID,
                          [stage](store::EcoEntity& e) { e.AgeStage = std::string(stage); });
    }

    if (PastLifespan(age, lifecycle)) {
      if (entityStore_.Remove(entity.UUID)) {
        lifecycleNotices_->AddDeath(entity.UUID, entity.ChunkKey());
      }
      homeManager_->RemoveHome(entity.UUID);
      logAfterTick("Lifecycle: entity {} ({}) died of old age at {:.1f} days", entity.UUID,
                   entity.SpeciesID, age);
      continue;
    }

    // The stage as it stood before this pass: a creature that only now grew
    // up starts looking on the next pass.
    const double pastMaturity = age - lifecycle.MaturityDays;
    if (entity.AgeStage == kStageAdult && home.has_value() && !entity.Home.has_value() &&
        pastMaturity >= kHomelessAdultDays && !homeManager_->GetHome(entity.UUID).has_value()) {
      homeManager_->SeekHome(entity.UUID, home->HomeType, home->EntranceSize, entity.X, entity.Y,
                             entity.Z, worldTime);
      logAfterTick("Home: homeless adult {} ({}) seeking {} after {:.0f} days", entity.UUID,
                   entity.SpeciesID, home->HomeType, pastMaturity);
    }
  }
}

}  // namespace fernmarch::simulation
