// Entity sync: the game's creature states folded into the entity store, home
// states reported back, and the spawns and despawns that bring the creatures
// in the loaded chunks in line with the patch populations.

#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/entity_proto.h"
#include "bridge/fernmarch_service.h"
#include "bridge/finite_guard.h"
#include "simulation/engine.h"
#include "simulation/habitat_patch.h"
#include "simulation/home_manager.h"
#include "simulation/spawn_manager.h"
#include "store/entity_store.h"
#include "util/format.h"
#include "util/grid.h"
#include "world/clock.h"

namespace fernmarch::bridge {
namespace {

// New creatures taken from one patch's decision in one call.
constexpr int kMaxSpawnsPerPatch = 8;
// New creatures returned by one call, all patches together.
constexpr int kMaxSpawnsPerCall = 100;

constexpr char kEstablishing[] = "establishing";

bool HomePositionFinite(const v1::VsEntityState& state) {
  return std::isfinite(state.home_x()) && std::isfinite(state.home_y()) &&
         std::isfinite(state.home_z());
}

}  // namespace

grpc::Status FernmarchService::SyncEntities(grpc::ServerContext* /*context*/,
                                            const v1::SyncEntitiesRequest* request,
                                            v1::SyncEntitiesResponse* response) {
  const double worldTime = request->world_time();
  FiniteGuard guard(logger_, "SyncEntities");
  if (guard.AcceptWorldTime(worldTime)) clock_.SetWorldTime(worldTime);
  logger_.Logf("SyncEntities: {} entity states received, world_time={:.1f}",
               request->entities_size(), worldTime);

  // States with non-finite numbers are refused whole: not applied, no home
  // report, no home update.
  std::vector<bool> accepted;
  accepted.reserve(static_cast<size_t>(request->entities_size()));
  int refusedHomes = 0;
  std::string firstRefusedHome;
  for (const v1::VsEntityState& state : request->entities()) {
    accepted.push_back(guard.AcceptEntityState(state));
    if (!accepted.back()) continue;
    entityStore_.UpdateFromVsState(state.uuid(), state.x(), state.y(), state.z(), state.health(),
                                   state.saturation(), state.addon_data_json());
    if (state.home_state() != kEstablishing) continue;
    if (!HomePositionFinite(state)) {
      if (refusedHomes++ == 0) firstRefusedHome = state.uuid();
      continue;
    }
    // The game found a spot: a seeking home starts establishing (an owner
    // without a record is not given one here).
    simEngine_.HomeManager().UpdateHomeCoordinates(state.uuid(), state.home_x(), state.home_y(),
                                                   state.home_z());
    entityStore_.Update(state.uuid(), [&state](store::EcoEntity& entity) {
      if (!entity.Home.has_value()) entity.Home.emplace();
      entity.Home->X = state.home_x();
      entity.Home->Y = state.home_y();
      entity.Home->Z = state.home_z();
      entity.Home->State = kEstablishing;
    });
  }
  guard.LogRefusedStates();
  if (refusedHomes > 0) {
    logger_.Logf(
        "Warning: SyncEntities: ignored {} establishing reports with non-finite home position "
        "(first uuid {})",
        refusedHomes, util::Quote(firstRefusedHome));
  }

  const size_t loadedRegions = loadedChunks_.Regions().size();

  for (int i = 0; i < request->entities_size(); ++i) {
    if (!accepted[static_cast<size_t>(i)]) continue;
    const v1::VsEntityState& state = request->entities(i);
    const std::optional<store::EcoEntity> entity = entityStore_.Get(state.uuid());
    if (!entity.has_value() || !entity->Home.has_value()) continue;
    if (entity->Home->State == state.home_state()) continue;
    v1::EntityStateUpdate* update = response->add_updates();
    update->set_uuid(state.uuid());
    homeToProto(*entity->Home, *update->mutable_home());
  }

  int spawned = 0;
  int despawned = 0;
  if (simEngine_.HasSpecies() && simEngine_.HasPatches()) {
    for (const auto& [patchID, loadedChunks] : getLoadedPatches()) {
      if (spawned >= kMaxSpawnsPerCall) break;
      simulation::SpawnDecision decision = simEngine_.GetPatchSpawnDecisions(patchID, loadedChunks);
      // Spawns beyond the limits are dropped here; the engine keeps them
      // pending until they expire.
      int taken = 0;
      for (store::EcoEntity& entity : decision.Spawn) {
        if (taken >= kMaxSpawnsPerPatch || spawned >= kMaxSpawnsPerCall) break;
        *response->add_spawn_entities() = entityToProto(entity);
        entityStore_.Add(std::move(entity));
        ++taken;
        ++spawned;
      }
      for (const std::string& uuid : decision.Despawn) {
        entityStore_.Remove(uuid);
        response->add_despawn_uuids(uuid);
        ++despawned;
      }
    }
  }

  if (spawned > 0 || despawned > 0) {
    logger_.Logf("SyncEntities: spawn={}, despawn={} (loaded regions={})", spawned, despawned,
                 loadedRegions);
  }
  return grpc::Status::OK;
}

std::map<std::string, int> FernmarchService::getLoadedPatches() const {
  std::map<std::string, int> patches;
  // Lock order: the loaded-chunk set's lock, then the patch store's (taken
  // inside GetPatchByChunk).
  loadedChunks_.ForEach([&](const ChunkPos& chunk) {
    const simulation::HabitatPatchPtr patch = simEngine_.GetPatchByChunk(chunk.first, chunk.second);
    if (patch != nullptr) ++patches[patch->ID];
  });
  return patches;
}

}  // namespace fernmarch::bridge
