// Settlement sync: the game's villages replace the settlement store, each
// village gets the settlers its composition lacks, and the settlers standing
// in loaded chunks go back to the game when any was made.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bridge/entity_proto.h"
#include "bridge/fernmarch_service.h"
#include "bridge/settler_data.h"
#include "persist/db.h"
#include "simulation/settler_generator.h"
#include "store/eco_entity.h"
#include "store/entity_store.h"
#include "store/settlement.h"
#include "store/settlement_store.h"

namespace fernmarch::bridge {
namespace {

// New settlers made by one sync, all villages together. A village still
// short afterwards gets the rest on later syncs.
constexpr int kMaxSettlersPerSync = 1000;

store::Settlement SettlementFromProto(const v1::SettlementInfo& info) {
  store::Settlement settlement;
  settlement.VillageID = info.village_id();
  settlement.VillageName = info.village_name();
  settlement.VillageType = info.village_type();
  settlement.Biome = info.biome();
  settlement.CenterX = info.center_x();
  settlement.CenterY = info.center_y();
  settlement.CenterZ = info.center_z();
  settlement.VillageRadius = info.village_radius();
  settlement.CreatedGameTime = info.created_game_time();
  return settlement;
}

simulation::VillageInfo VillageFromProto(const v1::SettlementInfo& info) {
  simulation::VillageInfo village;
  village.VillageID = info.village_id();
  village.VillageName = info.village_name();
  village.CenterX = info.center_x();
  village.CenterY = info.center_y();
  village.CenterZ = info.center_z();
  village.VillageRadius = info.village_radius();
  village.Composition.reserve(static_cast<size_t>(info.npc_composition_size()));
  for (const v1::NpcSlot& slot : info.npc_composition()) {
    village.Composition.push_back(simulation::NpcSlot{slot.role(), slot.count()});
  }
  return village;
}

}  // namespace

grpc::Status FernmarchService::SyncSettlements(grpc::ServerContext* /*context*/,
                                               const v1::SyncSettlementsRequest* request,
                                               v1::SyncSettlementsResponse* response) {
  std::vector<store::Settlement> settlements;
  settlements.reserve(static_cast<size_t>(request->settlements_size()));
  for (const v1::SettlementInfo& info : request->settlements()) {
    settlements.push_back(SettlementFromProto(info));
  }
  settlementStore_.ReplaceAll(std::move(settlements));
  logger_.Logf("SyncSettlements: received {} settlements", request->settlements_size());

  int total = 0;
  for (const v1::SettlementInfo& info : request->settlements()) {
    if (info.npc_composition().empty()) continue;
    if (total >= kMaxSettlersPerSync) break;
    const int generated = generateMissingSettlers(info, kMaxSettlersPerSync - total);
    if (generated == 0) continue;
    logger_.Logf("SyncSettlements: generated {} settlers for village {}", generated,
                 info.village_id());
    total += generated;
  }
  if (total > 0) logger_.Logf("SyncSettlements: generated {} total settlers", total);

  // The generated settlers are not written here: they reach the database
  // with the next periodic flush.
  persistStep("failed to persist settlements",
              [this](persist::DB& db) { return db.FlushSettlements(settlementStore_.All()); });

  if (total > 0) {
    const int inLoadedChunks = appendSettlersInLoadedChunks(*request, *response);
    if (inLoadedChunks > 0) {
      logger_.Logf("SyncSettlements: {} settlers in loaded chunks, returning for immediate spawn",
                   inLoadedChunks);
    }
  }
  response->set_accepted_count(request->settlements_size());
  return grpc::Status::OK;
}

int FernmarchService::generateMissingSettlers(const v1::SettlementInfo& info, int limit) {
  // One sync at a time reads the village's settlers, generates and stores:
  // otherwise two syncs could both hand out the next free UUID.
  std::lock_guard lock(settlerMu_);
  const std::vector<store::EcoEntity> settlers = entityStore_.GetByTag(info.village_id());
  const simulation::VillageInfo village = VillageFromProto(info);
  int64_t wanted = 0;
  for (const simulation::NpcSlot& slot : village.Composition) wanted += slot.Count;
  const auto found = static_cast<int64_t>(settlers.size());
  const int64_t present =
      info.alive_count() > 0 && info.alive_count() > found ? info.alive_count() : found;
  if (present >= wanted) return 0;

  std::set<std::string> usedNames;
  for (const store::EcoEntity& settler : settlers) {
    util::StatusOr<simulation::SettlerAddonData> data = ParseSettlerAddonData(settler.AddonData);
    if (data.ok()) usedNames.insert(std::move(data->Name));
  }
  const int missing = static_cast<int>(std::min<int64_t>(wanted - present, limit));
  std::vector<store::EcoEntity> generated = settlerGenerator_.Generate(
      village, missing, usedNames,
      [this](const std::string& uuid) { return entityStore_.Get(uuid).has_value(); });
  for (store::EcoEntity& settler : generated) entityStore_.Add(std::move(settler));
  return static_cast<int>(generated.size());
}

int FernmarchService::appendSettlersInLoadedChunks(const v1::SyncSettlementsRequest& request,
                                                   v1::SyncSettlementsResponse& response) const {
  // The loaded chunks at one instant, in (x, z) order; the set's lock is not
  // held while the entity store is read.
  const std::vector<ChunkPos> loaded = loadedChunks_.Snapshot();
  int appended = 0;
  for (const v1::SettlementInfo& info : request.settlements()) {
    for (const store::EcoEntity& settler : entityStore_.GetByTag(info.village_id())) {
      if (!std::binary_search(loaded.begin(), loaded.end(), settler.ChunkKey())) continue;
      *response.add_entities_to_spawn() = entityToProto(settler);
      ++appended;
    }
  }
  return appended;
}

}  // namespace fernmarch::bridge
