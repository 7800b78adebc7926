// Player positions: the last report of every player for the dashboard, and
// the simulation tier of every stored region from where this report's players
// stand.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "bridge/fernmarch_service.h"
#include "util/grid.h"
#include "world/region.h"
#include "world/region_store.h"

namespace fernmarch::bridge {
namespace {

constexpr int kTierNavigating = 1;  // SIM_NAVIGATING: a player is in the region.
constexpr int kTierStandard = 0;    // SIM_STANDARD.

}  // namespace

grpc::Status FernmarchService::UpdatePlayers(grpc::ServerContext* /*context*/,
                                             const v1::UpdatePlayersRequest* request,
                                             v1::UpdatePlayersResponse* response) {
  std::vector<PlayerInfo> reports;
  reports.reserve(static_cast<size_t>(request->players_size()));
  // Region (x, z) -> players of this request in it.
  std::map<std::pair<int32_t, int32_t>, int> tally;
  for (const v1::PlayerPosition& position : request->players()) {
    reports.push_back(PlayerInfo{position.player_uid(), position.player_name(), position.x(),
                                 position.y(), position.z(), position.game_mode()});
    // The chunk rounds towards minus infinity, as on every other grid of the
    // server (EcoEntity::ChunkKey): a player at x = -10 stands in chunk -1,
    // so region -1, where the chunk loads put that ground.
    const int32_t regionX = util::ChunkToRegion(util::BlockToChunk(position.x()));
    const int32_t regionZ = util::ChunkToRegion(util::BlockToChunk(position.z()));
    ++tally[{regionX, regionZ}];
  }
  // The registry keeps the players reported most recently within its bounds;
  // one line tells when it first had to forget some.
  if (players_.Record(std::move(reports)).firstAtBound) {
    logger_.Log(
        "Warning: UpdatePlayers: player registry full; the players reported longest ago are "
        "forgotten");
  }

  // All() hands out copies: the new tier goes back through SetSimTier, and the
  // stored tier is what the next update compares against.
  for (const world::Region& region : regionStore_.All()) {
    const bool occupied = tally.contains({region.X, region.Z});
    const int newTier = occupied ? kTierNavigating : kTierStandard;
    if (region.SimTier == newTier) continue;
    regionStore_.SetSimTier(region.X, region.Z, newTier);
    v1::RegionTierChange* change = response->add_tier_changes();
    change->set_region_x(region.X);
    change->set_region_z(region.Z);
    change->set_old_tier(static_cast<v1::SimTier>(region.SimTier));
    change->set_new_tier(static_cast<v1::SimTier>(newTier));
  }
  return grpc::Status::OK;
}

std::vector<PlayerInfo> FernmarchService::Players() const { return players_.Players(); }

}  // namespace fernmarch::bridge
