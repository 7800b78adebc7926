// The lifecycle pass: ageing, backdating, death of old age and the search for
// a home of adults that have none. Runs inside the tick under mu_.

#include <string>
#include <vector>

#include "simulation/engine.h"
#include "simulation/home_manager.h"
#include "simulation/lifecycle.h"
#include "simulation/population.h"
#include "store/entity_store.h"
#include "util/logger.h"

namespace fernmarch::simulation {

void Engine::tickLifecycle(double worldTime) {
  for (store::EcoEntity& entity : entityStore_.All()) {
    const auto species = speciesParams_.find(entity.SpeciesID);
    if (species == speciesParams_.end() || !species->second->Lifecycle.has_value()) continue;
    const LifecycleConfig& lifecycle = *species->second->Lifecycle;
    const std::optional<HomeConfig>& home = species->second->HomeCfg;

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
        logger_.Logf("Home: seeding {} for backdated adult {} ({})", home->HomeType, entity.UUID,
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
      entityStore_.Remove(entity.UUID);
      homeManager_->RemoveHome(entity.UUID);
      logger_.Logf("Lifecycle: entity {} ({}) died of old age at {:.1f} days", entity.UUID,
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
      logger_.Logf("Home: homeless adult {} ({}) seeking {} after {:.0f} days", entity.UUID,
                   entity.SpeciesID, home->HomeType, pastMaturity);
    }
  }
}

}  // namespace fernmarch::simulation
