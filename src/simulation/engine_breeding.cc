// The breeding pass: in its breeding months every species with a lifecycle
// pairs its grown creatures and adds the litters to the entity store. Runs
// inside the tick under mu_.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "simulation/engine.h"
#include "simulation/home_manager.h"
#include "simulation/lifecycle.h"
#include "simulation/patch_store.h"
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

struct ChunkHash {
  size_t operator()(const ChunkPos& chunk) const {
    return std::hash<uint64_t>()((static_cast<uint64_t>(static_cast<uint32_t>(chunk.first)) << 32) |
                                 static_cast<uint32_t>(chunk.second));
  }
};

// The creatures of one breeding species: how many there are, in total and in
// each chunk, and those that may breed, in snapshot order.
struct BreedingGroup {
  const SpeciesParams* params = nullptr;
  int count = 0;
  std::unordered_map<ChunkPos, int, ChunkHash> perChunk;
  std::vector<const store::EcoEntity*> candidates;
};

// Where a species' creatures may still be born: for each place (a patch id,
// or "" outside every patch), how many more fit under 1.5 times the
// species' capacity there.
class BreedingRoom {
 public:
  BreedingRoom(const PatchStore& patches, const std::string& speciesID, const SpeciesParams& params,
               const BreedingGroup& group)
      : patches_(patches), speciesID_(speciesID), params_(params) {
    for (const auto& [chunk, n] : group.perChunk) room_[place(chunk)] -= n;
  }

  // The room left where `parent` stands.
  int64_t& At(const store::EcoEntity& parent) { return room_[place(parent.ChunkKey())]; }

 private:
  // The place of a chunk, entering its room (the crowding limit) when new.
  const std::string& place(const ChunkPos& chunk) {
    auto known = placeOf_.find(chunk);
    if (known != placeOf_.end()) return known->second;
    const HabitatPatchPtr patch = patches_.GetByChunk(chunk.first, chunk.second);
    std::string id = patch != nullptr ? patch->ID : std::string();
    double capacity = params_.CarryingCap;
    if (patch != nullptr) {
      const double* cap = patch->CarryingCaps.Value(speciesID_);
      capacity = cap != nullptr ? *cap : 0;
    }
    auto [it, inserted] = room_.try_emplace(id, 0);
    if (inserted) it->second = LimitOf(capacity);
    return placeOf_.emplace(chunk, std::move(id)).first->second;
  }

  static int64_t LimitOf(double capacity) {
    const double limit = std::floor(kCrowdingFactor * capacity);
    if (!(limit > 0)) return 0;
    return limit >= 1e15 ? int64_t{1'000'000'000'000'000} : static_cast<int64_t>(limit);
  }

  const PatchStore& patches_;
  const std::string& speciesID_;
  const SpeciesParams& params_;
  std::unordered_map<ChunkPos, std::string, ChunkHash> placeOf_;
  std::unordered_map<std::string, int64_t> room_;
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
        ++g.perChunk[entity.ChunkKey()];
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
    // Without a usable capacity there is no crowding limit to stop at: such
    // a species does not breed.
    if (!(params.CarryingCap >= 1)) continue;
    if (group.count >= kCrowdingFactor * params.CarryingCap) continue;

    const std::string speciesID(speciesView);
    BreedingRoom room(patchStore_, speciesID, params, group);
    const auto owner = speciesOwners_.find(speciesID);
    const std::string ownerModID = owner != speciesOwners_.end() ? owner->second : std::string();

    // Candidate l pairs with l + h; with an odd count the last stays alone.
    const size_t h = candidates.size() / 2;
    for (size_t l = 0; l < h; ++l) {
      const store::EcoEntity& parent = *candidates[l];
      const store::EcoEntity& mate = *candidates[l + h];

      int64_t& roomHere = room.At(parent);
      const int64_t roomLeft = std::min(roomHere, creatureRoom());
      if (roomLeft <= 0) continue;
      const int litter =
          static_cast<int>(std::min<int64_t>(LitterSize(lifecycle, breedingRandom_), roomLeft));
      roomHere -= litter;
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
  // Says so at once when this pass filled the store to the limit.
  (void)creatureRoom();
}

}  // namespace fernmarch::simulation
