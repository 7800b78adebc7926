#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/components.h"
#include "app/server_metrics.h"
#include "fernmarch.grpc.pb.h"
#include "simulation/engine.h"
#include "util/logger.h"

namespace fernmarch::testing {

namespace v1 = ::fernmarch::v1;

// An in-process server for handler tests: every component built by
// app::Components (web dashboard off, no database) with the bridge service
// on a loopback port chosen by the system, and a client for it. As in the
// process, every call passes the metrics' interceptor and the engine
// reports its ticks to the metrics. The
// components stay reachable for assertions, and every log line is captured.
//
// Calls may be made from several threads at once; construction and
// destruction happen on one. The server stops before the components go.
class TestBridge {
 public:
  // Fixed engine seeds by default, for repeatable runs.
  explicit TestBridge(simulation::EngineOptions engineOptions = FixedSeeds());
  // Built with `flags` (port and web dashboard are ignored): with a database
  // connection string, the components connect, migrate and load before the
  // service starts, as the process does; a failure fails the test.
  explicit TestBridge(const app::Flags& flags,
                      simulation::EngineOptions engineOptions = FixedSeeds());
  // Engine options with the spawn seed 1 and the breeding seed 2.
  static simulation::EngineOptions FixedSeeds();
  // The flags the bridge builds its components with: web dashboard off, no
  // database, test species off.
  static app::Flags Flags();
  ~TestBridge();

  TestBridge(const TestBridge&) = delete;
  TestBridge& operator=(const TestBridge&) = delete;

  app::Components& components() { return *components_; }
  app::ServerMetrics& metrics() { return *metrics_; }
  util::LogCapture& logs() { return logs_; }
  v1::FernmarchService::Stub& stub() { return *stub_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  int port() const { return port_; }
  grpc::Server& server() { return *server_; }

  // ---- Calls --------------------------------------------------------------
  // Each sends one call with a fresh context and a deadline of 30 seconds,
  // fills `response` and returns the call's status.

  grpc::Status Handshake(const v1::HandshakeRequest& request, v1::HandshakeResponse* response);
  grpc::Status Heartbeat(const v1::HeartbeatRequest& request, v1::HeartbeatResponse* response);
  grpc::Status ChunkLoaded(const v1::ChunkLoadedRequest& request,
                           v1::ChunkLoadedResponse* response);
  grpc::Status ChunkUnloaded(const v1::ChunkUnloadedRequest& request,
                             v1::ChunkUnloadedResponse* response);
  grpc::Status ExportTerrain(const v1::ExportTerrainRequest& request,
                             v1::ExportTerrainResponse* response);
  grpc::Status QueryTerrain(const v1::QueryTerrainRequest& request,
                            v1::QueryTerrainResponse* response);
  grpc::Status EntityEvent(const v1::EntityEventRequest& request,
                           v1::EntityEventResponse* response);
  grpc::Status ExportRegionData(const v1::ExportRegionDataRequest& request,
                                v1::ExportRegionDataResponse* response);
  grpc::Status QueryPatches(const v1::QueryPatchesRequest& request,
                            v1::QueryPatchesResponse* response);
  grpc::Status QueryEntities(const v1::QueryEntitiesRequest& request,
                             v1::QueryEntitiesResponse* response);
  grpc::Status QueryPopulation(const v1::QueryPopulationRequest& request,
                               v1::QueryPopulationResponse* response);
  grpc::Status SyncEntities(const v1::SyncEntitiesRequest& request,
                            v1::SyncEntitiesResponse* response);
  grpc::Status UpdatePlayers(const v1::UpdatePlayersRequest& request,
                             v1::UpdatePlayersResponse* response);
  grpc::Status SyncSettlements(const v1::SyncSettlementsRequest& request,
                               v1::SyncSettlementsResponse* response);
  grpc::Status CreateWorkOrder(const v1::CreateWorkOrderRequest& request,
                               v1::CreateWorkOrderResponse* response);
  grpc::Status ReportConstructionProgress(const v1::ReportProgressRequest& request,
                                          v1::ReportProgressResponse* response);

  // ---- Typical requests ---------------------------------------------------

  // A species with a population block (r 0.1, K 50, bounds 2 and 100) and
  // the one game entity code `code` of weight 1; owner left empty.
  static v1::SpeciesConfig MakeSpecies(const std::string& speciesId, const std::string& code);
  // A handshake of world `serverId` at world time 100 with spawn point (10,
  // -20) and one addon "testmod" v1.0 bringing `species`.
  static v1::HandshakeRequest MakeHandshake(const std::string& serverId,
                                            std::vector<v1::SpeciesConfig> species);
  // A handshake of world `serverId` with one addon bringing one species
  // (`speciesId`, code "game:" + speciesId).
  static v1::HandshakeRequest MakeHandshake(const std::string& serverId,
                                            const std::string& speciesId);
  // Terrain with the heights 300 and 64, temperature 12.5, rainfall 0.5,
  // biome "forest", average height 110, variance 3, forest 0.6, shrubs 0.2.
  static v1::ChunkTerrainData MakeTerrain();
  // A chunk load of (chunkX, chunkZ), with MakeTerrain() when `withTerrain`,
  // reporting the game's entities `existingUUIDs`.
  static v1::ChunkLoadedRequest MakeChunkLoad(int32_t chunkX, int32_t chunkZ, bool withTerrain,
                                              const std::vector<std::string>& existingUUIDs = {});
  // An entity event of `eventType` about `uuid`.
  static v1::EntityEventRequest MakeEntityEvent(const std::string& uuid,
                                                const std::string& eventType,
                                                const std::string& cause = "",
                                                double worldTime = 500,
                                                const std::string& addonDataJson = "");
  // A heartbeat at `worldTime` in year 3, month 4, day 5, hour 6.5.
  static v1::HeartbeatRequest MakeHeartbeat(double worldTime);
  // The climate export of climate region (regionX, regionZ) with every pixel
  // alike: full-length maps of the given temperature, rainfall, forest and
  // shrub bytes, no animal density maps.
  static v1::ExportRegionDataRequest MakeRegionExport(int32_t regionX, int32_t regionZ,
                                                      uint8_t temperature, uint8_t rainfall,
                                                      uint8_t forest, uint8_t shrub);

 private:
  std::unique_ptr<grpc::ClientContext> newContext() const;

  util::LogCapture logs_;
  std::unique_ptr<app::ServerMetrics> metrics_;
  std::unique_ptr<app::Components> components_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v1::FernmarchService::Stub> stub_;
};

}  // namespace fernmarch::testing
