// Entity sync: the game's creature states folded into the entity store, home
// states reported back, and the spawns and despawns that bring the creatures
// in the loaded chunks in line with the patch populations.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bridge/entity_proto.h"
#include "bridge/fernmarch_service.h"
#include "bridge/finite_guard.h"
#include "simulation/engine.h"
#include "simulation/habitat_patch.h"
#include "simulation/home_manager.h"
#include "simulation/lifecycle_notices.h"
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
  // report, no home update. Each state is applied and its home compared in
  // one visit to the stored entity; a home update answers the state of the
  // home once every state of the request has been applied, which only an
  // establishing report of the same creature can change.
  std::vector<bool> accepted;
  accepted.reserve(static_cast<size_t>(request->entities_size()));
  // The home to report for each state (none when it matches).
  std::vector<std::optional<store::HomeData>> homeUpdates(
      static_cast<size_t>(request->entities_size()));
  std::unordered_set<std::string_view> establishedNow;
  int refusedHomes = 0;
  std::string firstRefusedHome;
  for (int i = 0; i < request->entities_size(); ++i) {
    const v1::VsEntityState& state = request->entities(i);
    accepted.push_back(guard.AcceptEntityState(state));
    if (!accepted.back()) continue;
    bool establishing = state.home_state() == kEstablishing;
    if (establishing && !HomePositionFinite(state)) {
      if (refusedHomes++ == 0) firstRefusedHome = state.uuid();
      establishing = false;
    }
    if (establishing) {
      // The game found a spot: a seeking home starts establishing (an owner
      // without a record is not given one here).
      simEngine_.HomeManager().UpdateHomeCoordinates(state.uuid(), state.home_x(), state.home_y(),
                                                     state.home_z());
      establishedNow.insert(state.uuid());
    }
    std::optional<store::HomeData>& homeUpdate = homeUpdates[static_cast<size_t>(i)];
    entityStore_.Update(state.uuid(), [&](store::EcoEntity& entity) {
      entity.X = state.x();
      entity.Y = state.y();
      entity.Z = state.z();
      entity.Health = state.health();
      entity.Saturation = state.saturation();
      if (!state.addon_data_json().empty()) entity.AddonData = state.addon_data_json();
      if (establishing) {
        if (!entity.Home.has_value()) entity.Home.emplace();
        entity.Home->X = state.home_x();
        entity.Home->Y = state.home_y();
        entity.Home->Z = state.home_z();
        entity.Home->State = kEstablishing;
      }
      if (entity.Home.has_value() && entity.Home->State != state.home_state()) {
        homeUpdate = *entity.Home;
      }
    });
  }
  guard.LogRefusedStates();
  if (refusedHomes > 0) {
    logger_.Logf(
        "Warning: SyncEntities: ignored {} establishing reports with non-finite home position "
        "(first uuid {})",
        refusedHomes, util::Quote(firstRefusedHome));
  }

  for (int i = 0; i < request->entities_size(); ++i) {
    if (!accepted[static_cast<size_t>(i)]) continue;
    const v1::VsEntityState& state = request->entities(i);
    std::optional<store::HomeData>& home = homeUpdates[static_cast<size_t>(i)];
    if (establishedNow.contains(state.uuid())) {
      // Another state of the request may have moved the home since.
      home.reset();
      const std::optional<store::EcoEntity> entity = entityStore_.Get(state.uuid());
      if (entity.has_value() && entity->Home.has_value() &&
          entity->Home->State != state.home_state()) {
        home = *entity->Home;
      }
    }
    if (!home.has_value()) continue;
    v1::EntityStateUpdate* update = response->add_updates();
    update->set_uuid(state.uuid());
    homeToProto(*home, *update->mutable_home());
  }

  int spawned = 0;
  int despawned = 0;

  // Births and deaths of old age in loaded chunks reach the game here, once.
  // Those in chunks that are not loaded reach it as any stored creature
  // does: when the chunk loads (and a creature that died is simply not
  // there).
  simulation::LifecycleNotices& notices = simEngine_.LifecycleNotices();
  simulation::LifecycleNotices::Batch taken = notices.TakeAll();
  for (const simulation::LifecycleNotices::Notice& death : taken.deaths) {
    if (!loadedChunks_.Contains(death.chunk.first, death.chunk.second)) continue;
    response->add_despawn_uuids(death.uuid);
    ++despawned;
  }
  // Newborns still stored and standing in a loaded chunk, by the patch that
  // holds the chunk ("" for none), in the order they were born.
  std::map<std::string, std::deque<store::EcoEntity>> newborns;
  for (const simulation::LifecycleNotices::Notice& birth : taken.births) {
    std::optional<store::EcoEntity> entity = entityStore_.Get(birth.uuid);
    if (!entity.has_value()) continue;
    const ChunkPos chunk = entity->ChunkKey();
    if (!loadedChunks_.Contains(chunk.first, chunk.second)) continue;
    const simulation::HabitatPatchPtr patch = simEngine_.GetPatchByChunk(chunk.first, chunk.second);
    newborns[patch != nullptr ? patch->ID : std::string()].push_back(std::move(*entity));
  }
  // Creatures handed out by this call, newborns and new spawns; see the
  // despawns below.
  std::unordered_set<std::string> handedOut;
  // Hands out up to `limit` newborns of `group` (already stored) and returns
  // how many.
  auto handOutNewborns = [&](std::deque<store::EcoEntity>& group, int limit) {
    int count = 0;
    while (!group.empty() && count < limit) {
      handedOut.insert(group.front().UUID);
      *response->add_spawn_entities() = entityToProto(group.front());
      group.pop_front();
      ++count;
      ++spawned;
    }
    return count;
  };

  if (simEngine_.HasSpecies() && simEngine_.HasPatches()) {
    // Held for the whole walk: a sync after a chunk change replaces the
    // set's kept count, and this one may have been its last other owner.
    const std::shared_ptr<const LoadedChunkSet::PatchCounts> loadedPatches = getLoadedPatches();
    for (const auto& [patchID, loadedChunks] : *loadedPatches) {
      if (spawned >= kMaxSpawnsPerCall) break;
      int room = std::min(kMaxSpawnsPerPatch, kMaxSpawnsPerCall - spawned);
      if (auto group = newborns.find(patchID); group != newborns.end()) {
        room -= handOutNewborns(group->second, room);
      }
      // The engine makes creatures for what there is room for; the rest of
      // the deficit stays pending in it until it expires.
      simulation::SpawnDecision decision =
          simEngine_.GetPatchSpawnDecisions(patchID, loadedChunks, room);
      for (store::EcoEntity& entity : decision.Spawn) {
        handedOut.insert(entity.UUID);
        *response->add_spawn_entities() = entityToProto(entity);
        entityStore_.Add(std::move(entity));
        ++spawned;
      }
      for (const std::string& uuid : decision.Despawn) {
        // A creature handed out in this answer is not despawned in the same
        // answer (the game would be told to spawn and remove it at once): a
        // newborn of this patch, or a spawn of a patch decided earlier that
        // stands in a chunk this one holds. It stays stored and counts as
        // present for the next decision.
        if (handedOut.contains(uuid)) continue;
        forgetCreature(uuid);
        response->add_despawn_uuids(uuid);
        ++despawned;
      }
    }
  }
  if (auto group = newborns.find(std::string()); group != newborns.end()) {
    handOutNewborns(group->second,
                    std::max(0, std::min(kMaxSpawnsPerPatch, kMaxSpawnsPerCall - spawned)));
  }
  // Newborns beyond the limits wait for a later sync.
  std::vector<simulation::LifecycleNotices::Notice> unsent;
  for (auto& [patchID, group] : newborns) {
    for (store::EcoEntity& entity : group) unsent.push_back({entity.UUID, entity.ChunkKey()});
  }
  notices.ReturnBirths(std::move(unsent));

  if (spawned > 0 || despawned > 0) {
    logger_.Logf("SyncEntities: spawn={}, despawn={} (loaded regions={})", spawned, despawned,
                 loadedChunks_.Regions().size());
  }
  return grpc::Status::OK;
}

std::shared_ptr<const LoadedChunkSet::PatchCounts> FernmarchService::getLoadedPatches() const {
  // The patch list is taken first: a count made from a newer store than the
  // list is only counted again on the next call. Lock order: the set's
  // lock, then the patch store's (taken inside GetPatchByChunk).
  return loadedChunks_.CountByPatch(simEngine_.PatchSnapshot(), [&](const ChunkPos& chunk) {
    return simEngine_.GetPatchByChunk(chunk.first, chunk.second);
  });
}

}  // namespace fernmarch::bridge
