// The breeding pass: in its breeding months every species with a lifecycle
// pairs its grown creatures and adds the litters to the entity store. Runs
// inside the tick under mu_.

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "simulation/engine.h"
#include "simulation/home_manager.h"
#include "simulation/lifecycle.h"
#include "store/entity_store.h"

namespace fernmarch::simulation {
namespace {

// A species' population is too crowded to breed from this multiple of its
// base carrying capacity on.
constexpr double kCrowdingFactor = 1.5;

bool BreedsInMonth(const LifecycleConfig& lifecycle, int month) {
  const std::vector<int>& months = lifecycle.BreedingMonths;
  return months.empty() || std::find(months.begin(), months.end(), month) != months.end();
}

// The creatures of one breeding species: how many there are, and those that
// may breed, in snapshot order.
struct BreedingGroup {
  const SpeciesParams* params = nullptr;
  int count = 0;
  std::vector<const store::EcoEntity*> candidates;
};

}  // namespace

void Engine::tickBreeding(double worldTime, int month) {
  std::unordered_map<std::string_view, BreedingGroup> groups;
  for (const auto& [id, params] : speciesParams_) {
    if (params->Lifecycle.has_value() && BreedsInMonth(*params->Lifecycle, month)) {
      groups[id].params = params.get();
    }
  }
  if (groups.empty()) return;

  // One walk of the store serves every species: each species reads only its
  // own creatures, and the offspring and breeding times written for one
  // species are never read for another. Every creature of a breeding species
  // is counted; only the candidates are copied, in snapshot order.
  const std::vector<store::EcoEntity> snapshot =
      entityStore_.Select([&](const store::EcoEntity& entity) {
        const auto group = groups.find(entity.SpeciesID);
        if (group == groups.end()) return false;
        BreedingGroup& g = group->second;
        ++g.count;
        const bool grown = entity.AgeStage == kStageAdult || entity.AgeStage == kStageElder;
        return grown && !InGestation(entity.LastBreedTime, worldTime, *g.params->Lifecycle);
      });
  for (const store::EcoEntity& entity : snapshot) {
    groups.find(entity.SpeciesID)->second.candidates.push_back(&entity);
  }

  for (const auto& [speciesView, group] : groups) {
    const SpeciesParams& params = *group.params;
    const LifecycleConfig& lifecycle = *params.Lifecycle;
    const std::vector<const store::EcoEntity*>& candidates = group.candidates;
    if (candidates.size() < 2) continue;
    if (params.CarryingCap > 0 && group.count >= kCrowdingFactor * params.CarryingCap) continue;

    const std::string speciesID(speciesView);
    const auto owner = speciesOwners_.find(speciesID);
    const std::string ownerModID = owner != speciesOwners_.end() ? owner->second : std::string();

    // Candidate l pairs with l + h; with an odd count the last stays alone.
    const size_t h = candidates.size() / 2;
    for (size_t l = 0; l < h; ++l) {
      const store::EcoEntity& parent = *candidates[l];
      const store::EcoEntity& mate = *candidates[l + h];

      const int litter = LitterSize(lifecycle, breedingRandom_);
      for (int i = 0; i < litter; ++i) {
        store::EcoEntity young =
            CreateOffspring(speciesID, parent, lifecycle, ownerModID, worldTime, breedingRandom_);
        lifecycleNotices_->AddBirth(young.UUID, young.ChunkKey());
        entityStore_.Add(std::move(young));
      }
      entityStore_.Update(parent.UUID,
                          [worldTime](store::EcoEntity& e) { e.LastBreedTime = worldTime; });
      logAfterTick("Breeding: {} produced {} offspring near ({:.0f}, {:.0f})", speciesID, litter,
                   parent.X, parent.Z);

      const std::optional<HomeConfig>& home = params.HomeCfg;
      if (home.has_value() && !homeManager_->GetHome(parent.UUID).has_value()) {
        homeManager_->SeekHome(parent.UUID, home->HomeType, home->EntranceSize, parent.X, parent.Y,
                               parent.Z, worldTime);
        logAfterTick("Home: {} seeking {} near ({:.0f}, {:.0f})", parent.UUID, home->HomeType,
                     parent.X, parent.Z);
        if (home->RequiresMate) homeManager_->PairMate(parent.UUID, mate.UUID);
      }
    }
  }
}

}  // namespace fernmarch::simulation
