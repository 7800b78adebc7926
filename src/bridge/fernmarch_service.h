#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/event_broadcaster.h"
#include "bridge/loaded_chunk_set.h"
#include "bridge/player_registry.h"
#include "bridge/world_identity.h"
#include "fernmarch.grpc.pb.h"
#include "simulation/settler_generator.h"
#include "store/event.h"
#include "util/logger.h"
#include "util/status.h"

namespace fernmarch::store {
class EntityStore;
class EventLog;
class SettlementStore;
class WorkOrderStore;
}  // namespace fernmarch::store

namespace fernmarch::world {
class Clock;
class ClimateRegionStore;
class RegionStore;
class TerrainStore;
}  // namespace fernmarch::world

namespace fernmarch::simulation {
class Engine;
class PatchBuilder;
}  // namespace fernmarch::simulation

namespace fernmarch::persist {
class DB;
}  // namespace fernmarch::persist

namespace fernmarch::bridge {

namespace v1 = ::fernmarch::v1;

// The gRPC service the game's bridge mod calls. Holds references to every
// shared store and the engine (all built by the process and outliving the
// service), plus a little state of its own: the connected world's identity,
// spawn point and calendar (WorldIdentity), the players (PlayerRegistry), the
// loaded chunks (LoadedChunkSet), the event fan-out (EventBroadcaster) and the
// settler generator.
//
// Safe for concurrent use: the gRPC server runs every call but EventStream on
// a thread of its own; EventStream is served with the asynchronous API by the
// broadcaster's dispatch pool and holds no thread (RegisterOn,
// ServeEventStreams). The world identity, the player registry, the
// loaded-chunk set, the broadcaster and the settler generator each guard themselves. The locks of
// the service's own state held while calling another component: the
// loaded-chunk set's, held shared while SyncEntities asks the patch store
// which patch holds each loaded chunk (lock order: the set's, then the patch
// store's); and settlerMu_, held while one village's settlers are read,
// generated and stored (before the entity store's lock, never with the
// set's). Stores and the engine use their own locks.
class FernmarchService final
    : public v1::FernmarchService::WithAsyncMethod_EventStream<v1::FernmarchService::Service> {
 public:
  using ChunkPos = LoadedChunkSet::ChunkPos;

  // What the service works on, all built by the process and outliving the
  // service.
  struct Dependencies {
    store::EntityStore& entityStore;
    world::RegionStore& regionStore;
    world::TerrainStore& terrainStore;
    store::EventLog& eventLog;
    world::Clock& clock;
    simulation::Engine& engine;
    world::ClimateRegionStore& climateStore;
    simulation::PatchBuilder& patchBuilder;
    store::SettlementStore& settlementStore;
    store::WorkOrderStore& workOrderStore;
    util::Logger& logger;
    // Null when the server runs in memory only; every database step is then
    // skipped.
    persist::DB* db = nullptr;
    // Most event streams open at once; EventStream refuses more with
    // RESOURCE_EXHAUSTED.
    int maxEventStreams = kDefaultMaxEventStreams;
  };

  static constexpr int kDefaultMaxEventStreams = 256;
  // Longest data document an event keeps; longer data is dropped with a
  // warning and the event recorded without it.
  static constexpr size_t kMaxEventDataBytes = 64 * 1024;
  // Largest QueryPatches answer, below the 4 MiB a gRPC client accepts by
  // default; patches beyond are left out and the answer says so (truncated).
  static constexpr size_t kMaxQueryPatchesBytes = 3 << 20;
  // Largest QueryEntities answer, for the same reason; matching entities
  // beyond are left out and the answer says so (truncated).
  static constexpr size_t kMaxQueryEntitiesBytes = 3 << 20;

  explicit FernmarchService(const Dependencies& deps);

  // Registers the service on `builder`, with the completion queues its event
  // streams are served on. The server built must shut down before the
  // service goes, and StopEventStreams come between the two.
  void RegisterOn(grpc::ServerBuilder& builder);
  // Once the server built with RegisterOn has started: serves event streams
  // from then on. Until then they wait.
  void ServeEventStreams();
  // Once that server's Shutdown has returned, and before it is destroyed:
  // stops serving event streams (EventBroadcaster::StopServing).
  void StopEventStreams() { broadcaster_.StopServing(); }

  // ---- Handshake and heartbeat (service_handshake.cc) ---------------------

  grpc::Status Handshake(grpc::ServerContext* context, const v1::HandshakeRequest* request,
                         v1::HandshakeResponse* response) override;
  grpc::Status Heartbeat(grpc::ServerContext* context, const v1::HeartbeatRequest* request,
                         v1::HeartbeatResponse* response) override;
  // The world's identity and spawn point from the last handshake and its
  // calendar from the last heartbeat.
  const WorldIdentity& worldIdentity() const { return world_; }

  // ---- Chunks and terrain (service_chunks.cc) -----------------------------

  grpc::Status ChunkLoaded(grpc::ServerContext* context, const v1::ChunkLoadedRequest* request,
                           v1::ChunkLoadedResponse* response) override;
  grpc::Status ChunkUnloaded(grpc::ServerContext* context, const v1::ChunkUnloadedRequest* request,
                             v1::ChunkUnloadedResponse* response) override;
  grpc::Status ExportTerrain(grpc::ServerContext* context, const v1::ExportTerrainRequest* request,
                             v1::ExportTerrainResponse* response) override;
  grpc::Status QueryTerrain(grpc::ServerContext* context, const v1::QueryTerrainRequest* request,
                            v1::QueryTerrainResponse* response) override;
  // The chunks the game reports as loaded.
  const LoadedChunkSet& loadedChunks() const { return loadedChunks_; }

  // ---- Entity sync (service_sync.cc) --------------------------------------

  grpc::Status SyncEntities(grpc::ServerContext* context, const v1::SyncEntitiesRequest* request,
                            v1::SyncEntitiesResponse* response) override;

  // ---- Entity events and the event stream (service_events.cc) -------------

  grpc::Status EntityEvent(grpc::ServerContext* context, const v1::EntityEventRequest* request,
                           v1::EntityEventResponse* response) override;
  // EventStream: see admitEventStream and EventBroadcaster::ServeStreams.

  // ---- Region export and spatial queries (service_regions.cc) -------------

  grpc::Status ExportRegionData(grpc::ServerContext* context,
                                const v1::ExportRegionDataRequest* request,
                                v1::ExportRegionDataResponse* response) override;
  grpc::Status QueryEntities(grpc::ServerContext* context, const v1::QueryEntitiesRequest* request,
                             v1::QueryEntitiesResponse* response) override;
  grpc::Status QueryPopulation(grpc::ServerContext* context,
                               const v1::QueryPopulationRequest* request,
                               v1::QueryPopulationResponse* response) override;
  grpc::Status QueryPatches(grpc::ServerContext* context, const v1::QueryPatchesRequest* request,
                            v1::QueryPatchesResponse* response) override;

  // ---- Players and simulation tiers (service_players.cc) ------------------

  // Records every reported player and sets each stored region's tier: 1 with
  // a player of this request in it, else 0. Answers the regions whose tier
  // changed. Never fails.
  grpc::Status UpdatePlayers(grpc::ServerContext* context, const v1::UpdatePlayersRequest* request,
                             v1::UpdatePlayersResponse* response) override;
  // Copies of every player's last report, in no fixed order.
  std::vector<PlayerInfo> Players() const;

  // ---- Settlements (service_settlements.cc) -------------------------------

  // Replaces the settlement store by the request's villages and generates
  // the settlers each village lacks; answers the settlers of the request's
  // villages in loaded chunks when any was generated. Never fails.
  grpc::Status SyncSettlements(grpc::ServerContext* context,
                               const v1::SyncSettlementsRequest* request,
                               v1::SyncSettlementsResponse* response) override;
  // ---- Construction work orders (service_work_orders.cc) ------------------

  // Stores the order (active, its zones pending) and announces
  // "construction_started" to event streams. UNKNOWN "order is required"
  // without an order.
  grpc::Status CreateWorkOrder(grpc::ServerContext* context,
                               const v1::CreateWorkOrderRequest* request,
                               v1::CreateWorkOrderResponse* response) override;
  // Adds placed blocks to the order and one of its zones and advances their
  // statuses; announces "construction_complete" on every report for a
  // complete order. UNKNOWN "work order <id> not found" for an unknown id.
  grpc::Status ReportConstructionProgress(grpc::ServerContext* context,
                                          const v1::ReportProgressRequest* request,
                                          v1::ReportProgressResponse* response) override;

  // The broadcaster of ecosystem events to event streams.
  EventBroadcaster& broadcaster() { return broadcaster_; }

 private:
  // Runs one database step when a database is configured (none runs in
  // memory only). A failure is logged as "Warning: <what>: <error>" and the
  // call carries on with its in-memory work.
  void persistStep(std::string_view what, const std::function<util::Status(persist::DB&)>& step);

  // ---- Helpers of service_handshake.cc ------------------------------------

  // Whether the handshake for `newId` comes from another world than the one
  // whose state is held; `previousId` is the identity before this handshake
  // (empty after a start).
  bool worldChanged(const std::string& previousId, const std::string& newId);
  // Empties every store of world state, the loaded-chunk set and the player
  // map, in the purge order. Not atomic: concurrent calls may see some stores
  // already cleared.
  void purgeWorldState();
  // Registers each species of `addon` that has a population and game entity
  // codes; logs the addon line and every skipped species.
  void registerAddonSpecies(const v1::AddonConfig& addon);

  // ---- Helpers of service_chunks.cc ---------------------------------------

  // Stores the chunk's terrain in the terrain store, replacing any earlier
  // node of the chunk, and in the database when one is configured. False,
  // with a warning, when the terrain store is full.
  bool storeTerrain(int32_t chunkX, int32_t chunkZ, const v1::ChunkTerrainData& terrain);

  // ---- Helpers of service_sync.cc -----------------------------------------

  // Patch id -> number of loaded chunks the patch covers, in id order;
  // loaded chunks without a patch are left out. Counted again only after the
  // set or the patch store changed, holding the loaded-chunk set's lock
  // shared while asking the patch store.
  std::shared_ptr<const LoadedChunkSet::PatchCounts> getLoadedPatches() const;

  // Forgets a creature the game no longer has (it died or was despawned):
  // removes it from the entity store and drops its home, so homes never
  // outlive their owners.
  void forgetCreature(const std::string& uuid);

  // ---- Helpers of service_events.cc ---------------------------------------

  // Refuses an event stream beyond the open-stream limit
  // (RESOURCE_EXHAUSTED), counting it open otherwise; the broadcaster then
  // serves it and releases the count once its call is over.
  std::optional<grpc::Status> admitEventStream(const v1::EventStreamRequest& request);
  // Records one event: pushes it into the event log, appends it to the
  // database when one is configured, then broadcasts it to the event streams.
  void persistEvent(store::Event event);
  // Registers the creature that the "spawn-test" data document describes,
  // replacing any entity of its uuid; unparsable data registers nothing.
  void handleSpawnTest(const v1::EntityEventRequest& request);
  // Registers the trader that the "trader-observed" data document describes,
  // or only moves it when its uuid is already stored.
  void handleTraderObserved(const v1::EntityEventRequest& request);

  // ---- Helpers of service_settlements.cc ----------------------------------

  // Generates and stores the settlers `village` lacks, at most `limit`;
  // returns how many.
  int generateMissingSettlers(const v1::SettlementInfo& village, int limit);
  // Appends to `response` every settler of the request's villages standing
  // in a loaded chunk, in request order; returns how many.
  int appendSettlersInLoadedChunks(const v1::SyncSettlementsRequest& request,
                                   v1::SyncSettlementsResponse& response) const;

  // ---- Helpers of service_regions.cc --------------------------------------

  // Constant after construction.
  store::EntityStore& entityStore_;
  world::RegionStore& regionStore_;
  world::TerrainStore& terrainStore_;
  store::EventLog& eventLog_;
  world::Clock& clock_;
  simulation::Engine& simEngine_;
  persist::DB* const db_;  // null: in memory only
  world::ClimateRegionStore& climateStore_;
  simulation::PatchBuilder& patchBuilder_;
  store::SettlementStore& settlementStore_;
  store::WorkOrderStore& workOrderStore_;
  util::Logger& logger_;
  const int maxEventStreams_;

  // Event streams open now.
  std::atomic<int> openStreams_{0};

  // Each guards itself.
  EventBroadcaster broadcaster_;
  WorldIdentity world_;
  LoadedChunkSet loadedChunks_;

  PlayerRegistry players_;
  simulation::SettlerGenerator settlerGenerator_;

  // Held while one village's settlers are read, generated and stored, so
  // that concurrent syncs never hand out one UUID twice.
  std::mutex settlerMu_;
};

}  // namespace fernmarch::bridge
